// Session: one RemoteVarlo connection with the board, run on a thread of its
// own.
//
// The session owns the serial component, the board protocol, the console model,
// the floppy server and the keyboard. Its thread runs one event loop: the
// port's events (received bytes, a connect that ends) wake it, a 100 ms tick
// counts the exchange's time down, and the requests of a front end (connect,
// disconnect, the screen refresh request, the Del key) are posted into it.
// Opening or reopening a port is a state of that loop, never a wait. While
// connected the thread runs the connection's loop: it blocks until the port,
// the timer or a front end has something, feeds the bytes received to the
// board protocol (which hands the board's requests to the services and never
// waits), writes what the protocol sends, and between exchanges applies a
// floppy change.
//
// A front end (the window, the headless program, the web console, a test)
// never touches the link or the model: it reads the console through
// snapshots taken under a short lock, and hears of the state, status texts,
// messages and new snapshots as one of the session's list of front ends
// (FrontEnd.h), told on the connection thread.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "remote/comm/Comm.h"
#include "remote/video/Console.h"
#include "remote/comm/EventLoop.h"
#include "remote/disk/FloppyServer.h"
#include "remote/keyboard/Keyboard.h"
#include "remote/link/BoardProtocol.h"
#include "remote/session/ConsoleSwitch.h"
#include "remote/session/FrontEnd.h"
#include "remote/session/PortHolder.h"
#include "remote/session/TeletypeLog.h"
#include "remote/video/Terminal.h"
#include "remote/video/VideoService.h"

namespace varlo::session {

// FeatureFlags bits of the hello reply.
using varlo::kOfferFloppy;
using varlo::kOfferKeyboard;
using varlo::kOfferVideo;

// The name and version the window's title and the connection's first message carry.
inline constexpr const char* kProductName = "Remote console Varlo " VARLO_VERSION;

// What the connect sequence reads from the window's controls.
struct ConnectOptions {
  std::string Device = "COM1";  // "COM1", "COM2", a device path or a network port (PortName.h)
  TlsFiles Tls;                 // for tls:// and rfc2217+tls:// ports
  bool EnaKeyboard = true;
  bool EnaVideo = true;
  bool EnaFloppy = false;
  std::string FloppyFile;  // the image chosen in the floppy dialog; empty for none
  std::string LogFile;     // the teletype output is appended here; empty for none
  bool LogStamps = true;   // each line of the log begins with the local time
  LogRotation LogRotate;   // when the log moves to LogFile.1 (none by default)
  bool Terminal = false;   // start with the OS console (a port that carries a plain text console)
};

enum class OpenFailure {
  None, Missing, PermissionDenied, Busy, NotATerminal, AlreadyConnected, Settings,
  BadName,     // the port name is not well formed
  Network,     // a network port: refused, unknown host, timed out, unreachable
  Tls,         // a TLS port: certificate not trusted, name does not match, expired, ...
  Cancelled,   // disconnected while the port was being opened
  Other
};

// The outcome of opening the port at connect.
struct OpenResult {
  OpenFailure Failure = OpenFailure::None;
  std::string Reason;  // plain words for the user; empty on success
  bool Ok() const { return Failure == OpenFailure::None; }
};

// The reason an open of `path` failed with errno `err`, in plain words with
// the cure: the group to join, the program that holds the port, ...
OpenResult DescribeOpenError(int err, const std::string& path, const HolderSources& sources = {});
// The same for any port: a device's errno as above, a network port's own words.
OpenResult DescribePortError(const PortError& error, const std::string& path, const HolderSources& sources = {});

// How an image is served while the floppy is on.
enum class FloppyMode {
  NotServed,  // no image chosen, or it cannot be opened or served: the board finds no disk
  ReadWrite,
  ReadOnly,   // the board's writes are refused (write protected)
};

// The floppy as the board is served it: on or off, and the image (served
// while on, kept for the next "on" while off), and how.
struct FloppyStatus {
  bool On = false;
  std::string Image;  // the path; empty for none chosen
  FloppyMode Mode = FloppyMode::NotServed;  // while on
  std::string Why;    // read-only or not served: why, in a few words
  bool operator==(const FloppyStatus&) const = default;
};

// The visible screen as the connection last published it.
struct ScreenSnapshot {
  std::array<uint8_t, video::VisibleCells * 2> Cells{};
  int32_t CurX = 0;
  int32_t CurY = 0;
  uint64_t Generation = 0;  // 0: never taken
  uint32_t Clears = 0;      // screens begun afresh so far (Console::Clears)
};

// What a session has moved and met since it was made: counted on the
// connection thread as it happens, never reset (a reconnect, a lost port
// coming back, another image go on from where they were).
struct SessionCounters {
  uint64_t PortReopens = 0;  // a lost port opened again
  uint64_t BytesIn = 0, BytesOut = 0;  // from and to the port, whatever the console
  uint64_t FloppySectorsRead = 0, FloppySectorsWritten = 0;  // moved for the board's disk calls
  // Keys the board's BIOS took from its queue, and in the OS console each
  // key press or character sent (a paste or typed text: each character).
  uint64_t KeysSent = 0;
  // By kind (LinkFaultName: "checksum", "nak", "timeout", "framing"); every
  // kind is present, 0 included.
  std::map<std::string, uint64_t> LinkErrors;
};

class Session {
 public:
  // tickMs: the timer that counts an exchange's time down (100 ms; tests may use less).
  explicit Session(int tickMs = 100);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The front ends that hear the connection (FrontEnd.h). Both are safe from
  // any thread, a front end's own calls included: once RemoveFrontEnd has
  // returned, the front end gets no further call and may go. A front end is
  // added once; adding it again changes nothing.
  void AddFrontEnd(FrontEnd* frontEnd);
  void RemoveFrontEnd(FrontEnd* frontEnd);

