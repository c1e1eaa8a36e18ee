/*
 * Reads request lines into Request values and builds the answer and event lines sent back, all as
 * single-line JSON. Before parsing, a line is checked for length, then nesting depth, and it is
 * parsed without exceptions. Each command's fields are then checked against fixed limits. A
 * request's "id" is kept as its JSON text and put back unchanged by OkLine and ErrorLine.
 * MakeScreenView turns the board's 80x25 cell buffer into trimmed UTF-8 lines and a hex attribute
 * string, which the screen builders below serialize.
 */
#include "remote/control/Protocol.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "common/JsonInput.h"

#include "common/Cp437.h"

namespace varlo::control {

using json = nlohmann::json;

namespace {

// Nesting deeper than any request has: refused before the parser recurses.
bool TooDeep(std::string_view text) { return common::JsonNestedDeeperThan(text, 3); }

// An indent of -1 keeps the output on one line, as the line protocol needs. The replace handler
// substitutes U+FFFD for invalid UTF-8, such as raw log or terminal bytes, instead of throwing.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

struct CommandName {
  std::string_view Name;
  Command Cmd;
};
// Only these names are accepted, matched exactly and case-sensitively.
constexpr CommandName kCommands[] = {
    {"status", Command::Status}, {"screen", Command::Screen}, {"type", Command::Type},
    {"key", Command::Key},       {"wait", Command::Wait},     {"floppy", Command::Floppy},
    {"reboot", Command::Reboot}, {"subscribe", Command::Subscribe}, {"log", Command::Log},
};

using common::GetString;

// The fields of each command, read into req; false with the reason in error.
bool ReadFields(const json& o, Request& req, std::string& error) {
  // Fields a command does not use are ignored, and optional ones keep Request's defaults.
  switch (req.Cmd) {
    case Command::Status:
    case Command::Screen:
    case Command::Reboot:
    case Command::Subscribe:
      return true;
    case Command::Type:
      if (auto it = o.find("raw"); it != o.end()) {
        if (!it->is_boolean()) return error = "\"raw\" must be true or false", false;
        req.Raw = it->get<bool>();
      }
      return GetString(o, "text", kMaxLine, req.Text, error);
    case Command::Key: {
      auto it = o.find("keys");
      // One bad name fails the whole request with ParseKeyName's reason, and DecodeRequest then
      // returns no Req, so strokes already pushed are never used.
      if (it == o.end() || !it->is_array() || it->empty() || it->size() > 256) {
        error = "\"keys\" must be a list of 1 to 256 key names";
        return false;
      }
      for (const json& k : *it) {
        if (!k.is_string()) {
          error = "\"keys\" must be a list of key names";
          return false;
        }
        auto stroke = ParseKeyName(k.get_ref<const std::string&>(), error);
        if (!stroke) return false;
        req.Keys.push_back(*stroke);
      }
      return true;
    }
    case Command::Wait: {
      if (!GetString(o, "regex", kMaxRegex, req.Regex, error)) return false;
      if (auto it = o.find("gone"); it != o.end()) {
        if (!it->is_boolean()) return error = "\"gone\" must be true or false", false;
        req.Gone = it->get<bool>();
      }
      if (auto it = o.find("timeout"); it != o.end()) {
        // is_number is tested first so that get<double> cannot throw; integers such as 30 pass as
        // well.
        if (!it->is_number() || !std::isfinite(it->get<double>()) || it->get<double>() < 0 ||
            it->get<double>() > kMaxWaitSeconds) {
          error = "\"timeout\" must be a number of seconds from 0 to " + std::to_string(int(kMaxWaitSeconds));
          return false;
        }
        req.TimeoutSeconds = it->get<double>();
      }
      return true;
    }
    case Command::Log:
      if (auto it = o.find("lines"); it != o.end()) {
        // A negative number parses as a signed integer and 2.0 as a float, so both are refused; 20
        // passes.
        if (!it->is_number_unsigned() || it->get<uint64_t>() < 1 || it->get<uint64_t>() > kMaxLogLines)
          return error = "\"lines\" must be a whole number from 1 to " + std::to_string(kMaxLogLines), false;
        req.Lines = static_cast<size_t>(it->get<uint64_t>());
      }
      return true;
    case Command::Floppy: {
      // Exactly one of "image" and "on" must be present; both or neither is an error.
      const bool hasImage = o.contains("image"), hasOn = o.contains("on");
      if (hasImage == hasOn) return error = "floppy takes \"image\" or \"on\"", false;
      if (hasOn) {
        if (!o["on"].is_boolean()) return error = "\"on\" must be true or false", false;
        req.On = o["on"].get<bool>();
        return true;
      }
      if (!GetString(o, "image", 4096, req.Image, error)) return false;
      if (req.Image.empty() || req.Image[0] != '/') return error = "\"image\" must be an absolute path", false;
      return true;
    }
  }
  return true;
}

}  // namespace

// The cheap checks run first: length, then depth, then parsing. "id" is read before "cmd" is
// checked, so the error for a bad or unknown command can still carry the id.
DecodedRequest DecodeRequest(std::string_view line) {
  DecodedRequest out;
  if (line.size() > kMaxLine) return out.Error = "line too long", out;
  if (TooDeep(line)) return out.Error = "nested too deeply", out;
  json o = json::parse(line.begin(), line.end(), nullptr, false);
  if (o.is_discarded() || !o.is_object()) return out.Error = "not a JSON object", out;
  if (auto it = o.find("id"); it != o.end()) out.Id = Dump(*it);
  auto cmd = o.find("cmd");
  if (cmd == o.end() || !cmd->is_string()) return out.Error = "no \"cmd\"", out;
  Request req;
  bool known = false;
  // The names are unique, so at most one matches even without a break.
  for (const CommandName& c : kCommands) {
    if (c.Name == cmd->get_ref<const std::string&>()) {
      req.Cmd = c.Cmd;
      known = true;
    }
  }
  if (!known) return out.Error = "unknown command \"" + cmd->get<std::string>() + "\"", out;
  req.Id = out.Id;
  if (!ReadFields(o, req, out.Error)) return out;
  out.Req = std::move(req);
  return out;
}

// cells holds 25 rows of 80 cells, each two bytes (character, then attribute), 4000 bytes in all.
// Each attribute becomes two hex digits, for example 0x1F becomes "1F". A character 0 is drawn as
// a space, and each line is cut after its last cell that is neither 0 nor a space, so "AB"
// followed by blanks becomes "AB".
ScreenView MakeScreenView(const uint8_t* cells, int curX, int curY) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  ScreenView v;
  v.Attrs.reserve(4000);
  for (int row = 0; row < 25; ++row) {
    std::string& line = v.Lines[static_cast<size_t>(row)];
    size_t used = 0;
    for (int col = 0; col < 80; ++col) {
      const uint8_t ch = cells[(row * 80 + col) * 2];
      const uint8_t attr = cells[(row * 80 + col) * 2 + 1];
      common::AppendUtf8(line, ch == 0 ? U' ' : common::Cp437ToUnicode(ch));
      if (ch != 0 && ch != ' ') used = line.size();
      v.Attrs += kHex[attr >> 4];
      v.Attrs += kHex[attr & 15];
    }
    line.resize(used);
  }
  v.CursorX = curX;
  v.CursorY = curY;
  return v;
}

