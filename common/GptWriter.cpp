// Writing GUID partition tables; see GptWriter.h.
#include "common/GptWriter.h"

#include <sys/random.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "common/FatLayout.h"
#include "common/PartitionLayout.h"

namespace common {

namespace {

using fat::Put16;
using fat::Put32;

using namespace part;

// GPT header revision 1.0, with the major number in the high 16 bits and the minor number in the
// low 16 bits.
constexpr uint32_t kGptRevision = 0x00010000;

// Little-endian, like Put32: the low 32 bits go at p and the high 32 bits at p + 4.
void Put64(uint8_t* p, uint64_t v) {
  Put32(p, static_cast<uint32_t>(v));
  Put32(p + 4, static_cast<uint32_t>(v >> 32));
}

bool SectorSizeSupported(uint32_t sectorBytes) { return sectorBytes == 512 || sectorBytes == 4096; }

// Rounds up to whole sectors. The 128 × 128 = 16384-byte array takes 32 sectors of 512 bytes or 4
// sectors of 4096 bytes.
uint64_t EntryArraySectors(uint32_t sectorBytes) {
  return (uint64_t{kGptEntryCount} * kGptEntryBytes + sectorBytes - 1) / sectorBytes;
}

// The next code point of UTF-8 text at `at`, moving past it; U+FFFD for a
// byte that starts no valid sequence.
uint32_t NextCodePoint(std::string_view text, size_t& at) {
  const uint8_t lead = static_cast<uint8_t>(text[at++]);
  if (lead < 0x80) return lead;
  // Counts the continuation bytes from the lead byte. Leads 0x80–0xC1 (a stray continuation byte
  // or an overlong two-byte form) and 0xF5–0xFF get -1.
  const int extra = lead >= 0xF0 && lead < 0xF5 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC2 && lead < 0xE0 ? 1 : -1;
  if (extra < 0 || at + static_cast<size_t>(extra) > text.size()) return 0xFFFD;
  // 0x3F >> extra keeps only the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four.
  uint32_t c = lead & (0x3F >> extra);
  for (int i = 0; i < extra; ++i) {
    const uint8_t next = static_cast<uint8_t>(text[at]);
    // `at` stays on the offending byte, so the next call reads it as a new lead.
    if ((next & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (next & 0x3F);
    ++at;
  }
  static constexpr uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms (E0 80 80 decodes to 0, below 0x800), values above U+10FFFF and
  // surrogate code points.
  if (c < kSmallest[extra] || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) return 0xFFFD;
  return c;
}

// A name as the entry holds it: UTF-16LE, up to 36 units, a pair never cut.
void PutName(uint8_t* field, std::string_view name) {
  // Units past the last one written are left as the caller zeroed them, which gives the NUL end of
  // a shorter name.
  int units = 0;
  for (size_t at = 0; at < name.size();) {
    const uint32_t c = NextCodePoint(name, at);
    // A supplementary code point becomes a surrogate pair. U+1F600 gives 0xF600 after subtracting
    // 0x10000, so the pair is 0xD83D, 0xDE00.
    if (c >= 0x10000) {
      // A pair that does not fit whole ends the name, so no lone high surrogate is left in the
      // last unit.
      if (units + 2 > GPTE_NameChars) break;
      Put16(field + 2 * units++, static_cast<uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
      Put16(field + 2 * units++, static_cast<uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      if (units + 1 > GPTE_NameChars) break;
      Put16(field + 2 * units++, static_cast<uint16_t>(c));
    }
  }
}

// One entry of type 0xEE covers sector 1 to the disk's end. Its count is capped at 0xFFFFFFFF for
// disks beyond what 32 bits can hold.
std::vector<uint8_t> ProtectiveMbr(const GptDiskSpec& disk) {
  std::vector<uint8_t> m(disk.SectorBytes, 0);
  uint8_t* entry = m.data() + MBR_PartTable;
  entry[0] = 0x00;
  PutChs(entry + 1, 1, 255, 63);  // the translation GPT tools write
  entry[4] = kTypeGptProtective;
  // PutChs gives 1023/254/63 here once the end lies past cylinder 1023.
  PutChs(entry + 5, disk.DiskSectors - 1, 255, 63);
  Put32(entry + 8, 1);
  Put32(entry + 12, static_cast<uint32_t>(std::min<uint64_t>(disk.DiskSectors - 1, 0xFFFFFFFF)));
  m[MBR_Signature] = 0x55;
  m[MBR_Signature + 1] = 0xAA;
  return m;
}

// The primary header sits at LBA 1 and points to the backup at the last sector. The backup swaps
// MyLBA and AlternateLBA and points to its entries just before it.
std::vector<uint8_t> Header(const GptDiskSpec& disk, bool primary, uint32_t entriesCrc) {
  const uint64_t last = disk.DiskSectors - 1;
  const uint64_t entrySectors = EntryArraySectors(disk.SectorBytes);
  std::vector<uint8_t> h(disk.SectorBytes, 0);
  std::memcpy(h.data() + GPT_Signature, "EFI PART", 8);
  Put32(h.data() + GPT_Revision, kGptRevision);
  Put32(h.data() + GPT_HeaderSize, kGptHeaderBytes);
  Put64(h.data() + GPT_MyLBA, primary ? 1 : last);
  Put64(h.data() + GPT_AlternateLBA, primary ? last : 1);
  Put64(h.data() + GPT_FirstUsableLBA, GptFirstUsableLba(disk.SectorBytes));
  Put64(h.data() + GPT_LastUsableLBA, GptLastUsableLba(disk.DiskSectors, disk.SectorBytes));
  std::memcpy(h.data() + GPT_DiskGUID, disk.DiskGuid.data(), 16);
  // On a 2048-sector disk of 512 bytes, the last sector is 2047 and the backup entries take
  // sectors 2015–2046.
  Put64(h.data() + GPT_PartitionEntryLBA, primary ? 2 : last - entrySectors);
  Put32(h.data() + GPT_NumberOfPartitionEntries, kGptEntryCount);
  Put32(h.data() + GPT_SizeOfPartitionEntry, kGptEntryBytes);
  Put32(h.data() + GPT_PartitionEntryArrayCRC32, entriesCrc);
  // h is still zero at the CRC field, so the CRC over the 92 bytes is taken as required; this step
  // must come last.
  Put32(h.data() + GPT_HeaderCRC32, Crc32(h.data(), kGptHeaderBytes));
  return h;
}

}  // namespace

uint32_t Crc32(const uint8_t* data, size_t count) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (count > 0) {  // zlib takes uInt lengths
    // Pieces of at most 2^30 bytes fit zlib's uInt. The seed on the previous line is zlib's
    // initial CRC.
    const uInt piece = static_cast<uInt>(count > (1u << 30) ? (1u << 30) : count);
    crc = crc32(crc, data, piece);
    data += piece;
    count -= piece;
  }
  return static_cast<uint32_t>(crc);
}

// Skips the MBR, the header and the entry array: 34 for 512-byte sectors, 6 for 4096-byte sectors.
uint64_t GptFirstUsableLba(uint32_t sectorBytes) { return 2 + EntryArraySectors(sectorBytes); }

uint64_t GptLastUsableLba(uint64_t diskSectors, uint32_t sectorBytes) {
  const uint64_t tables = 1 + EntryArraySectors(sectorBytes);  // backup entries and header
  // The first usable sector, one data sector and the backup tables must all fit. A 0 result cannot
  // be mistaken for a real last sector, since the first usable sector is at least 6.
  if (diskSectors < GptFirstUsableLba(sectorBytes) + 1 + tables) return 0;
  // On 2048 sectors of 512 bytes, tables = 33, so the last usable sector is 2047 − 33 = 2014.
  return diskSectors - 1 - tables;
}

std::vector<ImagePiece> GptPieces(const GptDiskSpec& disk) {
  if (!SectorSizeSupported(disk.SectorBytes) || disk.Partitions.size() > kGptEntryCount) return {};
  const uint64_t first = GptFirstUsableLba(disk.SectorBytes);
  const uint64_t last = GptLastUsableLba(disk.DiskSectors, disk.SectorBytes);
  if (last == 0) return {};
  const uint64_t entrySectors = EntryArraySectors(disk.SectorBytes);
  // Zeroed, so unused entries carry the all-zero type GUID.
  std::vector<uint8_t> entries(entrySectors * disk.SectorBytes, 0);
  for (size_t i = 0; i < disk.Partitions.size(); ++i) {
    const GptPartitionSpec& p = disk.Partitions[i];
    // One bad partition discards the whole table.
    if (p.FirstLba < first || p.LastLba > last || p.LastLba < p.FirstLba) return {};
    uint8_t* e = entries.data() + i * kGptEntryBytes;
    std::memcpy(e + GPTE_TypeGuid, p.Type.data(), 16);
    std::memcpy(e + GPTE_UniqueGuid, p.Unique.data(), 16);
    Put64(e + GPTE_StartingLBA, p.FirstLba);
    Put64(e + GPTE_EndingLBA, p.LastLba);
    Put64(e + GPTE_Attributes, p.Attributes);
    PutName(e + GPTE_Name, p.Name);
  }
  const uint32_t entriesCrc = Crc32(entries.data(), uint64_t{kGptEntryCount} * kGptEntryBytes);
  const uint64_t sector = disk.SectorBytes;
  std::vector<ImagePiece> pieces;
  // The pieces are in ascending offset order.
  pieces.emplace_back(0, ProtectiveMbr(disk));
  pieces.emplace_back(1 * sector, Header(disk, true, entriesCrc));
  pieces.emplace_back(2 * sector, entries);
  pieces.emplace_back((disk.DiskSectors - 1 - entrySectors) * sector, entries);
  pieces.emplace_back((disk.DiskSectors - 1) * sector, Header(disk, false, entriesCrc));
  return pieces;
}

std::optional<Guid> GuidFromText(std::string_view text) {
  // Byte i of the stored GUID is at kOrder's place among the 32 digits.
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  // 32 hex digits plus four dashes at 8, 13, 18 and 23.
  if (text.size() != 36) return std::nullopt;
  std::array<uint8_t, 16> digits{};
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
      continue;
    }
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else return std::nullopt;
    // Packs the digits two per byte in text order; n ends at 32.
    digits[n / 2] = static_cast<uint8_t>(digits[n / 2] << 4 | v);
    ++n;
  }
  Guid g{};
  // Reverses the first three fields: "C12A7328-…" is stored as 28 73 2A C1 ….
  for (int i = 0; i < 16; ++i) g[kOrder[i]] = digits[i];
  return g;
}

Guid GuidFromBytes(const std::array<uint8_t, 16>& bytes) {
  Guid g = bytes;
  // Byte 7 is the high byte of the little-endian third field, so the version nibble lies there;
  // byte 8 starts the fourth field.
  g[7] = static_cast<uint8_t>((g[7] & 0x0F) | 0x40);  // version 4, the high nibble of the third field
  g[8] = static_cast<uint8_t>((g[8] & 0x3F) | 0x80);  // variant 10
  return g;
}

Guid RandomGuid() {
  std::array<uint8_t, 16> bytes{};
  size_t done = 0;
  while (done < bytes.size()) {
    // Loops until all 16 bytes are filled; EINTR or a zero return tries again. Any other failure
    // fills all 16 bytes from std::random_device instead.
    const ssize_t n = getrandom(bytes.data() + done, bytes.size() - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      std::random_device device;  // no getrandom: the library's source
      for (uint8_t& b : bytes) b = static_cast<uint8_t>(device());
      break;
    }
  }
  return GuidFromBytes(bytes);
}

}  // namespace common
