#include "SerialDevices.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

namespace varlo::session {

namespace fs = std::filesystem;

namespace {

// ttyS0 < ttyS2 < ttyS10: by prefix, then by number.
bool NaturalLess(const std::string& a, const std::string& b) {
  auto split = [](const std::string& s) {
    size_t i = s.size();
    while (i > 0 && std::isdigit(static_cast<unsigned char>(s[i - 1]))) --i;
    return std::make_pair(s.substr(0, i), i < s.size() ? std::stol(s.substr(i)) : -1L);
  };
  return split(a) < split(b);
}

}  // namespace

std::vector<SerialDevice> ListSerialDevices(const std::string& devRoot, const std::string& sysRoot) {
  std::vector<SerialDevice> out;
  std::set<std::string> covered;
  std::error_code ec;

  std::vector<SerialDevice> byId;
  for (const auto& e : fs::directory_iterator(devRoot + "/serial/by-id", ec)) {
    std::error_code ec2;
    fs::path target = fs::canonical(e.path(), ec2);
    if (ec2) continue;
    byId.push_back({e.path().string(), target.string()});
  }
  std::sort(byId.begin(), byId.end(), [](auto& a, auto& b) { return a.Path < b.Path; });
  for (auto& d : byId) {
    covered.insert(fs::path(d.Device).filename().string());
    out.push_back(d);
  }

  std::vector<std::string> usb, uart;
  for (const auto& e : fs::directory_iterator(devRoot, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("ttyUSB", 0) == 0 || name.rfind("ttyACM", 0) == 0) {
      if (!covered.count(name)) usb.push_back(name);
    } else if (name.rfind("ttyS", 0) == 0) {
      // The kernel makes ttyS nodes for ports that have no UART; their type is 0.
      std::ifstream type(sysRoot + "/class/tty/" + name + "/type");
      int t = 0;
      if (type >> t && t != 0) uart.push_back(name);
    }
  }
  std::sort(usb.begin(), usb.end(), NaturalLess);
  std::sort(uart.begin(), uart.end(), NaturalLess);
  for (auto& n : usb) out.push_back({devRoot + "/" + n, devRoot + "/" + n});
  for (auto& n : uart) out.push_back({devRoot + "/" + n, devRoot + "/" + n});
  return out;
}

}  // namespace varlo::session
