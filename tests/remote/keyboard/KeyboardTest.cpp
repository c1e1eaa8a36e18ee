// Key translation, shift state, state line, key queue and the keyboard
// service's answers, on the Keyboard object alone.
#include "remote/keyboard/Keyboard.h"
#include "remote/keyboard/PasteTyper.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using namespace varlo;
using namespace varlo::keyboard;

namespace {

// One key event as the capture delivers it.
struct Key {
  // Scan code of the event, also used directly as an index into KeyTable when the shift-state
  // cases count shift and lock events.
  uint8_t scan;
  bool down = true;
  // Passed to KeyDown as its navigation argument; the arrow and Delete cases show that a
  // navigation key queues its scan code alone, with no character and whatever Ctrl, Shift or Alt
  // is held.
  bool nav = false;
  // Marks auto-repeat events: a repeated release must not clear a held Shift, and a repeated Caps
  // Lock press must not toggle it again.
  bool repeat = false;
};
// Each helper spells out all four fields, so an event's kind is readable at a glance in the case
// tables below.
Key D(uint8_t scan) { return {scan, true, false, false}; }
Key U(uint8_t scan) { return {scan, false, false, false}; }
Key Nav(uint8_t scan) { return {scan, true, true, false}; }
Key RepD(uint8_t scan) { return {scan, true, false, true}; }  // auto-repeated press
Key RepU(uint8_t scan) { return {scan, false, false, true}; }  // X11's release before a repeat

// The shift and lock keys' scan codes; the table test checks their bits: Left Shift 0x02, Right
// Shift 0x01, Ctrl 0x04, Alt 0x08, Caps Lock 0x40.
constexpr uint8_t kLShift = 0x2A, kRShift = 0x36, kCtrlKey = 0x1D, kAltKey = 0x38, kCapsKey = 0x3A;

// Feeds the events to the keyboard in order; a release carries no navigation flag, so nav only
// matters for presses.
void Play(Keyboard& kbd, const std::vector<Key>& keys) {
  for (const Key& k : keys) {
    if (k.down)
      kbd.KeyDown(k.scan, k.nav, k.repeat);
    else
      kbd.KeyUp(k.scan, k.repeat);
  }
}

// Lock states as the host reports them when the window is activated, applied before any key is
// played.
struct Locks {
  bool caps = false, num = false, scroll = false;
};

// queued is the expected queue content, one word per key: scan code in the high byte and character
// in the low byte, e.g. 0x1E61 is scan 0x1E with 'a' (0x61).
struct TranslationCase {
  const char* name;
  Locks locks;
  std::vector<Key> keys;
  std::vector<uint16_t> queued;
  // Lets gtest print a failing case by its name instead of dumping the struct's bytes.
  friend void PrintTo(const TranslationCase& c, std::ostream* os) { *os << c.name; }
};

class Translation : public ::testing::TestWithParam<TranslationCase> {};

TEST_P(Translation, QueuesTheBiosKeyCodes) {
  const TranslationCase& c = GetParam();
  Keyboard kbd;
  // std::nullopt for the held modifiers leaves Shift, Ctrl and Alt as they were and only sets the
  // three locks.
  kbd.FormActivate(c.locks.caps, c.locks.num, c.locks.scroll, std::nullopt);
  Play(kbd, c.keys);
  // Only presses queue anything: case "A" plays a press and a release and expects a single word.
  EXPECT_EQ(kbd.WaitingKeys(), c.queued);
}

constexpr Locks kCaps{true, false, false};
constexpr Locks kNum{false, true, false};

// The name lambda turns each case's name into the test's name, so names must stay unique and be
// valid identifiers.
INSTANTIATE_TEST_SUITE_P(
    Keys, Translation,
    ::testing::Values(
        TranslationCase{"A", {}, {D(0x1E), U(0x1E)}, {0x1E61}},
        TranslationCase{"ShiftA", {}, {D(kLShift), D(0x1E)}, {0x1E41}},
        TranslationCase{"RightShiftA", {}, {D(kRShift), D(0x1E)}, {0x1E41}},
        TranslationCase{"ShiftReleasedA", {}, {D(kLShift), U(kLShift), D(0x1E)}, {0x1E61}},
        TranslationCase{"CtrlA", {}, {D(kCtrlKey), D(0x1E)}, {0x1E01}},
        TranslationCase{"CtrlDigit", {}, {D(kCtrlKey), D(0x03)}, {0x0312}},
        TranslationCase{"CapsA", kCaps, {D(0x1E)}, {0x1E41}},
        TranslationCase{"CapsKeyThenA", {}, {D(kCapsKey), U(kCapsKey), D(0x1E)}, {0x1E41}},
        TranslationCase{"CapsShiftA", kCaps, {D(kLShift), D(0x1E)}, {0x1E61}},
        TranslationCase{"CapsLeavesDigitsAndSymbols", kCaps, {D(0x02), D(0x1A)}, {0x0231, 0x1A5B}},
        TranslationCase{"CapsShiftDigit", kCaps, {D(kLShift), D(0x02)}, {0x0221}},
        TranslationCase{"AltA", {}, {D(kAltKey), D(0x1E)}, {0x1E61}},
        TranslationCase{"F1", {}, {D(0x3B)}, {0x3B00}},
        TranslationCase{"ShiftF1", {}, {D(kLShift), D(0x3B)}, {0x5400}},
        TranslationCase{"CtrlF1", {}, {D(kCtrlKey), D(0x3B)}, {0x5E00}},
        TranslationCase{"AltF1", {}, {D(kAltKey), D(0x3B)}, {0x6800}},
        TranslationCase{"F10AllWays", {}, {D(0x44), D(kAltKey), D(0x44), U(kAltKey), D(kCtrlKey), D(0x44)}, {0x4400, 0x7100, 0x6700}},
        TranslationCase{"F11", {}, {D(0x57), D(kLShift), D(0x57), U(kLShift), D(kCtrlKey), D(0x57), U(kCtrlKey),
                                   D(kAltKey), D(0x57)}, {0x8500, 0x8700, 0x8900, 0x8B00}},
        TranslationCase{"F12", {}, {D(0x58), D(kRShift), D(0x58), U(kRShift), D(kCtrlKey), D(0x58), U(kCtrlKey),
                                   D(kAltKey), D(0x58)}, {0x8600, 0x8800, 0x8A00, 0x8C00}},
        TranslationCase{"AltF4", {}, {D(kAltKey), D(0x3E)}, {0x6B00}},
        TranslationCase{"Enter", {}, {D(0x1C)}, {0x1C0D}},
        TranslationCase{"Esc", {}, {D(0x01)}, {0x011B}},
        TranslationCase{"Backspace", {}, {D(0x0E)}, {0x0E08}},
        TranslationCase{"ShiftedSymbols", {}, {D(kLShift), D(0x02), D(0x0D), D(0x28), D(0x35)}, {0x0221, 0x0D2B, 0x2822, 0x353F}},
        // Both arrow blocks come as navigation keys (the keypad's with Num
        // Lock off): the scan code alone, Ctrl or not.
        TranslationCase{"Up", {}, {Nav(0x48)}, {0x4800}},
        TranslationCase{"CtrlUp", {}, {D(kCtrlKey), Nav(0x48)}, {0x4800}},
        TranslationCase{"ShiftAltLeft", {}, {D(kLShift), D(kAltKey), Nav(0x4B)}, {0x4B00}},
        TranslationCase{"CtrlRight", {}, {D(kCtrlKey), Nav(0x4D)}, {0x4D00}},
        TranslationCase{"Delete", {}, {D(kLShift), Nav(0x53)}, {0x5300}},
        TranslationCase{"Keypad8NumLockOn", kNum, {D(0x48)}, {0x4838}},
        TranslationCase{"Keypad8NumLockOff", {}, {D(0x48)}, {0x4800}},
        TranslationCase{"CtrlKeypad8", kNum, {D(kCtrlKey), D(0x48)}, {0x4818}},
        TranslationCase{"KeypadMinusAndFiveIgnoreNumLock", {}, {D(0x4A), D(0x4C), D(0x4E)}, {0x4A2D, 0x4C35, 0x4E2B}},
        TranslationCase{"KeypadAsterisk", {}, {D(0x37)}, {0x372A}},
        // The Windows and menu keys, the 102nd key and codes past the table.
        TranslationCase{"UnknownKeysSwallowed", {}, {D(0x5B), U(0x5B), D(0x5C), D(0x5D), D(0x56), D(0x59), D(0x80), D(0xFF), D(0x00)}, {}},
        // A held key repeats its code; a held Shift keeps its bit through
        // X11's release/press pairs.
        TranslationCase{"HeldKeyRepeats", {}, {D(0x1E), RepU(0x1E), RepD(0x1E), RepU(0x1E), RepD(0x1E), U(0x1E)}, {0x1E61, 0x1E61, 0x1E61}},
        TranslationCase{"HeldShiftStaysDown", {}, {D(kLShift), RepU(kLShift), RepD(kLShift), D(0x1E), RepU(kLShift), RepD(kLShift), D(0x30)},
                        {0x1E41, 0x3042}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(KeyTableLayout, RowsOfTheBiosKeyboard) {
  // The character rows, plain and shifted (US layout).
  struct Row {
    // Scan code of the row's first key; character i of the strings belongs to scan code first + i,
    // so 'q' is at 0x10 and 'p' at 0x19.
    uint8_t first;
    std::string normal, shifted;
  } rows[] = {
      {0x01, "\x1B", std::string(1, '\0')},
      {0x02, "1234567890-=", "!@#$%^&*()_+"},
      {0x0E, "\x08\x09", std::string(2, '\0')},
      {0x10, "qwertyuiop[]", "QWERTYUIOP{}"},
      {0x1C, "\x0D", std::string(1, '\0')},
      {0x1E, "asdfghjkl;'`", "ASDFGHJKL:\"~"},
      {0x2B, "\\", "|"},
      {0x2C, "zxcvbnm,./", "ZXCVBNM<>?"},
      {0x37, "*", std::string(1, '\0')},
      {0x39, " ", std::string(1, '\0')},
      {0x47, "789-456+1230.", std::string(13, '\0')},
  };
  for (const Row& r : rows)
    for (std::size_t i = 0; i < r.normal.size(); ++i) {
      // KeyTable is indexed by scan code, and for these keys each entry's Scan field equals its
      // own index.
      const KeyTableEntry& e = KeyTable[r.first + i];
      EXPECT_EQ(e.Scan, r.first + i);
      EXPECT_EQ(e.Normal, static_cast<uint8_t>(r.normal[i])) << std::hex << r.first + i;
      EXPECT_EQ(e.Shifted, static_cast<uint8_t>(r.shifted[i])) << std::hex << r.first + i;
      // A character key clears no shift bit, so its mask keeps all eight bits.
      EXPECT_EQ(e.ClearMask, 0xFF);
      EXPECT_EQ(e.ShiftBit | e.CtrlScan | e.AltScan, 0);
      // The keypad row runs 0x47 to 0x53; all of it except '-', '5' and '+' (0x4A, 0x4C, 0x4E)
      // must carry 0xE0 in Keypad, which matches those three keys ignoring Num Lock in the
      // translation cases.
      const bool cursorKey = r.first == 0x47 && e.Normal != '-' && e.Normal != '5' && e.Normal != '+';
      EXPECT_EQ(e.Keypad, cursorKey ? 0xE0 : 0) << std::hex << r.first + i;
    }
  // Shift and lock keys.
  const std::pair<uint8_t, uint8_t> shifts[] = {{0x1D, 0x04}, {0x2A, 0x02}, {0x36, 0x01}, {0x38, 0x08},
                                                {0x3A, 0x40}, {0x45, 0x20}, {0x46, 0x10}};
  // Each shift or lock key has one bit and clears only that bit, e.g. Left Shift 0x2A: bit 0x02,
  // mask 0xFD.
  for (auto [scan, bit] : shifts) {
    const KeyTableEntry& e = KeyTable[scan];
    EXPECT_EQ(e.Scan, scan);
    EXPECT_EQ(e.ShiftBit, bit);
    EXPECT_EQ(e.ClearMask, static_cast<uint8_t>(~bit));
    EXPECT_EQ(e.Normal | e.Shifted | e.Keypad | e.CtrlScan | e.AltScan, 0);
  }
  // Function keys: Scan, Shifted, CtrlScan, AltScan.
  for (int f = 0; f < 10; ++f) {
    const KeyTableEntry& e = KeyTable[0x3B + f];
    EXPECT_EQ((std::array<int, 4>{e.Scan, e.Shifted, e.CtrlScan, e.AltScan}),
              (std::array<int, 4>{0x3B + f, 0x54 + f, 0x5E + f, 0x68 + f}));
  }
  // For F11 and F12 the Scan field differs from the index, so their queued high byte (0x85, 0x86)
  // is not the scan code the capture delivered.
  EXPECT_EQ((std::array<int, 4>{KeyTable[0x57].Scan, KeyTable[0x57].Shifted, KeyTable[0x57].CtrlScan, KeyTable[0x57].AltScan}),
            (std::array<int, 4>{0x85, 0x87, 0x89, 0x8B}));
  EXPECT_EQ((std::array<int, 4>{KeyTable[0x58].Scan, KeyTable[0x58].Shifted, KeyTable[0x58].CtrlScan, KeyTable[0x58].AltScan}),
            (std::array<int, 4>{0x86, 0x88, 0x8A, 0x8C}));
  // The codes with no key: ignored; up to 0x7F they still have no bit to clear.
  for (int i = 0; i < 256; ++i) {
    // Skips the keys checked above; what remains must be empty entries.
    if ((i >= 0x01 && i <= 0x53) || i == 0x57 || i == 0x58) continue;
    const KeyTableEntry& e = KeyTable[i];
    // Unused codes from 0x54 to 0x7F keep every bit when cleared (mask 0xFF); 0x00 and 0x80 to
    // 0xFF have an all-zero mask.
    const uint8_t mask = (i >= 0x54 && i <= 0x7F) ? 0xFF : 0x00;
    EXPECT_EQ((std::array<int, 8>{e.Scan, e.Normal, e.ClearMask, e.ShiftBit, e.Shifted, e.Keypad, e.CtrlScan, e.AltScan}),
              (std::array<int, 8>{0, 0, mask, 0, 0, 0, 0, 0}))
        << std::hex << i;
  }
}

struct ShiftCase {
  const char* name;
  std::vector<Key> keys;
  // Expected ShiftFlags byte once every key of the case is played.
  uint8_t flags;
  friend void PrintTo(const ShiftCase& c, std::ostream* os) { *os << c.name; }
};

class ShiftState : public ::testing::TestWithParam<ShiftCase> {};

TEST_P(ShiftState, FollowsShiftAndLockKeys) {
  const ShiftCase& c = GetParam();
  Keyboard kbd;
  int changes = 0;
  kbd.OnStateChanged = [&] { ++changes; };
  Play(kbd, c.keys);
  EXPECT_EQ(kbd.ShiftFlags(), c.flags);
  // The state line must be exactly the text KbdStateText gives for the same flags.
  EXPECT_EQ(kbd.PrintKBDState(), KbdStateText(c.flags));
  int shiftOrLockEvents = 0;
  for (const Key& k : c.keys)
    if (KeyTable[k.scan].ShiftBit != 0 && !(k.repeat && !k.down)) ++shiftOrLockEvents;
  EXPECT_EQ(changes, shiftOrLockEvents) << "the state line is redrawn after each shift or lock key";
  // Shift and lock keys never put anything in the key queue.
  EXPECT_TRUE(kbd.WaitingKeys().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ShiftState,
    ::testing::Values(ShiftCase{"LeftShiftDown", {D(kLShift)}, 0x02}, ShiftCase{"LeftShiftUp", {D(kLShift), U(kLShift)}, 0x00},
                      ShiftCase{"EachShiftItsOwnBit", {D(kRShift), D(kLShift), U(kRShift)}, 0x02},
                      ShiftCase{"CtrlAlt", {D(kCtrlKey), D(kAltKey)}, 0x0C},
                      ShiftCase{"CapsTwice", {D(kCapsKey), U(kCapsKey), D(kCapsKey)}, 0x00},
                      ShiftCase{"CapsReleaseChangesNothing", {D(kCapsKey), U(kCapsKey)}, 0x40},
                      ShiftCase{"CapsAutoRepeatsThrice", {D(kCapsKey), RepD(kCapsKey), RepD(kCapsKey), U(kCapsKey)}, 0x40},
                      ShiftCase{"NumAndScroll", {D(0x45), U(0x45), D(0x46), U(0x46)}, 0x30},
                      ShiftCase{"RepeatedReleaseKeepsShift", {D(kRShift), RepU(kRShift), RepD(kRShift)}, 0x01}),
    [](const auto& p) { return std::string(p.param.name); });

// The line is 30 characters of fixed fields, each word padded to its own column; either Shift bit
// shows SHIFT, and bit 0x80 shows nothing.
TEST(StateLine, FieldsAndWidths) {
  struct {
    uint8_t flags;
    const char* text;
  } cases[] = {
      {0x00, "                              "},
      {0x20, "NUML                          "},
      {0x40, "     CAPS                     "},
      {0x10, "          SCRL                "},
      {0x01, "               SHIFT          "},
      {0x02, "               SHIFT          "},
      {0x0C, "                     CTRL ALT "},
      {0x7F, "NUML CAPS SCRL SHIFT CTRL ALT "},
      {0x80, "                              "},
  };
  for (const auto& c : cases) EXPECT_EQ(KbdStateText(c.flags), c.text) << int(c.flags);
}

TEST(Activation, LocksFromTheHostModifiersResynchronisedOrKept) {
  Keyboard kbd;
  int changes = 0;
  kbd.OnStateChanged = [&] { ++changes; };
  Play(kbd, {D(kCapsKey), D(kRShift), D(kCtrlKey)});
  // Caps Lock 0x40, Right Shift 0x01 and Ctrl 0x04 make 0x45.
  ASSERT_EQ(kbd.ShiftFlags(), 0x45);

  // Without word on the modifiers they stay; the locks are the host's.
  kbd.FormActivate(false, true, true, std::nullopt);
  // The held 0x05 is kept and the host's Num Lock 0x20 and Scroll Lock 0x10 replace Caps Lock:
  // 0x35.
  EXPECT_EQ(kbd.ShiftFlags(), 0x35);
  EXPECT_EQ(kbd.PrintKBDState(), std::string("NUML ") + "     " + "SCRL " + "SHIFT " + "CTRL " + "    ");

  // Focus lost: Shift, Ctrl and Alt are let go, the locks stay.
  kbd.FocusLost();
  // Only the locks 0x30 survive.
  EXPECT_EQ(kbd.ShiftFlags(), 0x30);

  // Back with Alt and a Shift held on the host: taken over (Shift on the
  // left, the side the host does not tell).
  kbd.FormActivate(true, false, false, uint8_t{kAlt | kLeftShift});
  // Caps Lock 0x40, Left Shift 0x02 and Alt 0x08 give 0x4A.
  EXPECT_EQ(kbd.ShiftFlags(), 0x4A);
  // A Shift held here keeps its side; what the host no longer holds goes.
  Play(kbd, {U(kLShift), D(kRShift), D(kCtrlKey)});
  kbd.FormActivate(true, false, false, uint8_t{kLeftShift});
  // Ctrl and Alt go, the held Right Shift counts as the host's Shift and stays, Caps Lock stays:
  // 0x41.
  EXPECT_EQ(kbd.ShiftFlags(), 0x41);
  // Three shift-key events, three more played later, three activations and the focus loss each
  // redraw the state line once.
  EXPECT_EQ(changes, 10) << "six keys, three activations, one focus loss";
  EXPECT_TRUE(kbd.WaitingKeys().empty());
}

TEST(KeyQueue, OverrunDropsTheNewKeyAndKeepsTheWaitingOnes) {
  Keyboard kbd;
  const uint8_t letters[] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1E, 0x1F, 0x20, 0x21, 0x22, 0x23};
  for (uint8_t scan : letters) kbd.KeyDown(scan, false, false);
  kbd.PressDelete();
  // The queue holds 15 keys here; the 16th letter and the Delete arrive when it is full and are
  // dropped.
  ASSERT_EQ(kbd.WaitingCount(), 15);

  RequestFrame rq{};
  ReplyFrame rp{};
  for (int i = 0; i < 15; ++i) {
    rq.AX = 0x0000;
    kbd.AnswerRequest(rq, rp);
    // A read returns the oldest key first, its word built as Scan in the high byte and Normal in
    // the low byte.
    EXPECT_EQ(rp.AX, KeyTable[letters[i]].Scan << 8 | KeyTable[letters[i]].Normal) << i;
    EXPECT_EQ(rp.Flags & kFlagZero, 0) << i;
  }
  kbd.AnswerRequest(rq, rp);
  // A read on an empty queue does not wait: it answers AX 0 with the zero flag set.
  EXPECT_EQ(rp.AX, 0x0000) << "the 16th key and the Del were dropped";
  EXPECT_EQ(rp.Flags & kFlagZero, kFlagZero);

  // The queue keeps working round its end; the Del button queues 0x5300.
  Play(kbd, {D(kCtrlKey), D(kAltKey)});
  kbd.PressDelete();
  Play(kbd, {U(kCtrlKey), U(kAltKey), D(0x1E)});
  EXPECT_EQ(kbd.WaitingKeys(), (std::vector<uint16_t>{0x5300, 0x1E61}));
  kbd.EmptyQueue();
  EXPECT_EQ(kbd.WaitingCount(), 0);
}

// ---- The service's answers ----

struct ServiceCase {
  const char* name;
  std::vector<Key> keys;   // typed before the request
  bool refresh;            // ScreenRefreshRequest
  uint16_t ax;             // request AX
  uint16_t flagsBefore;    // Flags left by the previous reply
  // Expected reply AX; on reads and checks the key's word, on Shift state AH kept and AL the
  // flags, otherwise the request AX unchanged.
  uint16_t replyAx;
  // Across the cases bit 0x0001 is set in each reply, bit 0x0040 is set for an empty queue or an
  // unserved function and cleared otherwise, and the other bits of flagsBefore pass through, e.g.
  // 0x8002 becomes 0x8043.
  uint16_t flagsAfter;
  // Reads take a key out of the queue; checks and all other functions leave it.
  int waitingAfter;
  // Whether the screen refresh request is still pending; only a check on an empty queue consumes
  // it.
  bool refreshAfter;
  friend void PrintTo(const ServiceCase& c, std::ostream* os) { *os << c.name; }
};

class Service : public ::testing::TestWithParam<ServiceCase> {};

// Whatever the function, the reply code becomes 0x0A and BX, CX and DX echo the request, so only
// AX and Flags carry the answer.
TEST_P(Service, AnswersEachFunction) {
  const ServiceCase& c = GetParam();
  Keyboard kbd;
  Play(kbd, c.keys);
  kbd.SetScreenRefreshRequest(c.refresh);
  RequestFrame rq{};
  rq.Service = kServiceKeyboard;
  rq.AX = c.ax;
  rq.BX = 0x1234;
  rq.CX = 0x5678;
  rq.DX = 0x9ABC;
  ReplyFrame rp{};
  rp.ReplyCode = 0x33;
  rp.AX = 0xEEEE;
  rp.Flags = c.flagsBefore;
  kbd.AnswerRequest(rq, rp);
  EXPECT_EQ(rp.ReplyCode, 0x0A);
  EXPECT_EQ(rp.AX, c.replyAx);
  EXPECT_EQ(rp.BX, 0x1234);
  EXPECT_EQ(rp.CX, 0x5678);
  EXPECT_EQ(rp.DX, 0x9ABC);
  EXPECT_EQ(rp.Flags, c.flagsAfter);
  EXPECT_EQ(kbd.WaitingCount(), c.waitingAfter);
  EXPECT_EQ(kbd.ScreenRefreshRequested(), c.refreshAfter);
}

// Two waiting keys: after a read one remains, after a check both do.
const std::vector<Key> kTwoKeys = {D(0x1E), D(0x30)};  // a b

// The function is chosen by AH alone: ReadEmpty sends 0x00FF and ReadExtendedKey 0x1000, yet both
// read; ShiftState with Num Lock 0x20 and Right Shift 0x01 answers 0x0221.
INSTANTIATE_TEST_SUITE_P(
    Int16, Service,
    ::testing::Values(
        ServiceCase{"ReadKey", kTwoKeys, true, 0x0000, 0x0040, 0x1E61, 0x0001, 1, true},
        ServiceCase{"ReadExtendedKey", kTwoKeys, false, 0x1000, 0x0000, 0x1E61, 0x0001, 1, false},
        ServiceCase{"ReadEmpty", {}, true, 0x00FF, 0x8002, 0x0000, 0x8043, 0, true},
        ServiceCase{"ReadExtendedEmpty", {}, false, 0x10AA, 0x0000, 0x0000, 0x0041, 0, false},
        ServiceCase{"CheckKeepsTheKey", kTwoKeys, true, 0x0100, 0x0040, 0x1E61, 0x0001, 2, true},
        ServiceCase{"CheckExtended", kTwoKeys, false, 0x1155, 0x0800, 0x1E61, 0x0801, 2, false},
        ServiceCase{"CheckEmptyAsksForTheScreen", {}, true, 0x0133, 0x0040, 0x7F00, 0x0001, 0, false},
        ServiceCase{"CheckExtendedEmptyAsksForTheScreen", {}, true, 0x1100, 0x0000, 0x7F00, 0x0001, 0, false},
        ServiceCase{"CheckEmpty", {}, false, 0x0133, 0x0200, 0x0133, 0x0241, 0, false},
        ServiceCase{"ShiftState", {D(0x45), D(kRShift)}, false, 0x0200, 0x0040, 0x0221, 0x0001, 0, false},
        ServiceCase{"ShiftStateKeepsAh", {D(kCtrlKey), D(kAltKey)}, false, 0x02FF, 0x0000, 0x020C, 0x0001, 0, false},
        ServiceCase{"Unserved12", kTwoKeys, true, 0x1234, 0x0000, 0x1234, 0x0041, 2, true},
        ServiceCase{"Unserved03", {}, false, 0x0305, 0xF000, 0x0305, 0xF041, 0, false},
        ServiceCase{"UnservedFF", {}, false, 0xFF00, 0x0001, 0xFF00, 0x0041, 0, false}),
    [](const auto& p) { return std::string(p.param.name); });

// A check returns the waiting key while the refresh request stays pending; only on the first empty
// check is 0x7F00 returned and the request spent.
TEST(ServiceSequence, ScreenRefreshOnceThenTheRequestAxAgain) {
  Keyboard kbd;
  kbd.SetScreenRefreshRequest(true);
  kbd.KeyDown(0x1E, false, false);
  RequestFrame rq{};
  ReplyFrame rp{};
  struct Step {
    uint16_t ax, replyAx;
    bool zero;
  } steps[] = {
      {0x0100, 0x1E61, false},  // a key waits: it is returned, the request stays
      {0x0000, 0x1E61, false},  // read it
      {0x0100, 0x7F00, false},  // empty: the screen, once
      {0x0100, 0x0100, true},   // the request is spent
      {0x0000, 0x0000, true},
  };
  for (const Step& s : steps) {
    rq.AX = s.ax;
    kbd.AnswerRequest(rq, rp);
    EXPECT_EQ(rp.AX, s.replyAx) << std::hex << s.ax;
    EXPECT_EQ((rp.Flags & kFlagZero) != 0, s.zero) << std::hex << s.ax;
  }
}

}  // namespace

namespace varlo::keyboard {
namespace {

// Each character maps to a scan code and whether Shift must be held; Esc and characters outside
// the US layout map to nothing.
TEST(Paste, EachCharacterIsTheKeyOfTheUsLayoutWithShiftWhereItNeedsIt) {
  struct Case {
    char32_t c;
    std::optional<PasteStroke> stroke;
  };
  const Case cases[] = {
      {U'a', PasteStroke{0x1E, false}}, {U'A', PasteStroke{0x1E, true}},  {U'1', PasteStroke{0x02, false}},
      {U'!', PasteStroke{0x02, true}},  {U' ', PasteStroke{0x39, false}}, {U'~', PasteStroke{0x29, true}},
      {U'|', PasteStroke{0x2B, true}},  {U'/', PasteStroke{0x35, false}}, {U'\n', PasteStroke{0x1C, false}},
      {U'\t', PasteStroke{0x0F, false}}, {U'\x1B', std::nullopt},          {U'\u00E9', std::nullopt},
      {U'\u263A', std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(StrokeForChar(c.c), c.stroke) << static_cast<uint32_t>(c.c);
}

// The board's reads, one key each, until the queue is empty.
std::vector<uint16_t> ReadAll(Keyboard& kbd) {
  std::vector<uint16_t> keys;
  RequestFrame rq{};
  ReplyFrame rp{};
  for (;;) {
    rq.AX = 0x0000;
    kbd.AnswerRequest(rq, rp);
    if (rp.Flags & kFlagZero) return keys;
    keys.push_back(rp.AX);
  }
}

TEST(Paste, TextBecomesKeysInOrderPacedByTheQueueAndWhatNoKeyTypesIsCounted) {
  Keyboard kbd;
  kbd.KeyDown(0x3A, false, false);  // Caps Lock on the host: the text stays as it is
  kbd.KeyDown(0x1D, false, false);  // and a Ctrl held does not make control keys of it
  PasteTyper paste;
  // CR LF, LF and CR each one Enter; é and the broken byte are skipped.
  EXPECT_EQ(paste.Start("ls -A\r\nB~\n\xC3\xA9x\xFFy\r"), 2u);
  // Twelve keys: l s space - A Enter B ~ Enter x y Enter; 'l' stays lowercase under Caps Lock and
  // no letter becomes a control code under Ctrl.
  const std::vector<uint16_t> expected = {0x266C, 0x1F73, 0x3920, 0x0C2D, 0x1E41, 0x1C0D, 0x3042,
                                          0x297E, 0x1C0D, 0x2D78, 0x1579, 0x1C0D};
  EXPECT_EQ(paste.Total(), expected.size());
  std::vector<uint16_t> typed;
  int pumps = 0;
  // The pump count bounds the loop in case the paste never finishes; each Pump tops the queue up
  // to at most kQueueFill keys.
  while (paste.Active() && pumps++ < 100) {
    paste.Pump(kbd);
    EXPECT_LE(kbd.WaitingCount(), PasteTyper::kQueueFill);
    // The board takes three keys between two pumps.
    RequestFrame rq{};
    ReplyFrame rp{};
    for (int i = 0; i < 3; ++i) {
      rq.AX = 0x0000;
      kbd.AnswerRequest(rq, rp);
      if (!(rp.Flags & kFlagZero)) typed.push_back(rp.AX);
    }
  }
  // Keys still queued after the last pump are collected here, so nothing typed is missed.
  for (uint16_t k : ReadAll(kbd)) typed.push_back(k);
  EXPECT_EQ(typed, expected);
  EXPECT_EQ(paste.Skipped(), 2u);
}

TEST(Paste, ItsLastLineSaysWhatWasTypedAndWhatSkipped) {
  struct Case {
    const char* text;
    const char* said;
  };
  for (const Case& c : {Case{"dir\n", "Pasted 4 keys"}, Case{"x", "Pasted 1 key"},
                        Case{"a\xC3\xA9", "Pasted: 1 key typed, 1 character skipped"}}) {
    PasteTyper paste;
    paste.Start(c.text);
    // One key is singular, several plural, and any skipped character switches to the longer form
    // naming both counts.
    EXPECT_EQ(paste.DoneText(), c.said) << c.text;
  }
}

TEST(Paste, LeavesRoomForKeysTypedMeanwhileAndCancelDropsTheRest) {
  Keyboard kbd;
  PasteTyper paste;
  paste.Start(std::string(100, 'x'));
  // The first pump fills the queue to kQueueFill; the second adds nothing, as the board has taken
  // no key yet.
  EXPECT_EQ(paste.Pump(kbd), PasteTyper::kQueueFill);
  EXPECT_EQ(paste.Pump(kbd), 0);  // the board has taken nothing yet
  kbd.KeyDown(0x1C, false, false);  // the user's own Enter still fits
  // The fill level stays below the queue's capacity, so a key typed by hand during a paste is
  // still queued.
  EXPECT_EQ(kbd.WaitingCount(), PasteTyper::kQueueFill + 1);
  EXPECT_EQ(paste.Left(), 100u - PasteTyper::kQueueFill);
  paste.Cancel();
  EXPECT_FALSE(paste.Active());
  // Cancel stops further pumping but leaves the keys already queued, the user's Enter among them.
  EXPECT_EQ(ReadAll(kbd).size(), static_cast<size_t>(PasteTyper::kQueueFill + 1));
  EXPECT_EQ(paste.Pump(kbd), 0);
}

}  // namespace
}  // namespace varlo::keyboard
