// Signals taken as a descriptor to poll rather than delivered: the program's
// headless loops stop (SIGINT, SIGTERM) or reload (SIGHUP) between two looks
// at their descriptors, never inside a handler.
#pragma once

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <initializer_list>

namespace varlo::session {

class SignalFd {
 public:
  // Blocks the signals in the calling thread, and so in every thread started
  // from it afterwards, and opens the descriptor that reads them. Fd() is -1
  // when it could not be opened (errno says why).
  explicit SignalFd(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : signals) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    fd_ = signalfd(-1, &set, SFD_CLOEXEC);
  }
  ~SignalFd() {
    if (fd_ >= 0) close(fd_);
  }
  SignalFd(const SignalFd&) = delete;
  SignalFd& operator=(const SignalFd&) = delete;
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace varlo::session
