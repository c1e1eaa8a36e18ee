// The board's video interrupt (BIOS int 10h) and its screen transfer, served
// on the console.
//
// VideoService applies one redirected int 10h call to the console: set mode,
// set cursor, window scrolls, character writes and teletype output. It is
// one-way: the board gets the acknowledgement of its request and nothing
// else, so functions that would return values are not served.
//
// ScreenTransferService copies the board's whole text page (4096 bytes in
// eight data blocks) into the console, between two replies.
#pragma once

#include "remote/video/Console.h"
#include "remote/link/Link.h"

namespace varlo::video {

// Function number AH; registers as the board sent them. Sends nothing.
void VideoService(Console& console, const varlo::RequestFrame& request);
// The same for the request just received into link.CurrentRequest.
void VideoService(Console& console, varlo::Link& link);

// Reply, eight blocks into ScreenCells, reply. Throws LinkAbort (from the
// link) when the board stops; the blocks copied so far stay.
void ScreenTransferService(Console& console, varlo::Link& link);

}  // namespace varlo::video
