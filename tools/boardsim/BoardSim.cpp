/*
 * Plays the board end of a framed serial protocol against a host and checks every answer. Each
 * frame starts with kSync, then a little-endian 16-bit length, a checksum byte that makes the
 * whole frame sum to zero, and a payload: a service or reply code with registers, or 512 data
 * bytes. BoardLine owns the descriptor (a pseudo-terminal master or a serial device), counts bytes
 * both ways, can inject per-byte noise and records host turnaround times. Board runs exchanges
 * over a BoardLine: a request waits for ACK or NAK with up to three tries, a received frame is
 * answered with ACK or NAK, and the service calls chain these steps. Protocol deviations are
 * collected in a Result through Mismatch, while failing system calls throw SysError.
 */
#include "tools/boardsim/BoardSim.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace boardsim {

namespace {

using Clock = std::chrono::steady_clock;

// How long ExpectSilence waits: the host must send nothing for this many milliseconds.
constexpr int kQuietMs = 100;

// Low byte first, e.g. Put16(b, 1, 0x1234) stores 0x34 at b[1] and 0x12 at b[2].
void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v & 0xFF);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// Reads back what Put16 stores: b[at] is the low byte, b[at + 1] the high byte.
uint16_t Get16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

// Only the low byte is printed, so Hex2(0x1AB) gives "AB".
std::string Hex2(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02X", v & 0xFF);
  return buf;
}

std::string Hex4(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", v & 0xFFFF);
  return buf;
}

// The checksum slot is cleared first so its old value does not enter the sum; the new value then
// brings the frame's byte sum to 0 modulo 256.
void Seal(Bytes& frame) {
  frame[3] = 0;
  frame[3] = Checksum(frame);
}

// Reads errno when called, so it must be built right after the failing call, before anything else
// can change errno.
std::runtime_error SysError(const std::string& what) { return std::runtime_error(what + ": " + std::strerror(errno)); }

// VMIN and VTIME of 0 make read return at once with whatever is waiting, possibly nothing; CLOCAL
// ignores modem control lines. A speed of 0 keeps the current rate, which is how the
// pseudo-terminal ends are set up.
void MakeRaw(int fd, speed_t speed) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) throw SysError("tcgetattr");
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (speed != 0) {
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
  }
  if (tcsetattr(fd, TCSANOW, &t) != 0) throw SysError("tcsetattr");
}

// Only these six rates map to termios constants; any other baud throws before the device is
// configured.
speed_t SpeedOf(uint32_t baud) {
  switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: throw std::runtime_error("unsupported rate " + std::to_string(baud));
  }
}

}  // namespace

// Two's complement of the byte sum. Bytes 0x10 and 0x20 sum to 0x30, giving 0xD0; a sealed frame
// already sums to 0 mod 256, so its checksum comes out 0, which is how received frames are
// verified.
uint8_t Checksum(const uint8_t* bytes, size_t count) {
  unsigned sum = 0;
  for (size_t i = 0; i < count; ++i) sum += bytes[i];
  return static_cast<uint8_t>((256u - (sum & 0xFFu)) & 0xFFu);
}

// The length field is a parameter so a request can carry a deliberately wrong length; the frame
// itself is always kRequestSize bytes.
Bytes RequestBytes(uint8_t service, uint16_t ax, uint16_t bx, uint16_t cx, uint16_t dx, uint16_t lengthField) {
  Bytes f(kRequestSize, 0);
  f[0] = kSync;
  Put16(f, 1, lengthField);
  f[4] = service;
  Put16(f, 5, ax);
  Put16(f, 7, bx);
  Put16(f, 9, cx);
  Put16(f, 11, dx);
  Seal(f);
  return f;
}

// Unlike requests, the length field of a reply always states kReplySize; Flags sit at offsets 13
// and 14.
Bytes ReplyBytes(uint8_t code, uint16_t ax, uint16_t bx, uint16_t cx, uint16_t dx, uint16_t flags) {
  Bytes f(kReplySize, 0);
  f[0] = kSync;
  Put16(f, 1, kReplySize);
  f[4] = code;
  Put16(f, 5, ax);
  Put16(f, 7, bx);
  Put16(f, 9, cx);
  Put16(f, 11, dx);
  Put16(f, 13, flags);
  Seal(f);
  return f;
}

