/*
 * Finds another process that holds a device open by scanning the proc tree. Each all-digit entry
 * is taken as a process, and each link under its fd directory is stat'ed and compared with the
 * device's own stat. IsPseudoTerminal resolves links with canonical and then checks for the
 * /dev/pts/ prefix.
 */
#include "remote/comm/Openers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

namespace varlo::serial {

namespace fs = std::filesystem;

bool IsPseudoTerminal(const std::string& path) {
  std::error_code ec;
  const auto device = fs::canonical(path, ec);
  return !ec && device.string().rfind("/dev/pts/", 0) == 0;
}

std::optional<int> OtherOpener(const std::string& path, const std::string& proc) {
  struct stat want{};
  if (stat(path.c_str(), &want) != 0) return std::nullopt;
  // For a character device only the device number decides, so another node for the same device
  // matches; any other file matches only on device plus inode.
  const bool chr = S_ISCHR(want.st_mode);
  auto same = [&](const struct stat& st) {
    if (chr) return S_ISCHR(st.st_mode) && st.st_rdev == want.st_rdev;
    return st.st_dev == want.st_dev && st.st_ino == want.st_ino;
  };
  const int self = getpid();
  std::error_code ec;
  for (const auto& p : fs::directory_iterator(proc, ec)) {
    const std::string name = p.path().filename().string();
    // Taking at most nine digits keeps stoi within int range.
    if (name.empty() || name.size() > 9 ||
        !std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      continue;
    const int pid = std::stoi(name);
    if (pid == self) continue;
    std::error_code fdEc;
    // An fd directory this user cannot read leaves fdEc set and yields no entries, so that process
    // is skipped and the search goes on.
    for (const auto& fd : fs::directory_iterator(p.path() / "fd", fdEc)) {
      struct stat st{};
      if (stat(fd.path().c_str(), &st) == 0 && same(st)) return pid;
    }
  }
  return std::nullopt;
}

}  // namespace varlo::serial
