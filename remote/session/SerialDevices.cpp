#include "remote/session/SerialDevices.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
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

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// The first line of a sysfs attribute, without trailing blanks; empty when absent.
std::string Attribute(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
}

// The names serial_core gives the UART types of /sys/class/tty/ttyS*/type.
std::string UartName(int type) {
  static const char* const names[] = {"unknown", "8250",      "16450",  "16550",      "16550A",  "Cirrus",
                                      "ST16650", "ST16650V2", "TI16750", "Startech", "16C950/954", "ST16654",
                                      "XR16850", "RSA"};
  if (type > 0 && type < static_cast<int>(std::size(names))) return std::string(names[type]) + " UART";
  return "UART type " + std::to_string(type);
}

// What the kernel tells of the hardware behind /sys/class/tty/NAME: the USB
// device it hangs off (walking up from the port to the device with a vendor
// id), or the UART type of a built-in port.
std::string Describe(const std::string& name, const std::string& sysRoot) {
  const fs::path tty = fs::path(sysRoot) / "class/tty" / name;
  std::error_code ec;
  if (StartsWith(name, "ttyS")) {
    const std::string type = Attribute(tty / "type");
    if (!type.empty() && std::all_of(type.begin(), type.end(), IsDigit)) return UartName(std::stoi(type));
  }
  std::error_code topEc;
  const fs::path top = fs::canonical(sysRoot, topEc);
  fs::path dir = fs::canonical(tty / "device", ec);
  for (int up = 0; !ec && up < 4 && !dir.empty() && dir != top && dir != dir.root_path(); ++up) {
    const std::string vendor = Attribute(dir / "idVendor");
    if (!vendor.empty()) {
      std::string words = Attribute(dir / "manufacturer");
      const std::string product = Attribute(dir / "product");
      if (!product.empty()) words += (words.empty() ? "" : " ") + product;
      const std::string ids = vendor + ":" + Attribute(dir / "idProduct");
      return words.empty() ? "USB " + ids : words + " (" + ids + ")";
    }
    dir = dir.parent_path();
  }
  if (StartsWith(name, "ttyUSB")) return "USB serial adapter";
  if (StartsWith(name, "ttyACM")) return "USB modem (CDC ACM)";
  return "serial port";
}

// A port name with hardware behind it other than ttyUSB, ttyACM and ttyS:
// a board's own UARTs (ttyAMA, ttymxc, ...), known to sysfs by a device link.
bool OtherHardwarePort(const std::string& name, const std::string& sysRoot) {
  if (!StartsWith(name, "tty") || name.size() <= 3) return false;
  if (std::all_of(name.begin() + 3, name.end(), IsDigit)) return false;  // virtual consoles
  std::error_code ec;
  return fs::exists(fs::path(sysRoot) / "class/tty" / name / "device", ec);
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
    byId.push_back({e.path().string(), target.string(), Describe(target.filename().string(), sysRoot)});
  }
  std::sort(byId.begin(), byId.end(), [](auto& a, auto& b) { return a.Path < b.Path; });
  for (auto& d : byId) {
    covered.insert(fs::path(d.Device).filename().string());
    out.push_back(d);
  }

  std::vector<std::string> usb, other;
  for (const auto& e : fs::directory_iterator(devRoot, ec)) {
    const std::string name = e.path().filename().string();
    if (covered.count(name)) continue;
    if (StartsWith(name, "ttyUSB") || StartsWith(name, "ttyACM")) {
      usb.push_back(name);
    } else if (StartsWith(name, "ttyS")) {
      // The kernel makes ttyS nodes for ports that have no UART; their type is 0.
      std::ifstream type(sysRoot + "/class/tty/" + name + "/type");
      int t = 0;
      if (type >> t && t != 0) other.push_back(name);
    } else if (OtherHardwarePort(name, sysRoot)) {
      other.push_back(name);
    }
  }
  std::sort(usb.begin(), usb.end(), NaturalLess);
  std::sort(other.begin(), other.end(), NaturalLess);
  for (const auto* names : {&usb, &other})
    for (auto& n : *names) out.push_back({devRoot + "/" + n, devRoot + "/" + n, Describe(n, sysRoot)});
  return out;
}

std::string ListLine(const SerialDevice& d) { return d.Path + "  " + d.Device + "  " + d.Description; }

std::string StableDevicePath(const std::string& path, const std::string& byIdDir) {
  if (path.find("://") != std::string::npos) return path;
  std::error_code ec;
  const fs::path dir = fs::weakly_canonical(byIdDir, ec);
  if (ec) return path;
  if (fs::path(path).parent_path().lexically_normal() == fs::path(byIdDir).lexically_normal()) return path;
  const fs::path device = fs::canonical(path, ec);
  if (ec) return path;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code linkEc;
    if (fs::canonical(it->path(), linkEc) == device && !linkEc) names.push_back(it->path().filename().string());
  }
  if (names.empty()) return path;
  std::sort(names.begin(), names.end());  // one adapter with several interfaces: always the same one
  return (fs::path(byIdDir) / names.front()).string();
}

}  // namespace varlo::session