// data512 must point at 512 readable bytes; they go right after the four header bytes.
Bytes BlockBytes(const uint8_t* data512) {
  Bytes f(kBlockSize, 0);
  f[0] = kSync;
  Put16(f, 1, kBlockSize);
  std::memcpy(f.data() + 4, data512, 512);
  Seal(f);
  return f;
}

// A frame shorter than kReplySize gives a default Reply; the checksum test covers only the first
// kReplySize bytes.
Reply DecodeReply(const Bytes& f) {
  Reply r;
  if (f.size() < kReplySize) return r;
  r.length = Get16(f, 1);
  r.code = f[4];
  r.ax = Get16(f, 5);
  r.bx = Get16(f, 7);
  r.cx = Get16(f, 9);
  r.dx = Get16(f, 11);
  r.flags = Get16(f, 13);
  r.checksumOk = Checksum(f.data(), kReplySize) == 0;
  return r;
}

std::string Describe(const Reply& r) {
  return "code=" + Hex2(r.code) + " AX=" + Hex4(r.ax) + " BX=" + Hex4(r.bx) + " CX=" + Hex4(r.cx) +
         " DX=" + Hex4(r.dx) + " Flags=" + Hex4(r.flags);
}

std::string Hex(const Bytes& b) {
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += Hex2(b[i]);
  }
  return s;
}

// ---------------------------------------------------------------------------
// BoardLine

BoardLine BoardLine::CreatePty() {
  // Opens the master end, then holds its own descriptor on the slave (slaveKeep_) and puts both
  // ends in raw mode, so bytes pass unchanged. The master is made non-blocking, which ReadByte and
  // Write rely on to see EAGAIN instead of waiting.
  BoardLine line;
  line.fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (line.fd_ < 0) throw SysError("posix_openpt");
  if (grantpt(line.fd_) != 0 || unlockpt(line.fd_) != 0) throw SysError("grantpt/unlockpt");
  char name[128];
  if (ptsname_r(line.fd_, name, sizeof name) != 0) throw SysError("ptsname");
  line.slavePath_ = name;
  line.slaveKeep_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (line.slaveKeep_ < 0) throw SysError(std::string("open ") + name);
  MakeRaw(line.slaveKeep_, 0);
  MakeRaw(line.fd_, 0);
  fcntl(line.fd_, F_SETFL, fcntl(line.fd_, F_GETFL) | O_NONBLOCK);
  return line;
}

// O_NONBLOCK is given at open so open does not wait on modem lines; a device line has no
// slaveKeep_, and SlavePath reports the device path itself.
BoardLine BoardLine::OpenDevice(const std::string& path, uint32_t baud) {
  BoardLine line;
  line.fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (line.fd_ < 0) throw SysError("open " + path);
  MakeRaw(line.fd_, SpeedOf(baud));
  line.slavePath_ = path;
  return line;
}

// Moves by assignment; the source keeps both descriptors at -1 afterwards, so only one object ever
// closes them.
BoardLine::BoardLine(BoardLine&& o) noexcept { *this = std::move(o); }

// This object's own descriptors are closed before the other's are taken; turnarounds_ is a
// pointer, so both objects keep referring to the same list.
BoardLine& BoardLine::operator=(BoardLine&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    if (slaveKeep_ >= 0) ::close(slaveKeep_);
    fd_ = o.fd_;
    slaveKeep_ = o.slaveKeep_;
    slavePath_ = std::move(o.slavePath_);
    sent_ = o.sent_;
    received_ = o.received_;
    turnarounds_ = o.turnarounds_;
    awaitingAnswer_ = o.awaitingAnswer_;
    lastSent_ = o.lastSent_;
    noise_ = o.noise_;
    noiseCounts_ = o.noiseCounts_;
    noiseRandom_ = o.noiseRandom_;
    o.fd_ = -1;
    o.slaveKeep_ = -1;
  }
  return *this;
}

BoardLine::~BoardLine() {
  if (fd_ >= 0) ::close(fd_);
  if (slaveKeep_ >= 0) ::close(slaveKeep_);
}

// Reseeding here makes the same seed produce the same sequence of faults.
void BoardLine::SetNoise(const LineNoise& noise) {
  noise_ = noise;
  noiseRandom_.seed(noise.seed);
}

