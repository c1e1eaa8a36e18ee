// Fuzz target: a FAT image from outside.
//
// The input is the head of an image: the file is the input, made as long as
// its boot sector claims (at most 64 MiB, the rest reads as zeros), so that
// the seeds can be mkfs.fat images with their empty tail cut off. The check
// reads it first; then the engine mounts it, lists every directory
// (bounded), reads every file, then adds a file, makes a directory and
// deletes a file. What must always hold: a read
// never returns more than was asked or more than the file's size, listings
// and walks end, and nothing is written outside the image: the file keeps
// its length.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "explorer/fat/Check.h"
#include "explorer/fat/FatEngine.h"
#include "tests/fuzz/FuzzCheck.h"

namespace {

using fuzz::Check;

constexpr uint64_t kMaxImage = 64ull << 20;
constexpr int kMaxDirs = 48;
constexpr int kMaxEntriesPerDir = 2048;
constexpr uint32_t kMaxReadPerFile = 256 * 1024;

uint32_t Le(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

bool HasFatType(const uint8_t* boot) {
  return std::memcmp(boot + 54, "FAT1", 4) == 0 || std::memcmp(boot + 82, "FAT32", 5) == 0;
}

// The length the boot sector claims (behind a master boot record: the first
// partition's start and its boot sector's claim), or the input's own length.
uint64_t ClaimedLength(const uint8_t* data, size_t size) {
  if (size < 512) return size;
  uint64_t start = 0;
  const uint8_t* boot = data;
  if (!HasFatType(data)) {
    start = uint64_t{Le(data + 454, 4)} * 512;
    if (start > kMaxImage || start + 512 > size) return size;
    boot = data + start;
  }
  const uint32_t bytesPerSector = Le(boot + 11, 2);
  uint32_t sectors = Le(boot + 19, 2);
  if (sectors == 0) sectors = Le(boot + 32, 4);
  const uint64_t claimed = start + uint64_t{bytesPerSector} * sectors;
  if (claimed > kMaxImage) return kMaxImage;
  return claimed > size ? claimed : size;
}

// Short names as the listing gives them ("NAME    .EXT") turned into the
// text the engine's name operations take ("NAME.EXT").
std::string Plain(const char* listed) {
  std::string name(listed, strnlen(listed, 8));
  while (!name.empty() && name.back() == ' ') name.pop_back();
  std::string ext(listed + 9, strnlen(listed + 9, 3));
  while (!ext.empty() && ext.back() == ' ') ext.pop_back();
  return ext.empty() ? name : name + "." + ext;
}

struct Entry {
  std::string name;
  bool dir;
  uint32_t size;
  std::string longName;
};

std::vector<Entry> List(murbeck::fat::FatEngine& e) {
  std::vector<Entry> out;
  if (!e.FatFindFirst()) return out;
  do {
    Check(out.size() < static_cast<size_t>(kMaxEntriesPerDir) * 64, "a listing does not end");
    if (out.size() < static_cast<size_t>(kMaxEntriesPerDir))
      out.push_back({Plain(e.ListEntry.ShortName), (e.ListEntry.Attr & murbeck::fat::AttrDirectory) != 0, e.ListEntry.Size,
                     e.ListEntry.LongName});
  } while (e.FatFindNext());
  return out;
}

void ReadFile(murbeck::fat::FatEngine& e, const Entry& f) {
  const int8_t slot = e.FatOpen(f.name.c_str(), murbeck::fat::ModeRead);
  if (slot < 0) return;
  static uint8_t buffer[512];
  uint32_t total = 0;
  while (total < kMaxReadPerFile) {
    const uint16_t got = e.FatRead(buffer, sizeof buffer, slot);
    Check(got <= sizeof buffer, "a read returned more than asked");
    if (got == 0) break;
    total += got;
    Check(total <= e.FatFileSize(slot), "a read ran past the file's size");
  }
  e.FatClose(slot);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memfd_create("fuzz-image", MFD_CLOEXEC);
  if (fd < 0) return 0;
  const uint64_t length = ClaimedLength(data, size);
  if (ftruncate(fd, static_cast<off_t>(length)) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }

  // The check reads the image as it is, ends, and shows no more than it says it shows.
  const murbeck::fat::CheckReport report = murbeck::fat::CheckImage(fd);
  Check(report.Problems.size() <= size_t{murbeck::fat::CheckReport::kShownPerKind} * murbeck::fat::kCheckKinds, "the check shows too much");
  Check(report.Usable || !report.Refusal.empty(), "a check that found no volume says why");

  {
    murbeck::fat::FatEngine e([](const char*) {});
    e.ImageFile = fd;
    e.NowUtc = [] { return static_cast<std::time_t>(1700000000); };
    const bool mounted = e.FatMount();
    // The dump is formatted from whatever the mount read, refused or not.
    Check(!murbeck::fat::BootSectorDump(e.MountLayout, 5759).empty() || e.MountLayout.FatType == 0, "a found volume has a dump");
    if (mounted) {
      // Every directory, breadth first from the root, by cluster.
      std::vector<uint32_t> dirs{e.CurrentDir().Cluster};
      std::string someFile;
      for (size_t d = 0; d < dirs.size() && d < static_cast<size_t>(kMaxDirs); ++d) {
        e.SetCurrentDir({dirs[d]});
        const std::vector<Entry> entries = List(e);
        for (const Entry& en : entries) {
          if (!en.longName.empty()) {
            // Looked up by its long name, and the long name of what it leads to.
            e.SetCurrentDir({dirs[d]});
            const std::string shortName = e.ShortNameOfLong(en.longName);
            if (!shortName.empty()) e.LongNameOf(shortName.c_str());
          }
          if (en.dir) {
            if (en.name == "." || en.name == "..") continue;
            e.SetCurrentDir({dirs[d]});
            if (e.FatChdir(en.name.c_str())) dirs.push_back(e.CurrentDir().Cluster);
          } else {
            e.SetCurrentDir({dirs[d]});
            ReadFile(e, en);
            if (d == 0 && someFile.empty()) someFile = en.name;
          }
        }
      }

      // Changes, in the root.
      e.FatChdir("/");
      const int8_t slot = e.FatOpen("FUZZ.BIN", murbeck::fat::ModeWrite);
      if (slot >= 0) {
        static uint8_t chunk[512];
        std::memset(chunk, 0x5A, sizeof chunk);
        for (int i = 0; i < 6; ++i) e.FatWrite(chunk, sizeof chunk, slot);
        e.FatClose(slot);
      }
      e.FatChdir("/");
      e.FatMkdir("FUZZDIR");
      e.FatChdir("/");
      if (!someFile.empty()) e.FatDelete(someFile.c_str());
      e.SyncImage();
    }
  }

  struct stat st{};
  Check(fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) == length, "the image file changed its length");
  close(fd);
  return 0;
}
