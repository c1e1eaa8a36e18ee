#include "Console.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

namespace varlo::video {

namespace {
// A tab never pushes the column past this, so repeated tabs off the right
// edge cannot overflow the cursor.
constexpr std::int32_t TabLimit = std::numeric_limits<std::int32_t>::max() - 8;
}  // namespace

Console::Console() {
  VideoMode = 3;
  ClearScreen();
}

int Console::CellIndex(std::int64_t col, std::int64_t row) {
  // The cell number is used as it comes: column 80 of a row is column 0 of
  // the next one, rows 25-49 are the spare room. Anything else is dropped.
  const std::int64_t cell = row * ScreenCols + col;
  if (col < 0 || row < 0 || cell >= ModelCells) return -1;
  return static_cast<int>(cell);
}

std::uint8_t Console::CharAt(std::int32_t col, std::int32_t row) const {
  const int cell = CellIndex(col, row);
  return cell < 0 ? 0 : ScreenCells[cell * 2];
}

std::uint8_t Console::AttrAt(std::int32_t col, std::int32_t row) const {
  const int cell = CellIndex(col, row);
  return cell < 0 ? 0 : ScreenCells[cell * 2 + 1];
}

void Console::WriteCell(std::int32_t col, std::int32_t row, std::uint8_t ch, std::uint8_t attr) {
  const int cell = CellIndex(col, row);
  if (cell < 0) return;
  ScreenCells[cell * 2] = ch;
  ScreenCells[cell * 2 + 1] = attr;
}

void Console::MoveCell(std::int32_t col, std::int32_t fromRow, std::int32_t toRow) {
  const int from = CellIndex(col, fromRow);
  const int to = CellIndex(col, toRow);
  if (from < 0 || to < 0) return;
  ScreenCells[to * 2] = ScreenCells[from * 2];
  ScreenCells[to * 2 + 1] = ScreenCells[from * 2 + 1];
}

void Console::ClearScreen() {
  CurAttr = ClearAttr;
  for (int cell = 0; cell < VisibleCells; ++cell) {
    ScreenCells[cell * 2] = 0x20;
    ScreenCells[cell * 2 + 1] = ClearAttr;
  }
  CurX = CurY = MarkX = MarkY = 0;
  MarkOn = false;
  ScreenChanged = true;
}

// Line feed at the cursor: down one row, scrolling at the bottom.
void Console::NextLine() {
  CurY = CurY + 1;
  if (CurY >= ScreenRows) {
    ScrollDown();
    CurY = CurY - 1;
  }
}

void Console::StrOut(std::uint8_t attr, std::int32_t col, std::int32_t row, const char* text) {
  CurAttr = attr;
  CurX = col;
  CurY = row;
  for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
    const auto ch = static_cast<std::uint8_t>(*p);
    if (ch == 0x0D) {
      CurX = 0;
    } else if (ch == 0x0A) {
      NextLine();
    } else {
      WriteCell(CurX, CurY, ch, attr);
      CurX = CurX + 1;
      if (CurX >= ScreenCols) {
        CurX = 0;
        NextLine();
      }
    }
  }
  ScreenChanged = true;
}

void Console::Putch(std::uint8_t ch) {
  WriteCell(CurX, CurY, ch, CurAttr);
  CurX = CurX + 1;
  if (CurX >= ScreenCols) {
    CurX = 0;
    // At the end of the bottom line output goes on at column 0 of the same
    // line: this path never scrolls.
    if (CurY + 1 < ScreenRows) CurY = CurY + 1;
  }
  ScreenChanged = true;
}

void Console::TelePutch(std::uint8_t ch) {
  switch (ch) {
    case 0x07:  // bell
      return;
    case 0x08:  // backspace: back one column, nothing erased
      if (CurX > 0) CurX = CurX - 1;
      return;
    case 0x09:  // tab: next multiple of 8, no wrap test
      if (CurX < TabLimit) CurX = (CurX / 8) * 8 + 8;
      return;
    case 0x0A:  // line feed
      NextLine();
      return;
    case 0x0D:  // carriage return
      CurX = 0;
      return;
    default: {
      // Teletype output replaces the character and keeps the cell's attribute.
      const int cell = CellIndex(CurX, CurY);
      if (cell >= 0) ScreenCells[cell * 2] = ch;
      CurX = CurX + 1;
      if (CurX >= ScreenCols) {
        CurX = 0;
        NextLine();
      }
      ScreenChanged = true;
      return;
    }
  }
}

void Console::ScrollDown() {
  std::memmove(&ScreenCells[0], &ScreenCells[ScreenCols * 2], (VisibleCells - ScreenCols) * 2);
  // The new bottom line is blank but keeps the attributes row 24 had.
  for (int col = 0; col < ScreenCols; ++col) ScreenCells[((ScreenRows - 1) * ScreenCols + col) * 2] = 0x20;
  ScreenChanged = true;
}

void Console::ScrollDownWindow(std::uint8_t left, std::uint8_t top, std::uint8_t right, std::uint8_t bottom,
                               std::uint8_t count, std::uint8_t attr) {
  const int passes = count == 0 ? ScreenRows : count;
  for (int pass = 0; pass < passes; ++pass) {
    for (int row = top; row <= bottom - 1; ++row)
      for (int col = left; col <= right; ++col) MoveCell(col, row + 1, row);
    for (int col = left; col <= right; ++col) WriteCell(col, bottom, 0x20, attr);
  }
  ScreenChanged = true;
}

void Console::ScrollUpWindow(std::uint8_t left, std::uint8_t top, std::uint8_t right, std::uint8_t bottom,
                             std::uint8_t count, std::uint8_t attr) {
  const int passes = count == 0 ? ScreenRows : count;
  for (int pass = 0; pass < passes; ++pass) {
    for (int row = bottom - 1; row >= top; --row)
      for (int col = left; col <= right; ++col) MoveCell(col, row, row + 1);
    for (int col = left; col <= right; ++col) WriteCell(col, top, 0x20, attr);
  }
  ScreenChanged = true;
}

int Console::ConsolePrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int formatted = std::vsnprintf(PrintBuf, sizeof PrintBuf, format, args);
  va_end(args);
  int length = 0;
  if (formatted < 0) {
    PrintBuf[0] = '\0';
  } else {
    // vsnprintf cuts the text at 255 characters and always terminates it.
    length = formatted < PrintBufSize ? formatted : PrintBufSize - 1;
  }
  StrOut(CurAttr, CurX, CurY, PrintBuf);
  return length;
}

}  // namespace varlo::video
