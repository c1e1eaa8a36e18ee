// The read-only check of a FAT volume.
#include "explorer/fat/Check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "common/Cp437.h"
#include "explorer/fat/FatEngine.h"
#include "common/FatLayout.h"
#include "common/PartitionTable.h"
#include "explorer/fat/LongName.h"

namespace murbeck::fat {

using namespace common::fat;

// Sums the per-kind counters in Found, which count every problem noted, including those whose text
// was dropped past kShownPerKind, so the total can exceed Problems.size().
uint32_t CheckReport::ProblemCount() const {
  uint32_t n = 0;
  for (const uint32_t k : Found) n += k;
  return n;
}

namespace {

// Attribute bit of a volume label entry; ScanDirectory skips such entries after their long-name
// set is settled, so labels are not counted as files.
constexpr uint8_t AttrVolumeLabel = 0x08;

// A name of an 8.3 entry as the listing shows it: "README.TXT", the name's
// bytes in code page 437; bytes below 0x20 as \xNN.
std::string ShownShortName(const uint8_t* name11) {
  std::string out;
  const auto add = [&out](uint8_t c) {
    // Control bytes are escaped, e.g. 0x01 becomes "\x01".
    if (c < 0x20) {
      static const char hex[] = "0123456789ABCDEF";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Bytes from 0x80 up are mapped through code page 437 and appended as UTF-8.
      common::AppendUtf8(out, common::Cp437ToUnicode(c));
    }
  };
  // Blanks pad both parts: "README  TXT" trims to "README" and "TXT", giving "README.TXT"; an
  // all-blank extension drops the dot.
  int end = 8;
  while (end > 0 && name11[end - 1] == ' ') --end;
  // A first byte 0x05 is shown as 0xE5, the byte it stands for.
  for (int i = 0; i < end; ++i) add(i == 0 && name11[0] == 0x05 ? 0xE5 : name11[i]);
  int extEnd = 11;
  while (extEnd > 8 && name11[extEnd - 1] == ' ') --extEnd;
  if (extEnd > 8) {
    out += '.';
    for (int i = 8; i < extEnd; ++i) add(name11[i]);
  }
  return out;
}

// An 8.3 name no system writes: control bytes (but 0x05, which stands for a
// first byte 0xE5), characters names may not hold, a leading blank.
bool IsBadShortName(const uint8_t* name11) {
  for (int i = 0; i < 11; ++i) {
    const uint8_t c = name11[i];
    // Only a first byte of 0x05 is spared among bytes below 0x20; DEL (0x7F) is refused too.
    if ((c < 0x20 && !(i == 0 && c == 0x05)) || c == 0x7F) return true;
    // For c == 0, strchr would find the string's terminating NUL, hence the c != 0 test.
    if (c < 0x80 && std::strchr("*?<>|\"\\/:.", c) != nullptr && c != 0) return true;
  }
  // Trailing blanks are padding, but a leading one is not.
  return name11[0] == ' ';
}

// The characters of long-name parts as far as they go, for naming a broken set.
std::string PartialLongName(const std::vector<RawEntry>& parts) {
  std::u16string name;
  // Parts are kept in the order met, so the part met last holds the first characters; walking
  // backwards yields the name in reading order.
  for (size_t p = parts.size(); p-- > 0;) {
    for (const int at : LDIR_Chars) {
      const uint16_t c = Le16(parts[p].data() + at);
      // 0 ends the name and 0xFFFF pads a part, so the rest of that part is skipped.
      if (c == 0 || c == 0xFFFF) break;
      // Control characters are shown as '?'.
      name.push_back(static_cast<char16_t>(c < 0x20 ? u'?' : c));
    }
  }
  return Utf16ToUtf8(name);
}

// Runs the check once over an open image and writes every finding into the caller's report.
class Checker {
 public:
  Checker(int fd, int partition, CheckReport& report) : Fd(fd), Partition(partition), Report(report) {}

  // The order matters: FindVolume sets the layout and marks every later step needs, and WalkTree
  // fills Owner, which FindLostClusters and CheckFsInfo read. A refusal leaves Usable false, with
  // Refusal saying why.
  void Run() {
    if (!FindVolume()) return;
    Report.Usable = true;
    ReadFat();
    CompareFatCopies();
    CheckFatEntries();
    WalkTree();
    FindLostClusters();
    CheckFsInfo();
    CheckBackupBoot();
  }

