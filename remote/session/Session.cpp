#include "remote/session/Session.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "remote/session/SerialDevices.h"
#include "remote/video/VideoService.h"

namespace varlo::session {

namespace {
constexpr int kStatusEveryTicks = 5;  // the byte count every 500 ms
// Bytes that made no request for this long, and at least this many of them
// (more than a request frame), are no board speaking the protocol.
constexpr int kNoProtocolTicks = 10;
constexpr uint32_t kNoProtocolBytes = 16;
}  // namespace

const char* StateText(ConnectionState state) {
  switch (state) {
    case ConnectionState::Idle: return "Idle";
    case ConnectionState::Waiting: return "Waiting for the board";
    case ConnectionState::Connected: return "Connected";
    case ConnectionState::NoProtocol: return "No board protocol on this port";
    case ConnectionState::PortLost: return "Port lost";
    case ConnectionState::OsConsole: return "OS console";
  }
  return "";
}

namespace {

// The group that owns the device (dialout on Debian), and whether this user
// was added to it after this login began.
struct DeviceGroup {
  std::string Name = "dialout";
  bool AddedSinceLogin = false;
};

DeviceGroup GroupOf(const std::string& path) {
  DeviceGroup g;
  struct stat st{};
  if (stat(path.c_str(), &st) != 0 || st.st_gid == 0) return g;
  if (const group* gr = getgrgid(st.st_gid)) g.Name = gr->gr_name;
  const passwd* pw = getpwuid(getuid());
  if (!pw) return g;
  int count = 0;
  getgrouplist(pw->pw_name, pw->pw_gid, nullptr, &count);
  std::vector<gid_t> member(static_cast<size_t>(std::max(count, 1)));
  if (getgrouplist(pw->pw_name, pw->pw_gid, member.data(), &count) < 0) return g;
  const bool listed = std::find(member.begin(), member.begin() + count, st.st_gid) != member.begin() + count;
  std::vector<gid_t> now(static_cast<size_t>(std::max(getgroups(0, nullptr), 1)));
  const int n = getgroups(static_cast<int>(now.size()), now.data());
  const bool held = getegid() == st.st_gid || (n > 0 && std::find(now.begin(), now.begin() + n, st.st_gid) != now.begin() + n);
  g.AddedSinceLogin = listed && !held;
  return g;
}

}  // namespace

OpenResult DescribeOpenError(int err, const std::string& path, const HolderSources& sources) {
  OpenResult r;
  switch (err) {
    case 0:
      return r;
    case ENOENT:
      r.Failure = OpenFailure::Missing;
      r.Reason = path + " does not exist: there is no serial device of that name on this machine";
      r.Reason += path.rfind("/dev/serial/", 0) == 0 ? " (is the adapter plugged in?)." : ".";
      r.Reason += " remotevarlo --list-ports shows the devices present.";
      break;
    case ENODEV:
    case ENXIO:
      r.Failure = OpenFailure::Missing;
      r.Reason = path + " has no device behind it (an adapter unplugged, or a port without a UART)."
                        " remotevarlo --list-ports shows the devices present.";
      break;
    case EACCES:
    case EPERM: {
      r.Failure = OpenFailure::PermissionDenied;
      const DeviceGroup g = GroupOf(path);
      if (g.AddedSinceLogin) {
        r.Reason = "Permission denied on " + path + ": you are in the '" + g.Name +
                   "' group, but this login began before you were added: log out and in again "
                   "(or start from a shell after newgrp " + g.Name + ").";
      } else {
        r.Reason = "Permission denied on " + path + ": the user must be in the '" + g.Name +
                   "' group to use serial ports (sudo adduser $USER " + g.Name + ", then log in again).";
      }
      break;
    }
    case EBUSY:
    case EWOULDBLOCK:
      r.Failure = OpenFailure::Busy;
      if (auto holder = FindPortHolder(path, sources))
        r.Reason = path + " is busy: another program has it open, " + Describe(*holder) + ". Close it there first.";
      else
        r.Reason = path + " is busy: another program has it open. Close it there first.";
      break;
    case ENOTTY:
    case EISDIR:
      r.Failure = OpenFailure::NotATerminal;
      r.Reason = path + " is not a serial device (not a terminal). remotevarlo --list-ports shows the devices present.";
      break;
    case EIO:
      r.Failure = OpenFailure::Other;
      r.Reason = path + ": " + std::strerror(err) + " (no device answers behind it: a port without a UART, or an adapter being unplugged).";
      break;
    default:
      r.Failure = OpenFailure::Other;
      r.Reason = path + ": " + std::strerror(err) + ".";
      break;
  }
  return r;
}

OpenResult DescribePortError(const PortError& error, const std::string& path, const HolderSources& sources) {
  OpenResult r;
  switch (error.Fault) {
    case PortFault::None:
      return r;
    case PortFault::System:
      return DescribeOpenError(error.SysError, path, sources);
    case PortFault::BadAddress:
      r.Failure = OpenFailure::BadName;
      break;
    case PortFault::NotTrusted:
    case PortFault::NameMismatch:
    case PortFault::Expired:
    case PortFault::TlsFailed:
      r.Failure = OpenFailure::Tls;
      break;
    case PortFault::Cancelled:
      r.Failure = OpenFailure::Cancelled;
      break;
    case PortFault::Other:
      r.Failure = error.SysError == EACCES ? OpenFailure::PermissionDenied
                  : error.SysError == ENOENT ? OpenFailure::Missing
                                             : OpenFailure::Other;
      break;
    default:
      r.Failure = OpenFailure::Network;
      break;
  }
  r.Reason = error.Text;
  return r;
}

Session::Session(int tickMs) {
  comm_.OnBytes = [this](void* /*sender*/, uint32_t /*count*/) { ReadPort(); };
  comm_.OnOpened = [this] { PortOpened(); };
  floppy_ = std::make_unique<disk::FloppyServer>([this](const std::string& text) { Say(text); });
  keyboard_ = std::make_unique<keyboard::Keyboard>();
  video_ = std::make_unique<video::VideoServer>(console_);
  screenTransfer_ = std::make_unique<video::ScreenTransfer>(console_);
  protocol_.SetService(kServiceVideo, video_.get());
  protocol_.SetService(kServiceDisk, floppy_.get());
  protocol_.SetService(kServiceKeyboard, keyboard_.get());
  protocol_.SetService(kServiceScreenTransfer, screenTransfer_.get());
  protocol_.OnRequest = [this](const RequestFrame& rq) {
    FrameSeen();
    if (rq.Service == kServiceVideo && HiByte(rq.AX) == 0x0E) LogTeletype(LoByte(rq.AX));
  };
  // A floppy change waits for the boundary between two exchanges, also
  // when the next request follows the last one's ACK in the same read.
  protocol_.BeforeExchange = [this] { ApplyFloppyChange(); };
  protocol_.OnHello = [this] { console_.ClearScreen(); };
  protocol_.OnStatus = [this](const std::string& text) { Status(text); };
  protocol_.OnMessage = [this](const std::string& text) { Say(text); };
  protocol_.OnLinkFault = [this](LinkFault fault) {
    linkFaults_[static_cast<size_t>(fault)].fetch_add(1, std::memory_order_relaxed);
  };
  consoleSwitch_.OnModeChanged = [this](ConsoleMode mode, ConsoleSwitch::Why why) { ModeChanged(mode, why); };
  consoleSwitch_.OnText = [this](std::span<const uint8_t> bytes) {
    LogText(bytes);
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    Tell([&](FrontEnd& f) { f.TerminalText(text); });
  };
  loop_.AddTimer(std::chrono::milliseconds(tickMs), [this] { Tick(); });
  PublishScreen();
  thread_ = std::thread([this] { Run(); });
}

Session::~Session() {
  Disconnect();
  loop_.Post([this] { quit_ = true; });
  thread_.join();
}

void Session::Run() {
  while (!quit_) Pump();
  comm_.Close();
}

// Waits for what is pending, then runs it. A handler
// that fails is reported and the rest wait for the next pump: no exception
// of a handler unwinds the exchange or the main cycle that pumped.
void Session::Pump() {
  try {
    loop_.WaitAndRun();
  } catch (const std::exception& e) {
    ReportException(e.what());
  } catch (...) {
    ReportException("Unknown exception");
  }
}

void Session::AddFrontEnd(FrontEnd* frontEnd) {
  std::lock_guard g(frontEndMutex_);
  if (std::find(frontEnds_.begin(), frontEnds_.end(), frontEnd) == frontEnds_.end()) frontEnds_.push_back(frontEnd);
}

void Session::RemoveFrontEnd(FrontEnd* frontEnd) {
  // Taken only once no front end is being told (unless this thread is the
  // one telling): no call to it is under way or can start after this.
  std::lock_guard g(frontEndMutex_);
  std::erase(frontEnds_, frontEnd);
}

// Tells every front end, in the order they came; one removed meanwhile (by
// a front end's own call) is not told any more.
template <typename F>
void Session::Tell(F&& call) {
  std::lock_guard g(frontEndMutex_);
  const std::vector<FrontEnd*> told = frontEnds_;
  for (FrontEnd* f : told)
    if (std::find(frontEnds_.begin(), frontEnds_.end(), f) != frontEnds_.end()) call(*f);
}

void Session::Say(const std::string& text) {
  Tell([&](FrontEnd& f) { f.Message(text); });
}

// Said once: the log closes itself and stays closed until the next connection
// (a rotated log on a full disk stays open, and says it again only after a
// write has succeeded).
void Session::LogFailed(int err) {
  const std::string text = "Log " + logPath_ + " not written: " + std::strerror(err);
  Say(text);
  Tell([&](FrontEnd& f) { f.LogFailed(text); });
}

// Writes the log's pending text; a failed write or rotation is said once.
void Session::FlushLog() {
  if (int err = log_.Flush()) LogFailed(err);
  if (int err = log_.TakeRotateFailure())
    Say("Log " + logPath_ + " not rotated: " + std::strerror(err) + "; it is written on as it is");
}

// The log is opened when the board first writes to it, so that a failure is
// said on the console then, not cleared by the board's hello.
bool Session::LogOpen() {
  if (logPath_.empty()) return false;
  if (!logTried_) {
    logTried_ = true;
    if (int err = log_.Open(logPath_, logStamps_, logRotate_)) LogFailed(err);
  }
  return log_.IsOpen();
}

void Session::LogTeletype(uint8_t ch) {
  if (LogOpen()) log_.Put(ch);
}

// The OS console's bytes: as they came in a raw log; the lines the terminal
// completed, without escape sequences, in a stamped one.
void Session::LogText(std::span<const uint8_t> bytes) {
  if (!LogOpen()) {
    terminal_.TakeLogLines();
    return;
  }
  if (!logStamps_) {
    terminal_.TakeLogLines();
    log_.PutRaw(bytes);
    return;
  }
  for (const std::string& line : terminal_.TakeLogLines()) log_.PutLine(line);
}

// Keeps the non-blank lines of a screen (down to the last one that is not
// blank) in the scrollback, as if they had scrolled off.
static void KeepScreen(video::Scrollback& into, const uint8_t* cells) {
  int last = -1;
  for (int row = 0; row < video::ScreenRows; ++row)
    for (int col = 0; col < video::ScreenCols; ++col) {
      const uint8_t ch = cells[(row * video::ScreenCols + col) * 2];
      if (ch != ' ' && ch != 0) last = row;
    }
  for (int row = 0; row <= last; ++row) into.Push(cells + row * video::ScreenCols * 2);
}

void Session::ModeChanged(ConsoleMode mode, ConsoleSwitch::Why why) {
  if (mode == ConsoleMode::Terminal && why == ConsoleSwitch::Why::Text) {
    // The BIOS's last screen (the boot loader, the kernel's first words)
    // stays within reach above the OS console's lines.
    KeepScreen(console_.Scrolled, console_.ScreenCells.data());
  } else if (mode == ConsoleMode::Bios && why == ConsoleSwitch::Why::Hello) {
    std::array<uint8_t, video::VisibleCells * 2> cells{};
    terminal_.CopyScreen(cells);
    KeepScreen(console_.Scrolled, cells.data());
  }
  if (mode == ConsoleMode::Bios) {
    // The OS console's bytes were no board failing to speak the protocol.
    bytesAtFrame_ = protocol_.ReceivedBytes();
    ticksSinceFrame_ = 0;
  }
  mode_ = mode;
  ++modeSwitches_;
  republish_ = true;
  switch (why) {
    case ConsoleSwitch::Why::Text: Say("OS console: text on the line, shown as a terminal"); break;
    case ConsoleSwitch::Why::Hello: Say("BIOS console: the board's hello (a reset)"); break;
    case ConsoleSwitch::Why::Hand:
      Say(mode == ConsoleMode::Terminal ? "OS console: switched by hand" : "BIOS console: switched by hand");
      break;
  }
  UpdateState();
}

SessionCounters Session::Counters() const {
  constexpr auto relaxed = std::memory_order_relaxed;
  SessionCounters c;
  c.PortReopens = portReopens_.load(relaxed);
  c.BytesIn = bytesIn_.load(relaxed);
  c.BytesOut = bytesOut_.load(relaxed);
  c.FloppySectorsRead = floppy_->SectorsRead();
  c.FloppySectorsWritten = floppy_->SectorsWritten();
  c.KeysSent = keyboard_->KeysTaken() + terminalKeys_.load(relaxed);
  for (int k = 0; k < kLinkFaultKinds; ++k)
    c.LinkErrors[LinkFaultName(static_cast<LinkFault>(k))] = linkFaults_[static_cast<size_t>(k)].load(relaxed);
  return c;
}

void Session::WritePort(const void* bytes, size_t count) {
  const int32_t put = comm_.Write(bytes, static_cast<uint32_t>(count));
  if (put > 0) bytesOut_.fetch_add(static_cast<uint64_t>(put), std::memory_order_relaxed);
}

// Whether the bytes went to the port.
bool Session::WriteTerminal(const std::string& bytes) {
  if (bytes.empty() || !connected_ || disconnectFlag_ || mode_ != ConsoleMode::Terminal) return false;
  WritePort(bytes.data(), bytes.size());
  return true;
}

namespace {
// The characters of UTF-8 text: its bytes that begin one.
uint64_t Characters(const std::string& utf8) {
  return static_cast<uint64_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<uint8_t>(c) & 0xC0) != 0x80; }));
}
}  // namespace

