// Writing a GUID partition table: the protective MBR, the primary header
// and its entry array at the disk's start, the backup entry array and
// header at its end, every CRC32 filled in. The table is given as values
// (disk size, GUIDs, partitions) and comes back as the sectors to write, so
// that the caller decides how the image file is written. Sectors of 512 or
// 4096 bytes. Plain functions, no state; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common {

// A GUID as GPT stores it (the first three fields little-endian).
using Guid = std::array<uint8_t, 16>;

// The partition types murbeck writes.
constexpr const char* kGptTypeEfiSystem = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
constexpr const char* kGptTypeBasicData = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";

// The entry array every GPT tool writes: 128 entries of 128 bytes.
constexpr uint32_t kGptEntryCount = 128;
constexpr uint32_t kGptEntryBytes = 128;

struct GptPartitionSpec {
  Guid Type{};
  Guid Unique{};
  uint64_t FirstLba = 0;
  uint64_t LastLba = 0;  // inclusive
  uint64_t Attributes = 0;
  std::string Name;      // UTF-8; up to 36 UTF-16 units are kept
};

struct GptDiskSpec {
  uint64_t DiskSectors = 0;
  uint32_t SectorBytes = 512;  // 512 or 4096
  Guid DiskGuid{};
  std::vector<GptPartitionSpec> Partitions;  // in entry order, at most kGptEntryCount
};

// The first and last sectors a partition may use: after the primary entry
// array, before the backup one. Last is 0 when the disk cannot hold both
// tables and one sector between them.
uint64_t GptFirstUsableLba(uint32_t sectorBytes);
uint64_t GptLastUsableLba(uint64_t diskSectors, uint32_t sectorBytes);

// The bytes to write, by their offset in the image: protective MBR, primary
// header, primary entries, backup entries, backup header. Empty when the
// disk cannot be written as given (a sector size other than 512 or 4096, too
// many partitions, one outside the usable sectors or ending before its start).
using ImagePiece = std::pair<uint64_t, std::vector<uint8_t>>;
std::vector<ImagePiece> GptPieces(const GptDiskSpec& disk);

// A GUID from its text form ("C12A7328-F81F-11D2-BA4B-00A0C93EC93B", any
// case), the inverse of GuidText; nullopt for anything else.
std::optional<Guid> GuidFromText(std::string_view text);
// A version-4 GUID (RFC 9562) made of 16 given bytes: the version and
// variant bits set, the rest kept.
Guid GuidFromBytes(const std::array<uint8_t, 16>& bytes);
// A random version-4 GUID from the system's random source.
Guid RandomGuid();

// CRC-32 (as zlib, GPT and PNG compute it) of `count` bytes.
uint32_t Crc32(const uint8_t* data, size_t count);

}  // namespace common
