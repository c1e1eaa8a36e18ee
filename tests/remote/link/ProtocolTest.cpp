// The board protocol driven byte by byte in memory (every edge of its state
// machine, with time as ticks the test gives), and over a real
// pseudo-terminal against the board simulator.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "remote/link/BoardProtocol.h"
#include "tests/support/HostOverPty.h"

using namespace varlo;
using namespace std::chrono_literals;
using boardsim::Bytes;

namespace {

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes WithBadChecksum(Bytes frame) {
  frame[3] = static_cast<uint8_t>(frame[3] + 1);
  return frame;
}

Bytes Block(uint8_t fill) {
  const Bytes data(512, fill);
  return boardsim::BlockBytes(data.data());
}

const Bytes kExampleReply = {0x77, 0x0F, 0x00, 0x77, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00};
const Bytes kAckByte = {kAck};
const Bytes kNakByte = {kNak};

// A service that records what it is handed and answers as it is told.
struct Recorder : Service {
  Answer answer;                        // for every request
  std::vector<RequestFrame> requests;
  std::vector<std::pair<Bytes, bool>> blocksIn;  // data, intact
  std::vector<int> blocksOut;           // indices asked for
  int done = 0;
  bool refuseBlocks = false;            // as after a release: abandon at the next block

  Answer Serve(const RequestFrame& rq, ReplyFrame& rp) override {
    requests.push_back(rq);
    rp.ReplyCode = kReplyDone;
    rp.AX = rq.AX;
    return answer;
  }
  const uint8_t* BlockToSend(int index) override {
    if (refuseBlocks) return nullptr;
    blocksOut.push_back(index);
    data.assign(512, static_cast<uint8_t>(0x30 + index));
    return data.data();
  }
  bool BlockReceived(int, const uint8_t* bytes, bool intact) override {
    if (refuseBlocks) return false;
    blocksIn.emplace_back(Bytes(bytes, bytes + 512), intact);
    return true;
  }
  bool Finish(ReplyFrame& rp) override {
    rp.AX = 0x4444;
    return true;
  }
  void Done() override { ++done; }
  Bytes data;
};

constexpr uint8_t kServiceTest = 0x13;

// The host in memory: bytes in, what it sends out; statuses and messages kept.
class Protocol : public ::testing::Test {
 protected:
  Protocol() {
    protocol.SetService(kServiceTest, &service);
    protocol.SetFeatureFlags(0x0003);
    protocol.OnStatus = [this](const std::string& s) { statuses.push_back(s); };
    protocol.OnMessage = [this](const std::string& s) { messages.push_back(s); };
  }
  Bytes Feed(const Bytes& in) {
    protocol.Feed(in);
    Bytes out = protocol.Output();
    protocol.ClearOutput();
    return out;
  }
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) protocol.Tick();
  }
  // The reply the host sends when its record holds these values.
  static Bytes ReplyBytes(uint8_t code, uint16_t ax, uint16_t bx, uint16_t cx, uint16_t dx, uint16_t flags) {
    return boardsim::ReplyBytes(code, ax, bx, cx, dx, flags);
  }
  static Bytes BlockOut(int index) { return Block(static_cast<uint8_t>(0x30 + index)); }

  BoardProtocol protocol;
  Recorder service;
  std::vector<std::string> statuses, messages;
};

}  // namespace

TEST(FrameChecksum, Examples) {
  const uint8_t one[] = {0x01};
  const uint8_t twice80[] = {0x80, 0x80};
  EXPECT_EQ(FrameChecksum(one, 1), 0xFF);
  EXPECT_EQ(FrameChecksum(twice80, 2), 0x00);
  EXPECT_EQ(FrameChecksum(one, 0), 0);
  EXPECT_EQ(FrameChecksum(one, -5), 0);
  EXPECT_EQ(FrameChecksum(kExampleReply.data(), 15), 0);
  EXPECT_EQ(boardsim::Checksum(kExampleReply), 0);
}

