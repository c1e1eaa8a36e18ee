#include "remote/session/ConsoleSwitch.h"

#include <algorithm>
#include <utility>

namespace varlo::session {

bool TextBytes::Take(uint8_t b) {
  if (continuation_ > 0) {
    if ((b & 0xC0) == 0x80) {
      --continuation_;
      return true;
    }
    continuation_ = 0;
    return false;
  }
  if (b >= 0x20 && b < 0x7F) return true;
  switch (b) {
    case 0x07: case 0x08: case 0x09: case 0x0A: case 0x0D:  // bell, backspace, tab, LF, CR
    case 0x0E: case 0x0F:                                   // shift out and in (line drawing)
    case 0x1B:                                              // escape
      return true;
    default:
      break;
  }
  if (b >= 0xC2 && b <= 0xDF) continuation_ = 1;
  else if (b >= 0xE0 && b <= 0xEF) continuation_ = 2;
  else if (b >= 0xF0 && b <= 0xF4) continuation_ = 3;
  else return false;  // DEL, the other controls, a stray continuation byte, 0xC0, 0xC1, 0xF5-0xFF
  return true;
}

namespace {
constexpr size_t kHelloBytes = sizeof(RequestFrame);
constexpr size_t kServiceAt = 4;  // the Service byte of a request

// Whether bytes (at most a request's length, from a 0x77 on) may be the
// beginning of a hello request, or with all 13 bytes are one.
bool MayBeHello(std::span<const uint8_t> from) {
  if (from.size() > kServiceAt && from[kServiceAt] != kServiceHello) return false;
  if (from.size() < kHelloBytes) return true;
  return FrameChecksum(from.data(), static_cast<int32_t>(kHelloBytes)) == 0;
}
}  // namespace

ConsoleSwitch::ConsoleSwitch(BoardProtocol& protocol, video::Terminal& terminal)
    : protocol_(protocol), terminal_(terminal) {
  protocol_.OnTake = [this](uint8_t b, bool stray) { Taken(b, stray); };
  lastGood_ = protocol_.GoodRequests();
}

void ConsoleSwitch::Restart(ConsoleMode mode) {
  mode_ = mode;
  armed_ = true;
  lastGood_ = protocol_.GoodRequests();
  ResetRun();
  kept_.clear();
  held_.clear();
  output_.clear();
}

void ConsoleSwitch::ResetRun() {
  judge_.Reset();
  runText_ = 0;
  runHasLine_ = false;
}

void ConsoleSwitch::Receive(std::span<const uint8_t> bytes) {
  received_ += static_cast<uint32_t>(bytes.size());
  if (mode_ == ConsoleMode::Terminal) {
    ReceiveText(bytes);
  } else {
    protocol_.Receive(bytes);
  }
}

void ConsoleSwitch::Process() {
  if (mode_ == ConsoleMode::Bios) protocol_.Process();
}

void ConsoleSwitch::Tick() {
  if (mode_ != ConsoleMode::Terminal || held_.empty()) return;
  const std::vector<uint8_t> held = std::exchange(held_, {});
  Feed(held);
}

void ConsoleSwitch::SetMode(ConsoleMode mode) {
  if (mode == mode_) return;
  if (mode == ConsoleMode::Terminal) {
    ToTerminal(Why::Hand);
  } else {
    ToBios(Why::Hand);
  }
}

// Each byte the protocol has worked on, in order.
void ConsoleSwitch::Taken(uint8_t b, bool stray) {
  if (mode_ != ConsoleMode::Bios) return;
  kept_.push_back(b);
  if (protocol_.GoodRequests() != lastGood_) {
    // A good frame ended with this byte: what came before was the board's.
    lastGood_ = protocol_.GoodRequests();
    armed_ = true;
    kept_.clear();
    ResetRun();
    return;
  }
  if (kept_.size() > kKeptBytes) kept_.erase(kept_.begin(), kept_.begin() + static_cast<long>(kKeptBytes / 2));
  if (!stray) {
    // Inside a frame (or its candidate): the bytes are not judged, and a
    // UTF-8 sequence cannot go on across it.
    judge_.Reset();
    return;
  }
  if (!judge_.Take(b)) {
    ResetRun();
    return;
  }
  ++runText_;
  if (b == '\r' || b == '\n' || b == 0x1B) runHasLine_ = true;
  if (armed_ && runText_ >= kTextRun && runHasLine_) ToTerminal(Why::Text);
}

void ConsoleSwitch::ToTerminal(Why why) {
  // What the protocol holds is the terminal's now; an exchange under way ends
  // without another byte sent, and what it meant to send (the NAKs of text
  // taken for frames) stays unsent.
  const std::vector<uint8_t> rest = protocol_.TakeQueued();
  protocol_.Abandon();
  protocol_.ClearOutput();
  // The text of the run (and of the frames it seemed to start): the bytes
  // since the last byte that is no text.
  std::vector<uint8_t> text;
  if (why == Why::Text) {
    size_t start = 0;
    TextBytes judge;
    for (size_t i = 0; i < kept_.size(); ++i)
      if (!judge.Take(kept_[i])) start = i + 1;
    text.assign(kept_.begin() + static_cast<long>(start), kept_.end());
  }
  kept_.clear();
  ResetRun();
  mode_ = ConsoleMode::Terminal;
  if (OnModeChanged) OnModeChanged(mode_, why);
  Feed(text);
  ReceiveText(rest);
}

void ConsoleSwitch::ToBios(Why why) {
  if (why == Why::Hand) {
    const std::vector<uint8_t> held = std::exchange(held_, {});
    Feed(held);
  }
  held_.clear();
  mode_ = ConsoleMode::Bios;
  // By hand, text does not take the line again before the board's next frame.
  armed_ = why != Why::Hand;
  lastGood_ = protocol_.GoodRequests();
  kept_.clear();
  ResetRun();
  if (OnModeChanged) OnModeChanged(mode_, why);
  // The OS console is gone with the reset: the next one starts on a fresh screen.
  if (why == Why::Hello) terminal_.Reset();
}

// The OS console's bytes, watched for the board's hello.
void ConsoleSwitch::ReceiveText(std::span<const uint8_t> bytes) {
  std::span<const uint8_t> in = bytes;
  if (!held_.empty()) {
    scratch_ = std::exchange(held_, {});
    scratch_.insert(scratch_.end(), bytes.begin(), bytes.end());
    in = scratch_;
  }
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != kSync) continue;
    const std::span<const uint8_t> from = in.subspan(i, std::min(kHelloBytes, in.size() - i));
    if (!MayBeHello(from)) continue;
    Feed(in.first(i));
    if (from.size() < kHelloBytes) {
      held_.assign(from.begin(), from.end());
      return;
    }
    // The board has started again: the hello and all after it are the protocol's.
    const std::vector<uint8_t> rest(in.begin() + static_cast<long>(i), in.end());
    ToBios(Why::Hello);
    protocol_.Receive(rest);
    return;
  }
  Feed(in);
}

void ConsoleSwitch::Feed(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  terminal_.Feed(bytes);
  if (OnText) OnText(bytes);
  output_ += terminal_.TakeOutput();
}

}  // namespace varlo::session
