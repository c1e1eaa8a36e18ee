// The console's cell model: BIOS-style writes, teletype output, scrolls and
// printf output, including cursors that stand outside the 80 x 25 screen.
#include "remote/video/Console.h"
#include "remote/video/ScreenText.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using varlo::video::Console;

namespace {

std::uint8_t PatternChar(int col, int row) { return static_cast<std::uint8_t>('A' + (row * 7 + col) % 50); }
std::uint8_t PatternAttr(int col, int row) { return static_cast<std::uint8_t>(row * 3 + col); }

// A console whose 4000 cells (visible and spare) all differ from their neighbours.
Console PatternConsole() {
  Console con;
  for (int row = 0; row < 50; ++row)
    for (int col = 0; col < 80; ++col) {
      con.ScreenCells[(row * 80 + col) * 2] = PatternChar(col, row);
      con.ScreenCells[(row * 80 + col) * 2 + 1] = PatternAttr(col, row);
    }
  con.ScreenChanged = false;
  return con;
}

struct Cell {
  int ch;
  int attr;
  bool operator==(const Cell&) const = default;
};

Cell At(const Console& con, int col, int row) { return {con.CharAt(col, row), con.AttrAt(col, row)}; }

std::string RowText(const Console& con, int row, int from, int count) {
  std::string s;
  for (int col = from; col < from + count; ++col) s += static_cast<char>(con.CharAt(col, row));
  return s;
}

}  // namespace

TEST(Console, StartsClearedWhiteOnBlackWithCursorHome) {
  Console con;
  for (int cell = 0; cell < 2000; ++cell) {
    ASSERT_EQ(con.ScreenCells[cell * 2], 0x20) << cell;
    ASSERT_EQ(con.ScreenCells[cell * 2 + 1], 0x0F) << cell;
  }
  EXPECT_EQ(con.ScreenCells[4000], 0) << "spare rows are not touched";
  EXPECT_EQ(con.CurAttr, 0x0F);
  EXPECT_EQ(con.CurX, 0);
  EXPECT_EQ(con.CurY, 0);
  EXPECT_EQ(con.VideoMode, 3);
  EXPECT_TRUE(con.ScreenChanged);
}

TEST(Console, StrOutWrapsAndScrollsTwiceKeepingBottomAttributes) {
  Console con;
  for (int col = 0; col < 80; ++col) con.ScreenCells[(24 * 80 + col) * 2 + 1] = 0x2A;
  con.ScreenChanged = false;
  con.StrOut(0x1F, 78, 24, "AB\r\nC");
  EXPECT_EQ(At(con, 78, 22), (Cell{'A', 0x1F}));
  EXPECT_EQ(At(con, 79, 22), (Cell{'B', 0x1F}));
  EXPECT_EQ(At(con, 0, 24), (Cell{'C', 0x1F}));
  EXPECT_EQ(con.CurX, 1);
  EXPECT_EQ(con.CurY, 24);
  EXPECT_EQ(con.CurAttr, 0x1F);
  // Row 23 came up from the first new bottom line; both kept row 24's attributes.
  EXPECT_EQ(At(con, 5, 23), (Cell{0x20, 0x2A}));
  EXPECT_EQ(At(con, 5, 24), (Cell{0x20, 0x2A}));
  EXPECT_EQ(At(con, 77, 22), (Cell{0x20, 0x2A})) << "row 22 is the old row 24";
  EXPECT_TRUE(con.ScreenChanged);
}

TEST(Console, PutchAtBottomRightGoesToColumnZeroWithoutScrolling) {
  Console con = PatternConsole();
  con.CurAttr = 0x4E;
  con.CurX = 79;
  con.CurY = 24;
  con.Putch('Z');
  EXPECT_EQ(At(con, 79, 24), (Cell{'Z', 0x4E}));
  EXPECT_EQ(con.CurX, 0);
  EXPECT_EQ(con.CurY, 24);
  EXPECT_EQ(At(con, 0, 0), (Cell{PatternChar(0, 0), PatternAttr(0, 0)})) << "nothing scrolled";
  EXPECT_TRUE(con.ScreenChanged);

  con.CurX = 79;
  con.CurY = 3;
  con.Putch('Y');
  EXPECT_EQ(con.CurX, 0);
  EXPECT_EQ(con.CurY, 4);
}

struct TeleCase {
  int ch, x, y;
  int wantX, wantY;
  bool changed;
};

