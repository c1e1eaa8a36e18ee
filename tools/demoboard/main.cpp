// demoboard: a small PC board that keeps its screen, keyboard and floppy on
// the host through RemoteVarlo's serial link.
//
// It says hello, reads a text file from the floppy the host serves (walking
// the FAT12 root directory and the FAT with int 13h reads), prints it and a
// menu through int 10h calls in colour, echoes the keys it reads through int
// 16h, shows the shift state, reboots on Ctrl+Alt+Del and asks for a screen
// transfer when F2 is pressed (a key that types nothing, so every typed
// character is echoed). Typing keeps to rows 20 to 23, which scroll on their
// own under the menu and above the shift line. When the host goes away it
// waits for the next connection, as a board whose BIOS finds no console.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tools/boardsim/BoardSim.h"
#include "remote/video/Console.h"
#include "remote/link/Frames.h"
#include "remote/session/ScreenDump.h"
#include "remote/video/VideoService.h"

namespace {

const char* kHelp =
    "Usage: demoboard [--link PATH] [--dump FILE] [--file NAME] [--poll MS]\n"
    "\n"
    "Plays a small PC board over a new pseudo-terminal whose host end it prints\n"
    "as \"pty PATH\": connect RemoteVarlo to it (remotevarlo --port PATH).\n"
    "\n"
    "  --link PATH   also make PATH a symbolic link to the host end\n"
    "  --dump FILE   keep the board's own copy of its screen in FILE, in the\n"
    "                format of remotevarlo --screen-dump\n"
    "  --file NAME   the 8.3 name of the file to show from the floppy\n"
    "                (default README.TXT)\n"
    "  --poll MS     how often the keyboard is asked for keys (default 50)\n";

std::atomic<bool> stopping{false};

using Bytes = boardsim::Bytes;

// Lost contact with the host: start over.
struct HostGone : std::runtime_error {
  using std::runtime_error::runtime_error;
};

uint16_t Le16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

class DemoBoard {
 public:
  DemoBoard(boardsim::BoardLine& line, std::string dumpPath, std::string fileName, int pollMs)
      : board_(line, 1500), dump_(std::move(dumpPath)), fileName_(std::move(fileName)), pollMs_(pollMs) {}

  void Run() {
    while (!stopping) {
      try {
        Boot();
        KeyLoop();
      } catch (const HostGone& e) {
        std::cerr << "demoboard: " << e.what() << "; waiting for the host" << std::endl;
      }
    }
  }

 private:
  void Check(const boardsim::Result& r, const char* what) {
    if (!r.ok) throw HostGone(std::string(what) + ": " + (r.mismatches.empty() ? "" : r.mismatches[0]));
  }

  // int 10h, mirrored on the board's own copy of its screen.
  void Video(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0) {
    varlo::RequestFrame rq{};
    rq.AX = ax;
    rq.BX = bx;
    rq.CX = cx;
    rq.DX = dx;
    varlo::video::VideoService(screen_, rq);
    boardsim::Result r;
    if (!board_.SendRequest(r, 0x10, ax, bx, cx, dx)) Check(r, "video");
    Check(r, "video");
    changed_ = true;
  }
  void Cursor(int row, int col) { Video(0x0200, 0, 0, static_cast<uint16_t>((row << 8) | col)); }
  void Say(int row, int col, uint8_t attr, const std::string& text) {
    Cursor(row, col);
    // Coloured text the PC way: the character and its attribute with 09h,
    // which leaves the cursor, then the character again by teletype, which
    // keeps the attribute and moves on.
    for (unsigned char c : text) {
      Video(static_cast<uint16_t>(0x0900 | c), attr, 1);
      Video(static_cast<uint16_t>(0x0E00 | c));
    }
  }
  void Tty(const std::string& text) {
    for (unsigned char c : text) {
      if (c == '\n') Video(0x0E0D);
      Video(static_cast<uint16_t>(0x0E00 | c));
    }
  }
  void Fill(int row, uint8_t attr) { Video(0x0600, static_cast<uint16_t>(attr << 8), static_cast<uint16_t>(row << 8), static_cast<uint16_t>((row << 8) | 79)); }

