// Keys by name, as scripts press them: "F2", "Enter", "ctrl+c",
// "ctrl+alt+delete". A name is a key (F1..F12, Enter, Esc, Tab, Backspace,
// Space, Up, Down, Left, Right, Home, End, PageUp, PageDown, Insert, Delete,
// a letter or a digit), case-insensitive, after any of the modifiers ctrl+,
// alt+, shift+. The key's PC scan code comes from the web console's table of
// physical keys, so every front end presses the same key for the same name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varlo::control {

struct KeyStroke {
  uint8_t Scan = 0;         // set-1 scan code
  bool Navigation = false;  // a key of the cursor block: its scan code alone whatever the modifiers
  uint8_t Modifiers = 0;    // keyboard::kCtrl, kAlt, kLeftShift held for it
  bool operator==(const KeyStroke&) const = default;
};

// The stroke a name stands for; nothing (and the reason in error) for a
// name that is no key.
std::optional<KeyStroke> ParseKeyName(std::string_view name, std::string& error);

// Ctrl+Alt+Delete: the board's reset, pressed as a user presses it.
bool IsReboot(const KeyStroke& stroke);

// The BIOS key code the board reads for the stroke (scan code high,
// character low); nothing for strokes with no code.
std::optional<uint16_t> KeyCode(const KeyStroke& stroke);

// Every key name, for help texts and shell completion.
const std::vector<std::string>& KeyNameList();

}  // namespace varlo::control
