// The keyboard service over a real pseudo-terminal, the board simulator
// asking, and the hand-over of keys typed on one thread to the service
// running on another.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "tests/support/HostOverPty.h"
#include "remote/keyboard/Keyboard.h"

using namespace varlo;
using namespace std::chrono_literals;
using varlo::keyboard::Keyboard;

namespace {

class KeyboardOverTheLine : public varlo::test_support::HostOverPty {
 protected:
  KeyboardOverTheLine() { protocol.SetService(kServiceKeyboard, &kbd); }

  static std::string Why(const boardsim::Result& r) { return r.mismatches.empty() ? "" : r.mismatches.front(); }

  Keyboard kbd;
};

TEST_F(KeyboardOverTheLine, TheBoardReadsKeysChecksAndShiftState) {
  kbd.FormActivate(false, true, false, std::nullopt);
  kbd.KeyDown(0x2A, false, false);  // Shift+A, Enter
  kbd.KeyDown(0x1E, false, false);
  kbd.KeyUp(0x2A, false);
  kbd.KeyDown(0x1C, false, false);
  kbd.SetScreenRefreshRequest(true);

  struct Ask {
    uint16_t ax;
    uint16_t replyAx;
    uint16_t flags;
  } asks[] = {
      {0x0100, 0x1E41, 0x0001},  // check: the key stays
      {0x0000, 0x1E41, 0x0001},  // read
      {0x1000, 0x1C0D, 0x0001},
      {0x0100, 0x7F00, 0x0001},  // empty, the "R" button down: screen transfer wanted
      {0x1100, 0x1100, 0x0041},  // empty
      {0x0000, 0x0000, 0x0041},  // read on empty: no wait
      {0x0200, 0x0220, 0x0001},  // Num Lock
      {0x0500, 0x0500, 0x0041},  // not served
  };
  for (const Ask& a : asks) {
    boardsim::Fault fault;
    fault.nakReplies = a.ax == 0x0000 ? 1 : 0;  // a reply lost once is sent again as it was
    const auto r = WithBoard([&] {
      boardsim::Board b(board);
      return b.Keyboard(a.ax, fault);
    });
    EXPECT_TRUE(r.ok) << Why(r);
    ASSERT_EQ(r.replies.size(), a.ax == 0x0000 ? 2u : 1u) << std::hex << a.ax;
    for (const auto& reply : r.replies) {
      EXPECT_TRUE(reply.checksumOk);
      EXPECT_EQ(reply.code, 0x0A);
      EXPECT_EQ(reply.ax, a.replyAx) << std::hex << a.ax;
      EXPECT_EQ(reply.flags, a.flags) << std::hex << a.ax;
    }
  }
  EXPECT_FALSE(kbd.ScreenRefreshRequested());
}

TEST_F(KeyboardOverTheLine, TheReplyEchoesTheRequestRegisters) {
  protocol.ReplyRecord().Flags = 0x0280;  // left by an earlier reply: kept
  const auto r = WithBoard([&] {
    boardsim::Board b(board);
    boardsim::Result res;
    if (b.SendRequest(res, kServiceKeyboard, 0x0300, 0x1111, 0x2222, 0x3333)) b.ReceiveReply(res);
    return res;
  });
  EXPECT_TRUE(r.ok) << Why(r);
  ASSERT_EQ(r.replies.size(), 1u);
  EXPECT_EQ(r.replies[0], (boardsim::Reply{15, 0x0A, 0x0300, 0x1111, 0x2222, 0x3333, 0x02C1, true}));
}

// Keys typed on a window thread while the connection thread serves the
// board's reads: every key arrives once, in order, with its shift state.
TEST_F(KeyboardOverTheLine, KeysTypedOnAnotherThreadArriveInOrder) {
  constexpr int kKeys = 200;
  const uint8_t letters[] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22};  // a b c d e f g
  std::vector<uint16_t> typed;
  for (int i = 0; i < kKeys; ++i) {
    const auto& e = varlo::keyboard::KeyTable[letters[i % 7]];
    typed.push_back(static_cast<uint16_t>(e.Scan << 8 | (i % 3 == 0 ? e.Shifted : e.Normal)));
  }

  std::atomic<bool> boardDone{false};
  std::atomic<int> stateChanges{0};
  kbd.OnStateChanged = [&] { ++stateChanges; };
  std::thread window([&] {
    for (int i = 0; i < kKeys && !boardDone; ++i) {
      // The board reads at its pace; the typist waits for room, as nothing
      // here is meant to overrun the queue.
      while (kbd.WaitingCount() >= Keyboard::kQueueSize - 1 && !boardDone) std::this_thread::yield();
      const bool shifted = i % 3 == 0;
      if (shifted) kbd.KeyDown(0x36, false, false);
      kbd.KeyDown(letters[i % 7], false, false);
      kbd.KeyUp(letters[i % 7], false);
      if (shifted) kbd.KeyUp(0x36, false);
      kbd.SetScreenRefreshRequest(i % 2 == 0);
    }
  });

  const auto [result, keys] = WithBoard([&] {
    boardsim::Board b(board);
    std::vector<uint16_t> got;
    boardsim::Result all;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (int n = 0; static_cast<int>(got.size()) < kKeys && std::chrono::steady_clock::now() < deadline; ++n) {
      const bool shiftRead = n % 5 == 4;
      auto r = b.Keyboard(shiftRead ? 0x0200 : 0x0000);
      if (!r.ok || r.replies.empty()) {
        all.Mismatch(r.mismatches.empty() ? "no reply" : r.mismatches.front());
        break;
      }
      const auto& reply = r.replies.back();
      if (shiftRead) {
        if ((reply.ax & 0xFFFC) != 0x0200) all.Mismatch("shift state " + boardsim::Describe(reply));
      } else if (!(reply.flags & 0x0040)) {
        got.push_back(reply.ax);
      }
    }
    boardDone = true;
    return std::make_pair(all, got);
  });

  window.join();
  EXPECT_TRUE(result.ok) << Why(result);
  EXPECT_EQ(keys, typed);
  EXPECT_EQ(stateChanges, 2 * ((kKeys + 2) / 3));
  EXPECT_EQ(kbd.ShiftFlags(), 0);
}

}  // namespace
