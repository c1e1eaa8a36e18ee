// The lab file: the boards one `remotevarlo --lab` process serves, in YAML.
//
//   log-dir: /var/log/remotevarlo     # NAME.log for each board, always kept
//   log-max-size: 10M                 # optional: rotated before it grows past this (K, M, G; 0: no limit)
//   log-max-age: 7d                   # optional: rotated at its first line after this (h, d; 0: no limit)
//   log-keep: 5                       # optional: rotated files kept, NAME.log.1 .. NAME.log.5
//   control-dir: /run/remotevarlo     # NAME.sock for each board
//   metrics-token-file: /etc/remotevarlo/metrics.token  # optional: a token for /metrics alone
//   boards:
//     - name: rack1-a                 # letters, digits, '-' and '_'
//       port: /dev/ttyUSB0            # any port name (remote/comm/PortName.h)
//       floppy: /srv/images/boot.img  # optional
//       images: /srv/images           # optional: the images the board's page may choose
//
// The whole file is checked before anything is served, and every mistake is
// reported, each with the file, its line and the board it belongs to.
// Relative paths are taken from the file's own directory. The metrics token
// is kept in a file of its own, as Prometheus keeps its bearer_token_file,
// so that the lab file holds no secret: the token is that file's first line,
// and the file must belong to this user and be closed to all others.
// Plain C++.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varlo::lab {

struct BoardEntry {
  std::string Name;
  std::string Port;
  std::string Floppy;  // empty: no floppy served
  std::string Images;  // empty: none to choose from
  int Line = 0;        // where the board begins in the file (from 1)
  // Whether two entries serve the board alike (the line aside).
  bool SameAs(const BoardEntry& o) const {
    return Name == o.Name && Port == o.Port && Floppy == o.Floppy && Images == o.Images;
  }
};

// When the boards' logs are rotated; the defaults when the file says nothing.
struct LogLimits {
  uint64_t MaxBytes = 10 * 1024 * 1024;  // 0: no limit by size
  int64_t MaxAgeSeconds = 7 * 24 * 3600;  // 0: no limit by age
  int Keep = 5;                            // rotated files kept
  bool operator==(const LogLimits&) const = default;
};

struct LabFile {
  std::string LogDir;
  LogLimits Log;
  std::string ControlDir;
  std::string MetricsTokenFile;  // empty: none given
  std::string MetricsToken;      // read from it at the check; empty without one
  std::vector<BoardEntry> Boards;
};

struct LabFileResult {
  LabFile Lab;
  // One line each: "FILE:LINE: board NAME: what is wrong" (no board for the
  // file's own keys). Empty when the file is good.
  std::vector<std::string> Errors;
  bool Ok() const { return Errors.empty(); }
};

// Checks text as the lab file fileName; relative paths are taken from baseDir.
LabFileResult ParseLabFile(const std::string& text, const std::string& fileName, const std::string& baseDir);
// Reads and checks the file at path.
LabFileResult ReadLabFile(const std::string& path);

// Whether name may name a board (and so a log and a socket file).
bool GoodBoardName(const std::string& name);

}  // namespace varlo::lab
