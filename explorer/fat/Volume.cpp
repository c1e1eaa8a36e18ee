// The volume as a whole (free space, label) and changes of one entry in
// place (attributes, time stamp).
#include <cstring>
#include <string>

#include "explorer/fat/Clock.h"
#include "explorer/fat/FatEngine.h"
#include "common/FatLayout.h"

namespace murbeck::fat {

using namespace common::fat;

namespace {

// Marks a label entry. It is also one of the four bits set in the long-name attribute.
constexpr uint8_t AttrVolumeId = 0x08;
constexpr uint8_t AttrLongNameMask = 0x0F;
// The bits a user sets: read-only, hidden, system, archive.
constexpr uint8_t AttrUserBits = 0x01 | 0x02 | 0x04 | 0x20;
// Extended boot signature: the serial number, label and type string follow it.
constexpr uint8_t ExtendedBootSignature = 0x29;
// Eleven bytes, space-padded. This is written to the boot sectors when the label is removed.
constexpr char NoLabel[] = "NO NAME    ";

// The end-of-directory marker, deleted entries and long-name entries are excluded before the
// volume-ID bit is tested, because the long-name attribute 0x0F also has that bit set.
bool IsLabelEntry(const uint8_t* e) {
  return e[0] != 0x00 && e[0] != 0xE5 && (e[DIR_Attr] & 0x3F) != AttrLongNameMask && (e[DIR_Attr] & AttrVolumeId);
}

// Strips trailing spaces and NUL bytes only.
std::string Trimmed(const char* bytes, size_t size) {
  std::string text(bytes, size);
  while (!text.empty() && (text.back() == ' ' || text.back() == 0)) text.pop_back();
  return text;
}

}  // namespace

// Counts each cluster number from 2 up to, but not including, MaxCluster whose FAT entry reads 0.
// The cache is forgotten first so that the FAT is read as it stands in the image.
uint32_t FatEngine::FreeClusterCount() {
  if (FatVolume.FatType == 0) return 0;
  ForgetImageCache();
  uint32_t free = 0;
  for (uint32_t c = 2; c < FatVolume.MaxCluster; ++c)
    if (GetFatEntry(c) == 0) ++free;
  return free;
}

// An empty label is accepted and means no label. Bytes of 0x80 and above pass. A leading space
// does not.
bool FatEngine::IsValidLabel(const std::string& label) {
  if (label.size() > 11) return false;
  for (const char ch : label) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || std::strchr("\"*+,./:;<=>?[\\]|", c) != nullptr) return false;
  }
  return label.empty() || label[0] != ' ';
}

// The root directory's label entry comes first. If there is none, the label is taken from the
// mounted boot sector, and "NO NAME" is reported as empty.
std::string FatEngine::VolumeLabel() {
  if (FatVolume.FatType == 0) return {};
  ForgetImageCache();
  const KeepCurrentDir keep(*this);
  // keep restores the previous current directory when it leaves scope.
  CurrentCluster = RootDir();
  const DirIndexRecord& d = CurrentDirIndex();
  uint8_t sector[512];
  for (uint32_t o = 0; o < d.Sectors.size() * 16; ++o) {
    // ReadSector returns true when the sector could not be read, and the scan stops there.
    if (o % 16 == 0 && ReadSector(d.Sectors[o / 16], sector)) break;
    const uint8_t* e = sector + (o % 16) * DirEntrySize;
    if (e[0] == 0x00) break;
    if (IsLabelEntry(e)) return Trimmed(reinterpret_cast<const char*>(e), 11);
  }
  const std::string boot = Trimmed(MountLayout.BS_VolLab, sizeof MountLayout.BS_VolLab);
  return boot == "NO NAME" ? std::string() : boot;
}

