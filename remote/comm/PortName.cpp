/*
 * Turns a port name into a PortAddress by its scheme prefix, and a PortAddress into a libgensio
 * stack string. ParsePortName tries the network schemes, then unix: and gensio:, and otherwise
 * takes the name as a device path. GensioString builds the stack for the parsed kind, and
 * WithAddresses puts resolved addresses in place of a stack's host and port. GensioFields splits a
 * stack at top-level commas, and the host lookup, the TLS-file insertion and the address rewrite
 * all work on those fields.
 */
#include "remote/comm/PortName.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

namespace varlo {

const char* const kPortForms =
    "  COM1 .. COM4            /dev/ttyS0 .. /dev/ttyS3\n"
    "  /dev/PATH               a serial device: /dev/ttyUSB0, /dev/serial/by-id/...,\n"
    "                          a pseudo-terminal /dev/pts/7\n"
    "  tcp://HOST:PORT         raw bytes over TCP (ser2net's tcp accepter)\n"
    "  rfc2217://HOST:PORT     telnet with the COM-PORT option (RFC 2217)\n"
    "  tls://HOST:PORT         raw bytes over TLS\n"
    "  rfc2217+tls://HOST:PORT RFC 2217 over TLS\n"
    "  unix:PATH               a Unix stream socket (QEMU's -serial unix:PATH,server=on)\n"
    "  gensio:STRING           any gensio stack: gensio:telnet(rfc2217),tcp,lab1,3001\n";

namespace {

// Only s is lowered, so the prefix must be written in lowercase; on a match, length is the
// prefix's length, e.g. 5 for "unix:" against "UNIX:/tmp/q".
bool StartsWithNoCase(const std::string& s, const char* prefix, size_t& length) {
  size_t i = 0;
  for (; prefix[i]; ++i)
    if (i >= s.size() || std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  length = i;
  return true;
}

// Characters that would end a field of a gensio string.
bool SafeInGensio(const std::string& s) { return s.find_first_of(",()\"") == std::string::npos; }

// The fields of a gensio string at one level: commas inside parentheses or
// quotes do not split.
std::vector<std::string> GensioFields(const std::string& s) {
  // Starts with one empty field, so an empty string gives one empty field and "a,,b" gives three:
  // "a", "" and "b".
  std::vector<std::string> fields(1);
  int depth = 0;
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Inside quotes every byte is kept, and a backslash carries the next byte along with it, so an
    // escaped quote does not end the quoted part.
    if (quoted) {
      fields.back() += c;
      if (c == '\\' && i + 1 < s.size())
        fields.back() += s[++i];
      else if (c == '"')
        quoted = false;
      continue;
    }
    // The opening quote falls through and is kept in the field, so quoted options keep their
    // quotes.
    if (c == '"') quoted = true;
    // Depth is not clamped: after an unmatched ')' it is negative, and no later comma splits.
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == ',' && depth == 0) {
      fields.emplace_back();
      continue;
    }
    fields.back() += c;
  }
  return fields;
}

// Fields joined again with commas.
std::string Joined(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) out += (i ? "," : "") + fields[i];
  return out;
}

std::string LayerName(const std::string& field) { return field.substr(0, field.find('(')); }

// Layers that end a stack: what follows them are their own arguments.
bool EndsStack(const std::string& layer) {
  for (const char* end : {"tcp", "sctp", "udp", "unix", "serialdev", "sdev", "stdio", "pty", "file", "ipmisol"})
    if (layer == end) return true;
  return false;
}

// The field of a tcp or sctp layer's (first) host, or npos; tls tells
// whether an ssl layer stands above it.
size_t HostField(const std::vector<std::string>& fields, bool& tls) {
  // Walks the layers from the top and sets tls for an ssl layer seen before the first ending
  // layer, which decides. For tcp or sctp it gives the field after it, skipping an
  // ipv4/ipv6/ipv6n4 selector, so "ssl,tcp,ipv6,lab1,3002" gives 3 with tls true; any other ending
  // layer gives npos.
  tls = false;
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string layer = LayerName(fields[i]);
    if (layer == "ssl") tls = true;
    if (!EndsStack(layer)) continue;
    if (layer != "tcp" && layer != "sctp") break;
    size_t h = i + 1;
    if (h < fields.size() && (fields[h] == "ipv4" || fields[h] == "ipv6" || fields[h] == "ipv6n4")) ++h;
    // A tcp layer with nothing after it also gives npos.
    return h < fields.size() ? h : std::string::npos;
  }
  return std::string::npos;
}

