// The control protocol: one JSON object a line in each direction over the
// control socket.
//
// A request names its command in "cmd" and may carry an "id" (any JSON
// value), echoed in its answer:
//   {"cmd":"status"}                      state, console mode, port, floppy, clients
//   {"cmd":"screen"}                      lines, attrs, cursor, mode, state
//   {"cmd":"type","text":"dir\n"}         text typed as keys, paced by the board's key queue
//   {"cmd":"key","keys":["ctrl+c","F2"]}  keys by name (KeyNames.h)
//   {"cmd":"wait","regex":"A:\\\\>","timeout":30,"gone":false}
//   {"cmd":"floppy","image":"/abs/a.img"} | {"cmd":"floppy","on":false|true}
//   {"cmd":"reboot"}                      Ctrl+Alt+Delete
//   {"cmd":"subscribe"}                   then "event" objects: screen, state, message, text
//   {"cmd":"log","lines":20}              the last lines of the board's log, oldest first
// Each is answered by one object with "ok" (true, or the answer's fields
// beside it) or "error" with words. Events carry "event" and never "ok".
//
// Plain C++ without I/O: the server, the clients and the fuzz target use it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/control/KeyNames.h"

namespace varlo::control {

// Longest line either side reads; a longer one is refused.
inline constexpr size_t kMaxLine = 64 * 1024;
inline constexpr size_t kMaxRegex = 1000;
inline constexpr double kDefaultWaitSeconds = 30;
inline constexpr double kMaxWaitSeconds = 7 * 24 * 3600;

inline constexpr size_t kDefaultLogLines = 20;
inline constexpr size_t kMaxLogLines = 10000;

enum class Command { Status, Screen, Type, Key, Wait, Floppy, Reboot, Subscribe, Log };

struct Request {
  Command Cmd = Command::Status;
  std::string Id;                   // the "id" as JSON text; empty when none was given
  std::string Text;                 // type
  bool Raw = false;                 // type: in terminal mode the bytes unchanged (no Enter for "\n")
  std::vector<KeyStroke> Keys;      // key
  std::string Regex;                // wait
  bool Gone = false;                // wait: until the text is no longer seen
  double TimeoutSeconds = kDefaultWaitSeconds;
  std::string Image;                // floppy: an image to serve; empty with On
  std::optional<bool> On;           // floppy: on or off with the image last chosen
  size_t Lines = kDefaultLogLines;  // log
};

struct DecodedRequest {
  std::optional<Request> Req;
  std::string Id;     // echoed in the error too, when it could be read
  std::string Error;  // why the line is no request; empty when Req is set
};

// Decodes one line (without its "\n"). Never throws.
DecodedRequest DecodeRequest(std::string_view line);

// The 80 x 25 screen in the protocol's form.
struct ScreenView {
  std::array<std::string, 25> Lines;  // UTF-8 from code page 437, trailing blanks cut
  std::string Attrs;                  // 4000 hex digits, upper case, one pair a cell
  int CursorX = 0, CursorY = 0;
};
// cells: character and attribute a cell, 80 x 25.
ScreenView MakeScreenView(const uint8_t* cells, int curX, int curY);

// Answers and events, each one line ended by "\n". fieldsJson: a JSON
// object whose fields go beside "ok":true (empty: none).
std::string OkLine(const std::string& id, const std::string& fieldsJson = {});
std::string ErrorLine(const std::string& id, const std::string& words, const std::string& fieldsJson = {});
// {"lines":[...],"attrs":"...","cursor":[x,y],"mode":...,"state":...}
std::string ScreenJson(const ScreenView& view, std::string_view mode, std::string_view state);
std::string ScreenEvent(const ScreenView& view);
std::string StateEvent(std::string_view state, std::string_view mode);
std::string MessageEvent(std::string_view text);
// Terminal mode's output, as it came (bytes that are no UTF-8 are replaced).
std::string TextEvent(std::string_view bytes);
// The fields of a log answer: {"lines":[...]}, the newest of lines whose
// text (bytes that are no UTF-8 replaced) fits in maxBytes.
std::string LogLinesJson(const std::vector<std::string>& lines, size_t maxBytes);

}  // namespace varlo::control
