// The lab file: a good file read as written, and bad files each refused with
// every mistake named by its file, line and board.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "remote/lab/LabFile.h"
#include "tests/support/TestImage.h"

using namespace varlo::lab;

namespace {

// Fixture whose SetUp builds a scratch tree that every case shares, and whose Read replaces
// lab.yaml before each parse, so a table row never sees the file of the row before it.
class LabFileCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mkdir results are not checked; the directories are made with mode 0700 so that they
    // belong to this user and are not open to others.
    for (const char* d : {"logs", "run", "images", "theirs"}) mkdir((dir / d).c_str(), 0700);
    // A zero-filled regular file: a floppy entry that names an existing file, and a path that
    // control-dir or images rejects as not a directory.
    std::ofstream(dir / "images/boot.img") << std::string(1474560, '\0');
    // A directory of another user (made only where this user may give one
    // away): a lab must not log into it.
    othersDir = chown((dir / "theirs").c_str(), 65534, 65534) == 0;
  }
  // The text with $D standing for the scratch directory.
  std::string Expand(std::string text) const {
    // Each pass searches again from the start and replaces the first $D it finds, so "log-dir:
    // $D/logs" becomes "log-dir: " followed by the scratch path and "/logs".
    for (size_t at; (at = text.find("$D")) != std::string::npos;) text.replace(at, 2, dir.Path);
    return text;
  }
  LabFileResult Read(const std::string& text) {
    // The stream truncates lab.yaml and is destroyed before ReadLabFile runs, so the text is
    // flushed to disk when it is parsed.
    std::ofstream(dir / "lab.yaml") << Expand(text);
    return ReadLabFile(dir / "lab.yaml");
  }
  testimg::ScratchDir dir;
  bool othersDir = false;
};

const std::string kHead = "log-dir: $D/logs\ncontrol-dir: run\nboards:\n";

TEST_F(LabFileCheck, AGoodFileIsReadAsWrittenWithRelativePathsFromItsDirectory) {
  const LabFileResult r = Read(kHead +
                               "  - name: rack1-a\n"
                               "    port: /dev/ttyUSB0\n"
                               "    floppy: images/boot.img\n"
                               "    images: $D/images\n"
                               "  - name: Rack_2-c\n"
                               "    port: rfc2217+tls://ts2.lab:3003\n"
                               "  - {name: r3, port: \"gensio:telnet(rfc2217),tcp,lab1,3001\"}\n");
  // The streamed message is evaluated only when the assertion fails, and Errors is then expected
  // to be non-empty.
  ASSERT_TRUE(r.Ok()) << r.Errors.front();
  EXPECT_EQ(r.Lab.LogDir, dir / "logs");
  EXPECT_EQ(r.Lab.ControlDir, dir / "run");
  ASSERT_EQ(r.Lab.Boards.size(), 3u);
  const BoardEntry& a = r.Lab.Boards[0];
  EXPECT_EQ(a.Name, "rack1-a");
  EXPECT_EQ(a.Port, "/dev/ttyUSB0");
  // The relative floppy path "images/boot.img" is resolved against lab.yaml's directory, not
  // against the working directory.
  EXPECT_EQ(a.Floppy, dir / "images/boot.img");
  EXPECT_EQ(a.Images, dir / "images");
  EXPECT_EQ(a.Line, 4);
  EXPECT_EQ(r.Lab.Boards[1].Name, "Rack_2-c");
  EXPECT_EQ(r.Lab.Boards[1].Port, "rfc2217+tls://ts2.lab:3003");
  EXPECT_TRUE(r.Lab.Boards[1].Floppy.empty());
  // A one-line flow mapping with a quoted port is read the same way as the block style above it.
  EXPECT_EQ(r.Lab.Boards[2].Port, "gensio:telnet(rfc2217),tcp,lab1,3001");
  // A lab with no board yet is a lab all the same.
  EXPECT_TRUE(Read(kHead).Ok());
  // The logs' limits when the file gives none.
  EXPECT_EQ(r.Lab.Log, (LogLimits{10 << 20, 7 * 24 * 3600, 5}));
}

