// bench-session: RemoteVarlo's connection (the session on its own thread)
// against the board simulator on a pseudo-terminal, in one process.
//
//   1. Idle CPU while connected: the whole process for 5 seconds.
//   2. Turnaround: from the last byte of a request to the host's answer
//      (the ACK of a video request; the reply of a keyboard request).
//   3. A full screen of teletype output: 2000 video requests.
//   4. A 1.44 MB floppy read, a track per request (needs --floppy IMAGE).
//   5. A board polling the keyboard as a boot menu does: keyboard checks at
//      250 and 1000 a second for 5 s each. The host's CPU is that of the
//      whole process less the board's thread: the session, the serial
//      component's event thread and anything else the host runs.
//   6. With --over, idle CPU while the server is gone and the connection
//      tries to reach it again every 500 ms.
// Host shares are the session's CPU time against the time the same bytes
// take on a 115200 baud line (10 bits a byte).
//   bench-session [--floppy IMAGE] [--poll-only] [--over tcp|rfc2217|tls|rfc2217+tls]
// --poll-only runs the keyboard polling alone (to profile it). --over puts a
// ser2net between the session and the pseudo-terminal, reached over that
// transport (TLS with a CA and certificate made by openssl for the run).
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/boardsim/BoardSim.h"
#include "tests/support/Ser2Net.h"
#include "remote/session/Session.h"
#include "tests/support/TestPki.h"

using namespace std::chrono;

