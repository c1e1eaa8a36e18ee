// murbeck's command line on real images, against mtools and fsck.fat, and
// the naming rules the window shares with it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "FileCommands.h"
#include "TestImage.h"

using namespace testimg;

namespace {

// The binary under test, found under the build directory that VARLO_BINARY_DIR names at compile
// time.
const std::string kMurbeck = std::string(VARLO_BINARY_DIR) + "/murbeck";

// Stdin comes from /dev/null, so any question murbeck asks reads end of input instead of waiting;
// the plain add case at 123 relies on this being taken as no. Args are pasted into a shell command
// unchanged, so callers pass paths through Quote.
CommandResult Murbeck(const std::string& args) { return Shell(Quote(kMurbeck) + " " + args + " </dev/null"); }

// Output lines of a command, for exact comparisons.
std::vector<std::string> Lines(const std::string& text) {
  // Lines are split on '\n' only; empty lines in the middle are kept, so "a\n\nb\n" gives {"a",
  // "", "b"}.
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line.push_back(c);
    }
  }
  // A trailing newline adds no empty last element, but text without one still keeps its last line.
  if (!line.empty()) lines.push_back(line);
  return lines;
}

class Cli : public ::testing::Test {
 protected:
  // Declared before image because members are initialized in declaration order, and image's
  // initializer reads dir.
  ScratchDir dir;
  std::string image = dir / "floppy.img";
  // Every test starts from a freshly formatted FAT12 image in its own scratch directory.
  void SetUp() override { MakeFat(image, "-F 12", 1440); }
  std::string Img() const { return Quote(image); }
  // Writes a host file in the scratch directory and returns its quoted path, ready to paste into a
  // command line.
  std::string Host(const std::string& name, const std::string& data) {
    WriteFile(dir / name, data);
    return Quote(dir / name);
  }
};

TEST_F(Cli, ListsExactlyTheGridLines) {
  ASSERT_EQ(Mtools("mcopy", image, Host("readme", RandomBytes(1000, 1)) + " ::README.TXT").Status, 0);
  ASSERT_EQ(Mtools("mmd", image, "::DOCS").Status, 0);
  ASSERT_EQ(Mtools("mcopy", image, Host("l", "12345") + " '::DOCS/A long name.txt'").Status, 0);
  CommandResult r = Murbeck("ls " + Img());
  EXPECT_EQ(r.Status, 0) << r.Output;
  // Root listing: padded 8.3 names, then a size or <DIR>, then a summary. The figure after # is
  // 1024 for the 1000-byte file here and 512 for the 5-byte one below, which fits sizes rounded up
  // to 512-byte units.
  EXPECT_EQ(Lines(r.Output), (std::vector<std::string>{"README  .TXT       1000", "DOCS    .         <DIR>",
                                                        "Files - 2  #     1024"}));
  // Lowercase "docs" finds DOCS. In the subdirectory ".." is listed and counted, "." is not, and
  // the long name follows the size.
  r = Murbeck("ls " + Img() + " docs");
  EXPECT_EQ(Lines(r.Output), (std::vector<std::string>{"..      .         <DIR>",
                                                        "ALONGN~1.TXT          5  A long name.txt",
                                                        "Files - 2  #      512"}));
  // A volume with no entries gives a single summary line and status 0.
  MakeFat(dir / "empty.img", "-F 12", 720);
  r = Murbeck("ls " + Quote(dir / "empty.img"));
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(Lines(r.Output), (std::vector<std::string>{"No files  #"}));
  r = Murbeck("info " + Img());
  EXPECT_EQ(r.Status, 0);
  // 33 sectors of 512 bytes is byte 16896, which is 0x4200, the second figure.
  EXPECT_NE(r.Output.find("FirstDataSector 33, 4200\n"), std::string::npos) << r.Output;
}

