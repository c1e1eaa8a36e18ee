// GUID partition tables written by GptPieces, judged by sgdisk and read back
// by the partition-table reader; disks that cannot be written as given.
#include "common/GptWriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/PartitionTable.h"
#include "tests/support/TestImage.h"

using namespace common;
using testimg::Quote;
using testimg::ScratchDir;
using testimg::Shell;

namespace {

Guid G(const char* text) { return *GuidFromText(text); }

// The image the pieces make, as a string of bytes.
std::string ImageOf(const GptDiskSpec& disk) {
  std::string image(disk.DiskSectors * disk.SectorBytes, '\0');
  for (const auto& [offset, bytes] : GptPieces(disk)) {
    EXPECT_LE(offset + bytes.size(), image.size());
    std::memcpy(image.data() + offset, bytes.data(), bytes.size());
  }
  return image;
}

// A 40 MiB disk: an EFI system partition from 1 MiB and a basic data one
// with a name outside ASCII (and longer than an entry holds) to the end.
GptDiskSpec TwoPartitions() {
  GptDiskSpec disk;
  disk.DiskSectors = 40 * 2048;
  disk.DiskGuid = G("0D1E2F30-4152-4637-8899-AABBCCDDEEFF");
  disk.Partitions.push_back({G(kGptTypeEfiSystem), G("11111111-2222-4333-8444-555555555555"), 2048, 20479, 0,
                             "EFI system partition"});
  disk.Partitions.push_back({G(kGptTypeBasicData), G("66666666-7777-4888-9999-AAAAAAAAAAAA"), 20480,
                             GptLastUsableLba(disk.DiskSectors, 512), 0,
                             "Données ☃ 𝄞 and a name longer than thirty-six units"});
  return disk;
}

}  // namespace

// sgdisk finds no problem and lists the partitions, GUIDs and names given;
// the reader reads the same back, also from the backup when the primary
// header is damaged.
TEST(GptWriter, WritesATableSgdiskAndTheReaderAccept) {
  ScratchDir dir;
  const GptDiskSpec disk = TwoPartitions();
  const std::string img = dir / "disk.img";
  testimg::WriteFile(img, ImageOf(disk));

  const testimg::CommandResult verify = Shell("sgdisk -v " + Quote(img));
  EXPECT_EQ(verify.Status, 0);
  EXPECT_NE(verify.Output.find("No problems found."), std::string::npos) << verify.Output;
  const std::string printed = Shell("sgdisk -p " + Quote(img)).Output;
  EXPECT_NE(printed.find("Disk identifier (GUID): 0D1E2F30-4152-4637-8899-AABBCCDDEEFF"), std::string::npos)
      << printed;
  EXPECT_NE(printed.find("First usable sector is 34, last usable sector is 81886"), std::string::npos) << printed;
  struct Expected {
    int number;
    const char* lines[4];
  };
  const Expected expected[] = {
      {1,
       {"Partition GUID code: C12A7328-F81F-11D2-BA4B-00A0C93EC93B (EFI system partition)",
        "Partition unique GUID: 11111111-2222-4333-8444-555555555555", "First sector: 2048 ",
        "Partition name: 'EFI system partition'"}},
      {2,
       {"Partition GUID code: EBD0A0A2-B9E5-4433-87C0-68B6B72699C7 (Microsoft basic data)",
        "Partition unique GUID: 66666666-7777-4888-9999-AAAAAAAAAAAA", "Last sector: 81886 ",
        "Partition name: 'Données ☃ "}},  // sgdisk shows no character beyond U+FFFF
  };
  for (const Expected& e : expected) {
    const std::string info = Shell("sgdisk -i " + std::to_string(e.number) + " " + Quote(img)).Output;
    for (const char* line : e.lines) EXPECT_NE(info.find(line), std::string::npos) << line << "\n" << info;
  }

  const std::string image = testimg::ReadFile(img);
  for (const bool damaged : {false, true}) {
    std::string bytes = image;
    if (damaged) bytes[512 + 40] ^= 0x5A;
    const ImageReader readBytes = [&bytes](uint64_t offset, uint8_t* buffer, size_t count) {
      std::memcpy(buffer, bytes.data() + offset, count);
      return true;
    };
    const PartitionTable t = ReadPartitionTable(readBytes, bytes.size());
    ASSERT_EQ(t.Status, PartitionStatus::Ok);
    EXPECT_EQ(t.Scheme, PartitionScheme::Gpt);
    EXPECT_EQ(t.BackupGptUsed, damaged);
    ASSERT_EQ(t.Partitions.size(), 2u);
    EXPECT_EQ(t.Partitions[0].StartLba, 2048u);
    EXPECT_EQ(t.Partitions[0].Sectors, 18432u);
    EXPECT_STREQ(PartitionTypeName(t.Scheme, t.Partitions[0]), "EFI System");
    EXPECT_EQ(t.Partitions[0].Name, "EFI system partition");
    EXPECT_EQ(t.Partitions[1].Name, "Données ☃ 𝄞 and a name longer than ");
    EXPECT_EQ(GuidText(t.Partitions[1].TypeGuid), kGptTypeBasicData);
  }
}