// direction 0 is outbound and 1 inbound, and it indexes the counters. One draw decides whether the
// byte is hit with probability rate; a second picks corrupt, drop or delay. The XOR mask is 1 to
// 255, never 0, so a corrupted byte always changes.
BoardLine::ByteFault BoardLine::Roll(int direction, uint8_t& b) {
  if (noise_.rate <= 0) return ByteFault::None;
  if (std::uniform_real_distribution<double>(0, 1)(noiseRandom_) >= noise_.rate) return ByteFault::None;
  switch (noiseRandom_() % 3) {
    case 0:
      b = static_cast<uint8_t>(b ^ (1 + noiseRandom_() % 255));
      ++noiseCounts_.corrupted[direction];
      return ByteFault::Corrupt;
    case 1:
      ++noiseCounts_.dropped[direction];
      return ByteFault::Drop;
    default:
      ++noiseCounts_.delayed[direction];
      return ByteFault::Delay;
  }
}

// Sleeps 1 to maxDelayMs milliseconds; std::max keeps the modulus at least 1, so a maxDelayMs of 0
// or less gives a 1 ms delay.
void BoardLine::HoldBack() {
  std::this_thread::sleep_for(
      std::chrono::milliseconds(1 + static_cast<int>(noiseRandom_() % std::max(1, noise_.maxDelayMs))));
}

// True keeps the byte, possibly corrupted; false means the caller must discard it. A delayed byte
// is held back before it is handed over.
bool BoardLine::Inbound(uint8_t& b) {
  const ByteFault f = Roll(1, b);
  if (f == ByteFault::Delay) HoldBack();
  return f != ByteFault::Drop;
}

void BoardLine::Send(const Bytes& bytes) {
  // Without noise the whole buffer goes out in one Write.
  if (noise_.rate <= 0) return Write(bytes);
  // The bytes before a delayed one go out first; a dropped byte never does.
  Bytes out;
  out.reserve(bytes.size());
  for (uint8_t b : bytes) {
    switch (Roll(0, b)) {
      case ByteFault::Drop:
        continue;
      case ByteFault::Delay:
        Write(out);
        out.clear();
        HoldBack();
        break;
      default:
        break;
    }
    out.push_back(b);
  }
  // Sends the last batch; Write returns at once if it is empty, e.g. when every byte was dropped.
  Write(out);
}

// Loops over partial writes and retries EINTR. On EAGAIN it waits up to 50 ms for POLLOUT and
// tries again until 5 s have passed; after that, or on any other error, it throws. A finished
// write starts a turnaround measurement for the next byte that arrives.
void BoardLine::Write(const Bytes& bytes) {
  if (bytes.empty()) return;
  size_t done = 0;
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && Clock::now() < deadline) {
      pollfd p{fd_, POLLOUT, 0};
      poll(&p, 1, 50);
      continue;
    }
    throw SysError("write to the host");
  }
  sent_ += bytes.size();
  awaitingAnswer_ = true;
  lastSent_ = Clock::now();
}

// Returns one byte, or nullopt once timeoutMs passes with nothing kept. A dropped inbound byte
// still counts in received_, and the wait goes on against the same deadline. With timeoutMs 0
// there is exactly one read attempt. Only the first byte after a write records a turnaround, in
// microseconds, and only if a list is attached.
std::optional<uint8_t> BoardLine::ReadByte(int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    uint8_t b;
    ssize_t n = ::read(fd_, &b, 1);
    if (n == 1 && !Inbound(b)) {
      ++received_;
      continue;
    }
    if (n == 1) {
      ++received_;
      if (awaitingAnswer_ && turnarounds_)
        turnarounds_->push_back(std::chrono::duration<double, std::micro>(Clock::now() - lastSent_).count());
      awaitingAnswer_ = false;
      return b;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r > 0 && !(p.revents & POLLIN)) {
      // Hang-up or error: the other end is gone for now; do not spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 10)));
    }
  }
}

// The first byte and every later stall go through ReadByte, so each wait gets the full timeoutMs.
// Whatever is already buffered is then taken in bulk. The result is short when a wait times out,
// and received_ also counts bytes dropped by noise.
Bytes BoardLine::ReadBytes(size_t n, int timeoutMs) {
  Bytes out;
  out.reserve(n);
  while (out.size() < n) {
    // Whatever has arrived is taken in one read; the wait for more (and the
    // turnaround record) is ReadByte's.
    if (!out.empty()) {
      uint8_t buf[1024];
      const ssize_t got = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
      if (got > 0) {
        received_ += static_cast<uint64_t>(got);
        for (ssize_t i = 0; i < got; ++i)
          if (Inbound(buf[i])) out.push_back(buf[i]);
        continue;
      }
    }
    auto b = ReadByte(timeoutMs);
    if (!b) break;
    out.push_back(*b);
  }
  return out;
}