  void WriteDump() {
    if (dump_.empty() || !changed_) return;
    changed_ = false;
    varlo::session::WriteScreenDump(dump_, screen_.ScreenCells.data(), screen_.CurX, screen_.CurY);
  }

  void Boot() {
    std::cerr << "demoboard: waiting for the host" << std::endl;
    boardsim::Result hello;
    while (!stopping) {
      hello = board_.HelloUntilAnswered(1000, 2000);
      if (hello.ok && !hello.replies.empty()) break;
    }
    if (stopping) return;
    flags_ = hello.replies.back().cx;
    screen_ = varlo::video::Console();
    screen_.ClearScreen();  // as the host cleared its screen with the hello
    changed_ = true;
    std::cerr << "demoboard: connected, host offers " << ((flags_ & 1) ? "keyboard " : "")
              << ((flags_ & 2) ? "video " : "") << ((flags_ & 4) ? "floppy" : "") << std::endl;
    if (!(flags_ & 2)) return;

    Video(0x0003);
    Fill(0, 0x1F);
    Say(0, 2, 0x1F, "Demo board 286  -  BIOS console on the serial line");
    Say(0, 62, 0x1E, "RemoteVarlo demo");
    Cursor(2, 0);
    screen_.CurAttr = 0x07;
    ShowFloppyFile();
    Menu();
    WriteDump();
  }

  void ShowFloppyFile() {
    if (!(flags_ & 4)) {
      Say(2, 0, 0x0E, "No floppy offered by the host.");
      Cursor(4, 0);
      return;
    }
    std::string error;
    auto text = ReadFloppyFile(error);
    if (!text) {
      Say(2, 0, 0x0C, "Floppy: " + error);
      Cursor(4, 0);
      return;
    }
    Say(2, 0, 0x0A, "A:\\" + fileName_ + " (" + std::to_string(text->size()) + " bytes):");
    Cursor(3, 0);
    int lines = 0;
    std::string line;
    for (char c : *text) {
      if (c == '\r') continue;
      if (c == '\n') {
        if (++lines > 12) break;
        Tty(line + "\n");
        line.clear();
        continue;
      }
      if (line.size() < 79) line += c;
    }
    if (!line.empty() && lines <= 12) Tty(line + "\n");
  }

  // One sector by its logical number, through int 13h function 02h.
  std::optional<Bytes> ReadSector(uint32_t lba) {
    const uint32_t cyl = lba / (spt_ * heads_);
    const uint32_t head = (lba / spt_) % heads_;
    const uint32_t sector = lba % spt_ + 1;
    auto r = board_.DiskRead(static_cast<uint8_t>(cyl), static_cast<uint8_t>(head), static_cast<uint8_t>(sector), 1);
    // A host that serves no image refuses the read (carry set, no block).
    if (r.data.empty() && !r.replies.empty() && (r.replies.back().flags & 1)) return std::nullopt;
    if (!r.ok) throw HostGone("disk read: " + r.mismatches.at(0));
    if (r.data.size() != 512) return std::nullopt;
    return r.data;
  }