  // Where the connection stands; renewed on every tick.
  ConnectionState State() const { return state_; }

  // The connect sequence: opens the port, computes the
  // FeatureFlags, opens the image, then runs the connection's loop on its
  // thread. Returns once the port is open (the main cycle runs on) or has
  // failed to open (nothing runs, the session stays idle).
  OpenResult Connect(const ConnectOptions& options);
  // The same without waiting: the outcome arrives in the future once the
  // port is open or has failed (Cancelled when Disconnect came first).
  std::future<OpenResult> StartConnect(const ConnectOptions& options);
  // The disconnect sequence: sets DisconnectFlag, closes the
  // port, and returns once the main cycle has ended and the image and the
  // track buffer are released. Does nothing harmful while idle. Returns the
  // reason when closing the port failed, else an empty text.
  std::string Disconnect();
  // Connected also while the port is lost: an adapter unplugged (or a
  // network port whose server went away) is opened again by the same name
  // when it comes back, and the main cycle goes on.
  bool Connected() const { return connected_; }
  bool PortLost() const { return portLost_; }
  // The name a lost port is opened again by; for the status hook, which runs
  // on the connection thread.
  const std::string& ReopenPath() const { return reopenPath_; }

  // Where the stable names of USB adapters are looked up at connect
  // ("/dev/serial/by-id"; tests use a scratch directory).
  void SetByIdDir(std::string dir) {
    Call([this, &dir] { byIdDir_ = std::move(dir); });
  }

  // Copies the screen when a newer snapshot than snap's exists.
  bool TakeScreen(ScreenSnapshot& snap) const;
  // Brings a copy of the lines scrolled off the screen up to the last snapshot.
  void TakeScrollback(video::Scrollback& into) const;
  uint32_t ReceivedBytes() const { return receivedBytes_; }
  uint16_t FeatureFlags() const { return featureFlags_; }
  // The counts so far (safe from any thread; a few relaxed loads and the
  // keyboard's short lock).
  SessionCounters Counters() const;

  // Serves another floppy image from the next exchange on: the one in
  // progress, if any, ends with the old image. The old image is closed (its
  // lock released), the new one opened and identified, and a message names
  // it. Does nothing while idle (the next connect opens what it is given).
  // Serving starts (is on) with the new image, as when chosen in the window.
  void ChangeImage(std::string path);
  // Stops (off) or starts (on) serving the floppy from the next exchange on,
  // as ChangeImage does. Off closes the image (its lock released) and
  // answers the board's disk calls as with no image; on opens the image last
  // chosen again. Does nothing while idle.
  void ServeFloppy(bool on);
  // On or off and the image, as the last exchange boundary left them.
  FloppyStatus FloppyServed() const;

  // The BIOS console (the board's frames draw the screen) or the OS console
  // (a terminal shows the text on the line). Text on the line switches to
  // the OS console, the board's hello (a reset) back to the BIOS console;
  // front ends hear of it as a StateChanged (OsConsole while connected).
  ConsoleMode Mode() const { return mode_; }
  // Switches by hand while connected: the OS console stays until the
  // board's hello; the BIOS console until the board's next frame, after
  // which text switches again.
  void SetTerminalMode(bool on);
  // In the OS console only (dropped otherwise): bytes for the port as they
  // are; a key, a character or a paste as an xterm sends them in the
  // terminal's present modes. Safe from any thread; sent in order.
  void SendTerminalBytes(std::string bytes);
  void SendTerminalKey(video::TermKey key, unsigned mods = video::ModNone);
  void SendTerminalChar(char32_t c, unsigned mods = video::ModNone);
  void PasteTerminal(std::string utf8);
  // A break on the line (SysRq for a Linux console). CanSendBreak: the port
  // can send one (a serial device, RFC 2217), as of the last open; SendBreak
  // returns whether one went out.
  bool CanSendBreak() const { return breakable_; }
  bool SendBreak();

  // Requests of the window, posted into the connection's loop.
  void SetScreenRefreshRequest(bool on);
  void PressDelete();

  // The window feeds keys straight into it (it is safe between threads).
  keyboard::Keyboard& Keys() { return *keyboard_; }

  // Runs fn on the connection thread and returns its result (for tests and
  // for reading state that lives there).
  template <typename F>
  auto Call(F fn) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (std::this_thread::get_id() == thread_.get_id()) return fn();
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto result = task->get_future();
    loop_.Post([task] { (*task)(); });
    return result.get();
  }

