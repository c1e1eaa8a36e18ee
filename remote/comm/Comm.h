// Comm: the serial port component of RemoteVarlo.
//
// TThreadComm owns one serial device (a UART, a USB serial adapter, a
// pseudo-terminal, or a serial port on a network server), applies the line settings held in its properties, moves
// blocks of bytes, reports queue counts, drives the modem-control lines and
// reports line events through handlers. While the port is open, one
// TCommEventThread waits for line events and hands each of them over,
// synchronously, to the application's main thread through the dispatcher the
// application supplies; the handlers therefore all run on the main thread.
// An application whose loop can wait on descriptors may give a watcher
// instead: receive events then come from that wait, with no thread between.
//
// TComm is the class an application owns; it adds nothing to TThreadComm.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "Transport.h"

namespace varlo {

// The general exception of the component: a message whose "%d" holds the
// error code of the failed call (errno), or -1 where no call failed.
class Exception : public std::runtime_error {
 public:
  Exception(const char* format, int code);
  int Code() const { return code_; }

 private:
  int code_;
};

// The six message formats the component raises.
inline constexpr const char* kMsgPortAlreadyAssigned = "Port already assigned (open) (Error: %d)";
inline constexpr const char* kMsgErrorInitBuffers = "Error initializing Read/Write Buffers (Error: %d)";
inline constexpr const char* kMsgErrorUpdatingDcb = "Error updating DataControlBlock (Error: %d)";
inline constexpr const char* kMsgErrorUpdatingTimeouts = "Error updating CommTimeouts (Error: %d)";
inline constexpr const char* kMsgEscapeFailure = "EscapeCommFunction failure (Error: %d)";
inline constexpr const char* kMsgPortNotOpen = "Port not open (Error: %d)";

// A small set of enumeration identifiers: bit n stands for identifier n.
template <typename E, typename Bits>
class TSet {
 public:
  constexpr TSet() = default;
  constexpr TSet(std::initializer_list<E> items) {
    for (E e : items) bits_ = static_cast<Bits>(bits_ | Bit(e));
  }
  static constexpr TSet FromBits(Bits b) {
    TSet s;
    s.bits_ = b;
    return s;
  }
  constexpr bool Contains(E e) const { return (bits_ & Bit(e)) != 0; }
  constexpr TSet& Include(E e) {
    bits_ = static_cast<Bits>(bits_ | Bit(e));
    return *this;
  }
  constexpr TSet& Exclude(E e) {
    bits_ = static_cast<Bits>(bits_ & ~Bit(e));
    return *this;
  }
  constexpr bool Empty() const { return bits_ == 0; }
  constexpr Bits ToBits() const { return bits_; }
  constexpr bool operator==(const TSet&) const = default;

