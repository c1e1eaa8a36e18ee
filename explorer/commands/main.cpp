// murbeck: with a command as first argument the command line, which needs no
// display; otherwise the explorer window, whose module (and Qt with it) is
// loaded from beside this program only then.
#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <iostream>
#include <string>

#include "explorer/commands/Cli.h"
#include "explorer/fat/Clock.h"

namespace {

std::string ProgramDir() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string p(path, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/'));
}

bool Set(const char* variable) {
  const char* value = std::getenv(variable);
  return value && *value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && murbeck::IsCliCommand(argv[1])) return murbeck::RunCli(argc, argv);
  struct stat st {};
  if (argc == 2 && argv[1][0] != '-' && stat(argv[1], &st) != 0) {
    std::cerr << "murbeck: unknown command or no such image: " << argv[1] << "\n";
    return 2;
  }
  // The window stamps what it writes as the commands do.
  if (const std::string problem = murbeck::fat::SourceDateProblem(murbeck::fat::EnvironmentSourceDate());
      !problem.empty()) {
    std::cerr << "murbeck: " << problem << ": " << std::getenv("SOURCE_DATE_EPOCH") << "\n";
    return 2;
  }
  // Without a display Qt would abort; the command line needs none.
  if (!Set("DISPLAY") && !Set("WAYLAND_DISPLAY") && !Set("QT_QPA_PLATFORM")) {
    std::cerr << "murbeck: the window needs a display (DISPLAY is not set); see murbeck --help for the command line\n";
    return 2;
  }
  // Beside the program in the build tree; once installed, in its folder under the libraries.
  std::string module = ProgramDir() + "/murbeck-window.so";
  if (access(module.c_str(), F_OK) != 0) module = ProgramDir() + "/" MURBECK_MODULE_DIR "/murbeck-window.so";
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::cerr << "murbeck: cannot load the window: " << dlerror() << "\n";
    return 1;
  }
  using WindowMain = int (*)(int, char**);
  const auto windowMain = reinterpret_cast<WindowMain>(dlsym(handle, "MurbeckWindowMain"));
  if (!windowMain) {
    std::cerr << "murbeck: cannot load the window: " << dlerror() << "\n";
    return 1;
  }
  return windowMain(argc, argv);
}
