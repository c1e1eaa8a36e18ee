#include "remote/web/KeyCodes.h"

#include <array>

namespace varlo::web {

namespace {

struct Entry {
  std::string_view Code;
  WebKey Key;
};

constexpr WebKey Plain(uint8_t scan) { return {scan, false, false}; }
constexpr WebKey Nav(uint8_t scan) { return {scan, true, false}; }
constexpr WebKey Pad(uint8_t scan) { return {scan, false, true}; }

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

std::optional<WebKey> KeyForCode(std::string_view code) {
  for (const Entry& e : kKeys)
    if (e.Code == code) return e.Key;
  return std::nullopt;
}

}  // namespace varlo::web
