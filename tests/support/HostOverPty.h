// The host's end of the serial link for tests: the serial component on the
// board simulator's pseudo-terminal, its receive events handed to the test's
// main thread through an event loop, and the board protocol on top with the
// services a test registers. Time passes only when a test says so
// (RunOutOfTime): no exchange is abandoned because the machine is slow.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <span>

#include "remote/link/BoardProtocol.h"
#include "tools/boardsim/BoardSim.h"
#include "remote/comm/Comm.h"
#include "remote/comm/EventLoop.h"

namespace varlo::test_support {

// Queues what waits at `port` for `protocol`, as the receive event does.
inline void ReadPort(BytePort& port, BoardProtocol& protocol) {
  uint8_t buffer[1024];
  for (int32_t got; (got = port.ReadWaiting(buffer, sizeof buffer)) > 0;) {
    protocol.Receive(std::span<const uint8_t>(buffer, static_cast<size_t>(got)));
    if (static_cast<size_t>(got) < sizeof buffer) break;
  }
}

// Works through what has arrived and writes what the protocol sends.
inline void Serve(BytePort& port, BoardProtocol& protocol) {
  protocol.Process();
  if (!protocol.Output().empty()) port.Write(protocol.Output().data(), static_cast<uint32_t>(protocol.Output().size()));
  protocol.ClearOutput();
}

class HostOverPty : public ::testing::Test {
 protected:
  void SetUp() override {
    comm.SetDeviceName(board.SlavePath());
    comm.OnBytes = [this](void*, uint32_t) { ReadPort(comm, protocol); };
    comm.Open();
    while (comm.Opening()) loop.WaitAndRun();
    ASSERT_TRUE(comm.Enabled()) << comm.LastOpenError().Text;
  }

  // One turn of the host, as the session's: what has arrived within 20 ms
  // (and whatever was posted) is run, then served.
  void Pump() {
    using namespace std::chrono_literals;
    loop.WaitAndRun(20ms);
    Serve(comm, protocol);
  }

  // Runs a board script on its own thread while the host serves, and
  // returns what the script returns.
  template <typename Script>
  auto WithBoard(Script script) {
    using namespace std::chrono_literals;
    auto sim = std::async(std::launch::async, script);
    while (sim.wait_for(0s) != std::future_status::ready) Pump();
    // The board's last bytes (the ACK of a closing reply) may not have been
    // served yet when its script ends: a few more turns end the exchange.
    for (int turn = 0; turn < 25 && protocol.InExchange(); ++turn) Pump();
    return sim.get();
  }

  // The exchange in progress runs out of time, as after 2 s of silence.
  void RunOutOfTime() {
    Pump();
    for (int i = 0; i < BoardProtocol::kExchangeTicks; ++i) protocol.Tick();
    Serve(comm, protocol);
  }

  boardsim::BoardLine board = boardsim::BoardLine::CreatePty();
  EventLoop loop;
  SerialPort comm{loop};
  BoardProtocol protocol;
};

}  // namespace varlo::test_support
