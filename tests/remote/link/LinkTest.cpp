// The frame link, driven byte by byte from the board's side of a real
// pseudo-terminal. The host side runs on the test's main thread, with the
// serial component handing its receive events over through an event loop
// whose 10 ms timer counts LinkTimeout down.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/HostOverPty.h"

using namespace varlo;
using namespace std::chrono_literals;
using boardsim::Bytes;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int32_t kGenerousTicks = 500;  // 5 s of 10 ms ticks: no abort in a working exchange

class LinkTest : public varlo::test_support::HostOverPty {
 protected:
  // Pumps until the ring holds n bytes.
  void WaitRing(uint32_t n) {
    auto until = Clock::now() + 5s;
    while (link->RingCount() < n && Clock::now() < until) loop.WaitAndRun(20ms);
    ASSERT_EQ(link->RingCount(), n);
  }

  // The main cycle's rule of three for a request; the statuses of the tries.
  std::vector<int16_t> ReceiveRequest() {
    std::vector<int16_t> statuses;
    int16_t status = kLinkNoTry;
    for (int i = 0; i < 3 && status != kLinkOk; ++i) {
      status = link->LinkReceive(&link->CurrentRequest, sizeof(RequestFrame));
      statuses.push_back(status);
    }
    return statuses;
  }

};

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes WithBadChecksum(Bytes frame) {
  frame[3] = static_cast<uint8_t>(frame[3] + 1);
  return frame;
}

const Bytes kExampleReply = {0x77, 0x0F, 0x00, 0x77, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00};

}  // namespace

TEST(LinkChecksum, Examples) {
  const uint8_t one[] = {0x01};
  const uint8_t twice80[] = {0x80, 0x80};
  EXPECT_EQ(LinkChecksum(one, 1), 0xFF);
  EXPECT_EQ(LinkChecksum(twice80, 2), 0x00);
  EXPECT_EQ(LinkChecksum(one, 0), 0);
  EXPECT_EQ(LinkChecksum(one, -5), 0);
  EXPECT_EQ(LinkChecksum(kExampleReply.data(), 15), 0);
  EXPECT_EQ(boardsim::Checksum(kExampleReply), 0);
}

TEST_F(LinkTest, RequestsAreReceivedAsTheBoardSendsThem) {
  const Bytes valid = boardsim::RequestBytes(0x0B, 0x1234, 0x5678, 0, 0x9ABC);
  Bytes brokenTail = {0x77, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};  // a 0x77 that starts no frame
  struct Case {
    const char* what;
    Bytes sent;
    std::vector<int16_t> statuses;
    Bytes answers;
  } cases[] = {
      {"bytes before the sync byte are dropped", Concat({{0x00, 0x13}, valid}), {0}, {0x55}},
      {"a false 0x77 fails its checksum", Concat({brokenTail, valid}), {204, 0}, {0xAA, 0x55}},
      {"any Length is accepted", boardsim::RequestBytes(0x0B, 1, 2, 3, 4, 0xBEEF), {0}, {0x55}},
      {"bad checksum, then good", Concat({WithBadChecksum(valid), valid}), {204, 0}, {0xAA, 0x55}},
      {"three bad checksums", Concat({WithBadChecksum(valid), WithBadChecksum(valid), WithBadChecksum(valid)}),
       {204, 204, 204}, {0xAA, 0xAA, 0xAA}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    board.Send(c.sent);
    link->LinkTimeout = kGenerousTicks;
    EXPECT_EQ(ReceiveRequest(), c.statuses);
    EXPECT_EQ(board.ReadBytes(c.answers.size(), 2000), c.answers);
    EXPECT_TRUE(board.Drain(50).empty());
    EXPECT_FALSE(link->RingHasData());
  }
}

TEST_F(LinkTest, ARequestLandsInCurrentRequestLittleEndian) {
  board.Send(boardsim::RequestBytes(0x13, 0x0201, 0x0000, 0x0112, 0x0100));
  link->LinkTimeout = kGenerousTicks;
  EXPECT_EQ(ReceiveRequest(), std::vector<int16_t>{0});
  EXPECT_EQ(link->CurrentRequest.Service, 0x13);
  EXPECT_EQ(link->CurrentRequest.AX, 0x0201);
  EXPECT_EQ(HiByte(link->CurrentRequest.AX), 0x02);
  EXPECT_EQ(link->CurrentRequest.CX, 0x0112);
  EXPECT_EQ(link->CurrentRequest.DX, 0x0100);
  EXPECT_EQ(link->ReceivedBytes, 13u);
}

TEST_F(LinkTest, SendReplyGoesOutAsTheExampleBytes) {
  link->CurrentReply.CX = 0x0003;
  auto answered = std::async(std::launch::async, [&] {
    Bytes got = board.ReadBytes(15, 3000);
    board.SendByte(0x55);
    return got;
  });
  link->LinkTimeout = kGenerousTicks;
  EXPECT_EQ(link->SendReply(), 0);
  EXPECT_EQ(answered.get(), kExampleReply);
}

TEST_F(LinkTest, SendReplyTriesThreeTimesAtMost) {
  struct Case {
    const char* what;
    Bytes answers;
    int16_t status;
  } cases[] = {
      {"NAK NAK ACK", {0xAA, 0xAA, 0x55}, 0},
      {"NAK to every try", {0xAA, 0xAA, 0xAA}, 1},
      {"0x77 counts as a failed try", {0x77, 0x55}, 0},
      {"any other byte too", {0x00, 0x13, 0x55}, 0},
  };
  link->CurrentReply.AX = 0x1234;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto boardSide = std::async(std::launch::async, [&] {
      std::vector<Bytes> frames;
      for (uint8_t answer : c.answers) {
        frames.push_back(board.ReadBytes(15, 3000));
        board.SendByte(answer);
      }
      return frames;
    });
    link->LinkTimeout = kGenerousTicks;
    EXPECT_EQ(link->SendReply(), c.status);
    auto frames = boardSide.get();
    ASSERT_EQ(frames.size(), c.answers.size());
    for (auto& f : frames) EXPECT_EQ(f, frames.front());  // the same 15 bytes each time
    EXPECT_EQ(boardsim::DecodeReply(frames.front()).ax, 0x1234);
    EXPECT_TRUE(board.Drain(50).empty());  // nothing after the last try
    EXPECT_FALSE(link->RingHasData());     // the answer bytes were consumed
  }
}

