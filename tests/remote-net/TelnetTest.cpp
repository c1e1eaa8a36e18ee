// The telnet codec of network serial ports, fed the byte streams a server
// sends: serial data comes out whole, every telnet command stays out of it,
// options are answered once and refused where the port cannot use them.
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "Telnet.h"

using namespace varlo::serial::telnet;

namespace {

// Holds what one Decode call produced: the serial data, and the bytes the codec wants sent back to
// the server. They are kept apart so a test can check each on its own.
struct Decoded {
  Bytes data;
  Bytes answers;
};

// Decodes the whole buffer in one call. Data and answers start empty each time, so only what this
// call produced is returned. The deque is copied into Bytes so results compare directly with Bytes
// literals.
Decoded Feed(Codec& codec, const Bytes& in) {
  std::deque<uint8_t> data;
  Decoded d;
  codec.Decode(in.data(), in.size(), data, d.answers);
  d.data.assign(data.begin(), data.end());
  return d;
}

// Joins the parts in order. For example, Cat({{1, 2}, {3}}) gives {1, 2, 3}.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Frames a COM-PORT sub-negotiation as IAC SB kComPort code, then the value, then IAC SE. The
// value is copied as given, so a 0xFF inside it must already be doubled by the caller.
Bytes Sub(uint8_t code, Bytes value) { return Cat({{IAC, SB, kComPort, code}, value, {IAC, SE}}); }

// What a ser2net telnet(rfc2217) accepter sends as a client connects.
const Bytes kServerGreeting = {IAC, WILL, kSuppressGoAhead, IAC, DO, kSuppressGoAhead, IAC, WILL, kEcho,
                               IAC, DONT, kEcho,           IAC, DO, kBinary,          IAC, WILL, kBinary,
                               IAC, DO,   kComPort};

}  // namespace

// Start writes the client's own requests. The COM-PORT state stays Pending until the server's DO
// COM-PORT arrives.
TEST(Telnet, TheClientAsksForBinaryAndTheComPortOptionAndAnswersAServerGreetingOnce) {
  Codec codec;
  Bytes start;
  codec.Start(start);
  EXPECT_EQ(start, (Bytes{IAC, WILL, kBinary, IAC, WILL, kComPort, IAC, DO, kBinary}));
  EXPECT_EQ(codec.ComPort(), Codec::ComPortState::Pending);

  // Commands and data share one buffer here. Only the two bytes after the greeting come out as
  // data.
  const Decoded d = Feed(codec, Cat({kServerGreeting, {'o', 'k'}}));
  EXPECT_EQ(d.data, (Bytes{'o', 'k'}));
  // Go-ahead suppression is taken both ways, the server's echo refused; its
  // DO and WILL BINARY and DO COM-PORT answer our own requests: no reply.
  EXPECT_EQ(d.answers, (Bytes{IAC, DO, kSuppressGoAhead, IAC, WILL, kSuppressGoAhead, IAC, DONT, kEcho}));
  // Ours and Theirs report each direction of an option separately. BINARY is in force both ways,
  // while ECHO was refused on the server's side.
  EXPECT_EQ(codec.ComPort(), Codec::ComPortState::Accepted);
  EXPECT_TRUE(codec.Ours(kBinary));
  EXPECT_TRUE(codec.Theirs(kBinary));
  EXPECT_FALSE(codec.Theirs(kEcho));

  // The same greeting again changes nothing and is not answered again,
  // except the echo, which is refused each time it is offered.
  EXPECT_EQ(Feed(codec, kServerGreeting).answers, (Bytes{IAC, DONT, kEcho}));
}