 private:
  int Fd;
  int Partition;
  CheckReport& Report;
  VolumeLayout L;
  // Taken from fstat; 0 when fstat fails, which FindVolume then refuses.
  uint64_t ImageBytes = 0;
  uint32_t SecPerCluster = 0;   // in 512-byte sectors
  uint32_t ClusterBytes = 0;
  uint32_t MaxCluster = 0;      // every valid cluster number is below it
  // BadMark depends on the FAT type; EndMark is one above it, and any entry from EndMark up ends a
  // chain.
  uint32_t BadMark = 0, EndMark = 0;
  std::vector<uint8_t> Fat;     // the FAT in use, its entries for clusters 0 to MaxCluster - 1
  std::vector<uint32_t> Owner;  // by cluster: 0 free of owners, else an index into Owners + 1
  // Paths of the chains claimed so far, in claim order; Owner values index it plus one.
  std::vector<std::string> Owners;

  // Every problem is counted in Found, but only the first kShownPerKind of each kind keep their
  // text in Problems.
  void Note(CheckKind kind, std::string text) {
    const auto k = static_cast<size_t>(kind);
    if (Report.Found[k]++ < CheckReport::kShownPerKind) Report.Problems.push_back({kind, std::move(text)});
  }

  // Reads bytes of the image; what lies past its end reads as zeros.
  void ReadAt(uint64_t offset, uint8_t* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
      // pread reads at an absolute offset and leaves the file position alone.
      const ssize_t n = ::pread(Fd, buffer + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      // An error or the end of the file stops the loop; the remainder is zeroed below.
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    std::memset(buffer + done, 0, size - done);
  }
  std::vector<uint8_t> Read(uint64_t offset, size_t size) {
    std::vector<uint8_t> data(size);
    ReadAt(offset, data.data(), size);
    return data;
  }

  // The boot sector at the start, or in the first partition behind a master
  // boot record, as the mount finds it.
  bool FindVolume() {
    struct stat st {};
    ImageBytes = ::fstat(Fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    // An image smaller than one 512-byte sector cannot hold a boot sector.
    if (ImageBytes < 512) {
      Report.Refusal = "no FAT volume found";
      return false;
    }
    std::vector<uint8_t> boot = Read(0, 512);
    uint32_t start = 0;
    uint64_t partitionEnd = 0;
    int type = FatTypeOfBootSector(boot.data());
    // Partitions are searched only when sector 0 gives type 0 and a partition was asked for:
    // Partition 0 means the image start only, a positive value a chosen partition, and a negative
    // one a search.
    if (type == 0 && Partition != 0) {
      const common::PartitionTable table = common::ReadPartitionTable(Fd, ImageBytes);
      const auto take = [&](const common::Partition& p) {
        // start is a 32-bit sector number, so partitions starting beyond that range are passed
        // over.
        if (p.StartLba > 0xFFFFFFFFu || p.Start512() > 0xFFFFFFFFu) return false;
        std::vector<uint8_t> sector = Read(p.StartByte(), 512);
        if (FatTypeOfBootSector(sector.data()) <= 0) return false;
        boot = std::move(sector);
        start = static_cast<uint32_t>(p.Start512());
        // Kept so that the volume can be held against its partition's end below.
        partitionEnd = p.StartByte() + p.Bytes();
        type = FatTypeOfBootSector(boot.data());
        return true;
      };
      if (Partition > 0) {
        common::PartitionStatus status = table.Status;
        const common::ChosenPartition chosen = common::ChoosePartition(table, static_cast<uint32_t>(Partition));
        // A fault in the table itself takes precedence over one in the choice.
        if (status == common::PartitionStatus::Ok) status = chosen.Status;
        if (status != common::PartitionStatus::Ok) {
          Report.Refusal = "partition " + std::to_string(Partition) + ": " + common::PartitionStatusMessage(status);
          return false;
        }
        // If the chosen partition holds no FAT boot sector, take leaves type at 0 and the check is
        // refused below.
        take(*chosen.Found);
      } else {
        bool found = false;
        for (const common::Partition& p : table.Partitions)
          if (!p.PastImageEnd && (found = take(p))) break;
        if (!found) {
          // Else the first entry of a master boot record, as the mount takes it.
          start = Le32(boot.data() + MBR_Part1StartLBA);
          // The sector is read only if it lies inside the image: a start of 2048 needs at least
          // 2049 × 512 = 1,049,088 bytes.
          if ((uint64_t{start} + 1) * 512 <= ImageBytes) {
            boot = Read(uint64_t{start} * 512, 512);
            type = FatTypeOfBootSector(boot.data());
          }
        }
      }
    }
    if (type <= 0) {
      Report.Refusal = "no FAT volume found";
      return false;
    }
    // start becomes the volume's PartitionStart, the base of every offset that follows.
    L = ParseBootSector(boot.data(), start);
    const LayoutStatus status = CheckVolumeLayout(L);
    if (status != LayoutStatus::Usable) {
      Report.Refusal = std::string("not a usable FAT volume: ") + LayoutRefusalText(status);
      return false;
    }
    // The volume's end, in 512-byte units, must not pass the end of the partition it was found in.
    if (partitionEnd != 0 && (uint64_t{L.PartitionStart} + uint64_t{L.TotSec} * L.UnitsPerSector) * 512 > partitionEnd) {
      Report.Refusal = "not a usable FAT volume: the volume is larger than its partition";
      return false;
    }
    Report.FatType = L.FatType;
    // Sectors are counted in 512-byte units: 8 sectors per cluster at 2 units per sector give 16
    // units, or 8192 bytes.
    SecPerCluster = L.BPB_SecPerClus * L.UnitsPerSector;
    ClusterBytes = SecPerCluster * 512;
    MaxCluster = L.MaxCluster;
    BadMark = L.FatType == 12 ? 0xFF7u : L.FatType == 16 ? 0xFFF7u : 0x0FFFFFF7u;
    EndMark = BadMark + 1;
    // Cluster numbers start at 2, so MaxCluster − 2 clusters hold data.
    Report.Clusters = MaxCluster - 2;
    Report.BytesPerCluster = ClusterBytes;
    const uint64_t volumeEnd = (uint64_t{L.PartitionStart} + uint64_t{L.TotSec} * L.UnitsPerSector) * 512;
    if (volumeEnd > ImageBytes) {
      Note(CheckKind::ImageShort, "the image is " + std::to_string(volumeEnd - ImageBytes) +
                                      " bytes shorter than the volume its boot sector describes");
      // Only the clusters whose FAT entries the image holds are looked at
      // (the others would read as free): a boot sector that claims far more
      // than the image holds costs no more than the image.
      const uint64_t held = ImageBytes > FatOffset(0) ? ImageBytes - FatOffset(0) : 0;
      // A FAT12 entry takes 1.5 bytes, so 3000 bytes hold 2000 entries; FAT16 entries take 2 bytes
      // and FAT32 entries 4.
      const uint64_t entries = L.FatType == 12 ? held * 2 / 3 : L.FatType == 16 ? held / 2 : held / 4;
      // The floor of 2 keeps MaxCluster − 2 from wrapping; an image holding no FAT bytes leaves no
      // clusters to check.
      MaxCluster = static_cast<uint32_t>(std::max<uint64_t>(std::min<uint64_t>(MaxCluster, entries), 2));
      Report.Clusters = MaxCluster - 2;
    }
    return true;
  }

  // Bytes the FAT needs for MaxCluster entries; for FAT12 the total is rounded up, so 5 entries
  // take (15 + 1) / 2 = 8 bytes.
  uint64_t FatBytes() const {
    const uint64_t n = MaxCluster;
    return L.FatType == 12 ? (n * 3 + 1) / 2 : L.FatType == 16 ? n * 2 : n * 4;
  }
  uint64_t FatOffset(uint32_t copy) const {
    // Copies follow one another, each FATSz sectors long, scaled to 512-byte units.
    return (uint64_t{L.FATFirstSector} + uint64_t{copy} * L.FATSz * L.UnitsPerSector) * 512;
  }

  static uint32_t Entry(const std::vector<uint8_t>& fat, unsigned type, uint32_t c) {
    switch (type) {
      case 12: {
        // A FAT12 entry starts at byte c × 1.5: cluster 2 takes the low 12 bits of bytes 3 and 4,
        // and cluster 3 the high 12 bits of bytes 4 and 5.
        const size_t at = c + c / 2;
        const uint32_t v = fat[at] | (fat[at + 1] << 8);
        return c & 1 ? v >> 4 : v & 0xFFF;
      }
      case 16:
        return Le16(fat.data() + size_t{c} * 2);
      default:
        // The top four bits of a FAT32 entry are masked off and never compared.
        return Le32(fat.data() + size_t{c} * 4) & 0x0FFFFFFFu;
    }
  }
  uint32_t Next(uint32_t c) const { return Entry(Fat, L.FatType, c); }

  // Reads the first FAT when the copies are mirrored, otherwise the active one.
  void ReadFat() {
    // One byte more, so that a FAT12 entry's second byte is always there.
    Fat = Read(FatOffset(L.Mirrored ? 0 : L.ActiveFat), FatBytes() + 1);
  }

  void CompareFatCopies() {
    if (!L.Mirrored) return;  // FAT32 with one active FAT: the others may differ
    for (uint32_t copy = 1; copy < L.BPB_NumFATs; ++copy) {
      const std::vector<uint8_t> other = Read(FatOffset(copy), FatBytes() + 1);
      // A whole-byte comparison passes identical copies quickly; otherwise the entries are
      // compared one by one to count them and find the first.
      if (std::memcmp(other.data(), Fat.data(), FatBytes()) == 0) continue;
      uint32_t differ = 0, first = 0;
      for (uint32_t c = 0; c < MaxCluster; ++c) {
        if (Entry(other, L.FatType, c) == Entry(Fat, L.FatType, c)) continue;
        if (differ++ == 0) first = c;
      }
      Note(CheckKind::FatCopiesDiffer, "FAT " + std::to_string(copy + 1) + " differs from FAT 1 in " +
                                           std::to_string(differ) + (differ == 1 ? " entry" : " entries") +
                                           " (the first that of cluster " + std::to_string(first) + ")");
    }
  }

  std::string ClusterRange() const { return "clusters 2 to " + std::to_string(MaxCluster - 1); }

  void CheckFatEntries() {
    // Entry 0 (free) and entries from BadMark up (bad or end of chain) are in range; 1 and values
    // from MaxCluster to just below BadMark are not.
    for (uint32_t c = 2; c < MaxCluster; ++c) {
      const uint32_t v = Next(c);
      if (v == 1 || (v >= MaxCluster && v < BadMark))
        Note(CheckKind::FatEntryOutOfRange, "the FAT entry of cluster " + std::to_string(c) + " links to cluster " +
                                                std::to_string(v) + ", outside the volume (" + ClusterRange() + ")");
    }
  }

  // Claims the chain from `first` for the file or directory `path`, and
  // tells what is wrong with it. A file's chain is held against its size.
  // Gives the clusters claimed (for a directory) and their count.
  uint32_t WalkChain(const std::string& path, uint32_t first, bool directory, uint32_t size,
                     std::vector<uint32_t>* clusters) {
    // self is the path's index plus one, so 0 in Owner can mean unowned.
    Owners.push_back(path);
    const uint32_t self = static_cast<uint32_t>(Owners.size());
    uint32_t count = 0;
    bool beyondSize = false;  // the chain goes on past what the size needs: said once
    // A start below 2, such as an empty file's 0, claims nothing; the loop also ends once c leaves
    // the volume.
    for (uint32_t c = first; c >= 2 && c < MaxCluster;) {
      const uint32_t v = Next(c);
      if (v == 0) {
        Note(CheckKind::ChainHitsFreeCluster, path + ": its cluster chain runs into free cluster " + std::to_string(c));
        break;
      }
      if (v == BadMark) {
        Note(CheckKind::ChainHitsBadCluster,
             path + ": its cluster chain runs into cluster " + std::to_string(c) + ", marked bad");
        break;
      }
      // Checked before the crossing test, so a chain that meets its own cluster is reported as a
      // loop, not as a crossing.
      if (Owner[c] == self) {
        Note(CheckKind::ChainLoops, path + ": its cluster chain loops back to cluster " + std::to_string(c));
        break;
      }
      // For a size of 5000 with 4096-byte clusters, counts 0 and 1 pass and the third cluster is
      // flagged, with 2 needed; a size of 0 flags the first cluster.
      if (!directory && !beyondSize && uint64_t{size} <= uint64_t{count} * ClusterBytes) {
        const uint64_t needed = ClustersFor(size);
        Note(CheckKind::ChainBeyondSize, path + ": its cluster chain is longer than its size of " +
                                             std::to_string(size) + " bytes needs (" + std::to_string(needed) +
                                             (needed == 1 ? " cluster)" : " clusters)"));
        beyondSize = true;
      }
      // The path that claimed the cluster first is named first, and the walk stops there, so
      // shared clusters keep their first owner.
      if (Owner[c] != 0) {
        Note(CheckKind::ChainsCross,
             Owners[Owner[c] - 1] + " and " + path + " share clusters, from cluster " + std::to_string(c) + " on");
        break;
      }
      Owner[c] = self;
      ++count;
      if (clusters) clusters->push_back(c);
      // End marks become 0 and stop the loop; out-of-range links stop it through the loop
      // condition and are reported by CheckFatEntries.
      c = v < EndMark ? v : 0;
    }
    // With 4096-byte clusters, a size of 5000 on a one-cluster chain is reported, since it holds
    // only 4096 bytes.
    if (!directory && uint64_t{size} > uint64_t{count} * ClusterBytes)
      Note(CheckKind::SizeBeyondChain, path + ": its size is " + std::to_string(size) +
                                           " bytes, but its cluster chain holds only " +
                                           std::to_string(uint64_t{count} * ClusterBytes));
    return count;
  }
  // Rounds up: 5000 bytes need 2 clusters of 4096.
  uint64_t ClustersFor(uint32_t size) const { return (uint64_t{size} + ClusterBytes - 1) / ClusterBytes; }

  struct Dir {
    std::string Path;                // "/" for the root
    uint32_t Cluster = 0;            // first cluster; 0: the fixed root area
    uint32_t ParentCluster = 0;      // as ".." must hold it
    std::vector<uint32_t> Clusters;  // claimed for it
    bool IsRoot = false;
  };

  static std::string Child(const std::string& dir, const std::string& name) {
    // Avoids a doubled slash under the root: "/" and "A" give "/A", while "/A" and "B" give
    // "/A/B".
    return dir == "/" ? "/" + name : dir + "/" + name;
  }

  void WalkTree() {
    // Owner is reset here and later read by FindLostClusters and CheckFsInfo.
    Owner.assign(MaxCluster, 0);
    std::vector<Dir> pending;
    Dir root;
    root.Path = "/";
    root.IsRoot = true;
    // A FAT32 root is a cluster chain and is claimed first; a FAT12 or FAT16 root is the fixed
    // area and keeps Cluster 0.
    if (L.FatType == 32) {
      root.Cluster = L.BPB_RootClus;
      WalkChain("the root directory", root.Cluster, true, 0, &root.Clusters);
    }
    pending.push_back(std::move(root));
    // Depth-first through a stack. Since each cluster is claimed at most once, a directory whose
    // clusters were already claimed yields none and is not pushed, so the walk ends even when
    // directories link back to an ancestor.
    while (!pending.empty()) {
      Dir dir = std::move(pending.back());
      pending.pop_back();
      ScanDirectory(dir, pending);
    }
    // Clusters owned by any chain count as used.
    for (uint32_t c = 2; c < MaxCluster; ++c) Report.ClustersUsed += Owner[c] != 0 ? 1 : 0;
  }

  // The long-name set being gathered in front of an 8.3 entry.
  struct LongNameState {
    bool Open = false;
    uint8_t Remaining = 0;  // parts still to come
    // Taken from the first part; every other part and the 8.3 entry must match it.
    uint8_t Sum = 0;
    std::vector<RawEntry> Parts;
  };

  // Reports the set under whatever characters it has and clears the state, so that scanning goes
  // on afresh.
  void BrokenLongName(const Dir& dir, LongNameState& lfn, const std::string& why) {
    const std::string name = PartialLongName(lfn.Parts);
    Note(CheckKind::LongNameBroken, dir.Path + ": long name \"" + name + "\" " + why);
    lfn = {};
  }

  void ScanDirectory(const Dir& dir, std::vector<Dir>& pending) {
    std::vector<uint8_t> data;
    // The fixed root area holds BPB_RootEntCnt entries starting at FirstRootSector.
    if (dir.IsRoot && L.FatType != 32) {
      data = Read(uint64_t{L.FirstRootSector} * 512, size_t{L.BPB_RootEntCnt} * DirEntrySize);
    } else {
      // A directory's data is its claimed clusters in chain order; cluster c lies at
      // FirstDataSector + (c − 2) × SecPerCluster, so cluster 2 is the first one there.
      data.resize(dir.Clusters.size() * size_t{ClusterBytes});
      for (size_t i = 0; i < dir.Clusters.size(); ++i)
        ReadAt((uint64_t{L.FirstDataSector} + uint64_t{dir.Clusters[i] - 2} * SecPerCluster) * 512,
               data.data() + i * ClusterBytes, ClusterBytes);
    }
    const size_t entries = data.size() / DirEntrySize;
    size_t first = 0;
    // The root has no "." or ".." entries; for other directories, an entry named right but holding
    // a wrong cluster is noted yet still skipped as a dot entry.
    if (!dir.IsRoot && entries > 0) {
      // "." names the directory itself, ".." its parent (0 for the root).
      const auto dot = [&](size_t i, uint32_t cluster) {
        const uint8_t* e = data.data() + i * DirEntrySize;
        const char* name = i == 0 ? "." : "..";
        const bool named = std::memcmp(e, i == 0 ? ".          " : "..         ", 11) == 0;
        if (named && (e[DIR_Attr] & AttrDirectory) && EntryCluster(e) == cluster) return true;
        Note(CheckKind::DirectoryProblem, dir.Path + ": its " + (i == 0 ? "first" : "second") +
                                              " entry is not a valid \"" + name + "\" entry");
        return named;
      };
      // ".." is examined only when "." is named; an unnamed slot is scanned as an ordinary entry.
      first = dot(0, dir.Cluster) ? 1 : 0;
      if (first == 1 && entries > 1) first = dot(1, dir.ParentCluster) ? 2 : 1;
    }
    LongNameState lfn;
    std::unordered_set<std::string> names;  // the 8.3 names met so far
    for (size_t i = first; i < entries; ++i) {
      const uint8_t* e = data.data() + i * DirEntrySize;
      // Free (0x00) and deleted (0xE5) entries are skipped, not taken as the end of the directory;
      // a long-name set open before them is broken.
      if (e[DIR_Name] == 0x00 || e[DIR_Name] == 0xE5) {
        if (lfn.Open) BrokenLongName(dir, lfn, "is not followed by its 8.3 entry");
        continue;
      }
      if (e[DIR_Attr] == AttrLongName) {
        GatherLongName(dir, lfn, e);
        continue;
      }
      std::string longName;
      if (lfn.Open) {
        // Parts still due mean the set never reached part 1.
        if (lfn.Remaining != 0) {
          BrokenLongName(dir, lfn, "lacks parts before " + ShownShortName(e));
        } else if (lfn.Sum != ShortNameChecksum(e)) {
          BrokenLongName(dir, lfn, "does not belong to " + ShownShortName(e) + " (its checksum differs)");
        } else {
          std::u16string name;
          // If unpacking fails, longName stays empty and the 8.3 name is used.
          if (UnpackLongName(lfn.Parts, e, name)) longName = Utf16ToUtf8(name);
          lfn = {};
        }
      }
      // Done after the long-name handling, so a set in front of a label is consumed and not
      // reported as broken.
      if (e[DIR_Attr] & AttrVolumeLabel) continue;
      const std::string name = longName.empty() ? ShownShortName(e) : longName;
      if (IsBadShortName(e))
        Note(CheckKind::BadShortName, Child(dir.Path, name) + ": \"" + ShownShortName(e) + "\" is not a valid 8.3 name");
      // Duplicates are judged on the raw 11 bytes, whatever long names the entries carry.
      if (!names.insert(std::string(reinterpret_cast<const char*>(e), 11)).second)
        Note(CheckKind::DuplicateName, dir.Path + ": more than one entry is named " + ShownShortName(e));
      CheckEntry(dir, e, name, pending);
    }
    // A set still open at the end of the directory has no 8.3 entry.
    if (lfn.Open) BrokenLongName(dir, lfn, "is not followed by its 8.3 entry");
  }

  void GatherLongName(const Dir& dir, LongNameState& lfn, const uint8_t* e) {
    RawEntry raw;
    std::memcpy(raw.data(), e, raw.size());
    const uint8_t order = e[LDIR_Ord];
    // Long-name parts must hold 0 in their cluster field; the part is kept so that its characters
    // still name the set.
    if (Le16(e + LDIR_FstClusLO) != 0) {
      lfn.Parts.push_back(raw);
      BrokenLongName(dir, lfn, "has a part whose cluster field is not 0");
      return;
    }
    // A part carrying the last mark starts a set, and its low five bits give the part count: a
    // count of 3 leaves Remaining at 2.
    if (order & LongLastMark) {
      if (lfn.Open) BrokenLongName(dir, lfn, "is cut off by the start of another");
      const uint8_t parts = order & 0x1F;
      lfn.Parts = {raw};
      if (parts == 0 || parts > MaxLongNameEntries) {
        BrokenLongName(dir, lfn, "has a part numbered " + std::to_string(parts));
        return;
      }
      lfn.Open = true;
      lfn.Remaining = static_cast<uint8_t>(parts - 1);
      lfn.Sum = e[LDIR_Chksum];
      return;
    }
    // A part without the last mark needs an open set to join.
    if (!lfn.Open) {
      lfn.Parts = {raw};
      BrokenLongName(dir, lfn, "has a part outside any set of parts");
      return;
    }
    lfn.Parts.push_back(raw);
    // Parts must count down: for three parts, the numbers 2 and then 1 follow the first, after
    // which Remaining is 0 and the 8.3 entry may come.
    if ((order & 0x1F) != lfn.Remaining) {
      BrokenLongName(dir, lfn, "has its parts out of order");
    } else if (e[LDIR_Chksum] != lfn.Sum) {
      BrokenLongName(dir, lfn, "has parts with different checksums");
    } else {
      --lfn.Remaining;
    }
  }

  // Counts the entry as a file or a directory, then claims its chain; a directory with clusters is
  // queued for scanning.
  void CheckEntry(const Dir& dir, const uint8_t* e, const std::string& name, std::vector<Dir>& pending) {
    const std::string path = Child(dir.Path, name);
    const uint32_t start = EntryCluster(e);
    const uint32_t size = Le32(e + DIR_FileSize);
    const bool directory = (e[DIR_Attr] & AttrDirectory) != 0;
    if (directory) ++Report.Directories;
    else ++Report.Files;
    if (directory && size != 0)
      Note(CheckKind::DirectoryProblem, path + ": a directory whose entry gives it a size of " +
                                            std::to_string(size) + " bytes");
    // A file with start 0 goes on: WalkChain claims nothing, so a nonzero size is reported as
    // beyond its chain.
    if (directory && start == 0) {
      Note(CheckKind::DirectoryProblem, path + ": a directory without a cluster");
      return;
    }
    if (start == 1 || start >= MaxCluster) {
      Note(CheckKind::StartOutOfRange, path + ": its start cluster " + std::to_string(start) +
                                           " lies outside the volume (" + ClusterRange() + ")");
      return;
    }
    Dir sub;
    WalkChain(path, start, directory, size, directory ? &sub.Clusters : nullptr);
    // A directory whose first cluster is free, bad or already claimed gets no clusters and is not
    // scanned.
    if (!directory || sub.Clusters.empty()) return;
    sub.Path = path;
    sub.Cluster = start;
    // ".." of a directory in the root holds 0, also on FAT32.
    sub.ParentCluster = dir.IsRoot ? 0 : dir.Cluster;
    pending.push_back(std::move(sub));
  }

  // A lost cluster has a nonzero, non-bad FAT entry but no owner.
  void FindLostClusters() {
    uint32_t lost = 0, chains = 0;
    std::vector<bool> linked(MaxCluster, false);  // a lost cluster that another lost one links to
    for (uint32_t c = 2; c < MaxCluster; ++c) {
      const uint32_t v = Next(c);
      if (Owner[c] != 0 || v == 0 || v == BadMark) continue;
      ++lost;
      if (v >= 2 && v < MaxCluster) linked[v] = true;
    }
    if (lost == 0) return;
    for (uint32_t c = 2; c < MaxCluster; ++c) {
      const uint32_t v = Next(c);
      // A chain's head is a lost cluster that no other lost cluster links to.
      if (Owner[c] == 0 && v != 0 && v != BadMark && !linked[c]) ++chains;
    }
    // Lost clusters that link only in a cycle have no head, so they still count as one chain.
    chains = std::max(chains, 1u);
    Note(CheckKind::LostClusters, std::to_string(lost) + (lost == 1 ? " cluster" : " clusters") + " (" +
                                      std::to_string(uint64_t{lost} * ClusterBytes) + " bytes) in " +
                                      std::to_string(chains) + (chains == 1 ? " chain" : " chains") +
                                      (lost == 1 ? " belongs" : " belong") + " to no file or directory");
  }

  void CheckFsInfo() {
    if (L.FatType != 32 || L.FsInfoSector == 0) return;
    const std::vector<uint8_t> info = Read(uint64_t{L.FsInfoSector} * 512, 512);
    if (Le32(info.data() + FSI_LeadSig) != FSI_LeadSigValue || Le32(info.data() + FSI_StrucSig) != FSI_StrucSigValue ||
        Le32(info.data() + FSI_TrailSig) != FSI_TrailSigValue) {
      Note(CheckKind::FreeCountWrong, "the FSInfo sector does not carry its signatures");
      return;
    }
    uint32_t free = 0;
    // Every cluster that is unowned and not marked bad counts as free, lost ones included.
    for (uint32_t c = 2; c < MaxCluster; ++c) free += Owner[c] == 0 && Next(c) != BadMark ? 1 : 0;
    const uint32_t counted = Le32(info.data() + FSI_Free_Count);
    // 0xFFFFFFFF is the FSInfo value for an unknown count, and such a count is not checked.
    if (counted != 0xFFFFFFFFu && counted != free)
      Note(CheckKind::FreeCountWrong, "the FSInfo sector counts " + std::to_string(counted) + " free clusters, but " +
                                          std::to_string(free) + " are free");
  }

  void CheckBackupBoot() {
    if (L.FatType != 32) return;
    // The boot sector is read again from the volume's start for the comparison.
    const std::vector<uint8_t> boot = Read(uint64_t{L.PartitionStart} * 512, 512);
    const uint32_t backup = Le16(boot.data() + BPB_BkBootSec);
    // The backup must lie inside the reserved sectors; 0 means there is none.
    if (backup == 0 || backup >= L.BPB_RsvdSecCnt) return;
    const std::vector<uint8_t> copy = Read((uint64_t{L.PartitionStart} + uint64_t{backup} * L.UnitsPerSector) * 512, 512);
    if (copy != boot)
      Note(CheckKind::BackupBootDiffers,
           "the backup boot sector (sector " + std::to_string(backup) + ") differs from the boot sector");
  }
};

}  // namespace

// Reads the image with pread only, leaving the file position alone; partition takes the meaning
// described at FindVolume.
CheckReport CheckImage(int fd, int partition) {
  CheckReport report;
  Checker(fd, partition, report).Run();
  return report;
}

std::vector<std::string> CheckReportLines(const CheckReport& r) {
  std::vector<std::string> lines;
  // A refused volume yields only the refusal text.
  if (!r.Usable) {
    lines.push_back(r.Refusal);
    return lines;
  }
  for (const CheckReport::Problem& p : r.Problems) lines.push_back(p.Text);
  const uint32_t n = r.ProblemCount();
  // The problems counted but not kept are summed into one line.
  if (n > r.Problems.size()) lines.push_back("... and " + std::to_string(n - r.Problems.size()) + " more, not shown");
  if (n == 0) {
    // Free bytes are the unowned clusters times the cluster size: 1000 clusters with 250 used at
    // 4096 bytes give 3,072,000.
    const uint64_t freeBytes = uint64_t{r.Clusters - r.ClustersUsed} * r.BytesPerCluster;
    lines.push_back("No problems found: FAT" + std::to_string(r.FatType) + ", " + std::to_string(r.Files) +
                    (r.Files == 1 ? " file, " : " files, ") + std::to_string(r.Directories) +
                    (r.Directories == 1 ? " directory, " : " directories, ") + std::to_string(r.ClustersUsed) +
                    " of " + std::to_string(r.Clusters) + " clusters used, " + std::to_string(freeBytes) +
                    " bytes free");
  } else {
    lines.push_back(std::to_string(n) + (n == 1 ? " problem found" : " problems found"));
  }
  return lines;
}

}  // namespace murbeck::fat
