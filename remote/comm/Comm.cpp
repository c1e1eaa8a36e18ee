#include "remote/comm/Comm.h"

#include <fcntl.h>
#include <gensio/gensio.h>
#include <gensio/sergensio.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netdb.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <algorithm>

#include "remote/comm/Openers.h"
#include "remote/comm/UucpLock.h"

namespace varlo {

namespace {

std::string Format(const char* format, int code) {
  char text[160];
  std::snprintf(text, sizeof text, format, code);
  return text;
}

constexpr size_t kInputLimit = 65536;  // beyond it, bytes wait in the transport

}  // namespace

Exception::Exception(const char* format, int code) : std::runtime_error(Format(format, code)), code_(code) {}

// One opening of the port: what libgensio's callbacks reach. The component
// lets go of it (owner cleared) when it closes or abandons the port, so a
// late callback of that opening touches nothing.
struct SerialPort::Conn {
  SerialPort* owner = nullptr;
  gensio* io = nullptr;
  bool closed = false;
};

SerialPort::SerialPort(EventLoop& loop) : loop_(loop) {
  timer_ = gensio_os_funcs_alloc_timer(loop_.Os(), &SerialPort::OpenTimedOut, this);
}

SerialPort::~SerialPort() {
  // Nothing is reported from a component on its way out.
  OnOpened = nullptr;
  OnBytes = nullptr;
  Close();
  CancelLookup();
  loop_.ServePortsUntil([this] {
    for (Conn* c : closing_)
      if (!c->closed) return false;
    return true;
  }, EventLoop::Duration(1000));
  for (Conn* c : closing_) {
    if (!c->closed && c->io) gensio_free(c->io);
    delete c;
  }
  if (timer_) gensio_os_funcs_free_timer(loop_.Os(), timer_);
}

void SerialPort::Fail(PortFault fault, int sysError, const std::string& words) {
  lastError_.Fault = fault;
  lastError_.SysError = sysError;
  lastError_.Text = deviceName_ + ": " + words;
}

void SerialPort::Open() {
  if (state_ != State::Closed) throw Exception(kMsgPortAlreadyAssigned, -1);
  lastError_ = PortError{};
  certError_ = 0;
  certWhy_.clear();
  hungUp_ = false;
  readsHeld_ = false;
  in_.clear();
  inHead_ = 0;
  out_.clear();
  std::string why;
  if (!ParsePortName(deviceName_, address_, why)) {
    lastError_ = PortError{PortFault::BadAddress, 0, why};
    return;
  }
  if (address_.Kind == PortKind::Device && !TakeDevice()) return;
  state_ = State::Opening;
  gensio_time limit{connectTimeout_ / 1000, static_cast<int32_t>((connectTimeout_ % 1000) * 1000000)};
  gensio_os_funcs_start_timer(loop_.Os(), timer_, &limit);
  in6_addr ip{};
  const bool named = !address_.Host.empty() && inet_pton(AF_INET, address_.Host.c_str(), &ip) != 1 &&
                     inet_pton(AF_INET6, address_.Host.c_str(), &ip) != 1;
  if (named) {
    Resolve();
    return;
  }
  StartGensio(GensioString(address_, tls_));
}

// A host name is looked up off the loop, which the resolver may hold for
// seconds: a thread of its own asks, and posts the answer into the loop.
// Closing the port before the answer lets go of it.
struct SerialPort::Lookup {
  std::mutex m;
  bool cancelled = false;  // under m
};

void SerialPort::Resolve() {
  auto lookup = std::make_shared<Lookup>();
  lookup_ = lookup;
  std::thread([this, lookup, host = address_.Host, port = address_.Port, loop = &loop_] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(host.c_str(), port.empty() ? nullptr : port.c_str(), &hints, &list);
    std::vector<std::string> addresses;
    for (addrinfo* a = list; rc == 0 && a; a = a->ai_next) {
      char text[INET6_ADDRSTRLEN] = {};
      if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0 &&
          std::find(addresses.begin(), addresses.end(), text) == addresses.end())
        addresses.emplace_back(text);
    }
    if (list) freeaddrinfo(list);
    const std::string why = rc == 0 ? "" : gai_strerror(rc);
    std::lock_guard g(lookup->m);
    if (lookup->cancelled) return;
    loop->Post([this, lookup, addresses, why] {
      {
        std::lock_guard g2(lookup->m);
        if (lookup->cancelled) return;
      }
      Resolved(addresses, why);
    });
  }).detach();
}

