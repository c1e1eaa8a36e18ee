// Fuzz target: a disk image's partition table from outside.
//
// The input is the whole image. What must always hold: nothing is read
// outside the image (the reader checks every request), numbers are unique
// and in range (1 to 128 primary and GPT slots' worth, logical ones bounded),
// a partition is marked past the end exactly when it ends past the image,
// and GPT names are well-formed UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "common/PartitionTable.h"
#include "tests/fuzz/FuzzCheck.h"

namespace {

using fuzz::Check;

bool WellFormedUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<uint8_t>(s[i]);
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<uint8_t>(s[i + k]) >> 6) != 2) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const common::ImageReader read = [data, size](uint64_t offset, uint8_t* buffer, size_t count) {
    Check(offset <= size && count <= size - offset, "read outside the image");
    std::memcpy(buffer, data + offset, count);
    return true;
  };
  const common::PartitionTable t = common::ReadPartitionTable(read, size);
  Check(t.Status != common::PartitionStatus::ReadError, "a read error from a reader that never fails");
  std::set<uint32_t> numbers;
  for (const common::Partition& p : t.Partitions) {
    Check(p.SectorBytes == t.SectorBytes && (p.SectorBytes == 512 || p.SectorBytes == 4096), "sector size");
    const uint64_t sectors = size / p.SectorBytes;
    Check(p.Number >= 1, "partition number 0");
    Check(numbers.insert(p.Number).second, "partition number twice");
    const bool past = p.StartLba > sectors || p.Sectors > sectors - p.StartLba;
    Check(p.PastImageEnd == past, "past-the-end mark wrong");
    Check(WellFormedUtf8(p.Name), "GPT name not UTF-8");
    const common::ChosenPartition c = common::ChoosePartition(t, p.Number);
    Check(c.Found != nullptr && c.Found->Number == p.Number, "a listed partition cannot be chosen");
    (void)common::PartitionTypeName(t.Scheme, p);
  }
  Check(t.Partitions.size() <= (1u << 20) / 128 + 4 + 128 * 4, "too many partitions");
  return 0;
}