namespace {

double ThreadCpu(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double Wall() { return duration<double>(steady_clock::now().time_since_epoch()).count(); }

// The process's CPU time over 5 s of waiting: seconds, and the share of one core.
struct IdleCpu {
  double Seconds = 0, Share = 0;
};
IdleCpu MeasureIdle() {
  const double cpu0 = ThreadCpu(CLOCK_PROCESS_CPUTIME_ID), w0 = Wall();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const double cpu = ThreadCpu(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
  return {cpu, cpu / (Wall() - w0)};
}

double WireSeconds(double bytes) { return bytes * 10.0 / 115200.0; }

void Percentiles(const char* what, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[static_cast<size_t>(q * static_cast<double>(us.size() - 1))]; };
  std::printf("%-44s median %.3f ms, p99 %.3f ms, worst %.3f ms over %zu\n", what, at(0.5) / 1000,
              at(0.99) / 1000, us.back() / 1000, us.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::string floppy;
  std::string over;
  bool pollOnly = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--floppy" && i + 1 < argc) floppy = argv[++i];
    else if (std::string(argv[i]) == "--over" && i + 1 < argc) over = argv[++i];
    else if (std::string(argv[i]) == "--poll-only") pollOnly = true;
  }

  auto line = boardsim::BoardLine::CreatePty();
  boardsim::Board board(line, 3000);
  varlo::session::Session session;
  varlo::session::ConnectOptions o;
  o.Device = line.SlavePath();
  std::unique_ptr<varlo::test_support::TestPki> pki;
  std::unique_ptr<varlo::test_support::Ser2Net> server;
  if (!over.empty()) {
    const bool tls = over == "tls" || over == "rfc2217+tls";
    const bool telnet = over == "rfc2217" || over == "rfc2217+tls";
    std::string layers = telnet ? "telnet(rfc2217)," : "";
    if (tls) {
      pki = std::make_unique<varlo::test_support::TestPki>();
      if (!pki->Ok()) return std::fprintf(stderr, "bench-session: openssl made no certificates\n"), 1;
      layers += "ssl(key=" + pki->Key("server") + ",cert=" + pki->Pem("server") + "),";
      o.Tls.Ca = pki->Pem("ca");
    }
    server = std::make_unique<varlo::test_support::Ser2Net>(layers, line.SlavePath(), "115200n81");
    if (!server->Start()) return std::fprintf(stderr, "bench-session: ser2net: %s\n", server->Log().c_str()), 1;
    o.Device = over + "://localhost:" + std::to_string(server->Port());
    std::printf("over %s (ser2net in front of the pseudo-terminal)\n", o.Device.c_str());
  }
  o.EnaFloppy = !floppy.empty();
  o.FloppyFile = floppy;
  auto opened = session.Connect(o);
  if (!opened.Ok()) {
    std::fprintf(stderr, "bench-session: %s\n", opened.Reason.c_str());
    return 1;
  }
  clockid_t hostClock = session.Call([] {
    clockid_t c;
    pthread_getcpuclockid(pthread_self(), &c);
    return c;
  });
  if (!board.Hello(0, 0, 0).ok) {
    std::fprintf(stderr, "bench-session: no hello\n");
    return 1;
  }

  // 1. Idle.
  if (!pollOnly) {
    const IdleCpu idle = MeasureIdle();
    std::printf("idle while connected, 5 s: CPU %.1f ms = %.3f %% of one core\n", idle.Seconds * 1000,
                100.0 * idle.Share);
  }

  // 2. Turnaround.
  if (!pollOnly) {
    std::vector<double> ack, reply;
    for (int i = 0; i < 1000; ++i) {
      line.Send(boardsim::RequestBytes(0x10, 0x0200, 0, 0, static_cast<uint16_t>(i % 25 << 8)));
      const double t0 = Wall();
      auto a = line.ReadByte(3000);
      ack.push_back((Wall() - t0) * 1e6);
      if (!a || *a != boardsim::kAck) return std::fprintf(stderr, "bench-session: no ACK\n"), 1;
    }
    for (int i = 0; i < 500; ++i) {
      line.Send(boardsim::RequestBytes(0x16, 0x0200, 0, 0, 0));
      if (line.ReadByte(3000) != boardsim::kAck) return std::fprintf(stderr, "bench-session: no ACK\n"), 1;
      const double t0 = Wall();
      auto frame = line.ReadBytes(boardsim::kReplySize, 3000);
      reply.push_back((Wall() - t0) * 1e6);
      line.SendByte(boardsim::kAck);
      if (frame.size() != boardsim::kReplySize) return std::fprintf(stderr, "bench-session: no reply\n"), 1;
    }
    Percentiles("turnaround, request to ACK:", ack);
    Percentiles("turnaround, ACK to keyboard reply:", reply);
  }

  // 3. A screen of teletype output.
  if (!pollOnly) {
    const double c0 = ThreadCpu(hostClock), w0 = Wall();
    std::string text(2000, 'x');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('A' + i % 26);
    auto r = board.Print(text);
    if (!r.ok) return std::fprintf(stderr, "bench-session: teletype failed\n"), 1;
    const double cpu = ThreadCpu(hostClock) - c0, wall = Wall() - w0 - 0.1;  // less the quiet check
    const double wire = WireSeconds(2000.0 * (13 + 1));
    std::printf("full screen of teletype (2000 requests): %.0f ms over the pty, host CPU %.1f ms = %.2f %% of "
                "%.2f s on the wire\n",
                wall * 1000, cpu * 1000, 100 * cpu / wire, wire);
  }

  // 4. The whole floppy, a track (18 sectors) per request.
  if (!floppy.empty() && !pollOnly) {
    const double c0 = ThreadCpu(hostClock), w0 = Wall();
    size_t bytes = 0, wireBytes = 0;
    for (int cyl = 0; cyl < 80; ++cyl)
      for (int head = 0; head < 2; ++head) {
        auto r = board.DiskRead(static_cast<uint8_t>(cyl), static_cast<uint8_t>(head), 1, 18);
        if (!r.ok || r.data.size() != 18 * 512)
          return std::fprintf(stderr, "bench-session: read failed at %d/%d\n", cyl, head), 1;
        bytes += r.data.size();
        wireBytes += 13 + 1 + 15 + 1 + 18 * (516 + 1);
      }
    const double cpu = ThreadCpu(hostClock) - c0, wall = Wall() - w0 - 160 * 0.1;  // less the quiet checks
    const double wire = WireSeconds(static_cast<double>(wireBytes));
    std::printf("1.44 MB floppy read (%zu bytes, 160 tracks): %.2f s over the pty, host CPU %.0f ms = %.2f %% of "
                "%.0f s on the wire\n",
                bytes, wall, cpu * 1000, 100 * cpu / wire, wire);
  }
  // 5. Keyboard polling.
  for (int rate : {250, 1000}) {
    const double p0 = ThreadCpu(CLOCK_PROCESS_CPUTIME_ID), b0 = ThreadCpu(CLOCK_THREAD_CPUTIME_ID), w0 = Wall();
    uint64_t checks = 0;
    auto r = board.KeyPoll(rate, 5000, &checks);
    const double wall = Wall() - w0;
    const double boardCpu = ThreadCpu(CLOCK_THREAD_CPUTIME_ID) - b0;
    const double host = (ThreadCpu(CLOCK_PROCESS_CPUTIME_ID) - p0) - boardCpu;
    if (!r.ok || checks == 0)
      return std::fprintf(stderr, "bench-session: keyboard polling failed: %s\n",
                          r.mismatches.empty() ? "no check" : r.mismatches.front().c_str()),
             1;
    // The board's thread does the same exchanges from the other end: what a
    // check costs on this machine at the least.
    std::printf("keyboard polling at %d/s (%llu checks in %.2f s): host CPU %.1f ms = %.2f %% of one core, "
                "%.1f us a check (the board's thread: %.1f us)\n",
                rate, static_cast<unsigned long long>(checks), wall, host * 1000, 100 * host / wall,
                host * 1e6 / static_cast<double>(checks), boardCpu * 1e6 / static_cast<double>(checks));
  }
  // 6. Waiting for a lost server.
  if (server && !pollOnly) {
    server.reset();
    for (int i = 0; i < 300 && !session.PortLost(); ++i) std::this_thread::sleep_for(10ms);
    const IdleCpu idle = MeasureIdle();
    std::printf("idle while the server is gone (port lost: %s), 5 s: CPU %.1f ms = %.3f %% of one core\n",
                session.PortLost() ? "yes" : "no", idle.Seconds * 1000, 100.0 * idle.Share);
  }
  session.Disconnect();
  return 0;
}