// Stops only after quietMs with nothing arriving, so steady traffic keeps it reading.
Bytes BoardLine::Drain(int quietMs) {
  Bytes out;
  while (auto b = ReadByte(quietMs)) out.push_back(*b);
  return out;
}

// ---------------------------------------------------------------------------
// Board

bool Board::SendRequest(Result& r, uint8_t service, uint16_t ax, uint16_t bx, uint16_t cx, uint16_t dx,
                        const Fault& f, uint16_t lengthField) {
  // The request is built once; each try copies it so a corruption never carries over to the next
  // try.
  const Bytes request = RequestBytes(service, ax, bx, cx, dx, lengthField);
  if (f.garbageBefore > 0) {
    Bytes garbage;
    // Bytes 0x13, 0x1A, 0x21 and so on; any value equal to kSync becomes 0 so the garbage cannot
    // look like the start of a frame.
    for (size_t i = 0; i < f.garbageBefore; ++i) garbage.push_back(static_cast<uint8_t>(0x13 + i * 7) == kSync ? 0 : static_cast<uint8_t>(0x13 + i * 7));
    line_.Send(garbage);
  }
  // Up to three tries. With corruptTries 2, tries 0 and 1 carry a flipped checksum and must be
  // NAKed, and try 2 must be ACKed; with corruptTries 3 all three are NAKed and the loop falls
  // through.
  for (int attempt = 0; attempt < 3; ++attempt) {
    Bytes out = request;
    const bool corrupt = attempt < f.corruptTries;
    if (corrupt) out[3] = static_cast<uint8_t>(out[3] ^ 0x5A);
    // Cuts dropBytes off the end on the first try only and returns without waiting; dropping the
    // whole frame or more sends nothing.
    if (attempt == 0 && f.dropBytes > 0) {
      out.resize(out.size() > static_cast<size_t>(f.dropBytes) ? out.size() - f.dropBytes : 0);
      line_.Send(out);
      return false;  // the board goes quiet; the host is left waiting for the rest
    }
    line_.Send(out);
    auto answer = line_.ReadByte(timeout_);
    if (!answer) {
      r.Mismatch("request " + Hex2(service) + ": no answer from the host");
      return false;
    }
    // ACKs and NAKs are counted before the answer is judged, so callers can compare counts, as
    // DiskWrite does.
    if (*answer == kAck) ++r.acks;
    if (*answer == kNak) ++r.naks;
    if (corrupt) {
      if (*answer != kNak) {
        r.Mismatch("request " + Hex2(service) + " with a bad checksum: expected NAK AA, host sent " + Hex2(*answer));
        return false;
      }
      continue;
    }
    if (*answer != kAck) {
      r.Mismatch("request " + Hex2(service) + ": expected ACK 55, host sent " + Hex2(*answer));
      return false;
    }
    return true;
  }
  // Three bad tries: the host drops the request and sends nothing more for it.
  ExpectSilence(r, kQuietMs);
  return false;
}

