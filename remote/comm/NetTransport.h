// A serial port on a network server as a transport: tcp://HOST:PORT is a raw
// TCP stream of the port's bytes (ser2net's tcp accepter); rfc2217://HOST:PORT
// is telnet with the COM-PORT option, through which the line settings and the
// modem-control lines of the server's port are set.
//
// Received bytes are taken from the socket whenever the port is looked at
// (reads, queue counts, waits), decoded into an input queue of our own; the
// event descriptor is readable while that queue or the socket holds bytes.
// Any thread may use the port; two locks keep the decoding and the sending in
// order (decoding may send answers, never the other way round).
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "Telnet.h"
#include "Transport.h"

namespace varlo::serial {

class NetTransport : public Transport {
 public:
  enum class Kind { Raw, Rfc2217 };
  struct Address {
    Kind kind = Kind::Raw;
    std::string host;
    std::string port;
  };
  // The parts of tcp://HOST:PORT or rfc2217://HOST:PORT (HOST may be an IPv6
  // address in brackets); false for anything else.
  static bool Parse(const std::string& name, Address& address);

  NetTransport(std::string name, const NetTimeouts& timeouts) : name_(std::move(name)), timeouts_(timeouts) {}
  ~NetTransport() override { Close(); }
  NetTransport(const NetTransport&) = delete;
  NetTransport& operator=(const NetTransport&) = delete;

  OpenStatus Open() override;
  void Close() override;
  int EventDescriptor() const override { return epoll_; }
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

  // The server's last answer to a COM-PORT command (empty when none came).
  telnet::Bytes ServerAnswer(uint8_t command);

 private:
  static constexpr size_t kInputLimit = 65536;  // beyond it, bytes wait in the socket
  static constexpr size_t kWriteChunk = 2048;

  OpenStatus Connect(const Address& address);
  OpenStatus Negotiate();
  // Both with rxLock_ held.
  void Pump();
  void UpdateReady();
  // With txLock_ held: sends what is pending, waiting up to timeoutMs for
  // room; true once nothing is left.
  bool FlushPending(int timeoutMs);
  // Telnet commands: queued behind what is pending and sent; 0 or errno.
  int SendControl(const telnet::Bytes& bytes);
  // Sends COM-PORT commands and waits until the server has answered each.
  int Ask(const std::vector<std::pair<uint8_t, telnet::Bytes>>& commands);
  short Ready(short events);
  bool Telnet() const { return kind_ == Kind::Rfc2217; }

  const std::string name_;
  const NetTimeouts timeouts_;
  Kind kind_ = Kind::Raw;
  std::atomic<int> sock_{-1};
  int epoll_ = -1;
  int ready_ = -1;  // eventfd: readable while the input queue holds bytes
  std::atomic<bool> hungUp_{false};
  std::atomic<bool> held_{false};        // SuspendOutput
  std::atomic<bool> serverHeld_{false};  // FLOWCONTROL-SUSPEND

  std::mutex rxLock_;
  telnet::Codec codec_;
  std::deque<uint8_t> input_;
  bool readySignalled_ = false;

  std::mutex txLock_;
  telnet::Bytes pending_;  // encoded bytes not yet taken by the socket
};

}  // namespace varlo::serial
