// Reading MBR and GPT partition tables; see PartitionTable.h.
#include "common/PartitionTable.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/Cp437.h"
#include "common/GptWriter.h"
#include "common/FatLayout.h"
#include "common/PartitionLayout.h"

namespace common {

namespace {

using fat::Le16;
using fat::Le32;

constexpr uint64_t kSector = 512;

using namespace part;

constexpr uint32_t kMaxLogical = 128;  // links followed in an extended partition
constexpr uint32_t kGptMinHeader = kGptHeaderBytes;
constexpr uint64_t kMaxEntryArray = 1u << 20;  // far above the usual 128 x 128 bytes

uint64_t Le64(const uint8_t* p) { return Le32(p) | (static_cast<uint64_t>(Le32(p + 4)) << 32); }

// A GPT name (UTF-16LE, up to 36 units, NUL-ended when shorter) as UTF-8; a
// lone surrogate becomes U+FFFD.
std::string NameFromUtf16(const uint8_t* p) {
  std::string out;
  for (int i = 0; i < GPTE_NameChars; ++i) {
    uint32_t c = Le16(p + 2 * i);
    if (c == 0) break;
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < GPTE_NameChars) {
      const uint32_t low = Le16(p + 2 * (i + 1));
      if (low >= 0xDC00 && low < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      } else {
        c = 0xFFFD;
      }
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

class TableReader {
 public:
  TableReader(const ImageReader& read, uint64_t imageBytes)
      : Read(read), ImageBytes(imageBytes), ImageSectors(imageBytes / kSector) {}

  PartitionTable Run() {
    std::array<uint8_t, kSector> mbr{};
    if (ImageSectors == 0) return Result;
    if (!ReadBytes(0, mbr.data(), mbr.size())) return Result;
    // A volume from the first sector: its boot sector carries the signature
    // too, but no partition table.
    if (fat::FatTypeOfBootSector(mbr.data()) != 0) return Result;
    if (mbr[MBR_Signature] != 0x55 || mbr[MBR_Signature + 1] != 0xAA) return Result;
    if (!EntriesPlausible(mbr.data())) return Result;
    for (int i = 0; i < 4; ++i) {
      if (Entry(mbr.data(), i)[MBR_EntryType] == kTypeGptProtective) {
        ReadGpt();
        return Result;
      }
    }
    ReadMbr(mbr.data());
    return Result;
  }

 private:
  const ImageReader& Read;
  const uint64_t ImageBytes;
  const uint64_t ImageSectors;  // of 512 bytes
  uint32_t SectorBytes = 512;   // of the table being read: 4096 for a GPT of a disk with 4K sectors
  PartitionTable Result;

  static const uint8_t* Entry(const uint8_t* sector, int i) { return sector + MBR_PartTable + i * MBR_EntrySize; }

  bool ReadBytes(uint64_t offset, uint8_t* buffer, size_t count) {
    if (offset > ImageBytes || count > ImageBytes - offset || !Read(offset, buffer, count)) {
      Result.Status = PartitionStatus::ReadError;
      return false;
    }
    return true;
  }

  // Boot flags are 0x00 or 0x80 in a partition table; anything else means
  // the sector is no MBR (boot code of some other kind).
  static bool EntriesPlausible(const uint8_t* sector) {
    for (int i = 0; i < 4; ++i) {
      const uint8_t flag = Entry(sector, i)[MBR_EntryStatus];
      if (flag != 0x00 && flag != 0x80) return false;
    }
    return true;
  }

  static bool IsExtended(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

  void Add(Partition p) {
    const uint64_t sectors = ImageBytes / SectorBytes;
    p.SectorBytes = SectorBytes;
    p.PastImageEnd = p.StartLba > sectors || p.Sectors > sectors - p.StartLba;
    Result.Partitions.push_back(std::move(p));
  }

  void ReadMbr(const uint8_t* mbr) {
    Result.Scheme = PartitionScheme::Mbr;
    uint64_t extStart = 0, extSectors = 0;
    for (int i = 0; i < 4; ++i) {
      const uint8_t* e = Entry(mbr, i);
      const uint8_t type = e[MBR_EntryType];
      const uint32_t sectors = Le32(e + MBR_EntrySectors);
      if (type == 0 || sectors == 0) continue;
      Partition p;
      p.Number = static_cast<uint32_t>(i + 1);
      p.StartLba = Le32(e + MBR_EntryStartLBA);
      p.Sectors = sectors;
      p.MbrType = type;
      if (IsExtended(type) && extSectors == 0) {
        extStart = p.StartLba;
        extSectors = p.Sectors;
      }
      Add(std::move(p));
    }
    if (extSectors != 0) ReadLogical(extStart, extSectors);
  }

  // The chain of extended boot records: each holds one logical partition
  // (its start relative to that record) and the link to the next record
  // (relative to the extended partition's start). A link outside the
  // extended partition or the image, or one that does not move forward,
  // ends the chain.
  void ReadLogical(uint64_t extStart, uint64_t extSectors) {
    const uint64_t extEnd = extStart + extSectors;
    uint64_t ebr = extStart;
    uint32_t number = 5;
    std::array<uint8_t, kSector> sector{};
    for (uint32_t n = 0; n < kMaxLogical; ++n) {
      if (ebr >= extEnd || ebr >= ImageSectors) {
        Result.ExtendedChainCut = true;
        return;
      }
      if (!ReadBytes(ebr * kSector, sector.data(), sector.size())) return;
      if (sector[MBR_Signature] != 0x55 || sector[MBR_Signature + 1] != 0xAA) {
        Result.ExtendedChainCut = ebr != extStart;
        return;
      }
      uint64_t next = 0;
      for (int i = 0; i < 4; ++i) {
        const uint8_t* e = Entry(sector.data(), i);
        const uint8_t type = e[MBR_EntryType];
        const uint32_t sectors = Le32(e + MBR_EntrySectors);
        if (type == 0 || sectors == 0) continue;
        if (IsExtended(type)) {
          if (next == 0) next = extStart + Le32(e + MBR_EntryStartLBA);
          continue;
        }
        Partition p;
        p.Number = number++;
        p.StartLba = ebr + Le32(e + MBR_EntryStartLBA);
        p.Sectors = sectors;
        p.MbrType = type;
        Add(std::move(p));
      }
      if (next == 0) return;
      if (next <= ebr) {
        Result.ExtendedChainCut = true;
        return;
      }
      ebr = next;
    }
    Result.ExtendedChainCut = true;
  }

  // One GPT header at `lba` (in sectors of `sectorBytes`) with its entry
  // array, checked; false when either is damaged (or cannot be read:
  // Result.Status says so).
  bool ReadGptAt(uint64_t lba, uint32_t sectorBytes, std::vector<uint8_t>& entries, uint32_t& count, uint32_t& size) {
    std::array<uint8_t, kSector> h{};
    const uint64_t imageSectors = ImageBytes / sectorBytes;
    if (lba == 0 || lba >= imageSectors) return false;
    if (!ReadBytes(lba * sectorBytes, h.data(), h.size())) return false;
    if (std::memcmp(h.data() + GPT_Signature, "EFI PART", 8) != 0) return false;
    const uint32_t headerSize = Le32(h.data() + GPT_HeaderSize);
    if (headerSize < kGptMinHeader || headerSize > kSector) return false;
    const uint32_t storedCrc = Le32(h.data() + GPT_HeaderCRC32);
    fat::Put32(h.data() + GPT_HeaderCRC32, 0);
    if (Crc32(h.data(), headerSize) != storedCrc) return false;
    if (Le64(h.data() + GPT_MyLBA) != lba) return false;
    const uint64_t entryLba = Le64(h.data() + GPT_PartitionEntryLBA);
    count = Le32(h.data() + GPT_NumberOfPartitionEntries);
    size = Le32(h.data() + GPT_SizeOfPartitionEntry);
    if (size < 128 || size % 8 != 0 || count == 0) return false;
    const uint64_t bytes = uint64_t{count} * size;
    if (bytes > kMaxEntryArray || entryLba >= imageSectors || bytes > ImageBytes - entryLba * sectorBytes) return false;
    entries.assign(bytes, 0);
    if (!ReadBytes(entryLba * sectorBytes, entries.data(), entries.size())) return false;
    return Crc32(entries.data(), entries.size()) == Le32(h.data() + GPT_PartitionEntryArrayCRC32);
  }

  // The table of a disk with 512-byte sectors, or else of one with 4096-byte
  // sectors (an image file does not say which: the header's place does);
  // the primary header first, then the backup at the last sector.
  void ReadGpt() {
    Result.Scheme = PartitionScheme::Gpt;
    std::vector<uint8_t> entries;
    uint32_t count = 0, size = 0;
    const auto found = [&](bool backup, uint32_t sectorBytes) {
      const uint64_t lba = backup ? ImageBytes / sectorBytes - 1 : 1;
      if (!ReadGptAt(lba, sectorBytes, entries, count, size)) return false;
      SectorBytes = Result.SectorBytes = sectorBytes;
      Result.BackupGptUsed = backup;
      return true;
    };
    bool any = false;
    for (const bool backup : {false, true}) {
      for (const uint32_t sectorBytes : {512u, 4096u}) {
        any = found(backup, sectorBytes);
        if (any || Result.Status != PartitionStatus::Ok) break;
      }
      if (any || Result.Status != PartitionStatus::Ok) break;
    }
    if (!any) {
      if (Result.Status == PartitionStatus::Ok) Result.Status = PartitionStatus::GptDamaged;
      return;
    }
    static constexpr std::array<uint8_t, 16> kUnused{};
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* e = entries.data() + uint64_t{i} * size;
      Partition p;
      std::memcpy(p.TypeGuid.data(), e + GPTE_TypeGuid, 16);
      if (p.TypeGuid == kUnused) continue;
      const uint64_t first = Le64(e + GPTE_StartingLBA), last = Le64(e + GPTE_EndingLBA);
      if (last < first) continue;  // no extent at all
      p.Number = i + 1;
      p.StartLba = first;
      p.Sectors = last - first + 1;  // 0 only for a wrapped 64-bit span
      p.Name = NameFromUtf16(e + GPTE_Name);
      Add(std::move(p));
    }
  }
};

struct KnownGuid {
  const char* Text;
  const char* Name;
};
constexpr KnownGuid kKnownGuids[] = {
    {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI System"},
    {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "Microsoft basic data"},
    {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", "Linux filesystem"},
    {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", "Linux swap"},
    {"21686148-6449-6E6F-744E-656564454649", "BIOS boot"},
    {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", "Microsoft reserved"},
};

struct KnownMbrType {
  uint8_t Type;
  const char* Name;
};
constexpr KnownMbrType kKnownMbrTypes[] = {
    {0x01, "FAT12"},         {0x04, "FAT16 <32M"},   {0x05, "Extended"},   {0x06, "FAT16"},
    {0x07, "HPFS/NTFS/exFAT"}, {0x0B, "W95 FAT32"},  {0x0C, "W95 FAT32 (LBA)"}, {0x0E, "W95 FAT16 (LBA)"},
    {0x0F, "W95 Ext'd (LBA)"}, {0x82, "Linux swap"}, {0x83, "Linux"},      {0x85, "Linux extended"},
    {0xEF, "EFI (FAT-12/16/32)"},
};

}  // namespace

const char* PartitionStatusMessage(PartitionStatus status) {
  switch (status) {
    case PartitionStatus::Ok:
      return "ok";
    case PartitionStatus::ReadError:
      return "the partition table cannot be read";
    case PartitionStatus::GptDamaged:
      return "both GPT headers are damaged";
    case PartitionStatus::NoSuchPartition:
      return "no such partition";
    case PartitionStatus::PastImageEnd:
      return "ends past the image's end";
  }
  return "unknown partition status";
}

PartitionTable ReadPartitionTable(const ImageReader& read, uint64_t imageBytes) {
  return TableReader(read, imageBytes).Run();
}

PartitionTable ReadPartitionTable(int fd, uint64_t imageBytes) {
  const ImageReader read = [fd](uint64_t offset, uint8_t* buffer, size_t count) {
    size_t done = 0;
    while (done < count) {
      const ssize_t n = pread(fd, buffer + done, count - done, static_cast<off_t>(offset + done));
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n == 0 || errno != EINTR) {
        return false;
      }
    }
    return true;
  };
  return ReadPartitionTable(read, imageBytes);
}

std::string GuidText(const std::array<uint8_t, 16>& g) {
  // The first three fields are stored little-endian, the last two as bytes.
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[g[kOrder[i]] >> 4];
    text += kHex[g[kOrder[i]] & 15];
  }
  return text;
}

const char* PartitionTypeName(PartitionScheme scheme, const Partition& p) {
  if (scheme == PartitionScheme::Gpt) {
    const std::string text = GuidText(p.TypeGuid);
    for (const KnownGuid& k : kKnownGuids)
      if (text == k.Text) return k.Name;
    return nullptr;
  }
  for (const KnownMbrType& k : kKnownMbrTypes)
    if (p.MbrType == k.Type) return k.Name;
  return nullptr;
}

ChosenPartition ChoosePartition(const PartitionTable& table, uint32_t number) {
  for (const Partition& p : table.Partitions) {
    if (p.Number != number) continue;
    return {p.PastImageEnd ? PartitionStatus::PastImageEnd : PartitionStatus::Ok, &p};
  }
  return {PartitionStatus::NoSuchPartition, nullptr};
}

}  // namespace common
