// murbeck parts on disk images made by sgdisk, sfdisk and mkfs.fat --offset:
// the listing, a damaged primary GPT header, a partition past the image's
// end, and the exit codes.
#include <string>
#include <utility>
#include <vector>

#include "tests/support/TestImage.h"

using namespace testimg;

namespace {

const std::string kMurbeck = std::string(VARLO_BINARY_DIR) + "/murbeck";

CommandResult Murbeck(const std::string& args) { return Shell(Quote(kMurbeck) + " " + args + " </dev/null"); }

void RunTool(const std::string& command) {
  const CommandResult r = Shell(command);
  ASSERT_EQ(r.Status, 0) << command << "\n" << r.Output;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  for (size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1)
    lines.push_back(text.substr(from, at - from));
  if (from < text.size()) lines.push_back(text.substr(from));
  return lines;
}

// An 80 MiB GPT disk: 1 an EFI system partition of FAT32 (ESP), 3 a Linux
// one, 4 a basic data partition of FAT16 (DATA).
std::string MakeGptDisk(const ScratchDir& dir) {
  const std::string img = dir / "gpt.img";
  RunTool("truncate -s 80M " + Quote(img));
  RunTool("sgdisk -n 1:2048:+34M -t 1:ef00 -c 1:'EFI system' -n 3:0:+20M -t 3:8300 -c 3:'Données ☃' "
          "-n 4:0:0 -t 4:0700 " + Quote(img));
  RunTool("mkfs.fat -F 32 --offset 2048 -n ESP " + Quote(img) + " 34816");
  RunTool("mkfs.fat -F 16 --offset 112640 -n DATA " + Quote(img) + " 25583");
  return img;
}

// The bytes of a partition, as a file of their own.
std::string PartitionBytes(const std::string& img, uint64_t start, uint64_t sectors) {
  return ReadFile(img).substr(start * 512, sectors * 512);
}

}  // namespace

// An EFI system partition of FAT32, a Linux one and a FAT16 basic data
// partition, as a boot image is made today.
TEST(Parts, ListsGptPartitionsWithTheirVolumes) {
  ScratchDir dir;
  const std::string img = MakeGptDisk(dir);
  const std::vector<std::string> table = {
      "#   Start  Sectors      Size  Type                  Name        FAT    Label",
      "1    2048    69632  34.0 MiB  EFI System            EFI system  FAT32  ESP",
      "3   71680    40960  20.0 MiB  Linux filesystem      Données ☃   -      -",
      "4  112640    51167  25.0 MiB  Microsoft basic data  -           FAT16  DATA",
  };
  CommandResult r = Murbeck("parts " + Quote(img));
  EXPECT_EQ(r.Status, 0) << r.Output;
  std::vector<std::string> expected = {"GPT partition table, 80.0 MiB"};
  expected.insert(expected.end(), table.begin(), table.end());
  EXPECT_EQ(Lines(r.Output), expected);

  // The primary header damaged: the same partitions, from the backup.
  PatchBytes(img, 512 + 40, "\x5a");
  r = Murbeck("parts " + Quote(img));
  EXPECT_EQ(r.Status, 0) << r.Output;
  expected[0] = "GPT partition table (from the backup header: the primary is damaged), 80.0 MiB";
  EXPECT_EQ(Lines(r.Output), expected);

  // Both damaged: nothing is guessed.
  PatchBytes(img, 80ull * 1024 * 1024 - 512 + 40, "\x5a");
  r = Murbeck("parts " + Quote(img));
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(Lines(r.Output), std::vector<std::string>{"murbeck: " + img + ": both GPT headers are damaged"});
}

