// Directory entries, 8.3 names, the current directory and the file slots.
#include <algorithm>
#include <cstring>
#include <string>

#include "explorer/fat/Clock.h"
#include "explorer/fat/FatEngine.h"
#include "common/FatLayout.h"
#include "explorer/fat/LongName.h"

namespace murbeck::fat {

using namespace common::fat;

namespace {
constexpr uint8_t AttrVolume = 0x08;

uint8_t Upper(uint8_t c) { return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 'a' + 'A') : c; }
}  // namespace

uint32_t FatEngine::DirClusterOf(uint32_t cluster) const {
  if (FatVolume.FatType == 32 && cluster < 2) return FatVolume.RootCluster;
  return cluster;
}

bool FatEngine::SlotInUse(int8_t slot) const {
  return slot >= 0 && slot < SlotCount && SlotTable[slot].Mode != ModeFree && FatVolume.FatType != 0;
}

int8_t FatEngine::AllocSlot() {
  for (int8_t i = 0; i < SlotCount; ++i) {
    FileSlot& s = SlotTable[i];
    if (s.Mode != ModeFree) continue;
    s.Mode = ModeClaimed;
    s.EntryIndex = 0;
    s.CurSector = s.ClusterSector = s.EntrySector = 0;
    s.Size = s.Position = 0;
    s.Attr = 0;
    s.ClusterBase = s.FirstCluster = s.CurCluster = 0;
    s.LfnCount = 0;
    s.EntryAttr = 0;
    s.LongName.clear();
    return i;
  }
  return -1;
}

void FatEngine::MakeShortName(const char* text, int8_t slot) {
  FileSlot& s = SlotTable[slot];
  std::memset(s.Name, ' ', sizeof s.Name);
  std::memset(s.Ext, ' ', sizeof s.Ext);
  const auto* t = reinterpret_cast<const uint8_t*>(text);
  if (t[0] == '.' && t[1] == 0) {
    s.Name[0] = '.';
    return;
  }
  if (t[0] == '.' && t[1] == '.') {
    s.Name[0] = s.Name[1] = '.';
    return;
  }
  size_t i = 0;
  size_t n = 0;
  while (t[i] != 0 && t[i] != '.' && n < 8) s.Name[n++] = Upper(t[i++]);
  if (t[i] == '.') {
    ++i;
    for (size_t e = 0; e < 3 && t[i] != 0; ++e) s.Ext[e] = Upper(t[i++]);
  }
  // A first byte of 0xE5 marks a deleted entry; the name keeps it as 0x05.
  if (s.Name[0] == 0xE5) s.Name[0] = 0x05;
}

namespace {
enum class Kind { End, Deleted, LongName, Volume, Regular };
Kind KindOf(const uint8_t* e) {
  if (e[0] == 0x00) return Kind::End;
  if (e[0] == 0xE5) return Kind::Deleted;
  const uint8_t attr = e[DIR_Attr] & 0x3F;
  if (attr == AttrLongName) return Kind::LongName;
  if (attr & AttrVolume) return Kind::Volume;
  return Kind::Regular;
}
std::string NameKey(const uint8_t* e) { return std::string(reinterpret_cast<const char*>(e), 11); }
}  // namespace

uint32_t FatEngine::CurrentDirKey() const {
  const FatVolumeRecord& v = FatVolume;
  if (v.FatType != 32 && CurrentCluster < 2) return 0;
  return DirClusterOf(CurrentCluster);
}

