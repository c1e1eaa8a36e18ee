#include "CommandLine.h"

#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <vector>

namespace varlo::session {

const char* const kUsage =
    "Usage: remotevarlo [--port DEVICE] [--floppy IMAGE] [--no-keyboard] [--no-video]\n"
    "                   [--connect] [--screen-dump FILE]\n"
    "       remotevarlo --headless --port DEVICE [--floppy IMAGE] [--no-keyboard]\n"
    "                   [--no-video] [--screen-dump FILE]\n"
    "       remotevarlo --help | --version\n"
    "\n"
    "The host side of a Varlo board's remote console over a serial line: the\n"
    "board's text screen, keyboard and floppy drive.\n"
    "\n"
    "  --port DEVICE       serial device to connect to: COM1, COM2 or a path such\n"
    "                      as /dev/ttyUSB0 or a pseudo-terminal /dev/pts/7\n"
    "  --floppy IMAGE      serve IMAGE as the board's floppy (ticks \"Floppy...\")\n"
    "  --no-keyboard       do not offer the keyboard\n"
    "  --no-video          do not offer the video\n"
    "  --connect           connect as soon as the window is shown\n"
    "  --screen-dump FILE  after each drawing pass write the console to FILE: 25\n"
    "                      lines of text, 25 lines of attributes in hex, and\n"
    "                      \"cursor X Y\"\n"
    "  --headless          no window: connect at once and serve the board until\n"
    "                      SIGINT or SIGTERM\n"
    "  --help              show this help\n"
    "  --version           show the version\n"
    "\n"
    "Exit status: 0 when done, 1 the port cannot be opened (--headless),\n"
    "2 a bad command line or no display.\n";

std::string VersionText() { return std::string("remotevarlo ") + VARLO_VERSION; }

ParsedCommandLine ParseCommandLine(int argc, const char* const* argv) {
  ParsedCommandLine out;
  CommandLine& cl = out.Line;
  struct Option {
    const char* name;
    std::string* value;  // options with an argument
    bool* flag;          // options without
  };
  const std::vector<Option> options = {
      {"--port", &cl.Port, nullptr},          {"--floppy", &cl.Floppy, nullptr},
      {"--screen-dump", &cl.ScreenDump, nullptr}, {"--no-keyboard", nullptr, &cl.NoKeyboard},
      {"--no-video", nullptr, &cl.NoVideo},   {"--connect", nullptr, &cl.Connect},
      {"--headless", nullptr, &cl.Headless},  {"--help", nullptr, &cl.Help},
      {"--version", nullptr, &cl.Version},
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string inlineValue;
    bool hasInline = false;
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      inlineValue = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      hasInline = true;
    }
    const Option* found = nullptr;
    for (const auto& o : options)
      if (arg == o.name) found = &o;
    if (!found) {
      out.Error = (arg.rfind("-", 0) == 0 ? "unknown option " : "unexpected argument ") + std::string(argv[i]) +
                  " (see --help)";
      return out;
    }
    if (found->value) {
      if (hasInline) {
        *found->value = inlineValue;
      } else if (i + 1 < argc) {
        *found->value = argv[++i];
      } else {
        out.Error = std::string(found->name) + " needs a value (see --help)";
        return out;
      }
      if (found->value->empty()) {
        out.Error = std::string(found->name) + " needs a value (see --help)";
        return out;
      }
    } else {
      if (hasInline) {
        out.Error = std::string(found->name) + " takes no value (see --help)";
        return out;
      }
      *found->flag = true;
    }
  }
  if (cl.Help || cl.Version) return out;
  if (!cl.Floppy.empty()) {
    struct stat st{};
    if (stat(cl.Floppy.c_str(), &st) != 0) {
      out.Error = "--floppy " + cl.Floppy + ": " + std::strerror(errno);
      return out;
    }
    if (!S_ISREG(st.st_mode)) {
      out.Error = "--floppy " + cl.Floppy + ": not an image file";
      return out;
    }
  }
  if (cl.Headless && cl.Port.empty()) out.Error = "--headless needs --port DEVICE (see --help)";
  return out;
}

}  // namespace varlo::session