void Session::SetTerminalMode(bool on) {
  loop_.Post([this, on] {
    if (!connected_ || disconnectFlag_) return;
    consoleSwitch_.SetMode(on ? ConsoleMode::Terminal : ConsoleMode::Bios);
    // Bytes the protocol held, now the terminal's, may have had answers.
    WriteTerminal(consoleSwitch_.TakeOutput());
    PublishScreen();
  });
}

void Session::SendTerminalBytes(std::string bytes) {
  loop_.Post([this, bytes = std::move(bytes)] {
    if (WriteTerminal(bytes)) terminalKeys_.fetch_add(bytes.size(), std::memory_order_relaxed);
  });
}

void Session::SendTerminalKey(video::TermKey key, unsigned mods) {
  loop_.Post([this, key, mods] {
    if (mode_ == ConsoleMode::Terminal && WriteTerminal(terminal_.Key(key, mods)))
      terminalKeys_.fetch_add(1, std::memory_order_relaxed);
  });
}

void Session::SendTerminalChar(char32_t c, unsigned mods) {
  loop_.Post([this, c, mods] {
    if (mode_ == ConsoleMode::Terminal && WriteTerminal(terminal_.Char(c, mods)))
      terminalKeys_.fetch_add(1, std::memory_order_relaxed);
  });
}

