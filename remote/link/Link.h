// Link: the frame protocol between RemoteVarlo and the board's BIOS.
//
// The board starts every exchange with a 13-byte RequestFrame; the host
// answers with a 15-byte ReplyFrame and moves 516-byte DataBlocks. Every
// frame starts with the sync byte 0x77, a little-endian total length and a
// checksum that makes all bytes of the frame add up to 0 modulo 256; every
// frame is acknowledged with a bare ACK 0x55 or NAK 0xAA.
//
// One Link object holds the state of the link for a program (or for a test):
// the receive ring filled by the serial receive event, the three frame
// records, the exchange timeout and the disconnect flag. It runs entirely on
// the main thread; its waits pump the application's events through the
// function the application supplies, which blocks until the next event (a
// received byte, a timer tick, a click).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <iosfwd>

#include "remote/comm/BytePort.h"

namespace varlo {

inline constexpr uint8_t kSync = 0x77;
inline constexpr uint8_t kAck = 0x55;
inline constexpr uint8_t kNak = 0xAA;

// Link statuses: 0 success, 204 checksum error, 1 frame not acknowledged,
// -1 before the first try.
inline constexpr int16_t kLinkOk = 0;
inline constexpr int16_t kLinkNotAcked = 1;
inline constexpr int16_t kLinkChecksumError = 204;
inline constexpr int16_t kLinkNoTry = -1;

// Service numbers of requests.
inline constexpr uint8_t kServiceHello = 0x0B;
inline constexpr uint8_t kServiceVideo = 0x10;
inline constexpr uint8_t kServiceDisk = 0x13;
inline constexpr uint8_t kServiceKeyboard = 0x16;
inline constexpr uint8_t kServiceScreenTransfer = 0x7F;

// Flags register image of a reply.
inline constexpr uint16_t kFlagCarry = 0x0001;
inline constexpr uint16_t kFlagZero = 0x0040;

// A 16-bit field of a frame: low byte first, on any host, at any address.
// Reads as a uint16_t and takes one; references to it are always aligned.
struct Le16 {
  uint8_t lo;
  uint8_t hi;
  constexpr operator uint16_t() const { return static_cast<uint16_t>(lo | (hi << 8)); }
  constexpr Le16& operator=(uint16_t v) {
    lo = static_cast<uint8_t>(v & 0xFF);
    hi = static_cast<uint8_t>(v >> 8);
    return *this;
  }
  constexpr Le16& operator|=(uint16_t v) { return *this = static_cast<uint16_t>(*this | v); }
  constexpr Le16& operator&=(uint16_t v) { return *this = static_cast<uint16_t>(*this & v); }
  constexpr Le16& operator^=(uint16_t v) { return *this = static_cast<uint16_t>(*this ^ v); }
};
std::ostream& operator<<(std::ostream& os, Le16 v);

struct RequestFrame {  // board to host
  uint8_t Sync;
  Le16 Length;
  uint8_t Checksum;
  uint8_t Service;
  Le16 AX;  // byte 5 AL, byte 6 AH
  Le16 BX;
  Le16 CX;
  Le16 DX;
};

struct ReplyFrame {  // host to board
  uint8_t Sync;
  Le16 Length;
  uint8_t Checksum;
  uint8_t ReplyCode;
  Le16 AX;
  Le16 BX;
  Le16 CX;
  Le16 DX;
  Le16 Flags;  // kFlagCarry, kFlagZero
};

struct DataBlock {  // either way
  uint8_t Sync;
  Le16 Length;
  uint8_t Checksum;
  uint8_t Data[512];
};

static_assert(sizeof(RequestFrame) == 13);
static_assert(sizeof(ReplyFrame) == 15);
static_assert(sizeof(DataBlock) == 516);

inline uint8_t HiByte(uint16_t w) { return static_cast<uint8_t>(w >> 8); }
inline uint8_t LoByte(uint16_t w) { return static_cast<uint8_t>(w & 0xFF); }
inline uint16_t MakeWord(uint8_t hi, uint8_t lo) { return static_cast<uint16_t>((hi << 8) | lo); }

// Thrown when an exchange is abandoned (its time ran out on an empty ring,
// or the user disconnected). Only the main cycle catches it; the service and
// the link operation that were running send nothing more.
class LinkAbort : public std::exception {
 public:
  const char* what() const noexcept override { return "link exchange abandoned"; }
};

// LinkChecksum of a run of bytes: the two's complement of the low byte of
// their sum. A count of 0 or less yields 0.
uint8_t LinkChecksum(const void* bytes, int32_t count);

class Link {
 public:
  static constexpr uint32_t kRingSize = 32768;
  static constexpr uint32_t kReadBufferSize = 1024;
  static constexpr int32_t kExchangeTicks = 20;  // LinkTimeout at the start of an exchange

  // port: the line the link reads and writes. processMessages: runs the
  // application's pending events, blocking until there is at least one.
  Link(BytePort& port, std::function<void()> processMessages);

  // The serial receive event (OnRxChar): drains the port into the ring.
  void CommRxChar(void* Sender, uint32_t Count);
  // The 100 ms timer: counts LinkTimeout down to 0.
  void TimerTick();

  bool RingHasData() const { return RingWrite != RingRead; }
  uint8_t RingTakeByte();
  // Bytes in the ring not yet taken.
  uint32_t RingCount() const { return (RingWrite - RingRead) % kRingSize; }

  void LinkSendByte(uint8_t byte);
  // Receives a frame of length bytes (hunting for 0x77), answers ACK or NAK;
  // 0 valid, 204 checksum error. May throw LinkAbort. With lengthChecked a
  // frame is valid only when its Length field also says `length`: a frame
  // taken from the middle of a data block and the start of its repeat holds
  // the block's bytes turned round, whose sum the checksum cannot tell from
  // the block's own.
  int16_t LinkReceive(void* frame, int length, bool lengthChecked = false);
  // Sends a frame and takes the board's answer; 0 for ACK, 1 for any other
  // byte. May throw LinkAbort.
  int16_t LinkSend(const void* frame, int length);
  // Sends CurrentReply with up to three tries; the status of the last try.
  int16_t SendReply();
  // Sends the ACK held back under AckWithReply, if there is one.
  void FlushAck();
  // Returns once the ring holds a byte; throws LinkAbort when the exchange
  // has run out of time on an empty ring, or after a disconnect.
  void LinkWaitByte();

  // The ring between the receive event and the link.
  uint8_t ReceiveRing[kRingSize] = {};
  uint32_t RingWrite = 0;
  uint32_t RingRead = 0;
  // All bytes ever put into the ring.
  uint32_t ReceivedBytes = 0;
  // One read from the port lands here before its bytes go into the ring.
  uint8_t ReadBuffer[kReadBufferSize] = {};

  RequestFrame CurrentRequest = {};
  ReplyFrame CurrentReply = {};
  DataBlock CurrentBlock = {};

  // Timer ticks left for the exchange in progress; 0 means expired.
  int32_t LinkTimeout = 0;
  bool DisconnectFlag = false;
  // The ACK of a frame received whole is held back and goes out in one
  // write with the next frame the host sends (the reply most services send
  // at once), or when the link is about to wait for the board, or at
  // FlushAck. Off: each ACK is written as soon as the frame is checked.
  bool AckWithReply = false;

  BytePort& Port() { return comm_; }

 private:
  BytePort& comm_;
  std::function<void()> processMessages_;
  bool ackHeld_ = false;
  // A held ACK and the frame that carries it, for one write.
  uint8_t sendBuffer_[1 + sizeof(DataBlock)] = {};
};

}  // namespace varlo
