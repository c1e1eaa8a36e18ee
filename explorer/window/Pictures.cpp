/*
 * Makes 16 x 16 button and row pictures from the style's standard icons. Some of them get a small
 * sign painted over the icon.
 */
#include "explorer/window/Pictures.h"

#include <QPainter>
#include <QPen>
#include <functional>

namespace murbeck {

namespace {

// A 16 x 16 picture: a standard one of the style, with a sign drawn over it.
QPixmap Picture(QStyle* style, QStyle::StandardPixmap base, const std::function<void(QPainter&)>& sign = {}) {
  // The sign is painted onto this copy at 16 x 16, so its coordinates assume that size.
  QPixmap pixmap = style->standardIcon(base).pixmap(16, 16);
  if (sign) {
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    sign(painter);
  }
  return pixmap;
}

// A thick green cross centred near (11, 10), toward the picture's lower right.
void PlusSign(QPainter& p) {
  p.setPen(QPen(QColor(0, 128, 0), 3));
  p.drawLine(11, 6, 11, 15);
  p.drawLine(7, 10, 15, 10);
}

// A blue arrow pointing right along y = 11, with its head at x = 14.
void OutArrow(QPainter& p) {
  p.setPen(QPen(QColor(0, 70, 200), 2));
  p.drawLine(6, 11, 14, 11);
  p.drawLine(11, 8, 14, 11);
  p.drawLine(11, 14, 14, 11);
}

}  // namespace

QPixmap StandardPicture(QStyle* style, QStyle::StandardPixmap base) { return Picture(style, base); }
QPixmap AddFilePicture(QStyle* style) { return Picture(style, QStyle::SP_FileIcon, PlusSign); }
QPixmap CopyOutPicture(QStyle* style) { return Picture(style, QStyle::SP_FileIcon, OutArrow); }

}  // namespace murbeck
