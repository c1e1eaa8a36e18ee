// remotevarlo: the host side of a Varlo board's remote console.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <QTimer>

#include "remote/session/CommandLine.h"
#include "remote/video/ConsoleFont.h"
#include "remote/window/ConsoleWindow.h"
#include "remote/web/WebConsole.h"

namespace {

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
  if (cl.Web.empty()) return {};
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

}  // namespace

int main(int argc, char** argv) {
  using namespace varlo;
  const session::ParsedCommandLine parsed = session::ParseCommandLine(argc, argv);
  if (!parsed.Ok()) {
    std::fprintf(stderr, "remotevarlo: %s\n", parsed.Error.c_str());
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
    if (!web::ParseWebAddress(cl.Web, address, port, error)) {
      std::fprintf(stderr, "remotevarlo: %s\n", error.c_str());
      return 2;
    }
  }
  if (cl.ListPorts) return session::ListPorts();
  if (cl.Headless) return session::RunHeadless(cl, WebMaker(cl));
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
    window::ConsoleWindow consoleWindow(options);
    std::unique_ptr<session::FrontEnd> web;
    if (const session::FrontEndMaker makeWeb = WebMaker(cl)) {
      std::string error;
      web = makeWeb(consoleWindow.Connection(), error);
      if (!web) {
        std::fprintf(stderr, "remotevarlo: %s\n", error.c_str());
        return 1;
      }
    }
    consoleWindow.show();
    if (cl.Connect) QTimer::singleShot(0, &consoleWindow, [&consoleWindow] { consoleWindow.onConnectClicked(); });
    app.exec();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "remotevarlo: %s\n", e.what());
  }
  return 0;
}