class TelePutchControls : public ::testing::TestWithParam<TeleCase> {};

TEST_P(TelePutchControls, MoveOnlyTheCursor) {
  const TeleCase& c = GetParam();
  Console con = PatternConsole();
  con.CurX = c.x;
  con.CurY = c.y;
  con.TelePutch(static_cast<std::uint8_t>(c.ch));
  EXPECT_EQ(con.CurX, c.wantX);
  EXPECT_EQ(con.CurY, c.wantY);
  EXPECT_EQ(con.ScreenChanged, c.changed);
  if (!c.changed) {
    EXPECT_TRUE(con.ScreenCells == PatternConsole().ScreenCells) << "nothing erased";
  }
}

INSTANTIATE_TEST_SUITE_P(Console, TelePutchControls,
                         ::testing::Values(TeleCase{0x08, 0, 2, 0, 2, false},     // backspace at 0
                                           TeleCase{0x08, 5, 2, 4, 2, false},     // no erase
                                           TeleCase{0x0A, 7, 10, 7, 11, false},   // column kept
                                           TeleCase{0x0A, 7, 24, 7, 24, true},    // scrolls
                                           TeleCase{0x0A, 7, 30, 7, 31, false},   // below the screen: no scroll
                                           TeleCase{0x0A, 7, 255, 7, 0, false},   // the row byte comes round
                                           TeleCase{0x0D, 33, 9, 0, 9, false},    // carriage return
                                           TeleCase{0x07, 33, 9, 33, 9, false}),  // bell
                         [](const auto& p) {
                           char name[48];
                           std::snprintf(name, sizeof name, "Code%02X_At%d_%d", p.param.ch, p.param.x, p.param.y);
                           return std::string(name);
                         });

TEST(Console, TelePutchKeepsTheCellAttributePutchWritesCurAttr) {
  Console con;
  con.ScreenCells[(3 * 80 + 4) * 2 + 1] = 0x4E;
  con.ScreenCells[(3 * 80 + 5) * 2 + 1] = 0x4E;
  con.CurAttr = 0x1F;
  con.CurX = 4;
  con.CurY = 3;
  con.TelePutch('x');
  con.Putch('y');
  EXPECT_EQ(At(con, 4, 3), (Cell{'x', 0x4E}));
  EXPECT_EQ(At(con, 5, 3), (Cell{'y', 0x1F}));
  EXPECT_EQ(con.CurX, 6);
}

TEST(Console, TelePutchWritesTabAndVerticalTabAsCharacters) {
  Console con = PatternConsole();
  con.CurX = 8;
  con.CurY = 2;
  con.TelePutch(0x09);
  con.TelePutch(0x0B);
  con.TelePutch(0x0C);
  EXPECT_EQ(At(con, 8, 2), (Cell{0x09, PatternAttr(8, 2)}));
  EXPECT_EQ(At(con, 9, 2), (Cell{0x0B, PatternAttr(9, 2)}));
  EXPECT_EQ(At(con, 10, 2), (Cell{0x0C, PatternAttr(10, 2)}));
  EXPECT_EQ(con.CurX, 11);
  EXPECT_EQ(con.CurY, 2);
}

TEST(Console, TelePutchWrapsAndScrollsAtTheEndOfTheBottomLine) {
  Console con = PatternConsole();
  con.CurX = 79;
  con.CurY = 24;
  con.TelePutch('w');
  EXPECT_EQ(con.CharAt(79, 23), 'w');
  EXPECT_EQ(con.CurX, 0);
  EXPECT_EQ(con.CurY, 24);
  EXPECT_EQ(RowText(con, 24, 0, 80), std::string(80, ' '));
  // The new line is all in the attribute that column 0 of the old bottom
  // line had: the cell the wrapped cursor stood on when the screen moved.
  for (int col = 0; col < 80; ++col) ASSERT_EQ(con.AttrAt(col, 24), PatternAttr(0, 24)) << col;
  EXPECT_EQ(con.CharAt(0, 0), PatternChar(0, 1));
}

TEST(Console, TeletypeLineFeedOnTheBottomLineFillsFromTheCursorCell) {
  Console con = PatternConsole();
  con.CurX = 33;
  con.CurY = 24;
  con.TelePutch(0x0A);
  for (int col = 0; col < 80; ++col) ASSERT_EQ(At(con, col, 24), (Cell{0x20, PatternAttr(33, 24)})) << col;
  EXPECT_EQ(At(con, 5, 23), (Cell{PatternChar(5, 24), PatternAttr(5, 24)}));
  EXPECT_EQ(con.CurX, 33);
}

