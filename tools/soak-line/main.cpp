// soak-line: floppy reads and writes through RemoteVarlo's connection (the
// session on its own thread, the serial component, the link and the floppy
// server) over a pseudo-terminal, with the board simulator corrupting,
// dropping and delaying a share of the bytes both ways.
//
// The board here keeps on through the faults the way a BIOS would: it
// repeats a request that is not acknowledged, NAKs a frame whose checksum
// fails, repeats a data block that is NAKed or not answered, checks that a
// reply answers its own request, and after an exchange that went wrong waits
// until the host is back in its main cycle (a hello that comes back, or a
// quiet line for longer than the host's exchange time) before it goes on.
// That wait is the host's exchange time of 2 s; unless --real-waits is given,
// the soak skips it: once the line has been quiet for a moment it runs the
// host's exchange clock out at once (no time left, as after 20 ticks), and
// the host abandons the exchange exactly as it would have 2 s later.
//
// The soak keeps a model of the image. A write whose result reply says
// success (carry clear) updates the model; one that says failure (carry set)
// must have written nothing; one whose result never arrived may have written
// its sectors all or none. After every write the image file must hold
// exactly the model's bytes; every read the board took whole must have
// brought the model's bytes.
//
//   soak-line [--ops N] [--seed S] [--rate R] [--max-delay MS] [--image PATH] [--real-waits]
// Wrong sectors are counted by what they hold: another block of the same
// transfer, or damaged data with the block's own sum, are what the frames
// cannot guard against (no block numbers, a plain sum); any other wrong
// sector is a fault.
// Exit status 1 when there was such a fault, else 0.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tools/boardsim/BoardSim.h"
#include "remote/session/Session.h"

using namespace std::chrono;
using boardsim::Bytes;

namespace {

constexpr int kTrack = 18, kHeads = 2, kCylinders = 80;
constexpr size_t kImageBytes = size_t{kCylinders} * kHeads * kTrack * 512;
constexpr int kAnswerMs = 30;  // the board's wait for any answer of the host (a delayed byte takes 5 ms at most)
constexpr int kHostGiveUpMs = 2300;  // longer than the host's exchange time (20 ticks of 100 ms)

struct Stats {
  uint64_t exchanges = 0, reads = 0, writes = 0;
  uint64_t readsWhole = 0, readsFailed = 0;
  uint64_t writesDone = 0, writesRefused = 0, writesUnknown = 0, unknownWritten = 0;
  uint64_t requestRepeats = 0, blockRepeats = 0;  // the board sent a frame again
  uint64_t naksToHost = 0, naksFromHost = 0;      // frames refused by their checksum
  uint64_t hostRepeats = 0;                       // the host sent a frame again
  uint64_t aborts = 0;                            // exchanges the board gave up
  uint64_t hostWaits = 0;                         // waits for the host's exchange time to run out
  uint64_t wrongSectors = 0, wrongReads = 0;
  uint64_t explained[3] = {};  // wrong sectors and reads by Wrong
};

// The board's end of the exchanges, patient with a noisy line.
class NoisyBoard {
 public:
  // runOutHost: ends the host's exchange time at once; empty for real waits.
  NoisyBoard(boardsim::BoardLine& line, Stats& stats, std::function<void()> runOutHost)
      : line_(line), s_(stats), runOutHost_(std::move(runOutHost)) {}

  std::optional<uint8_t> Byte(int ms) {
    if (!back_.empty()) {
      const uint8_t b = back_.front();
      back_.pop_front();
      return b;
    }
    return line_.ReadByte(ms);
  }

