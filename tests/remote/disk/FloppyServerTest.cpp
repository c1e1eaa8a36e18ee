// The floppy image server against the board simulator over a real
// pseudo-terminal, on images made by mkfs.fat and filled with mtools. The
// host side (the board protocol with the server behind it) runs on the
// test's main thread; the board runs on a second thread.
#include "remote/disk/FloppyServer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/HostOverPty.h"
#include "common/ImageOpen.h"
#include "tests/support/TestImage.h"

using namespace varlo;
using namespace std::chrono_literals;
using testimg::FsckClean;
using testimg::MakeFat;
using testimg::Mtools;
using testimg::Quote;
using testimg::ReadFile;
using testimg::ScratchDir;
using varlo::disk::FloppyServer;

namespace {

constexpr int kTrack = 18 * 512;

boardsim::Bytes AsBytes(const std::string& s) { return boardsim::Bytes(s.begin(), s.end()); }
std::string AsString(const boardsim::Bytes& b) { return std::string(b.begin(), b.end()); }
std::string Why(const boardsim::Result& r) {
  std::string all;
  for (const auto& m : r.mismatches) all += m + "\n";
  return all;
}

class Floppy : public varlo::test_support::HostOverPty {
 protected:
  Floppy() { protocol.SetService(kServiceDisk, &server); }

  // Runs a board script on its own thread while the host serves it.
  boardsim::Result Exchange(const std::function<boardsim::Result(boardsim::Board&)>& script) {
    return WithBoard([&] {
      boardsim::Board b(board, 2000);
      return script(b);
    });
  }

  // Runs a board script that leaves the host waiting; the host's time runs
  // out. Whether the exchange was abandoned then.
  bool ExchangeAbandoned(const std::function<boardsim::Result(boardsim::Board&)>& script, boardsim::Result& r) {
    const uint32_t before = protocol.AbandonedExchanges();
    r = Exchange(script);
    RunOutOfTime();
    return protocol.AbandonedExchanges() == before + 1;
  }

  boardsim::Result Read(uint8_t c, uint8_t h, uint8_t s, uint8_t n, uint8_t status = 0, const boardsim::Fault& f = {}) {
    return Exchange([&](boardsim::Board& b) { return b.DiskRead(c, h, s, n, f, status); });
  }
  boardsim::Result Write(uint8_t c, uint8_t h, uint8_t s, const std::string& data, uint8_t status = 0) {
    return Exchange([&](boardsim::Board& b) { return b.DiskWrite(c, h, s, AsBytes(data), {}, status); });
  }
  boardsim::Result Call(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0) {
    return Exchange([&](boardsim::Board& b) { return b.DiskCall(ax, bx, cx, dx); });
  }

  // The server's messages, one line each.
  std::vector<std::string> Messages() const { return messages; }
  // The messages run together.
  std::string MessageText() const {
    std::string text;
    for (const auto& m : messages) text += m + "\n";
    return text;
  }
  void ClearMessages() { messages.clear(); }

  // A 1.44 MB (or other) FAT12 image with a folder and files of random bytes.
  std::string FilledImage(const std::string& name, unsigned kib = 1440, const std::string& mkfs = "-F 12 -i 1234ABCD") {
    const std::string path = dir / name;
    MakeFat(path, mkfs, kib);
    testimg::WriteFile(dir / "big.bin", testimg::RandomBytes(200000, 1));
    testimg::WriteFile(dir / "small.txt", "a short file\r\n");
    testimg::WriteFile(dir / "odd.bin", testimg::RandomBytes(12345, 2));
    EXPECT_EQ(Mtools("mmd", path, "::DOCS").Status, 0);
    EXPECT_EQ(Mtools("mcopy", path, Quote(dir / "big.bin") + " ::BIG.BIN").Status, 0);
    EXPECT_EQ(Mtools("mcopy", path, Quote(dir / "small.txt") + " ::DOCS/SMALL.TXT").Status, 0);
    EXPECT_EQ(Mtools("mcopy", path, Quote(dir / "odd.bin") + " ::DOCS/ODD.BIN").Status, 0);
    return path;
  }