// Primary and logical partitions, one holding FAT12, the last cut off by the
// image's end; a floppy image; usage and a missing image.
TEST(Parts, ListsMbrAndLogicalPartitionsAndMarksOnesPastTheEnd) {
  ScratchDir dir;
  const std::string img = dir / "mbr.img";
  RunTool("truncate -s 40M " + Quote(img));
  RunTool("printf 'label: dos\\nstart=2048,size=4096,type=1\\nstart=6144,size=75776,type=5\\n"
          "start=8192,size=8192,type=6\\nstart=18432,size=63488,type=83\\n' | sfdisk -q " + Quote(img));
  RunTool("mkfs.fat -F 12 --offset 8192 -n 'LOGICAL 5' " + Quote(img) + " 4096");
  RunTool("mkfs.fat -F 12 --offset 2048 " + Quote(img) + " 2048");
  RunTool("truncate -s 30M " + Quote(img));
  CommandResult r = Murbeck("parts " + Quote(img));
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_EQ(Lines(r.Output), (std::vector<std::string>{
                                 "MBR partition table, 30.0 MiB",
                                 "#  Start  Sectors      Size  Type         Name  FAT    Label",
                                 "1   2048     4096   2.0 MiB  01 FAT12     -     FAT12  -",
                                 "2   6144    75776  37.0 MiB  05 Extended  -     -      -",
                                 "5   8192     8192   4.0 MiB  06 FAT16     -     FAT12  LOGICAL 5",
                                 "6  18432    63488  31.0 MiB  83 Linux     -     -      -",
                                 "partition 2 ends past the image's end",
                                 "partition 6 ends past the image's end",
                             }));

  const std::string floppy = dir / "floppy.img";
  MakeFat(floppy, "-F 12 -n BOOTDISK", 1440);
  r = Murbeck("parts " + Quote(floppy));
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_EQ(Lines(r.Output), (std::vector<std::string>{
                                 "No partition table: the whole image is one volume, 1.4 MiB",
                                 "#  Start  Sectors     Size  Type  Name  FAT    Label",
                                 "0      0     2880  1.4 MiB  -     -     FAT12  BOOTDISK",
                             }));

  EXPECT_EQ(Murbeck("parts").Status, 2);
  EXPECT_EQ(Murbeck("parts -x " + Quote(img)).Status, 2);
  r = Murbeck("parts " + Quote(dir / "missing.img"));
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(Lines(r.Output),
            std::vector<std::string>{"murbeck: " + dir / "missing.img" + ": No such file or directory"});
}

// IMAGE:N: every command on partition N, judged by mtools at the partition's
// offset and fsck.fat on its bytes; the other partitions' bytes untouched.
// IMAGE alone: the first FAT partition.
TEST(Parts, CommandsWorkOnTheChosenPartition) {
  ScratchDir dir;
  const std::string img = MakeGptDisk(dir);
  const std::string esp = PartitionBytes(img, 2048, 69632);
  WriteFile(dir / "notes.txt", RandomBytes(5000, 7));
  CommandResult r = Murbeck("mkdir " + Quote(img + ":4") + " DOCS");
  ASSERT_EQ(r.Status, 0) << r.Output;
  r = Murbeck("add " + Quote(img + ":4") + " DOCS " + Quote(dir / "notes.txt"));
  ASSERT_EQ(r.Status, 0) << r.Output;
  EXPECT_EQ(PartitionBytes(img, 2048, 69632), esp);
  const std::string data = dir / "data.img";
  WriteFile(data, PartitionBytes(img, 112640, 51167));
  EXPECT_TRUE(FsckClean(data));
  r = Murbeck("check " + Quote(img + ":4"));
  EXPECT_EQ(r.Status, 0) << r.Output;
  r = Mtools("mtype", img + "@@" + std::to_string(112640 * 512), "::DOCS/notes.txt");
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Output, RandomBytes(5000, 7));
  EXPECT_EQ(Lines(Murbeck("ls " + Quote(img + ":4") + " DOCS").Output),
            (std::vector<std::string>{"..      .         <DIR>", "NOTES   .TXT       5000  notes.txt",
                                      "Files - 2  #     5120"}));

  r = Murbeck("label " + Quote(img));
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_EQ(Lines(r.Output), std::vector<std::string>{"ESP"});
  // info names the partition it shows.
  for (const auto& [arg, words] : std::vector<std::pair<std::string, std::string>>{
           {img, "partition 1 of the GUID partition table, from byte 1048576"},
           {img + ":4", "partition 4 of the GUID partition table, from byte 57671680"}}) {
    r = Murbeck("info " + Quote(arg));
    EXPECT_EQ(r.Status, 0) << r.Output;
    EXPECT_NE(r.Output.find("Partition:    " + words + "\n"), std::string::npos) << r.Output;
  }
  r = Murbeck("ls " + Quote(img + ":3"));
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(Lines(r.Output), std::vector<std::string>{"murbeck: " + img + ":3: no FAT volume found"});
  r = Murbeck("ls " + Quote(img + ":2"));
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(Lines(r.Output), std::vector<std::string>{"murbeck: " + img + ":2: partition 2: no such partition"});

  // A file named like a partition is that file.
  const std::string named = dir / "floppy.img:2";
  MakeFat(named, "-F 12 -n FLOPPY", 1440);
  r = Murbeck("label " + Quote(named));
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_EQ(Lines(r.Output), std::vector<std::string>{"FLOPPY"});
}

