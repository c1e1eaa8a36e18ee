// The messages between the web console's page and the server, as JSON text
// over the WebSocket.
//
// From the server: "hello" once (the page's rights, the code page 437 table,
// the cell size of the font), "screen" with the cells that changed since the
// page's last update (the whole screen first) and the cursor, "state" with
// the connection's state, status, keyboard state line and floppy,
// "scrollback" once after the hello (the lines scrolled off the screen).
// The lab page gets "lab" once (its rights, the code page 437 table), then
// "board" for each board whose line changed and "gone" for a board no
// longer served.
//
// From the page: "key" (a KeyboardEvent.code pressed or released, with
// KeyboardEvent.key and the modifiers for the OS console), "focus"
// (the screen took the keys, with the host's lock states), "blur", "reboot"
// (Ctrl+Alt+Del), "refresh" (screen transfer on or off), "paste" (text to
// type), "floppy" (an image name from the list) and "serve" (the floppy on
// or off).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace varlo::web {

inline constexpr int kCols = 80;
inline constexpr int kRows = 25;
inline constexpr int kCells = kCols * kRows;
using ScreenCells = std::array<uint8_t, kCells * 2>;  // character, attribute per cell

struct KeyMessage {
  std::string Code;
  bool Down = false;
  bool Repeat = false;
  // What the key types (KeyboardEvent.key) and the modifiers held: for the
  // OS console, which takes characters rather than PC keys. Optional.
  std::string Key;
  bool Shift = false, Alt = false, Ctrl = false;
};
struct FocusMessage {
  bool Caps = false, Num = false, Scroll = false;
};
struct BlurMessage {};
struct RebootMessage {};
struct RefreshMessage {
  bool On = false;
};
struct PasteMessage {
  std::string Text;
};
struct FloppyMessage {
  std::string Image;
};
struct ServeMessage {
  bool On = false;
};
using PageMessage = std::variant<KeyMessage, FocusMessage, BlurMessage, RebootMessage, RefreshMessage, PasteMessage,
                                 FloppyMessage, ServeMessage>;

// Longest message a page may send (a paste is the longest).
inline constexpr size_t kMaxPageMessage = 64 * 1024;

struct DecodedMessage {
  std::optional<PageMessage> Message;
  std::string Error;  // why the text is no message; empty when Message is set
};

// Decodes one WebSocket text message of a page. Never throws.
DecodedMessage DecodePageMessage(std::string_view text);

struct HelloInfo {
  bool ViewOnly = false;
  int CellW = 9, CellH = 16;
  std::vector<std::string> Images;  // the floppy images the page may choose
  bool LastLines = false;           // the board's log can be asked for its last lines
};
std::string HelloMessage(const HelloInfo& info);

// The cells of now that differ from before (nullptr: all of them) and the
// cursor; empty when nothing changed and the cursor stayed.
// Runs of changed cells close together are sent as one.
std::string ScreenMessage(const ScreenCells* before, const ScreenCells& now, int curX, int curY, bool cursorMoved);

struct StateInfo {
  std::string State;    // "Connected", ...
  std::string Status;   // the status line ("Ping!", ...)
  std::string Keyboard; // NUML CAPS SCRL SHIFT CTRL ALT
  std::string Floppy;   // the image served (or kept while off), its name only
  bool FloppyOn = false; // the floppy is served
  bool Refresh = false; // screen transfer asked for
  std::string Note;     // RemoteVarlo's last message
  bool operator==(const StateInfo&) const = default;
};
std::string StateMessage(const StateInfo& info);

// A row of cells (character, attribute) as UTF-8 text, trailing blanks left out.
std::string CellsText(const uint8_t* cells, int count);
// The lines scrolled off the screen, oldest first, as text.
std::string ScrollbackMessage(const std::vector<std::string>& lines);

// The lab page's greeting, and one board's line there.
std::string LabHelloMessage(bool viewOnly);
struct BoardLine {
  std::string Name;
  std::string State;     // the connection's state, as the window's label says it
  std::string Port;
  std::string Floppy;    // the image's name
  std::string LastLine;  // the screen's last line that is not blank
  ScreenCells Cells{};   // the screen, for the miniature
  bool operator==(const BoardLine&) const = default;
};
std::string BoardMessage(const BoardLine& board);
std::string BoardGoneMessage(const std::string& name);

std::string Base64(const uint8_t* data, size_t size);

}  // namespace varlo::web