  void Serve(const std::string& path) {
    server.OpenImage(path.c_str());
    server.AllocTrackBuffer();
  }

  ScratchDir dir;
  std::vector<std::string> messages;
  FloppyServer server{[this](const std::string& m) { messages.push_back(m); }};
};

}  // namespace

TEST_F(Floppy, IdentifiesAFloppyAndServesItsSectorsByteForByte) {
  const std::string path = FilledImage("a.img");
  const std::string image = ReadFile(path);
  Serve(path);
  // The geometry in one line: the message list's visible line says it all.
  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            "Geometry: 2880 sectors of 512 bytes, 18 per track, 2 heads"}));
  EXPECT_EQ(server.TrackBufferBytes, kTrack);
  EXPECT_EQ(server.ChsToOffset(1, 1, 18), 36352);

  struct Case {
    uint8_t c, h, s, n;
    size_t offset;
  } cases[] = {{0, 0, 1, 1, 0}, {1, 1, 18, 1, 36352}, {0, 0, 1, 18, 0}, {79, 1, 1, 18, 1474560 - kTrack},
               {3, 0, 7, 5, (3 * 36 + 6) * 512}, {2, 0, 5, 0, 0}};
  for (const Case& c : cases) {
    const auto r = Read(c.c, c.h, c.s, c.n);
    EXPECT_TRUE(r.ok) << int{c.c} << "/" << int{c.h} << "/" << int{c.s} << ": " << Why(r);
    EXPECT_EQ(AsString(r.data), image.substr(c.offset, c.n * 512u)) << int{c.c} << "/" << int{c.h} << "/" << int{c.s};
    ASSERT_EQ(r.replies.size(), 1u);
    EXPECT_EQ(r.replies[0].ax, 0x0000 | c.n);
  }

  const auto whole = Exchange([&](boardsim::Board& b) { return b.DiskReadImage(AsBytes(image), 18, 2); });
  EXPECT_TRUE(whole.ok) << Why(whole);
  EXPECT_EQ(whole.data.size(), image.size());
  EXPECT_EQ(ReadFile(path), image) << "reading changes nothing";
}

TEST_F(Floppy, WritesLandInTheImageWhereMtoolsAndFsckFindThem) {
  const std::string source = FilledImage("source.img");
  const std::string target = dir / "target.img";
  MakeFat(target, "-F 12 -i 1234ABCD", 1440);
  Serve(target);
  const std::string want = ReadFile(source), before = ReadFile(target);
  int written = 0;
  for (int track = 0; track < 160; ++track) {
    const std::string data = want.substr(track * kTrack, kTrack);
    if (data == before.substr(track * kTrack, kTrack)) continue;
    const auto c = static_cast<uint8_t>(track / 2), h = static_cast<uint8_t>(track % 2);
    // Two sectors, then the other sixteen of the track.
    const auto first = Write(c, h, 1, data.substr(0, 1024));
    ASSERT_TRUE(first.ok) << "track " << track << ": " << Why(first);
    ASSERT_EQ(first.replies.size(), 2u);
    EXPECT_EQ(first.replies[0].code, 0x0A);
    EXPECT_EQ(first.replies[1].ax, 0x0002);
    EXPECT_EQ(first.acks, 1 + 2);
    const auto rest = Write(c, h, 3, data.substr(1024));
    ASSERT_TRUE(rest.ok) << "track " << track << ": " << Why(rest);
    ++written;
  }
  EXPECT_GT(written, 3);
  server.CloseImage();
  EXPECT_EQ(ReadFile(target), want);
  EXPECT_EQ(Mtools("mtype", target, "::DOCS/SMALL.TXT").Output, "a short file\r\n");
  ASSERT_EQ(Mtools("mcopy", target, "::BIG.BIN " + Quote(dir / "big.out")).Status, 0);
  EXPECT_EQ(ReadFile(dir / "big.out"), ReadFile(dir / "big.bin"));
  EXPECT_TRUE(FsckClean(target));
}

