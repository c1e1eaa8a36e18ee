#include "remote/link/Link.h"

#include <cstring>
#include <ostream>

namespace varlo {

uint8_t LinkChecksum(const void* bytes, int32_t count) {
  if (count <= 0) return 0;
  auto* p = static_cast<const uint8_t*>(bytes);
  uint32_t sum = 0;
  for (int32_t i = 0; i < count; ++i) sum += p[i];
  return static_cast<uint8_t>((256u - (sum & 0xFFu)) & 0xFFu);
}

std::ostream& operator<<(std::ostream& os, Le16 v) { return os << static_cast<uint16_t>(v); }

Link::Link(BytePort& comm, std::function<void()> processMessages)
    : comm_(comm), processMessages_(std::move(processMessages)) {}

void Link::CommRxChar(void* /*Sender*/, uint32_t /*Count*/) {
  // What is waiting, a buffer at a time, until a read comes back short: the
  // port is asked for no counts in between. A port that reports bytes it
  // then does not deliver (closed, hung up) ends the event at once.
  for (;;) {
    const int32_t got = comm_.ReadWaiting(ReadBuffer, kReadBufferSize);
    if (got <= 0) break;
    for (int32_t i = 0; i < got; ++i) {
      ReceiveRing[RingWrite] = ReadBuffer[i];
      if (++RingWrite == kRingSize) RingWrite = 0;
      ++ReceivedBytes;
    }
    if (static_cast<uint32_t>(got) < kReadBufferSize) break;
  }
}

void Link::TimerTick() {
  if (LinkTimeout > 0) --LinkTimeout;
}

uint8_t Link::RingTakeByte() {
  uint8_t b = ReceiveRing[RingRead];
  if (++RingRead == kRingSize) RingRead = 0;
  return b;
}

void Link::LinkSendByte(uint8_t byte) {
  if (ackHeld_) {
    ackHeld_ = false;
    const uint8_t both[2] = {kAck, byte};
    comm_.Write(both, 2);
    return;
  }
  comm_.Write(&byte, 1);
}

void Link::FlushAck() {
  if (!ackHeld_) return;
  ackHeld_ = false;
  const uint8_t ack = kAck;
  comm_.Write(&ack, 1);
}

void Link::LinkWaitByte() {
  for (;;) {
    // After a disconnect the exchange ends at once, bytes waiting or not:
    // the image and the track buffer have been released by then.
    if (DisconnectFlag) throw LinkAbort();
    if (RingHasData()) return;
    // The board waits for its ACK before it sends anything more.
    FlushAck();
    if (LinkTimeout == 0) throw LinkAbort();
    processMessages_();
  }
}

int16_t Link::LinkReceive(void* frame, int length, bool lengthChecked) {
  auto* p = static_cast<uint8_t*>(frame);
  int count = 0;
  while (count < length) {
    LinkWaitByte();
    uint8_t b = RingTakeByte();
    p[count] = b;
    if (count == 0 && b != kSync) continue;  // hunting for the start of a frame
    ++count;
  }
  const bool lengthOk = !lengthChecked || (length >= 3 && (p[1] | (p[2] << 8)) == length);
  int16_t status = LinkChecksum(frame, length) == 0 && lengthOk ? kLinkOk : kLinkChecksumError;
  if (status == kLinkOk && AckWithReply) {
    FlushAck();  // one held from an earlier frame goes first
    ackHeld_ = true;
  } else {
    LinkSendByte(status == kLinkOk ? kAck : kNak);
  }
  return status;
}

int16_t Link::LinkSend(const void* frame, int length) {
  if (ackHeld_ && length > 0 && static_cast<size_t>(length) < sizeof sendBuffer_) {
    ackHeld_ = false;
    sendBuffer_[0] = kAck;
    std::memcpy(sendBuffer_ + 1, frame, static_cast<size_t>(length));
    comm_.Write(sendBuffer_, static_cast<uint32_t>(length + 1));
  } else {
    FlushAck();
    comm_.Write(frame, static_cast<uint32_t>(length));
  }
  LinkWaitByte();
  return RingTakeByte() == kAck ? kLinkOk : kLinkNotAcked;
}

int16_t Link::SendReply() {
  CurrentReply.Sync = kSync;
  CurrentReply.Length = static_cast<uint16_t>(sizeof(ReplyFrame));
  CurrentReply.Checksum = 0;
  CurrentReply.Checksum = LinkChecksum(&CurrentReply, sizeof(ReplyFrame));
  int16_t status = kLinkNoTry;
  for (int tries = 0; tries < 3 && status != kLinkOk; ++tries) status = LinkSend(&CurrentReply, sizeof(ReplyFrame));
  return status;
}

}  // namespace varlo
