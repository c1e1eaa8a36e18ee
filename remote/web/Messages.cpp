/*
 * Converts between the page's JSON messages and the program's types. DecodePageMessage checks size
 * and nesting before a parse that throws nothing. It then reads the "t" type and that type's
 * fields into a PageMessage, keeping the reason of the first field that fails in Error. The
 * builders make the server's messages: ScreenMessage sends only changed cells, as runs of base64
 * cell bytes. Most builders dump with replacement so that text which is not valid UTF-8 cannot
 * stop the dump.
 */
#include "remote/web/Messages.h"

#include <nlohmann/json.hpp>

#include "common/JsonInput.h"

#include "common/Cp437.h"

namespace varlo::web {

using json = nlohmann::json;

namespace {

// A missing field, or one of another JSON type, fails with the field named in error; out is left
// untouched.
bool GetBool(const json& o, const char* name, bool& out, std::string& error) {
  auto it = o.find(name);
  if (it == o.end() || !it->is_boolean()) {
    error = std::string("\"") + name + "\" must be true or false";
    return false;
  }
  out = it->get<bool>();
  return true;
}

// A field that may be left out: false when it is there and no boolean.
bool GetOptionalBool(const json& o, const char* name, bool& out, std::string& error) {
  return o.find(name) == o.end() || GetBool(o, name, out, error);
}

using common::GetString;

// Nesting deeper than any message has: refused before the parser recurses.
bool TooDeep(std::string_view text) { return common::JsonNestedDeeperThan(text, 4); }

}  // namespace

// Checks run cheapest first: the length, then the nesting scan, then the parse.
DecodedMessage DecodePageMessage(std::string_view text) {
  DecodedMessage out;
  if (text.size() > kMaxPageMessage) {
    out.Error = "message too long";
    return out;
  }
  if (TooDeep(text)) {
    out.Error = "nested too deep";
    return out;
  }
  json o = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (o.is_discarded()) {
    out.Error = "not JSON";
    return out;
  }
  if (!o.is_object()) {
    out.Error = "not a JSON object";
    return out;
  }
  std::string type;
  std::string& err = out.Error;
  // Each branch sets Message only when every field it reads succeeds; the && chains stop at the
  // first failure, and its reason stays in Error.
  if (!GetString(o, "t", 16, type, err)) return out;
  if (type == "key") {
    KeyMessage m;
    // In "key", only code, down and repeat are required; key and the three modifiers may be left
    // out and keep their defaults.
    if (GetString(o, "code", 32, m.Code, err) && GetBool(o, "down", m.Down, err) && GetBool(o, "repeat", m.Repeat, err) &&
        (o.find("key") == o.end() || GetString(o, "key", 32, m.Key, err)) && GetOptionalBool(o, "shift", m.Shift, err) &&
        GetOptionalBool(o, "alt", m.Alt, err) && GetOptionalBool(o, "ctrl", m.Ctrl, err))
      out.Message = m;
  } else if (type == "focus") {
    FocusMessage m;
    if (GetBool(o, "caps", m.Caps, err) && GetBool(o, "num", m.Num, err) && GetBool(o, "scroll", m.Scroll, err))
      out.Message = m;
  } else if (type == "blur") {
    // "blur" and "reboot" read no fields; any other member of the object is ignored.
    out.Message = BlurMessage{};
  } else if (type == "reboot") {
    out.Message = RebootMessage{};
  } else if (type == "refresh") {
    RefreshMessage m;
    if (GetBool(o, "on", m.On, err)) out.Message = m;
  } else if (type == "paste") {
    PasteMessage m;
    if (GetString(o, "text", kMaxPageMessage, m.Text, err)) out.Message = m;
  } else if (type == "floppy") {
    FloppyMessage m;
    if (GetString(o, "image", 255, m.Image, err)) out.Message = m;
  } else if (type == "serve") {
    ServeMessage m;
    if (GetBool(o, "on", m.On, err)) out.Message = m;
  } else {
    err = "unknown message \"" + type + "\"";
  }
  // Keeps the rule that Error is empty whenever Message is set.
  if (out.Message) err.clear();
  return out;
}

// Base64 with padding: each three bytes become four six-bit digits, and a last group of one or two
// bytes ends in "==" or "=". A 4000-byte screen gives (4000 + 2) / 3 * 4 = 5336 characters, which
// is what reserve sizes for.
std::string Base64(const uint8_t* data, size_t size) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  for (size_t i = 0; i < size; i += 3) {
    uint32_t n = uint32_t(data[i]) << 16;
    if (i + 1 < size) n |= uint32_t(data[i + 1]) << 8;
    if (i + 2 < size) n |= data[i + 2];
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += i + 1 < size ? kDigits[(n >> 6) & 63] : '=';
    out += i + 2 < size ? kDigits[n & 63] : '=';
  }
  return out;
}