void Session::PasteTerminal(std::string utf8) {
  loop_.Post([this, utf8 = std::move(utf8)] {
    if (mode_ == ConsoleMode::Terminal && WriteTerminal(terminal_.Paste(utf8)))
      terminalKeys_.fetch_add(Characters(utf8), std::memory_order_relaxed);
  });
}

bool Session::SendBreak() {
  return Call([this] { return connected_ && !disconnectFlag_ && !portLost_ && comm_.SendBreak(); });
}

void Session::Status(const std::string& text) {
  Tell([&](FrontEnd& f) { f.Status(text); });
}

void Session::ReportException(const std::string& what) {
  Tell([&](FrontEnd& f) { f.Exception(what); });
}

// Returns the state before; the front ends hear of a change.
ConnectionState Session::SetState(ConnectionState next) {
  const ConnectionState was = state_.exchange(next);
  if (was != next) Tell([&](FrontEnd& f) { f.StateChanged(next); });
  return was;
}

void Session::Tick() {
  FlushLog();
  protocol_.Tick();
  consoleSwitch_.Tick();
  receivedBytes_ = consoleSwitch_.ReceivedBytes();
  // A disconnect may already have closed the port in this same pump: it
  // stays closed then.
  const bool running = connected_ && !disconnectFlag_;
  if (running && !portLost_ && comm_.HungUp()) LosePort();
  tickDivider_ = (tickDivider_ + 1) % kStatusEveryTicks;
  // While the port is lost the status keeps saying so; every 500 ms the
  // device is looked for again.
  if (tickDivider_ == 0) {
    if (portLost_) {
      if (running) TryReopen();
    } else {
      Status(std::to_string(consoleSwitch_.ReceivedBytes()));
    }
  }
  UpdateState(true);
  PublishScreen();
}

