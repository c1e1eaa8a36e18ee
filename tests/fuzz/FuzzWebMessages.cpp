// Fuzz target: the decoder of the web page's messages (JSON text from any
// browser that holds a token).
//
// What must always hold: the decoder never throws and never crashes; it
// gives either a message or a reason, never both nor neither; the texts it
// gives stay within their limits; a key's code maps to a key or to nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "remote/web/KeyCodes.h"
#include "remote/web/Messages.h"
#include "tests/fuzz/FuzzCheck.h"

namespace {

using fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varlo::web;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const DecodedMessage d = DecodePageMessage(text);
  Check(d.Message.has_value() != !d.Error.empty(), "a message and a reason, or neither");
  if (!d.Message) return 0;
  if (const auto* key = std::get_if<KeyMessage>(&*d.Message)) {
    Check(key->Code.size() <= 32, "a key code longer than allowed");
    if (auto k = KeyForCode(key->Code)) Check(k->Scan != 0 && k->Scan < 0x80, "a key's scan code out of set 1");
  } else if (const auto* paste = std::get_if<PasteMessage>(&*d.Message)) {
    Check(paste->Text.size() <= kMaxPageMessage, "a paste longer than a message");
  } else if (const auto* floppy = std::get_if<FloppyMessage>(&*d.Message)) {
    Check(floppy->Image.size() <= 255, "an image name longer than allowed");
  }
  return 0;
}
