/*
 * Turns the console's cell model into an RGB image and tracks the blinking cursor mark over it.
 * ScreenRefresh redraws only cells whose character or attribute differs from ShownCells, which it
 * updates as it goes. When nothing has changed, it counts calls down and then steps the cursor
 * blink. FormResize switches between natural and stretched geometry and forces a full redraw.
 * ScreenArea, CopyToWindow and ShownImage then place the image in the window.
 */
#include "remote/video/ScreenRenderer.h"

#include <QPainter>
#include <QRect>

#include <algorithm>
#include <utility>

namespace varlo::video {

ScreenRenderer::ScreenRenderer(Console& console, ConsoleFont font, int panelHeight)
    : Con(console), Font_(std::move(font)) {
  CellW = Font_.CellW;
  CellH = Font_.CellH;
  PanelHeight = panelHeight;
  ScreenBitmap_ = QImage(ScreenCols * CellW, ScreenRows * CellH, QImage::Format_RGB32);
  // Fills with the colour of attribute nibble 0 until the first pass draws the cells.
  ScreenBitmap_.fill(AttrPalette[0]);
  ClientWidth = NaturalClientWidth();
  ClientHeight = NaturalClientHeight();
  Marker.Width = CellW;
  Marker.Height = 2;
  Marker.Left = 0;
  // The mark is the bottom two pixel rows of cell (0, 0): with 16-pixel cells and no panel, Top is
  // 14.
  Marker.Top = CellH + PanelHeight - 2;
}

void ScreenRenderer::DrawCell(int col, int row, std::uint8_t ch, std::uint8_t attr) {
  // The high nibble of the attribute picks the background colour and the low nibble picks the
  // foreground.
  const QRgb bg = AttrPalette[attr >> 4];
  const QRgb fg = AttrPalette[attr & 0x0F];
  const std::uint8_t* mask = Font_.Glyph(ch);
  // Fetched per cell: a pump between rows may have handed the image to
  // someone who made it detach.
  uchar* bits = ScreenBitmap_.bits();
  const qsizetype stride = ScreenBitmap_.bytesPerLine();
  for (int y = 0; y < CellH; ++y) {
    auto* line = reinterpret_cast<QRgb*>(bits + (static_cast<qsizetype>(row) * CellH + y) * stride) + col * CellW;
    const std::uint8_t* m = mask + y * CellW;
    for (int x = 0; x < CellW; ++x) {
      const int a = m[x];
      if (a == 0) {
        line[x] = bg;
      } else if (a == 255) {
        line[x] = fg;
      } else {
        // Blends linearly with rounding: a = 128 between 0 and 255 gives (255 * 128 + 127) / 255 =
        // 128.
        auto mix = [a](int b, int f) { return (b * (255 - a) + f * a + 127) / 255; };
        line[x] = qRgb(mix(qRed(bg), qRed(fg)), mix(qGreen(bg), qGreen(fg)), mix(qBlue(bg), qBlue(fg)));
      }
    }
  }
}

void ScreenRenderer::ScreenRefresh() {
  if (Con.ScreenChanged) {
    // Cleared before the pass: whatever changes while this pass lets messages
    // run (nested passes included) asks for a pass of its own.
    Con.ScreenChanged = false;
    const bool all = std::exchange(RedrawAll, false);
    for (int row = 0; row < ScreenRows; ++row) {
      for (int col = 0; col < ScreenCols; ++col) {
        const int at = (row * ScreenCols + col) * 2;
        const std::uint8_t ch = Con.ScreenCells[at];
        const std::uint8_t attr = Con.ScreenCells[at + 1];
        // Compared with the model as it is now, and recorded just before it
        // is drawn, so a nested pass and this one never draw a cell twice
        // for the same change nor leave one stale.
        if (!all && ch == Con.ShownCells[at] && attr == Con.ShownCells[at + 1]) continue;
        Con.ShownCells[at] = ch;
        Con.ShownCells[at + 1] = attr;
        DrawCell(col, row, ch, attr);
      }
      // Called once per drawn row, so other work can run during a long pass.
      if (RunPending) RunPending();
    }
    if (ScreenUpdated) ScreenUpdated();
    return;
  }
  // Only passes with no change count down. Every sixth of them after the reset steps the cursor
  // blink.
  BlinkTicks = BlinkTicks - 1;
  if (BlinkTicks != 0) return;
  BlinkTicks = 6;
  CursorStep();
}

void ScreenRenderer::CursorStep() {
  // An unmoved cursor toggles the blink phase. The mark is shown only while the cursor row is on
  // screen (0-24).
  if (Con.CurX == Con.MarkX && Con.CurY == Con.MarkY) {
    Con.MarkOn = !Con.MarkOn;
    Marker.Visible = Con.CurY <= ScreenRows - 1 && Con.MarkOn;
  } else {
    Con.MarkX = Con.CurX;
    Con.MarkY = Con.CurY;
    if (Con.CurY > ScreenRows - 1) Marker.Visible = false;
    if (!Stretched) {
      Marker.Left = Con.MarkX * CellW;
      Marker.Top = (Con.MarkY + 1) * CellH + PanelHeight - 2;
    } else {
      const QRect area = ScreenArea();
      const float sx = static_cast<float>(area.width()) / static_cast<float>(ScreenCols * CellW);
      const float sy = static_cast<float>(area.height()) / static_cast<float>(ScreenRows * CellH);
      // Scales natural pixel positions to the stretched area. At 720 natural pixels shown 1440
      // wide, column 10 of 9-pixel cells lands at 180 plus the area's left.
      Marker.Left = static_cast<int>(static_cast<float>(Con.MarkX * CellW) * sx) + area.left();
      Marker.Top = static_cast<int>(static_cast<float>((Con.MarkY + 1) * CellH - 2) * sy + area.top());
    }
  }
  if (ScreenUpdated) ScreenUpdated();
}

void ScreenRenderer::FormPaint() {
  // Forces a change pass instead of a blink step. Cells that already match ShownCells are still
  // skipped unless RedrawAll is set.
  Con.ScreenChanged = true;
  ScreenRefresh();
}

void ScreenRenderer::FormResize(int clientWidth, int clientHeight) {
  ClientWidth = clientWidth;
  ClientHeight = clientHeight;
  if (clientWidth == NaturalClientWidth() && clientHeight == NaturalClientHeight()) {
    Marker.Width = CellW;
    Stretched = false;
  } else {
    Stretched = true;
    const float scale = static_cast<float>(ScreenArea().width()) / static_cast<float>(ScreenCols * CellW);
    Marker.Width = static_cast<int>(static_cast<float>(CellW) * scale);
  }
  Marker.Height = 2;
  // An impossible mark column makes the next CursorStep take the moved branch and recompute the
  // mark's position for the new geometry.
  Con.MarkX = -1;
  // Zeroing the shown copy and setting RedrawAll make the next pass repaint every cell into the
  // same image.
  Con.ShownCells.fill(0);
  RedrawAll = true;
  Con.ScreenChanged = true;
}

QRect ScreenRenderer::ScreenArea() const {
  const int w = ScreenCols * CellW, h = ScreenRows * CellH;
  if (!Stretched) return QRect(0, PanelHeight, w, h);
  const QRect below(0, PanelHeight, ClientWidth, std::max(0, ClientHeight - PanelHeight));
  // Zoom gives a whole multiple, centred. When it is larger than the space, it starts at the top
  // left and runs past the space.
  if (Zoom > 0) {
    const int sw = w * Zoom, sh = h * Zoom;
    return QRect(below.left() + std::max(0, (below.width() - sw) / 2), below.top() + std::max(0, (below.height() - sh) / 2),
                 sw, sh);
  }
  if (!KeepAspect) return below;
  // Fits the largest uniform scale and centres it. 720 x 400 in 1000 x 500 gives scale 1.25 and
  // 900 x 500 at left offset 50.
  const double scale = std::min(static_cast<double>(below.width()) / w, static_cast<double>(below.height()) / h);
  const int sw = static_cast<int>(w * scale + 0.5), sh = static_cast<int>(h * scale + 0.5);
  return QRect(below.left() + (below.width() - sw) / 2, below.top() + (below.height() - sh) / 2, sw, sh);
}

void ScreenRenderer::CopyToWindow(QPainter& painter) const {
  if (Stretched) {
    // Nearest-neighbour scaling keeps the glyphs sharp: at a whole factor
    // each pixel of a glyph becomes a square of pixels.
    painter.drawImage(ScreenArea(), ScreenBitmap_);
  } else {
    painter.drawImage(QPoint(0, PanelHeight), ScreenBitmap_);
  }
}

QImage ScreenRenderer::ShownImage() const {
  const QRect area = ScreenArea();
  // At natural size the image is copied, otherwise it is scaled to the shown area without
  // smoothing.
  if (area.size() == ScreenBitmap_.size()) return ScreenBitmap_.copy();
  return ScreenBitmap_.scaled(area.size(), Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

}  // namespace varlo::video
