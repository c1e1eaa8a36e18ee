/*
 * Reads the Caps, Num and Scroll Lock indicators by name through XKB. ReadXkbLocks checks the
 * display, the client library's version and the server's extension, and leaves all three unset
 * when any of these checks fails.
 */
#include "remote/keyboard/XkbLocks.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace varlo::keyboard {

namespace {

std::optional<bool> Indicator(Display* dpy, const char* name) {
  const Atom atom = XInternAtom(dpy, name, True);
  // True makes XInternAtom return None rather than create the atom, so an indicator name the
  // server has never seen stays unset.
  if (atom == None) return std::nullopt;
  Bool on = False;
  if (!XkbGetNamedIndicator(dpy, atom, nullptr, &on, nullptr, nullptr)) return std::nullopt;
  return on != False;
}

}  // namespace

XkbLockStates ReadXkbLocks(void* display) {
  XkbLockStates s;
  auto* dpy = static_cast<Display*>(display);
  if (dpy == nullptr) return s;
  int major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbLibraryVersion(&major, &minor)) return s;
  int opcode = 0, event = 0, error = 0;
  if (!XkbQueryExtension(dpy, &opcode, &event, &error, &major, &minor)) return s;
  s.capsLock = Indicator(dpy, "Caps Lock");
  s.numLock = Indicator(dpy, "Num Lock");
  s.scrollLock = Indicator(dpy, "Scroll Lock");
  return s;
}

}  // namespace varlo::keyboard
