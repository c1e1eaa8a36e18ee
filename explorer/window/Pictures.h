// The pictures of the explorer's buttons and grid rows: the style's own
// standard pictures at 16 x 16, with a sign painted over some of them.
#pragma once

#include <QPixmap>
#include <QStyle>

namespace murbeck {

QPixmap StandardPicture(QStyle* style, QStyle::StandardPixmap base);
// A file with a green plus: adding files.
QPixmap AddFilePicture(QStyle* style);
// A file with a blue arrow out of it: copying files out.
QPixmap CopyOutPicture(QStyle* style);

}  // namespace murbeck
