#include "NetTransport.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#include <linux/sockios.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace varlo::serial {

namespace {

using Clock = std::chrono::steady_clock;

// The prefix must be given in lower case: only the name's characters are lowered before comparing.
bool StartsWithNoCase(const std::string& s, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// Milliseconds left until deadline, never below 0.
int Left(Clock::time_point deadline) {
  // Example: a deadline 1.5 ms ahead truncates to 1, and one already passed gives 0. So a caller
  // looping on Left reaches 0 and stops rather than polling with a negative (endless) time.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ms <= 0 ? 0 : static_cast<int>(ms);
}

// A one-byte argument for a COM-PORT command.
telnet::Bytes Byte(uint8_t b) { return telnet::Bytes{b}; }

}  // namespace

// Only the scheme is checked here; a malformed rest of the name is refused later by Parse, at
// Open.
bool IsNetworkName(const std::string& name) {
  return StartsWithNoCase(name, "tcp://") || StartsWithNoCase(name, "rfc2217://");
}

bool NetTransport::Parse(const std::string& name, Address& address) {
  std::string rest;
  if (StartsWithNoCase(name, "tcp://")) {
    address.kind = Kind::Raw;
    rest = name.substr(6);
  } else if (StartsWithNoCase(name, "rfc2217://")) {
    address.kind = Kind::Rfc2217;
    rest = name.substr(10);
  } else {
    return false;
  }
  size_t colon;
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return false;
    address.host = rest.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = rest.rfind(':');
    if (colon == std::string::npos) return false;
    address.host = rest.substr(0, colon);
    if (address.host.find(':') != std::string::npos) return false;  // an IPv6 address needs brackets
  }
  address.port = rest.substr(colon + 1);
  // The length limit of five digits keeps stol within range, so it cannot throw for a port made
  // only of digits.
  if (address.host.empty() || address.port.empty() || address.port.size() > 5) return false;
  for (char c : address.port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  const long port = std::stol(address.port);
  return port >= 1 && port <= 65535;
}

// ---------------------------------------------------------------------------
// Opening

OpenStatus NetTransport::Open() {
  // Every failure closes whatever was opened so far, so a failed Open leaves no socket, epoll set
  // or eventfd behind.
  auto fail = [&](OpenFault fault, int error, const std::string& words) {
    Close();
    OpenStatus status;
    status.fault = fault;
    status.error = error;
    status.text = name_ + ": " + words;
    return status;
  };
  Address address;
  if (!Parse(name_, address))
    return fail(OpenFault::BadAddress, EINVAL, "not a network port (expected tcp://HOST:PORT or rfc2217://HOST:PORT)");
  // State from an earlier connection is reset before connecting, so a reopened transport starts
  // with a new codec and empty buffers.
  kind_ = address.kind;
  hungUp_ = false;
  held_ = false;
  serverHeld_ = false;
  codec_ = telnet::Codec{};
  input_.clear();
  pending_.clear();
  readySignalled_ = false;

  OpenStatus status = Connect(address);
  if (status.error != 0) return fail(status.fault, status.error, status.text);

  // The epoll set watches the socket (including the peer's half-close) and the ready eventfd,
  // which UpdateReady keeps readable while input is waiting.
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  ready_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_ < 0 || ready_ < 0) return fail(OpenFault::Other, errno, std::strerror(errno));
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = sock_;
  epoll_event evReady{};
  evReady.events = EPOLLIN;
  evReady.data.fd = ready_;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, sock_, &ev) != 0 || epoll_ctl(epoll_, EPOLL_CTL_ADD, ready_, &evReady) != 0)
    return fail(OpenFault::Other, errno, std::strerror(errno));

  if (Telnet()) {
    status = Negotiate();
    if (status.error != 0) return fail(status.fault, status.error, status.text);
  }
  return OpenStatus{};
}

