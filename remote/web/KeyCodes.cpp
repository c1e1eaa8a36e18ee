/*
 * Maps a browser key event to what the board or the OS console receives, through two separate
 * lookups. KeyForCode searches kKeys for the physical code and returns its set-1 scan code with
 * the navigation and keypad flags. The extended-block entries reuse their twin's scan code and
 * differ only in those flags. TerminalPressForKey first tries kTerminalKeys by the typed key's
 * name. Failing that, it uses the single UTF-8 character the name holds, and reports nothing to
 * send for names that are neither.
 */
#include "remote/web/KeyCodes.h"

#include <array>
#include <utility>

namespace varlo::web {

namespace {

// One row of the physical-key table; Code is compared byte for byte with KeyboardEvent.code.
struct Entry {
  std::string_view Code;
  WebKey Key;
};

// The three builders fill WebKey's fields in declaration order (Scan, Navigation, Keypad): Plain
// sets neither flag, Nav sets Navigation and Pad sets Keypad.
constexpr WebKey Plain(uint8_t scan) { return {scan, false, false}; }
constexpr WebKey Nav(uint8_t scan) { return {scan, true, false}; }
constexpr WebKey Pad(uint8_t scan) { return {scan, false, true}; }

// Searched front to back, so the first matching code wins. Scan codes repeat: NumpadEnter shares
// Enter's and Home shares Numpad7's, so only the flags tell such pairs apart. MetaLeft and OSLeft
// give the same scan code, so either name a browser reports lands on one key.
constexpr std::array kKeys = {
    Entry{"Escape", Plain(0x01)},       Entry{"Digit1", Plain(0x02)},        Entry{"Digit2", Plain(0x03)},
    Entry{"Digit3", Plain(0x04)},       Entry{"Digit4", Plain(0x05)},        Entry{"Digit5", Plain(0x06)},
    Entry{"Digit6", Plain(0x07)},       Entry{"Digit7", Plain(0x08)},        Entry{"Digit8", Plain(0x09)},
    Entry{"Digit9", Plain(0x0A)},       Entry{"Digit0", Plain(0x0B)},        Entry{"Minus", Plain(0x0C)},
    Entry{"Equal", Plain(0x0D)},        Entry{"Backspace", Plain(0x0E)},     Entry{"Tab", Plain(0x0F)},
    Entry{"KeyQ", Plain(0x10)},         Entry{"KeyW", Plain(0x11)},          Entry{"KeyE", Plain(0x12)},
    Entry{"KeyR", Plain(0x13)},         Entry{"KeyT", Plain(0x14)},          Entry{"KeyY", Plain(0x15)},
    Entry{"KeyU", Plain(0x16)},         Entry{"KeyI", Plain(0x17)},          Entry{"KeyO", Plain(0x18)},
    Entry{"KeyP", Plain(0x19)},         Entry{"BracketLeft", Plain(0x1A)},   Entry{"BracketRight", Plain(0x1B)},
    Entry{"Enter", Plain(0x1C)},        Entry{"ControlLeft", Plain(0x1D)},   Entry{"KeyA", Plain(0x1E)},
    Entry{"KeyS", Plain(0x1F)},         Entry{"KeyD", Plain(0x20)},          Entry{"KeyF", Plain(0x21)},
    Entry{"KeyG", Plain(0x22)},         Entry{"KeyH", Plain(0x23)},          Entry{"KeyJ", Plain(0x24)},
    Entry{"KeyK", Plain(0x25)},         Entry{"KeyL", Plain(0x26)},          Entry{"Semicolon", Plain(0x27)},
    Entry{"Quote", Plain(0x28)},        Entry{"Backquote", Plain(0x29)},     Entry{"ShiftLeft", Plain(0x2A)},
    Entry{"Backslash", Plain(0x2B)},    Entry{"KeyZ", Plain(0x2C)},          Entry{"KeyX", Plain(0x2D)},
    Entry{"KeyC", Plain(0x2E)},         Entry{"KeyV", Plain(0x2F)},          Entry{"KeyB", Plain(0x30)},
    Entry{"KeyN", Plain(0x31)},         Entry{"KeyM", Plain(0x32)},          Entry{"Comma", Plain(0x33)},
    Entry{"Period", Plain(0x34)},       Entry{"Slash", Plain(0x35)},         Entry{"ShiftRight", Plain(0x36)},
    Entry{"NumpadMultiply", Plain(0x37)}, Entry{"AltLeft", Plain(0x38)},     Entry{"Space", Plain(0x39)},
    Entry{"CapsLock", Plain(0x3A)},     Entry{"F1", Plain(0x3B)},            Entry{"F2", Plain(0x3C)},
    Entry{"F3", Plain(0x3D)},           Entry{"F4", Plain(0x3E)},            Entry{"F5", Plain(0x3F)},
    Entry{"F6", Plain(0x40)},           Entry{"F7", Plain(0x41)},            Entry{"F8", Plain(0x42)},
    Entry{"F9", Plain(0x43)},           Entry{"F10", Plain(0x44)},           Entry{"NumLock", Plain(0x45)},
    Entry{"ScrollLock", Plain(0x46)},   Entry{"Numpad7", Pad(0x47)},         Entry{"Numpad8", Pad(0x48)},
    Entry{"Numpad9", Pad(0x49)},        Entry{"NumpadSubtract", Plain(0x4A)}, Entry{"Numpad4", Pad(0x4B)},
    Entry{"Numpad5", Pad(0x4C)},        Entry{"Numpad6", Pad(0x4D)},         Entry{"NumpadAdd", Plain(0x4E)},
    Entry{"Numpad1", Pad(0x4F)},        Entry{"Numpad2", Pad(0x50)},         Entry{"Numpad3", Pad(0x51)},
    Entry{"Numpad0", Pad(0x52)},        Entry{"NumpadDecimal", Pad(0x53)},   Entry{"IntlBackslash", Plain(0x56)},
    Entry{"F11", Plain(0x57)},          Entry{"F12", Plain(0x58)},
    // The keys of the extended block: the twins of the keypad and of the
    // left-hand modifiers, as the BIOS tables know them.
    Entry{"NumpadEnter", Plain(0x1C)},  Entry{"ControlRight", Plain(0x1D)},  Entry{"NumpadDivide", Plain(0x35)},
    Entry{"AltRight", Plain(0x38)},     Entry{"Home", Nav(0x47)},            Entry{"ArrowUp", Nav(0x48)},
    Entry{"PageUp", Nav(0x49)},         Entry{"ArrowLeft", Nav(0x4B)},       Entry{"ArrowRight", Nav(0x4D)},
    Entry{"End", Nav(0x4F)},            Entry{"ArrowDown", Nav(0x50)},       Entry{"PageDown", Nav(0x51)},
    Entry{"Insert", Nav(0x52)},         Entry{"Delete", Nav(0x53)},          Entry{"MetaLeft", Plain(0x5B)},
    Entry{"MetaRight", Plain(0x5C)},    Entry{"OSLeft", Plain(0x5B)},        Entry{"OSRight", Plain(0x5C)},
    Entry{"ContextMenu", Plain(0x5D)},
};

}  // namespace

// Linear search over kKeys; a code that matches no entry, the empty string included, yields
// nullopt.
std::optional<WebKey> KeyForCode(std::string_view code) {
  for (const Entry& e : kKeys)
    if (e.Code == code) return e.Key;
  return std::nullopt;
}

namespace {

using video::TermKey;

// Names of KeyboardEvent.key that become terminal keys of their own. They are matched before any
// character decoding, so "Enter" or "Tab" never reach OneCharacter.
constexpr std::pair<std::string_view, TermKey> kTerminalKeys[] = {
    {"Enter", TermKey::Enter},   {"Tab", TermKey::Tab},         {"Backspace", TermKey::Backspace},
    {"Escape", TermKey::Escape}, {"ArrowUp", TermKey::Up},      {"ArrowDown", TermKey::Down},
    {"ArrowLeft", TermKey::Left}, {"ArrowRight", TermKey::Right}, {"Insert", TermKey::Insert},
    {"Delete", TermKey::Delete}, {"Home", TermKey::Home},       {"End", TermKey::End},
    {"PageUp", TermKey::PageUp}, {"PageDown", TermKey::PageDown}, {"F1", TermKey::F1},
    {"F2", TermKey::F2},         {"F3", TermKey::F3},           {"F4", TermKey::F4},
    {"F5", TermKey::F5},         {"F6", TermKey::F6},           {"F7", TermKey::F7},
    {"F8", TermKey::F8},         {"F9", TermKey::F9},           {"F10", TermKey::F10},
    {"F11", TermKey::F11},       {"F12", TermKey::F12},
};

// The one character that `text` (UTF-8) holds, or 0.
char32_t OneCharacter(std::string_view text) {
  // The lead byte fixes the length and its payload bits; each continuation byte must be 10xxxxxx
  // and adds six bits. For "é" (C3 A9): len 2 and c = 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  if (text.empty()) return 0;
  const auto b = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  size_t len = 1;
  char32_t c = b(0);
  // Bytes C0, C1 and bare continuation bytes 80..BF reach the last branch and give 0; an ASCII
  // byte keeps len 1 and its own value.
  if (c >= 0xF0 && c <= 0xF4) len = 4, c &= 0x07;
  else if (c >= 0xE0) len = 3, c &= 0x0F;
  else if (c >= 0xC2 && c <= 0xDF) len = 2, c &= 0x1F;
  else if (c >= 0x80) return 0;
  // The whole name must be exactly one character: a multi-byte name such as "Shift" fails here
  // with 0, as does a truncated sequence.
  if (text.size() != len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b(i) & 0x3F);
  }
  return c;
}

}  // namespace

// The modifiers are gathered before the lookup, so a named key such as ArrowUp carries Shift, Alt
// and Ctrl as pressed.
TerminalPress TerminalPressForKey(std::string_view key, bool shift, bool alt, bool ctrl) {
  TerminalPress p;
  p.Mods = (shift ? video::ModShift : 0u) | (alt ? video::ModAlt : 0u) | (ctrl ? video::ModCtrl : 0u);
  for (const auto& [name, term] : kTerminalKeys) {
    if (name != key) continue;
    p.Key = term;
    return p;
  }
  char32_t c = OneCharacter(key);
  // OneCharacter's 0 for an unreadable or multi-character name lands here too, so Char stays 0 and
  // only Mods is filled.
  if (c < 0x20 || c == 0x7F) return p;  // a modifier alone, "Dead", "Unidentified", ...
  // With Ctrl held, an uppercase letter is folded to lowercase, so Ctrl+Shift+A and Ctrl+A give
  // the terminal the same character.
  if (ctrl && c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
  p.Char = c;
  p.Mods &= ~static_cast<unsigned>(video::ModShift);  // the character is shifted already
  return p;
}

}  // namespace varlo::web
