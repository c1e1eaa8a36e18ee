#include "remote/keyboard/KeyCapture.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include "remote/keyboard/XkbLocks.h"

namespace varlo::keyboard {

namespace {

constexpr uint8_t kF4 = 0x3E;

// Linux input codes above the XT range whose keys have a twin in the table
// (the cursor block, right Ctrl and Alt, keypad Enter and slash) or a code
// of their own the table ignores (the Windows and menu keys).
uint8_t ExtendedTwin(quint32 code) {
  switch (code) {
    case 96: return 0x1C;   // keypad Enter -> Enter
    case 97: return 0x1D;   // right Ctrl -> Ctrl
    case 98: return 0x35;   // keypad slash -> slash
    case 100: return 0x38;  // right Alt (AltGr) -> Alt
    case 102: return 0x47;  // Home
    case 103: return 0x48;  // Up
    case 104: return 0x49;  // Page Up
    case 105: return 0x4B;  // Left
    case 106: return 0x4D;  // Right
    case 107: return 0x4F;  // End
    case 108: return 0x50;  // Down
    case 109: return 0x51;  // Page Down
    case 110: return 0x52;  // Insert
    case 111: return 0x53;  // Delete
    case 125: return 0x5B;  // left Windows key
    case 126: return 0x5C;  // right Windows key
    case 127: return 0x5D;  // menu key
    default: return 0;      // Print Screen, Pause, media keys...: no BIOS key
  }
}

uint8_t KeypadScan(int key) {
  switch (key) {
    case Qt::Key_7: case Qt::Key_Home: return 0x47;
    case Qt::Key_8: case Qt::Key_Up: return 0x48;
    case Qt::Key_9: case Qt::Key_PageUp: return 0x49;
    case Qt::Key_Minus: return 0x4A;
    case Qt::Key_4: case Qt::Key_Left: return 0x4B;
    case Qt::Key_5: case Qt::Key_Clear: return 0x4C;
    case Qt::Key_6: case Qt::Key_Right: return 0x4D;
    case Qt::Key_Plus: return 0x4E;
    case Qt::Key_1: case Qt::Key_End: return 0x4F;
    case Qt::Key_2: case Qt::Key_Down: return 0x50;
    case Qt::Key_3: case Qt::Key_PageDown: return 0x51;
    case Qt::Key_0: case Qt::Key_Insert: return 0x52;
    case Qt::Key_Period: case Qt::Key_Comma: case Qt::Key_Delete: return 0x53;
    case Qt::Key_Asterisk: return 0x37;
    case Qt::Key_Slash: return 0x35;
    case Qt::Key_Enter: return 0x1C;
    default: return 0;
  }
}

uint8_t ModifierBits(Qt::KeyboardModifiers m) {
  uint8_t bits = 0;
  if (m & Qt::ShiftModifier) bits |= kLeftShift;
  if (m & Qt::ControlModifier) bits |= kCtrl;
  if (m & Qt::AltModifier) bits |= kAlt;
  return bits;
}

}  // namespace

KeyCapture* KeyCapture::Install(QWidget* mainWindow, Keyboard& kbd) {
  return new KeyCapture(mainWindow, kbd, &KeyCapture::ReadHostKeyboard);
}

KeyCapture::KeyCapture(QWidget* mainWindow, Keyboard& kbd, HostStateReader readHost)
    : QObject(mainWindow), main_(mainWindow), kbd_(kbd), readHost_(std::move(readHost)) {
  qApp->installEventFilter(this);
  // Installed on a window that is already active: its activation has passed.
  if (main_ && main_->isActiveWindow()) Activated();
}

KeyCapture::~KeyCapture() {
  if (qApp) qApp->removeEventFilter(this);
}

uint8_t KeyCapture::ScanFromNative(quint32 nativeScanCode) {
  if (nativeScanCode < 8) return 0;
  const quint32 code = nativeScanCode - 8;
  if (code >= 1 && code <= 88) return static_cast<uint8_t>(code);  // the XT keys are set 1 as they are
  return ExtendedTwin(code);
}

uint8_t KeyCapture::ScanFromQtKey(int key, Qt::KeyboardModifiers modifiers) {
  if (modifiers & Qt::KeypadModifier) {
    if (uint8_t scan = KeypadScan(key)) return scan;
  }
  switch (key) {
    case Qt::Key_Escape: return 0x01;
    case Qt::Key_Backspace: return 0x0E;
    case Qt::Key_Tab: case Qt::Key_Backtab: return 0x0F;
    case Qt::Key_Return: case Qt::Key_Enter: return 0x1C;
    case Qt::Key_Control: return 0x1D;
    case Qt::Key_Shift: return 0x2A;
    case Qt::Key_Alt: case Qt::Key_AltGr: return 0x38;
    case Qt::Key_CapsLock: return 0x3A;
    case Qt::Key_NumLock: return 0x45;
    case Qt::Key_ScrollLock: return 0x46;
    case Qt::Key_F11: return 0x57;
    case Qt::Key_F12: return 0x58;
    case Qt::Key_Home: return 0x47;
    case Qt::Key_Up: return 0x48;
    case Qt::Key_PageUp: return 0x49;
    case Qt::Key_Left: return 0x4B;
    case Qt::Key_Clear: return 0x4C;
    case Qt::Key_Right: return 0x4D;
    case Qt::Key_End: return 0x4F;
    case Qt::Key_Down: return 0x50;
    case Qt::Key_PageDown: return 0x51;
    case Qt::Key_Insert: return 0x52;
    case Qt::Key_Delete: return 0x53;
    case Qt::Key_Meta: case Qt::Key_Super_L: return 0x5B;
    case Qt::Key_Super_R: return 0x5C;
    case Qt::Key_Menu: return 0x5D;
    default: break;
  }
  if (key >= Qt::Key_F1 && key <= Qt::Key_F10) return static_cast<uint8_t>(0x3B + (key - Qt::Key_F1));
  // Printable keys: the main-block key whose character (plain or shifted,
  // US layout) the Qt key names; Qt names letters by their capitals.
  if (key >= 0x20 && key <= 0x7E) {
    const int lower = (key >= 'A' && key <= 'Z') ? key + ('a' - 'A') : key;
    for (int scan = 0x01; scan <= 0x39; ++scan) {
      const KeyTableEntry& e = KeyTable[scan];
      if (e.Normal == lower || (e.Normal != 0 && e.Shifted == key)) return static_cast<uint8_t>(scan);
    }
  }
  return 0;
}

uint8_t KeyCapture::ScanCode(const QKeyEvent& event) {
  if (event.nativeScanCode() != 0) return ScanFromNative(event.nativeScanCode());
  return ScanFromQtKey(event.key(), event.modifiers());
}

bool KeyCapture::IsNavigationKey(int key) {
  switch (key) {
    case Qt::Key_PageUp: case Qt::Key_PageDown: case Qt::Key_End: case Qt::Key_Home:
    case Qt::Key_Left: case Qt::Key_Up: case Qt::Key_Right: case Qt::Key_Down:
    case Qt::Key_Select: case Qt::Key_Print: case Qt::Key_Execute: case Qt::Key_SysReq:
    case Qt::Key_Insert: case Qt::Key_Delete:
      return true;
    default:
      return false;
  }
}

HostKeyboardState KeyCapture::ReadHostKeyboard() {
  HostKeyboardState s;
  const QString platform = QGuiApplication::platformName();
  if (auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr) {
    const XkbLockStates locks = ReadXkbLocks(x11->display());
    s.capsLock = locks.capsLock;
    s.numLock = locks.numLock;
    s.scrollLock = locks.scrollLock;
  }
  // X11 asks the server; Wayland has the compositor's word at focus-in.
  if (platform == QLatin1String("xcb") || platform.startsWith(QLatin1String("wayland")))
    s.heldModifiers = ModifierBits(QGuiApplication::queryKeyboardModifiers());
  return s;
}

bool KeyCapture::Capturing() const {
  return main_ && main_->isActiveWindow() && QApplication::activeModalWidget() == nullptr && (!Active || Active());
}

void KeyCapture::Resync() {
  if (main_ && main_->isActiveWindow()) Activated();
}

bool KeyCapture::ForMainWindow(QObject* watched) const {
  if (!Capturing()) return false;
  if (watched->isWidgetType()) return static_cast<QWidget*>(watched)->window() == main_;
  return watched->isWindowType() && watched == main_->windowHandle();
}

void KeyCapture::Activated() {
  const HostKeyboardState host = readHost_ ? readHost_() : HostKeyboardState{};
  const uint8_t known = kbd_.ShiftFlags();  // the last known locks, where the host cannot tell
  kbd_.FormActivate(host.capsLock.value_or((known & kCapsLock) != 0), host.numLock.value_or((known & kNumLock) != 0),
                    host.scrollLock.value_or((known & kScrollLock) != 0), host.heldModifiers);
}

bool KeyCapture::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::WindowActivate:
      if (watched == main_) Activated();
      break;
    case QEvent::WindowDeactivate:
      if (watched == main_) kbd_.FocusLost();
      break;
    case QEvent::ShortcutOverride:
      // Taken: no shortcut or mnemonic of the window fires; the key press
      // that follows goes to the board.
      if (ForMainWindow(watched)) {
        event->accept();
        return true;
      }
      break;
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
      if (ForMainWindow(watched)) {
        auto* key = static_cast<QKeyEvent*>(event);
        const uint8_t scan = ScanCode(*key);
        if (TerminalMode && TerminalMode()) {
          if (event->type() != QEvent::KeyPress) return true;
          // The host's own keys stay the window's; every other goes to the OS.
          const int k = key->key();
          if (OnHostKey && (k == Qt::Key_Paste || k == Qt::Key_Copy || k == Qt::Key_ZoomIn || k == Qt::Key_ZoomOut)) {
            OnHostKey(k);
            return true;
          }
          if (OnTerminalKey) OnTerminalKey(*key);
          if (OnKey) OnKey();
          return true;
        }
        if (event->type() == QEvent::KeyPress) {
          if (scan == 0 && OnHostKey) {
            OnHostKey(key->key());
            return true;
          }
          kbd_.KeyDown(scan, IsNavigationKey(key->key()), key->isAutoRepeat());
          if (OnKey) OnKey();
        }
        else {
          kbd_.KeyUp(scan, key->isAutoRepeat());
        }
        return true;
      }
      break;
    case QEvent::Close:
      // A desktop that keeps Alt+F4 for itself turns it into a close
      // request while Alt is down in the window: it goes to the board as
      // Alt+F4. Closes by the program itself are not spontaneous.
      // Its key releases never reach the window: Alt and any other
      // modifier held are let go on the board.
      if (watched == main_ && event->spontaneous() && main_->isActiveWindow() && (kbd_.ShiftFlags() & kAlt) &&
          (!Active || Active())) {
        kbd_.KeyDown(kF4, false, false);
        kbd_.FocusLost();
        event->ignore();
        return true;
      }
      // A close request while a modifier is held: it is let go too.
      if (watched == main_ && (kbd_.ShiftFlags() & kModifierKeys)) kbd_.FocusLost();
      break;
    default:
      break;
  }
  return false;
}

}  // namespace varlo::keyboard
