// The names a port is given by, and the libgensio stack each stands for.
//
//   COM1..COM4, /dev/ttyUSB0, /dev/pts/7   a serial device (serialdev)
//   tcp://HOST:PORT                        raw bytes over TCP (tcp)
//   rfc2217://HOST:PORT                    telnet with the COM-PORT option (telnet(rfc2217),tcp)
//   tls://HOST:PORT                        raw bytes over TLS (ssl,tcp)
//   rfc2217+tls://HOST:PORT                RFC 2217 over TLS (telnet(rfc2217),ssl,tcp)
//   unix:PATH                              a Unix stream socket (unix)
//   gensio:STRING                          any gensio stack, as written for ser2net
#pragma once

#include <string>
#include <vector>

namespace varlo {

enum class PortKind { Device, Tcp, Rfc2217, Tls, Rfc2217Tls, Unix, Gensio };

struct PortAddress {
  PortKind Kind = PortKind::Device;
  std::string Path;  // the device, the socket path, or the gensio string
  std::string Host;  // network forms; a gensio stack's tcp or sctp host
  std::string Port;
  bool GensioTls = false;  // a gensio stack with an ssl layer
  bool Network() const { return Kind != PortKind::Device; }
  bool UsesTls() const { return Kind == PortKind::Tls || Kind == PortKind::Rfc2217Tls || GensioTls; }
};

// Certificates for a TLS port: the CA file the server's certificate must
// chain to (empty: the system's store), and a client certificate and key.
struct TlsFiles {
  std::string Ca;
  std::string Cert;
  std::string Key;
};

// Every form a port name may take, one a line, as --help prints them.
extern const char* const kPortForms;

// What failed, for a heading over the reason: "Cannot open the serial port",
// "Cannot connect to the network port", "Cannot close the Unix socket", ...
// by the kind of port the name gives (a name that is not well formed: "the port").
std::string PortFailureHeading(const std::string& name, bool closing = false);

// The device path that a device name stands for ("COM1" is /dev/ttyS0, ...);
// any other name is returned as it is.
std::string DevicePath(const std::string& deviceName);

// Parses a port name. A name that is not well formed gives false and, in
// error, what was wrong and the form expected.
bool ParsePortName(const std::string& name, PortAddress& address, std::string& error);

// The gensio string for a parsed address: the line at 115200 8N1 without
// flow control for a device; the TLS files as the ssl layer's options (in a
// gensio stack written by the user, where it does not give them itself).
std::string GensioString(const PortAddress& address, const TlsFiles& tls);

// The stack with its tcp or sctp layer's host and port given as each of the
// addresses the host name was looked up to, tried in turn (a stack without
// one is returned as it is).
std::string WithAddresses(const std::string& stack, const std::vector<std::string>& addresses);

}  // namespace varlo
