// murbeck's command line on real images, against mtools and fsck.fat, and
// the naming rules the window shares with it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "explorer/commands/FileCommands.h"
#include "explorer/fat/FatEngine.h"
#include "tests/support/TestImage.h"

using namespace testimg;

namespace {

// The built murbeck binary, found under the build directory that VARLO_BINARY_DIR names at compile
// time.
const std::string kMurbeck = std::string(VARLO_BINARY_DIR) + "/murbeck";

// Standard input comes from /dev/null, so a question murbeck asks meets end of input; the "" case
// of OverwriteQuestionsAreAnsweredByFlagsOrNo shows it is taken as no.
CommandResult Murbeck(const std::string& args) { return Shell(Quote(kMurbeck) + " " + args + " </dev/null"); }

// Output lines of a command, for exact comparisons.
std::vector<std::string> Lines(const std::string& text) {
  // Splits on '\n' and nothing else: "a\n\nb" gives {"a", "", "b"}, "a\n" gives {"a"}, and ""
  // gives an empty vector.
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
  // A last line without its newline is kept. A trailing newline adds no empty line, so exact
  // comparisons need not list one.
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// Each test gets its own scratch directory and a fresh 1440 KiB FAT12 image in it.
class Cli : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::string image = dir / "floppy.img";
  void SetUp() override { MakeFat(image, "-F 12", 1440); }
  std::string Img() const { return Quote(image); }
  // Writes a host file beside the image and returns its path already quoted, ready to splice into
  // a command line.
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
  // The count line includes directory rows: the next listing counts ".." among its 2. Here 1024 is
  // what README's 1000 bytes take in two 512-byte clusters.
  EXPECT_EQ(Lines(r.Output), (std::vector<std::string>{"README  .TXT       1000", "DOCS    .         <DIR>",
                                                        "Files - 2  #     1024"}));
  // The directory is named in lower case and still found, so lookups ignore case.
  r = Murbeck("ls " + Img() + " docs");
  EXPECT_EQ(Lines(r.Output), (std::vector<std::string>{"..      .         <DIR>",
                                                        "ALONGN~1.TXT          5  A long name.txt",
                                                        "Files - 2  #      512"}));
  // A freshly made image with nothing in it lists just this one line.
  MakeFat(dir / "empty.img", "-F 12", 720);
  r = Murbeck("ls " + Quote(dir / "empty.img"));
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(Lines(r.Output), (std::vector<std::string>{"No files  #"}));
  r = Murbeck("info --raw " + Img());
  EXPECT_EQ(r.Status, 0);
  // 33 sectors times 512 is 16896, which is 0x4200: the start of the data area, a byte offset the
  // check test also uses.
  EXPECT_NE(r.Output.find("FirstDataSector 33, 4200\n"), std::string::npos) << r.Output;
}

TEST_F(Cli, AddsUnderAliasesAndCopiesOutByteExact) {
  const std::string host = dir / "host";
  ASSERT_EQ(mkdir(host.c_str(), 0755), 0);
  // The names are chosen to force alias tails: two long names with the same stem, upper and lower
  // case of one name, no extension, two dots, and a four-letter extension.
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
  ASSERT_EQ(Murbeck("mkdir " + Img() + " DOCS").Status, 0);
  // 8.3 aliases only: the files keep no long name, and come out under their aliases.
  const CommandResult add = Murbeck("add -s " + Img() + " /DOCS" + args);
  ASSERT_EQ(add.Status, 0) << add.Output;
  EXPECT_TRUE(FsckClean(image));

  // Each host name is paired with the alias it must get. a.txt becomes A~1.TXT because A.TXT is
  // taken, archive.tar.gz keeps only its last extension, and x.html gets a tail because its
  // extension was cut.
  const std::vector<std::pair<std::string, std::string>> aliases = {
      {"LONGFI~1.TXT", "Long File A.txt"}, {"LONGFI~2.TXT", "Long File B.txt"}, {"README.TXT", "readme.txt"},
      {"A.TXT", "A.TXT"},                  {"A~1.TXT", "a.txt"},                {"EMPTY", "empty"},
      {"ARCHIV~1.GZ", "archive.tar.gz"},   {"X~1.HTM", "x.html"}};
  const std::string out = dir / "out";
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  std::string paths;
  for (const auto& [alias, name] : aliases) {
    const std::string data = ReadFile(host + "/" + name);
    // mtools must read each file under its alias, byte for byte, before murbeck copies them out.
    EXPECT_EQ(Mtools("mtype", image, "::DOCS/" + alias).Output, data) << alias;
    paths += " DOCS/" + alias;
  }
  // Several PATHs and a DEST that is an existing folder: each file lands in it under its alias.
  const CommandResult get = Murbeck("get " + Img() + paths + " " + Quote(out));
  ASSERT_EQ(get.Status, 0) << get.Output;
  for (const auto& [alias, name] : aliases) EXPECT_EQ(ReadFile(out + "/" + alias), ReadFile(host + "/" + name)) << alias;
  // A name without extension is written without a trailing dot.
  EXPECT_EQ(access((out + "/EMPTY").c_str(), F_OK), 0);
  EXPECT_EQ(access((out + "/EMPTY.").c_str(), F_OK), -1);

  // One PATH and a DEST that is not a folder: DEST is the file.
  ASSERT_EQ(Murbeck("get " + Img() + " docs/longfi~1.txt " + Quote(dir / "single.bin")).Status, 0);
  EXPECT_EQ(ReadFile(dir / "single.bin"), files[0].second);
  const CommandResult ls = Murbeck("ls " + Img() + " DOCS");
  // The row carries no long name, since -s wrote none.
  EXPECT_NE(ls.Output.find("LONGFI~1.TXT       1300\n"), std::string::npos) << ls.Output;
}

TEST_F(Cli, OverwriteQuestionsAreAnsweredByFlagsOrNo) {
  const std::string v1 = Host("NOTE.TXT", "first");
  ASSERT_EQ(Murbeck("add " + Img() + " / " + v1).Status, 0);
  WriteFile(dir / "NOTE.TXT", "second version");
  struct Case {
    const char* flag;
    int status;
    const char* content;
  };
  // -n refuses the overwrite, no flag asks and reads "no" from /dev/null, and -o replaces. A
  // skipped file makes the exit status 1.
  for (const Case& c : {Case{"-n", 1, "first"}, Case{"", 1, "first"}, Case{"-o", 0, "second version"}}) {
    SCOPED_TRACE(c.flag);
    const CommandResult r = Murbeck(std::string("add ") + c.flag + " " + Img() + " / " + v1);
    EXPECT_EQ(r.Status, c.status) << r.Output;
    if (c.status) {
      // The question is printed even when a flag or the empty input answers it.
      EXPECT_NE(r.Output.find("NOTE.TXT - File already exists, overwrite?"), std::string::npos);
    }
    EXPECT_EQ(Mtools("mtype", image, "::NOTE.TXT").Output, c.content);
  }
  EXPECT_TRUE(FsckClean(image));
  WriteFile(dir / "there.txt", "host copy");
  // get follows the same rules on the host side: -n keeps the host file and exits 1.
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
  // 1474560 bytes, the size of a 1440 KiB floppy, none of it a FAT boot sector.
  WriteFile(dir / "notfat.img", std::string(1474560, 'x'));
  // A FAT12 boot sector whose clusters have no sectors.
  std::string noClusters = ReadFile(image);
  // Byte 13 of the boot sector holds the sectors per cluster; the error message for this case
  // names exactly that.
  noClusters[13] = 0;
  WriteFile(dir / "noclusters.img", noClusters);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);  // no writer: a blocking open would hang
  struct Case {
    std::string args;
    int status;
    std::string message;
  };
  // Status 2 marks usage errors such as wrong arguments or an unknown command; status 1 marks an
  // operation that failed on a well-formed command.
  const std::vector<Case> cases = {
      {"info " + Quote(dir / "notfat.img"), 1, "no FAT volume found"},
      {"ls " + Quote(dir / "noclusters.img"), 1, "not a usable FAT volume: sectors per cluster is 0"},
      {"ls " + Quote(dir / "missing.img"), 1, "No such file or directory"},
      {"ls " + Img() + " FILE.TXT", 1, "FILE.TXT: not a directory"},
      {"ls " + Img() + " NODIR", 1, "NODIR: no such directory"},
      {"mkdir " + Img() + " 'BAD*NAME'", 1, "BAD*NAME - Not a valid name"},
      {"mkdir " + Img() + " 'a:b'", 1, "a:b - Not a valid name"},
      {"mkdir " + Img() + " DOCS", 1, "File exists"},
      {"rm " + Img() + " DOCS", 1, "murbeck: DOCS: DOCS - Can't delete directory\n"},
      {"rm " + Img() + " NONE.TXT", 1, "NONE.TXT - Error: File not found"},
      {"get " + Img() + " DOCS " + Quote(dir.Path), 1, "DOCS    .         <DIR> - Can't copy directory"},
      {"get " + Img() + " NONE.TXT " + Quote(dir.Path), 1, "NONE.TXT - Error: File not found"},
      {"get " + Img() + " FILE.TXT FILE.TXT " + Quote(dir / "nofolder"), 2, "DEST must be an existing folder"},
      {"add " + Img() + " / " + Quote(dir / "nofile"), 1, "Can't read file"},
      {"add " + Img() + " / " + Quote(dir / "fifo"), 1, "fifo - Can't read file: Invalid argument"},
      {"add " + Img() + " / " + Quote(dir.Path), 1, "Can't read file: Is a directory"},
      {"add " + Img(), 2, "add takes"},
      {"ls", 2, "ls takes [-l] IMAGE"},
      {"foo", 2, "murbeck: unknown command or no such image: foo"},
  };
  // One snapshot serves all cases, so none of these failures may write a byte to the image.
  const std::string before = ReadFile(image);
  for (const Case& c : cases) {
    const CommandResult r = Murbeck(c.args);
    EXPECT_EQ(r.Status, c.status) << c.args << "\n" << r.Output;
    EXPECT_NE(r.Output.find(c.message), std::string::npos) << c.args << "\n" << r.Output;
    EXPECT_EQ(ReadFile(image), before) << c.args;
  }
  EXPECT_EQ(Murbeck("--help").Status, 0);
  // After all the refusals, the image still takes a normal rm and stays clean for fsck.fat.
  EXPECT_EQ(Murbeck("rm " + Img() + " FILE.TXT").Status, 0);
  EXPECT_TRUE(FsckClean(image));
}

// Other systems store short names in their code page; such a name as `ls`
// prints it finds the file again.
TEST_F(Cli, CodePageNamesAreFoundAsListed) {
  // XDIR and XNDERUNG are placeholders whose first byte is replaced in the raw image just after.
  ASSERT_EQ(Mtools("mmd", image, "::XDIR").Status, 0);
  ASSERT_EQ(Mtools("mcopy", image, Host("f", "code page") + " ::XDIR/XNDERUNG.TXT").Status, 0);
  const std::string all = ReadFile(image);
  // The names as their directory entries store them: 8 characters and 3, space padded, without a
  // dot.
  for (const char* name : {"XDIR       ", "XNDERUNGTXT"}) {
    const size_t at = all.find(name);
    ASSERT_NE(at, std::string::npos) << name;
    // Only the leading X of each entry is overwritten, with a byte above ASCII; the rest of each
    // entry stays as mtools wrote it.
    PatchBytes(image, at, "\x8E");
  }
  // The names as ls prints them, raw byte included, and as a user would type them back.
  const std::string sub = "\x8E" "DIR", file = "\x8E" "NDERUNG.TXT";
  CommandResult r = Murbeck("ls " + Img() + " " + Quote(sub));
  ASSERT_EQ(r.Status, 0) << r.Output;
  EXPECT_NE(r.Output.find("\x8E" "NDERUNG.TXT          9\n"), std::string::npos) << r.Output;
  r = Murbeck("get " + Img() + " " + Quote(sub + "/" + file) + " " + Quote(dir.Path + "/out"));
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_EQ(ReadFile(dir.Path + "/out"), "code page");
  r = Murbeck("rm " + Img() + " " + Quote(sub + "/" + file));
  EXPECT_EQ(r.Status, 0) << r.Output;
  // After the rm only ".." is left: one row and 0 bytes.
  EXPECT_EQ(Lines(Murbeck("ls " + Img() + " " + Quote(sub)).Output).back(), "Files - 1  #        0");
  EXPECT_TRUE(FsckClean(image));
}

TEST_F(Cli, ReadOnlyImageIsRefusedForWriting) {
  const std::string before = ReadFile(image);
  // Root writes through permission bits; an immutable file it cannot.
  if (Shell("chattr +i " + Img()).Status != 0) chmod(image.c_str(), 0444);
  // If the file is still writable, as it can be for root when chattr fails, the test cannot show a
  // refusal and is skipped.
  if (access(image.c_str(), W_OK) == 0) {
    GTEST_SKIP() << "cannot make a file read-only here";
  }
  const CommandResult r = Murbeck("mkdir " + Img() + " NEW");
  // The immutable flag comes off before any assertion can stop the test, because an immutable file
  // cannot be deleted afterwards.
  Shell("chattr -i " + Img());
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Output.find("cannot be written"), std::string::npos) << r.Output;
  EXPECT_EQ(ReadFile(image), before);
}