// Takes up to three copies of a frame of the given size. Each stray byte before kSync is reported
// and skipped. A short frame gives nullopt. A wrong length or checksum is reported but the frame
// is still used. Every repeat must match the previous copy byte for byte. Each reply copy is
// decoded into r.replies, so a reply NAKed once appears there twice. With nakReplies 1, copy 0 is
// NAKed and copy 1 ACKed; with nakReplies 3, all three are NAKed and the last copy is returned.
std::optional<Bytes> Board::ReceiveFrame(Result& r, size_t size, const Fault& f, const char* what) {
  std::optional<Bytes> previous;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto first = line_.ReadByte(timeout_);
    while (first && *first != kSync) {
      r.Mismatch(std::string(what) + ": unexpected byte " + Hex2(*first) + " before the frame");
      first = line_.ReadByte(timeout_);
    }
    if (!first) {
      // After a NAK the host has tries left: it must send the frame again.
      r.Mismatch(std::string(what) + (previous ? ": not sent again after NAK" : ": nothing from the host"));
      return previous;
    }
    Bytes frame{*first};
    Bytes rest = line_.ReadBytes(size - 1, timeout_);
    frame.insert(frame.end(), rest.begin(), rest.end());
    if (frame.size() != size) {
      r.Mismatch(std::string(what) + ": short frame, " + std::to_string(frame.size()) + " of " +
                 std::to_string(size) + " bytes");
      return std::nullopt;
    }
    if (Get16(frame, 1) != size)
      r.Mismatch(std::string(what) + ": Length field " + std::to_string(Get16(frame, 1)) + ", expected " +
                 std::to_string(size));
    if (Checksum(frame) != 0) r.Mismatch(std::string(what) + ": bad checksum in " + Hex(Bytes(frame.begin(), frame.begin() + 4)));
    if (previous && *previous != frame) r.Mismatch(std::string(what) + ": repeated with different bytes");
    previous = frame;
    if (size == kReplySize) r.replies.push_back(DecodeReply(frame));
    if (attempt == 0 && f.silentInsteadOfAck) {
      // Unanswered, the host abandons the exchange: nothing more may come.
      ExpectSilence(r, kQuietMs);
      r.abandoned = true;
      return previous;
    }
    if (attempt < f.nakReplies) {
      line_.SendByte(kNak);
      continue;
    }
    line_.SendByte(kAck);
    return previous;
  }
  return previous;
}

// The frame is decoded again here as well as in ReceiveFrame, which already added it to r.replies.
std::optional<Reply> Board::ReceiveReply(Result& r, const Fault& f) {
  auto frame = ReceiveFrame(r, kReplySize, f, "reply");
  if (!frame) return std::nullopt;
  return DecodeReply(*frame);
}

// The payload is everything after the four header bytes.
std::optional<Bytes> Board::ReceiveBlock(Result& r, const Fault& f) {
  auto frame = ReceiveFrame(r, kBlockSize, f, "data block");
  if (!frame) return std::nullopt;
  return Bytes(frame->begin() + 4, frame->end());
}

// Follows the same try scheme as SendRequest, with two differences. stallAfter (0 or more) cuts
// the first try to that many bytes. After three NAKs it returns false without waiting for silence;
// DiskWrite tells that case apart by the NAK count.
bool Board::SendBlock(Result& r, const uint8_t* data512, const Fault& f) {
  const Bytes block = BlockBytes(data512);
  for (int attempt = 0; attempt < 3; ++attempt) {
    Bytes out = block;
    const bool corrupt = attempt < f.corruptTries;
    if (corrupt) out[3] = static_cast<uint8_t>(out[3] ^ 0x5A);
    if (attempt == 0 && f.stallAfter >= 0) {
      out.resize(std::min(out.size(), static_cast<size_t>(f.stallAfter)));
      line_.Send(out);
      return false;  // the board stalls in the middle of the block
    }
    line_.Send(out);
    auto answer = line_.ReadByte(timeout_);
    if (!answer) {
      r.Mismatch("data block: no answer from the host");
      return false;
    }
    if (*answer == kAck) ++r.acks;
    if (*answer == kNak) ++r.naks;
    if (corrupt) {
      if (*answer != kNak) r.Mismatch("data block with a bad checksum: expected NAK AA, host sent " + Hex2(*answer));
      if (*answer == kNak) continue;
      return false;
    }
    if (*answer != kAck) {
      r.Mismatch("data block: expected ACK 55, host sent " + Hex2(*answer));
      return false;
    }
    return true;
  }
  return false;
}

// Whatever arrives before a quiet spell of ms milliseconds counts as one mismatch, listed in hex.
void Board::ExpectSilence(Result& r, int ms) {
  Bytes extra = line_.Drain(ms);
  if (!extra.empty()) r.Mismatch("unexpected bytes from the host: " + Hex(extra));
}

namespace {

// Reports a mismatch unless BX, CX and DX in the reply equal the given values; AX and Flags are
// not checked.
void CheckEcho(Result& r, const Reply& reply, uint16_t bx, uint16_t cx, uint16_t dx, const char* what) {
  if (reply.bx != bx || reply.cx != cx || reply.dx != dx)
    r.Mismatch(std::string(what) + " reply does not echo BX CX DX: " + Describe(reply));
}

}  // namespace

