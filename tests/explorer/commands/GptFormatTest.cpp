// murbeck format --gpt judged by sgdisk, mtools at the partition's offset,
// fsck.fat on the partition's bytes and mkfs.fat's layout; images made
// twice under SOURCE_DATE_EPOCH, at other times and in other time zones,
// compared byte for byte.
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/TestImage.h"

using namespace testimg;

namespace {

const std::string kMurbeck = std::string(VARLO_BINARY_DIR) + "/murbeck";

CommandResult Murbeck(const std::string& args, const std::string& env = "") {
  return Shell(env + (env.empty() ? "" : " ") + Quote(kMurbeck) + " " + args + " </dev/null");
}

void RunTool(const std::string& command) {
  const CommandResult r = Shell(command);
  ASSERT_EQ(r.Status, 0) << command << "\n" << r.Output;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The boot sector's layout fields (BPB and extended BPB but the serial), as
// mkfs.fat writes them too.
std::string LayoutFields(const std::string& boot) {
  const bool fat32 = boot[22] == 0 && boot[23] == 0;
  const size_t ext = fat32 ? 28 : 0;
  return boot.substr(11, fat32 ? 41 : 25) + boot.substr(36 + ext, 1) + boot.substr(38 + ext, 1) +
         boot.substr(43 + ext, 19);
}

}  // namespace

// One partition from 1 MiB to the last sector before the backup table: an
// EFI system partition or a basic data one, named as gdisk names them,
// holding the FAT volume mkfs.fat makes in it (FAT32 where it fits).
TEST(GptFormat, MakesADiskThatSgdiskMtoolsAndFsckAccept) {
  struct Case {
    const char* options;
    const char* size;
    uint64_t sectors;
    const char* typeLine;
    const char* name;
    const char* mkfs;
    const char* partsRow;  // of murbeck parts: type, name, FAT type
  };
  const Case cases[] = {
      {"--gpt --esp", "64M", 131072, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B (EFI system partition)",
       "EFI system partition", "-F 32", "EFI System  EFI system partition  FAT32"},
      {"--gpt", "64M", 131072, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7 (Microsoft basic data)", "Microsoft basic data",
       "-F 32", "Microsoft basic data  Microsoft basic data  FAT32"},
      {"--esp --gpt", "20M", 40960, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B (EFI system partition)",
       "EFI system partition", "", "EFI System  EFI system partition  FAT16"},  // too small for FAT32
      {"--gpt --esp --fat 12", "8M", 16384, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B (EFI system partition)",
       "EFI system partition", "-F 12", "EFI System  EFI system partition  FAT12"},
  };
  ScratchDir dir;
  const std::string file = dir / "BOOTX64.EFI";
  WriteFile(file, RandomBytes(70000, 29));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.options) + " " + c.size);
    const std::string disk = dir / "disk.img", part = dir / "part.img", theirs = dir / "mkfs.img";
    unlink(disk.c_str());
    CommandResult r = Murbeck(std::string("format ") + c.options + " " + Quote(disk) + " " + c.size);
    ASSERT_EQ(r.Status, 0) << r.Output;
    EXPECT_EQ(ReadFile(disk).size(), c.sectors * 512);
    const uint64_t last = c.sectors - 34, partSectors = last - 2048 + 1;

    r = Shell("sgdisk -v " + Quote(disk));
    EXPECT_TRUE(r.Status == 0 && Has(r.Output, "No problems found.")) << r.Output;
    r = Shell("sgdisk -i 1 " + Quote(disk));
    for (const std::string& line :
         {std::string("Partition GUID code: ") + c.typeLine, std::string("First sector: 2048 (at 1024.0 KiB)"),
          "Last sector: " + std::to_string(last) + " ", std::string("Partition name: '") + c.name + "'"})
      EXPECT_TRUE(Has(r.Output, line)) << line << "\n" << r.Output;

    // The volume: mkfs.fat's layout for the partition (hidden sectors 2048),
    // clean for fsck.fat, read by mtools at 1 MiB.
    const std::string bytes = ReadFile(disk);
    WriteFile(part, bytes.substr(2048 * 512, partSectors * 512));
    RunTool("rm -f " + Quote(theirs) + " && truncate -s " + std::to_string(partSectors * 512) + " " + Quote(theirs) +
            " && mkfs.fat -h 2048 " + c.mkfs + " " + Quote(theirs));
    EXPECT_EQ(LayoutFields(Sector(part, 0)), LayoutFields(Sector(theirs, 0)));
    EXPECT_TRUE(FsckClean(part));
    EXPECT_EQ(Mtools("mdir", disk + "@@1M", "::").Status, 0);

    r = Murbeck("parts " + Quote(disk));
    EXPECT_TRUE(Has(r.Output, " 2048  ") && Has(r.Output, " " + std::to_string(partSectors) + "  ")) << r.Output;
    EXPECT_TRUE(Has(r.Output, c.partsRow)) << r.Output;

    // Used as an ESP is: a boot loader copied into EFI/BOOT.
    ASSERT_EQ(Murbeck("mkdir " + Quote(disk) + " EFI").Status, 0);
    ASSERT_EQ(Murbeck("mkdir " + Quote(disk) + " EFI/BOOT").Status, 0);
    r = Murbeck("add " + Quote(disk) + " EFI/BOOT " + Quote(file));
    ASSERT_EQ(r.Status, 0) << r.Output;
    EXPECT_TRUE(Mtools("mtype", disk + "@@1M", "::EFI/BOOT/BOOTX64.EFI").Output == ReadFile(file));
    WriteFile(part, ReadFile(disk).substr(2048 * 512, partSectors * 512));
    EXPECT_TRUE(FsckClean(part));
    r = Murbeck("check " + Quote(disk));
    EXPECT_EQ(r.Status, 0) << r.Output;
    r = Shell("sgdisk -v " + Quote(disk));
    EXPECT_TRUE(Has(r.Output, "No problems found.")) << r.Output;
  }
}

