// The keys of the window in the OS console: a Qt key event as the key or
// character (with its modifiers) that the terminal turns into the bytes an
// xterm sends (video::Terminal::Key and Char). Printable characters go as
// themselves (UTF-8 on the line), Ctrl with a character as a control code,
// Alt as an ESC before it; Enter, Backspace, the arrows, the editing block
// and F1-F12 as keys.
#pragma once

#include <Qt>
#include <QList>
#include <QString>
#include <optional>

#include "remote/video/Terminal.h"

namespace varlo::window {

struct TerminalPress {
  std::optional<video::TermKey> Key;  // a key of its own
  char32_t Char = 0;                  // else the character typed; 0: nothing to send
  unsigned Mods = video::ModNone;
};

TerminalPress TerminalPressFor(int qtKey, Qt::KeyboardModifiers modifiers, const QString& text);

}  // namespace varlo::window
