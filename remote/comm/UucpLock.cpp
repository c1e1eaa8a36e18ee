#include "remote/comm/UucpLock.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "remote/comm/Openers.h"

namespace varlo::serial {

namespace {

// The pid a lock file holds: ASCII (HDB style) or a binary int; 0 for none.
long LockPid(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[32] = {};
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n == 4) {
    int32_t binary;
    std::memcpy(&binary, buf, 4);
    if (binary > 0) return binary;
  }
  return n > 0 ? std::strtol(buf, nullptr, 10) : 0;
}

bool Alive(long pid) { return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

}  // namespace

int TakeUucpLock(const std::string& path, std::string& file, const std::string& dir) {
  file.clear();
  std::error_code ec;
  const auto device = std::filesystem::canonical(path, ec);
  if (ec) return 0;
  // A pseudo-terminal's number is given to the next pair as soon as its
  // master closes, while our side may still hold the old one: a lock by
  // name would refuse an unrelated terminal. The flock and TIOCEXCL guard it.
  if (IsPseudoTerminal(device)) return 0;
  std::string lockDir = dir;
  if (lockDir.empty()) lockDir = access("/run/lock", W_OK) == 0 ? "/run/lock" : "/var/lock";
  const std::string name = lockDir + "/LCK.." + device.filename().string();
  for (int tries = 0; tries < 2; ++tries) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      char text[16];
      std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
      const ssize_t n = write(fd, text, 11);
      close(fd);
      if (n != 11) {
        unlink(name.c_str());
        return 0;
      }
      file = name;
      return 0;
    }
    if (errno != EEXIST) return 0;  // no lock directory to write: nothing to honour either
    const long pid = LockPid(name);
    if (Alive(pid)) return EBUSY;
    unlink(name.c_str());  // stale: its owner is gone
  }
  return EBUSY;
}

void ReleaseUucpLock(const std::string& file) {
  if (file.empty()) return;
  if (LockPid(file) == getpid()) unlink(file.c_str());
}

}  // namespace varlo::serial
