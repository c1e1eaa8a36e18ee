// Fuzz target: the board's int 10h calls against the console model.
//
// The input is a run of register sets (AX, BX, CX, DX, eight bytes each),
// applied one after another to one console. What must always hold: every
// write lands in the cell model (the renderer's copy beside it and the
// console's other fields are never touched), the visible screen keeps its
// 2000 cells, and a mode-3 set-mode clears the screen to blanks.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "remote/video/Console.h"
#include "remote/video/VideoService.h"

namespace {

using varlo::video::Console;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

constexpr std::uint8_t kGuard = 0xA5;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto con = std::make_unique<Console>();
  // The renderer's copy lies right behind the model: a write that runs off
  // the model's end would land here without any sanitizer noticing.
  con->ShownCells.fill(kGuard);
  std::memset(con->PrintBuf, kGuard, sizeof con->PrintBuf);

  long moved = 0;
  // At most 64 calls a run, so that one input cannot take seconds.
  for (std::size_t at = 0, calls = 0; at + 8 <= size && calls < 64; at += 8, ++calls) {
    varlo::RequestFrame rq{};
    rq.Service = varlo::kServiceVideo;
    rq.AX = static_cast<std::uint16_t>(data[at] | data[at + 1] << 8);
    rq.BX = static_cast<std::uint16_t>(data[at + 2] | data[at + 3] << 8);
    rq.CX = static_cast<std::uint16_t>(data[at + 4] | data[at + 5] << 8);
    rq.DX = static_cast<std::uint16_t>(data[at + 6] | data[at + 7] << 8);
    const std::uint8_t ah = static_cast<std::uint8_t>(rq.AX >> 8);
    // Repeat counts above 4096 only cost time: the model has 4000 cells.
    if (ah == 0x09 || ah == 0x0A) rq.CX = static_cast<std::uint16_t>(rq.CX & 0x0FFF);
    const std::uint8_t al = static_cast<std::uint8_t>(rq.AX & 0xFF);
    // A window scroll moves (passes x rows x columns) cells, up to 16 million
    // for one call: a run stops once it has moved 4 million, to keep inputs fast.
    if (ah == 0x06 || ah == 0x07) {
      const long passes = al == 0 ? 25 : al;
      const long cols = static_cast<long>(rq.DX & 0xFF) - static_cast<long>(rq.CX & 0xFF) + 1;
      const long rows = static_cast<long>(rq.DX >> 8) - static_cast<long>(rq.CX >> 8) + 1;
      if (cols > 0 && rows > 0) moved += passes * cols * rows;
      if (moved > 4'000'000) break;
    }
    varlo::video::VideoService(*con, rq);

    if (ah == 0x00 && al == 3) {
      for (int cell = 0; cell < varlo::video::VisibleCells; ++cell) {
        Check(con->ScreenCells[cell * 2] == 0x20, "set mode 3 leaves a character");
        Check(con->ScreenCells[cell * 2 + 1] == varlo::video::ClearAttr, "set mode 3 leaves an attribute");
      }
      Check(con->CurX == 0 && con->CurY == 0, "set mode 3 leaves the cursor");
    }
    Check(con->CurX >= 0 && con->CurY >= 0, "cursor below zero");
  }

  for (std::uint8_t b : con->ShownCells) Check(b == kGuard, "a write ran past the cell model");
  for (char c : con->PrintBuf) Check(static_cast<std::uint8_t>(c) == kGuard, "a video call wrote the print buffer");
  return 0;
}
