// Frames: the bytes of RemoteVarlo's serial protocol with the board's BIOS,
// and its numbers, each defined once here.
//
// The board starts every exchange with a 13-byte RequestFrame; the host
// answers with a 15-byte ReplyFrame and moves 516-byte DataBlocks. Every
// frame starts with the sync byte 0x77, a little-endian total length and a
// checksum that makes all bytes of the frame add up to 0 modulo 256; every
// frame is acknowledged with a bare ACK 0x55 or NAK 0xAA.
//
// Plain values and one pure function: usable from any thread.
#pragma once

#include <cstdint>
#include <iosfwd>

namespace varlo {

inline constexpr uint8_t kSync = 0x77;
inline constexpr uint8_t kAck = 0x55;
inline constexpr uint8_t kNak = 0xAA;

// Service numbers of requests: the BIOS interrupt the board redirects, or
// one of the protocol's own.
inline constexpr uint8_t kServiceHello = 0x0B;
inline constexpr uint8_t kServiceVideo = 0x10;
inline constexpr uint8_t kServiceDisk = 0x13;
inline constexpr uint8_t kServiceKeyboard = 0x16;
inline constexpr uint8_t kServiceScreenTransfer = 0x7F;

// ReplyCode of the replies that carry a result (keyboard, disk write, screen
// transfer); the other replies keep what the last one left there.
inline constexpr uint8_t kReplyDone = 0x0A;

// Flags register image of a reply.
inline constexpr uint16_t kFlagCarry = 0x0001;
inline constexpr uint16_t kFlagZero = 0x0040;

// The services the host offers, sent to the board in CX of the hello reply.
inline constexpr uint16_t kOfferKeyboard = 0x0001;
inline constexpr uint16_t kOfferVideo = 0x0002;
inline constexpr uint16_t kOfferFloppy = 0x0004;

// Bytes of sector or screen data in one DataBlock.
inline constexpr int kBlockDataBytes = 512;

// A 16-bit field of a frame: low byte first, on any host, at any address.
// Reads as a uint16_t and takes one; references to it are always aligned.
struct FrameWord {
  uint8_t lo;
  uint8_t hi;
  constexpr operator uint16_t() const { return static_cast<uint16_t>(lo | (hi << 8)); }
  constexpr FrameWord& operator=(uint16_t v) {
    lo = static_cast<uint8_t>(v & 0xFF);
    hi = static_cast<uint8_t>(v >> 8);
    return *this;
  }
  constexpr FrameWord& operator|=(uint16_t v) { return *this = static_cast<uint16_t>(*this | v); }
  constexpr FrameWord& operator&=(uint16_t v) { return *this = static_cast<uint16_t>(*this & v); }
  constexpr FrameWord& operator^=(uint16_t v) { return *this = static_cast<uint16_t>(*this ^ v); }
};
std::ostream& operator<<(std::ostream& os, FrameWord v);

struct RequestFrame {  // board to host
  uint8_t Sync;
  FrameWord Length;
  uint8_t Checksum;
  uint8_t Service;
  FrameWord AX;  // byte 5 AL, byte 6 AH
  FrameWord BX;
  FrameWord CX;
  FrameWord DX;
};

struct ReplyFrame {  // host to board
  uint8_t Sync;
  FrameWord Length;
  uint8_t Checksum;
  uint8_t ReplyCode;
  FrameWord AX;
  FrameWord BX;
  FrameWord CX;
  FrameWord DX;
  FrameWord Flags;  // kFlagCarry, kFlagZero
};

struct DataBlock {  // either way
  uint8_t Sync;
  FrameWord Length;
  uint8_t Checksum;
  uint8_t Data[kBlockDataBytes];
};

static_assert(sizeof(RequestFrame) == 13);
static_assert(sizeof(ReplyFrame) == 15);
static_assert(sizeof(DataBlock) == 516);

inline uint8_t HiByte(uint16_t w) { return static_cast<uint8_t>(w >> 8); }
inline uint8_t LoByte(uint16_t w) { return static_cast<uint8_t>(w & 0xFF); }
inline uint16_t MakeWord(uint8_t hi, uint8_t lo) { return static_cast<uint16_t>((hi << 8) | lo); }

// A reply that starts as the request's registers: the BIOS calls answered
// here leave what they do not return as the caller gave it.
inline void EchoRegisters(const RequestFrame& rq, ReplyFrame& rp) {
  rp.AX = rq.AX;
  rp.BX = rq.BX;
  rp.CX = rq.CX;
  rp.DX = rq.DX;
}

// The checksum of a run of bytes: the two's complement of the low byte of
// their sum. A count of 0 or less yields 0. A frame is sent with Checksum
// set so that the checksum of all its bytes is 0.
uint8_t FrameChecksum(const void* bytes, int32_t count);

}  // namespace varlo
