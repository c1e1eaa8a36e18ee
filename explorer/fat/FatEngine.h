// The inside of a Volume (Volume.h), used by the volume's own code and its
// white-box tests only.
// FAT12/16/32 volume engine: mounts the volume held by an image file (a floppy
// image, or the first partition of a disk image behind a master boot record),
// reads and writes FAT entries through a one-sector cache, searches and grows
// directories, and reads, appends, deletes and makes files and directories
// through a few file slots.
//
// The engine owns no file and no window: its caller opens the image, hands its
// descriptor over in `ImageFile`, and supplies the text sink behind `PanePrintf`.
// The mount prints nothing: its caller formats the boot-sector dump
// (BootSectorDump) from the layout it read.
// What was read of the image is kept in a cache of sectors and a name index
// per directory, so that work on large directories stays linear; the caller
// says whether that may outlive an operation (`ImageHeldForRun`).
#pragma once

#include "common/FatLayout.h"
#include "common/PartitionTable.h"
#include "explorer/fat/Volume.h"
#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace murbeck::fat {

// The on-disk field names (BPB_BytsPerSec, DIR_Attr, ...) and their little-endian
// helpers read as the engine's own.
using namespace common::fat;

// File slots: open files, and the one or two an operation on a name takes
// for a moment (a move takes two).
constexpr int SlotCount = 8;
constexpr int MaxLongNameEntries = 20;       // 20 x 13 characters cover a 255-byte name

// The engine addresses the image in sectors of 512 bytes. A volume whose own
// sectors are larger (1024, 2048 or 4096 bytes) is laid out in whole runs of
// them: every sector number and count below is in 512-byte sectors, and
// UnitsPerSector of them make one sector of the volume.
struct FatVolumeRecord {
  uint8_t FatType = 0;            // 0 nothing mounted; 12, 16 or 32
  uint32_t UnitsPerSector = 1;    // the volume's own sector size / 512
  uint32_t FATFirstSector = 0;    // first sector of the first FAT
  uint32_t FatSize = 0;           // sectors per FAT
  uint32_t SecPerCluster = 0;
  uint32_t BytesPerCluster = 0;
  uint32_t RootDirSectors = 0;    // sectors of the fixed FAT12/16 root area
  uint32_t FirstRootSector = 0;
  uint32_t FirstDataSector = 0;   // first sector of cluster 2
  uint32_t MaxCluster = 0;        // every valid cluster number is below it
  uint32_t EocThreshold = 0;
  uint32_t RootCluster = 0;       // FAT32 root directory
  uint32_t MaxSect = 0;           // set by the caller, only printed
  // Bytes the image file lacks of the volume its boot sector describes;
  // 0 when it holds the whole volume. Sectors in the missing part cannot be
  // read or written.
  uint64_t ImageShortBy = 0;

  // Kept so that every FAT copy and the FAT32 FSInfo sector stay consistent.
  uint8_t NumFats = 0;
  uint8_t ActiveFat = 0;          // FAT32 with mirroring off: the one FAT in use
  bool Mirrored = true;           // all FAT copies are written
  uint32_t FsInfoSector = 0;      // 0: no FSInfo sector kept up to date
  uint32_t FsiFreeCount = 0xFFFFFFFFu;
  uint32_t FsiNextFree = 0xFFFFFFFFu;
  bool FsiDirty = false;
};

// The FAT sector in hand: the engine reads and changes FAT entries in the
// sector cache's own copy of it (of the FAT in use), and writes the other
// FAT copies from it when another sector takes its place or the change ends.
struct FatCacheRecord {
  uint32_t FatCacheSector = 0;  // a sector of the first FAT
  bool FatCacheDirty = false;   // changed since the FAT copies were last written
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
  // Reading: a sector of the file could not be read; nothing more is given.
  bool ReadFailed = false;
  // Long-name entries directly in front of the entry found, so that deleting
  // the file deletes its long name too.
  uint8_t LfnCount = 0;
  uint32_t LfnSector[MaxLongNameEntries] = {};
  uint8_t LfnIndex[MaxLongNameEntries] = {};
  // The attribute byte of the entry found by LocateEntry.
  uint8_t EntryAttr = 0;
  // The long name an entry created through this slot gets in front of its
  // 8.3 entry; empty: the 8.3 entry only.
  std::u16string LongName;
};


