// The web console's key table and the messages between page and server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <variant>

#include "remote/web/KeyCodes.h"
#include "remote/web/Messages.h"

namespace varlo::web {
namespace {

// KeyboardEvent.code to the set-1 make code (the break code is make | 0x80,
// sent as the key's release) and the flags the keyboard needs.
struct KeyCase {
  // The KeyboardEvent.code string to look up; the match is exact, so "keya" and "KeyA " in the
  // negative list below find nothing.
  const char* Code;
  // Expected make code; the lookup result's Scan field must equal it.
  uint8_t Make;
  // Set only for the cursor block (arrows, Home, End, PageUp, PageDown, Insert, Delete); their
  // make codes are shared with keypad keys, e.g. 0x47 is both Home and Numpad7.
  bool Navigation;
  // Set only for the keypad digits and NumpadDecimal, the keys that share codes with the
  // navigation block; NumpadAdd, NumpadSubtract and NumpadMultiply stay false.
  bool Keypad;
};

TEST(WebKeys, CodesMapToSetOneScanCodes) {
  const KeyCase cases[] = {
      {"Escape", 0x01, false, false},      {"Digit1", 0x02, false, false},   {"Digit0", 0x0B, false, false},
      {"Minus", 0x0C, false, false},       {"Equal", 0x0D, false, false},    {"Backspace", 0x0E, false, false},
      {"Tab", 0x0F, false, false},         {"KeyQ", 0x10, false, false},     {"KeyP", 0x19, false, false},
      {"Enter", 0x1C, false, false},       {"ControlLeft", 0x1D, false, false}, {"KeyA", 0x1E, false, false},
      {"KeyL", 0x26, false, false},        {"Semicolon", 0x27, false, false}, {"Quote", 0x28, false, false},
      {"Backquote", 0x29, false, false},   {"ShiftLeft", 0x2A, false, false}, {"Backslash", 0x2B, false, false},
      {"KeyZ", 0x2C, false, false},        {"KeyM", 0x32, false, false},     {"Slash", 0x35, false, false},
      {"ShiftRight", 0x36, false, false},  {"NumpadMultiply", 0x37, false, false}, {"AltLeft", 0x38, false, false},
      {"Space", 0x39, false, false},       {"CapsLock", 0x3A, false, false}, {"F1", 0x3B, false, false},
      {"F10", 0x44, false, false},         {"NumLock", 0x45, false, false},  {"ScrollLock", 0x46, false, false},
      {"Numpad7", 0x47, false, true},      {"NumpadSubtract", 0x4A, false, false}, {"Numpad5", 0x4C, false, true},
      {"NumpadAdd", 0x4E, false, false},   {"Numpad0", 0x52, false, true},   {"NumpadDecimal", 0x53, false, true},
      {"IntlBackslash", 0x56, false, false}, {"F11", 0x57, false, false},    {"F12", 0x58, false, false},
      // Extended keys: the twin's code, and the cursor block as navigation keys.
      {"NumpadEnter", 0x1C, false, false}, {"ControlRight", 0x1D, false, false}, {"NumpadDivide", 0x35, false, false},
      {"AltRight", 0x38, false, false},    {"Home", 0x47, true, false},      {"ArrowUp", 0x48, true, false},
      {"PageUp", 0x49, true, false},       {"ArrowLeft", 0x4B, true, false}, {"ArrowRight", 0x4D, true, false},
      {"End", 0x4F, true, false},          {"ArrowDown", 0x50, true, false}, {"PageDown", 0x51, true, false},
      {"Insert", 0x52, true, false},       {"Delete", 0x53, true, false},    {"MetaLeft", 0x5B, false, false},
      {"MetaRight", 0x5C, false, false},   {"ContextMenu", 0x5D, false, false},
  };
  // Each case must be found and must match on scan code and both flags; SCOPED_TRACE names the
  // failing code.
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.Code);
    auto key = KeyForCode(c.Code);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->Scan, c.Make);
    // The release is formed by setting bit 7 of the make code, e.g. KeyA's 0x1E becomes 0x9E.
    EXPECT_EQ(key->Scan | 0x80, c.Make | 0x80);  // the release
    EXPECT_EQ(key->Navigation, c.Navigation);
    EXPECT_EQ(key->Keypad, c.Keypad);
  }
  // Unmapped keys, the empty string and near misses in case or spacing must all return an empty
  // optional.
  for (const char* none : {"PrintScreen", "Pause", "AudioVolumeUp", "", "keya", "KeyA "}) {
    SCOPED_TRACE(none);
    EXPECT_FALSE(KeyForCode(none).has_value());
  }
}