TEST_F(Cli, FullRootAndFullVolumeReportTheImageErrors) {
  // -r 16 gives the root 16 entries. Seventeen one-byte files fill them, so the sixteenth and
  // last, F16, has no slot.
  MakeFat(dir / "small.img", "-F 12 -r 16", 360);
  std::string names;
  for (int i = 0; i < 17; ++i) names += " " + Host("F" + std::to_string(i), "x");
  CommandResult r = Murbeck("add " + Quote(dir / "small.img") + " /" + names);
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Output.find("F16: Error creating a File on Image"), std::string::npos) << r.Output;
  EXPECT_TRUE(FsckClean(dir / "small.img"));

  MakeFat(dir / "full.img", "-F 12", 360);
  // 400 KiB of data cannot fit in a 360 KiB image, so the write fails part way.
  r = Murbeck("add " + Quote(dir / "full.img") + " / " + Host("BIG.BIN", RandomBytes(400 * 1024, 5)));
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Output.find("Error writing a File on Image"), std::string::npos) << r.Output;
  EXPECT_TRUE(FsckClean(dir / "full.img"));
}

// An overwrite that does not fit keeps the old file: the room it needs is
// counted (the old file's clusters included) before the old file goes.
TEST_F(Cli, OverwriteThatDoesNotFitKeepsTheOldFile) {
  // 1440 KiB FAT12 gives 2847 clusters of 512 bytes, about 1423.5 KiB. After OLD (700) and FILL
  // (600), 123.5 KiB is free, and 823.5 counting OLD's clusters, so 900 fails and 800 fits.
  const std::string old = RandomBytes(700 * 1024, 11);
  ASSERT_EQ(Murbeck("add " + Img() + " / " + Host("OLD.BIN", old)).Status, 0);
  ASSERT_EQ(Murbeck("add " + Img() + " / " + Host("FILL.BIN", RandomBytes(600 * 1024, 12))).Status, 0);
  struct Case {
    size_t kib;  // the new content
    bool fits;   // in the free room plus the old file's clusters
  };
  std::string now = old;
  // The order matters: after 800 KiB has replaced OLD, 1423.5 - 800 - 600 + 800 still leaves 823.5
  // KiB, so 830 fails.
  for (const Case& c : {Case{900, false}, Case{800, true}, Case{830, false}}) {
    SCOPED_TRACE(c.kib);
    // The size is used as the seed so that each case writes different bytes.
    const std::string content = RandomBytes(c.kib * 1024, static_cast<unsigned>(c.kib));
    // A refused overwrite must leave every byte of the image as it was, the old file's clusters
    // included.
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
// mkdir names a directory as add names a file: an 8.3 alias, and the name
// given as its long name; a name held already, in any case, is not made twice.
TEST_F(Cli, MkdirKeepsTheNameGivenAsALongName) {
  CommandResult r = Murbeck("mkdir " + Img() + " 'My Documents'");
  ASSERT_EQ(r.Status, 0) << r.Output;
  ASSERT_EQ(Murbeck("mkdir " + Img() + " 'My Documents/Old letters'").Status, 0);
  // The same name is refused in its exact form, in other capitals, and as its 8.3 alias.
  for (const char* again : {"'My Documents'", "'MY DOCUMENTS'", "MYDOCU~1"}) {
    r = Murbeck("mkdir " + Img() + " " + again);
    EXPECT_EQ(r.Status, 1) << again;
    EXPECT_NE(r.Output.find("File exists"), std::string::npos) << r.Output;
  }
  // mtools sees the long name, and the nested directory made through it.
  EXPECT_EQ(Mtools("mdir", image, "-b '::My Documents'").Output, "::/My Documents/Old letters/\n");
  EXPECT_EQ(Lines(Murbeck("ls " + Img()).Output),
            (std::vector<std::string>{"MYDOCU~1.         <DIR>  My Documents", "Files - 1  #        0"}));
  EXPECT_TRUE(FsckClean(image));

  // A fixed root with room for one entry more: the directory is made under
  // its alias alone, as a file would be, and the user is told.
  const std::string full = dir / "full.img";
  // A root of 16 entries with 15 files in it: a long folder name needs its long-name entries as
  // well as the alias, and only the alias fits.
  MakeFat(full, "-F 12 -r 16", 1440);
  std::string files;
  for (int i = 0; i < 15; ++i) files += " " + Host("F" + std::to_string(i), "x");
  ASSERT_EQ(Mtools("mcopy", full, files + " ::").Status, 0);
  r = Murbeck("mkdir " + Quote(full) + " 'A long folder'");
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_NE(r.Output.find("A long folder - No room for its long name in the directory; made as ALONGF~1"),
            std::string::npos)
      << r.Output;
  EXPECT_EQ(Mtools("mdir", full, "-b ::ALONGF~1").Status, 0);
  EXPECT_TRUE(FsckClean(full));
}

// Volumes whose sectors are 512, 1024, 2048 or 4096 bytes, on each FAT type:
// every command works on them as mtools and fsck.fat read them.
TEST_F(Cli, EverySectorSizeOnEveryFatType) {
  const std::string big = RandomBytes(70000, 40), small = RandomBytes(700, 41), theirs = RandomBytes(9000, 42);
  const std::string bigHost = Host("big.bin", big), smallHost = Host("Small file.txt", small);
  const std::string theirsHost = Host("theirs.bin", theirs);
  for (const unsigned bytes : {512u, 1024u, 2048u, 4096u}) {
    for (const unsigned type : {12u, 16u, 32u}) {
      SCOPED_TRACE("sector size " + std::to_string(bytes) + ", FAT" + std::to_string(type));
      // With one sector per cluster, scaling the size by the sector size keeps the number of
      // sectors and clusters in each FAT type's range. For example, 4096-byte sectors on FAT32
      // give 8 × 36864 = 294912 KiB.
      const unsigned kib = (bytes / 512) * (type == 12 ? 1440u : type == 16 ? 12288u : 36864u);
      const std::string img = dir / ("s" + std::to_string(bytes) + "f" + std::to_string(type) + ".img");
      MakeFat(img, "-S " + std::to_string(bytes) + " -F " + std::to_string(type) + " -s 1", kib);
      const std::string q = Quote(img);
      // THEIRS.BIN is written by mtools, so murbeck's reading of another tool's files is covered
      // too.
      ASSERT_EQ(Mtools("mcopy", img, theirsHost + " ::THEIRS.BIN").Status, 0);

      CommandResult r = Murbeck("mkdir " + q + " DOCS");
      ASSERT_EQ(r.Status, 0) << r.Output;
      r = Murbeck("add " + q + " /DOCS " + bigHost + " " + smallHost);
      ASSERT_EQ(r.Status, 0) << r.Output;
      EXPECT_TRUE(FsckClean(img));
      EXPECT_TRUE(Mtools("mtype", img, "::DOCS/BIG.BIN").Output == big);
      EXPECT_TRUE(Mtools("mtype", img, "'::DOCS/Small file.txt'").Output == small);
      r = Murbeck("ls " + q + " DOCS");
      const std::vector<std::string> listed = Lines(r.Output);
      // Four lines: "..", BIG.BIN, the long-named file and the count.
      ASSERT_EQ(listed.size(), 4u) << r.Output;
      EXPECT_EQ(std::vector<std::string>(listed.begin(), listed.begin() + 3),
                (std::vector<std::string>{"..      .         <DIR>", "BIG     .BIN      70000  big.bin",
                                          "SMALLF~1.TXT        700  Small file.txt"}));
      // -o is needed because dir already holds big.bin from Host, and THEIRS.BIN from the earlier
      // rounds. BIG.BIN comes out under its long name big.bin.
      r = Murbeck("get -o " + q + " THEIRS.BIN DOCS/BIG.BIN " + Quote(dir.Path));
      ASSERT_EQ(r.Status, 0) << r.Output;
      EXPECT_TRUE(ReadFile(dir / "THEIRS.BIN") == theirs);
      EXPECT_TRUE(ReadFile(dir / "big.bin") == big);

      // Moving to "/" puts the file in the root under its own name.
      r = Murbeck("mv " + q + " DOCS/BIG.BIN /");
      ASSERT_EQ(r.Status, 0) << r.Output;
      r = Murbeck("mkdir " + q + " DOCS/SUB");
      ASSERT_EQ(r.Status, 0) << r.Output;
      r = Murbeck("rm " + q + " 'DOCS/Small file.txt' THEIRS.BIN");
      ASSERT_EQ(r.Status, 0) << r.Output;
      r = Murbeck("rmdir " + q + " DOCS/SUB");
      ASSERT_EQ(r.Status, 0) << r.Output;
      EXPECT_TRUE(FsckClean(img));
      r = Murbeck("check " + q);
      EXPECT_EQ(r.Status, 0) << r.Output;
      EXPECT_TRUE(Mtools("mtype", img, "::BIG.BIN").Output == big);
      // mdir -b names BIG.BIN by its long name big.bin, which the move kept.
      EXPECT_EQ(Mtools("mdir", img, "-b ::").Output, "::/DOCS/\n::/big.bin\n");
      // An empty directory gives no lines from mdir -b.
      EXPECT_EQ(Mtools("mdir", img, "-b ::DOCS").Output, "");
    }
  }
}

// A boot sector whose sector size is none of those: one line, exit 1, and
// the image as it was.
TEST_F(Cli, OtherSectorSizesAreRefused) {
  // 0, 256 and 768 are none of the allowed sizes, and 8192 is beyond them.
  for (const uint16_t bytes : {0, 256, 768, 8192}) {
    SCOPED_TRACE(bytes);
    // Each size starts from a fresh image, so only the field patched below differs.
    unlink(image.c_str());
    MakeFat(image, "-F 12", 1440);
    // The bytes per sector are a 16-bit little-endian field at offset 11 of the boot sector.
    PatchBytes(image, 11, std::string{static_cast<char>(bytes & 0xFF), static_cast<char>(bytes >> 8)});
    const std::string before = ReadFile(image);
    // A reading command and a writing command must both refuse before touching the image.
    for (const std::string& command : {"ls " + Img(), "add " + Img() + " / " + Host("f", "x")}) {
      const CommandResult r = Murbeck(command);
      EXPECT_EQ(r.Status, 1);
      EXPECT_EQ(Lines(r.Output).back(), "murbeck: " + image +
                                            ": not a usable FAT volume: bytes per sector is not 512, 1024, 2048 or 4096");
    }
    EXPECT_EQ(ReadFile(image), before);
  }
}

// An image cut short: a file whose clusters lie past the cut is an error of
// its own, and no host file of made-up data is left; the others copy out.
TEST_F(Cli, FilesPastTheEndOfAShortImageAreErrors) {
  const std::string head = RandomBytes(5000, 43), tail = RandomBytes(40000, 44);
  ASSERT_EQ(Mtools("mcopy", image, Host("head", head) + " ::HEAD.BIN").Status, 0);
  ASSERT_EQ(Mtools("mcopy", image, Host("tail", tail) + " ::TAIL.BIN").Status, 0);
  // 30000 bytes is about 58.6 sectors, so the cut falls inside TAIL.BIN's data.
  ASSERT_EQ(truncate(image.c_str(), 30000), 0);  // HEAD.BIN ends in sector 42, TAIL.BIN from 43 to 121
  // 1474560 - 30000 = 1444560 bytes are missing, and the note names that number.
  const std::string note = "murbeck: " + image + ": the image is " + std::to_string(1474560 - 30000) +
                           " bytes shorter than the volume its boot sector describes; what lies past its end "
                           "cannot be read or written";
  CommandResult r = Murbeck("ls " + Img());
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(Lines(r.Output), (std::vector<std::string>{note, "HEAD    .BIN       5000", "TAIL    .BIN      40000",
                                                        "Files - 2  #    45568"}));
  r = Murbeck("get " + Img() + " HEAD.BIN TAIL.BIN " + Quote(dir.Path));
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(Lines(r.Output),
            (std::vector<std::string>{
                note, "murbeck: TAIL.BIN: TAIL.BIN - Error reading the File on Image: its data lie past the end of the image"}));
  // The file that lies wholly before the cut still comes out exact.
  EXPECT_TRUE(ReadFile(dir / "HEAD.BIN") == head);
  // No TAIL.BIN file is left on the host after the failed read.
  EXPECT_EQ(access((dir / "TAIL.BIN").c_str(), F_OK), -1);
  // Reading never extends the image.
  EXPECT_EQ(ReadFile(image).size(), 30000u);
}

// A file that does not fit changes nothing, also where its directory would
// have had to grow by a cluster for its entry (or for its long name's when
// it replaces a file).
TEST_F(Cli, AFileThatDoesNotFitLeavesItsDirectoryAsItWas) {
  // SUB's one cluster holds 16 entries: ".", ".." and 14 files. After the
  // filler, 3 clusters are free: a file of 3 clusters fits only if SUB does
  // not grow.
  ASSERT_EQ(Mtools("mmd", image, "::SUB").Status, 0);
  std::string files;
  for (int i = 0; i < 14; ++i) files += " " + Host("F" + std::to_string(i), "x");
  ASSERT_EQ(Mtools("mcopy", image, files + " ::SUB/").Status, 0);
  // 2847 clusters, minus SUB's one and 14 one-cluster files, minus 3 left free, gives the filler's
  // length in 512-byte clusters.
  ASSERT_EQ(Mtools("mcopy", image, Host("filler", std::string((2847 - 15 - 3) * 512, 'f')) + " ::FILLER").Status, 0);
  const std::string before = ReadFile(image);
  // SUB's cluster is full, so a new entry means one more cluster for SUB on top of G.BIN's 3: 4
  // are needed and 3 are free.
  CommandResult r = Murbeck("add " + Img() + " SUB " + Host("G.BIN", RandomBytes(3 * 512, 45)));
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Output.find("Error writing a File on Image - disk full"), std::string::npos) << r.Output;
  EXPECT_TRUE(ReadFile(image) == before);
  // Replacing F0 (one entry, one cluster) by 4 clusters under the long name
  // "f0" (two entries) would fit in the 3 free clusters and F0's own, but
  // not with the cluster SUB needs for the second entry: F0 stays.
  r = Murbeck("add -o " + Img() + " SUB " + Host("f0", RandomBytes(4 * 512, 46)));
  EXPECT_EQ(r.Status, 1);
  EXPECT_TRUE(ReadFile(image) == before);
  EXPECT_EQ(Mtools("mtype", image, "::SUB/F0").Output, "x");
  EXPECT_TRUE(FsckClean(image));
}

TEST_F(Cli, FailedTransfersLeaveNoPartialFile) {
  // mdir's listing includes the free-bytes line, so comparing it shows that no cluster stays
  // taken.
  const std::string freeBefore = Mtools("mdir", image, "::").Output;
  // 2,000,000 bytes is more than a 1440 KiB volume can hold.
  CommandResult r = Murbeck("add " + Img() + " / " + Host("BIG2M.BIN", RandomBytes(2000000, 6)));
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Output.find("Error writing a File on Image - disk full"), std::string::npos) << r.Output;
  // The failed file leaves no entry behind.
  EXPECT_EQ(Lines(Murbeck("ls " + Img()).Output), std::vector<std::string>{"No files  #"});
  EXPECT_EQ(Mtools("mdir", image, "::").Output, freeBefore);
  EXPECT_TRUE(FsckClean(image));

  // A boot sector that claims more sectors than the image file holds: the
  // write past the end is an error of the image, and the file is not extended.
  MakeFat(dir / "short.img", "-F 12", 1440);
  // Only the first 300 sectors remain of a volume whose boot sector describes 2880.
  ASSERT_EQ(truncate((dir / "short.img").c_str(), 300 * 512), 0);
  // 300 KiB needs sectors past the 300 that remain, so the write hits the end of the file.
  r = Murbeck("add " + Quote(dir / "short.img") + " / " + Host("HALF.BIN", RandomBytes(300 * 1024, 7)));
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Output.find("Error writing a File on Image - Input/output error"), std::string::npos) << r.Output;
  EXPECT_EQ(ReadFile(dir / "short.img").size(), 300u * 512);
  r = Murbeck("ls " + Quote(dir / "short.img"));
  EXPECT_EQ(r.Status, 0);
  // 1474560 - 300 × 512 = 1320960 bytes short, as the note says.
  EXPECT_EQ(Lines(r.Output), (std::vector<std::string>{
                                 "murbeck: " + dir / "short.img" +
                                     ": the image is 1320960 bytes shorter than the volume its boot sector "
                                     "describes; what lies past its end cannot be read or written",
                                 "No files  #"}));

  // A chain that comes back on itself (a damaged image) is not copied out as
  // its size of repeated data.
  ASSERT_EQ(Mtools("mcopy", image, Host("loop", RandomBytes(3000, 8)) + " ::LOOP.BIN").Status, 0);
  {
    // The engine is used directly to corrupt the FAT, something no murbeck command can do.
    murbeck::fat::FatEngine engine;
    engine.ImageFile = open(image.c_str(), O_RDWR);
    ASSERT_TRUE(engine.FatMount());
    const int8_t slot = engine.FatOpen("LOOP.BIN", murbeck::fat::ModeRead);
    ASSERT_GE(slot, 0);
    const uint32_t first = engine.SlotTable[slot].FirstCluster;
    engine.FatClose(slot);
    // The entry of the file's second cluster now points back to its first. 3000 bytes take 6
    // clusters, so the chain runs first, second, first and so on, with no end.
    engine.SetFatEntry(engine.GetFatEntry(first), first);
    engine.FlushFatCache();
    // The descriptor was opened by hand into ImageFile, so it is closed by hand here.
    close(engine.ImageFile);
  }
  // Both a file DEST and a folder DEST must fail on the looping chain.
  for (const std::string& dest : {dir / "loop.out", dir.Path}) {
    r = Murbeck("get " + Img() + " LOOP.BIN " + Quote(dest));
    EXPECT_EQ(r.Status, 1);
    EXPECT_NE(r.Output.find("LOOP.BIN - Error reading the File on Image"), std::string::npos) << r.Output;
  }
  // Neither failed copy left a file on the host under either name.
  EXPECT_EQ(access((dir / "loop.out").c_str(), F_OK), -1);
  EXPECT_EQ(access((dir / "LOOP.BIN").c_str(), F_OK), -1);
}