 private:
  static constexpr Bits Bit(E e) { return static_cast<Bits>(Bits{1} << static_cast<unsigned>(e)); }
  Bits bits_ = 0;
};

// br256000 stands before br230400: the positions are the ones stored and compared.
enum TBaudRate : uint8_t {
  br110, br300, br600, br1200, br2400, br4800, br9600, br14400, br19200, br38400,
  br56000, br57600, br115200, br128000, br256000, br230400, br460800, br921600, brUSER
};
enum TParity : uint8_t { paNone, paOdd, paEven, paMark, paSpace };
enum TStopBits : uint8_t { sb10, sb15, sb20 };
enum TDataBits : uint8_t { da4, da5, da6, da7, da8 };
enum TFlowControl : uint8_t { fcNone, fcCTS, fcDTR, fcSoftware, fcDefault };
enum TCommOption : uint8_t { coParityCheck, coDsrSensitivity, coIgnoreXOff, coErrorChar, coNullStrip };
enum TCommEventType : uint8_t { evBreak, evCts, evDsr, evError, evRing, evRlsd, evRxChar, evRxFlag, evTxEmpty };

using TCommOptions = TSet<TCommOption, uint8_t>;
using TCommEvents = TSet<TCommEventType, uint16_t>;

inline constexpr TCommEvents kAllCommEvents{evBreak, evCts,  evDsr,     evError, evRing,
                                            evRlsd,  evRxChar, evRxFlag, evTxEmpty};

// The line rate each TBaudRate puts on the line (0 for brUSER: UserBaud is used).
uint32_t BaudRateValue(TBaudRate rate);

// Event bits, as the event thread reports them.
inline constexpr uint32_t EV_RXCHAR = 0x0001;
inline constexpr uint32_t EV_RXFLAG = 0x0002;
inline constexpr uint32_t EV_TXEMPTY = 0x0004;
inline constexpr uint32_t EV_CTS = 0x0008;
inline constexpr uint32_t EV_DSR = 0x0010;
inline constexpr uint32_t EV_RLSD = 0x0020;
inline constexpr uint32_t EV_BREAK = 0x0040;
inline constexpr uint32_t EV_ERR = 0x0080;
inline constexpr uint32_t EV_RING = 0x0100;

// The event bit of each TCommEventType, in the order of the identifiers.
uint32_t CommEventBit(TCommEventType type);

// Line error bits passed to OnError.
inline constexpr int32_t CE_RXOVER = 0x0001;
inline constexpr int32_t CE_OVERRUN = 0x0002;
inline constexpr int32_t CE_RXPARITY = 0x0004;
inline constexpr int32_t CE_FRAME = 0x0008;
inline constexpr int32_t CE_BREAK = 0x0010;

// Modem-line function codes of EscapeComm.
inline constexpr int SETXOFF = 1;
inline constexpr int SETXON = 2;
inline constexpr int SETRTS = 3;
inline constexpr int CLRRTS = 4;
inline constexpr int SETDTR = 5;
inline constexpr int CLRDTR = 6;
inline constexpr int SETBREAK = 8;
inline constexpr int CLRBREAK = 9;

// Queue and hold state of the port, as OnComStatEvent receives it.
struct TComStat {
  bool fCtsHold = false;
  bool fDsrHold = false;
  bool fRlsdHold = false;
  bool fXoffHold = false;
  bool fXoffSent = false;
  bool fEof = false;
  bool fTxim = false;
  uint32_t cbInQue = 0;
  uint32_t cbOutQue = 0;
};

// The line settings last applied to the driver (the device control block).
struct TDcb {
  uint32_t BaudRate = 0;
  uint8_t Parity = 0;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
  uint8_t StopBits = 0;  // 0 one, 1 one and a half, 2 two
  uint8_t ByteSize = 0;  // 4 to 8
  char XonChar = 0;
  char XoffChar = 0;
  char ErrorChar = 0;
  char EofChar = 0;
  char EvtChar = 0;
  uint16_t XonLim = 0;
  uint16_t XoffLim = 0;
  bool fParity = false;
  bool fDsrSensitivity = false;
  bool fTXContinueOnXoff = false;
  bool fErrorChar = false;
  bool fNull = false;
  uint8_t FlowControl = fcDefault;
};

// Time-outs applied to the port by UpdateCommTimeouts (milliseconds).
struct TCommTimeouts {
  uint32_t ReadIntervalTimeout = 0;
  uint32_t ReadTotalTimeoutMultiplier = 0;
  uint32_t ReadTotalTimeoutConstant = 0;
  uint32_t WriteTotalTimeoutMultiplier = 0;
  uint32_t WriteTotalTimeoutConstant = 0;
};

// The name the event thread carries (as ps and /proc show it).
inline constexpr const char* kEventThreadName = "comm-events";

// Runs a function on the application's main thread. Called on the event
// thread; it only queues the function (for example into the window's event
// loop) and returns. The component itself waits until the function has run.
using TCommDispatcher = std::function<void(std::function<void()>)>;

// A wait on the application's own loop: Watch(fd, fn) has the loop run
// fn(revents) on the main thread whenever fd is readable (or hung up) and
// returns an id for Unwatch. Level-triggered: what is not read raises the
// event again.
struct TCommWatcher {
  std::function<int(int fd, std::function<void(short revents)> fn)> Watch;
  std::function<void(int id)> Unwatch;
};

class TThreadComm;

class TCommEventChars {
 public:
  explicit TCommEventChars(TThreadComm* owner);
  virtual ~TCommEventChars() = default;
  TCommEventChars(const TCommEventChars&) = delete;
  TCommEventChars& operator=(const TCommEventChars&) = delete;

  // Copies the five characters; the owner stays and the port is not updated.
  virtual void Assign(const TCommEventChars& source);

  // index 1 XOnChar, 2 XOffChar, 3 ErrorChar, 4 EofCharc, 5 EvtChar; any
  // other index stores nothing. Re-applies the owner's line settings (may
  // raise "Error updating DataControlBlock (Error: %d)").
  void SetEventChar(int index, char value);