// The state from the port and the frames seen: bytes that for a second made
// no request mean no board speaks the protocol on this port (said once, until
// frames come); the OS console is a state of its own. tick: a tick has passed.
void Session::UpdateState(bool tick) {
  ConnectionState next = ConnectionState::Idle;
  if (connected_) {
    if (tick) ++ticksSinceFrame_;
    const uint32_t unframed = protocol_.ReceivedBytes() - bytesAtFrame_;
    if (portLost_) next = ConnectionState::PortLost;
    else if (mode_ == ConsoleMode::Terminal) next = ConnectionState::OsConsole;
    else if (unframed >= kNoProtocolBytes && ticksSinceFrame_ >= kNoProtocolTicks) next = ConnectionState::NoProtocol;
    else next = sawFrame_ ? ConnectionState::Connected : ConnectionState::Waiting;
  }
  const ConnectionState was = SetState(next);
  if (next == ConnectionState::NoProtocol && was != next)
    Say("No board protocol on this port: bytes arrive that make no frames (another device, or another speed?)");
}

// A good request from the board.
void Session::FrameSeen() {
  sawFrame_ = true;
  bytesAtFrame_ = protocol_.ReceivedBytes();
  ticksSinceFrame_ = 0;
}

// The line hung up under a running connection (an adapter unplugged, the
// server of a network port gone): the port is closed, and the connection
// waits for the device to come back, screen, keys and image untouched.
void Session::LosePort() {
  portLost_ = true;
  try {
    comm_.Close();
  } catch (const std::exception&) {
    // Closing a vanished device can fail; it is closed all the same.
  }
  // An exchange in progress ends once the bytes received are worked
  // through: nothing more can come.
  protocol_.RunOutOfTime();
  Say("Port lost: " + reopenPath_ + " - waiting for it to come back");
  Status("Port lost");
}