// The sectors of the current directory in scan order: the fixed root area,
// or the chain from its first cluster. A chain on a damaged image may loop or
// run into free or invalid clusters: it ends there, and after as many steps
// as the volume has clusters. A loop is noticed soon after it closes (a
// cluster met again is compared with one kept at doubling distances).
FatEngine::DirIndexRecord& FatEngine::CurrentDirIndex() {
  const uint32_t key = CurrentDirKey();
  for (const auto& d : DirIndexes)
    if (d->Key == key) return *d;
  if (DirIndexes.size() >= kMaxDirIndexes) DirIndexes.clear();
  auto index = std::make_unique<DirIndexRecord>();
  DirIndexRecord& d = *index;
  d.Key = key;
  d.Generation = ++DirGeneration;
  const FatVolumeRecord& v = FatVolume;
  if (key == 0) {
    for (uint32_t i = 0; i < v.RootDirSectors; ++i) d.Sectors.push_back(v.FirstRootSector + i);
  } else {
    uint32_t cluster = key;
    uint32_t kept = cluster, distance = 0, limit = 1;
    for (uint32_t steps = 0; ValidCluster(cluster) && steps < v.MaxCluster; ++steps) {
      const uint32_t first = ClusterToSector(cluster);
      for (uint32_t i = 0; i < v.SecPerCluster; ++i) d.Sectors.push_back(first + i);
      cluster = GetFatEntry(cluster);
      if (cluster == kept) break;
      if (++distance == limit) {
        kept = cluster;
        limit *= 2;
        distance = 0;
      }
    }
  }
  d.SectorPos.reserve(d.Sectors.size());
  for (uint32_t i = 0; i < d.Sectors.size(); ++i)
    if (!d.SectorPos.emplace(d.Sectors[i], i).second) d.RepeatedSectors = true;
  DirIndexes.push_back(std::move(index));
  return d;
}

// Indexes the entries from `from` on, up to the entry that ends the directory.
void FatEngine::ContinueNames(DirIndexRecord& d, uint32_t from, uint32_t runStart) {
  const uint32_t total = static_cast<uint32_t>(d.Sectors.size()) * 16;
  uint32_t o = from;
  uint8_t buf[512];  // SectorBuf may hold a sector being written
  while (o < total) {
    ReadSector(d.Sectors[o / 16], buf);
    for (uint32_t k = o % 16; k < 16; ++k, ++o) {
      const uint8_t* e = buf + k * 32;
      switch (KindOf(e)) {
        case Kind::End:
          d.EndOrdinal = o;
          d.TailRunStart = runStart;
          return;
        case Kind::LongName:
          if (runStart == kNoRun) runStart = o;
          break;
        case Kind::Regular:
          if (!d.Names.emplace(NameKey(e), NameRef{o, runStart == kNoRun ? o : runStart}).second) {
            d.Duplicates = true;
          } else if (runStart != kNoRun) {
            IndexLongName(d, NameKey(e), RunLongName(d, runStart, o, e));
          }
          runStart = kNoRun;
          break;
        default:
          runStart = kNoRun;
          break;
      }
    }
  }
  d.EndOrdinal = total;
  d.TailRunStart = runStart;
}

void FatEngine::BuildNames(DirIndexRecord& d) {
  d.Names.clear();
  // Room for every entry the directory's sectors can hold: no rehashing as it fills.
  d.Names.reserve(std::min<size_t>(d.Sectors.size() * 16, 1u << 20));
  d.Duplicates = false;
  d.LongOf.clear();
  d.ByLong.clear();
  d.ByFolded.clear();
  d.LongDuplicates = false;
  ContinueNames(d, 0, kNoRun);
  d.NamesBuilt = true;
}

// The first long-name entry of the run that ends just before `ordinal`.
uint32_t FatEngine::RunStartBefore(DirIndexRecord& d, uint32_t ordinal) {
  uint8_t sector[512];
  uint32_t start = ordinal;
  while (start > 0) {
    ReadSector(d.Sectors[(start - 1) / 16], sector);
    if (KindOf(sector + ((start - 1) % 16) * 32) != Kind::LongName) break;
    --start;
  }
  return start;
}

