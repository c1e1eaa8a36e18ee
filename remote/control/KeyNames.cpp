/*
 * Turns a script's key name into a KeyStroke. The name is lower-cased, its modifier prefixes are
 * stripped and folded into bits, and what remains maps to a KeyboardEvent.code, either from kNamed
 * or by the letter and digit rule in CodeOf. That code is then looked up in the web console's key
 * table, which supplies the scan code and the Navigation flag. IsReboot and KeyCode work only on
 * the finished stroke, and KeyNameList gives the names for help texts.
 */
#include "remote/control/KeyNames.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "remote/keyboard/Keyboard.h"
#include "remote/web/KeyCodes.h"

namespace varlo::control {

namespace {

struct Named {
  std::string_view Name;  // lower case
  std::string_view Code;  // KeyboardEvent.code of the key
};

// Several names share one code (esc and escape, delete and del). Names must be lower case because
// they are compared with Lower's output.
constexpr std::array kNamed = {
    Named{"f1", "F1"},          Named{"f2", "F2"},         Named{"f3", "F3"},        Named{"f4", "F4"},
    Named{"f5", "F5"},          Named{"f6", "F6"},         Named{"f7", "F7"},        Named{"f8", "F8"},
    Named{"f9", "F9"},          Named{"f10", "F10"},       Named{"f11", "F11"},      Named{"f12", "F12"},
    Named{"enter", "Enter"},    Named{"esc", "Escape"},    Named{"escape", "Escape"}, Named{"tab", "Tab"},
    Named{"backspace", "Backspace"}, Named{"space", "Space"}, Named{"up", "ArrowUp"}, Named{"down", "ArrowDown"},
    Named{"left", "ArrowLeft"}, Named{"right", "ArrowRight"}, Named{"home", "Home"},  Named{"end", "End"},
    Named{"pageup", "PageUp"},  Named{"pagedown", "PageDown"}, Named{"insert", "Insert"}, Named{"delete", "Delete"},
    Named{"del", "Delete"},
};

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The KeyboardEvent.code of a key name; empty for none.
std::string CodeOf(const std::string& key) {
  for (const Named& n : kNamed)
    if (n.Name == key) return std::string(n.Code);
  // A single letter or digit needs no table entry: "q" becomes "KeyQ" and "7" becomes "Digit7".
  // Anything else gives an empty code.
  if (key.size() == 1 && key[0] >= 'a' && key[0] <= 'z')
    return std::string("Key") + static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])));
  if (key.size() == 1 && key[0] >= '0' && key[0] <= '9') return std::string("Digit") + key[0];
  return {};
}

}  // namespace

std::optional<KeyStroke> ParseKeyName(std::string_view name, std::string& error) {
  std::string rest = Lower(name);
  KeyStroke stroke;
  struct Modifier {
    std::string_view Prefix;
    uint8_t Bit;
  };
  constexpr std::array kModifiers = {Modifier{"ctrl+", keyboard::kCtrl}, Modifier{"alt+", keyboard::kAlt},
                                     Modifier{"shift+", keyboard::kLeftShift}};
  // Passes repeat until none strips a prefix, so modifiers may come in any order. For example,
  // "Shift+Ctrl+A" becomes "shift+ctrl+a", then "ctrl+a" (shift), then "a" (ctrl). The "size() >"
  // test keeps a bare "ctrl+" whole, so it fails as a name.
  for (bool more = true; more;) {
    more = false;
    for (const Modifier& m : kModifiers) {
      if (rest.size() > m.Prefix.size() && rest.compare(0, m.Prefix.size(), m.Prefix) == 0) {
        stroke.Modifiers |= m.Bit;
        rest.erase(0, m.Prefix.size());
        more = true;
      }
    }
  }
  const std::string code = CodeOf(rest);
  const std::optional<web::WebKey> key = code.empty() ? std::nullopt : web::KeyForCode(code);
  if (!key) {
    // The error quotes the name as given, not its lower-case form.
    error = "no key is named \"" + std::string(name) + "\"";
    return std::nullopt;
  }
  stroke.Scan = key->Scan;
  stroke.Navigation = key->Navigation;
  return stroke;
}

// Both Ctrl and Alt must be held; any other modifier bit, such as shift, does not matter.
bool IsReboot(const KeyStroke& stroke) {
  return stroke.Scan == 0x53 && stroke.Navigation &&
         (stroke.Modifiers & (keyboard::kCtrl | keyboard::kAlt)) == (keyboard::kCtrl | keyboard::kAlt);
}

// The result is whatever keyboard::TranslateKey gives for the stroke, including nothing.
std::optional<uint16_t> KeyCode(const KeyStroke& stroke) {
  return keyboard::TranslateKey(stroke.Scan, stroke.Navigation, stroke.Modifiers);
}

// Built once, on the first call. The aliases "escape" and "del" are accepted by ParseKeyName but
// not listed here.
const std::vector<std::string>& KeyNameList() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out = {"F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12",
                                    "Enter", "Esc", "Tab", "Backspace", "Space", "Up", "Down", "Left", "Right",
                                    "Home", "End", "PageUp", "PageDown", "Insert", "Delete"};
    for (char c = 'a'; c <= 'z'; ++c) out.emplace_back(1, c);
    for (char c = '0'; c <= '9'; ++c) out.emplace_back(1, c);
    return out;
  }();
  return names;
}

}  // namespace varlo::control