// cp437 is all 256 characters of code page 437 in byte order, as one UTF-8 string, so the page can
// look up a cell byte by its index.
std::string HelloMessage(const HelloInfo& info) {
  json o;
  o["t"] = "hello";
  o["view"] = info.ViewOnly;
  o["cols"] = kCols;
  o["rows"] = kRows;
  o["cellW"] = info.CellW;
  o["cellH"] = info.CellH;
  std::string table;
  for (int c = 0; c < 256; ++c) common::AppendUtf8(table, common::Cp437ToUnicode(static_cast<uint8_t>(c)));
  o["cp437"] = table;
  o["images"] = info.Images;
  o["lastLines"] = info.LastLines;
  return o.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Trims trailing cells whose character is a blank or 0, then writes each remaining character as
// UTF-8 with 0 as a space; attribute bytes are skipped. A row of zeros gives "".
std::string CellsText(const uint8_t* cells, int count) {
  int end = count;
  while (end > 0 && (cells[(end - 1) * 2] == ' ' || cells[(end - 1) * 2] == 0)) --end;
  std::string out;
  for (int i = 0; i < end; ++i) {
    const uint8_t c = cells[i * 2];
    common::AppendUtf8(out, c == 0 ? U' ' : common::Cp437ToUnicode(c));
  }
  return out;
}

std::string ScrollbackMessage(const std::vector<std::string>& lines) {
  json o;
  o["t"] = "scrollback";
  o["lines"] = lines;
  return o.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string LabHelloMessage(bool viewOnly) {
  json o;
  o["t"] = "lab";
  o["view"] = viewOnly;
  o["cols"] = kCols;
  o["rows"] = kRows;
  return o.dump();
}

// cells carries the whole screen every time, 4000 bytes before base64.
std::string BoardMessage(const BoardLine& board) {
  json o;
  o["t"] = "board";
  o["name"] = board.Name;
  o["state"] = board.State;
  o["port"] = board.Port;
  o["floppy"] = board.Floppy;
  o["line"] = board.LastLine;
  o["cells"] = Base64(board.Cells.data(), board.Cells.size());
  return o.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string BoardGoneMessage(const std::string& name) {
  json o;
  o["t"] = "gone";
  o["name"] = name;
  return o.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Example with changes at cells 10, 13 and 20: the run starts at 10 with end 11, the scan of
// 11..14 finds 13 and moves end to 14, and 14..17 finds nothing. So [10,14) is sent as one run of
// 8 bytes; the six unchanged cells before 20 then start a new run.
std::string ScreenMessage(const ScreenCells* before, const ScreenCells& now, int curX, int curY, bool cursorMoved) {
  // Changed cells closer than this many are sent in one run: a run costs
  // more than a few unchanged cells.
  constexpr int kJoin = 4;
  json runs = json::array();
  int cell = 0;
  while (cell < kCells) {
    // With before null every cell differs, so the first message is a single run of all 2000 cells.
    auto differs = [&](int c) {
      return !before || (*before)[c * 2] != now[c * 2] || (*before)[c * 2 + 1] != now[c * 2 + 1];
    };
    if (!differs(cell)) {
      ++cell;
      continue;
    }
    int end = cell + 1;  // one past the last changed cell of the run
    for (int c = end; c < kCells && c < end + kJoin; ++c)
      if (differs(c)) end = c + 1;
    // Keep extending while changes follow within kJoin cells.
    for (;;) {
      int next = end;
      for (int c = end; c < kCells && c < end + kJoin; ++c)
        if (differs(c)) next = c + 1;
      if (next == end) break;
      end = next;
    }
    // Each run is a pair: its first cell, and the base64 of its character and attribute bytes.
    runs.push_back(json::array({cell, Base64(now.data() + cell * 2, static_cast<size_t>(end - cell) * 2)}));
    cell = end;
  }
  // The empty string tells the caller there is nothing to send.
  if (runs.empty() && !cursorMoved) return {};
  json o;
  o["t"] = "screen";
  o["cx"] = curX;
  o["cy"] = curY;
  o["runs"] = std::move(runs);
  return o.dump();
}

// Every field is sent each time under its short key; the page gets the whole state, not a change.
std::string StateMessage(const StateInfo& info) {
  json o;
  o["t"] = "state";
  o["state"] = info.State;
  o["status"] = info.Status;
  o["kbd"] = info.Keyboard;
  o["floppy"] = info.Floppy;
  o["floppyOn"] = info.FloppyOn;
  o["refresh"] = info.Refresh;
  o["note"] = info.Note;
  return o.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace varlo::web