TEST_F(Floppy, DriveParametersAreThoseOfTheImageServed) {
  struct Case {
    unsigned kib;
    uint16_t bx, cx;
  } cases[] = {{1440, 0x0004, 0x4F12}, {720, 0x0003, 0x4F09}, {360, 0x0001, 0x2709},
               {1200, 0x0002, 0x4F0F}, {2880, 0x0006, 0x4F24}};
  protocol.ReplyRecord().Flags = kFlagZero;  // left by an earlier reply: only carry is the server's
  for (const Case& c : cases) {
    const std::string path = dir / (std::to_string(c.kib) + ".img");
    MakeFat(path, "-F 12", c.kib);
    Serve(path);
    const auto r = Call(0x08AA, 0x1111, 0x2222, 0x3333);
    EXPECT_TRUE(r.ok) << Why(r);
    ASSERT_EQ(r.replies.size(), 1u);
    EXPECT_EQ(r.replies[0], (boardsim::Reply{15, 0, 0x0000, c.bx, c.cx, 0x0101, kFlagZero, true})) << c.kib;
  }
}

TEST_F(Floppy, OtherFunctionsGetTheirFixedAnswers) {
  Serve(FilledImage("a.img"));
  struct Case {
    uint16_t ax, replyAx;
    bool carry;
  } cases[] = {
      {0x15AB, 0x01AB, false},  // drive type
      {0x16AB, 0x00AB, false},  // media change
      {0x00AB, 0x00AB, false},  // reset
      {0x01AB, 0x00AB, false},  // status of the last operation
      {0x05AB, 0x01AB, true},   // format track: not served
      {0x4FAB, 0x01AB, true},
  };
  for (const Case& c : cases) {
    const auto r = Call(c.ax, 0x1234, 0x5678, 0x9ABC);
    EXPECT_TRUE(r.ok) << Why(r);
    ASSERT_EQ(r.replies.size(), 1u);
    EXPECT_EQ(r.replies[0], (boardsim::Reply{15, 0, c.replyAx, 0x1234, 0x5678, 0x9ABC, static_cast<uint16_t>(c.carry ? kFlagCarry : 0), true}))
        << std::hex << c.ax;
  }
}

TEST_F(Floppy, WithoutAServableImageEveryCallIsRefusedWithAh01) {
  const std::string good = FilledImage("good.img");
  auto patched = [&](const char* name, size_t offset, std::string bytes) {
    const std::string path = dir / name;
    testimg::WriteFile(path, ReadFile(good));
    testimg::PatchBytes(path, offset, bytes);
    return path;
  };
  struct Case {
    std::string name;
    std::function<void()> open;
    std::string line;
  } cases[] = {
      {"never opened", [] {}, ""},
      {"missing file", [&] { Serve(dir / "missing.img"); }, "Can not open image file " + dir / "missing.img"},
      {"folder", [&] { Serve(dir.Path); }, "Can not open image file " + dir.Path},
      {"no track buffer", [&] { server.OpenImage(good.c_str()); },
       "Geometry: 2880 sectors of 512 bytes, 18 per track, 2 heads"},
      {"1024-byte sectors", [&] { Serve(patched("s.img", 11, std::string("\x00\x04", 2))); },
       "Can't support sector size not equal 512"},
      {"no sectors per track", [&] { Serve(patched("t0.img", 24, std::string("\x00\x00", 2))); },
       "Can't serve 0 sectors per track with 2 heads"},
      {"64 sectors per track", [&] { Serve(patched("t64.img", 24, std::string("\x40\x00", 2))); },
       "Can't serve 64 sectors per track with 2 heads"},
      {"no heads", [&] { Serve(patched("h0.img", 26, std::string("\x00\x00", 2))); },
       "Can't serve 18 sectors per track with 0 heads"},
      {"256 heads", [&] { Serve(patched("h256.img", 26, std::string("\x00\x01", 2))); },
       "Can't serve 18 sectors per track with 256 heads"},
  };
  for (const Case& c : cases) {
    server.CloseImage();
    server.FreeTrackBuffer();
    ClearMessages();
    c.open();
    const std::vector<std::string> console = Messages();
    EXPECT_EQ(console.empty() ? "" : console.back(), c.line) << c.name;
    EXPECT_EQ(server.TrackSectors, 18) << c.name << ": a damaged boot sector leaves the geometry in force";
    EXPECT_EQ(server.HeadCount, 2) << c.name;

    protocol.ReplyRecord().AX = 0x00CD;  // the AL byte of an earlier reply stays
    protocol.ReplyRecord().Flags = 0;
    const auto params = Call(0x0800);
    ASSERT_EQ(params.replies.size(), 1u) << c.name;
    EXPECT_EQ(params.replies[0].ax, 0x01CD) << c.name;
    EXPECT_EQ(params.replies[0].flags, kFlagCarry) << c.name;
    for (const auto& r : {Read(0, 0, 1, 1, 0x01), Write(0, 0, 1, std::string(512, 'w'), 0x01), Call(0x0000)}) {
      EXPECT_TRUE(r.ok) << c.name << ": " << Why(r);
      ASSERT_EQ(r.replies.size(), 1u) << c.name;
      EXPECT_EQ(r.replies[0].ax, 0x01CD) << c.name;
    }
  }
}

