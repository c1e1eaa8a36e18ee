// The last lines of a console log (TeletypeLog), for a reader who asks for
// them: ctl, attach, a console page.
//
// The log is read from its end, block by block, so a log of a gigabyte
// costs what the lines asked for cost. Where the current file has fewer
// lines than asked, its rotated files (NAME.1, NAME.2, ...) give the rest.
// Plain C++; safe from any thread (it only reads the files).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace varlo::session {

// Most lines one call gives.
inline constexpr size_t kMaxLogTailLines = 10000;
// A longer line is given as its last this many bytes.
inline constexpr size_t kMaxLogTailLineBytes = 16 * 1024;

// The last `count` lines (at most kMaxLogTailLines) of the log at logPath
// and of its rotated files, oldest first and newest last, without their
// line feeds. The current file's unfinished last line (a prompt still being
// written) is not among them. A log that cannot be read gives none.
std::vector<std::string> LastLogLines(const std::string& logPath, size_t count);

}  // namespace varlo::session
