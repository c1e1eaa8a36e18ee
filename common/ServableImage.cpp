/*
 * Decides whether an image can be served, in three layers. ServableGeometry checks the served
 * limits. ServableBootSector adds the FAT type test on a 512-byte boot sector. IsServableImageFile
 * opens a path without blocking, reads its first sector and applies the boot-sector test.
 * ListServableImages walks one directory, skips hidden names and anything whose own type (links
 * not followed) is not a regular file, runs the file test on each entry and returns the names
 * sorted.
 */
#include "common/ServableImage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/FatLayout.h"

namespace common {

bool ServableGeometry(unsigned bytesPerSector, unsigned sectorsPerTrack, unsigned heads) {
  return bytesPerSector == kServedSectorBytes && sectorsPerTrack >= 1 && sectorsPerTrack <= kMaxServedTrackSectors &&
         heads >= 1 && heads <= kMaxServedHeads;
}

bool ServableBootSector(const uint8_t* bootSector) {
  return fat::FatTypeOfBootSector(bootSector) > 0 &&
         ServableGeometry(fat::Le16(bootSector + fat::BPB_BytsPerSec), fat::Le16(bootSector + fat::BPB_SecPerTrk),
                          fat::Le16(bootSector + fat::BPB_NumHeads));
}

bool IsServableImageFile(const std::string& path, bool followLink) {
  // O_NONBLOCK keeps the open from waiting on a FIFO or device; the S_ISREG test after fstat then
  // turns those away without reading them.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
  if (fd < 0) return false;
  uint8_t sector[kServedSectorBytes] = {};
  struct stat st {};
  ssize_t got = -1;
  // A file shorter than one sector is never read, so got stays -1 and the result is false.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= kServedSectorBytes) {
    do {
      got = ::pread(fd, sector, sizeof sector, 0);
    } while (got < 0 && errno == EINTR);
  }
  ::close(fd);
  // A short read, a read error or a too-small file leaves got unequal to 512, so only a full first
  // sector reaches the boot-sector test.
  return got == kServedSectorBytes && ServableBootSector(sector);
}

std::vector<std::string> ListServableImages(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    std::error_code sec;
    if (it->symlink_status(sec).type() != std::filesystem::file_type::regular) continue;
    if (IsServableImageFile(it->path().string())) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace common