// Service 0x0B with CX 0. The reply must echo AX, BX and DX with Flags 0, and CX may set only the
// low three bits.
Result Board::Hello(uint16_t ax, uint16_t bx, uint16_t dx, const Fault& f) {
  Result r;
  if (!SendRequest(r, 0x0B, ax, bx, 0, dx, f)) return r;
  auto reply = ReceiveReply(r, f);
  if (!reply) return r;
  if (reply->ax != ax || reply->bx != bx || reply->dx != dx || reply->flags != 0)
    r.Mismatch("hello reply: expected AX BX DX echoed and Flags 0, got " + Describe(*reply));
  if (reply->cx & ~0x0007u) r.Mismatch("hello reply: feature bits outside 0x0007: " + Describe(*reply));
  return r;
}

// Each try first discards 10 ms of leftovers and sends an all-zero hello, then waits retryMs for
// ACK; a NAK, another byte or silence means another try. With retryMs 1000 and totalMs 2000 there
// are two tries, starting at about 0 and 1010 ms. After an ACK the reply is checked only for Flags
// and CX bits, and a missing reply leaves a mismatch.
Result Board::HelloUntilAnswered(int retryMs, int totalMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(totalMs);
  while (Clock::now() < deadline) {
    line_.Drain(10);
    line_.Send(RequestBytes(0x0B, 0, 0, 0, 0));
    auto answer = line_.ReadByte(retryMs);
    if (answer && *answer == kAck) {
      Result r;
      r.acks = 1;
      auto reply = ReceiveReply(r);
      if (reply && (reply->flags != 0 || reply->cx & ~0x0007u))
        r.Mismatch("hello reply: " + Describe(*reply));
      return r;
    }
  }
  Result r;
  r.Mismatch("hello: the host never answered");
  return r;
}

// Video calls are answered by ACK alone, so only silence is checked afterwards.
Result Board::Video(uint16_t ax, uint16_t bx, uint16_t cx, uint16_t dx, const Fault& f) {
  Result r;
  if (!SendRequest(r, 0x10, ax, bx, cx, dx, f)) return r;
  ExpectSilence(r, kQuietMs);  // the video service sends nothing after the ACK
  return r;
}

// Each character is its own teletype request: AH 0Eh, AL the character, BX 0007h. It stops at the
// first failed request, and silence is checked once after all of them; an empty string only checks
// silence.
Result Board::Print(const std::string& text) {
  Result r;
  for (unsigned char c : text) {
    if (!SendRequest(r, 0x10, static_cast<uint16_t>(0x0E00 | c), 0x0007, 0, 0)) return r;
  }
  ExpectSilence(r, kQuietMs);
  return r;
}

namespace {

// The result reply of a disk call: AH the expected status, carry set exactly
// when it is not 0, AL the sector count.
void CheckDiskStatus(Result& r, const Reply& reply, uint8_t count, uint8_t expected, const char* what) {
  // Carry is bit 0 of Flags.
  const bool carry = reply.flags & 1;
  if ((reply.ax >> 8) != expected || carry != (expected != 0) || (reply.ax & 0xFF) != count)
    r.Mismatch(std::string(what) + " reply: expected AH " + Hex2(expected) + " AL " + Hex2(count) + " and carry " +
               (expected ? "set" : "clear") + ", got " + Describe(reply));
}

}  // namespace

// Registers follow the int 13h layout. Cylinder 3, head 1, sector 5 and count 2 give AX 0x0202, CX
// 0x0305 and DX 0x0100.
Result Board::DiskRead(uint8_t cyl, uint8_t head, uint8_t sector, uint8_t count, const Fault& f,
                       uint8_t expectedStatus) {
  Result r;
  const uint16_t ax = static_cast<uint16_t>(0x0200 | count);
  const uint16_t cx = static_cast<uint16_t>((cyl << 8) | sector);
  const uint16_t dx = static_cast<uint16_t>(head << 8);
  if (!SendRequest(r, 0x13, ax, 0, cx, dx, f)) return r;
  auto reply = ReceiveReply(r, f);
  if (!reply) return r;
  // Only when status 01 is expected and the reply has AH 01 with carry is it taken as the no-image
  // answer, with no further checks.
  if (expectedStatus == 0x01 && (reply->flags & 1) && (reply->ax >> 8) == 0x01) {
    ExpectSilence(r, kQuietMs);  // no image: AH 01 with carry and nothing else of the reply written, no blocks
    return r;
  }
  CheckEcho(r, *reply, 0, cx, dx, "disk read");
  CheckDiskStatus(r, *reply, count, expectedStatus, "disk read");
  // An abandoned exchange or a non-zero status means no blocks follow.
  if (r.abandoned || (reply->ax >> 8) != 0) {
    ExpectSilence(r, kQuietMs);  // a refused read gets no blocks
    return r;
  }
  // Blocks are appended in order; a missing block or an abandoned exchange returns what was
  // gathered so far.
  for (int i = 0; i < count; ++i) {
    auto block = ReceiveBlock(r, f);
    if (!block || r.abandoned) return r;
    r.data.insert(r.data.end(), block->begin(), block->end());
  }
  // DiskReadImage turns this off and checks silence once at the end.
  if (quietAfterRead_) ExpectSilence(r, kQuietMs);
  return r;
}

