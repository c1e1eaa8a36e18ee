// Fuzz target: the serial line from the board, through the switch between
// the BIOS's frames and the OS's text console, the board protocol and every
// service, and the terminal.
//
// The input is the board's byte stream cut into pieces: each piece is a
// header byte (its low six bits + 1 give the piece's length; both top bits
// set let the exchange's time run out before it, the top bit alone lets one
// tick pass, the lower one alone switches between the consoles by hand) and
// the bytes that follow. The switch gets each piece as the bytes of one
// receive event: the protocol hands the requests to hello, video, screen
// transfer, a floppy image and the keyboard; text goes to the terminal, a
// hello back to the protocol; until the stream is spent.
//
// What must always hold: every exchange ends once its time is out; no
// exchange runs while the OS console has the line; every console write stays
// in the cell model; the terminal's cursor stays on its screen; the image
// keeps its length; at most 15 keys wait; no byte is left unworked.
//
// With FUZZ_WRITE_SEEDS=DIR set, the program writes seed inputs (whole
// sessions of valid frames) into DIR and ends.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "remote/session/ConsoleSwitch.h"
#include "remote/video/Console.h"
#include "remote/video/Terminal.h"
#include "remote/disk/FloppyServer.h"
#include "tests/fuzz/FuzzSupport.h"
#include "remote/keyboard/Keyboard.h"
#include "remote/video/VideoService.h"

namespace {

const std::vector<uint8_t>& Floppy() {
  static const std::vector<uint8_t> image = fuzz::FloppyImage(360, 2, 9, true);
  return image;
}

// A stream of frames cut into pieces of `piece` bytes, in the input format.
std::vector<uint8_t> AsInput(const std::vector<uint8_t>& stream, size_t piece) {
  std::vector<uint8_t> out;
  for (size_t at = 0; at < stream.size(); at += piece) {
    const size_t n = std::min(piece, stream.size() - at);
    out.push_back(static_cast<uint8_t>(n - 1));
    out.insert(out.end(), stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + n));
  }
  return out;
}

