// Who else has a serial device open. A terminal program that opened the
// port without taking its UUCP lock (or a getty) would read the board's
// answers before we do; such a holder is found by its descriptors, as fuser
// finds it.
#pragma once

#include <optional>
#include <string>

namespace varlo::serial {

// A pseudo-terminal's slave side (/dev/pts/N), links followed.
bool IsPseudoTerminal(const std::string& path);

// The pid of another process with the device at path open, from proc's
// PID/fd links; only the processes whose descriptors this user may read.
// The same character device under another node counts as the same.
std::optional<int> OtherOpener(const std::string& path, const std::string& proc = "/proc");

}  // namespace varlo::serial