  // Queues fn for the connection thread without waiting for it.
  void Post(std::function<void()> fn) { loop_.Post(std::move(fn)); }

  // State of the connection thread; use only through Call.
  BoardProtocol& Protocol() { return protocol_; }
  video::Console& ConsoleModel() { return console_; }
  video::Terminal& TerminalModel() { return terminal_; }
  disk::FloppyServer& Floppy() { return *floppy_; }

 private:
  void Run();
  void Pump();
  void Tick();
  void LosePort();
  void TryReopen();
  void PortOpened();
  void RunConnection(const ConnectOptions& options, std::promise<OpenResult>& opened);
  void CloseConnection();
  void ConnectionLoop();
  void ReadPort();
  void ServeBoard();
  void Status(const std::string& text);
  void Say(const std::string& text);
  void UpdateState(bool tick = false);
  void FrameSeen();
  void PublishScreen();
  void Release();
  void ApplyFloppyChange();
  void SetFloppyStatus(bool on);
  void ReportException(const std::string& what);
  ConnectionState SetState(ConnectionState next);
  template <typename F>
  void Tell(F&& call);
  void LogFailed(int err);
  void FlushLog();
  void LogTeletype(uint8_t ch);
  bool LogOpen();
  void LogText(std::span<const uint8_t> bytes);
  void ModeChanged(ConsoleMode mode, ConsoleSwitch::Why why);
  bool WriteTerminal(const std::string& bytes);
  void WritePort(const void* bytes, size_t count);

  // Held while a front end is told, so that a removal from another thread
  // waits for the call in progress; recursive, so that a front end may
  // remove itself (or another) from inside its call.
  std::recursive_mutex frontEndMutex_;
  std::vector<FrontEnd*> frontEnds_;

  EventLoop loop_;
  SerialPort comm_{loop_};
  BoardProtocol protocol_;
  bool disconnectFlag_ = false;  // connection thread only
  std::array<uint8_t, 1024> readBuffer_{};  // one read from the port
  video::Console console_;
  video::Terminal terminal_{console_.Scrolled};
  ConsoleSwitch consoleSwitch_{protocol_, terminal_};
  std::atomic<ConsoleMode> mode_{ConsoleMode::Bios};
  std::atomic<bool> breakable_{false};
  uint32_t modeSwitches_ = 0;       // connection thread only: screens begun afresh by a switch
  uint64_t publishedTerminal_ = 0;  // the terminal's generation last published
  bool republish_ = false;          // the screen's owner changed: publish it
  std::unique_ptr<video::VideoServer> video_;
  std::unique_ptr<video::ScreenTransfer> screenTransfer_;
  std::unique_ptr<disk::FloppyServer> floppy_;
  std::unique_ptr<keyboard::Keyboard> keyboard_;
  TeletypeLog log_;       // connection thread only
  std::string logPath_;   // empty: no log this connection
  bool logStamps_ = true;
  LogRotation logRotate_;
  bool logTried_ = false;  // opened (or failed to) in this connection

  int tickDivider_ = 0;
  std::string byIdDir_ = "/dev/serial/by-id";  // connection thread only
  std::string reopenPath_;         // connection thread only: the name the port comes back by
  std::atomic<bool> portLost_{false};
  bool quit_ = false;              // connection thread only
  std::atomic<bool> connected_{false};
  std::atomic<uint32_t> receivedBytes_{0};
  // Counted on the connection thread, read from any (Counters).
  std::atomic<uint64_t> portReopens_{0};
  std::atomic<uint64_t> bytesIn_{0};
  std::atomic<uint64_t> bytesOut_{0};
  std::atomic<uint64_t> terminalKeys_{0};
  std::array<std::atomic<uint64_t>, kLinkFaultKinds> linkFaults_{};
  std::atomic<uint16_t> featureFlags_{0};
  std::string closeError_;         // connection thread only
  // Connection thread only: the floppy asked for, applied between two exchanges.
  std::string pendingImage_;       // a new image to serve; empty: none
  std::optional<bool> pendingOn_;  // on or off asked for
  std::string imagePath_;          // the image chosen, served while on
  mutable std::mutex floppyMutex_;
  FloppyStatus floppyStatus_;      // what the front ends are shown
  std::atomic<ConnectionState> state_{ConnectionState::Idle};
  // Connection thread only: the board's good frames, for the state.
  bool sawFrame_ = false;          // a good request in this connection
  uint32_t bytesAtFrame_ = 0;      // ReceivedBytes at the last good request (or the connect)
  int ticksSinceFrame_ = 0;

  // Disconnect callers waiting for the end of the main cycle.
  std::mutex endMutex_;
  std::condition_variable endCv_;
  uint64_t ends_ = 0;             // main cycles ended so far

  mutable std::mutex screenMutex_;
  ScreenSnapshot published_;
  video::Scrollback publishedScroll_;
  int32_t publishedX_ = -1, publishedY_ = -1;

  std::thread thread_;
};

}  // namespace varlo::session