// Without a display the window says so in one line instead of aborting.
TEST_F(Cli, WindowWithoutDisplaySaysSoAndPointsToTheCommandLine) {
  // Both the bare window and the window with an image must fail the same way.
  for (const std::string& args : {std::string(), Img()}) {
    // Every variable a GUI toolkit could use to find a display is removed from the environment.
    const CommandResult r =
        Shell("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " + Quote(kMurbeck) + " " + args + " </dev/null");
    EXPECT_EQ(r.Status, 2) << args;
    EXPECT_EQ(Lines(r.Output), std::vector<std::string>{"murbeck: the window needs a display (DISPLAY is not set); "
                                                        "see murbeck --help for the command line"});
  }
}

// ---------------------------------------------------------------------------
// format

// The last line of mdir that tells the free bytes.
std::string FreeLine(const std::string& image) {
  // The line is compared as a whole, so both images must report the same free bytes.
  for (const std::string& line : Lines(Mtools("mdir", image, "::").Output))
    if (line.find("bytes free") != std::string::npos) return line;
  // A fixed text when mdir printed no such line, so two failures still show up in the comparison.
  return "(no free-space line)";
}

// minfo's lines that describe the geometry and the FAT layout.
std::vector<std::string> Geometry(const std::string& image) {
  // rfind(key, 0) == 0 is a prefix test: a line is kept only when it starts with one of the keys.
  std::vector<std::string> out;
  for (const std::string& line : Lines(Mtools("minfo", image, "::").Output))
    for (const char* key : {"sectors per track:", "heads:", "media descriptor byte:", "sectors per fat:",
                            "cluster size:", "small size:", "fats:", "reserved (boot) sectors:"})
      if (line.rfind(key, 0) == 0) out.push_back(line);
  return out;
}

TEST_F(Cli, FormatMakesEachStandardFloppyAsMkfsFatDoes) {
  struct Case {
    unsigned kb;
    const char* mkfs;  // mkfs.fat's options for the same floppy
  };
  // mkfs.fat knows the floppies from 360 KB up by their size; the 160, 180
  // and 320 KB forms it is told.
  const Case cases[] = {{160, "-M 0xFE -s 1 -r 64 -g 1/8"}, {180, "-M 0xFC -s 1 -r 64 -g 1/9"},
                        {320, "-M 0xFF -s 2 -r 112 -g 2/8"}, {360, ""}, {720, ""}, {1200, ""}, {1440, ""}, {2880, ""}};
  const std::string file = Host("FILE.BIN", RandomBytes(5000, 9));
  for (const Case& c : cases) {
    const std::string kb = std::to_string(c.kb);
    SCOPED_TRACE(kb);
    const std::string ours = dir / ("ours" + kb + ".img"), theirs = dir / ("mkfs" + kb + ".img");
    CommandResult r = Murbeck("format " + Quote(ours) + " " + kb);
    ASSERT_EQ(r.Status, 0) << r.Output;
    MakeFat(theirs, c.mkfs, c.kb);
    // The image file is exactly the size asked for: kb KiB.
    EXPECT_EQ(ReadFile(ours).size(), c.kb * 1024u);
    EXPECT_TRUE(FsckClean(ours));
    EXPECT_EQ(FreeLine(ours), FreeLine(theirs));
    EXPECT_EQ(Geometry(ours), Geometry(theirs));
    // All eight keys were found, so the equality above compared real lines rather than two empty
    // lists.
    EXPECT_GE(Geometry(ours).size(), 8u);

    const std::string boot = Sector(ours, 0);
    // Fixed fields of the boot sector are checked at their offsets: the end signature at 510, the
    // jump at 0, the extended signature at 38, and label and type at 43.
    EXPECT_EQ(boot.substr(510), "\x55\xAA");
    EXPECT_EQ(boot.substr(0, 3), "\xEB\x3C\x90");
    EXPECT_EQ(boot.substr(38, 1), "\x29");
    EXPECT_EQ(boot.substr(43, 19), "NO NAME    FAT12   ");
    EXPECT_NE(boot.find("This is not a system disk.\r\nPress any key to restart."), std::string::npos);

    r = Murbeck("info --raw " + Quote(ours));
    EXPECT_EQ(r.Status, 0);
    EXPECT_NE(r.Output.find("File System String: FAT12   \n"), std::string::npos) << r.Output;
    // A fresh format lists no files, and a file added to it reads back exactly through mtools.
    EXPECT_EQ(Lines(Murbeck("ls " + Quote(ours)).Output), std::vector<std::string>{"No files  #"});
    ASSERT_EQ(Murbeck("add " + Quote(ours) + " / " + file).Status, 0);
    EXPECT_EQ(Mtools("mtype", ours, "::FILE.BIN").Output, ReadFile(dir / "FILE.BIN"));
    EXPECT_TRUE(FsckClean(ours));
  }
}