TEST_F(LabFileCheck, TheLogsLimitsAreReadWithTheirUnits) {
  struct Case {
    std::string lines;
    LogLimits limits;
  };
  // Worked values: 512K is 512 << 10 = 524288 bytes and 36h is 129600 s; a key left out keeps its
  // default, 7 * 24 * 3600 = 604800 s for the age or 5 kept files.
  const std::vector<Case> table = {
      {"log-max-size: 512K\nlog-max-age: 36h\nlog-keep: 9\n", {512 << 10, 36 * 3600, 9}},
      {"log-max-size: 2G\nlog-max-age: 30d\n", {2ULL << 30, 30 * 24 * 3600, 5}},
      {"log-max-size: 4096\nlog-keep: 0\n", {4096, 7 * 24 * 3600, 0}},
      {"log-max-size: 0\nlog-max-age: 0\n", {0, 0, 5}},  // no limit: never rotated
  };
  for (const Case& c : table) {
    // The limit keys come before kHead in these rows and after it in some error rows, so the order
    // of keys in the file does not matter.
    const LabFileResult r = Read(c.lines + kHead);
    ASSERT_TRUE(r.Ok()) << c.lines << r.Errors.front();
    EXPECT_EQ(r.Lab.Log, c.limits) << c.lines;
  }
}