// Starts opening the lost port again, unless a try is still under way; the
// try ends in PortOpened. A network port being reached holds nothing up.
void Session::TryReopen() {
  if (comm_.Opening() || comm_.Enabled()) return;
  comm_.SetDeviceName(reopenPath_);
  comm_.Open();
}

void Session::PortOpened() {
  if (!portLost_ || !comm_.Enabled()) return;
  if (!connected_ || disconnectFlag_) {
    comm_.Close();
    return;
  }
  portLost_ = false;
  portReopens_.fetch_add(1, std::memory_order_relaxed);
  breakable_ = comm_.CanSendBreak();
  Say("Port back: " + reopenPath_);
  Status("Port back");
}

void Session::PublishScreen() {
  bool published = false;
  const bool terminal = mode_ == ConsoleMode::Terminal;
  {
    std::lock_guard g(screenMutex_);
    if (terminal && (republish_ || terminal_.Generation() != publishedTerminal_)) {
      // The OS console's screen, in the same cells and the same scrollback.
      republish_ = false;
      publishedTerminal_ = terminal_.Generation();
      terminal_.CopyScreen(published_.Cells);
      published_.CurX = terminal_.CurX();
      published_.CurY = terminal_.CurY();
      published_.Clears = console_.Clears + modeSwitches_;
      if (console_.Scrolled.Total() != publishedScroll_.Total()) publishedScroll_.CatchUp(console_.Scrolled);
      ++published_.Generation;
      published = true;
    } else if (!terminal && (republish_ || console_.ScreenChanged || console_.CurX != publishedX_ ||
                             console_.CurY != publishedY_)) {
      republish_ = false;
      console_.ScreenChanged = false;
      std::memcpy(published_.Cells.data(), console_.ScreenCells.data(), published_.Cells.size());
      published_.CurX = publishedX_ = console_.CurX;
      published_.CurY = publishedY_ = console_.CurY;
      published_.Clears = console_.Clears + modeSwitches_;
      if (console_.Scrolled.Total() != publishedScroll_.Total()) publishedScroll_.CatchUp(console_.Scrolled);
      ++published_.Generation;
      published = true;
    }
  }
  if (published) Tell([](FrontEnd& f) { f.ScreenPublished(); });
}