TEST_F(Protocol, RequestsAreReceivedAsTheBoardSendsThem) {
  const Bytes valid = boardsim::RequestBytes(kServiceTest, 0x1234, 0x5678, 0, 0x9ABC);
  const Bytes brokenTail = {0x77, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};  // a 0x77 that starts no frame
  struct Case {
    const char* what;
    Bytes sent;
    Bytes answers;
    size_t served;
  } cases[] = {
      {"bytes before the sync byte are dropped", Concat({{0x00, 0x13}, valid}), kAckByte, 1},
      {"a false 0x77 fails its checksum", Concat({brokenTail, valid}), Concat({kNakByte, kAckByte}), 1},
      {"any Length is accepted", boardsim::RequestBytes(kServiceTest, 1, 2, 3, 4, 0xBEEF), kAckByte, 1},
      {"bad checksum, then good", Concat({WithBadChecksum(valid), valid}), Concat({kNakByte, kAckByte}), 1},
      {"three bad checksums: dropped", Concat({WithBadChecksum(valid), WithBadChecksum(valid), WithBadChecksum(valid)}),
       Concat({kNakByte, kNakByte, kNakByte}), 0},
      {"three bad, then a new exchange", Concat({WithBadChecksum(valid), WithBadChecksum(valid), WithBadChecksum(valid), valid}),
       Concat({kNakByte, kNakByte, kNakByte, kAckByte}), 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    service.requests.clear();
    EXPECT_EQ(Feed(c.sent), c.answers);
    EXPECT_EQ(service.requests.size(), c.served);
    EXPECT_FALSE(protocol.InExchange());
    EXPECT_FALSE(protocol.HasInput());
  }
  EXPECT_TRUE(statuses.empty());
}

TEST_F(Protocol, ARequestIsTakenLittleEndian) {
  EXPECT_EQ(Feed(boardsim::RequestBytes(0x13, 0x0201, 0x0000, 0x0112, 0x0100)), kAckByte);
  ASSERT_EQ(service.requests.size(), 1u);
  const RequestFrame& rq = protocol.LastRequest();
  EXPECT_EQ(rq.Service, 0x13);
  EXPECT_EQ(rq.AX, 0x0201);
  EXPECT_EQ(HiByte(rq.AX), 0x02);
  EXPECT_EQ(rq.CX, 0x0112);
  EXPECT_EQ(rq.DX, 0x0100);
  EXPECT_EQ(protocol.ReceivedBytes(), 13u);
  EXPECT_EQ(protocol.GoodRequests(), 1u);
}

// The hello reply with Keyboard and Video offered, the registers zero: the
// example bytes; its ACK goes out in the same output, "Ping!" after the
// board's ACK.
TEST_F(Protocol, TheHelloReplyGoesOutWithItsAckAsTheExampleBytes) {
  int hellos = 0;
  protocol.OnHello = [&] { ++hellos; };
  EXPECT_EQ(Feed(boardsim::RequestBytes(kServiceHello, 0, 0, 0x7777, 0)), Concat({kAckByte, kExampleReply}));
  EXPECT_EQ(hellos, 1);
  EXPECT_TRUE(statuses.empty());
  EXPECT_TRUE(Feed(kAckByte).empty());
  EXPECT_EQ(statuses, std::vector<std::string>{"Ping!"});
  // ReplyCode stays what a service left there; Flags is cleared.
  protocol.ReplyRecord().ReplyCode = kReplyDone;
  protocol.ReplyRecord().Flags = 0x0041;
  EXPECT_EQ(Feed(boardsim::RequestBytes(kServiceHello, 0x1234, 0x5678, 0, 0x9ABC)),
            Concat({kAckByte, ReplyBytes(kReplyDone, 0x1234, 0x5678, 0x0003, 0x9ABC, 0)}));
}

TEST_F(Protocol, AFrameSplitAcrossFeedsAtEveryByteIsTheSame) {
  service.answer = Answer{.Reply = true};
  const Bytes rq = boardsim::RequestBytes(kServiceTest, 0x0201, 2, 3, 4);
  const Bytes whole = Feed(rq);
  ASSERT_EQ(Feed(kAckByte), Bytes{});
  ASSERT_EQ(whole.size(), 16u);
  for (size_t cut = 1; cut < rq.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_TRUE(Feed(Bytes(rq.begin(), rq.begin() + static_cast<long>(cut))).empty());
    EXPECT_TRUE(protocol.InExchange());
    EXPECT_EQ(Feed(Bytes(rq.begin() + static_cast<long>(cut), rq.end())), whole);
    EXPECT_TRUE(Feed(kAckByte).empty());
    EXPECT_FALSE(protocol.InExchange());
  }
  EXPECT_EQ(service.done, static_cast<int>(rq.size()));
}

TEST_F(Protocol, AReplyIsSentThreeTimesAtMost) {
  service.answer = Answer{.Reply = true};
  struct Case {
    const char* what;
    Bytes answers;
    int sent;
  } cases[] = {
      {"NAK NAK ACK", {0xAA, 0xAA, 0x55}, 3},
      {"NAK to every try", {0xAA, 0xAA, 0xAA}, 3},
      {"0x77 counts as a failed try and is used up", {0x77, 0x55}, 2},
      {"any other byte too", {0x00, 0x13, 0x55}, 3},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes first = Feed(boardsim::RequestBytes(kServiceTest, 0x1234, 0, 0, 0));
    ASSERT_EQ(first.size(), 16u);
    const Bytes reply(first.begin() + 1, first.end());
    EXPECT_EQ(boardsim::DecodeReply(reply).ax, 0x1234);
    int sent = 1;
    for (size_t i = 0; i < c.answers.size(); ++i) {
      const Bytes out = Feed({c.answers[i]});
      if (i + 1 < c.answers.size()) {
        EXPECT_EQ(out, reply);  // the same 15 bytes again
        ++sent;
      } else {
        EXPECT_TRUE(out.empty());  // nothing after the last try
      }
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_FALSE(protocol.InExchange());
    EXPECT_FALSE(protocol.HasInput());
  }
  EXPECT_EQ(service.done, 4) << "the exchange ends whether the reply was taken or not";
}

TEST_F(Protocol, ServicesWithoutAReplyAndUnknownServicesGetTheAckAlone) {
  struct Case {
    uint8_t number;
    std::vector<std::string> messages;
  } cases[] = {{kServiceTest, {}}, {0x20, {"unknown cmd 20"}}, {0xAB, {"unknown cmd ab"}}};
  for (auto& c : cases) {
    messages.clear();
    EXPECT_EQ(Feed(boardsim::RequestBytes(c.number, 0x0E41, 0, 0, 0)), kAckByte) << int{c.number};
    EXPECT_EQ(messages, c.messages);
    EXPECT_FALSE(protocol.InExchange());
  }
}

// The boundary between two exchanges is told also when the last ACK of one
// and the next request arrive in one piece; never in the middle of one.
TEST_F(Protocol, TheBoundaryBetweenExchangesIsToldBeforeEachOne) {
  service.answer = Answer{.Reply = true, .SendBlocks = 1};
  std::vector<size_t> boundaries;  // requests served when told
  protocol.BeforeExchange = [&] { boundaries.push_back(service.requests.size()); };
  const Bytes rq = boardsim::RequestBytes(kServiceTest, 0x0201, 0, 0, 0);
  ASSERT_EQ(Feed(rq).size(), 16u);
  EXPECT_EQ(Feed(kAckByte), BlockOut(0));
  EXPECT_EQ(boundaries, std::vector<size_t>{0});
  const Bytes both = Feed(Concat({kAckByte, rq}));
  EXPECT_EQ(both.size(), 16u);
  EXPECT_EQ(boundaries, (std::vector<size_t>{0, 1}));
}

// The queue of received bytes wraps at its end like any other place.
TEST_F(Protocol, TheQueueWrapsAt32768) {
  EXPECT_TRUE(Feed(Bytes(BoardProtocol::kQueueSize - 1, 0x00)).empty());
  EXPECT_EQ(Feed(boardsim::RequestBytes(kServiceTest, 1, 2, 3, 4)), kAckByte);
  ASSERT_EQ(service.requests.size(), 1u);
  EXPECT_EQ(service.requests[0].DX, 4);
  EXPECT_EQ(protocol.ReceivedBytes(), BoardProtocol::kQueueSize - 1 + 13);
}

TEST_F(Protocol, TimeRunsOutOnlyOnAnEmptyQueue) {
  // A request waits while the time runs out: it is still served, and
  // "Timeout!" follows the exchange.
  const Bytes rq = boardsim::RequestBytes(kServiceTest, 0x0E41, 0, 0, 0);
  EXPECT_TRUE(Feed(Bytes(rq.begin(), rq.begin() + 5)).empty());
  protocol.Receive(Bytes(rq.begin() + 5, rq.end()));
  Ticks(BoardProtocol::kExchangeTicks);
  protocol.Process();
  EXPECT_EQ(protocol.Output(), kAckByte);
  protocol.ClearOutput();
  EXPECT_EQ(service.requests.size(), 1u);
  EXPECT_EQ(statuses, std::vector<std::string>{"Timeout!"});
  EXPECT_EQ(protocol.AbandonedExchanges(), 0u);

  // Silence: a part of a request stays unanswered until its 20th tick.
  EXPECT_TRUE(Feed(Bytes{0x77, 0x0D, 0x00}).empty());
  Ticks(BoardProtocol::kExchangeTicks - 1);
  EXPECT_TRUE(Feed({}).empty());
  EXPECT_TRUE(protocol.InExchange());
  Ticks(1);
  EXPECT_TRUE(Feed({}).empty());
  EXPECT_FALSE(protocol.InExchange());
  EXPECT_EQ(protocol.AbandonedExchanges(), 1u);
  EXPECT_EQ(statuses.size(), 1u) << "an abandoned exchange says nothing";
}

// Each data block has 20 ticks of its own; a board that stops in the
// middle of one is left without a word.
TEST_F(Protocol, TimeOutInTheMiddleOfADataBlock) {
  service.answer = Answer{.Reply = true, .ReceiveBlocks = 2, .ClosingReply = true};
  ASSERT_EQ(Feed(boardsim::RequestBytes(kServiceTest, 0x0302, 0, 0, 0)).size(), 16u);
  Ticks(15);
  EXPECT_TRUE(Feed(kAckByte).empty());
  Ticks(15);
  EXPECT_EQ(Feed(Block(0x11)), kAckByte) << "the first block, 30 ticks into the exchange";
  const Bytes second = Block(0x22);
  EXPECT_TRUE(Feed(Bytes(second.begin(), second.begin() + 200)).empty());
  Ticks(BoardProtocol::kExchangeTicks);
  EXPECT_TRUE(Feed({}).empty());
  EXPECT_FALSE(protocol.InExchange());
  EXPECT_EQ(protocol.AbandonedExchanges(), 1u);
  EXPECT_EQ(service.blocksIn.size(), 1u);
  EXPECT_EQ(service.done, 0);
  // The rest of the block, late: taken as garbage of a new exchange.
  EXPECT_TRUE(Feed(Bytes(second.begin() + 200, second.end())).empty());
}

TEST_F(Protocol, DataBlocksToTheBoardAreSentAgainAfterANak) {
  service.answer = Answer{.Reply = true, .SendBlocks = 3};
  const Bytes opening = Feed(boardsim::RequestBytes(kServiceTest, 0x0203, 0, 0, 0));
  ASSERT_EQ(opening.size(), 16u);
  EXPECT_EQ(Feed(kAckByte), BlockOut(0));
  EXPECT_EQ(Feed(kNakByte), BlockOut(0)) << "the same block again";
  EXPECT_EQ(Feed(kAckByte), BlockOut(1));
  // Refused three times: given up, and the next one follows.
  EXPECT_EQ(Feed(kNakByte), BlockOut(1));
  EXPECT_EQ(Feed(kNakByte), BlockOut(1));
  EXPECT_EQ(Feed(kNakByte), BlockOut(2));
  EXPECT_TRUE(Feed(kAckByte).empty());
  EXPECT_EQ(service.blocksOut, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(service.done, 1);
  EXPECT_FALSE(protocol.InExchange());
}

TEST_F(Protocol, DataBlocksFromTheBoardHaveThreeTriesEach) {
  service.answer = Answer{.Reply = true, .ReceiveBlocks = 2, .CheckBlockLength = true, .ClosingReply = true};
  ASSERT_EQ(Feed(boardsim::RequestBytes(kServiceTest, 0x0302, 0, 0, 0)).size(), 16u);
  EXPECT_TRUE(Feed(kAckByte).empty());
  // Block 0: bad once, then good.
  EXPECT_EQ(Feed(WithBadChecksum(Block(0x11))), kNakByte);
  EXPECT_EQ(Feed(Block(0x11)), kAckByte);
  // Block 1: a Length that is not 516 fails like a bad checksum; three
  // failures hand the last one over as not intact, and the closing reply follows.
  Bytes wrongLength = Block(0x22);
  wrongLength[1] = 0x05;
  wrongLength[3] = static_cast<uint8_t>(wrongLength[3] - 1);
  EXPECT_EQ(Feed(wrongLength), kNakByte);
  EXPECT_EQ(Feed(WithBadChecksum(Block(0x22))), kNakByte);
  const Bytes last = Feed(WithBadChecksum(Block(0x23)));
  ASSERT_EQ(last.size(), 16u);
  EXPECT_EQ(last[0], kNak);
  EXPECT_EQ(boardsim::DecodeReply(Bytes(last.begin() + 1, last.end())).ax, 0x4444);
  ASSERT_EQ(service.blocksIn.size(), 2u);
  EXPECT_EQ(service.blocksIn[0], std::make_pair(Bytes(512, 0x11), true));
  EXPECT_EQ(service.blocksIn[1], std::make_pair(Bytes(512, 0x23), false));
  EXPECT_TRUE(Feed(kAckByte).empty());
  EXPECT_EQ(service.done, 1);
}

// A service that can no longer go on (its image released) ends the
// exchange: nothing more is sent, not even the block's ACK.
TEST_F(Protocol, AServiceThatRefusesABlockEndsTheExchange) {
  for (const bool reading : {true, false}) {
    SCOPED_TRACE(reading ? "read" : "write");
    service.refuseBlocks = false;
    service.answer = reading ? Answer{.Reply = true, .SendBlocks = 2}
                             : Answer{.Reply = true, .ReceiveBlocks = 2, .ClosingReply = true};
    ASSERT_EQ(Feed(boardsim::RequestBytes(kServiceTest, 0x0202, 0, 0, 0)).size(), 16u);
    service.refuseBlocks = true;
    EXPECT_TRUE(Feed(reading ? kAckByte : Concat({kAckByte, Block(0x11)})).empty());
    EXPECT_FALSE(protocol.InExchange());
  }
  EXPECT_EQ(protocol.AbandonedExchanges(), 2u);
  EXPECT_EQ(service.done, 0);
}

// Abandon (the disconnect) ends the exchange at once; bytes not yet worked
// through stay for the next connection.
TEST_F(Protocol, AbandonSendsNothingAndKeepsTheBytesWaiting) {
  service.answer = Answer{.Reply = true};
  EXPECT_TRUE(Feed(Bytes{0x77, 0x0D, 0x00, 0x00}).empty());
  protocol.Receive(boardsim::RequestBytes(kServiceTest, 0x0201, 0, 1, 0));
  protocol.Abandon();
  EXPECT_FALSE(protocol.InExchange());
  EXPECT_EQ(protocol.QueuedBytes(), 13u);
  EXPECT_TRUE(protocol.Output().empty());
  protocol.Process();
  EXPECT_EQ(protocol.Output().size(), 16u) << "the waiting request is the next exchange";
  ASSERT_EQ(service.requests.size(), 1u);
  EXPECT_EQ(service.requests[0].AX, 0x0201);
}

// A board that starts again in the middle of an exchange greets the host:
// that greeting is lost in the exchange, which ends (by its tries, or when
// its time runs out), and the board's next greeting is answered.
TEST_F(Protocol, AHelloMidExchangeAfterTheBoardResets) {
  const Bytes hello = boardsim::RequestBytes(kServiceHello, 0x1111, 0x2222, 0, 0x3333);
  const Bytes block = Block(0x11);
  const Bytes helloReply = ReplyBytes(kReplyDone, 0x1111, 0x2222, 0x0003, 0x3333, 0);
  struct Case {
    const char* what;
    Answer answer;
    Bytes before;  // what the board had sent of the exchange
  } cases[] = {
      {"while the host waits for the reply's ACK", Answer{.Reply = true}, {}},
      {"while the host waits for a block's ACK", Answer{.Reply = true, .SendBlocks = 2}, kAckByte},
      {"in the middle of a block from the board", Answer{.Reply = true, .ReceiveBlocks = 1, .ClosingReply = true},
       Concat({kAckByte, Bytes(block.begin(), block.begin() + 300)})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    service.answer = c.answer;
    ASSERT_EQ(Feed(boardsim::RequestBytes(kServiceTest, 0x0201, 0, 0, 0)).size(), 16u);
    Feed(c.before);
    Feed(hello);
    Ticks(BoardProtocol::kExchangeTicks);
    Feed({});
    EXPECT_FALSE(protocol.InExchange());
    const Bytes answer = Feed(hello);
    ASSERT_GE(answer.size(), 16u);
    EXPECT_EQ(Bytes(answer.end() - 16, answer.end()), Concat({kAckByte, helloReply}));
    EXPECT_TRUE(Feed(kAckByte).empty());
    EXPECT_EQ(statuses.back(), "Ping!");
  }
}

// ---- Over a pseudo-terminal ----

namespace {

// The screen transfer's frames, as a host that keeps the rules sends them.
struct Transfer : Service {
  Answer Serve(const RequestFrame& rq, ReplyFrame& rp) override {
    rp.ReplyCode = kReplyDone;
    rp.AX = rq.AX;
    rp.BX = rq.BX;
    rp.CX = rq.CX;
    rp.DX = rq.DX;
    return Answer{.Reply = true, .ReceiveBlocks = 8, .ClosingReply = true};
  }
};

class ProtocolOverPty : public varlo::test_support::HostOverPty {
 protected:
  ProtocolOverPty() {
    protocol.SetFeatureFlags(0x0003);
    protocol.SetService(kServiceScreenTransfer, &transfer);
  }
  static std::string Why(const boardsim::Result& r) { return r.mismatches.empty() ? "" : r.mismatches.front(); }
  Transfer transfer;
};

}  // namespace

// A burst larger than one read of the port arrives whole and in order.
TEST_F(ProtocolOverPty, ABurstLargerThanTheReadBufferIsTakenWhole) {
  Recorder video;
  protocol.SetService(kServiceVideo, &video);
  Bytes burst;
  for (int i = 0; i < 240; ++i) {
    const Bytes rq = boardsim::RequestBytes(kServiceVideo, static_cast<uint16_t>(0x0E00 | i), 0, 0, 0);
    burst.insert(burst.end(), rq.begin(), rq.end());
  }
  board.Send(burst);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (protocol.ReceivedBytes() < burst.size() && std::chrono::steady_clock::now() < until) loop.WaitAndRun(20ms);
  EXPECT_EQ(protocol.QueuedBytes(), burst.size()) << "all of it waits before it is worked through";
  Pump();
  ASSERT_EQ(video.requests.size(), 240u);
  for (int i = 0; i < 240; ++i) ASSERT_EQ(video.requests[static_cast<size_t>(i)].AX, 0x0E00 | i) << i;
  EXPECT_EQ(board.ReadBytes(240, 2000), Bytes(240, kAck));
}

TEST_F(ProtocolOverPty, AClosedPortTakesWritesAndDeliversNothing) {
  comm.Close();
  varlo::test_support::ReadPort(comm, protocol);
  EXPECT_EQ(protocol.ReceivedBytes(), 0u);
  protocol.Feed(boardsim::RequestBytes(kServiceHello, 0, 0, 0, 0));
  varlo::test_support::Serve(comm, protocol);  // the ACK and the reply go nowhere
  EXPECT_TRUE(protocol.InExchange());
  RunOutOfTime();
  EXPECT_FALSE(protocol.InExchange());
  EXPECT_EQ(protocol.AbandonedExchanges(), 1u);
}

// The scripted exchanges of the board simulator against the protocol.
TEST_F(ProtocolOverPty, TheSimulatorsHelloAndScreenTransferMatchTheProtocol) {
  boardsim::Fault faults;
  faults.corruptTries = 1;  // the board's first request fails its checksum
  faults.nakReplies = 2;    // and it refuses the host's first two replies
  faults.garbageBefore = 5;
  const auto r = WithBoard([&] {
    boardsim::Board sim(board);
    return sim.Hello(0x1234, 0x5678, 0x9ABC, faults);
  });
  EXPECT_TRUE(r.ok) << Why(r);
  ASSERT_EQ(r.replies.size(), 3u);
  EXPECT_EQ(r.replies.back(), (boardsim::Reply{15, 0, 0x1234, 0x5678, 0x0003, 0x9ABC, 0, true}));

  const auto s = WithBoard([&] {
    boardsim::Board sim(board);
    boardsim::Fault blockFault;
    blockFault.corruptTries = 1;
    return sim.ScreenTransfer(Bytes(4096, 0x20), blockFault);
  });
  EXPECT_TRUE(s.ok) << Why(s);
  EXPECT_EQ(s.replies.size(), 2u);
  EXPECT_EQ(s.acks, 1 + 8);

  // Its first reply unanswered, the host abandons the exchange: that is all.
  const auto u = WithBoard([&] {
    boardsim::Board sim(board);
    boardsim::Fault silent;
    silent.silentInsteadOfAck = true;
    return sim.ScreenTransfer(Bytes(4096, 0x20), silent);
  });
  RunOutOfTime();
  EXPECT_EQ(protocol.AbandonedExchanges(), 1u);
  EXPECT_TRUE(u.ok) << Why(u);
  EXPECT_EQ(u.replies.size(), 1u);
  EXPECT_TRUE(board.Drain(50).empty());
}

// Hosts that break the rules: the protocol's output, tampered with on its
// way to the line.
TEST_F(ProtocolOverPty, TheSimulatorReportsAHostThatBreaksTheRules) {
  boardsim::Fault nak, corrupt;
  nak.nakReplies = 1;
  corrupt.corruptTries = 3;
  struct Case {
    const char* what;
    boardsim::Fault fault;
    std::function<void(Bytes& out, int write)> tamper;
  } cases[] = {
      {"a reply with a wrong checksum", {}, [](Bytes& out, int) {
         if (out.size() == 16) out[4] = 0x00;
       }},
      {"a reply not sent again after a NAK", nak, [](Bytes& out, int write) {
         if (write > 0) out.clear();
       }},
      {"a reply to a request it refused three times", corrupt, [](Bytes& out, int write) {
         if (write == 2) out.insert(out.end(), kExampleReply.begin(), kExampleReply.end());
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    BoardProtocol host;
    host.SetFeatureFlags(0x0003);
    comm.OnBytes = [&](void*, uint32_t) { varlo::test_support::ReadPort(comm, host); };
    auto wrong = std::async(std::launch::async, [&] {
      boardsim::Board sim(board, 1000);
      return sim.Hello(0, 0, 0, c.fault);
    });
    int writes = 0;
    while (wrong.wait_for(0s) != std::future_status::ready) {
      loop.WaitAndRun(20ms);
      host.Process();
      if (host.Output().empty()) continue;
      Bytes out = host.Output();
      host.ClearOutput();
      c.tamper(out, writes++);
      comm.Write(out.data(), static_cast<uint32_t>(out.size()));
    }
    const auto r = wrong.get();
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.mismatches.empty());
    board.Drain(100);
  }
}
