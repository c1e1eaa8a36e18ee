// What a connection needs of a port: the bytes that have arrived, and a
// way to send bytes. The serial component is one; tests may give others.
#pragma once

#include <cstdint>

namespace varlo {

class BytePort {
 public:
  virtual ~BytePort() = default;
  // The bytes that are waiting now, up to count: never waits. 0 when none
  // wait, -1 while the port is closed.
  virtual int32_t ReadWaiting(void* buffer, uint32_t count) = 0;
  // Hands count bytes to the line: they go out in order, as soon as the
  // line takes them, without the caller waiting. count, or -1 while closed.
  virtual int32_t Write(const void* buffer, uint32_t count) = 0;
};

}  // namespace varlo
