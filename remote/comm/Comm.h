// Comm: the serial port component of RemoteVarlo.
//
// SerialPort owns one port: a serial device (a UART, a USB serial adapter, a
// pseudo-terminal) or a serial port reached over the network (raw TCP,
// telnet with the COM-PORT option, either over TLS, a Unix socket, or any
// gensio stack). libgensio carries the bytes; its events are served by the
// EventLoop the component is given, so every handler runs on that loop's
// thread, and no call of the component ever waits for the line.
//
// Opening is a state of the loop: Open starts it and returns; OnOpened
// reports the end (open, or why not). The line is 115200 baud, 8N1, no flow
// control, with DTR and RTS raised, wherever the transport can set it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "remote/comm/BytePort.h"
#include "remote/comm/EventLoop.h"
#include "remote/comm/PortName.h"

struct gensio;
struct gensio_timer;

namespace varlo {

// The general exception of the component: a message whose "%d" holds the
// error code of the failed call, or -1 where no call failed.
class Exception : public std::runtime_error {
 public:
  Exception(const char* format, int code);
  int Code() const { return code_; }

 private:
  int code_;
};

inline constexpr const char* kMsgPortAlreadyAssigned = "Port already assigned (open) (Error: %d)";
inline constexpr const char* kMsgPortNotOpen = "Port not open (Error: %d)";

// Why a port could not be opened.
enum class PortFault : uint8_t {
  None,
  System,        // a device: SysError holds the errno of its open
  BadAddress,    // the name is not well formed
  UnknownHost,   // the host name does not resolve
  Refused,       // nothing listens there
  TimedOut,      // no connection, or no answer, within the time allowed
  Unreachable,   // no route to the host
  NotTrusted,    // TLS: the certificate does not chain to a trusted CA
  NameMismatch,  // TLS: the certificate is for another host
  Expired,       // TLS: the certificate has expired (or is not yet valid)
  TlsFailed,     // TLS: the handshake failed otherwise (a client certificate refused, ...)
  Cancelled,     // closed before the open finished
  Other,
};

struct PortError {
  PortFault Fault = PortFault::None;
  int SysError = 0;  // errno, for System
  std::string Text;  // plain words for the user, starting with the port's name
};

class SerialPort : public BytePort {
 public:
  using BytesEvent = std::function<void(void* Sender, uint32_t Count)>;

  explicit SerialPort(EventLoop& loop);
  ~SerialPort() override;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // The port's name (any form of PortName.h); read at Open.
  const std::string& DeviceName() const { return deviceName_; }
  void SetDeviceName(const std::string& value) { deviceName_ = value; }
  // Certificates for TLS ports; read at Open.
  void SetTls(TlsFiles files) { tls_ = std::move(files); }
  // Time allowed to reach a network port and agree on its layers (ms).
  int32_t ConnectTimeout() const { return connectTimeout_; }
  void SetConnectTimeout(int32_t ms) { connectTimeout_ = ms; }

  // Starts opening the port and returns at once. A port that cannot even be
  // started (a malformed name, a missing device, a busy one) is refused
  // here: Opening() is then false and LastOpenError() says why. Otherwise
  // OnOpened runs on the loop once it is open or has failed. Raises "Port
  // already assigned (open) (Error: %d)" while open or opening.
  void Open();
  // Closes the port (or abandons an open in progress). A device is closed
  // when Close returns, so that it can be opened again at once.
  void Close();
  bool Enabled() const { return state_ == State::Open; }
  bool Opening() const { return state_ == State::Opening; }
  const PortError& LastOpenError() const { return lastError_; }

  // The open port has lost its line: the device hung up (an unplugged
  // adapter, the far end of a pseudo-terminal closed) or the server closed
  // the connection. Reads then find nothing and writes go nowhere until the
  // port is closed and opened again. False while closed.
  bool HungUp() const { return state_ == State::Open && hungUp_; }

  // BytePort.
  int32_t ReadWaiting(void* buffer, uint32_t count) override;
  int32_t Write(const void* buffer, uint32_t count) override;
  // Bytes received and not yet read; -1 while closed.
  int32_t BytesWaiting() const;
  // Bytes handed to Write that the line has not taken yet; -1 while closed.
  int32_t BytesUnsent() const;

  // Modem-control lines, where the transport has them (a device, RFC 2217);
  // elsewhere they are accepted and do nothing. Raise "Port not open" while closed.
  void SetDTRState(bool state);
  void SetRTSState(bool state);

  // A break on the line (the OS's SysRq on a Linux console): where the
  // transport has one, a serial device or RFC 2217. CanSendBreak says
  // whether it has; SendBreak is false when it has not, or the port is closed.
  bool CanSendBreak() const;
  bool SendBreak();

  // Received bytes are waiting: runs on the loop's thread with their count.
  BytesEvent OnBytes;
  // The open started by Open has ended: Enabled() tells how.
  std::function<void()> OnOpened;

 private:
  enum class State { Closed, Opening, Open };
  struct Conn;
  struct Lookup;
  void Resolve();
  void Resolved(const std::vector<std::string>& addresses, const std::string& why);
  void CancelLookup();
  void StartGensio(const std::string& stack);
  static int Event(gensio* io, void* user, int event, int err, unsigned char* buf, unsigned long* len,
                   const char* const* aux);
  static void OpenDone(gensio* io, int err, void* user);
  static void CloseDone(gensio* io, void* user);
  static void OpenTimedOut(gensio_timer* t, void* user);
  void Opened(int err);
  void Fail(PortFault fault, int sysError, const std::string& words);
  bool TakeDevice();
  void ReleaseDevice();
  void Received(const unsigned char* buf, unsigned long* len);
  void Flush();
  std::string CheckPeerName();
  void Abandon();

  EventLoop& loop_;
  std::string deviceName_;
  TlsFiles tls_;
  int32_t connectTimeout_ = 3000;
  State state_ = State::Closed;
  PortAddress address_;
  Conn* conn_ = nullptr;
  std::shared_ptr<Lookup> lookup_;  // a host name being looked up
  std::vector<Conn*> closing_;  // closes still under way
  PortError lastError_;
  bool hungUp_ = false;
  bool readsHeld_ = false;
  std::vector<uint8_t> in_;
  size_t inHead_ = 0;
  std::vector<uint8_t> out_;
  gensio_timer* timer_ = nullptr;  // the time allowed to an open
  std::string lockFile_;  // the UUCP lock this port holds
  int deviceFd_ = -1;     // a serial device's descriptor, as libgensio opened it
  int certError_ = 0;     // the TLS layer's verdict on the server's certificate
  std::string certWhy_;   // and OpenSSL's words for it
};

}  // namespace varlo