void SerialPort::CancelLookup() {
  if (!lookup_) return;
  std::lock_guard g(lookup_->m);
  lookup_->cancelled = true;
  lookup_.reset();
}

void SerialPort::Resolved(const std::vector<std::string>& addresses, const std::string& why) {
  lookup_.reset();
  if (state_ != State::Opening) return;
  if (addresses.empty()) {
    gensio_os_funcs_stop_timer(loop_.Os(), timer_);
    state_ = State::Closed;
    Fail(PortFault::UnknownHost, 0,
         "unknown host " + address_.Host + " (" + (why.empty() ? "no address" : why) + ").");
    if (OnOpened) OnOpened();
    return;
  }
  // Every address of the name, tried in turn as the name itself would be.
  StartGensio(WithAddresses(GensioString(address_, tls_), addresses));
}

void SerialPort::StartGensio(const std::string& stack) {
  conn_ = new Conn{this, nullptr, false};
  int err = str_to_gensio(stack.c_str(), loop_.Os(), &SerialPort::Event, conn_, &conn_->io);
  if (err == 0) err = gensio_open(conn_->io, &SerialPort::OpenDone, conn_);
  if (err != 0) {
    if (conn_->io) gensio_free(conn_->io);
    delete conn_;
    conn_ = nullptr;
    ReleaseDevice();
    Opened(err);
  }
}

// A device is looked at before libgensio opens it, for the reason a failure
// gets in the system's own terms, and locked as minicom and picocom lock it.
bool SerialPort::TakeDevice() {
  const std::string& path = address_.Path;
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    Fail(PortFault::System, errno, std::strerror(errno));
    return false;
  }
  const bool tty = isatty(fd);
  close(fd);
  if (!tty) {
    Fail(PortFault::System, ENOTTY, std::strerror(ENOTTY));
    return false;
  }
  // A program that has the device open without a lock would take the
  // board's bytes. The far side of a pseudo-terminal commonly keeps the
  // slave open itself, so ptys are left to the flock and TIOCEXCL.
  if (!serial::IsPseudoTerminal(path) && serial::OtherOpener(path)) {
    Fail(PortFault::System, EBUSY, std::strerror(EBUSY));
    return false;
  }
  const int err = serial::TakeUucpLock(path, lockFile_);
  if (err != 0) {
    Fail(PortFault::System, err, std::strerror(err));
    return false;
  }
  return true;
}

// The flock and TIOCEXCL end with the descriptor, which libgensio closes.
void SerialPort::ReleaseDevice() {
  deviceFd_ = -1;
  if (!lockFile_.empty()) serial::ReleaseUucpLock(lockFile_);
  lockFile_.clear();
}

void SerialPort::OpenDone(gensio*, int err, void* user) {
  auto* conn = static_cast<Conn*>(user);
  if (conn->owner) conn->owner->Opened(err);
}

void SerialPort::OpenTimedOut(gensio_timer*, void* user) {
  auto* self = static_cast<SerialPort*>(user);
  if (self->state_ != State::Opening) return;
  self->CancelLookup();
  self->Abandon();
  self->state_ = State::Closed;
  self->Fail(PortFault::TimedOut, ETIMEDOUT,
             "timed out: no answer within " + std::to_string(self->connectTimeout_ / 1000.0).substr(0, 3) + " s.");
  if (self->OnOpened) self->OnOpened();
}

