// Pieces shared by the fuzz targets of the serial line: invariant checks, an
// in-memory image file the floppy server opens by name, and a board whose
// bytes reach the board protocol in pieces, with time passing between them.
#pragma once

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "remote/link/BoardProtocol.h"
#include "tests/fuzz/FuzzCheck.h"

namespace fuzz {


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

// The board's side: a byte stream handed to the protocol a piece at a time,
// as the bytes of one receive event each. Before a piece the exchange's time
// may run out (its bytes are still worked through) or one tick may pass.
// What the host sends goes nowhere.
struct Piece {
  size_t length;
  bool timeout;
  bool tick = false;
};

// Feeds the whole stream; afterPiece runs after each piece. When the stream
// is spent, time runs out for good: every exchange must have ended then.
template <typename AfterPiece>
void Drive(varlo::BoardProtocol& protocol, const std::vector<uint8_t>& bytes, const std::vector<Piece>& pieces,
           AfterPiece afterPiece) {
  size_t at = 0, next = 0;
  while (at < bytes.size()) {
    const Piece p = next < pieces.size() ? pieces[next++] : Piece{64, false};
    if (p.timeout) protocol.RunOutOfTime();
    if (p.tick) protocol.Tick();
    const size_t n = std::min(std::max<size_t>(p.length, 1), bytes.size() - at);
    protocol.Feed(std::span<const uint8_t>(bytes.data() + at, n));
    protocol.ClearOutput();
    at += n;
    Check(!protocol.HasInput(), "bytes left over after Process");
    afterPiece();
  }
  protocol.RunOutOfTime();
  protocol.Process();
  Check(!protocol.InExchange(), "an exchange outlived its time");
  protocol.ClearOutput();
}

// Frames as the board sends them.
inline void PutRequest(std::vector<uint8_t>& out, uint8_t service, uint16_t ax, uint16_t bx, uint16_t cx, uint16_t dx,
                       bool corrupt = false) {
  uint8_t f[13] = {varlo::kSync, 13, 0, 0, service, static_cast<uint8_t>(ax), static_cast<uint8_t>(ax >> 8),
                   static_cast<uint8_t>(bx), static_cast<uint8_t>(bx >> 8), static_cast<uint8_t>(cx),
                   static_cast<uint8_t>(cx >> 8), static_cast<uint8_t>(dx), static_cast<uint8_t>(dx >> 8)};
  f[3] = varlo::FrameChecksum(f, 13);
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
