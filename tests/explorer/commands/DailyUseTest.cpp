// murbeck's everyday commands (ls -l, info, cat, attrib, label, rm -r,
// wildcards, kept time stamps) on images made by mkfs.fat, judged by mtools
// and fsck.fat; and what it says about full roots and damaged names.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/TestImage.h"

using namespace testimg;

namespace {

const std::string kMurbeck = std::string(VARLO_BINARY_DIR) + "/murbeck";

CommandResult Murbeck(const std::string& args) {
  return Shell("TZ=UTC " + Quote(kMurbeck) + " " + args + " </dev/null");
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The bytes free as fsck.fat counts the clusters ("used/total clusters")
// and minfo gives their size. (mdir counts one cluster more than the
// volume holds on some layouts with large sectors.)
std::string FreeBytes(const std::string& image) {
  const CommandResult fsck = Shell("fsck.fat -n " + Quote(image));
  const size_t at = fsck.Output.rfind(" clusters");
  const size_t slash = fsck.Output.rfind('/', at);
  const size_t start = fsck.Output.rfind(' ', slash);
  if (at == std::string::npos || slash == std::string::npos || start == std::string::npos) return "?";
  const unsigned long used = std::stoul(fsck.Output.substr(start + 1, slash - start - 1));
  const unsigned long total = std::stoul(fsck.Output.substr(slash + 1, at - slash - 1));
  const std::string info = Mtools("minfo", image, "::").Output;
  const auto number = [&](const std::string& key) {
    const size_t k = info.find(key);
    return k == std::string::npos ? 0ul : std::stoul(info.substr(k + key.size()));
  };
  return std::to_string((total - used) * number("sector size: ") * number("cluster size: "));
}

class DailyUse : public ::testing::TestWithParam<const char*> {
 protected:
  ScratchDir dir;
  std::string image = dir / "disk.img";
  void SetUp() override {
    const std::string options = GetParam();
    const std::string type = options.substr(0, 5);
    const bool bigSectors = options.size() > 5;  // FAT32 needs 65525 clusters: 4096-byte ones make it large
    MakeFat(image, options + " -n DAILY",
            type == "-F 12" ? 1440 : type == "-F 16" ? (bigSectors ? 32768 : 16384) : bigSectors ? 300 * 1024 : 65536);
  }
  std::string Img() const { return Quote(image); }
  std::string Host(const std::string& name, const std::string& data, const char* mtime = nullptr) {
    const std::string path = dir / name;
    Shell("mkdir -p " + Quote(path.substr(0, path.rfind('/'))));
    WriteFile(path, data);
    if (mtime) Shell("touch -d '" + std::string(mtime) + "' " + Quote(path));
    return Quote(path);
  }
};

// ls -l and info say what mdir and minfo say: the entries' dates and
// sizes, the free space, the label and the serial number.
TEST_P(DailyUse, LongListingAndInfoAgreeWithMtools) {
  ASSERT_EQ(Murbeck("add -p " + Img() + " / " + Host("Report 2021.txt", RandomBytes(5000, 1), "2021-03-04 05:06:08") +
                    " " + Host("A.BIN", "x", "1999-12-31 23:59:58"))
                .Status,
            0);
  ASSERT_EQ(Murbeck("mkdir " + Img() + " Sub").Status, 0);
  CommandResult r = Murbeck("ls -l " + Img());
  ASSERT_EQ(r.Status, 0) << r.Output;
  EXPECT_NE(r.Output.find("2021-03-04 05:06  ----a        5000  REPORT~1.TXT  Report 2021.txt\n"), std::string::npos)
      << r.Output;
  EXPECT_NE(r.Output.find("1999-12-31 23:59  ----a           1  A.BIN\n"), std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find("---d-       <DIR>  SUB           Sub\n"), std::string::npos) << r.Output;
  const std::string free = FreeBytes(image);
  EXPECT_NE(r.Output.find("2 files, 1 directory, 5001 bytes used, " + free + " bytes free\n"), std::string::npos)
      << r.Output << "fsck.fat and minfo: " << free;
  const CommandResult mdir = Mtools("mdir", image, "::");
  EXPECT_NE(mdir.Output.find("2021-03-04   5:06"), std::string::npos) << mdir.Output;

  r = Murbeck("info " + Img());
  ASSERT_EQ(r.Status, 0) << r.Output;
  const std::string type = std::string(GetParam()).substr(3, 2);
  EXPECT_NE(r.Output.find("FAT type:     FAT" + type + "\n"), std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find("Label:        DAILY\n"), std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find("Free space:   " + free + " bytes"), std::string::npos) << r.Output;
  const CommandResult label = Mtools("mlabel", image, "-s ::");
  const size_t serialAt = mdir.Output.find("Serial Number is ");
  ASSERT_NE(serialAt, std::string::npos) << mdir.Output;
  EXPECT_NE(r.Output.find("Serial:       " + mdir.Output.substr(serialAt + 17, 9) + "\n"), std::string::npos)
      << r.Output << mdir.Output;
  EXPECT_NE(Murbeck("info --raw " + Img()).Output.find("File System String: FAT"), std::string::npos);
}

// cat gives the bytes; attrib and label change what mattrib and mlabel see,
// in the boot sector (and FAT32's backup) too, and fsck.fat finds nothing.
TEST_P(DailyUse, CatAttribAndLabel) {
  const std::string data = RandomBytes(70000, 2);
  ASSERT_EQ(Murbeck("add " + Img() + " / " + Host("data.bin", data)).Status, 0);
  ASSERT_EQ(Murbeck("mkdir " + Img() + " DIR").Status, 0);
  CommandResult r = Murbeck("cat " + Img() + " DATA.BIN > " + Quote(dir / "out.bin"));
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_TRUE(ReadFile(dir / "out.bin") == data);
  EXPECT_EQ(Murbeck("cat " + Img() + " DIR").Status, 1);
  EXPECT_EQ(Murbeck("cat " + Img() + " NONE").Status, 1);

  EXPECT_EQ(Murbeck("attrib " + Img() + " +r +h +s DATA.BIN").Status, 0);
  EXPECT_NE(Mtools("mattrib", image, "::DATA.BIN").Output.find("SHR"), std::string::npos);
  EXPECT_EQ(Murbeck("attrib " + Img() + " -h +a DATA.BIN").Status, 0);
  EXPECT_EQ(Murbeck("attrib " + Img() + " DATA.BIN DIR").Output, "r-s-a  DATA.BIN\n---d-  DIR\n");
  const std::string mattrib = Mtools("mattrib", image, "::DATA.BIN").Output;
  EXPECT_NE(mattrib.find("A  S R"), std::string::npos) << mattrib;
  EXPECT_EQ(Murbeck("attrib " + Img() + " +x DATA.BIN").Status, 2);

  EXPECT_EQ(Murbeck("label " + Img()).Output, "DAILY\n");
  EXPECT_EQ(Murbeck("label " + Img() + " 'new label'").Status, 0);
  EXPECT_NE(Mtools("mlabel", image, "-s ::").Output.find("NEW LABEL"), std::string::npos);
  EXPECT_EQ(Murbeck("label " + Img()).Output, "NEW LABEL\n");
  EXPECT_NE(Murbeck("info --raw " + Img()).Output.find("NEW LABEL"), std::string::npos) << "boot sector label";
  EXPECT_TRUE(FsckClean(image));
  EXPECT_EQ(Murbeck("label " + Img() + " ''").Status, 0);
  EXPECT_EQ(Murbeck("label " + Img()).Output, "");
  EXPECT_EQ(Murbeck("label " + Img() + " 'a*b'").Status, 1);  // a label refused is no usage error
  EXPECT_EQ(Murbeck("label " + Img() + " 'TWELVE CHARS'").Status, 1);
  EXPECT_EQ(Murbeck("label " + Img() + " A B C").Status, 2);
  EXPECT_TRUE(FsckClean(image));
}

// rm -r deletes a whole tree with its long names and gives its clusters
// back; wildcards pick entries by long or 8.3 name in ls, get and rm.
TEST_P(DailyUse, RecursiveDeleteAndWildcards) {
  const std::string free = FreeBytes(image);
  Host("tree/Top file.txt", "top");
  Host("tree/b/c/deep.TXT", RandomBytes(9000, 3));
  for (int i = 0; i < 40; ++i) Host("tree/b/many " + std::to_string(i) + ".log", "log");
  ASSERT_EQ(Murbeck("add -r " + Img() + " / " + Quote(dir / "tree")).Status, 0);

  CommandResult r = Murbeck("ls " + Img() + " 'TREE/*.txt'");
  EXPECT_NE(r.Output.find("Top file.txt"), std::string::npos) << r.Output;
  r = Murbeck("ls " + Img() + " 'tree/b/many 1?.log'");
  EXPECT_EQ(Count(r.Output, ".log\n"), 10u) << r.Output;
  ASSERT_EQ(mkdir((dir / "got").c_str(), 0755), 0);
  r = Murbeck("get " + Img() + " 'tree/b/MANY 2?.LOG' " + Quote(dir / "got"));
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_EQ(Shell("ls " + Quote(dir / "got") + " | wc -l").Output, "10\n");
  EXPECT_EQ(ReadFile(dir / "got/many 27.log"), "log");
  r = Murbeck("rm " + Img() + " 'tree/b/*.log'");
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_EQ(Murbeck("ls " + Img() + " 'tree/b/*.log'").Status, 1);
  EXPECT_EQ(Murbeck("rm " + Img() + " 'tree/b/*.log'").Status, 1) << "no match";

  r = Murbeck("rm " + Img() + " tree");
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Output.find("not empty"), std::string::npos) << r.Output;
  r = Murbeck("rm -r " + Img() + " tree");
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_NE(Mtools("mdir", image, "::TREE").Status, 0);
  EXPECT_EQ(FreeBytes(image), free);
  EXPECT_TRUE(FsckClean(image));
}

// A wildcard deletes many files with long names in one pass over a
// directory of several clusters: the files it matches go with their long
// names and clusters, the others stay whole, a subdirectory it matches stays
// without -r (and is told of) and goes with it.
TEST_P(DailyUse, WildcardDeletesManyFilesAcrossDirectoryClusters) {
  const std::string free = FreeBytes(image);
  std::string files;
  for (unsigned i = 0; i < 150; ++i) {
    const std::string n = std::to_string(1000 + i);
    files += " " + Host("big/Report of " + n + ".txt", RandomBytes(1500 + 40 * size_t{i}, i));
    if (i % 10 == 0) files += " " + Host("big/keep " + n + ".dat", "kept " + n);
  }
  ASSERT_EQ(Murbeck("mkdir " + Img() + " Big").Status, 0);
  CommandResult r = Murbeck("add " + Img() + " Big" + files);
  ASSERT_EQ(r.Status, 0) << r.Output;
  ASSERT_EQ(Murbeck("mkdir " + Img() + " 'Big/Report folder'").Status, 0);
  ASSERT_EQ(Murbeck("add " + Img() + " 'Big/Report folder' " + Host("inner.txt", "inner")).Status, 0);
  ASSERT_TRUE(FsckClean(image));

  r = Murbeck("rm " + Img() + " 'Big/report*'");
  EXPECT_EQ(r.Status, 1) << "a directory matched";
  EXPECT_EQ(r.Output,
            "murbeck: Big/Report folder: Report folder (REPORT~1) - Can't delete directory\n"
            "murbeck: Big/Report folder: the directory is not empty (rm -r deletes it with its tree)\n");
  EXPECT_TRUE(FsckClean(image));
  // The files as fsck.fat walks them (mtools and fsck.fat disagree on where
  // the subdirectories of FAT12 with 2048-byte sectors lie).
  const std::string names = Shell("fsck.fat -n -l " + Img()).Output;
  EXPECT_EQ(Count(names, "file /Big/Report of "), 0u) << names;
  EXPECT_EQ(Count(names, "file /Big/keep 1"), 15u) << names;
  EXPECT_EQ(Count(names, "file /Big/Report folder/inner.txt"), 1u) << names;
  EXPECT_EQ(Murbeck("cat " + Img() + " 'Big/keep 1140.dat'").Output, "kept 1140");

  r = Murbeck("rm -r " + Img() + " 'Big/*'");
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_EQ(Count(Shell("fsck.fat -n -l " + Img()).Output, "file /Big/"), 0u);
  r = Murbeck("rm " + Img() + " 'Big/*'");
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Output.find("no match"), std::string::npos) << r.Output;
  ASSERT_EQ(Murbeck("rmdir " + Img() + " Big").Status, 0);
  EXPECT_EQ(FreeBytes(image), free);
  EXPECT_TRUE(FsckClean(image));
}