TEST(Console, WriteRunsFillConsecutiveCellsAndLeaveTheCursor) {
  Console con = PatternConsole();
  con.CurX = 70;
  con.CurY = 3;
  con.WriteCharAttr('#', 0x4E, 15);  // past the end of row 3 into row 4
  EXPECT_EQ(At(con, 70, 3), (Cell{'#', 0x4E}));
  EXPECT_EQ(At(con, 4, 4), (Cell{'#', 0x4E}));
  EXPECT_EQ(At(con, 5, 4), (Cell{PatternChar(5, 4), PatternAttr(5, 4)}));
  con.WriteChar('x', 12);  // character only: the cells keep their attributes
  EXPECT_EQ(At(con, 70, 3), (Cell{'x', 0x4E}));
  EXPECT_EQ(At(con, 1, 4), (Cell{'x', 0x4E}));
  EXPECT_EQ(At(con, 2, 4), (Cell{'#', 0x4E}));
  EXPECT_EQ(con.CurX, 70);
  EXPECT_EQ(con.CurY, 3);
  EXPECT_TRUE(con.ScreenChanged);

  // From the bottom right corner on, the copies run into the spare rows and
  // end with the model; nothing comes back onto the screen.
  con = PatternConsole();
  con.CurX = 78;
  con.CurY = 24;
  con.WriteCharAttr('*', 0x70, 65535);
  EXPECT_EQ(At(con, 79, 24), (Cell{'*', 0x70}));
  EXPECT_EQ(At(con, 0, 24), (Cell{PatternChar(0, 24), PatternAttr(0, 24)}));
  EXPECT_EQ(At(con, 79, 49), (Cell{'*', 0x70}));
  con.CurX = 0;
  con.CurY = 50;
  con.WriteCharAttr('*', 0x70, 10);  // outside the model: dropped
  con.ScreenChanged = false;
  con.WriteChar('*', 0);
  EXPECT_FALSE(con.ScreenChanged) << "a count of 0 writes nothing";
}

struct WindowCase {
  bool up;  // ScrollUpWindow (text moves down) or ScrollDownWindow (text moves up)
  int left, top, right, bottom, count, attr;
};

class WindowScrolls : public ::testing::TestWithParam<WindowCase> {};

// Every cell of the screen checked: inside the window the text moved by
// `count` lines (or the window is blank), outside nothing changed.
TEST_P(WindowScrolls, MoveExactlyTheWindowCells) {
  const WindowCase& w = GetParam();
  Console con = PatternConsole();
  auto b = [](int v) { return static_cast<std::uint8_t>(v); };
  if (w.up)
    con.ScrollUpWindow(b(w.left), b(w.top), b(w.right), b(w.bottom), b(w.count), b(w.attr));
  else
    con.ScrollDownWindow(b(w.left), b(w.top), b(w.right), b(w.bottom), b(w.count), b(w.attr));
  const int lines = w.count == 0 ? 25 : w.count;
  for (int row = 0; row < 25; ++row)
    for (int col = 0; col < 80; ++col) {
      Cell want{PatternChar(col, row), PatternAttr(col, row)};
      if (col >= w.left && col <= w.right && row >= w.top && row <= w.bottom) {
        const int from = w.up ? row - lines : row + lines;
        if (from >= w.top && from <= w.bottom)
          want = {PatternChar(col, from), PatternAttr(col, from)};
        else
          want = {0x20, w.attr};
      }
      ASSERT_EQ(At(con, col, row), want) << "col " << col << " row " << row;
    }
  EXPECT_TRUE(con.ScreenChanged);
}

