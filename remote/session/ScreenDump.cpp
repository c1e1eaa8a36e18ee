/*
 * Turns the 80x25 cell array into the dump text: a character section, an attribute section and a
 * cursor line. That text is written out in full under a temporary name, which is then renamed over
 * the target.
 */
#include "remote/session/ScreenDump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "remote/video/Console.h"
#include "common/Cp437.h"

namespace varlo::session {

std::string FormatScreenDump(const uint8_t* cells, int32_t curX, int32_t curY) {
  using video::ScreenCols;
  using video::ScreenRows;
  std::string out;
  // The reserve allows three UTF-8 bytes per character plus a newline per row, two hex digits per
  // attribute plus a newline, and 32 bytes for the cursor line.
  out.reserve(ScreenRows * (ScreenCols * 3 + 1) + ScreenRows * (ScreenCols * 2 + 1) + 32);
  for (int row = 0; row < ScreenRows; ++row) {
    for (int col = 0; col < ScreenCols; ++col) {
      // Cells alternate character and attribute, so row 1, column 0 has its character at index
      // 160.
      const uint8_t ch = cells[(row * ScreenCols + col) * 2];
      common::AppendUtf8(out, ch == 0 ? U' ' : common::Cp437ToUnicode(ch));
    }
    out += '\n';
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int row = 0; row < ScreenRows; ++row) {
    for (int col = 0; col < ScreenCols; ++col) {
      const uint8_t attr = cells[(row * ScreenCols + col) * 2 + 1];
      // The high nibble comes first: attribute 0x1F gives "1F".
      out += kHex[attr >> 4];
      out += kHex[attr & 0x0F];
    }
    out += '\n';
  }
  out += "cursor " + std::to_string(curX) + " " + std::to_string(curY) + "\n";
  return out;
}

int WriteScreenDump(const std::string& path, const uint8_t* cells, int32_t curX, int32_t curY) {
  const std::string text = FormatScreenDump(cells, curX, curY);
  // mkstemp rewrites the six X's in place, so the name needs a writable, NUL-terminated buffer.
  std::vector<char> temp(path.begin(), path.end());
  const std::string suffix = ".XXXXXX";
  temp.insert(temp.end(), suffix.begin(), suffix.end());
  temp.push_back('\0');
  int fd = mkstemp(temp.data());
  if (fd < 0) return errno;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns zero is reported as EIO, so the loop cannot spin.
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      close(fd);
      unlink(temp.data());
      return err;
    }
    done += static_cast<size_t>(n);
  }
  // mkstemp creates the file as 0600.
  fchmod(fd, 0644);  // as a file made by the user, not a private temporary
  if (close(fd) != 0 || rename(temp.data(), path.c_str()) != 0) {
    // errno is saved before unlink can overwrite it. After a failed rename the temporary file is
    // removed.
    int err = errno;
    unlink(temp.data());
    return err;
  }
  return 0;
}

}  // namespace varlo::session