TEST_F(LinkTest, TheRingWrapsAt32768) {
  link->RingWrite = link->RingRead = Link::kRingSize - 1;
  board.Send(boardsim::RequestBytes(0x0B, 1, 2, 3, 4));
  WaitRing(13);
  EXPECT_EQ(link->RingWrite, 12u);
  EXPECT_EQ(link->ReceiveRing[Link::kRingSize - 1], 0x77);
  link->LinkTimeout = kGenerousTicks;
  EXPECT_EQ(ReceiveRequest(), std::vector<int16_t>{0});
  EXPECT_EQ(link->RingRead, 12u);
  EXPECT_EQ(link->CurrentRequest.DX, 4);
}

TEST_F(LinkTest, ABurstLargerThanTheReadBufferIsTakenWhole) {
  Bytes burst(3000);
  for (size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<uint8_t>(i * 7);
  board.Send(burst);
  WaitRing(3000);
  EXPECT_EQ(link->ReceivedBytes, 3000u);
  for (size_t i = 0; i < burst.size(); ++i) ASSERT_EQ(link->RingTakeByte(), burst[i]) << i;
}

TEST_F(LinkTest, AnExpiredTimeoutDoesNotStopBytesAlreadyWaiting) {
  board.Send(boardsim::RequestBytes(0x10, 0x0E41, 0, 0, 0));
  WaitRing(13);
  link->LinkTimeout = 0;
  EXPECT_EQ(link->LinkReceive(&link->CurrentRequest, 13), 0);
  EXPECT_EQ(board.ReadBytes(1, 2000), Bytes{0x55});
  // Now the ring is empty: the next wait abandons the exchange.
  EXPECT_THROW(link->LinkWaitByte(), LinkAbort);
}

TEST_F(LinkTest, SilenceEndsTheExchangeWhenItsTicksRunOut) {
  link->LinkTimeout = 5;  // 50 ms
  auto start = Clock::now();
  EXPECT_THROW(link->LinkReceive(&link->CurrentRequest, 13), LinkAbort);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 3.0);
  EXPECT_EQ(link->LinkTimeout, 0);
  EXPECT_TRUE(board.Drain(50).empty());  // nothing was sent
}

