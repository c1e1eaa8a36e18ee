#include "Comm.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>

#include "SerialPlatform.h"

namespace varlo {

namespace {

using Clock = std::chrono::steady_clock;

std::string FormatMessage(const char* format, int code) {
  std::string text(format);
  auto at = text.find("%d");
  if (at != std::string::npos) text.replace(at, 2, std::to_string(code));
  return text;
}

bool ModemLines(serial::Transport* port, int& lines) { return port && port->ModemLines(lines) == 0; }

uint32_t EffectiveBaud(TBaudRate rate, int32_t userBaud) {
  uint32_t baud = BaudRateValue(rate);
  if (baud == 0) baud = userBaud > 0 ? static_cast<uint32_t>(userBaud) : 0;
  return baud;
}

// Milliseconds per byte allowed to a write: twice the time of the longest
// character (start, 8 data, parity, 2 stop bits), at least 1 ms.
uint32_t WriteMultiplier(uint32_t baud) {
  if (baud == 0) baud = 110;
  uint32_t ms = (2u * 12u * 1000u + baud - 1) / baud;
  return ms == 0 ? 1 : ms;
}

constexpr uint32_t kWriteConstant = 100;  // slack for a driver that hands bytes on late
constexpr uint32_t kReadConstant = 1000;
constexpr int kRecheckMs = 20;     // looks at lines and queues the kernel cannot signal
constexpr int kHangupPauseMs = 100;

}  // namespace

Exception::Exception(const char* format, int code) : std::runtime_error(FormatMessage(format, code)), code_(code) {}

uint32_t BaudRateValue(TBaudRate rate) {
  static constexpr uint32_t kRates[] = {110,   300,   600,    1200,   2400,   4800,   9600,   14400,  19200, 38400,
                                        56000, 57600, 115200, 128000, 256000, 230400, 460800, 921600, 0};
  return rate <= brUSER ? kRates[rate] : 0;
}

uint32_t CommEventBit(TCommEventType type) {
  static constexpr uint32_t kBits[] = {EV_BREAK, EV_CTS,    EV_DSR,    EV_ERR,    EV_RING,
                                       EV_RLSD,  EV_RXCHAR, EV_RXFLAG, EV_TXEMPTY};
  return type <= evTxEmpty ? kBits[type] : 0;
}

void Register() {}

// ---------------------------------------------------------------------------
// TCommEventChars

TCommEventChars::TCommEventChars(TThreadComm* owner) : owner_(owner) {}

void TCommEventChars::Assign(const TCommEventChars& source) {
  if (&source == this) return;
  xon_ = source.xon_;
  xoff_ = source.xoff_;
  error_ = source.error_;
  eof_ = source.eof_;
  evt_ = source.evt_;
}

void TCommEventChars::SetEventChar(int index, char value) {
  switch (index) {
    case 1: xon_ = value; break;
    case 2: xoff_ = value; break;
    case 3: error_ = value; break;
    case 4: eof_ = value; break;
    case 5: evt_ = value; break;
    default: break;
  }
  if (owner_) owner_->UpdateDataControlBlock();
}

// ---------------------------------------------------------------------------
// TCommEventThread
//
// Waits with poll() on the port and on a wake-up descriptor. Each set of
// events is handed to the main thread through the application's dispatcher;
// the thread then waits until the main thread has run the hand-over, or
// until Terminate gives it up. The posted function holds only the shared
// hand-over record, so it may safely run (and do nothing) after the port has
// been closed and the component destroyed.

class TCommEventThread {
 public:
  TCommEventThread(std::shared_ptr<serial::Transport> port, TCommEvents events, uint32_t suspendTime,
                   const TThreadComm& owner);
  ~TCommEventThread();
  TCommEventThread(const TCommEventThread&) = delete;
  TCommEventThread& operator=(const TCommEventThread&) = delete;

  void SetDispatchTarget(TThreadComm* target, TCommDispatcher dispatcher);
  void Resume();
  // Clears the dispatch target, ends a pending wait or hand-over and waits
  // until the body has run its exit steps. Safe from a handler.
  void Terminate();
  // A write has been queued: look for the output queue running empty.
  void NotifyWrite();

 private:
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    TThreadComm* target = nullptr;
    bool terminate = false;
    bool done = true;
    bool running = false;
    std::thread::id runner;
    uint64_t seq = 0;
    uint32_t bits = 0;
  };

