// The video service and the screen transfer: first the int 10h functions on
// the console model, then both services driven by the board simulator over a
// real pseudo-terminal, the host side (the board protocol with both services
// behind it) running on the test's main thread.
#include "remote/video/VideoService.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/HostOverPty.h"

using namespace varlo;
using namespace std::chrono_literals;
using varlo::video::Console;
using varlo::video::VideoService;

namespace {

// Fills in a video-service request; value-initialisation leaves every other field zero, so a call
// that omits BX, CX or DX sends zero in it.
RequestFrame Request(std::uint16_t ax, std::uint16_t bx = 0, std::uint16_t cx = 0, std::uint16_t dx = 0) {
  RequestFrame rq{};
  rq.Service = kServiceVideo;
  rq.AX = ax;
  rq.BX = bx;
  rq.CX = cx;
  rq.DX = dx;
  return rq;
}

// Gives codes '0' to 'u', never space or 0, so a pattern cell cannot pass for a blank one. For
// example, column 5 of row 2 is (6 + 5) % 70 = 11, so ';'. Moving down one row shifts each
// character by 3, so a row moved elsewhere no longer matches that row's pattern.
std::uint8_t PatternChar(int col, int row) { return static_cast<std::uint8_t>('0' + (row * 3 + col) % 70); }
// Rows 0-24 get 10h-28h, one attribute per row, so a cell's attribute alone shows which row it
// came from.
std::uint8_t PatternAttr(int row) { return static_cast<std::uint8_t>(0x10 + row); }

// Fills all 2000 cells with the pattern and then clears ScreenChanged, so a later check sees only
// what the service call itself did.
Console PatternConsole() {
  Console con;
  for (int row = 0; row < 25; ++row)
    for (int col = 0; col < 80; ++col) {
      con.ScreenCells[(row * 80 + col) * 2] = PatternChar(col, row);
      con.ScreenCells[(row * 80 + col) * 2 + 1] = PatternAttr(row);
    }
  con.ScreenChanged = false;
  return con;
}

// Whole rows: row `row` of the console holds what row `from` of the pattern held.
bool RowIsPatternRow(const Console& con, int row, int from) {
  // Checks all 80 columns for both the character and the attribute.
  for (int col = 0; col < 80; ++col)
    if (con.CharAt(col, row) != PatternChar(col, from) || con.AttrAt(col, row) != PatternAttr(from)) return false;
  return true;
}

// A blank row is a space (20h) in the given attribute in every column.
bool RowIsBlank(const Console& con, int row, int attr) {
  for (int col = 0; col < 80; ++col)
    if (con.CharAt(col, row) != 0x20 || con.AttrAt(col, row) != attr) return false;
  return true;
}

}  // namespace

// DX 0C28h puts DH 12 in the row and DL 40 in the column. 0FFFFh shows the position is kept as
// given, with no clamping.
TEST(VideoFunctions, SetCursorTakesAnyPositionAndDrawsNothing) {
  Console con = PatternConsole();
  VideoService(con, Request(0x0200, 0, 0, 0x0C28));
  EXPECT_EQ(con.CurY, 12);
  EXPECT_EQ(con.CurX, 40);
  EXPECT_FALSE(con.ScreenChanged);
  VideoService(con, Request(0x0200, 0, 0, 0xFFFF));
  EXPECT_EQ(con.CurY, 255);
  EXPECT_EQ(con.CurX, 255);
  // Row 255, column 16 lies below the model. The teletype write is dropped but still moves the
  // column to 17, and 09h leaves it there; no pattern row changes.
  VideoService(con, Request(0x0200, 0, 0, 0xFF10));
  VideoService(con, Request(0x0E41));  // outside the model: dropped, not written elsewhere
  VideoService(con, Request(0x0941, 0x0007, 5));
  EXPECT_EQ(con.CurX, 17);
  for (int row = 0; row < 25; ++row) ASSERT_TRUE(RowIsPatternRow(con, row, row)) << row;
}

// The registers of one scroll call, as AH function, AL line count, BH fill attribute, CH/CL
// top-left and DH/DL bottom-right.
struct ScrollCase {
  std::uint16_t ax, bx, cx, dx;
  // For rows 0-24: the pattern row it must hold, or -1 for blank in `blank`.
  std::array<int, 25> rows;
  int blank;
};