void WriteSeeds(const char* dir) {
  mkdir(dir, 0755);
  auto save = [&](const char* name, const std::vector<uint8_t>& stream, size_t piece) {
    const std::vector<uint8_t> in = AsInput(stream, piece);
    std::ofstream(std::string(dir) + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(in.data()),
                                                                         static_cast<long>(in.size()));
  };
  std::vector<uint8_t> s;
  uint8_t block[512];
  // hello, some teletype text, a cursor move, a scroll
  fuzz::PutRequest(s, 0x0B, 0x1234, 0x5678, 0, 0x9ABC);
  s.push_back(varlo::kAck);
  for (char c : std::string("A:\\>dir\r\n")) fuzz::PutRequest(s, 0x10, static_cast<uint16_t>(0x0E00 | static_cast<uint8_t>(c)), 7, 0, 0);
  fuzz::PutRequest(s, 0x10, 0x0200, 0, 0, 0x0C28);
  fuzz::PutRequest(s, 0x10, 0x0601, 0x1700, 0, 0x184F);
  save("hello-video", s, 64);
  // a disk read of two sectors, a write of one, drive parameters
  s.clear();
  fuzz::PutRequest(s, 0x13, 0x0202, 0, 0x0001, 0x0000);
  for (int i = 0; i < 3; ++i) s.push_back(varlo::kAck);
  fuzz::PutRequest(s, 0x13, 0x0301, 0, 0x0003, 0x0100);
  s.push_back(varlo::kAck);
  for (int j = 0; j < 512; ++j) block[j] = static_cast<uint8_t>(j * 3 + 1);
  fuzz::PutBlock(s, block);
  s.push_back(varlo::kAck);
  fuzz::PutRequest(s, 0x13, 0x0800, 0, 0, 0);
  s.push_back(varlo::kAck);
  save("disk", s, 40);
  // keyboard checks and reads, a screen transfer
  s.clear();
  for (uint16_t ax : {0x0100, 0x0000, 0x0200, 0x1100}) {
    fuzz::PutRequest(s, 0x16, ax, 0, 0, 0);
    s.push_back(varlo::kAck);
  }
  fuzz::PutRequest(s, 0x7F, 0, 0, 0, 0);
  s.push_back(varlo::kAck);
  for (int b = 0; b < 8; ++b) {
    for (int j = 0; j < 512; ++j) block[j] = static_cast<uint8_t>(j % 2 ? 0x1E : 'a' + (j / 2 + b) % 26);
    fuzz::PutBlock(s, block);
  }
  s.push_back(varlo::kAck);
  save("keyboard-transfer", s, 63);
  // the BIOS, then Linux on the serial console (a query, colours), then a reset
  s.clear();
  fuzz::PutRequest(s, 0x0B, 0, 0, 0, 0);
  s.push_back(varlo::kAck);
  for (char c : std::string("Probing EDD... ok\r\n")) fuzz::PutRequest(s, 0x10, static_cast<uint16_t>(0x0E00 | static_cast<uint8_t>(c)), 7, 0, 0);
  for (char c : std::string("[    0.000000] Linux version 6.1.0 (wow@www)\r\n[    1.2] \x1b[1;32mOK\x1b[0m\r\n/ # \x1b[6n"))
    s.push_back(static_cast<uint8_t>(c));
  fuzz::PutRequest(s, 0x0B, 1, 2, 0, 3);
  s.push_back(varlo::kAck);
  save("bios-linux-reset", s, 17);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("FUZZ_WRITE_SEEDS")) {
    WriteSeeds(dir);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> stream;
  std::vector<fuzz::Piece> pieces;
  std::vector<bool> hands;  // the piece's header asks for a switch by hand
  for (size_t at = 0; at < size;) {
    const uint8_t head = data[at++];
    const size_t n = std::min<size_t>((head & 0x3F) + 1, size - at);
    pieces.push_back({n, (head & 0xC0) == 0xC0, (head & 0xC0) == 0x80});
    hands.push_back((head & 0xC0) == 0x40);
    stream.insert(stream.end(), data + at, data + at + n);
    at += n;
  }

  static fuzz::MemImage image(Floppy());
  image.Reset(Floppy());
  varlo::video::Console console;
  console.ShownCells.fill(0xA5);
  varlo::keyboard::Keyboard keys;
  varlo::disk::FloppyServer floppy([](const std::string& m) {
    fuzz::Check(m.size() < 512 && m.find_first_of("\r\n") == std::string::npos, "a message is not one line");
  });
  floppy.OpenImage(image.Path());
  floppy.AllocTrackBuffer();
  varlo::video::VideoServer video(console);
  varlo::video::ScreenTransfer transfer(console);
  varlo::BoardProtocol protocol;
  protocol.SetFeatureFlags(0x0007);
  protocol.SetService(varlo::kServiceVideo, &video);
  protocol.SetService(varlo::kServiceScreenTransfer, &transfer);
  protocol.SetService(varlo::kServiceDisk, &floppy);
  protocol.SetService(varlo::kServiceKeyboard, &keys);
  protocol.OnHello = [&] { console.ClearScreen(); };
  protocol.OnMessage = [&](const std::string& m) { console.ConsolePrintf("%s\r\n", m.c_str()); };
  // Keys typed on the host before the board asks.
  for (uint8_t scan : {0x1E, 0x30, 0x1C}) keys.KeyDown(scan, false, false);
  keys.SetScreenRefreshRequest(true);

  varlo::video::Scrollback scrolled;
  varlo::video::Terminal terminal(scrolled);
  varlo::session::ConsoleSwitch line(protocol, terminal);
  size_t at = 0, next = 0;
  while (at < stream.size()) {
    const bool given = next < pieces.size();
    const fuzz::Piece p = given ? pieces[next] : fuzz::Piece{64, false};
    const bool hand = given && hands[next];
    if (given) ++next;
    if (p.timeout) protocol.RunOutOfTime();
    if (p.tick) {
      protocol.Tick();
      line.Tick();
    }
    if (hand)
      line.SetMode(line.Mode() == varlo::session::ConsoleMode::Bios ? varlo::session::ConsoleMode::Terminal
                                                                     : varlo::session::ConsoleMode::Bios);
    const size_t n = std::min(std::max<size_t>(p.length, 1), stream.size() - at);
    line.Receive(std::span<const uint8_t>(stream.data() + at, n));
    line.Process();
    line.TakeOutput();
    protocol.ClearOutput();
    at += n;
    fuzz::Check(!protocol.HasInput(), "bytes left over after Process");
    if (line.Mode() == varlo::session::ConsoleMode::Terminal)
      fuzz::Check(!protocol.InExchange(), "an exchange runs while the OS console has the line");
    fuzz::Check(terminal.CurX() >= 0 && terminal.CurX() < 80 && terminal.CurY() >= 0 && terminal.CurY() < 25,
                "the terminal's cursor left its screen");
    fuzz::Check(keys.WaitingCount() <= 15, "more than 15 keys wait");
  }
  protocol.RunOutOfTime();
  line.Process();
  fuzz::Check(!protocol.InExchange(), "an exchange outlived its time");
  floppy.CloseImage();
  floppy.FreeTrackBuffer();
  for (uint8_t b : console.ShownCells) fuzz::Check(b == 0xA5, "a write ran past the cell model");
  fuzz::Check(image.Bytes().size() == Floppy().size(), "the image changed its length");
  return 0;
}