struct ListEntryRecord {
  uint8_t Attr = 0;
  uint8_t Attributes = 0;  // as stored
  uint32_t Size = 0;
  uint32_t FirstCluster = 0;
  uint16_t Time = 0, Date = 0;
  char ShortName[13] = {};
  // UTF-8: up to 255 UTF-16 characters of three bytes each, and the end.
  char LongName[766] = {};
  uint32_t Seen = 0;
  uint32_t Delivered = 0;
};

enum : uint8_t { ModeFree = 0, ModeRead = 1, ModeWrite = 2, ModeClaimed = 0xFF };

// Keeps the engine's current directory for a scope: whatever the work in it
// enters, the directory is the same when the scope ends.
class FatEngine;
class KeepCurrentDir {
 public:
  explicit KeepCurrentDir(FatEngine& engine);
  ~KeepCurrentDir();
  KeepCurrentDir(const KeepCurrentDir&) = delete;
  KeepCurrentDir& operator=(const KeepCurrentDir&) = delete;
  DirRef Kept() const { return Dir; }

 private:
  FatEngine& Engine;
  DirRef Dir;
};


// Outcome of the operations on directory entries that can fail for more
// than one reason (removing a directory, moving or renaming an entry).
enum class EntryStatus : uint8_t {
  Done,
  NotFound,       // no entry of that name
  NotDirectory,   // the name is a file where a directory is needed
  NotEmpty,       // the directory holds entries besides "." and ".."
  DotEntry,       // "." or "..": not removed, moved or renamed
  Exists,         // the new name is held by another entry
  IntoItself,     // a directory moved into itself or one of its subdirectories
  NoRoom,         // the directory has no room for the entries (or the volume no cluster)
  BadName,        // a long name that is not UTF-8 or holds characters it may not
  Failed,         // nothing mounted, no free slot, or an error of the image
};

class FatEngine {
 public:
  using PaneSink = std::function<void(const char* text)>;
  explicit FatEngine(PaneSink sink = {});
  ~FatEngine() { FinishRun(); }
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
  // The last failure was a read of a sector past the end of the image file
  // (an image cut short).
  bool LastIoPastEnd = false;
  // Why the last FatMount refused a volume it found (a boot sector whose
  // layout cannot be used); nullptr when it found none or mounted it.
  const char* MountRefusal = nullptr;
  // Which volume FatMount takes: kFirstFatVolume (the image's own boot
  // sector, else the first partition of its MBR or GPT that holds FAT), 0
  // for the whole image, N for partition N (MBR logical ones from 5). A
  // chosen partition bounds the writes: none leaves it.
  static constexpr int kFirstFatVolume = -1;
  int PartitionChoice = kFirstFatVolume;
  // Why the last FatMount could not take the chosen partition (Ok: it could,
  // or none was chosen).
  common::PartitionStatus PartitionError = common::PartitionStatus::Ok;
  // The boot sector the last FatMount read, whether mounted or refused
  // (FatType 0: it found none); what BootSectorDump formats.
  VolumeLayout MountLayout;

  int PanePrintf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void SetPaneSink(PaneSink sink) { Pane = std::move(sink); }

  // True while the caller holds the image (its lock) for a run of operations
  // in which no other program changes it: what was read, and the writes, are
  // then kept from one operation to the next, and reach the image at
  // SyncImage (or when the cache is full). False (the window): every
  // operation that starts work on a name or a listing reads the image afresh,
  // and every change is on the image when its operation returns.
  bool ImageHeldForRun = false;

  // Sector access; true means failure (no image, the read failed, or a read
  // or write past the end of the image file: a read then gives zeros). Reads
  // come through a cache of blocks of sectors, read ahead; writes go into the
  // cache and reach the image, joined into runs, at SyncImage. A write's
  // failure shows in IoErrors. The cache knows nothing of what the sectors hold.
  bool ReadSector(uint32_t sector, uint8_t* buffer);
  bool WriteSector(uint32_t sector, const uint8_t* buffer);
  // The cache's own copy of a sector (read first when not cached), to read
  // or change in place; valid until the cache next lets blocks go (see
  // CacheEpoch). nullptr when it cannot be read (the error is counted).
  uint8_t* SectorView(uint32_t sector);
  // A sector changed through its SectorView: it reaches the image at SyncImage.
  void SectorChanged(uint32_t sector);
  void SyncImage();
  // Ends a held run: the FAT32 FSInfo summary, kept in memory during the
  // run, and every write reach the image.
  void FinishRun();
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
  // Whether at least `count` clusters are free.
  bool HasFreeClusters(uint64_t count);
  void FreeChain(uint32_t first);

