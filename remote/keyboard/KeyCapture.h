// The capture of RemoteVarlo's keys: takes the key events of the main window
// while it is the active window and feeds them to the Keyboard, so that the
// window's own controls never see a key (Tab, Space, Enter and the arrows go
// to the board; no shortcut or mnemonic fires). Dialogs, modal or not, get
// their keys as usual.
//
// The key's PC scan code (set 1) comes from the event's native scan code,
// which on X11 and Wayland is the Linux input code + 8; where there is none
// (synthetic events, platforms without one) it is mapped from the Qt key.
// The Qt key also tells whether the key is one of the navigation keys that
// go to the board as their scan code alone.
//
// At activation the lock states (and the held modifiers, where the platform
// reports them) are read from the host: under X11 from the X keyboard
// extension's indicators; elsewhere the last known state is kept. On
// deactivation Shift, Ctrl and Alt are let go.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>

#include "remote/keyboard/Keyboard.h"

class QKeyEvent;

namespace varlo::keyboard {

// What the host says about its keyboard when the window is activated.
struct HostKeyboardState {
  // Caps, Num and Scroll Lock as the host has them, if it can tell.
  std::optional<bool> capsLock, numLock, scrollLock;
  // Shift, Ctrl and Alt held (ShiftFlags layout), if the host can tell.
  std::optional<uint8_t> heldModifiers;
};

class KeyCapture : public QObject {
 public:
  using HostStateReader = std::function<HostKeyboardState()>;

  // Captures the keys of mainWindow for kbd from now on; the capture lives
  // as long as the window (its child). The window only calls this.
  static KeyCapture* Install(QWidget* mainWindow, Keyboard& kbd);

  // readHost: asked at each activation (Install uses ReadHostKeyboard).
  KeyCapture(QWidget* mainWindow, Keyboard& kbd, HostStateReader readHost);
  ~KeyCapture() override;

  bool eventFilter(QObject* watched, QEvent* event) override;

  // Whether the board takes the keys now (the window: only while
  // connected). While it says no, the window's own controls get their keys
  // as usual. Unset: always.
  std::function<bool()> Active;
  // The board starts taking keys: the locks and held modifiers are read from
  // the host again, as at an activation.
  void Resync();
  // Called for each key press taken for the board.
  std::function<void()> OnKey;
  // While it says yes (the board's OS console is shown), key presses go to
  // OnTerminalKey instead of the keyboard, and their releases are dropped.
  std::function<bool()> TerminalMode;
  std::function<void(const QKeyEvent&)> OnTerminalKey;
  // Called with the Qt key of a press that no key of a PC keyboard makes
  // (the Copy and Paste keys of some keyboards, zoom keys): the board has
  // no code for it, the window may use it.
  std::function<void(int qtKey)> OnHostKey;

  // The set-1 scan code of a key event; 0 for keys the board has no code for.
  static uint8_t ScanCode(const QKeyEvent& event);
  // From the native scan code (X11/Wayland key code: Linux input code + 8);
  // extended keys become the twins that share their table entry.
  static uint8_t ScanFromNative(quint32 nativeScanCode);
  // From the Qt key, where no native code is given.
  static uint8_t ScanFromQtKey(int key, Qt::KeyboardModifiers modifiers);
  // Page Up, Page Down, End, Home, the arrows, Select, Print, Execute,
  // Print Screen, Insert and Delete: the scan code alone, whatever the
  // modifiers (either block; keypad keys only with Num Lock off).
  static bool IsNavigationKey(int key);

  // The host's state: locks from XKB under X11, modifiers from the
  // platform where it knows them (X11, Wayland).
  static HostKeyboardState ReadHostKeyboard();

 private:
  bool Capturing() const;
  bool ForMainWindow(QObject* watched) const;
  void Activated();

  QPointer<QWidget> main_;
  Keyboard& kbd_;
  HostStateReader readHost_;
};

}  // namespace varlo::keyboard
