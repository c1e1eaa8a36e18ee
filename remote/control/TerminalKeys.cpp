#include "remote/control/TerminalKeys.h"

#include <termkey.h>

#include <array>
#include <iterator>

namespace varlo::control {

namespace {

// The board's name of a key libtermkey knows by symbol. Home and End come
// as VT220's Find and Select from the Linux console (ESC [ 1 ~, ESC [ 4 ~).
struct Symbol {
  TermKeySym Sym;
  const char* Name;
};
constexpr std::array kSymbols = {
    Symbol{TERMKEY_SYM_BACKSPACE, "Backspace"}, Symbol{TERMKEY_SYM_DEL, "Backspace"},
    Symbol{TERMKEY_SYM_TAB, "Tab"},             Symbol{TERMKEY_SYM_ENTER, "Enter"},
    Symbol{TERMKEY_SYM_ESCAPE, "Esc"},          Symbol{TERMKEY_SYM_UP, "Up"},
    Symbol{TERMKEY_SYM_DOWN, "Down"},           Symbol{TERMKEY_SYM_LEFT, "Left"},
    Symbol{TERMKEY_SYM_RIGHT, "Right"},         Symbol{TERMKEY_SYM_INSERT, "Insert"},
    Symbol{TERMKEY_SYM_DELETE, "Delete"},       Symbol{TERMKEY_SYM_PAGEUP, "PageUp"},
    Symbol{TERMKEY_SYM_PAGEDOWN, "PageDown"},   Symbol{TERMKEY_SYM_HOME, "Home"},
    Symbol{TERMKEY_SYM_END, "End"},             Symbol{TERMKEY_SYM_FIND, "Home"},
    Symbol{TERMKEY_SYM_SELECT, "End"},          Symbol{TERMKEY_SYM_KPENTER, "Enter"}};

std::string Modifiers(int mods) {
  std::string out;
  if (mods & TERMKEY_KEYMOD_CTRL) out += "ctrl+";
  if (mods & TERMKEY_KEYMOD_ALT) out += "alt+";
  if (mods & TERMKEY_KEYMOD_SHIFT) out += "shift+";
  return out;
}

void Add(std::vector<TerminalAction>& out, TerminalAction::Kind kind, std::string value) {
  if (kind == TerminalAction::Text && !out.empty() && out.back().What == TerminalAction::Text) {
    out.back().Value += value;
    return;
  }
  out.push_back({kind, std::move(value)});
}

bool IsLetterOrDigit(long c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// What one decoded key does: text, a key by name, or nothing (a key the
// board has no name for, a report the terminal sent unasked).
void Act(std::vector<TerminalAction>& out, const TermKeyKey& key) {
  if (key.type == TERMKEY_TYPE_FUNCTION) {
    // xterm's terminfo names its F1 to F12 with modifiers F13 to F63, a
    // dozen for each: shift, ctrl, ctrl+shift, alt, alt+shift.
    static constexpr int kDozens[] = {0, TERMKEY_KEYMOD_SHIFT, TERMKEY_KEYMOD_CTRL,
                                      TERMKEY_KEYMOD_CTRL | TERMKEY_KEYMOD_SHIFT, TERMKEY_KEYMOD_ALT,
                                      TERMKEY_KEYMOD_ALT | TERMKEY_KEYMOD_SHIFT};
    const int n = key.code.number - 1;
    if (n >= 0 && n / 12 < static_cast<int>(std::size(kDozens)))
      Add(out, TerminalAction::Key, Modifiers(key.modifiers | kDozens[n / 12]) + "F" + std::to_string(n % 12 + 1));
    return;
  }
  if (key.type == TERMKEY_TYPE_KEYSYM) {
    for (const Symbol& s : kSymbols)
      if (s.Sym == key.code.sym) Add(out, TerminalAction::Key, Modifiers(key.modifiers) + s.Name);
    return;
  }
  if (key.type != TERMKEY_TYPE_UNICODE) return;
  const long c = key.code.codepoint;
  if (key.modifiers == 0 || key.modifiers == TERMKEY_KEYMOD_SHIFT) {
    Add(out, TerminalAction::Text, key.utf8);
  } else if (key.modifiers == TERMKEY_KEYMOD_CTRL) {
    // A control byte: Ctrl+J is the line feed, sent as Enter, Ctrl+H the
    // backspace of terminals that send BS; Ctrl with anything but a letter
    // has no key of the board's.
    if (c == 'j') Add(out, TerminalAction::Key, "Enter");
    else if (c == 'h') Add(out, TerminalAction::Key, "Backspace");
    else if (c >= 'a' && c <= 'z') Add(out, TerminalAction::Key, std::string("ctrl+") + static_cast<char>(c));
  } else if (key.modifiers == TERMKEY_KEYMOD_ALT && IsLetterOrDigit(c)) {
    Add(out, TerminalAction::Key, std::string("alt+") + static_cast<char>(c));
  } else if (key.modifiers & TERMKEY_KEYMOD_ALT) {
    // Esc then a byte that is no Alt key: the Esc key, then the byte's own.
    Add(out, TerminalAction::Key, "Esc");
    TermKeyKey plain = key;
    plain.modifiers &= ~TERMKEY_KEYMOD_ALT;
    Act(out, plain);
  }
}

}  // namespace

void TerminalKeys::Free::operator()(TermKey* tk) const { termkey_destroy(tk); }

TerminalKeys::TerminalKeys(const char* term)
    : tk_(termkey_new_abstract(term ? term : "xterm", TERMKEY_FLAG_UTF8 | TERMKEY_FLAG_CTRLC)) {
  if (tk_) termkey_set_canonflags(tk_.get(), termkey_get_canonflags(tk_.get()) & ~TERMKEY_CANON_SPACESYMBOL);
}

TerminalKeys::~TerminalKeys() = default;

std::vector<TerminalAction> TerminalKeys::Feed(std::string_view bytes) {
  std::vector<TerminalAction> out;
  if (!tk_) return out;
  while (!bytes.empty()) {
    // The buffer takes what fits; the keys are taken out before the rest.
    const size_t taken = termkey_push_bytes(tk_.get(), bytes.data(), bytes.size());
    bytes.remove_prefix(taken);
    TermKeyKey key{};
    for (;;) {
      TermKeyResult r = termkey_getkey(tk_.get(), &key);
      // What is left of one read is a key of its own (an Esc alone).
      if (r == TERMKEY_RES_AGAIN && bytes.empty()) r = termkey_getkey_force(tk_.get(), &key);
      if (r != TERMKEY_RES_KEY) break;
      const bool telnetEscape =
          key.type == TERMKEY_TYPE_UNICODE && key.modifiers == TERMKEY_KEYMOD_CTRL && key.code.codepoint == ']';
      if (escapePrefix_) {
        escapePrefix_ = false;
        if (key.type == TERMKEY_TYPE_UNICODE && (key.modifiers & ~TERMKEY_KEYMOD_SHIFT) == 0 &&
            (key.code.codepoint == 'q' || key.code.codepoint == 'Q')) {
          out.push_back({TerminalAction::Leave, {}});
          return out;
        }
        if (key.type == TERMKEY_TYPE_UNICODE && (key.modifiers & ~TERMKEY_KEYMOD_SHIFT) == 0 &&
            (key.code.codepoint == 'l' || key.code.codepoint == 'L')) {
          out.push_back({TerminalAction::Replay, {}});
          continue;
        }
        continue;  // anything else after Ctrl+] is dropped
      }
      if (telnetEscape) {
        escapePrefix_ = true;
        continue;
      }
      Act(out, key);
    }
    if (taken == 0) break;
  }
  return out;
}

}  // namespace varlo::control