TEST_F(Cli, AddsUnderAliasesAndCopiesOutByteExact) {
  const std::string host = dir / "host";
  ASSERT_EQ(mkdir(host.c_str(), 0755), 0);
  // The names probe the alias rules: two long names with a shared prefix, a name that already fits
  // 8.3, A.TXT and a.txt colliding, a double extension and an over-long extension. The expected
  // aliases at 88 assume they are added in this order.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"Long File A.txt", RandomBytes(1300, 2)}, {"Long File B.txt", RandomBytes(20000, 3)},
      {"readme.txt", "hello\n"},                 {"A.TXT", "upper"},
      {"a.txt", "lower"},                        {"empty", ""},
      {"archive.tar.gz", RandomBytes(600, 4)},   {"x.html", "<p>"}};
  std::string args;
  for (const auto& [name, data] : files) {
    WriteFile(host + "/" + name, data);
    args += " " + Quote(host + "/" + name);
  }
  // The folder is made first, since add is given /DOCS as its target.
  ASSERT_EQ(Murbeck("mkdir " + Img() + " DOCS").Status, 0);
  const CommandResult add = Murbeck("add " + Img() + " /DOCS" + args);
  ASSERT_EQ(add.Status, 0) << add.Output;
  EXPECT_TRUE(FsckClean(image));

  const std::vector<std::pair<std::string, std::string>> aliases = {
      {"LONGFI~1.TXT", "Long File A.txt"}, {"LONGFI~2.TXT", "Long File B.txt"}, {"README.TXT", "readme.txt"},
      {"A.TXT", "A.TXT"},                  {"A~1.TXT", "a.txt"},                {"EMPTY", "empty"},
      {"ARCHIV~1.GZ", "archive.tar.gz"},   {"X~1.HTM", "x.html"}};
  const std::string out = dir / "out";
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  std::string paths;
  for (const auto& [alias, name] : aliases) {
    const std::string data = ReadFile(host + "/" + name);
    // mtools reads each file back by its alias, so murbeck's writes are checked by an independent
    // reader.
    EXPECT_EQ(Mtools("mtype", image, "::DOCS/" + alias).Output, data) << alias;
    paths += " DOCS/" + alias;
  }
  // Several PATHs followed by a folder DEST: each file lands under its short alias.
  const CommandResult get = Murbeck("get " + Img() + paths + " " + Quote(out));
  ASSERT_EQ(get.Status, 0) << get.Output;
  for (const auto& [alias, name] : aliases) EXPECT_EQ(ReadFile(out + "/" + alias), ReadFile(host + "/" + name)) << alias;
  // A name without extension is written without a trailing dot.
  EXPECT_EQ(access((out + "/EMPTY").c_str(), F_OK), 0);
  EXPECT_EQ(access((out + "/EMPTY.").c_str(), F_OK), -1);

  // One PATH and a DEST that is not a folder: DEST is the file.
  ASSERT_EQ(Murbeck("get " + Img() + " docs/longfi~1.txt " + Quote(dir / "single.bin")).Status, 0);
  // The path is given in lowercase and still resolves.
  EXPECT_EQ(ReadFile(dir / "single.bin"), files[0].second);
  const CommandResult ls = Murbeck("ls " + Img() + " DOCS");
  EXPECT_NE(ls.Output.find("LONGFI~1.TXT       1300\n"), std::string::npos) << ls.Output;
}

TEST_F(Cli, OverwriteQuestionsAreAnsweredByFlagsOrNo) {
  const std::string v1 = Host("NOTE.TXT", "first");
  ASSERT_EQ(Murbeck("add " + Img() + " / " + v1).Status, 0);
  // The same host path now holds new content, so v1 names a changed file.
  WriteFile(dir / "NOTE.TXT", "second version");
  struct Case {
    const char* flag;
    int status;
    const char* content;
  };
  // -n refuses and no flag answers the question with end of input; both give 1 and keep "first".
  // -o comes last because after it the content changes.
  for (const Case& c : {Case{"-n", 1, "first"}, Case{"", 1, "first"}, Case{"-o", 0, "second version"}}) {
    SCOPED_TRACE(c.flag);
    const CommandResult r = Murbeck(std::string("add ") + c.flag + " " + Img() + " / " + v1);
    EXPECT_EQ(r.Status, c.status) << r.Output;
    if (c.status) {
      // The question is printed even when -n answers it.
      EXPECT_NE(r.Output.find("NOTE.TXT - File already exists, overwrite?"), std::string::npos);
    }
    EXPECT_EQ(Mtools("mtype", image, "::NOTE.TXT").Output, c.content);
  }
  EXPECT_TRUE(FsckClean(image));
  WriteFile(dir / "there.txt", "host copy");
  // get follows the same rules for an existing host file: -n keeps it and -o replaces it.
  CommandResult r = Murbeck("get -n " + Img() + " NOTE.TXT " + Quote(dir / "there.txt"));
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(ReadFile(dir / "there.txt"), "host copy");
  r = Murbeck("get -o " + Img() + " NOTE.TXT " + Quote(dir / "there.txt"));
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(ReadFile(dir / "there.txt"), "second version");
}

