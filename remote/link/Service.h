// Service: what answers the board's requests of one service number behind
// the board protocol (BoardProtocol.h).
//
// A service is handed a request that has arrived intact and been
// acknowledged, writes its reply into the reply record and says in an Answer
// what follows: nothing (video), the reply, the reply and data blocks to send
// (a disk read), or the reply, data blocks to take and a closing reply (a
// disk write, a screen transfer). It never touches the line and never waits:
// the protocol moves the frames, with their tries and time-outs, and calls
// back for each block. Services run on the thread that drives the protocol.
#pragma once

#include <cstdint>

#include "remote/link/Frames.h"

namespace varlo {

// What follows the acknowledgement of a request.
struct Answer {
  bool Reply = false;             // the reply record goes to the board
  int SendBlocks = 0;             // then blocks 0..n-1 from BlockToSend, each acknowledged
  int ReceiveBlocks = 0;          // or: n blocks from the board, each handed to BlockReceived
  bool CheckBlockLength = false;  // a received block counts as intact only when its Length says 516
  bool ClosingReply = false;      // after the received blocks: Finish, then the reply once more
};

class Service {
 public:
  virtual ~Service() = default;
  // The request just acknowledged. reply holds what the last reply sent
  // (each service writes the fields it answers; the rest stay as they were).
  virtual Answer Serve(const RequestFrame& request, ReplyFrame& reply) = 0;
  // The kBlockDataBytes of block `index` of the answer's SendBlocks, or
  // nullptr to abandon the exchange.
  virtual const uint8_t* BlockToSend(int /*index*/) { return nullptr; }
  // Block `index` of ReceiveBlocks as last received: intact, or after three
  // failed tries the last one that came. False abandons the exchange.
  virtual bool BlockReceived(int /*index*/, const uint8_t* /*data*/, bool /*intact*/) { return true; }
  // Before the closing reply: writes it into reply. False abandons the
  // exchange (nothing more is sent).
  virtual bool Finish(ReplyFrame& /*reply*/) { return true; }
  // The exchange has ended: its last frame is out (acknowledged, or given up
  // after three tries). Not called for an exchange that is abandoned.
  virtual void Done() {}
};

}  // namespace varlo