  // Directories.
  // Directory entries are read and written one at a time, and only here:
  // writing one keeps the name indexes of the directories holding its
  // sector right. A read that fails gives false; a write whose sector
  // cannot be read changes nothing (the error is counted).
  bool ReadDirEntry(uint32_t sector, uint8_t index, uint8_t* entry);
  void WriteDirEntry(uint32_t sector, uint8_t index, const uint8_t* entry);
  int8_t AllocSlot();
  void MakeShortName(const char* text, int8_t slot);
  bool FindEntry(int8_t slot);
  bool FindFreeEntry(int8_t slot);
  bool CreateEntry(int8_t slot);
  void WriteEntry(int8_t slot);
  // The DOS time and date of `now`, converted once a second.
  void DosStamp(std::time_t now, uint32_t& time, uint32_t& date);
  std::time_t StampSecond = -1;
  uint32_t StampTime = 0, StampDate = 0;
  bool FatChdir(const char* text);

  // Files.
  // `longName` (UTF-8): the long name a file created by opening for writing gets.
  int8_t FatOpen(const char* name, uint8_t mode, const char* longName = nullptr);
  uint16_t FatRead(void* buffer, uint16_t count, int8_t slot);
  uint16_t FatWrite(const void* buffer, uint16_t count, int8_t slot);
  bool FatClose(int8_t slot);  // false: the file could not be written back
  void FlushSlot(int8_t slot);
  uint32_t FatFileSize(int8_t slot) const;
  bool FatDelete(const char* name);
  // FatDelete that tells what it found: Done, NotFound, NotDirectory for a
  // subdirectory (which is not deleted), or Failed.
  EntryStatus FatDeleteFile(const char* name);
  // Deletes, in one pass over the current directory, every file whose entry
  // `match` takes (as a listing gives it; "." and ".." are not offered): its
  // clusters freed, the entry erased as FatDeleteFile erases it and its
  // long-name entries with it. The files deleted go into `files`, the
  // subdirectories matched (not deleted) into `directories`, in directory
  // order. False when the image could not be read or written.
  bool FatDeleteMatching(const std::function<bool(const Entry&)>& match, std::vector<Entry>& files,
                         std::vector<Entry>& directories);
  // Makes the subdirectory `name` (an 8.3 name) of the current directory,
  // with the long name `longName` (UTF-8) in front of its entry when one is
  // given; true also when the name exists already.
  bool FatMkdir(const char* name, const char* longName = nullptr);
  // Removes an empty subdirectory of the current directory, with its long name.
  EntryStatus FatRmdir(const char* name);
  // Whether `name` is a subdirectory of the current directory that holds
  // nothing but "." and ".." (and deleted entries).
  bool FatDirIsEmpty(const char* name);
  // Moves the entry `name` of the current directory into the directory
  // `targetDir` under the 8.3 name `newName` and
  // the long name `longName` (UTF-8; empty for none). Its data stay where
  // they are; a directory's ".." then names its new parent. The current
  // directory stays as it was.
  EntryStatus FatMove(const char* name, DirRef targetDir, const char* newName, const char* longName);

  // The volume as a whole.
  // Free clusters, counted in the FAT.
  uint32_t FreeClusterCount();
  // The volume label: the root directory's label entry, else the boot
  // sector's; blanks at the end dropped; empty when there is none.
  std::string VolumeLabel();
  // Sets the label (`label`: up to 11 bytes a label may hold, see
  // IsValidLabel; upper-cased) in the root's label entry (made when
  // missing) and in the boot sector and its FAT32 backup, as other systems
  // keep it; an empty label removes it ("NO NAME" in the boot sector).
  EntryStatus FatSetLabel(const std::string& label);
  static bool IsValidLabel(const std::string& label);
  // Entry `name` (an 8.3 name) of the current directory.
  // Its read-only, hidden, system and archive bits become those of
  // `attributes`; its other bits are kept.
  EntryStatus FatSetAttributes(const char* name, uint8_t attributes);
  // Its date and time of last writing (DOS format).
  EntryStatus FatSetStamp(const char* name, uint16_t time, uint16_t date);

  // Whether the current directory must grow by a cluster to take `count`
  // new entries in one run (a long name with its 8.3 entry); never for the
  // fixed FAT12/16 root, which cannot grow.
  bool MustGrowFor(uint32_t count);
  // Whether the current directory holds a run of `count` free entries
  // without growing.
  bool HasRoomFor(uint32_t count);

