// Blank FAT images: floppies, and volumes of any size as mkfs.fat makes them.
#include "explorer/fat/Format.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/FatLayout.h"
#include "common/ImageOpen.h"
#include "common/PartitionLayout.h"

namespace murbeck::fat {

using namespace common::fat;

namespace {

// Extended BPB of a FAT12/16 boot sector.
constexpr int BS_DrvNum = 36;
constexpr int BS_Reserved1 = 37;
constexpr int BS_BootSig = 38;
constexpr int BS_VolID = 39;
constexpr int BS_BootCode = 62;
constexpr int BS_Signature = 510;
// FAT32's BPB: the fields beyond those of FAT12/16, which move the
// extended BPB (drive number to type string) and the boot program 28 bytes on.
constexpr int BPB_FSVer = 42;
constexpr int kFat32ExtraBpb = 28;
constexpr uint16_t kFsInfoSector = 1;
constexpr uint16_t kBackupBootSector = 6;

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
constexpr int kMessageAddressAt = 0x4B - BS_BootCode;  // the operand of mov si
static_assert(BS_BootCode + sizeof kBootCode == kMessageOffset, "the message follows the code");
constexpr char kBootMessage[] = "\r\nThis is not a system disk.\r\nPress any key to restart.\r\n";
static_assert(kMessageOffset + sizeof kBootMessage <= BS_Signature, "the message fits before the signature");

const std::vector<FloppyFormat> kFormats(std::begin(common::kFloppyFormats), std::end(common::kFloppyFormats));

constexpr uint32_t kReservedSectors = 1;
constexpr uint32_t kFatCount = 2;

uint32_t RootSectors(const FloppyFormat& f) { return (f.RootEntries * 32u + 511) / 512; }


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

const FloppyFormat* FindFloppyFormat(uint32_t kilobytes) { return common::FloppyFormatOfKilobytes(kilobytes); }

uint16_t Fat12Sectors(const FloppyFormat& f) {
  for (uint32_t fatSectors = 1;; ++fatSectors) {
    const uint32_t data = f.TotalSectors() - kReservedSectors - kFatCount * fatSectors - RootSectors(f);
    const uint32_t entries = data / f.SecPerCluster + 2;  // clusters 0 and 1 are reserved
    if ((entries * 3 + 1) / 2 <= fatSectors * 512) return static_cast<uint16_t>(fatSectors);
  }
}

VolumePlan FloppyPlan(const FloppyFormat& f) {
  VolumePlan p;
  p.ImageBytes = static_cast<uint64_t>(f.Bytes());
  p.FatType = 12;
  p.TotalSectors = f.TotalSectors();
  p.SecPerCluster = f.SecPerCluster;
  p.ReservedSectors = kReservedSectors;
  p.RootEntries = f.RootEntries;
  p.FatSectors = Fat12Sectors(f);
  p.Clusters = (p.TotalSectors - kReservedSectors - kFatCount * p.FatSectors - RootSectors(f)) / f.SecPerCluster;
  p.Media = f.Media;
  p.DriveNumber = 0x00;  // the first floppy drive
  p.SectorsPerTrack = f.SectorsPerTrack;
  p.Heads = f.Heads;
  return p;
}

namespace {

uint32_t CeilDiv(uint64_t a, uint64_t b) { return static_cast<uint32_t>((a + b - 1) / b); }

// mkfs.fat's geometry for a disk that reports none: below 256 MiB the heads
// and sectors SD cards are formatted with, above it the LBA-assist translation.
void DiskGeometry(uint64_t sectors, uint16_t& heads, uint16_t& sectorsPerTrack) {
  if (sectors <= 524288) {
    heads = sectors <= 32768 ? 2 : sectors <= 65536 ? 4 : sectors <= 262144 ? 8 : 16;
    sectorsPerTrack = sectors <= 4096 ? 16 : 32;
  } else {
    heads = 255;
    for (const uint16_t h : {16, 32, 64, 128}) {
      if (sectors <= uint64_t{h} * 63 * 1024) {
        heads = h;
        break;
      }
    }
    sectorsPerTrack = 63;
  }
}

// The largest cluster counts of FAT12 and FAT16, and the smallest of FAT16
// and FAT32, that mkfs.fat keeps to (a little inside Microsoft's limits of
// 4085 and 65525, so that no system takes the volume for another type).
constexpr uint32_t kMaxClusters12 = 4084;
constexpr uint32_t kMinClusters16 = 4087;
constexpr uint32_t kMaxClusters16 = 65524;
constexpr uint32_t kMinClusters32 = 65525;
constexpr uint32_t kMaxClusters32 = 268435446;

// The partition type mkfs.fat gives the volume's partition.
uint8_t PartitionTypeOf(const VolumePlan& p) {
  const uint64_t chsLimit = uint64_t{p.SectorsPerTrack} * p.Heads * 1024;
  if (p.FatType == 32) return 0x0C;                                 // FAT32 (LBA)
  if (p.Heads > 254 || p.SectorsPerTrack > 63) return 0x0E;         // beyond what CHS can say
  if (p.FatType == 12 && p.TotalSectors < 65536) return 0x01;       // FAT12
  if (p.FatType == 16 && p.TotalSectors < 65536) return 0x04;       // FAT16 below 32 MiB
  if (p.TotalSectors < chsLimit) return 0x06;                       // FAT16 (CHS)
  return 0x0E;                                                      // FAT16 (LBA)
}

}  // namespace

PlanStatus PlanVolume(const VolumeRequest& request, VolumePlan& plan) {
  // An EFI system partition (and any GPT partition) holds FAT32 where it fits.
  if (request.Gpt && request.FatType == 0) {
    VolumeRequest fat32 = request;
    fat32.FatType = 32;
    if (PlanVolume(fat32, plan) == PlanStatus::Ok) return PlanStatus::Ok;
  }
  const bool partitioned = request.Partitioned || request.Gpt;
  VolumePlan p;
  p.ImageBytes = request.ImageBytes;
  const uint64_t imageSectors = request.ImageBytes / 512;
  if (imageSectors > 0xFFFFFFFFull) return PlanStatus::TooLarge;
  uint64_t volumeSectors = imageSectors;
  if (partitioned) {
    // The partition ends at the image's end, or in a GPT disk before the
    // backup entry array and header.
    const uint64_t end = request.Gpt ? common::GptLastUsableLba(imageSectors, 512) + 1 : imageSectors;
    if (end <= kPartitionStart) return PlanStatus::TooSmall;
    p.PartitionStart = kPartitionStart;
    p.PartitionSectors = static_cast<uint32_t>(end - kPartitionStart);
    volumeSectors = p.PartitionSectors;
  }
  DiskGeometry(volumeSectors, p.Heads, p.SectorsPerTrack);
  p.Media = 0xF8;
  p.DriveNumber = 0x80;

  unsigned type = request.FatType;
  if (type == 0 && volumeSectors * 512 >= 512ull * 1024 * 1024) type = 32;
  uint32_t clusterSize = 4;  // the first try for FAT12 and FAT16
  if (type == 32)
    clusterSize = volumeSectors > 32ull * 1024 * 1024 * 2 ? 64
                  : volumeSectors > 16ull * 1024 * 1024 * 2 ? 32
                  : volumeSectors > 8ull * 1024 * 1024 * 2  ? 16
                  : volumeSectors > 260ull * 1024 * 2       ? 8
                                                            : 1;
  uint32_t reserved = type == 32 ? 32 : 1;
  const uint32_t rootSectors = type == 32 ? 0 : 32;  // 512 entries

  // Whole tracks only; volumes of up to 4 MiB are not aligned to clusters.
  const uint32_t total = static_cast<uint32_t>(volumeSectors / p.SectorsPerTrack * p.SectorsPerTrack);
  const bool align = total > 8192;
  const auto alignTo = [align](uint32_t sectors, uint32_t cluster) {
    return align ? (sectors + cluster - 1) / cluster * cluster : sectors;
  };
  if (total < 64) return PlanStatus::TooSmall;

  // The cluster size grows from its first try until the volume's clusters
  // fit the FAT type (mkfs.fat's search, in 64-bit arithmetic).
  uint32_t clusters = 0, fatSectors = 0;
  bool fitsAny = false;
  bool tooMany = false;  // the type asked for had more clusters than it can hold at the last try
  for (; clusterSize <= 128; clusterSize <<= 1) {
    const uint64_t reservedAligned = alignTo(reserved, clusterSize);
    if (reservedAligned + alignTo(rootSectors, clusterSize) >= total) break;
    const uint64_t fatData32 = total - reservedAligned;
    const uint64_t fatData1216 = fatData32 - alignTo(rootSectors, clusterSize);
    uint32_t c12 = 0, c16 = 0, c32 = 0, f12 = 0, f16 = 0, f32 = 0;
    {
      uint64_t c = 2 * (fatData1216 * 512 + 2 * 3) / (2 * uint64_t{clusterSize} * 512 + 2 * 3);
      f12 = alignTo(CeilDiv(((c + 2) * 3 + 1) >> 1, 512), clusterSize);
      c = fatData1216 > 2ull * f12 ? (fatData1216 - 2ull * f12) / clusterSize : 0;
      const uint64_t max = std::min<uint64_t>(uint64_t{f12} * 2 * 512 / 3, kMaxClusters12);
      if (type == 12) tooMany = c > max;
      c12 = c > max ? 0 : static_cast<uint32_t>(c);
    }
    {
      uint64_t c = (fatData1216 * 512 + 2 * 4) / (uint64_t{clusterSize} * 512 + 2 * 2);
      f16 = alignTo(CeilDiv((c + 2) * 2, 512), clusterSize);
      c = fatData1216 > 2ull * f16 ? (fatData1216 - 2ull * f16) / clusterSize : 0;
      const uint64_t max = std::min<uint64_t>(uint64_t{f16} * 512 / 2, kMaxClusters16);
      if (type == 16) tooMany = c > max;
      c16 = c > max || c < kMinClusters16 ? 0 : static_cast<uint32_t>(c);
    }
    {
      uint64_t c = (fatData32 * 512 + 2 * 8) / (uint64_t{clusterSize} * 512 + 2 * 4);
      f32 = alignTo(CeilDiv((c + 2) * 4, 512), clusterSize);
      c = fatData32 > 2ull * f32 ? (fatData32 - 2ull * f32) / clusterSize : 0;
      const uint64_t max = std::min<uint64_t>(uint64_t{f32} * 512 / 4, kMaxClusters32);
      if (type == 32) tooMany = c > max;
      c32 = c > max || c < kMinClusters32 ? 0 : static_cast<uint32_t>(c);
    }
    fitsAny = fitsAny || c12 || c16 || c32;
    const bool found = (c12 && (type == 0 || type == 12)) || (c16 && (type == 0 || type == 16)) || (c32 && type == 32);
    if (!found) continue;
    if (type == 0) type = c16 > c12 ? 16 : 12;
    clusters = type == 12 ? c12 : type == 16 ? c16 : c32;
    fatSectors = type == 12 ? f12 : type == 16 ? f16 : f32;
    break;
  }
  if (clusters == 0) {
    if (request.FatType == 0 || !fitsAny) return PlanStatus::TooSmall;
    // A type asked for that holds too many clusters even at the largest
    // cluster size, or too few.
    return tooMany ? PlanStatus::TooLargeForType : PlanStatus::TooSmallForType;
  }

  p.FatType = type;
  p.TotalSectors = total;
  p.SecPerCluster = static_cast<uint8_t>(clusterSize);
  p.ReservedSectors = static_cast<uint16_t>(alignTo(reserved, clusterSize));
  p.RootEntries = static_cast<uint16_t>(type == 32 ? 0 : alignTo(rootSectors, clusterSize) * 16);
  p.FatSectors = fatSectors;
  p.Clusters = clusters;
  // mkfs.fat's own limit: the data area begins at least 32 KiB before the end.
  const uint64_t dataStart = p.ReservedSectors + 2ull * fatSectors + p.RootEntries / 16;
  if ((volumeSectors * 512) / 1024 < (dataStart + 1) / 2 + 32) return PlanStatus::TooSmall;
  if (partitioned) p.PartitionType = PartitionTypeOf(p);
  p.Gpt = request.Gpt;
  p.EfiSystem = request.Gpt && request.EfiSystem;
  plan = p;
  return PlanStatus::Ok;
}

std::string PlanStatusText(PlanStatus status, const VolumeRequest& request) {
  const std::string type = "FAT" + std::to_string(request.FatType);
  switch (status) {
    case PlanStatus::Ok:
      return {};
    case PlanStatus::TooSmall:
      if (request.Gpt) return "too small for a GPT disk with a partition (from 1 MiB on) that holds a FAT volume";
      return request.Partitioned ? "too small for a partition (from 1 MiB on) that holds a FAT volume"
                                 : "too small for a FAT volume";
    case PlanStatus::TooLarge:
      return "larger than the 2 TiB that 32-bit sector numbers reach";
    case PlanStatus::TooSmallForType:
      return "too small for " + type + ": a " + type + " volume holds at least " +
             std::to_string(request.FatType == 32 ? kMinClusters32 : kMinClusters16) + " clusters";
    case PlanStatus::TooLargeForType:
      return "too large for " + type + ": a " + type + " volume holds at most " +
             std::to_string(request.FatType == 12 ? kMaxClusters12 : request.FatType == 16 ? kMaxClusters16 : kMaxClusters32) +
             " clusters of up to 64 KiB";
  }
  return {};
}

bool ParseImageSize(std::string_view text, uint64_t& bytes, bool& bareKilobytes) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits > 13 || text.size() > digits + 1) return false;
  uint64_t number = 0;
  for (size_t i = 0; i < digits; ++i) number = number * 10 + static_cast<uint64_t>(text[i] - '0');
  bareKilobytes = digits == text.size();
  uint64_t unit = 1024;
  if (!bareKilobytes) {
    switch (text[digits]) {
      case 'K': case 'k': unit = 1024; break;
      case 'M': case 'm': unit = 1024 * 1024; break;
      case 'G': case 'g': unit = 1024 * 1024 * 1024; break;
      default: return false;
    }
  }
  if (number == 0 || number > (uint64_t{1} << 52) / unit) return false;
  bytes = number * unit;
  return true;
}

