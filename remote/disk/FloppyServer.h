// The floppy image server: the board's BIOS disk calls (int 13h) answered
// from an image file on the host, so that the board boots from, reads and
// writes a floppy it does not have.
//
// One FloppyServer serves one image per connection. The connect sequence
// opens the image (OpenImage: read-write and locked, or read-only with the
// reason in a message) and allocates the track buffer; the disconnect
// sequence closes and releases both. Between them the server answers each
// request of service 0x13 as a service of the board protocol (Service.h):
// sector reads and writes move at most one track of 512-byte sectors as data
// blocks, the other functions get fixed answers.
// Every transfer is one pread or pwrite on the image, with no cache, so
// another program that reads the image afterwards sees what the board wrote.
//
// Failures reach the board as BIOS status codes in AH with the carry flag
// set; the user learns of them through the server's messages.
#pragma once

#include "common/FloppyFormats.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "remote/link/Service.h"

namespace varlo::disk {

// BIOS int 13h status codes (AH of a reply with carry set).
inline constexpr uint8_t kStatusOk = 0x00;
inline constexpr uint8_t kStatusBadCommand = 0x01;  // invalid function, or no disk to serve
inline constexpr uint8_t kStatusWriteProtected = 0x03;
inline constexpr uint8_t kStatusSectorNotFound = 0x04;
inline constexpr uint8_t kStatusDataError = 0x10;  // a data block did not arrive intact
inline constexpr uint8_t kStatusControllerFailure = 0x20;

inline constexpr int32_t kSectorBytes = 512;  // every transfer moves 512-byte sectors

// The standard floppy formats (common/FloppyFormats.h).
using common::FloppyFormat;

// RemoteVarlo's own messages to its user: one line each, without line end.
using MessageSink = std::function<void(const std::string&)>;

class FloppyServer : public varlo::Service {
 public:
  // say: where the server's messages to the user go, one line each without
  // a line end (the window's message list, standard error).
  explicit FloppyServer(MessageSink say = {});
  ~FloppyServer();
  FloppyServer(const FloppyServer&) = delete;
  FloppyServer& operator=(const FloppyServer&) = delete;

  // Connect sequence: opens, locks and identifies the image and reports in
  // messages. The image stays open when it cannot be identified.
  void OpenImage(const char* name);
  // True when the first sector holds a FAT12, FAT16 or FAT32 boot sector;
  // says its geometry in one line and takes it over when it can be served.
  bool IdentifyImage();
  // One track of the geometry in force.
  void AllocTrackBuffer();
  // Disconnect sequence; each does nothing when there is nothing to release.
  void CloseImage();
  void FreeTrackBuffer();

  // Byte offset of a sector in the image: ((c * TrackSectors * HeadCount) +
  // h * TrackSectors + s - 1) * SectorSize, in 32-bit arithmetic (wrapping).
  int32_t ChsToOffset(int32_t cylinder, int32_t head, int32_t sector) const;
  // Fills the reply's registers for the request and carries out its BIOS
  // function on the image; reads land in and writes come from buffer.
  void DiskCall(const varlo::RequestFrame& request, varlo::ReplyFrame& reply, uint8_t* buffer);

  // Service 0x13, one request at a time: a read's reply and its sectors as
  // blocks; a write's opening reply, its blocks into the track buffer, then
  // the sectors written and the closing reply; any other call, its reply.
  // Should the image or the buffer be released during an exchange, the
  // exchange is abandoned at its next block and neither is touched.
  varlo::Answer Serve(const varlo::RequestFrame& request, varlo::ReplyFrame& reply) override;
  const uint8_t* BlockToSend(int index) override;
  bool BlockReceived(int index, const uint8_t* data, bool intact) override;
  bool Finish(varlo::ReplyFrame& reply) override;

  // Sectors moved between the image and the board since this server was
  // made: read for the board (then sent as blocks) and written from its
  // blocks. Safe from any thread.
  uint64_t SectorsRead() const { return sectorsRead_.load(std::memory_order_relaxed); }
  uint64_t SectorsWritten() const { return sectorsWritten_.load(std::memory_order_relaxed); }

  bool ImageOpen() const { return ImageFile >= 0; }
  // Open, with a servable geometry and a track buffer large enough for it.
  bool Serving() const;

  int ImageFile = -1;  // the open image, -1 for none
  // The geometry in force; carried over from one connection to the next.
  int32_t SectorSize = 512;
  int32_t HeadCount = 2;
  int32_t TrackSectors = 18;
  std::unique_ptr<uint8_t[]> TrackBuffer;
  int32_t TrackBufferBytes = 0;
  uint8_t BootSector[512] = {};

  bool ImageReadOnly = false;      // opened for reading only: writes are refused
  std::string ReadOnlyWhy;         // then why, in a few words ("locked by another program")
  std::string OpenError;           // the last image that could not be opened: the system's reason
  bool GeometryServable = true;    // false for an identified boot sector whose geometry cannot be served
  std::string ImageName;

 private:
  void Reply(varlo::ReplyFrame& reply, uint8_t status);
  uint8_t CheckTransfer(uint8_t cylinder, uint8_t head, uint8_t sector, uint8_t count, int64_t& offset) const;
  uint8_t ReadSectors(uint8_t* buffer, int64_t offset, int32_t count);
  uint8_t WriteSectors(const uint8_t* buffer, int64_t offset, int32_t count);
  void DriveParameters(varlo::ReplyFrame& reply);
  void Say(const char* format, ...) __attribute__((format(printf, 2, 3)));

  MessageSink say_;
  // The write in progress: its request, and whether every block came intact.
  varlo::RequestFrame write_{};
  bool writeIntact_ = true;
  std::atomic<uint64_t> sectorsRead_{0};
  std::atomic<uint64_t> sectorsWritten_{0};
};

}  // namespace varlo::disk
