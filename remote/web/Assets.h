// The page's files, built into the program from remote/web/page.
#pragma once

#include <cstddef>
#include <string_view>

namespace varlo::web {

struct Asset {
  const char* Type;  // Content-Type
  const char* Data;
  std::size_t Size;
};

// The file served at path ("/" is the page itself); nullptr for none.
const Asset* FindAsset(std::string_view path);

}  // namespace varlo::web