// -p keeps the time of last change both ways.
TEST_P(DailyUse, TimeStampsKept) {
  ASSERT_EQ(Murbeck("add -p " + Img() + " / " + Host("old.txt", "old", "2004-07-08 09:10:12")).Status, 0);
  ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
  ASSERT_EQ(Murbeck("get -p " + Img() + " OLD.TXT " + Quote(dir / "out")).Status, 0);
  EXPECT_EQ(Shell("TZ=UTC date -r " + Quote(dir / "out/old.txt") + " '+%F %T'").Output, "2004-07-08 09:10:12\n");
  ASSERT_EQ(Murbeck("get " + Img() + " OLD.TXT " + Quote(dir / "now.txt")).Status, 0);
  EXPECT_NE(Shell("date -r " + Quote(dir / "now.txt") + " +%Y").Output, "2004\n");
}

// Every FAT type, and sectors larger than 512 bytes (the label's boot
// sectors, FAT32's backup among them, lie at other byte offsets there).
INSTANTIATE_TEST_SUITE_P(Fat, DailyUse,
                         ::testing::Values("-F 12", "-F 16", "-F 32", "-F 12 -S 2048", "-F 16 -S 4096 -s 1",
                                           "-F 32 -S 4096"),
                         [](const auto& p) {
                           const std::string o = p.param;
                           return "FAT" + o.substr(3, 2) + (o.size() > 5 ? "_Sector" + o.substr(9, 4) : "");
                         });

