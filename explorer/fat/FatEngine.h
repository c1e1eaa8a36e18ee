// FAT12/16/32 volume engine: mounts the volume held by an image file (a floppy
// image, or the first partition of a disk image behind a master boot record),
// reads and writes FAT entries through a one-sector cache, searches and grows
// directories, and reads, appends, deletes and makes files and directories
// through three file slots.
//
// The engine owns no file and no window: its caller opens the image, hands its
// descriptor over in `ImageFile`, and supplies the text sink behind `PanePrintf`.
// Nothing is allocated per operation; every buffer is a member of the engine.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <vector>

namespace fat {

constexpr uint32_t NoCluster = 0xFFFFFFFFu;  // "no cluster": full volume, out of range
constexpr int SlotCount = 3;
constexpr uint8_t AttrDirectory = 0x10;
constexpr int MaxLongNameEntries = 20;       // 20 x 13 characters cover a 255-byte name

struct FatVolumeRecord {
  uint8_t FatType = 0;            // 0 nothing mounted; 12, 16 or 32
  uint32_t FATFirstSector = 0;    // first sector of the first FAT
  uint32_t FatSize = 0;           // sectors per FAT
  uint8_t SecPerCluster = 0;
  uint32_t BytesPerCluster = 0;
  uint32_t RootDirSectors = 0;    // sectors of the fixed FAT12/16 root area
  uint32_t FirstRootSector = 0;
  uint32_t FirstDataSector = 0;   // first sector of cluster 2
  uint32_t MaxCluster = 0;        // every valid cluster number is below it
  uint32_t EocThreshold = 0;
  uint32_t RootCluster = 0;       // FAT32 root directory
  uint32_t FirstDirCluster = 0;   // current directory; below 2: the fixed root area
  uint32_t MaxSect = 0;           // set by the caller, only printed

  // Kept so that every FAT copy and the FAT32 FSInfo sector stay consistent.
  uint8_t NumFats = 0;
  uint8_t ActiveFat = 0;          // FAT32 with mirroring off: the one FAT in use
  bool Mirrored = true;           // all FAT copies are written
  uint32_t FsInfoSector = 0;      // 0: no FSInfo sector kept up to date
  uint32_t FsiFreeCount = 0xFFFFFFFFu;
  uint32_t FsiNextFree = 0xFFFFFFFFu;
  bool FsiDirty = false;
};

struct FatCacheRecord {
  uint32_t FatCacheSector = 0;  // a sector of the first FAT
  bool FatCacheDirty = false;
  uint8_t Buffer[512] = {};
};

struct FileSlot {
  uint8_t Buffer[512] = {};
  uint8_t Name[8] = {};
  uint8_t Ext[3] = {};
  uint8_t EntryIndex = 0;
  uint32_t CurSector = 0;
  uint32_t ClusterSector = 0;
  uint32_t EntrySector = 0;
  uint32_t Size = 0;
  uint32_t Position = 0;
  uint8_t Mode = 0;  // 0 free, 0xFF claimed, 1 reading, 2 writing
  uint8_t Attr = 0;
  uint32_t ClusterBase = 0;
  uint32_t FirstCluster = 0;
  uint32_t CurCluster = 0;
  // Reading: the mark that the clusters this open has passed carry in the
  // engine's visit table, so that a chain that comes back to one of them ends.
  uint32_t VisitMark = 0;
  // Long-name entries directly in front of the entry found, so that deleting
  // the file deletes its long name too.
  uint8_t LfnCount = 0;
  uint32_t LfnSector[MaxLongNameEntries] = {};
  uint8_t LfnIndex[MaxLongNameEntries] = {};
};

struct ListEntryRecord {
  uint8_t Attr = 0;
  uint32_t Size = 0;
  char ShortName[13] = {};
  char LongName[255] = {};
  uint32_t Seen = 0;
  uint32_t Delivered = 0;
};

enum : uint8_t { ModeFree = 0, ModeRead = 1, ModeWrite = 2, ModeClaimed = 0xFF };

class FatEngine {
 public:
  using PaneSink = std::function<void(const char* text)>;
  explicit FatEngine(PaneSink sink = {});
  ~FatEngine() { SyncImage(); }
  FatEngine(const FatEngine&) = delete;
  FatEngine& operator=(const FatEngine&) = delete;

  // The image, opened for reading (and writing) and closed by the caller; -1: none.
  int ImageFile = -1;
  // Clock for directory time stamps (UTC); replaceable by tests.
  std::time_t (*NowUtc)() = nullptr;

  FatVolumeRecord FatVolume;
  FatCacheRecord FatCache;
  uint8_t SectorBuf[512] = {};
  FileSlot SlotTable[SlotCount];
  ListEntryRecord ListEntry;

  // Count of failed image reads and writes since the engine was made; an
  // operation that sees it grow reports failure. LastIoErrno keeps the cause.
  uint32_t IoErrors = 0;
  int LastIoErrno = 0;

  int PanePrintf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void SetPaneSink(PaneSink sink) { Pane = std::move(sink); }

