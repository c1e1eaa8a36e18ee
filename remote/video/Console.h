// The host's copy of the board's 80 x 25 colour text screen: the cell model in
// the layout of PC colour text memory (character byte, attribute byte per
// cell), the text cursor, and the BIOS-style operations that write into it.
//
// Plain C++: no drawing here. The renderer (ScreenRenderer.h) turns the model
// into pixels; the video service (VideoService.h) drives it from the board.
#pragma once

#include <array>
#include <cstdint>

#include "remote/video/Scrollback.h"

namespace varlo::video {

inline constexpr int ScreenCols = 80;
inline constexpr int ScreenRows = 25;
inline constexpr int VisibleCells = ScreenCols * ScreenRows;  // 2000
inline constexpr int ModelCells = 4000;                       // rows 25-49 are spare room
inline constexpr int ModelBytes = ModelCells * 2;             // 8000
inline constexpr int PrintBufSize = 256;

// What a PC's video BIOS fills the text screen with at a mode set: light grey
// on black. The board's hello clears the console to it as well.
inline constexpr std::uint8_t ClearAttr = 0x07;
// The bright white on black the console starts in, before any board.
inline constexpr std::uint8_t StartAttr = 0x0F;

class Console {
 public:
  // The console as the window creates it: video mode 3 and a screen cleared
  // to StartAttr.
  Console();

  // Cell (row, column) is cell number row * 80 + column; byte 2n is its
  // character, byte 2n + 1 its attribute.
  std::array<std::uint8_t, ModelBytes> ScreenCells{};
  // What the renderer last drew for each visible cell (same layout).
  std::array<std::uint8_t, ModelBytes> ShownCells{};

  std::uint8_t CurAttr = 0;
  bool ScreenChanged = false;

  // Cursor column and row. Normally 0-79 and 0-24; the video service may set
  // anything 0-255, and a tab can leave CurX at 80 or beyond.
  std::int32_t CurX = 0;
  std::int32_t CurY = 0;
  // Where the cursor mark was last placed, and its blink phase.
  std::int32_t MarkX = 0;
  std::int32_t MarkY = 0;
  bool MarkOn = false;

  // The board's video mode as last set; 3 is 80 x 25 colour text.
  std::int32_t VideoMode = 0;

  char PrintBuf[PrintBufSize] = {};

  // Lines scrolled off the top of the screen: by teletype, by ScrollDown and
  // by the scrolls of a window that spans the screen's width from its top
  // row. A scroll that clears such a window keeps its lines down to the
  // last one that is not blank.
  Scrollback Scrolled;

  // Screens begun afresh by ClearScreen (a hello, a mode set): whatever was
  // selected on the one before means nothing on this one.
  std::uint32_t Clears = 0;

  // Every visible cell a space in attr, CurAttr := attr, cursor home.
  void ClearScreen(std::uint8_t attr = ClearAttr);
  void StrOut(std::uint8_t attr, std::int32_t col, std::int32_t row, const char* text);
  void Putch(std::uint8_t ch);
  // Teletype output as the PC video BIOS does it: BEL, BS, LF and CR are
  // controls, every other byte (TAB included) is written as a character that
  // keeps the cell's attribute. The cursor wraps to the next row when it
  // reaches column 80; a line feed on row 24 scrolls the screen up, the new
  // line blank in the attribute of the cell at the cursor. Like the BIOS's
  // byte-sized cursor, a column or row beyond 255 comes round to 0, and a row
  // below 24 (set by the board) goes on down without scrolling.
  void TelePutch(std::uint8_t ch);
  // `count` copies of ch into consecutive cells from the cursor on, as the
  // BIOS writes them into video memory: across the ends of rows, and past the
  // bottom right corner into the spare rows, where they cannot be seen. The
  // cursor does not move. WriteCharAttr writes attr too; WriteChar keeps
  // each cell's attribute.
  void WriteCharAttr(std::uint8_t ch, std::uint8_t attr, std::uint32_t count);
  void WriteChar(std::uint8_t ch, std::uint32_t count);
  void ScrollDown();
  void ScrollDownWindow(std::uint8_t left, std::uint8_t top, std::uint8_t right, std::uint8_t bottom,
                        std::uint8_t count, std::uint8_t attr);
  void ScrollUpWindow(std::uint8_t left, std::uint8_t top, std::uint8_t right, std::uint8_t bottom,
                      std::uint8_t count, std::uint8_t attr);
  // printf-style text at the cursor in CurAttr. A text longer than 255
  // characters is cut. Returns the number of characters put out.
  int ConsolePrintf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Character and attribute of a cell; cells outside the model read as 0.
  std::uint8_t CharAt(std::int32_t col, std::int32_t row) const;
  std::uint8_t AttrAt(std::int32_t col, std::int32_t row) const;

  // Cell number of (col, row), or -1 when it lies outside the 4000 cells.
  static int CellIndex(std::int64_t col, std::int64_t row);

 private:
  void NextLine();
  void TeleLineFeed();
  void WriteRun(std::uint8_t ch, const std::uint8_t* attr, std::uint32_t count);
  void WriteCell(std::int32_t col, std::int32_t row, std::uint8_t ch, std::uint8_t attr);
  void MoveCell(std::int32_t col, std::int32_t fromRow, std::int32_t toRow);
  void KeepRow(int row);
};

}  // namespace varlo::video
