// The board's side of the serial link, for tests and demonstrations.
//
// BoardLine is the board's end of the line: a pseudo-terminal pair it creates
// (the host opens the other end) or a serial device. Board drives scripted
// exchanges over it the way the board's BIOS does: it sends request frames,
// acknowledges the host's frames, sends and receives data blocks, and checks
// every byte the host sends against the frame protocol. Faults can be
// injected into each exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace boardsim {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kSync = 0x77;
inline constexpr uint8_t kAck = 0x55;
inline constexpr uint8_t kNak = 0xAA;
inline constexpr size_t kRequestSize = 13;
inline constexpr size_t kReplySize = 15;
inline constexpr size_t kBlockSize = 516;

// Two's complement of the low byte of the sum.
uint8_t Checksum(const uint8_t* bytes, size_t count);
inline uint8_t Checksum(const Bytes& b) { return Checksum(b.data(), b.size()); }

// Frames with a valid checksum. lengthField is what goes into bytes 1-2.
Bytes RequestBytes(uint8_t service, uint16_t ax, uint16_t bx, uint16_t cx, uint16_t dx,
                   uint16_t lengthField = kRequestSize);
Bytes ReplyBytes(uint8_t code, uint16_t ax, uint16_t bx, uint16_t cx, uint16_t dx, uint16_t flags);
Bytes BlockBytes(const uint8_t* data512);

struct Reply {
  uint16_t length = 0;
  uint8_t code = 0;
  uint16_t ax = 0, bx = 0, cx = 0, dx = 0, flags = 0;
  bool checksumOk = false;
  bool operator==(const Reply&) const = default;
};
Reply DecodeReply(const Bytes& frame15);
std::string Describe(const Reply& r);
std::string Hex(const Bytes& b);

// Random faults on single bytes of the line, both ways: each byte the board
// sends, and each byte it reads from the host, is with probability `rate`
// corrupted (a random non-zero pattern XORed in), dropped, or held back for
// 1..maxDelayMs milliseconds, the three alike often.
struct LineNoise {
  double rate = 0;
  int maxDelayMs = 5;
  uint64_t seed = 1;
};

// Faults injected so far; index 0 for bytes the board sent, 1 for bytes it read.
struct NoiseCounts {
  uint64_t corrupted[2] = {};
  uint64_t dropped[2] = {};
  uint64_t delayed[2] = {};
  uint64_t Total() const {
    return corrupted[0] + corrupted[1] + dropped[0] + dropped[1] + delayed[0] + delayed[1];
  }
};

class BoardLine {
 public:
  // A new pseudo-terminal pair; the host opens SlavePath(). The board keeps
  // the slave open in raw mode itself, so the line stays up while the host
  // opens and closes it.
  static BoardLine CreatePty();
  // A serial device, set to raw 8N1 at the given rate.
  static BoardLine OpenDevice(const std::string& path, uint32_t baud);

  BoardLine(BoardLine&&) noexcept;
  BoardLine& operator=(BoardLine&&) noexcept;
  BoardLine(const BoardLine&) = delete;
  BoardLine& operator=(const BoardLine&) = delete;
  ~BoardLine();

  const std::string& SlavePath() const { return slavePath_; }
  int Fd() const { return fd_; }

  void Send(const Bytes& bytes);
  void SendByte(uint8_t b) { Send(Bytes{b}); }
  // One byte, or nothing after timeoutMs.
  std::optional<uint8_t> ReadByte(int timeoutMs);
  // Up to n bytes; fewer when the line stays quiet for timeoutMs.
  Bytes ReadBytes(size_t n, int timeoutMs);
  // Everything that arrives until the line has been quiet for quietMs.
  Bytes Drain(int quietMs);

  // Bytes moved each way since the line was made.
  uint64_t BytesSent() const { return sent_; }
  uint64_t BytesReceived() const { return received_; }
  // When set, the host's turnaround of every exchange is appended to *log in
  // microseconds: from the last byte the board sent to the first byte that
  // comes back. nullptr stops the record.
  void RecordTurnarounds(std::vector<double>* log) { turnarounds_ = log; }

  // Byte faults from now on (rate 0: a clean line again).
  void SetNoise(const LineNoise& noise);
  const NoiseCounts& Noise() const { return noiseCounts_; }

 private:
  BoardLine() = default;
  enum class ByteFault { None, Corrupt, Drop, Delay };
  ByteFault Roll(int direction, uint8_t& b);
  void HoldBack();
  void Write(const Bytes& bytes);
  // A byte read from the host, after the noise: false when it is dropped.
  bool Inbound(uint8_t& b);
  int fd_ = -1;
  int slaveKeep_ = -1;
  std::string slavePath_;
  uint64_t sent_ = 0;
  uint64_t received_ = 0;
  std::vector<double>* turnarounds_ = nullptr;
  bool awaitingAnswer_ = false;
  std::chrono::steady_clock::time_point lastSent_{};
  LineNoise noise_;
  NoiseCounts noiseCounts_;
  std::mt19937_64 noiseRandom_;
};

