#include "remote/link/BoardProtocol.h"

#include <cstdio>
#include <cstring>

namespace varlo {

// The hello request: the board tells the host it has started and learns
// which services the host offers. The reply echoes AX, BX and DX, carries
// the feature flags in CX and clears Flags; ReplyCode keeps its last value.
class BoardProtocol::Hello : public Service {
 public:
  explicit Hello(BoardProtocol& protocol) : protocol_(protocol) {}
  Answer Serve(const RequestFrame& rq, ReplyFrame& rp) override {
    if (protocol_.OnHello) protocol_.OnHello();
    EchoRegisters(rq, rp);
    rp.CX = protocol_.featureFlags_;
    rp.Flags = 0;
    return Answer{.Reply = true};
  }
  void Done() override {
    if (protocol_.OnStatus) protocol_.OnStatus("Ping!");
  }

 private:
  BoardProtocol& protocol_;
};

const char* LinkFaultName(LinkFault fault) {
  switch (fault) {
    case LinkFault::Checksum: return "checksum";
    case LinkFault::Nak: return "nak";
    case LinkFault::Timeout: return "timeout";
    case LinkFault::Framing: return "framing";
  }
  return "";
}

BoardProtocol::BoardProtocol() : hello_(std::make_unique<Hello>(*this)) {}

BoardProtocol::~BoardProtocol() = default;

void BoardProtocol::SetService(uint8_t number, Service* service) { services_[number] = service; }

void BoardProtocol::Receive(std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) {
    queue_[queueWrite_] = b;
    if (++queueWrite_ == kQueueSize) queueWrite_ = 0;
  }
  receivedBytes_ += static_cast<uint32_t>(bytes.size());
}

void BoardProtocol::Process() {
  while (queueRead_ != queueWrite_) {
    const uint8_t b = queue_[queueRead_];
    if (++queueRead_ == kQueueSize) queueRead_ = 0;
    const bool stray = b != kSync && (step_ == Step::Idle || (step_ == Step::TakeRequest && inCount_ == 0));
    // Any byte starts an exchange, garbage too: its time runs from here.
    if (step_ == Step::Idle) {
      if (BeforeExchange) BeforeExchange();
      BeginExchange();
    }
    if (stray && !strayRun_) Fault(LinkFault::Framing);
    strayRun_ = stray;
    Take(b);
    if (OnTake) OnTake(b, stray);
  }
  // Nothing more to work on: an exchange out of time ends here.
  if (step_ != Step::Idle && ticksLeft_ == 0) {
    Abandon();
    Fault(LinkFault::Timeout);
  }
}

void BoardProtocol::Tick() {
  if (ticksLeft_ > 0) --ticksLeft_;
}

void BoardProtocol::Abandon() {
  if (step_ == Step::Idle) return;
  step_ = Step::Idle;
  service_ = nullptr;
  ++abandoned_;
}

std::vector<uint8_t> BoardProtocol::TakeQueued() {
  std::vector<uint8_t> rest;
  rest.reserve(QueuedBytes());
  while (queueRead_ != queueWrite_) {
    rest.push_back(queue_[queueRead_]);
    if (++queueRead_ == kQueueSize) queueRead_ = 0;
  }
  return rest;
}

void BoardProtocol::Send(const void* bytes, size_t count) {
  auto* p = static_cast<const uint8_t*>(bytes);
  output_.insert(output_.end(), p, p + count);
}

void BoardProtocol::BeginExchange() {
  ticksLeft_ = kExchangeTicks;
  tries_ = 0;
  step_ = Step::TakeRequest;
  StartFrame(sizeof(RequestFrame), false);
}

void BoardProtocol::StartFrame(int length, bool checkLength) {
  inCount_ = 0;
  inLength_ = length;
  inCheckLength_ = checkLength;
}

void BoardProtocol::Take(uint8_t byte) {
  switch (step_) {
    case Step::TakeRequest:
    case Step::TakeBlock:
      // Hunting for the start of a frame: only the first byte is tested,
      // every byte after a 0x77 is taken as it comes.
      if (inCount_ == 0 && byte != kSync) return;
      in_[static_cast<size_t>(inCount_++)] = byte;
      if (inCount_ == inLength_) FrameComplete();
      return;
    case Step::AwaitReplyAck:
    case Step::AwaitBlockAck: {
      // Any answer but ACK (a NAK, a 0x77 of a new request, noise) is a
      // failed try, and the byte is used up.
      const bool acked = byte == kAck;
      if (!acked) Fault(LinkFault::Nak);
      if (!acked && tries_ < kTries) {
        ++tries_;
        if (step_ == Step::AwaitReplyAck) {
          Send(&reply_, sizeof reply_);
        } else {
          Send(&blockOut_, sizeof blockOut_);
        }
        return;
      }
      if (step_ == Step::AwaitReplyAck) {
        ReplyAnswered();
      } else {
        BlockAnswered();
      }
      return;
    }
    case Step::Idle:
      return;
  }
}

