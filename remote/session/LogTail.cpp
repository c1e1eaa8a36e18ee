#include "remote/session/LogTail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

namespace varlo::session {

namespace {

constexpr size_t kBlock = 64 * 1024;
// Most bytes one call reads over all the files (lines of a megabyte each
// would otherwise make a few thousand lines read a gigabyte).
constexpr size_t kMaxRead = 16 * 1024 * 1024;
// Rotated files looked at at most.
constexpr int kMaxRotated = 1000;

// A line as it is given: no carriage return of a raw log, no broken UTF-8
// sequence at the front of a line cut to its end.
std::string Given(std::string line, bool cut) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kMaxLogTailLineBytes) {
    line.erase(0, line.size() - kMaxLogTailLineBytes);
    cut = true;
  }
  if (cut) {
    size_t skip = 0;
    while (skip < line.size() && (static_cast<unsigned char>(line[skip]) & 0xC0) == 0x80) ++skip;
    line.erase(0, skip);
  }
  return line;
}

// Up to `want` lines from the end of the file, newest first, appended to
// out. `unfinished`: the text after the last line feed is a line too.
void TailOf(int fd, size_t want, bool unfinished, size_t& budget, std::vector<std::string>& out) {
  struct stat st{};
  if (fstat(fd, &st) != 0 || st.st_size <= 0) return;
  off_t at = st.st_size;
  std::string carry;   // the end of a line whose beginning lies further back
  bool cut = false;    // carry lost its beginning
  bool last = true;    // the next line found is the text after the last line feed
  size_t found = 0;
  const auto give = [&](std::string line) {
    const bool wasLast = std::exchange(last, false);
    if (wasLast && (line.empty() || !unfinished)) return;
    out.push_back(Given(std::move(line), std::exchange(cut, false)));
    ++found;
  };
  std::string block;
  while (at > 0 && found < want && budget > 0) {
    const size_t n = static_cast<size_t>(std::min<off_t>({at, static_cast<off_t>(kBlock), static_cast<off_t>(budget)}));
    at -= static_cast<off_t>(n);
    budget -= n;
    block.resize(n);
    for (size_t got = 0; got < n;) {
      const ssize_t r = pread(fd, block.data() + got, n - got, at + static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return;  // shortened while read: what was found stands
      got += static_cast<size_t>(r);
    }
    size_t end = n;
    for (size_t i = n; i-- > 0 && found < want;) {
      if (block[i] != '\n') continue;
      // A line cut to its end keeps nothing of its beginning.
      give(cut ? std::move(carry) : block.substr(i + 1, end - i - 1) + carry);
      carry.clear();
      end = i;
    }
    if (found >= want) return;
    if (cut) continue;
    carry.insert(0, block, 0, end);
    if (carry.size() > kMaxLogTailLineBytes) {
      carry.erase(0, carry.size() - kMaxLogTailLineBytes);
      cut = true;
    }
  }
  if (at == 0 && found < want) give(std::move(carry));  // the file's first line
}

}  // namespace

std::vector<std::string> LastLogLines(const std::string& logPath, size_t count) {
  count = std::min(count, kMaxLogTailLines);
  std::vector<std::string> newestFirst;
  // A rotation between opening one file and the next would show a file
  // twice: the reading begins again then.
  for (int attempt = 0; attempt < 3; ++attempt) {
    newestFirst.clear();
    std::set<std::pair<dev_t, ino_t>> seen;
    size_t budget = kMaxRead;
    bool again = false;
    for (int i = 0; i <= kMaxRotated && newestFirst.size() < count && budget > 0; ++i) {
      const std::string name = i == 0 ? logPath : logPath + "." + std::to_string(i);
      const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
      if (fd < 0) {
        if (i == 0 && errno == ENOENT) continue;  // between a rotation and the next line
        break;
      }
      struct stat st{};
      if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        break;
      }
      if (!seen.insert({st.st_dev, st.st_ino}).second) {
        close(fd);
        again = true;
        break;
      }
      TailOf(fd, count - newestFirst.size(), i > 0, budget, newestFirst);
      close(fd);
    }
    if (!again) break;
  }
  std::reverse(newestFirst.begin(), newestFirst.end());
  return newestFirst;
}

}  // namespace varlo::session