  void Execute();
  void HandOver(uint32_t bits);
  void Wake();

  std::shared_ptr<serial::Transport> port_;
  const TThreadComm& owner_;
  int wake_;
  uint32_t mask_ = 0;
  uint32_t suspendTime_;
  TCommDispatcher dispatcher_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::atomic<bool> txPending_{false};
  std::thread thread_;
};

TCommEventThread::TCommEventThread(std::shared_ptr<serial::Transport> port, TCommEvents events,
                                   uint32_t suspendTime, const TThreadComm& owner)
    : port_(std::move(port)), owner_(owner), wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), suspendTime_(suspendTime) {
  for (int i = evBreak; i <= evTxEmpty; ++i) {
    auto type = static_cast<TCommEventType>(i);
    if (events.Contains(type)) mask_ |= CommEventBit(type);
  }
  (void)suspendTime_;
}

TCommEventThread::~TCommEventThread() {
  Terminate();
  if (wake_ >= 0) close(wake_);
}

void TCommEventThread::SetDispatchTarget(TThreadComm* target, TCommDispatcher dispatcher) {
  std::lock_guard g(shared_->m);
  shared_->target = target;
  dispatcher_ = std::move(dispatcher);
}

void TCommEventThread::Resume() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { Execute(); });
  pthread_setname_np(thread_.native_handle(), kEventThreadName);
}

void TCommEventThread::Wake() {
  if (wake_ < 0) return;
  uint64_t one = 1;
  ssize_t n = write(wake_, &one, sizeof one);
  (void)n;
}

void TCommEventThread::NotifyWrite() {
  if (!(mask_ & EV_TXEMPTY)) return;
  txPending_ = true;
  Wake();
}

void TCommEventThread::Terminate() {
  {
    std::unique_lock lk(shared_->m);
    shared_->target = nullptr;
    shared_->terminate = true;
    shared_->cv.notify_all();
    // A hand-over running on another thread may still be using the port:
    // let it finish before the port goes away. One running on this thread
    // (Close from a handler) stops calling handlers by itself.
    shared_->cv.wait(lk, [&] { return !shared_->running || shared_->runner == std::this_thread::get_id(); });
  }
  Wake();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }
}

void TCommEventThread::HandOver(uint32_t bits) {
  auto shared = shared_;
  uint64_t seq;
  {
    std::lock_guard g(shared->m);
    if (shared->terminate) return;
    shared->bits = bits;
    shared->done = false;
    seq = ++shared->seq;
  }
  dispatcher_([shared, seq] {
    TThreadComm* target;
    uint32_t eventBits;
    {
      std::lock_guard g(shared->m);
      if (shared->seq != seq || shared->done) return;
      target = shared->target;
      eventBits = shared->bits;
      shared->running = true;
      shared->runner = std::this_thread::get_id();
    }
    struct Finish {
      Shared* s;
      ~Finish() {
        std::lock_guard g(s->m);
        s->running = false;
        s->done = true;
        s->cv.notify_all();
      }
    } finish{shared.get()};
    if (target) target->HandleCommEvent(nullptr, eventBits);
  });
  std::unique_lock lk(shared->m);
  shared->cv.wait(lk, [&] { return shared->done || shared->terminate; });
}

