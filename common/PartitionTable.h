// A disk image's partition table, read from a byte source: an MBR with its
// four primary entries and the logical partitions in an extended one
// (numbered from 5, as Linux and sfdisk number them), or a GPT (protective
// MBR, header and entry array checked by their CRC32s, the backup header at
// the image's last sector used when the primary is damaged). Sectors are 512
// bytes, but for a GPT whose header lies at 4096 bytes: a disk of 4K sectors. Plain functions over values, no state; any thread. Whatever the
// bytes hold, nothing is read outside the image and the result stays bounded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace common {

enum class PartitionStatus : uint8_t {
  Ok,
  ReadError,         // the byte source failed
  GptDamaged,        // a protective MBR, but neither GPT header (with its entries) is intact
  NoSuchPartition,   // a partition number the table does not hold
  PastImageEnd,      // the chosen partition ends past the image's end
};
const char* PartitionStatusMessage(PartitionStatus status);

enum class PartitionScheme : uint8_t {
  None,  // no partition table: the image is one volume (a floppy, a bare FAT volume)
  Mbr,
  Gpt,
};

struct Partition {
  uint32_t Number = 0;  // 1-based; MBR logical partitions from 5
  uint64_t StartLba = 0;
  uint64_t Sectors = 0;
  uint32_t SectorBytes = 512;            // the disk's sector, the unit of StartLba and Sectors
  uint8_t MbrType = 0;                   // MBR: the type byte
  std::array<uint8_t, 16> TypeGuid{};    // GPT: the type GUID as stored
  std::string Name;                      // GPT: the partition's name in UTF-8
  bool PastImageEnd = false;             // ends past the image's last sector

  uint64_t StartByte() const { return StartLba * SectorBytes; }
  uint64_t Bytes() const { return Sectors * SectorBytes; }
  // The start in 512-byte units, as the FAT engine addresses an image.
  uint64_t Start512() const { return StartLba * (SectorBytes / 512); }
};

struct PartitionTable {
  PartitionStatus Status = PartitionStatus::Ok;
  PartitionScheme Scheme = PartitionScheme::None;
  uint32_t SectorBytes = 512;      // GPT: 4096 on a disk of 4K sectors
  bool BackupGptUsed = false;      // GPT: the primary header or its entries are damaged
  bool ExtendedChainCut = false;   // MBR: a logical partition's link pointed outside or back
  std::vector<Partition> Partitions;
};

// Reads `count` bytes at `offset` into `buffer`; false on a read error. Only
// asked for bytes inside the image.
using ImageReader = std::function<bool(uint64_t offset, uint8_t* buffer, size_t count)>;

PartitionTable ReadPartitionTable(const ImageReader& read, uint64_t imageBytes);
PartitionTable ReadPartitionTable(int fd, uint64_t imageBytes);

// A GPT type GUID in its usual text form (upper case, as sgdisk prints it).
std::string GuidText(const std::array<uint8_t, 16>& guid);
// The name of a common partition type ("EFI System", "Microsoft basic data",
// "Linux filesystem", ...), or nullptr.
const char* PartitionTypeName(PartitionScheme scheme, const Partition& p);

// Partition `number` of the table, for opening: NoSuchPartition or
// PastImageEnd when it cannot be used.
struct ChosenPartition {
  PartitionStatus Status = PartitionStatus::Ok;
  const Partition* Found = nullptr;
};
ChosenPartition ChoosePartition(const PartitionTable& table, uint32_t number);

}  // namespace common
