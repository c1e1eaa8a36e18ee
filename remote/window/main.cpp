// remotevarlo: the host side of a Varlo board's remote console.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <QTimer>

#include "CommandLine.h"
#include "ConsoleW.h"

namespace {

bool HaveDisplay() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  return set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY");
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
  if (cl.ListPorts) return session::ListPorts();
  if (cl.Headless) return session::RunHeadless(cl);
  if (!HaveDisplay()) {
    std::fprintf(stderr, "remotevarlo: no display (DISPLAY is not set); use --headless to run without a window\n");
    return 2;
  }

  try {
    window::TApplication app(argc, argv);
    window::WindowOptions options;
    options.Port = cl.Port;
    options.Floppy = cl.Floppy;
    options.NoKeyboard = cl.NoKeyboard;
    options.NoVideo = cl.NoVideo;
    options.ScreenDump = cl.ScreenDump;
    options.Log = cl.Log;
    options.Tls = TlsFiles{cl.Ca, cl.Cert, cl.Key};
    options.LogStamps = cl.LogStamps;
    window::TConDos ConDos(options);
    ConDos.show();
    if (cl.Connect) QTimer::singleShot(0, &ConDos, [&ConDos] { ConDos.OpenComClick(); });
    app.exec();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "remotevarlo: %s\n", e.what());
  }
  return 0;
}