void TCommEventThread::Execute() {
  const bool rxMonitored = (mask_ & (EV_RXCHAR | EV_RXFLAG)) != 0;
  const uint32_t modemBits = EV_CTS | EV_DSR | EV_RING | EV_RLSD;
  serial::Transport& port = *port_;
  int lines = 0;
  bool watchLines = (mask_ & modemBits) != 0 && port.ModemLines(lines) == 0;
  serial::ErrorCounts counters;
  bool watchCounters = (mask_ & (EV_ERR | EV_BREAK)) != 0 && port.LineErrors(counters);
  bool hangup = false;   // the device reported a hang-up: look again later

  // Input already looked at: the queue count then, and how much Read had
  // taken and how often the queue had been purged by then. A count above
  // what is left of it now means new bytes. The queue is asked first, so a
  // Read in between can only make a byte look new, never hide one.
  int seenIn = 0;  // bytes queued before the port was opened count as new
  uint64_t takenAt = owner_.rxTaken_;
  uint32_t purgesAt = owner_.rxPurges_;
  auto newInput = [&](int inQue) {
    if (inQue <= 0) return false;
    const uint64_t taken = owner_.rxTaken_;
    if (owner_.rxPurges_ != purgesAt) return true;
    const uint64_t gone = taken - takenAt;
    const int left = gone >= static_cast<uint64_t>(seenIn) ? 0 : seenIn - static_cast<int>(gone);
    return inQue > left;
  };
  auto seeInput = [&](int inQue) {
    takenAt = owner_.rxTaken_;
    purgesAt = owner_.rxPurges_;
    seenIn = inQue > 0 ? inQue : 0;
  };

  for (;;) {
    {
      std::lock_guard g(shared_->m);
      if (shared_->terminate) break;
    }
    int inQue = port.InQueue();
    bool waitInput = rxMonitored && inQue == 0;
    int timeout = -1;
    if (rxMonitored && inQue > 0) timeout = kRecheckMs;  // bytes left unread: watch for more
    if (watchLines || watchCounters || txPending_) timeout = kRecheckMs;
    if (rxMonitored && newInput(inQue)) timeout = 0;  // new bytes already there
    pollfd fds[2] = {{port.EventDescriptor(), static_cast<short>(waitInput ? POLLIN : 0), 0}, {wake_, POLLIN, 0}};
    if (hangup) {
      fds[0].fd = -1;
      timeout = kHangupPauseMs;
    }
    int r = poll(fds, 2, timeout);
    if (r < 0 && errno != EINTR) {
      fds[0].revents = 0;
      hangup = true;  // nothing sensible to wait on: pause instead of spinning
    }
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      ssize_t n = read(wake_, &v, sizeof v);
      (void)n;
    }
    {
      std::lock_guard g(shared_->m);
      if (shared_->terminate) break;
    }
    if (hangup && r >= 0) {
      hangup = false;
    } else if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) || (fds[0].revents != 0 && port.HungUp())) {
      hangup = true;  // a closed connection shows as input: the port itself knows
    }

    uint32_t bits = 0;
    if (rxMonitored) {
      // Taken as seen whether or not it is reported: bytes that no handler
      // is asked about must not keep the loop busy.
      inQue = port.InQueue();
      if (newInput(inQue)) bits |= EV_RXCHAR;
      seeInput(inQue);
    }
    if (watchLines) {
      int now = 0;
      if (port.ModemLines(now) == 0) {
        int changed = now ^ lines;
        if (changed & TIOCM_CTS) bits |= EV_CTS;
        if (changed & TIOCM_DSR) bits |= EV_DSR;
        if (changed & TIOCM_RI) bits |= EV_RING;
        if (changed & TIOCM_CD) bits |= EV_RLSD;
        lines = now;
      }
    }
    if (watchCounters) {
      serial::ErrorCounts now;
      if (port.LineErrors(now)) {
        if (now.frame != counters.frame || now.overrun != counters.overrun || now.parity != counters.parity ||
            now.bufOverrun != counters.bufOverrun)
          bits |= EV_ERR;
        if (now.brk != counters.brk) bits |= EV_BREAK;
        counters = now;
      }
    }
    if (txPending_ && port.OutQueue() == 0) {
      txPending_ = false;
      bits |= EV_TXEMPTY;
    }
    bits &= mask_;
    if (bits != 0) HandOver(bits);
  }
  // Exit steps, before Close closes the port: abort transfers, empty both queues.
  port.Flush(true, true);
}

// ---------------------------------------------------------------------------
// TThreadComm

TThreadComm::TThreadComm(void* owner) : owner_(owner) {
  deviceName_ = "Com2";
  fd_ = -1;
  transport_.reset();
  readTimeout_ = 1000;
  writeTimeout_ = 1000;
  readBufSize_ = 4096;
  writeBufSize_ = 2048;
  suspendTime_ = 5;
  monitorEvents_ = kAllCommEvents;
  baudRate_ = br9600;
  parity_ = paNone;
  stopBits_ = sb10;
  dataBits_ = da8;
  open_ = false;
  options_ = TCommOptions{};
  flowControl_ = fcDefault;
  userBaud_ = 0;
  eventChars_ = std::make_unique<TCommEventChars>(this);
}

TThreadComm::~TThreadComm() {
  try {
    Close();
  } catch (...) {
  }
}

std::string TThreadComm::DevicePath(const std::string& deviceName) {
  if (deviceName.size() == 4) {
    std::string upper;
    for (char c : deviceName) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper.compare(0, 3, "COM") == 0 && upper[3] >= '1' && upper[3] <= '4')
      return std::string("/dev/ttyS") + static_cast<char>(upper[3] - 1);
  }
  return deviceName;
}