TEST_F(Cli, FormatReplacesAnImageOnlyWhenToldAndLeavesNothingHalfMade) {
  const std::string before = ReadFile(image);
  // A mode unlike the default makes the check on kept permissions below meaningful.
  ASSERT_EQ(chmod(image.c_str(), 0640), 0);
  CommandResult r = Murbeck("format " + Img() + " 720");
  // Without -o, an existing image is refused and left as it was.
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Output.find(image + ": exists"), std::string::npos) << r.Output;
  EXPECT_EQ(ReadFile(image), before);

  // Another program holds the image: it is not replaced under it.
  {
    const int held = open(image.c_str(), O_RDWR);
    // The exclusive lock is held while murbeck runs, and released by close only after murbeck has
    // finished.
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    r = Murbeck("format -o " + Img() + " 720");
    close(held);
  }
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Output.find("in use by another program"), std::string::npos) << r.Output;
  EXPECT_EQ(ReadFile(image), before);

  // With -o and no lock held, the image is replaced by a 720 KiB one.
  r = Murbeck("format -o " + Img() + " 720");
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_EQ(ReadFile(image).size(), 720u * 1024);
  EXPECT_NE(Mtools("minfo", image, "::").Output.find("media descriptor byte: 0xf9"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(image.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the replaced image keeps its permissions";

  struct Case {
    std::string args;
    int status;
    std::string message;
  };
  const std::string fresh = Quote(dir / "new.img");
  // Size units are K, M or G; a bare number is KB and limited to the floppy sizes.
  const std::vector<Case> cases = {
      {"format " + fresh + " 1000", 2, "SIZE must be one of 160 180 320 360 720 1200 1440 2880"},
      {"format " + fresh + " 1.44", 2, "SIZE must be a number of KB"},
      {"format " + fresh + " 1440x", 2, "SIZE must be a number of KB"},
      {"format " + fresh + " -1440", 2, "SIZE must be a number of KB"},
      {"format " + fresh + " 0M", 2, "SIZE must be a number of KB"},
      {"format " + fresh, 2, "format takes [-o] [--fat 12|16|32] [--mbr] IMAGE SIZE"},
      {"format --fat 13 " + fresh + " 64M", 2, "--fat takes 12, 16 or 32"},
      {"format --fat 16 " + fresh + " 5M", 1, "5M is too small for FAT16: a FAT16 volume holds at least 4087 clusters"},
      {"format --fat 32 " + fresh + " 20M", 1, "20M is too small for FAT32: a FAT32 volume holds at least 65525 clusters"},
      {"format --fat 12 " + fresh + " 1G", 1, "1G is too large for FAT12: a FAT12 volume holds at most 4084 clusters"},
      {"format --fat 16 " + fresh + " 5G", 1, "5G is too large for FAT16: a FAT16 volume holds at most 65524 clusters"},
      {"format " + fresh + " 40K", 1, "40K is too small for a FAT volume"},
      {"format --mbr " + fresh + " 1M", 1, "1M is too small for a partition"},
      {"format " + fresh + " 2049G", 1, "2049G is larger than the 2 TiB that 32-bit sector numbers reach"},
      {"format -o " + Quote(dir.Path) + " 1440", 1, "not an image file"},
      {"format " + Quote(dir / "nofolder/new.img") + " 1440", 1, "No such file or directory"},
  };
  for (const Case& c : cases) {
    r = Murbeck(c.args);
    EXPECT_EQ(r.Status, c.status) << c.args << "\n" << r.Output;
    EXPECT_NE(r.Output.find(c.message), std::string::npos) << c.args << "\n" << r.Output;
  }
  // No failed format left the new image behind.
  EXPECT_EQ(access((dir / "new.img").c_str(), F_OK), -1);
  // -A lists dotfiles too, so a hidden temporary file would show up here.
  EXPECT_EQ(Shell("ls -A " + Quote(dir.Path)).Output, "floppy.img\n") << "no temporary file is left";
}

// One sector of a (large, sparse) image, read alone; the size of a file.
std::string SectorOf(const std::string& path, uint64_t sector) {
  // Zero-filled by default, so a failed open or a short read gives 512 zero bytes.
  std::string data(512, '\0');
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd >= 0) {
    // pread reads one sector at its offset, so a large sparse image such as 600M need not be read
    // whole.
    if (pread(fd, data.data(), data.size(), static_cast<off_t>(sector * 512)) != 512) data.assign(512, '\0');
    close(fd);
  }
  return data;
}
// 0 when stat fails, which a size comparison then reports.
uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The words of the line of `text` that holds `key`.
std::vector<std::string> WordsOfLineWith(const std::string& text, const std::string& key) {
  // The first line that holds key is used, split on whitespace; no such line gives an empty
  // vector.
  for (const std::string& line : Lines(text)) {
    if (line.find(key) == std::string::npos) continue;
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
  }
  return {};
}

// The boot sector's layout fields, as mkfs.fat would write them: the BPB
// and the extended BPB without the serial number (and without the OEM name
// and boot program, which are each program's own).
std::string LayoutFields(const std::string& boot) {
  // Bytes 22-23 hold the 16-bit sectors per FAT, which FAT32 leaves zero and moves into its
  // extended BPB.
  const bool fat32 = boot[22] == 0 && boot[23] == 0;
  // FAT32's BPB is 28 bytes longer, so every later field shifts by ext.
  const size_t ext = fat32 ? 28 : 0;
  // Bytes 11 to 35 (to 51 on FAT32), the drive number and the extended signature, then label and
  // type. The byte at 37 and the serial at 39 to 42 are skipped, each shifted by ext.
  return boot.substr(11, fat32 ? 41 : 25) + boot.substr(36 + ext, 1) + boot.substr(38 + ext, 1) +
         boot.substr(43 + ext, 19);
}

// Volumes of any size: the layout mkfs.fat gives a file of that size (or,
// with -h, a partition), accepted by fsck.fat and mtools, and usable.
TEST_F(Cli, FormatMakesVolumesOfAnySizeAsMkfsFatDoes) {
  struct Case {
    const char* options;
    const char* size;
    unsigned kib;
    const char* mkfs;
    const char* type;
  };
  // Without --fat, the type follows the size: 4M gives FAT12, 64M FAT16 and 600M FAT32.
  const Case cases[] = {
      {"", "4M", 4096, "", "FAT12   "},
      {"", "64M", 65536, "", "FAT16   "},
      {"--fat 12", "16M", 16384, "-F 12", "FAT12   "},
      {"--fat 16", "300M", 307200, "-F 16", "FAT16   "},
      {"--fat 32", "64M", 65536, "-F 32", "FAT32   "},
      {"", "600M", 614400, "", "FAT32   "},
      {"", "1440K", 1440, "", "FAT12   "},  // the standard floppy
  };
  const std::string file = Host("FILE.BIN", RandomBytes(70000, 50));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.options) + " " + c.size);
    const std::string ours = dir / "ours.img", theirs = dir / "mkfs.img";
    unlink(ours.c_str());
    unlink(theirs.c_str());
    CommandResult r = Murbeck(std::string("format ") + c.options + " " + Quote(ours) + " " + c.size);
    ASSERT_EQ(r.Status, 0) << r.Output;
    MakeFat(theirs, c.mkfs, c.kib);
    // FileSize instead of ReadFile, so the 600M image is not read into memory.
    EXPECT_EQ(FileSize(ours), c.kib * 1024ull);
    const std::string boot = SectorOf(ours, 0);
    EXPECT_EQ(LayoutFields(boot), LayoutFields(SectorOf(theirs, 0)));
    // The fourth character tells FAT32 from the others, and FAT32 keeps its type string at 82
    // instead of 54.
    EXPECT_EQ(boot.substr(c.type[3] == '3' ? 82 : 54, 8), c.type);
    EXPECT_TRUE(FsckClean(ours));
    EXPECT_EQ(FreeLine(ours), FreeLine(theirs));
    if (c.type[3] == '3') {
      // FSInfo in sector 1, the backup boot sector in 6 and its FSInfo in 7.
      EXPECT_TRUE(SectorOf(ours, 1) == SectorOf(theirs, 1));
      // The backup boot sector at 6 equals the boot sector, and its FSInfo copy at 7 equals sector
      // 1.
      EXPECT_TRUE(SectorOf(ours, 6) == boot);
      EXPECT_TRUE(SectorOf(ours, 7) == SectorOf(ours, 1));
    }
    r = Murbeck("add " + Quote(ours) + " / " + file);
    ASSERT_EQ(r.Status, 0) << r.Output;
    EXPECT_TRUE(Mtools("mtype", ours, "::FILE.BIN").Output == ReadFile(dir / "FILE.BIN"));
    EXPECT_TRUE(FsckClean(ours));
  }
}

// With --mbr: a master boot record whose one partition, from 1 MiB to the
// image's end, holds the volume that mkfs.fat would make in it.
TEST_F(Cli, FormatWithMbrPutsTheVolumeInOnePartition) {
  struct Case {
    const char* options;
    const char* size;
    unsigned kib;
    const char* mkfs;
    const char* sfdiskType;
  };
  const Case cases[] = {
      {"--mbr", "64M", 65536, "", "type=6"},
      {"--mbr --fat 12", "8M", 8192, "-F 12", "type=1"},
      {"--mbr --fat 32", "40M", 40960, "-F 32", "type=c"},
  };
  const std::string file = Host("Some file.txt", RandomBytes(3000, 51));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.options) + " " + c.size);
    const std::string disk = dir / "disk.img", part = dir / "part.img", theirs = dir / "mkfs.img";
    unlink(disk.c_str());
    unlink(theirs.c_str());
    CommandResult r = Murbeck(std::string("format ") + c.options + " " + Quote(disk) + " " + c.size);
    ASSERT_EQ(r.Status, 0) << r.Output;
    EXPECT_EQ(FileSize(disk), c.kib * 1024ull);
    // The partition runs from sector 2048 to the end, in 512-byte sectors. For example 64M: 65536
    // × 2 - 2048 = 129024.
    const unsigned partitionSectors = c.kib * 2 - 2048;
    r = Shell("sfdisk -d " + Quote(disk));
    // sfdisk -d prints the partition as words, with the type in hex, as sfdisk shows it.
    EXPECT_EQ(WordsOfLineWith(r.Output, "disk.img1 :"),
              (std::vector<std::string>{disk + "1", ":", "start=", "2048,", "size=",
                                        std::to_string(partitionSectors) + ",", c.sfdiskType}))
        << r.Output;
    // Start, end, sectors.
    r = Shell("fdisk -l " + Quote(disk));
    const std::vector<std::string> row = WordsOfLineWith(r.Output, "disk.img1 ");
    ASSERT_GE(row.size(), 4u) << r.Output;
    // Start, end and sectors follow the device name in fdisk's row; the end is the image's last
    // sector, kib × 2 - 1.
    EXPECT_EQ(std::vector<std::string>(row.begin() + 1, row.begin() + 4),
              (std::vector<std::string>{"2048", std::to_string(c.kib * 2 - 1), std::to_string(partitionSectors)}));

    // -h 2048 writes the partition's offset as hidden sectors, as murbeck must, so the layouts
    // compare.
    MakeFat(theirs, std::string(c.mkfs) + " -h 2048", partitionSectors / 2);
    // skip=1 at bs=1M skips exactly the 2048 sectors before the partition.
    const std::string partition = "dd if=" + Quote(disk) + " of=" + Quote(part) + " bs=1M skip=1 conv=sparse status=none";
    ASSERT_EQ(Shell(partition).Status, 0);
    EXPECT_EQ(LayoutFields(SectorOf(part, 0)), LayoutFields(SectorOf(theirs, 0)));
    EXPECT_TRUE(FsckClean(part));
    // "@@1M" tells mtools to find the volume 1 MiB into the file.
    EXPECT_EQ(FreeLine(disk + "@@1M"), FreeLine(theirs));

    r = Murbeck("add " + Quote(disk) + " / " + file);
    ASSERT_EQ(r.Status, 0) << r.Output;
    // murbeck finds the volume inside the partition without being told its offset.
    EXPECT_EQ(Lines(Murbeck("ls " + Quote(disk)).Output)[0], "SOMEFI~1.TXT       3000  Some file.txt");
    EXPECT_TRUE(Mtools("mtype", disk + "@@1M", "'::Some file.txt'").Output == ReadFile(dir / "Some file.txt"));
    // The partition's bytes are cut out again after the add, so fsck.fat sees what the add wrote.
    ASSERT_EQ(Shell(partition).Status, 0);
    EXPECT_TRUE(FsckClean(part));
  }
}

// ---------------------------------------------------------------------------
// check