TEST(Telnet, OptionRequestsAreAnsweredByTheRules) {
  struct Case {
    const char* what;
    Bytes in;
    Bytes answers;
  } cases[] = {
      {"an unknown option asked of us is refused", {IAC, DO, 24}, {IAC, WONT, 24}},
      {"an unknown option offered is refused", {IAC, WILL, 31}, {IAC, DONT, 31}},
      {"the server may not take the COM-PORT side", {IAC, WILL, kComPort}, {IAC, DONT, kComPort}},
      {"turning off what is off says nothing", {IAC, DONT, 24, IAC, WONT, 31}, {}},
      {"an option in force is turned off with an answer",
       {IAC, WILL, kSuppressGoAhead, IAC, WONT, kSuppressGoAhead},
       {IAC, DO, kSuppressGoAhead, IAC, DONT, kSuppressGoAhead}},
      {"a request for what is already in force is not answered",
       {IAC, DO, kSuppressGoAhead, IAC, DO, kSuppressGoAhead},
       {IAC, WILL, kSuppressGoAhead}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh codec, because option state left over from an earlier case would
    // change which requests are answered.
    Codec codec;
    const Decoded d = Feed(codec, c.in);
    EXPECT_EQ(d.answers, c.answers);
    EXPECT_TRUE(d.data.empty());
  }
}

TEST(Telnet, ARefusedComPortOptionIsReported) {
  Codec codec;
  Bytes start;
  codec.Start(start);
  // DONT COM-PORT refuses our WILL from Start. WONT BINARY refuses our DO BINARY.
  const Decoded d = Feed(codec, {IAC, DONT, kComPort, IAC, WONT, kBinary});
  EXPECT_EQ(codec.ComPort(), Codec::ComPortState::Refused);
  EXPECT_TRUE(d.answers.empty()) << "refusals of our own requests are not answered";
}

TEST(Telnet, DataComesOutWholeAndCommandsStayOut) {
  struct Case {
    const char* what;
    Bytes in;
    Bytes data;
  } cases[] = {
      {"a doubled 0xFF is one data byte", {1, IAC, IAC, 2, IAC, IAC, IAC, IAC}, {1, 0xFF, 2, 0xFF, 0xFF}},
      {"NOP, data mark, break, go ahead are dropped",
       {'a', IAC, NOP, 'b', IAC, 242, IAC, 243, 'c', IAC, 249, 'd'},
       {'a', 'b', 'c', 'd'}},
      {"a sub-negotiation between data bytes", Cat({{'x'}, Sub(107, {0x30}), {'y'}}), {'x', 'y'}},
      {"a sub-negotiation of another option", {'x', IAC, SB, 24, 1, IAC, SE, 'y'}, {'x', 'y'}},
      {"an over-long sub-negotiation", Cat({{IAC, SB, kComPort, 101}, Bytes(300, 7), {IAC, SE, 'z'}}), {'z'}},
      {"a sub-negotiation cut short by a command", {IAC, SB, kComPort, 107, IAC, IAC, IAC, WILL, 31, 'q'}, {'q'}},
      {"every byte value besides 0xFF passes as it is", {0x00, 0x0D, 0x0A, 0x77, 0xF0, 0xFA, 0xFE}, {0x00, 0x0D, 0x0A, 0x77, 0xF0, 0xFA, 0xFE}},
  };
  // The cut-short case shows that IAC IAC inside a sub-negotiation is a value byte, not its end.
  // IAC WILL then ends it, and 'q' after that is data. In the over-long case, the 300 bytes inside
  // are dropped and only 'z' after SE comes out.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Codec whole;
    EXPECT_EQ(Feed(whole, c.in).data, c.data);
    // Split anywhere, byte by byte, the stream decodes the same.
    Codec split;
    Decoded bytewise;
    // Feeding one byte per call makes the codec keep its state across calls. For example, an IAC
    // at the end of one call and an IAC at the start of the next still yield one 0xFF.
    for (uint8_t b : c.in) {
      Decoded one = Feed(split, {b});
      bytewise.data.insert(bytewise.data.end(), one.data.begin(), one.data.end());
    }
    EXPECT_EQ(bytewise.data, c.data);
  }
}

TEST(Telnet, ServerAnswersAndNotificationsAreRecorded) {
  Codec codec;
  // Two replies with the same code count twice, and LastAnswer keeps the later one with its
  // doubled 0xFF undone. For example, {0x00, 0x00, IAC, IAC, IAC, IAC} is recorded as {0x00, 0x00,
  // 0xFF, 0xFF}.
  Feed(codec, Cat({Sub(101, {0x00, 0x01, 0xC2, 0x00}), Sub(102, {8}), Sub(101, {0x00, 0x00, IAC, IAC, IAC, IAC})}));
  EXPECT_EQ(codec.Answers(kSetBaudRate), 2u);
  EXPECT_EQ(codec.Answers(kSetDataSize), 1u);
  EXPECT_EQ(codec.Answers(kSetParity), 0u);
  EXPECT_EQ(codec.LastAnswer(kSetBaudRate), (Bytes{0x00, 0x00, 0xFF, 0xFF})) << "0xFF in a value is doubled";
  EXPECT_EQ(codec.LastAnswer(kSetDataSize), Bytes{8});

  uint8_t modem = 0;
  // ModemState returns false until a modem-state notification has arrived. Only then is the
  // out-parameter meaningful.
  EXPECT_FALSE(codec.ModemState(modem));
  Feed(codec, Sub(107, {kModemCts | kModemCarrier}));
  ASSERT_TRUE(codec.ModemState(modem));
  EXPECT_EQ(modem, kModemCts | kModemCarrier);

  // Codes 108 and 109 switch Suspended on and off, and each notification has an empty value.
  EXPECT_FALSE(codec.Suspended());
  Feed(codec, Sub(108, {}));
  EXPECT_TRUE(codec.Suspended());
  Feed(codec, Sub(109, {}));
  EXPECT_FALSE(codec.Suspended());

  // Client-side codes and unknown codes are ignored.
  Feed(codec, Cat({Sub(1, {0, 0, 0, 1}), Sub(150, {1})}));
  // The count is still 2, so neither the client-side code nor the unknown code was recorded as a
  // baud-rate answer.
  EXPECT_EQ(codec.Answers(kSetBaudRate), 2u);
}

TEST(Telnet, OutgoingDataAndCommandsEscape0xFF) {
  Bytes out;
  const Bytes data = {0x01, 0xFF, 0xFF, 0x02};
  // Encode is static and doubles each 0xFF. The two 0xFF data bytes become four.
  Codec::Encode(data.data(), data.size(), out);
  EXPECT_EQ(out, (Bytes{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}));

  out.clear();
  // Command doubles 0xFF only inside the value. The framing IAC bytes are written once.
  Codec::Command(kSetBaudRate, {0x00, 0x00, 0x00, 0xFF}, out);
  EXPECT_EQ(out, (Bytes{IAC, SB, kComPort, kSetBaudRate, 0x00, 0x00, 0x00, 0xFF, 0xFF, IAC, SE}));
}
