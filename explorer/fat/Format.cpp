// Blank FAT12 floppy images.
#include "Format.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "FatLayout.h"
#include "ImageOpen.h"

namespace fat {

namespace {

// Extended BPB of a FAT12/16 boot sector.
constexpr int BS_DrvNum = 36;
constexpr int BS_Reserved1 = 37;
constexpr int BS_BootSig = 38;
constexpr int BS_VolID = 39;
constexpr int BS_BootCode = 62;
constexpr int BS_Signature = 510;

// The boot program, loaded by the BIOS at 0000:7C00 and entered through the
// jump at the start of the sector. It prints its message through the video
// BIOS, waits for a key and asks the BIOS to boot again. Offsets are those
// within the sector; the message follows the code at 0x64 (0x7C64 in memory).
//
//   3E  FA           cli
//   3F  31 C0        xor  ax, ax
//   41  8E D8        mov  ds, ax
//   43  8E D0        mov  ss, ax
//   45  BC 00 7C     mov  sp, 7C00h
//   48  FB           sti
//   49  FC           cld
//   4A  BE 64 7C     mov  si, 7C64h        ; the message
//   4D  AC      next: lodsb
//   4E  84 C0        test al, al
//   50  74 09        jz   key
//   52  B4 0E        mov  ah, 0Eh          ; teletype output
//   54  BB 07 00     mov  bx, 0007h        ; page 0, light grey
//   57  CD 10        int  10h
//   59  EB F2        jmp  next
//   5B  30 E4   key: xor  ah, ah           ; wait for a key
//   5D  CD 16        int  16h
//   5F  CD 19        int  19h              ; bootstrap again
//   61  F4     halt: hlt
//   62  EB FD        jmp  halt
constexpr uint8_t kBootCode[] = {
    0xFA, 0x31, 0xC0, 0x8E, 0xD8, 0x8E, 0xD0, 0xBC, 0x00, 0x7C, 0xFB, 0xFC, 0xBE, 0x64, 0x7C,
    0xAC, 0x84, 0xC0, 0x74, 0x09, 0xB4, 0x0E, 0xBB, 0x07, 0x00, 0xCD, 0x10, 0xEB, 0xF2,
    0x30, 0xE4, 0xCD, 0x16, 0xCD, 0x19, 0xF4, 0xEB, 0xFD,
};
constexpr int kMessageOffset = 0x64;
static_assert(BS_BootCode + sizeof kBootCode == kMessageOffset, "the message follows the code");
constexpr char kBootMessage[] = "\r\nThis is not a system disk.\r\nPress any key to restart.\r\n";
static_assert(kMessageOffset + sizeof kBootMessage <= BS_Signature, "the message fits before the signature");

const std::vector<FloppyFormat> kFormats(std::begin(varlo::kFloppyFormats), std::end(varlo::kFloppyFormats));

constexpr uint32_t kReservedSectors = 1;
constexpr uint32_t kFatCount = 2;

uint32_t RootSectors(const FloppyFormat& f) { return (f.RootEntries * 32u + 511) / 512; }

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The permissions a new file gets from the process's umask.
mode_t NewFileMode() {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return 0666 & ~mask;
}

// Another program (murbeck's window, remotevarlo serving it) holds the
// existing image open for writing.
bool HeldElsewhere(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return false;
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  const bool held = rc != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// Moves the finished temporary file into place; without `overwrite` an
// existing file (even one made meanwhile) is never replaced.
int MoveIntoPlace(const std::string& from, const std::string& to, bool overwrite) {
  if (overwrite) return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without the no-replace rename: a hard link is made only
  // where no name is.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

const std::vector<FloppyFormat>& FloppyFormats() { return kFormats; }

const FloppyFormat* FindFloppyFormat(uint32_t kilobytes) { return varlo::FloppyFormatOfKilobytes(kilobytes); }

uint16_t Fat12Sectors(const FloppyFormat& f) {
  for (uint32_t fatSectors = 1;; ++fatSectors) {
    const uint32_t data = f.TotalSectors() - kReservedSectors - kFatCount * fatSectors - RootSectors(f);
    const uint32_t entries = data / f.SecPerCluster + 2;  // clusters 0 and 1 are reserved
    if ((entries * 3 + 1) / 2 <= fatSectors * 512) return static_cast<uint16_t>(fatSectors);
  }
}

std::array<uint8_t, 512> FloppyBootSector(const FloppyFormat& f, uint32_t serial) {
  std::array<uint8_t, 512> s{};
  uint8_t* b = s.data();
  b[0] = 0xEB;  // jmp short to the boot program, then nop
  b[1] = BS_BootCode - 2;
  b[2] = 0x90;
  std::memcpy(b + BS_OEMName, "MURBECK ", 8);
  Put16(b + BPB_BytsPerSec, 512);
  b[BPB_SecPerClus] = f.SecPerCluster;
  Put16(b + BPB_RsvdSecCnt, kReservedSectors);
  b[BPB_NumFATs] = kFatCount;
  Put16(b + BPB_RootEntCnt, f.RootEntries);
  Put16(b + BPB_TotSec16, f.TotalSectors());
  b[BPB_Media] = f.Media;
  Put16(b + BPB_FATSz16, Fat12Sectors(f));
  Put16(b + BPB_SecPerTrk, f.SectorsPerTrack);
  Put16(b + BPB_NumHeads, f.Heads);
  Put32(b + BPB_HiddSec, 0);
  Put32(b + BPB_TotSec32, 0);
  b[BS_DrvNum] = 0x00;  // the first floppy drive
  b[BS_Reserved1] = 0;
  b[BS_BootSig] = 0x29;  // serial, label and type follow
  Put32(b + BS_VolID, serial);
  std::memcpy(b + BS_VolLab16, "NO NAME    ", 11);
  std::memcpy(b + BS_FilSysType16, "FAT12   ", 8);
  std::memcpy(b + BS_BootCode, kBootCode, sizeof kBootCode);
  std::memcpy(b + kMessageOffset, kBootMessage, sizeof kBootMessage);
  b[BS_Signature] = 0x55;
  b[BS_Signature + 1] = 0xAA;
  return s;
}

std::vector<uint8_t> BlankFloppyImage(const FloppyFormat& f, uint32_t serial) {
  std::vector<uint8_t> image(static_cast<size_t>(f.TotalSectors()) * 512, 0);
  const std::array<uint8_t, 512> boot = FloppyBootSector(f, serial);
  std::memcpy(image.data(), boot.data(), boot.size());
  const uint32_t fatSectors = Fat12Sectors(f);
  for (uint32_t copy = 0; copy < kFatCount; ++copy) {
    // Entry 0 holds the media byte, entry 1 the end-of-chain mark.
    uint8_t* fat = image.data() + (kReservedSectors + copy * fatSectors) * 512;
    fat[0] = f.Media;
    fat[1] = 0xFF;
    fat[2] = 0xFF;
  }
  return image;
}

uint32_t VolumeSerialNow() {
  // DOS adds the date and time words: month and day + seconds and
  // hundredths, year + hours and minutes.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::tm t{};
  localtime_r(&now.tv_sec, &t);
  const uint32_t lo = static_cast<uint32_t>(((t.tm_mon + 1) << 8 | t.tm_mday) + (t.tm_sec << 8 | now.tv_nsec / 10000000));
  const uint32_t hi = static_cast<uint32_t>((t.tm_year + 1900) + (t.tm_hour << 8 | t.tm_min));
  return (hi & 0xFFFF) << 16 | (lo & 0xFFFF);
}

FormatResult FormatImageFile(const std::string& path, const FloppyFormat& format, bool overwrite, uint32_t serial) {
  FormatResult r;
  mode_t mode = NewFileMode();
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!overwrite) {
      r.Error = FormatError::Exists;
      return r;
    }
    if (S_ISDIR(st.st_mode) || (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))) {
      r.Error = FormatError::NotRegular;
      return r;
    }
    if (S_ISREG(st.st_mode)) {
      if (HeldElsewhere(path)) {
        r.Error = FormatError::InUse;
        return r;
      }
      mode = st.st_mode & 07777;
    }
  }

  std::string temp = FolderOf(path) + "/.murbeck-format-XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    r.Error = FormatError::System;
    r.Errno = errno;
    return r;
  }
  const std::vector<uint8_t> image = BlankFloppyImage(format, serial);
  int err = 0;
  if (!WriteAll(fd, image.data(), image.size()) || ::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0) err = MoveIntoPlace(temp, path, overwrite);
  if (err != 0) {
    ::unlink(temp.c_str());
    r.Error = err == EEXIST ? FormatError::Exists : FormatError::System;
    r.Errno = err;
  }
  return r;
}

std::string FormatErrorText(const FormatResult& result) {
  switch (result.Error) {
    case FormatError::None:
      return {};
    case FormatError::Exists:
      return "exists (-o replaces it)";
    case FormatError::NotRegular:
      return "not an image file";
    case FormatError::InUse:
      return varlo::kImageInUse;
    case FormatError::System:
      return std::strerror(result.Errno);
  }
  return {};
}

}  // namespace fat
