// boardsim: plays the board's side of the RemoteVarlo serial link.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tools/boardsim/BoardSim.h"

namespace {

const char* kHelp =
    "Usage: boardsim [--pty [--link PATH] | --device PATH [--baud RATE]]\n"
    "                [--timeout MS] [--hold] STEP...\n"
    "\n"
    "Plays the board's side of the RemoteVarlo serial link: sends request\n"
    "frames, acknowledges the host's frames, moves data blocks and checks every\n"
    "byte the host sends against the frame protocol.\n"
    "\n"
    "Line:\n"
    "  --pty            create a pseudo-terminal pair and print its host end as\n"
    "                   \"pty PATH\" (the default)\n"
    "  --link PATH      also make PATH a symbolic link to the host end\n"
    "  --device PATH    use a serial device instead (8N1, raw)\n"
    "  --baud RATE      rate of --device (default 115200)\n"
    "  --timeout MS     how long the board waits for each answer (default 3000)\n"
    "  --hold           keep the line open after the last step until killed\n"
    "\n"
    "Steps (numbers are decimal or 0x hexadecimal):\n"
    "  connect[:MS]           send hello every second until the host answers (default 60000 ms)\n"
    "  hello[:AX,BX,DX]       hello request; the reply must echo AX BX DX with Flags 0\n"
    "  video:AX,BX,CX,DX      one video request (ACK only, nothing after it)\n"
    "  print:TEXT             teletype output of TEXT (\\n sends CR LF)\n"
    "  read:C,H,S,N[,FILE]    disk read of N sectors; FILE receives the data\n"
    "  write:C,H,S,FILE       disk write of FILE (whole 512-byte sectors)\n"
    "  readimage:FILE[,SPT,HEADS]  read the whole image track by track and check\n"
    "                         every byte against FILE (geometry from its size if\n"
    "                         it is a standard floppy size)\n"
    "  disk:AX,BX,CX,DX       any other disk request (one reply)\n"
    "  key:AX                 keyboard request\n"
    "  keypoll:RATE,MS        keyboard checks (AX 0100h) at RATE a second for MS\n"
    "                         milliseconds, as a boot menu polling for a key\n"
    "  screen[:FILE]          screen transfer of FILE (4096 bytes) or a test pattern\n"
    "  raw:HEX                send raw bytes, e.g. raw:00,13,77\n"
    "  quiet:MS               expect no byte from the host for MS milliseconds\n"
    "  sleep:MS               wait\n"
    "\n"
    "Faults, appended to a step with @: @corrupt=N (the board's first N frames\n"
    "carry a bad checksum), @garbage=N (N bytes before the request), @nak=N (NAK\n"
    "the host's first N frames), @silent (no answer to the host's first frame;\n"
    "the exchange ends there and the host must send nothing more),\n"
    "@drop=N (request sent without its last N bytes), @stall=N (a block from the\n"
    "board stops after N bytes).\n"
    "\n"
    "Each step prints one line, \"ok\" or \"MISMATCH\" with what differed.\n"
    "Exit status: 0 all steps matched, 1 a mismatch, 2 usage error, 3 line error.\n";

struct Usage {
  std::string what;
};

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

unsigned long Number(const std::string& s, unsigned long max) {
  if (s.empty()) throw Usage{"missing number"};
  char* end = nullptr;
  unsigned long v = std::strtoul(s.c_str(), &end, 0);
  if (*end != '\0' || v > max) throw Usage{"bad number: " + s};
  return v;
}

uint16_t Word(const std::string& s) { return static_cast<uint16_t>(Number(s, 0xFFFF)); }

boardsim::Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Usage{"cannot read " + path};
  return boardsim::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

boardsim::Result RunStep(boardsim::Board& board, const std::string& step) {
  auto parts = Split(step, '@');
  boardsim::Fault f;
  for (size_t i = 1; i < parts.size(); ++i) {
    auto kv = Split(parts[i], '=');
    const std::string& k = kv[0];
    const std::string v = kv.size() > 1 ? kv[1] : "";
    if (k == "corrupt") f.corruptTries = static_cast<int>(Number(v, 3));
    else if (k == "garbage") f.garbageBefore = Number(v, 65536);
    else if (k == "nak") f.nakReplies = static_cast<int>(Number(v, 3));
    else if (k == "silent") f.silentInsteadOfAck = true;
    else if (k == "drop") f.dropBytes = static_cast<int>(Number(v, 13));
    else if (k == "stall") f.stallAfter = static_cast<int>(Number(v, 516));
    else throw Usage{"unknown fault: " + parts[i]};
  }
  const std::string& head = parts[0];
  auto colon = head.find(':');
  const std::string name = head.substr(0, colon);
  const std::string arg = colon == std::string::npos ? "" : head.substr(colon + 1);
  auto args = arg.empty() ? std::vector<std::string>{} : Split(arg, ',');
  auto need = [&](size_t lo, size_t hi) {
    if (args.size() < lo || args.size() > hi) throw Usage{"wrong arguments: " + step};
  };

  if (name == "connect") {
    need(0, 1);
    return board.HelloUntilAnswered(1000, args.empty() ? 60000 : static_cast<int>(Number(args[0], 86400000)));
  }
  if (name == "hello") {
    need(0, 3);
    if (args.empty()) return board.Hello(0, 0, 0, f);
    need(3, 3);
    return board.Hello(Word(args[0]), Word(args[1]), Word(args[2]), f);
  }
  if (name == "video") {
    need(4, 4);
    return board.Video(Word(args[0]), Word(args[1]), Word(args[2]), Word(args[3]), f);
  }
  if (name == "print") {
    std::string text;
    for (size_t i = 0; i < arg.size(); ++i) {
      if (arg[i] == '\\' && i + 1 < arg.size() && arg[i + 1] == 'n') {
        text += "\r\n";
        ++i;
      } else {
        text += arg[i];
      }
    }
    return board.Print(text);
  }
  if (name == "read") {
    need(4, 5);
    auto r = board.DiskRead(static_cast<uint8_t>(Number(args[0], 255)), static_cast<uint8_t>(Number(args[1], 255)),
                            static_cast<uint8_t>(Number(args[2], 255)), static_cast<uint8_t>(Number(args[3], 255)), f);
    if (args.size() == 5) {
      std::ofstream out(args[4], std::ios::binary);
      out.write(reinterpret_cast<const char*>(r.data.data()), static_cast<std::streamsize>(r.data.size()));
      if (!out) r.Mismatch("cannot write " + args[4]);
    }
    return r;
  }
  if (name == "write") {
    need(4, 4);
    auto data = ReadFile(args[3]);
    data.resize((data.size() + 511) / 512 * 512, 0);
    if (data.size() / 512 > 255) throw Usage{"too many sectors in " + args[3]};
    return board.DiskWrite(static_cast<uint8_t>(Number(args[0], 255)), static_cast<uint8_t>(Number(args[1], 255)),
                           static_cast<uint8_t>(Number(args[2], 255)), data, f);
  }
  if (name == "readimage") {
    need(1, 3);
    if (args.size() == 2) throw Usage{"readimage takes FILE or FILE,SPT,HEADS"};
    const auto image = ReadFile(args[0]);
    int spt = 0, heads = 0;
    if (args.size() == 3) {
      spt = static_cast<int>(Number(args[1], 255));
      heads = static_cast<int>(Number(args[2], 256));
    } else {
      // The standard floppy sizes, in KiB: sectors per track and heads.
      const struct {
        size_t kib;
        int spt, heads;
      } formats[] = {{160, 8, 1}, {180, 9, 1}, {320, 8, 2}, {360, 9, 2},
                     {720, 9, 2}, {1200, 15, 2}, {1440, 18, 2}, {2880, 36, 2}};
      for (const auto& fmt : formats)
        if (image.size() == fmt.kib * 1024) {
          spt = fmt.spt;
          heads = fmt.heads;
        }
      if (spt == 0) throw Usage{args[0] + " is not a standard floppy size: give SPT,HEADS"};
    }
    return board.DiskReadImage(image, spt, heads);
  }
  if (name == "disk") {
    need(4, 4);
    return board.DiskCall(Word(args[0]), Word(args[1]), Word(args[2]), Word(args[3]), f);
  }
  if (name == "key") {
    need(1, 1);
    return board.Keyboard(Word(args[0]), f);
  }
  if (name == "keypoll") {
    need(2, 2);
    const int rate = static_cast<int>(Number(args[0], 100000));
    const int ms = static_cast<int>(Number(args[1], 86400000));
    if (rate == 0) throw Usage{"keypoll needs a rate above 0"};
    uint64_t checks = 0;
    const auto t0 = std::chrono::steady_clock::now();
    auto r = board.KeyPoll(rate, ms, &checks);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    char line[96];
    std::snprintf(line, sizeof line, "%llu checks in %.2f s", static_cast<unsigned long long>(checks), s);
    r.notes.push_back(line);
    return r;
  }
  if (name == "screen") {
    need(0, 1);
    boardsim::Bytes page;
    if (args.empty()) {
      for (int cell = 0; cell < 2048; ++cell) {
        page.push_back(static_cast<uint8_t>('A' + cell % 26));
        page.push_back(static_cast<uint8_t>(0x07 + (cell / 80) % 8 * 0x10));
      }
    } else {
      page = ReadFile(args[0]);
    }
    return board.ScreenTransfer(page, f);
  }
  if (name == "raw") {
    boardsim::Bytes bytes;
    for (auto& b : args) bytes.push_back(static_cast<uint8_t>(Number(b.rfind("0x", 0) == 0 ? b : "0x" + b, 255)));
    board.Line().Send(bytes);
    return {};
  }
  if (name == "quiet") {
    need(1, 1);
    boardsim::Result r;
    board.ExpectSilence(r, static_cast<int>(Number(args[0], 86400000)));
    return r;
  }
  if (name == "sleep") {
    need(1, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(Number(args[0], 86400000)));
    return {};
  }
  throw Usage{"unknown step: " + step};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> steps;
  std::string device, linkPath;
  uint32_t baud = 115200;
  int timeout = 3000;
  bool hold = false;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw Usage{a + " needs a value"};
        return argv[++i];
      };
      if (a == "--help" || a == "-h") {
        std::cout << kHelp;
        return 0;
      } else if (a == "--pty") {
        device.clear();
      } else if (a == "--link") {
        linkPath = value();
      } else if (a == "--device") {
        device = value();
      } else if (a == "--baud") {
        baud = static_cast<uint32_t>(Number(value(), 4000000));
      } else if (a == "--timeout") {
        timeout = static_cast<int>(Number(value(), 3600000));
      } else if (a == "--hold") {
        hold = true;
      } else if (a.rfind("--", 0) == 0) {
        throw Usage{"unknown option " + a};
      } else {
        steps.push_back(a);
      }
    }
  } catch (const Usage& u) {
    std::cerr << "boardsim: " << u.what << "\n(boardsim --help tells the usage)\n";
    return 2;
  }

  try {
    auto line = device.empty() ? boardsim::BoardLine::CreatePty() : boardsim::BoardLine::OpenDevice(device, baud);
    if (device.empty()) {
      std::cout << "pty " << line.SlavePath() << std::endl;
      if (!linkPath.empty()) {
        ::unlink(linkPath.c_str());
        if (::symlink(line.SlavePath().c_str(), linkPath.c_str()) != 0) {
          std::perror(("boardsim: " + linkPath).c_str());
          return 3;
        }
      }
    }
    boardsim::Board board(line, timeout);
    bool allOk = true;
    for (const auto& step : steps) {
      boardsim::Result r;
      try {
        r = RunStep(board, step);
      } catch (const Usage& u) {
        std::cerr << "boardsim: " << u.what << "\n";
        return 2;
      }
      std::cout << step << ": " << (r.ok ? "ok" : "MISMATCH");
      if (!r.replies.empty()) std::cout << " (" << boardsim::Describe(r.replies.back()) << ")";
      std::cout << "\n";
      for (const auto& m : r.mismatches) std::cout << "  " << m << "\n";
      for (const auto& n : r.notes) std::cout << "  " << n << "\n";
      std::cout.flush();
      allOk = allOk && r.ok;
    }
    while (hold) std::this_thread::sleep_for(std::chrono::seconds(1));
    if (!linkPath.empty()) ::unlink(linkPath.c_str());
    return allOk ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "boardsim: " << e.what() << "\n";
    return 3;
  }
}