std::array<uint8_t, 512> BootSector(const VolumePlan& p, uint32_t serial) {
  std::array<uint8_t, 512> s{};
  uint8_t* b = s.data();
  const bool fat32 = p.FatType == 32;
  // FAT32's extended BPB lies 28 bytes further on, and the boot program with it.
  const int ext = fat32 ? kFat32ExtraBpb : 0;
  const int code = BS_BootCode + ext;
  b[0] = 0xEB;  // jmp short to the boot program, then nop
  b[1] = static_cast<uint8_t>(code - 2);
  b[2] = 0x90;
  std::memcpy(b + BS_OEMName, "MURBECK ", 8);
  Put16(b + BPB_BytsPerSec, 512);
  b[BPB_SecPerClus] = p.SecPerCluster;
  Put16(b + BPB_RsvdSecCnt, p.ReservedSectors);
  b[BPB_NumFATs] = kFatCount;
  Put16(b + BPB_RootEntCnt, p.RootEntries);
  Put16(b + BPB_TotSec16, p.TotalSectors < 65536 ? p.TotalSectors : 0);
  b[BPB_Media] = p.Media;
  Put16(b + BPB_FATSz16, fat32 ? 0 : p.FatSectors);
  Put16(b + BPB_SecPerTrk, p.SectorsPerTrack);
  Put16(b + BPB_NumHeads, p.Heads);
  Put32(b + BPB_HiddSec, p.PartitionStart);
  Put32(b + BPB_TotSec32, p.TotalSectors < 65536 ? 0 : p.TotalSectors);
  if (fat32) {
    Put32(b + BPB_FATSz32, p.FatSectors);
    Put16(b + BPB_ExtFlags, 0);  // every FAT mirrored
    Put16(b + BPB_FSVer, 0);
    Put32(b + BPB_RootClus, 2);
    Put16(b + BPB_FSInfo, kFsInfoSector);
    Put16(b + BPB_BkBootSec, kBackupBootSector);
  }
  b[BS_DrvNum + ext] = p.DriveNumber;
  b[BS_Reserved1 + ext] = 0;
  b[BS_BootSig + ext] = 0x29;  // serial, label and type follow
  Put32(b + BS_VolID + ext, serial);
  std::memcpy(b + BS_VolLab16 + ext, "NO NAME    ", 11);
  std::memcpy(b + BS_FilSysType16 + ext, p.FatType == 12 ? "FAT12   " : p.FatType == 16 ? "FAT16   " : "FAT32   ", 8);
  std::memcpy(b + code, kBootCode, sizeof kBootCode);
  const int message = code + static_cast<int>(sizeof kBootCode);
  Put16(b + code + kMessageAddressAt, 0x7C00 + message);
  std::memcpy(b + message, kBootMessage, sizeof kBootMessage);
  b[BS_Signature] = 0x55;
  b[BS_Signature + 1] = 0xAA;
  return s;
}