TEST_F(LinkTest, AStallInTheMiddleOfABlockIsAbandonedSilently) {
  boardsim::Board sim(board, 500);
  boardsim::Result r;
  uint8_t data[512] = {};
  boardsim::Fault stall;
  stall.stallAfter = 200;
  EXPECT_FALSE(sim.SendBlock(r, data, stall));
  WaitRing(200);
  link->LinkTimeout = 5;
  EXPECT_THROW(link->LinkReceive(&link->CurrentBlock, 516), LinkAbort);
  EXPECT_TRUE(board.Drain(50).empty());
  EXPECT_FALSE(link->RingHasData());
}

TEST_F(LinkTest, AfterADisconnectWaitsAbortEvenWithBytesInTheRing) {
  board.Send(boardsim::RequestBytes(0x13, 0x0201, 0, 1, 0));
  WaitRing(13);
  link->LinkTimeout = kGenerousTicks;
  link->DisconnectFlag = true;
  EXPECT_THROW(link->LinkReceive(&link->CurrentRequest, 13), LinkAbort);
  EXPECT_EQ(link->RingCount(), 13u);  // left for the next connection
  EXPECT_TRUE(board.Drain(50).empty());
  link->DisconnectFlag = false;
  EXPECT_EQ(ReceiveRequest(), std::vector<int16_t>{0});
}

// A host that answers at once sends the ACK of the request and its reply in
// one write; the ACK never waits for anything the board has to send.
TEST_F(LinkTest, WithAckWithReplyTheAckTravelsWithTheReply) {
  link->AckWithReply = true;
  board.Send(boardsim::RequestBytes(0x16, 0x0100, 0, 0, 0));
  WaitRing(13);
  link->LinkTimeout = kGenerousTicks;
  EXPECT_EQ(ReceiveRequest(), std::vector<int16_t>{0});
  EXPECT_TRUE(board.Drain(50).empty()) << "the ACK is held for the reply";
  auto sim = std::async(std::launch::async, [&] {
    Bytes got = board.ReadBytes(16, 2000);
    board.SendByte(0x55);
    return got;
  });
  std::memcpy(&link->CurrentReply, kExampleReply.data(), sizeof(ReplyFrame));
  EXPECT_EQ(link->SendReply(), 0);
  EXPECT_EQ(sim.get(), Concat({{0x55}, kExampleReply}));
}

TEST_F(LinkTest, AHeldAckGoesOutBeforeAWaitAndNaksAreNeverHeld) {
  link->AckWithReply = true;
  link->LinkTimeout = kGenerousTicks;
  // A bad frame is answered with NAK at once.
  board.Send(WithBadChecksum(boardsim::RequestBytes(0x10, 0x0E41, 0, 0, 0)));
  WaitRing(13);
  EXPECT_EQ(link->LinkReceive(&link->CurrentRequest, 13), kLinkChecksumError);
  EXPECT_EQ(board.ReadBytes(1, 2000), Bytes{0xAA});
  // A good one's ACK goes out when the link waits for the board (here the
  // wait runs out of time) ...
  board.Send(boardsim::RequestBytes(0x10, 0x0E41, 0, 0, 0));
  WaitRing(13);
  EXPECT_EQ(link->LinkReceive(&link->CurrentRequest, 13), kLinkOk);
  link->LinkTimeout = 0;
  EXPECT_THROW(link->LinkWaitByte(), LinkAbort);
  EXPECT_EQ(board.ReadBytes(1, 2000), Bytes{0x55});
  // ... or at FlushAck, once.
  board.Send(boardsim::RequestBytes(0x10, 0x0E42, 0, 0, 0));
  WaitRing(13);
  EXPECT_EQ(link->LinkReceive(&link->CurrentRequest, 13), kLinkOk);
  link->FlushAck();
  link->FlushAck();
  EXPECT_EQ(board.Drain(50), Bytes{0x55});
}

TEST_F(LinkTest, AClosedPortTakesWritesAndDeliversNothing) {
  comm.Close();
  link->LinkSendByte(0x55);
  link->CommRxChar(&comm, 10);
  EXPECT_EQ(link->ReceivedBytes, 0u);
  link->LinkTimeout = 3;
  EXPECT_THROW(link->LinkSend(kExampleReply.data(), 15), LinkAbort);
}