void BoardProtocol::FrameComplete() {
  // A block with its Length checked: a frame taken from the middle of a
  // block and the start of its repeat holds the block's bytes turned round,
  // whose sum the checksum cannot tell from the block's own.
  const bool lengthOk = !inCheckLength_ || (in_[1] | (in_[2] << 8)) == inLength_;
  const bool intact = FrameChecksum(in_.data(), inLength_) == 0 && lengthOk;
  const uint8_t answer = intact ? kAck : kNak;
  if (!intact) Fault(LinkFault::Checksum);
  ++tries_;
  inCount_ = 0;  // whatever follows, a new frame starts from a hunt
  if (step_ == Step::TakeRequest) {
    Send(&answer, 1);
    if (intact) {
      std::memcpy(&request_, in_.data(), sizeof request_);
      RequestReceived();
    } else if (tries_ == kTries) {
      EndExchange();  // dropped: the board has had three NAKs
    } else {
      StartFrame(inLength_, inCheckLength_);
    }
    return;
  }
  if (!intact && tries_ < kTries) {
    Send(&answer, 1);
    StartFrame(inLength_, inCheckLength_);
    return;
  }
  // Intact, or the last try: the service takes it (or ends the exchange,
  // and then not even the answer goes out).
  if (!service_->BlockReceived(block_, in_.data() + 4, intact)) {
    Abandon();
    return;
  }
  Send(&answer, 1);
  if (++block_ < answer_.ReceiveBlocks) {
    TakeBlock();
  } else {
    AfterBlocks();
  }
}

void BoardProtocol::RequestReceived() {
  ++goodRequests_;
  if (OnRequest) OnRequest(request_);
  const uint8_t number = request_.Service;
  service_ = number == kServiceHello ? hello_.get() : services_[number];
  if (!service_) {
    char text[32];
    std::snprintf(text, sizeof text, "unknown cmd %02x", number);
    if (OnMessage) OnMessage(text);
    EndExchange();
    return;
  }
  closing_ = false;
  answer_ = service_->Serve(request_, reply_);
  if (step_ == Step::Idle) return;  // abandoned from inside the service
  if (answer_.Reply) {
    SendReply();
  } else {
    AfterOpeningReply();
  }
}

void BoardProtocol::SendReply() {
  SendFrame(reply_);
  tries_ = 1;
  step_ = Step::AwaitReplyAck;
}

void BoardProtocol::ReplyAnswered() {
  if (closing_) {
    EndExchange();
  } else {
    AfterOpeningReply();
  }
}

void BoardProtocol::AfterOpeningReply() {
  block_ = 0;
  if (answer_.SendBlocks > 0) {
    SendBlock();
  } else if (answer_.ReceiveBlocks > 0) {
    TakeBlock();
  } else {
    AfterBlocks();
  }
}

void BoardProtocol::SendBlock() {
  const uint8_t* data = service_->BlockToSend(block_);
  if (!data) {
    Abandon();
    return;
  }
  ticksLeft_ = kExchangeTicks;
  std::memcpy(blockOut_.Data, data, kBlockDataBytes);
  SendFrame(blockOut_);
  tries_ = 1;
  step_ = Step::AwaitBlockAck;
}

// Acknowledged, or refused three times: then the block is given up and the
// next one follows.
void BoardProtocol::BlockAnswered() {
  if (++block_ < answer_.SendBlocks) {
    SendBlock();
  } else {
    AfterBlocks();
  }
}

void BoardProtocol::TakeBlock() {
  ticksLeft_ = kExchangeTicks;
  tries_ = 0;
  step_ = Step::TakeBlock;
  StartFrame(sizeof(DataBlock), answer_.CheckBlockLength);
}

void BoardProtocol::AfterBlocks() {
  if (answer_.ClosingReply && !closing_) {
    if (!service_->Finish(reply_)) {
      Abandon();
      return;
    }
    closing_ = true;
    SendReply();
    return;
  }
  EndExchange();
}

void BoardProtocol::EndExchange() {
  Service* done = service_;
  step_ = Step::Idle;
  service_ = nullptr;
  if (done) done->Done();
  if (ticksLeft_ == 0 && OnStatus) OnStatus("Timeout!");
}

}  // namespace varlo