// A logical partition chosen; one past the image's end refused, named; a
// volume larger than its partition refused, so that no write can leave it.
TEST(Parts, RefusesPartitionsPastTheEndAndVolumesLargerThanTheirPartition) {
  ScratchDir dir;
  const std::string img = dir / "mbr.img";
  RunTool("truncate -s 40M " + Quote(img));
  RunTool("printf 'label: dos\\nstart=2048,size=4096,type=1\\nstart=6144,size=75776,type=5\\n"
          "start=8192,size=8192,type=6\\nstart=18432,size=63488,type=83\\n' | sfdisk -q " + Quote(img));
  RunTool("mkfs.fat -F 12 --offset 8192 " + Quote(img) + " 4096");
  RunTool("mkfs.fat -F 12 --offset 2048 " + Quote(img) + " 4096");  // twice its partition's size
  WriteFile(dir / "a.txt", "logical\n");
  CommandResult r = Murbeck("add " + Quote(img + ":5") + " / " + Quote(dir / "a.txt"));
  ASSERT_EQ(r.Status, 0) << r.Output;
  r = Mtools("mdir", img + "@@" + std::to_string(8192 * 512), "-b ::");
  EXPECT_EQ(r.Output, "::/a.txt\n");

  const std::string before = ReadFile(img);
  r = Murbeck("add " + Quote(img + ":1") + " / " + Quote(dir / "a.txt"));
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(Lines(r.Output), std::vector<std::string>{"murbeck: " + img +
                                                      ":1: not a usable FAT volume: the volume is larger than its "
                                                      "partition"});
  EXPECT_EQ(ReadFile(img), before);
  r = Murbeck("check " + Quote(img + ":1"));
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(Lines(r.Output), std::vector<std::string>{"murbeck: " + img +
                                                      ":1: not a usable FAT volume: the volume is larger than its "
                                                      "partition"});

  RunTool("truncate -s 30M " + Quote(img));
  for (const char* command : {"ls", "check"}) {
    r = Murbeck(std::string(command) + " " + Quote(img + ":6"));
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(Lines(r.Output),
              std::vector<std::string>{"murbeck: " + img + ":6: partition 6: ends past the image's end"});
  }
}

// A GPT disk of 4096-byte sectors (as fdisk -b 4096 makes one; the header at
// byte 4096): listed in its own sectors, its FAT volume of 4096-byte sectors
// served as any other, judged by mtools and fsck.fat; the backup header
// found at the last 4096-byte sector when the primary is damaged.
TEST(Parts, GptOfFourKilobyteSectors) {
  ScratchDir dir;
  const std::string img = dir / "4k.img", volume = dir / "volume.img";
  RunTool("truncate -s 32M " + Quote(img));
  RunTool("printf 'g\\nn\\n\\n\\n+16M\\nt\\n1\\nn\\n\\n\\n\\nw\\n' | fdisk -b 4096 " + Quote(img) + " >/dev/null");
  RunTool("truncate -s 16M " + Quote(volume) + " && mkfs.fat -S 4096 -h 256 -n KSECTORS " + Quote(volume));
  RunTool("dd if=" + Quote(volume) + " of=" + Quote(img) + " bs=4096 seek=256 conv=notrunc status=none");
  const std::vector<std::string> table = {
      "#  Start  Sectors      Size  Type              Name  FAT    Label",
      "1    256     4096  16.0 MiB  EFI System        -     FAT12  KSECTORS",
      "2   4352     3584  14.0 MiB  Linux filesystem  -     -      -",
  };
  CommandResult r = Murbeck("parts " + Quote(img));
  EXPECT_EQ(r.Status, 0) << r.Output;
  std::vector<std::string> expected = {"GPT partition table of 4096-byte sectors, 32.0 MiB"};
  expected.insert(expected.end(), table.begin(), table.end());
  EXPECT_EQ(Lines(r.Output), expected);

  WriteFile(dir / "boot.efi", RandomBytes(40000, 11));
  for (const std::string& args : {"mkdir " + Quote(img + ":1") + " EFI",
                                  "add " + Quote(img) + " EFI " + Quote(dir / "boot.efi")}) {
    r = Murbeck(args);
    ASSERT_EQ(r.Status, 0) << args << "\n" << r.Output;
  }
  r = Mtools("mtype", img + "@@1M", "::EFI/boot.efi");
  EXPECT_EQ(r.Status, 0);
  EXPECT_TRUE(r.Output == RandomBytes(40000, 11));
  WriteFile(volume, ReadFile(img).substr(256 * 4096, 4096 * 4096));
  EXPECT_TRUE(FsckClean(volume));
  EXPECT_EQ(Murbeck("check " + Quote(img + ":1")).Status, 0);
  r = Murbeck("ls " + Quote(img + ":2"));
  EXPECT_EQ(Lines(r.Output), std::vector<std::string>{"murbeck: " + img + ":2: no FAT volume found"});

  PatchBytes(img, 4096 + 40, "\x5a");
  r = Murbeck("parts " + Quote(img));
  expected[0] = "GPT partition table of 4096-byte sectors (from the backup header: the primary is damaged), 32.0 MiB";
  EXPECT_EQ(Lines(r.Output), expected);
  r = Murbeck("ls " + Quote(img) + " EFI");
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_NE(r.Output.find("BOOT    .EFI      40000  boot.efi"), std::string::npos) << r.Output;
}