// A bracketed host ends at the first ']', which must be followed directly by ':'. Otherwise the
// last ':' splits off the port, and a host that still holds ':' is refused. E.g. "[fe80::1]:3001"
// gives host fe80::1 and port 3001.
bool ParseHostPort(const std::string& rest, PortAddress& a, std::string& why) {
  size_t colon;
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
      why = "an IPv6 address is written in brackets and followed by :PORT";
      return false;
    }
    a.Host = rest.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = rest.rfind(':');
    if (colon == std::string::npos) {
      why = "the port number is missing";
      return false;
    }
    a.Host = rest.substr(0, colon);
    if (a.Host.find(':') != std::string::npos) {
      why = "an IPv6 address needs brackets";
      return false;
    }
  }
  a.Port = rest.substr(colon + 1);
  if (a.Host.empty()) {
    why = "the host is missing";
    return false;
  }
  // The host goes into a gensio field unquoted, so characters that would end a field are refused,
  // as are spaces and slashes.
  if (!SafeInGensio(a.Host) || a.Host.find_first_of(" /") != std::string::npos) {
    why = "the host name holds characters no host name has";
    return false;
  }
  // At most five digits are allowed before stol, so the conversion cannot overflow; "0" and
  // "70000" then fail the range check.
  bool digits = !a.Port.empty() && a.Port.size() <= 5;
  for (char c : a.Port) digits = digits && std::isdigit(static_cast<unsigned char>(c));
  if (!digits || std::stol(a.Port) < 1 || std::stol(a.Port) > 65535) {
    why = "the port must be a number from 1 to 65535";
    return false;
  }
  return true;
}

// A value as a gensio option holds it: quoted, with " and \\ escaped.
std::string Quoted(const std::string& v) {
  // E.g. a"b becomes "a\"b", with the quotes around it.
  std::string q = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

// The stack with the TLS files added to its (first) ssl layer's options,
// each where the stack does not give it itself.
std::string WithTlsFiles(const std::string& stack, const TlsFiles& tls) {
  // Only the first field named ssl is changed, because the loop breaks after it. Its options are
  // split with the same splitter, so a quoted path holding commas stays in one option.
  std::vector<std::string> fields = GensioFields(stack);
  for (std::string& field : fields) {
    if (LayerName(field) != "ssl") continue;
    std::vector<std::string> options;
    const size_t open = field.find('(');
    // Options are read only from a field written as ssl(...) with something between the
    // parentheses; "ssl()" counts as having none.
    if (open != std::string::npos && field.size() > open + 2 && field.back() == ')')
      options = GensioFields(field.substr(open + 1, field.size() - open - 2));
    auto given = [&](const std::string& key) {
      return std::any_of(options.begin(), options.end(),
                         [&](const std::string& o) { return o.rfind(key + "=", 0) == 0; });
    };
    // A key the stack already gives, found by "key=" at the start of an option, is left as
    // written, and an empty file adds nothing. With only Ca set to /etc/ca.pem, "ssl" becomes
    // ssl(CA="/etc/ca.pem").
    for (const auto& [key, file] : {std::pair<std::string, const std::string*>{"CA", &tls.Ca},
                                    {"cert", &tls.Cert},
                                    {"key", &tls.Key}})
      if (!file->empty() && !given(key)) options.push_back(key + "=" + Quoted(*file));
    field = options.empty() ? "ssl" : "ssl(" + Joined(options) + ")";
    break;
  }
  return Joined(fields);
}

}  // namespace

std::string PortFailureHeading(const std::string& name, bool closing) {
  PortAddress address;
  std::string error;
  const bool parsed = ParsePortName(name, address, error);
  const char* what = "port";
  if (parsed) {
    switch (address.Kind) {
      case PortKind::Device: what = "serial port"; break;
      case PortKind::Tcp:
      case PortKind::Rfc2217: what = "network port"; break;
      case PortKind::Tls:
      case PortKind::Rfc2217Tls: what = "TLS port"; break;
      case PortKind::Unix: what = "Unix socket"; break;
      case PortKind::Gensio: what = "gensio port"; break;
    }
  }
  const bool reached = parsed && address.Kind != PortKind::Device;  // a peer is connected to, not a device opened
  const char* verb = closing ? "Cannot close the " : reached ? "Cannot connect to the " : "Cannot open the ";
  return verb + std::string(what);
}

// Only a four-character COMn in any case, with n from 1 to 4, is mapped, and the digit is lowered
// by one: "com3" gives /dev/ttyS2. COM5 and every other name pass through.
std::string DevicePath(const std::string& deviceName) {
  if (deviceName.size() == 4) {
    std::string upper;
    for (char c : deviceName) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper.compare(0, 3, "COM") == 0 && upper[3] >= '1' && upper[3] <= '4')
      return std::string("/dev/ttyS") + static_cast<char>(upper[3] - 1);
  }
  return deviceName;
}