TEST_F(Floppy, IdentificationDecidesTheGeometry) {
  // FAT16 is recognised; its 16-bit values print unsigned.
  const std::string fat16 = dir / "fat16.img";
  MakeFat(fat16, "-F 16", 16384);
  testimg::PatchBytes(fat16, 19, std::string("\x40\x9C", 2));  // BPB_TotSec16 40000
  Serve(fat16);
  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            "Geometry: 40000 sectors of 512 bytes, 32 per track, 2 heads"}));
  EXPECT_EQ(server.TrackSectors, 32);
  // A FAT32 volume gives its size in BPB_TotSec32 (BPB_TotSec16 is 0).
  const std::string fat32 = dir / "fat32.img";
  MakeFat(fat32, "-F 32 -s 1", 40960);
  ClearMessages();
  Serve(fat32);
  ASSERT_EQ(Messages().size(), 1u) << MessageText();
  EXPECT_EQ(Messages()[0].rfind("Geometry: 81920 sectors of 512 bytes, ", 0), 0u) << MessageText();

  // A 720 KB floppy puts 9 sectors and 2 heads in force.
  const std::string floppy720 = FilledImage("720.img", 720, "-F 12");
  Serve(floppy720);
  EXPECT_EQ(server.TrackSectors, 9);

  struct Case {
    std::string name;
    unsigned kib;
    size_t patchAt;
    std::string patch;
    int32_t trackSectors;  // served with
  } cases[] = {
      // "FAT1" followed by anything but 2 or 6 is not FAT12/16, and then not FAT32 either.
      {"fat1x.img", 1000, 54, std::string(512, '\0').replace(54, 5, "FAT1x").replace(82, 5, "FAT32"), 9},
      {"blank1000.img", 1000, 0, std::string(512, '\0'), 9},   // odd size: the geometry in force
      {"blank1440.img", 1440, 0, std::string(512, '\0'), 18},  // a standard size: its own geometry
  };
  for (const Case& c : cases) {
    const std::string path = dir / c.name;
    testimg::WriteFile(path, testimg::RandomBytes(c.kib * 1024, 5));
    testimg::PatchBytes(path, 0, c.patch.substr(0, 512));
    ClearMessages();
    Serve(path);
    EXPECT_EQ(Messages(), std::vector<std::string>{"Can't Identify image"}) << c.name;
    EXPECT_EQ(server.TrackSectors, c.trackSectors) << c.name;
    EXPECT_EQ(server.TrackBufferBytes, c.trackSectors * 512) << c.name;
    const auto r = Read(1, 0, 1, 1);
    EXPECT_TRUE(r.ok) << c.name << ": " << Why(r);
    EXPECT_EQ(AsString(r.data), ReadFile(path).substr(c.trackSectors * 2 * 512, 512)) << c.name;
  }
}

