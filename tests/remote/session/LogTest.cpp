// The console log kept always: rotated by size and by age between lines,
// never losing or splitting one, a rotation that fails said once while the
// text goes on into the current file; and its last lines read back from the
// end across the rotated files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "remote/session/LogTail.h"
#include "remote/session/TeletypeLog.h"
#include "tests/support/TestImage.h"

using namespace varlo::session;
using namespace std::chrono_literals;

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void PutText(TeletypeLog& log, const std::string& text) {
  for (char c : text) log.Put(static_cast<uint8_t>(c));
}

// The files of a log, oldest first, the current one last.
std::vector<std::string> FilesOf(const std::string& path) {
  std::vector<std::string> files;
  for (int i = 1; Exists(path + "." + std::to_string(i)); ++i)
    files.insert(files.begin(), path + "." + std::to_string(i));
  files.push_back(path);
  return files;
}

TEST(LogRotation, BySizeKeepsEveryLineWholeInTheNewestFilesAndDropsTheOldest) {
  testimg::ScratchDir dir;
  const std::string path = dir / "rack1.log";
  constexpr uint64_t kMax = 2000;
  TeletypeLog log;
  ASSERT_EQ(log.Open(path, false, {kMax, 0s, 3}), 0);
  // Lines of many lengths, one longer than the limit, some written in two
  // flushes (a prompt, then what was typed at it).
  std::vector<std::string> written;
  for (int i = 0; i < 600; ++i) {
    std::string line = "line " + std::to_string(i) + " " + std::string(static_cast<size_t>(i * 7 % 90), 'x');
    if (i == 300) line += std::string(3000, 'L');
    if (i % 5 == 0) {
      PutText(log, line.substr(0, line.size() / 2));
      ASSERT_EQ(log.Flush(), 0);
      PutText(log, line.substr(line.size() / 2) + "\n");
    } else {
      PutText(log, line + "\r\n");
    }
    written.push_back(line);
    if (i % 3 == 0) {
      ASSERT_EQ(log.Flush(), 0);
    }
  }
  ASSERT_EQ(log.Flush(), 0);
  EXPECT_EQ(log.TakeRotateFailure(), 0);

  const std::vector<std::string> files = FilesOf(path);
  ASSERT_EQ(files.size(), 4u) << "the current file and three rotated ones";
  EXPECT_FALSE(Exists(path + ".4"));
  std::vector<std::string> kept;
  for (size_t f = 0; f < files.size(); ++f) {
    const std::string text = Slurp(files[f]);
    const std::vector<std::string> lines = LinesOf(text);
    ASSERT_FALSE(lines.empty()) << files[f];
    ASSERT_EQ(text.back(), '\n') << files[f];
    // Over the limit by its last line at most (a line longer than the limit
    // fills a file alone) ...
    EXPECT_LT(text.size() - lines.back().size() - 1, kMax) << files[f];
    // ... and rotated only when the next line would not have fitted.
    if (f + 1 < files.size()) {
      EXPECT_GT(text.size() + LinesOf(Slurp(files[f + 1])).front().size() + 1, kMax) << files[f];
    }
    kept.insert(kept.end(), lines.begin(), lines.end());
  }
  // Together the files hold the newest lines written, none lost or split;
  // the oldest are gone.
  ASSERT_LT(kept.size(), written.size());
  EXPECT_EQ(kept, std::vector<std::string>(written.end() - static_cast<long>(kept.size()), written.end()));

  // Read back from the end, across the rotated files.
  EXPECT_EQ(LastLogLines(path, kept.size() + 100), kept);
  const size_t inCurrent = LinesOf(Slurp(path)).size();
  EXPECT_EQ(LastLogLines(path, inCurrent + 2),
            std::vector<std::string>(kept.end() - static_cast<long>(inCurrent + 2), kept.end()));
}