std::u16string FatEngine::RunLongName(DirIndexRecord& d, uint32_t runStart, uint32_t ordinal, const uint8_t* alias) {
  if (runStart >= ordinal) return {};
  runStart = std::max(runStart, ordinal > MaxLongNameEntries ? ordinal - MaxLongNameEntries : 0);
  std::vector<RawEntry> run;
  uint8_t sector[512];
  uint32_t loaded = kNoRun;
  for (uint32_t o = runStart; o < ordinal; ++o) {
    if (o / 16 != loaded) {
      loaded = o / 16;
      ReadSector(d.Sectors[loaded], sector);
    }
    RawEntry e;
    std::memcpy(e.data(), sector + (o % 16) * 32, 32);
    run.push_back(e);
  }
  // A run holds one name: the part marked last starts it, as the listing reads it.
  size_t from = 0;
  for (size_t i = 0; i < run.size(); ++i)
    if (run[i][LDIR_Ord] & LongLastMark) from = i;
  run.erase(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(from));
  std::u16string name;
  if (!UnpackLongName(run, alias, name)) name.clear();
  return name;
}

void FatEngine::IndexLongName(DirIndexRecord& d, const std::string& key, const std::u16string& name) {
  if (name.empty()) return;
  d.LongOf[key] = name;
  if (!d.ByLong.emplace(name, key).second) d.LongDuplicates = true;
  if (!d.ByFolded.emplace(FoldCase(name), key).second) d.LongDuplicates = true;
}

void FatEngine::UnindexLongName(DirIndexRecord& d, const std::string& key) {
  const auto it = d.LongOf.find(key);
  if (it == d.LongOf.end()) return;
  const auto exact = d.ByLong.find(it->second);
  if (exact != d.ByLong.end() && exact->second == key) d.ByLong.erase(exact);
  const auto folded = d.ByFolded.find(FoldCase(it->second));
  if (folded != d.ByFolded.end() && folded->second == key) d.ByFolded.erase(folded);
  d.LongOf.erase(it);
  // Another entry holding the same name is found again by indexing anew.
  if (d.LongDuplicates) d.NamesBuilt = false;
}

bool FatEngine::ReadDirEntry(uint32_t sector, uint8_t index, uint8_t* entry) {
  const uint8_t* data = SectorView(sector);
  if (data == nullptr) return false;
  std::memcpy(entry, data + index * DirEntrySize, DirEntrySize);
  return true;
}

void FatEngine::WriteDirEntry(uint32_t sector, uint8_t index, const uint8_t* entry) {
  uint8_t was[DirEntrySize];
  if (!ReadDirEntry(sector, index, was)) return;  // the sector's other entries are not guessed at
  if (std::memcmp(was, entry, DirEntrySize) == 0) return;
  NoteEntryChange(sector, index, was, entry);
  // Taken again: keeping the indexes may have read other sectors.
  uint8_t* data = SectorView(sector);
  if (data == nullptr) return;
  std::memcpy(data + index * DirEntrySize, entry, DirEntrySize);
  SectorChanged(sector);
}