// Sizes and options that make no GPT disk, and SOURCE_DATE_EPOCH values
// that cannot be followed: refused, nothing written.
TEST(GptFormat, RefusesWhatItCannotMake) {
  ScratchDir dir;
  const std::string img = Quote(dir / "new.img");
  struct Case {
    std::string env;
    std::string args;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "format --gpt " + img + " 1M", 1,
       "1M is too small for a GPT disk with a partition (from 1 MiB on) that holds a FAT volume"},
      {"", "format --gpt --esp " + img + " 1060K", 1, "1060K is too small for a GPT disk"},
      {"", "format --gpt --fat 32 " + img + " 20M", 1, "20M is too small for FAT32"},
      {"", "format --gpt --mbr " + img + " 64M", 2, "--gpt and --mbr exclude each other"},
      {"", "format --esp " + img + " 64M", 2, "--esp is a partition type of --gpt"},
      {"", "format --gpt " + img, 2, "format takes [-o] [--fat 12|16|32] [--mbr] IMAGE SIZE or"},
      {"SOURCE_DATE_EPOCH=garbage", "format --gpt " + img + " 64M", 2,
       "SOURCE_DATE_EPOCH is not a decimal number of seconds: garbage"},
      {"SOURCE_DATE_EPOCH=-5", "format " + img + " 1440", 2, "SOURCE_DATE_EPOCH is not a decimal number"},
      {"SOURCE_DATE_EPOCH=1700000000.5", "format " + img + " 1440", 2, "SOURCE_DATE_EPOCH is not a decimal number"},
      {"SOURCE_DATE_EPOCH=99999999999", "format " + img + " 1440", 2,
       "SOURCE_DATE_EPOCH is past 2107-12-31, the last date a FAT entry holds"},
  };
  for (const Case& c : cases) {
    const CommandResult r = Murbeck(c.args, c.env);
    EXPECT_EQ(r.Status, c.status) << c.env << " " << c.args << "\n" << r.Output;
    EXPECT_TRUE(Has(r.Output, c.message)) << c.env << " " << c.args << "\n" << r.Output;
  }
  EXPECT_EQ(Shell("ls -A " + Quote(dir.Path)).Output, "") << "nothing is left";
}

