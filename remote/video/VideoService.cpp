#include "remote/video/VideoService.h"

#include <cstring>

namespace varlo::video {

namespace {
constexpr int BlockBytes = varlo::kBlockDataBytes;
static_assert(ScreenTransfer::kBlocks * BlockBytes <= ModelBytes, "the page lands in the model and its spare rows");
}  // namespace

namespace {

// The 80 x 25 text modes, whose page 0 is the console: 3 (colour) and 2 (the
// same page in shades of grey).
bool Text80x25(std::int32_t mode) { return mode == 3 || mode == 2; }

}  // namespace

void VideoService(Console& con, const varlo::RequestFrame& rq) {
  const std::uint8_t ah = HiByte(rq.AX), al = LoByte(rq.AX);
  const std::uint8_t bh = HiByte(rq.BX), bl = LoByte(rq.BX);
  const std::uint8_t ch = HiByte(rq.CX), cl = LoByte(rq.CX);
  const std::uint8_t dh = HiByte(rq.DX), dl = LoByte(rq.DX);
  const std::uint16_t count = rq.CX;
  // Functions 02h, 06h, 07h, 09h and 0Ah only make sense on the 80 x 25
  // text screen. The console is display page 0: a call that names another
  // page in BH (02h, 09h, 0Ah) changes nothing that page 0 shows.
  const bool textMode = Text80x25(con.VideoMode);
  const bool pageZero = bh == 0;
  switch (ah) {
    case 0x00: {  // set video mode
      // Bit 7 keeps the contents of video memory (EGA and later); the mode
      // is the other seven bits. Every mode set homes the cursor.
      const std::uint8_t mode = al & 0x7F;
      con.VideoMode = mode;
      if (Text80x25(mode) && (al & 0x80) == 0) con.ClearScreen();
      con.CurX = 0;
      con.CurY = 0;
      break;
    }
    case 0x02:  // set cursor position, no range test
      if (textMode && pageZero) {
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
    case 0x09:  // write character and attribute, CX copies; the cursor stays
      if (textMode && pageZero && count > 0) {
        con.CurAttr = bl;
        con.WriteCharAttr(al, bl, count);
      }
      break;
    case 0x0A:  // write character only, CX copies; attributes and cursor stay
      if (textMode && pageZero) con.WriteChar(al, count);
      break;
    case 0x0E:  // teletype output, in any mode, on the page shown
      con.TelePutch(al);
      break;
    default:  // cursor shape, reads, light pen, page, palette, pixels, 0Fh and up
      break;
  }
}

varlo::Answer VideoServer::Serve(const varlo::RequestFrame& request, varlo::ReplyFrame&) {
  VideoService(console_, request);
  return {};
}

varlo::Answer ScreenTransfer::Serve(const varlo::RequestFrame& rq, varlo::ReplyFrame& rp) {
  rp.ReplyCode = varlo::kReplyDone;
  varlo::EchoRegisters(rq, rp);
  return varlo::Answer{.Reply = true, .ReceiveBlocks = kBlocks, .ClosingReply = true};
}

// Copied whatever the checksum said: after three failed tries the last block
// received is shown, and the transfer goes on with the next one.
bool ScreenTransfer::BlockReceived(int index, const uint8_t* data, bool) {
  std::memcpy(&console_.ScreenCells[static_cast<size_t>(index) * BlockBytes], data, BlockBytes);
  return true;
}

// The other fields still hold the echo of the opening reply.
bool ScreenTransfer::Finish(varlo::ReplyFrame& rp) {
  rp.ReplyCode = varlo::kReplyDone;
  return true;
}

void ScreenTransfer::Done() { console_.ScreenChanged = true; }

}  // namespace varlo::video