  // Long names of the current directory, looked up through its name index.
  // The 8.3 name ("LONGFI~1.TXT") of the entry whose long name is `utf8`,
  // exactly or else regardless of case; empty when there is none.
  std::string ShortNameOfLong(const std::string& utf8);
  // The long name (UTF-8) of the entry with the 8.3 name `shortName`; empty
  // when it has none.
  std::string LongNameOf(const char* shortName);
  // Finds `slot`'s 8.3 name in the current directory and fills the slot
  // from its entry, also for a subdirectory, which is not entered.
  bool LocateEntry(int8_t slot);
  // The directory that holds directory `dir` (first clusters; below 2 the fixed root area), as
  // its ".." entry says.
  uint32_t ParentOf(uint32_t dir);
  // The first cluster of the root directory (0: the fixed root area).
  uint32_t RootDir() const { return FatVolume.FatType == 32 ? FatVolume.RootCluster : 0; }
  // The directory that names are looked up, made and listed in.
  DirRef CurrentDir() const { return {CurrentCluster}; }
  void SetCurrentDir(DirRef dir) { CurrentCluster = dir.Cluster; }
  bool AtRoot() const { return CurrentDirKey() == RootDir(); }

  // Listing.
  bool FatFindFirst();
  bool FatFindNext();
  // The entry FatFindFirst or FatFindNext found last.
  Entry ListedEntry() const;
  // The entry of the current directory named `name` (an 8.3 name, "." or
  // ".."), read afresh; false when there is none. Nothing is entered.
  bool Lookup(const char* name, Entry& out);

  // The directory a cluster number read from an entry stands for: on FAT32 a
  // ".." holding 0 leads back to the root directory.
  uint32_t DirClusterOf(uint32_t cluster) const;
  bool ValidCluster(uint32_t c) const { return c >= 2 && c < FatVolume.MaxCluster; }

 private:
  void CountIoError(int err, bool pastEnd = false) {
    ++IoErrors;
    LastIoErrno = err;
    LastIoPastEnd = pastEnd;
  }
  uint32_t FatEntryOffset(uint32_t cluster) const;
  // The FAT sector in hand as the cache holds it (of the FAT in use); a
  // sector of zeros when it cannot be read (the error is counted).
  uint8_t* FatSectorView();
  void FatSectorChanged();
  uint8_t* FatView = nullptr;
  uint32_t FatViewEpoch = 0;
  uint8_t UnreadableFatSector[512] = {};
  void WriteFatCache();  // the FAT sector in hand into the other FAT copies, when changed
  void FlushFsInfo(bool now = false);
  // The boot sector of the image (sector 0, or else the MBR's first
  // partition) as a layout; FatType 0 when there is none.
  VolumeLayout ReadVolumeLayout();
  // Makes a checked layout the mounted volume's.
  void ApplyVolumeLayout(const VolumeLayout& layout);
  void ReleaseSlot(int8_t slot) { SlotTable[slot].Mode = ModeFree; }
  bool SlotInUse(int8_t slot) const;
  // Writes what is pending and tells whether no read or write failed since.
  bool Synced(uint32_t errorsBefore);
  // Marks the slot's entry and its long-name entries deleted and releases
  // the slot; whether no read or write failed since errorsBefore.
  bool EraseEntry(int8_t slot, uint32_t errorsBefore);
  // Changes the 32-byte entry `name` of the current directory in place.
  EntryStatus ChangeEntry(const char* name, const std::function<void(uint8_t* entry)>& change);

  // Operations that change the image end here: outside a held run the
  // writes are on the image when the operation returns.
  void EndOfChange() {
    if (!ImageHeldForRun) SyncImage();
  }