void SerialPort::Opened(int err) {
  gensio_os_funcs_stop_timer(loop_.Os(), timer_);
  const std::string host = address_.Host;
  // A handshake that failed on the certificate reports it in general terms;
  // the verdict says which way it failed.
  if (err != 0 && certError_ != 0) err = certError_;
  const std::string why = certWhy_.empty() ? "" : " (" + certWhy_ + ")";
  switch (err) {
    case 0:
      break;
    case GE_CONNREFUSE:
      Fail(PortFault::Refused, ECONNREFUSED, "connection refused: nothing listens on that port (is the server running?).");
      break;
    case GE_NAME_ERROR:
    case GE_UNKNOWN_NAME_ERROR:
    case GE_NAME_INVALID:
    case GE_NAME_SERVER_FAILURE:
    case GE_NAME_NET_NOT_UP:
      Fail(PortFault::UnknownHost, 0, "unknown host " + host + " (" + gensio_err_to_str(err) + ").");
      break;
    case GE_TIMEDOUT:
      Fail(PortFault::TimedOut, ETIMEDOUT, "timed out: the server did not answer.");
      break;
    case GE_HOSTDOWN:
      Fail(PortFault::Unreachable, EHOSTUNREACH, "host unreachable: no route to " + host + ".");
      break;
    case GE_CERTINVALID:
      if (certWhy_.find("expired") != std::string::npos || certWhy_.find("not yet valid") != std::string::npos) {
        Fail(PortFault::Expired, 0, "certificate expired: the server's certificate is out of its validity period" + why + ".");
        break;
      }
      [[fallthrough]];
    case GE_CERTNOTFOUND:
    case GE_NOCERT:
      Fail(PortFault::NotTrusted, 0,
           "certificate not trusted: the server's certificate does not chain to a trusted CA"
           " (the system's store, or the file given with --ca)" + why + ".");
      break;
    case GE_CERTREVOKED:
      Fail(PortFault::NotTrusted, 0, "certificate not trusted: the server's certificate has been revoked.");
      break;
    case GE_CERTEXPIRED:
      Fail(PortFault::Expired, 0, "certificate expired: the server's certificate is out of its validity period" + why + ".");
      break;
    case GE_KEYINVALID:
    case GE_KEYNOTFOUND:
    case GE_AUTHREJECT:
      Fail(PortFault::TlsFailed, 0,
           std::string("TLS refused: ") + gensio_err_to_str(err) + " (check --cert and --key).");
      break;
    case GE_NOTFOUND:
      Fail(PortFault::Other, ENOENT,
           address_.Kind == PortKind::Unix ? "no such socket." : std::string(gensio_err_to_str(err)) + ".");
      break;
    case GE_PERM:
      Fail(PortFault::Other, EACCES, "permission denied.");
      break;
    default:
      Fail(PortFault::Other, 0, std::string(gensio_err_to_str(err)) + ".");
      break;
  }
  if (err == 0 && address_.Kind == PortKind::Device) {
    char id[32] = {};
    gensiods len = sizeof id - 1;
    if (gensio_control(conn_->io, 0, GENSIO_CONTROL_GET, GENSIO_CONTROL_REMOTE_ID, id, &len) == 0)
      deviceFd_ = std::atoi(id);
    // Like an exclusive open: a second opening, in this program or another,
    // finds the port busy.
    if (deviceFd_ >= 0 && flock(deviceFd_, LOCK_EX | LOCK_NB) != 0) {
      deviceFd_ = -1;
      Fail(PortFault::System, EBUSY, std::strerror(EBUSY));
      err = GE_INUSE;
    } else if (deviceFd_ >= 0) {
      ioctl(deviceFd_, TIOCEXCL);
      // An opened port starts with an empty input queue: bytes kept by a
      // terminal that stayed open on the other side are stale.
      tcflush(deviceFd_, TCIFLUSH);
      // DTR and RTS up, where the device has them (a pseudo-terminal has not).
      int lines = TIOCM_DTR | TIOCM_RTS;
      ioctl(deviceFd_, TIOCMBIS, &lines);
    }
  }
  if (err == 0 && address_.UsesTls()) {
    const std::string mismatch = CheckPeerName();
    if (!mismatch.empty()) {
      Fail(PortFault::NameMismatch, 0, mismatch);
      err = GE_CERTINVALID;
    }
  }
  if (err != 0) {
    if (conn_) Abandon();
    state_ = State::Closed;
    if (OnOpened) OnOpened();
    return;
  }
  state_ = State::Open;
  if (sergensio* sio = gensio_to_sergensio(conn_->io)) {
    // RFC 2217: the server's port gets our line. Its answers are not waited for.
    sergensio_baud(sio, 115200, nullptr, nullptr);
    sergensio_datasize(sio, 8, nullptr, nullptr);
    sergensio_parity(sio, SERGENSIO_PARITY_NONE, nullptr, nullptr);
    sergensio_stopbits(sio, 1, nullptr, nullptr);
    sergensio_flowcontrol(sio, SERGENSIO_FLOWCONTROL_NONE, nullptr, nullptr);
    if (address_.Kind != PortKind::Device) {
      sergensio_dtr(sio, SERGENSIO_DTR_ON, nullptr, nullptr);
      sergensio_rts(sio, SERGENSIO_RTS_ON, nullptr, nullptr);
    }
  }
  gensio_set_read_callback_enable(conn_->io, true);
  if (OnOpened) OnOpened();
}

