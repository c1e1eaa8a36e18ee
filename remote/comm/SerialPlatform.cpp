/*
 * Sets and reads a serial line's settings through the termios2 ioctls, which carry the baud rate
 * as a plain number with BOTHER in place of a fixed speed code. MakeRaw turns off input and output
 * processing and makes reads return at once. ApplyLine reads the current settings, changes only
 * the fields it covers and writes them back, so other bits keep their values. ReadLine maps the
 * flags back into a LineSettings, using the same numeric codes for parity and stop bits.
 */
#include "SerialPlatform.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>

#include <cerrno>

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

namespace varlo::serial {

namespace {

// Both give 0 or the errno of the failed ioctl, the convention that every function here returns.
int Get(int fd, termios2& t) { return ioctl(fd, TCGETS2, &t) == 0 ? 0 : errno; }
int Set(int fd, const termios2& t) { return ioctl(fd, TCSETS2, &t) == 0 ? 0 : errno; }

}  // namespace

int MakeRaw(int fd) {
  termios2 t{};
  if (int err = Get(fd, t)) return err;
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC |
                                      IMAXBEL | IGNPAR);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ECHOE | ECHOK | ICANON | ISIG | IEXTEN);
  // CLOCAL ignores the modem-control lines, so reads do not wait for carrier; CREAD turns the
  // receiver on.
  t.c_cflag |= CREAD | CLOCAL;
  // With VMIN and VTIME both 0, a read returns at once with whatever bytes are there, possibly
  // none.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  return Set(fd, t);
}

int ApplyLine(int fd, const LineSettings& s) {
  // Values are checked before any ioctl, so a bad one leaves the line untouched; parity codes run
  // 0 to 4 and stop-bit codes 0 to 2.
  if (s.dataBits < 5 || s.dataBits > 8) return EINVAL;
  if (s.baud == 0 || s.parity > 4 || s.stopBits > 2) return EINVAL;
  termios2 t{};
  if (int err = Get(fd, t)) return err;

  // Both the output and input speed fields become BOTHER, so c_ospeed and c_ispeed carry the rate
  // as a number, e.g. 250000, which has no Bnnn code.
  t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  t.c_ispeed = s.baud;
  t.c_ospeed = s.baud;

  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
  switch (s.dataBits) {
    case 5: t.c_cflag |= CS5; break;
    case 6: t.c_cflag |= CS6; break;
    case 7: t.c_cflag |= CS7; break;
    default: t.c_cflag |= CS8; break;
  }

  t.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CMSPAR);
  // Parity codes: 0 none, 1 odd, 2 even, 3 mark, 4 space; ReadLine decodes the same numbers.
  switch (s.parity) {
    case 1: t.c_cflag |= PARENB | PARODD; break;
    case 2: t.c_cflag |= PARENB; break;
    case 3: t.c_cflag |= PARENB | PARODD | CMSPAR; break;  // mark: stick parity at 1
    case 4: t.c_cflag |= PARENB | CMSPAR; break;           // space: stick parity at 0
    default: break;
  }

  // Linux has no one-and-a-half stop bits; the UART sends 1.5 on its own for
  // 5 data bits when two are asked for.
  if (s.stopBits == 0)
    t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
  else
    t.c_cflag |= CSTOPB;

  if (s.parityCheck)
    t.c_iflag |= INPCK;
  else
    t.c_iflag &= ~static_cast<tcflag_t>(INPCK);

  switch (s.flow) {
    case Flow::None:
      t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
      t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
      break;
    case Flow::Hardware:
      t.c_cflag |= CRTSCTS;
      t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
      break;
    case Flow::Software:
      t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
      t.c_iflag |= IXON | IXOFF;
      break;
    // Keep leaves the flow-control bits as they were read from the device.
    case Flow::Keep:
      break;
  }
  // The start and stop characters are written in every flow mode, Keep included.
  t.c_cc[VSTART] = static_cast<cc_t>(s.xonChar);
  t.c_cc[VSTOP] = static_cast<cc_t>(s.xoffChar);
  return Set(fd, t);
}

int ReadLine(int fd, LineSettings& s) {
  termios2 t{};
  if (int err = Get(fd, t)) return err;
  // Only the output speed is read back, as the rate for both directions.
  s.baud = t.c_ospeed;
  switch (t.c_cflag & CSIZE) {
    case CS5: s.dataBits = 5; break;
    case CS6: s.dataBits = 6; break;
    case CS7: s.dataBits = 7; break;
    default: s.dataBits = 8; break;
  }
  if (!(t.c_cflag & PARENB))
    s.parity = 0;
  else if (t.c_cflag & CMSPAR)
    s.parity = (t.c_cflag & PARODD) ? 3 : 4;
  else
    s.parity = (t.c_cflag & PARODD) ? 1 : 2;
  // Stop-bit code 1 never comes back, because ApplyLine sets CSTOPB for both 1 and 2, and CSTOPB
  // reads as 2.
  s.stopBits = (t.c_cflag & CSTOPB) ? 2 : 0;
  s.parityCheck = (t.c_iflag & INPCK) != 0;
  // Hardware takes precedence when CRTSCTS is set, and either IXON or IXOFF alone counts as
  // software flow.
  if (t.c_cflag & CRTSCTS)
    s.flow = Flow::Hardware;
  else if (t.c_iflag & (IXON | IXOFF))
    s.flow = Flow::Software;
  else
    s.flow = Flow::None;
  s.xonChar = static_cast<char>(t.c_cc[VSTART]);
  s.xoffChar = static_cast<char>(t.c_cc[VSTOP]);
  return 0;
}

}  // namespace varlo::serial
