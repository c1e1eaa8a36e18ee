/*
 * Answers the board's int 13h disk calls from a host image file. OpenImage opens and identifies
 * the image and sets the geometry, AllocTrackBuffer sizes the track buffer from that geometry, and
 * Serving requires both before any exchange. Serve sends each request one of two ways. A read runs
 * through DiskCall into the track buffer, and BlockToSend then hands its sectors out. A write
 * saves its request, BlockReceived fills the track buffer block by block, and Finish writes it
 * through DiskCall or answers a data error. Every message to the user passes through Say.
 */
#include "remote/disk/FloppyServer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/FatLayout.h"
#include "common/ImageOpen.h"
#include "common/ServableImage.h"

namespace varlo::disk {

namespace {

using common::fat::BPB_BytsPerSec;
using common::fat::BPB_NumHeads;
using common::fat::BPB_SecPerTrk;
using common::fat::BPB_TotSec16;
using common::fat::BPB_TotSec32;

constexpr uint8_t kDriveCount = 1;  // DL of function 08h: this one drive

// Little-endian 16-bit field at a byte offset in the boot sector.
uint16_t Field16(const uint8_t* sector, int offset) { return common::fat::Le16(sector + offset); }

// Why writing is refused, in the words the window and the messages use.
const char* ReadOnlyWords(common::ReadOnlyReason why) {
  switch (why) {
    case common::ReadOnlyReason::Locked: return "locked by another program";
    case common::ReadOnlyReason::FileMode: return "no write permission";
    case common::ReadOnlyReason::ReadOnlyMount: return "read-only file system";
    case common::ReadOnlyReason::None: break;
  }
  // Reached for None or any value outside the enum: no words.
  return "";
}

// The image's size from fstat, or -1 when fstat fails.
int64_t ImageSize(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

}  // namespace

FloppyServer::FloppyServer(MessageSink say) : say_(std::move(say)) {}

// Longer messages are cut to the 512-byte buffer by vsnprintf; without a sink nothing is said.
void FloppyServer::Say(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (say_) say_(text);
}

FloppyServer::~FloppyServer() {
  CloseImage();
  FreeTrackBuffer();
}

// The previous image is closed and the per-image state reset first; the geometry fields are not
// reset. On failure ImageFile stays -1, so Serving is false.
void FloppyServer::OpenImage(const char* name) {
  CloseImage();
  ImageName = name ? name : "";
  GeometryServable = true;
  OpenError.clear();
  const common::OpenedImage image = common::OpenDiskImage(ImageName, common::ImageAccess::ReadWriteOrReadOnly);
  if (!image.Ok()) {
    OpenError = std::strerror(image.Errno);
    Say("Can not open image file %s", ImageName.c_str());
    return;
  }
  ImageFile = image.Fd;
  ImageReadOnly = image.ReadOnly;
  if (ImageReadOnly) {
    ReadOnlyWhy = ReadOnlyWords(image.Why);
    Say("%s - served read-only: %s", ImageName.c_str(), ReadOnlyWhy.c_str());
  }
  // An unidentified image stays open. If its size matches no standard format, the geometry in
  // force before is kept.
  if (!IdentifyImage()) {
    Say("Can't Identify image");
    // A bare image of a standard size is served as that format.
    if (const common::FloppyFormat* f = common::FloppyFormatOfBytes(ImageSize(ImageFile))) {
      SectorSize = kSectorBytes;
      HeadCount = f->Heads;
      TrackSectors = f->SectorsPerTrack;
    }
    return;
  }
  // Identified with a servable geometry: nothing more to say. Otherwise the message names which
  // field is refused.
  if (GeometryServable) return;
  const unsigned bytes = Field16(BootSector, BPB_BytsPerSec);
  if (bytes != kSectorBytes) {
    Say("Can't support sector size not equal 512");
  } else {
    Say("Can't serve %u sectors per track with %u heads",
                           unsigned{Field16(BootSector, BPB_SecPerTrk)}, unsigned{Field16(BootSector, BPB_NumHeads)});
  }
}

// The boot sector is zeroed before reading, so a short read leaves zeros past its end and a failed
// read leaves all zeros.
bool FloppyServer::IdentifyImage() {
  if (ImageFile < 0) return false;
  std::memset(BootSector, 0, sizeof BootSector);
  ssize_t got;
  do {
    got = pread(ImageFile, BootSector, sizeof BootSector, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) std::memset(BootSector, 0, sizeof BootSector);

  // FAT12, FAT16 or FAT32 by the boot sector's type string.
  if (common::fat::FatTypeOfBootSector(BootSector) <= 0) return false;

  const uint16_t bytes = Field16(BootSector, BPB_BytsPerSec);
  const uint16_t sectors = Field16(BootSector, BPB_SecPerTrk);
  const uint16_t heads = Field16(BootSector, BPB_NumHeads);
  // One line, so that the message list's visible line says what matters.
  // A large volume gives its size in BPB_TotSec32 and 0 in BPB_TotSec16.
  uint32_t total = Field16(BootSector, BPB_TotSec16);
  // For example, a 1.44 MB volume has 2880 in BPB_TotSec16 and needs no fallback.
  if (total == 0) total = common::fat::Le32(BootSector + BPB_TotSec32);
  Say("Geometry: %u sectors of %u bytes, %u per track, %u heads", unsigned{total}, unsigned{bytes},
      unsigned{sectors}, unsigned{heads});

  // A damaged boot sector must not size the track buffer or the offsets:
  // its geometry is taken only when every transfer fits it.
  GeometryServable = common::ServableGeometry(bytes, sectors, heads);
  // An unservable geometry leaves the previous one in force, yet true is still returned so
  // OpenImage can report the reason.
  if (GeometryServable) {
    SectorSize = bytes;
    HeadCount = heads;
    TrackSectors = sectors;
  }
  return true;
}

// With 18 sectors of 512 bytes the buffer is 9216 zeroed bytes. A size of 0 or less, one above
// INT32_MAX, or a failed allocation leaves no buffer and TrackBufferBytes at 0, so Serving is
// false.
void FloppyServer::AllocTrackBuffer() {
  FreeTrackBuffer();
  // Never smaller than a track of 512-byte sectors, whatever SectorSize says.
  const int64_t bytes = int64_t{TrackSectors} * (SectorSize > kSectorBytes ? SectorSize : kSectorBytes);
  if (bytes > 0 && bytes <= INT32_MAX) TrackBuffer.reset(new (std::nothrow) uint8_t[static_cast<size_t>(bytes)]());
  if (!TrackBuffer) {
    Say("internal error: not enough memory!");
    return;
  }
  TrackBufferBytes = static_cast<int32_t>(bytes);
}

// The geometry and the track buffer are left as they are.
void FloppyServer::CloseImage() {
  if (ImageFile >= 0) ::close(ImageFile);  // closing gives up the lock
  ImageFile = -1;
  ImageReadOnly = false;
  ReadOnlyWhy.clear();
}

void FloppyServer::FreeTrackBuffer() {
  TrackBuffer.reset();
  TrackBufferBytes = 0;
}

// Only 512-byte sectors are served, and the buffer must hold a whole track of them.
bool FloppyServer::Serving() const {
  return ImageFile >= 0 && GeometryServable && SectorSize == kSectorBytes && TrackBuffer &&
         TrackBufferBytes >= TrackSectors * kSectorBytes;
}

// Computed in 64 bits, then truncated to 32. Example with 18 sectors and 2 heads: cylinder 1, head
// 0, sector 1 gives (36 + 0 + 0) * 512 = 18432.
int32_t FloppyServer::ChsToOffset(int32_t cylinder, int32_t head, int32_t sector) const {
  const int64_t v = (int64_t{cylinder} * TrackSectors * HeadCount + int64_t{head} * TrackSectors + sector - 1) *
                    int64_t{SectorSize};
  return static_cast<int32_t>(static_cast<uint32_t>(v));
}

// The status goes to AH, AL keeps what the reply already holds, and carry is set exactly when the
// status is not OK.
void FloppyServer::Reply(varlo::ReplyFrame& rp, uint8_t status) {
  rp.AX = MakeWord(status, LoByte(rp.AX));
  if (status == kStatusOk) {
    rp.Flags &= static_cast<uint16_t>(~kFlagCarry);
  } else {
    rp.Flags |= kFlagCarry;
  }
}

// Sectors are 1-based. The offset is read as unsigned so a wrapped value is never negative, and
// only the image's end bounds the transfer. Example with a 1474560-byte image: cylinder 79, head
// 1, sector 18, count 1 gives offset 2879 * 512 = 1474048, and 1474048 + 512 equals the size, so
// the transfer is accepted.
uint8_t FloppyServer::CheckTransfer(uint8_t cylinder, uint8_t head, uint8_t sector, uint8_t count,
                                    int64_t& offset) const {
  if (sector == 0 || sector > TrackSectors || head >= HeadCount) return kStatusSectorNotFound;
  offset = static_cast<int64_t>(static_cast<uint32_t>(ChsToOffset(cylinder, head, sector)));
  const int64_t size = ImageSize(ImageFile);
  if (size < 0) return kStatusControllerFailure;
  if (offset + int64_t{count} * kSectorBytes > size) return kStatusSectorNotFound;
  return kStatusOk;
}

// A single pread, retried on EINTR. A short read counts as failure, and the counter grows only
// when every byte arrived.
uint8_t FloppyServer::ReadSectors(uint8_t* buffer, int64_t offset, int32_t count) {
  const size_t bytes = static_cast<size_t>(count) * kSectorBytes;
  ssize_t got;
  do {
    got = pread(ImageFile, buffer, bytes, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(bytes)) {
    sectorsRead_.fetch_add(static_cast<uint64_t>(count), std::memory_order_relaxed);
    return kStatusOk;
  }
  if (got < 0) {
    Say("Image read error: %s", std::strerror(errno));
  } else {
    Say("Image read error: %zd of %zu bytes", got, bytes);
  }
  return kStatusControllerFailure;
}

// errno is saved before Say, which may change it. Permission and read-only-filesystem errors reach
// the board as write-protected.
uint8_t FloppyServer::WriteSectors(const uint8_t* buffer, int64_t offset, int32_t count) {
  const size_t bytes = static_cast<size_t>(count) * kSectorBytes;
  ssize_t put;
  do {
    put = pwrite(ImageFile, buffer, bytes, static_cast<off_t>(offset));
  } while (put < 0 && errno == EINTR);
  if (put == static_cast<ssize_t>(bytes)) {
    sectorsWritten_.fetch_add(static_cast<uint64_t>(count), std::memory_order_relaxed);
    return kStatusOk;
  }
  const int err = errno;
  if (put < 0) {
    Say("Image write error: %s", std::strerror(err));
  } else {
    Say("Image write error: %zd of %zu bytes", put, bytes);
  }
  if (put < 0 && (err == EROFS || err == EACCES || err == EPERM)) return kStatusWriteProtected;
  return kStatusControllerFailure;
}

// A 1474560-byte image with 18 sectors and 2 heads gives 1474560 / 18432 = 80 cylinders, last 79.
// CX is then 0x4F12: CH holds the low 8 bits of the last cylinder, CL bits 6-7 its bits 8-9, and
// CL bits 0-5 the sectors per track. DH is the highest head index. A failed fstat gives one
// cylinder.
void FloppyServer::DriveParameters(varlo::ReplyFrame& rp) {
  const int64_t size = ImageSize(ImageFile);
  const common::FloppyFormat* format = common::FloppyFormatOfBytes(size);
  int64_t cylinders = size / (int64_t{TrackSectors} * HeadCount * kSectorBytes);
  if (cylinders < 1) cylinders = 1;
  if (cylinders > 1024) cylinders = 1024;  // what CH and two bits of CL can say
  const auto last = static_cast<uint16_t>(cylinders - 1);
  rp.AX = 0x0000;
  rp.BX = format ? format->DriveType : 4;
  rp.CX = static_cast<uint16_t>(((last & 0xFF) << 8) | ((last >> 2) & 0xC0) | (TrackSectors & 0x3F));
  rp.DX = static_cast<uint16_t>(((HeadCount - 1) << 8) | kDriveCount);
  rp.Flags &= static_cast<uint16_t>(~kFlagCarry);
}

// The registers are echoed first so that fields this function does not set return as sent.
void FloppyServer::DiskCall(const varlo::RequestFrame& rq, varlo::ReplyFrame& rp, uint8_t* buffer) {
  varlo::EchoRegisters(rq, rp);
  const uint8_t function = HiByte(rq.AX);
  switch (function) {
    case 0x02:    // read sectors
    case 0x03: {  // write sectors
      const uint8_t count = LoByte(rq.AX);
      // At most one track, which is what the buffer holds. No buffer or no servable image is
      // answered as a bad command.
      if (!buffer || !Serving() || count > TrackSectors) {
        Reply(rp, kStatusBadCommand);
        return;
      }
      // A zero count succeeds before the read-only check, so even a zero-count write to a
      // read-only image succeeds.
      if (count == 0) {
        Reply(rp, kStatusOk);
        return;
      }
      if (function == 0x03 && ImageReadOnly) {
        Reply(rp, kStatusWriteProtected);
        return;
      }
      int64_t offset = 0;
      // CH alone gives the cylinder, DH the head, and all of CL the sector number.
      uint8_t status = CheckTransfer(HiByte(rq.CX), HiByte(rq.DX), LoByte(rq.CX), count, offset);
      if (status == kStatusOk)
        status = function == 0x02 ? ReadSectors(buffer, offset, count) : WriteSectors(buffer, offset, count);
      Reply(rp, status);
      return;
    }
    case 0x08:  // drive parameters of the image served
      DriveParameters(rp);
      return;
    case 0x15:  // drive type: a diskette drive without change detection
      rp.AX = MakeWord(0x01, LoByte(rq.AX));
      rp.Flags &= static_cast<uint16_t>(~kFlagCarry);
      return;
    case 0x00:  // reset
    case 0x01:  // status of the last operation
    case 0x16:  // media change
      Reply(rp, kStatusOk);
      return;
    default:
      Reply(rp, kStatusBadCommand);
      return;
  }
}

// When nothing is served, the reply is that of an absent drive and no blocks follow.
varlo::Answer FloppyServer::Serve(const varlo::RequestFrame& rq, varlo::ReplyFrame& rp) {
  const uint8_t function = HiByte(rq.AX);
  const uint8_t count = LoByte(rq.AX);
  const varlo::Answer reply{.Reply = true};

  if (!Serving()) {
    // No image (or none that can be served): the answer of an absent drive.
    rp.AX = MakeWord(kStatusBadCommand, LoByte(rp.AX));
    rp.Flags |= kFlagCarry;
    return reply;
  }

  if (function == 0x02) {
    if (count > TrackSectors) {
      Say("Internal Error: Target application tries to read more than NUMSECTOR blocks.");
      varlo::EchoRegisters(rq, rp);
      Reply(rp, kStatusBadCommand);
      return reply;
    }
    // The read lands in the track buffer, and SendBlocks then sends count sectors only if AH
    // reports success.
    DiskCall(rq, rp, TrackBuffer.get());
    // The sectors follow a successful read, whatever the board made of the reply.
    return varlo::Answer{.Reply = true, .SendBlocks = HiByte(rp.AX) == kStatusOk ? count : 0};
  }

  if (function == 0x03) {
    if (count > TrackSectors) {
      // The board sends its blocks without reading the opening reply:
      // nothing is answered and nothing is written.
      Say("Internal Error: Target application tries to write more than NUMSECTOR blocks.");
      return {};
    }
    // A write's opening reply is fixed as done. The request is kept in write_ for Finish, and the
    // intact flag is reset for the new blocks.
    rp.ReplyCode = varlo::kReplyDone;
    varlo::EchoRegisters(rq, rp);
    write_ = rq;
    writeIntact_ = true;
    return varlo::Answer{.Reply = true, .ReceiveBlocks = count, .CheckBlockLength = true, .ClosingReply = true};
  }

  DiskCall(rq, rp, nullptr);
  return reply;
}

// Block index maps to index * 512 in the buffer. For an index below the count Serve gave, this
// stays inside the buffer, since Serving requires room for TrackSectors sectors.
const uint8_t* FloppyServer::BlockToSend(int index) {
  if (!Serving()) return nullptr;
  return TrackBuffer.get() + index * kSectorBytes;
}

bool FloppyServer::BlockReceived(int index, const uint8_t* data, bool intact) {
  if (!Serving()) return false;
  // A damaged block still returns true, so the exchange runs on to Finish, which then reports the
  // loss.
  if (!intact) {
    writeIntact_ = false;  // the sector is lost: the track is not written at all
    return true;
  }
  std::memcpy(TrackBuffer.get() + index * kSectorBytes, data, kSectorBytes);
  return true;
}

bool FloppyServer::Finish(varlo::ReplyFrame& rp) {
  if (!Serving()) return false;
  // On a read-only image DiskCall answers write-protected even when blocks were lost. Otherwise a
  // lost block gives a data error and nothing is written. DiskCall checks Serving and the count
  // again.
  if (writeIntact_ || ImageReadOnly) {
    DiskCall(write_, rp, TrackBuffer.get());
  } else {
    varlo::EchoRegisters(write_, rp);
    Reply(rp, kStatusDataError);
  }
  rp.ReplyCode = varlo::kReplyDone;
  return true;
}

}  // namespace varlo::disk