TEST(LogRotation, ByAgeAtTheFirstLineAfterTheFileGrewOld) {
  struct Case {
    std::chrono::hours age;  // of the file found at open
    bool rotated;
  };
  for (const Case& c : {Case{8 * 24h, true}, Case{6 * 24h, false}}) {
    testimg::ScratchDir dir;
    const std::string path = dir / "rack1.log";
    std::ofstream(path) << "2026-01-01 10:00:00.000 old\n";
    const auto now = TeletypeLog::Clock::now();
    const auto then = TeletypeLog::Clock::to_time_t(now - c.age);
    const timespec times[2] = {{then, 0}, {then, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

    TeletypeLog log;
    ASSERT_EQ(log.Open(path, true, {0, 7 * 24h, 2}), 0);
    log.PutLine("new", now);
    ASSERT_EQ(log.Flush(now), 0);
    EXPECT_EQ(Exists(path + ".1"), c.rotated) << c.age.count();
    EXPECT_EQ(LinesOf(Slurp(path)).size(), c.rotated ? 1u : 2u);
    // A fresh file's age counts from its first line: a week later it goes too.
    log.PutLine("a week on", now + 7 * 24h);
    ASSERT_EQ(log.Flush(now + 7 * 24h), 0);
    EXPECT_EQ(LastLogLines(path, 1).at(0), TeletypeLog::Stamp(now + 7 * 24h) + "a week on");
    EXPECT_EQ(LinesOf(Slurp(path)).size(), 1u);
    EXPECT_EQ(LastLogLines(path, 3).size(), 3u);
  }
}

TEST(LogRotation, AFailureIsSaidOnceAndTheLinesGoOnIntoTheCurrentFile) {
  enum Way { DirectoryInTheWay, ReadOnlyDirectory };
  for (Way way : {DirectoryInTheWay, ReadOnlyDirectory}) {
    testimg::ScratchDir dir;
    const std::string logs = dir / "logs", path = logs + "/rack1.log";
    ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
    if (way == DirectoryInTheWay) {
      ASSERT_EQ(mkdir((path + ".1").c_str(), 0700), 0);
      std::ofstream(path + ".1/keep") << "x";
    }
    TeletypeLog log;
    ASSERT_EQ(log.Open(path, false, {100, 0s, 1}), 0);
    if (way == ReadOnlyDirectory) {
      ASSERT_EQ(chmod(logs.c_str(), 0500), 0);
      if (int fd = open((logs + "/probe").c_str(), O_CREAT | O_WRONLY, 0600); fd >= 0) {
        close(fd);
        continue;  // this user (root) writes into a read-only directory all the same
      }
    }
    auto now = TeletypeLog::Clock::now();
    std::string expected;
    int said = 0;
    for (int i = 0; i < 40; ++i) {
      const std::string line = "line " + std::to_string(i) + " of forty, each one twenty-odd bytes";
      PutText(log, line + "\n");
      expected += line + "\n";
      ASSERT_EQ(log.Flush(now), 0);
      if (log.TakeRotateFailure() != 0) ++said;
      now += 30s;  // tried again every minute, said no more
    }
    EXPECT_EQ(said, 1);
    EXPECT_EQ(Slurp(path), expected);
    // Once the way is clear, the next rotation succeeds.
    if (way == ReadOnlyDirectory) {
      ASSERT_EQ(chmod(logs.c_str(), 0700), 0);
    } else {
      ASSERT_EQ(system(("rm -rf '" + path + ".1'").c_str()), 0);
    }
    PutText(log, "after\n");
    ASSERT_EQ(log.Flush(now + 2min), 0);
    EXPECT_EQ(Slurp(path + ".1"), expected);
    EXPECT_EQ(Slurp(path), "after\n");
  }
}

TEST(LogRotation, AKeptLogStaysOpenOnAFullDiskAndSaysSoOnceWhereAPlainOneCloses) {
  for (bool rotated : {true, false}) {
    TeletypeLog log;
    ASSERT_EQ(log.Open("/dev/full", true, rotated ? LogRotation{1 << 20, 0s, 2} : LogRotation{}), 0);
    int said = 0;
    for (int i = 0; i < 4; ++i) {
      log.PutLine("line " + std::to_string(i));
      if (log.Flush() != 0) ++said;
    }
    EXPECT_EQ(said, 1) << rotated;
    EXPECT_EQ(log.IsOpen(), rotated);
    EXPECT_EQ(log.Failed(), ENOSPC);
  }
}

TEST(LogRotation, AnUnfinishedLineOfTheLastConnectionIsNotJoinedToTheNext) {
  testimg::ScratchDir dir;
  const std::string path = dir / "rack1.log";
  const auto now = TeletypeLog::Clock::now();
  {
    TeletypeLog log;
    ASSERT_EQ(log.Open(path, true), 0);
    PutText(log, "A:\\>");  // the board's prompt when the connection ended
  }
  TeletypeLog log;
  ASSERT_EQ(log.Open(path, true), 0);
  log.PutLine("booting", now);
  log.Close();
  const std::vector<std::string> lines = LinesOf(Slurp(path));
  ASSERT_EQ(lines.size(), 2u) << Slurp(path);
  EXPECT_EQ(lines[0].substr(lines[0].size() - 4), "A:\\>");
  EXPECT_EQ(lines[1], TeletypeLog::Stamp(now) + "booting");
}

TEST(LastLogLines, NewestLastAcrossRotatedFilesWithoutTheUnfinishedLine) {
  struct Case {
    std::vector<std::string> files;  // current, .1, .2, ... ("-": none)
    size_t count;
    std::vector<std::string> lines;
  };
  const std::string longLine(kMaxLogTailLineBytes + 100, 'y');
  const std::vector<Case> table = {
      {{"a\nb\nc\n"}, 2, {"b", "c"}},
      {{"a\nb\nprompt> "}, 5, {"a", "b"}},
      {{"a\nb\n", "x\ny\n", "v\nw\n"}, 5, {"w", "x", "y", "a", "b"}},
      {{"a\n", "x\ny\n"}, 0, {}},
      {{"-", "x\ny\n"}, 5, {"x", "y"}},  // between a rotation and the next line
      {{"", "x\n", "-", "old\n"}, 5, {"x"}},  // the rotated files end at the first missing
      {{"a\r\nb\r\n"}, 5, {"a", "b"}},   // a raw log's carriage returns
      {{"s\n" + longLine + "\nt\n"}, 3, {"s", std::string(kMaxLogTailLineBytes, 'y'), "t"}},
      {{"-"}, 5, {}},
  };
  for (const Case& c : table) {
    testimg::ScratchDir dir;
    const std::string path = dir / "b.log";
    for (size_t i = 0; i < c.files.size(); ++i)
      if (c.files[i] != "-") std::ofstream(i == 0 ? path : path + "." + std::to_string(i)) << c.files[i];
    const std::vector<std::string> got = LastLogLines(path, c.count);
    EXPECT_TRUE(got == c.lines) << c.files[0].substr(0, 40) << ": " << got.size() << " lines";
  }
}

TEST(LastLogLines, AGigabyteLogIsReadFromItsEnd) {
  testimg::ScratchDir dir;
  const std::string path = dir / "big.log";
  {
    std::ofstream(path) << "first\n";
    ASSERT_EQ(truncate(path.c_str(), 1LL << 30), 0);  // a gigabyte without a line feed, sparse
    std::ofstream(path, std::ios::app) << "\nsecond to last\nlast\n";
  }
  EXPECT_EQ(LastLogLines(path, 2), (std::vector<std::string>{"second to last", "last"}));
  // More lines than the read's bound reaches: those found, the giant line not.
  EXPECT_EQ(LastLogLines(path, 5), (std::vector<std::string>{"second to last", "last"}));
  EXPECT_EQ(LastLogLines(path, SIZE_MAX).size(), 2u);
}

}  // namespace