std::array<uint8_t, 512> FloppyBootSector(const FloppyFormat& f, uint32_t serial) {
  return BootSector(FloppyPlan(f), serial);
}

namespace {

// The master boot record: a boot program that says the disk cannot be
// started from (it is the volume's, placed the same way), the disk
// signature and one partition from kPartitionStart to the image's end.
std::vector<uint8_t> MasterBootRecord(const VolumePlan& p, uint32_t serial) {
  std::vector<uint8_t> m(512, 0);
  m[0] = 0xEB;
  m[1] = BS_BootCode - 2;
  m[2] = 0x90;
  std::memcpy(m.data() + BS_BootCode, kBootCode, sizeof kBootCode);
  std::memcpy(m.data() + kMessageOffset, kBootMessage, sizeof kBootMessage);
  Put32(m.data() + common::part::MBR_DiskSignature, serial);
  uint8_t* entry = m.data() + common::part::MBR_PartTable;
  entry[0] = 0x00;  // not marked active: the program above starts nothing
  common::part::PutChs(entry + common::part::MBR_EntryChs, p.PartitionStart, p.Heads, p.SectorsPerTrack);
  entry[4] = p.PartitionType;
  common::part::PutChs(entry + 5, uint64_t{p.PartitionStart} + p.PartitionSectors - 1, p.Heads, p.SectorsPerTrack);
  Put32(entry + 8, p.PartitionStart);
  Put32(entry + 12, p.PartitionSectors);
  m[BS_Signature] = 0x55;
  m[BS_Signature + 1] = 0xAA;
  return m;
}

// The GUID partition table around the volume: one partition, an EFI system
// partition or a basic data one, named as gdisk names a new partition of
// the type.
common::GptDiskSpec GptOf(const VolumePlan& p) {
  common::GptDiskSpec disk;
  disk.DiskSectors = p.ImageBytes / 512;
  disk.DiskGuid = p.DiskGuid;
  common::GptPartitionSpec part;
  part.Type = *common::GuidFromText(p.EfiSystem ? common::kGptTypeEfiSystem : common::kGptTypeBasicData);
  part.Unique = p.PartitionGuid;
  part.FirstLba = p.PartitionStart;
  part.LastLba = uint64_t{p.PartitionStart} + p.PartitionSectors - 1;
  part.Name = p.EfiSystem ? "EFI system partition" : "Microsoft basic data";
  disk.Partitions.push_back(part);
  return disk;
}

}  // namespace