std::string Le16Bytes(uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
// Low half first: a little-endian 32-bit value.
std::string Le32Bytes(uint32_t v) { return Le16Bytes(static_cast<uint16_t>(v)) + Le16Bytes(static_cast<uint16_t>(v >> 16)); }

// Sets the FAT12 entry of a cluster of a 1.44 MB floppy, in both FATs or
// (`bothFats` false) in the second only.
void SetFat12(const std::string& image, uint32_t cluster, uint16_t value, bool bothFats = true) {
  // FAT 1 begins at byte 512, after the boot sector, and FAT 2 4608 bytes (9 sectors) later.
  for (const uint64_t fat : {512u, 5120u}) {
    if (!bothFats && fat == 512) continue;
    // FAT12 packs entries into 1.5 bytes, so cluster n starts at byte n + n/2 of the FAT. Cluster
    // 4 is at fat + 6.
    const uint64_t at = fat + cluster + cluster / 2;
    const std::string old = ReadFile(image).substr(at, 2);
    uint16_t word = static_cast<uint16_t>(static_cast<uint8_t>(old[0]) | static_cast<uint8_t>(old[1]) << 8);
    // An odd cluster holds the upper 12 bits of its 16-bit word and an even one the lower 12; the
    // 4 bits shared with the neighbour are kept.
    word = cluster & 1 ? static_cast<uint16_t>((word & 0x000F) | value << 4) : static_cast<uint16_t>((word & 0xF000) | value);
    PatchBytes(image, at, Le16Bytes(word));
  }
}

// Images damaged in each way the check names, beside fsck.fat -n: both find
// the damage (fsck.fat in its words, which name the same thing), and the
// image is left as it was.
TEST_F(Cli, CheckFindsWhatFsckFindsInWords) {
  // A.TXT: clusters 2-4; B.TXT: 5-6; DOCS: 7, holding a file with a long
  // name (two long-name parts, then its 8.3 entry) in cluster 8. The root's
  // entries start at byte 9728, the data area at 16896.
  ASSERT_EQ(Mtools("mcopy", image, Host("a", RandomBytes(1300, 60)) + " ::A.TXT").Status, 0);
  ASSERT_EQ(Mtools("mcopy", image, Host("b", RandomBytes(700, 61)) + " ::B.TXT").Status, 0);
  ASSERT_EQ(Mtools("mmd", image, "::DOCS").Status, 0);
  ASSERT_EQ(Mtools("mcopy", image, Host("l", "long") + " '::DOCS/Long name file.txt'").Status, 0);
  // 9728 is sector 19. DOCS's cluster 7 lies (7 - 2) × 512 bytes into the data area. The root
  // holds A.TXT at +0 and B.TXT at +32, and DOCS holds ".", "..", two long-name parts, then the
  // 8.3 entry.
  const uint64_t root = 9728, docs = 16896 + 5 * 512;
  CommandResult r = Murbeck("check " + Img());
  EXPECT_EQ(r.Status, 0) << r.Output;
  // 7 clusters used: 3 for A.TXT, 2 for B.TXT, 1 for DOCS and 1 for the long-named file. 2840 free
  // × 512 = 1454080.
  EXPECT_EQ(Lines(r.Output), std::vector<std::string>{"No problems found: FAT12, 3 files, 1 directory, 7 of 2847 "
                                                      "clusters used, 1454080 bytes free"});
  const std::string clean = ReadFile(image);

  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
    const char* fsckSays;
    std::vector<std::string> checkSays;
  };
  // Damage lands at entry offsets 26 (first cluster), 28 (size) and 13 of a long-name part
  // (checksum). Docs + 128 marks the 8.3 entry deleted, and docs + 32 + 26 aims ".." at B.TXT's
  // cluster 5 instead of the root.
  const std::vector<Case> cases = {
      {"FAT copies differ", [](const std::string& i) { SetFat12(i, 4, 0xFF8, false); }, "FATs differ",
       {"FAT 2 differs from FAT 1 in 1 entry (the first that of cluster 4)"}},
      {"chain loops", [](const std::string& i) { SetFat12(i, 4, 2); }, "Circular cluster chain",
       {"/A.TXT: its cluster chain loops back to cluster 2"}},
      {"chains cross", [&](const std::string& i) { PatchBytes(i, root + 32 + 26, Le16Bytes(3)); }, "share clusters",
       {"/A.TXT and /B.TXT share clusters, from cluster 3 on",
        "/B.TXT: its size is 700 bytes, but its cluster chain holds only 0",
        "2 clusters (1024 bytes) in 1 chain belong to no file or directory"}},
      {"lost clusters", [](const std::string& i) { SetFat12(i, 100, 101), SetFat12(i, 101, 0xFFF); },
       "Reclaimed 2 unused clusters", {"2 clusters (1024 bytes) in 1 chain belong to no file or directory"}},
      {"start out of range", [&](const std::string& i) { PatchBytes(i, root + 32 + 26, Le16Bytes(4000)); },
       "Start cluster beyond limit",
       {"/B.TXT: its start cluster 4000 lies outside the volume (clusters 2 to 2848)",
        "2 clusters (1024 bytes) in 1 chain belong to no file or directory"}},
      {"FAT entry out of range", [](const std::string& i) { SetFat12(i, 6, 0xFF0); }, "out of range (4080 > 2848)",
       {"the FAT entry of cluster 6 links to cluster 4080, outside the volume (clusters 2 to 2848)"}},
      {"chain into a free cluster", [](const std::string& i) { SetFat12(i, 3, 0); }, "Contains a free cluster (3)",
       {"/A.TXT: its cluster chain runs into free cluster 3", "/A.TXT: its size is 1300 bytes, but its cluster chain holds only 512",
        "1 cluster (512 bytes) in 1 chain belongs to no file or directory"}},
      {"size beyond chain", [&](const std::string& i) { PatchBytes(i, root + 28, Le32Bytes(5000)); },
       "File size is 5000 bytes, cluster chain length is 1536 bytes",
       {"/A.TXT: its size is 5000 bytes, but its cluster chain holds only 1536"}},
      {"chain beyond size", [&](const std::string& i) { PatchBytes(i, root + 28, Le32Bytes(100)); },
       "File size is 100 bytes, cluster chain length is > 512 bytes",
       {"/A.TXT: its cluster chain is longer than its size of 100 bytes needs (1 cluster)"}},
      {"long name of another entry", [&](const std::string& i) { PatchBytes(i, docs + 64 + 13, std::string(1, '\0')); },
       "Checksum in long filename part wrong",
       {"/DOCS: long name \"Long name file.txt\" has parts with different checksums"}},
      {"long name without its entry", [&](const std::string& i) { PatchBytes(i, docs + 128, "\xE5"); },
       "Orphaned long file name part",
       {"/DOCS: long name \"Long name file.txt\" is not followed by its 8.3 entry",
        "1 cluster (512 bytes) in 1 chain belongs to no file or directory"}},
      {"wrong ..", [&](const std::string& i) { PatchBytes(i, docs + 32 + 26, Le16Bytes(5)); }, "Invalid '..' entry",
       {"/DOCS: its second entry is not a valid \"..\" entry"}},
      {"name not valid", [&](const std::string& i) { PatchBytes(i, root + 32, "B?"); }, "Bad short file name",
       {"/B?.TXT: \"B?.TXT\" is not a valid 8.3 name"}},
      {"name twice", [&](const std::string& i) { PatchBytes(i, root + 32, "A"); }, "Duplicate directory entry",
       {"/: more than one entry is named A.TXT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the clean image, so the damage of one never leaks into the next.
    WriteFile(image, clean);
    c.damage(image);
    const std::string damaged = ReadFile(image);
    const CommandResult fsck = Shell("fsck.fat -n " + Img());
    EXPECT_NE(fsck.Output.find(c.fsckSays), std::string::npos) << fsck.Output;
    r = Murbeck("check " + Img());
    EXPECT_EQ(r.Status, 1);
    std::vector<std::string> expected = c.checkSays;
    // The expected output ends with the count line, singular for one problem.
    expected.push_back(std::to_string(expected.size()) + (expected.size() == 1 ? " problem found" : " problems found"));
    EXPECT_EQ(Lines(r.Output), expected) << r.Output;
    // check only reads: the damage is still there, byte for byte.
    EXPECT_TRUE(ReadFile(image) == damaged);
  }
}

// FAT32's FSInfo free count and backup boot sector, a volume behind a
// master boot record, an image open elsewhere, and files that hold no volume.
TEST_F(Cli, CheckReadsFat32AndPartitionsAndNeverWrites) {
  const std::string f32 = dir / "f32.img";
  MakeFat(f32, "-F 32", 40960);
  ASSERT_EQ(Murbeck("add " + Quote(f32) + " / " + Host("x.bin", RandomBytes(3000, 62))).Status, 0);
  const std::string clean = ReadFile(f32);
  CommandResult r = Murbeck("check " + Quote(f32));
  EXPECT_EQ(r.Status, 0) << r.Output;
  struct Case {
    uint64_t at;
    std::string bytes;
    const char* fsckSays;
    const char* checkSays;
  };
  // FSInfo is sector 1 and its free count is at offset 488; the second case changes one byte of
  // the backup boot sector in sector 6.
  const Case cases[] = {
      {512 + 488, Le32Bytes(16), "Free cluster summary wrong", "the FSInfo sector counts 16 free clusters, but 80621 are free"},
      {6 * 512 + 3, "X", "differences between boot sector and its backup",
       "the backup boot sector (sector 6) differs from the boot sector"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.checkSays);
    WriteFile(f32, clean);
    PatchBytes(f32, c.at, c.bytes);
    EXPECT_NE(Shell("fsck.fat -n " + Quote(f32)).Output.find(c.fsckSays), std::string::npos);
    r = Murbeck("check " + Quote(f32));
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(Lines(r.Output), (std::vector<std::string>{c.checkSays, "1 problem found"}));
  }

  const std::string disk = dir / "disk.img";
  ASSERT_EQ(Murbeck("format --mbr " + Quote(disk) + " 16M").Status, 0);
  ASSERT_EQ(Murbeck("add " + Quote(disk) + " / " + Host("y.bin", RandomBytes(3000, 63))).Status, 0);
  r = Murbeck("check " + Quote(disk));
  EXPECT_EQ(r.Status, 0) << r.Output;
  // A 16M --mbr disk holds a FAT16 volume, and check finds it behind the partition table.
  EXPECT_EQ(Lines(r.Output).back().rfind("No problems found: FAT16, 1 file, 0 directories, 2 of ", 0), 0u) << r.Output;

  // Held by another program, and not writable: checked all the same.
  chmod(image.c_str(), 0444);
  const int held = open(image.c_str(), O_RDONLY);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  r = Murbeck("check " + Img());
  close(held);
  EXPECT_EQ(r.Status, 0) << r.Output;
  WriteFile(dir / "notfat.img", std::string(4096, 'x'));
  r = Murbeck("check " + Quote(dir / "notfat.img"));
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(Lines(r.Output), std::vector<std::string>{"murbeck: " + dir / "notfat.img" + ": no FAT volume found"});
  // check without an image is a usage error.
  EXPECT_EQ(Murbeck("check").Status, 2);
}

TEST_F(Cli, HelpListsTheCommandsAsDocumented) {
  const CommandResult r = Murbeck("--help");
  EXPECT_EQ(r.Status, 0);
  // Each line must appear indented by two spaces and ended by a newline, as the help prints it.
  for (const char* line : {
           "murbeck IMAGE                    open the window with IMAGE opened, as after \"Connect Image\"",
           "murbeck add   [-o|-n] [-s] [-r] IMAGE DIR FILE...   add host FILEs (with -r, folders) into DIR of the "
           "image (\"/\" is the root)",
           "murbeck get   [-o|-n] [-r] IMAGE PATH... DEST  copy files (with -r, directories) out of the image",
           "murbeck format [-o] IMAGE SIZE   make a new blank floppy image; SIZE in KB: 160 180 320 360 720 1200 1440 2880",
           "murbeck format [-o] [--fat 12|16|32] [--mbr] IMAGE SIZE   SIZE also with K, M or G for any size",
           "murbeck check IMAGE              read-only consistency check; exit 0 clean, 1 problems found",
           "murbeck parts IMAGE              list the partitions: number, start, size, type (or GPT type name), GPT "
           "name, FAT type, label",
           "murbeck COMMAND ... IMAGE:N ...  any command on partition N (1-based; MBR logical partitions from 5); "
           "IMAGE alone = first FAT partition",
           "murbeck rmdir IMAGE PATH...      remove empty directories",
           "murbeck mv    IMAGE PATH NEWPATH rename a file or directory, or move it into another directory",
           "murbeck info  [--raw] IMAGE      the volume in words (--raw: the boot-sector dump, the text the message "
           "pane shows after opening IMAGE)",
       })
    EXPECT_NE(r.Output.find(std::string("  ") + line + "\n"), std::string::npos) << line;
  // Each command is described once.
  size_t infoLines = 0;
  // Counts lines that start with the info form, so a command described twice is caught.
  for (const std::string& line : Lines(r.Output)) infoLines += line.rfind("  murbeck info", 0) == 0;
  EXPECT_EQ(infoLines, 1u) << r.Output;
}

// Options may follow the operands, as GNU tools take them; "--" ends them.
TEST_F(Cli, OptionsAfterOperandsAndDoubleDash) {
  const std::string big = Quote(dir / "d32.img");
  // --fat 32 after the operands still applies, as the info output below shows.
  CommandResult r = Murbeck("format " + big + " 300M --fat 32");
  ASSERT_EQ(r.Status, 0) << r.Output;
  EXPECT_NE(Murbeck("info " + big).Output.find("FAT type:     FAT32"), std::string::npos);
  EXPECT_NE(Murbeck("info " + big + " --raw").Output.find("FAT32"), std::string::npos);
  // The second format without -o is refused with 1, because the image now exists.
  EXPECT_EQ(Murbeck("format " + big + " 300M --fat 32").Status, 1) << "exists";
  EXPECT_EQ(Murbeck("format " + big + " 1440 -o").Status, 0);

  const std::string dashed = Host("-dash.txt", "dash");
  const std::string first = Host("a.txt", "a");
  ASSERT_EQ(mkdir((dir / "other").c_str(), 0755), 0);
  // other/a.txt also becomes A.TXT on the image, so with -n the second add is skipped and exits 1.
  const std::string second = Host("other/a.txt", "b");
  const struct {
    std::string Args;
    int Status;
  } cases[] = {
      {"add " + Img() + " / " + first + " -o", 0},
      {"add " + Img() + " / " + second + " -n", 1},  // skipped, as -n says
      {"add " + Img() + " / -- " + dashed, 0},
      {"mkdir " + Img() + " -- -dir", 0},
      {"ls " + Img() + " -l", 0},
      {"ls " + Img() + " -x", 2},
      {"rm " + Img() + " -r -- -dir", 0},
  };
  for (const auto& c : cases) {
    r = Murbeck(c.Args);
    EXPECT_EQ(r.Status, c.Status) << c.Args << "\n" << r.Output;
  }
  EXPECT_EQ(Mtools("mtype", image, "::A.TXT").Output, "a");
  EXPECT_EQ(Mtools("mtype", image, "::-dash.txt").Output, "dash");
  // "-DIR", made after "--", was removed by "rm -r --" and is no longer listed.
  EXPECT_EQ(Murbeck("ls " + Img()).Output.find("-DIR"), std::string::npos) << "removed";
  EXPECT_TRUE(FsckClean(image));
}

// Files murbeck writes carry the archive bit, as DOS and mtools set it.
TEST_F(Cli, WrittenFilesCarryTheArchiveBit) {
  ASSERT_EQ(Murbeck("add " + Img() + " / " + Host("new.txt", "new")).Status, 0);
  // The five columns are attribute flags; a file just added shows only a.
  EXPECT_EQ(Murbeck("attrib " + Img() + " NEW.TXT").Output, "----a  NEW.TXT\n");
  EXPECT_NE(Mtools("mattrib", image, "::NEW.TXT").Output.find("A"), std::string::npos);
  ASSERT_EQ(Murbeck("attrib " + Img() + " -a NEW.TXT").Status, 0);
  EXPECT_EQ(Murbeck("attrib " + Img() + " NEW.TXT").Output, "-----  NEW.TXT\n");
  // Written again: marked again, its other attributes kept.
  ASSERT_EQ(Murbeck("attrib " + Img() + " +h NEW.TXT").Status, 0);
  // Overwriting sets a again but drops the h set before, as the listing shows.
  ASSERT_EQ(Murbeck("add -o " + Img() + " / " + Host("new.txt", "newer")).Status, 0);
  EXPECT_EQ(Murbeck("attrib " + Img() + " NEW.TXT").Output, "----a  NEW.TXT\n");
  ASSERT_EQ(Murbeck("mkdir " + Img() + " SUB").Status, 0);
  EXPECT_EQ(Murbeck("attrib " + Img() + " SUB").Output, "---d-  SUB\n");
  EXPECT_TRUE(FsckClean(image));
}

// Names beyond ASCII: one character of the alias for each of the name, its
// capital in code page 437 where there is one, else its plain letter, else
// '_', as mtools makes them with that code page.
TEST_F(Cli, AliasesOfNamesBeyondAsciiAreThoseOfMtools) {
  const std::vector<std::string> names = {
      "naïve résumé.txt",  "Ärger mit Öl.doc", "ça va bien.txt", "Ωmega point.txt", "straße nach.txt",
      "ñandú grande.md",   "Łódź notes.txt",   "Ζeus 中文.txt",  "über ÿes.txt",    "år 1999.Ä",
  };
  const std::string host = dir / "host";
  ASSERT_EQ(mkdir(host.c_str(), 0755), 0);
  const std::string theirs = dir / "mtools.img";
  MakeFat(theirs, "-F 12", 1440);
  WriteFile(dir / "mtoolsrc", "default_codepage=437\n");
  for (const std::string& name : names) {
    WriteFile(host + "/" + name, name);
    ASSERT_EQ(Murbeck("add " + Img() + " / " + Quote(host + "/" + name)).Status, 0) << name;
    // C.UTF-8 makes mtools read the host names as UTF-8, and MTOOLSRC points it at the code-page
    // setting written just above.
    const CommandResult m = Shell("LC_ALL=C.UTF-8 MTOOLSRC=" + Quote(dir / "mtoolsrc") + " MTOOLS_SKIP_CHECK=1 mcopy -i " +
                                  Quote(theirs) + " " + Quote(host + "/" + name) + " ::");
    ASSERT_EQ(m.Status, 0) << m.Output;
  }
  const std::vector<std::string> ours = Lines(Murbeck("ls " + Img()).Output);
  const std::vector<std::string> mtools = Lines(Murbeck("ls " + Quote(theirs)).Output);
  // One row per name plus the count line.
  ASSERT_EQ(ours.size(), names.size() + 1);
  // Both images list their rows in the same order, so they are compared row by row.
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(ours[i], mtools[i]) << names[i];
  // ï has no capital in code page 437: its plain letter; Ä has one.
  EXPECT_EQ(ours[0].substr(0, 12), "NAIVER~1.TXT");
  EXPECT_EQ(ours[1].substr(0, 12), "\x8E" "RGERM~1.DOC");
  EXPECT_TRUE(FsckClean(image));
}

// ---------------------------------------------------------------------------
// add -r and get -r

// A host tree of nested folders, files of varied sizes and an empty folder.
void MakeHostTree(const std::string& root) {
  // "" makes the root folder itself first, so the nested mkdir calls that follow find their
  // parents.
  for (const char* folder : {"", "/SUB", "/SUB/DEEPER", "/EMPTYDIR", "/Long Folder Name", "/Long Folder Name/sub"})
    mkdir((root + folder).c_str(), 0755);
  WriteFile(root + "/A.TXT", RandomBytes(1300, 10));
  WriteFile(root + "/Long Folder Name/sub/Notes of the day.txt", RandomBytes(900, 14));
  WriteFile(root + "/BIG.BIN", RandomBytes(70000, 11));
  WriteFile(root + "/EMPTY", "");
  WriteFile(root + "/SUB/B.DAT", RandomBytes(512, 12));
  WriteFile(root + "/SUB/DEEPER/C", RandomBytes(5000, 13));
}

class TreeOnEveryFat : public Cli, public ::testing::WithParamInterface<std::pair<const char*, unsigned>> {
 protected:
  // Replaces Cli's 1440 KiB FAT12 image with one built from the parameter's options and size.
  void SetUp() override { MakeFat(image, GetParam().first, GetParam().second); }
};

TEST_P(TreeOnEveryFat, AddAndGetRecursiveRoundTripByteForByte) {
  const std::string tree = dir / "TREE";
  MakeHostTree(tree);
  CommandResult r = Murbeck("add -r " + Img() + " / " + Quote(tree));
  ASSERT_EQ(r.Status, 0) << r.Output;
  EXPECT_TRUE(FsckClean(image));
  r = Murbeck("check " + Img());
  EXPECT_EQ(r.Status, 0) << r.Output;
  // mtools reads the same tree back.
  ASSERT_EQ(Mtools("mcopy", image, "-s -n ::TREE " + Quote(dir / "bymtools")).Status, 0);
  EXPECT_EQ(Shell("diff -r " + Quote(tree) + " " + Quote(dir / "bymtools")).Status, 0);

  // DEST not there: it becomes the copy of the directory.
  r = Murbeck("get -r " + Img() + " TREE " + Quote(dir / "out"));
  ASSERT_EQ(r.Status, 0) << r.Output;
  CommandResult diff = Shell("diff -r " + Quote(tree) + " " + Quote(dir / "out"));
  EXPECT_EQ(diff.Status, 0) << diff.Output;
  struct stat st {};
  EXPECT_EQ(stat((dir / "out/EMPTYDIR").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // DEST an existing folder: the directory goes into it; "/" copies the root's contents.
  ASSERT_EQ(mkdir((dir / "into").c_str(), 0755), 0);
  // "/" copies the root's contents, which puts TREE in into as well as SUB.
  r = Murbeck("get -r " + Img() + " TREE/SUB / " + Quote(dir / "into"));
  ASSERT_EQ(r.Status, 0) << r.Output;
  EXPECT_EQ(Shell("diff -r " + Quote(tree + "/SUB") + " " + Quote(dir / "into/SUB")).Status, 0);
  EXPECT_EQ(Shell("diff -r " + Quote(tree) + " " + Quote(dir / "into/TREE")).Status, 0);
}

INSTANTIATE_TEST_SUITE_P(Fats, TreeOnEveryFat,
                         ::testing::Values(std::pair<const char*, unsigned>{"-F 12", 1440},
                                           std::pair<const char*, unsigned>{"-F 16", 16384},
                                           std::pair<const char*, unsigned>{"-F 32 -s 1", 40960}));

TEST_F(Cli, AddingATreeAgainEntersItsDirectoriesAndAsksForItsFiles) {
  const std::string tree = dir / "TREE";
  MakeHostTree(tree);
  ASSERT_EQ(Murbeck("add -r " + Img() + " / " + Quote(tree)).Status, 0);
  const std::string oldA = ReadFile(tree + "/A.TXT"), oldC = ReadFile(tree + "/SUB/DEEPER/C");
  WriteFile(tree + "/A.TXT", "changed");
  WriteFile(tree + "/SUB/DEEPER/C", "changed too");
  WriteFile(tree + "/SUB/NEW.TXT", "new");

  // -n with -r keeps the changed host files off the image and exits 1, but new files and existing
  // directories are still entered.
  CommandResult r = Murbeck("add -n -r " + Img() + " / " + Quote(tree));
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Output.find(tree + "/SUB/DEEPER/C: C - File already exists, overwrite? no: skipped"), std::string::npos)
      << r.Output;
  EXPECT_EQ(Mtools("mtype", image, "::TREE/A.TXT").Output, oldA);
  EXPECT_EQ(Mtools("mtype", image, "::TREE/SUB/DEEPER/C").Output, oldC);
  EXPECT_EQ(Mtools("mtype", image, "::TREE/SUB/NEW.TXT").Output, "new") << "new files are added";

  // -o replaces what -n skipped.
  r = Murbeck("add -o -r " + Img() + " / " + Quote(tree));
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_EQ(Mtools("mtype", image, "::TREE/A.TXT").Output, "changed");
  EXPECT_EQ(Mtools("mtype", image, "::TREE/SUB/DEEPER/C").Output, "changed too");
  EXPECT_TRUE(FsckClean(image));

  // get -r answers its questions the same way, into an existing folder.
  ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
  ASSERT_EQ(Murbeck("get -r " + Img() + " TREE " + Quote(dir / "out")).Status, 0);
  WriteFile(dir / "out/TREE/A.TXT", "host side");
  // get -r with -n into a folder that already holds the copy keeps the host's changed file.
  r = Murbeck("get -n -r " + Img() + " TREE " + Quote(dir / "out"));
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Output.find("TREE/A.TXT: A.TXT - File already exists, overwrite? no: skipped"), std::string::npos)
      << r.Output;
  EXPECT_EQ(ReadFile(dir / "out/TREE/A.TXT"), "host side");
  EXPECT_EQ(Murbeck("get -o -r " + Img() + " TREE " + Quote(dir / "out")).Status, 0);
  EXPECT_EQ(ReadFile(dir / "out/TREE/A.TXT"), "changed");
}

// Links on the host are not followed out of the tree; a tree on the image
// never writes outside DEST, and a damaged image whose directory leads back
// to its parent is not copied forever.
TEST_F(Cli, TreesStayInsideTheirFolders) {
  const std::string tree = dir / "T";
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  WriteFile(tree + "/F.TXT", "file");
  // A link to a file inside the tree, one that leads out of it, and one that leads nowhere.
  ASSERT_EQ(symlink("F.TXT", (tree + "/LINK.TXT").c_str()), 0);
  ASSERT_EQ(symlink("..", (tree + "/UP").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (tree + "/DANGLING").c_str()), 0);
  ASSERT_EQ(mkdir((tree + "/My Folder").c_str(), 0755), 0);
  WriteFile(tree + "/My Folder/IN.TXT", "in");
  CommandResult r = Murbeck("add -r " + Img() + " / " + Quote(tree));
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Output.find(tree + "/UP - Symbolic link, not followed"), std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find(tree + "/DANGLING - Symbolic link, not followed"), std::string::npos) << r.Output;
  EXPECT_EQ(Mtools("mtype", image, "::T/LINK.TXT").Output, "file") << "a link to a file adds the file";
  EXPECT_EQ(Mtools("mtype", image, "::T/MYFOLD~1/IN.TXT").Output, "in") << "folders take their 8.3 alias";
  EXPECT_EQ(Mtools("mtype", image, "'::T/My Folder/IN.TXT'").Output, "in") << "and their host name as long name";
  EXPECT_FALSE(Mtools("mdir", image, "::T/UP").Status == 0);
  EXPECT_TRUE(FsckClean(image));

  // The host's root folder is refused outright.
  r = Murbeck("add -r " + Img() + " / /");
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Output.find("/ - The root folder can't be added"), std::string::npos) << r.Output;

  // The image inside the tree it takes is not added to itself.
  const std::string inside = tree + "/SELF.IMG";
  // The image is moved into the tree it is about to add, and moved back after.
  ASSERT_EQ(rename(image.c_str(), inside.c_str()), 0);
  r = Murbeck("add -n -r " + Quote(inside) + " / " + Quote(tree));
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Output.find(inside + " - The Image itself, not added"), std::string::npos) << r.Output;
  ASSERT_EQ(rename(inside.c_str(), image.c_str()), 0);
  EXPECT_NE(Mtools("mdir", image, "::T/SELF.IMG").Status, 0);

  // A file of the folder's name on the image.
  ASSERT_EQ(Mtools("mcopy", image, Host("x", "x") + " ::T/SUB").Status, 0);
  ASSERT_EQ(mkdir((tree + "/SUB").c_str(), 0755), 0);
  r = Murbeck("add -n -r " + Img() + " / " + Quote(tree));
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Output.find(tree + "/SUB - A file named SUB exists on the Image"), std::string::npos) << r.Output;

  // A link in DEST where a directory is to go is not followed.
  const std::string elsewhere = dir / "elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "out/T").c_str(), 0755), 0);
  // out/T/My Folder is a link to elsewhere. A get that followed it would write into elsewhere,
  // which must stay empty.
  ASSERT_EQ(symlink(elsewhere.c_str(), (dir / "out/T/My Folder").c_str()), 0);
  r = Murbeck("get -r " + Img() + " T " + Quote(dir / "out"));
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Output.find("My Folder - Can't create folder: Not a directory"), std::string::npos) << r.Output;
  EXPECT_EQ(Shell("ls -A " + Quote(elsewhere)).Output, "");
  EXPECT_EQ(ReadFile(dir / "out/T/F.TXT"), "file");

  // T/MYFOLD~1's cluster made T's own: the copy ends.
  murbeck::fat::Volume volume;
  ASSERT_EQ(volume.Mount(open(image.c_str(), O_RDONLY), {.Writable = false, .OwnsFile = true}), murbeck::fat::Status::Ok);
  ASSERT_EQ(volume.ChangeDir("T"), murbeck::fat::Status::Ok);
  // T's own cluster, read through a read-only mount before any patch.
  const uint32_t t = volume.CurrentDir().Cluster;
  volume.Unmount();
  const std::string all = ReadFile(image);
  // The 11-byte name is followed by its attribute byte, the directory flag, so this finds
  // MYFOLD~1's entry inside T.
  const size_t entry = all.find("MYFOLD~1   \x10");
  ASSERT_NE(entry, std::string::npos);
  // The low 16 bits of the first cluster are at offset 26. MYFOLD~1 now points at T itself, so
  // walking it meets T twice.
  PatchBytes(image, entry + 26, std::string{static_cast<char>(t & 0xFF), static_cast<char>(t >> 8)});
  r = Murbeck("get -r " + Img() + " T " + Quote(dir / "loop"));
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Output.find("T/MYFOLD~1: T/MYFOLD~1 - Directory met twice (a damaged image), not copied again"),
            std::string::npos)
      << r.Output;
  // The copy stops at the loop but still brings out T's file.
  EXPECT_EQ(ReadFile(dir / "loop/F.TXT"), "file");
}