void TThreadComm::CreateHandle() {
  lastOpenError_ = 0;
  lastOpenErrorText_.clear();
  lastOpenFault_ = serial::OpenFault::None;
  serial::NetTimeouts timeouts;
  if (connectTimeout_ > 0) timeouts.connect = connectTimeout_;
  std::shared_ptr<serial::Transport> port = serial::MakeTransport(DevicePath(deviceName_), timeouts);
  serial::OpenStatus status = port->Open();
  if (status.error != 0) {
    lastOpenError_ = status.error;
    lastOpenErrorText_ = std::move(status.text);
    lastOpenFault_ = status.fault;
    open_ = false;
    return;
  }
  transport_ = std::move(port);
  fd_ = transport_->EventDescriptor();
  open_ = true;
  if (!transport_->LineErrors(errorBase_)) errorBase_ = serial::ErrorCounts{};
}

void TThreadComm::DestroyHandle() {
  if (transport_) transport_->Close();
  transport_.reset();
  open_ = false;
  fd_ = -1;
}

bool TThreadComm::HungUp() {
  std::lock_guard g(lock_);
  return open_ && transport_ && transport_->HungUp();
}

void TThreadComm::CheckOpen() {
  if (open_) throw Exception(kMsgPortAlreadyAssigned, -1);
}

void TThreadComm::Open() {
  std::lock_guard g(lock_);
  if (open_) throw Exception(kMsgPortAlreadyAssigned, -1);
  CreateHandle();
  if (!open_) return;
  ++openSerial_;
  UpdateCommTimeouts();
  UpdateDataControlBlock();
  SetupComm();  // the Linux tty keeps queues of its own size; nothing can fail here
  const bool rxOnly =
      monitorEvents_.Contains(evRxChar) && (monitorEvents_.ToBits() & ~TCommEvents{evRxChar}.ToBits()) == 0;
  if (watcher_.Watch && watcher_.Unwatch && rxOnly) {
    const uint32_t serial = openSerial_;
    watchId_ = watcher_.Watch(transport_->EventDescriptor(), [this, serial](short revents) {
      if (open_ && openSerial_ == serial) PortReadable(revents);
    });
  } else if (dispatcher_) {
    auto thread = std::make_shared<TCommEventThread>(transport_, monitorEvents_, suspendTime_, *this);
    thread->SetDispatchTarget(this, dispatcher_);
    eventThread_ = thread;
    thread->Resume();
  }
}

void TThreadComm::Close() {
  if (!open_) return;
  std::shared_ptr<TCommEventThread> thread;
  {
    std::lock_guard g(lock_);
    thread = std::move(eventThread_);
    ++openSerial_;  // a hand-over in progress calls no further handler
    StopWatching();
  }
  // Ended without the lock held: a hand-over that waits for the main thread
  // may be running a handler that takes the lock itself.
  if (thread) thread->Terminate();
  std::lock_guard g(lock_);
  DestroyHandle();
}

void TThreadComm::SetupComm() {}

void TThreadComm::StopWatching() {
  if (watchId_ < 0) return;
  watcher_.Unwatch(watchId_);
  watchId_ = -1;
}

