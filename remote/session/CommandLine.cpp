/*
 * Builds the help text with the port forms spliced in, and turns argv into a CommandLine.
 * ParseCommandLine walks the arguments through a table that points each option name at a string or
 * a flag. It takes a value from "--name=value" or from the next argument. After the loop it checks
 * the options against each other and against the file system in a fixed order, returning at the
 * first problem with a one-line message.
 */
#include "remote/session/CommandLine.h"

#include "remote/comm/PortName.h"
#include "remote/session/SerialDevices.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace varlo::session {

namespace {

// The help text with the port forms of the component, indented under --port.
std::string Usage(std::string text) {
  std::string forms;
  for (const char* p = kPortForms; *p; ++p) {
    // Each line of kPortForms gets four spaces before its first character, which puts the forms
    // under --port; a final newline adds no empty indented line.
    if (p == kPortForms || p[-1] == '\n') forms += "    ";
    forms += *p;
  }
  // 11 is the length of the %PORTFORMS% marker, so the marker is replaced whole; the text must
  // contain it, as find would return npos and replace would then throw.
  text.replace(text.find("%PORTFORMS%"), 11, forms);
  return text;
}

const std::string kUsageText = Usage(
    "Usage: remotevarlo [--port DEVICE] [--floppy IMAGE] [--no-keyboard] [--no-video]\n"
    "                   [--connect] [--screen-dump FILE] [--log FILE | --log-raw FILE]\n"
    "                   [--terminal]\n"
    "       remotevarlo --headless --port DEVICE [--floppy IMAGE] [--no-keyboard]\n"
    "                   [--no-video] [--screen-dump FILE] [--log FILE | --log-raw FILE]\n"
    "       remotevarlo ... [--web [ADDR:]PORT] [--web-tls CERT KEY] [--web-images DIR]\n"
    "       remotevarlo ... [--control PATH]\n"
    "       remotevarlo ctl PATH COMMAND ...   (see remotevarlo ctl --help)\n"
    "       remotevarlo attach PATH [--raw]\n"
    "       remotevarlo --lab FILE [--web [ADDR:]PORT] [--web-tls CERT KEY]\n"
    "       remotevarlo --list-ports\n"
    "       remotevarlo --help | --version\n"
    "Network and TLS options (with the window or --headless):\n"
    "                   [--ca FILE] [--cert FILE --key FILE]\n"
    "\n"
    "The host side of a Varlo board's remote console over a serial line: the\n"
    "board's text screen, keyboard and floppy drive.\n"
    "\n"
    "  --port DEVICE       the port to connect to, in one of these forms:\n"
    "%PORTFORMS%"
    "  --ca FILE           CA certificates a TLS server's certificate must chain to\n"
    "                      (default: the system's store); the server's name is\n"
    "                      always checked\n"
    "  --cert FILE         client certificate for a TLS server that asks for one\n"
    "  --key FILE          its private key\n"
    "  --floppy IMAGE      serve IMAGE as the board's floppy (ticks \"Floppy...\")\n"
    "  --no-keyboard       do not offer the keyboard\n"
    "  --no-video          do not offer the video\n"
    "  --connect           connect as soon as the window is shown\n"
    "  --terminal          start in terminal mode: the port carries a plain text\n"
    "                      console (an OS on its serial console, a router); the\n"
    "                      board's hello returns to the BIOS console. Without it,\n"
    "                      text on the line switches to terminal mode by itself\n"
    "  --screen-dump FILE  after each drawing pass write the console to FILE: 25\n"
    "                      lines of text, 25 lines of attributes in hex, and\n"
    "                      \"cursor X Y\"\n"
    "  --log FILE          append the board's teletype output to FILE as UTF-8\n"
    "                      text, each line stamped with the local time\n"
    "  --log-raw FILE      the same without the time stamps\n"
    "  --list-ports        list the serial devices present: by-id name, device\n"
    "                      and description, one a line\n"
    "  --headless          no window: connect at once and serve the board until\n"
    "                      SIGINT or SIGTERM\n"
    "  --web [ADDR:]PORT   serve the console to web browsers on PORT (ADDR:\n"
    "                      127.0.0.1 unless given); the address to open, with\n"
    "                      its access token, is printed at start\n"
    "  --web-tls CERT KEY  serve the web console over HTTPS with this PEM\n"
    "                      certificate (chain) and key\n"
    "  --web-images DIR    the web page may choose the floppy image among the\n"
    "                      files in DIR\n"
    "  --control PATH      serve the control socket at PATH (mode 0600, in a\n"
    "                      directory only you can enter) for remotevarlo ctl,\n"
    "                      remotevarlo attach and scripts\n"
    "  --lab FILE          serve every board FILE lists, without a window: each\n"
    "                      with its floppy, its control socket\n"
    "                      (control-dir/NAME.sock) and its console log\n"
    "                      (log-dir/NAME.log); SIGHUP reads FILE again. With\n"
    "                      --web: the lab page at /, each board's console at\n"
    "                      /board/NAME/, metrics at /metrics\n"
    "  --help              show this help\n"
    "  --version           show the version\n"
    "\n"
    "Exit status: 0 when done, 1 the port cannot be opened (--headless),\n"
    "2 a bad command line or no display.\n");

}  // namespace