TEST_F(LabFileCheck, EveryMistakeIsNamedByFileLineAndBoard) {
  struct Case {
    std::string text;
    std::vector<std::string> errors;  // each "LINE: rest", after "FILE:"
  };
  const std::string b = "  - name: b1\n    port: /dev/ttyS0\n";  // lines 4 and 5
  const std::vector<Case> table = {
      {"", {"1: the file is empty"}},
      {"- a\n- b\n", {"1: the file must be a mapping"}},
      {"log-dir: [\n", {"2: "}},  // the parser's own words, at its line
      {"log-dir: $D/logs\nboards:\n", {"1: control-dir is missing"}},
      {"log-dir: $D/logs\ncontrol-dir: run\n", {"1: boards is missing"}},
      {"log-dir: $D/nowhere\ncontrol-dir: run\nboards:\n", {"1: log-dir $D/nowhere: No such file or directory"}},
      {"log-dir: $D/logs\ncontrol-dir: images/boot.img\nboards:\n",
       {"2: control-dir $D/images/boot.img: not a directory"}},
      {"log-dir: $D/theirs\ncontrol-dir: run\nboards:\n",
       {"1: log-dir $D/theirs: the directory belongs to another user"}},
      {"log-dir: $D/logs\ncontrol-dir:\nboards:\n", {"2: control-dir has no value"}},
      {"log-dir: $D/logs\ncontrol-dir: run\nlogdir: x\nboards:\n", {"3: unknown key logdir"}},
      {"log-dir: $D/logs\ncontrol-dir: run\nboards: rack1\n", {"3: boards must be a list"}},
      {"log-max-size: 10\n" + kHead, {"1: log-max-size 10: give a size from 1K to 1024G with K, M or G (10M), or 0"}},
      {"log-max-size: 10MB\n" + kHead, {"1: log-max-size 10MB: give a size"}},
      {"log-max-size: 2048G\n" + kHead, {"1: log-max-size 2048G: give a size"}},
      {"log-max-size: 17179869185G\n" + kHead, {"1: log-max-size 17179869185G: give a size"}},  // 2^64 + 1G
      {kHead + "log-max-age: 7w\n", {"4: log-max-age 7w: give hours or days (12h, 7d), or 0 for no limit"}},
      {kHead + "log-max-age: 4000d\n", {"4: log-max-age 4000d: at most 3650d"}},
      {"log-keep: -1\n" + kHead, {"1: log-keep -1: give the number of rotated files kept, 0 to 1000"}},
      {"log-keep: [1]\n" + kHead, {"1: log-keep must be a single value"}},
      {"log-keep: 1\nlog-keep: 2\n" + kHead, {"2: log-keep is given twice"}},
      {kHead + "  - name: b1\n    port: /dev/ttyS0\n    flopy: x.img\n", {"6: board b1: unknown key flopy"}},
      {kHead + b + "  - name: b1\n    port: /dev/ttyS1\n", {"6: board b1: the name b1 is given to another board"}},
      {kHead + "  - name: rack 1\n    port: /dev/ttyS0\n", {"4: board #1: bad name rack 1"}},
      {kHead + "  - name: a/b\n    port: /dev/ttyS0\n", {"4: board #1: bad name a/b"}},
      // A control character copied into a mistake is shown, not sent to the terminal.
      {kHead + "  - name: \"a\\e[2J\\nb\"\n    port: /dev/ttyS0\n", {"4: board #1: bad name a\\x1B[2J\\x0Ab:"}},
      {kHead + "  - port: /dev/ttyS0\n", {"4: board #1: name is missing"}},
      {kHead + b + "  - name: b2\n", {"6: board b2: port is missing"}},
      {kHead + b + "  - name: b2\n    port: COM1\n", {"7: board b2: port COM1 is the port of board b1 too"}},
      {kHead + "  - name: b1\n    port: /dev/ttyS0\n    port: /dev/ttyS1\n", {"6: board b1: port is given twice"}},
      {kHead + "  - name: b1\n    port: tcp://lab1\n", {"5: board b1: tcp://lab1 is not a network port"}},
      {kHead + b + "    floppy: images/none.img\n",
       {"6: board b1: floppy $D/images/none.img: No such file or directory"}},
      {kHead + b + "    images: images/boot.img\n", {"6: board b1: images $D/images/boot.img: not a directory"}},
      {kHead + "  - rack1\n", {"4: board #1: a board must be a mapping"}},
      {kHead + "  - name: b1\n    port: [a, b]\n", {"5: board b1: port must be a single value"}},
      // Every mistake of a file at once, not only the first.
      {"log-dir: $D/nowhere\ncontrol-dir: run\nboards:\n  - name: x y\n  - name: b2\n    port: /dev/ttyS0\n    size: 3\n",
       {"1: log-dir $D/nowhere", "4: board #1: bad name x y", "4: board #1: port is missing",
        "7: board b2: unknown key size"}},
  };
  for (const Case& c : table) {
    // When SetUp's chown failed, "theirs" belongs to this user, so rows that name it would not
    // fail and are skipped.
    if (!othersDir && c.text.find("theirs") != std::string::npos) continue;
    const LabFileResult r = Read(c.text);
    const std::string file = dir / "lab.yaml";
    EXPECT_FALSE(r.Ok()) << c.text;
    // A refused file yields no boards at all, even when some entries were valid.
    EXPECT_TRUE(r.Lab.Boards.empty());
    // The counts are compared first, so the indexing below stays in range; on a mismatch the first
    // error is shown.
    ASSERT_EQ(r.Errors.size(), c.errors.size()) << c.text << "\n" << (r.Errors.empty() ? "" : r.Errors[0]);
    // A prefix test with rfind at position 0: each error must begin with the file path, a colon,
    // and the expanded expected text, in the same order as the table.
    for (size_t i = 0; i < c.errors.size(); ++i)
      EXPECT_EQ(r.Errors[i].rfind(file + ":" + Expand(c.errors[i]), 0), 0u) << r.Errors[i];
  }
}

