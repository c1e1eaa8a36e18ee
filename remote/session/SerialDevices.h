// The serial devices present on this machine, in the order a user looks for
// them: the stable by-id names of USB adapters, then ttyUSB and ttyACM
// devices without one, then the other ports with hardware behind them (ttyS
// ports only where the kernel found a UART).
#pragma once

#include <string>
#include <vector>

namespace varlo::session {

struct SerialDevice {
  std::string Path;         // what to open: /dev/serial/by-id/... or /dev/ttyUSB0
  std::string Device;       // the device node it stands for, /dev/ttyUSB0
  std::string Description;  // "FTDI FT232R USB UART (0403:6001)", "16550A UART"
};

// devRoot and sysRoot are "/dev" and "/sys" except in tests.
std::vector<SerialDevice> ListSerialDevices(const std::string& devRoot = "/dev", const std::string& sysRoot = "/sys");

// One line of `remotevarlo --list-ports`: path, device and description,
// separated by two spaces.
std::string ListLine(const SerialDevice& d);

// The name to open the device at `path` by again after it has gone away: the
// /dev/serial/by-id link that points to the same device now (so an adapter
// that comes back as ttyUSB1 instead of ttyUSB0 is found again), else path
// itself. Network ports and names already under byIdDir stay as they are.
std::string StableDevicePath(const std::string& path, const std::string& byIdDir = "/dev/serial/by-id");

}  // namespace varlo::session
