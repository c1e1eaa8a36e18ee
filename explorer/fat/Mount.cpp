// Sector access, identification of the boot sector, the volume layout and the
// boot-sector dump.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "FatEngine.h"

namespace fat {

namespace {

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The FAT type named by the boot sector's type string: 12, 16, 32, 0 for none,
// or -1 for a "FAT1" string of no known width (the mount then gives up).
int TypeString(const uint8_t* sector) {
  if (std::memcmp(sector + 54, "FAT1", 4) == 0) {
    if (sector[58] == '2') return 12;
    if (sector[58] == '6') return 16;
    return -1;
  }
  if (std::memcmp(sector + 82, "FAT32", 5) == 0) return 32;
  return 0;
}

std::time_t SystemNow() { return std::time(nullptr); }

}  // namespace

FatEngine::FatEngine(PaneSink sink) : NowUtc(SystemNow), Pane(std::move(sink)) {}

int FatEngine::PanePrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(PaneBuf, sizeof PaneBuf, format, args);
  va_end(args);
  if (Pane && n > 0) Pane(PaneBuf);
  return n;
}

bool FatEngine::ReadSector(uint32_t sector, uint8_t* buffer) {
  if (ImageFile < 0) return true;
  if (sector - PendingStart < PendingCount) {
    std::memcpy(buffer, Pending + (sector - PendingStart) * 512, 512);
    return false;
  }
  if (sector - WindowStart >= WindowCount) {
    // Read ahead from this sector; what lies past the end of the image reads as zeros.
    const uint32_t count = std::min<uint64_t>(kRunSectors, 0x100000000ull - sector);
    const off_t offset = static_cast<off_t>(sector) * 512;
    const size_t want = static_cast<size_t>(count) * 512;
    size_t done = 0;
    while (done < want) {
      const ssize_t n = pread(ImageFile, Window + done, want - done, offset + static_cast<off_t>(done));
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        ++IoErrors;
        LastIoErrno = errno;
        WindowCount = 0;
        std::memset(buffer, 0, 512);
        return true;
      }
    }
    std::memset(Window + done, 0, want - done);
    WindowStart = sector;
    WindowCount = count;
    // Sectors written but not yet on the image are newer than what was just
    // read of them; the window must not keep the old contents once they go out.
    for (uint32_t i = 0; i < PendingCount; ++i) {
      const uint32_t at = PendingStart + i - sector;
      if (at < count) std::memcpy(Window + static_cast<size_t>(at) * 512, Pending + static_cast<size_t>(i) * 512, 512);
    }
  }
  std::memcpy(buffer, Window + (sector - WindowStart) * 512, 512);
  return false;
}

bool FatEngine::WriteSector(uint32_t sector, const uint8_t* buffer) {
  if (ImageFile < 0) return true;
  if ((static_cast<uint64_t>(sector) + 1) * 512 > ImageBytes) {
    // Past the end of the image file: refused, never appended.
    ++IoErrors;
    LastIoErrno = EIO;
    return true;
  }
  if (sector - WindowStart < WindowCount) std::memcpy(Window + (sector - WindowStart) * 512, buffer, 512);
  if (sector - PendingStart < PendingCount) {
    std::memcpy(Pending + (sector - PendingStart) * 512, buffer, 512);
    return false;
  }
  if (PendingCount == 0 || sector != PendingStart + PendingCount || PendingCount == kRunSectors) {
    SyncImage();
    PendingStart = sector;
  }
  std::memcpy(Pending + PendingCount * 512, buffer, 512);
  ++PendingCount;
  return false;
}

void FatEngine::SyncImage() {
  if (PendingCount == 0) return;
  const off_t offset = static_cast<off_t>(PendingStart) * 512;
  const size_t want = static_cast<size_t>(PendingCount) * 512;
  PendingCount = 0;
  if (ImageFile < 0) return;
  size_t done = 0;
  while (done < want) {
    const ssize_t n = pwrite(ImageFile, Pending + done, want - done, offset + static_cast<off_t>(done));
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      ++IoErrors;
      LastIoErrno = n < 0 ? errno : ENOSPC;
      // What did not reach the image must not be read back from the window.
      WindowCount = 0;
      return;
    }
  }
}

