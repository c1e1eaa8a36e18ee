// Pieces shared by the fuzz targets of the serial line: invariant checks, an
// in-memory image file the floppy server opens by name, and a board whose
// bytes reach the link's ring in pieces, one piece each time the link waits.
#pragma once

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "remote/link/Link.h"

namespace fuzz {

// A line that is never open: what the host sends goes nowhere.
struct NoLine : varlo::BytePort {
  int32_t ReadWaiting(void*, uint32_t) override { return -1; }
  int32_t Write(const void*, uint32_t) override { return -1; }
};

inline void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// A file in memory with a name that open() takes (/proc/self/fd/N).
class MemImage {
 public:
  explicit MemImage(const std::vector<uint8_t>& bytes) {
    fd_ = memfd_create("fuzz-floppy", MFD_CLOEXEC);
    Check(fd_ >= 0, "memfd_create");
    Check(pwrite(fd_, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()), "image write");
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~MemImage() { close(fd_); }
  MemImage(const MemImage&) = delete;
  MemImage& operator=(const MemImage&) = delete;
  const char* Path() const { return path_.c_str(); }
  // Puts the bytes back (the file keeps its pages between runs).
  void Reset(const std::vector<uint8_t>& bytes) {
    Check(ftruncate(fd_, static_cast<off_t>(bytes.size())) == 0, "image truncate");
    Check(pwrite(fd_, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()), "image write");
  }
  // The whole file, into out.
  void Read(std::vector<uint8_t>& out) const {
    struct stat st{};
    Check(fstat(fd_, &st) == 0, "fstat");
    out.resize(static_cast<size_t>(st.st_size));
    Check(pread(fd_, out.data(), out.size(), 0) == static_cast<ssize_t>(out.size()), "image read");
  }
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> out;
    Read(out);
    return out;
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// A floppy image of `kib` KiB whose boot sector gives the geometry (a FAT12
// boot sector), or a blank first sector; the other sectors hold a pattern
// that tells them apart.
inline std::vector<uint8_t> FloppyImage(int kib, int heads, int trackSectors, bool identified) {
  std::vector<uint8_t> img(static_cast<size_t>(kib) * 1024);
  for (size_t i = 512; i < img.size(); ++i) img[i] = static_cast<uint8_t>((i / 512) * 7 + i % 512);
  if (identified) {
    const uint16_t total = static_cast<uint16_t>(kib * 2);
    img[0] = 0xEB, img[1] = 0x3C, img[2] = 0x90;
    img[11] = 0x00, img[12] = 0x02;  // 512 bytes per sector
    img[13] = 1, img[14] = 1, img[16] = 2, img[17] = 0xE0;
    img[19] = static_cast<uint8_t>(total), img[20] = static_cast<uint8_t>(total >> 8);
    img[24] = static_cast<uint8_t>(trackSectors), img[26] = static_cast<uint8_t>(heads);
    std::memcpy(&img[54], "FAT12   ", 8);
    img[510] = 0x55, img[511] = 0xAA;
  }
  return img;
}

// The board's side: a byte stream handed to the link a piece at a time.
// Each wait of the link on an empty ring takes the next piece; a piece may
// first let the exchange's time run out. When the stream is spent, time
// runs out for good, so every wait ends.
class BoardStream {
 public:
  struct Piece {
    size_t length;
    bool timeout;
  };
  BoardStream(std::vector<uint8_t> bytes, std::vector<Piece> pieces) : bytes_(std::move(bytes)), pieces_(std::move(pieces)) {}

  void Attach(varlo::Link& link) { link_ = &link; }
  bool Spent() const { return at_ >= bytes_.size(); }

  // The link's pump: feeds the next piece, or lets the time run out.
  void Pump() {
    Check(++pumps_ < 1'000'000, "the link waits without end");
    if (Spent()) {
      link_->LinkTimeout = 0;
      return;
    }
    Piece p = next_ < pieces_.size() ? pieces_[next_++] : Piece{64, false};
    if (p.timeout) link_->LinkTimeout = 0;
    const size_t n = std::min(std::max<size_t>(p.length, 1), bytes_.size() - at_);
    for (size_t i = 0; i < n; ++i) {
      link_->ReceiveRing[link_->RingWrite] = bytes_[at_ + i];
      if (++link_->RingWrite == varlo::Link::kRingSize) link_->RingWrite = 0;
      ++link_->ReceivedBytes;
    }
    at_ += n;
  }

 private:
  std::vector<uint8_t> bytes_;
  std::vector<Piece> pieces_;
  size_t at_ = 0;
  size_t next_ = 0;
  long pumps_ = 0;
  varlo::Link* link_ = nullptr;
};

// The host's main cycle over the board's stream: requests one after another,
// each handed to serve(), until the stream is spent. Every wait ends: when
// the stream runs dry, the exchange's time runs out.
template <typename Serve>
void MainCycle(varlo::Link& link, BoardStream& board, int maxTurns, Serve serve) {
  for (int turns = 0; turns < maxTurns; ++turns) {
    if (!link.RingHasData()) {
      if (board.Spent()) break;
      board.Pump();
      continue;
    }
    link.LinkTimeout = varlo::Link::kExchangeTicks;
    try {
      int16_t status = varlo::kLinkNoTry;
      for (int tries = 0; tries < 3 && status != varlo::kLinkOk; ++tries)
        status = link.LinkReceive(&link.CurrentRequest, sizeof(varlo::RequestFrame));
      if (status == varlo::kLinkOk) serve(link.CurrentRequest.Service);
    } catch (const varlo::LinkAbort&) {
    }
    Check(link.RingRead < varlo::Link::kRingSize && link.RingWrite < varlo::Link::kRingSize, "ring index outside the ring");
  }
}

// Frames as the board sends them.
inline void PutRequest(std::vector<uint8_t>& out, uint8_t service, uint16_t ax, uint16_t bx, uint16_t cx, uint16_t dx,
                       bool corrupt = false) {
  uint8_t f[13] = {varlo::kSync, 13, 0, 0, service, static_cast<uint8_t>(ax), static_cast<uint8_t>(ax >> 8),
                   static_cast<uint8_t>(bx), static_cast<uint8_t>(bx >> 8), static_cast<uint8_t>(cx),
                   static_cast<uint8_t>(cx >> 8), static_cast<uint8_t>(dx), static_cast<uint8_t>(dx >> 8)};
  f[3] = varlo::LinkChecksum(f, 13);
  if (corrupt) f[3] ^= 0x01;
  out.insert(out.end(), f, f + 13);
}

inline void PutBlock(std::vector<uint8_t>& out, const uint8_t* data512, bool corrupt = false) {
  uint8_t head[4] = {varlo::kSync, 0x04, 0x02, 0};
  uint32_t sum = head[0] + head[1] + head[2];
  for (int i = 0; i < 512; ++i) sum += data512[i];
  head[3] = static_cast<uint8_t>((256u - (sum & 0xFFu)) & 0xFFu);
  if (corrupt) head[3] ^= 0x01;
  out.insert(out.end(), head, head + 4);
  out.insert(out.end(), data512, data512 + 512);
}

}  // namespace fuzz
