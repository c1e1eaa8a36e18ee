// The keys a user's terminal sends (xterm's and the Linux console's byte
// sequences) turned into the board's keys by name or text to type, for
// `remotevarlo attach`. Ctrl+] then q leaves, as telnet's escape does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varlo::control {

struct TerminalAction {
  enum Kind { Text, Key, Leave } What = Text;
  std::string Value;  // the text to type, or a key name (KeyNames.h)
  bool operator==(const TerminalAction&) const = default;
};

class TerminalKeys {
 public:
  // The actions of the bytes read at once. An escape sequence is whole in
  // one read (terminals write it so); an Esc alone in a read is the Esc key.
  std::vector<TerminalAction> Feed(std::string_view bytes);

 private:
  bool escapePrefix_ = false;  // Ctrl+] seen; the next byte says what for
};

}  // namespace varlo::control