TEST_F(Cli, BadInputGetsOneLineAndLeavesTheImageAlone) {
  ASSERT_EQ(Mtools("mmd", image, "::DOCS").Status, 0);
  ASSERT_EQ(Mtools("mcopy", image, Host("f", "data") + " ::FILE.TXT").Status, 0);
  // A file of floppy size with no boot sector at all.
  WriteFile(dir / "notfat.img", std::string(1474560, 'x'));
  // A FAT12 boot sector whose clusters have no sectors.
  std::string noClusters = ReadFile(image);
  // Byte 13 of a FAT boot sector holds the sectors per cluster, so zero leaves clusters with no
  // sectors.
  noClusters[13] = 0;
  WriteFile(dir / "noclusters.img", noClusters);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);  // no writer: a blocking open would hang
  struct Case {
    std::string args;
    int status;
    std::string message;
  };
  // Status 1 is used for errors about images or files and 2 for usage errors. Each message is
  // matched as a substring of the output.
  const std::vector<Case> cases = {
      {"info " + Quote(dir / "notfat.img"), 1, "no FAT volume found"},
      {"ls " + Quote(dir / "noclusters.img"), 1, "not a usable FAT volume: sectors per cluster is 0"},
      {"ls " + Quote(dir / "missing.img"), 1, "No such file or directory"},
      {"ls " + Img() + " FILE.TXT", 1, "FILE.TXT: not a directory"},
      {"ls " + Img() + " NODIR", 1, "NODIR: no such directory"},
      {"mkdir " + Img() + " 'BAD*NAME'", 1, "BAD*NAME - Not a valid 8.3 name"},
      {"mkdir " + Img() + " TOOLONGNAME", 1, "Not a valid 8.3 name"},
      {"mkdir " + Img() + " DOCS", 1, "File exists"},
      {"rm " + Img() + " DOCS", 1, "DOCS    .    - Can't delete directory"},
      {"rm " + Img() + " NONE.TXT", 1, "NONE.TXT - Error: File not found"},
      {"get " + Img() + " DOCS " + Quote(dir.Path), 1, "DOCS    .         <DIR> - Can't copy directory"},
      {"get " + Img() + " NONE.TXT " + Quote(dir.Path), 1, "NONE.TXT - Error: File not found"},
      {"get " + Img() + " FILE.TXT FILE.TXT " + Quote(dir / "nofolder"), 2, "DEST must be an existing folder"},
      {"add " + Img() + " / " + Quote(dir / "nofile"), 1, "Can't read file"},
      {"add " + Img() + " / " + Quote(dir / "fifo"), 1, "fifo - Can't read file: Invalid argument"},
      {"add " + Img() + " / " + Quote(dir.Path), 1, "Can't read file: Is a directory"},
      {"add " + Img(), 2, "add takes"},
      {"ls", 2, "ls takes IMAGE"},
      {"foo", 2, "murbeck: unknown command or no such image: foo"},
  };
  // The image is compared byte for byte after every case, so no refused command may write to it.
  const std::string before = ReadFile(image);
  for (const Case& c : cases) {
    const CommandResult r = Murbeck(c.args);
    EXPECT_EQ(r.Status, c.status) << c.args << "\n" << r.Output;
    EXPECT_NE(r.Output.find(c.message), std::string::npos) << c.args << "\n" << r.Output;
    EXPECT_EQ(ReadFile(image), before) << c.args;
  }
  EXPECT_EQ(Murbeck("--help").Status, 0);
  // A valid rm still works afterwards, showing the image stayed usable.
  EXPECT_EQ(Murbeck("rm " + Img() + " FILE.TXT").Status, 0);
  EXPECT_TRUE(FsckClean(image));
}