TEST_F(LabFileCheck, TheMetricsTokenIsTheFirstLineOfAFileOnlyItsOwnerMayRead) {
  // Token files as a key holder writes them: the mode, the owner (another
  // user's only where this user may give a file away), the text.
  struct Case {
    const char* name;
    mode_t mode;
    bool theirs;
    std::string text;
    bool good;
    std::string want;  // the token, or the mistake after "FILE:2: metrics-token-file $D/NAME: "
  };
  // A mode of 0 marks the row whose file is never written; in the crlf row the carriage return is
  // dropped from the token.
  const std::vector<Case> table = {
      {"good", 0600, false, "s3cr3t-Token_1\nsecond line\n", true, "s3cr3t-Token_1"},
      {"crlf", 0400, false, "abc\r\n", true, "abc"},
      {"readable", 0644, false, "abc\n", false, "the file is open to other users (mode 0644); make it readable by its owner only (chmod 600)"},
      {"group", 0640, false, "abc\n", false, "the file is open to other users (mode 0640)"},
      {"nobodys", 0600, true, "abc\n", false, "the file belongs to another user"},
      {"empty", 0600, false, "\nabc\n", false, "no token on its first line"},
      {"spaced", 0600, false, "a b\n", false, "the token holds a space or a control character"},
      {"missing", 0, false, "", false, "No such file or directory"},
  };
  for (const Case& c : table) {
    const std::string path = dir / c.name;
    if (c.mode != 0) {
      testimg::WriteFile(path, c.text);
      ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
      // The file was already written and chmodded; if it cannot be given to the other uid, the row
      // is skipped rather than tested as this user's file.
      if (c.theirs && chown(path.c_str(), 65534, 65534) != 0) continue;
    }
    const LabFileResult r = Read("log-dir: logs\nmetrics-token-file: " + std::string(c.name) + "\ncontrol-dir: run\nboards:\n");
    if (c.good) {
      ASSERT_TRUE(r.Ok()) << c.name << ": " << r.Errors.front();
      EXPECT_EQ(r.Lab.MetricsTokenFile, path);
      EXPECT_EQ(r.Lab.MetricsToken, c.want) << c.name;
    } else {
      ASSERT_EQ(r.Errors.size(), 1u) << c.name;
      // The path operator joins dir with the whole string, which gives the scratch path, then
      // "/lab.yaml:2: metrics-token-file ", the token path and the expected text, matched as a
      // prefix.
      const std::string want = dir / "lab.yaml:2: metrics-token-file " + path + ": " + c.want;
      EXPECT_EQ(r.Errors[0].rfind(want, 0), 0u) << r.Errors[0];
      // A refused token file leaves no token behind.
      EXPECT_TRUE(r.Lab.MetricsToken.empty());
    }
  }
  // Without the key there is no metrics token: the lab's own token guards /metrics.
  const LabFileResult none = Read(kHead);
  ASSERT_TRUE(none.Ok());
  EXPECT_TRUE(none.Lab.MetricsTokenFile.empty());
  EXPECT_TRUE(none.Lab.MetricsToken.empty());
}

TEST_F(LabFileCheck, AFileThatCannotBeReadIsNamed) {
  // ReadLabFile is called on a path that was never written, so there is no line to report.
  const LabFileResult r = ReadLabFile(dir / "none.yaml");
  ASSERT_EQ(r.Errors.size(), 1u);
  // An unreadable file is compared exactly: the path, ": " and the system's message, with no line
  // number.
  EXPECT_EQ(r.Errors[0], dir / "none.yaml" + ": No such file or directory");
}

TEST(BoardName, LettersDigitsDashAndUnderscoreOnly) {
  for (const char* good : {"a", "rack1-a", "R_2", "0"}) EXPECT_TRUE(GoodBoardName(good)) << good;
  // Empty, dot names, separators, spaces and non-ASCII bytes are all refused.
  for (const char* bad : {"", ".", "..", "a.b", "a/b", "a b", "\xc3\xa9"}) EXPECT_FALSE(GoodBoardName(bad)) << bad;
  // A name of 65 letters is refused even though each character is allowed.
  EXPECT_FALSE(GoodBoardName(std::string(65, 'a')));
}

}  // namespace
