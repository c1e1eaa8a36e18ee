// Times the explorer window's listing of one directory of an image: the
// Refresh button's work (the engine's listing, read afresh from the image)
// and the repaint of the grid.
//   bench-murbeck-window IMAGE DIR [RUNS]   (QT_QPA_PLATFORM=offscreen for no display)
#include <QApplication>
#include <QElapsedTimer>
#include <QToolButton>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "explorer/window/MainForm.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench-murbeck-window IMAGE DIR [RUNS]\n");
    return 2;
  }
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 30;
  murbeck::ExplorerWindow form;
  form.show();
  if (!form.OpenImage(QString::fromLocal8Bit(argv[1]))) return 1;
  if (form.Vol.ChangeDir(argv[2]) != murbeck::fat::Status::Ok) {
    std::fprintf(stderr, "bench-murbeck-window: %s: no such directory\n", argv[2]);
    return 1;
  }
  std::vector<double> ms;
  for (int i = 0; i < runs + 3; ++i) {
    QElapsedTimer timer;
    timer.start();
    form.onRefreshTriggered();
    form.DirGrid->viewport()->repaint();
    if (i >= 3) ms.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("window listing of %zu entries: median %.2f ms, worst %.2f ms over %d runs\n",
              form.DirListing.DirLines.size(), ms[ms.size() / 2], ms.back(), runs);
  return 0;
}
