// BoardProtocol: RemoteVarlo's side of the framed serial protocol with the
// board's BIOS, as a state machine that does no I/O and owns no thread.
//
// Bytes from the line go in (Receive, then Process; or Feed for both): the
// protocol hunts for the sync byte, checks frames and answers ACK or NAK
// with up to three tries, hands each good request to the Service registered
// for its number (the hello request it answers itself, with the feature
// flags), sends the reply with up to three tries, and moves the data blocks
// of sector and screen transfers both ways. Everything the host sends
// collects in Output(), which the caller writes to the port in one write and
// clears: the ACK of a request thus goes out together with its reply.
//
// Time is the caller's 100 ms Tick. An exchange has kExchangeTicks from the
// moment its first byte arrives, and each data block a fresh
// kExchangeTicks; an exchange whose time has run out is abandoned silently
// at the next Process that finds no byte waiting (bytes already received
// are still worked through). Abandon ends an exchange at once (disconnect).
// Bytes not yet worked through stay queued for the next exchange, also from
// one connection to the next.
//
// One thread drives a BoardProtocol and its services: the session's
// connection thread, or a test or a fuzz target.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "remote/link/Frames.h"
#include "remote/link/Service.h"

namespace varlo {

// The faults of the line the protocol tells apart, told as they happen.
enum class LinkFault {
  Checksum,  // a frame of the board arrived broken (checksum, or a block's length): answered NAK
  Nak,       // the board answered a frame of the host with a NAK (or anything but an ACK)
  Timeout,   // an exchange abandoned with its time run out
  Framing,   // a run of bytes outside any frame where a request should begin
};
inline constexpr int kLinkFaultKinds = 4;
// The fault's short name: "checksum", "nak", "timeout", "framing".
const char* LinkFaultName(LinkFault fault);

class BoardProtocol {
 public:
  static constexpr uint32_t kQueueSize = 32768;  // bytes received and not yet worked through
  static constexpr int32_t kExchangeTicks = 20;  // ticks an exchange (and each data block) may take
  static constexpr int kTries = 3;               // for every frame, either way

  BoardProtocol();
  ~BoardProtocol();
  BoardProtocol(const BoardProtocol&) = delete;
  BoardProtocol& operator=(const BoardProtocol&) = delete;

  // The service for requests of `number` (nullptr: none). The hello request
  // is the protocol's own. A request for a number without a service is
  // acknowledged and reported with OnMessage ("unknown cmd 20").
  void SetService(uint8_t number, Service* service);
  // The services offered to the board (kOffer*), sent in the hello reply.
  void SetFeatureFlags(uint16_t flags) { featureFlags_ = flags; }

  // Queues bytes from the line. When more than kQueueSize wait, the oldest
  // are overwritten.
  void Receive(std::span<const uint8_t> bytes);
  // Works through the queued bytes, then abandons the exchange in progress
  // if its time has run out.
  void Process();
  void Feed(std::span<const uint8_t> bytes) {
    Receive(bytes);
    Process();
  }
  // The 100 ms timer: counts the exchange's time down (Process acts on it).
  void Tick();
  // Lets the exchange in progress run out of time at once: it ends at the
  // next Process that finds no byte waiting (the line is gone).
  void RunOutOfTime() { ticksLeft_ = 0; }
  // Ends the exchange in progress now, sending nothing more.
  void Abandon();
  // Drops the bytes still queued and hands them back, in order: the line
  // has changed hands (a Process under way stops after the byte in hand).
  std::vector<uint8_t> TakeQueued();

  // What the host sends, in order; the caller writes it and clears it.
  const std::vector<uint8_t>& Output() const { return output_; }
  void ClearOutput() { output_.clear(); }

  // An exchange has begun and not ended.
  bool InExchange() const { return step_ != Step::Idle; }
  bool HasInput() const { return queueRead_ != queueWrite_; }
  // Bytes waiting in the queue.
  uint32_t QueuedBytes() const { return (queueWrite_ - queueRead_) % kQueueSize; }
  int32_t TicksLeft() const { return ticksLeft_; }