  // The sector cache: blocks of 8 sectors, each sector valid (read or
  // written) and dirty (written, not yet on the image) on its own.
  static constexpr uint32_t kBlockSectors = 8;
  static constexpr uint32_t kReadAheadBlocks = 16;
  static constexpr size_t kCacheBlocks = 32;  // 128 KiB, reused when full
  struct CacheBlock {
    uint8_t* Data = nullptr;  // kBlockSectors sectors, a page of its own
    uint8_t Valid = 0;
    uint8_t Dirty = 0;
  };
  CacheBlock* CachedBlock(uint32_t block);
  CacheBlock* NewBlock(uint32_t block);
  bool ReadZeroFilled(uint8_t* buffer, size_t count, off_t offset);
  bool ReadBlocksZeroFilled(CacheBlock* const* blocks, uint32_t count, off_t offset);
  bool LoadBlocks(uint32_t block);  // false after a read error
  bool FillBlock(uint32_t block, CacheBlock& b);
  void DropCache();
  static constexpr size_t kChunkBlocks = 16;
  std::vector<std::unique_ptr<CacheBlock[]>> BlockChunks;  // allocated as needed, never cleared
  struct FreeMemory {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  // The blocks' data, page-aligned and left untouched until used, so that a
  // block costs the memory of its own page only.
  std::vector<std::unique_ptr<uint8_t, FreeMemory>> BlockMemory;
  void AddBlockChunk();
  std::vector<CacheBlock*> BlockPool;
  size_t BlocksUsed = 0;
  // Open addressing from block number to cached block; a quarter full at most.
  static constexpr uint32_t kIndexSlots = kCacheBlocks * 4;
  static constexpr uint32_t kNoBlock = 0xFFFFFFFFu;
  uint32_t IndexKeys[kIndexSlots];
  CacheBlock* IndexBlocks[kIndexSlots];
  void ClearBlockIndex();
  // Counts the times the cache let its blocks go: a SectorView taken under
  // another count is no longer valid.
  uint32_t CacheEpoch = 0;
  std::vector<uint32_t> DirtyBlocks;
  // Read-ahead grows while reads go on where the last one ended, and starts
  // small again elsewhere: a scan reads in large pieces, a lookup touches
  // (and faults in) little memory.
  uint32_t NextLoadBlock = kNoBlock;
  uint32_t ReadAhead = 1;

  // A directory as scanned: its sectors in scan order and, built at the
  // first search, the position of the first entry of each name. Writes into
  // its sectors keep it up to date; a change of its chain drops it.
  struct NameRef {
    uint32_t Ordinal;   // entry number in scan order
    uint32_t LfnStart;  // first long-name entry of the run in front of it; Ordinal when none
  };
  // An 8.3 name as its entry holds it (11 bytes, blank-padded), kept
  // without a string of its own: a directory of thousands of names stays small.
  struct ShortKey {
    char Bytes[11];
    ShortKey(const std::string& name) {  // from the 11-byte strings the engine passes; implicit on purpose
      std::memset(Bytes, ' ', sizeof Bytes);
      std::memcpy(Bytes, name.data(), std::min(name.size(), sizeof Bytes));
    }
    bool operator==(const ShortKey& other) const { return std::memcmp(Bytes, other.Bytes, sizeof Bytes) == 0; }
  };
  struct ShortKeyHash {
    size_t operator()(const ShortKey& key) const noexcept {
      // The 11 bytes as two words, mixed (the finaliser of splitmix64).
      uint64_t name = 0, ext = 0;
      std::memcpy(&name, key.Bytes, 8);
      std::memcpy(&ext, key.Bytes + 8, 3);
      uint64_t h = name ^ (ext * 0x9E3779B97F4A7C15ull);
      h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
      h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
      return static_cast<size_t>(h ^ (h >> 31));
    }
  };
  struct DirIndexRecord {
    uint32_t Key = 0;  // first cluster of the directory it stands for; 0: the fixed root area
    std::vector<uint32_t> Sectors;
    std::unordered_map<uint32_t, uint32_t> SectorPos;
    bool NamesBuilt = false;
    bool Duplicates = false;  // a name is held by more than one entry
    // The names' nodes come from a pool of the record's own, given back
    // whole when the record goes (a directory of thousands of names costs
    // no allocation, nor release, a name).
    std::pmr::monotonic_buffer_resource NamePool;
    std::pmr::unordered_map<ShortKey, NameRef, ShortKeyHash> Names{&NamePool};
    uint32_t EndOrdinal = 0;     // the first entry that ends the directory (first byte 0x00)
    uint32_t TailRunStart = 0;   // long-name run in front of EndOrdinal; kNoRun when none
    uint32_t FreeHint = 0;       // no free entry lies before it
    uint32_t Generation = 0;
    bool RepeatedSectors = false;  // a looping chain passes a sector twice
    // Long names of the indexed entries: by 8.3 key, and the 8.3 key of each
    // long name, as it is and regardless of case (the first entry holding it).
    std::unordered_map<std::string, std::u16string> LongOf;
    std::unordered_map<std::u16string, std::string> ByLong;
    std::unordered_map<std::u16string, std::string> ByFolded;
    bool LongDuplicates = false;  // a long name is held by more than one entry
  };
  static constexpr uint32_t kNoRun = 0xFFFFFFFFu;
  static constexpr size_t kMaxDirIndexes = 16;
  uint32_t CurrentDirKey() const;
  DirIndexRecord& CurrentDirIndex();
  void BuildNames(DirIndexRecord& d);
  void ContinueNames(DirIndexRecord& d, uint32_t from, uint32_t runStart);
  uint32_t RunStartBefore(DirIndexRecord& d, uint32_t ordinal);
  // Follows the change of entry `index` of `sector` from `was` to `now`
  // in the name indexes of the directories holding the sector; called
  // before the entry changes, while its neighbours read as they were.
  void NoteEntryChange(uint32_t sector, uint8_t index, const uint8_t* was, const uint8_t* now);
  void DropDirIndexesOfCluster(uint32_t cluster);
  // The long name of the entry at `ordinal` held by the run of long-name
  // entries from `runStart`; empty when the run does not belong to it.
  std::u16string RunLongName(DirIndexRecord& d, uint32_t runStart, uint32_t ordinal, const uint8_t* alias);
  void IndexLongName(DirIndexRecord& d, const std::string& key, const std::u16string& name);
  void UnindexLongName(DirIndexRecord& d, const std::string& key);
  bool FindEntryAt(int8_t slot, bool enterDirectory);
  bool DirIsEmpty(uint32_t cluster);
  // The long name of the entry LocateEntry found for `slot`; empty when none.
  std::string LocatedLongName(int8_t slot);
  // A run of `count` free entries in the current directory, which grows
  // (when it is a chain) until there is one; its first entry's ordinal.
  bool FindFreeRun(uint32_t count, uint32_t& start);
  bool FreeRunIn(DirIndexRecord& d, uint32_t count, uint32_t& start);
  bool GrowDirectory();
  // Writes the long-name entries of `slot.LongName` from `start` on and the
  // 8.3 entry `entry` (with the slot's name) after them; the slot then names
  // the 8.3 entry.
  void PlaceEntries(int8_t slot, uint32_t start, const uint8_t* entry);
  void MarkDeleted(uint32_t sector, uint8_t index);
  std::string KeyText(const std::string& key) const;
  // ShortNameOfLong without reading the image afresh.
  std::string FindLongKey(const std::u16string& wanted);
  std::vector<std::unique_ptr<DirIndexRecord>> DirIndexes;
  uint32_t DirGeneration = 0;

