// The host's end of the serial link for tests: the serial component on the
// board simulator's pseudo-terminal, its receive events handed to the test's
// main thread through an event loop, and the frame link on top, whose
// timeout a 10 ms timer counts down.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "tools/boardsim/BoardSim.h"
#include "remote/comm/Comm.h"
#include "remote/comm/EventLoop.h"
#include "remote/link/Link.h"

namespace varlo::test_support {

class HostOverPty : public ::testing::Test {
 protected:
  void SetUp() override {
    using namespace std::chrono_literals;
    comm.SetDeviceName(board.SlavePath());
    comm.OnBytes = [this](void* sender, uint32_t count) { link->CommRxChar(sender, count); };
    link = std::make_unique<Link>(comm, [this] { loop.WaitAndRun(); });
    loop.AddTimer(10ms, [this] { link->TimerTick(); });
    comm.Open();
    while (comm.Opening()) loop.WaitAndRun();
    ASSERT_TRUE(comm.Enabled()) << comm.LastOpenError().Text;
  }

  boardsim::BoardLine board = boardsim::BoardLine::CreatePty();
  EventLoop loop;
  SerialPort comm{loop};
  std::unique_ptr<Link> link;
};

}  // namespace varlo::test_support
