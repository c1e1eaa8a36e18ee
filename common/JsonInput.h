// Reading JSON from outside (a web page, a control socket's client): text
// nested deeper than any message has is refused before a recursive parser
// sees it, and a text field is taken only within its length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace common {

// Whether objects and arrays in `text` nest deeper than `limit` (strings and
// their escapes are skipped).
inline bool JsonNestedDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

// The text field `name` of o into out, when it is a text of at most maxLen
// bytes; otherwise false and the reason in error.
inline bool GetString(const nlohmann::json& o, const char* name, std::size_t maxLen, std::string& out,
                      std::string& error) {
  auto it = o.find(name);
  if (it == o.end() || !it->is_string() || it->get_ref<const std::string&>().size() > maxLen) {
    error = std::string("\"") + name + "\" must be a text of at most " + std::to_string(maxLen) + " bytes";
    return false;
  }
  out = it->get<std::string>();
  return true;
}

}  // namespace common
