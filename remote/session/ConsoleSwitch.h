// ConsoleSwitch: who owns the serial line, the board's BIOS or its OS.
//
// While the BIOS console is shown, the bytes from the line go to the board
// protocol. Bytes the protocol drops outside every frame are watched: a run
// of them that reads as text (printable ASCII, UTF-8, CR, LF, tab, escape
// sequences) long enough and with a line end or an escape in it means the
// board's operating system now writes its console on the line, and the line
// goes to the terminal: the run's text first, then everything after it. Bytes
// inside a frame, even a broken one (a 0x77 and what follows it, within a
// frame's length), never count as text; a NUL, an invalid UTF-8 sequence or
// any other control byte ends a run. A good frame from the board ends a run
// as well.
//
// While the OS console is shown, every byte goes to the terminal except a
// hello request frame (a reset of the board): from its first byte on, the
// line is the protocol's again, and the protocol answers the hello. Bytes
// that may be the start of a hello are held back until the rest comes, or
// the next tick.
//
// By hand: the OS console stays until the board's hello; the BIOS console
// stays until the board's next good frame, after which text switches again.
//
// No I/O, no thread: the session's connection thread drives it (or a test,
// or a fuzz target). The protocol's OnTake is its own.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "remote/link/BoardProtocol.h"
#include "remote/session/FrontEnd.h"
#include "remote/video/Terminal.h"

namespace varlo::session {

// Judges bytes one by one as text: printable ASCII, well-formed UTF-8, and the
// controls a console's text holds (CR, LF, tab, backspace, bell, escape, the
// shifts of the line-drawing set).
class TextBytes {
 public:
  bool Take(uint8_t b);
  void Reset() { continuation_ = 0; }

 private:
  int continuation_ = 0;  // bytes still due in a UTF-8 sequence
};

class ConsoleSwitch {
 public:
  // Stray text bytes in one run that mean an OS console (a run must also
  // hold a CR, LF or ESC).
  static constexpr int kTextRun = 24;
  // Bytes kept since the last good frame, for the text the terminal is
  // given when it takes over.
  static constexpr size_t kKeptBytes = 4096;

  enum class Why { Text, Hello, Hand };

  ConsoleSwitch(BoardProtocol& protocol, video::Terminal& terminal);
  ConsoleSwitch(const ConsoleSwitch&) = delete;
  ConsoleSwitch& operator=(const ConsoleSwitch&) = delete;

  ConsoleMode Mode() const { return mode_; }

  // A new connection begins in `mode`; nothing is told.
  void Restart(ConsoleMode mode);
  // Bytes of one receive event. The OS console's go to the terminal at once;
  // the BIOS console's wait in the protocol for Process.
  void Receive(std::span<const uint8_t> bytes);
  // The protocol works through what it holds (BIOS console only); text on
  // the line may hand the rest to the terminal.
  void Process();
  // The 100 ms tick: bytes held back as the possible start of a hello go to
  // the terminal.
  void Tick();
  // Switches by hand (does nothing when already there).
  void SetMode(ConsoleMode mode);

  // The terminal's answers to the OS's queries, for the port; emptied.
  std::string TakeOutput() { return std::exchange(output_, {}); }
  // Every byte received, whoever took it.
  uint32_t ReceivedBytes() const { return received_; }

  // Told on a switch, before the first byte of the new owner is worked on.
  std::function<void(ConsoleMode mode, Why why)> OnModeChanged;
  // The bytes the terminal is fed, as they came (for a raw log).
  std::function<void(std::span<const uint8_t>)> OnText;

 private:
  void Taken(uint8_t b, bool stray);
  void ResetRun();
  void ToTerminal(Why why);
  void ToBios(Why why);
  void ReceiveText(std::span<const uint8_t> bytes);
  void Feed(std::span<const uint8_t> bytes);

  BoardProtocol& protocol_;
  video::Terminal& terminal_;
  ConsoleMode mode_ = ConsoleMode::Bios;
  bool armed_ = true;          // text may switch to the OS console
  uint32_t received_ = 0;
  uint32_t lastGood_ = 0;      // the protocol's good requests when last looked
  // The run of stray text bytes under way.
  TextBytes judge_;
  int runText_ = 0;
  bool runHasLine_ = false;
  std::vector<uint8_t> kept_;     // bytes since the last good frame (at most kKeptBytes)
  std::vector<uint8_t> held_;     // OS console: the possible start of a hello
  std::vector<uint8_t> scratch_;  // held_ and the new bytes together
  std::string output_;
};

}  // namespace varlo::session
