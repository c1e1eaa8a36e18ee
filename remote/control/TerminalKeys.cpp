#include "remote/control/TerminalKeys.h"

#include <array>

namespace varlo::control {

namespace {

constexpr char kTelnetEscape = 0x1D;  // Ctrl+]

// The final byte of a CSI sequence without a number, and of an SS3 one.
struct Final {
  char Byte;
  const char* Name;
};
constexpr std::array kFinals = {Final{'A', "Up"},  Final{'B', "Down"}, Final{'C', "Right"}, Final{'D', "Left"},
                                Final{'H', "Home"}, Final{'F', "End"},  Final{'P', "F1"},    Final{'Q', "F2"},
                                Final{'R', "F3"},   Final{'S', "F4"}};

// CSI number ~
struct Numbered {
  int Number;
  const char* Name;
};
constexpr std::array kNumbered = {
    Numbered{1, "Home"},  Numbered{2, "Insert"}, Numbered{3, "Delete"}, Numbered{4, "End"},   Numbered{5, "PageUp"},
    Numbered{6, "PageDown"}, Numbered{7, "Home"}, Numbered{8, "End"},    Numbered{11, "F1"},  Numbered{12, "F2"},
    Numbered{13, "F3"},   Numbered{14, "F4"},    Numbered{15, "F5"},    Numbered{17, "F6"},  Numbered{18, "F7"},
    Numbered{19, "F8"},   Numbered{20, "F9"},    Numbered{21, "F10"},   Numbered{23, "F11"}, Numbered{24, "F12"}};

// xterm's modifier parameter: 1 + shift 1, alt 2, ctrl 4.
std::string Modifiers(int param) {
  if (param < 2) return {};
  const int bits = param - 1;
  std::string out;
  if (bits & 4) out += "ctrl+";
  if (bits & 2) out += "alt+";
  if (bits & 1) out += "shift+";
  return out;
}

void Add(std::vector<TerminalAction>& out, TerminalAction::Kind kind, std::string value) {
  if (kind == TerminalAction::Text && !out.empty() && out.back().What == TerminalAction::Text) {
    out.back().Value += value;
    return;
  }
  out.push_back({kind, std::move(value)});
}

// A key for a control byte (Enter, Tab, Backspace, ctrl+letter); empty for none.
std::string ControlKey(unsigned char c) {
  if (c == '\r' || c == '\n') return "Enter";
  if (c == '\t') return "Tab";
  if (c == 0x7F || c == 0x08) return "Backspace";
  if (c >= 1 && c <= 26) return std::string("ctrl+") + static_cast<char>('a' + c - 1);
  return {};
}

}  // namespace

std::vector<TerminalAction> TerminalKeys::Feed(std::string_view bytes) {
  std::vector<TerminalAction> out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (escapePrefix_) {
      escapePrefix_ = false;
      if (c == 'q' || c == 'Q') {
        out.push_back({TerminalAction::Leave, {}});
        return out;
      }
      continue;  // anything else after Ctrl+] is dropped
    }
    if (c == kTelnetEscape) {
      escapePrefix_ = true;
      continue;
    }
    if (c != 0x1B) {
      if (std::string key = ControlKey(c); !key.empty()) Add(out, TerminalAction::Key, key);
      else if (c >= 0x20) Add(out, TerminalAction::Text, std::string(1, static_cast<char>(c)));
      continue;
    }
    // Esc: alone, a CSI or SS3 sequence, or Alt with a key.
    if (i + 1 >= bytes.size()) {
      Add(out, TerminalAction::Key, "Esc");
      continue;
    }
    const char next = bytes[i + 1];
    if (next == '[' || next == 'O') {
      size_t j = i + 2;
      std::vector<int> params(1, 0);
      while (j < bytes.size() && ((bytes[j] >= '0' && bytes[j] <= '9') || bytes[j] == ';')) {
        if (bytes[j] == ';') params.push_back(0);
        else params.back() = std::min(params.back() * 10 + (bytes[j] - '0'), 1000);
        ++j;
      }
      if (j >= bytes.size()) {  // cut short: nothing to press
        i = j;
        continue;
      }
      const char final = bytes[j];
      const std::string mods = Modifiers(params.size() > 1 ? params[1] : 0);
      const char* name = nullptr;
      if (final == '~') {
        for (const Numbered& n : kNumbered)
          if (n.Number == params[0]) name = n.Name;
      } else {
        for (const Final& f : kFinals)
          if (f.Byte == final) name = f.Name;
      }
      if (name) Add(out, TerminalAction::Key, mods + name);
      i = j;
      continue;
    }
    // Alt held with a letter or digit: Esc then its byte. Any other byte
    // after an Esc is a key of its own.
    const auto k = static_cast<unsigned char>(next);
    if ((k >= 'a' && k <= 'z') || (k >= '0' && k <= '9')) {
      Add(out, TerminalAction::Key, std::string("alt+") + static_cast<char>(k));
      ++i;
    } else {
      Add(out, TerminalAction::Key, "Esc");
    }
  }
  return out;
}

}  // namespace varlo::control
