// Directory entries, 8.3 names, the current directory and the file slots.
#include <cstring>

#include "FatEngine.h"

namespace fat {

namespace {
constexpr uint8_t AttrLongName = 0x0F;
constexpr uint8_t AttrVolume = 0x08;

uint8_t Upper(uint8_t c) { return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 'a' + 'A') : c; }
uint32_t EntryCluster(const uint8_t* e) {
  return (static_cast<uint32_t>(e[20] | (e[21] << 8)) << 16) | static_cast<uint32_t>(e[26] | (e[27] << 8));
}
void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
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

bool FatEngine::FindEntry(int8_t slot) {
  FileSlot& s = SlotTable[slot];
  bool found = false;
  uint8_t lfnCount = 0;
  uint32_t lfnSector[MaxLongNameEntries];
  uint8_t lfnIndex[MaxLongNameEntries];
  ScanDirectory([&](uint32_t sector) {
    for (uint8_t k = 0; k < 16; ++k) {
      const uint8_t* e = SectorBuf + k * 32;
      if (e[0] == 0x00) return Scan::Stop;
      const uint8_t attr = e[11] & 0x3F;
      if (e[0] == 0xE5) {
        lfnCount = 0;
        continue;
      }
      if (attr == AttrLongName) {
        if (lfnCount < MaxLongNameEntries) {
          lfnSector[lfnCount] = sector;
          lfnIndex[lfnCount] = k;
          ++lfnCount;
        }
        continue;
      }
      if (attr & AttrVolume) {
        lfnCount = 0;
        continue;
      }
      if (std::memcmp(e, s.Name, 8) != 0 || std::memcmp(e + 8, s.Ext, 3) != 0) {
        lfnCount = 0;
        continue;
      }
      found = true;
      if (attr & AttrDirectory) {
        FatVolume.FirstDirCluster = DirClusterOf(EntryCluster(e));
      } else {
        s.EntrySector = sector;
        s.EntryIndex = k;
        s.FirstCluster = EntryCluster(e);
        s.Size = static_cast<uint32_t>(e[28] | (e[29] << 8) | (e[30] << 16)) | (static_cast<uint32_t>(e[31]) << 24);
        s.Attr = 0;
        s.LfnCount = lfnCount;
        std::memcpy(s.LfnSector, lfnSector, sizeof(uint32_t) * lfnCount);
        std::memcpy(s.LfnIndex, lfnIndex, lfnCount);
      }
      return Scan::Stop;
    }
    return Scan::Next;
  });
  return found;
}

bool FatEngine::FindFreeEntry(int8_t slot) {
  FileSlot& s = SlotTable[slot];
  return ScanDirectory([&](uint32_t sector) {
    for (uint8_t k = 0; k < 16; ++k) {
      const uint8_t first = SectorBuf[k * 32];
      if (first == 0x00 || first == 0xE5) {
        s.EntrySector = sector;
        s.EntryIndex = k;
        return Scan::Stop;
      }
    }
    return Scan::Next;
  });
}

bool FatEngine::CreateEntry(int8_t slot) {
  FileSlot& s = SlotTable[slot];
  FatVolumeRecord& v = FatVolume;
  if (v.FatType == 0) return false;
  if (!FindFreeEntry(slot)) {
    if (v.FatType != 32 && v.FirstDirCluster < 2) return false;
    // Grow the directory by one zeroed cluster after its last one.
    uint32_t last = DirClusterOf(v.FirstDirCluster);
    if (!ValidCluster(last)) return false;
    for (uint32_t steps = 0; steps < v.MaxCluster; ++steps) {
      const uint32_t next = GetFatEntry(last);
      if (!ValidCluster(next)) break;
      last = next;
    }
    const uint32_t added = AllocateCluster(last);
    if (added == NoCluster) return false;
    std::memset(SectorBuf, 0, sizeof SectorBuf);
    const uint32_t first = ClusterToSector(added);
    for (uint32_t i = 0; i < v.SecPerCluster; ++i) WriteSector(first + i, SectorBuf);
    s.EntrySector = first;
    s.EntryIndex = 0;
  }
  const uint32_t own = AllocateCluster(0);
  if (own == NoCluster) return false;
  s.FirstCluster = own;
  s.Size = 0;
  WriteEntry(slot);
  return true;
}

void FatEngine::WriteEntry(int8_t slot) {
  const FileSlot& s = SlotTable[slot];
  const std::time_t now = NowUtc ? NowUtc() : std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  const uint32_t time = static_cast<uint32_t>(utc.tm_hour * 2048 + utc.tm_min * 32);
  const int year = utc.tm_year + 1900 < 1980 ? 1980 : utc.tm_year + 1900;
  const uint32_t date = static_cast<uint32_t>((year - 1980) * 512 + (utc.tm_mon + 1) * 32 + utc.tm_mday);

  ReadSector(s.EntrySector, SectorBuf);
  uint8_t* e = SectorBuf + s.EntryIndex * 32;
  std::memcpy(e, s.Name, 8);
  std::memcpy(e + 8, s.Ext, 3);
  e[11] = s.Attr;
  e[12] = 0;
  e[13] = 0;
  Put16(e + 14, time);
  Put16(e + 16, date);
  Put16(e + 18, date);
  Put16(e + 20, s.FirstCluster >> 16);
  Put16(e + 22, time);
  Put16(e + 24, date);
  Put16(e + 26, s.FirstCluster & 0xFFFF);
  Put16(e + 28, s.Size);
  Put16(e + 30, s.Size >> 16);
  WriteSector(s.EntrySector, SectorBuf);
}

bool FatEngine::FatChdir(const char* text) {
  ForgetImageCache();
  const int8_t slot = AllocSlot();
  if (slot < 0) return false;
  bool result;
  if (text[0] == '/') {
    FatVolume.FirstDirCluster = FatVolume.FatType == 32 ? FatVolume.RootCluster : 0;
    result = true;
  } else {
    MakeShortName(text, slot);
    result = FindEntry(slot);
  }
  ReleaseSlot(slot);
  return result;
}

}  // namespace fat
