// remotevarlo's command line: the options, their checks, the help text, and
// the headless run that serves the board without a window.
#pragma once

#include <string>

#include "remote/session/FrontEnd.h"

namespace varlo::session {

struct CommandLine {
  std::string Port;        // --port DEVICE; empty: COM1 as the window starts
  std::string Ca;          // --ca FILE: the CAs a TLS server's certificate must chain to
  std::string Cert;        // --cert FILE and --key FILE: a client certificate
  std::string Key;
  std::string Floppy;      // --floppy IMAGE
  bool NoKeyboard = false;
  bool NoVideo = false;
  bool Connect = false;
  bool Terminal = false;   // --terminal: start with the OS console
  std::string ScreenDump;  // --screen-dump FILE
  std::string Log;         // --log FILE or --log-raw FILE
  bool LogStamps = true;   // false for --log-raw
  bool Headless = false;
  bool ListPorts = false;
  bool Help = false;
  bool Version = false;
  std::string Web;         // --web [ADDR:]PORT; empty: no web console
  std::string WebTlsCert;  // --web-tls CERT KEY
  std::string WebTlsKey;
  std::string WebImages;   // --web-images DIR
  std::string Control;     // --control PATH: the control socket; empty: none
  std::string Lab;         // --lab FILE: serve every board the lab file lists
};

struct ParsedCommandLine {
  CommandLine Line;
  std::string Error;  // one line, without the program name; empty when the line is good
  bool Ok() const { return Error.empty(); }
};

// Parses and checks (a --floppy file must exist; --headless needs --port;
// --log and --log-raw exclude each other; --cert and --key go together, and
// the TLS files must be readable; --lab takes no option of a single board).
ParsedCommandLine ParseCommandLine(int argc, const char* const* argv);

extern const char* const kUsage;
std::string VersionText();

// Serves the board until SIGINT or SIGTERM, writing the screen dump after
// each change (at most every 100 ms). Exit status: 0 after the disconnect
// sequence, 1 when the port cannot be opened.
// web: starts the web console on the session (--web), if given; control:
// the control socket (--control), if given.
int RunHeadless(const CommandLine& line, const FrontEndMaker& web = {}, const FrontEndMaker& control = {});

// Prints the serial devices present, one a line; exit status 0.
int ListPorts();

}  // namespace varlo::session