void FatEngine::NoteEntryChange(uint32_t sector, uint8_t index, const uint8_t* oe, const uint8_t* ne) {
  for (size_t i = 0; i < DirIndexes.size(); ++i) {
    DirIndexRecord& d = *DirIndexes[i];
    const auto at = d.SectorPos.find(sector);
    if (at == d.SectorPos.end()) continue;
    if (d.RepeatedSectors) {
      DirIndexes.erase(DirIndexes.begin() + static_cast<std::ptrdiff_t>(i--));
      continue;
    }
    const uint32_t o = at->second * 16 + index;
    if (ne[0] == 0x00 || ne[0] == 0xE5) d.FreeHint = std::min(d.FreeHint, o);
    if (!d.NamesBuilt) continue;
    const Kind was = KindOf(oe), now = KindOf(ne);
    bool handled = true;
    if (o > d.EndOrdinal) {
      // Entries after the end are not indexed.
    } else if (o == d.EndOrdinal) {
      if (now == Kind::Regular) {
        // The directory grows by this entry, and goes on to the next end mark.
        auto [it, added] = d.Names.emplace(NameKey(ne), NameRef{o, d.TailRunStart == kNoRun ? o : d.TailRunStart});
        if (!added) {
          d.Duplicates = true;
        } else if (d.TailRunStart != kNoRun) {
          IndexLongName(d, NameKey(ne), RunLongName(d, d.TailRunStart, o, ne));
        }
        ContinueNames(d, o + 1, kNoRun);
      } else if (now == Kind::LongName) {
        // A long-name entry in front of an entry still to come.
        ContinueNames(d, o + 1, d.TailRunStart == kNoRun ? o : d.TailRunStart);
      } else if (now != Kind::End) {
        handled = false;
      }
    } else if (was == Kind::Regular && now == Kind::Regular && std::memcmp(oe, ne, 11) == 0) {
      // The same entry written again.
    } else if (was == Kind::Regular && now == Kind::Deleted && !d.Duplicates) {
      const auto it = d.Names.find(NameKey(oe));
      if (it != d.Names.end() && it->second.Ordinal == o) {
        d.Names.erase(it);
        UnindexLongName(d, NameKey(oe));
      }
    } else if (was == Kind::Deleted && now == Kind::Regular) {
      const NameRef ref{o, RunStartBefore(d, o)};
      auto [it, added] = d.Names.emplace(NameKey(ne), ref);
      if (!added) {
        d.Duplicates = true;
        if (it->second.Ordinal > o) {
          it->second = ref;
          handled = false;  // its long name is indexed anew
        }
      } else {
        IndexLongName(d, NameKey(ne), RunLongName(d, ref.LfnStart, o, ne));
      }
    } else if (was == Kind::Deleted && now == Kind::LongName) {
      // Part of a long name written into free entries: it concerns the index
      // only when an entry already follows it.
      if (o + 1 == d.EndOrdinal) {
        d.TailRunStart = RunStartBefore(d, o);
      } else {
        uint8_t next[512];
        ReadSector(d.Sectors[(o + 1) / 16], next);
        if (KindOf(next + ((o + 1) % 16) * 32) != Kind::Deleted) handled = false;
      }
    } else if (was == Kind::LongName && now == Kind::Deleted) {
      // The run this long-name entry belonged to now starts after it.
      uint32_t owner = o + 1;
      uint8_t buf[512];
      while (owner < d.EndOrdinal) {
        ReadSector(d.Sectors[owner / 16], buf);
        if (KindOf(buf + (owner % 16) * 32) != Kind::LongName) break;
        ++owner;
      }
      if (owner >= d.EndOrdinal) {
        if (d.TailRunStart != kNoRun && d.TailRunStart <= o) d.TailRunStart = o + 1 < d.EndOrdinal ? o + 1 : kNoRun;
      } else if (KindOf(buf + (owner % 16) * 32) == Kind::Regular) {
        const auto it = d.Names.find(NameKey(buf + (owner % 16) * 32));
        if (it != d.Names.end() && it->second.Ordinal == owner && it->second.LfnStart <= o) {
          it->second.LfnStart = o + 1;
          UnindexLongName(d, std::string(it->first.Bytes, sizeof it->first.Bytes));  // its long name is broken
        }
      }
    } else {
      handled = false;
    }
    if (!handled) d.NamesBuilt = false;  // indexed again at the next search
  }
}

void FatEngine::DropDirIndexesOfCluster(uint32_t cluster) {
  if (DirIndexes.empty() || !ValidCluster(cluster)) return;
  const uint32_t sector = ClusterToSector(cluster);
  for (size_t i = 0; i < DirIndexes.size(); ++i) {
    if (DirIndexes[i]->Key != 0 && DirIndexes[i]->SectorPos.count(sector))
      DirIndexes.erase(DirIndexes.begin() + static_cast<std::ptrdiff_t>(i--));
  }
}

bool FatEngine::FindEntry(int8_t slot) { return FindEntryAt(slot, true); }
bool FatEngine::LocateEntry(int8_t slot) { return FindEntryAt(slot, false); }