  // Sector access; true means failure (no image, or the read failed). Reads
  // come through a window of consecutive sectors and writes of consecutive
  // sectors are joined into one; a write's failure shows in IoErrors when the
  // run is written, at the latest by SyncImage, which every operation that
  // changes the image calls before it returns.
  bool ReadSector(uint32_t sector, uint8_t* buffer);
  bool WriteSector(uint32_t sector, const uint8_t* buffer);
  void SyncImage();
  // Forgets what was read of the image. Operations that start work on a
  // name or a listing do this first, so that changes other programs made to
  // the image in between are seen; reads and writes of an open file and the
  // entries of one listing share what was read.
  // What is kept from earlier operations goes too: the cached FAT sector,
  // the FSInfo summary and the size of the image, so that no change is ever
  // worked out from a FAT that another program has changed since.
  void ForgetImageCache();

  bool FatMount();

  // FAT table and cluster chains.
  void LoadFatSector(uint32_t sector);
  void FlushFatCache();
  uint32_t GetFatEntry(uint32_t cluster);
  void SetFatEntry(uint32_t cluster, uint32_t value);
  uint32_t ClusterToSector(uint32_t cluster) const;
  uint32_t FindFreeCluster(uint32_t start);
  uint32_t AllocateCluster(uint32_t prev);
  void FreeChain(uint32_t first);

  // Directories.
  int8_t AllocSlot();
  void MakeShortName(const char* text, int8_t slot);
  bool FindEntry(int8_t slot);
  bool FindFreeEntry(int8_t slot);
  bool CreateEntry(int8_t slot);
  void WriteEntry(int8_t slot);
  bool FatChdir(const char* text);

  // Files.
  int8_t FatOpen(const char* name, uint8_t mode);
  uint16_t FatRead(void* buffer, uint16_t count, int8_t slot);
  uint16_t FatWrite(const void* buffer, uint16_t count, int8_t slot);
  bool FatClose(int8_t slot);  // false: the file could not be written back
  void FlushSlot(int8_t slot);
  uint32_t FatFileSize(int8_t slot) const;
  bool FatDelete(const char* name);
  bool FatMkdir(const char* name);

  // Listing.
  bool FatFindFirst();
  bool FatFindNext();

  // The directory a cluster number read from an entry stands for: on FAT32 a
  // ".." holding 0 leads back to the root directory.
  uint32_t DirClusterOf(uint32_t cluster) const;
  bool ValidCluster(uint32_t c) const { return c >= 2 && c < FatVolume.MaxCluster; }

 private:
  enum class Scan { Next, Stop };
  // Visits every sector of the current directory in scan order, each read into
  // SectorBuf, until the visitor says Stop. Returns true when it was stopped.
  template <class Visit>
  bool ScanDirectory(Visit&& visit);
  uint32_t FatEntryOffset(uint32_t cluster) const;
  void WriteFatCopies(uint32_t sector, const uint8_t* buffer);
  void FlushFsInfo();
  bool RefuseMount(const char* why);
  void ReleaseSlot(int8_t slot) { SlotTable[slot].Mode = ModeFree; }
  bool SlotInUse(int8_t slot) const;
  // Writes what is pending and tells whether no read or write failed since.
  bool Synced(uint32_t errorsBefore);

  static constexpr uint32_t kRunSectors = 64;
  uint32_t WindowStart = 0, WindowCount = 0;
  uint32_t PendingStart = 0, PendingCount = 0;
  uint8_t Window[kRunSectors * 512] = {};
  uint8_t Pending[kRunSectors * 512] = {};

  void LoadFsInfo();
  void LoadImageSize();
  // Marks cluster c as passed by the read of `slot`; false when it was passed already.
  bool FirstVisit(int8_t slot, uint32_t c);

  // Size of the image file: sectors past its end read as zeros and are
  // never written, so that a volume larger than its image cannot extend it.
  uint64_t ImageBytes = 0;
  // Per slot, the mark of the read that last passed each cluster.
  std::vector<uint32_t> ClusterVisits[SlotCount];
  uint32_t VisitCounter = 0;

  PaneSink Pane;
  char PaneBuf[1024] = {};
  uint8_t FsInfoBuf[512] = {};
};

template <class Visit>
bool FatEngine::ScanDirectory(Visit&& visit) {
  const FatVolumeRecord& v = FatVolume;
  if (v.FatType == 0) return false;
  if (v.FatType != 32 && v.FirstDirCluster < 2) {
    for (uint32_t i = 0; i < v.RootDirSectors; ++i) {
      ReadSector(v.FirstRootSector + i, SectorBuf);
      if (visit(v.FirstRootSector + i) == Scan::Stop) return true;
    }
    return false;
  }
  // A chain on a damaged image may loop or run into free or invalid clusters:
  // it ends there, and after as many steps as the volume has clusters. A
  // loop is noticed soon after it closes (a cluster met again is compared
  // with one kept at doubling distances), so that a listing, which scans
  // once per entry, does not go round it for every entry.
  uint32_t cluster = DirClusterOf(v.FirstDirCluster);
  uint32_t kept = cluster, distance = 0, limit = 1;
  for (uint32_t steps = 0; ValidCluster(cluster) && steps < v.MaxCluster; ++steps) {
    const uint32_t first = ClusterToSector(cluster);
    for (uint32_t i = 0; i < v.SecPerCluster; ++i) {
      ReadSector(first + i, SectorBuf);
      if (visit(first + i) == Scan::Stop) return true;
    }
    cluster = GetFatEntry(cluster);
    if (cluster == kept) break;
    if (++distance == limit) {
      kept = cluster;
      limit *= 2;
      distance = 0;
    }
  }
  return false;
}

}  // namespace fat
