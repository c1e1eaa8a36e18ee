#include "VideoService.h"

#include <cstring>

namespace varlo::video {

namespace {
constexpr std::uint8_t ReplyDone = 0x0A;
constexpr int TransferBlocks = 8;
constexpr int BlockBytes = 512;
static_assert(TransferBlocks * BlockBytes <= ModelBytes, "the page lands in the model and its spare rows");
}  // namespace

void VideoService(Console& con, const varlo::RequestFrame& rq) {
  const std::uint8_t ah = HiByte(rq.AX), al = LoByte(rq.AX);
  const std::uint8_t bh = HiByte(rq.BX), bl = LoByte(rq.BX);
  const std::uint8_t ch = HiByte(rq.CX), cl = LoByte(rq.CX);
  const std::uint8_t dh = HiByte(rq.DX), dl = LoByte(rq.DX);
  const std::uint16_t count = rq.CX;
  // Functions 02h, 06h, 07h, 09h and 0Ah only make sense on the 80 x 25
  // colour text screen.
  const bool textMode = con.VideoMode == 3;
  switch (ah) {
    case 0x00:  // set video mode; only mode 3 exactly clears the console
      con.VideoMode = al;
      if (al == 3) con.ClearScreen();
      break;
    case 0x02:  // set cursor position (page in BH not read), no range test
      if (textMode) {
        con.CurY = dh;
        con.CurX = dl;
      }
      break;
    case 0x06:  // scroll window up: the text moves towards the top
      if (textMode) con.ScrollDownWindow(cl, ch, dl, dh, al, bh);
      break;
    case 0x07:  // scroll window down: the text moves towards the bottom
      if (textMode) con.ScrollUpWindow(cl, ch, dl, dh, al, bh);
      break;
    case 0x09:  // write character and attribute, CX times, advancing the cursor
      if (textMode) {
        for (unsigned i = 0; i < count; ++i) {
          con.CurAttr = bl;
          con.Putch(al);
        }
      }
      break;
    case 0x0A:  // write character in the current attribute, CX times
      if (textMode) {
        for (unsigned i = 0; i < count; ++i) con.Putch(al);
      }
      break;
    case 0x0E:  // teletype output, in any mode
      con.TelePutch(al);
      break;
    default:  // cursor shape, reads, light pen, page, palette, pixels, 0Fh and up
      break;
  }
}

void VideoService(Console& con, varlo::Link& link) { VideoService(con, link.CurrentRequest); }

void ScreenTransferService(Console& con, varlo::Link& link) {
  auto& rq = link.CurrentRequest;
  auto& rp = link.CurrentReply;
  rp.ReplyCode = ReplyDone;
  rp.AX = rq.AX;
  rp.BX = rq.BX;
  rp.CX = rq.CX;
  rp.DX = rq.DX;
  link.SendReply();
  for (int block = 0; block < TransferBlocks; ++block) {
    link.LinkTimeout = varlo::Link::kExchangeTicks;
    std::int16_t status = varlo::kLinkNoTry;
    for (int tries = 0; tries < 3 && status != varlo::kLinkOk; ++tries)
      status = link.LinkReceive(&link.CurrentBlock, sizeof(varlo::DataBlock));
    // Copied whatever the status: after three failed tries the last block
    // received is shown, and the transfer goes on with the next one.
    std::memcpy(&con.ScreenCells[block * BlockBytes], link.CurrentBlock.Data, BlockBytes);
  }
  rp.ReplyCode = ReplyDone;
  link.SendReply();
  con.ScreenChanged = true;
}

}  // namespace varlo::video