std::vector<std::pair<uint64_t, std::vector<uint8_t>>> ImagePieces(const VolumePlan& p, uint32_t serial) {
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> pieces;
  const uint64_t volume = uint64_t{p.PartitionStart} * 512;
  if (p.Gpt) {
    for (auto& piece : common::GptPieces(GptOf(p))) pieces.push_back(std::move(piece));
  } else if (p.PartitionStart != 0) {
    pieces.emplace_back(0, MasterBootRecord(p, serial));
  }
  const std::array<uint8_t, 512> boot = BootSector(p, serial);
  pieces.emplace_back(volume, std::vector<uint8_t>(boot.begin(), boot.end()));
  if (p.FatType == 32) {
    // FSInfo: every cluster but the root directory's is free, and the search
    // for a free one starts at cluster 2. Its copy follows the backup boot sector.
    std::vector<uint8_t> info(512, 0);
    Put32(info.data() + FSI_LeadSig, FSI_LeadSigValue);
    Put32(info.data() + FSI_StrucSig, FSI_StrucSigValue);
    Put32(info.data() + FSI_Free_Count, p.Clusters - 1);
    Put32(info.data() + FSI_Nxt_Free, 2);
    Put32(info.data() + FSI_TrailSig, FSI_TrailSigValue);
    pieces.emplace_back(volume + kFsInfoSector * 512, info);
    pieces.emplace_back(volume + kBackupBootSector * 512, std::vector<uint8_t>(boot.begin(), boot.end()));
    pieces.emplace_back(volume + (kBackupBootSector + kFsInfoSector) * 512, info);
  }
  // Entry 0 holds the media byte, entry 1 the end-of-chain mark; on FAT32
  // entry 2 ends the root directory's one-cluster chain.
  std::vector<uint8_t> fat;
  switch (p.FatType) {
    case 12: fat = {p.Media, 0xFF, 0xFF}; break;
    case 16: fat = {p.Media, 0xFF, 0xFF, 0xFF}; break;
    default: fat = {p.Media, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F, 0xF8, 0xFF, 0xFF, 0x0F}; break;
  }
  for (uint32_t copy = 0; copy < kFatCount; ++copy)
    pieces.emplace_back(volume + (uint64_t{p.ReservedSectors} + uint64_t{copy} * p.FatSectors) * 512, fat);
  return pieces;
}

