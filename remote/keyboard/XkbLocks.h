// Lock states from the X server's keyboard extension (XKB), kept apart from
// the Qt code: the X headers define names (KeyPress, None, Bool) that clash
// with Qt's.
#pragma once

#include <optional>

namespace varlo::keyboard {

struct XkbLockStates {
  std::optional<bool> capsLock, numLock, scrollLock;  // nothing: no such indicator
};

// Reads the "Caps Lock", "Num Lock" and "Scroll Lock" indicators of the core
// keyboard on an open X display (a Display*).
XkbLockStates ReadXkbLocks(void* display);

}  // namespace varlo::keyboard