TEST_F(Floppy, MoreThanATrackIsRefused) {
  const std::string path = FilledImage("a.img");
  const std::string before = ReadFile(path);
  Serve(path);
  ClearMessages();
  // A read: the line, and at once AH 01 with carry, no blocks.
  const auto read = Read(0, 0, 1, 19, 0x01);
  EXPECT_TRUE(read.ok) << Why(read);
  ASSERT_EQ(read.replies.size(), 1u);
  EXPECT_EQ(read.replies[0], (boardsim::Reply{15, 0, 0x0113, 0, 0x0001, 0x0000, kFlagCarry, true}));
  // A write: the line, no answer, nothing written.
  const auto write = Exchange([](boardsim::Board& b) {
    boardsim::Result r;
    if (b.SendRequest(r, kServiceDisk, 0x0313, 0, 0x0001, 0)) b.ExpectSilence(r, 300);
    return r;
  });
  EXPECT_TRUE(write.ok) << Why(write);
  EXPECT_EQ(Messages(), (std::vector<std::string>{
                           "Internal Error: Target application tries to read more than NUMSECTOR blocks.",
                           "Internal Error: Target application tries to write more than NUMSECTOR blocks."}));
  EXPECT_EQ(ReadFile(path), before);
}

TEST_F(Floppy, TransfersOutsideTheImageAreRefusedWithSectorNotFound) {
  const std::string path = FilledImage("a.img");
  const std::string before = ReadFile(path);
  Serve(path);
  ASSERT_TRUE(Read(0, 0, 1, 18).ok);  // the track buffer holds track 0 now
  struct Case {
    uint8_t c, h, s, n;
  } cases[] = {{0, 0, 0, 1}, {0, 0, 19, 1}, {0, 2, 1, 1}, {80, 0, 1, 1}, {79, 1, 18, 2}, {200, 1, 1, 18}, {255, 255, 255, 1}};
  for (const Case& c : cases) {
    const std::string where = std::to_string(c.c) + "/" + std::to_string(c.h) + "/" + std::to_string(c.s);
    const auto read = Read(c.c, c.h, c.s, c.n, 0x04);
    EXPECT_TRUE(read.ok) << where << ": " << Why(read);
    EXPECT_TRUE(read.data.empty()) << where;
    const auto write = Write(c.c, c.h, c.s, std::string(c.n * 512u, '\xEE'), 0x04);
    EXPECT_TRUE(write.ok) << where << ": " << Why(write);
    EXPECT_EQ(write.acks, 1 + c.n) << where << ": the blocks are taken all the same";
  }
  EXPECT_EQ(ReadFile(path), before);
}

TEST_F(Floppy, FailingHostReadsAndWritesAreReportedAsErrors) {
  const std::string path = FilledImage("a.img");
  const std::string before = ReadFile(path);
  Serve(path);
  // Descriptors that refuse the transfer, as a failing disk would.
  close(server.ImageFile);
  server.ImageFile = open(path.c_str(), O_WRONLY);
  ClearMessages();
  const auto read = Read(0, 0, 1, 1, 0x20);
  EXPECT_TRUE(read.ok) << Why(read);
  EXPECT_TRUE(read.data.empty());

  close(server.ImageFile);
  server.ImageFile = open(path.c_str(), O_RDONLY);
  const auto write = Write(0, 0, 1, std::string(1024, 'w'), 0x20);
  EXPECT_TRUE(write.ok) << Why(write);
  EXPECT_EQ(Messages(), (std::vector<std::string>{"Image read error: Bad file descriptor",
                                                 "Image write error: Bad file descriptor"}));
  EXPECT_EQ(ReadFile(path), before);
}