// count is data.size() / 512 narrowed to 8 bits, so bytes past the last whole sector are never
// sent.
Result Board::DiskWrite(uint8_t cyl, uint8_t head, uint8_t sector, const Bytes& data, const Fault& f,
                        uint8_t expectedStatus) {
  Result r;
  const uint8_t count = static_cast<uint8_t>(data.size() / 512);
  const uint16_t ax = static_cast<uint16_t>(0x0300 | count);
  const uint16_t cx = static_cast<uint16_t>((cyl << 8) | sector);
  const uint16_t dx = static_cast<uint16_t>(head << 8);
  if (!SendRequest(r, 0x13, ax, 0, cx, dx, f)) return r;
  auto opening = ReceiveReply(r, f);
  if (!opening) return r;
  if (expectedStatus == 0x01 && (opening->ax >> 8) == 0x01 && (opening->flags & 1)) {
    ExpectSilence(r, kQuietMs);  // no image: one reply, no blocks taken
    return r;
  }
  // The opening reply must carry code 0A and echo the request's AX.
  if (opening->code != 0x0A || opening->ax != ax) r.Mismatch("disk write opening reply: " + Describe(*opening));
  CheckEcho(r, *opening, 0, cx, dx, "disk write opening");
  if (r.abandoned) return r;
  for (int i = 0; i < count; ++i) {
    const int naksBefore = r.naks;
    if (SendBlock(r, data.data() + i * 512, f)) continue;
    // SendBlock gave up after three NAKs, so the next block follows; any other failure ends the
    // call.
    if (r.naks - naksBefore == 3) continue;  // refused three times: the board goes on with the next block
    return r;
  }
  // The closing reply is read without the fault, so fault settings apply only to the opening
  // exchange.
  auto result = ReceiveReply(r);
  if (!result) return r;
  if (result->code != 0x0A) r.Mismatch("disk write result reply: code " + Describe(*result));
  CheckEcho(r, *result, 0, cx, dx, "disk write result");
  CheckDiskStatus(r, *result, count, expectedStatus, "disk write result");
  return r;
}

// Reads a whole image track by track and compares it byte for byte. Track t is cylinder t / heads
// and head t % heads. A 1474560-byte image with 18 sectors and 2 heads has 9216-byte tracks and
// 160 of them; track 37 is cylinder 18, head 1.
Result Board::DiskReadImage(const Bytes& image, int sectorsPerTrack, int heads) {
  Result all;
  const size_t trackBytes = static_cast<size_t>(sectorsPerTrack) * 512;
  if (sectorsPerTrack < 1 || sectorsPerTrack > 255 || heads < 1 || heads > 256 || image.empty() ||
      image.size() % trackBytes != 0) {
    all.Mismatch("image of " + std::to_string(image.size()) + " bytes is not whole tracks of " +
                 std::to_string(sectorsPerTrack) + " sectors");
    return all;
  }
  const size_t tracks = image.size() / trackBytes;
  if (tracks > static_cast<size_t>(heads) * 256) {
    all.Mismatch("image has more tracks than 256 cylinders hold");
    return all;
  }
  // One quiet spell at the end instead of one after every track.
  quietAfterRead_ = false;
  // Turns the flag back on at every return below.
  struct Restore {
    bool& flag;
    ~Restore() { flag = true; }
  } restore{quietAfterRead_};
  for (size_t t = 0; t < tracks; ++t) {
    const auto cyl = static_cast<uint8_t>(t / heads), head = static_cast<uint8_t>(t % heads);
    Result r = DiskRead(cyl, head, 1, static_cast<uint8_t>(sectorsPerTrack));
    all.acks += r.acks;
    all.naks += r.naks;
    all.replies.insert(all.replies.end(), r.replies.begin(), r.replies.end());
    all.data.insert(all.data.end(), r.data.begin(), r.data.end());
    const std::string where = "track " + std::to_string(cyl) + "/" + std::to_string(head);
    for (const auto& m : r.mismatches) all.Mismatch(where + ": " + m);
    // A short track ends the run; the byte count is reported only if the track logged no mismatch
    // of its own, so nothing is reported twice.
    if (r.data.size() != trackBytes) {
      if (r.ok) all.Mismatch(where + ": " + std::to_string(r.data.size()) + " bytes read");
      return all;
    }
    const uint8_t* want = image.data() + t * trackBytes;
    for (size_t i = 0; i < trackBytes; ++i) {
      // Only the first differing byte of a track is reported; a track that differs but read
      // cleanly still lets the next track run.
      if (r.data[i] != want[i]) {
        all.Mismatch(where + ": byte " + std::to_string(t * trackBytes + i) + " of the image is " +
                     Hex2(r.data[i]) + ", expected " + Hex2(want[i]));
        break;
      }
    }
    if (!r.ok) return all;
  }
  ExpectSilence(all, kQuietMs);
  return all;
}

