// Fuzz target: the floppy server alone, behind the board protocol.
//
// The input picks a floppy format (each standard size, with a FAT12 boot
// sector or a blank first sector) and then a run of int 13h calls: the
// registers, line faults (a corrupted request, a NAK, a data block that never
// arrives intact, a board that stops) and how the bytes are cut into pieces.
// The board's frames are built with valid checksums, so every call reaches
// the server; block data never holds the bytes 13h or 77h, so no request can
// start inside a block.
//
// What must always hold: the image keeps its length; every sector holds its
// own bytes or the data of a block the board sent for that very sector; and
// where no time ran out, the image is exactly the original with the writes
// applied that the server must have taken (whole tracks inside the image,
// every block intact), and nothing of any other write.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "remote/disk/FloppyServer.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

struct Format {
  int kib, heads, trackSectors;
};
constexpr Format kFormats[] = {{160, 1, 8}, {180, 1, 9}, {320, 2, 8}, {360, 2, 9},
                               {720, 2, 9}, {1200, 2, 15}, {1440, 2, 18}, {2880, 2, 36}};

uint8_t BlockByte(size_t call, int block, int at) {
  uint8_t v = static_cast<uint8_t>(call * 31 + block * 7 + at);
  if (v == 0x13 || v == 0x77) v ^= 0x80;
  return v;
}

struct Write {
  size_t call;
  int64_t offset;
  int count;
  bool taken;  // the server must have written it
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Format fmt = kFormats[data[0] % 8];
  const bool identified = (data[0] & 0x80) == 0;
  // One image file per format, made once and put back before each run.
  static std::vector<uint8_t> images[16];
  static fuzz::MemImage* files[16];
  const int variant = (data[0] % 8) * 2 + identified;
  std::vector<uint8_t>& original = images[variant];
  if (original.empty()) {
    original = fuzz::FloppyImage(fmt.kib, fmt.heads, fmt.trackSectors, identified);
    files[variant] = new fuzz::MemImage(original);
  }
  fuzz::MemImage& image = *files[variant];
  image.Reset(original);
  const int64_t imageBytes = static_cast<int64_t>(original.size());

  std::vector<uint8_t> stream;
  std::vector<fuzz::Piece> pieces;
  std::vector<Write> writes;
  bool timeouts = false;
  uint8_t block[512];
  size_t calls = 0;
  for (size_t at = 1; at + 10 <= size && calls < 40; at += 10, ++calls) {
    const uint16_t ax = static_cast<uint16_t>(data[at] | data[at + 1] << 8);
    const uint16_t bx = static_cast<uint16_t>(data[at + 2] | data[at + 3] << 8);
    const uint16_t cx = static_cast<uint16_t>(data[at + 4] | data[at + 5] << 8);
    const uint16_t dx = static_cast<uint16_t>(data[at + 6] | data[at + 7] << 8);
    const uint8_t fault = data[at + 8];
    const uint8_t piece = data[at + 9];
    pieces.push_back({static_cast<size_t>(1 + piece % 97), piece == 0xFF});
    timeouts |= piece == 0xFF;

    const bool corruptRequest = fault & 0x01, nakReply = fault & 0x02, lostBlock = fault & 0x04,
               stop = fault & 0x08, nakBlock = fault & 0x10;
    fuzz::PutRequest(stream, varlo::kServiceDisk, ax, bx, cx, dx, corruptRequest);
    if (corruptRequest) fuzz::PutRequest(stream, varlo::kServiceDisk, ax, bx, cx, dx);
    const uint8_t ah = static_cast<uint8_t>(ax >> 8);
    const int n = ax & 0xFF;
    if (stop) {
      // The board falls silent after its request: nothing of this call is written.
      if (ah == 0x03) writes.push_back({calls, 0, 0, false});
      break;
    }
    auto ack = [&](bool nakFirst) {
      if (nakFirst) stream.push_back(varlo::kNak);
      stream.push_back(varlo::kAck);
    };
    if (ah == 0x03) {
      ack(nakReply);
      for (int i = 0; i < n; ++i) {
        for (int j = 0; j < 512; ++j) block[j] = BlockByte(calls, i, j);
        if (lostBlock && i == 0)
          for (int t = 0; t < 3; ++t) fuzz::PutBlock(stream, block, true);
        else
          fuzz::PutBlock(stream, block);
      }
      ack(false);
      const int cl = cx & 0xFF, ch = cx >> 8, dh = dx >> 8;
      const int64_t offset = ((int64_t{ch} * fmt.trackSectors * fmt.heads) + int64_t{dh} * fmt.trackSectors + cl - 1) * 512;
      const bool inside = n >= 1 && n <= fmt.trackSectors && cl >= 1 && cl <= fmt.trackSectors && dh < fmt.heads &&
                          offset + int64_t{n} * 512 <= imageBytes;
      writes.push_back({calls, offset, n, inside && !lostBlock});
    } else if (ah == 0x02) {
      ack(nakReply);
      for (int i = 0; i < n; ++i) ack(nakBlock && i == 0);
    } else {
      ack(nakReply);
    }
  }

  {
    varlo::disk::FloppyServer floppy([](const std::string& m) {
      fuzz::Check(m.size() < 512 && m.find_first_of("\r\n") == std::string::npos, "a message is not one line");
    });
    floppy.OpenImage(image.Path());
    floppy.AllocTrackBuffer();
    varlo::BoardProtocol protocol;
    protocol.SetService(varlo::kServiceDisk, &floppy);
    fuzz::Drive(protocol, stream, pieces, [] {});
    floppy.CloseImage();
    floppy.FreeTrackBuffer();

    static std::vector<uint8_t> now;
    image.Read(now);
    fuzz::Check(static_cast<int64_t>(now.size()) == imageBytes, "the image changed its length");

    // Every sector: its own bytes, or a block sent for it.
    // Most inputs write nothing: the image must then be as it was.
    bool anyTaken = false;
    for (const Write& w : writes) anyTaken |= w.taken;
    if (!anyTaken && now == original) return 0;
    static std::vector<uint8_t> expected;
    expected = original;
    for (const Write& w : writes)
      if (w.taken)
        for (int i = 0; i < w.count; ++i)
          for (int j = 0; j < 512; ++j) expected[static_cast<size_t>(w.offset + i * 512 + j)] = BlockByte(w.call, i, j);
    for (int64_t s = 0; s < imageBytes / 512; ++s) {
      const uint8_t* got = &now[static_cast<size_t>(s * 512)];
      if (!timeouts) {
        fuzz::Check(std::memcmp(got, &expected[static_cast<size_t>(s * 512)], 512) == 0,
                    "a sector differs from the writes the server had to take");
        continue;
      }
      bool known = std::memcmp(got, &original[static_cast<size_t>(s * 512)], 512) == 0;
      for (const Write& w : writes) {
        if (known) break;
        if (w.count == 0) continue;
        const int64_t i = (s * 512 - w.offset) / 512;
        if (s * 512 < w.offset || i >= w.count) continue;
        bool same = true;
        for (int j = 0; j < 512 && same; ++j) same = got[j] == BlockByte(w.call, static_cast<int>(i), j);
        known = same;
      }
      fuzz::Check(known, "a sector holds data the board never sent for it");
    }
  }
  return 0;
}