// What cannot be written gives no pieces at all.
TEST(GptWriter, RefusesSpecsItCannotWrite) {
  struct Case {
    const char* why;
    uint64_t sectors;
    uint32_t sectorBytes;
    uint64_t first, last;
  };
  const Case cases[] = {
      {"sector size", 2048, 1024, 40, 100},
      {"starts in the primary entries", 2048, 512, 33, 100},
      {"ends in the backup entries", 2048, 512, 34, 2048 - 33},
      {"ends before it starts", 2048, 512, 100, 99},
      {"no room between the tables", 67, 512, 34, 34},
      {"4K: starts in the primary entries", 1024, 4096, 5, 100},
  };
  for (const Case& c : cases) {
    GptDiskSpec disk;
    disk.DiskSectors = c.sectors;
    disk.SectorBytes = c.sectorBytes;
    disk.Partitions.push_back({G(kGptTypeBasicData), {}, c.first, c.last, 0, "x"});
    EXPECT_TRUE(GptPieces(disk).empty()) << c.why;
  }
  GptDiskSpec full;
  full.DiskSectors = 4096;
  full.Partitions.assign(kGptEntryCount + 1, {G(kGptTypeBasicData), {}, 34, 40, 0, ""});
  EXPECT_TRUE(GptPieces(full).empty()) << "more partitions than entries";
  full.Partitions.pop_back();
  EXPECT_FALSE(GptPieces(full).empty());

  // The smallest disk: one usable sector between the tables.
  EXPECT_EQ(GptLastUsableLba(67, 512), 0u);
  EXPECT_EQ(GptLastUsableLba(68, 512), 34u);
  EXPECT_EQ(GptFirstUsableLba(4096), 6u);
  EXPECT_EQ(GptLastUsableLba(1000, 4096), 994u);
}

// GUIDs in their text form both ways; random ones carry version 4.
TEST(GptWriter, GuidsFromTextAndRandom) {
  for (const char* text : {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "00000000-0000-0000-0000-000000000000"})
    EXPECT_EQ(GuidText(G(text)), text);
  EXPECT_EQ(GuidText(G("c12a7328-f81f-11d2-ba4b-00a0c93ec93b")), kGptTypeEfiSystem);
  for (const char* bad : {"", "C12A7328F81F11D2BA4B00A0C93EC93B", "C12A7328-F81F-11D2-BA4B-00A0C93EC93",
                          "C12A7328-F81F-11D2-BA4B-00A0C93EC93BB", "G12A7328-F81F-11D2-BA4B-00A0C93EC93B",
                          "C12A7328+F81F-11D2-BA4B-00A0C93EC93B"})
    EXPECT_FALSE(GuidFromText(bad).has_value()) << bad;
  const Guid a = RandomGuid(), b = RandomGuid();
  EXPECT_NE(a, b);
  EXPECT_EQ(GuidText(a)[14], '4');
  EXPECT_NE(std::string("89AB").find(GuidText(a)[19]), std::string::npos) << GuidText(a);
}

// A disk of 4096-byte sectors: the tables in 4K sectors (entries from LBA 2
// to 5), as fdisk -b 4096 reads them and the reader finds them.
TEST(GptWriter, WritesATableOfFourKilobyteSectors) {
  ScratchDir dir;
  GptDiskSpec disk;
  disk.DiskSectors = 8192;  // 32 MiB
  disk.SectorBytes = 4096;
  disk.DiskGuid = G("0D1E2F30-4152-4637-8899-AABBCCDDEEFF");
  disk.Partitions.push_back({G(kGptTypeEfiSystem), G("11111111-2222-4333-8444-555555555555"), 256,
                             GptLastUsableLba(disk.DiskSectors, 4096), 0, "EFI system partition"});
  EXPECT_EQ(GptLastUsableLba(disk.DiskSectors, 4096), 8186u);
  const std::string img = dir / "4k.img";
  testimg::WriteFile(img, ImageOf(disk));
  const testimg::CommandResult r = Shell("fdisk -b 4096 -l " + Quote(img));
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Output.find("corrupt"), std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find("Disk identifier: 0D1E2F30-4152-4637-8899-AABBCCDDEEFF"), std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find("4k.img1   256  8186    7931  31M EFI System"), std::string::npos) << r.Output;

  const std::string image = testimg::ReadFile(img);
  const ImageReader read = [&image](uint64_t offset, uint8_t* buffer, size_t count) {
    std::memcpy(buffer, image.data() + offset, count);
    return true;
  };
  const PartitionTable t = ReadPartitionTable(read, image.size());
  ASSERT_EQ(t.Status, PartitionStatus::Ok);
  EXPECT_EQ(t.SectorBytes, 4096u);
  EXPECT_FALSE(t.BackupGptUsed);
  ASSERT_EQ(t.Partitions.size(), 1u);
  EXPECT_EQ(t.Partitions[0].StartByte(), 1024u * 1024);
  EXPECT_EQ(t.Partitions[0].Bytes(), 7931u * 4096);
  EXPECT_EQ(t.Partitions[0].Start512(), 2048u);
}