void FatEngine::LoadImageSize() {
  struct stat st {};
  ImageBytes = ImageFile >= 0 && fstat(ImageFile, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

void FatEngine::LoadFsInfo() {
  FatVolumeRecord& v = FatVolume;
  if (v.FsInfoSector == 0) return;
  ReadSector(v.FsInfoSector, FsInfoBuf);
  if (Le32(FsInfoBuf) == 0x41615252u && Le32(FsInfoBuf + 484) == 0x61417272u &&
      Le32(FsInfoBuf + 508) == 0xAA550000u) {
    v.FsiFreeCount = Le32(FsInfoBuf + 488);
    v.FsiNextFree = Le32(FsInfoBuf + 492);
  } else {
    v.FsInfoSector = 0;
  }
  v.FsiDirty = false;
}

void FatEngine::ForgetImageCache() {
  SyncImage();
  WindowCount = 0;
  LoadImageSize();
  const FatVolumeRecord& v = FatVolume;
  if (v.FatType == 0 || ImageFile < 0) return;
  // A cached FAT sector with changes of an operation still under way (a
  // file open for writing) is newer than the image; any other is read again.
  if (!FatCache.FatCacheDirty)
    ReadSector(FatCache.FatCacheSector + (v.Mirrored ? 0 : v.ActiveFat * v.FatSize), FatCache.Buffer);
  if (!v.FsiDirty) LoadFsInfo();
}

bool FatEngine::RefuseMount(const char* why) {
  PanePrintf("Volume not mounted: %s\n", why);
  FatVolume.FatType = 0;
  for (FileSlot& slot : SlotTable) slot.Mode = ModeFree;
  return false;
}

bool FatEngine::FatMount() {
  FatVolumeRecord& v = FatVolume;
  v.FatType = 0;
  uint32_t partitionStart = 0;
  // Writes of an earlier volume reach its image; nothing read before is trusted.
  SyncImage();
  WindowCount = 0;
  LoadImageSize();
  if (ImageFile < 0) return false;

  ReadSector(0, SectorBuf);
  int type = TypeString(SectorBuf);
  if (type < 0) return false;
  if (type == 0) {
    partitionStart = Le32(SectorBuf + 454);
    ReadSector(partitionStart, SectorBuf);
    type = TypeString(SectorBuf);
    if (type <= 0) return false;
  }
  const uint8_t* b = SectorBuf;

  const uint16_t bytsPerSec = Le16(b + 11);
  const uint8_t secPerClus = b[13];
  const uint16_t rsvdSecCnt = Le16(b + 14);
  const uint8_t numFats = b[16];
  const uint16_t rootEntCnt = Le16(b + 17);
  const uint16_t totSec16 = Le16(b + 19);
  const uint8_t media = b[21];
  const uint16_t fatSz16 = Le16(b + 22);
  const uint32_t totSec32 = Le32(b + 32);

  PanePrintf("Bytes Per Sec: %lu\n", static_cast<unsigned long>(bytsPerSec));
  PanePrintf("Sec Per Clus:  %lu\n", static_cast<unsigned long>(secPerClus));
  PanePrintf("Rsvd Sec Cnt:  %lu\n", static_cast<unsigned long>(rsvdSecCnt));
  PanePrintf("Num FATs:      %lu\n", static_cast<unsigned long>(numFats));
  PanePrintf("Root Ent Cnt:  %lu\n", static_cast<unsigned long>(rootEntCnt));
  PanePrintf("Tot Sec 16:    %lu\n", static_cast<unsigned long>(totSec16));
  PanePrintf("Media:         %lu\n", static_cast<unsigned long>(media));
  PanePrintf("FAT Sz 16:     %lu\n", static_cast<unsigned long>(fatSz16));
  PanePrintf("Sec Per Trk:   %lu\n", static_cast<unsigned long>(Le16(b + 24)));
  PanePrintf("Num Heads:     %lu\n", static_cast<unsigned long>(Le16(b + 26)));
  PanePrintf("Hidd Sec:      %lu\n", static_cast<unsigned long>(Le32(b + 28)));
  PanePrintf("Tot Sec 32:    %lu\n", static_cast<unsigned long>(totSec32));

  // Layout, refusing boot sectors whose numbers cannot describe a volume:
  // such a layout would send reads and writes to the wrong sectors.
  const uint32_t fatSize = fatSz16 != 0 ? fatSz16 : Le32(b + 36);
  const uint32_t rootDirSectors = (static_cast<uint32_t>(rootEntCnt) * 32 + 511) / 512;
  const uint32_t totalSectors = totSec16 != 0 ? totSec16 : totSec32;
  const uint64_t metaSectors =
      static_cast<uint64_t>(rsvdSecCnt) + static_cast<uint64_t>(numFats) * fatSize + rootDirSectors;
  if (secPerClus == 0) return RefuseMount("sectors per cluster is 0");
  if (numFats == 0 || fatSize == 0) return RefuseMount("the volume has no FAT");
  if (rsvdSecCnt == 0) return RefuseMount("no reserved sectors for the boot sector");
  if (metaSectors >= totalSectors)
    return RefuseMount("reserved, FAT and root sectors exceed the volume's size");
  if (type != 32 && rootDirSectors == 0) return RefuseMount("the volume has no root directory");
  if (static_cast<uint64_t>(partitionStart) + totalSectors > 0xFFFFFFFFull)
    return RefuseMount("the volume lies beyond the sectors the engine can address");

  const uint32_t dataSectors = totalSectors - static_cast<uint32_t>(metaSectors);
  const uint32_t dataClusters = dataSectors / secPerClus;
  if (dataClusters == 0) return RefuseMount("the volume has no data cluster");

  v.SecPerCluster = secPerClus;
  v.FatSize = fatSize;
  v.RootDirSectors = rootDirSectors;
  v.FATFirstSector = partitionStart + rsvdSecCnt;
  v.FirstRootSector = v.FATFirstSector + numFats * fatSize;
  v.FirstDataSector = v.FirstRootSector + rootDirSectors;
  v.MaxCluster = dataClusters + 2;
  v.FirstDirCluster = 0;
  v.EocThreshold = type == 12 ? 0xFF8u : type == 16 ? 0xFFF8u : 0x0FFFFFF8u;
  v.NumFats = numFats;
  v.Mirrored = true;
  v.ActiveFat = 0;
  v.FsInfoSector = 0;
  v.FsiDirty = false;
  if (type == 32) {
    v.RootCluster = Le32(b + 44);
    v.FirstDirCluster = v.RootCluster;
    v.FirstRootSector = (v.RootCluster - 2) * v.SecPerCluster + v.FirstDataSector;
    const uint16_t extFlags = Le16(b + 40);
    if (extFlags & 0x80) {
      v.Mirrored = false;
      v.ActiveFat = static_cast<uint8_t>(extFlags & 0x0F);
      if (v.ActiveFat >= numFats) return RefuseMount("the active FAT does not exist");
    }
    const uint16_t fsInfo = Le16(b + 48);
    if (fsInfo != 0 && fsInfo != 0xFFFF && fsInfo < rsvdSecCnt) v.FsInfoSector = partitionStart + fsInfo;
  }
  v.BytesPerCluster = static_cast<uint32_t>(v.SecPerCluster) * 512;

  // Line 20 onwards reads the name fields of the boot sector, which must
  // survive the FSInfo read below; print them first.
  PanePrintf("First RootDirSector       : %lu\n", static_cast<unsigned long>(v.FirstRootSector));
  PanePrintf("First DataSector          : %lu\n", static_cast<unsigned long>(v.FirstDataSector));
  PanePrintf("Data Sectors of Partition : %lu\n", static_cast<unsigned long>(dataSectors));
  PanePrintf("Data Clusters of Partition: %lu\n", static_cast<unsigned long>(dataClusters));
  PanePrintf("First FAT Sector          : %lu\n", static_cast<unsigned long>(v.FATFirstSector));
  PanePrintf("Type of FAT               : FAT%u\n", static_cast<unsigned>(type));
  PanePrintf("FAT Size                  : %u\n", static_cast<unsigned>(v.FatSize));
  const int labelAt = type == 32 ? 71 : 43;
  const int typeAt = type == 32 ? 82 : 54;
  PanePrintf("Bootsector OEM-NAME: ");
  for (int i = 0; i < 8; ++i) PanePrintf("%c", b[3 + i]);
  PanePrintf("\nVolume Label: ");
  for (int i = 0; i < 11; ++i) PanePrintf("%c", b[labelAt + i]);
  PanePrintf("\nFile System String: ");
  for (int i = 0; i < 8; ++i) PanePrintf("%c", b[typeAt + i]);
  PanePrintf("\n");

  if (type == 32 && !ValidCluster(v.RootCluster)) {
    v.MaxCluster = 0;
    return RefuseMount("the root directory cluster lies outside the volume");
  }

  // Cluster numbers never reach the end-of-chain and bad-cluster marks, and
  // never lie beyond what the FAT has room for.
  const uint32_t typeLimit = type == 12 ? 0xFF7u : type == 16 ? 0xFFF7u : 0x0FFFFFF7u;
  const uint64_t fatBytes = static_cast<uint64_t>(fatSize) * 512;
  const uint64_t fatEntries = type == 12 ? fatBytes * 2 / 3 : type == 16 ? fatBytes / 2 : fatBytes / 4;
  if (v.MaxCluster > typeLimit) v.MaxCluster = typeLimit;
  if (v.MaxCluster > fatEntries) v.MaxCluster = static_cast<uint32_t>(fatEntries);

  v.FatType = static_cast<uint8_t>(type);
  for (FileSlot& slot : SlotTable) {
    slot.Mode = ModeFree;
    slot.FirstCluster = 0;
    slot.Size = 0;
  }

  PanePrintf("FAT%u\n", static_cast<unsigned>(type));
  PanePrintf("FATFirstSector  %lu, %lx\n", static_cast<unsigned long>(v.FATFirstSector),
             static_cast<unsigned long>(static_cast<uint32_t>(v.FATFirstSector * 512u)));
  PanePrintf("FirstRootSector %lu\n", static_cast<unsigned long>(v.FirstRootSector));
  PanePrintf("RootDirSectors  %lu\n", static_cast<unsigned long>(v.RootDirSectors));
  PanePrintf("FirstDataSector %lu, %lx\n", static_cast<unsigned long>(v.FirstDataSector),
             static_cast<unsigned long>(static_cast<uint32_t>(v.FirstDataSector * 512u)));
  PanePrintf("MaxSect         %lu\n", static_cast<unsigned long>(v.MaxSect));
  PanePrintf("FirstDirCluster %lu\n", static_cast<unsigned long>(v.FirstDirCluster));
  PanePrintf("MaxCluster      %lu\n", static_cast<unsigned long>(v.MaxCluster));
  PanePrintf("Sec Per Cluster %u\n", static_cast<unsigned>(v.SecPerCluster));

  // FAT32 keeps a free-cluster count and a next-free hint in its FSInfo
  // sector; they are kept right as clusters are allocated and freed.
  LoadFsInfo();

  // A dirty cache of an earlier volume is dropped, never written.
  FatCache.FatCacheDirty = false;
  FatCache.FatCacheSector = v.FATFirstSector;
  ReadSector(v.FATFirstSector + (v.Mirrored ? 0 : v.ActiveFat * v.FatSize), FatCache.Buffer);
  return true;
}

}  // namespace fat