  char XOnChar() const { return xon_; }
  char XOffChar() const { return xoff_; }
  char ErrorChar() const { return error_; }
  char EofCharc() const { return eof_; }
  char EvtChar() const { return evt_; }
  void SetXOnChar(char c) { SetEventChar(1, c); }
  void SetXOffChar(char c) { SetEventChar(2, c); }
  void SetErrorChar(char c) { SetEventChar(3, c); }
  void SetEofCharc(char c) { SetEventChar(4, c); }
  void SetEvtChar(char c) { SetEventChar(5, c); }

 private:
  TThreadComm* owner_;
  char xon_ = 17;
  char xoff_ = 19;
  char error_ = 0;
  char eof_ = 0;
  char evt_ = 0;
};

class TCommEventThread;

class TThreadComm {
 public:
  using TNotifyEvent = std::function<void(void* Sender)>;
  using TCommErrorEvent = std::function<void(void* Sender, int32_t Errors)>;
  using TCommRxCharEvent = std::function<void(void* Sender, uint32_t Count)>;
  using TCommStatEvent = std::function<void(void* Sender, uint32_t Status, const TComStat& ComStat)>;

  explicit TThreadComm(void* owner = nullptr);
  virtual ~TThreadComm();
  TThreadComm(const TThreadComm&) = delete;
  TThreadComm& operator=(const TThreadComm&) = delete;

  // Opening and closing.
  void Open();
  void Close();
  bool Enabled() const { return open_; }
  void CheckOpen();
  virtual void CreateHandle();
  void DestroyHandle();

  // Why the last Open could not open the device (errno and its text); 0 and
  // an empty text after a successful Open.
  int LastOpenError() const { return lastOpenError_; }
  const std::string& LastOpenErrorText() const { return lastOpenErrorText_; }
  // The cause, for a network port (refused, unknown host, timed out, ...);
  // None for a device and after a successful Open.
  serial::OpenFault LastOpenFault() const { return lastOpenFault_; }
  // The device path that DeviceName stands for ("COM1" is /dev/ttyS0, ...).
  // tcp://HOST:PORT and rfc2217://HOST:PORT name network ports.
  static std::string DevicePath(const std::string& deviceName);

  // The open port has lost its line: the device hung up (an unplugged
  // adapter, the far end of a pseudo-terminal closed) or the server closed
  // the connection. Reads then return 0 at once, writes 0, and no event is
  // reported, until the port is closed and opened again. False while closed.
  bool HungUp();

  // Time allowed to a network port to connect and to agree on the telnet
  // options (milliseconds); read at Open.
  int32_t ConnectTimeout() const { return connectTimeout_; }
  void SetConnectTimeout(int32_t value) { connectTimeout_ = value; }

  // Transfers and queues.
  int32_t Read(void* buffer, uint32_t count);
  // The bytes that are waiting now, up to count: never waits, asks the
  // driver nothing else. 0 when none wait, -1 while closed.
  int32_t ReadWaiting(void* buffer, uint32_t count);
  int32_t Write(const void* buffer, uint32_t count);
  int32_t InQueCount();
  int32_t OutQueCount();
  void PurgeIn();
  void PurgeOut();

  // The recursive lock of the component.
  void Lock() { lock_.lock(); }
  void Unlock() { lock_.unlock(); }

  // Line settings.
  void UpdateDataControlBlock();
  void UpdateDataControlBlockLock();
  void UpdateCommTimeouts();

  // Modem-control lines and line state.
  void EscapeComm(int function);
  void SetDTRState(bool state);
  void SetRTSState(bool state);
  void SetBREAKState(bool state);
  void SetXONState(bool state);
  bool GetModemState(int selector);
  bool GetComState(int selector);

  // Dispatch of one hand-over of the event thread (on the main thread).
  void HandleCommEvent(void* Sender, uint32_t Status);

  // The function that runs hand-overs on the application's main thread. An
  // Open without a dispatcher opens the port without an event thread.
  void SetDispatcher(TCommDispatcher dispatcher) { dispatcher_ = std::move(dispatcher); }
  // With a watcher, a port that monitors receive events only (evRxChar)
  // needs no event thread: the application's loop waits on the port itself
  // and OnRxChar runs straight from that wait, with no hand-over between
  // threads. OnRxChar is expected to read what is waiting (the link's
  // handler does). Read at Open; the other events still need the thread.
  void SetWatcher(TCommWatcher watcher) { watcher_ = std::move(watcher); }