  // Sends a request; true once the host acknowledged it. A reply that
  // follows a lost ACK is kept for ReceiveFrame.
  bool SendRequest(const Bytes& request) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (attempt) ++s_.requestRepeats;
      line_.Send(request);
      for (;;) {
        auto b = Byte(kAnswerMs);
        if (!b) break;  // no answer: send it again
        if (*b == boardsim::kAck) return true;
        if (*b == boardsim::kNak) {
          ++s_.naksFromHost;
          break;
        }
        if (*b == boardsim::kSync) {  // the ACK was lost and the reply is coming
          back_.push_back(*b);
          return true;
        }
      }
    }
    return false;
  }

  // Takes one frame of `size` bytes, NAKing bad ones (the host has three
  // tries); ACKs the good one.
  std::optional<Bytes> ReceiveFrame(size_t size, const Bytes* previous = nullptr) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto first = Byte(kAnswerMs);
      while (first && *first != boardsim::kSync) first = Byte(kAnswerMs);
      if (!first) return std::nullopt;
      if (attempt) ++s_.hostRepeats;
      Bytes frame{*first};
      while (frame.size() < size) {
        auto b = Byte(kAnswerMs);
        if (!b) break;
        frame.push_back(*b);
      }
      // The Length field is checked too: a frame turned round by a repeat
      // has the sum of a good one.
      if (frame.size() == size && boardsim::Checksum(frame) == 0 && static_cast<size_t>(frame[1] | (frame[2] << 8)) == size) {
        line_.SendByte(boardsim::kAck);
        // A frame the host repeats because the ACK was lost is taken again.
        if (previous && frame == *previous) {
          --attempt;
          continue;
        }
        return frame;
      }
      ++s_.naksToHost;
      line_.SendByte(boardsim::kNak);
    }
    return std::nullopt;
  }

  // Sends one data block; true once the host ACKs it, false after three
  // tries, or when the host has moved on (its next frame is kept).
  bool SendBlock(const Bytes& block, bool& hostMovedOn) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (attempt) ++s_.blockRepeats;
      line_.Send(block);
      for (;;) {
        auto b = Byte(kAnswerMs);
        if (!b) break;
        if (*b == boardsim::kAck) return true;
        if (*b == boardsim::kNak) {
          ++s_.naksFromHost;
          break;
        }
        if (*b == boardsim::kSync) {
          back_.push_back(*b);
          hostMovedOn = true;
          return false;
        }
      }
    }
    return false;
  }

  // After an exchange that went wrong: back in step with the host. The
  // board keeps quiet until the host has given up whatever it still waited
  // for (nothing it sends can then be taken into a frame of the old
  // exchange); then a hello with registers of its own must come back whole.
  void Resync() {
    for (int round = 0; round < 10; ++round) {
      back_.clear();
      ++s_.hostWaits;
      if (runOutHost_) {
        line_.Drain(20);
        runOutHost_();
        line_.Drain(20);
      } else {
        line_.Drain(kHostGiveUpMs);
      }
      const uint16_t tag = static_cast<uint16_t>(++hellos_);
      if (SendRequest(boardsim::RequestBytes(0x0B, tag, 0x5A5A, 0, static_cast<uint16_t>(~tag)))) {
        auto reply = ReceiveFrame(boardsim::kReplySize);
        if (reply) {
          auto r = boardsim::DecodeReply(*reply);
          if (r.ax == tag && r.dx == static_cast<uint16_t>(~tag)) {
            line_.Drain(5);
            back_.clear();
            return;
          }
        }
      }
    }
  }

 private:
  boardsim::BoardLine& line_;
  Stats& s_;
  std::function<void()> runOutHost_;
  std::deque<uint8_t> back_;
  uint32_t hellos_ = 0;
};

// What a wrong sector holds, when the frames explain it. They carry no block
// numbers, so a block repeated after a lost ACK (or skipped after a lost
// NAK) lands on its neighbour. And the checksum is a plain sum: damage that
// keeps the sum passes, such as two bytes changed by amounts that cancel, or
// a lost 0x77 whose gap the 0x77 of the repeat fills. Any other wrong sector
// (another sum) is a fault of the host.
enum class Wrong { Unexplained, Misplaced, SameSum };

Wrong Explain(const uint8_t* got, const uint8_t* want, const uint8_t* blocks, size_t blockBytes) {
  for (size_t j = 0; j < blockBytes; j += 512)
    if (std::memcmp(got, blocks + j, 512) == 0) return Wrong::Misplaced;
  unsigned a = 0, b = 0;
  for (int i = 0; i < 512; ++i) {
    a += got[i];
    b += want[i];
  }
  return (a & 0xFF) == (b & 0xFF) ? Wrong::SameSum : Wrong::Unexplained;
}