TEST_F(Floppy, ABlockLostOnTheLineWritesNothing) {
  const std::string path = FilledImage("a.img");
  const std::string before = ReadFile(path);
  Serve(path);
  const std::string data = testimg::RandomBytes(3 * 512, 9);
  const auto r = Exchange([&](boardsim::Board& b) {
    boardsim::Result res;
    if (!b.SendRequest(res, kServiceDisk, 0x0303, 0, 0x0201, 0x0100)) return res;
    b.ReceiveReply(res);
    b.SendBlock(res, reinterpret_cast<const uint8_t*>(data.data()));
    boardsim::Fault bad;
    bad.corruptTries = 3;
    b.SendBlock(res, reinterpret_cast<const uint8_t*>(data.data() + 512), bad);
    b.SendBlock(res, reinterpret_cast<const uint8_t*>(data.data() + 1024));
    b.ReceiveReply(res);
    return res;
  });
  EXPECT_TRUE(r.ok) << Why(r);
  EXPECT_EQ(r.naks, 3);
  ASSERT_EQ(r.replies.size(), 2u);
  EXPECT_EQ(r.replies[1], (boardsim::Reply{15, 0x0A, 0x1003, 0, 0x0201, 0x0100, kFlagCarry, true}));
  EXPECT_EQ(ReadFile(path), before);
}

// A block that loses a byte on the line and is sent again: the host may fall
// out of step and take a frame from a 0x77 inside the block to the same
// place in the repeat. That frame is the block turned round, and its sum is
// the block's; its Length field gives it away, and nothing is written.
TEST_F(Floppy, ABlockTurnedRoundByARepeatIsNotWritten) {
  const std::string path = FilledImage("a.img");
  const std::string before = ReadFile(path);
  Serve(path);
  boardsim::Bytes data(512, 0x11);
  data[100] = kSync;  // where the host finds a frame start in the repeat
  const boardsim::Bytes block = boardsim::BlockBytes(data.data());
  ASSERT_NE(block[3], kSync);
  std::vector<std::optional<uint8_t>> answers;
  boardsim::Result r;
  // The host waits in vain for the rest of a third frame.
  const bool aborted = ExchangeAbandoned([&](boardsim::Board& b) {
    boardsim::Result res;
    if (!b.SendRequest(res, kServiceDisk, 0x0301, 0, 0x0001, 0x0000) || !b.ReceiveReply(res)) return res;
    b.Line().Send(boardsim::Bytes(block.begin(), block.end() - 1));  // the last byte is lost
    answers.push_back(b.Line().ReadByte(50));                          // the host waits for it
    b.Line().Send(block);  // its first byte ends the host's frame
    answers.push_back(b.Line().ReadByte(1000));
    b.Line().Send(block);  // ends the frame the host began at data[100]
    answers.push_back(b.Line().ReadByte(1000));
    b.Line().Drain(300);
    return res;
  }, r);
  EXPECT_TRUE(r.ok) << Why(r);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0], std::nullopt);
  EXPECT_EQ(answers[1], std::optional<uint8_t>(kNak));
  EXPECT_EQ(answers[2], std::optional<uint8_t>(kNak));
  EXPECT_TRUE(aborted);
  EXPECT_TRUE(ReadFile(path) == before) << "the image changed";
}

TEST_F(Floppy, LineFaultsLeaveTheImageAsItWas) {
  const std::string path = FilledImage("a.img");
  const std::string image = ReadFile(path);
  Serve(path);
  // Reads that recover: every frame of the host NAKed once, a request that
  // needs a second try.
  boardsim::Fault nak, corrupt;
  nak.nakReplies = 1;
  corrupt.corruptTries = 1;
  for (const auto& f : {nak, corrupt}) {
    const auto r = Read(2, 1, 1, 18, 0, f);
    EXPECT_TRUE(r.ok) << Why(r);
    EXPECT_EQ(AsString(r.data), image.substr((2 * 36 + 18) * 512, kTrack));
  }
  // Writes that the board abandons: stalled in a block, or the opening reply
  // never acknowledged. The host gives up and writes nothing.
  boardsim::Fault stall, silent;
  stall.stallAfter = 100;
  silent.silentInsteadOfAck = true;
  for (const auto& f : {stall, silent}) {
    boardsim::Result r;
    EXPECT_TRUE(ExchangeAbandoned([&](boardsim::Board& b) {
      auto res = b.DiskWrite(0, 0, 1, AsBytes(std::string(4 * 512, 'z')), f);
      b.ExpectSilence(res, 200);
      return res;
    }, r));
    EXPECT_EQ(ReadFile(path), image);
  }
}