TEST(WebKeys, EveryLetterAndDigitHasTheUsLayoutsKey) {
  const char* row = "QWERTYUIOP";
  // Each keyboard row counts up from its first key: Q is 0x10, so P, the tenth, is 0x19.
  for (int i = 0; row[i]; ++i) EXPECT_EQ(KeyForCode(std::string("Key") + row[i])->Scan, 0x10 + i);
  row = "ASDFGHJKL";
  // A is 0x1E, so L, the ninth, is 0x26.
  for (int i = 0; row[i]; ++i) EXPECT_EQ(KeyForCode(std::string("Key") + row[i])->Scan, 0x1E + i);
  row = "ZXCVBNM";
  // Z is 0x2C, so M, the seventh, is 0x32.
  for (int i = 0; row[i]; ++i) EXPECT_EQ(KeyForCode(std::string("Key") + row[i])->Scan, 0x2C + i);
  // Digit1 is 0x02 and Digit9 0x0A; Digit0 (0x0B) breaks the formula and is checked in the table
  // above instead.
  for (int d = 1; d <= 9; ++d) EXPECT_EQ(KeyForCode("Digit" + std::to_string(d))->Scan, 0x01 + d);
  // F1 to F10 run from 0x3B to 0x44; F11 and F12 jump to 0x57 and 0x58, so the loop stops at 10.
  for (int f = 1; f <= 10; ++f) EXPECT_EQ(KeyForCode("F" + std::to_string(f))->Scan, 0x3A + f);
}

TEST(WebKeys, InTheOsConsoleAKeyIsWhatItTypesWithItsModifiers) {
  using video::TermKey;
  // Inputs are a KeyboardEvent.key value and the three modifier flags; the expected press is
  // either a TermKey or a character, never both, plus modifier bits.
  struct Case {
    const char* key;
    bool shift, alt, ctrl;
    std::optional<TermKey> term;
    char32_t ch;
    unsigned mods;
  } cases[] = {
      {"Enter", false, false, false, TermKey::Enter, 0, video::ModNone},
      {"ArrowUp", true, false, false, TermKey::Up, 0, video::ModShift},
      {"F12", false, false, true, TermKey::F12, 0, video::ModCtrl},
      {"Backspace", false, false, false, TermKey::Backspace, 0, video::ModNone},
      {"a", false, false, false, std::nullopt, U'a', video::ModNone},
      {"A", true, false, false, std::nullopt, U'A', video::ModNone},  // shifted already
      {"C", true, false, true, std::nullopt, U'c', video::ModCtrl},
      {"x", false, true, false, std::nullopt, U'x', video::ModAlt},
      {"\xC3\xA9", false, false, false, std::nullopt, U'\u00e9', video::ModNone},
      {"\xE2\x82\xAC", false, false, false, std::nullopt, U'\u20ac', video::ModNone},
      {"Shift", true, false, false, std::nullopt, 0, video::ModNone},
      {"Dead", false, false, false, std::nullopt, 0, video::ModNone},
      {"", false, false, false, std::nullopt, 0, video::ModNone},
  };
  // "A" with Shift gives ModNone because the shift is already in the character, while "C" with
  // Shift and Ctrl gives lowercase 'c' with only ModCtrl.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const TerminalPress p = TerminalPressForKey(c.key, c.shift, c.alt, c.ctrl);
    EXPECT_EQ(p.Key, c.term);
    EXPECT_EQ(p.Char, c.ch);
    // Modifier-only keys, dead keys and an empty key give neither a TermKey nor a character, so
    // their Mods are not checked.
    if (p.Key || p.Char) {
      EXPECT_EQ(p.Mods, c.mods);
    }
  }
}

