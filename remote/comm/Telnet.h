// The telnet side of a network serial port: the client end of the COM-PORT
// option (RFC 2217) on a telnet connection (RFC 854, options RFC 855).
//
// Codec turns what the server sends into the serial data it carries and the
// answers the client owes, and the client's data and port commands into the
// bytes that go out. It does no I/O of its own, so the connection around it
// decides when to read and write.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace varlo::serial::telnet {

using Bytes = std::vector<uint8_t>;

// Telnet commands.
inline constexpr uint8_t SE = 240;
inline constexpr uint8_t NOP = 241;
inline constexpr uint8_t SB = 250;
inline constexpr uint8_t WILL = 251;
inline constexpr uint8_t WONT = 252;
inline constexpr uint8_t DO = 253;
inline constexpr uint8_t DONT = 254;
inline constexpr uint8_t IAC = 255;

// Options.
inline constexpr uint8_t kBinary = 0;
inline constexpr uint8_t kEcho = 1;
inline constexpr uint8_t kSuppressGoAhead = 3;
inline constexpr uint8_t kComPort = 44;

// COM-PORT commands from client to server; the server answers each with the
// same code plus 100.
enum ComPortCommand : uint8_t {
  kSignature = 0,
  kSetBaudRate = 1,
  kSetDataSize = 2,
  kSetParity = 3,   // 1 none, 2 odd, 3 even, 4 mark, 5 space
  kSetStopSize = 4,  // 1 one, 2 two, 3 one and a half
  kSetControl = 5,
  kNotifyLineState = 6,
  kNotifyModemState = 7,
  kFlowControlSuspend = 8,
  kFlowControlResume = 9,
  kSetLinestateMask = 10,
  kSetModemstateMask = 11,
  kPurgeData = 12,  // 1 the server's receive buffer, 2 its transmit buffer, 3 both
};
inline constexpr uint8_t kServerCode = 100;

// Values of SET-CONTROL.
inline constexpr uint8_t kControlNoFlow = 1;
inline constexpr uint8_t kControlXonXoff = 2;
inline constexpr uint8_t kControlHardwareFlow = 3;
inline constexpr uint8_t kControlBreakOn = 5;
inline constexpr uint8_t kControlBreakOff = 6;
inline constexpr uint8_t kControlDtrOn = 8;
inline constexpr uint8_t kControlDtrOff = 9;
inline constexpr uint8_t kControlRtsOn = 11;
inline constexpr uint8_t kControlRtsOff = 12;

// Modem state bits of NOTIFY-MODEMSTATE.
inline constexpr uint8_t kModemCts = 0x10;
inline constexpr uint8_t kModemDsr = 0x20;
inline constexpr uint8_t kModemRing = 0x40;
inline constexpr uint8_t kModemCarrier = 0x80;

class Codec {
 public:
  enum class ComPortState { Pending, Accepted, Refused };

  // What the client asks for first: binary both ways and the COM-PORT option.
  void Start(Bytes& out);

  // Decodes bytes from the server. Serial data is appended to data, the
  // answers the client owes to out. A command may be split across calls.
  void Decode(const uint8_t* in, size_t count, std::deque<uint8_t>& data, Bytes& out);

  // Serial data for the server: each 0xFF doubled.
  static void Encode(const uint8_t* in, size_t count, Bytes& out);
  // IAC SB COM-PORT-OPTION command value... IAC SE, the value escaped.
  static void Command(uint8_t command, const Bytes& value, Bytes& out);

  ComPortState ComPort() const { return comPort_; }
  // How many answers to a COM-PORT command the server has sent, and the value of the last.
  uint32_t Answers(uint8_t command) const { return command < answers_.size() ? answers_[command] : 0; }
  const Bytes& LastAnswer(uint8_t command) const { return lastAnswer_[command < lastAnswer_.size() ? command : 0]; }
  // The server's last NOTIFY-MODEMSTATE; false before the first.
  bool ModemState(uint8_t& state) const {
    state = modemState_;
    return modemKnown_;
  }
  // The server asked the client to stop sending (FLOWCONTROL-SUSPEND).
  bool Suspended() const { return suspended_; }
  // Whether an option is in force on our side (WILL) or the server's (DO).
  bool Ours(uint8_t option) const { return options_[option].us; }
  bool Theirs(uint8_t option) const { return options_[option].him; }

 private:
  enum class State { Data, Iac, Option, Sub, SubIac };
  struct Option {
    bool us = false;       // we do it
    bool usAsked = false;  // we said WILL and wait for DO or DONT
    bool him = false;      // the server does it
    bool himAsked = false;  // we said DO and wait for WILL or WONT
  };
  static constexpr size_t kSubMax = 64;

  void Negotiate(uint8_t verb, uint8_t option, Bytes& out);
  void SubNegotiation();
  void AfterIac(uint8_t b, std::deque<uint8_t>& data);
  static void Send(uint8_t verb, uint8_t option, Bytes& out);

  State state_ = State::Data;
  uint8_t verb_ = 0;
  Bytes sub_;
  bool subOverflow_ = false;
  std::array<Option, 256> options_{};
  ComPortState comPort_ = ComPortState::Pending;
  std::array<uint32_t, 13> answers_{};
  std::array<Bytes, 13> lastAnswer_{};
  uint8_t modemState_ = 0;
  bool modemKnown_ = false;
  bool suspended_ = false;
};

}  // namespace varlo::serial::telnet