TEST_F(Floppy, ImagesWithoutWriteAccessAreServedReadOnly) {
  for (const bool byLock : {true, false}) {
    const std::string path = FilledImage(byLock ? "locked.img" : "mode.img");
    const std::string before = ReadFile(path);
    ClearMessages();
    int other = -1;
    if (byLock) {
      other = open(path.c_str(), O_RDONLY);
      ASSERT_EQ(flock(other, LOCK_EX), 0);
      Serve(path);
    } else {
      // Root writes through permission bits: open as an unprivileged user
      // a file only root may write.
      ASSERT_EQ(chmod(dir.Path.c_str(), 0755), 0);
      ASSERT_EQ(chmod(path.c_str(), geteuid() == 0 ? 0644 : 0444), 0);
      const bool root = geteuid() == 0;
      if (root) {
        ASSERT_EQ(seteuid(65534), 0);
      }
      Serve(path);
      if (root) {
        ASSERT_EQ(seteuid(0), 0);
      }
    }
    const std::string why = byLock ? "locked by another program" : "no write permission";
    EXPECT_EQ(MessageText().find(path + " - served read-only: " + why), 0u) << MessageText();
    EXPECT_TRUE(server.ImageReadOnly);
    EXPECT_EQ(server.ReadOnlyWhy, why);

    const auto read = Read(0, 1, 1, 18);
    EXPECT_TRUE(read.ok) << Why(read);
    EXPECT_EQ(AsString(read.data), before.substr(kTrack, kTrack));
    const auto write = Write(0, 1, 1, std::string(2 * 512, 'w'), 0x03);
    EXPECT_TRUE(write.ok) << Why(write);
    EXPECT_EQ(ReadFile(path), before);
    if (other >= 0) close(other);
    server.CloseImage();
  }
}

TEST_F(Floppy, AnImageServedForWritingIsLockedAgainstOtherWriters) {
  const std::string path = FilledImage("a.img");
  Serve(path);
  ASSERT_FALSE(server.ImageReadOnly);
  const common::OpenedImage other = common::OpenDiskImage(path, common::ImageAccess::ReadWriteOrReadOnly);
  ASSERT_TRUE(other.Ok());
  EXPECT_EQ(other.Why, common::ReadOnlyReason::Locked);
  close(other.Fd);
  server.CloseImage();
  const common::OpenedImage after = common::OpenDiskImage(path, common::ImageAccess::ReadWrite);
  EXPECT_TRUE(after.Ok()) << "closing the image gives the lock up";
  close(after.Fd);
}

// The image and the track buffer are released (as by a disconnect) while a
// read or a write is under way: the exchange ends at its next block, and
// nothing touches what was released afterwards (AddressSanitizer would tell).
TEST_F(Floppy, DisconnectDuringAnExchangeEndsItWithoutTouchingWhatWasReleased) {
  const std::string path = FilledImage("a.img");
  const std::string image = ReadFile(path);
  auto disconnect = [this] {
    server.CloseImage();
    server.FreeTrackBuffer();
  };
  for (const bool reading : {true, false}) {
    Serve(path);
    boardsim::Result r;
    EXPECT_TRUE(ExchangeAbandoned([&](boardsim::Board& b) {
      boardsim::Result res;
      const uint16_t ax = reading ? 0x0212 : 0x0312;
      if (!b.SendRequest(res, kServiceDisk, ax, 0, 0x0001, 0)) return res;
      if (!b.ReceiveReply(res)) return res;
      const std::string data(512, 'd');
      if (reading) {
        b.ReceiveBlock(res);
        b.ReceiveBlock(res);
        board.ReadBytes(boardsim::kBlockSize, 2000);  // the third block, not yet acknowledged
        loop.Post(disconnect);
        board.SendByte(boardsim::kAck);
      } else {
        b.SendBlock(res, reinterpret_cast<const uint8_t*>(data.data()));
        loop.Post(disconnect);
        board.Send(boardsim::BlockBytes(reinterpret_cast<const uint8_t*>(data.data())));
      }
      b.ExpectSilence(res, 300);
      return res;
    }, r)) << (reading ? "read" : "write");
    EXPECT_TRUE(r.ok) << Why(r);
    EXPECT_FALSE(server.ImageOpen());
    EXPECT_EQ(server.TrackBuffer, nullptr);
    EXPECT_EQ(ReadFile(path), image);
  }
}

