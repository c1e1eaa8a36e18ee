/*
 * Turns the console's character and attribute cells into UTF-8 text: a selection's corners are
 * clamped to the screen and ordered by reading order or as a rectangle, and each covered row goes
 * through RowText, which reads only the character byte of each cell.
 */
#include "remote/video/ScreenText.h"

#include <algorithm>

#include "common/Cp437.h"

namespace varlo::video {

namespace {

// Reading order: an earlier row comes first, then an earlier column on the same row.
bool Before(const CellPoint& a, const CellPoint& b) { return a.Row < b.Row || (a.Row == b.Row && a.Col < b.Col); }

bool Blank(std::uint8_t ch) { return ch == 0x00 || ch == 0x20 || ch == 0xFF; }

// Columns from..to of one row as UTF-8, trailing blanks cut.
std::string RowText(const std::uint8_t* cells, int row, int from, int to) {
  // When every cell from `from` to `to` is blank, end drops below from and the row yields an empty
  // string.
  int end = to;
  while (end >= from && Blank(cells[(row * ScreenCols + end) * 2])) --end;
  std::string text;
  for (int col = from; col <= end; ++col) {
    const std::uint8_t ch = cells[(row * ScreenCols + col) * 2];
    common::AppendUtf8(text, ch == 0 ? U' ' : common::Cp437ToUnicode(ch));
  }
  return text;
}

CellPoint Clamped(CellPoint p) {
  return {std::clamp(p.Col, 0, ScreenCols - 1), std::clamp(p.Row, 0, ScreenRows - 1)};
}

}  // namespace

CellPoint CellSelection::First() const {
  // A block takes each axis apart: Anchor (10, 2) and Head (5, 4) give corners (5, 2) and (10, 4),
  // while as lines the first cell is (10, 2).
  if (Block) return Clamped({std::min(Anchor.Col, Head.Col), std::min(Anchor.Row, Head.Row)});
  return Clamped(Before(Head, Anchor) ? Head : Anchor);
}

CellPoint CellSelection::Last() const {
  if (Block) return Clamped({std::max(Anchor.Col, Head.Col), std::max(Anchor.Row, Head.Row)});
  return Clamped(Before(Head, Anchor) ? Anchor : Head);
}

bool CellSelection::Contains(int col, int row) const {
  const CellPoint first = First(), last = Last();
  if (Block) return col >= first.Col && col <= last.Col && row >= first.Row && row <= last.Row;
  const CellPoint p{col, row};
  return !Before(p, first) && !Before(last, p);
}

std::string SelectionText(const std::uint8_t* cells, const CellSelection& s) {
  const CellPoint first = s.First(), last = s.Last();
  std::string text;
  for (int row = first.Row; row <= last.Row; ++row) {
    if (row != first.Row) text += '\n';
    if (s.Block) {
      text += RowText(cells, row, first.Col, last.Col);
    } else {
      // Rows between the first and last take the whole width, so a lines selection wraps like
      // terminal text.
      text += RowText(cells, row, row == first.Row ? first.Col : 0, row == last.Row ? last.Col : ScreenCols - 1);
    }
  }
  return text;
}

CellSelection WordAt(const std::uint8_t* cells, int col, int row) {
  const CellPoint at = Clamped({col, row});
  CellSelection s{at, at, false};
  auto blank = [&](int c) { return Blank(cells[(at.Row * ScreenCols + c) * 2]); };
  // A blank cell selects only itself.
  if (blank(at.Col)) return s;
  while (s.Anchor.Col > 0 && !blank(s.Anchor.Col - 1)) --s.Anchor.Col;
  while (s.Head.Col < ScreenCols - 1 && !blank(s.Head.Col + 1)) ++s.Head.Col;
  return s;
}

std::string ScreenText(const std::uint8_t* cells) {
  std::string text;
  for (int row = 0; row < ScreenRows; ++row) text += RowText(cells, row, 0, ScreenCols - 1) + "\n";
  return text;
}

}  // namespace varlo::video