// Long names on every FAT type: ours read by mtools, mtools' read by us.
class LongNames : public Cli, public ::testing::WithParamInterface<const char*> {
 protected:
  // FAT32 needs the larger 40960 KiB image; FAT12 and FAT16 share 16384 KiB.
  void SetUp() override { MakeFat(image, GetParam(), std::string(GetParam()) == "-F 32" ? 40960 : 16384); }
};

TEST_P(LongNames, RoundTripWithMtools) {
  struct HostFile {
    std::string name, data, listed;  // listed: the ls line's start
  };
  // readme.txt gets a long name because its case differs from its alias, while NOTE.TXT is its own
  // alias and gets none, hence its short row and the skipped mdir check.
  const std::vector<HostFile> files = {
      {"Größe.txt", "umlauts", "GR\x99\xE1" "E~1 .TXT          7  Größe.txt"},  // Ö and ß of code page 437
      {"A name long enough for four long entries, really.txt", RandomBytes(5000, 9),
       "ANAMEL~1.TXT       5000  A name long enough for four long entries, really.txt"},
      {"readme.txt", "case only", "README  .TXT          9  readme.txt"},
      {"NOTE.TXT", "exact alias", "NOTE    .TXT         11"},
  };
  const std::string host = dir / "host";
  ASSERT_EQ(mkdir(host.c_str(), 0755), 0);
  std::string args;
  for (const HostFile& f : files) {
    WriteFile(host + "/" + f.name, f.data);
    args += " " + Quote(host + "/" + f.name);
  }
  CommandResult r = Murbeck("add " + Img() + " /" + args);
  ASSERT_EQ(r.Status, 0) << r.Output;
  EXPECT_TRUE(FsckClean(image));
  const std::vector<std::string> ls = Lines(Murbeck("ls " + Img()).Output);
  ASSERT_EQ(ls.size(), files.size() + 1);
  const std::string mdir = Mtools("mdir", image, "::").Output;
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(ls[i], files[i].listed);
    if (files[i].name != "NOTE.TXT") {
      EXPECT_NE(mdir.find(" " + files[i].name + "\n"), std::string::npos) << mdir;
    }
    // Each file is read back through mtools under its host name.
    EXPECT_EQ(Mtools("mtype", image, Quote("::" + files[i].name)).Output, files[i].data) << files[i].name;
  }
  // Adding a host file again finds it by its long name, also within the
  // command that wrote it.
  WriteFile(host + "/New long one.txt", "new");
  const std::string again = " " + Quote(host + "/New long one.txt");
  // The same new file twice in one command: the second copy finds the first by its long name and
  // is asked about.
  r = Murbeck("add -n " + Img() + " /" + again + again + " " + Quote(host + "/" + files[1].name));
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Output.find("NEWLON~1.TXT - File already exists, overwrite?"), std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find("ANAMEL~1.TXT - File already exists, overwrite?"), std::string::npos) << r.Output;
  // The long name is found in other capitals.
  ASSERT_EQ(Murbeck("rm " + Img() + " 'new long one.txt'").Status, 0);

  // Written by mtools, found by its long name exactly or regardless of case.
  const std::string theirs = RandomBytes(1500, 10);
  WriteFile(dir / "t", theirs);
  ASSERT_EQ(Mtools("mmd", image, "'::Their Folder'").Status, 0);
  ASSERT_EQ(Mtools("mcopy", image, Quote(dir / "t") + " '::Their Folder/Ünïcödé Name.bin'").Status, 0);
  const std::string out = dir / "out";
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  // mtools' Unicode long name and our code-page one are both found by get.
  r = Murbeck("get " + Img() + " 'Their Folder/Ünïcödé Name.bin' " + Quote(files[0].name) + " " + Quote(out));
  ASSERT_EQ(r.Status, 0) << r.Output;
  EXPECT_EQ(ReadFile(out + "/Ünïcödé Name.bin"), theirs);
  EXPECT_EQ(ReadFile(out + "/Größe.txt"), "umlauts");
  r = Murbeck("ls " + Img() + " 'their folder'");
  EXPECT_NE(r.Output.find("      1500  Ünïcödé Name.bin\n"), std::string::npos) << r.Output;
  // Directory and file names in changed case still find their entries.
  r = Murbeck("rm " + Img() + " 'THEIR FOLDER/ünïcödé name.BIN' " + Quote(files[1].name));
  ASSERT_EQ(r.Status, 0) << r.Output;
  EXPECT_EQ(Mtools("mdir", image, "'::Their Folder'").Output.find("Name.bin"), std::string::npos);
  EXPECT_EQ(Lines(Murbeck("ls " + Img()).Output).size(), files.size() + 1);  // 3 files and the folder
  EXPECT_TRUE(FsckClean(image));  // no long-name entry left without its file

  // A host name a long name cannot hold: the file goes in under its alias, and the user is told.
  WriteFile(host + "/a:b?.txt", "odd");
  // ':' and '?' cannot stand in a long name, so the host name is replaced by an alias with '_' in
  // their place.
  r = Murbeck("add " + Img() + " / " + Quote(host + "/a:b?.txt"));
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_NE(r.Output.find("a:b?.txt - Not allowed as a long name on the Image; added as A_B_~1.TXT"), std::string::npos)
      << r.Output;
  EXPECT_NE(Murbeck("ls " + Img()).Output.find("A_B_~1  .TXT          3\n"), std::string::npos);

  // -s: the alias alone.
  WriteFile(host + "/Short only.txt", "s");
  ASSERT_EQ(Murbeck("add -s " + Img() + " / " + Quote(host + "/Short only.txt")).Status, 0);
  EXPECT_NE(Murbeck("ls " + Img()).Output.find("SHORTO~1.TXT          1\n"), std::string::npos);
  const std::string all = ReadFile(image);
  // Long names are stored in UTF-16LE, so "Short" spelled that way in the raw bytes would reveal a
  // long-name entry.
  EXPECT_EQ(all.find(std::string("S\0h\0o\0r\0t", 9)), std::string::npos) << "a long-name entry was written";
  EXPECT_TRUE(FsckClean(image));
}

