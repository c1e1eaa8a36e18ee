// Partition tables made by sgdisk and sfdisk, read back and compared with
// what those tools list; damaged and hostile tables.
#include "common/PartitionTable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TestImage.h"

using namespace common;
using testimg::Quote;
using testimg::ScratchDir;
using testimg::Shell;

namespace {

PartitionTable ReadTable(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  struct stat st {};
  fstat(fd, &st);
  PartitionTable t = ReadPartitionTable(fd, static_cast<uint64_t>(st.st_size));
  close(fd);
  return t;
}

void RunTool(const std::string& command) {
  const testimg::CommandResult r = Shell(command);
  ASSERT_EQ(r.Status, 0) << command << "\n" << r.Output;
}

// A GPT disk of 80 MiB: an EFI system partition and a basic data one with a
// name outside ASCII.
std::string MakeGpt(const ScratchDir& dir) {
  const std::string img = dir / "gpt.img";
  RunTool("truncate -s 80M " + Quote(img));
  RunTool("sgdisk -n 1:2048:+34M -t 1:ef00 -c 1:'EFI system' -n 3:0:+20M -t 3:8300 -c 3:'Données ☃' "
      "-n 4:0:0 -t 4:0700 " + Quote(img));
  return img;
}

// Number, start, end and name of each row of `sgdisk -p`.
std::string SgdiskRows(const std::string& img) {
  std::istringstream in(Shell("sgdisk -p " + Quote(img)).Output);
  std::string line, rows;
  bool table = false;
  while (std::getline(in, line)) {
    if (line.rfind("Number", 0) == 0) {
      table = true;
      continue;
    }
    if (!table) continue;
    std::istringstream f(line);
    std::string number, start, end, size, unit, code, name;
    f >> number >> start >> end >> size >> unit >> code;
    std::getline(f >> std::ws, name);
    rows += number + " " + start + " " + end + " " + name + "\n";
  }
  return rows;
}

std::string OurRows(const PartitionTable& t) {
  std::string rows;
  for (const Partition& p : t.Partitions)
    rows += std::to_string(p.Number) + " " + std::to_string(p.StartLba) + " " +
            std::to_string(p.StartLba + p.Sectors - 1) + " " + p.Name + "\n";
  return rows;
}

}  // namespace

