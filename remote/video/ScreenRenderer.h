// Draws the console's cell model into an off-screen bitmap of 80 x 25
// character cells, one glyph per cell that differs from what was last drawn,
// in the 16 colours of the PC text attribute (all 16 backgrounds, no blink);
// copies the bitmap into the window 1:1 or stretched; and blinks the
// underline cursor mark.
//
// The window owns one renderer for its console. It wires RunPending to
// its event pump and ScreenUpdated to a repaint, calls ScreenRefresh on every
// 100 ms tick, FormResize on every resize, and draws CopyToWindow and the
// Marker bar in its paint handler. The renderer must outlive any pump it runs.
#pragma once

#include <QImage>
#include <QRect>
#include <QRgb>

#include <array>
#include <cstdint>
#include <functional>

#include "remote/video/Console.h"
#include "remote/video/ConsoleFont.h"

class QPainter;

namespace varlo::video {

// The PC's 16 text colours. The dark ones use 127 and light grey is 191;
// colour 6 is a dark yellow, not brown.
inline constexpr std::array<QRgb, 16> AttrPalette = {
    qRgb(0, 0, 0),       qRgb(0, 0, 127),     qRgb(0, 127, 0),     qRgb(0, 127, 127),
    qRgb(127, 0, 0),     qRgb(127, 0, 127),   qRgb(127, 127, 0),   qRgb(191, 191, 191),
    qRgb(127, 127, 127), qRgb(0, 0, 255),     qRgb(0, 255, 0),     qRgb(0, 255, 255),
    qRgb(255, 0, 0),     qRgb(255, 0, 255),   qRgb(255, 255, 0),   qRgb(255, 255, 255),
};

// The cursor mark: a bar one cell wide and 2 pixels high on the bottom two
// pixel rows of the cursor's cell, in window coordinates.
struct MarkerBar {
  int Left = 0;
  int Top = 0;
  int Width = 0;
  int Height = 2;
  bool Visible = false;
};

class ScreenRenderer {
 public:
  // The drawing half of the window's creation: cell size from the font, the
  // bitmap of 80 x 25 cells, and the window's natural client size below a
  // tool panel of panelHeight pixels.
  ScreenRenderer(Console& console, ConsoleFont font, int panelHeight = 0);

  // One drawing pass when a redraw is pending, else one step of the cursor
  // blink. Called on every timer tick.
  void ScreenRefresh();
  // The window needs painting: redraw pending, then refresh.
  void FormPaint();
  // The client area changed size: stretched or natural copy, mark size, and
  // every cell drawn again at the next pass.
  void FormResize(int clientWidth, int clientHeight);

  // The bitmap into the window's screen area: at (0, PanelHeight) 1:1, or
  // stretched over the whole area below the panel (with KeepAspect, over the
  // largest part of it with the aspect of the 80 x 25 text, centred).
  void CopyToWindow(QPainter& painter) const;
  // Where CopyToWindow puts the screen, in window coordinates.
  QRect ScreenArea() const;
  // The screen as shown: the bitmap scaled to the screen area's size.
  QImage ShownImage() const;

  QImage& ScreenBitmap() { return ScreenBitmap_; }
  const QImage& ScreenBitmap() const { return ScreenBitmap_; }
  const ConsoleFont& Font() const { return Font_; }

  int NaturalClientWidth() const { return ScreenCols * CellW; }
  int NaturalClientHeight() const { return ScreenRows * CellH + PanelHeight; }

  // Called after each drawn row of a pass, so that a full redraw does not
  // freeze the window; it may run timer ticks, resizes and nested passes.
  std::function<void()> RunPending;
  // Called at the end of each pass and after each cursor step: the window
  // should show the bitmap and the Marker bar as they now are.
  std::function<void()> ScreenUpdated;

  int CellW = 0;
  int CellH = 0;
  int PanelHeight = 0;
  int ClientWidth = 0;
  int ClientHeight = 0;
  bool Stretched = false;
  // A stretched screen keeps the aspect of the text instead of filling the
  // area below the panel.
  bool KeepAspect = false;
  // A whole factor the screen is drawn at, centred in the area below the
  // panel; 0: as the area (and KeepAspect) say.
  int Zoom = 0;
  std::int32_t BlinkTicks = 6;
  MarkerBar Marker;

 private:
  void DrawCell(int col, int row, std::uint8_t ch, std::uint8_t attr);
  void CursorStep();

  Console& Con;
  ConsoleFont Font_;
  QImage ScreenBitmap_;
  // Set by a resize: the next pass draws every visible cell, also those that
  // happen to equal the cleared ShownCells.
  bool RedrawAll = false;
};

}  // namespace varlo::video
