// The explorer window's program start, loaded by murbeck only when a window
// is wanted, so that the command line starts without loading Qt.
#include <QApplication>
#include <QStringList>
#include <iostream>

#include "explorer/window/MainForm.h"

extern "C" __attribute__((visibility("default"))) int MurbeckWindowMain(int argc, char** argv) {
  QApplication app(argc, argv);  // takes Qt's own options off the arguments
  QApplication::setApplicationName("MURBECK");
  QStringList args = QApplication::arguments();
  args.removeFirst();
  if (args.size() > 1 || (args.size() == 1 && args.front().startsWith('-'))) {
    std::cerr << "murbeck: unknown arguments; see murbeck --help\n";
    return 2;
  }
  murbeck::ExplorerWindow form;
  murbeck::FloppyForm = &form;
  form.show();
  if (args.size() == 1) form.OpenImage(args.front());
  const int status = app.exec();
  murbeck::FloppyForm = nullptr;
  return status;
}
