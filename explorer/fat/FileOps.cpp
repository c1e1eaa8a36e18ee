// Files through the three slots: open, read, append, close, delete, mkdir.
#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "explorer/fat/FatEngine.h"
#include "explorer/fat/Clock.h"
#include "common/FatLayout.h"
#include "explorer/fat/LongName.h"

namespace murbeck::fat {

using namespace common::fat;

namespace {
// Every operation that may change the image has its writes on the image
// before it returns, on every path.
// (Outside a held run; within one the writes reach the image at its end.)
struct SyncOnReturn {
  FatEngine& engine;
  ~SyncOnReturn() {
    if (!engine.ImageHeldForRun) engine.SyncImage();
  }
};
}  // namespace

bool FatEngine::FirstVisit(int8_t slot, uint32_t c) {
  std::vector<uint32_t>& visits = ClusterVisits[slot];
  if (visits.size() < FatVolume.MaxCluster) visits.resize(FatVolume.MaxCluster, 0);
  const uint32_t mark = SlotTable[slot].VisitMark;
  if (visits[c] == mark) return false;
  visits[c] = mark;
  return true;
}

bool FatEngine::Synced(uint32_t errorsBefore) {
  EndOfChange();
  return IoErrors == errorsBefore;
}

int8_t FatEngine::FatOpen(const char* name, uint8_t mode, const char* longName) {
  SyncOnReturn sync{*this};
  ForgetImageCache();
  const int8_t slot = AllocSlot();
  if (slot < 0) return -1;
  FileSlot& s = SlotTable[slot];
  FatVolumeRecord& v = FatVolume;
  if (v.FatType == 0 || (mode != ModeRead && mode != ModeWrite)) {
    ReleaseSlot(slot);
    return -1;
  }
  MakeShortName(name, slot);
  if (longName != nullptr && *longName != 0 &&
      (!Utf8ToUtf16(longName, s.LongName) || !IsValidLongName(s.LongName))) {
    ReleaseSlot(slot);
    return -1;
  }
  const uint32_t errorsBefore = IoErrors;
  const bool found = LocateEntry(slot);
  if (found && (s.EntryAttr & AttrDirectory)) {
    // A subdirectory is no file to append to. Opened for reading, it reads
    // as an empty file, and is entered (as the engine has always done).
    if (mode != ModeRead) {
      ReleaseSlot(slot);
      return -1;
    }
    CurrentCluster = DirClusterOf(s.FirstCluster);
    s.FirstCluster = 0;
    s.Size = 0;
  }

  if (mode == ModeRead) {
    if (!found) {
      ReleaseSlot(slot);
      return -1;
    }
    s.Position = 0;
    s.CurCluster = s.FirstCluster;
    s.ClusterSector = s.CurSector = ClusterToSector(s.FirstCluster);
    if (++VisitCounter == 0) {
      // The marks start again: forget every mark of earlier reads.
      for (std::vector<uint32_t>& visits : ClusterVisits) std::fill(visits.begin(), visits.end(), 0);
      VisitCounter = 1;
    }
    s.VisitMark = VisitCounter;
    s.ReadFailed = false;
    // The first sector is read by the first FatRead: an open that only
    // tests whether the file exists reads none of its data.
    s.CurSector = NoCluster;
    s.Mode = ModeRead;
    return slot;
  }

  // A file written is marked for backup, as DOS marks it: the archive bit
  // beside the attributes it has.
  if (found && !(s.EntryAttr & AttrDirectory)) s.Attr = static_cast<uint8_t>((s.EntryAttr & 0x27) | AttrArchive);
  if (found && s.FirstCluster == 0) {
    // An empty file without a chain: appending starts a new one.
    if (s.Size != 0) {
      ReleaseSlot(slot);
      return -1;
    }
    const uint32_t c = AllocateCluster(0);
    if (c == NoCluster) {
      ReleaseSlot(slot);
      return -1;
    }
    s.FirstCluster = c;
    s.CurCluster = c;
    s.ClusterBase = 0;
    s.ClusterSector = s.CurSector = ClusterToSector(c);
    std::memset(s.Buffer, 0, sizeof s.Buffer);
  } else if (found) {
    // Append: find the cluster that holds the end of the file. A chain that
    // is shorter or longer than the size says is damaged; it is not written.
    const uint32_t needed = std::max<uint32_t>(1, (s.Size + v.BytesPerCluster - 1) / v.BytesPerCluster);
    uint32_t c = s.FirstCluster;
    uint32_t count = 1;
    s.ClusterBase = 0;
    bool sound = ValidCluster(c);
    while (sound) {
      const uint32_t next = GetFatEntry(c);
      if (next >= v.EocThreshold) break;
      if (!ValidCluster(next) || count >= needed) {
        sound = false;
        break;
      }
      c = next;
      ++count;
      s.ClusterBase += v.BytesPerCluster;
    }
    if (!sound || count != needed) {
      ReleaseSlot(slot);
      return -1;
    }
    s.CurCluster = c;
    s.ClusterSector = ClusterToSector(c);
    // A file that fills its last cluster exactly keeps that cluster's last
    // sector as the current one; the next byte then opens a new cluster.
    const uint32_t offset = std::min(s.Size - s.ClusterBase, v.BytesPerCluster - 1);
    s.CurSector = s.ClusterSector + offset / 512;
    ReadSector(s.CurSector, s.Buffer);
  } else {
    s.Attr = AttrArchive;
    if (!CreateEntry(slot) || !Synced(errorsBefore)) {
      ReleaseSlot(slot);
      return -1;
    }
    s.CurCluster = s.FirstCluster;
    s.ClusterSector = s.CurSector = ClusterToSector(s.FirstCluster);
    ReadSector(s.CurSector, s.Buffer);
  }
  if (!Synced(errorsBefore)) {
    ReleaseSlot(slot);
    return -1;
  }
  s.Mode = ModeWrite;
  return slot;
}

uint16_t FatEngine::FatRead(void* buffer, uint16_t count, int8_t slot) {
  if (!SlotInUse(slot) || count == 0) return 0;
  FileSlot& s = SlotTable[slot];
  if (s.Size == 0) return 0;
  const FatVolumeRecord& v = FatVolume;
  auto* out = static_cast<uint8_t*>(buffer);
  uint16_t done = 0;
  // A sector that cannot be read (an error of the image, or a sector past
  // the end of an image cut short) ends the read: its bytes are never given.
  const uint32_t errorsBefore = IoErrors;
  if (s.ReadFailed) return 0;
  while (done < count && s.Position < s.Size) {
    if (!ValidCluster(s.CurCluster)) break;  // chain shorter than the size
    uint32_t offset = s.Position - s.ClusterBase;
    if (offset >= v.BytesPerCluster) {
      // A chain with more clusters than the volume holds loops (a damaged
      // image): reading ends rather than going round until the size is met.
      if (s.ClusterBase / v.BytesPerCluster + 1 >= v.MaxCluster - 2) break;
      // A chain that comes back to a cluster it has passed loops (a damaged
      // image): reading ends there instead of delivering the loop again.
      if (s.ClusterBase == 0) FirstVisit(slot, s.CurCluster);  // marked when the chain is first followed
      const uint32_t next = GetFatEntry(s.CurCluster);
      if (!ValidCluster(next) || !FirstVisit(slot, next)) break;
      s.CurCluster = next;
      s.ClusterSector = s.CurSector = ClusterToSector(s.CurCluster);
      s.ReadFailed = ReadSector(s.CurSector, s.Buffer);
      s.ClusterBase += v.BytesPerCluster;
      offset -= v.BytesPerCluster;
    }
    const uint32_t sector = s.ClusterSector + offset / 512;
    if (sector != s.CurSector) {
      s.ReadFailed = ReadSector(sector, s.Buffer);
      s.CurSector = sector;
    }
    if (s.ReadFailed || IoErrors != errorsBefore) {
      s.ReadFailed = true;
      break;
    }
    const uint32_t at = offset % 512;
    const uint32_t n = std::min({512 - at, static_cast<uint32_t>(count - done), s.Size - s.Position});
    std::memcpy(out + done, s.Buffer + at, n);
    done = static_cast<uint16_t>(done + n);
    s.Position += n;
  }
  return done;
}

uint16_t FatEngine::FatWrite(const void* buffer, uint16_t count, int8_t slot) {
  if (!SlotInUse(slot) || count == 0) return 0;
  FileSlot& s = SlotTable[slot];
  if (s.Mode != ModeWrite || !ValidCluster(s.CurCluster)) return 0;
  const FatVolumeRecord& v = FatVolume;
  const uint32_t errorsBefore = IoErrors;
  const auto* in = static_cast<const uint8_t*>(buffer);
  uint16_t done = 0;
  while (done < count) {
    if (s.Size == 0xFFFFFFFFu) break;  // a FAT file holds at most 4 GiB - 1
    uint32_t offset = s.Size - s.ClusterBase;
    if (offset >= v.BytesPerCluster) {
      WriteSector(s.CurSector, s.Buffer);
      const uint32_t next = AllocateCluster(s.CurCluster);
      if (next == NoCluster) break;
      s.CurCluster = next;
      s.ClusterSector = s.CurSector = ClusterToSector(next);
      s.ClusterBase += v.BytesPerCluster;
      offset -= v.BytesPerCluster;
    }
    const uint32_t sector = s.ClusterSector + offset / 512;
    if (sector != s.CurSector) {
      WriteSector(s.CurSector, s.Buffer);
      s.CurSector = sector;
    }
    if (IoErrors != errorsBefore) break;
    const uint32_t at = offset % 512;
    const uint32_t n = std::min({512 - at, static_cast<uint32_t>(count - done), 0xFFFFFFFFu - s.Size});
    std::memcpy(s.Buffer + at, in + done, n);
    done = static_cast<uint16_t>(done + n);
    s.Size += n;
  }
  return done;
}

void FatEngine::FlushSlot(int8_t slot) {
  FileSlot& s = SlotTable[slot];
  if (s.Size == 0 && s.Attr != AttrDirectory && s.FirstCluster != 0) {
    // An empty file owns no cluster.
    FreeChain(s.FirstCluster);
    s.FirstCluster = 0;
    FlushFatCache();
  } else {
    FlushFatCache();
    WriteSector(s.CurSector, s.Buffer);
  }
  WriteEntry(slot);
}

bool FatEngine::FatClose(int8_t slot) {
  SyncOnReturn sync{*this};
  if (slot < 0 || slot >= SlotCount) return true;
  FileSlot& s = SlotTable[slot];
  const uint32_t errorsBefore = IoErrors;
  if (s.Mode == ModeWrite && FatVolume.FatType != 0) FlushSlot(slot);
  s.Mode = ModeFree;
  return Synced(errorsBefore);
}

uint32_t FatEngine::FatFileSize(int8_t slot) const {
  if (slot < 0 || slot >= SlotCount) return 0;
  return SlotTable[slot].Size;
}

bool FatEngine::FatDelete(const char* name) {
  const EntryStatus status = FatDeleteFile(name);
  return status == EntryStatus::Done || status == EntryStatus::NotFound;
}

EntryStatus FatEngine::FatDeleteFile(const char* name) {
  SyncOnReturn sync{*this};
  ForgetImageCache();
  const int8_t slot = AllocSlot();
  if (slot < 0) return EntryStatus::Failed;
  if (FatVolume.FatType == 0) {
    ReleaseSlot(slot);
    return EntryStatus::Failed;
  }
  FileSlot& s = SlotTable[slot];
  const uint32_t errorsBefore = IoErrors;
  MakeShortName(name, slot);
  if (!LocateEntry(slot)) {
    ReleaseSlot(slot);
    return EntryStatus::NotFound;
  }
  if (s.EntryAttr & AttrDirectory) {  // a subdirectory: not deleted here
    ReleaseSlot(slot);
    return EntryStatus::NotDirectory;
  }
  FreeChain(s.FirstCluster);
  FlushFatCache();
  return EraseEntry(slot, errorsBefore) ? EntryStatus::Done : EntryStatus::Failed;
}

bool FatEngine::FatDeleteMatching(const std::function<bool(const Entry&)>& match, std::vector<Entry>& files,
                                  std::vector<Entry>& directories) {
  SyncOnReturn sync{*this};
  ForgetImageCache();
  if (FatVolume.FatType == 0) return false;
  const uint32_t errorsBefore = IoErrors;
  const DirRef parent = CurrentDir();
  // A copy: the writes below may let the directory's index go.
  const std::vector<uint32_t> sectors = CurrentDirIndex().Sectors;
  uint32_t time = 0, date = 0;
  DosStamp(NowUtc ? NowUtc() : StampNow(), time, date);
  // The long-name entries met since the last other entry: all of them go
  // with the entry after them; the ones from the part marked last name it.
  std::vector<uint32_t> runAt;
  std::vector<RawEntry> run;
  uint8_t buf[512];
  const uint32_t total = static_cast<uint32_t>(sectors.size()) * 16;
  for (uint32_t o = 0; o < total; ++o) {
    // A read that fails gives zeros, which end the directory (and the error is counted).
    if (o % 16 == 0) ReadSector(sectors[o / 16], buf);
    const uint8_t* e = buf + (o % 16) * 32;
    if (e[0] == 0x00) break;
    const uint8_t attr = e[DIR_Attr] & 0x3F;
    if (e[0] != 0xE5 && attr == AttrLongName) {
      if (e[0] & LongLastMark) run.clear();
      if (run.size() < MaxLongNameEntries) {
        run.emplace_back();
        std::memcpy(run.back().data(), e, 32);
      }
      runAt.push_back(o);
      continue;
    }
    // Not the volume label; "." and ".." never match.
    const bool named = e[0] != 0xE5 && !(attr & 0x08) && e[0] != '.';
    Entry entry;
    if (named) {
      entry.ShortName.assign(reinterpret_cast<const char*>(e), 8);
      entry.ShortName += '.';
      entry.ShortName.append(reinterpret_cast<const char*>(e + DIR_Ext), 3);
      // A stored 0x05 stands for a name beginning with 0xE5.
      if (static_cast<uint8_t>(entry.ShortName[0]) == 0x05) entry.ShortName[0] = static_cast<char>(0xE5);
      std::u16string longName;
      if (UnpackLongName(run, e, longName)) entry.LongName = Utf16ToUtf8(longName);
      entry.Attributes = e[DIR_Attr];
      entry.Attr = (attr & AttrDirectory) ? AttrDirectory : 0;
      entry.Size = entry.Attr ? 0 : Le32(e + DIR_FileSize);
      entry.FirstCluster = EntryCluster(e);
      entry.Time = Le16(e + DIR_WrtTime);
      entry.Date = Le16(e + DIR_WrtDate);
      entry.Parent = parent;
    }
    if (named && match(entry)) {
      if (entry.IsDirectory()) {
        directories.push_back(std::move(entry));
      } else {
        FreeChain(entry.FirstCluster);
        // The entry as FatDeleteFile leaves it, then its long name: erased
        // in that order, no name index walks a run whose owner is still there.
        uint8_t erased[DirEntrySize];
        std::memcpy(erased, e, DirEntrySize);
        erased[DIR_Name] = 0xE5;
        erased[DIR_Attr] = 0;
        erased[DIR_NTRes] = 0;
        erased[DIR_CrtTimeTenth] = 0;
        Put16(erased + DIR_CrtTime, time);
        Put16(erased + DIR_CrtDate, date);
        Put16(erased + DIR_LstAccDate, date);
        Put16(erased + DIR_FstClusHI, 0);
        Put16(erased + DIR_WrtTime, time);
        Put16(erased + DIR_WrtDate, date);
        Put16(erased + DIR_FstClusLO, 0);
        Put32(erased + DIR_FileSize, 0);
        WriteDirEntry(sectors[o / 16], static_cast<uint8_t>(o % 16), erased);
        for (const uint32_t at : runAt) MarkDeleted(sectors[at / 16], static_cast<uint8_t>(at % 16));
        files.push_back(std::move(entry));
      }
    }
    run.clear();
    runAt.clear();
  }
  FlushFatCache();
  return Synced(errorsBefore);
}

bool FatEngine::EraseEntry(int8_t slot, uint32_t errorsBefore) {
  FileSlot& s = SlotTable[slot];
  // The long name goes with the entry.
  for (uint8_t i = 0; i < s.LfnCount; ++i) MarkDeleted(s.LfnSector[i], s.LfnIndex[i]);
  s.Name[0] = 0xE5;
  s.Size = 0;
  s.FirstCluster = 0;
  s.Attr = 0;
  WriteEntry(slot);
  ReleaseSlot(slot);
  return Synced(errorsBefore);
}

bool FatEngine::FatMkdir(const char* name, const char* longName) {
  SyncOnReturn sync{*this};
  ForgetImageCache();
  const int8_t slot = AllocSlot();
  if (slot < 0) return false;
  FatVolumeRecord& v = FatVolume;
  if (v.FatType == 0) {
    ReleaseSlot(slot);
    return false;
  }
  FileSlot& s = SlotTable[slot];
  if (longName != nullptr && *longName != 0 &&
      (!Utf8ToUtf16(longName, s.LongName) || !IsValidLongName(s.LongName))) {
    ReleaseSlot(slot);
    return false;
  }
  const uint32_t errorsBefore = IoErrors;
  const uint32_t parent = CurrentCluster;
  MakeShortName(name, slot);
  if (LocateEntry(slot)) {  // the name exists already
    ReleaseSlot(slot);
    return true;
  }
  s.Attr = AttrDirectory;
  if (!CreateEntry(slot)) {
    FlushFatCache();
    ReleaseSlot(slot);
    return false;
  }
  const uint32_t c = s.FirstCluster;
  s.EntrySector = ClusterToSector(c);
  std::memset(SectorBuf, 0, sizeof SectorBuf);
  for (uint32_t i = 0; i < v.SecPerCluster; ++i) WriteSector(s.EntrySector + i, SectorBuf);
  std::memset(s.Name, ' ', sizeof s.Name);
  std::memset(s.Ext, ' ', sizeof s.Ext);
  s.Name[0] = '.';
  s.EntryIndex = 0;
  s.FirstCluster = c;
  WriteEntry(slot);
  s.Name[1] = '.';
  s.EntryIndex = 1;
  // ".." of a directory made in the root holds 0, on FAT32 as well.
  s.FirstCluster = (v.FatType == 32 && parent == v.RootCluster) ? 0 : parent;
  WriteEntry(slot);
  FatCache.FatCacheDirty = true;
  FlushFatCache();
  ReleaseSlot(slot);
  return Synced(errorsBefore);
}

}  // namespace murbeck::fat