// libgensio's TLS layer verifies the chain (and the dates) but not whose
// certificate it is: the name the user gave must be one the certificate is for.
std::string SerialPort::CheckPeerName() {
  std::string pem(16384, '\0');
  int err = GE_NOTSUP;
  for (int depth = 0; depth < 4 && err != 0; ++depth) {
    gensiods len = pem.size();
    err = gensio_control(conn_->io, depth, GENSIO_CONTROL_GET, GENSIO_CONTROL_CERT, pem.data(), &len);
    if (err == 0) pem.resize(std::min<size_t>(len, pem.size()));
  }
  if (err != 0) return "name does not match: the server's certificate could not be read.";
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (!cert) return "name does not match: the server's certificate could not be read.";
  const std::string& host = address_.Host;
  in6_addr ip{};
  const bool literal = inet_pton(AF_INET, host.c_str(), &ip) == 1 || inet_pton(AF_INET6, host.c_str(), &ip) == 1;
  const bool match = literal ? X509_check_ip_asc(cert, host.c_str(), 0) == 1
                             : X509_check_host(cert, host.c_str(), host.size(), 0, nullptr) == 1;
  X509_free(cert);
  if (match) return "";
  return "name does not match: the server's certificate is not for " + host + ".";
}

// Lets go of an opening that has not finished, or of an open port at once:
// libgensio closes it in the background and frees it when closed.
void SerialPort::Abandon() {
  if (!conn_) return;
  Conn* conn = conn_;
  conn_ = nullptr;
  conn->owner = nullptr;
  closing_.push_back(conn);
  if (gensio_close(conn->io, &SerialPort::CloseDone, conn) != 0) {
    gensio_free(conn->io);
    conn->io = nullptr;
    conn->closed = true;
  }
  ReleaseDevice();
  state_ = State::Closed;
}

void SerialPort::CloseDone(gensio* io, void* user) {
  auto* conn = static_cast<Conn*>(user);
  gensio_free(io);
  conn->io = nullptr;
  conn->closed = true;
}

void SerialPort::Close() {
  if (state_ == State::Closed) return;
  gensio_os_funcs_stop_timer(loop_.Os(), timer_);
  if (state_ == State::Opening) {
    CancelLookup();
    Abandon();
    state_ = State::Closed;
    lastError_ = PortError{PortFault::Cancelled, 0, deviceName_ + ": closed before it was open."};
    if (OnOpened) OnOpened();
    return;
  }
  Conn* conn = conn_;
  Abandon();
  // A device is opened again by the same name: its close must be over.
  loop_.ServePortsUntil([conn] { return conn->closed; }, EventLoop::Duration(1000));
  in_.clear();
  inHead_ = 0;
  out_.clear();
}

int SerialPort::Event(gensio*, void* user, int event, int err, unsigned char* buf, gensiods* len, const char* const* aux) {
  auto* conn = static_cast<Conn*>(user);
  SerialPort* self = conn->owner;
  if (!self) {
    if (len) *len = 0;
    return event == GENSIO_EVENT_READ || event == GENSIO_EVENT_WRITE_READY ? 0 : GE_NOTSUP;
  }
  switch (event) {
    case GENSIO_EVENT_READ:
      if (err != 0) {
        // The line is gone: the device hung up or the server closed.
        self->hungUp_ = true;
        gensio_set_read_callback_enable(conn->io, false);
        gensio_set_write_callback_enable(conn->io, false);
        return 0;
      }
      self->Received(buf, len);
      return 0;
    case GENSIO_EVENT_WRITE_READY:
      self->Flush();
      return 0;
    case GENSIO_EVENT_POSTCERT_VERIFY:
      // The verdict is kept for the open's error; the TLS layer acts on it.
      self->certError_ = err;
      self->certWhy_ = aux && aux[0] ? aux[0] : "";
      return GE_NOTSUP;
    default:
      return GE_NOTSUP;
  }
}

