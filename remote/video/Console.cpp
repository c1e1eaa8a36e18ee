#include "remote/video/Console.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace varlo::video {

namespace {
// The BIOS keeps the cursor's column and row in bytes.
constexpr std::int32_t CursorMax = 0xFF;

std::int32_t NextCursorByte(std::int32_t v) { return v >= CursorMax || v < 0 ? 0 : v + 1; }
}  // namespace

Console::Console() {
  VideoMode = 3;
  ClearScreen(StartAttr);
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

void Console::ClearScreen(std::uint8_t attr) {
  CurAttr = attr;
  for (int cell = 0; cell < VisibleCells; ++cell) {
    ScreenCells[cell * 2] = 0x20;
    ScreenCells[cell * 2 + 1] = attr;
  }
  CurX = CurY = MarkX = MarkY = 0;
  MarkOn = false;
  ScreenChanged = true;
  ++Clears;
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
    case 0x0A:  // line feed
      TeleLineFeed();
      return;
    case 0x0D:  // carriage return
      CurX = 0;
      return;
    default: {
      // The character replaces the cell's and keeps its attribute.
      const int cell = CellIndex(CurX, CurY);
      if (cell >= 0) ScreenCells[cell * 2] = ch;
      ScreenChanged = true;
      CurX = NextCursorByte(CurX);
      if (CurX == ScreenCols) {
        CurX = 0;
        TeleLineFeed();
      }
      return;
    }
  }
}

// Down one row; on row 24 the whole screen moves up instead, and the new
// bottom line takes the attribute of the cell the cursor is on (after a wrap
// that is column 0 of the old bottom line).
void Console::TeleLineFeed() {
  if (CurY != ScreenRows - 1) {
    CurY = NextCursorByte(CurY);
    return;
  }
  const std::uint8_t fill = AttrAt(CurX, CurY);
  KeepRow(0);
  std::memmove(&ScreenCells[0], &ScreenCells[ScreenCols * 2], (VisibleCells - ScreenCols) * 2);
  for (int col = 0; col < ScreenCols; ++col) {
    ScreenCells[((ScreenRows - 1) * ScreenCols + col) * 2] = 0x20;
    ScreenCells[((ScreenRows - 1) * ScreenCols + col) * 2 + 1] = fill;
  }
  ScreenChanged = true;
}

void Console::WriteCharAttr(std::uint8_t ch, std::uint8_t attr, std::uint32_t count) { WriteRun(ch, &attr, count); }

void Console::WriteChar(std::uint8_t ch, std::uint32_t count) { WriteRun(ch, nullptr, count); }

void Console::WriteRun(std::uint8_t ch, const std::uint8_t* attr, std::uint32_t count) {
  if (count == 0) return;
  const int first = CellIndex(CurX, CurY);
  if (first < 0) return;
  // Copies that would run off the end of the model are dropped.
  const std::uint32_t room = static_cast<std::uint32_t>(ModelCells - first);
  const std::uint32_t n = count < room ? count : room;
  for (std::uint32_t i = 0; i < n; ++i) {
    ScreenCells[(first + i) * 2] = ch;
    if (attr != nullptr) ScreenCells[(first + i) * 2 + 1] = *attr;
  }
  ScreenChanged = true;
}

void Console::KeepRow(int row) { Scrolled.Push(&ScreenCells[static_cast<size_t>(row) * ScreenCols * 2]); }

void Console::ScrollDown() {
  KeepRow(0);
  std::memmove(&ScreenCells[0], &ScreenCells[ScreenCols * 2], (VisibleCells - ScreenCols) * 2);
  // The new bottom line is blank but keeps the attributes row 24 had.
  for (int col = 0; col < ScreenCols; ++col) ScreenCells[((ScreenRows - 1) * ScreenCols + col) * 2] = 0x20;
  ScreenChanged = true;
}

void Console::ScrollDownWindow(std::uint8_t left, std::uint8_t top, std::uint8_t right, std::uint8_t bottom,
                               std::uint8_t count, std::uint8_t attr) {
  const int passes = count == 0 ? ScreenRows : count;
  // A window across the screen from its top row: its first lines leave the
  // screen and are kept.
  if (top == 0 && left == 0 && right >= ScreenCols - 1 && bottom >= top) {
    const int height = std::min<int>(bottom, ScreenRows - 1) + 1;
    int leaving = std::min(passes, height);
    if (leaving == height) {
      // Cleared: the blank lines at its end are not worth keeping.
      auto blank = [this](int row) {
        for (int col = 0; col < ScreenCols; ++col) {
          const std::uint8_t ch = ScreenCells[(row * ScreenCols + col) * 2];
          if (ch != 0x20 && ch != 0x00) return false;
        }
        return true;
      };
      while (leaving > 0 && blank(leaving - 1)) --leaving;
    }
    for (int row = 0; row < leaving; ++row) KeepRow(row);
  }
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
