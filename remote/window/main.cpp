// remotevarlo: the host side of a Varlo board's remote console.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

#include <QTimer>

#include "remote/control/Client.h"
#include "remote/control/ControlServer.h"
#include "remote/lab/Lab.h"
#include "remote/session/CommandLine.h"
#include "remote/video/ConsoleFont.h"
#include "remote/window/ConsoleWindow.h"
#include "remote/web/LabWeb.h"
#include "remote/web/WebConsole.h"

namespace {

// An empty variable counts as unset. Checked before any Qt object exists, so with no display the
// user gets a hint and exit status 2.
bool HaveDisplay() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  return set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY");
}

// The web console for --web: the console font's glyphs go to its pages.
varlo::session::FrontEndMaker WebMaker(const varlo::session::CommandLine& cl) {
  using namespace varlo;
  // An empty maker means no --web; callers skip the front end by testing the maker.
  if (cl.Web.empty()) return {};
  // `cl` is captured by reference, so it must outlive every call of the maker. The font is loaded
  // again on each call.
  return [&cl](session::Session& session, std::string& error) -> std::unique_ptr<session::FrontEnd> {
    web::WebOptions options;
    if (!web::ParseWebAddress(cl.Web, options.Address, options.Port, error)) return nullptr;
    options.TlsCert = cl.WebTlsCert;
    options.TlsKey = cl.WebTlsKey;
    options.ImagesDir = cl.WebImages;
    options.Floppy = cl.Floppy;
    const video::ConsoleFont font = video::ConsoleFont::LoadDefault();
    return web::StartWebConsole(session, options, web::FontGlyphs{font.CellW, font.CellH, font.Masks}, error);
  };
}

// The lab's web server for --lab with --web: every board's console pages,
// the lab page and /metrics.
class LabWebFront : public varlo::lab::LabFront {
 public:
  // Takes sole ownership of the lab's web server and forwards each board's start and stop to it.
  explicit LabWebFront(std::unique_ptr<varlo::web::LabWeb> web) : web_(std::move(web)) {}
  void BoardStarted(const varlo::lab::BoardEntry& entry, varlo::session::Session& session) override {
    web_->AddBoard({entry.Name, entry.Port, entry.Floppy, entry.Images}, session);
  }
  void BoardStopping(const std::string& name) override { web_->RemoveBoard(name); }
  int PagesWatching(const std::string& name) const override { return web_->PagesWatching(name); }

 private:
  std::unique_ptr<varlo::web::LabWeb> web_;
};

varlo::lab::LabFrontMaker LabWebMaker(const varlo::session::CommandLine& cl) {
  using namespace varlo;
  if (cl.Web.empty()) return {};
  return [&cl](const lab::LabServices& services, std::string& error) -> std::unique_ptr<lab::LabFront> {
    web::LabWebOptions options;
    if (!web::ParseWebAddress(cl.Web, options.Web.Address, options.Web.Port, error)) return nullptr;
    options.Web.TlsCert = cl.WebTlsCert;
    options.Web.TlsKey = cl.WebTlsKey;
    options.Metrics = services.Metrics;
    options.MetricsToken = services.MetricsToken;
    options.LastLines = services.LastLines;
    const video::ConsoleFont font = video::ConsoleFont::LoadDefault();
    auto web = web::StartLabWeb(std::move(options), web::FontGlyphs{font.CellW, font.CellH, font.Masks}, error);
    // StartLabWeb has already filled `error`, so a null front end is returned as the failure.
    if (!web) return nullptr;
    return std::make_unique<LabWebFront>(std::move(web));
  };
}

// The control socket for --control; clients and notes go to the window
// when there is one, else notes to standard error.
varlo::session::FrontEndMaker ControlMaker(const varlo::session::CommandLine& cl,
                                           varlo::window::ConsoleWindow* window = nullptr) {
  using namespace varlo;
  if (cl.Control.empty()) return {};
  // `window` is kept as a raw pointer. The control front end that holds these callbacks must be
  // destroyed before the window.
  return [&cl, window](session::Session& session, std::string& error) -> std::unique_ptr<session::FrontEnd> {
    control::ControlOptions options;
    options.Path = cl.Control;
    // With no port given, COM1 is the default.
    options.Port = cl.Port.empty() ? "COM1" : cl.Port;
    options.LogPath = cl.Log;
    if (window) {
      options.OnClients = [window](int count) { window->ShowScriptsAttached(count); };
      options.OnNote = [window](const std::string& text) { window->ShowControlNote(text); };
    } else {
      options.OnNote = [](const std::string& text) { std::fprintf(stderr, "remotevarlo: %s\n", text.c_str()); };
    }
    return control::StartControlServer(session, std::move(options), error);
  };
}

}  // namespace

