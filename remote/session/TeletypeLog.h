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
// Plain C++; used on the connection thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace varlo::session {

class TeletypeLog {
 public:
  using Clock = std::chrono::system_clock;

  TeletypeLog() = default;
  ~TeletypeLog();
  TeletypeLog(const TeletypeLog&) = delete;
  TeletypeLog& operator=(const TeletypeLog&) = delete;

  // Opens path for appending (made when missing). Returns 0 or the errno of
  // the failure; a failed log stays closed.
  int Open(const std::string& path, bool stamps);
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
  // Writes the pending text. Returns 0 or the errno of a failed write; after
  // a failure the log closes itself (the rest of the text is lost).
  int Flush();
  // The errno of the last failed write since Open; 0 if none.
  int Failed() const { return failed_; }

  // "YYYY-MM-DD HH:MM:SS.mmm " in local time.
  static std::string Stamp(Clock::time_point t);

 private:
  int fd_ = -1;
  bool stamps_ = true;
  int failed_ = 0;
  bool lineOpen_ = false;  // a line has begun (its stamp is taken)
  std::string pending_;    // written by the next Flush
  size_t lineStart_ = 0;   // where the current line's text begins in pending_
};

}  // namespace varlo::session