const char* Describe(Wrong w) {
  switch (w) {
    case Wrong::Misplaced: return "another block of the same transfer";
    case Wrong::SameSum: return "damaged data with the block's own sum";
    default: return "unexplained";
  }
}

Bytes ReadImage(const std::string& path) {
  Bytes b(kImageBytes);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || pread(fd, b.data(), b.size(), 0) != static_cast<ssize_t>(b.size())) {
    std::perror(path.c_str());
    std::exit(2);
  }
  ::close(fd);
  return b;
}

bool Echoes(const boardsim::Reply& r, uint16_t cx, uint16_t dx, uint8_t count) {
  return r.cx == cx && r.dx == dx && (r.ax & 0xFF) == count;
}

}  // namespace

int main(int argc, char** argv) {
  long ops = 10000;
  uint64_t seed = 1;
  double rate = 0.01;
  int maxDelay = 5;
  std::string image = "/tmp/soak-line-" + std::to_string(getpid()) + ".img";
  bool realWaits = false;
  for (int i = 1; i < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--real-waits") {
      realWaits = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) return std::fprintf(stderr, "soak-line: %s needs a value\n", a.c_str()), 2;
    if (a == "--ops") ops = std::atol(argv[i + 1]);
    else if (a == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--rate") rate = std::atof(argv[i + 1]);
    else if (a == "--max-delay") maxDelay = std::atoi(argv[i + 1]);
    else if (a == "--image") image = argv[i + 1];
    else
      return std::fprintf(stderr, "usage: soak-line [--ops N] [--seed S] [--rate R] [--max-delay MS] [--image PATH] "
                                  "[--real-waits]\n"),
             2;
  }

  // A 1.44 MB image: a FAT12 boot sector, random bytes after it.
  std::mt19937_64 rng(seed);
  Bytes model(kImageBytes);
  for (auto& b : model) b = static_cast<uint8_t>(rng());
  std::memset(model.data(), 0, 512);
  const uint8_t bpb[] = {0x00, 0x02, 0x01, 0x01, 0x00, 0x02, 0xE0, 0x00, 0x40, 0x0B, 0xF0, 0x09, 0x00, 0x12, 0x00, 0x02};
  std::memcpy(model.data() + 11, bpb, sizeof bpb);
  std::memcpy(model.data() + 54, "FAT12   ", 8);
  {
    const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || pwrite(fd, model.data(), model.size(), 0) != static_cast<ssize_t>(model.size()))
      return std::perror(image.c_str()), 2;
    ::close(fd);
  }

  auto line = boardsim::BoardLine::CreatePty();
  varlo::session::Session session;  // the link's time-outs as they are: 100 ms ticks
  varlo::session::ConnectOptions o;
  o.Device = line.SlavePath();
  o.EnaFloppy = true;
  o.FloppyFile = image;
  if (auto opened = session.Connect(o); !opened.Ok())
    return std::fprintf(stderr, "soak-line: %s\n", opened.Reason.c_str()), 2;
  boardsim::Board clean(line, 3000);
  if (!clean.Hello(0, 0, 0).ok) return std::fprintf(stderr, "soak-line: no hello\n"), 2;
  line.SetNoise({rate, maxDelay, seed});

  Stats s;
  std::function<void()> runOut;
  if (!realWaits) runOut = [&session] { session.Call([&session] { session.Protocol().RunOutOfTime(); }); };
  NoisyBoard board(line, s, runOut);
  const auto t0 = steady_clock::now();
  std::printf("line soak: seed %llu, %ld exchanges, %.3f %% of the bytes faulted each way (delays up to %d ms)\n",
              static_cast<unsigned long long>(seed), ops, rate * 100, maxDelay);
  std::fflush(stdout);
  for (long n = 0; n < ops; ++n) {
    const bool write = rng() % 2;
    const auto cyl = static_cast<uint8_t>(rng() % kCylinders), head = static_cast<uint8_t>(rng() % kHeads);
    const auto sector = static_cast<uint8_t>(1 + rng() % kTrack);
    const auto count = static_cast<uint8_t>(1 + rng() % (kTrack - sector + 1));
    const uint16_t cx = static_cast<uint16_t>((cyl << 8) | sector), dx = static_cast<uint16_t>(head << 8);
    const size_t offset = ((size_t{cyl} * kHeads + head) * kTrack + sector - 1) * 512;
    const size_t bytes = size_t{count} * 512;
    ++s.exchanges;
    bool clean_end = false;

    if (!write) {
      ++s.reads;
      Bytes data;
      if (board.SendRequest(boardsim::RequestBytes(0x13, static_cast<uint16_t>(0x0200 | count), 0, cx, dx))) {
        auto frame = board.ReceiveFrame(boardsim::kReplySize);
        auto reply = frame ? std::optional(boardsim::DecodeReply(*frame)) : std::nullopt;
        if (reply && Echoes(*reply, cx, dx, count) && (reply->ax >> 8) == 0 && !(reply->flags & 1)) {
          bool whole = true;
          for (int i = 0; i < count; ++i) {
            auto block = board.ReceiveFrame(boardsim::kBlockSize, &*frame);
            if (!block) {
              whole = false;
              break;
            }
            data.insert(data.end(), block->begin() + 4, block->end());
          }
          clean_end = whole;
        }
      }
      if (clean_end) {
        ++s.readsWhole;
        for (size_t j = 0; j < bytes; j += 512) {
          if (std::memcmp(data.data() + j, model.data() + offset + j, 512) == 0) continue;
          ++s.wrongReads;
          const Wrong w = Explain(data.data() + j, model.data() + offset + j, model.data() + offset, bytes);
          ++s.explained[static_cast<int>(w)];
          std::printf("  WRONG READ of sector %zu at exchange %ld (read %u/%u/%u x%u): %s\n", (offset + j) / 512, n, cyl,
                      head, sector, count, Describe(w));
        }
      } else {
        ++s.readsFailed;
      }
    } else {
      ++s.writes;
      Bytes data(bytes);
      for (auto& b : data) b = static_cast<uint8_t>(rng());
      enum { Unknown, Done, Refused } outcome = Unknown;
      if (board.SendRequest(boardsim::RequestBytes(0x13, static_cast<uint16_t>(0x0300 | count), 0, cx, dx))) {
        auto opening = board.ReceiveFrame(boardsim::kReplySize);
        auto reply = opening ? std::optional(boardsim::DecodeReply(*opening)) : std::nullopt;
        if (reply && Echoes(*reply, cx, dx, count) && reply->code == 0x0A) {
          bool movedOn = false;
          for (int i = 0; i < count && !movedOn; ++i)
            board.SendBlock(boardsim::BlockBytes(data.data() + i * 512), movedOn);
          auto result = board.ReceiveFrame(boardsim::kReplySize, &*opening);
          auto r = result ? std::optional(boardsim::DecodeReply(*result)) : std::nullopt;
          if (r && Echoes(*r, cx, dx, count) && r->code == 0x0A) {
            outcome = (r->flags & 1) ? Refused : Done;
            clean_end = true;
            if (outcome == Done && (r->ax >> 8) != 0) outcome = Unknown;
          }
        }
      }
      if (!clean_end) board.Resync();  // the host is back in its main cycle: its writes are done
      Bytes now = ReadImage(image);
      const Bytes old = model;
      const bool asModel = std::memcmp(now.data() + offset, model.data() + offset, bytes) == 0;
      const bool asWrite = std::memcmp(now.data() + offset, data.data(), bytes) == 0;
      if (outcome == Done) {
        ++s.writesDone;
        std::memcpy(model.data() + offset, data.data(), bytes);
      } else if (outcome == Refused) {
        ++s.writesRefused;
      } else {
        ++s.writesUnknown;
        // Never acknowledged either way: all of the write or none of it.
        if (asWrite && !asModel) {
          ++s.unknownWritten;
          std::memcpy(model.data() + offset, data.data(), bytes);
        }
      }
      for (size_t at = 0; at < kImageBytes; at += 512) {
        if (std::memcmp(now.data() + at, model.data() + at, 512) == 0) continue;
        ++s.wrongSectors;
        const bool inWrite = at >= offset && at < offset + bytes;
        Wrong w = Wrong::Unexplained;
        const char* what = "outside the write";
        if (inWrite && std::memcmp(now.data() + at, old.data() + at, 512) == 0) {
          what = "the old data";
        } else if (inWrite) {
          w = Explain(now.data() + at, data.data() + (at - offset), data.data(), bytes);
          what = Describe(w);
        }
        ++s.explained[static_cast<int>(w)];
        std::printf("  WRONG SECTOR %zu after exchange %ld (write %u/%u/%u x%u, %s): %s\n", at / 512, n, cyl, head,
                    sector, count, outcome == Done ? "done" : outcome == Refused ? "refused" : "no result", what);
        std::memcpy(model.data() + at, now.data() + at, 512);  // one report a sector
      }
    }
    if (!clean_end) {
      ++s.aborts;
      if (!write) board.Resync();
    }
    if ((n + 1) % 1000 == 0) {
      std::printf("  %ld exchanges, %.0f s\n", n + 1, duration<double>(steady_clock::now() - t0).count());
      std::fflush(stdout);
    }
  }
  const double secs = duration<double>(steady_clock::now() - t0).count();
  line.SetNoise({});
  session.Disconnect();
  ::unlink(image.c_str());

  const auto& f = line.Noise();
  std::printf("line soak: %llu exchanges in %.1f s (%llu reads, %llu writes)\n",
              static_cast<unsigned long long>(s.exchanges), secs, static_cast<unsigned long long>(s.reads),
              static_cast<unsigned long long>(s.writes));
  std::printf("  faults injected: %llu (board to host: %llu corrupted, %llu dropped, %llu delayed; host to board: "
              "%llu corrupted, %llu dropped, %llu delayed)\n",
              static_cast<unsigned long long>(f.Total()), static_cast<unsigned long long>(f.corrupted[0]),
              static_cast<unsigned long long>(f.dropped[0]), static_cast<unsigned long long>(f.delayed[0]),
              static_cast<unsigned long long>(f.corrupted[1]), static_cast<unsigned long long>(f.dropped[1]),
              static_cast<unsigned long long>(f.delayed[1]));
  std::printf("  reads: %llu whole, %llu failed; writes: %llu done, %llu refused (carry set), %llu without a result "
              "(%llu of them written)\n",
              static_cast<unsigned long long>(s.readsWhole), static_cast<unsigned long long>(s.readsFailed),
              static_cast<unsigned long long>(s.writesDone), static_cast<unsigned long long>(s.writesRefused),
              static_cast<unsigned long long>(s.writesUnknown), static_cast<unsigned long long>(s.unknownWritten));
  std::printf("  retries: %llu requests and %llu blocks sent again by the board, %llu frames sent again by the host; "
              "NAKs: %llu to the host, %llu from it\n",
              static_cast<unsigned long long>(s.requestRepeats), static_cast<unsigned long long>(s.blockRepeats),
              static_cast<unsigned long long>(s.hostRepeats), static_cast<unsigned long long>(s.naksToHost),
              static_cast<unsigned long long>(s.naksFromHost));
  std::printf("  aborts: %llu exchanges given up by the board; %llu times the host's exchange time ran out (%s)\n",
              static_cast<unsigned long long>(s.aborts), static_cast<unsigned long long>(s.hostWaits),
              realWaits ? "waited for" : "run out at once");
  std::printf("  wrong sectors in the image: %llu; wrong sectors read by the board: %llu; of them %llu another block "
              "of the same transfer, %llu damaged with the block's own sum, %llu unexplained\n",
              static_cast<unsigned long long>(s.wrongSectors), static_cast<unsigned long long>(s.wrongReads),
              static_cast<unsigned long long>(s.explained[1]), static_cast<unsigned long long>(s.explained[2]),
              static_cast<unsigned long long>(s.explained[0]));
  // What the frames cannot guard against is counted; anything else fails.
  return s.explained[0] ? 1 : 0;
}
