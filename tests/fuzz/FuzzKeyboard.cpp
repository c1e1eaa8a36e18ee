// Fuzz target: the keyboard's key handling, queue and service.
//
// The input is a run of two-byte events: an operation and its argument (a
// scan code, lock states, a request's AH). What must always hold: at most 15
// keys wait; a key is only ever added at the end of the queue, a read takes
// exactly the oldest one and a check takes none; the Insert bit of the shift
// state is never set; the state line is always 30 characters wide.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "remote/keyboard/Keyboard.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

using varlo::keyboard::Keyboard;

// Waiting keys after a change that may only have added one at the end.
void CheckAppendedAtMostOne(const std::vector<uint16_t>& before, const std::vector<uint16_t>& after) {
  Check(after.size() == before.size() || after.size() == before.size() + 1, "a key event took or added more than one key");
  for (size_t i = 0; i < before.size(); ++i) Check(after[i] == before[i], "a waiting key changed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Keyboard kbd;
  int changes = 0;
  kbd.OnStateChanged = [&] { ++changes; };
  for (size_t at = 0; at + 2 <= size && at < 4096; at += 2) {
    const uint8_t op = data[at];
    const uint8_t arg = data[at + 1];
    const std::vector<uint16_t> before = kbd.WaitingKeys();
    switch (op % 9) {
      case 0:
      case 1:
        kbd.KeyDown(arg, (op & 0x10) != 0, (op & 0x20) != 0);
        CheckAppendedAtMostOne(before, kbd.WaitingKeys());
        break;
      case 2:
        kbd.KeyUp(arg, (op & 0x20) != 0);
        Check(kbd.WaitingKeys() == before, "a key release changed the queue");
        break;
      case 3:
        kbd.FormActivate(arg & 1, arg & 2, arg & 4, (op & 0x10) ? std::optional<uint8_t>(arg >> 4) : std::nullopt);
        Check(kbd.WaitingKeys() == before, "activation changed the queue");
        break;
      case 4:
        kbd.FocusLost();
        Check((kbd.ShiftFlags() & 0x0F) == 0, "focus loss left a modifier down");
        break;
      case 5:
        kbd.PressDelete();
        CheckAppendedAtMostOne(before, kbd.WaitingKeys());
        if (kbd.WaitingKeys().size() > before.size()) Check(kbd.WaitingKeys().back() == Keyboard::kDelKey, "Del queued something else");
        break;
      case 6:
        kbd.SetScreenRefreshRequest(arg & 1);
        break;
      case 7:
        kbd.EmptyQueue();
        Check(kbd.WaitingCount() == 0, "emptying left keys");
        break;
      case 8: {
        varlo::RequestFrame rq{};
        varlo::ReplyFrame rp{};
        rq.Service = varlo::kServiceKeyboard;
        rq.AX = static_cast<uint16_t>(arg << 8 | op);
        rp.Flags = static_cast<uint16_t>(op << 8 | arg);
        const uint16_t otherFlags = rp.Flags & ~(varlo::kFlagCarry | varlo::kFlagZero);
        const bool refresh = kbd.ScreenRefreshRequested();
        kbd.AnswerRequest(rq, rp);
        const std::vector<uint16_t> after = kbd.WaitingKeys();
        Check(rp.ReplyCode == 0x0A, "reply code");
        Check((rp.Flags & ~(varlo::kFlagCarry | varlo::kFlagZero)) == otherFlags, "other flag bits changed");
        if (arg == 0x00 || arg == 0x10) {
          if (before.empty()) {
            Check(rp.AX == 0 && (rp.Flags & varlo::kFlagZero), "read of an empty queue");
          } else {
            Check(rp.AX == before.front(), "a read did not return the oldest key");
            Check(after.size() == before.size() - 1, "a read took other than one key");
            for (size_t i = 0; i < after.size(); ++i) Check(after[i] == before[i + 1], "a read disturbed the queue");
          }
        } else {
          Check(after == before, "a request other than a read changed the queue");
          if ((arg == 0x01 || arg == 0x11) && !before.empty()) Check(rp.AX == before.front(), "a check did not show the oldest key");
          if ((arg == 0x01 || arg == 0x11) && before.empty() && refresh)
            Check(rp.AX == Keyboard::kScreenRefreshKey && !kbd.ScreenRefreshRequested(), "the refresh request was not answered once");
        }
        break;
      }
    }
    Check(kbd.WaitingCount() <= 15, "more than 15 keys wait");
    Check(static_cast<int>(kbd.WaitingKeys().size()) == kbd.WaitingCount(), "waiting count and keys disagree");
    Check((kbd.ShiftFlags() & 0x80) == 0, "the Insert bit was set");
    Check(kbd.PrintKBDState().size() == 30, "the state line changed its width");
  }
  return 0;
}
