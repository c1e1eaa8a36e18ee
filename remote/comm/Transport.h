// The operations the serial component needs of whatever carries its bytes: a
// local tty, or a serial port on a network server (raw TCP, or telnet with
// the COM-PORT option). The component and its event thread call only these,
// so a network port stands in for a tty without the layers above knowing.
//
// Results follow the system calls they stand for: a count, or -1 with errno
// set; 0 or an errno value where nothing is counted.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "SerialPlatform.h"

namespace varlo::serial {

// Why a network port could not be opened. Devices report their reason as an
// errno value only and keep None here.
enum class OpenFault : uint8_t {
  None,
  BadAddress,       // not tcp://HOST:PORT or rfc2217://HOST:PORT
  UnknownHost,      // the host name does not resolve
  Refused,          // nothing listens on that port
  TimedOut,         // no connection, or no telnet answer, within the time allowed
  Unreachable,      // no route to the host or its network
  NoComPortOption,  // the telnet server refuses the COM-PORT option
  Other,
};

struct OpenStatus {
  int error = 0;  // 0 when open, otherwise an errno value
  OpenFault fault = OpenFault::None;
  std::string text;  // plain words for the user, starting with the port's name
};

// Line error counters since the port was opened.
struct ErrorCounts {
  int frame = 0;
  int overrun = 0;
  int parity = 0;
  int brk = 0;
  int bufOverrun = 0;
  bool operator==(const ErrorCounts&) const = default;
};

// Time allowed to a network port (milliseconds).
struct NetTimeouts {
  int connect = 3000;  // connecting, and the telnet options at opening
  int answer = 1000;   // the server's answer to a line setting
};

class Transport {
 public:
  virtual ~Transport() = default;

  // Opens the port and leaves it raw with an empty input queue.
  virtual OpenStatus Open() = 0;
  virtual void Close() = 0;

  // The descriptor the event thread polls: readable while received bytes
  // wait (or the line has hung up). -1 while closed.
  virtual int EventDescriptor() const = 0;

  // Never wait: a count; -1 with EAGAIN when nothing can move now, with EIO
  // once the line is gone, or with the error of the failed call.
  virtual ssize_t ReadSome(void* buffer, size_t count) = 0;
  virtual ssize_t WriteSome(const void* buffer, size_t count) = 0;
  // Waits up to timeoutMs for POLLIN and/or POLLOUT; the events seen
  // (POLLHUP, POLLERR included), 0 after the time-out, -1 with errno.
  virtual int Wait(short events, int timeoutMs) = 0;

  // Bytes received and not yet read; bytes written and not yet sent.
  virtual int InQueue() = 0;
  virtual int OutQueue() = 0;
  // Empties the input and/or output queue.
  virtual void Flush(bool input, bool output) = 0;

  virtual int ApplyLine(const LineSettings& settings) = 0;
  // TIOCM_DTR or TIOCM_RTS.
  virtual int SetModemLine(int line, bool on) = 0;
  // TIOCM_CTS, TIOCM_DSR, TIOCM_RI and TIOCM_CD as the port reports them.
  virtual int ModemLines(int& lines) = 0;
  virtual int SetBreak(bool on) = 0;
  // Holds back or lets go our own output, as a received XOFF or XON would.
  virtual int SuspendOutput(bool suspend) = 0;
  // False when the port keeps no counters.
  virtual bool LineErrors(ErrorCounts& counts) = 0;

  // The line is gone: the device hung up (an unplugged adapter, the far end
  // of a pseudo-terminal closed) or the server closed the connection. Reads
  // then fail with EIO and the port stays so until it is opened again.
  virtual bool HungUp() = 0;
};

// tcp://HOST:PORT or rfc2217://HOST:PORT (the scheme in any case).
bool IsNetworkName(const std::string& name);

// The transport for a device path or a network port name; opened by Open().
std::unique_ptr<Transport> MakeTransport(const std::string& name, const NetTimeouts& timeouts);

}  // namespace varlo::serial