// A full fixed root names its limit once and counts the files left in one
// line, not one line each.
TEST(DailyUseWords, FullRootNamesItsLimitOnce) {
  ScratchDir dir;
  const std::string image = dir / "small.img";
  MakeFat(image, "-F 12 -r 16", 360);
  std::string names;
  for (int i = 0; i < 30; ++i) {
    WriteFile(dir / ("F" + std::to_string(i)), "x");
    names += " " + Quote(dir / ("F" + std::to_string(i)));
  }
  const CommandResult r = Murbeck("add " + Quote(image) + " /" + names);
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(Count(r.Output, "the root directory of a FAT12 volume holds 16 entries"), 1u) << r.Output;
  EXPECT_EQ(Count(r.Output, "\n"), 2u) << r.Output;
  EXPECT_NE(r.Output.find("13 more files not added"), std::string::npos) << r.Output;
  EXPECT_TRUE(FsckClean(image));
}

// Entries whose 8.3 names hold bytes no FAT name may hold are listed
// escaped and marked; copied out, every host name is valid UTF-8 (an 8.3
// name's code-page bytes as their characters).
TEST(DailyUseWords, DamagedNamesAreShownEscapedAndCopiedSafely) {
  ScratchDir dir;
  const std::string image = dir / "names.img";
  MakeFat(image, "-F 12", 1440);
  ASSERT_EQ(Mtools("mcopy", image, "/dev/null ::A.TXT").Status, 0);
  ASSERT_EQ(Mtools("mcopy", image, "/dev/null ::B.TXT").Status, 0);
  // The root of a 1.44 MB floppy starts at sector 19: its first two entries
  // become "\x01BAD\x7F.TXT" and "\x82T\xE9.TXT" (in code page 437: "éTΘ.TXT").
  const uint64_t root = 19 * 512;
  PatchBytes(image, root, std::string("\x01" "BAD\x7F   TXT", 11));
  PatchBytes(image, root + 32, std::string("\x82T\xE9     TXT", 11));
  CommandResult r = Murbeck("ls " + Quote(image));
  EXPECT_NE(r.Output.find("\\x01BAD\\x7F   .TXT          0  [invalid name]\n"), std::string::npos) << r.Output;
  EXPECT_EQ(Count(r.Output, "[invalid name]"), 1u) << r.Output;
  r = Murbeck("ls -l " + Quote(image));
  EXPECT_NE(r.Output.find("\\x01BAD\\x7F.TXT  [invalid name]"), std::string::npos) << r.Output;
  r = Murbeck("get -r " + Quote(image) + " / " + Quote(dir / "out"));
  const CommandResult names = Shell("ls " + Quote(dir / "out") + " | iconv -f UTF-8 -t UTF-8");
  EXPECT_EQ(names.Status, 0) << names.Output;
  EXPECT_NE(names.Output.find("\xC3\xA9T\xCE\x98.TXT"), std::string::npos) << names.Output;  // éTΘ.TXT
}

}  // namespace