bool Session::TakeScreen(ScreenSnapshot& snap) const {
  std::lock_guard g(screenMutex_);
  if (published_.Generation == snap.Generation) return false;
  snap = published_;
  return true;
}

void Session::TakeScrollback(video::Scrollback& into) const {
  std::lock_guard g(screenMutex_);
  if (into.Total() != publishedScroll_.Total()) into.CatchUp(publishedScroll_);
}

void Session::SetScreenRefreshRequest(bool on) {
  loop_.Post([this, on] { keyboard_->SetScreenRefreshRequest(on); });
}

void Session::PressDelete() {
  loop_.Post([this] { keyboard_->PressDelete(); });
}

OpenResult Session::Connect(const ConnectOptions& options) { return StartConnect(options).get(); }

std::future<OpenResult> Session::StartConnect(const ConnectOptions& options) {
  auto opened = std::make_shared<std::promise<OpenResult>>();
  auto result = opened->get_future();
  loop_.Post([this, options, opened] { RunConnection(options, *opened); });
  return result;
}

void Session::RunConnection(const ConnectOptions& options, std::promise<OpenResult>& opened) {
  if (connected_ || comm_.Opening()) {
    // Posted from a pump of the running connection (or of one being
    // opened): it stays as it is.
    opened.set_value(OpenResult{OpenFailure::AlreadyConnected, "The port is already open."});
    return;
  }
  OpenResult r;
  disconnectFlag_ = false;
  keyboard_->EmptyQueue();
  // Each connection meets the OS console afresh, as a new serial terminal would.
  terminal_.Reset();
  consoleSwitch_.Restart(options.Terminal ? ConsoleMode::Terminal : ConsoleMode::Bios);
  if (mode_.exchange(consoleSwitch_.Mode()) != consoleSwitch_.Mode()) ++modeSwitches_;
  republish_ = true;
  comm_.SetDeviceName(options.Device);
  comm_.SetTls(options.Tls);
  comm_.Open();
  // Reaching a network port takes a while: the loop goes on meanwhile, and a
  // disconnect ends the wait.
  while (comm_.Opening()) Pump();
  if (!comm_.Enabled()) r = DescribePortError(comm_.LastOpenError(), DevicePath(options.Device));
  if (!r.Ok()) {
    opened.set_value(r);
    return;
  }

  reopenPath_ = StableDevicePath(DevicePath(options.Device), byIdDir_);
  // The first message of a connection, before the floppy server's.
  Say(std::string(kProductName) + ": connected to " + reopenPath_);

  uint16_t flags = 0;
  if (options.EnaKeyboard) flags |= kOfferKeyboard;
  if (options.EnaVideo) flags |= kOfferVideo;
  imagePath_ = options.EnaFloppy ? options.FloppyFile : std::string();
  if (options.EnaFloppy) {
    flags |= kOfferFloppy;
    if (!options.FloppyFile.empty()) {
      // The floppy server reports its own failures on the console; anything
      // else that goes wrong here is shown, and the connection goes on.
      try {
        floppy_->OpenImage(options.FloppyFile.c_str());
        floppy_->AllocTrackBuffer();
      } catch (const std::exception& e) {
        ReportException(e.what());
      }
    }
  }
  featureFlags_ = flags;
  protocol_.SetFeatureFlags(flags);
  SetFloppyStatus(!imagePath_.empty());
  portLost_ = false;
  sawFrame_ = false;
  bytesAtFrame_ = protocol_.ReceivedBytes();
  ticksSinceFrame_ = 0;
  breakable_ = comm_.CanSendBreak();
  connected_ = true;
  SetState(mode_ == ConsoleMode::Terminal ? ConnectionState::OsConsole : ConnectionState::Waiting);
  opened.set_value(r);

  logPath_ = options.LogFile;
  logStamps_ = options.LogStamps;
  logRotate_ = options.LogRotate;
  logTried_ = false;

  ConnectionLoop();

  FlushLog();
  log_.Close();

  // Only now that no exchange can be in progress (the last one was
  // abandoned when the loop ended) may the image and the track buffer go.
  Release();
  pendingImage_.clear();
  pendingOn_.reset();
  SetFloppyStatus(false);
  portLost_ = false;
  connected_ = false;
  breakable_ = false;
  SetState(ConnectionState::Idle);
  PublishScreen();
  Tell([](FrontEnd& f) { f.Disconnected(); });
  {
    std::lock_guard g(endMutex_);
    ++ends_;
  }
  endCv_.notify_all();
}