INSTANTIATE_TEST_SUITE_P(Fat, LongNames, ::testing::Values("-F 12", "-F 16", "-F 32"));

// A long name takes its entries together with the alias: a root without room
// for them refuses the file and changes nothing; a subdirectory grows, the
// entries running on from one cluster into the next.
TEST_F(Cli, LongNamesNeedRoomForAllTheirEntries) {
  // image is reassigned, so Img() and Host() in this test use small.img.
  image = dir / "small.img";
  MakeFat(image, "-F 12 -r 16", 360);
  std::string names, imageNames;
  for (int i = 0; i < 14; ++i) {
    names += " " + Host("F" + std::to_string(i), "x");
    imageNames += " F" + std::to_string(i);
  }
  ASSERT_EQ(Murbeck("add " + Img() + " /" + names).Status, 0);
  const std::string before = ReadFile(image);
  // 14 files leave 2 of 16 root slots. "Long name 1.txt" (15 characters) needs two long-name
  // entries and its alias, which makes 3.
  CommandResult r = Murbeck("add " + Img() + " / " + Host("Long name 1.txt", "three entries"));
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Output.find("Error creating a File on Image"), std::string::npos) << r.Output;
  EXPECT_TRUE(ReadFile(image) == before);
  // A rename to a long name needs the same 3 slots, so it is refused too.
  r = Murbeck("mv " + Img() + " F0 'Long name 2.txt'");
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Output.find("Error creating a File on Image"), std::string::npos) << r.Output;
  EXPECT_TRUE(ReadFile(image) == before);
  // "Two.txt" needs one long-name entry and its alias, exactly the 2 slots left, so the root is
  // full after it.
  EXPECT_EQ(Murbeck("add " + Img() + " / " + Host("Two.txt", "fits")).Status, 0);  // one long entry and its alias
  // The root is full: replacing F0 by "f0" (a long name in front of F0) has
  // room for the new contents under the alias alone.
  ASSERT_EQ(mkdir((dir / "other").c_str(), 0755), 0);
  WriteFile(dir / "other/f0", "replaced");
  r = Murbeck("add -o " + Img() + " / " + Quote(dir / "other/f0"));
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_NE(r.Output.find("f0 - No room for its long name in the directory; added as F0"), std::string::npos)
      << r.Output;
  EXPECT_EQ(Mtools("mtype", image, "::F0").Output, "replaced");
  EXPECT_TRUE(FsckClean(image));

  // Removing F0 to F13 frees the root, so SUB can be made in it.
  ASSERT_EQ(Murbeck("rm " + Img() + imageNames).Status, 0);
  ASSERT_EQ(Murbeck("mkdir " + Img() + " SUB").Status, 0);
  std::string longNames;
  // Each name has 34 characters, so 3 long-name entries and an alias: 36 entries, plus "." and
  // "..", 38 in SUB.
  for (int i = 0; i < 9; ++i) longNames += " " + Host("A rather long file name, number " + std::to_string(i), "y");
  r = Murbeck("add " + Img() + " SUB" + longNames);
  ASSERT_EQ(r.Status, 0) << r.Output;
  EXPECT_TRUE(FsckClean(image));
  const std::string listing = Mtools("mdir", image, "::SUB").Output;
  for (int i = 0; i < 9; ++i)
    EXPECT_NE(listing.find("A rather long file name, number " + std::to_string(i)), std::string::npos) << listing;
}

// Two host folders each give their long-named file the alias LONGFI~1.TXT:
// the second is another file, not one to overwrite, and takes the next tail.
TEST_F(Cli, AnAliasHeldByAnotherFileTakesTheNextTail) {
  for (const char* folder : {"x", "y"}) ASSERT_EQ(mkdir((dir / folder).c_str(), 0755), 0);
  WriteFile(dir / "x/Long File A.txt", "first");
  WriteFile(dir / "y/Long File C.txt", "second");
  ASSERT_EQ(Murbeck("add " + Img() + " / " + Quote(dir / "x/Long File A.txt")).Status, 0);
  // "Long File C.txt" would also get the alias LONGFI~1.TXT, so it takes ~2 instead of overwriting
  // the file from x.
  const CommandResult r = Murbeck("add " + Img() + " / " + Quote(dir / "y/Long File C.txt"));
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_EQ(Lines(Murbeck("ls " + Img()).Output),
            (std::vector<std::string>{"LONGFI~1.TXT          5  Long File A.txt", "LONGFI~2.TXT          6  Long File C.txt",
                                      "Files - 2  #     1024"}));
  EXPECT_EQ(Mtools("mtype", image, "'::Long File A.txt'").Output, "first");
  EXPECT_TRUE(FsckClean(image));

  // a.txt beside A.TXT: a long name "a.txt" would be a second A.TXT to other
  // systems, so that file keeps its alias alone.
  WriteFile(dir / "x/A.TXT", "upper");
  WriteFile(dir / "x/a.txt", "lower");
  ASSERT_EQ(Murbeck("add " + Img() + " / " + Quote(dir / "x/A.TXT") + " " + Quote(dir / "x/a.txt")).Status, 0);
  const std::vector<std::string> ls = Lines(Murbeck("ls " + Img()).Output);
  // Five lines: the two LONGFI aliases, A.TXT, A~1.TXT and the count.
  ASSERT_EQ(ls.size(), 5u);
  EXPECT_EQ(ls[2], "A       .TXT          5");
  EXPECT_EQ(ls[3], "A~1     .TXT          5");
  EXPECT_EQ(Mtools("mtype", image, "::A.TXT").Output, "upper");
}