  // The listing's place in its directory: the entry after the one delivered
  // last, while nothing has been written and the directory is the same.
  struct ListCursorRecord {
    bool Valid = false;
    uint32_t Key = 0;
    uint32_t Generation = 0;
    uint32_t Writes = 0;
    uint32_t NextOrdinal = 0;
    uint32_t Seen = 0;
  };
  ListCursorRecord ListCursor;
  uint32_t WriteCount = 0;

  // No cluster below it is free (the search for a free cluster starts there).
  uint32_t FreeFloor = 2;

  // The current directory: its first cluster; below 2, the fixed root area
  // of FAT12/16. Callers see it as a DirRef.
  uint32_t CurrentCluster = 0;

  void LoadFsInfo();
  void LoadImageSize();
  // Marks cluster c as passed by the read of `slot`; false when it was passed already.
  bool FirstVisit(int8_t slot, uint32_t c);

  // Size of the image file: sectors past its end read as zeros and are
  // never written, so that a volume larger than its image cannot extend it.
  uint64_t ImageBytes = 0;
  // The chosen partition's bytes [start, end) that writes stay in; end 0:
  // no partition chosen, the image bounds them.
  uint64_t WriteStartBytes = 0;
  uint64_t WriteEndBytes = 0;
  bool WriteOutsidePartition(uint32_t sector) const {
    const uint64_t at = static_cast<uint64_t>(sector) * 512;
    return WriteEndBytes != 0 && (at < WriteStartBytes || at + 512 > WriteEndBytes);
  }
  // Per slot, the mark of the read that last passed each cluster.
  std::vector<uint32_t> ClusterVisits[SlotCount];
  uint32_t VisitCounter = 0;

  PaneSink Pane;
  char PaneBuf[1024] = {};
  uint8_t FsInfoBuf[512] = {};
};

}  // namespace murbeck::fat
