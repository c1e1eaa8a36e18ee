// Fuzz target: the OS console's terminal screen, fed whatever the serial
// line carries.
//
// The first byte sets the size of the pieces the rest is fed in (so that
// escape sequences and UTF-8 characters are split between calls), the last
// byte picks a key and modifiers pressed afterwards. What must always hold:
// the cursor stays on the 80 x 25 screen, every cell shows a character (no
// zero byte), the same in the lines scrolled off, the log's
// lines stay within their bound, and a key or a paste always gives bytes.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "remote/video/Terminal.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  using namespace varlo::video;
  Scrollback scrolled;
  Terminal term(scrolled);

  const std::size_t piece = 1 + data[0] % 32;
  const std::span<const std::uint8_t> stream(data + 1, size - 2);
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    const auto part = stream.subspan(at, std::min(piece, stream.size() - at));
    term.Feed(part);
    for (const std::string& line : term.TakeLogLines()) Check(line.size() <= 4096, "a log line within its bound");
    Check(term.CurX() >= 0 && term.CurX() < ScreenCols, "cursor column on the screen");
    Check(term.CurY() >= 0 && term.CurY() < ScreenRows, "cursor row on the screen");
  }
  term.TakeOutput();

  std::array<std::uint8_t, VisibleCells * 2> cells{};
  term.CopyScreen(cells);
  for (int cell = 0; cell < VisibleCells; ++cell) Check(cells[cell * 2] != 0, "every cell shows a character");
  for (int line = 0; line < scrolled.Count(); ++line)
    for (int col = 0; col < 80; ++col) Check(scrolled.Line(line)[col * 2] != 0, "every scrolled cell shows a character");

  const std::uint8_t last = data[size - 1];
  const auto key = static_cast<TermKey>(last % (static_cast<int>(TermKey::F12) + 1));
  Check(!term.Key(key, last >> 5).empty(), "a key gives bytes");
  Check(!term.Char(U'a' + last % 26, last >> 5).empty(), "a character gives bytes");
  Check(!term.Paste("x").empty(), "a paste gives bytes");
  return 0;
}
