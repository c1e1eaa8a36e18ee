// bench-video: the console's drawing costs.
//
//   1. A full redraw: all 2000 cells differ from what was drawn last.
//   2. Teletype output arriving at 115200 baud (8N1: 11520 characters a
//      second) for 10 seconds, put out character by character as the video
//      service does and drawn once per 100 ms timer tick. Reported as the CPU
//      time spent against the 10 seconds the characters take on the wire.
#include <QGuiApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "remote/video/ScreenRenderer.h"

using namespace varlo::video;

namespace {

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Fills the screen so that every cell differs from the other variant.
void FillScreen(Console& con, int variant) {
  for (int cell = 0; cell < VisibleCells; ++cell) {
    con.ScreenCells[cell * 2] = static_cast<std::uint8_t>(0x21 + (cell + variant * 7) % 200);
    con.ScreenCells[cell * 2 + 1] = static_cast<std::uint8_t>(variant == 0 ? 0x1F : 0x4E);
  }
  con.ScreenChanged = true;
}

// Teletype text as a board prints it: lines of 10 to 79 characters, CR LF.
std::string TeletypeText(std::size_t length) {
  std::string text;
  unsigned seed = 12345;
  while (text.size() < length) {
    seed = seed * 1103515245u + 12345u;
    const int line = 10 + static_cast<int>((seed >> 16) % 70);
    for (int i = 0; i < line; ++i) text += static_cast<char>(0x20 + (seed >> 8 ^ i * 31) % 95);
    text += "\r\n";
  }
  text.resize(length);
  return text;
}

void FullRedraws(Console& con, ScreenRenderer& renderer) {
  constexpr int Passes = 400;
  std::vector<double> ms;
  renderer.ScreenRefresh();
  for (int pass = 0; pass < Passes; ++pass) {
    FillScreen(con, pass % 2);
    const double start = WallSeconds();
    renderer.ScreenRefresh();
    ms.push_back((WallSeconds() - start) * 1e3);
  }
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double v : ms) sum += v;
  std::printf("full redraw, 2000 cells, %s: median %.3f ms, mean %.3f ms, worst %.3f ms over %d passes (target < 2 ms)\n",
              renderer.Font().Name.c_str(), ms[ms.size() / 2], sum / ms.size(), ms.back(), Passes);
}

}  // namespace

int main(int argc, char** argv) {
  // The console font is read from disk; a display is never needed.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);

  Console con;
  ScreenRenderer renderer(con, ConsoleFont::LoadDefault());
  renderer.RunPending = [] {};  // a pump with nothing to do, as between ticks
  std::printf("font: %s, bitmap %dx%d\n", renderer.Font().Name.c_str(), renderer.ScreenBitmap().width(),
              renderer.ScreenBitmap().height());

  // 1. Full redraws, with the console font and with the TrueType fallback.
  FullRedraws(con, renderer);
  if (auto fallback = ConsoleFont::LoadTrueType(ConsoleFont::TrueTypeSearchPath().front())) {
    Console other;
    ScreenRenderer second(other, *fallback);
    second.RunPending = [] {};
    FullRedraws(other, second);
  }

  // 2. Teletype output at line speed.
  constexpr int Baud = 115200;
  constexpr int CharsPerSecond = Baud / 10;  // 8 data bits, start and stop bit
  constexpr int Seconds = 10;
  constexpr int TicksPerSecond = 10;
  constexpr int CharsPerTick = CharsPerSecond / TicksPerSecond;
  const std::string text = TeletypeText(static_cast<std::size_t>(CharsPerSecond) * Seconds);
  con.ClearScreen();
  renderer.ScreenRefresh();
  double modelCpu = 0, renderCpu = 0;
  const double start = CpuSeconds();
  std::size_t at = 0;
  for (int tick = 0; tick < Seconds * TicksPerSecond; ++tick) {
    const double t0 = CpuSeconds();
    for (int i = 0; i < CharsPerTick; ++i) con.TelePutch(static_cast<std::uint8_t>(text[at++]));
    const double t1 = CpuSeconds();
    renderer.ScreenRefresh();
    const double t2 = CpuSeconds();
    modelCpu += t1 - t0;
    renderCpu += t2 - t1;
  }
  const double total = CpuSeconds() - start;
  std::printf("teletype at %d baud for %d s (%zu characters, %d ticks): CPU %.1f ms = %.2f %% of one core "
              "(model %.1f ms, renderer %.1f ms) (target < 2 %%)\n",
              Baud, Seconds, at, Seconds * TicksPerSecond, total * 1e3, total / Seconds * 100.0, modelCpu * 1e3,
              renderCpu * 1e3);
  return 0;
}
