// Line settings on a Linux tty through termios2, which takes any bit rate
// (BOTHER). Kept apart from <termios.h>, whose struct termios clashes with the
// kernel's own.
#pragma once

#include <cstdint>

namespace varlo::serial {

enum class Flow : uint8_t { None, Hardware, Software, Keep };

struct LineSettings {
  uint32_t baud = 9600;
  uint8_t parity = 0;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
  uint8_t stopBits = 0;  // 0 one, 1 one and a half, 2 two
  uint8_t dataBits = 8;  // 5 to 8
  Flow flow = Flow::Keep;
  bool parityCheck = false;
  char xonChar = 17;
  char xoffChar = 19;
};

// Raw mode: no echo, no line editing, no signals, no character translation,
// reads never wait in the driver (the caller waits with poll). 0 or errno.
int MakeRaw(int fd);

// Applies the settings in one call; 0 or errno. The tty keeps its former
// settings when the call fails.
int ApplyLine(int fd, const LineSettings& settings);

// Reads the settings back from the driver (for checks); 0 or errno.
int ReadLine(int fd, LineSettings& settings);

}  // namespace varlo::serial
