// The log of the board's teletype output (int 10h, AH 0Eh): every character
// appended to a file as UTF-8 text (code page 437 decoded), each line stamped
// with the local time when it began, or without stamps.
//
// A line ends at LF. CR is dropped (CR LF ends one line, a bare CR does not
// start another), the bell is dropped, a backspace takes back the last
// character not yet written. The text of an unfinished line is written by
// Flush, so a prompt shows in the file before its line ends.
//
// The OS console's log takes whole lines, its escape sequences removed, or
// its bytes as they came.
//
// A log may be rotated (LogRotation): when the next line would take the
// file past its size, or the file is older than its age, NAME becomes
// NAME.1, NAME.1 becomes NAME.2 and so on, the one past Keep goes, and the
// line goes to a fresh NAME. Only ever between two lines: a line is never
// split across two files (a line longer than the limit fills a file alone,
// the rest of a line begun stays with its beginning). A rotation that fails
// (a read-only directory, a directory in the way) leaves the text going to
// the current file; it is tried again a minute later, and said once
// (TakeRotateFailure) until one succeeds.
//
// Plain C++; used on the connection thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace varlo::session {

// When a log is rotated; none of it by default.
struct LogRotation {
  std::uint64_t MaxBytes = 0;      // the next line would take the file past this; 0: no limit
  std::chrono::seconds MaxAge{0};  // the file's first line is this old; 0: no limit
  int Keep = 5;                    // rotated files kept (NAME.1 .. NAME.Keep); 0: the file begins afresh
  bool On() const { return MaxBytes > 0 || MaxAge.count() > 0; }
  bool operator==(const LogRotation&) const = default;
};

class TeletypeLog {
 public:
  using Clock = std::chrono::system_clock;

  TeletypeLog() = default;
  ~TeletypeLog();
  TeletypeLog(const TeletypeLog&) = delete;
  TeletypeLog& operator=(const TeletypeLog&) = delete;

  // Opens path for appending (made when missing). Returns 0 or the errno of
  // the failure; a failed log stays closed. A stamped log whose last line
  // was left unfinished (a prompt when the last connection ended) begins on
  // a line of its own.
  int Open(const std::string& path, bool stamps, LogRotation rotation = {});
  // Writes what is pending and closes the file.
  void Close();
  bool IsOpen() const { return fd_ >= 0; }

  // One character of teletype output, at the given time.
  void Put(std::uint8_t ch, Clock::time_point now = Clock::now());
  // A whole line of text (UTF-8, no line end), stamped with the given time;
  // an unfinished teletype line ends first.
  void PutLine(std::string_view utf8, Clock::time_point now = Clock::now());
  // Bytes written as they are (a raw log's terminal output).
  void PutRaw(std::span<const std::uint8_t> bytes);
  // Writes the pending text, rotating the file first where it is due at
  // `now`. Returns 0 or the errno of a failed write; after a failure the log
  // closes itself (the rest of the text is lost). A rotated log stays open
  // on a full disk: the text is lost, the failure given once until a write
  // succeeds, and the next text goes in once there is room.
  int Flush(Clock::time_point now = Clock::now());
  // The errno of the last failed write since Open; 0 if none.
  int Failed() const { return failed_; }
  // The errno of a failed rotation, once: 0 afterwards until a rotation has
  // succeeded and another fails.
  int TakeRotateFailure() { return std::exchange(rotateFailed_, 0); }

  // "YYYY-MM-DD HH:MM:SS.mmm " in local time.
  static std::string Stamp(Clock::time_point t);

 private:
  bool RotationDue(std::uint64_t size, size_t next, Clock::time_point now) const;
  void Rotate(Clock::time_point now);
  // 0, the errno of a failure to give, or -1 for a full disk already given.
  int Write(size_t from, size_t to, Clock::time_point now);

  int fd_ = -1;
  std::string path_;
  bool stamps_ = true;
  int failed_ = 0;
  LogRotation rotation_;
  std::uint64_t size_ = 0;                      // of the file being written
  bool atLineEnd_ = true;                       // the file is empty or ends with a line feed
  std::optional<Clock::time_point> began_;      // the file's first line; none while it is empty
  Clock::time_point retryAt_{};                 // a failed rotation is not tried again before this
  int rotateFailed_ = 0;                        // not yet taken
  bool rotateSaid_ = false;                     // a failure was given since the last rotation
  bool full_ = false;                           // a rotated log's last write found the disk full
  bool lineOpen_ = false;  // a line has begun (its stamp is taken)
  std::string pending_;    // written by the next Flush
  size_t lineStart_ = 0;   // where the current line's text begins in pending_
};

}  // namespace varlo::session