EntryStatus FatEngine::FatSetLabel(const std::string& text) {
  if (FatVolume.FatType == 0) return EntryStatus::Failed;
  if (!IsValidLabel(text)) return EntryStatus::BadName;
  ForgetImageCache();
  const uint32_t errorsBefore = IoErrors;
  char label[11];
  std::memset(label, ' ', sizeof label);
  // Only ASCII a to z are upper-cased. Other bytes are copied unchanged into the space-padded
  // field.
  for (size_t i = 0; i < text.size(); ++i)
    label[i] = (text[i] >= 'a' && text[i] <= 'z') ? static_cast<char>(text[i] - 'a' + 'A') : text[i];

  {
    // The root's label entry: changed, removed or made.
    const KeepCurrentDir keep(*this);
    CurrentCluster = RootDir();
    DirIndexRecord& d = CurrentDirIndex();
    uint32_t found = kNoRun, end = static_cast<uint32_t>(d.Sectors.size()) * 16;
    uint8_t sector[512];
    for (uint32_t o = 0; o < end; ++o) {
      if (o % 16 == 0 && ReadSector(d.Sectors[o / 16], sector)) return EntryStatus::Failed;
      const uint8_t* e = sector + (o % 16) * DirEntrySize;
      if (e[0] == 0x00) break;
      if (IsLabelEntry(e)) {
        found = o;
        break;
      }
    }
    uint8_t e[DirEntrySize] = {};
    if (found != kNoRun) {
      const uint32_t at = d.Sectors[found / 16];
      const auto index = static_cast<uint8_t>(found % 16);
      if (!ReadDirEntry(at, index, e)) return EntryStatus::Failed;
      // Clearing the label marks the existing entry as deleted.
      if (text.empty()) {
        e[DIR_Name] = 0xE5;
      } else {
        std::memcpy(e + DIR_Name, label, sizeof label);
      }
      WriteDirEntry(at, index, e);
    } else if (!text.empty()) {
      uint32_t start = 0;
      if (!FindFreeRun(1, start)) {
        FlushFatCache();
        return EntryStatus::NoRoom;
      }
      // The directory index is fetched again after FindFreeRun, and start is addressed through
      // these sectors rather than d's.
      const DirIndexRecord& grown = CurrentDirIndex();
      std::memcpy(e + DIR_Name, label, sizeof label);
      e[DIR_Attr] = AttrVolumeId;
      uint32_t time = 0, date = 0;
      // NowUtc is used when set, otherwise StampNow.
      DosStamp(NowUtc ? NowUtc() : StampNow(), time, date);
      Put16(e + DIR_WrtTime, time);
      Put16(e + DIR_WrtDate, date);
      WriteDirEntry(grown.Sectors[start / 16], static_cast<uint8_t>(start % 16), e);
    }
  }

  // The boot sector, and on FAT32 its backup, where they have a label field.
  const VolumeLayout& l = MountLayout;
  const int sigAt = l.FatType == 32 ? BS_BootSig32 : BS_BootSig16;
  const int labelAt = l.FatType == 32 ? BS_VolLab32 : BS_VolLab16;
  const char* bootLabel = text.empty() ? NoLabel : label;
  uint32_t bootSectors[2] = {l.PartitionStart, 0};
  size_t count = 1;
  // The backup boot sector is used only when its sector number is nonzero and lies within the
  // reserved area. That number is scaled by UnitsPerSector like the rest of the layout.
  if (l.FatType == 32 && l.BPB_BkBootSec != 0 && l.BPB_BkBootSec < l.BPB_RsvdSecCnt)
    bootSectors[count++] = l.PartitionStart + l.BPB_BkBootSec * l.UnitsPerSector;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t at = bootSectors[i];
    uint8_t* boot = SectorView(at);
    // A sector without the 0x55AA signature or the extended boot signature has no label field, so
    // it is skipped.
    if (boot == nullptr || boot[510] != 0x55 || boot[511] != 0xAA || boot[sigAt] != ExtendedBootSignature) continue;
    std::memcpy(boot + labelAt, bootLabel, 11);
    SectorChanged(at);
    // Keeps the mounted layout in step, so that VolumeLabel's fallback shows the new label.
    if (at == l.PartitionStart) std::memcpy(MountLayout.BS_VolLab, bootLabel, 11);
  }
  FlushFatCache();
  return Synced(errorsBefore) ? EntryStatus::Done : EntryStatus::Failed;
}

// Finds name's entry in the current directory through a slot, lets change edit a 32-byte copy of
// it, and writes that copy back. The slot is released and EndOfChange runs whatever the outcome.
EntryStatus FatEngine::ChangeEntry(const char* name, const std::function<void(uint8_t* entry)>& change) {
  if (FatVolume.FatType == 0) return EntryStatus::Failed;
  ForgetImageCache();
  const int8_t slot = AllocSlot();
  if (slot < 0) return EntryStatus::Failed;
  const uint32_t errorsBefore = IoErrors;
  MakeShortName(name, slot);
  const FileSlot& s = SlotTable[slot];
  EntryStatus status = EntryStatus::NotFound;
  uint8_t e[DirEntrySize];
  // The dot entries are never changed.
  if (s.Name[0] == '.') {
    status = EntryStatus::DotEntry;
  } else if (LocateEntry(slot)) {
    // The status stays Failed unless the entry could be read and the write synced.
    status = EntryStatus::Failed;
    if (ReadDirEntry(s.EntrySector, s.EntryIndex, e)) {
      change(e);
      WriteDirEntry(s.EntrySector, s.EntryIndex, e);
      status = Synced(errorsBefore) ? EntryStatus::Done : EntryStatus::Failed;
    }
  }
  ReleaseSlot(slot);
  EndOfChange();
  return status;
}

EntryStatus FatEngine::FatSetAttributes(const char* name, uint8_t attributes) {
  return ChangeEntry(name, [&](uint8_t* e) {
    // Only read-only, hidden, system and archive are replaced. For example, entry 0x11 with
    // attributes 0x22 gives (0x11 & 0xD8) | 0x22 = 0x32, so the directory bit is kept.
    e[DIR_Attr] = static_cast<uint8_t>((e[DIR_Attr] & ~AttrUserBits) | (attributes & AttrUserBits));
  });
}

EntryStatus FatEngine::FatSetStamp(const char* name, uint16_t time, uint16_t date) {
  return ChangeEntry(name, [&](uint8_t* e) {
    // The DOS time and date are stored exactly as given.
    Put16(e + DIR_WrtTime, time);
    Put16(e + DIR_WrtDate, date);
  });
}

}  // namespace murbeck::fat