  // Statistics for the connection's state: every byte ever received, the
  // good requests and the exchanges abandoned.
  uint32_t ReceivedBytes() const { return receivedBytes_; }
  uint32_t GoodRequests() const { return goodRequests_; }
  uint32_t AbandonedExchanges() const { return abandoned_; }

  // The last good request, and the reply record: every reply is sent from
  // it, and what a service does not write keeps the last reply's value.
  const RequestFrame& LastRequest() const { return request_; }
  ReplyFrame& ReplyRecord() { return reply_; }

  // Told on the driving thread. BeforeExchange: between two exchanges, as
  // the first byte of the next arrives (what the services serve may change
  // here). OnRequest: a good request, before it is served. OnHello: the board greets (it has started): before the reply.
  // OnStatus: "Ping!" after the hello reply, "Timeout!" after an exchange
  // that ended with no time left. OnMessage: "unknown cmd %02x".
  std::function<void()> BeforeExchange;
  std::function<void(const RequestFrame&)> OnRequest;
  std::function<void()> OnHello;
  std::function<void(const std::string&)> OnStatus;
  std::function<void(const std::string&)> OnMessage;
  // OnTake: each byte, after it was worked on; stray when it fell outside
  // any frame (dropped while hunting for a request's sync byte).
  std::function<void(uint8_t byte, bool stray)> OnTake;
  // OnLinkFault: each fault of the line as it is met (a run of stray bytes
  // once, at its first byte).
  std::function<void(LinkFault)> OnLinkFault;

 private:
  enum class Step {
    Idle,           // between exchanges
    TakeRequest,    // receiving the request frame
    AwaitReplyAck,  // the reply is out; the board's answer byte is awaited
    AwaitBlockAck,  // a data block is out; likewise
    TakeBlock,      // receiving a data block
  };
  class Hello;

  void Take(uint8_t byte);
  void BeginExchange();
  void StartFrame(int length, bool checkLength);
  void FrameComplete();
  void RequestReceived();
  void SendReply();
  void ReplyAnswered();
  void AfterOpeningReply();
  void SendBlock();
  void BlockAnswered();
  void TakeBlock();
  void AfterBlocks();
  void EndExchange();
  void Send(const void* bytes, size_t count);
  void Fault(LinkFault fault) {
    if (OnLinkFault) OnLinkFault(fault);
  }
  // A reply or a data block with its sync byte, length and checksum filled in.
  template <typename Frame>
  void SendFrame(Frame& frame) {
    frame.Sync = kSync;
    frame.Length = static_cast<uint16_t>(sizeof(Frame));
    frame.Checksum = 0;
    frame.Checksum = FrameChecksum(&frame, sizeof(Frame));
    Send(&frame, sizeof frame);
  }

  std::array<uint8_t, kQueueSize> queue_{};
  uint32_t queueWrite_ = 0;
  uint32_t queueRead_ = 0;
  uint32_t receivedBytes_ = 0;
  uint32_t goodRequests_ = 0;
  uint32_t abandoned_ = 0;
  bool strayRun_ = false;  // the last byte fell outside any frame
  std::vector<uint8_t> output_;

  std::array<Service*, 256> services_{};
  std::unique_ptr<Hello> hello_;
  uint16_t featureFlags_ = 0;

  Step step_ = Step::Idle;
  int32_t ticksLeft_ = 0;
  int tries_ = 0;          // tries made on the frame in hand
  Service* service_ = nullptr;  // of the exchange in progress
  Answer answer_;
  bool closing_ = false;   // the reply out is the closing one
  int block_ = 0;          // the data block in hand

  // The frame being received: hunting for the sync byte while count is 0.
  std::array<uint8_t, sizeof(DataBlock)> in_{};
  int inCount_ = 0;
  int inLength_ = 0;
  bool inCheckLength_ = false;

  RequestFrame request_{};
  ReplyFrame reply_{};
  DataBlock blockOut_{};
};

}  // namespace varlo