// The receive event straight from the application's wait: one count of the
// input queue for OnRxChar, whose handler reads the bytes.
void TThreadComm::PortReadable(short revents) {
  int waiting = 0;
  {
    std::lock_guard g(lock_);
    if (!open_ || !transport_) return;
    waiting = transport_->InQueue();
  }
  if (waiting > 0) {
    if (OnRxChar) OnRxChar(this, static_cast<uint32_t>(waiting));
    return;
  }
  // Readable with nothing to read: the line has hung up (or failed). The
  // wait on it stops, so that the loop does not spin; HungUp() tells the
  // application, which closes the port and opens it again.
  if ((revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 || HungUp()) {
    std::lock_guard g(lock_);
    StopWatching();
  }
}

void TThreadComm::ClearCommError(int32_t* errors, TComStat* stat) {
  int32_t bits = 0;
  serial::Transport* port = transport_.get();
  serial::ErrorCounts now;
  if (port && port->LineErrors(now)) {
    if (now.frame != errorBase_.frame) bits |= CE_FRAME;
    if (now.overrun != errorBase_.overrun) bits |= CE_OVERRUN;
    if (now.parity != errorBase_.parity) bits |= CE_RXPARITY;
    if (now.brk != errorBase_.brk) bits |= CE_BREAK;
    if (now.bufOverrun != errorBase_.bufOverrun) bits |= CE_RXOVER;
    errorBase_ = now;
  }
  if (errors) *errors = bits;
  if (stat) {
    *stat = TComStat{};
    stat->cbInQue = port ? static_cast<uint32_t>(port->InQueue()) : 0;
    stat->cbOutQue = port ? static_cast<uint32_t>(port->OutQueue()) : 0;
    if (dcb_.FlowControl == fcCTS) {
      int lines = 0;
      if (ModemLines(port, lines)) stat->fCtsHold = !(lines & TIOCM_CTS) && stat->cbOutQue > 0;
    }
  }
}

int32_t TThreadComm::Read(void* buffer, uint32_t count) {
  if (!open_) return -1;
  std::lock_guard g(lock_);
  if (!open_) return -1;
  ClearCommError(nullptr, nullptr);
  if (count == 0) {
    ClearCommError(nullptr, nullptr);
    return 0;
  }
  serial::Transport& port = *transport_;
  auto* p = static_cast<uint8_t*>(buffer);
  ssize_t n = port.ReadSome(p, count);
  if (n > 0) {
    rxTaken_ += static_cast<uint64_t>(n);
    return static_cast<int32_t>(n);
  }
  // In raw mode with no minimum the tty answers an empty queue with 0.
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return 0;

  // Nothing there: wait for count bytes, or until the read time-out has passed.
  uint32_t got = 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeouts_.ReadTotalTimeoutConstant);
  while (got < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    int r = port.Wait(POLLIN, static_cast<int>(left) + 1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) continue;  // the loop test ends it at the deadline
    if (r & POLLIN) {
      n = port.ReadSome(p + got, count - got);
      if (n > 0) {
        rxTaken_ += static_cast<uint64_t>(n);
        got += static_cast<uint32_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n == 0 && !(r & POLLHUP)) continue;
      break;
    }
    break;  // hang-up or error: no byte will come
  }
  return static_cast<int32_t>(got);
}

int32_t TThreadComm::ReadWaiting(void* buffer, uint32_t count) {
  if (!open_) return -1;
  std::lock_guard g(lock_);
  if (!open_) return -1;
  if (count == 0) return 0;
  const ssize_t n = transport_->ReadSome(buffer, count);
  if (n <= 0) return 0;
  rxTaken_ += static_cast<uint64_t>(n);
  return static_cast<int32_t>(n);
}

int32_t TThreadComm::Write(const void* buffer, uint32_t count) {
  if (!open_) return -1;
  std::lock_guard g(lock_);
  if (!open_) return -1;
  serial::Transport& port = *transport_;
  auto* p = static_cast<const uint8_t*>(buffer);
  uint32_t done = 0;
  const auto budget = static_cast<uint64_t>(timeouts_.WriteTotalTimeoutMultiplier) * count +
                      timeouts_.WriteTotalTimeoutConstant;
  const auto deadline = Clock::now() + std::chrono::milliseconds(budget);
  bool failed = false;
  while (done < count) {
    ssize_t n = port.WriteSome(p + done, count - done);
    if (n > 0) {
      done += static_cast<uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;  // write time-out: report the short count
      int r = port.Wait(POLLOUT, static_cast<int>(left) + 1);
      if (r < 0 && errno != EINTR) {
        failed = true;
        break;
      }
      if (r > 0 && (r & (POLLERR | POLLHUP | POLLNVAL)) && !(r & POLLOUT)) {
        failed = true;
        break;
      }
      continue;
    }
    failed = true;
    break;
  }
  if (failed) ClearCommError(nullptr, nullptr);
  if (done > 0 && eventThread_) eventThread_->NotifyWrite();
  return static_cast<int32_t>(done);
}

int32_t TThreadComm::InQueCount() {
  if (!open_) return -1;
  TComStat stat;
  ClearCommError(nullptr, &stat);
  return static_cast<int32_t>(stat.cbInQue);
}

int32_t TThreadComm::OutQueCount() {
  if (!open_) return -1;
  TComStat stat;
  ClearCommError(nullptr, &stat);
  return static_cast<int32_t>(stat.cbOutQue);
}

void TThreadComm::PurgeIn() {
  if (!open_) return;
  if (auto port = transport_) port->Flush(true, false);
  ++rxPurges_;
}