// Other systems store short names in their code page; such a name as `ls`
// prints it finds the file again.
TEST_F(Cli, CodePageNamesAreFoundAsListed) {
  // Entries are made with a plain X and patched afterwards, because mtools is not asked to write
  // the non-ASCII byte itself.
  ASSERT_EQ(Mtools("mmd", image, "::XDIR").Status, 0);
  ASSERT_EQ(Mtools("mcopy", image, Host("f", "code page") + " ::XDIR/XNDERUNG.TXT").Status, 0);
  const std::string all = ReadFile(image);
  // Names are searched as they are stored in a directory entry: eleven bytes, space-padded, with
  // no dot. find takes the first match in the whole image.
  for (const char* name : {"XDIR       ", "XNDERUNGTXT"}) {
    const size_t at = all.find(name);
    ASSERT_NE(at, std::string::npos) << name;
    // Only the first byte of each name is replaced, with 0x8E, a byte outside ASCII.
    PatchBytes(image, at, "\x8E");
  }
  // The literal is split because a hex escape swallows every hex digit that follows it, so
  // "\x8EDIR" would take D as part of the escape.
  const std::string sub = "\x8E" "DIR", file = "\x8E" "NDERUNG.TXT";
  CommandResult r = Murbeck("ls " + Img() + " " + Quote(sub));
  ASSERT_EQ(r.Status, 0) << r.Output;
  EXPECT_NE(r.Output.find("\x8E" "NDERUNG.TXT          9\n"), std::string::npos) << r.Output;
  r = Murbeck("get " + Img() + " " + Quote(sub + "/" + file) + " " + Quote(dir.Path + "/out"));
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_EQ(ReadFile(dir.Path + "/out"), "code page");
  r = Murbeck("rm " + Img() + " " + Quote(sub + "/" + file));
  EXPECT_EQ(r.Status, 0) << r.Output;
  // After the rm only ".." is left, counted as one entry with 0 bytes.
  EXPECT_EQ(Lines(Murbeck("ls " + Img() + " " + Quote(sub)).Output).back(), "Files - 1  #        0");
  EXPECT_TRUE(FsckClean(image));
}

TEST_F(Cli, ReadOnlyImageIsRefusedForWriting) {
  const std::string before = ReadFile(image);
  // Root writes through permission bits; an immutable file it cannot.
  if (Shell("chattr +i " + Img()).Status != 0) chmod(image.c_str(), 0444);
  // Root can still write after a chmod, and chattr fails without privileges, so if neither made
  // the file read-only the test cannot run here.
  if (access(image.c_str(), W_OK) == 0) {
    GTEST_SKIP() << "cannot make a file read-only here";
  }
  const CommandResult r = Murbeck("mkdir " + Img() + " NEW");
  // The immutable flag is dropped before any check, since an immutable file could not be deleted
  // later.
  Shell("chattr -i " + Img());
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Output.find("cannot be written"), std::string::npos) << r.Output;
  EXPECT_EQ(ReadFile(image), before);
}

TEST_F(Cli, FullRootAndFullVolumeReportTheImageErrors) {
  // -r 16 gives mkfs.fat a root directory of 16 entries, so F0 to F15 fit and the seventeenth
  // file, F16, must fail.
  MakeFat(dir / "small.img", "-F 12 -r 16", 360);
  std::string names;
  for (int i = 0; i < 17; ++i) names += " " + Host("F" + std::to_string(i), "x");
  CommandResult r = Murbeck("add " + Quote(dir / "small.img") + " /" + names);
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Output.find("F16: Error creating a File on Image"), std::string::npos) << r.Output;
  // The files added before the failure leave a volume fsck.fat accepts.
  EXPECT_TRUE(FsckClean(dir / "small.img"));

  MakeFat(dir / "full.img", "-F 12", 360);
  // A single file larger than the whole volume, so the write runs out of room part way.
  r = Murbeck("add " + Quote(dir / "full.img") + " / " + Host("BIG.BIN", RandomBytes(400 * 1024, 5)));
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Output.find("Error writing a File on Image"), std::string::npos) << r.Output;
  EXPECT_TRUE(FsckClean(dir / "full.img"));
}

