/*
 * Parses and checks a lab file in YAML, collecting every mistake rather than stopping at the
 * first. ParseLabFile loads the text and hands the root to a Checker, which walks the top-level
 * keys and each board and resolves relative paths against the file's directory. The Checker
 * appends "file:line: " messages to the caller's error list. Directories, the token file, floppy
 * images and image directories are checked on disk as they are met, and ports are checked for
 * being shared between boards. When any error was found the result's LabFile is reset to empty, so
 * callers see either a full lab or none.
 */
#include "remote/lab/LabFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "remote/comm/PortName.h"

namespace varlo::lab {

namespace {

// text with its control characters written as \xNN: a mistake stays one
// line, and a value copied into it cannot drive the terminal that shows it.
std::string Printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    // Bytes 0x80 and above pass unchanged, so UTF-8 names stay readable; a tab becomes \x09.
    if (c < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A number of digits with one of the units after it (or none, when "" is
// among them), times the unit's factor; nothing when text is no such number.
std::optional<uint64_t> Amount(const std::string& text, const std::map<std::string, uint64_t>& units) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // At most 15 digits keeps stoull within range, as 10^15 is far below 2^64; the check below then
  // guards the product.
  if (digits == 0 || digits > 15) return std::nullopt;
  // The unit is the whole remainder: "10M" looks up "M", while "10MB" finds nothing. With M at
  // 1024 × 1024, "10M" gives 10 × 1048576 = 10485760.
  const auto unit = units.find(text.substr(digits));
  if (unit == units.end()) return std::nullopt;
  const uint64_t number = std::stoull(text.substr(0, digits));
  if (unit->second > 0 && number > UINT64_MAX / unit->second) return std::nullopt;  // past any limit
  return number * unit->second;
}

// The line of a node, from 1; 0 when the node has no place in the text.
int LineOf(const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  // yaml-cpp counts lines from 0.
  return mark.is_null() ? 0 : mark.line + 1;
}

// Collects mistakes into the caller's errors vector, which must outlive the checker. Each check
// says its mistake and goes on, so one pass reports them all.
class Checker {
 public:
  Checker(std::string fileName, std::string baseDir, std::vector<std::string>& errors)
      : file_(std::move(fileName)), base_(std::move(baseDir)), errors_(errors) {}

  void Error(int line, const std::string& board, const std::string& text) {
    std::string e = file_ + ":" + std::to_string(line > 0 ? line : 1) + ": ";
    if (!board.empty()) e += "board " + board + ": ";
    errors_.push_back(Printable(e + text));
  }

  std::string Resolve(const std::string& path) const {
    // Empty and absolute paths, or any path when there is no base, stay as given. With base
    // /etc/lab, "logs" becomes /etc/lab/logs, and a base ending in '/' gets no second one.
    if (path.empty() || path[0] == '/' || base_.empty()) return path;
    return base_.back() == '/' ? base_ + path : base_ + "/" + path;
  }

  // A value that must be a plain text; empty (with the mistake said) when it is not.
  std::string Text(const YAML::Node& value, int keyLine, const std::string& key, const std::string& board) {
    if (value.IsScalar() && !value.Scalar().empty()) return value.Scalar();
    Error(keyLine, board,
          value.IsNull() || value.IsScalar() ? key + " has no value" : key + " must be a single value");
    return {};
  }

  struct Pair {
    std::string Key;
    int Line;  // the key's
    YAML::Node Value;
  };
  // The pairs of a mapping with their key's text, each key once; unknown
  // and repeated keys are mistakes.
  std::vector<Pair> Pairs(const YAML::Node& map, const std::set<std::string>& known,
                                                         const std::string& board) {
    std::vector<Pair> out;
    std::set<std::string> seen;
    // Only the first of repeated keys is kept; non-scalar, unknown and repeated keys are each
    // reported and skipped.
    for (auto it = map.begin(); it != map.end(); ++it) {
      const YAML::Node key = it->first;
      const int line = LineOf(key);
      if (!key.IsScalar()) {
        Error(line, board, "a key must be a plain name");
        continue;
      }
      const std::string name = key.Scalar();
      if (!known.count(name)) {
        std::string list;
        // The known keys are listed in the set's sorted order.
        for (const std::string& k : known) list += (list.empty() ? "" : ", ") + k;
        Error(line, board, "unknown key " + name + " (known: " + list + ")");
        continue;
      }
      if (!seen.insert(name).second) {
        Error(line, board, name + " is given twice");
        continue;
      }
      out.push_back({name, line, it->second});
    }
    return out;
  }

  // A directory that exists and belongs to this user.
  void OwnDirectory(const std::string& path, int line, const std::string& key, const std::string& board) {
    struct stat st{};
    // stat follows symbolic links, so the directory pointed to is checked; its owner is compared
    // with the effective user.
    if (stat(path.c_str(), &st) != 0)
      return Error(line, board, key + " " + path + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return Error(line, board, key + " " + path + ": not a directory");
    if (st.st_uid != geteuid()) return Error(line, board, key + " " + path + ": the directory belongs to another user");
  }

  // The token file's first line, read when the file is this user's alone;
  // empty (with the mistake said) otherwise.
  std::string TokenFile(const std::string& path, int line, const std::string& key) {
    // O_NONBLOCK keeps open from waiting on a FIFO, and fstat on the open descriptor checks the
    // very file that is read.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
      Error(line, {}, key + " " + path + ": " + std::strerror(errno));
      return {};
    }
    struct stat st{};
    std::string why;
    if (fstat(fd, &st) != 0) {
      why = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
      why = "not a file";
    } else if (st.st_uid != geteuid()) {
      why = "the file belongs to another user; the token must be this user's alone";
    } else if (st.st_mode & 077) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      why = std::string("the file is open to other users (mode ") + mode + "); make it readable by its owner only (chmod 600)";
    }
    std::string first;
    if (why.empty()) {
      char buf[4096];
      // Only the first 4096 bytes are read, in one read, so the token must lie in that first
      // stretch.
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0) why = std::strerror(errno);
      else first.assign(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (why.empty()) {
      // Keeps the text up to the first newline and drops trailing CR, spaces and tabs: "abc \r\n"
      // becomes "abc". A leading space is then caught by the check below.
      first = first.substr(0, first.find('\n'));
      while (!first.empty() && (first.back() == '\r' || first.back() == ' ' || first.back() == '\t')) first.pop_back();
      if (first.empty()) {
        why = "no token on its first line";
      } else {
        for (unsigned char c : first)
          if (c <= 0x20 || c == 0x7F) why = "the token holds a space or a control character";
      }
    }
    if (!why.empty()) {
      Error(line, {}, key + " " + path + ": " + why);
      return {};
    }
    return first;
  }

  // One of the logs' limits, read into limits (which keeps its default
  // when the value is wrong).
  void LogLimit(const std::string& key, const std::string& text, int line, LogLimits& limits) {
    // An empty text means Text has already reported the value.
    if (text.empty()) return;  // said already
    constexpr uint64_t K = 1024, kDay = 24 * 3600;
    if (key == "log-max-size") {
      const auto bytes = Amount(text, {{"", 1}, {"K", K}, {"M", K * K}, {"G", K * K * K}});
      // Zero is allowed; otherwise the size must be from 1K to 1024G. "512" is 512 bytes and
      // refused; "10M" is 10485760 bytes.
      if (!bytes || (*bytes > 0 && *bytes < K) || *bytes > 1024 * K * K * K)
        return Error(line, {},
                     "log-max-size " + text + ": give a size from 1K to 1024G with K, M or G (10M), or 0 for no limit");
      limits.MaxBytes = *bytes;
    } else if (key == "log-max-age") {
      // The unit map has no empty unit, so a bare "0" is taken separately; "12h" is 43200 seconds
      // and "7d" is 604800.
      const auto seconds = text == "0" ? std::optional<uint64_t>(0) : Amount(text, {{"h", 3600}, {"d", kDay}});
      if (!seconds)
        return Error(line, {}, "log-max-age " + text + ": give hours or days (12h, 7d), or 0 for no limit");
      if (seconds && *seconds > 3650 * kDay)
        return Error(line, {}, "log-max-age " + text + ": at most 3650d");
      limits.MaxAgeSeconds = static_cast<int64_t>(*seconds);
    } else {
      // Only a bare number is accepted, from 0 to 1000.
      const auto keep = Amount(text, {{"", 1}});
      if (!keep || *keep > 1000)
        return Error(line, {}, "log-keep " + text + ": give the number of rotated files kept, 0 to 1000");
      limits.Keep = static_cast<int>(*keep);
    }
  }

  // Returns whatever it could read; ParseLabFile empties it when any error was recorded.
  LabFile Check(const YAML::Node& root) {
    LabFile lab;
    if (!root.IsMap()) {
      Error(LineOf(root), {}, root.IsNull() ? "the file is empty: log-dir, control-dir and boards are needed"
                                             : "the file must be a mapping of log-dir, control-dir and boards");
      return lab;
    }
    bool haveBoards = false;
    YAML::Node boards;
    int boardsLine = 0;
    for (auto& [key, line, value] : Pairs(root, {"log-dir", "control-dir", "metrics-token-file", "boards", "log-max-size",
                                                  "log-max-age", "log-keep"}, {})) {
      // boards is only noted here and read after the top-level keys, so directory and token
      // mistakes come first.
      if (key == "boards") {
        haveBoards = true;
        boards = value;
        boardsLine = line;
        continue;
      }
      if (key == "metrics-token-file") {
        lab.MetricsTokenFile = Resolve(Text(value, line, key, {}));
        // The token is read only when a path was given.
        if (!lab.MetricsTokenFile.empty()) lab.MetricsToken = TokenFile(lab.MetricsTokenFile, line, key);
        continue;
      }
      // Every "log-" key except log-dir is a rotation limit; Pairs has already limited the keys to
      // the known set.
      if (key.rfind("log-", 0) == 0 && key != "log-dir") {
        LogLimit(key, Text(value, line, key, {}), line, lab.Log);
        continue;
      }
      std::string dir = Resolve(Text(value, line, key, {}));
      if (dir.empty()) continue;
      // The directory is stored even when OwnDirectory reports a mistake; that error empties the
      // result anyway.
      OwnDirectory(dir, line, key, {});
      (key == "log-dir" ? lab.LogDir : lab.ControlDir) = dir;
    }
    for (const char* key : {"log-dir", "control-dir"}) {
      bool given = false;
      for (auto it = root.begin(); it != root.end(); ++it)
        if (it->first.IsScalar() && it->first.Scalar() == key) given = true;
      if (!given) Error(1, {}, std::string(key) + " is missing");
    }
    if (!haveBoards) {
      Error(1, {}, "boards is missing");
      return lab;
    }
    // A boards key with no value is a lab with zero boards and is accepted.
    if (boards.IsNull()) return lab;  // a lab with no board (yet)
    if (!boards.IsSequence()) {
      Error(boardsLine, {}, "boards must be a list, each board beginning with \"- name:\"");
      return lab;
    }
    // Keyed by the device's resolved path or the network address as written, to find two boards on
    // one port.
    std::map<std::string, std::string> ports;  // the port's device or address -> the board
    std::set<std::string> names;
    int index = 0;
    for (const YAML::Node& b : boards) {
      ++index;
      const int line = LineOf(b);
      if (!b.IsMap()) {
        Error(line, "#" + std::to_string(index), "a board must be a mapping of name, port, floppy and images");
        continue;
      }
      BoardEntry entry;
      entry.Line = line;
      // The name first, so that every other mistake can say which board.
      std::string label = "#" + std::to_string(index);
      // A name that fails GoodBoardName is not used as the label, so the third board, for
      // instance, stays "#3" until a good name is found.
      for (auto it = b.begin(); it != b.end(); ++it)
        if (it->first.IsScalar() && it->first.Scalar() == "name" && it->second.IsScalar() &&
            GoodBoardName(it->second.Scalar()))
          label = it->second.Scalar();
      bool havePort = false, haveName = false;
      for (auto& [key, keyLine, value] : Pairs(b, {"name", "port", "floppy", "images"}, label)) {
        const std::string text = Text(value, keyLine, key, label);
        if (key == "name") haveName = true;
        if (key == "port") havePort = true;
        // haveName and havePort are set before the empty check, so a key with no value is not
        // reported missing as well.
        if (text.empty()) continue;
        if (key == "name") {
          if (!GoodBoardName(text)) {
            Error(keyLine, label, "bad name " + text + ": only letters, digits, '-' and '_', at most 64");
          } else if (!names.insert(text).second) {
            Error(keyLine, label, "the name " + text + " is given to another board");
          }
          entry.Name = text;
        } else if (key == "port") {
          PortAddress address;
          std::string why;
          if (!ParsePortName(text, address, why)) {
            Error(keyLine, label, why);  // the reason names the port
          } else {
            std::string same = text;
            // Device names go through DevicePath and, when the path exists, realpath, so two
            // spellings of one device collide; network addresses are compared as written.
            if (!address.Network()) {
              same = DevicePath(text);
              char real[PATH_MAX];
              if (realpath(same.c_str(), real)) same = real;
            }
            auto [at, fresh] = ports.emplace(same, label);
            if (!fresh) Error(keyLine, label, "port " + text + " is the port of board " + at->second + " too");
          }
          entry.Port = text;
        } else if (key == "floppy") {
          entry.Floppy = Resolve(text);
          struct stat st{};
          // stat follows links; only a regular file is accepted as a floppy image.
          if (stat(entry.Floppy.c_str(), &st) != 0)
            Error(keyLine, label, "floppy " + entry.Floppy + ": " + std::strerror(errno));
          else if (!S_ISREG(st.st_mode))
            Error(keyLine, label, "floppy " + entry.Floppy + ": not an image file");
        } else {
          entry.Images = Resolve(text);
          struct stat st{};
          if (stat(entry.Images.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            Error(keyLine, label, "images " + entry.Images + ": not a directory");
        }
      }
      // Entries are kept even with mistakes, so the boards after them still get their checks.
      if (!haveName) Error(line, label, "name is missing");
      if (!havePort) Error(line, label, "port is missing");
      lab.Boards.push_back(std::move(entry));
    }
    return lab;
  }

 private:
  std::string file_;
  std::string base_;
  std::vector<std::string>& errors_;
};

}  // namespace

// Accepts 1 to 64 ASCII letters, digits, '-' and '_'.
bool GoodBoardName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

LabFileResult ParseLabFile(const std::string& text, const std::string& fileName, const std::string& baseDir) {
  LabFileResult out;
  YAML::Node root;
  try {
    // A syntax error stops the parse at once with its place; nothing is checked.
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    out.Errors.push_back(Printable(fileName + ":" + std::to_string(e.mark.is_null() ? 1 : e.mark.line + 1) + ": " + e.msg));
    return out;
  }
  try {
    Checker checker(fileName, baseDir, out.Errors);
    out.Lab = checker.Check(root);
  } catch (const YAML::Exception& e) {  // a node of an unexpected kind the checks missed
    out.Errors.push_back(Printable(fileName + ":" + std::to_string(e.mark.is_null() ? 1 : e.mark.line + 1) + ": " + e.msg));
  }
  // Any error empties Lab, so a caller never serves part of a file.
  if (!out.Ok()) out.Lab = {};
  return out;
}

LabFileResult ReadLabFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    LabFileResult out;
    out.Errors.push_back(path + ": " + std::strerror(errno));
    return out;
  }
  std::stringstream text;
  text << in.rdbuf();
  const size_t slash = path.rfind('/');
  // The base for relative paths: "lab.yaml" gives ".", "/lab.yaml" gives "/", and
  // "/etc/varlo/lab.yaml" gives "/etc/varlo".
  std::string base = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  return ParseLabFile(text.str(), path, base);
}

}  // namespace varlo::lab