void TThreadComm::PurgeOut() {
  if (!open_) return;
  if (auto port = transport_) port->Flush(false, true);
}

void TThreadComm::UpdateDataControlBlock() {
  if (!open_) return;
  SetupComm();
  TDcb dcb = dcb_;
  dcb.BaudRate = EffectiveBaud(baudRate_, userBaud_);
  dcb.Parity = parity_;
  dcb.StopBits = stopBits_;
  dcb.ByteSize = static_cast<uint8_t>(dataBits_ + 4);
  dcb.XonChar = eventChars_->XOnChar();
  dcb.XoffChar = eventChars_->XOffChar();
  dcb.ErrorChar = eventChars_->ErrorChar();
  dcb.EofChar = eventChars_->EofCharc();
  dcb.EvtChar = eventChars_->EvtChar();
  dcb.XonLim = 1024;
  dcb.XoffLim = 1024;
  dcb.fParity = options_.Contains(coParityCheck);
  dcb.fDsrSensitivity = options_.Contains(coDsrSensitivity);
  dcb.fTXContinueOnXoff = options_.Contains(coIgnoreXOff);
  dcb.fErrorChar = options_.Contains(coErrorChar);
  dcb.fNull = options_.Contains(coNullStrip);
  dcb.FlowControl = flowControl_;

  serial::LineSettings s;
  s.baud = dcb.BaudRate;
  s.parity = dcb.Parity;
  s.stopBits = dcb.StopBits;
  s.dataBits = dcb.ByteSize;
  s.parityCheck = dcb.fParity;
  s.xonChar = dcb.XonChar;
  s.xoffChar = dcb.XoffChar;
  switch (flowControl_) {
    case fcNone: s.flow = serial::Flow::None; break;
    case fcCTS: s.flow = serial::Flow::Hardware; break;
    case fcSoftware: s.flow = serial::Flow::Software; break;
    case fcDefault: s.flow = serial::Flow::Keep; break;
    case fcDTR:  // the Linux tty has no DTR/DSR handshake
      throw Exception(kMsgErrorUpdatingDcb, EINVAL);
  }
  if (int err = transport_->ApplyLine(s)) throw Exception(kMsgErrorUpdatingDcb, err);
  dcb_ = dcb;
  timeouts_.WriteTotalTimeoutMultiplier = WriteMultiplier(dcb_.BaudRate);
}

void TThreadComm::UpdateDataControlBlockLock() {
  std::lock_guard g(lock_);
  UpdateDataControlBlock();
}

void TThreadComm::UpdateCommTimeouts() {
  TCommTimeouts t;
  t.ReadIntervalTimeout = 0xFFFFFFFFu;
  t.ReadTotalTimeoutMultiplier = 0;
  t.ReadTotalTimeoutConstant = kReadConstant;
  t.WriteTotalTimeoutMultiplier = WriteMultiplier(EffectiveBaud(baudRate_, userBaud_));
  t.WriteTotalTimeoutConstant = kWriteConstant;
  timeouts_ = t;
}

void TThreadComm::EscapeComm(int function) {
  if (!open_) throw Exception(kMsgPortNotOpen, -1);
  int err = 0;
  {
    std::lock_guard g(lock_);
    serial::Transport* port = transport_.get();
    if (!port) {
      err = EBADF;
    } else {
      switch (function) {
        case SETXOFF: err = port->SuspendOutput(true); break;
        case SETXON: err = port->SuspendOutput(false); break;
        case SETRTS: err = port->SetModemLine(TIOCM_RTS, true); break;
        case CLRRTS: err = port->SetModemLine(TIOCM_RTS, false); break;
        case SETDTR: err = port->SetModemLine(TIOCM_DTR, true); break;
        case CLRDTR: err = port->SetModemLine(TIOCM_DTR, false); break;
        case SETBREAK: err = port->SetBreak(true); break;
        case CLRBREAK: err = port->SetBreak(false); break;
        default: err = EINVAL; break;
      }
    }
  }
  if (err != 0) throw Exception(kMsgEscapeFailure, err);
}

void TThreadComm::SetDTRState(bool state) { EscapeComm(state ? SETDTR : CLRDTR); }
void TThreadComm::SetRTSState(bool state) { EscapeComm(state ? SETRTS : CLRRTS); }
void TThreadComm::SetXONState(bool state) { EscapeComm(state ? SETXON : SETXOFF); }