TEST_F(Cli, RmdirRemovesOnlyEmptyDirectories) {
  ASSERT_EQ(Mtools("mmd", image, "::EMPTY").Status, 0);
  ASSERT_EQ(Mtools("mmd", image, "'::Empty with a long name'").Status, 0);
  ASSERT_EQ(Mtools("mmd", image, "::FULL").Status, 0);
  ASSERT_EQ(Mtools("mcopy", image, Host("f", "x") + " ::FULL/F.TXT").Status, 0);
  ASSERT_EQ(Mtools("mcopy", image, Host("g", "y") + " ::G.TXT").Status, 0);
  ASSERT_EQ(Mtools("mmd", image, "::FULL/GONE").Status, 0);
  ASSERT_EQ(Mtools("mdel", image, "::FULL/F.TXT").Status, 0);  // a deleted entry does not count
  struct Case {
    std::string paths;
    int status;
    std::string message;
  };
  // The order matters: FULL is refused while GONE is in it, the third case removes GONE with the
  // others, and only then does FULL go.
  const std::vector<Case> cases = {
      {"/", 1, "/: the root directory can't be removed"},
      {"FULL", 1, "FULL - Directory not empty"},
      {"G.TXT", 1, "G.TXT - Not a directory"},
      {"NONE", 1, "NONE - Error: File not found"},
      {"FULL/GONE EMPTY 'empty WITH a long name'", 0, ""},
      {"FULL", 0, ""},
  };
  for (const Case& c : cases) {
    const std::string before = ReadFile(image);
    const CommandResult r = Murbeck("rmdir " + Img() + " " + c.paths);
    EXPECT_EQ(r.Status, c.status) << c.paths << "\n" << r.Output;
    if (c.status) {
      EXPECT_NE(r.Output.find(c.message), std::string::npos) << r.Output;
      // The image is compared only on refusals; successful removals are checked by fsck.fat and by
      // the final listing.
      EXPECT_TRUE(ReadFile(image) == before) << c.paths;
    }
    EXPECT_TRUE(FsckClean(image)) << c.paths;
  }
  EXPECT_EQ(Lines(Murbeck("ls " + Img()).Output),
            (std::vector<std::string>{"G       .TXT          1", "Files - 1  #      512"}));
}

// The cluster a directory's ".." entry holds, read from the image.
uint32_t DotDotCluster(const std::string& image, const std::string& path) {
  // A read-only mount of its own, so nothing is written.
  murbeck::fat::Volume volume;
  EXPECT_EQ(volume.Mount(open(image.c_str(), O_RDONLY), {.Writable = false, .OwnsFile = true}), murbeck::fat::Status::Ok);
  // ImageNameOf turns a long name into the form ChangeDir takes; its result is not checked here.
  volume.ChangeDir(murbeck::ImageNameOf(volume, path));
  murbeck::fat::Entry dotDot;
  EXPECT_EQ(volume.Lookup("..", dotDot), murbeck::fat::Status::Ok);
  return dotDot.FirstCluster;
}

// The cluster of the named directory, read through its own read-only mount.
uint32_t DirectoryCluster(const std::string& image, const std::string& name) {
  murbeck::fat::Volume volume;
  EXPECT_EQ(volume.Mount(open(image.c_str(), O_RDONLY), {.Writable = false, .OwnsFile = true}), murbeck::fat::Status::Ok);
  volume.ChangeDir(murbeck::ImageNameOf(volume, name));
  return volume.CurrentDir().Cluster;
}

class Moves : public Cli, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override { MakeFat(image, GetParam(), std::string(GetParam()) == "-F 32" ? 40960 : 16384); }
};

TEST_P(Moves, RenameAndMoveFilesAndDirectories) {
  ASSERT_EQ(Mtools("mmd", image, "::DOCS").Status, 0);
  ASSERT_EQ(Mtools("mmd", image, "'::Old Projects'").Status, 0);
  ASSERT_EQ(Mtools("mmd", image, "'::Old Projects/Sub'").Status, 0);
  ASSERT_EQ(Mtools("mcopy", image, Host("n", "note") + " '::Old Projects/Sub/Notes.txt'").Status, 0);
  ASSERT_EQ(Mtools("mcopy", image, Host("r", "readme") + " ::README.TXT").Status, 0);
  ASSERT_EQ(Mtools("mcopy", image, Host("o", "other") + " ::OTHER.TXT").Status, 0);
  ASSERT_EQ(Mtools("mcopy", image, Host("s", "some") + " '::DOCS/Some long name.txt'").Status, 0);
  struct Step {
    std::string from, to;
    std::string then;  // a path that holds the entry afterwards, as mtools names it
  };
  // Each step starts from where the one before left the entry, and "read ME first.txt" shows that
  // lookups ignore case.
  const std::vector<Step> steps = {
      {"README.TXT", "Read me first.txt", "Read me first.txt"},              // rename to a long name
      {"read ME first.txt", "DOCS", "DOCS/Read me first.txt"},               // into a directory, long name kept
      {"DOCS/Read me first.txt", "/notes.TXT", "notes.TXT"},                 // out again, renamed
      {"notes.txt", "NOTES.TXT", "NOTES.TXT"},                               // case only: the same entry
      {"old projects", "DOCS/Archive", "DOCS/Archive/Sub/Notes.txt"},        // a directory, moved and renamed
  };
  for (const Step& s : steps) {
    const CommandResult r = Murbeck("mv " + Img() + " " + Quote(s.from) + " " + Quote(s.to));
    EXPECT_EQ(r.Status, 0) << s.from << " -> " << s.to << "\n" << r.Output;
    EXPECT_EQ(Mtools("mdir", image, "-b " + Quote("::" + s.then)).Status, 0) << s.then;
    EXPECT_TRUE(FsckClean(image)) << s.from << " -> " << s.to;
  }
  EXPECT_EQ(Mtools("mtype", image, "::NOTES.TXT").Output, "readme");
  EXPECT_EQ(Mtools("mtype", image, "'::DOCS/Archive/Sub/Notes.txt'").Output, "note");
  EXPECT_NE(Murbeck("ls " + Img()).Output.find("NOTES   .TXT          6\n"), std::string::npos);
  // ".." of the moved directory names its new parent, ".." of its subdirectory still it.
  const uint32_t docs = DirectoryCluster(image, "DOCS");
  // In FAT, a ".." pointing at the root holds cluster 0.
  EXPECT_EQ(DotDotCluster(image, "DOCS"), 0u);
  using murbeck::fat::Status;
  murbeck::fat::Volume volume;
  ASSERT_EQ(volume.Mount(open(image.c_str(), O_RDONLY), {.Writable = false, .OwnsFile = true}), Status::Ok);
  ASSERT_EQ(volume.ChangeDir("DOCS"), Status::Ok);
  // "Archive" is a long name, so it is turned into the form ChangeDir takes.
  ASSERT_EQ(volume.ChangeDir(murbeck::ImageNameOf(volume, "Archive")), Status::Ok);
  const uint32_t archive = volume.CurrentDir().Cluster;
  ASSERT_EQ(volume.ChangeDir(".."), Status::Ok);
  EXPECT_EQ(volume.CurrentDir().Cluster, docs);
  ASSERT_EQ(volume.ChangeDir(murbeck::ImageNameOf(volume, "Archive")), Status::Ok);
  ASSERT_EQ(volume.ChangeDir("SUB"), Status::Ok);
  ASSERT_EQ(volume.ChangeDir(".."), Status::Ok);
  EXPECT_EQ(volume.CurrentDir().Cluster, archive);
  volume.Unmount();

  // Refused, the image unchanged.
  struct Refusal {
    std::string from, to, message;
  };
  // Both a target inside the directory and the directory itself are refused; a long name already
  // held in other capitals counts as existing.
  const std::vector<Refusal> refusals = {
      {"DOCS", "DOCS/Archive/Sub", "DOCS - Can't move a directory into itself"},
      {"DOCS", "DOCS", "DOCS - Can't move a directory into itself"},
      {"NOTES.TXT", "OTHER.TXT", "OTHER.TXT - File already exists"},
      {"OTHER.TXT", "/DOCS/some LONG name.txt", "some LONG name.txt - File already exists"},
      {"OTHER.TXT", "bad:name", "bad:name - Not a valid name"},
      {"NONE.TXT", "X.TXT", "NONE.TXT - Error: File not found"},
      {"OTHER.TXT", "NODIR/X.TXT", "NODIR: no such directory"},
      {"/", "DOCS", "the root directory can't be moved"},
  };
  // One snapshot for all refusals: none of them may change the image.
  const std::string before = ReadFile(image);
  for (const Refusal& f : refusals) {
    const CommandResult r = Murbeck("mv " + Img() + " " + Quote(f.from) + " " + Quote(f.to));
    EXPECT_EQ(r.Status, 1) << f.from << " -> " << f.to;
    EXPECT_NE(r.Output.find(f.message), std::string::npos) << r.Output;
    EXPECT_TRUE(ReadFile(image) == before) << f.from << " -> " << f.to;
  }
}

INSTANTIATE_TEST_SUITE_P(Fat, Moves, ::testing::Values("-F 12", "-F 16", "-F 32"));

TEST(Names, HostAliasesAndSafeHostNames) {
  EXPECT_TRUE(murbeck::IsValidShortName("README.TXT"));
  EXPECT_TRUE(murbeck::IsValidShortName("a~1"));
  // Empty, dot forms, a dot with no part on one side, a 9-character base, a 4-character extension,
  // a blank, two dots and bad characters are all refused.
  for (const char* bad : {"", ".", "..", "A.", ".TXT", "NINECHARS", "A.ABCD", "A B.TXT", "A.B.C", "A*B", "A/B"})
    EXPECT_FALSE(murbeck::IsValidShortName(bad)) << bad;
  ScratchDir d;
  for (const char* n : {"My Document.txt", "My Documents.txt", ".hidden", "a+b.c"}) WriteFile(d / n, "");
  // Both files in d share the stem MYDOCU, and the second gets ~2.
  EXPECT_EQ(murbeck::HostAlias(d / "My Document.txt"), "MYDOCU~1.TXT");
  EXPECT_EQ(murbeck::HostAlias(d / "My Documents.txt"), "MYDOCU~2.TXT");
  EXPECT_EQ(murbeck::HostAlias(d / ".hidden"), "HIDDEN~1");
  EXPECT_EQ(murbeck::HostAlias(d / "a+b.c"), "A_B~1.C");
  // '/' and control bytes become '_', and ".." is prefixed with '_' so that it cannot name a
  // parent folder.
  EXPECT_EQ(murbeck::SafeHostName("A/B.TXT"), "A_B.TXT");
  EXPECT_EQ(murbeck::SafeHostName(".."), "_..");
  EXPECT_EQ(murbeck::SafeHostName(std::string("X\x01Y", 3)), "X_Y");
  // An entry's names: what the engine takes, and what a user is shown.
  const struct {
    const char* Short;
    const char* Long;
    const char* Name;
    const char* Shown;
  } entries[] = {
      {"NOTES   .   ", "", "NOTES.", "NOTES"},
      {"README  .TXT", "", "README.TXT", "README.TXT"},
      {"MY FILE .TXT", "", "MY FILE.TXT", "MY FILE.TXT"},  // a blank inside an 8.3 name is kept
      {"LONGFI~1.TXT", "Long file.txt", "LONGFI~1.TXT", "Long file.txt"},
      {"..      .   ", "", "..", ".."},
      {".       .   ", "", ".", "."},
  };
  // Name joins the 8.3 fields with a dot even when the extension is blank, as in "NOTES.";
  // DisplayName drops that dot and shows the long name when there is one.
  for (const auto& e : entries) {
    murbeck::fat::Entry entry;
    entry.ShortName = e.Short;
    entry.LongName = e.Long;
    EXPECT_EQ(entry.Name(), e.Name) << e.Short;
    EXPECT_EQ(entry.DisplayName(), e.Shown) << e.Short;
  }
}

}  // namespace