// fieldsJson is merged after "ok" and may overwrite it; text that does not parse to an object adds
// nothing. The id is set last, so it always wins over a field named "id".
std::string OkLine(const std::string& id, const std::string& fieldsJson) {
  json o = fieldsJson.empty() ? json::object() : json::parse(fieldsJson, nullptr, false);
  if (!o.is_object()) o = json::object();
  json out = json::object();
  out["ok"] = true;
  for (auto& [k, v] : o.items()) out[k] = v;
  if (!id.empty()) out["id"] = json::parse(id, nullptr, false);
  return Dump(out) + "\n";
}

// Built like OkLine, but with "error" holding the words in place of "ok".
std::string ErrorLine(const std::string& id, const std::string& words, const std::string& fieldsJson) {
  json o = fieldsJson.empty() ? json::object() : json::parse(fieldsJson, nullptr, false);
  if (!o.is_object()) o = json::object();
  json out = json::object();
  out["error"] = words;
  for (auto& [k, v] : o.items()) out[k] = v;
  if (!id.empty()) out["id"] = json::parse(id, nullptr, false);
  return Dump(out) + "\n";
}

namespace {
json ScreenObject(const ScreenView& view) {
  json o = json::object();
  o["lines"] = view.Lines;
  o["attrs"] = view.Attrs;
  o["cursor"] = {view.CursorX, view.CursorY};
  return o;
}
}  // namespace

std::string ScreenJson(const ScreenView& view, std::string_view mode, std::string_view state) {
  json o = ScreenObject(view);
  o["mode"] = mode;
  o["state"] = state;
  return Dump(o);
}

std::string ScreenEvent(const ScreenView& view) {
  json o = ScreenObject(view);
  o["event"] = "screen";
  return Dump(o) + "\n";
}

std::string StateEvent(std::string_view state, std::string_view mode) {
  return Dump(json{{"event", "state"}, {"state", state}, {"mode", mode}}) + "\n";
}

std::string MessageEvent(std::string_view text) { return Dump(json{{"event", "message"}, {"text", text}}) + "\n"; }

std::string TextEvent(std::string_view bytes) { return Dump(json{{"event", "text"}, {"data", bytes}}) + "\n"; }

// Walks back from the newest line, counting 16 bytes for the wrapper and each line's dumped size
// plus one for its comma. It stops at the first line that does not fit; the output keeps the
// oldest-first order. Example: with maxBytes 40 and lines that dump to 10 bytes each, 16+11 = 27
// and 27+11 = 38 fit, 49 does not, so the last two lines are returned.
std::string LogLinesJson(const std::vector<std::string>& lines, size_t maxBytes) {
  // The newest lines first, as long as they fit; a line's quotes, comma and
  // escapes counted as JSON writes them.
  size_t used = 16, from = lines.size();
  while (from > 0) {
    const size_t size = Dump(json(lines[from - 1])).size() + 1;
    if (used + size > maxBytes) break;
    used += size;
    --from;
  }
  json list = json::array();
  for (size_t i = from; i < lines.size(); ++i) list.push_back(lines[i]);
  return Dump(json{{"lines", std::move(list)}});
}

}  // namespace varlo::control