std::vector<uint8_t> BlankFloppyImage(const FloppyFormat& f, uint32_t serial) {
  std::vector<uint8_t> image(static_cast<size_t>(f.TotalSectors()) * 512, 0);
  for (const auto& [offset, bytes] : ImagePieces(FloppyPlan(f), serial))
    std::memcpy(image.data() + offset, bytes.data(), bytes.size());
  return image;
}

void GiveGptGuids(VolumePlan& plan) {
  // What each GUID is for, the disk's size and the partition's type tell
  // the derived ones apart.
  const uint64_t disk = plan.ImageBytes << 3 | (plan.EfiSystem ? 4 : 0);
  plan.DiskGuid = NewGuid(disk | 1);
  plan.PartitionGuid = NewGuid(disk | 2);
}

FormatResult FormatImage(const std::string& path, const FloppyFormat& format, bool overwrite, uint32_t serial) {
  return FormatImage(path, FloppyPlan(format), overwrite, serial);
}

namespace {

// Images up to this size are written whole; larger ones get only the
// sectors that are not zero, the rest left to the file's holes.
constexpr uint64_t kWrittenWhole = 32ull * 1024 * 1024;

bool PwriteAll(int fd, const uint8_t* data, size_t size, uint64_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool WriteImage(int fd, const VolumePlan& plan, uint32_t serial) {
  const auto pieces = ImagePieces(plan, serial);
  if (plan.ImageBytes <= kWrittenWhole) {
    std::vector<uint8_t> image(static_cast<size_t>(plan.ImageBytes), 0);
    for (const auto& [offset, bytes] : pieces) std::memcpy(image.data() + offset, bytes.data(), bytes.size());
    return PwriteAll(fd, image.data(), image.size(), 0);
  }
  if (::ftruncate(fd, static_cast<off_t>(plan.ImageBytes)) != 0) return false;
  for (const auto& [offset, bytes] : pieces)
    if (!PwriteAll(fd, bytes.data(), bytes.size(), offset)) return false;
  return true;
}

}  // namespace

FormatResult FormatImage(const std::string& path, const VolumePlan& plan, bool overwrite, uint32_t serial) {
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
  int err = 0;
  if (!WriteImage(fd, plan, serial) || ::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) err = errno;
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
      return common::kImageInUse;
    case FormatError::System:
      return std::strerror(result.Errno);
  }
  return {};
}

}  // namespace murbeck::fat