// Starts from the identity mapping, where each row keeps its own pattern row, and overrides only
// the listed rows; -1 marks a blank row.
std::array<int, 25> Rows(std::initializer_list<std::pair<int, int>> changes) {
  std::array<int, 25> rows{};
  for (int i = 0; i < 25; ++i) rows[i] = i;
  for (auto [row, from] : changes) rows[row] = from;
  return rows;
}

// Every row blank, as a scroll with AL 0 leaves the window.
std::array<int, 25> AllBlank() {
  std::array<int, 25> rows;
  rows.fill(-1);
  return rows;
}

class VideoScrolls : public ::testing::TestWithParam<ScrollCase> {};

// The cursor is placed away from home first, so the check below can show that a scroll does not
// move it.
TEST_P(VideoScrolls, MoveWholeRows) {
  const ScrollCase& c = GetParam();
  Console con = PatternConsole();
  con.CurX = 33;
  con.CurY = 7;
  VideoService(con, Request(c.ax, c.bx, c.cx, c.dx));
  for (int row = 0; row < 25; ++row) {
    if (c.rows[row] < 0) {
      EXPECT_TRUE(RowIsBlank(con, row, c.blank)) << row;
    } else {
      EXPECT_TRUE(RowIsPatternRow(con, row, c.rows[row])) << row;
    }
  }
  EXPECT_EQ(con.CurX, 33) << "scrolls leave the cursor";
  EXPECT_EQ(con.CurY, 7);
  EXPECT_TRUE(con.ScreenChanged);
}

INSTANTIATE_TEST_SUITE_P(
    Int10, VideoScrolls,
    ::testing::Values(
        // 06h with AL 0: the whole screen blank in 07h.
        ScrollCase{0x0600, 0x0700, 0x0000, 0x184F, AllBlank(), 0x07},
        // 06h, one line, rows 5-10: rows 5-9 take rows 6-10, row 10 blank in 1Eh.
        ScrollCase{0x0601, 0x1E00, 0x0500, 0x0A4F, Rows({{5, 6}, {6, 7}, {7, 8}, {8, 9}, {9, 10}, {10, -1}}), 0x1E},
        // 07h, the same window: rows 6-10 take rows 5-9, row 5 blank.
        ScrollCase{0x0701, 0x1E00, 0x0500, 0x0A4F, Rows({{6, 5}, {7, 6}, {8, 7}, {9, 8}, {10, 9}, {5, -1}}), 0x1E}),
    [](const auto& p) {
      char name[32];
      // Gives names such as AX0601_CX0500. The two one-line cases share CX but differ in AH, so
      // the names stay unique.
      std::snprintf(name, sizeof name, "AX%04X_CX%04X", p.param.ax, p.param.cx);
      return std::string(name);
    });

// 09h at (10, 2) with AL 2Ah, BL 4Fh and CX 3 fills columns 10-12. It leaves the cursor where it
// was, but CurAttr takes BL.
TEST(VideoFunctions, WriteCharacterAndAttributeLeavesCurAttrAndTheCursor) {
  Console con;
  con.CurX = 10;
  con.CurY = 2;
  VideoService(con, Request(0x092A, 0x004F, 3));
  for (int col = 10; col < 13; ++col) {
    EXPECT_EQ(con.CharAt(col, 2), 0x2A);
    EXPECT_EQ(con.AttrAt(col, 2), 0x4F);
  }
  EXPECT_EQ(con.CurX, 10);
  EXPECT_EQ(con.CurY, 2);
  EXPECT_EQ(con.CurAttr, 0x4F);

  // A count of 0 writes nothing.
  Console quiet = PatternConsole();
  // With CX 0, neither 09h nor 0Ah writes a cell, sets CurAttr or marks the screen changed.
  VideoService(quiet, Request(0x0941, 0x001F, 0));
  VideoService(quiet, Request(0x0A41, 0, 0));
  EXPECT_EQ(quiet.CharAt(0, 0), PatternChar(0, 0));
  EXPECT_EQ(quiet.CurAttr, Console().CurAttr);
  EXPECT_FALSE(quiet.ScreenChanged);
}

// Sequences of calls as real boot code makes them, each from a screen just
// cleared by a mode set (spaces in 07h, cursor home), against the cells and
// the cursor the board's own text page then holds.
struct Int10Call {
  // The registers after AX default to zero, so brace lists in the cases can stop early.
  std::uint16_t ax, bx = 0, cx = 0, dx = 0;
};