TEST(PartitionTable, GptAsSgdiskListsIt) {
  ScratchDir dir;
  const std::string img = MakeGpt(dir);
  const PartitionTable t = ReadTable(img);
  ASSERT_EQ(t.Status, PartitionStatus::Ok);
  EXPECT_EQ(t.Scheme, PartitionScheme::Gpt);
  EXPECT_FALSE(t.BackupGptUsed);
  EXPECT_EQ(OurRows(t), SgdiskRows(img));
  ASSERT_EQ(t.Partitions.size(), 3u);
  EXPECT_STREQ(PartitionTypeName(t.Scheme, t.Partitions[0]), "EFI System");
  EXPECT_STREQ(PartitionTypeName(t.Scheme, t.Partitions[1]), "Linux filesystem");
  EXPECT_STREQ(PartitionTypeName(t.Scheme, t.Partitions[2]), "Microsoft basic data");
  EXPECT_EQ(GuidText(t.Partitions[0].TypeGuid), "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
  EXPECT_EQ(ChoosePartition(t, 2).Status, PartitionStatus::NoSuchPartition);
  EXPECT_EQ(ChoosePartition(t, 3).Found, &t.Partitions[1]);
}

// A damaged primary header, or a damaged primary entry array: the backup
// header at the last sector gives the same partitions, and says so. Both
// damaged: an error, no guessing.
TEST(PartitionTable, DamagedPrimaryGptFallsBackToTheBackup) {
  ScratchDir dir;
  const std::string img = MakeGpt(dir);
  const std::string expected = SgdiskRows(img);
  struct Case {
    const char* What;
    uint64_t Offset;
  } cases[] = {{"header", 512 + 40}, {"entries", 1024 + 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const std::string copy = dir / (std::string(c.What) + ".img");
    RunTool("cp --sparse=always " + Quote(img) + " " + Quote(copy));
    testimg::PatchBytes(copy, c.Offset, "\x5a");
    const PartitionTable t = ReadTable(copy);
    ASSERT_EQ(t.Status, PartitionStatus::Ok);
    EXPECT_TRUE(t.BackupGptUsed);
    EXPECT_EQ(OurRows(t), expected);
    // The last sector's header damaged too.
    testimg::PatchBytes(copy, 80ull * 1024 * 1024 - 512 + 40, "\x5a");
    EXPECT_EQ(ReadTable(copy).Status, PartitionStatus::GptDamaged);
  }
}

// Primary partitions and logical ones in an extended partition, as sfdisk
// writes and dumps them.
TEST(PartitionTable, MbrWithLogicalPartitionsAsSfdiskDumpsIt) {
  ScratchDir dir;
  const std::string img = dir / "mbr.img";
  RunTool("truncate -s 64M " + Quote(img));
  RunTool("printf 'label: dos\\nstart=2048,size=20480,type=c\\nstart=22528,size=81920,type=5\\n"
      "start=24576,size=8192,type=6\\nstart=34816,size=16384,type=83\\nstart=53248,size=4096,type=1\\n' "
      "| sfdisk -q " + Quote(img));
  const PartitionTable t = ReadTable(img);
  ASSERT_EQ(t.Status, PartitionStatus::Ok);
  EXPECT_EQ(t.Scheme, PartitionScheme::Mbr);
  EXPECT_FALSE(t.ExtendedChainCut);
  std::string ours, dumped;
  for (const Partition& p : t.Partitions)
    ours += std::to_string(p.Number) + " " + std::to_string(p.StartLba) + " " + std::to_string(p.Sectors) + " " +
            std::to_string(p.MbrType) + "\n";
  std::istringstream in(Shell("sfdisk -d " + Quote(img)).Output);
  for (std::string line; std::getline(in, line);) {
    unsigned number = 0, type = 0;
    unsigned long long start = 0, size = 0;
    if (line.rfind(img, 0) == 0 &&
        std::sscanf(line.c_str() + img.size(), "%u : start= %llu, size= %llu, type=%x", &number, &start, &size,
                    &type) == 4)
      dumped += std::to_string(number) + " " + std::to_string(start) + " " + std::to_string(size) + " " +
                std::to_string(type) + "\n";
  }
  EXPECT_EQ(ours, dumped);
  ASSERT_EQ(t.Partitions.size(), 5u);
  EXPECT_EQ(t.Partitions[4].Number, 7u);

  // The last extended boot record's link turned back to the first: the
  // chain ends there, with what was found.
  const uint64_t lastEbr = (53248 - 2048) * 512ull;
  testimg::PatchBytes(img, lastEbr + 446 + 16 + 4, "\x05");
  testimg::PatchBytes(img, lastEbr + 446 + 16 + 8, std::string("\0\0\0\0\x00\x08\0\0", 8));
  const PartitionTable looped = ReadTable(img);
  EXPECT_TRUE(looped.ExtendedChainCut);
  EXPECT_EQ(looped.Partitions.size(), 5u);
}

// A partition that ends past the end of a cut-off image is listed and
// marked, and refused when chosen; a bare FAT volume has no table.
TEST(PartitionTable, PartitionPastTheImageEndAndBareVolumes) {
  ScratchDir dir;
  const std::string img = dir / "cut.img";
  RunTool("truncate -s 32M " + Quote(img));
  RunTool("printf 'label: dos\\nstart=2048,size=20480,type=6\\nstart=22528,size=40000,type=c\\n' | sfdisk -q " +
      Quote(img));
  RunTool("truncate -s 16M " + Quote(img));
  const PartitionTable t = ReadTable(img);
  ASSERT_EQ(t.Partitions.size(), 2u);
  EXPECT_FALSE(t.Partitions[0].PastImageEnd);
  EXPECT_TRUE(t.Partitions[1].PastImageEnd);
  EXPECT_EQ(ChoosePartition(t, 1).Status, PartitionStatus::Ok);
  EXPECT_EQ(ChoosePartition(t, 2).Status, PartitionStatus::PastImageEnd);

  const std::string floppy = dir / "floppy.img";
  testimg::MakeFat(floppy, "", 1440);
  const PartitionTable none = ReadTable(floppy);
  EXPECT_EQ(none.Status, PartitionStatus::Ok);
  EXPECT_EQ(none.Scheme, PartitionScheme::None);
  EXPECT_TRUE(none.Partitions.empty());
}
