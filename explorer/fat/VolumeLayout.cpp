// The FAT boot sector as a value: parsed from its bytes, checked, and
// formatted as the boot-sector dump.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "explorer/fat/FatEngine.h"
#include "common/FatLayout.h"

namespace murbeck::fat {

using namespace common::fat;

using namespace common::fat;

// Reads the BPB little-endian from the raw sector `b` and derives counts and positions without
// checking them; CheckVolumeLayout decides whether the result may be used. Positions are absolute
// 512-byte engine sectors offset by partitionStart, while DataSec and CountofClusters stay in the
// volume's own sectors.
VolumeLayout ParseBootSector(const uint8_t* b, uint32_t partitionStart) {
  VolumeLayout l;
  const int type = FatTypeOfBootSector(b);
  if (type <= 0) return l;
  l.FatType = static_cast<uint8_t>(type);
  l.PartitionStart = partitionStart;

  l.BPB_BytsPerSec = Le16(b + BPB_BytsPerSec);
  l.BPB_SecPerClus = b[BPB_SecPerClus];
  l.BPB_RsvdSecCnt = Le16(b + BPB_RsvdSecCnt);
  l.BPB_NumFATs = b[BPB_NumFATs];
  l.BPB_RootEntCnt = Le16(b + BPB_RootEntCnt);
  l.BPB_TotSec16 = Le16(b + BPB_TotSec16);
  l.BPB_Media = b[BPB_Media];
  l.BPB_FATSz16 = Le16(b + BPB_FATSz16);
  l.BPB_SecPerTrk = Le16(b + BPB_SecPerTrk);
  l.BPB_NumHeads = Le16(b + BPB_NumHeads);
  l.BPB_HiddSec = Le32(b + BPB_HiddSec);
  l.BPB_TotSec32 = Le32(b + BPB_TotSec32);
  l.BPB_FATSz32 = Le32(b + BPB_FATSz32);
  // On FAT12 and FAT16 these bytes hold the volume ID, label and type string instead, so those
  // fields below take their offsets by type.
  if (type == 32) {
    l.BPB_ExtFlags = Le16(b + BPB_ExtFlags);
    l.BPB_RootClus = Le32(b + BPB_RootClus);
    l.BPB_FSInfo = Le16(b + BPB_FSInfo);
    l.BPB_BkBootSec = Le16(b + BPB_BkBootSec);
  }
  l.BS_VolID = Le32(b + (type == 32 ? BS_VolID32 : BS_VolID16));
  std::memcpy(l.BS_OEMName, b + BS_OEMName, sizeof l.BS_OEMName);
  std::memcpy(l.BS_VolLab, b + (type == 32 ? BS_VolLab32 : BS_VolLab16), sizeof l.BS_VolLab);
  std::memcpy(l.BS_FilSysType, b + (type == 32 ? BS_FilSysType32 : BS_FilSysType16), sizeof l.BS_FilSysType);

  const uint32_t bytsPerSec = l.BPB_BytsPerSec;
  l.FATSz = l.BPB_FATSz16 != 0 ? l.BPB_FATSz16 : l.BPB_FATSz32;
  // Root entries are 32 bytes, rounded up to whole sectors: 512 entries give 16384 bytes, 32
  // sectors of 512; a sector size of 0 yields 0 rather than a division by zero.
  l.RootDirSectors = bytsPerSec != 0 ? (static_cast<uint32_t>(l.BPB_RootEntCnt) * 32 + bytsPerSec - 1) / bytsPerSec : 0;
  l.TotSec = l.BPB_TotSec16 != 0 ? l.BPB_TotSec16 : l.BPB_TotSec32;
  l.MetaSectors = static_cast<uint64_t>(l.BPB_RsvdSecCnt) + static_cast<uint64_t>(l.BPB_NumFATs) * l.FATSz +
                  l.RootDirSectors;
  // Metadata that fills the volume gives 0 data sectors instead of wrapping. Example: 32 reserved
  // sectors plus 2 FATs of 1000 make 2032 meta sectors; of 100000 total, 97968 remain, or 12246
  // clusters of 8 sectors.
  l.DataSec = l.MetaSectors < l.TotSec ? l.TotSec - static_cast<uint32_t>(l.MetaSectors) : 0;
  l.CountofClusters = l.BPB_SecPerClus != 0 ? l.DataSec / l.BPB_SecPerClus : 0;

  // The engine's sectors are 512 bytes; one of the volume's is UnitsPerSector of them.
  const uint32_t units = bytsPerSec / 512u;
  // With 2048-byte sectors units is 4, so 8 sectors per cluster span 32 engine sectors; a sector
  // size below 512 makes units 0, which the sector-size test refuses.
  const uint32_t secPerCluster = l.BPB_SecPerClus * units;
  l.UnitsPerSector = units;
  // A partition at 2048 with 32 reserved sectors of 512 bytes puts the first FAT at 2080; the root
  // follows the NumFATs copies, and the data follows the fixed root area.
  l.FATFirstSector = partitionStart + l.BPB_RsvdSecCnt * units;
  l.FirstRootSector = l.FATFirstSector + l.BPB_NumFATs * (l.FATSz * units);
  l.FirstDataSector = l.FirstRootSector + l.RootDirSectors * units;
  if (type == 32) {
    // The FAT32 root is a cluster chain; data clusters are numbered from 2, so root cluster 2
    // starts at FirstDataSector and cluster 3 one cluster later.
    l.FirstRootSector = (l.BPB_RootClus - 2) * secPerCluster + l.FirstDataSector;
    // Bit 7 of ExtFlags turns mirroring off, and the low four bits then name the one FAT in use.
    if (l.BPB_ExtFlags & 0x80) {
      l.Mirrored = false;
      l.ActiveFat = static_cast<uint8_t>(l.BPB_ExtFlags & 0x0F);
    }
    // The FSInfo fields lie in the first 512 bytes of its sector, whatever the sector size.
    if (l.BPB_FSInfo != 0 && l.BPB_FSInfo != 0xFFFF && l.BPB_FSInfo < l.BPB_RsvdSecCnt)
      l.FsInfoSector = partitionStart + l.BPB_FSInfo * units;
  }

  // Cluster numbers never reach the end-of-chain and bad-cluster marks, and
  // never lie beyond what the FAT has room for.
  const uint32_t typeLimit = type == 12 ? 0xFF7u : type == 16 ? 0xFFF7u : 0x0FFFFFF7u;
  const uint64_t fatBytes = static_cast<uint64_t>(l.FATSz) * bytsPerSec;
  // FAT12 entries take 1.5 bytes, FAT16 entries two and FAT32 entries four, so a 4608-byte FAT
  // holds 3072 FAT12 entries.
  const uint64_t fatEntries = type == 12 ? fatBytes * 2 / 3 : type == 16 ? fatBytes / 2 : fatBytes / 4;
  // Clusters run from 2 to CountofClusters + 1, so MaxCluster starts one past the last and is then
  // lowered to whichever bound is smaller.
  l.MaxCluster = l.CountofClusters + 2;
  if (l.MaxCluster > typeLimit) l.MaxCluster = typeLimit;
  if (l.MaxCluster > fatEntries) l.MaxCluster = static_cast<uint32_t>(fatEntries);
  return l;
}

// A layout that would send reads and writes to the wrong sectors is refused.
LayoutStatus CheckVolumeLayout(const VolumeLayout& l) {
  // The first failing test is returned, so later tests rely on earlier ones; UnitsPerSector is
  // meaningful only after the sector-size test has passed.
  const uint32_t bytsPerSec = l.BPB_BytsPerSec;
  const uint32_t secPerClus = l.BPB_SecPerClus;
  if (bytsPerSec != 512 && bytsPerSec != 1024 && bytsPerSec != 2048 && bytsPerSec != 4096)
    return LayoutStatus::BadSectorSize;
  if (secPerClus == 0) return LayoutStatus::NoSectorsPerCluster;
  // x & (x - 1) clears the lowest set bit: 8 & 7 = 0 passes, while 6 & 5 = 4 fails.
  if ((secPerClus & (secPerClus - 1)) != 0) return LayoutStatus::ClusterSizeNotPowerOfTwo;
  if (l.BPB_NumFATs == 0 || l.FATSz == 0) return LayoutStatus::NoFat;
  if (l.BPB_RsvdSecCnt == 0) return LayoutStatus::NoReservedSectors;
  if (l.MetaSectors >= l.TotSec) return LayoutStatus::MetaExceedsVolume;
  if (l.FatType != 32 && l.RootDirSectors == 0) return LayoutStatus::NoRootDirectory;
  // Engine sectors are 32-bit. A partition at 2048 plus 1,000,000 sectors of 4096 bytes (8 units
  // each) ends at 8,002,048, far below 0xFFFFFFFF.
  if (static_cast<uint64_t>(l.PartitionStart) + static_cast<uint64_t>(l.TotSec) * l.UnitsPerSector > 0xFFFFFFFFull)
    return LayoutStatus::BeyondAddressable;
  if (l.CountofClusters == 0) return LayoutStatus::NoDataCluster;
  if (l.FatType == 32) {
    if (!l.Mirrored && l.ActiveFat >= l.BPB_NumFATs) return LayoutStatus::NoActiveFat;
    // Against every cluster of the data area, before MaxCluster is capped.
    const uint32_t clusterEnd = l.CountofClusters + 2;
    // With 1000 clusters the valid numbers are 2 to 1001, so root cluster 1002 is refused.
    if (l.BPB_RootClus < 2 || l.BPB_RootClus >= clusterEnd) return LayoutStatus::RootClusterOutside;
  }
  return LayoutStatus::Usable;
}

// Returns nullptr for Usable and for any value outside the listed cases.
const char* LayoutRefusalText(LayoutStatus status) {
  switch (status) {
    case LayoutStatus::Usable:
      return nullptr;
    case LayoutStatus::BadSectorSize:
      return "bytes per sector is not 512, 1024, 2048 or 4096";
    case LayoutStatus::NoSectorsPerCluster:
      return "sectors per cluster is 0";
    case LayoutStatus::ClusterSizeNotPowerOfTwo:
      return "sectors per cluster is not a power of two";
    case LayoutStatus::NoFat:
      return "the volume has no FAT";
    case LayoutStatus::NoReservedSectors:
      return "no reserved sectors for the boot sector";
    case LayoutStatus::MetaExceedsVolume:
      return "reserved, FAT and root sectors exceed the volume's size";
    case LayoutStatus::NoRootDirectory:
      return "the volume has no root directory";
    case LayoutStatus::BeyondAddressable:
      return "the volume lies beyond the sectors the engine can address";
    case LayoutStatus::NoDataCluster:
      return "the volume has no data cluster";
    case LayoutStatus::NoActiveFat:
      return "the active FAT does not exist";
    case LayoutStatus::RootClusterOutside:
      return "the root directory cluster lies outside the volume";
  }
  return nullptr;
}

namespace {

void Append(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// vsnprintf returns the length the whole text would need, so a 200-character line is cut to the
// 127 characters that fit before the terminator; a negative result appends nothing.
void Append(std::string& out, const char* format, ...) {
  char line[128];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n > 0) out.append(line, std::min(static_cast<size_t>(n), sizeof line - 1));
}

// A name field byte by byte; a NUL byte shows as nothing.
void AppendName(std::string& out, const char* bytes, size_t count) {
  // Padding spaces stay; only NUL bytes are dropped.
  for (size_t i = 0; i < count; ++i)
    if (bytes[i] != 0) out += bytes[i];
}

}  // namespace

// The raw BPB fields are shown for any recognised sector, even one that is refused, so a broken
// boot sector can still be read; maxSect is printed as given.
std::string BootSectorDump(const VolumeLayout& l, uint32_t maxSect) {
  std::string out;
  if (l.FatType == 0) return out;
  out.reserve(1024);
  const auto ul = [](uint32_t n) { return static_cast<unsigned long>(n); };
  Append(out, "Bytes Per Sec: %lu\n", ul(l.BPB_BytsPerSec));
  Append(out, "Sec Per Clus:  %lu\n", ul(l.BPB_SecPerClus));
  Append(out, "Rsvd Sec Cnt:  %lu\n", ul(l.BPB_RsvdSecCnt));
  Append(out, "Num FATs:      %lu\n", ul(l.BPB_NumFATs));
  Append(out, "Root Ent Cnt:  %lu\n", ul(l.BPB_RootEntCnt));
  Append(out, "Tot Sec 16:    %lu\n", ul(l.BPB_TotSec16));
  Append(out, "Media:         %lu\n", ul(l.BPB_Media));
  Append(out, "FAT Sz 16:     %lu\n", ul(l.BPB_FATSz16));
  Append(out, "Sec Per Trk:   %lu\n", ul(l.BPB_SecPerTrk));
  Append(out, "Num Heads:     %lu\n", ul(l.BPB_NumHeads));
  Append(out, "Hidd Sec:      %lu\n", ul(l.BPB_HiddSec));
  Append(out, "Tot Sec 32:    %lu\n", ul(l.BPB_TotSec32));

  // The layout and the names follow only for a layout whose numbers hold
  // together; the FAT32 root cluster is tested after them.
  const LayoutStatus status = CheckVolumeLayout(l);
  // RootClusterOutside is the last test, so such a layout has passed all the others and its
  // derived numbers still hold; only the engine's details below are held back.
  if (status == LayoutStatus::Usable || status == LayoutStatus::RootClusterOutside) {
    // Sector numbers in the volume's own sectors.
    const uint32_t units = l.UnitsPerSector;
    // Engine sectors include the partition offset. For example, a volume at 2048 with 16 reserved
    // 4096-byte sectors has its first FAT at engine sector 2176, shown here as 272.
    const auto volumeSectors = [units](uint32_t n) { return static_cast<unsigned long>(n / units); };
    Append(out, "First RootDirSector       : %lu\n", volumeSectors(l.FirstRootSector));
    Append(out, "First DataSector          : %lu\n", volumeSectors(l.FirstDataSector));
    Append(out, "Data Sectors of Partition : %lu\n", ul(l.DataSec));
    Append(out, "Data Clusters of Partition: %lu\n", ul(l.CountofClusters));
    Append(out, "First FAT Sector          : %lu\n", volumeSectors(l.FATFirstSector));
    Append(out, "Type of FAT               : FAT%u\n", static_cast<unsigned>(l.FatType));
    Append(out, "FAT Size                  : %u\n", static_cast<unsigned>(l.FATSz));
    out += "Bootsector OEM-NAME: ";
    AppendName(out, l.BS_OEMName, sizeof l.BS_OEMName);
    out += "\nVolume Label: ";
    AppendName(out, l.BS_VolLab, sizeof l.BS_VolLab);
    out += "\nFile System String: ";
    AppendName(out, l.BS_FilSysType, sizeof l.BS_FilSysType);
    out += "\n";
    if (status == LayoutStatus::Usable) {
      // Byte offsets in 32 bits.
      Append(out, "FAT%u\n", static_cast<unsigned>(l.FatType));
      // The hex value is the engine sector times 512: sector 2080 gives 0x104000.
      Append(out, "FATFirstSector  %lu, %lx\n", volumeSectors(l.FATFirstSector), ul(l.FATFirstSector * 512u));
      Append(out, "FirstRootSector %lu\n", volumeSectors(l.FirstRootSector));
      Append(out, "RootDirSectors  %lu\n", ul(l.RootDirSectors));
      Append(out, "FirstDataSector %lu, %lx\n", volumeSectors(l.FirstDataSector), ul(l.FirstDataSector * 512u));
      Append(out, "MaxSect         %lu\n", ul(maxSect));
      Append(out, "FirstDirCluster %lu\n", ul(l.FatType == 32 ? l.BPB_RootClus : 0));
      Append(out, "MaxCluster      %lu\n", ul(l.MaxCluster));
      Append(out, "Sec Per Cluster %u\n", static_cast<unsigned>(l.BPB_SecPerClus));
    }
  }
  if (status != LayoutStatus::Usable) Append(out, "Volume not mounted: %s\n", LayoutRefusalText(status));
  return out;
}

}  // namespace murbeck::fat