int main(int argc, char** argv) {
  using namespace varlo;
  // The clients of the control socket: no window, no display, no Qt.
  if (argc >= 2 && std::string_view(argv[1]) == "ctl") return control::RunCtl(argc - 2, argv + 2, stdout, stderr);
  // ctl and attach run before the command line is parsed, so they take their own arguments.
  if (argc >= 2 && std::string_view(argv[1]) == "attach") return control::RunAttach(argc - 2, argv + 2);
  const session::ParsedCommandLine parsed = session::ParseCommandLine(argc, argv);
  if (!parsed.Ok()) {
    std::fprintf(stderr, "remotevarlo: %s\n", parsed.Error.c_str());
    // Status 2 is for bad arguments; failures to start a front end give 1.
    return 2;
  }
  const session::CommandLine& cl = parsed.Line;
  if (cl.Help) {
    std::fputs(session::kUsage, stdout);
    return 0;
  }
  if (cl.Version) {
    std::printf("%s\n", session::VersionText().c_str());
    return 0;
  }
  if (!cl.Web.empty()) {  // checked here: the web console's own library reads it
    std::string address, error;
    uint16_t port = 0;
    // A bad address therefore stops lab and headless runs too, before anything starts.
    if (!web::ParseWebAddress(cl.Web, address, port, error)) {
      std::fprintf(stderr, "remotevarlo: %s\n", error.c_str());
      return 2;
    }
  }
  // Port listing, lab and headless modes are dispatched before the display check, so none of them
  // needs a display.
  if (cl.ListPorts) return session::ListPorts();
  if (!cl.Lab.empty()) return lab::RunLab(cl, LabWebMaker(cl));
  if (cl.Headless) return session::RunHeadless(cl, WebMaker(cl), ControlMaker(cl));
  if (!HaveDisplay()) {
    std::fprintf(stderr, "remotevarlo: no display (DISPLAY is not set); use --headless to run without a window\n");
    return 2;
  }

  try {
    window::ConsoleApplication app(argc, argv);
    window::WindowOptions options;
    options.Port = cl.Port;
    options.Floppy = cl.Floppy;
    options.NoKeyboard = cl.NoKeyboard;
    options.NoVideo = cl.NoVideo;
    options.ScreenDump = cl.ScreenDump;
    options.Log = cl.Log;
    options.Tls = TlsFiles{cl.Ca, cl.Cert, cl.Key};
    options.LogStamps = cl.LogStamps;
    options.Terminal = cl.Terminal;
    // The window is made first because both front ends attach to its Connection().
    window::ConsoleWindow consoleWindow(options);
    // Declared after the window, so they are destroyed before it, while the window their callbacks
    // point to still exists.
    std::unique_ptr<session::FrontEnd> web;
    if (const session::FrontEndMaker makeWeb = WebMaker(cl)) {
      std::string error;
      web = makeWeb(consoleWindow.Connection(), error);
      if (!web) {
        std::fprintf(stderr, "remotevarlo: %s\n", error.c_str());
        return 1;
      }
    }
    std::unique_ptr<session::FrontEnd> control;
    if (const session::FrontEndMaker makeControl = ControlMaker(cl, &consoleWindow)) {
      std::string error;
      control = makeControl(consoleWindow.Connection(), error);
      if (!control) {
        std::fprintf(stderr, "remotevarlo: %s\n", error.c_str());
        return 1;
      }
    }
    consoleWindow.show();
    // The zero-delay timer runs the connect only once the event loop is running, after the window
    // is shown.
    if (cl.Connect) QTimer::singleShot(0, &consoleWindow, [&consoleWindow] { consoleWindow.onConnectClicked(); });
    app.exec();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "remotevarlo: %s\n", e.what());
  }
  // A caught exception also ends here with status 0, and exec's own result is not returned.
  return 0;
}