INSTANTIATE_TEST_SUITE_P(Console, WindowScrolls,
                         ::testing::Values(WindowCase{false, 10, 5, 20, 8, 1, 0x17},
                                           WindowCase{true, 10, 5, 20, 8, 1, 0x17},
                                           WindowCase{false, 0, 5, 79, 10, 1, 0x1E},
                                           WindowCase{true, 0, 5, 79, 10, 1, 0x1E},
                                           WindowCase{false, 3, 2, 60, 20, 4, 0x70},
                                           WindowCase{true, 3, 2, 60, 20, 4, 0x70},
                                           WindowCase{false, 10, 5, 20, 8, 0, 0x17},  // count 0 blanks
                                           WindowCase{true, 10, 5, 20, 8, 0, 0x17},
                                           WindowCase{false, 0, 0, 79, 24, 0, 0x07},
                                           WindowCase{true, 0, 0, 79, 24, 30, 0x07}),  // count past height
                         [](const auto& p) {
                           const WindowCase& w = p.param;
                           char name[64];
                           std::snprintf(name, sizeof name, "%s_%d_%d_%d_%d_Count%d", w.up ? "Up" : "Down", w.left, w.top,
                                         w.right, w.bottom, w.count);
                           return std::string(name);
                         });

TEST(Console, ConsolePrintfWritesAtTheCursorAndCountsCharacters) {
  Console con;
  con.CurAttr = 0x1E;
  con.CurX = 0;
  con.CurY = 3;
  EXPECT_EQ(con.ConsolePrintf("%d\r\n", 42), 4);
  EXPECT_EQ(At(con, 0, 3), (Cell{'4', 0x1E}));
  EXPECT_EQ(At(con, 1, 3), (Cell{'2', 0x1E}));
  EXPECT_EQ(con.CurX, 0);
  EXPECT_EQ(con.CurY, 4);
}

TEST(Console, ConsolePrintfCutsTextsLongerThan255Characters) {
  Console con;
  const std::string path(600, 'p');
  EXPECT_EQ(con.ConsolePrintf("Image %s\r\n", path.c_str()), 255);
  EXPECT_EQ(RowText(con, 0, 0, 6), "Image ");
  // 255 characters: three full rows and 15 more, no CR LF (it was cut off).
  EXPECT_EQ(con.CurX, 15);
  EXPECT_EQ(con.CurY, 3);
  EXPECT_EQ(con.CharAt(14, 3), 'p');
  EXPECT_EQ(con.CharAt(15, 3), 0x20);
}

struct OutsideCase {
  int x, y;
  int cell;  // cell written, or -1 when the write is dropped
};

class OutOfModelCursor : public ::testing::TestWithParam<OutsideCase> {};