// Faults injected into one exchange.
struct Fault {
  int corruptTries = 0;        // the board's first frames go out with a wrong checksum (board repeats after NAK)
  size_t garbageBefore = 0;    // bytes of garbage (no 0x77) before the request
  int nakReplies = 0;          // the host's first frames are answered with NAK
  bool silentInsteadOfAck = false;  // the host's first frame gets no answer at all; the exchange ends there
  int dropBytes = 0;           // the request goes out with its last bytes missing
  int stallAfter = -1;         // a block from the board stops after this many bytes
};

struct Result {
  bool ok = true;
  std::vector<std::string> mismatches;
  std::vector<Reply> replies;  // every reply frame the host sent, retries included
  Bytes data;                  // data blocks received from the host (disk read)
  int acks = 0;                // ACKs the host sent
  int naks = 0;                // NAKs the host sent
  bool abandoned = false;      // a host frame went unanswered: the exchange ends there
  std::vector<std::string> notes;  // figures a step reports besides ok or MISMATCH
  void Mismatch(const std::string& what) {
    ok = false;
    mismatches.push_back(what);
  }
};

class Board {
 public:
  explicit Board(BoardLine& line, int answerTimeoutMs = 3000) : line_(line), timeout_(answerTimeoutMs) {}

  // Sends a request and expects the host's ACK; with corruptTries the board
  // repeats after each NAK, at most three tries. True once acknowledged.
  bool SendRequest(Result& r, uint8_t service, uint16_t ax, uint16_t bx, uint16_t cx, uint16_t dx,
                   const Fault& f = {}, uint16_t lengthField = kRequestSize);
  // Takes one reply frame (with the retries NAKs provoke) and acknowledges it.
  std::optional<Reply> ReceiveReply(Result& r, const Fault& f = {});
  // Takes one data block (with retries) and acknowledges it.
  std::optional<Bytes> ReceiveBlock(Result& r, const Fault& f = {});
  // Sends one data block, repeating after NAK (at most three tries).
  bool SendBlock(Result& r, const uint8_t* data512, const Fault& f = {});
  // Expects no byte from the host for ms milliseconds.
  void ExpectSilence(Result& r, int ms);

  // Scripted exchanges.
  Result Hello(uint16_t ax, uint16_t bx, uint16_t dx, const Fault& f = {});
  // Sends hello every retryMs until the host acknowledges one, for at most totalMs.
  Result HelloUntilAnswered(int retryMs, int totalMs);
  Result Video(uint16_t ax, uint16_t bx, uint16_t cx, uint16_t dx, const Fault& f = {});
  Result Print(const std::string& text);  // teletype output, one request per character
  // Disk read and write of whole sectors. With expectedStatus 0 the host
  // must serve the call (AH 0, carry clear); otherwise it must refuse it with
  // that BIOS status in AH and carry set (a read then gets no blocks, a write
  // still sends its blocks before the result reply).
  Result DiskRead(uint8_t cyl, uint8_t head, uint8_t sector, uint8_t count, const Fault& f = {},
                  uint8_t expectedStatus = 0);
  Result DiskWrite(uint8_t cyl, uint8_t head, uint8_t sector, const Bytes& data, const Fault& f = {},
                   uint8_t expectedStatus = 0);
  // Reads a whole image track by track (cylinder by cylinder, head by head,
  // sectorsPerTrack sectors a call) and checks every byte against `image`;
  // data holds what was read. Stops at the first exchange that fails.
  Result DiskReadImage(const Bytes& image, int sectorsPerTrack, int heads);
  Result DiskCall(uint16_t ax, uint16_t bx, uint16_t cx, uint16_t dx, const Fault& f = {});
  Result Keyboard(uint16_t ax, const Fault& f = {});
  // A boot menu waiting for a key: keyboard checks (AH 01h) at perSecond for
  // ms milliseconds, each a whole exchange (request, ACK, reply, ACK), paced
  // by the clock; a late check is made at once and the next keeps its slot.
  // Stops at the first exchange that fails. replies holds the last reply
  // only; *checks (when given) the number of checks completed.
  Result KeyPoll(int perSecond, int ms, uint64_t* checks = nullptr);
  Result ScreenTransfer(const Bytes& page4096, const Fault& f = {});

  int Timeout() const { return timeout_; }
  BoardLine& Line() { return line_; }

 private:
  std::optional<Bytes> ReceiveFrame(Result& r, size_t size, const Fault& f, const char* what);
  BoardLine& line_;
  int timeout_;
  bool quietAfterRead_ = true;
};

}  // namespace boardsim