bool ParsePortName(const std::string& name, PortAddress& a, std::string& error) {
  // Resetting first keeps fields from an earlier parse out of this one.
  a = PortAddress{};
  struct Scheme {
    const char* prefix;
    PortKind kind;
  };
  static const Scheme kSchemes[] = {{"tcp://", PortKind::Tcp},
                                    {"rfc2217+tls://", PortKind::Rfc2217Tls},
                                    {"rfc2217://", PortKind::Rfc2217},
                                    {"tls://", PortKind::Tls}};
  size_t length = 0;
  for (const Scheme& s : kSchemes) {
    // The first matching scheme is final, so a bad HOST:PORT is reported for that scheme instead
    // of falling through to the device path.
    if (!StartsWithNoCase(name, s.prefix, length)) continue;
    a.Kind = s.kind;
    std::string why;
    if (ParseHostPort(name.substr(length), a, why)) return true;
    std::string scheme = s.prefix;
    scheme.resize(scheme.size() - 3);
    error = name + " is not a network port: " + why + " (expected " + scheme + "://HOST:PORT, e.g. " + scheme +
            "://lab1:3001).";
    return false;
  }
  if (StartsWithNoCase(name, "unix:", length)) {
    a.Kind = PortKind::Unix;
    a.Path = name.substr(length);
    if (a.Path.empty() || !SafeInGensio(a.Path)) {
      error = name + " is not a Unix socket: expected unix:PATH, e.g. unix:/tmp/qemu-serial (without , ( ) or \").";
      return false;
    }
    return true;
  }
  if (StartsWithNoCase(name, "gensio:", length)) {
    a.Kind = PortKind::Gensio;
    a.Path = name.substr(length);
    if (a.Path.empty()) {
      error = name + " names no gensio: expected gensio:STRING, e.g. gensio:telnet(rfc2217),tcp,lab1,3001.";
      return false;
    }
    // TLS in a stack is checked as in tls://: the certificate must be made
    // out for the host the stack reaches.
    const std::vector<std::string> fields = GensioFields(a.Path);
    // HostField also sets GensioTls. A stack without tcp or sctp leaves Host and Port empty, and a
    // host field with nothing after it leaves Port empty.
    const size_t host = HostField(fields, a.GensioTls);
    if (host != std::string::npos) {
      a.Host = fields[host];
      if (host + 1 < fields.size()) a.Port = fields[host + 1];
    }
    if (a.GensioTls && a.Host.empty()) {
      error = name + ": an ssl layer needs a tcp or sctp layer below it with the server's host name, to check the"
                     " certificate against (e.g. gensio:ssl,tcp,lab1,3002).";
      return false;
    }
    return true;
  }
  // Without this check, an unknown scheme would reach the device branch below and be taken as a
  // path.
  if (name.find("://") != std::string::npos) {
    error = name + " is not a port name this program knows: the forms are COMn, a device path, tcp://HOST:PORT,"
                   " rfc2217://HOST:PORT, tls://HOST:PORT, rfc2217+tls://HOST:PORT, unix:PATH and gensio:STRING.";
    return false;
  }
  a.Kind = PortKind::Device;
  // Empty only when the name itself is empty, because DevicePath returns every other name
  // unchanged.
  a.Path = DevicePath(name);
  if (a.Path.empty()) {
    error = "No port given.";
    return false;
  }
  // The path goes unquoted into a serialdev field in GensioString, where these characters would
  // end the field.
  if (!SafeInGensio(a.Path)) {
    error = a.Path + ": a device path with , ( ) or \" cannot be opened; use a link to it without them.";
    return false;
  }
  return true;
}

std::string GensioString(const PortAddress& a, const TlsFiles& tls) {
  const std::string ssl = WithTlsFiles("ssl", tls);
  // Frames are small and answered at once: no Nagle delay on them.
  const std::string tcp = "tcp(nodelay)," + a.Host + "," + a.Port;
  switch (a.Kind) {
    case PortKind::Device:
      // The UUCP lock is taken by the port itself, which names its holder.
      return "serialdev(nouucplock,drain_time=10,char_drain_wait=5)," + a.Path + ",115200N81,local";
    case PortKind::Tcp:
      return tcp;
    case PortKind::Rfc2217:
      return "telnet(rfc2217)," + tcp;
    case PortKind::Tls:
      return ssl + "," + tcp;
    case PortKind::Rfc2217Tls:
      return "telnet(rfc2217)," + ssl + "," + tcp;
    case PortKind::Unix:
      return "unix," + a.Path;
    case PortKind::Gensio:
      return a.GensioTls ? WithTlsFiles(a.Path, tls) : a.Path;
  }
  return a.Path;
}

std::string WithAddresses(const std::string& stack, const std::vector<std::string>& addresses) {
  std::vector<std::string> fields = GensioFields(stack);
  bool tls;
  const size_t host = HostField(fields, tls);
  if (host == std::string::npos || host + 1 >= fields.size() || addresses.empty()) return stack;
  const std::string port = fields[host + 1];
  std::string reach;
  for (size_t i = 0; i < addresses.size(); ++i) reach += (i ? "," : "") + addresses[i] + "," + port;
  fields.erase(fields.begin() + static_cast<std::ptrdiff_t>(host), fields.begin() + static_cast<std::ptrdiff_t>(host) + 2);
  fields.insert(fields.begin() + static_cast<std::ptrdiff_t>(host), reach);
  return Joined(fields);
}

}  // namespace varlo
