// The OS console's terminal screen: byte streams as a Linux system writes
// them to its serial console, checked on the cells the console shows (code
// page 437 character, PC attribute), the cursor, the scrollback, the answers
// to the terminal's queries, the keys' bytes and the log's lines.
#include "remote/video/Terminal.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

using varlo::video::ModAlt;
using varlo::video::ModCtrl;
using varlo::video::ModNone;
using varlo::video::ModShift;
using varlo::video::Scrollback;
using varlo::video::Terminal;
using varlo::video::TermKey;

namespace {

struct Screen {
  std::array<std::uint8_t, varlo::video::VisibleCells * 2> cells{};

  std::uint8_t Char(int col, int row) const { return cells[(row * 80 + col) * 2]; }
  std::uint8_t Attr(int col, int row) const { return cells[(row * 80 + col) * 2 + 1]; }
  // The row's characters, trailing spaces left off.
  std::string Row(int row) const {
    std::string text;
    for (int col = 0; col < 80; ++col) text.push_back(static_cast<char>(Char(col, row)));
    return text.substr(0, text.find_last_not_of(' ') + 1);
  }
};

Screen Shot(const Terminal& term) {
  Screen s;
  term.CopyScreen(s.cells);
  return s;
}

std::string LineText(const std::uint8_t* line) {
  std::string text;
  for (int col = 0; col < 80; ++col) text.push_back(static_cast<char>(line[col * 2]));
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

std::string KernelLine(int n) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "[    0.%06d] kernel message %d", n * 1000, n);
  return buf;
}

struct TerminalTest : ::testing::Test {
  Scrollback scrolled;
  Terminal term{scrolled};
};

TEST_F(TerminalTest, KernelLinesWrapAndScrollIntoTheScrollback) {
  const std::string longLine = "[    0.100000] Command line: " + std::string(71, 'x');  // 100 characters
  std::string stream;
  for (int n = 0; n < 30; ++n) stream += (n == 3 ? longLine : KernelLine(n)) + "\r\n";
  term.Feed(stream);

  // 31 rows of text (the long line takes two) and the cursor's empty row: 7 went off the top.
  ASSERT_EQ(scrolled.Count(), 7);
  EXPECT_EQ(LineText(scrolled.Line(0)), KernelLine(0));
  EXPECT_EQ(LineText(scrolled.Line(3)), longLine.substr(0, 80));
  EXPECT_EQ(LineText(scrolled.Line(4)), longLine.substr(80));
  EXPECT_EQ(LineText(scrolled.Line(6)), KernelLine(5));
  for (int col = 0; col < 80; ++col) EXPECT_EQ(scrolled.Line(0)[col * 2 + 1], 0x07);

  const Screen s = Shot(term);
  EXPECT_EQ(s.Row(0), KernelLine(6));
  EXPECT_EQ(s.Row(23), KernelLine(29));
  EXPECT_EQ(s.Row(24), "");
  EXPECT_EQ(s.Attr(0, 0), 0x07);
  EXPECT_EQ(term.CurX(), 0);
  EXPECT_EQ(term.CurY(), 24);
}

TEST_F(TerminalTest, ScrolledLinesKeepTheirColours) {
  term.Feed("\x1b[31mred\x1b[0m plain\r\n");
  term.Feed(std::string(25, '\n'));
  ASSERT_GE(scrolled.Count(), 1);
  EXPECT_EQ(LineText(scrolled.Line(0)), "red plain");
  EXPECT_EQ(scrolled.Line(0)[1], 0x04);
  EXPECT_EQ(scrolled.Line(0)[5 * 2 + 1], 0x07);
}

TEST_F(TerminalTest, ShellPromptGetsItsCursorPosition) {
  term.Feed("Please press Enter to activate this console.\r\n\r\n~ # ");
  EXPECT_EQ(term.TakeOutput(), "");
  term.Feed("\x1b[6n");  // busybox's line editor asks where the prompt ended
  EXPECT_EQ(term.TakeOutput(), "\x1b[3;5R");
  term.Feed("\x1b[c");
  EXPECT_EQ(term.TakeOutput(), "\x1b[?1;2c");
  EXPECT_EQ(term.TakeOutput(), "");
}