// An overwrite that does not fit keeps the old file: the room it needs is
// counted (the old file's clusters included) before the old file goes.
TEST_F(Cli, OverwriteThatDoesNotFitKeepsTheOldFile) {
  // OLD takes 700 KiB and FILL 600 KiB. For 900 to fail and 800 to fit, free room F must satisfy
  // 100 ≤ F < 200 KiB. After the 800 KiB overwrite, 830 failing means F − 100 + 800 < 830, so F <
  // 130.
  const std::string old = RandomBytes(700 * 1024, 11);
  ASSERT_EQ(Murbeck("add " + Img() + " / " + Host("OLD.BIN", old)).Status, 0);
  ASSERT_EQ(Murbeck("add " + Img() + " / " + Host("FILL.BIN", RandomBytes(600 * 1024, 12))).Status, 0);
  struct Case {
    size_t kib;  // the new content
    bool fits;   // in the free room plus the old file's clusters
  };
  // The content the image should hold, advanced only when an overwrite succeeds.
  std::string now = old;
  for (const Case& c : {Case{900, false}, Case{800, true}, Case{830, false}}) {
    SCOPED_TRACE(c.kib);
    // The seed is taken from the size, so each case writes different bytes.
    const std::string content = RandomBytes(c.kib * 1024, static_cast<unsigned>(c.kib));
    const std::string before = ReadFile(image);
    const CommandResult r = Murbeck("add -o " + Img() + " / " + Host("OLD.BIN", content));
    EXPECT_EQ(r.Status, c.fits ? 0 : 1) << r.Output;
    if (c.fits) {
      now = content;
    } else {
      EXPECT_NE(r.Output.find("Error writing a File on Image - disk full"), std::string::npos) << r.Output;
      EXPECT_EQ(ReadFile(image), before);
    }
    EXPECT_EQ(Mtools("mtype", image, "::OLD.BIN").Output, now);
    EXPECT_TRUE(FsckClean(image));
  }
}

// An add or a copy that fails part way leaves no partial file behind, on the
// image or on the host, and says why.
TEST_F(Cli, FailedTransfersLeaveNoPartialFile) {
  // mdir's output includes the free space, kept as a baseline to show that clusters taken before
  // the failure are given back.
  const std::string freeBefore = Mtools("mdir", image, "::").Output;
  CommandResult r = Murbeck("add " + Img() + " / " + Host("BIG2M.BIN", RandomBytes(2000000, 6)));
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Output.find("Error writing a File on Image - disk full"), std::string::npos) << r.Output;
  EXPECT_EQ(Lines(Murbeck("ls " + Img()).Output), std::vector<std::string>{"No files  #"});
  EXPECT_EQ(Mtools("mdir", image, "::").Output, freeBefore);
  EXPECT_TRUE(FsckClean(image));

  // A boot sector that claims more sectors than the image file holds: the
  // write past the end is an error of the image, and the file is not extended.
  MakeFat(dir / "short.img", "-F 12", 1440);
  // 300 sectors of 512 bytes is 153600 bytes, far less than the boot sector claims, so the 300 KiB
  // add writes past the end of the file.
  ASSERT_EQ(truncate((dir / "short.img").c_str(), 300 * 512), 0);
  r = Murbeck("add " + Quote(dir / "short.img") + " / " + Host("HALF.BIN", RandomBytes(300 * 1024, 7)));
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Output.find("Error writing a File on Image - Input/output error"), std::string::npos) << r.Output;
  // The length is still 153600, so the failed write did not grow the image file.
  EXPECT_EQ(ReadFile(dir / "short.img").size(), 300u * 512);
  EXPECT_EQ(Lines(Murbeck("ls " + Quote(dir / "short.img")).Output), std::vector<std::string>{"No files  #"});

  // A chain that comes back on itself (a damaged image) is not copied out as
  // its size of repeated data.
  ASSERT_EQ(Mtools("mcopy", image, Host("loop", RandomBytes(3000, 8)) + " ::LOOP.BIN").Status, 0);
  {
    // The engine is used directly to damage the chain, which neither murbeck nor mtools can do.
    fat::FatEngine engine;
    engine.ImageFile = open(image.c_str(), O_RDWR);
    ASSERT_TRUE(engine.FatMount());
    // A negative slot means the open failed.
    const int8_t slot = engine.FatOpen("LOOP.BIN", fat::ModeRead);
    ASSERT_GE(slot, 0);
    const uint32_t first = engine.SlotTable[slot].FirstCluster;
    engine.FatClose(slot);
    // The FAT entry of the file's second cluster is set to the first cluster, so the chain cycles.
    // This needs at least two clusters, which the 3000 bytes provide.
    engine.SetFatEntry(engine.GetFatEntry(first), first);
    // Flushed before the descriptor closes, so the change reaches the image.
    engine.FlushFatCache();
    close(engine.ImageFile);
  }
  // Both DEST forms are tried: a file path, and a folder where the copy would be named LOOP.BIN.
  for (const std::string& dest : {dir / "loop.out", dir.Path}) {
    r = Murbeck("get " + Img() + " LOOP.BIN " + Quote(dest));
    EXPECT_EQ(r.Status, 1);
    EXPECT_NE(r.Output.find("LOOP.BIN - Error reading the File on Image"), std::string::npos) << r.Output;
  }
  // Neither failed copy leaves a partial file on the host.
  EXPECT_EQ(access((dir / "loop.out").c_str(), F_OK), -1);
  EXPECT_EQ(access((dir / "LOOP.BIN").c_str(), F_OK), -1);
}

