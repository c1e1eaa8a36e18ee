#include "remote/session/TeletypeLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "common/Cp437.h"

namespace varlo::session {

TeletypeLog::~TeletypeLog() { Close(); }

int TeletypeLog::Open(const std::string& path, bool stamps) {
  Close();
  failed_ = 0;
  stamps_ = stamps;
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  return fd_ < 0 ? errno : 0;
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

int TeletypeLog::Flush() {
  if (fd_ < 0 || pending_.empty()) return 0;
  size_t done = 0;
  while (done < pending_.size()) {
    const ssize_t n = ::write(fd_, pending_.data() + done, pending_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = n < 0 ? errno : EIO;
      ::close(fd_);
      fd_ = -1;
      pending_.clear();
      lineOpen_ = false;
      lineStart_ = 0;
      return failed_;
    }
    done += static_cast<size_t>(n);
  }
  pending_.clear();
  lineStart_ = 0;
  return 0;
}

}  // namespace varlo::session
