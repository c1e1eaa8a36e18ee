// A read-only consistency check of a FAT volume, finding what fsck.fat -n
// finds: FAT copies that differ, FAT entries that point outside the volume,
// cluster chains that loop, cross or run into free or bad clusters,
// allocated clusters that belong to no file, directory entries whose start
// cluster lies outside the volume, "." and ".." entries that are wrong,
// broken long-name sets, 8.3 names that are not valid or not unique in their
// directory, sizes that do not match the chain, a FAT32 free count or backup
// boot sector that disagrees.
//
// It reads the image with reads of its own, laid out by the parsed boot
// sector (VolumeLayout): the FAT copies and every directory once each, never
// through the engine's caches, and it never writes.
#pragma once

#include "common/FatLayout.h"
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace murbeck::fat {

// The on-disk field names (BPB_BytsPerSec, DIR_Attr, ...) and their little-endian
// helpers read as the engine's own.
using namespace common::fat;

enum class CheckKind : uint8_t {
  ImageShort,          // the image file ends before the volume does
  FatCopiesDiffer,
  FatEntryOutOfRange,  // an entry that links to cluster 1 or past the last cluster
  StartOutOfRange,     // a directory entry's start cluster is 1 or past the last cluster
  ChainLoops,
  ChainsCross,
  ChainHitsFreeCluster,
  ChainHitsBadCluster,
  SizeBeyondChain,     // the size needs more clusters than the chain has
  ChainBeyondSize,     // the chain has more clusters than the size needs
  DirectoryProblem,    // a directory without cluster, with a size, or with wrong "." and ".."
  LongNameBroken,
  BadShortName,        // control bytes or characters 8.3 names may not hold
  DuplicateName,       // two entries of one directory with the same 8.3 name
  LostClusters,
  FreeCountWrong,      // FAT32 FSInfo
  BackupBootDiffers,   // FAT32
};
constexpr size_t kCheckKinds = static_cast<size_t>(CheckKind::BackupBootDiffers) + 1;

struct CheckReport {
  bool Usable = false;        // a FAT volume was found whose layout can be checked
  std::string Refusal;        // otherwise why not
  // The problems found, in words, in the order found: at most
  // kShownPerKind of each kind; Found counts them all.
  struct Problem {
    CheckKind Kind;
    std::string Text;
  };
  static constexpr uint32_t kShownPerKind = 20;
  std::vector<Problem> Problems;
  std::array<uint32_t, kCheckKinds> Found{};
  uint32_t Files = 0, Directories = 0;
  uint32_t Clusters = 0, ClustersUsed = 0, BytesPerCluster = 0;
  uint8_t FatType = 0;

  uint32_t ProblemCount() const;
  bool Clean() const { return Usable && ProblemCount() == 0; }
};

// Checks the volume of the image open as `fd`, reading it with pread only:
// `partition` as the mount takes it (-1: the image's own boot sector, else
// its first FAT partition; 0: the whole image; N: partition N).
CheckReport CheckImage(int fd, int partition = -1);

// The report as lines: each problem, a line for each kind with more than
// were shown, and the summary ("No problems found: ..." or "N problems found").
std::vector<std::string> CheckReportLines(const CheckReport& report);

}  // namespace murbeck::fat