bool FatEngine::FindEntryAt(int8_t slot, bool enterDirectory) {
  FileSlot& s = SlotTable[slot];
  if (FatVolume.FatType == 0) return false;
  DirIndexRecord& d = CurrentDirIndex();
  if (!d.NamesBuilt) BuildNames(d);
  std::string key(reinterpret_cast<const char*>(s.Name), 8);
  key.append(reinterpret_cast<const char*>(s.Ext), 3);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto it = d.Names.find(key);
    if (it == d.Names.end()) return false;
    const NameRef ref = it->second;
    const uint32_t sector = d.Sectors[ref.Ordinal / 16];
    ReadSector(sector, SectorBuf);
    const uint8_t* e = SectorBuf + (ref.Ordinal % 16) * 32;
    if (KindOf(e) != Kind::Regular || std::memcmp(e, key.data(), 11) != 0) {
      BuildNames(d);  // the index no longer matches the directory
      continue;
    }
    if (((e[DIR_Attr] & 0x3F) & AttrDirectory) && enterDirectory) {
      CurrentCluster = DirClusterOf(EntryCluster(e));
    } else {
      s.EntryAttr = e[DIR_Attr];
      s.EntrySector = sector;
      s.EntryIndex = static_cast<uint8_t>(ref.Ordinal % 16);
      s.FirstCluster = EntryCluster(e);
      s.Size = Le32(e + DIR_FileSize);
      s.Attr = 0;
      s.LfnCount = 0;
      for (uint32_t o = ref.LfnStart; o < ref.Ordinal && s.LfnCount < MaxLongNameEntries; ++o) {
        s.LfnSector[s.LfnCount] = d.Sectors[o / 16];
        s.LfnIndex[s.LfnCount] = static_cast<uint8_t>(o % 16);
        ++s.LfnCount;
      }
    }
    return true;
  }
  return false;
}

bool FatEngine::FindFreeEntry(int8_t slot) {
  FileSlot& s = SlotTable[slot];
  if (FatVolume.FatType == 0) return false;
  DirIndexRecord& d = CurrentDirIndex();
  const uint32_t total = static_cast<uint32_t>(d.Sectors.size()) * 16;
  uint32_t o = d.FreeHint;
  while (o < total) {
    ReadSector(d.Sectors[o / 16], SectorBuf);
    for (uint32_t k = o % 16; k < 16; ++k, ++o) {
      const uint8_t first = SectorBuf[k * 32];
      if (first == 0x00 || first == 0xE5) {
        s.EntrySector = d.Sectors[o / 16];
        s.EntryIndex = static_cast<uint8_t>(k);
        d.FreeHint = o;
        return true;
      }
    }
  }
  d.FreeHint = total;
  return false;
}

// Grows the current directory (a chain) by one zeroed cluster after its last one.
bool FatEngine::GrowDirectory() {
  FatVolumeRecord& v = FatVolume;
  if (v.FatType != 32 && CurrentCluster < 2) return false;  // the fixed root area
  uint32_t last = DirClusterOf(CurrentCluster);
  if (!ValidCluster(last)) return false;
  for (uint32_t steps = 0; steps < v.MaxCluster; ++steps) {
    const uint32_t next = GetFatEntry(last);
    if (!ValidCluster(next)) break;
    last = next;
  }
  // The directory's index is set aside while its chain changes, and takes
  // the new cluster's sectors afterwards instead of being built again: a
  // directory that grows a cluster at a time would otherwise be scanned
  // whole at every growth.
  std::unique_ptr<DirIndexRecord> grown;
  const uint32_t key = CurrentDirKey();
  for (size_t i = 0; i < DirIndexes.size(); ++i) {
    if (DirIndexes[i]->Key != key) continue;
    grown = std::move(DirIndexes[i]);
    DirIndexes.erase(DirIndexes.begin() + static_cast<std::ptrdiff_t>(i));
    break;
  }
  const uint32_t added = AllocateCluster(last);
  if (added == NoCluster) {
    if (grown) DirIndexes.push_back(std::move(grown));  // the chain is as it was
    return false;
  }
  std::memset(SectorBuf, 0, sizeof SectorBuf);
  const uint32_t first = ClusterToSector(added);
  for (uint32_t i = 0; i < v.SecPerCluster; ++i) WriteSector(first + i, SectorBuf);
  if (grown && !grown->RepeatedSectors && grown->Sectors.size() < 0x7FFFFFFu && grown->SectorPos.count(first) == 0) {
    for (uint32_t i = 0; i < v.SecPerCluster; ++i) {
      grown->SectorPos.emplace(first + i, static_cast<uint32_t>(grown->Sectors.size()));
      grown->Sectors.push_back(first + i);
    }
    // The end mark stays where it was: at the old last entry's successor,
    // which is the new cluster's first (zeroed) entry, when there was none.
    grown->Generation = ++DirGeneration;
    DirIndexes.push_back(std::move(grown));
  }
  return true;
}