// Consecutive cells from (col, row): the characters of `text`, each in `attr`.
struct Span {
  // The cells are counted on from (col, row) linearly. A span longer than the rest of its row
  // therefore continues at column 0 of the next row.
  int col, row;
  std::string text;
  int attr;
};

// name becomes the test's name; curX and curY are the cursor expected after the last call.
struct SequenceCase {
  const char* name;
  std::vector<Int10Call> calls;
  std::vector<Span> expect;
  int curX, curY;
};

// The character passes through uint8_t before the OR. A char such as '\xB0' would otherwise
// sign-extend and overwrite AH. BX 0007h selects page 0.
Int10Call Tty(char c) { return {static_cast<std::uint16_t>(0x0E00 | static_cast<std::uint8_t>(c)), 0x0007}; }

std::vector<Int10Call> Teletype(const std::string& text) {
  std::vector<Int10Call> calls;
  for (char c : text) calls.push_back(Tty(c));
  return calls;
}

// Coloured text as network boot firmware prints it: each character with
// 09h (CX 1) in its colour, then again with 0Eh, which moves on.
std::vector<Int10Call> Coloured(const std::string& text, std::uint8_t attr) {
  std::vector<Int10Call> calls;
  for (char c : text) {
    // AH 09h with CX 1 paints the cell in attr but leaves the cursor; the teletype call that
    // follows writes the same character again and moves on.
    calls.push_back({static_cast<std::uint16_t>(0x0900 | static_cast<std::uint8_t>(c)), attr, 1});
    calls.push_back(Tty(c));
  }
  return calls;
}

