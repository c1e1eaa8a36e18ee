// The keys of a web page: the physical key a browser reports for each press
// and release (KeyboardEvent.code, named after the US layout's keys whatever
// the user's layout) as the PC scan code of set 1 that the window's capture
// gives the same key.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "remote/video/Terminal.h"

namespace varlo::web {

struct WebKey {
  uint8_t Scan = 0;         // set-1 scan code (extended keys as the twin that shares their table entry)
  bool Navigation = false;  // Page Up, Page Down, End, Home, the arrows, Insert, Delete of the cursor block
  bool Keypad = false;      // a keypad key that is a cursor key while Num Lock is off
  bool operator==(const WebKey&) const = default;
};

// Nothing for keys the board has no code for (Print Screen, Pause, media keys).
std::optional<WebKey> KeyForCode(std::string_view code);

// A key press for the OS console, from what the key types (KeyboardEvent.key:
// "Enter", "ArrowUp", "F5", or the character itself) and the modifiers: the
// key or character the terminal turns into an xterm's bytes. Ctrl with a
// character is its control code, Alt an ESC before it.
struct TerminalPress {
  std::optional<video::TermKey> Key;  // a key of its own
  char32_t Char = 0;                  // else the character; 0: nothing to send
  unsigned Mods = video::ModNone;
};
TerminalPress TerminalPressForKey(std::string_view key, bool shift, bool alt, bool ctrl);

}  // namespace varlo::web