  std::optional<std::string> ReadFloppyFile(std::string& error) {
    spt_ = 18;
    heads_ = 2;
    auto boot = ReadSector(0);
    if (!boot) {
      error = "no disk in the drive (the host serves no image)";
      return std::nullopt;
    }
    const Bytes& b = *boot;
    const uint16_t bytesPerSector = Le16(b, 11);
    const uint8_t perCluster = b[13];
    const uint16_t reserved = Le16(b, 14);
    const uint8_t fats = b[16];
    const uint16_t rootEntries = Le16(b, 17);
    const uint16_t fatSectors = Le16(b, 22);
    spt_ = Le16(b, 24);
    heads_ = Le16(b, 26);
    if (bytesPerSector != 512 || perCluster == 0 || fats == 0 || spt_ == 0 || heads_ == 0 || fatSectors == 0) {
      error = "not a FAT12 floppy";
      return std::nullopt;
    }
    Bytes fat;
    for (uint32_t s = 0; s < fatSectors; ++s) {
      auto sec = ReadSector(reserved + s);
      if (!sec) return error = "read error in the FAT", std::nullopt;
      fat.insert(fat.end(), sec->begin(), sec->end());
    }
    const uint32_t rootStart = reserved + fats * fatSectors;
    const uint32_t rootSectors = (rootEntries * 32u + 511) / 512;
    const uint32_t dataStart = rootStart + rootSectors;
    // The 8.3 name as the directory keeps it: "README  TXT".
    std::string want(11, ' ');
    {
      auto dot = fileName_.find('.');
      std::string base = fileName_.substr(0, dot), ext = dot == std::string::npos ? "" : fileName_.substr(dot + 1);
      for (size_t i = 0; i < base.size() && i < 8; ++i) want[i] = static_cast<char>(std::toupper(base[i]));
      for (size_t i = 0; i < ext.size() && i < 3; ++i) want[8 + i] = static_cast<char>(std::toupper(ext[i]));
    }
    for (uint32_t s = 0; s < rootSectors; ++s) {
      auto sec = ReadSector(rootStart + s);
      if (!sec) return error = "read error in the root directory", std::nullopt;
      for (int e = 0; e < 16; ++e) {
        const uint8_t* d = sec->data() + e * 32;
        if (d[0] == 0) {
          error = fileName_ + " not found";
          return std::nullopt;
        }
        if (d[0] == 0xE5 || (d[11] & 0x18)) continue;  // deleted, volume label, directory
        if (std::memcmp(d, want.data(), 11) != 0) continue;
        uint32_t size = d[28] | (d[29] << 8) | (d[30] << 16) | (static_cast<uint32_t>(d[31]) << 24);
        uint32_t cluster = d[26] | (d[27] << 8);
        std::string out;
        for (int guard = 0; cluster >= 2 && cluster < 0xFF8 && out.size() < size && guard < 4096; ++guard) {
          for (uint32_t i = 0; i < perCluster && out.size() < size; ++i) {
            auto data = ReadSector(dataStart + (cluster - 2) * perCluster + i);
            if (!data) return error = "read error in " + fileName_, std::nullopt;
            out.append(reinterpret_cast<const char*>(data->data()), std::min<size_t>(512, size - out.size()));
          }
          const uint32_t at = cluster * 3 / 2;
          if (at + 1 >= fat.size()) break;
          const uint16_t v = Le16(fat, at);
          cluster = (cluster & 1) ? (v >> 4) : (v & 0x0FFF);
        }
        return out;
      }
    }
    error = fileName_ + " not found";
    return std::nullopt;
  }

  // The typing area: the prompt's rows between the menu and the shift line.
  static constexpr int kFirstTypingRow = 20;
  static constexpr int kLastTypingRow = 23;

  void Menu() {
    Fill(18, 0x30);
    Say(18, 1, 0x30, "Keys are echoed \xB3 F2: screen transfer \xB3 Ctrl+Alt+Del: reboot \xB3 Enter: new line");
    Say(24, 0, 0x0B, "Shift:");
    Cursor(kFirstTypingRow, 0);
    Say(kFirstTypingRow, 0, 0x0F, "> ");
  }

  // The start of the next typing row; at the last one the typing area
  // scrolls up by a row (int 10h 06h on its window), so the teletype never
  // reaches the shift line.
  void NewLine() {
    if (screen_.CurY >= kLastTypingRow) {
      Video(0x0601, 0x0700, static_cast<uint16_t>(kFirstTypingRow << 8),
            static_cast<uint16_t>((kLastTypingRow << 8) | 79));
      Cursor(kLastTypingRow, 0);
    } else {
      Cursor(std::max(screen_.CurY + 1, kFirstTypingRow), 0);
    }
  }

  void ShowShift(uint8_t shift) {
    std::string s;
    auto add = [&](bool on, const char* name) { s += on ? name : std::string(std::strlen(name), ' '); };
    add(shift & 0x03, "SHIFT ");
    add(shift & 0x04, "CTRL ");
    add(shift & 0x08, "ALT ");
    add(shift & 0x10, "SCRL ");
    add(shift & 0x20, "NUML ");
    add(shift & 0x40, "CAPS ");
    const int x = screen_.CurX, y = screen_.CurY;
    Say(24, 7, 0x0E, s);
    Cursor(y, x);
  }

