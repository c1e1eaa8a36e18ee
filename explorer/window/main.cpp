#include <iostream>

#include "Cli.h"

int main(int argc, char** argv) {
  if (argc >= 2 && murbeck::IsCliCommand(argv[1])) return murbeck::RunCli(argc, argv);
  std::cerr << "murbeck: the window is not part of this build; see murbeck --help\n";
  return 2;
}