void Session::ChangeImage(std::string path) {
  loop_.Post([this, path = std::move(path)]() mutable {
    if (!connected_) return;
    pendingImage_ = std::move(path);
    pendingOn_ = true;
  });
}

void Session::ServeFloppy(bool on) {
  loop_.Post([this, on] {
    if (connected_) pendingOn_ = on;
  });
}

FloppyStatus Session::FloppyServed() const {
  std::lock_guard g(floppyMutex_);
  return floppyStatus_;
}

void Session::SetFloppyStatus(bool on) {
  FloppyStatus next;
  next.On = on;
  next.Image = imagePath_;
  const disk::FloppyServer& f = *floppy_;
  if (!on || imagePath_.empty()) {
    next.Mode = FloppyMode::NotServed;
  } else if (!f.ImageOpen()) {
    next.Why = "cannot be opened" + (f.OpenError.empty() ? std::string() : ": " + f.OpenError);
  } else if (!f.Serving()) {
    next.Why = "geometry that cannot be served";
  } else if (f.ImageReadOnly) {
    next.Mode = FloppyMode::ReadOnly;
    next.Why = f.ReadOnlyWhy;
  } else {
    next.Mode = FloppyMode::ReadWrite;
  }
  std::lock_guard g(floppyMutex_);
  floppyStatus_ = std::move(next);
}

