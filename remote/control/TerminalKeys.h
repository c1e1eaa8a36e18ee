// The keys a user's terminal sends (xterm's and the Linux console's byte
// sequences) turned into the board's keys by name or text to type, for
// `remotevarlo attach`. The sequences are decoded by libtermkey, fed the
// bytes attach reads (it never reads the terminal itself). Ctrl+] then q
// leaves, as telnet's escape does; Ctrl+] then l asks for the log's last
// lines.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct TermKey;

namespace varlo::control {

struct TerminalAction {
  enum Kind { Text, Key, Leave, Replay } What = Text;
  std::string Value;  // the text to type, or a key name (KeyNames.h)
  bool operator==(const TerminalAction&) const = default;
};

class TerminalKeys {
 public:
  // `term` names the terminal (as $TERM does) whose terminfo keys are known
  // besides xterm's and the Linux console's CSI and SS3 sequences.
  explicit TerminalKeys(const char* term = "xterm");
  ~TerminalKeys();
  TerminalKeys(const TerminalKeys&) = delete;
  TerminalKeys& operator=(const TerminalKeys&) = delete;

  // The actions of the bytes read at once. An escape sequence is whole in
  // one read (terminals write it so); an Esc alone in a read is the Esc key.
  std::vector<TerminalAction> Feed(std::string_view bytes);

 private:
  struct Free {
    void operator()(TermKey* tk) const;
  };
  std::unique_ptr<TermKey, Free> tk_;
  bool escapePrefix_ = false;  // Ctrl+] seen; the next key says what for
};

}  // namespace varlo::control