  static constexpr uint16_t kF2 = 0x3C00;  // BIOS key code: scan 3Ch, no character

  std::optional<boardsim::Reply> Key(uint16_t ax) {
    auto r = board_.Keyboard(ax);
    Check(r, "keyboard");
    if (r.replies.empty()) throw HostGone("keyboard: no reply");
    return r.replies.back();
  }

  void KeyLoop() {
    int lastShift = -1;
    while (!stopping) {
      WriteDump();
      std::this_thread::sleep_for(std::chrono::milliseconds(pollMs_));
      if (!(flags_ & 1)) {
        // Without a keyboard the board still looks for its console now and then.
        board_.Line().Drain(1);
        continue;
      }
      auto shift = Key(0x0200);
      const uint8_t flags = static_cast<uint8_t>(shift->ax & 0xFF);
      if (flags != lastShift && (flags_ & 2)) {
        ShowShift(flags);
        lastShift = flags;
      }
      auto check = Key(0x0100);
      if (check->flags & 0x0040) continue;  // no key
      if (check->ax == 0x7F00) {            // the host wants the screen
        ScreenTransfer();
        continue;
      }
      auto key = Key(0x0000);
      const uint16_t code = key->ax;
      const uint8_t ch = static_cast<uint8_t>(code & 0xFF);
      if ((code >> 8) == 0x53 && (flags & 0x0C) == 0x0C) {
        NewLine();
        Say(screen_.CurY, 0, 0x0E, "Ctrl+Alt+Del: rebooting...");
        WriteDump();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        Boot();
        lastShift = -1;
        continue;
      }
      if (!(flags_ & 2)) continue;
      if (code == kF2) {
        ScreenTransfer();
      } else if (ch == 0x0D) {
        NewLine();
        Say(screen_.CurY, 0, 0x0F, "> ");
      } else if (ch == 0x08) {
        if (screen_.CurX > 2) Tty("\b \b");
      } else if (ch >= 0x20) {
        // A full row goes on at the next one, as the teletype would, but
        // within the typing area.
        if (screen_.CurX >= 79) NewLine();
        Tty(std::string(1, static_cast<char>(ch)));
      }
    }
  }

  void ScreenTransfer() {
    Bytes page(screen_.ScreenCells.begin(), screen_.ScreenCells.begin() + 4096);
    Check(board_.ScreenTransfer(page), "screen transfer");
  }

  boardsim::Board board_;
  std::string dump_;
  std::string fileName_;
  int pollMs_;
  varlo::video::Console screen_;
  bool changed_ = true;
  uint16_t flags_ = 0;
  uint32_t spt_ = 18, heads_ = 2;
};

void Stop(int) { stopping = true; }

}  // namespace

int main(int argc, char** argv) {
  std::string linkPath, dump, file = "README.TXT";
  int pollMs = 50;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "demoboard: " << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--link") linkPath = value();
    else if (a == "--dump") dump = value();
    else if (a == "--file") file = value();
    else if (a == "--poll") pollMs = std::max(1, std::atoi(value().c_str()));
    else if (a == "--help") {
      std::cout << kHelp;
      return 0;
    } else {
      std::cerr << "demoboard: unknown option " << a << " (see --help)\n";
      return 2;
    }
  }
  struct sigaction sa{};
  sa.sa_handler = Stop;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  try {
    auto line = boardsim::BoardLine::CreatePty();
    std::cout << "pty " << line.SlavePath() << std::endl;
    if (!linkPath.empty()) {
      ::unlink(linkPath.c_str());
      if (::symlink(line.SlavePath().c_str(), linkPath.c_str()) != 0) {
        std::perror(("demoboard: " + linkPath).c_str());
        return 3;
      }
    }
    DemoBoard(line, dump, file, pollMs).Run();
    if (!linkPath.empty()) ::unlink(linkPath.c_str());
  } catch (const std::exception& e) {
    std::cerr << "demoboard: " << e.what() << std::endl;
    return 3;
  }
  return 0;
}
