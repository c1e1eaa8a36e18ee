// The console as text, for --screen-dump: 25 lines of 80 characters (code
// page 437 as UTF-8, code 0 as a space), 25 lines of 160 upper-case
// hexadecimal digits (the attribute of each cell), and "cursor X Y".
#pragma once

#include <cstdint>
#include <string>

namespace varlo::session {

// cells: the 2000 visible cells, character and attribute byte each.
std::string FormatScreenDump(const uint8_t* cells, int32_t curX, int32_t curY);

// Writes the dump under a temporary name beside path and renames it over
// path, so a reader never sees half a file. 0 or errno.
int WriteScreenDump(const std::string& path, const uint8_t* cells, int32_t curX, int32_t curY);

}  // namespace varlo::session