// Without a display the window says so in one line instead of aborting.
TEST_F(Cli, WindowWithoutDisplaySaysSoAndPointsToTheCommandLine) {
  // With no arguments, or with an image alone, murbeck opens the window. The display variables are
  // unset so it has none.
  for (const std::string& args : {std::string(), Img()}) {
    const CommandResult r =
        Shell("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " + Quote(kMurbeck) + " " + args + " </dev/null");
    EXPECT_EQ(r.Status, 2) << args;
    EXPECT_EQ(Lines(r.Output), std::vector<std::string>{"murbeck: the window needs a display (DISPLAY is not set); "
                                                        "see murbeck --help for the command line"});
  }
}

TEST(Names, HostAliasesAndSafeHostNames) {
  EXPECT_TRUE(murbeck::IsValidShortName("README.TXT"));
  // Lowercase letters and ~ count as valid.
  EXPECT_TRUE(murbeck::IsValidShortName("a~1"));
  // Rejected names: empty, dot names, an empty name or extension, a name over 8 characters, an
  // extension over 3, a space, a second dot, * and /.
  for (const char* bad : {"", ".", "..", "A.", ".TXT", "NINECHARS", "A.ABCD", "A B.TXT", "A.B.C", "A*B", "A/B"})
    EXPECT_FALSE(murbeck::IsValidShortName(bad)) << bad;
  ScratchDir d;
  // Both files exist before the calls. Each call takes only a path, yet the second gets ~2, so the
  // number is not decided by the name alone.
  for (const char* n : {"My Document.txt", "My Documents.txt", ".hidden", "a+b.c"}) WriteFile(d / n, "");
  EXPECT_EQ(murbeck::HostAlias(d / "My Document.txt"), "MYDOCU~1.TXT");
  EXPECT_EQ(murbeck::HostAlias(d / "My Documents.txt"), "MYDOCU~2.TXT");
  // The leading dot is dropped and '+' becomes '_' in the alias.
  EXPECT_EQ(murbeck::HostAlias(d / ".hidden"), "HIDDEN~1");
  EXPECT_EQ(murbeck::HostAlias(d / "a+b.c"), "A_B~1.C");
  // '/' and control bytes become '_', and ".." is prefixed with '_' so it cannot name a parent
  // folder.
  EXPECT_EQ(murbeck::SafeHostName("A/B.TXT"), "A_B.TXT");
  EXPECT_EQ(murbeck::SafeHostName(".."), "_..");
  EXPECT_EQ(murbeck::SafeHostName(std::string("X\x01Y", 3)), "X_Y");
  // An empty extension keeps its dot here, unlike the EMPTY file written by get at 105.
  EXPECT_EQ(murbeck::NameFromLine("NOTES   .          12"), "NOTES.");
  EXPECT_EQ(murbeck::NameFromLine("README  .TXT       1000"), "README.TXT");
}

}  // namespace