TEST(PageMessages, AKeyCarriesWhatItTypesForTheOsConsole) {
  DecodedMessage d =
      DecodePageMessage(R"({"t":"key","code":"KeyC","down":true,"repeat":false,"key":"c","ctrl":true,"alt":false,"shift":false})");
  ASSERT_TRUE(d.Message) << d.Error;
  const auto& k = std::get<KeyMessage>(*d.Message);
  EXPECT_EQ(k.Key, "c");
  EXPECT_TRUE(k.Ctrl);
  EXPECT_FALSE(k.Alt || k.Shift);
  // The old form still decodes; a wrong type is refused.
  EXPECT_TRUE(DecodePageMessage(R"({"t":"key","code":"KeyC","down":true,"repeat":false})").Message);
  EXPECT_FALSE(DecodePageMessage(R"({"t":"key","code":"KeyC","down":true,"repeat":false,"ctrl":1})").Message);
  EXPECT_FALSE(DecodePageMessage(R"({"t":"key","code":"KeyC","down":true,"repeat":false,"key":5})").Message);
}

TEST(PageMessages, GoodMessagesDecode) {
  auto key = DecodePageMessage(R"({"t":"key","code":"KeyA","down":true,"repeat":false})");
  ASSERT_TRUE(key.Message) << key.Error;
  const auto& k = std::get<KeyMessage>(*key.Message);
  EXPECT_EQ(k.Code, "KeyA");
  EXPECT_TRUE(k.Down);
  EXPECT_FALSE(k.Repeat);

  auto focus = DecodePageMessage(R"({"t":"focus","caps":true,"num":false,"scroll":true})");
  ASSERT_TRUE(focus.Message);
  EXPECT_TRUE(std::get<FocusMessage>(*focus.Message).Caps);
  EXPECT_TRUE(std::get<FocusMessage>(*focus.Message).Scroll);

  auto paste = DecodePageMessage(R"({"t":"paste","text":"dir\n\u00e9"})");
  ASSERT_TRUE(paste.Message);
  EXPECT_EQ(std::get<PasteMessage>(*paste.Message).Text, "dir\n\xC3\xA9");

  EXPECT_TRUE(std::holds_alternative<RebootMessage>(*DecodePageMessage(R"({"t":"reboot"})").Message));
  EXPECT_TRUE(std::holds_alternative<BlurMessage>(*DecodePageMessage(R"({"t":"blur"})").Message));
  EXPECT_TRUE(std::get<RefreshMessage>(*DecodePageMessage(R"({"t":"refresh","on":true})").Message).On);
  EXPECT_EQ(std::get<FloppyMessage>(*DecodePageMessage(R"({"t":"floppy","image":"dos.img"})").Message).Image,
            "dos.img");
  EXPECT_TRUE(std::get<ServeMessage>(*DecodePageMessage(R"({"t":"serve","on":true})").Message).On);
  EXPECT_FALSE(std::get<ServeMessage>(*DecodePageMessage(R"({"t":"serve","on":false})").Message).On);
}

TEST(PageMessages, BrokenMessagesAreRefusedWithAReason) {
  const std::string deep(50, '[');
  // The text alone is kMaxPageMessage bytes, so with its JSON wrapper the message is longer than
  // that limit.
  const std::string tooLong = R"({"t":"paste","text":")" + std::string(kMaxPageMessage, 'a') + R"("})";
  // Each case covers a different failure: not JSON, a non-object, a missing or unknown "t", a
  // missing or wrongly typed field, truncated JSON, invalid UTF-8 in a string, deep unclosed
  // nesting, and excess length.
  const std::string cases[] = {
      "",
      "not json",
      "[1,2]",
      "\"key\"",
      "{}",
      R"({"t":1})",
      R"({"t":"launch"})",
      R"({"t":"key","code":"KeyA","down":"yes","repeat":false})",
      R"({"t":"key","code":"KeyA","down":true})",
      R"({"t":"key","code":7,"down":true,"repeat":false})",
      R"({"t":"refresh"})",
      R"({"t":"serve"})",
      R"({"t":"serve","on":1})",
      R"({"t":"serve","on":"off"})",
      R"({"t":"focus","caps":true})",
      R"({"t":"key","code":"KeyA","down":true,"repeat":false)",
      "{\"t\":\"paste\",\"text\":\"\xff\xfe\"}",
      deep,
      tooLong,
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    DecodedMessage d = DecodePageMessage(text);
    // A refusal must leave Message empty and give a non-empty Error.
    EXPECT_FALSE(d.Message.has_value());
    EXPECT_FALSE(d.Error.empty());
  }
}