// A run of `count` free entries in the directory as it stands (from the end
// mark on, every entry counts as free); its first entry in `start`.
bool FatEngine::FreeRunIn(DirIndexRecord& d, uint32_t count, uint32_t& start) {
  const uint32_t total = static_cast<uint32_t>(d.Sectors.size()) * 16;
  uint32_t run = 0;
  uint8_t buf[512];
  for (uint32_t o = d.FreeHint; o < total; ++o) {
    if (o == d.FreeHint || o % 16 == 0) ReadSector(d.Sectors[o / 16], buf);
    const uint8_t first = buf[(o % 16) * 32];
    if (first == 0x00) {
      // The end of the directory: every entry from here on is free.
      start = o - run;
      return total - start >= count;
    }
    run = first == 0xE5 ? run + 1 : 0;
    if (run == count) {
      start = o + 1 - count;
      return true;
    }
  }
  return false;
}

bool FatEngine::MustGrowFor(uint32_t count) {
  if (FatVolume.FatType == 0 || CurrentDirKey() == 0) return false;  // nothing mounted, or the fixed root
  uint32_t start = 0;
  return !FreeRunIn(CurrentDirIndex(), count, start);
}

bool FatEngine::HasRoomFor(uint32_t count) {
  if (FatVolume.FatType == 0) return false;
  uint32_t start = 0;
  return FreeRunIn(CurrentDirIndex(), count, start);
}

bool FatEngine::FindFreeRun(uint32_t count, uint32_t& start) {
  // A long name with its 8.3 entry takes at most 21 entries: a chain grows
  // by as many clusters as that may need, and no more.
  for (int grown = 0; grown <= MaxLongNameEntries + 1; ++grown) {
    if (FreeRunIn(CurrentDirIndex(), count, start)) return true;
    if (!GrowDirectory()) return false;
  }
  return false;
}

void FatEngine::PlaceEntries(int8_t slot, uint32_t start, const uint8_t* entry) {
  FileSlot& s = SlotTable[slot];
  uint8_t name11[11];
  std::memcpy(name11, s.Name, 8);
  std::memcpy(name11 + 8, s.Ext, 3);
  const std::vector<RawEntry> run = s.LongName.empty() ? std::vector<RawEntry>() : PackLongName(s.LongName, ShortNameChecksum(name11));
  std::vector<uint32_t> sectors;  // the index may be dropped while the entries are written
  {
    const DirIndexRecord& d = CurrentDirIndex();
    for (uint32_t o = start; o <= start + run.size(); ++o) sectors.push_back(d.Sectors[o / 16]);
  }
  s.LfnCount = 0;
  // One entry at a time, so that the name index follows each.
  for (uint32_t i = 0; i <= run.size(); ++i) {
    const uint32_t sector = sectors[i];
    const auto index = static_cast<uint8_t>((start + i) % 16);
    if (i < run.size()) {
      WriteDirEntry(sector, index, run[i].data());
      s.LfnSector[s.LfnCount] = sector;
      s.LfnIndex[s.LfnCount] = index;
      ++s.LfnCount;
    } else {
      uint8_t e[DirEntrySize];
      std::memcpy(e, entry, DirEntrySize);
      std::memcpy(e + DIR_Name, name11, 11);
      WriteDirEntry(sector, index, e);
      s.EntrySector = sector;
      s.EntryIndex = index;
    }
  }
}