TEST_F(TerminalTest, ClearBlanksTheScreenAndHomesTheCursor) {
  for (int n = 0; n < 10; ++n) term.Feed(KernelLine(n) + "\r\n");
  const auto generation = term.Generation();
  term.Feed("\x1b[H\x1b[J");  // what `clear` writes for TERM=vt100/linux
  const Screen s = Shot(term);
  for (int cell = 0; cell < varlo::video::VisibleCells; ++cell) {
    ASSERT_EQ(s.cells[cell * 2], ' ') << cell;
    ASSERT_EQ(s.cells[cell * 2 + 1], 0x07) << cell;
  }
  EXPECT_EQ(term.CurX(), 0);
  EXPECT_EQ(term.CurY(), 0);
  EXPECT_EQ(scrolled.Count(), 0);
  EXPECT_NE(term.Generation(), generation);
}

TEST_F(TerminalTest, ColoursBecomePcAttributes) {
  struct Case {
    const char* sgr;
    std::uint8_t attr;
  };
  const Case cases[] = {
      {"", 0x07},                  // default: light grey on black
      {"\x1b[31m", 0x04},          // ANSI red is the PC's 4
      {"\x1b[34m", 0x01},          // ANSI blue is the PC's 1
      {"\x1b[33m", 0x06},          // yellow
      {"\x1b[36m", 0x03},          // cyan
      {"\x1b[01;34m", 0x09},       // ls --color: a directory, bold blue as bright blue
      {"\x1b[01;32m", 0x0A},       // an executable
      {"\x1b[40;33;01m", 0x0E},    // a device
      {"\x1b[1m", 0x0F},           // bold on the default colour
      {"\x1b[41;37m", 0x47},       // white on red
      {"\x1b[95m", 0x0D},          // bright magenta
      {"\x1b[104m", 0x97},         // bright blue background
      {"\x1b[7m", 0x70},           // reverse video
      {"\x1b[30;47m", 0x70},       // black on white, given as colours
      {"\x1b[1;7;31m", 0xC0},      // bold red, reversed
      {"\x1b[38;5;196m", 0x0C},    // 256 colours: pure red
      {"\x1b[38;5;21m", 0x09},     // pure blue
      {"\x1b[48;5;16m", 0x07},     // black background
      {"\x1b[38;2;0;0;130m", 0x01},  // RGB: the nearest is dark blue
      {"\x1b[38;2;250;250;80m", 0x0E},
  };
  for (const Case& c : cases) {
    Scrollback sb;
    Terminal t(sb);
    t.Feed(std::string(c.sgr) + "X\x1b[0mY");
    const Screen s = Shot(t);
    EXPECT_EQ(s.Char(0, 0), 'X');
    EXPECT_EQ(s.Attr(0, 0), c.attr) << "SGR " << (c.sgr + (*c.sgr ? 1 : 0));
    EXPECT_EQ(s.Attr(1, 0), 0x07);
  }
}

TEST_F(TerminalTest, ScrollingRegionMovesOnlyItsRows) {
  for (int row = 0; row < 25; ++row) term.Feed("\x1b[" + std::to_string(row + 1) + ";1Hrow " + std::to_string(row));
  term.Feed("\x1b[5;10r\x1b[10;1H\n\n");  // rows 5-10 (4-9 counted from 0), two lines up
  const Screen s = Shot(term);
  EXPECT_EQ(s.Row(3), "row 3");
  EXPECT_EQ(s.Row(4), "row 6");
  EXPECT_EQ(s.Row(7), "row 9");
  EXPECT_EQ(s.Row(8), "");
  EXPECT_EQ(s.Row(9), "");
  EXPECT_EQ(s.Row(10), "row 10");
  EXPECT_EQ(s.Row(24), "row 24");
  EXPECT_EQ(term.CurY(), 9);
  // Lines scrolled out of a region below the top row are not the screen's history.
  EXPECT_EQ(scrolled.Count(), 0);
}

TEST_F(TerminalTest, FullScreenProgramLeavesTheShellScreenAsItWas) {
  term.Feed("~ # top\r\n");
  term.Feed("\x1b[?1049h\x1b[H\x1b[JMem: 1234K used");
  for (int n = 0; n < 40; ++n) term.Feed("\r\nPID " + std::to_string(n));
  EXPECT_EQ(Shot(term).Row(0).substr(0, 3), "PID");
  term.Feed("\x1b[?1049l");
  const Screen s = Shot(term);
  EXPECT_EQ(s.Row(0), "~ # top");
  EXPECT_EQ(s.Row(1), "");
  EXPECT_EQ(scrolled.Count(), 0);
}