void SerialPort::Received(const unsigned char* buf, gensiods* len) {
  const size_t waiting = in_.size() - inHead_;
  size_t take = *len;
  if (waiting + take > kInputLimit) {
    take = kInputLimit - waiting;
    readsHeld_ = true;
    gensio_set_read_callback_enable(conn_->io, false);
  }
  if (inHead_ > 0 && inHead_ == in_.size()) {
    in_.clear();
    inHead_ = 0;
  }
  in_.insert(in_.end(), buf, buf + take);
  *len = take;
  if (take > 0 && OnBytes) OnBytes(this, static_cast<uint32_t>(in_.size() - inHead_));
}

int32_t SerialPort::ReadWaiting(void* buffer, uint32_t count) {
  if (state_ != State::Open) return -1;
  const size_t n = std::min<size_t>(count, in_.size() - inHead_);
  if (n > 0) std::memcpy(buffer, in_.data() + inHead_, n);
  inHead_ += n;
  if (inHead_ == in_.size()) {
    in_.clear();
    inHead_ = 0;
    if (readsHeld_ && !hungUp_) {
      readsHeld_ = false;
      gensio_set_read_callback_enable(conn_->io, true);
    }
  }
  return static_cast<int32_t>(n);
}

int32_t SerialPort::Write(const void* buffer, uint32_t count) {
  if (state_ != State::Open) return -1;
  if (hungUp_) return 0;
  auto* p = static_cast<const uint8_t*>(buffer);
  out_.insert(out_.end(), p, p + count);
  Flush();
  return static_cast<int32_t>(count);
}

void SerialPort::Flush() {
  if (!conn_ || hungUp_) return;
  while (!out_.empty()) {
    gensiods n = 0;
    if (gensio_write(conn_->io, &n, out_.data(), out_.size(), nullptr) != 0) {
      hungUp_ = true;
      out_.clear();
      break;
    }
    if (n == 0) break;
    out_.erase(out_.begin(), out_.begin() + static_cast<long>(n));
  }
  gensio_set_write_callback_enable(conn_->io, !out_.empty() && !hungUp_);
}

int32_t SerialPort::BytesWaiting() const {
  if (state_ != State::Open) return -1;
  return static_cast<int32_t>(in_.size() - inHead_);
}

int32_t SerialPort::BytesUnsent() const {
  if (state_ != State::Open) return -1;
  return static_cast<int32_t>(out_.size());
}

void SerialPort::SetDTRState(bool state) {
  if (state_ != State::Open) throw Exception(kMsgPortNotOpen, -1);
  if (deviceFd_ >= 0) {
    int line = TIOCM_DTR;
    ioctl(deviceFd_, state ? TIOCMBIS : TIOCMBIC, &line);
  } else if (sergensio* sio = gensio_to_sergensio(conn_->io)) {
    sergensio_dtr(sio, state ? SERGENSIO_DTR_ON : SERGENSIO_DTR_OFF, nullptr, nullptr);
  }
}

bool SerialPort::CanSendBreak() const {
  if (state_ != State::Open) return false;
  return deviceFd_ >= 0 || gensio_to_sergensio(conn_->io) != nullptr;
}

bool SerialPort::SendBreak() {
  if (state_ != State::Open || hungUp_) return false;
  if (deviceFd_ >= 0) return tcsendbreak(deviceFd_, 0) == 0;
  if (sergensio* sio = gensio_to_sergensio(conn_->io)) return sergensio_send_break(sio) == 0;
  return false;
}

void SerialPort::SetRTSState(bool state) {
  if (state_ != State::Open) throw Exception(kMsgPortNotOpen, -1);
  if (deviceFd_ >= 0) {
    int line = TIOCM_RTS;
    ioctl(deviceFd_, state ? TIOCMBIS : TIOCMBIC, &line);
  } else if (sergensio* sio = gensio_to_sergensio(conn_->io)) {
    sergensio_rts(sio, state ? SERGENSIO_RTS_ON : SERGENSIO_RTS_OFF, nullptr, nullptr);
  }
}

}  // namespace varlo