// The video service can put the cursor anywhere in 0-255. Writes whose cell
// number lies in the 4000 cells land there (column 80 is column 0 of the next
// row); the rest are dropped and touch no other memory.
TEST_P(OutOfModelCursor, WritesLandInTheModelOrAreDropped) {
  const OutsideCase& c = GetParam();
  for (int op = 0; op < 3; ++op) {
    Console con;
    const auto before = con.ScreenCells;
    con.CurAttr = 0x5A;
    con.CurX = c.x;
    con.CurY = c.y;
    if (op == 0) con.Putch('Q');
    if (op == 1) con.TelePutch('Q');
    if (op == 2) con.StrOut(0x5A, c.x, c.y, "Q");
    for (int cell = 0; cell < 4000; ++cell) {
      if (cell == c.cell) {
        ASSERT_EQ(con.ScreenCells[cell * 2], 'Q') << "op " << op;
        if (op != 1) {
          ASSERT_EQ(con.ScreenCells[cell * 2 + 1], 0x5A);
        }
      } else if (op == 0 || c.x + 1 < 80 || c.y < 24) {
        // Teletype and StrOut wrap past column 79 and scroll from row 24 on;
        // short of that every other cell is left alone.
        ASSERT_EQ(con.ScreenCells[cell * 2], before[cell * 2]) << "op " << op << " cell " << cell;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Console, OutOfModelCursor,
                         ::testing::Values(OutsideCase{80, 3, 320},      // column 80: next row's column 0
                                           OutsideCase{12, 30, 2412},    // spare room
                                           OutsideCase{79, 49, 3999},    // last cell of the model
                                           OutsideCase{80, 49, -1},      // one past it
                                           OutsideCase{0, 50, -1},
                                           OutsideCase{255, 255, -1},
                                           OutsideCase{255, 24, 2175}),
                         [](const auto& p) {
                           return "Col" + std::to_string(p.param.x) + "_Row" + std::to_string(p.param.y);
                         });

TEST(Console, TeletypeAtAnOutOfModelRowStaysInBounds) {
  Console con;
  con.CurX = 255;
  con.CurY = 255;
  for (int i = 0; i < 300; ++i) con.TelePutch(static_cast<std::uint8_t>(i));
  EXPECT_GE(con.CurY, 0);
  EXPECT_LE(con.CurY, 255);
  // A column beyond the BIOS's byte comes round to 0 and never overflows.
  con.CurX = 2147483647;
  con.CurY = 3;
  con.TelePutch('x');
  EXPECT_EQ(con.CurX, 0);
  EXPECT_EQ(con.CurY, 3);
}

TEST(Console, WindowScrollsWithCornersOutsideTheScreenStayInTheModel) {
  // Rows 50 and beyond are outside the model: nothing comes from there and
  // nothing goes there.
  Console con = PatternConsole();
  con.ScrollDownWindow(0, 0, 79, 255, 1, 0x17);
  EXPECT_EQ(At(con, 7, 0), (Cell{PatternChar(7, 1), PatternAttr(7, 1)}));
  EXPECT_EQ(At(con, 7, 48), (Cell{PatternChar(7, 49), PatternAttr(7, 49)}));
  EXPECT_EQ(At(con, 7, 49), (Cell{PatternChar(7, 49), PatternAttr(7, 49)}));
  con = PatternConsole();
  con.ScrollUpWindow(0, 0, 79, 255, 1, 0x17);
  EXPECT_EQ(At(con, 7, 0), (Cell{0x20, 0x17}));
  EXPECT_EQ(At(con, 7, 49), (Cell{PatternChar(7, 48), PatternAttr(7, 48)}));
  // Columns past 79 run into the following rows of the buffer.
  con = PatternConsole();
  con.ScrollUpWindow(200, 40, 255, 255, 3, 0x21);
  EXPECT_EQ(con.ScreenCells[3400 * 2 + 1], 0x21) << "column 200 of row 40 is cell 3400";
  for (int cell = 0; cell < 2000; ++cell) ASSERT_EQ(con.ScreenCells[cell * 2], PatternChar(cell % 80, cell / 80));
  con.ScrollDownWindow(0, 0, 255, 255, 0, 0x17);
  con.ScrollUpWindow(255, 255, 255, 255, 0, 0x17);
  EXPECT_TRUE(con.ScreenChanged);
  // Top below bottom: no row moves, only the bottom row is blanked.
  con = PatternConsole();
  con.ScrollDownWindow(10, 20, 30, 5, 1, 0x44);
  EXPECT_EQ(At(con, 12, 5), (Cell{0x20, 0x44}));
  EXPECT_EQ(At(con, 12, 20), (Cell{PatternChar(12, 20), PatternAttr(12, 20)}));
  // Left beyond right: nothing at all.
  con = PatternConsole();
  con.ScrollUpWindow(30, 5, 10, 8, 1, 0x44);
  EXPECT_EQ(At(con, 12, 5), (Cell{PatternChar(12, 5), PatternAttr(12, 5)}));
}

namespace varlo::video {
namespace {

// Rows of text written into a console, code page 437 bytes as they are.
Console Written(const std::vector<std::string>& rows) {
  Console con;
  for (size_t r = 0; r < rows.size(); ++r)
    for (size_t c = 0; c < rows[r].size(); ++c) con.ScreenCells[(r * 80 + c) * 2] = static_cast<uint8_t>(rows[r][c]);
  return con;
}

TEST(ScreenText, SelectionsAsLinesAsABlockAndWordsInUtf8) {
  // 0x82 is e acute, 0xC4 a box line, 0x01 the smiley, 0x00 reads as a blank.
  Console con = Written({"C:\\>dir caf\x82", "\xC4\xC4 two words \x01 x", "   indented"});
  con.ScreenCells[(80 + 14) * 2] = 0x00;
  const uint8_t* cells = con.ScreenCells.data();
  struct Case {
    const char* name;
    CellSelection sel;
    std::string text;
  };
  const Case cases[] = {
      {"one cell", {{2, 0}, {2, 0}}, "\\"},
      {"lines, backwards", {{3, 1}, {4, 0}}, "dir caf\u00e9\n\u2500\u2500 t"},
      {"lines to the end of the screen", {{7, 1}, {79, 24}},
       "words \u263A x\n   indented" + std::string(22, '\n')},
      {"block", {{1, 2}, {0, 0}, true}, "C:\n\u2500\u2500\n"},
      {"block past the text", {{7, 0}, {12, 1}, true}, " caf\u00e9\nwords"},
  };
  for (const Case& c : cases) EXPECT_EQ(SelectionText(cells, c.sel), c.text) << c.name;
  EXPECT_TRUE((CellSelection{{5, 2}, {3, 0}}).Contains(79, 0));
  EXPECT_FALSE((CellSelection{{5, 2}, {3, 0}}).Contains(2, 0));
  EXPECT_FALSE((CellSelection{{5, 2}, {3, 0}, true}).Contains(79, 1));

  EXPECT_EQ(SelectionText(cells, WordAt(cells, 9, 0)), "caf\u00e9");
  EXPECT_EQ(SelectionText(cells, WordAt(cells, 5, 1)), "two");
  EXPECT_EQ(SelectionText(cells, WordAt(cells, 2, 2)), "");  // a blank: nothing

  const std::string all = ScreenText(cells);
  EXPECT_EQ(all.substr(0, all.find('\n', all.find('\n') + 1) + 1), "C:\\>dir caf\u00e9\n\u2500\u2500 two words \u263A x\n");
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 25);
}

}  // namespace
}  // namespace varlo::video

namespace varlo::video {
namespace {

std::string KeptText(const Scrollback& s, int index) {
  std::string text;
  const uint8_t* line = s.Line(index);
  for (int col = 0; col < 80; ++col) text += static_cast<char>(line[col * 2]);
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

TEST(Scrollback, LinesThatLeaveTheTopAreKeptWithTheirColours) {
  Console con = Written({"first", "second", "third"});
  con.ScreenCells[1] = 0x1E;  // yellow on blue
  // Teletype at the bottom row: the top line leaves.
  con.CurX = 0;
  con.CurY = 24;
  con.TelePutch('\n');
  ASSERT_EQ(con.Scrolled.Count(), 1);
  EXPECT_EQ(KeptText(con.Scrolled, 0), "first");
  EXPECT_EQ(con.Scrolled.Line(0)[1], 0x1E);
  // A window across the screen from the top, two lines up: both kept.
  con.ScrollDownWindow(0, 0, 79, 24, 2, 0x07);
  ASSERT_EQ(con.Scrolled.Count(), 3);
  EXPECT_EQ(KeptText(con.Scrolled, 1), "second");
  EXPECT_EQ(KeptText(con.Scrolled, 2), "third");
  // A window that is not the screen's top, or not its width: nothing leaves.
  con.StrOut(0x07, 0, 0, "kept?");
  con.ScrollDownWindow(0, 1, 79, 24, 1, 0x07);
  con.ScrollDownWindow(0, 0, 39, 24, 1, 0x07);
  con.ScrollUpWindow(0, 0, 79, 24, 1, 0x07);
  EXPECT_EQ(con.Scrolled.Count(), 3);
  // A clear (count 0) keeps its lines down to the last one with text.
  Console cls = Written({"C:\\>dir", "", "  2 files"});
  cls.ScrollDownWindow(0, 0, 79, 24, 0, 0x07);
  ASSERT_EQ(cls.Scrolled.Count(), 3);
  EXPECT_EQ(KeptText(cls.Scrolled, 2), "  2 files");
  // ScrollDown (the console's own line feed at the bottom).
  cls.StrOut(0x07, 0, 24, "x\r\n");
  EXPECT_EQ(cls.Scrolled.Count(), 4);
}

TEST(Scrollback, KeepsTheLastTenThousandAndACopyCatchesUp) {
  Console con;
  Scrollback copy;
  char text[16];
  for (int i = 0; i < Scrollback::kLines + 5; ++i) {
    std::snprintf(text, sizeof text, "%d\r\n", i);
    con.StrOut(0x07, 0, 24, text);
    if (i == 100) copy.CatchUp(con.Scrolled);
  }
  EXPECT_EQ(con.Scrolled.Count(), Scrollback::kLines);
  EXPECT_EQ(con.Scrolled.Total(), static_cast<uint64_t>(Scrollback::kLines + 5));
  // Line i was row 24 when written and left the top 24 lines later.
  EXPECT_EQ(KeptText(con.Scrolled, Scrollback::kLines - 1), std::to_string(Scrollback::kLines + 5 - 25));
  copy.CatchUp(con.Scrolled);
  EXPECT_EQ(copy.Count(), Scrollback::kLines);
  EXPECT_EQ(copy.Total(), con.Scrolled.Total());
  for (int i : {0, 5000, Scrollback::kLines - 1}) EXPECT_EQ(KeptText(copy, i), KeptText(con.Scrolled, i)) << i;
}

}  // namespace
}  // namespace varlo::video