  // Properties.
  const std::string& DeviceName() const { return deviceName_; }
  void SetDeviceName(const std::string& value);
  int32_t ReadTimeout() const { return readTimeout_; }
  void SetReadTimeout(int32_t value) { readTimeout_ = value; }
  int32_t WriteTimeout() const { return writeTimeout_; }
  void SetWriteTimeout(int32_t value) { writeTimeout_ = value; }
  uint16_t ReadBufSize() const { return readBufSize_; }
  void SetReadBufSize(uint16_t value);
  uint16_t WriteBufSize() const { return writeBufSize_; }
  void SetWriteBufSize(uint16_t value);
  uint32_t SuspendTime() const { return suspendTime_; }
  void SetSuspendTime(uint32_t value);
  TCommEvents MonitorEvents() const { return monitorEvents_; }
  void SetMonitorEvents(TCommEvents value);
  TBaudRate BaudRate() const { return baudRate_; }
  void SetBaudRate(TBaudRate value);
  TParity Parity() const { return parity_; }
  void SetParity(TParity value);
  TStopBits StopBits() const { return stopBits_; }
  void SetStopBits(TStopBits value);
  TDataBits DataBits() const { return dataBits_; }
  void SetDataBits(TDataBits value);
  TCommEventChars& EventChars() { return *eventChars_; }
  TCommOptions Options() const { return options_; }
  void SetOptions(TCommOptions value);
  TFlowControl FlowControl() const { return flowControl_; }
  void SetFlowControl(TFlowControl value);
  int32_t UserBaud() const { return userBaud_; }
  void SetUserBaud(int32_t value);

  // The handlers; they run on the main thread.
  TNotifyEvent OnBreak;
  TNotifyEvent OnCts;
  TNotifyEvent OnDsr;
  TCommErrorEvent OnError;
  TNotifyEvent OnRing;
  TNotifyEvent OnRlsd;
  TCommRxCharEvent OnRxChar;
  TNotifyEvent OnRxFlag;
  TNotifyEvent OnTxEmpty;
  TCommStatEvent OnComStatEvent;

  // The open device (-1 while closed; for a network port the descriptor its
  // events are waited on), the line settings and the time-outs last applied,
  // and the owner given at construction.
  int Handle() const { return fd_; }
  const TDcb& Dcb() const { return dcb_; }
  const TCommTimeouts& CommTimeouts() const { return timeouts_; }
  void* Owner() const { return owner_; }

 private:
  friend class TCommEventThread;
  void ClearCommError(int32_t* errors, TComStat* stat);
  void SetupComm();
  // The port's descriptor woke the application's loop (watcher only).
  void PortReadable(short revents);
  void StopWatching();

  void* owner_;
  int fd_ = -1;
  std::shared_ptr<serial::Transport> transport_;
  TDcb dcb_;
  std::string deviceName_;
  std::recursive_mutex lock_;
  int32_t readTimeout_ = 0;
  int32_t writeTimeout_ = 0;
  uint16_t readBufSize_ = 0;
  uint16_t writeBufSize_ = 0;
  uint32_t suspendTime_ = 0;
  TCommEvents monitorEvents_;
  TBaudRate baudRate_ = br110;
  TParity parity_ = paNone;
  TStopBits stopBits_ = sb10;
  TDataBits dataBits_ = da4;
  std::atomic<bool> open_{false};
  std::shared_ptr<TCommEventThread> eventThread_;
  std::unique_ptr<TCommEventChars> eventChars_;
  TCommOptions options_;
  TFlowControl flowControl_ = fcNone;
  int32_t userBaud_ = 0;

  TCommDispatcher dispatcher_;
  TCommWatcher watcher_;
  int watchId_ = -1;  // the port's watch on the application's loop, -1 for none
  TCommTimeouts timeouts_;
  std::atomic<uint32_t> openSerial_{0};  // changes at every Open and Close
  // Bytes taken from the input queue by Read, and purges of the input
  // queue: the event thread tells new input from input already reported by them.
  std::atomic<uint64_t> rxTaken_{0};
  std::atomic<uint32_t> rxPurges_{0};
  int lastOpenError_ = 0;
  std::string lastOpenErrorText_;
  serial::OpenFault lastOpenFault_ = serial::OpenFault::None;
  int32_t connectTimeout_ = 3000;
  // Line error counters already reported.
  serial::ErrorCounts errorBase_;
};

class TComm : public TThreadComm {
 public:
  explicit TComm(void* owner = nullptr) : TThreadComm(owner) {}
  ~TComm() override {}
};

// Registers TComm for a designer's component palette; nothing at run time.
void Register();

}  // namespace varlo
