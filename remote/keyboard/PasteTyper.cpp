#include "remote/keyboard/PasteTyper.h"

namespace varlo::keyboard {

namespace {

constexpr uint8_t kEnterScan = 0x1C;
constexpr uint8_t kTabScan = 0x0F;
constexpr char32_t kInvalid = 0xFFFFFFFF;

// The next code point of a UTF-8 text, or kInvalid for a byte that starts
// none (it is passed over alone).
char32_t NextCodePoint(std::string_view s, size_t& at) {
  const auto b0 = static_cast<unsigned char>(s[at++]);
  if (b0 < 0x80) return b0;
  int more;
  char32_t c;
  if ((b0 & 0xE0) == 0xC0) more = 1, c = b0 & 0x1F;
  else if ((b0 & 0xF0) == 0xE0) more = 2, c = b0 & 0x0F;
  else if ((b0 & 0xF8) == 0xF0) more = 3, c = b0 & 0x07;
  else return kInvalid;
  const size_t start = at;
  for (int i = 0; i < more; ++i) {
    if (at >= s.size() || (static_cast<unsigned char>(s[at]) & 0xC0) != 0x80) {
      at = start;
      return kInvalid;
    }
    c = (c << 6) | (static_cast<unsigned char>(s[at++]) & 0x3F);
  }
  return c;
}

}  // namespace

std::optional<PasteStroke> StrokeForChar(char32_t c) {
  if (c == '\n') return PasteStroke{kEnterScan, false};
  if (c == '\t') return PasteStroke{kTabScan, false};
  if (c < 0x20 || c > 0x7E) return std::nullopt;
  // The main block of the table: the key whose plain or shifted character
  // this is (letters are typed in capitals with Shift).
  for (int scan = 0x02; scan <= 0x39; ++scan) {
    const KeyTableEntry& e = KeyTable[scan];
    if (e.Normal == 0) continue;
    if (e.Normal == c) return PasteStroke{static_cast<uint8_t>(scan), false};
    if (e.Shifted == c) return PasteStroke{static_cast<uint8_t>(scan), true};
  }
  return std::nullopt;
}

std::string PasteTyper::DoneText() const {
  auto count = [](size_t n, const char* one) { return std::to_string(n) + " " + one + (n == 1 ? "" : "s"); };
  if (skipped_ == 0) return "Pasted " + count(codes_.size(), "key");
  return "Pasted: " + count(codes_.size(), "key") + " typed, " + count(skipped_, "character") + " skipped";
}

size_t PasteTyper::Start(std::string_view utf8) {
  codes_.clear();
  next_ = 0;
  skipped_ = 0;
  for (size_t at = 0; at < utf8.size();) {
    char32_t c = NextCodePoint(utf8, at);
    if (c == '\r') {
      // CR LF is one line end; a CR alone is one too.
      if (at < utf8.size() && utf8[at] == '\n') ++at;
      c = '\n';
    }
    const std::optional<PasteStroke> stroke = c == kInvalid ? std::nullopt : StrokeForChar(c);
    if (!stroke) {
      ++skipped_;
      continue;
    }
    // The code a BIOS makes of the key with Shift alone held (no lock, no
    // other modifier of the host's meddles with the text).
    if (auto code = TranslateKey(stroke->Scan, false, stroke->Shift ? kLeftShift : 0)) codes_.push_back(*code);
  }
  return skipped_;
}

int PasteTyper::Pump(Keyboard& kbd) {
  int queued = 0;
  while (Active() && kbd.TypeKey(codes_[next_], kQueueFill)) {
    ++next_;
    ++queued;
  }
  return queued;
}

void PasteTyper::Cancel() { next_ = codes_.size(); }

}  // namespace varlo::keyboard
