#include "TtyTransport.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace varlo::serial {

OpenStatus TtyTransport::Open() {
  OpenStatus status;
  auto fail = [&](int err, int fd) {
    if (fd >= 0) close(fd);
    status.error = err;
    status.text = path_ + ": " + std::strerror(err);
    return status;
  };
  if (path_.empty()) return fail(ENOENT, -1);
  int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(errno, -1);
  if (!isatty(fd)) return fail(ENOTTY, fd);
  // Like an exclusive open: a second opening, in this program or another,
  // finds the port busy.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(errno == EWOULDBLOCK ? EBUSY : errno, fd);
  if (ioctl(fd, TIOCEXCL) != 0) return fail(errno, fd);
  if (int err = MakeRaw(fd)) {
    ioctl(fd, TIOCNXCL);
    return fail(err, fd);
  }
  // An opened port starts with an empty input queue, as a serial port that
  // nobody held open does: bytes kept by a terminal that stayed open on the
  // other side (a pseudo-terminal, a port held by another program) are stale.
  tcflush(fd, TCIFLUSH);
  fd_ = fd;
  return status;
}

void TtyTransport::Close() {
  const int fd = fd_.exchange(-1);
  if (fd < 0) return;
  ioctl(fd, TIOCNXCL);
  flock(fd, LOCK_UN);
  close(fd);
}

ssize_t TtyTransport::ReadSome(void* buffer, size_t count) { return ::read(fd_, buffer, count); }

ssize_t TtyTransport::WriteSome(const void* buffer, size_t count) { return ::write(fd_, buffer, count); }

int TtyTransport::Wait(short events, int timeoutMs) {
  pollfd pfd{fd_, events, 0};
  int r = poll(&pfd, 1, timeoutMs);
  return r > 0 ? pfd.revents : r;
}

int TtyTransport::InQueue() {
  int n = 0;
  return (fd_ >= 0 && ioctl(fd_, FIONREAD, &n) == 0) ? n : 0;
}

int TtyTransport::OutQueue() {
  int n = 0;
  return (fd_ >= 0 && ioctl(fd_, TIOCOUTQ, &n) == 0) ? n : 0;
}

void TtyTransport::Flush(bool input, bool output) {
  if (input || output) tcflush(fd_, input && output ? TCIOFLUSH : input ? TCIFLUSH : TCOFLUSH);
}

int TtyTransport::ApplyLine(const LineSettings& settings) { return serial::ApplyLine(fd_, settings); }

int TtyTransport::SetModemLine(int line, bool on) {
  return ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &line) == 0 ? 0 : errno;
}

int TtyTransport::ModemLines(int& lines) {
  if (fd_ < 0) return EBADF;
  return ioctl(fd_, TIOCMGET, &lines) == 0 ? 0 : errno;
}

int TtyTransport::SetBreak(bool on) { return ioctl(fd_, on ? TIOCSBRK : TIOCCBRK) == 0 ? 0 : errno; }

int TtyTransport::SuspendOutput(bool suspend) { return tcflow(fd_, suspend ? TCOOFF : TCOON) == 0 ? 0 : errno; }

bool TtyTransport::LineErrors(ErrorCounts& counts) {
  serial_icounter_struct c;
  std::memset(&c, 0, sizeof c);
  if (fd_ < 0 || ioctl(fd_, TIOCGICOUNT, &c) != 0) return false;
  counts = ErrorCounts{c.frame, c.overrun, c.parity, c.brk, c.buf_overrun};
  return true;
}

bool TtyTransport::HungUp() {
  pollfd pfd{fd_, 0, 0};
  return fd_ >= 0 && poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR)) != 0;
}

}  // namespace varlo::serial
