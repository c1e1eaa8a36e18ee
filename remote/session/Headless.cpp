// remotevarlo --headless: the connection without a window.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>

#include "remote/session/CommandLine.h"
#include "remote/session/ScreenDump.h"
#include "remote/session/Session.h"

namespace varlo::session {

namespace {

void Dump(const CommandLine& line, const ScreenSnapshot& snap) {
  if (line.ScreenDump.empty()) return;
  if (int err = WriteScreenDump(line.ScreenDump, snap.Cells.data(), snap.CurX, snap.CurY))
    std::fprintf(stderr, "remotevarlo: cannot write %s: %s\n", line.ScreenDump.c_str(), std::strerror(err));
}

}  // namespace

int RunHeadless(const CommandLine& line, const FrontEndMaker& web) {
  // Taken by sigtimedwait below, never delivered: every thread started from
  // here on inherits the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::unique_ptr<FrontEnd> second;
  Session session;
  // The web console, when asked for: started before the connection, so its
  // pages see the connect; it hears the status texts and messages too. It
  // stops before the session goes, and the hooks stop naming it first.
  auto plainMessage = [](const std::string& text) { std::fprintf(stderr, "remotevarlo: %s\n", text.c_str()); };
  struct StopWeb {
    Session& session;
    std::unique_ptr<FrontEnd>& web;
    std::function<void(const std::string&)> plain;
    ~StopWeb() {
      if (!web) return;
      session.SetOnStatus({});
      session.SetOnMessage(plain);
      web.reset();
    }
  } stopWeb{session, second, plainMessage};
  if (web) {
    std::string error;
    second = web(session, error);
    if (!second) {
      std::fprintf(stderr, "remotevarlo: %s\n", error.c_str());
      return 1;
    }
  }
  session.SetOnException([](const std::string& what) { std::fprintf(stderr, "remotevarlo: %s\n", what.c_str()); });
  // RemoteVarlo's own messages (the image served, a port lost and back, a
  // log that cannot be written) go to standard error, never into the screen.
  session.SetOnMessage([&second](const std::string& text) {
    std::fprintf(stderr, "remotevarlo: %s\n", text.c_str());
    if (second) second->Message(text);
  });
  if (second) session.SetOnStatus([&second](const std::string& text) { second->Status(text); });
  ConnectOptions options;
  options.Device = line.Port;
  options.Tls = TlsFiles{line.Ca, line.Cert, line.Key};
  options.EnaKeyboard = !line.NoKeyboard;
  options.EnaVideo = !line.NoVideo;
  options.EnaFloppy = !line.Floppy.empty();
  options.FloppyFile = line.Floppy;
  options.LogFile = line.Log;
  options.LogStamps = line.LogStamps;
  OpenResult opened = session.Connect(options);
  if (!opened.Ok()) {
    std::fprintf(stderr, "remotevarlo: Error Opening COM: %s\n", opened.Reason.c_str());
    return 1;
  }

  ScreenSnapshot snap;
  timespec every{0, 100 * 1000 * 1000};
  for (;;) {
    if (session.TakeScreen(snap)) Dump(line, snap);
    int sig = sigtimedwait(&stop, nullptr, &every);
    if (sig == SIGINT || sig == SIGTERM) break;
  }
  std::string closeError = session.Disconnect();
  if (!closeError.empty()) std::fprintf(stderr, "remotevarlo: Error Closing COM: %s\n", closeError.c_str());
  if (session.TakeScreen(snap)) Dump(line, snap);
  return 0;
}

}  // namespace varlo::session