void FatEngine::MarkDeleted(uint32_t sector, uint8_t index) {
  uint8_t e[DirEntrySize];
  if (!ReadDirEntry(sector, index, e)) return;
  e[DIR_Name] = 0xE5;
  WriteDirEntry(sector, index, e);
}

bool FatEngine::CreateEntry(int8_t slot) {
  FileSlot& s = SlotTable[slot];
  FatVolumeRecord& v = FatVolume;
  if (v.FatType == 0) return false;
  if (!s.LongName.empty()) {
    // The long-name entries and the 8.3 entry stand together: the first
    // run of free entries long enough takes them.
    uint32_t start = 0;
    if (!FindFreeRun(static_cast<uint32_t>(LongEntryCount(s.LongName)) + 1, start)) return false;
    const uint32_t own = AllocateCluster(0);
    if (own == NoCluster) return false;
    uint8_t entry[32] = {};
    PlaceEntries(slot, start, entry);
    s.FirstCluster = own;
    s.Size = 0;
    WriteEntry(slot);
    return true;
  }
  if (!FindFreeEntry(slot)) {
    if (!GrowDirectory()) return false;
    // The new entry is the first of the new cluster.
    if (!FindFreeEntry(slot)) return false;
  }
  const uint32_t own = AllocateCluster(0);
  if (own == NoCluster) return false;
  s.FirstCluster = own;
  s.Size = 0;
  WriteEntry(slot);
  return true;
}

void FatEngine::DosStamp(std::time_t now, uint32_t& time, uint32_t& date) {
  if (now != StampSecond) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    StampTime = static_cast<uint32_t>(utc.tm_hour * 2048 + utc.tm_min * 32);
    const int year = utc.tm_year + 1900 < 1980 ? 1980 : utc.tm_year + 1900;
    StampDate = static_cast<uint32_t>((year - 1980) * 512 + (utc.tm_mon + 1) * 32 + utc.tm_mday);
    StampSecond = now;
  }
  time = StampTime;
  date = StampDate;
}

void FatEngine::WriteEntry(int8_t slot) {
  const FileSlot& s = SlotTable[slot];
  uint32_t time = 0, date = 0;
  DosStamp(NowUtc ? NowUtc() : StampNow(), time, date);

  uint8_t e[DirEntrySize];
  if (!ReadDirEntry(s.EntrySector, s.EntryIndex, e)) return;
  std::memcpy(e + DIR_Name, s.Name, 8);
  std::memcpy(e + DIR_Ext, s.Ext, 3);
  e[DIR_Attr] = s.Attr;
  e[DIR_NTRes] = 0;
  e[DIR_CrtTimeTenth] = 0;
  Put16(e + DIR_CrtTime, time);
  Put16(e + DIR_CrtDate, date);
  Put16(e + DIR_LstAccDate, date);
  Put16(e + DIR_FstClusHI, s.FirstCluster >> 16);
  Put16(e + DIR_WrtTime, time);
  Put16(e + DIR_WrtDate, date);
  Put16(e + DIR_FstClusLO, s.FirstCluster & 0xFFFF);
  Put32(e + DIR_FileSize, s.Size);
  WriteDirEntry(s.EntrySector, s.EntryIndex, e);
}

std::string FatEngine::KeyText(const std::string& key) const {
  std::string name = key.substr(0, 8), ext = key.substr(8, 3);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  while (!ext.empty() && ext.back() == ' ') ext.pop_back();
  if (!name.empty() && static_cast<uint8_t>(name[0]) == 0x05) name[0] = static_cast<char>(0xE5);
  return ext.empty() ? name : name + "." + ext;
}

