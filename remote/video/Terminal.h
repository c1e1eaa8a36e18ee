// The OS console: once the board's operating system owns the serial line, the
// line carries a VT100/xterm byte stream rather than frames. Terminal emulates
// an 80 x 25 xterm screen on libvterm and shows it in the form the BIOS
// console has: cells of (code page 437 character, PC attribute) and a cursor.
//
// Plain C++, no Qt. Not thread-safe: one thread feeds and reads it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "remote/video/Console.h"
#include "remote/video/Scrollback.h"

struct VTerm;
struct VTermScreen;

namespace varlo::video {

// Keys the terminal turns into bytes besides characters.
enum class TermKey {
  Enter, Tab, Backspace, Escape,
  Up, Down, Left, Right,
  Insert, Delete, Home, End, PageUp, PageDown,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
};

// Modifier bits of a key press.
enum TermMod : unsigned { ModNone = 0, ModShift = 1, ModAlt = 2, ModCtrl = 4 };

// The code page 437 byte that shows the Unicode character c, or '?' where the
// code page has no such glyph.
std::uint8_t UnicodeToCp437(char32_t c);

class Terminal {
 public:
  // Lines scrolled off the top of the screen are pushed into `scrolled`, the
  // console's scrollback, which must outlive the terminal.
  explicit Terminal(Scrollback& scrolled);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Bytes from the line, in any pieces (a UTF-8 character or an escape
  // sequence may be split between calls).
  void Feed(std::span<const std::uint8_t> bytes);
  void Feed(std::string_view bytes);

  // The screen as the BIOS console has it: cell n = row * 80 + column, byte
  // 2n its character, byte 2n + 1 its attribute; and the cursor.
  void CopyScreen(std::array<std::uint8_t, VisibleCells * 2>& cells) const;
  std::int32_t CurX() const;
  std::int32_t CurY() const;
  bool CursorVisible() const { return cursorVisible_; }
  // Counts the changes to the screen or cursor: a copy is stale when it differs.
  std::uint64_t Generation() const { return generation_; }

  // The terminal's own answers (cursor position, device attributes) and the
  // bytes of keys and pastes not taken yet, for the port; emptied.
  std::string TakeOutput();

  // The bytes an xterm sends for a key or a character with modifiers, in the
  // terminal's present modes (cursor keys, keypad). Not added to TakeOutput.
  std::string Key(TermKey key, unsigned mods = ModNone);
  std::string Char(char32_t c, unsigned mods = ModNone);
  // Text pasted, as bytes for the port: line ends as CR, inside the brackets
  // when the OS asked for bracketed paste. The escape character is left out
  // of a bracketed paste, so that the text cannot end the paste itself.
  std::string Paste(std::string_view utf8);

  // The text of the lines completed (by a line feed) since the last call,
  // without escape sequences and control characters: what a teletype would
  // have printed. A carriage return starts the line over.
  std::vector<std::string> TakeLogLines();

  // Back to the power-on state: blank screen, modes reset. The scrollback and
  // unfinished log line stay.
  void Reset();

 private:
  // What the keyboard functions wrote to output_ from `from` on, taken off it.
  std::string Emitted(std::size_t from);
  void LogText(const char* bytes, std::size_t len);
  void LogControl(unsigned char control);

  // Where the line's bytes stand in a control sequence, for the guard in Feed.
  enum class Seq : std::uint8_t { Text, Escape, EscapeIntermediate, Csi };
  Seq seq_ = Seq::Text;
  int separators_ = 0;  // parameter separators of the control sequence so far
  std::string fed_;     // the bytes as passed on

  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
  VTerm* logParser_ = nullptr;  // a second parser, for the log's text alone
  Scrollback& scrolled_;
  std::string output_;
  std::uint64_t generation_ = 0;
  bool cursorVisible_ = true;

  std::string logLine_;
  bool logCarriage_ = false;  // a CR came: the next text starts the line over
  std::vector<std::string> logLines_;

  friend struct TerminalCallbacks;
};

}  // namespace varlo::video
