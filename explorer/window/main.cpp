// murbeck: the explorer window, or with a command as first argument the
// command line (which needs no display and starts no GUI).
#include <QApplication>
#include <QStringList>
#include <iostream>

#include "Cli.h"
#include "MainForm.h"

int main(int argc, char** argv) {
  if (argc >= 2 && murbeck::IsCliCommand(argv[1])) return murbeck::RunCli(argc, argv);

  QApplication app(argc, argv);  // takes Qt's own options off the arguments
  QApplication::setApplicationName("MURBECK");
  QStringList args = QApplication::arguments();
  args.removeFirst();
  if (args.size() > 1 || (args.size() == 1 && args.front().startsWith('-'))) {
    std::cerr << "murbeck: unknown arguments; see murbeck --help\n";
    return 2;
  }
  murbeck::TFloppyForm form;
  murbeck::FloppyForm = &form;
  form.show();
  if (args.size() == 1) form.OpenImage(args.front());
  const int status = app.exec();
  murbeck::FloppyForm = nullptr;
  return status;
}