TEST_F(TerminalTest, CharactersBecomeCodePage437) {
  struct Case {
    const char* input;
    std::uint8_t cp437;
  };
  const Case cases[] = {
      {"A", 'A'},
      {"\xC3\xA9", 0x82},          // é
      {"\xC3\x9F", 0xE1},          // ß
      {"\xE2\x99\xA5", 0x03},      // ♥
      {"\xE2\x94\x80", 0xC4},      // ─
      {"\xE2\x95\x94", 0xC9},      // ╔
      {"\xE2\x96\x91", 0xB0},      // ░
      {"\xE2\x82\xAC", '?'},       // € has no glyph
      {"\xFF", '?'},               // not UTF-8
      {"\x1b(0q\x1b(B", 0xC4},     // DEC line drawing: horizontal line
      {"\x1b(0l\x1b(B", 0xDA},     // upper left corner
      {"\x1b(0x\x1b(B", 0xB3},     // vertical line
      {"\x1b(0n\x1b(B", 0xC5},     // crossing
      {"\x1b(0a\x1b(B", 0xB1},     // checker board
      {"\x1b(0`\x1b(B", 0x04},     // diamond
      {"\x0e", ' '},               // SO alone prints nothing
  };
  for (const Case& c : cases) {
    Scrollback sb;
    Terminal t(sb);
    t.Feed(c.input);
    EXPECT_EQ(Shot(t).Char(0, 0), c.cp437) << c.input;
  }
}

TEST_F(TerminalTest, SplitAndWideCharacters) {
  term.Feed("\xC3");
  term.Feed("\xA9\xE4\xB8\xAD!");  // é, a double-width CJK character, !
  const Screen s = Shot(term);
  EXPECT_EQ(s.Char(0, 0), 0x82);
  EXPECT_EQ(s.Char(1, 0), '?');
  EXPECT_EQ(s.Char(2, 0), ' ');
  EXPECT_EQ(s.Char(3, 0), '!');
  EXPECT_EQ(term.CurX(), 4);
}

TEST_F(TerminalTest, RepeatBeforeAnyCharacterEnds) {
  term.Feed("\x1b[38");
  term.Feed("b");  // repeat the last character, when there was none
  term.Feed("ok");
  EXPECT_EQ(Shot(term).Row(0).substr(Shot(term).Row(0).size() - 2), "ok");
  EXPECT_EQ(scrolled.Count(), 0);
}

TEST_F(TerminalTest, OverlongParameterListsAreCut) {
  // 15 separators (16 parameters) are taken whole: the last one still counts.
  term.Feed("\x1b[0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;31mA");
  // Beyond that the separators go, split between pieces or not.
  term.Feed("\x1b[" + std::string(20, ';') + "1;");
  term.Feed(std::string(40, ':') + "34mB\x1b[0m");
  const Screen s = Shot(term);
  EXPECT_EQ(s.Row(0), "AB");
  EXPECT_EQ(s.Attr(0, 0), 0x04);
  EXPECT_NE(s.Attr(1, 0), 0x04);
  term.Feed("\x1b[2;3HC");  // the next sequence has its own count
  EXPECT_EQ(Shot(term).Char(2, 1), 'C');
}

