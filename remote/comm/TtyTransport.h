// A local serial device (UART, USB adapter, pseudo-terminal) as a transport:
// opened exclusively in raw mode without waiting, set through termios2 and
// the modem-control ioctls.
#pragma once

#include <atomic>
#include <string>

#include "Transport.h"

namespace varlo::serial {

class TtyTransport : public Transport {
 public:
  explicit TtyTransport(std::string path) : path_(std::move(path)) {}
  ~TtyTransport() override { Close(); }
  TtyTransport(const TtyTransport&) = delete;
  TtyTransport& operator=(const TtyTransport&) = delete;

  OpenStatus Open() override;
  void Close() override;
  int EventDescriptor() const override { return fd_; }
  ssize_t ReadSome(void* buffer, size_t count) override;
  ssize_t WriteSome(const void* buffer, size_t count) override;
  int Wait(short events, int timeoutMs) override;
  int InQueue() override;
  int OutQueue() override;
  void Flush(bool input, bool output) override;
  int ApplyLine(const LineSettings& settings) override;
  int SetModemLine(int line, bool on) override;
  int ModemLines(int& lines) override;
  int SetBreak(bool on) override;
  int SuspendOutput(bool suspend) override;
  bool LineErrors(ErrorCounts& counts) override;
  bool HungUp() override;

 private:
  std::string path_;
  std::atomic<int> fd_{-1};
};

}  // namespace varlo::serial