// The scripted exchanges of the board simulator against a host that follows
// the link's rules, as the services do.
TEST_F(LinkTest, TheSimulatorsHelloAndScreenTransferMatchAHostThatKeepsTheRules) {
  auto serveOne = [&](int32_t ticks = kGenerousTicks) {
    while (!link->RingHasData()) loop.WaitAndRun();
    link->LinkTimeout = ticks;
    if (ReceiveRequest().back() != 0) return;
    auto& rq = link->CurrentRequest;
    auto& rp = link->CurrentReply;
    rp.AX = rq.AX;
    rp.BX = rq.BX;
    rp.DX = rq.DX;
    if (rq.Service == kServiceHello) {
      rp.CX = 0x0003;
      rp.Flags = 0;
      link->SendReply();
    } else if (rq.Service == kServiceScreenTransfer) {
      rp.ReplyCode = 0x0A;
      rp.CX = rq.CX;
      link->SendReply();
      for (int i = 0; i < 8; ++i) {
        link->LinkTimeout = ticks;
        int16_t status = kLinkNoTry;
        for (int t = 0; t < 3 && status != 0; ++t) status = link->LinkReceive(&link->CurrentBlock, 516);
      }
      link->SendReply();
    }
  };

  boardsim::Fault faults;
  faults.corruptTries = 1;  // the board's first request fails its checksum
  faults.nakReplies = 2;    // and it refuses the host's first two replies
  faults.garbageBefore = 5;
  auto hello = std::async(std::launch::async, [&] {
    boardsim::Board sim(board);
    return sim.Hello(0x1234, 0x5678, 0x9ABC, faults);
  });
  serveOne();
  auto r = hello.get();
  EXPECT_TRUE(r.ok) << (r.mismatches.empty() ? "" : r.mismatches.front());
  ASSERT_EQ(r.replies.size(), 3u);
  EXPECT_EQ(r.replies.back(), (boardsim::Reply{15, 0, 0x1234, 0x5678, 0x0003, 0x9ABC, 0, true}));

  auto screen = std::async(std::launch::async, [&] {
    boardsim::Board sim(board);
    boardsim::Fault blockFault;
    blockFault.corruptTries = 1;
    return sim.ScreenTransfer(Bytes(4096, 0x20), blockFault);
  });
  serveOne();
  auto s = screen.get();
  EXPECT_TRUE(s.ok) << (s.mismatches.empty() ? "" : s.mismatches.front());
  EXPECT_EQ(s.replies.size(), 2u);
  EXPECT_EQ(s.acks, 1 + 8);

  // Its first reply unanswered, the host abandons the exchange: that is all.
  auto unanswered = std::async(std::launch::async, [&] {
    boardsim::Board sim(board);
    boardsim::Fault silent;
    silent.silentInsteadOfAck = true;
    return sim.ScreenTransfer(Bytes(4096, 0x20), silent);
  });
  EXPECT_THROW(serveOne(100), LinkAbort);
  auto u = unanswered.get();
  EXPECT_TRUE(u.ok) << (u.mismatches.empty() ? "" : u.mismatches.front());
  EXPECT_EQ(u.replies.size(), 1u);
  EXPECT_TRUE(board.Drain(50).empty());
}

TEST_F(LinkTest, TheSimulatorReportsAHostThatBreaksTheRules) {
  // Hosts that take the hello request, then send one reply and nothing more.
  Bytes badChecksum = kExampleReply;
  badChecksum[3] = 0x00;
  boardsim::Fault nak, corrupt;
  nak.nakReplies = 1;
  corrupt.corruptTries = 3;
  struct Case {
    const char* what;
    boardsim::Fault fault;
    std::vector<int16_t> statuses;  // of the host's tries on the request
    Bytes reply;
    uint32_t boardTail;  // bytes the board sends after the reply
  } cases[] = {
      {"a reply with a wrong checksum", {}, {0}, badChecksum, 1},
      {"a reply not sent again after a NAK", nak, {0}, kExampleReply, 1},
      {"a reply to a request it refused three times", corrupt, {204, 204, 204}, kExampleReply, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto wrong = std::async(std::launch::async, [&] {
      boardsim::Board sim(board, 1000);
      return sim.Hello(0, 0, 0, c.fault);
    });
    while (link->RingCount() < 13) loop.WaitAndRun();
    link->LinkTimeout = kGenerousTicks;
    ASSERT_EQ(ReceiveRequest(), c.statuses);
    comm.Write(c.reply.data(), 15);
    auto r = wrong.get();
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.mismatches.empty());
    WaitRing(c.boardTail);
    link->RingRead = link->RingWrite;
  }
}
