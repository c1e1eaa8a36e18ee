// The console's cells as text: a selection of cells (lines as terminals
// select them, or a rectangle), the word under a cell, and the whole screen,
// turned into UTF-8 from code page 437. Plain C++: the window and a web
// console use it alike.
#pragma once

#include <cstdint>
#include <string>

#include "remote/video/Console.h"

namespace varlo::video {

struct CellPoint {
  int Col = 0;
  int Row = 0;
  bool operator==(const CellPoint&) const = default;
};

// Cells chosen with the mouse: from Anchor (where the button went down) to
// Head (where it is now), both included. As lines: every cell between the
// two in reading order. As a block: the rectangle they span.
struct CellSelection {
  CellPoint Anchor;
  CellPoint Head;
  bool Block = false;

  bool Contains(int col, int row) const;
  // The first and last cell in reading order (for lines), or the top left
  // and bottom right corners (for a block).
  CellPoint First() const;
  CellPoint Last() const;
};

// The text of the selected cells of an 80 x 25 screen (cells: character and
// attribute byte per cell, as Console::ScreenCells): one line per row, its
// trailing blanks cut, lines joined by "\n". Code 0 reads as a blank.
std::string SelectionText(const std::uint8_t* cells, const CellSelection& selection);

// The word around (col, row): the run of non-blank cells on that row.
CellSelection WordAt(const std::uint8_t* cells, int col, int row);

// All 25 lines, each with its trailing blanks cut and ended by "\n".
std::string ScreenText(const std::uint8_t* cells);

}  // namespace varlo::video