// a is taken by value, so calls can be nested on temporaries and no caller's vector is changed.
std::vector<Int10Call> Then(std::vector<Int10Call> a, const std::vector<Int10Call>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class VideoSequences : public ::testing::TestWithParam<SequenceCase> {};

// The pattern and the off-home cursor are there so the mode set below visibly has to clear the
// page and home the cursor. Every case then starts from spaces in 07h at (0, 0).
TEST_P(VideoSequences, LeaveTheCellsAndCursorOfThePcText) {
  const SequenceCase& c = GetParam();
  Console con = PatternConsole();
  con.CurX = 40;
  con.CurY = 12;
  VideoService(con, Request(0x0003));
  for (const Int10Call& call : c.calls) VideoService(con, Request(call.ax, call.bx, call.cx, call.dx));
  for (const Span& span : c.expect)
    for (std::size_t i = 0; i < span.text.size(); ++i) {
      // For example, a span at (1, 0) with 1999 characters covers cells 1-1999. A span at row 25
      // checks cells beyond the 25 visible rows.
      const int cell = span.row * 80 + span.col + static_cast<int>(i);
      EXPECT_EQ(con.CharAt(cell % 80, cell / 80), static_cast<std::uint8_t>(span.text[i])) << "cell " << cell;
      EXPECT_EQ(con.AttrAt(cell % 80, cell / 80), span.attr) << "cell " << cell;
    }
  EXPECT_EQ(con.CurX, c.curX);
  EXPECT_EQ(con.CurY, c.curY);
}

const std::string kBlankRow(80, ' ');

// The teletype writes in the attribute the cell already holds, not in BL. So 'A' over the 1Fh fill
// stays 1Fh, and text after a coloured 09h keeps 07h. A CX reaching past row 24 writes into the
// spare rows but not onto the visible screen. A tab is stored as a character.
INSTANTIATE_TEST_SUITE_P(
    Int10, VideoSequences,
    ::testing::Values(
        SequenceCase{"TeletypeAfterModeSet",
                     Teletype("C:\\>dir\r\n"),
                     {{0, 0, "C:\\>dir", 0x07}, {7, 0, std::string(73, ' '), 0x07}, {0, 1, kBlankRow, 0x07}},
                     0, 1},
        SequenceCase{"ColouredWriteThenTeletype",
                     Then(Coloured("iPXE", 0x0E), Teletype(" 1.0\r\n")),
                     {{0, 0, "iPXE", 0x0E}, {4, 0, " 1.0", 0x07}, {8, 0, "    ", 0x07}},
                     0, 1},
        SequenceCase{"FullScreenWriteThenTeletypeInItsColour",
                     {{0x0200, 0, 0, 0x0000}, {0x09B0, 0x001F, 2000}, {0x0E41}},
                     {{0, 0, "A", 0x1F}, {1, 0, std::string(1999, '\xB0'), 0x1F}, {0, 25, std::string(48, '\0'), 0}},
                     1, 0},
        SequenceCase{"WriteCharacterKeepsEachAttribute",
                     {{0x0920, 0x001E, 3}, {0x0200, 0, 0, 0x0002}, {0x0920, 0x0070, 2}, {0x0200, 0, 0, 0x0000},
                      {0x0A2D, 0x004F, 6}},
                     {{0, 0, "--", 0x1E}, {2, 0, "--", 0x70}, {4, 0, "--", 0x07}, {6, 0, " ", 0x07}},
                     0, 0},
        // The teletype's scroll fills the new bottom line with the attribute
        // of the cell its cursor is on: column 0 of row 24 after CR.
        SequenceCase{"ScrollAtRow24TakesTheCursorCellAttribute",
                     Then(Then({{0x0200, 0, 0, 0x1800}}, Coloured("E", 0x4F)), Teletype("rr\r\nok")),
                     {{0, 23, "E", 0x4F}, {1, 23, "rr", 0x07}, {0, 24, "ok", 0x4F}, {2, 24, std::string(78, ' '), 0x4F}},
                     2, 24},
        SequenceCase{"ScrollWindowAtRow24ThenWriteTheNewLine",
                     Then({{0x0200, 0, 0, 0x1800}, {0x0E61}, {0x0601, 0x1700, 0x0000, 0x184F}, {0x0200, 0, 0, 0x1800}},
                          Teletype("b")),
                     {{0, 23, "a", 0x07}, {0, 24, "b", 0x17}, {1, 24, std::string(79, ' '), 0x17}},
                     1, 24},
        SequenceCase{"TeletypeWrapsAtColumn80AndScrollsAtTheBottomRight",
                     Then({{0x0200, 0, 0, 0x184E}}, Teletype("xyz")),
                     {{78, 23, "xy", 0x07}, {0, 24, "z", 0x07}},
                     1, 24},
        SequenceCase{"CopiesPastTheBottomRightCornerStayOffTheScreen",
                     {{0x0200, 0, 0, 0x184E}, {0x0923, 0x0070, 5}},
                     {{78, 24, "##", 0x70}, {0, 24, "   ", 0x07}, {0, 25, "###", 0x70}},
                     78, 24},
        SequenceCase{"TabIsACharacter",
                     Teletype("a\tb"),
                     {{0, 0, "a\tb", 0x07}},
                     3, 0},
        SequenceCase{"OtherPagesLeavePageZero",
                     {{0x0200, 0x0100, 0, 0x0505}, {0x0941, 0x011F, 4}, {0x0A41, 0x0100, 4}, {0x0E42, 0x0100}},
                     {{0, 0, "B ", 0x07}, {5, 5, "    ", 0x07}},
                     1, 0},
        SequenceCase{"TeletypeBelowTheScreenDoesNotScroll",
                     Then({{0x0200, 0, 0, 0x1E4F}}, Teletype("pq")),
                     {{0, 0, kBlankRow, 0x07}, {79, 30, "p", 0x00}, {0, 31, "q", 0x00}},  // spare rows: attribute 0
                     1, 31}),
    [](const auto& p) { return std::string(p.param.name); });

// CR moves to column 0 and LF on row 24 scrolls. Row 0 takes pattern row 1, and the new row 24 is
// spaces in the attribute of the cell under the cursor: PatternAttr(24), 28h.
TEST(VideoFunctions, TeletypeCarriageReturnLineFeedAtTheBottomScrolls) {
  Console con = PatternConsole();
  con.CurX = 50;
  con.CurY = 24;
  VideoService(con, Request(0x0E0D));
  VideoService(con, Request(0x0E0A));
  EXPECT_EQ(con.CurX, 0);
  EXPECT_EQ(con.CurY, 24);
  EXPECT_TRUE(RowIsPatternRow(con, 0, 1));
  EXPECT_TRUE(RowIsPatternRow(con, 23, 24));
  EXPECT_EQ(con.CharAt(0, 24), 0x20);
  EXPECT_EQ(con.AttrAt(0, 24), PatternAttr(24));
}

TEST(VideoFunctions, OnlyTheTextModesOpenTheGatedFunctions) {
  Console con = PatternConsole();
  con.CurX = 9;
  con.CurY = 9;
  VideoService(con, Request(0x0013));  // mode 13h: graphics, the console keeps its text
  EXPECT_EQ(con.VideoMode, 0x13);
  EXPECT_TRUE(RowIsPatternRow(con, 0, 0));
  EXPECT_EQ(con.CurX, 0) << "a mode set homes the cursor";
  EXPECT_EQ(con.CurY, 0);
  // In a graphics mode 09h, 0Ah, 02h, 06h and 07h all do nothing: the cursor stays home and every
  // pattern row stays.
  VideoService(con, Request(0x0941, 0x001F, 4));
  VideoService(con, Request(0x0A41, 0, 4));
  VideoService(con, Request(0x0200, 0, 0, 0x0505));
  VideoService(con, Request(0x0600, 0x0700, 0, 0x184F));
  VideoService(con, Request(0x0700, 0x0700, 0, 0x184F));
  for (int row = 0; row < 25; ++row) ASSERT_TRUE(RowIsPatternRow(con, row, row)) << row;
  EXPECT_EQ(con.CurX, 0);
  VideoService(con, Request(0x0E5A));  // teletype works in any mode
  EXPECT_EQ(con.CharAt(0, 0), 'Z');
  // 83h is mode 3 keeping video memory: no clear, the gated functions open.
  VideoService(con, Request(0x0083));
  EXPECT_EQ(con.VideoMode, 3);
  EXPECT_EQ(con.CharAt(0, 0), 'Z');
  EXPECT_TRUE(RowIsPatternRow(con, 12, 12));
  EXPECT_EQ(con.CurX, 0);
  VideoService(con, Request(0x0941, 0x001F, 1));
  EXPECT_EQ(con.CharAt(0, 0), 'A');
  // A clearing mode set also resets CurAttr to 07h, which the 09h just before had set to 1Fh.
  VideoService(con, Request(0x0003));
  EXPECT_EQ(con.VideoMode, 3);
  EXPECT_TRUE(RowIsBlank(con, 12, 0x07));
  EXPECT_EQ(con.CurAttr, 0x07);
  // Mode 2 is the same 80 x 25 page in shades of grey.
  con = PatternConsole();
  VideoService(con, Request(0x0002));
  EXPECT_TRUE(RowIsBlank(con, 24, 0x07));
  VideoService(con, Request(0x0942, 0x0070, 1));
  EXPECT_EQ(con.CharAt(0, 0), 'B');
}

TEST(VideoFunctions, UnservedFunctionsAndGarbageRegistersChangeNothingOrStayInBounds) {
  Console con = PatternConsole();
  // Each AH value here, with AL 41h and all-ones registers, must leave the cells, the changed flag
  // and the cursor as they were.
  for (std::uint16_t ah : {0x01, 0x03, 0x04, 0x05, 0x08, 0x0B, 0x0C, 0x0D, 0x0F, 0x10, 0x4F, 0xFF}) {
    VideoService(con, Request(static_cast<std::uint16_t>(ah << 8 | 0x41), 0x1F1F, 0xFFFF, 0xFFFF));
  }
  for (int row = 0; row < 25; ++row) ASSERT_TRUE(RowIsPatternRow(con, row, row)) << row;
  EXPECT_FALSE(con.ScreenChanged);
  EXPECT_EQ(con.CurX, 0);

  // Random registers for every function: no crash, no hang, cursor in 0-255.
  std::mt19937 rng(7);
  // AH is drawn from 00h-0Fh, so most random calls reach a served function.
  for (int i = 0; i < 3000; ++i) {
    auto word = [&] { return static_cast<std::uint16_t>(rng()); };
    std::uint16_t ax = static_cast<std::uint16_t>((rng() % 16) << 8 | (rng() & 0xFF));
    std::uint16_t cx = word();
    if ((ax >> 8) == 0x09 || (ax >> 8) == 0x0A) cx &= 0x03FF;  // keep the copies short
    VideoService(con, Request(ax, word(), cx, word()));
    // After a random mode set, half the time the test returns to mode 3, so a graphics mode does
    // not keep the gated functions shut for the rest of the run.
    if ((ax >> 8) == 0x00 && (rng() & 1)) VideoService(con, Request(0x0003));
    ASSERT_GE(con.CurX, 0);
    ASSERT_GE(con.CurY, 0);
    ASSERT_LE(con.CurY, 255);
  }
}

// ---- Over the line ----

namespace {

// Both services are registered on the protocol and share con. Everything the simulated board sends
// ends up in the one model the tests inspect.
class VideoOverTheLine : public varlo::test_support::HostOverPty {
 protected:
  VideoOverTheLine() {
    protocol.SetService(kServiceVideo, &video);
    protocol.SetService(kServiceScreenTransfer, &transfer);
  }

  // Gives the first mismatch the simulator recorded, or nothing when all went well.
  static std::string Why(const boardsim::Result& r) { return r.mismatches.empty() ? "" : r.mismatches.front(); }

  // Declared before the two services so it is built before the members that are constructed from
  // it.
  Console con;
  varlo::video::VideoServer video{con};
  varlo::video::ScreenTransfer transfer{con};
};

// 4096 bytes, eight 512-byte blocks. Even bytes cycle 'a'-'z'; odd bytes take 10h plus the row,
// with 160 bytes to a row. For example, byte 161 is in row 1, so its attribute is 11h.
boardsim::Bytes TextPage() {
  boardsim::Bytes page(4096);
  for (std::size_t i = 0; i < page.size(); ++i)
    page[i] = static_cast<std::uint8_t>(i % 2 == 0 ? 'a' + (i / 2) % 26 : 0x10 + (i / 160) % 0xE0);
  return page;
}

}  // namespace

// Every call, including the unserved 0Fh, gets exactly one acknowledgement and no reply.
TEST_F(VideoOverTheLine, VideoRequestsGetOnlyTheirAcknowledgement) {
  struct Call {
    std::uint16_t ax, bx, cx, dx;
  } calls[] = {
      {0x0003, 0, 0, 0},            // mode 3: clear
      {0x0200, 0, 0, 0x0C28},       // cursor to (40, 12)
      {0x0E48, 0x0007, 0, 0},       // teletype H
      {0x0969, 0x001E, 2, 0},       // ii in 1Eh
      {0x0601, 0x1700, 0x0000, 0x0C4F},  // rows 0-12 up one line
      {0x0F00, 0, 0, 0},            // read video mode: not served
  };
  for (const Call& c : calls) {
    const auto r = WithBoard([&] {
      boardsim::Board b(board);
      return b.Video(c.ax, c.bx, c.cx, c.dx);
    });
    EXPECT_TRUE(r.ok) << Why(r);
    EXPECT_EQ(r.acks, 1);
    EXPECT_TRUE(r.replies.empty());
  }
  // After 'H' at (40, 12) and "ii" in 1Eh, the scroll of rows 0-12 moves that text up to row 11
  // and blanks row 12 in 17h.
  EXPECT_EQ(con.CharAt(40, 11), 'H');
  EXPECT_EQ(con.CharAt(41, 11), 'i');
  EXPECT_EQ(con.AttrAt(42, 11), 0x1E);
  EXPECT_TRUE(RowIsBlank(con, 12, 0x17));
  EXPECT_EQ(con.CurX, 41) << "09h leaves the cursor";
  EXPECT_EQ(con.CurY, 12);
}

TEST_F(VideoOverTheLine, TeletypeTextArrivesOnTheConsole) {
  const auto r = WithBoard([&] {
    boardsim::Board b(board);
    return b.Print("A:\\>dir\r\n");
  });
  EXPECT_TRUE(r.ok) << Why(r);
  // One acknowledgement for each of the nine characters, CR and LF included.
  EXPECT_EQ(r.acks, 9);
  std::string row0;
  for (int col = 0; col < 7; ++col) row0 += static_cast<char>(con.CharAt(col, 0));
  EXPECT_EQ(row0, "A:\\>dir");
  EXPECT_EQ(con.CurX, 0);
  EXPECT_EQ(con.CurY, 1);
}

TEST_F(VideoOverTheLine, ScreenTransferFillsTheModelBetweenTwoReplies) {
  const boardsim::Bytes page = TextPage();
  // Both replies must carry these flags unchanged.
  protocol.ReplyRecord().Flags = 0x0041;  // left by an earlier reply: not touched
  con.CurX = 5;
  con.CurY = 6;
  con.CurAttr = 0x2E;
  con.ScreenChanged = false;
  boardsim::Fault fault;
  fault.corruptTries = 1;  // the request and every block need a second try
  const auto r = WithBoard([&] {
    boardsim::Board b(board);
    return b.ScreenTransfer(page, fault);
  });
  EXPECT_TRUE(r.ok) << Why(r);
  ASSERT_EQ(r.replies.size(), 2u);
  for (const auto& reply : r.replies) {
    EXPECT_EQ(reply.code, 0x0A);
    EXPECT_EQ(reply.flags, 0x0041);
    EXPECT_TRUE(reply.checksumOk);
  }
  // Because of the one corrupt try, the request and each of the 8 blocks are refused once and then
  // accepted: 9 NAKs and 9 ACKs.
  EXPECT_EQ(r.acks, 1 + 8);
  EXPECT_EQ(r.naks, 1 + 8);
  for (std::size_t i = 0; i < page.size(); ++i) ASSERT_EQ(con.ScreenCells[i], page[i]) << i;
  EXPECT_TRUE(con.ScreenChanged);
  // The transfer replaces only the cells; the cursor and CurAttr keep their earlier values.
  EXPECT_EQ(con.CurX, 5);
  EXPECT_EQ(con.CurY, 6);
  EXPECT_EQ(con.CurAttr, 0x2E);
}

TEST_F(VideoOverTheLine, ScreenTransferEchoesTheRequestRegisters) {
  const boardsim::Bytes page = TextPage();
  const auto r = WithBoard([&] {
    boardsim::Board b(board);
    boardsim::Result res;
    if (!b.SendRequest(res, 0x7F, 0x1234, 0x5678, 0x9ABC, 0xDEF0)) return res;
    auto first = b.ReceiveReply(res);
    // Blocks are sent only if the first reply arrived. Both replies must then equal each other and
    // echo the four request registers.
    for (int i = 0; i < 8 && first; ++i) b.SendBlock(res, page.data() + i * 512);
    b.ReceiveReply(res);
    return res;
  });
  EXPECT_TRUE(r.ok) << Why(r);
  ASSERT_EQ(r.replies.size(), 2u);
  EXPECT_EQ(r.replies[0], r.replies[1]);
  EXPECT_EQ(r.replies[0].ax, 0x1234);
  EXPECT_EQ(r.replies[0].bx, 0x5678);
  EXPECT_EQ(r.replies[0].cx, 0x9ABC);
  EXPECT_EQ(r.replies[0].dx, 0xDEF0);
}

TEST_F(VideoOverTheLine, ABoardThatStopsMidTransferAbandonsIt) {
  const boardsim::Bytes page = TextPage();
  con.ScreenChanged = false;
  const uint32_t abandoned = protocol.AbandonedExchanges();
  const auto r = WithBoard([&] {
    boardsim::Board b(board, 1000);
    boardsim::Result res;
    if (!b.SendRequest(res, 0x7F, 0, 0, 0, 0)) return res;
    if (!b.ReceiveReply(res)) return res;
    for (int i = 0; i < 3; ++i) b.SendBlock(res, page.data() + i * 512);
    const boardsim::Bytes block = boardsim::BlockBytes(page.data() + 3 * 512);
    // Only the first 100 bytes of the fourth block go out, so the host is left waiting in the
    // middle of a block.
    board.Send(boardsim::Bytes(block.begin(), block.begin() + 100));  // and falls silent
    b.ExpectSilence(res, 600);  // no closing reply
    return res;
  });
  // Lets the host side reach its timeout, which gives up the exchange and counts it as abandoned.
  RunOutOfTime();
  EXPECT_EQ(protocol.AbandonedExchanges(), abandoned + 1);
  EXPECT_TRUE(r.ok) << Why(r);
  EXPECT_EQ(r.replies.size(), 1u);
  // The three complete blocks, 1536 bytes, are already in the model. The abandoned transfer still
  // does not set ScreenChanged.
  for (std::size_t i = 0; i < 3 * 512; ++i) ASSERT_EQ(con.ScreenCells[i], page[i]) << i;
  EXPECT_FALSE(con.ScreenChanged) << "an abandoned transfer does not ask for a redraw";
}