// c_str points into kUsageText, which is defined earlier in this file and so is initialized first.
const char* const kUsage = kUsageText.c_str();

// Always returns 0, even when no device is found.
int ListPorts() {
  for (const SerialDevice& d : ListSerialDevices()) std::printf("%s\n", ListLine(d).c_str());
  return 0;
}

std::string VersionText() { return std::string("remotevarlo ") + VARLO_VERSION; }

ParsedCommandLine ParseCommandLine(int argc, const char* const* argv) {
  ParsedCommandLine out;
  CommandLine& cl = out.Line;
  // Kept apart until after the loop so that giving both can be refused; they are merged into Log
  // and LogStamps below.
  std::string logStamped, logRaw;
  struct Option {
    const char* name;
    std::string* value;  // options with an argument
    bool* flag;          // options without
  };
  const std::vector<Option> options = {
      {"--port", &cl.Port, nullptr},          {"--floppy", &cl.Floppy, nullptr},
      {"--screen-dump", &cl.ScreenDump, nullptr}, {"--log", &logStamped, nullptr},
      {"--log-raw", &logRaw, nullptr}, {"--no-keyboard", nullptr, &cl.NoKeyboard},
      {"--no-video", nullptr, &cl.NoVideo},   {"--connect", nullptr, &cl.Connect},
      {"--terminal", nullptr, &cl.Terminal},
      {"--headless", nullptr, &cl.Headless},  {"--help", nullptr, &cl.Help},
      {"--list-ports", nullptr, &cl.ListPorts},
      {"--ca", &cl.Ca, nullptr},              {"--cert", &cl.Cert, nullptr},
      {"--key", &cl.Key, nullptr},
      {"--version", nullptr, &cl.Version},
      {"--web", &cl.Web, nullptr},            {"--web-images", &cl.WebImages, nullptr},
      {"--web-tls", &cl.WebTlsCert, nullptr},
      {"--control", &cl.Control, nullptr},
      {"--lab", &cl.Lab, nullptr},
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string inlineValue;
    bool hasInline = false;
    // Only arguments starting with "--" are split, at the first '=': "--port=/dev/ttyS0" gives the
    // name "--port" and the value "/dev/ttyS0", and "--port=" gives an empty value that is refused
    // below.
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      inlineValue = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      hasInline = true;
    }
    const Option* found = nullptr;
    // Names are matched whole, so "--web" never matches "--web-images".
    for (const auto& o : options)
      if (arg == o.name) found = &o;
    if (!found) {
      // The message quotes the argument as given, with any "=value"; anything not starting with
      // '-', such as a stray file name, is an unexpected argument.
      out.Error = (arg.rfind("-", 0) == 0 ? "unknown option " : "unexpected argument ") + std::string(argv[i]) +
                  " (see --help)";
      return out;
    }
    // Without an inline value the next argument is taken whatever it looks like: "--port --floppy"
    // sets Port to "--floppy". A repeated option overwrites the earlier value.
    if (found->value) {
      if (hasInline) {
        *found->value = inlineValue;
      } else if (i + 1 < argc) {
        *found->value = argv[++i];
      } else {
        out.Error = std::string(found->name) + " needs a value (see --help)";
        return out;
      }
      // An empty value, from "--port=" or an empty argument, counts as missing.
      if (found->value->empty()) {
        out.Error = std::string(found->name) + " needs a value (see --help)";
        return out;
      }
      // CERT comes through the normal path and KEY must be the following argument;
      // "--web-tls=CERT" is refused because KEY cannot go inline, and an empty KEY is refused too.
      if (found->value == &cl.WebTlsCert) {  // the one option with two values
        if (hasInline || i + 1 >= argc || argv[i + 1][0] == '\0') {
          out.Error = "--web-tls needs CERT and KEY (see --help)";
          return out;
        }
        cl.WebTlsKey = argv[++i];
      }
    } else {
      // Switches take no value: "--connect=yes" is an error rather than being read as true.
      if (hasInline) {
        out.Error = std::string(found->name) + " takes no value (see --help)";
        return out;
      }
      *found->flag = true;
    }
  }
  // Help and version return before every check below, so "--help --floppy missing.img" succeeds;
  // errors from the loop above still come first.
  if (cl.Help || cl.Version) return out;
  if (!logStamped.empty() && !logRaw.empty()) {
    out.Error = "--log and --log-raw exclude each other (see --help)";
    return out;
  }
  cl.Log = logStamped.empty() ? logRaw : logStamped;
  // With neither option Log is empty and LogStamps stays true; with --log-raw alone LogStamps is
  // false.
  cl.LogStamps = logRaw.empty();
  if (cl.ListPorts) {
    // argc above 2 means any other argument, even a second --list-ports; the error is set but
    // ListPorts stays true, so the caller must check Ok first.
    if (argc > 2) out.Error = "--list-ports takes no other option (see --help)";
    return out;
  }
  if (!cl.Floppy.empty()) {
    struct stat st{};
    // stat follows symbolic links, so a link to an image passes; errno is read right after the
    // failing call.
    if (stat(cl.Floppy.c_str(), &st) != 0) {
      out.Error = "--floppy " + cl.Floppy + ": " + std::strerror(errno);
      return out;
    }
    if (!S_ISREG(st.st_mode)) {
      out.Error = "--floppy " + cl.Floppy + ": not an image file";
      return out;
    }
  }
  // Either both or neither: only --cert gives "--cert needs --key".
  if (cl.Cert.empty() != cl.Key.empty()) {
    out.Error = std::string(cl.Cert.empty() ? "--key needs --cert" : "--cert needs --key") + " (see --help)";
    return out;
  }
  for (const auto& [name, file] : {std::pair<const char*, const std::string*>{"--ca", &cl.Ca},
                                   {"--cert", &cl.Cert},
                                   {"--key", &cl.Key}}) {
    // access checks with the real user and group IDs; the files are checked in the order --ca,
    // --cert, --key.
    if (!file->empty() && access(file->c_str(), R_OK) != 0) {
      out.Error = std::string(name) + " " + *file + ": " + std::strerror(errno);
      return out;
    }
  }
  if (cl.Web.empty() && (!cl.WebTlsCert.empty() || !cl.WebImages.empty())) {
    // When both --web-tls and --web-images come without --web, the message names --web-images.
    out.Error = std::string(cl.WebImages.empty() ? "--web-tls" : "--web-images") + " needs --web [ADDR:]PORT (see --help)";
    return out;
  }
  if (!cl.WebImages.empty()) {
    struct stat st{};
    // A failed stat and an existing non-directory give the same message, without errno.
    if (stat(cl.WebImages.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      out.Error = "--web-images " + cl.WebImages + ": not a directory";
      return out;
    }
  }
  // The --floppy and --web-images checks above have already run, so a bad path is reported before
  // the conflict with --lab; --web, --web-tls, --ca, --cert, --key and --headless may go with
  // --lab.
  if (!cl.Lab.empty()) {
    // Each board's port, floppy, socket and log come from the lab file.
    for (const auto& [name, given] : {std::pair<const char*, bool>{"--port", !cl.Port.empty()},
                                      {"--floppy", !cl.Floppy.empty()},
                                      {"--control", !cl.Control.empty()},
                                      {"--log", !logStamped.empty()},
                                      {"--log-raw", !logRaw.empty()},
                                      {"--screen-dump", !cl.ScreenDump.empty()},
                                      {"--terminal", cl.Terminal},
                                      {"--connect", cl.Connect},
                                      {"--web-images", !cl.WebImages.empty()}}) {
      if (given) {
        out.Error = std::string(name) + " cannot go with --lab: the lab file gives each board its own (see --help)";
        return out;
      }
    }
    // Returning here skips the --headless check, so --lab needs no --port.
    return out;
  }
  // Outside --lab, --headless must name a port.
  if (cl.Headless && cl.Port.empty()) out.Error = "--headless needs --port DEVICE (see --help)";
  return out;
}

}  // namespace varlo::session