std::string FatEngine::ShortNameOfLong(const std::string& utf8) {
  if (FatVolume.FatType == 0) return {};
  ForgetImageCache();
  {
    // A directory without long names answers at once.
    DirIndexRecord& d = CurrentDirIndex();
    if (!d.NamesBuilt) BuildNames(d);
    if (d.ByLong.empty() && d.ByFolded.empty()) return {};
  }
  std::u16string wanted;
  if (!Utf8ToUtf16(utf8, wanted) || wanted.empty()) return {};
  return FindLongKey(wanted);
}

std::string FatEngine::FindLongKey(const std::u16string& wanted) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    DirIndexRecord& d = CurrentDirIndex();
    if (!d.NamesBuilt) BuildNames(d);
    const auto exact = d.ByLong.find(wanted);
    const auto folded = exact != d.ByLong.end() ? d.ByFolded.end() : d.ByFolded.find(FoldCase(wanted));
    if (exact == d.ByLong.end() && folded == d.ByFolded.end()) return {};
    const std::string key = exact != d.ByLong.end() ? exact->second : folded->second;
    // The entry as it stands on the image still holds that long name.
    const auto ref = d.Names.find(key);
    if (ref != d.Names.end()) {
      uint8_t sector[512];
      ReadSector(d.Sectors[ref->second.Ordinal / 16], sector);
      const uint8_t* e = sector + (ref->second.Ordinal % 16) * 32;
      if (KindOf(e) == Kind::Regular && std::memcmp(e, key.data(), 11) == 0) {
        const std::u16string held = RunLongName(d, ref->second.LfnStart, ref->second.Ordinal, e);
        if (!held.empty() && (held == wanted || FoldCase(held) == FoldCase(wanted))) return KeyText(key);
      }
    }
    BuildNames(d);
  }
  return {};
}

std::string FatEngine::LongNameOf(const char* shortName) {
  if (FatVolume.FatType == 0) return {};
  const int8_t slot = AllocSlot();
  if (slot < 0) return {};
  ForgetImageCache();
  MakeShortName(shortName, slot);
  std::string result;
  if (LocateEntry(slot)) result = LocatedLongName(slot);
  ReleaseSlot(slot);
  return result;
}

std::string FatEngine::LocatedLongName(int8_t slot) {
  const FileSlot& s = SlotTable[slot];
  if (s.LfnCount == 0) return {};
  DirIndexRecord& d = CurrentDirIndex();
  std::string key(reinterpret_cast<const char*>(s.Name), 8);
  key.append(reinterpret_cast<const char*>(s.Ext), 3);
  const auto ref = d.Names.find(key);
  if (ref == d.Names.end()) return {};
  ReadSector(s.EntrySector, SectorBuf);
  return Utf16ToUtf8(RunLongName(d, ref->second.LfnStart, ref->second.Ordinal, SectorBuf + s.EntryIndex * 32));
}

uint32_t FatEngine::ParentOf(uint32_t dir) {
  const uint32_t root = RootDir();
  if (dir == root || !ValidCluster(dir)) return root;
  uint8_t sector[512];
  ReadSector(ClusterToSector(dir), sector);
  const uint8_t* dotdot = sector + 32;
  if (dotdot[0] != '.' || dotdot[1] != '.') return root;
  const uint32_t parent = DirClusterOf(EntryCluster(dotdot));
  return parent < 2 ? root : parent;
}

bool FatEngine::FatChdir(const char* text) {
  ForgetImageCache();
  const int8_t slot = AllocSlot();
  if (slot < 0) return false;
  bool result;
  if (text[0] == '/') {
    CurrentCluster = FatVolume.FatType == 32 ? FatVolume.RootCluster : 0;
    result = true;
  } else {
    MakeShortName(text, slot);
    result = LocateEntry(slot);
    const FileSlot& s = SlotTable[slot];
    if (result && (s.EntryAttr & AttrDirectory)) CurrentCluster = DirClusterOf(s.FirstCluster);
  }
  ReleaseSlot(slot);
  return result;
}

}  // namespace murbeck::fat