// The same script under the same SOURCE_DATE_EPOCH, two seconds apart and
// in time zones 5:45 apart, makes the same bytes: stamps, serials and GUIDs.
// Kept host stamps stay the host's, clamped to SOURCE_DATE_EPOCH when later.
TEST(ReproducibleImages, SameScriptSameBytesAtAnyTimeAndZone) {
  ScratchDir dir;
  const std::string in = dir / "in";
  RunTool("mkdir -p " + Quote(in + "/tree/sub"));
  WriteFile(in + "/old.txt", "old\n");
  WriteFile(in + "/future.txt", "future\n");
  WriteFile(in + "/plain.bin", RandomBytes(9000, 3));
  WriteFile(in + "/tree/sub/deep.txt", "deep\n");
  RunTool("TZ=UTC touch -d '2020-02-03 04:05:06' " + Quote(in + "/old.txt"));
  RunTool("TZ=UTC touch -d '2031-01-01 00:00:00' " + Quote(in + "/future.txt"));
  const std::string sde = "SOURCE_DATE_EPOCH=1700000000";  // 2023-11-14 22:13:20 UTC

  // Every writing command: the three formats, directories, files with and
  // without kept stamps, a tree, a label, a rename.
  const auto script = [&](const std::string& out, const std::string& env) {
    RunTool("mkdir -p " + Quote(out));
    for (const std::string& args : {
             "format --gpt --esp " + Quote(out + "/esp.img") + " 64M",
             "format --mbr " + Quote(out + "/mbr.img") + " 16M",
             "format " + Quote(out + "/floppy.img") + " 1440",
             "mkdir " + Quote(out + "/esp.img") + " EFI",
             "add " + Quote(out + "/esp.img") + " EFI " + Quote(in + "/plain.bin"),
             "add -p " + Quote(out + "/esp.img") + " / " + Quote(in + "/old.txt") + " " + Quote(in + "/future.txt"),
             "add -r " + Quote(out + "/esp.img") + " / " + Quote(in + "/tree"),
             "label " + Quote(out + "/esp.img") + " BOOT",
             "mv " + Quote(out + "/esp.img") + " EFI/plain.bin EFI/renamed.bin",
             "add " + Quote(out + "/floppy.img") + " / " + Quote(in + "/plain.bin"),
             "label " + Quote(out + "/mbr.img") + " DATA",
         }) {
      const CommandResult r = Murbeck(args, env);
      ASSERT_EQ(r.Status, 0) << env << " " << args << "\n" << r.Output;
    }
  };
  script(dir / "a", sde + " TZ=UTC");
  sleep(2);
  script(dir / "b", sde + " TZ=NPT-5:45");
  for (const char* image : {"esp.img", "mbr.img", "floppy.img"}) {
    const CommandResult r =
        Shell("cmp " + Quote(dir / "a" + "/" + image) + " " + Quote(dir / "b" + "/" + image));
    EXPECT_EQ(r.Status, 0) << image << "\n" << r.Output;
  }

  // New entries carry the epoch in UTC; kept stamps the host's, the later
  // one clamped.
  const CommandResult ls = Murbeck("ls -l " + Quote(dir / "a/esp.img"));
  for (const char* line : {"2023-11-14 22:13  ---d-       <DIR>  EFI\n", "2020-02-03 04:05  ----a           4  OLD.TXT",
                           "2023-11-14 22:13  ----a           7  FUTURE.TXT"})
    EXPECT_TRUE(Has(ls.Output, line)) << line << "\n" << ls.Output;

  // Without it: new GUIDs each time.
  script(dir / "c", "TZ=UTC");
  const std::string a = Shell("sgdisk -p " + Quote(dir / "a/esp.img")).Output;
  const std::string c = Shell("sgdisk -p " + Quote(dir / "c/esp.img")).Output;
  const auto guidOf = [](const std::string& text) {
    const size_t at = text.find("Disk identifier (GUID): ");
    return at == std::string::npos ? std::string() : text.substr(at + 24, 36);
  };
  EXPECT_EQ(guidOf(a).size(), 36u) << a;
  EXPECT_NE(guidOf(a), guidOf(c));
}

TEST(GptFormat, HelpNamesTheFormsAsDocumented) {
  const CommandResult r = Murbeck("--help");
  EXPECT_EQ(r.Status, 0);
  for (const char* line : {
           "Disk images with several partitions, GPT, reproducible images:\n",
           "  murbeck format [-o] [--fat 12|16|32] --gpt [--esp] IMAGE SIZE   a GPT disk image with one FAT partition "
           "from 1 MiB (--esp: an EFI system partition)\n",
           "  SOURCE_DATE_EPOCH=SECONDS murbeck ...   every time stamp, serial number and GUID written comes from "
           "SECONDS: same inputs, same bytes\n",
       })
    EXPECT_TRUE(Has(r.Output, line)) << line;
}