// A resolution failure is reported as UnknownHost with ENXIO, except EAI_SYSTEM, where errno says
// more.
OpenStatus NetTransport::Connect(const Address& address) {
  OpenStatus status;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int gai = getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found);
  if (gai != 0) {
    status.error = ENXIO;
    status.fault = OpenFault::UnknownHost;
    status.text = "unknown host \"" + address.host + "\" (" + gai_strerror(gai) + ")";
    if (gai == EAI_SYSTEM) {
      status.fault = OpenFault::Other;
      status.error = errno;
      status.text = "cannot look up \"" + address.host + "\": " + std::strerror(errno);
    }
    return status;
  }

  // One deadline covers every address getaddrinfo returned, so trying several addresses never
  // takes longer than timeouts_.connect in all.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeouts_.connect);
  // With ETIMEDOUT as the start value, an empty attempt is reported as a time-out.
  int lastError = ETIMEDOUT;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      lastError = errno;
      continue;
    }
    int err = 0;
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        pollfd pfd{fd, POLLOUT, 0};
        int r;
        // A poll that returns 0 means the deadline passed; otherwise SO_ERROR holds the result of
        // the non-blocking connect.
        do r = poll(&pfd, 1, Left(deadline));
        while (r < 0 && errno == EINTR);
        if (r == 0) {
          err = ETIMEDOUT;
        } else {
          socklen_t len = sizeof err;
          if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        }
      }
    }
    if (err == 0) {
      sock_ = fd;
      break;
    }
    close(fd);
    // A refusal says more than a time-out of another address.
    if (lastError != ECONNREFUSED) lastError = err;
    if (Left(deadline) == 0) break;
  }
  freeaddrinfo(found);
  // The last error picks the fault: ECONNREFUSED gives Refused, ETIMEDOUT gives TimedOut, and the
  // unreachable pair gives Unreachable.
  if (sock_ < 0) {
    status.error = lastError;
    switch (lastError) {
      case ECONNREFUSED:
        status.fault = OpenFault::Refused;
        status.text = "connection refused (nothing listens on port " + address.port + " of " + address.host + ")";
        break;
      case ETIMEDOUT:
        status.fault = OpenFault::TimedOut;
        status.text = "no connection within " + std::to_string(timeouts_.connect) + " ms (timed out)";
        break;
      case ENETUNREACH:
      case EHOSTUNREACH:
        status.fault = OpenFault::Unreachable;
        status.text = lastError == ENETUNREACH ? "network unreachable" : "host unreachable";
        break;
      default:
        status.fault = OpenFault::Other;
        status.text = std::strerror(lastError);
        break;
    }
    return status;
  }

  // Frames are small and answered at once: no waiting to fill a segment.
  // Keep-alive probes notice a server that vanished without closing.
  int on = 1, idle = 10, interval = 5, count = 3;
  // With these values an idle connection is probed after 10 s and then every 5 s, so a silent
  // server is given up after about 10 + 3 × 5 = 25 s. The results are not checked, because the
  // connection works without them.
  setsockopt(sock_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(sock_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(sock_, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(sock_, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(sock_, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  return status;
}

// Binary both ways and the COM-PORT option, then DTR and RTS raised as a tty
// raises them when it is opened.
OpenStatus NetTransport::Negotiate() {
  OpenStatus status;
  telnet::Bytes out;
  {
    std::lock_guard g(rxLock_);
    codec_.Start(out);
  }
  if (int err = SendControl(out)) {
    status.error = err;
    status.fault = OpenFault::Other;
    status.text = std::string("cannot send: ") + std::strerror(err);
    return status;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeouts_.connect);
  for (;;) {
    telnet::Codec::ComPortState state;
    {
      std::lock_guard g(rxLock_);
      // Pump decodes the server's answers (and sends the replies they call for) before the
      // option's state is read. The poll below only waits for more input, so its result is not
      // needed.
      Pump();
      state = codec_.ComPort();
    }
    if (state == telnet::Codec::ComPortState::Accepted) break;
    if (state == telnet::Codec::ComPortState::Refused) {
      status.error = EPROTO;
      status.fault = OpenFault::NoComPortOption;
      status.text = "the server refuses RFC 2217 (telnet COM-PORT option); is its port a telnet(rfc2217) accepter?";
      return status;
    }
    if (hungUp_) {
      status.error = ECONNRESET;
      status.fault = OpenFault::Other;
      status.text = "the server closed the connection";
      return status;
    }
    const int left = Left(deadline);
    if (left == 0) {
      status.error = ETIMEDOUT;
      status.fault = OpenFault::TimedOut;
      status.text = "no RFC 2217 answer within " + std::to_string(timeouts_.connect) + " ms (timed out)";
      return status;
    }
    pollfd pfd{sock_, POLLIN, 0};
    poll(&pfd, 1, left);
  }
  out.clear();
  // DTR and RTS are sent without waiting for answers; a failure here still fails the open.
  telnet::Codec::Command(telnet::kSetControl, Byte(telnet::kControlDtrOn), out);
  telnet::Codec::Command(telnet::kSetControl, Byte(telnet::kControlRtsOn), out);
  if (int err = SendControl(out)) {
    status.error = err;
    status.fault = OpenFault::Other;
    status.text = std::string("cannot send: ") + std::strerror(err);
  }
  return status;
}

void NetTransport::Close() {
  // rxLock_ before txLock_; other paths take one at a time, so this order cannot deadlock against
  // them. sock_ is swapped for -1 atomically, so unlocked checks of sock_ see the port closed.
  std::lock_guard rg(rxLock_);
  std::lock_guard tg(txLock_);
  const int fd = sock_.exchange(-1);
  if (fd >= 0) close(fd);
  if (epoll_ >= 0) close(epoll_);
  if (ready_ >= 0) close(ready_);
  epoll_ = ready_ = -1;
  input_.clear();
  pending_.clear();
  readySignalled_ = false;
}

// ---------------------------------------------------------------------------
// Receiving

void NetTransport::Pump() {
  if (sock_ < 0) return;
  uint8_t buf[4096];
  telnet::Bytes answers;
  // Reading stops once input_ reaches kInputLimit and leaves the rest in the socket, so a reader
  // that falls behind slows the server through TCP.
  while (input_.size() < kInputLimit) {
    const ssize_t n = recv(sock_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      if (Telnet())
        codec_.Decode(buf, static_cast<size_t>(n), input_, answers);
      else
        input_.insert(input_.end(), buf, buf + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The server closed the connection, or it broke.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) hungUp_ = true;
    break;
  }
  serverHeld_ = codec_.Suspended();
  UpdateReady();
  // Replies the codec produced while decoding (telnet negotiation answers) go out after the loop.
  if (!answers.empty()) SendControl(answers);
}

// The eventfd follows input_ as a level: written once when input arrives, read (so its counter
// goes back to 0) once input_ is empty, and untouched between.
void NetTransport::UpdateReady() {
  const bool want = !input_.empty();
  if (want == readySignalled_ || ready_ < 0) return;
  uint64_t v = 1;
  ssize_t r = want ? write(ready_, &v, sizeof v) : read(ready_, &v, sizeof v);
  (void)r;
  readySignalled_ = want;
}

ssize_t NetTransport::ReadSome(void* buffer, size_t count) {
  std::lock_guard g(rxLock_);
  if (sock_ < 0) {
    errno = EBADF;
    return -1;
  }
  // The socket is read only when the buffer cannot fill the request, so a small read from a full
  // buffer costs no system call.
  if (input_.size() < count) Pump();
  if (input_.empty()) {
    // EAGAIN means "nothing yet", and EIO means "nothing, ever", once the connection has ended.
    errno = hungUp_ ? EIO : EAGAIN;
    return -1;
  }
  const size_t n = std::min(count, input_.size());
  std::copy_n(input_.begin(), n, static_cast<uint8_t*>(buffer));
  input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(n));
  UpdateReady();
  return static_cast<ssize_t>(n);
}

int NetTransport::InQueue() {
  std::lock_guard g(rxLock_);
  Pump();
  return static_cast<int>(input_.size());
}

bool NetTransport::HungUp() {
  std::lock_guard g(rxLock_);
  Pump();
  return hungUp_;
}

telnet::Bytes NetTransport::ServerAnswer(uint8_t command) {
  std::lock_guard g(rxLock_);
  Pump();
  return codec_.LastAnswer(command);
}

// ---------------------------------------------------------------------------
// Sending

bool NetTransport::FlushPending(int timeoutMs) {
  // It returns true only if all of pending_ went out. On a time-out the unsent tail stays, in
  // order. Once the connection is gone, everything is dropped. With timeoutMs 0 there is one pass
  // and no wait.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t sent = 0;
  while (sent < pending_.size()) {
    if (sock_ < 0 || hungUp_) {
      pending_.clear();
      return false;
    }
    const ssize_t n = send(sock_, pending_.data() + sent, pending_.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int left = Left(deadline);
      if (left == 0) break;
      pollfd pfd{sock_, POLLOUT, 0};
      poll(&pfd, 1, left);
      continue;
    }
    hungUp_ = true;  // EPIPE, ECONNRESET: the connection is gone
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(std::min(sent, pending_.size())));
  return pending_.empty();
}

// It returns 0 when everything was sent, EIO if the connection ended, and ETIMEDOUT if the server
// did not take the bytes within the answer time.
int NetTransport::SendControl(const telnet::Bytes& bytes) {
  std::lock_guard g(txLock_);
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  if (FlushPending(timeouts_.answer)) return 0;
  return hungUp_ ? EIO : ETIMEDOUT;
}

ssize_t NetTransport::WriteSome(const void* buffer, size_t count) {
  {
    // Notice a closed connection before writing into it.
    std::lock_guard g(rxLock_);
    // rxLock_ is released before txLock_ is taken, so a writer never holds both.
    Pump();
  }
  std::lock_guard g(txLock_);
  if (sock_ < 0) {
    errno = EBADF;
    return -1;
  }
  if (hungUp_) {
    errno = EIO;
    return -1;
  }
  // New data waits while output is held (by the caller or by the server's suspend) and while
  // earlier control bytes or a cut 0xFF half are still unsent, so bytes never go out of order.
  if (held_ || serverHeld_ || !FlushPending(0)) {
    errno = EAGAIN;
    return -1;
  }
  const auto* data = static_cast<const uint8_t*>(buffer);
  const size_t take = std::min(count, kWriteChunk);
  telnet::Bytes encoded;
  if (Telnet())
    telnet::Codec::Encode(data, take, encoded);
  else
    encoded.assign(data, data + take);
  ssize_t n;
  do n = send(sock_, encoded.data(), encoded.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      hungUp_ = true;
      errno = EIO;
    }
    return -1;
  }
  // Data bytes whose encoding went out whole; a doubled 0xFF cut in two
  // counts as written, its second half goes out before anything else.
  size_t done = 0, at = 0;
  const size_t sent = static_cast<size_t>(n);
  // Example: the data "A 0xFF B" encodes to "A 0xFF 0xFF B". If send takes 2 bytes, 'A' counts
  // once (at 1), and the 0xFF needs 2 but only 1 fits, so its second half is queued and done ends
  // at 2. WriteSome reports 2 bytes, and 'B' is sent by the next call.
  while (at < sent) {
    const size_t width = (Telnet() && data[done] == telnet::IAC) ? 2 : 1;
    if (at + width > sent) pending_.push_back(telnet::IAC);
    at += width;
    ++done;
  }
  if (!pending_.empty()) FlushPending(timeouts_.answer);
  return static_cast<ssize_t>(done);
}

// The count is the bytes still in the socket's send queue plus those waiting in pending_; 0 once
// closed.
int NetTransport::OutQueue() {
  std::lock_guard g(txLock_);
  if (sock_ < 0) return 0;
  FlushPending(0);
  int queued = 0;
  if (ioctl(sock_, SIOCOUTQ, &queued) != 0) queued = 0;
  return queued + static_cast<int>(pending_.size());
}

// ---------------------------------------------------------------------------
// Waiting

short NetTransport::Ready(short events) {
  short got = 0;
  {
    // Taken in for a writer too: the input may hold the server's leave to
    // send again, or the end of the connection.
    std::lock_guard g(rxLock_);
    Pump();
    if ((events & POLLIN) && !input_.empty()) got |= POLLIN;
  }
  if (events & POLLOUT) {
    std::lock_guard g(txLock_);
    // POLLOUT is reported only when nothing is pending, output is not held and the socket itself
    // would accept data, the same conditions WriteSome needs.
    if (FlushPending(0) && !held_ && !serverHeld_ && sock_ >= 0) {
      pollfd pfd{sock_, POLLOUT, 0};
      if (poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLOUT)) got |= POLLOUT;
    }
  }
  if (hungUp_) got |= POLLHUP;
  return got;
}

// It returns the events found, 0 on time-out, or -1 with errno. Each loop first asks Ready, which
// also pumps input, then polls the socket.
int NetTransport::Wait(short events, int timeoutMs) {
  if (sock_ < 0) {
    errno = EBADF;
    return -1;
  }
  const bool forever = timeoutMs < 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
  for (;;) {
    if (short got = Ready(events)) return got;
    const int left = forever ? -1 : Left(deadline);
    if (left == 0) return 0;
    bool room;
    {
      std::lock_guard g(rxLock_);
      room = input_.size() < kInputLimit;
    }
    // The socket's input is watched even by a writer: it may carry the
    // server's leave to send again, or the end of the connection.
    const bool held = held_ || serverHeld_;
    pollfd pfd{sock_, static_cast<short>((room ? POLLIN : 0) | ((events & POLLOUT) && !held ? POLLOUT : 0)), 0};
    int slice = left;
    // While output is held or input_ is full the socket may give no event when the state changes,
    // so the poll is cut to 20 ms slices and Ready looks again.
    if (held || !room) slice = (left < 0 || left > 20) ? 20 : left;
    if (poll(&pfd, 1, slice) < 0 && errno != EINTR) return -1;
  }
}

// ---------------------------------------------------------------------------
// Line settings and modem lines

int NetTransport::Ask(const std::vector<std::pair<uint8_t, telnet::Bytes>>& commands) {
  // For each command the wanted answer count is the codec's count so far plus one, plus one more
  // for each earlier command of the same kind in this batch. Example: two kSetControl commands
  // with 4 answers already give targets 5 and 6.
  std::vector<uint32_t> wanted;
  telnet::Bytes out;
  {
    std::lock_guard g(rxLock_);
    for (auto& [command, value] : commands) {
      uint32_t earlier = 0;
      for (size_t i = 0; i < wanted.size(); ++i)
        if (commands[i].first == command) ++earlier;
      wanted.push_back(codec_.Answers(command) + earlier + 1);
      telnet::Codec::Command(command, value, out);
    }
  }
  if (int err = SendControl(out)) return err;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeouts_.answer);
  for (;;) {
    {
      std::lock_guard g(rxLock_);
      Pump();
      bool all = true;
      for (size_t i = 0; i < commands.size(); ++i)
        if (codec_.Answers(commands[i].first) < wanted[i]) all = false;
      if (all) return 0;
      if (hungUp_) return EIO;
    }
    const int left = Left(deadline);
    if (left == 0) return ETIMEDOUT;
    // Another thread may take the answer from the socket: look again soon.
    pollfd pfd{sock_, POLLIN, 0};
    poll(&pfd, 1, std::min(left, 10));
  }
}

// The settings are checked before anything is sent. A raw port accepts them and does nothing. A
// telnet port sends each setting and waits for every answer.
int NetTransport::ApplyLine(const LineSettings& s) {
  if (s.dataBits < 5 || s.dataBits > 8) return EINVAL;
  if (s.baud == 0 || s.parity > 4 || s.stopBits > 2) return EINVAL;
  if (sock_ < 0) return EBADF;
  // A raw TCP port runs with the settings of the server's configuration.
  if (!Telnet()) return 0;
  // The baud goes out as four bytes, most significant first: 115200 (0x0001C200) becomes 00 01 C2
  // 00.
  telnet::Bytes baud = {static_cast<uint8_t>(s.baud >> 24), static_cast<uint8_t>(s.baud >> 16),
                        static_cast<uint8_t>(s.baud >> 8), static_cast<uint8_t>(s.baud)};
  // RFC 2217 numbers parity from 1 (none), so the parity values 0 to 4 here become 1 to 5.
  std::vector<std::pair<uint8_t, telnet::Bytes>> commands = {
      {telnet::kSetBaudRate, baud},
      {telnet::kSetDataSize, Byte(s.dataBits)},
      {telnet::kSetParity, Byte(static_cast<uint8_t>(s.parity + 1))},
      // One and a half stop bits go out as two, as on a Linux tty.
      {telnet::kSetStopSize, Byte(s.stopBits == 0 ? 1 : 2)},
  };
  // Flow::Keep sends no flow command, so the server keeps its current flow control.
  switch (s.flow) {
    case Flow::None: commands.push_back({telnet::kSetControl, Byte(telnet::kControlNoFlow)}); break;
    case Flow::Hardware: commands.push_back({telnet::kSetControl, Byte(telnet::kControlHardwareFlow)}); break;
    case Flow::Software: commands.push_back({telnet::kSetControl, Byte(telnet::kControlXonXoff)}); break;
    case Flow::Keep: break;
  }
  return Ask(commands);
}

// Only DTR and RTS can be set, and only over telnet; the answer is awaited like any other setting.
int NetTransport::SetModemLine(int line, bool on) {
  if (sock_ < 0) return EBADF;
  if (!Telnet() || (line != TIOCM_DTR && line != TIOCM_RTS)) return EOPNOTSUPP;
  uint8_t value;
  if (line == TIOCM_DTR)
    value = on ? telnet::kControlDtrOn : telnet::kControlDtrOff;
  else
    value = on ? telnet::kControlRtsOn : telnet::kControlRtsOff;
  return Ask({{telnet::kSetControl, Byte(value)}});
}

// It maps the last modem state the server reported to TIOCM bits. It gives EOPNOTSUPP while the
// codec holds no modem state.
int NetTransport::ModemLines(int& lines) {
  if (sock_ < 0) return EBADF;
  uint8_t state = 0;
  {
    std::lock_guard g(rxLock_);
    Pump();
    if (!codec_.ModemState(state)) return EOPNOTSUPP;
  }
  lines = 0;
  if (state & telnet::kModemCts) lines |= TIOCM_CTS;
  if (state & telnet::kModemDsr) lines |= TIOCM_DSR;
  if (state & telnet::kModemRing) lines |= TIOCM_RI;
  if (state & telnet::kModemCarrier) lines |= TIOCM_CD;
  return 0;
}

// A telnet port sends the server a break-on or break-off command and waits for the answer. A raw
// port has no way to signal a break.
int NetTransport::SetBreak(bool on) {
  if (sock_ < 0) return EBADF;
  if (!Telnet()) return EOPNOTSUPP;
  return Ask({{telnet::kSetControl, Byte(on ? telnet::kControlBreakOn : telnet::kControlBreakOff)}});
}

// It only sets a local hold: WriteSome then refuses data, and Ready does not report POLLOUT, until
// it is lifted. Nothing is sent to the server.
int NetTransport::SuspendOutput(bool suspend) {
  if (sock_ < 0) return EBADF;
  held_ = suspend;
  return 0;
}

// No error counts are available for a network port, so this always reports none.
bool NetTransport::LineErrors(ErrorCounts&) { return false; }

void NetTransport::Flush(bool input, bool output) {
  if (sock_ < 0 || (!input && !output)) return;
  if (input) {
    std::lock_guard g(rxLock_);
    Pump();
    input_.clear();
    UpdateReady();
  }
  // Bytes already taken by the socket cannot be called back; the server is
  // asked to drop what it still holds.
  if (Telnet()) {
    telnet::Bytes out;
    // The RFC 2217 purge code is 1 for the receive buffer, 2 for transmit and 3 for both. The
    // answer is not awaited.
    telnet::Codec::Command(telnet::kPurgeData, Byte(input && output ? 3 : input ? 1 : 2), out);
    SendControl(out);
  }
}

}  // namespace varlo::serial
