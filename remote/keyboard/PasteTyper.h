// Text typed to the board key by key, as a user at a PC keyboard with the US
// layout would type it: each character becomes the set-1 scan code of its
// key, pressed with Shift where the layout needs it; line ends (CR LF, LF or
// CR) become Enter and a tab the Tab key. Characters that no key of a PC
// keyboard types (accented letters, symbols beyond ASCII, control characters)
// are skipped and counted.
//
// The keys are paced by the board's key queue: each Pump puts in keys only
// while fewer than kQueueFill wait, so the board's 15-key queue never
// overflows and keys typed meanwhile still find room. A front end pumps on a
// short timer until Active() is false; Cancel drops what is not yet queued.
//
// Plain C++: the window and a web console use it alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/keyboard/Keyboard.h"

namespace varlo::keyboard {

// One key press of the paste: the key's set-1 scan code, and whether Shift
// is held for it.
struct PasteStroke {
  uint8_t Scan = 0;
  bool Shift = false;
  bool operator==(const PasteStroke&) const = default;
};

// The key of the US layout that types c ('\n' is Enter, '\t' Tab); nothing
// for characters no key types.
std::optional<PasteStroke> StrokeForChar(char32_t c);

class PasteTyper {
 public:
  // Keys waiting in the board's queue up to which a pump adds more.
  static constexpr int kQueueFill = 8;

  // Turns text (UTF-8) into keys, in place of any paste in progress.
  // Returns the number of characters skipped.
  size_t Start(std::string_view utf8);
  // Queues the next keys into kbd while fewer than kQueueFill wait there.
  // Returns the number queued now.
  int Pump(Keyboard& kbd);
  // Drops the keys not yet queued.
  void Cancel();

  bool Active() const { return next_ < codes_.size(); }
  size_t Total() const { return codes_.size(); }
  size_t Left() const { return codes_.size() - next_; }
  size_t Skipped() const { return skipped_; }
  // The line that ends a paste: "Pasted 18 keys", or where characters were
  // skipped "Pasted: 18 keys typed, 2 characters skipped".
  std::string DoneText() const;

 private:
  std::vector<uint16_t> codes_;  // BIOS key codes, in order
  size_t next_ = 0;
  size_t skipped_ = 0;
};

}  // namespace varlo::keyboard