// The runs of a screen message, as "start:base64" pairs, in order.
std::string Runs(const std::string& message) {
  const nlohmann::json m = nlohmann::json::parse(message);
  // dump() writes compact JSON with no spaces, so the tests can compare the runs array as an exact
  // string.
  return m.at("runs").dump();
}

TEST(ScreenMessages, AFirstUpdateHasTheWholeScreen) {
  // Each cell is two bytes, the character and then its attribute, so the loop steps by 2.
  ScreenCells now{};
  for (size_t i = 0; i < now.size(); i += 2) {
    now[i] = 'A';
    now[i + 1] = 0x07;
  }
  // With no previous screen (nullptr) every cell counts as changed, so the result is one run from
  // cell 0 holding every byte.
  const std::string m = ScreenMessage(nullptr, now, 3, 4, true);
  EXPECT_NE(m.find("\"t\":\"screen\""), std::string::npos);
  EXPECT_NE(m.find("\"cx\":3"), std::string::npos);
  EXPECT_NE(m.find("\"cy\":4"), std::string::npos);
  EXPECT_EQ(Runs(m), "[[0,\"" + Base64(now.data(), now.size()) + "\"]]");
}

TEST(ScreenMessages, OnlyChangedCellsAreSentAndNearChangesJoin) {
  ScreenCells before{}, now{};
  // With no cell changed and the last argument false the result is the empty string; with it true,
  // as on the next line, a message is still built, with an empty runs array.
  EXPECT_EQ(ScreenMessage(&before, now, 0, 0, false), "") << "nothing changed";
  EXPECT_EQ(Runs(ScreenMessage(&before, now, 5, 0, true)), "[]") << "the cursor alone";

  // Only byte offsets change, and run starts are cell numbers (byte offset / 2), e.g. byte 20 is
  // cell 10.
  now[2 * 10] = 'x';         // cell 10
  now[2 * 12 + 1] = 0x1F;    // cell 12: joins cell 10's run (one unchanged cell between)
  now[2 * 1999] = 'z';       // the last cell
  const std::string m = ScreenMessage(&before, now, 0, 0, false);
  const uint8_t run1[] = {'x', 0, 0, 0, 0, 0x1F};
  const uint8_t run2[] = {'z', 0};
  // Cells 10 to 12 form one run of 6 bytes, unchanged cell 11 included, and cell 1999, the last of
  // the 2000, gets its own run of 2 bytes.
  EXPECT_EQ(Runs(m), "[[10,\"" + Base64(run1, 6) + "\"],[1999,\"" + Base64(run2, 2) + "\"]]");
}

TEST(ScreenMessages, HelloAndStateCarryWhatThePageShows) {
  HelloInfo hello;
  hello.ViewOnly = true;
  hello.Images = {"a.img", "b.img"};
  const std::string h = HelloMessage(hello);
  // ViewOnly comes out under the key "view", and Images as a JSON array in the given order.
  EXPECT_NE(h.find("\"view\":true"), std::string::npos);
  EXPECT_NE(h.find("[\"a.img\",\"b.img\"]"), std::string::npos);
  EXPECT_NE(h.find("\xE2\x98\xBA"), std::string::npos) << "code 1 is the smiley";

  StateInfo st;
  st.State = "Connected";
  st.Keyboard = "NUML";
  st.Note = "Pasted 3 keys";
  st.Floppy = "dos.img";
  st.FloppyOn = true;
  const std::string s = StateMessage(st);
  // Only floppy, floppyOn, state and note are checked; Keyboard is set but its output is not
  // tested.
  EXPECT_NE(s.find("\"floppy\":\"dos.img\""), std::string::npos);
  EXPECT_NE(s.find("\"floppyOn\":true"), std::string::npos);
  EXPECT_NE(s.find("\"state\":\"Connected\""), std::string::npos);
  EXPECT_NE(s.find("\"note\":\"Pasted 3 keys\""), std::string::npos);
}

TEST(ScreenMessages, Base64MatchesTheStandardAlphabet) {
  const uint8_t text[] = {'M', 'a', 'n'};
  // Three bytes give four characters with no padding, two bytes give one '=' and one byte gives
  // two.
  EXPECT_EQ(Base64(text, 3), "TWFu");
  EXPECT_EQ(Base64(text, 2), "TWE=");
  EXPECT_EQ(Base64(text, 1), "TQ==");
}

}  // namespace
}  // namespace varlo::web
