// The keys of a web page: the physical key a browser reports for each press
// and release (KeyboardEvent.code, named after the US layout's keys whatever
// the user's layout) as the PC scan code of set 1 that the window's capture
// gives the same key.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace varlo::web {

struct WebKey {
  uint8_t Scan = 0;         // set-1 scan code (extended keys as the twin that shares their table entry)
  bool Navigation = false;  // Page Up, Page Down, End, Home, the arrows, Insert, Delete of the cursor block
  bool Keypad = false;      // a keypad key that is a cursor key while Num Lock is off
  bool operator==(const WebKey&) const = default;
};

// Nothing for keys the board has no code for (Print Screen, Pause, media keys).
std::optional<WebKey> KeyForCode(std::string_view code);

}  // namespace varlo::web