// The reply lands in r.replies without any checks.
Result Board::DiskCall(uint16_t ax, uint16_t bx, uint16_t cx, uint16_t dx, const Fault& f) {
  Result r;
  if (!SendRequest(r, 0x13, ax, bx, cx, dx, f)) return r;
  ReceiveReply(r, f);
  return r;
}

// Service 0x16; the reply must carry code 0A, and its registers are left for the caller.
Result Board::Keyboard(uint16_t ax, const Fault& f) {
  Result r;
  if (!SendRequest(r, 0x16, ax, 0, 0, 0, f)) return r;
  auto reply = ReceiveReply(r, f);
  if (reply && reply->code != 0x0A) r.Mismatch("keyboard reply: code " + Hex2(reply->code) + ", expected 0A");
  return r;
}

// Checks the keyboard on a fixed schedule. perSecond 50 and ms 1000 give a 20 ms period and 50
// slots. A check that overruns leaves later slots in the past, so they run at once. Only the
// latest reply is kept; the first failed check ends the run, and checks receives the number that
// succeeded.
Result Board::KeyPoll(int perSecond, int ms, uint64_t* checks) {
  using Clock = std::chrono::steady_clock;
  Result all;
  uint64_t done = 0;
  if (perSecond > 0 && ms > 0) {
    const auto start = Clock::now();
    const auto end = start + std::chrono::milliseconds(ms);
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / perSecond;
    for (auto slot = start; slot < end; slot += period) {
      std::this_thread::sleep_until(slot);
      Result r = Keyboard(0x0100);
      all.acks += r.acks;
      all.naks += r.naks;
      if (!r.replies.empty()) all.replies.assign(1, r.replies.back());
      if (!r.ok || r.replies.empty()) {
        for (const auto& m : r.mismatches) all.Mismatch("check " + std::to_string(done + 1) + ": " + m);
        if (r.ok) all.Mismatch("check " + std::to_string(done + 1) + ": no reply");
        break;
      }
      ++done;
    }
  }
  if (checks) *checks = done;
  return all;
}

// The page is padded with zeros or cut to 4096 bytes, eight 512-byte blocks. The request is
// service 0x7F with all registers zero. The closing reply must equal the opening one field for
// field.
Result Board::ScreenTransfer(const Bytes& page, const Fault& f) {
  Result r;
  Bytes full = page;
  full.resize(4096, 0);
  const uint16_t ax = 0x0000, bx = 0x0000, cx = 0x0000, dx = 0x0000;
  if (!SendRequest(r, 0x7F, ax, bx, cx, dx, f)) return r;
  auto first = ReceiveReply(r, f);
  if (!first) return r;
  if (first->code != 0x0A) r.Mismatch("screen transfer reply: code " + Hex2(first->code) + ", expected 0A");
  if (r.abandoned) return r;
  for (int i = 0; i < 8; ++i)
    if (!SendBlock(r, full.data() + i * 512, f)) return r;
  auto second = ReceiveReply(r);
  if (!second) return r;
  if (!(*second == *first)) r.Mismatch("screen transfer: closing reply differs: " + Describe(*second));
  return r;
}

}  // namespace boardsim
