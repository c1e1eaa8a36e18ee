/*
 * Turns one Qt key event into a TerminalPress: the Shift, Alt and Ctrl flags first, then a named
 * terminal key if the fixed table has the Qt key, else a Ctrl-combined ASCII character, else the
 * first character of the event's text. The table is searched first, so Enter, Tab, Backspace and
 * Escape go as keys rather than as the control codes their text holds.
 */
#include "remote/window/TerminalKeys.h"

#include <utility>

namespace varlo::window {

namespace {

using video::TermKey;

// Searched in order by a linear scan. Return and keypad Enter both give Enter, and Backtab gives
// Tab, with Shift added when matched.
constexpr std::pair<int, TermKey> kKeys[] = {
    {Qt::Key_Return, TermKey::Enter},   {Qt::Key_Enter, TermKey::Enter},       {Qt::Key_Tab, TermKey::Tab},
    {Qt::Key_Backtab, TermKey::Tab},    {Qt::Key_Backspace, TermKey::Backspace}, {Qt::Key_Escape, TermKey::Escape},
    {Qt::Key_Up, TermKey::Up},          {Qt::Key_Down, TermKey::Down},         {Qt::Key_Left, TermKey::Left},
    {Qt::Key_Right, TermKey::Right},    {Qt::Key_Insert, TermKey::Insert},     {Qt::Key_Delete, TermKey::Delete},
    {Qt::Key_Home, TermKey::Home},      {Qt::Key_End, TermKey::End},           {Qt::Key_PageUp, TermKey::PageUp},
    {Qt::Key_PageDown, TermKey::PageDown}, {Qt::Key_F1, TermKey::F1},          {Qt::Key_F2, TermKey::F2},
    {Qt::Key_F3, TermKey::F3},          {Qt::Key_F4, TermKey::F4},             {Qt::Key_F5, TermKey::F5},
    {Qt::Key_F6, TermKey::F6},          {Qt::Key_F7, TermKey::F7},             {Qt::Key_F8, TermKey::F8},
    {Qt::Key_F9, TermKey::F9},          {Qt::Key_F10, TermKey::F10},           {Qt::Key_F11, TermKey::F11},
    {Qt::Key_F12, TermKey::F12},
};

}  // namespace

TerminalPress TerminalPressFor(int qtKey, Qt::KeyboardModifiers modifiers, const QString& text) {
  TerminalPress p;
  if (modifiers & Qt::ShiftModifier) p.Mods |= video::ModShift;
  if (modifiers & Qt::AltModifier) p.Mods |= video::ModAlt;
  if (modifiers & Qt::ControlModifier) p.Mods |= video::ModCtrl;
  for (const auto& [key, term] : kKeys) {
    if (key != qtKey) continue;
    p.Key = term;
    // Shift+Tab arrives as Key_Backtab, so Shift is forced on to keep it apart from plain Tab
    // whatever the reported modifiers were.
    if (qtKey == Qt::Key_Backtab) p.Mods |= video::ModShift;
    return p;
  }
  // Ctrl with a key of the ASCII block: the key's own character (the text
  // is the control code already, or nothing), lower case for a letter.
  if ((p.Mods & video::ModCtrl) && qtKey >= Qt::Key_Space && qtKey <= Qt::Key_AsciiTilde) {
    // Letters are folded to lower case by offset, e.g. Ctrl+C: Key_C - Key_A + 'a' = 'c'; other
    // keys such as '[' keep their own code.
    p.Char = static_cast<char32_t>(qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z ? qtKey - Qt::Key_A + 'a' : qtKey);
    return p;
  }
  const QList<uint> chars = text.toUcs4();
  // Control codes and DEL here leave Char at 0 with no Key, so nothing is sent.
  if (chars.isEmpty() || chars[0] < 0x20 || chars[0] == 0x7F) return p;  // a modifier alone, a dead key
  p.Char = chars[0];
  // Shift+a gives the text "A", so keeping Shift would apply it twice; Alt and Ctrl stay.
  p.Mods &= ~static_cast<unsigned>(video::ModShift);  // the text is shifted already
  return p;
}

}  // namespace varlo::window
