// remotevarlo ctl: one request on the control socket, its answer printed.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "remote/control/Client.h"
#include "remote/control/KeyNames.h"
#include "remote/control/Protocol.h"

namespace varlo::control {

using json = nlohmann::json;

// Printed only for a lone --help or -h. The defaults and limits it states must match what
// RequestOf checks against kMaxWaitSeconds and kMaxLogLines.
const char* const kCtlUsage =
    "Usage: remotevarlo ctl PATH status\n"
    "       remotevarlo ctl PATH screen [--json]\n"
    "       remotevarlo ctl PATH wait [--timeout S] [--gone] REGEX\n"
    "       remotevarlo ctl PATH type TEXT\n"
    "       remotevarlo ctl PATH key KEY...\n"
    "       remotevarlo ctl PATH floppy IMAGE|off\n"
    "       remotevarlo ctl PATH log [--lines N]\n"
    "       remotevarlo attach PATH [--raw]\n"
    "\n"
    "Drives the RemoteVarlo serving the control socket PATH (--control PATH).\n"
    "  status        state, console mode, port and floppy image on one line\n"
    "  screen        the 25 screen lines (--json: lines, attrs, cursor, mode, state)\n"
    "  wait          until REGEX (ECMAScript) matches a screen line, or with --gone\n"
    "                matches none; prints the matching line (default timeout 30 s)\n"
    "  type          TEXT as keys; \\n Enter, \\t Tab, \\e Esc, \\\\ backslash\n"
    "  key           keys by name: F1..F12 Enter Esc Tab Backspace Space Up Down\n"
    "                Left Right Home End PageUp PageDown Insert Delete, letters and\n"
    "                digits, with ctrl+ alt+ shift+ (ctrl+alt+delete reboots)\n"
    "  floppy        serve IMAGE from the next exchange on, or none (off)\n"
    "  log           the last N lines of the board's log (default 20, at most 10000)\n"
    "attach: Ctrl+] then q leaves, Ctrl+] then l shows the log's last lines.\n"
    "Exit status: 0 done, 1 failed or timed out, 2 usage, 3 no RemoteVarlo at PATH.\n";

// fd_ is reset to -1 by a failed Open, so only a connected socket is closed here.
ControlConnection::~ControlConnection() {
  if (fd_ >= 0) close(fd_);
}

// The path is copied with its terminating NUL, so a path as long as sun_path is refused: the NUL
// would not fit. A failed socket or connect leaves fd_ at -1 and the reason in error.
bool ControlConnection::Open(const std::string& path, std::string& error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    error = "the path is too long for a socket";
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // errno is read before close, so the reported reason is the socket or connect failure and not
    // one from close.
    error = std::strerror(errno);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

// send may write only part of the buffer, so it loops until everything is out. MSG_NOSIGNAL makes
// a peer that has gone return an error instead of raising SIGPIPE, which would end the process.
// EINTR is retried, and any other error or a zero-byte write gives false.
bool ControlConnection::SendLine(const std::string& line) {
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A complete line already in in_ is returned before any poll, without its newline; the bytes after
// it stay in in_ for the next call. For example, with in_ = "a\nb" the call returns "a" and leaves
// "b". A timeout or poll error gives nothing with closed_ unchanged, while end of stream or a recv
// error sets closed_.
std::optional<std::string> ControlConnection::ReadLine(int timeoutMs) {
  for (;;) {
    if (auto nl = in_.find('\n'); nl != std::string::npos) {
      std::string line = in_.substr(0, nl);
      in_.erase(0, nl + 1);
      return line;
    }
    pollfd p{fd_, POLLIN, 0};
    const int ready = poll(&p, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[16384];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed_ = true;
      return std::nullopt;
    }
    in_.append(buffer, static_cast<size_t>(n));
  }
}

// Example: the argument ls\n (backslash, n) becomes "ls" followed by a real newline. Each error
// return sets error and then yields false through the comma expression.
bool UnescapeTypedText(const std::string& text, std::string& out, std::string& error) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // The backslash was the last character, so there is nothing to escape.
    if (++i == text.size()) return error = "a lone \\ ends the text (\\\\ types a backslash)", false;
    switch (text[i]) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'e': out += '\x1b'; break;
      case '\\': out += '\\'; break;
      default: return error = std::string("unknown escape \\") + text[i] + " (\\n \\t \\e \\\\)", false;
    }
  }
  return true;
}

