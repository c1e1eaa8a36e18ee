// bench-disk IMAGE: the board reads the whole image track by track through
// the floppy server, over a pseudo-terminal, and checks every byte. Prints the
// wall time, the time the bytes would take on a 115200-baud line (10 bits a
// byte), the host's share of that (the sum of its turnarounds over the wire
// time), and the median and 99th percentile of the host turnaround: from the
// last byte the board sends (a request, an acknowledgement) to the first byte
// of the host's answer, as the board sees it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include "tools/boardsim/BoardSim.h"
#include "remote/comm/Comm.h"
#include "remote/comm/EventLoop.h"
#include "remote/disk/FloppyServer.h"
#include "remote/link/BoardProtocol.h"

using namespace std::chrono_literals;

namespace {

constexpr double kBaud = 115200.0;
constexpr double kQuietCheckS = 0.1;  // the simulator's closing check that the host stays silent

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench-disk IMAGE (a 1.44 MB floppy image)\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const boardsim::Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const common::FloppyFormat* format = common::FloppyFormatOfBytes(static_cast<int64_t>(image.size()));
  if (!format) {
    std::fprintf(stderr, "bench-disk: %s is not a standard floppy image\n", argv[1]);
    return 2;
  }

  auto line = boardsim::BoardLine::CreatePty();
  varlo::EventLoop loop;
  varlo::SerialPort comm{loop};
  comm.SetDeviceName(line.SlavePath());
  varlo::BoardProtocol protocol;
  varlo::disk::FloppyServer server;
  protocol.SetService(varlo::kServiceDisk, &server);
  // The board's bytes are worked through as they arrive; what the host
  // sends goes out in one write.
  uint8_t readBuffer[1024];
  comm.OnBytes = [&](void*, uint32_t) {
    for (int32_t got; (got = comm.ReadWaiting(readBuffer, sizeof readBuffer)) > 0;) {
      protocol.Feed(std::span<const uint8_t>(readBuffer, static_cast<size_t>(got)));
      if (static_cast<size_t>(got) < sizeof readBuffer) break;
    }
    if (!protocol.Output().empty()) comm.Write(protocol.Output().data(), static_cast<uint32_t>(protocol.Output().size()));
    protocol.ClearOutput();
  };
  loop.AddTimer(100ms, [&] {
    protocol.Tick();
    protocol.Process();
  });
  comm.Open();
  while (comm.Opening()) loop.WaitAndRun();
  if (!comm.Enabled()) {
    std::fprintf(stderr, "bench-disk: cannot open %s\n", line.SlavePath().c_str());
    return 3;
  }

  server.OpenImage(argv[1]);
  server.AllocTrackBuffer();

  std::vector<double> turnarounds;
  std::atomic<bool> done{false};
  auto board = std::async(std::launch::async, [&] {
    boardsim::Board b(line, 3000);
    line.RecordTurnarounds(&turnarounds);
    const auto start = std::chrono::steady_clock::now();
    auto r = b.DiskReadImage(image, format->SectorsPerTrack, format->Heads);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() - kQuietCheckS;
    line.RecordTurnarounds(nullptr);
    done = true;
    loop.Post([] {});
    return std::make_pair(r, wall);
  });

  while (!done) loop.WaitAndRun(50ms);
  const auto [result, wall] = board.get();
  comm.Close();
  if (!result.ok) {
    std::fprintf(stderr, "bench-disk: the image did not read back intact: %s\n",
                 result.mismatches.empty() ? "" : result.mismatches.front().c_str());
    return 1;
  }

  const uint64_t bytes = line.BytesSent() + line.BytesReceived();
  const double wire = static_cast<double>(bytes) * 10.0 / kBaud;
  const double host = std::accumulate(turnarounds.begin(), turnarounds.end(), 0.0) / 1e6;
  std::printf("floppy image read, %zu bytes in %d tracks, every byte checked\n", image.size(),
              format->Cylinders * format->Heads);
  std::printf("  wall time over the pty:        %8.3f s\n", wall);
  std::printf("  wire time at 115200 baud:      %8.3f s  (%llu bytes both ways, 10 bits a byte)\n", wire,
              static_cast<unsigned long long>(bytes));
  std::printf("  host time (sum of turnarounds): %7.3f s  = %.3f %% of the wire time\n", host, 100.0 * host / wire);
  std::printf("  host turnaround: median %.3f ms, p99 %.3f ms, max %.3f ms over %zu answers\n",
              Percentile(turnarounds, 0.5) / 1000.0, Percentile(turnarounds, 0.99) / 1000.0,
              Percentile(turnarounds, 1.0) / 1000.0, turnarounds.size());
  return 0;
}
