// remotevarlo --headless: the connection without a window.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "remote/session/CommandLine.h"
#include "remote/session/ScreenDump.h"
#include "remote/session/Session.h"
#include "remote/session/SignalFd.h"

namespace varlo::session {

namespace {

void Dump(const CommandLine& line, const ScreenSnapshot& snap) {
  if (line.ScreenDump.empty()) return;
  if (int err = WriteScreenDump(line.ScreenDump, snap.Cells.data(), snap.CurX, snap.CurY))
    std::fprintf(stderr, "remotevarlo: cannot write %s: %s\n", line.ScreenDump.c_str(), std::strerror(err));
}

// The headless program as a front end: RemoteVarlo's messages and failed
// handlers go to standard error, never into the screen; a published screen
// wakes the program's own thread, which writes the dump.
class HeadlessFrontEnd : public FrontEnd {
 public:
  // dumps: whether screens are written out (else none is waited for).
  explicit HeadlessFrontEnd(bool dumps) : published_(dumps ? eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC) : -1) {}
  ~HeadlessFrontEnd() override {
    if (published_ >= 0) close(published_);
  }
  HeadlessFrontEnd(const HeadlessFrontEnd&) = delete;
  HeadlessFrontEnd& operator=(const HeadlessFrontEnd&) = delete;

  void Message(const std::string& text) override { std::fprintf(stderr, "remotevarlo: %s\n", text.c_str()); }
  void Exception(const std::string& what) override { std::fprintf(stderr, "remotevarlo: %s\n", what.c_str()); }
  void ScreenPublished() override {
    if (published_ < 0) return;
    const uint64_t one = 1;
    const ssize_t n = write(published_, &one, sizeof one);
    (void)n;  // the counter is already set: the program wakes all the same
  }
  // Readable while a screen waits to be taken; Taken() empties it. -1
  // without dumps.
  int Descriptor() const { return published_; }
  void Taken() {
    uint64_t v;
    const ssize_t n = read(published_, &v, sizeof v);
    (void)n;
  }

 private:
  int published_;
};

}  // namespace

int RunHeadless(const CommandLine& line, const FrontEndMaker& web, const FrontEndMaker& control) {
  // Taken through a descriptor, never delivered: every thread started from
  // here on inherits the mask.
  const SignalFd stop{SIGINT, SIGTERM};
  const int signals = stop.Fd();
  if (signals < 0) {
    std::fprintf(stderr, "remotevarlo: %s\n", std::strerror(errno));
    return 1;
  }

  HeadlessFrontEnd heard(!line.ScreenDump.empty());
  Session session;
  session.AddFrontEnd(&heard);
  // The web console, when asked for: started before the connection, so its
  // pages see the connect. It registers with the session itself, and leaves
  // it before it goes.
  std::unique_ptr<FrontEnd> second, third;
  for (auto [maker, made] : {std::pair{&web, &second}, std::pair{&control, &third}}) {
    if (!*maker) continue;
    std::string error;
    *made = (*maker)(session, error);
    if (!*made) {
      std::fprintf(stderr, "remotevarlo: %s\n", error.c_str());
      second.reset();
      session.RemoveFrontEnd(&heard);
      return 1;
    }
  }
  ConnectOptions options;
  options.Device = line.Port;
  options.Tls = TlsFiles{line.Ca, line.Cert, line.Key};
  options.EnaKeyboard = !line.NoKeyboard;
  options.EnaVideo = !line.NoVideo;
  options.EnaFloppy = !line.Floppy.empty();
  options.FloppyFile = line.Floppy;
  options.LogFile = line.Log;
  options.LogStamps = line.LogStamps;
  options.Terminal = line.Terminal;
  OpenResult opened = session.Connect(options);
  if (!opened.Ok()) {
    std::fprintf(stderr, "remotevarlo: %s: %s\n", PortFailureHeading(options.Device).c_str(), opened.Reason.c_str());
    third.reset();
    second.reset();
    session.RemoveFrontEnd(&heard);
    return 1;
  }

  ScreenSnapshot snap;
  if (session.TakeScreen(snap)) Dump(line, snap);
  for (;;) {
    pollfd wait[2] = {{signals, POLLIN, 0}, {heard.Descriptor(), POLLIN, 0}};
    if (poll(wait, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (wait[0].revents & POLLIN) break;
    if (wait[1].revents & POLLIN) {
      heard.Taken();
      if (session.TakeScreen(snap)) Dump(line, snap);
    }
  }
  std::string closeError = session.Disconnect();
  if (!closeError.empty()) std::fprintf(stderr, "remotevarlo: Error Closing COM: %s\n", closeError.c_str());
  if (session.TakeScreen(snap)) Dump(line, snap);
  third.reset();
  second.reset();
  session.RemoveFrontEnd(&heard);
  return 0;
}

}  // namespace varlo::session