void TThreadComm::SetBREAKState(bool state) {
  EscapeComm(state ? SETBREAK : CLRBREAK);
  if (open_) {
    std::lock_guard g(lock_);
    if (transport_) transport_->Flush(true, true);
    ++rxPurges_;
  }
}

bool TThreadComm::GetModemState(int selector) {
  if (!open_) return false;
  int bit;
  switch (selector) {
    case 1: bit = TIOCM_CTS; break;
    case 2: bit = TIOCM_DSR; break;
    case 3: bit = TIOCM_RI; break;
    case 4: bit = TIOCM_CD; break;
    default: return false;
  }
  int lines = 0;
  return ModemLines(transport_.get(), lines) && (lines & bit) != 0;
}

bool TThreadComm::GetComState(int selector) {
  if (!open_) return false;
  TComStat stat;
  ClearCommError(nullptr, &stat);
  switch (selector) {
    case 2: return stat.fDsrHold;
    case 3: return stat.fRlsdHold;
    case 4: return stat.fXoffHold;
    case 5: return stat.fXoffSent;
    default: return stat.fCtsHold;
  }
}

void TThreadComm::HandleCommEvent(void* /*Sender*/, uint32_t Status) {
  const uint32_t serial = openSerial_;
  int32_t errors = 0;
  TComStat stat;
  ClearCommError(&errors, &stat);
  // A handler may close the port; from then on nothing more is called.
  auto live = [&] { return open_ && openSerial_ == serial; };
  if ((Status & EV_BREAK) && OnBreak && live()) OnBreak(this);
  if ((Status & EV_CTS) && OnCts && live()) OnCts(this);
  if ((Status & EV_DSR) && OnDsr && live()) OnDsr(this);
  if ((Status & EV_ERR) && OnError && live()) OnError(this, errors);
  if ((Status & EV_RING) && OnRing && live()) OnRing(this);
  if ((Status & EV_RLSD) && OnRlsd && live()) OnRlsd(this);
  if ((Status & EV_RXCHAR) && stat.cbInQue >= 1 && OnRxChar && live()) OnRxChar(this, stat.cbInQue);
  if ((Status & EV_RXFLAG) && OnRxFlag && live()) OnRxFlag(this);
  if ((Status & EV_TXEMPTY) && OnTxEmpty && live()) OnTxEmpty(this);
  if (OnComStatEvent && live()) OnComStatEvent(this, Status, stat);
}

// ---------------------------------------------------------------------------
// Property setters

void TThreadComm::SetDeviceName(const std::string& value) {
  if (!open_ && value != deviceName_) deviceName_ = value;
}

void TThreadComm::SetReadBufSize(uint16_t value) {
  if (!open_ && value != readBufSize_) readBufSize_ = value;
}

void TThreadComm::SetWriteBufSize(uint16_t value) {
  if (!open_ && value != writeBufSize_) writeBufSize_ = value;
}

void TThreadComm::SetSuspendTime(uint32_t value) {
  if (!open_ && value != suspendTime_) suspendTime_ = value;
}

void TThreadComm::SetMonitorEvents(TCommEvents value) {
  if (!open_ && value != monitorEvents_) monitorEvents_ = value;
}

void TThreadComm::SetBaudRate(TBaudRate value) {
  if (value == baudRate_) return;
  baudRate_ = value;
  UpdateDataControlBlockLock();
}

void TThreadComm::SetParity(TParity value) {
  if (value == parity_) return;
  parity_ = value;
  UpdateDataControlBlockLock();
}

void TThreadComm::SetStopBits(TStopBits value) {
  if (value == stopBits_) return;
  stopBits_ = value;
  UpdateDataControlBlockLock();
}

void TThreadComm::SetDataBits(TDataBits value) {
  if (value == dataBits_) return;
  dataBits_ = value;
  UpdateDataControlBlockLock();
}

void TThreadComm::SetOptions(TCommOptions value) {
  if (value == options_) return;
  options_ = value;
  UpdateDataControlBlockLock();
}

void TThreadComm::SetFlowControl(TFlowControl value) {
  if (value == flowControl_) return;
  flowControl_ = value;
  UpdateDataControlBlockLock();
}

void TThreadComm::SetUserBaud(int32_t value) {
  if (value == userBaud_) return;
  userBaud_ = value;
  baudRate_ = brUSER;
  UpdateDataControlBlockLock();
}

}  // namespace varlo
