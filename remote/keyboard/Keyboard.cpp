/*
 * Builds the set-1 key table once at startup and turns key presses into BIOS key codes with
 * TranslateKey, which reads a table entry together with the shift flags. Keyboard keeps those
 * flags and a 16-slot ring of codes under m_. KeyDown, KeyUp, FormActivate and FocusLost change
 * the flags from the window thread. KeyDown, PressDelete and TypeKey fill the ring through
 * QueueKey, and AnswerRequest empties it for the board's int 16h requests. The methods that change
 * the flags call StateChanged only after the lock is released.
 */
#include "remote/keyboard/Keyboard.h"

#include <string_view>

namespace varlo::keyboard {

namespace {

// Runs of keys whose Scan is their index, with characters from two strings.
constexpr void CharRow(std::array<KeyTableEntry, 256>& t, uint8_t first, std::string_view normal,
                       std::string_view shifted) {
  for (std::size_t i = 0; i < normal.size(); ++i) {
    auto& e = t[first + i];
    e.Scan = static_cast<uint8_t>(first + i);
    e.Normal = static_cast<uint8_t>(normal[i]);
    // A key with no character in the second string gets Shifted 0, which TranslateKey reads as no
    // Shift form; Backspace and Tab get none this way.
    e.Shifted = i < shifted.size() ? static_cast<uint8_t>(shifted[i]) : 0;
  }
}

constexpr void ShiftKey(std::array<KeyTableEntry, 256>& t, uint8_t scan, uint8_t bit) {
  t[scan].Scan = scan;
  t[scan].ShiftBit = bit;
  // ClearMask is the bit's complement: for kCtrl (0x04) it is 0xFB, so ANDing with it drops Ctrl
  // alone.
  t[scan].ClearMask = static_cast<uint8_t>(~bit);
}

constexpr std::array<KeyTableEntry, 256> BuildKeyTable() {
  std::array<KeyTableEntry, 256> t{};
  // Every key of the XT range has no shift bit to clear; 0x00 and the
  // codes from 0x80 on stay all zero.
  for (int i = 0x01; i <= 0x7F; ++i) t[i].ClearMask = 0xFF;

  CharRow(t, 0x01, "\x1B", "");
  CharRow(t, 0x02, "1234567890-=", "!@#$%^&*()_+");
  CharRow(t, 0x0E, "\x08\x09", "");
  CharRow(t, 0x10, "qwertyuiop[]", "QWERTYUIOP{}");
  CharRow(t, 0x1C, "\x0D", "");
  ShiftKey(t, 0x1D, kCtrl);
  CharRow(t, 0x1E, "asdfghjkl;'`", "ASDFGHJKL:\"~");
  ShiftKey(t, 0x2A, kLeftShift);
  CharRow(t, 0x2B, "\\", "|");
  CharRow(t, 0x2C, "zxcvbnm,./", "ZXCVBNM<>?");
  ShiftKey(t, 0x36, kRightShift);
  CharRow(t, 0x37, "*", "");
  ShiftKey(t, 0x38, kAlt);
  CharRow(t, 0x39, " ", "");
  ShiftKey(t, 0x3A, kCapsLock);
  // Function keys have no character: Shifted holds their scan code with Shift, and CtrlScan and
  // AltScan hold their own runs, so F1 (0x3B) gets 0x54, 0x5E and 0x68.
  for (uint8_t i = 0; i < 10; ++i) {  // F1-F10
    auto& e = t[0x3B + i];
    e.Scan = static_cast<uint8_t>(0x3B + i);
    e.Shifted = static_cast<uint8_t>(0x54 + i);
    e.CtrlScan = static_cast<uint8_t>(0x5E + i);
    e.AltScan = static_cast<uint8_t>(0x68 + i);
  }
  ShiftKey(t, 0x45, kNumLock);
  ShiftKey(t, 0x46, kScrollLock);
  // Minus, 5 and plus get no Keypad mark, so TranslateKey sends them as characters even with Num
  // Lock off.
  CharRow(t, 0x47, "789-456+1230.", "");
  for (int i = 0x47; i <= 0x53; ++i)
    if (i != 0x4A && i != 0x4C && i != 0x4E) t[i].Keypad = 0xE0;
  // The braces fill the fields in declaration order (Scan, Normal, ClearMask, ShiftBit, Shifted,
  // Keypad, CtrlScan, AltScan), so F11 and F12 report scan codes other than their index and have
  // no character.
  t[0x57] = {0x85, 0, 0xFF, 0, 0x87, 0, 0x89, 0x8B};  // F11
  t[0x58] = {0x86, 0, 0xFF, 0, 0x88, 0, 0x8A, 0x8C};  // F12
  return t;
}

uint16_t Code(uint8_t scan, uint8_t ch) { return varlo::MakeWord(scan, ch); }

}  // namespace

const std::array<KeyTableEntry, 256> KeyTable = BuildKeyTable();

std::optional<uint16_t> TranslateKey(uint8_t scan, bool navigationKey, uint8_t flags) {
  const KeyTableEntry& e = KeyTable[scan];
  if (e.Scan == 0 || e.ShiftBit != 0) return std::nullopt;
  const uint8_t s = e.Scan;
  if (navigationKey) return Code(s, 0);
  // Ctrl comes before every other modifier. Without a CtrlScan, the character is cut to its low
  // five bits, so Ctrl+C (scan 0x2E, 'c' 0x63) gives character 0x03.
  if (flags & kCtrl) return e.CtrlScan != 0 ? Code(e.CtrlScan, 0) : Code(s, e.Normal & 0x1F);
  // Alt on a key without its own Alt code falls through, so Alt+letter is typed as the plain
  // letter.
  if ((flags & kAlt) && e.AltScan != 0) return Code(e.AltScan, 0);
  const bool shift = (flags & kShiftKeys) != 0;
  // Caps Lock touches only a to z and turns Shift around: with Caps on, 'a' gives 'A' and
  // Shift+'a' gives 'a'.
  if ((flags & kCapsLock) && e.Normal >= 0x61 && e.Normal <= 0x7A) return Code(s, shift ? e.Normal : e.Shifted);
  // Function keys have Normal 0, so Shift replaces their scan code: Shift+F1 becomes Code(0x54,
  // 0).
  if (shift && e.Shifted != 0) return e.Normal == 0 ? Code(e.Shifted, 0) : Code(s, e.Shifted);
  // With Num Lock off, marked keypad keys send their scan code alone; with it on, they fall
  // through to their digit.
  if (!(flags & kNumLock) && e.Keypad != 0) return Code(s, 0);
  return Code(s, e.Normal);
}

std::string KbdStateText(uint8_t flags) {
  std::string line;
  // Each blank run is as wide as the name it stands for, so the columns stay in place.
  line += (flags & kNumLock) ? "NUML " : "     ";
  line += (flags & kCapsLock) ? "CAPS " : "     ";
  line += (flags & kScrollLock) ? "SCRL " : "     ";
  line += (flags & kShiftKeys) ? "SHIFT " : "      ";
  line += (flags & kCtrl) ? "CTRL " : "     ";
  line += (flags & kAlt) ? "ALT " : "    ";
  return line;
}

void Keyboard::KeyDown(uint8_t scan, bool navigationKey, bool /*autoRepeat*/) {
  const KeyTableEntry& e = KeyTable[scan];
  if (e.Scan == 0) return;
  if (e.ShiftBit != 0) {
    {
      std::lock_guard lock(m_);
      // The lock bits are 0x10 to 0x40 and the modifiers 0x01 to 0x08. A lock flips on each press,
      // while a modifier is only set here and cleared by KeyUp.
      if (e.ShiftBit & 0xF0)  // a lock key toggles on every key-down
        shiftFlags_ = (shiftFlags_ & e.ShiftBit) ? (shiftFlags_ & e.ClearMask) : (shiftFlags_ | e.ShiftBit);
      else
        shiftFlags_ |= e.ShiftBit;
    }
    // Called after the lock's scope ends, so OnStateChanged may call ShiftFlags without locking m_
    // twice.
    StateChanged();
    return;
  }
  std::lock_guard lock(m_);
  if (auto code = TranslateKey(scan, navigationKey, shiftFlags_)) QueueKey(*code);
}

void Keyboard::KeyUp(uint8_t scan, bool autoRepeat) {
  if (autoRepeat) return;
  const KeyTableEntry& e = KeyTable[scan];
  if (e.Scan == 0 || e.ShiftBit == 0) return;
  // A lock key's release changes nothing, since its bit already flipped on the press.
  if (e.ShiftBit & 0x0F) {
    std::lock_guard lock(m_);
    shiftFlags_ &= e.ClearMask;
  }
  StateChanged();
}

void Keyboard::FormActivate(bool capsLock, bool numLock, bool scrollLock, std::optional<uint8_t> held) {
  {
    std::lock_guard lock(m_);
    // The modifier bits held on this side are kept unless the host reports its own; the lock bits
    // always come from the arguments.
    uint8_t flags = shiftFlags_ & static_cast<uint8_t>(~kLockKeys);
    if (scrollLock) flags |= kScrollLock;
    if (numLock) flags |= kNumLock;
    if (capsLock) flags |= kCapsLock;
    if (held) {
      // The host tells whether a Shift is held, not always which: a Shift
      // this side already holds keeps its side.
      uint8_t shifts = *held & kShiftKeys;
      // Example: this side holds right Shift (0x01) and the host reports left Shift (0x02), so
      // shifts stays 0x01.
      if (shifts != 0 && (flags & kShiftKeys) != 0) shifts = flags & kShiftKeys;
      flags = static_cast<uint8_t>((flags & ~kModifierKeys) | shifts | (*held & (kCtrl | kAlt)));
    }
    shiftFlags_ = flags;
  }
  StateChanged();
}

void Keyboard::FocusLost() {
  {
    std::lock_guard lock(m_);
    shiftFlags_ &= static_cast<uint8_t>(~kModifierKeys);
  }
  StateChanged();
}

void Keyboard::PressDelete() {
  std::lock_guard lock(m_);
  QueueKey(kDelKey);
}

bool Keyboard::TypeKey(uint16_t code, int below) {
  std::lock_guard lock(m_);
  // The count wraps with the ring: KeyWrite 3 and KeyRead 14 give (3 - 14 + 16) % 16 = 5.
  if ((KeyWrite - KeyRead + kQueueSize) % kQueueSize >= below) return false;
  QueueKey(code);
  return true;
}

void Keyboard::SetScreenRefreshRequest(bool on) {
  std::lock_guard lock(m_);
  ScreenRefreshRequest = on;
}

uint8_t Keyboard::ShiftFlags() const {
  std::lock_guard lock(m_);
  return shiftFlags_;
}

std::string Keyboard::PrintKBDState() const { return KbdStateText(ShiftFlags()); }

bool Keyboard::ScreenRefreshRequested() const {
  std::lock_guard lock(m_);
  return ScreenRefreshRequest;
}

std::vector<uint16_t> Keyboard::WaitingKeys() const {
  std::lock_guard lock(m_);
  std::vector<uint16_t> keys;
  for (int32_t i = KeyRead; i != KeyWrite; i = (i + 1) % kQueueSize) keys.push_back(KeyQueue[i]);
  return keys;
}

int Keyboard::WaitingCount() const {
  std::lock_guard lock(m_);
  return (KeyWrite - KeyRead + kQueueSize) % kQueueSize;
}

uint64_t Keyboard::KeysTaken() const {
  std::lock_guard lock(m_);
  return keysTaken_;
}

void Keyboard::EmptyQueue() {
  std::lock_guard lock(m_);
  KeyWrite = KeyRead = 0;
}

void Keyboard::QueueKey(uint16_t code) {
  // One slot always stays free so that KeyRead == KeyWrite means empty; the ring therefore holds
  // at most 15 keys.
  const int32_t next = (KeyWrite + 1) % kQueueSize;
  if (next == KeyRead) return;  // full: the waiting keys stay, this one is lost
  KeyQueue[KeyWrite] = code;
  KeyWrite = next;
}

void Keyboard::StateChanged() {
  if (OnStateChanged) OnStateChanged();
}

void Keyboard::AnswerRequest(const varlo::RequestFrame& rq, varlo::ReplyFrame& rp) {
  const uint8_t ah = varlo::HiByte(rq.AX);
  // zero stays true, and ax keeps the caller's AX, for unknown functions and for a check that
  // finds nothing.
  bool zero = true;
  uint16_t ax = rq.AX;
  {
    std::lock_guard lock(m_);
    const bool empty = KeyRead == KeyWrite;
    switch (ah) {
      case 0x00:  // read key; never waits
      case 0x10:
        // An empty queue answers at once with AX 0 and the zero flag set, instead of waiting for a
        // key.
        ax = 0x0000;
        if (!empty) {
          ax = KeyQueue[KeyRead];
          KeyRead = (KeyRead + 1) % kQueueSize;
          ++keysTaken_;
          zero = false;
        }
        break;
      case 0x01:  // check for key; the key stays for the next read
      case 0x11:
        if (!empty) {
          ax = KeyQueue[KeyRead];
          zero = false;
        } else if (ScreenRefreshRequest) {
          ScreenRefreshRequest = false;
          ax = kScreenRefreshKey;
          zero = false;
        }
        break;
      case 0x02:  // shift state
        ax = varlo::MakeWord(ah, shiftFlags_);
        zero = false;
        break;
      default:
        break;
    }
  }
  // The reply is written after the lock is released. BX, CX and DX go back unchanged, and every
  // function sets the carry flag.
  rp.ReplyCode = varlo::kReplyDone;
  rp.AX = ax;
  rp.BX = rq.BX;
  rp.CX = rq.CX;
  rp.DX = rq.DX;
  if (zero)
    rp.Flags |= varlo::kFlagZero;
  else
    rp.Flags &= static_cast<uint16_t>(~varlo::kFlagZero);
  rp.Flags |= varlo::kFlagCarry;
}

varlo::Answer Keyboard::Serve(const varlo::RequestFrame& request, varlo::ReplyFrame& reply) {
  AnswerRequest(request, reply);
  return varlo::Answer{.Reply = true};
}

}  // namespace varlo::keyboard
