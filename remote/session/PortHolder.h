// Who holds a serial device that cannot be opened because it is busy: the
// program named by a lock on the device (flock or lockf, as /proc/locks lists
// them), by a UUCP lock file (LCK..ttyUSB0 in /run/lock or /var/lock), or by
// an open descriptor of another process.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace varlo::session {

struct PortHolder {
  int Pid = 0;
  std::string Program;  // from /proc/PID/comm; empty when unreadable
};

// Where to look; tests give scratch directories.
struct HolderSources {
  std::string Proc = "/proc";
  std::vector<std::string> LockDirs = {"/run/lock", "/var/lock"};
};

std::optional<PortHolder> FindPortHolder(const std::string& path, const HolderSources& sources = {});

// "minicom (pid 1234)", or "pid 1234" when its name is unknown.
std::string Describe(const PortHolder& holder);

}  // namespace varlo::session
