#include "remote/session/TeletypeLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "common/Cp437.h"

namespace varlo::session {

TeletypeLog::~TeletypeLog() { Close(); }

namespace {

// A failed rotation is tried again after this.
constexpr auto kRotateRetry = std::chrono::minutes(1);
// Rotated files past Keep (left by a larger Keep before) removed at most.
constexpr int kMaxStale = 1000;

TeletypeLog::Clock::time_point TimeOf(const statx_timestamp& t) {
  return TeletypeLog::Clock::from_time_t(static_cast<std::time_t>(t.tv_sec)) +
         std::chrono::duration_cast<TeletypeLog::Clock::duration>(std::chrono::nanoseconds(t.tv_nsec));
}

}  // namespace

int TeletypeLog::Open(const std::string& path, bool stamps, LogRotation rotation) {
  Close();
  failed_ = 0;
  stamps_ = stamps;
  path_ = path;
  rotation_ = rotation;
  size_ = 0;
  atLineEnd_ = true;
  began_.reset();
  retryAt_ = {};
  rotateFailed_ = 0;
  rotateSaid_ = false;
  full_ = false;
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd_ < 0) return errno;
  struct stat st{};
  if (fstat(fd_, &st) == 0 && st.st_size > 0) {
    size_ = static_cast<std::uint64_t>(st.st_size);
    // The file began no later than its last change, and its birth where the
    // file system keeps one.
    Clock::time_point began = Clock::from_time_t(st.st_mtim.tv_sec) +
                              std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    struct statx sx{};
    if (statx(fd_, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME) &&
        TimeOf(sx.stx_btime) < began)
      began = TimeOf(sx.stx_btime);
    began_ = began;
    char last = '\n';
    if (const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); in >= 0) {
      if (::pread(in, &last, 1, static_cast<off_t>(size_ - 1)) != 1) last = '\n';
      ::close(in);
    }
    if (last != '\n') {
      atLineEnd_ = false;
      if (stamps_) {
        pending_ = "\n";
        lineStart_ = pending_.size();
      }
    }
  }
  return 0;
}

void TeletypeLog::Close() {
  if (fd_ < 0) return;
  Flush();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  pending_.clear();
  lineOpen_ = false;
  lineStart_ = 0;
}

std::string TeletypeLog::Stamp(Clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  std::tm local{};
  localtime_r(&secs, &local);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d ", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>((ms % 1000 + 1000) % 1000));
  return text;
}

void TeletypeLog::Put(std::uint8_t ch, Clock::time_point now) {
  if (fd_ < 0) return;
  switch (ch) {
    case 0x07:  // bell
    case 0x0D:  // carriage return: the line goes on to its LF
      return;
    case 0x08:  // backspace: the last character of the line, while it is still here
      if (pending_.size() > lineStart_) {
        size_t i = pending_.size() - 1;
        while (i > lineStart_ && (static_cast<unsigned char>(pending_[i]) & 0xC0) == 0x80) --i;
        pending_.erase(i);
      }
      return;
    default:
      break;
  }
  if (!lineOpen_) {
    lineOpen_ = true;
    if (stamps_) pending_ += Stamp(now);
    lineStart_ = pending_.size();
  }
  if (ch == 0x0A) {
    pending_ += '\n';
    lineOpen_ = false;
    lineStart_ = pending_.size();
  } else if (ch == 0x09) {
    pending_ += '\t';
  } else {
    common::AppendUtf8(pending_, common::Cp437ToUnicode(ch));
  }
}

void TeletypeLog::PutLine(std::string_view utf8, Clock::time_point now) {
  if (fd_ < 0) return;
  if (lineOpen_) pending_ += '\n';
  if (stamps_) pending_ += Stamp(now);
  pending_ += utf8;
  pending_ += '\n';
  lineOpen_ = false;
  lineStart_ = pending_.size();
}

void TeletypeLog::PutRaw(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0 || bytes.empty()) return;
  pending_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // A backspace of the board's teletype takes back nothing written here.
  lineOpen_ = bytes.back() != '\n';
  lineStart_ = pending_.size();
}

