// The board's video interrupt (BIOS int 10h) and its screen transfer, served
// on the console.
//
// VideoService applies one redirected int 10h call to the console: set mode,
// set cursor, window scrolls, character writes and teletype output. It is
// one-way: the board gets the acknowledgement of its request and nothing
// else, so functions that would return values are not served.
//
// ScreenTransfer copies the board's whole text page (4096 bytes in eight
// data blocks) into the console, between two replies.
//
// Both are services of the board protocol (Service.h) and run on the thread
// that drives it.
#pragma once

#include "remote/video/Console.h"
#include "remote/link/Service.h"

namespace varlo::video {

// Function number AH; registers as the board sent them. Sends nothing.
void VideoService(Console& console, const varlo::RequestFrame& request);

// Service 0x10: each request applied to the console; no reply.
class VideoServer : public varlo::Service {
 public:
  explicit VideoServer(Console& console) : console_(console) {}
  varlo::Answer Serve(const varlo::RequestFrame& request, varlo::ReplyFrame& reply) override;

 private:
  Console& console_;
};

// Service 0x7F: the reply (registers echoed), eight blocks into ScreenCells
// whatever their checksum said after three tries, the same reply again, and
// then the console redraws. An abandoned transfer keeps the blocks copied
// so far and asks for no redraw.
class ScreenTransfer : public varlo::Service {
 public:
  static constexpr int kBlocks = 8;
  explicit ScreenTransfer(Console& console) : console_(console) {}
  varlo::Answer Serve(const varlo::RequestFrame& request, varlo::ReplyFrame& reply) override;
  bool BlockReceived(int index, const uint8_t* data, bool intact) override;
  bool Finish(varlo::ReplyFrame& reply) override;
  void Done() override;

 private:
  Console& console_;
};

}  // namespace varlo::video