// boardsim's whole-image step, run as a program against the server: every
// byte is checked, and one that differs is named.
TEST(BoardSimReadImage, ChecksEveryByteOfTheImageServed) {
  ScratchDir dir;
  const std::string path = dir / "floppy.img", other = dir / "other.img";
  MakeFat(path, "-F 12", 360);
  testimg::WriteFile(dir / "fill.bin", testimg::RandomBytes(340000, 3));
  ASSERT_EQ(Mtools("mcopy", path, Quote(dir / "fill.bin") + " ::FILL.BIN").Status, 0);
  testimg::WriteFile(other, ReadFile(path));
  testimg::PatchBytes(other, 300000, std::string(1, static_cast<char>(ReadFile(path)[300000] ^ 0x01)));

  const std::string boardsimPath = VARLO_BINARY_DIR "/tools/boardsim/boardsim";
  FILE* p = popen((boardsimPath + " --pty connect:20000 readimage:" + Quote(path) + " readimage:" + Quote(other) +
                   " 2>&1")
                      .c_str(),
                  "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
  const std::string first = buf;
  ASSERT_EQ(first.rfind("pty /dev/", 0), 0u) << first;
  std::atomic<bool> finished{false};
  auto rest = std::async(std::launch::async, [&] {
    std::string out;
    while (fgets(buf, sizeof buf, p)) out += buf;
    const int st = pclose(p);
    finished = true;
    return std::make_pair(WIFEXITED(st) ? WEXITSTATUS(st) : -1, out);
  });

  EventLoop loop;
  SerialPort comm{loop};
  comm.SetDeviceName(first.substr(4, first.find('\n') - 4));
  BoardProtocol protocol;
  protocol.SetFeatureFlags(kOfferFloppy);
  FloppyServer server;
  protocol.SetService(kServiceDisk, &server);
  comm.OnBytes = [&](void*, uint32_t) { varlo::test_support::ReadPort(comm, protocol); };
  loop.AddTimer(100ms, [&] { protocol.Tick(); });
  comm.Open();
  while (comm.Opening()) loop.WaitAndRun();
  ASSERT_TRUE(comm.Enabled()) << comm.LastOpenError().Text;
  server.OpenImage(path.c_str());
  server.AllocTrackBuffer();

  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!finished && std::chrono::steady_clock::now() < until) {
    loop.WaitAndRun(50ms);
    varlo::test_support::Serve(comm, protocol);
  }
  const auto [status, out] = rest.get();
  comm.Close();
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("readimage:" + path + ": ok"), std::string::npos) << out;
  EXPECT_NE(out.find("readimage:" + other + ": MISMATCH"), std::string::npos) << out;
  // Byte 300000 lies in track 65 (cylinder 32, head 1) of 9 sectors a track.
  char want[64];
  std::snprintf(want, sizeof want, " expected %02X", static_cast<unsigned char>(ReadFile(path)[300000] ^ 0x01));
  EXPECT_NE(out.find("track 32/1: byte 300000 of the image is "), std::string::npos) << out;
  EXPECT_NE(out.find(want), std::string::npos) << out;
}
