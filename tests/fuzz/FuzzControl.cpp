// Fuzz target: the decoder of the control socket's request lines (any
// program of the user's that connects to it).
//
// What must always hold: the decoder never throws and never crashes; it
// gives either a request or a reason, never both nor neither; its texts stay
// within their limits; every key it accepts has a scan code of set 1; an
// answer built with its id is one JSON line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "remote/control/Protocol.h"
#include "tests/fuzz/FuzzCheck.h"

namespace {

using fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varlo::control;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const DecodedRequest d = DecodeRequest(text);
  Check(d.Req.has_value() != !d.Error.empty(), "a request and a reason, or neither");
  const std::string answer = d.Req ? OkLine(d.Id) : ErrorLine(d.Id, d.Error);
  Check(!answer.empty() && answer.back() == '\n' && answer.find('\n') == answer.size() - 1, "an answer of one line");
  Check(nlohmann::json::accept(answer), "an answer that is no JSON");
  if (!d.Req) return 0;
  Check(d.Req->Text.size() <= kMaxLine && d.Req->Regex.size() <= kMaxRegex, "a text longer than allowed");
  Check(d.Req->TimeoutSeconds >= 0 && d.Req->TimeoutSeconds <= kMaxWaitSeconds, "a timeout out of range");
  for (const KeyStroke& k : d.Req->Keys) Check(k.Scan != 0 && k.Scan < 0x80, "a key's scan code out of set 1");
  Check(d.Req->Image.empty() || d.Req->Image[0] == '/', "a relative image path");
  return 0;
}