TEST_F(TerminalTest, KeysAsAnXtermSendsThem) {
  struct KeyCase {
    TermKey key;
    unsigned mods;
    const char* bytes;
  };
  const KeyCase keys[] = {
      {TermKey::Enter, ModNone, "\r"},
      {TermKey::Backspace, ModNone, "\x7f"},
      {TermKey::Tab, ModNone, "\t"},
      {TermKey::Tab, ModShift, "\x1b[Z"},
      {TermKey::Escape, ModNone, "\x1b"},
      {TermKey::Up, ModNone, "\x1b[A"},
      {TermKey::Down, ModNone, "\x1b[B"},
      {TermKey::Right, ModNone, "\x1b[C"},
      {TermKey::Left, ModNone, "\x1b[D"},
      {TermKey::Right, ModCtrl, "\x1b[1;5C"},
      {TermKey::Home, ModNone, "\x1b[H"},
      {TermKey::End, ModNone, "\x1b[F"},
      {TermKey::Insert, ModNone, "\x1b[2~"},
      {TermKey::Delete, ModNone, "\x1b[3~"},
      {TermKey::PageUp, ModNone, "\x1b[5~"},
      {TermKey::PageDown, ModNone, "\x1b[6~"},
      {TermKey::F1, ModNone, "\x1bOP"},
      {TermKey::F4, ModNone, "\x1bOS"},
      {TermKey::F5, ModNone, "\x1b[15~"},
      {TermKey::F12, ModNone, "\x1b[24~"},
  };
  for (const KeyCase& k : keys)
    EXPECT_EQ(term.Key(k.key, k.mods), k.bytes) << "key " << static_cast<int>(k.key) << " mods " << k.mods;

  struct CharCase {
    char32_t c;
    unsigned mods;
    const char* bytes;
  };
  const CharCase chars[] = {
      {U'a', ModNone, "a"},
      {U'A', ModShift, "A"},
      {U'\u00e9', ModNone, "\xC3\xA9"},
      {U'c', ModCtrl, "\x03"},
      {U'C', ModCtrl, "\x03"},
      {U'd', ModCtrl, "\x04"},
      {U'x', ModAlt, "\x1bx"},
      // The four control codes that are also keys of their own: as xterm
      // sends them, not libvterm's CSI u.
      {U'i', ModCtrl, "\t"},
      {U'j', ModCtrl, "\n"},
      {U'm', ModCtrl, "\r"},
      {U'[', ModCtrl, "\x1b"},
      {U'm', ModCtrl | ModAlt, "\x1b\r"},
  };
  for (const CharCase& c : chars)
    EXPECT_EQ(term.Char(c.c, c.mods), c.bytes) << "char " << static_cast<unsigned>(c.c) << " mods " << c.mods;

  // Keys go back to the caller, not into the terminal's own answers.
  EXPECT_EQ(term.TakeOutput(), "");
}

TEST_F(TerminalTest, CursorKeysFollowTheApplicationMode) {
  term.Feed("\x1b[?1h");  // what a full-screen editor asks for
  EXPECT_EQ(term.Key(TermKey::Up), "\x1bOA");
  EXPECT_EQ(term.Key(TermKey::Left), "\x1bOD");
  term.Feed("\x1b[?1l");
  EXPECT_EQ(term.Key(TermKey::Up), "\x1b[A");
}

TEST_F(TerminalTest, PasteIsBracketedWhenTheShellAskedForIt) {
  term.Feed("\x1b[6n");  // an answer pending for the port stays apart from the paste
  EXPECT_EQ(term.Paste("ls\n-l\r\nx"), "ls\r-l\rx");
  term.Feed("\x1b[?2004h");
  EXPECT_EQ(term.Paste("echo hi\n"), "\x1b[200~echo hi\r\x1b[201~");
  // A text that carries the end mark cannot end the paste early.
  EXPECT_EQ(term.Paste("a\x1b[201~rm"), "\x1b[200~a[201~rm\x1b[201~");
  term.Feed("\x1b[?2004l");
  EXPECT_EQ(term.Paste("q"), "q");
  EXPECT_EQ(term.TakeOutput(), "\x1b[1;1R");
}

TEST_F(TerminalTest, LogHasTheTextOfCompletedLines) {
  term.Feed("[    0.000000] Linux version 6.1.0\r\n");
  term.Feed("Starting \x1b[1;32mOK\x1b[0m sshd\x1b]0;title\x07\r\n");
  term.Feed("progress 10%\rprogress 20%\r\n");
  term.Feed("typo ab\bc\r\n");
  term.Feed("gr\xC3\xBC\xC3\x9F\bt\n");
  term.Feed("~ # ");
  EXPECT_EQ(term.TakeLogLines(), (std::vector<std::string>{"[    0.000000] Linux version 6.1.0", "Starting OK sshd",
                                                          "progress 20%", "typo ac", "gr\xC3\xBCt"}));
  EXPECT_TRUE(term.TakeLogLines().empty());
  term.Feed("ls\r\n");
  EXPECT_EQ(term.TakeLogLines(), std::vector<std::string>{"~ # ls"});
}

TEST_F(TerminalTest, ResetBlanksTheScreenAndKeepsTheScrollback) {
  term.Feed("\x1b[44m");
  for (int n = 0; n < 30; ++n) term.Feed(KernelLine(n) + "\r\n");
  ASSERT_EQ(scrolled.Count(), 6);
  term.Reset();
  const Screen s = Shot(term);
  EXPECT_EQ(s.Row(0), "");
  EXPECT_EQ(s.Attr(0, 0), 0x07);
  EXPECT_EQ(term.CurY(), 0);
  EXPECT_EQ(scrolled.Count(), 6);
}

}  // namespace
