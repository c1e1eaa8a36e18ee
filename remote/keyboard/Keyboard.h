// The board's keyboard: host keys translated into BIOS key codes, the queue
// that holds them for the board, the shift state in the BIOS layout, and the
// keyboard service (BIOS int 16h) that answers the board's requests.
//
// Keys come in as PC scan codes of set 1 (the capture of the window maps the
// host's keys onto them). KeyTable gives, per scan code, the key's BIOS scan
// code and characters, its shift bit and its codes with Ctrl and Alt.
//
// One Keyboard object holds the state. The window thread feeds it (keys, the
// "R" and "Del" buttons, activation); the connection thread serves the
// board's requests from it. A short lock guards the hand-over: no call holds
// it while it waits for the line or runs OnStateChanged.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "remote/link/Service.h"

namespace varlo::keyboard {

// One entry of KeyTable, indexed by set-1 scan code.
struct KeyTableEntry {
  uint8_t Scan;       // BIOS scan code; 0 = the key is ignored
  uint8_t Normal;     // character without modifiers, 0 = none
  uint8_t ClearMask;  // AND mask that clears ShiftBit; 0xFF for keys without one
  uint8_t ShiftBit;   // the ShiftFlags bit of a shift or lock key, else 0
  uint8_t Shifted;    // character with Shift; a function key's scan code with Shift
  uint8_t Keypad;     // 0xE0 for keypad keys that are cursor keys with Num Lock off
  uint8_t CtrlScan;   // scan code with Ctrl, 0 = none
  uint8_t AltScan;    // scan code with Alt, 0 = none
};
static_assert(sizeof(KeyTableEntry) == 8);

extern const std::array<KeyTableEntry, 256> KeyTable;

// ShiftFlags bits, as the BIOS keeps them at 0040:0017.
inline constexpr uint8_t kRightShift = 0x01;
inline constexpr uint8_t kLeftShift = 0x02;
inline constexpr uint8_t kCtrl = 0x04;
inline constexpr uint8_t kAlt = 0x08;
inline constexpr uint8_t kScrollLock = 0x10;
inline constexpr uint8_t kNumLock = 0x20;
inline constexpr uint8_t kCapsLock = 0x40;
inline constexpr uint8_t kShiftKeys = kRightShift | kLeftShift;
inline constexpr uint8_t kModifierKeys = kShiftKeys | kCtrl | kAlt;
inline constexpr uint8_t kLockKeys = kScrollLock | kNumLock | kCapsLock;

// The key code for a key press: the table's rules applied to the scan code
// with the given shift state. navigationKey: the key is one of Page Up, Page
// Down, End, Home, the arrows, Insert, Delete (and Select, Print, Execute,
// Print Screen), which give their scan code alone whatever the modifiers.
// Nothing for ignored keys and for shift and lock keys.
std::optional<uint16_t> TranslateKey(uint8_t scan, bool navigationKey, uint8_t shiftFlags);

// The state line: NUML CAPS SCRL SHIFT CTRL ALT, each its name or blanks.
std::string KbdStateText(uint8_t shiftFlags);

class Keyboard : public varlo::Service {
 public:
  static constexpr int kQueueSize = 16;
  static constexpr uint16_t kDelKey = 0x5300;
  static constexpr uint16_t kScreenRefreshKey = 0x7F00;

  // ---- window thread ----
  // A key went down (auto-repeated ones too: a lock key toggles on each).
  void KeyDown(uint8_t scan, bool navigationKey, bool autoRepeat);
  // A key went up. The release of an auto-repeated key (X11 sends a release
  // before each repeat) is not a release: it is ignored.
  void KeyUp(uint8_t scan, bool autoRepeat);
  // The window became active: the lock bits come from the host. When the
  // host can tell which modifiers are held (ShiftFlags layout, 0x0F bits),
  // Shift, Ctrl and Alt follow it too.
  void FormActivate(bool capsLock, bool numLock, bool scrollLock, std::optional<uint8_t> heldModifiers);
  // The window lost the keyboard: releases of Shift, Ctrl and Alt will not
  // reach it, so they are let go now.
  void FocusLost();
  // The "Del" button: the Delete key, for Ctrl+Alt+Del on the board.
  void PressDelete();
  // A key typed by a paste: queued only while fewer than `below` keys wait.
  // Returns whether it was queued.
  bool TypeKey(uint16_t code, int below);
  // From the "R" button's down state, every 500 ms.
  void SetScreenRefreshRequest(bool on);

  uint8_t ShiftFlags() const;
  std::string PrintKBDState() const;
  bool ScreenRefreshRequested() const;
  // Keys waiting for the board, oldest first.
  std::vector<uint16_t> WaitingKeys() const;
  int WaitingCount() const;
  // Keys the board has read from the queue (int 16h, AH 00h or 10h) since
  // this keyboard was made; safe from any thread.
  uint64_t KeysTaken() const;

  // Called on the caller's thread after the shift state or the state line
  // may have changed (the window shows the keyboard state line again). Set before keys arrive.
  std::function<void()> OnStateChanged;

  // ---- connection thread ----
  // At connect: keys typed before it are dropped.
  void EmptyQueue();
  // Service 0x16: answers each request with one reply. A key taken stays
  // taken, also when the exchange is abandoned after it.
  varlo::Answer Serve(const varlo::RequestFrame& request, varlo::ReplyFrame& reply) override;
  // The reply to one request, written into reply; queue and refresh request
  // change as the function asks. Sends nothing.
  void AnswerRequest(const varlo::RequestFrame& request, varlo::ReplyFrame& reply);

 private:
  // Stores a key unless the queue is full (15 waiting): then the new key is
  // dropped, as the BIOS drops keys typed into a full buffer.
  void QueueKey(uint16_t code);  // lock held
  void StateChanged();

  mutable std::mutex m_;
  uint8_t shiftFlags_ = 0;  // ShiftFlags
  std::array<uint16_t, kQueueSize> KeyQueue{};
  int32_t KeyWrite = 0;
  int32_t KeyRead = 0;
  bool ScreenRefreshRequest = false;
  uint64_t keysTaken_ = 0;
};

}  // namespace varlo::keyboard