// Between two exchanges of the main cycle: the floppy asked for replaces
// the one served, so that each exchange sees one image or none from start
// to end.
void Session::ApplyFloppyChange() {
  if (!pendingOn_) return;
  const bool on = *std::exchange(pendingOn_, std::nullopt);
  const std::string chosen = std::exchange(pendingImage_, {});
  const bool wasOn = FloppyServed().On;
  if (!chosen.empty()) imagePath_ = chosen;
  if (!on) {
    if (!wasOn) return;
    Release();
    SetFloppyStatus(false);
    Say("Floppy off: " + imagePath_);
    return;
  }
  // On again with the image already served: nothing to do.
  if (wasOn && chosen.empty()) return;
  if (imagePath_.empty()) {
    Say("Floppy on: no image chosen");
    return;
  }
  Release();
  Say((chosen.empty() ? "Floppy on: " : "Floppy image: ") + imagePath_);
  try {
    floppy_->OpenImage(imagePath_.c_str());
    floppy_->AllocTrackBuffer();
  } catch (const std::exception& e) {
    ReportException(e.what());
  }
  SetFloppyStatus(true);
}

void Session::Release() {
  floppy_->CloseImage();
  floppy_->FreeTrackBuffer();
}

std::string Session::Disconnect() {
  uint64_t endsBefore;
  {
    std::lock_guard g(endMutex_);
    endsBefore = ends_;
  }
  auto [wasConnected, error] = Call([this] {
    const bool was = connected_;
    CloseConnection();
    return std::make_pair(was, closeError_);
  });
  if (wasConnected && std::this_thread::get_id() != thread_.get_id()) {
    std::unique_lock lk(endMutex_);
    endCv_.wait(lk, [&] { return ends_ > endsBefore; });
  }
  return error;
}

void Session::CloseConnection() {
  disconnectFlag_ = true;
  closeError_.clear();
  try {
    comm_.Close();
  } catch (const std::exception& e) {
    closeError_ = e.what();
  }
  // While idle there is no exchange that could still use them.
  if (!connected_) Release();
}

// The connection's loop: each turn blocks until the port, the timer or a
// front end has something, then the board protocol works through the bytes
// received. Exchanges span turns; a floppy change waits for the boundary
// between two of them (an idle turn, or the start of the next exchange).
void Session::ConnectionLoop() {
  console_.VideoMode = 3;
  while (!disconnectFlag_) {
    PublishScreen();
    Pump();
    if (disconnectFlag_) break;
    if (!protocol_.InExchange()) ApplyFloppyChange();
    ServeBoard();
  }
  // An exchange the disconnect cut short ends here, sending nothing more;
  // bytes not yet worked through stay for the next connection.
  protocol_.Abandon();
  protocol_.ClearOutput();
}

// What is waiting at the port, a buffer at a time, until a read comes back
// short: the port is asked for no counts in between. A port that reports
// bytes it then does not deliver (closed, hung up) ends the event at once.
void Session::ReadPort() {
  for (;;) {
    const int32_t got = comm_.ReadWaiting(readBuffer_.data(), static_cast<uint32_t>(readBuffer_.size()));
    if (got <= 0) break;
    bytesIn_.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
    consoleSwitch_.Receive(std::span<const uint8_t>(readBuffer_.data(), static_cast<size_t>(got)));
    if (static_cast<size_t>(got) < readBuffer_.size()) break;
  }
  receivedBytes_ = consoleSwitch_.ReceivedBytes();
}

// The board's requests, served; what the protocol sends goes out in one
// write (the ACK of a request together with its reply). The OS console's
// answers to its queries go out before.
void Session::ServeBoard() {
  try {
    consoleSwitch_.Process();
  } catch (const std::exception& e) {
    protocol_.Abandon();
    ReportException(e.what());
  } catch (...) {
    protocol_.Abandon();
    ReportException("Unknown exception");
  }
  const std::string answers = consoleSwitch_.TakeOutput();
  if (!answers.empty()) WritePort(answers.data(), answers.size());
  const std::vector<uint8_t>& out = protocol_.Output();
  if (!out.empty()) WritePort(out.data(), out.size());
  protocol_.ClearOutput();
}

}  // namespace varlo::session
