/*
 * Finds the process that holds a serial device, trying three sources in turn and giving the first
 * pid found. The path is resolved to the real device, then the device's inode is looked up in the
 * kernel lock list, then UUCP lock files named after the device are read, and last any other
 * process with the device open is asked for. The holder's program name is then read from its comm
 * file.
 */
#include "remote/session/PortHolder.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "remote/comm/Openers.h"

namespace varlo::session {

namespace fs = std::filesystem;

namespace {

bool Alive(int pid, const HolderSources& sources) {
  if (pid <= 0) return false;
  // Signal 0 only probes for the process. EPERM means the process exists but belongs to another
  // user, so it still counts as alive.
  if (kill(pid, 0) != 0 && errno != EPERM) return false;
  std::error_code ec;
  // The pid must also appear under sources.Proc, so a scratch directory decides what is alive in
  // tests.
  return fs::exists(fs::path(sources.Proc) / std::to_string(pid), ec);
}

PortHolder Holder(int pid, const HolderSources& sources) {
  PortHolder h;
  h.Pid = pid;
  // When comm cannot be opened, getline leaves Program empty, which Describe then shows as a bare
  // pid.
  std::ifstream in(fs::path(sources.Proc) / std::to_string(pid) / "comm");
  std::getline(in, h.Program);
  return h;
}

// A lock of /proc/locks on the device's inode:
//   "1: FLOCK  ADVISORY  WRITE 4711 00:05:1234 0 EOF" (device numbers in hex).
std::optional<int> LockOwner(const struct stat& st, const HolderSources& sources) {
  std::ifstream in(fs::path(sources.Proc) / "locks");
  char want[64];
  // The key matches the lock list's device field. For example, device 0:5 with inode 1234 gives
  // "00:05:1234", with the numbers in hex and the inode in decimal.
  std::snprintf(want, sizeof want, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, kind, mode, access, where;
    long pid = 0;
    fields >> id >> kind;
    // A waiter's line has an extra "->" field before the kind, which shifts every field after it.
    if (kind == "->") continue;  // a process waiting for the lock, not holding it
    fields >> mode >> access >> pid >> where;
    // The stream check rejects a line with fewer fields than a holder's line.
    if (fields && where == want && pid > 0) return static_cast<int>(pid);
  }
  return std::nullopt;
}

// The pid a UUCP lock file holds: ten ASCII digits (HDB style) or a binary int.
std::optional<int> LockFileOwner(const std::string& name, const HolderSources& sources) {
  for (const auto& dir : sources.LockDirs) {
    std::ifstream in(fs::path(dir) / ("LCK.." + name), std::ios::binary);
    if (!in) continue;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    long pid = 0;
    // Exactly four bytes are read as a binary int in host byte order. Anything else is parsed as
    // leading decimal digits, so ten digits and a newline (11 bytes) never take this branch.
    if (content.size() == sizeof(int32_t)) {
      int32_t binary;
      std::memcpy(&binary, content.data(), sizeof binary);
      pid = binary;
    } else {
      std::istringstream(content) >> pid;
    }
    // The first directory whose file gives a pid in 1..2^30-1 wins.
    if (pid > 0 && pid < (1L << 30)) return static_cast<int>(pid);
  }
  return std::nullopt;
}

}  // namespace

std::optional<PortHolder> FindPortHolder(const std::string& path, const HolderSources& sources) {
  std::error_code ec;
  // Symlinks are resolved so the inode and the lock file name are the device's own. A path that
  // does not exist gives no holder.
  const fs::path device = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  struct stat st{};
  if (stat(device.c_str(), &st) == 0) {
    if (auto pid = LockOwner(st, sources); pid && Alive(*pid, sources)) return Holder(*pid, sources);
  }
  if (auto pid = LockFileOwner(device.filename().string(), sources); pid && Alive(*pid, sources))
    return Holder(*pid, sources);
  // This pid is taken without the liveness check the other two sources get.
  if (auto pid = serial::OtherOpener(device, sources.Proc)) return Holder(*pid, sources);
  return std::nullopt;
}

std::string Describe(const PortHolder& holder) {
  const std::string pid = "pid " + std::to_string(holder.Pid);
  return holder.Program.empty() ? pid : holder.Program + " (" + pid + ")";
}

}  // namespace varlo::session