int TeletypeLog::Flush(Clock::time_point now) {
  if (fd_ < 0 || pending_.empty()) return 0;
  size_t done = 0;
  while (done < pending_.size()) {
    // As many lines as go into the file before it is due for rotation.
    size_t end = done;
    std::uint64_t size = size_;
    bool lineEnd = atLineEnd_;
    bool due = false;
    while (end < pending_.size()) {
      const size_t nl = pending_.find('\n', end);
      const size_t next = nl == std::string::npos ? pending_.size() : nl + 1;
      if (lineEnd && RotationDue(size, next - end, now)) {
        due = true;
        break;
      }
      size += next - end;
      lineEnd = nl != std::string::npos;
      end = next;
    }
    if (end > done) {
      if (int err = Write(done, end, now)) return err < 0 ? 0 : err;
      done = end;
    }
    if (due) Rotate(now);
  }
  pending_.clear();
  lineStart_ = 0;
  return 0;
}

// Whether the file, `size` bytes long, is to be rotated before a line of
// `next` bytes begins in it.
bool TeletypeLog::RotationDue(std::uint64_t size, size_t next, Clock::time_point now) const {
  if (size == 0 || !rotation_.On() || now < retryAt_) return false;
  if (rotation_.MaxBytes > 0 && size + next > rotation_.MaxBytes) return true;
  return rotation_.MaxAge.count() > 0 && began_ && now - *began_ >= rotation_.MaxAge;
}

int TeletypeLog::Write(size_t from, size_t to, Clock::time_point now) {
  while (from < to) {
    const ssize_t n = ::write(fd_, pending_.data() + from, to - from);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      pending_.clear();
      lineOpen_ = false;
      lineStart_ = 0;
      if (rotation_.On() && (err == ENOSPC || err == EDQUOT)) {
        // A log kept always outlives a full disk: this text is lost, the
        // next goes in once there is room, on a line of its own. Said once
        // until a write succeeds again.
        if (stamps_ && !atLineEnd_) {
          pending_ = "\n";
          lineStart_ = pending_.size();
        }
        if (full_) return -1;
        full_ = true;
        return failed_ = err;
      }
      failed_ = err;
      ::close(fd_);
      fd_ = -1;
      return failed_;
    }
    full_ = false;
    if (size_ == 0) began_ = now;
    size_ += static_cast<std::uint64_t>(n);
    from += static_cast<size_t>(n);
    atLineEnd_ = pending_[from - 1] == '\n';
  }
  return 0;
}

// The file moves to NAME.1 (the older ones up by one, the one past Keep
// dropped) and a fresh NAME takes the next lines; with Keep 0 the file
// begins afresh. The current file stays open until its successor is, so a
// failure anywhere leaves the text going where it went.
void TeletypeLog::Rotate(Clock::time_point now) {
  const auto name = [&](int i) { return i == 0 ? path_ : path_ + "." + std::to_string(i); };
  int err = 0;
  int fresh = -1;
  if (rotation_.Keep <= 0) {
    if (::ftruncate(fd_, 0) != 0) err = errno;
  } else {
    for (int i = rotation_.Keep - 1; i >= 1 && !err; --i)
      if (::rename(name(i).c_str(), name(i + 1).c_str()) != 0 && errno != ENOENT) err = errno;
    if (!err && ::rename(path_.c_str(), name(1).c_str()) != 0) err = errno;
    if (!err) {
      fresh = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644);
      if (fresh < 0) {
        err = errno;
        ::rename(name(1).c_str(), path_.c_str());  // back where it was, to be written on
      }
    }
  }
  if (err) {
    if (!rotateSaid_) rotateFailed_ = err;
    rotateSaid_ = true;
    retryAt_ = now + kRotateRetry;
    return;
  }
  if (fresh >= 0) {
    ::close(fd_);
    fd_ = fresh;
  }
  // Rotated files a larger Keep left behind go too.
  for (int i = rotation_.Keep + 1; i <= rotation_.Keep + kMaxStale; ++i)
    if (::unlink(name(std::max(i, 1)).c_str()) != 0) break;
  size_ = 0;
  began_.reset();
  atLineEnd_ = true;
  rotateSaid_ = false;
}

}  // namespace varlo::session