namespace murbeck::fat {

namespace {
bool IsDotSlot(const FileSlot& s) {
  uint8_t n[11];
  std::memcpy(n, s.Name, 8);
  std::memcpy(n + 8, s.Ext, 3);
  return IsDotName(n);
}
}  // namespace

bool FatEngine::DirIsEmpty(uint32_t cluster) {
  // Nothing but "." and ".." and deleted entries before its end.
  const KeepCurrentDir parent(*this);
  CurrentCluster = cluster;
  DirIndexRecord& d = CurrentDirIndex();
  uint8_t buf[512];
  for (uint32_t o = 0; o < d.Sectors.size() * 16; ++o) {
    if (o % 16 == 0) ReadSector(d.Sectors[o / 16], buf);
    const uint8_t* e = buf + (o % 16) * 32;
    if (e[0] == 0x00) break;
    if (e[0] != 0xE5 && !IsDotName(e)) return false;
  }
  return true;
}

bool FatEngine::FatDirIsEmpty(const char* name) {
  Entry entry;
  if (!Lookup(name, entry) || !entry.IsDirectory() || entry.IsDot()) return false;
  return ValidCluster(entry.FirstCluster) && DirIsEmpty(entry.FirstCluster);
}

EntryStatus FatEngine::FatRmdir(const char* name) {
  SyncOnReturn sync{*this};
  ForgetImageCache();
  FatVolumeRecord& v = FatVolume;
  if (v.FatType == 0) return EntryStatus::Failed;
  const int8_t slot = AllocSlot();
  if (slot < 0) return EntryStatus::Failed;
  FileSlot& s = SlotTable[slot];
  const uint32_t errorsBefore = IoErrors;
  MakeShortName(name, slot);
  if (IsDotSlot(s)) {
    ReleaseSlot(slot);
    return EntryStatus::DotEntry;
  }
  if (!LocateEntry(slot)) {
    ReleaseSlot(slot);
    return EntryStatus::NotFound;
  }
  if (!(s.EntryAttr & AttrDirectory)) {
    ReleaseSlot(slot);
    return EntryStatus::NotDirectory;
  }
  const uint32_t cluster = s.FirstCluster;
  if (ValidCluster(cluster)) {
    if (!DirIsEmpty(cluster)) {
      ReleaseSlot(slot);
      return EntryStatus::NotEmpty;
    }
    FreeChain(cluster);
    FlushFatCache();
  }
  return EraseEntry(slot, errorsBefore) ? EntryStatus::Done : EntryStatus::Failed;
}

EntryStatus FatEngine::FatMove(const char* name, DirRef targetRef, const char* newName, const char* longName) {
  const uint32_t targetDir = targetRef.Cluster;
  SyncOnReturn sync{*this};
  ForgetImageCache();
  FatVolumeRecord& v = FatVolume;
  if (v.FatType == 0) return EntryStatus::Failed;
  const int8_t slot = AllocSlot();
  if (slot < 0) return EntryStatus::Failed;
  FileSlot& s = SlotTable[slot];
  const uint32_t errorsBefore = IoErrors;
  const uint32_t source = CurrentCluster;
  struct Restore {
    FatEngine& engine;
    uint32_t dir;
    int8_t slot;
    ~Restore() {
      engine.CurrentCluster = dir;
      engine.SlotTable[slot].Mode = ModeFree;
    }
  } restore{*this, source, slot};

  std::u16string wide;
  if (longName != nullptr && *longName != 0 && (!Utf8ToUtf16(longName, wide) || !IsValidLongName(wide)))
    return EntryStatus::BadName;
  MakeShortName(name, slot);
  if (IsDotSlot(s)) return EntryStatus::DotEntry;
  if (!LocateEntry(slot)) return EntryStatus::NotFound;
  const uint32_t oldSector = s.EntrySector;
  const uint8_t oldIndex = s.EntryIndex;
  const uint8_t oldLfnCount = s.LfnCount;
  uint32_t oldLfnSector[MaxLongNameEntries];
  uint8_t oldLfnIndex[MaxLongNameEntries];
  std::memcpy(oldLfnSector, s.LfnSector, sizeof oldLfnSector);
  std::memcpy(oldLfnIndex, s.LfnIndex, sizeof oldLfnIndex);
  uint8_t entry[32];
  ReadSector(oldSector, SectorBuf);
  std::memcpy(entry, SectorBuf + oldIndex * 32, 32);
  const bool isDir = (entry[DIR_Attr] & AttrDirectory) != 0;
  const uint32_t cluster = EntryCluster(entry);

  // The target directory is neither the directory moved nor below it.
  const uint32_t target = v.FatType == 32 && targetDir < 2 ? v.RootCluster : targetDir;
  const bool newParent = CurrentDirKey() != (v.FatType != 32 && target < 2 ? 0 : target);
  if (isDir && newParent && ValidCluster(cluster)) {
    uint32_t c = target;
    for (uint32_t steps = 0; steps < v.MaxCluster && c != RootDir() && ValidCluster(c); ++steps) {
      if (c == cluster) return EntryStatus::IntoItself;
      c = ParentOf(c);
    }
  }

  // The new name is free in the target directory, unless it is the entry itself.
  CurrentCluster = target;
  MakeShortName(newName, slot);
  if (LocateEntry(slot) && !(s.EntrySector == oldSector && s.EntryIndex == oldIndex)) return EntryStatus::Exists;
  if (!wide.empty()) {
    const std::string holder = FindLongKey(wide);
    if (!holder.empty()) {
      const int8_t other = AllocSlot();
      if (other < 0) return EntryStatus::Failed;
      MakeShortName(holder.c_str(), other);
      const bool same = LocateEntry(other) && SlotTable[other].EntrySector == oldSector &&
                        SlotTable[other].EntryIndex == oldIndex;
      ReleaseSlot(other);
      if (!same) return EntryStatus::Exists;
    }
  }
  s.LongName = wide;
  uint32_t start = 0;
  if (!FindFreeRun(static_cast<uint32_t>(LongEntryCount(wide)) + 1, start)) {
    FlushFatCache();
    return EntryStatus::NoRoom;
  }
  PlaceEntries(slot, start, entry);
  // The old entries go once the new ones are in place.
  for (uint8_t i = 0; i < oldLfnCount; ++i) MarkDeleted(oldLfnSector[i], oldLfnIndex[i]);
  MarkDeleted(oldSector, oldIndex);
  if (isDir && newParent && ValidCluster(cluster)) {
    // ".." names the new parent: 0 for the root directory, on FAT32 as well.
    const uint32_t sector = ClusterToSector(cluster);
    uint8_t dotdot[DirEntrySize];
    if (ReadDirEntry(sector, 1, dotdot) && dotdot[0] == '.' && dotdot[1] == '.') {
      const uint32_t parent = target == RootDir() ? 0 : target;
      Put16(dotdot + DIR_FstClusHI, parent >> 16);
      Put16(dotdot + DIR_FstClusLO, parent & 0xFFFF);
      WriteDirEntry(sector, 1, dotdot);
    }
  }
  FlushFatCache();
  return Synced(errorsBefore) ? EntryStatus::Done : EntryStatus::Failed;
}

}  // namespace murbeck::fat
