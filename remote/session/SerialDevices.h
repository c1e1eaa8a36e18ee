// The serial devices present on this machine, in the order a user looks for
// them: the stable by-id names of USB adapters, then ttyUSB and ttyACM
// devices without one, then the ttyS ports that have a UART behind them.
#pragma once

#include <string>
#include <vector>

namespace varlo::session {

struct SerialDevice {
  std::string Path;    // what to open: /dev/serial/by-id/... or /dev/ttyUSB0
  std::string Device;  // the device node it stands for, /dev/ttyUSB0
};

// devRoot and sysRoot are "/dev" and "/sys" except in tests.
std::vector<SerialDevice> ListSerialDevices(const std::string& devRoot = "/dev", const std::string& sysRoot = "/sys");

}  // namespace varlo::session