namespace {

// Thrown by RequestOf for any bad command line. RunCtl catches it and exits with kExitUsage before
// any connection is made.
struct Usage {
  std::string Why;
};

// The request of a command line, or the reason it is none.
json RequestOf(const std::vector<std::string>& a, bool& asJson) {
  // a is never empty, because RunCtl requires PATH and a command. only(n) counts the command
  // itself, so only(2) means exactly one argument.
  const std::string& cmd = a[0];
  auto only = [&](size_t n) {
    if (a.size() != n) throw Usage{cmd + ": wrong number of arguments"};
  };
  if (cmd == "status") {
    only(1);
    return {{"cmd", "status"}};
  }
  if (cmd == "screen") {
    // --json only changes how RunCtl prints the answer; the request sent is the same.
    if (a.size() == 2 && a[1] == "--json") asJson = true;
    else only(1);
    return {{"cmd", "screen"}};
  }
  // The options and the regex may come in any order. After "--" every word is positional, so a
  // regex that begins with "--" can still be given.
  if (cmd == "wait") {
    json rq = {{"cmd", "wait"}};
    std::vector<std::string> rest;
    for (size_t i = 1; i < a.size(); ++i) {
      if (a[i] == "--gone") {
        rq["gone"] = true;
      } else if (a[i] == "--timeout") {
        if (++i == a.size()) throw Usage{"--timeout needs seconds"};
        char* end = nullptr;
        errno = 0;
        // The strtod result is refused if the text is empty, has trailing characters ("1s"),
        // overflows (errno), is NaN or negative (!(s >= 0) catches both), or is above
        // kMaxWaitSeconds.
        const double s = std::strtod(a[i].c_str(), &end);
        if (a[i].empty() || *end != '\0' || errno != 0 || !(s >= 0) || s > kMaxWaitSeconds)
          throw Usage{"--timeout " + a[i] + ": not a number of seconds"};
        rq["timeout"] = s;
      } else if (a[i] == "--") {
        rest.insert(rest.end(), a.begin() + static_cast<long>(i) + 1, a.end());
        break;
      } else {
        rest.push_back(a[i]);
      }
    }
    if (rest.size() != 1) throw Usage{"wait needs one REGEX"};
    // The regex is compiled here only to report a syntax error before connecting; the server
    // receives the pattern text.
    try {
      std::regex check(rest[0], std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
      throw Usage{"bad regular expression " + rest[0] + ": " + e.what()};
    }
    rq["regex"] = rest[0];
    return rq;
  }
  if (cmd == "type") {
    only(2);
    std::string text, error;
    // Escapes are resolved here, so the server receives the actual characters.
    if (!UnescapeTypedText(a[1], text, error)) throw Usage{"type: " + error};
    return {{"cmd", "type"}, {"text", text}};
  }
  if (cmd == "key") {
    // Every name is parsed locally so that a bad one fails before connecting. The names are still
    // sent as written and parsed again by the server.
    if (a.size() < 2) throw Usage{"key needs at least one KEY"};
    for (size_t i = 1; i < a.size(); ++i) {
      std::string error;
      if (!ParseKeyName(a[i], error)) throw Usage{error};
    }
    return {{"cmd", "key"}, {"keys", std::vector<std::string>(a.begin() + 1, a.end())}};
  }
  if (cmd == "floppy") {
    only(2);
    if (a[1] == "off") return {{"cmd", "floppy"}, {"on", false}};
    std::string image = a[1];
    // The server's DecodeRequest refuses any image not starting with '/', so a relative path is
    // resolved here. A missing file fails here with its errno text. realpath given nullptr
    // allocates the result, hence the free.
    if (char* real = realpath(image.c_str(), nullptr)) {
      image = real;
      free(real);
    } else {
      throw Usage{"floppy " + a[1] + ": " + std::strerror(errno)};
    }
    return {{"cmd", "floppy"}, {"image", image}};
  }
  if (cmd == "log") {
    json rq = {{"cmd", "log"}};
    if (a.size() == 3 && a[1] == "--lines") {
      const std::string& n = a[2];
      // At most six digits keeps stoul from overflowing or throwing. Anything else becomes 0,
      // which the range check refuses, so "abc", "+5" and "0" all fail.
      const bool digits = !n.empty() && n.size() <= 6 && n.find_first_not_of("0123456789") == std::string::npos;
      const unsigned long lines = digits ? std::stoul(n) : 0;
      if (lines < 1 || lines > kMaxLogLines)
        throw Usage{"--lines " + n + ": a number from 1 to " + std::to_string(kMaxLogLines)};
      rq["lines"] = lines;
    } else {
      only(1);
    }
    return rq;
  }
  // reboot and subscribe, which the protocol accepts, have no ctl command and end up here.
  throw Usage{"unknown command " + cmd};
}

}  // namespace

// The flow is: build the request from the arguments, connect, send one line, read until the
// answer, print it. Exit codes are kExitUsage for bad arguments, kExitNoServer when connecting or
// sending fails, kExitFailed for an error answer or one not understood, and kExitDone otherwise.
int RunCtl(int argc, const char* const* args, FILE* out, FILE* err) {
  // The help text is shown only when the flag is the sole argument.
  if (argc == 1 && (std::string_view(args[0]) == "--help" || std::string_view(args[0]) == "-h")) {
    std::fputs(kCtlUsage, out);
    return kExitDone;
  }
  if (argc < 2) {
    std::fprintf(err, "remotevarlo ctl: PATH and COMMAND needed (see remotevarlo ctl --help)\n");
    return kExitUsage;
  }
  const std::string path = args[0];
  // a holds the command and its arguments, with PATH removed.
  const std::vector<std::string> a(args + 1, args + argc);
  bool asJson = false;
  json request;
  try {
    request = RequestOf(a, asJson);
  } catch (const Usage& u) {
    std::fprintf(err, "remotevarlo ctl: %s (see remotevarlo ctl --help)\n", u.Why.c_str());
    return kExitUsage;
  }
  ControlConnection connection;
  std::string error;
  if (!connection.Open(path, error)) {
    std::fprintf(err, "remotevarlo ctl: no RemoteVarlo at %s: %s\n", path.c_str(), error.c_str());
    return kExitNoServer;
  }
  // dump() without indentation puts the request on one line, and the newline ends it.
  if (!connection.SendLine(request.dump() + "\n")) {
    std::fprintf(err, "remotevarlo ctl: %s: the connection broke\n", path.c_str());
    return kExitNoServer;
  }
  json answer;
  // Lines with an "event" field are skipped, as are unparsable ones: parsing without exceptions
  // yields a discarded value, which is not an object. The first plain object is the answer.
  for (;;) {
    std::optional<std::string> line = connection.ReadLine();
    if (!line) {
      std::fprintf(err, "remotevarlo ctl: %s: closed without an answer\n", path.c_str());
      return kExitFailed;
    }
    answer = json::parse(*line, nullptr, false);
    if (answer.is_object() && !answer.contains("event")) break;
  }
  // On an error answer the words are printed and, when the answer carries one, the screen's lines
  // too, and the exit is 1.
  if (auto e = answer.find("error"); e != answer.end()) {
    std::fprintf(err, "remotevarlo ctl: %s\n", e->is_string() ? e->get<std::string>().c_str() : "failed");
    if (auto screen = answer.find("screen"); screen != answer.end() && screen->is_array()) {
      std::fprintf(err, "The last screen:\n");
      for (const json& l : *screen)
        if (l.is_string()) std::fprintf(err, "%s\n", l.get<std::string>().c_str());
    }
    return kExitFailed;
  }
  const std::string& cmd = a[0];
  try {
    if (cmd == "status") {
      // Four fields separated by two spaces; a missing field prints as empty. A missing floppy
      // image prints "-", and an image with floppy_on false gets " (off)".
      const std::string floppy = answer.value("floppy", std::string());
      std::fprintf(out, "%s  %s  %s  %s\n", answer.value("state", std::string()).c_str(),
                   answer.value("mode", std::string()).c_str(), answer.value("port", std::string()).c_str(),
                   floppy.empty() ? "-" : (floppy + (answer.value("floppy_on", false) ? "" : " (off)")).c_str());
    } else if (cmd == "screen") {
      // Only these five fields are kept, so "ok" and "id" are dropped from the output.
      if (asJson) {
        json o = {{"lines", answer.at("lines")}, {"attrs", answer.at("attrs")}, {"cursor", answer.at("cursor")},
                  {"mode", answer.at("mode")}, {"state", answer.at("state")}};
        std::fprintf(out, "%s\n", o.dump().c_str());
      } else {
        // at() and get throw json::exception on a missing field or a wrong type; the handler below
        // turns that into exit status 1.
        for (const json& l : answer.at("lines")) std::fprintf(out, "%s\n", l.get<std::string>().c_str());
      }
    } else if (cmd == "log") {
      // fwrite prints each line whole, even one containing NUL bytes, which %s would cut short.
      for (const json& l : answer.at("lines")) {
        const std::string& text = l.get_ref<const std::string&>();
        std::fwrite(text.data(), 1, text.size(), out);
        std::fputc('\n', out);
      }
    } else if (cmd == "wait") {
      // With --gone no line matches, so nothing is printed.
      if (!request.value("gone", false)) std::fprintf(out, "%s\n", answer.value("line", std::string()).c_str());
    }
  } catch (const json::exception&) {
    std::fprintf(err, "remotevarlo ctl: %s: an answer not understood\n", path.c_str());
    return kExitFailed;
  }
  std::fflush(out);
  return kExitDone;
}

}  // namespace varlo::control
