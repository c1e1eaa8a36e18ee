// New blank FAT images: FAT12 floppies in the PC's standard formats, and
// FAT12, FAT16 and FAT32 volumes of any size, laid out as mkfs.fat lays them
// out, alone in the image or in the one partition of a disk image behind a
// master boot record or a GUID partition table (the partition an EFI system
// partition or a basic data one). A volume gets its boot sector (jump, OEM
// name, BIOS parameter block, extended BPB and a small boot program that
// says the disk is not a system disk), two empty FATs, an empty root
// directory and, on FAT32, its FSInfo sector and the backup boot sector.
// The image file is written under a temporary name in its folder and
// renamed into place, so that a failed format leaves nothing half-written.
#pragma once

#include "common/FatLayout.h"
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/FloppyFormats.h"
#include "common/GptWriter.h"
#include "explorer/fat/Clock.h"

namespace murbeck::fat {

// The on-disk field names (BPB_BytsPerSec, DIR_Attr, ...) and their little-endian
// helpers read as the engine's own.
using namespace common::fat;

// The geometry of one floppy format, as DOS formats it (common/FloppyFormats.h).
using FloppyFormat = common::FloppyFormat;

// The formats, smallest first: 160, 180, 320, 360 KB (5.25"), 720 KB (3.5"),
// 1200 KB (5.25" high density), 1440 and 2880 KB (3.5").
const std::vector<FloppyFormat>& FloppyFormats();
// The format of a size in KB; nullptr when there is none.
const FloppyFormat* FindFloppyFormat(uint32_t kilobytes);

// Sectors per FAT: the fewest that hold an entry for every cluster that the
// rest of the disk leaves room for.
uint16_t Fat12Sectors(const FloppyFormat& format);

// The boot sector of a blank volume of the format, with the given serial number.
std::array<uint8_t, 512> FloppyBootSector(const FloppyFormat& format, uint32_t serial);
// The whole blank image.
std::vector<uint8_t> BlankFloppyImage(const FloppyFormat& format, uint32_t serial);

// The numbers of a blank volume and of the disk image around it: what its
// boot sector (and master boot record) carry. All sectors are 512 bytes.
struct VolumePlan {
  uint64_t ImageBytes = 0;        // size of the image file
  unsigned FatType = 12;          // 12, 16 or 32
  uint32_t PartitionStart = 0;    // sector of the boot sector, also BPB_HiddSec; 0: no partition table
  uint32_t PartitionSectors = 0;  // the partition-table entry's length
  uint8_t PartitionType = 0;      // the partition-table entry's type
  uint32_t TotalSectors = 0;      // of the volume
  uint8_t SecPerCluster = 1;
  uint16_t ReservedSectors = 1;
  uint16_t RootEntries = 0;       // 0 on FAT32
  uint32_t FatSectors = 0;        // per FAT; two FATs
  uint32_t Clusters = 0;          // data clusters
  uint8_t Media = 0xF8;
  uint8_t DriveNumber = 0x80;     // BS_DrvNum: 0x00 floppy, 0x80 fixed disk
  uint16_t SectorsPerTrack = 0;
  uint16_t Heads = 0;
  // A GUID partition table in place of the master boot record: the
  // partition's type and name, and the disk's and partition's unique GUIDs
  // (given by the caller, as the serial is).
  bool Gpt = false;
  bool EfiSystem = false;
  common::Guid DiskGuid{};
  common::Guid PartitionGuid{};
};

// What `format` is asked to make beyond the floppy formats.
struct VolumeRequest {
  uint64_t ImageBytes = 0;
  unsigned FatType = 0;      // 12, 16 or 32; 0: by the size, as mkfs.fat chooses
  bool Partitioned = false;  // a master boot record whose one partition holds the volume
  bool Gpt = false;          // with Partitioned: a GUID partition table in place of the master boot record
  bool EfiSystem = false;    // with Gpt: the partition is an EFI system partition, not basic data
};

enum class PlanStatus {
  Ok,
  TooSmall,         // no FAT volume fits
  TooLarge,         // beyond 2 TiB, where 32-bit sector numbers end
  TooSmallForType,  // too few clusters for the FAT type asked for
  TooLargeForType,  // too many clusters for it, even with the largest clusters
};

// The first sector of the one partition of a partitioned image: 2048, at
// 1 MiB, where fdisk and parted place a first partition.
constexpr uint32_t kPartitionStart = 2048;

// The layout of a floppy format.
VolumePlan FloppyPlan(const FloppyFormat& format);
// The layout of a volume of the size (and type) asked for: the cluster size
// by the volume's size, the reserved sectors, the FAT's length, the root
// directory's entries, the media byte and the geometry as mkfs.fat 4.2
// chooses them for an image file of that size. In a GPT disk the partition
// runs from 1 MiB to the last sector before the backup table, and holds
// FAT32 unless another type is asked for or FAT32 does not fit, where the
// type is chosen by size as for any other volume.
PlanStatus PlanVolume(const VolumeRequest& request, VolumePlan& plan);
// Why a request cannot be made, in words.
std::string PlanStatusText(PlanStatus status, const VolumeRequest& request);

// A size as `format` takes it: a number of KB, or a number with K, M or G
// (KiB, MiB, GiB). `bareKilobytes` tells which. False for anything else.
bool ParseImageSize(std::string_view text, uint64_t& bytes, bool& bareKilobytes);

// The boot sector of a blank volume of the plan, with the given serial number.
std::array<uint8_t, 512> BootSector(const VolumePlan& plan, uint32_t serial);
// The bytes of a blank image that are not zero, by their offset in the image:
// master boot record (or the GUID partition table's sectors), boot sector,
// FSInfo and backup sectors, and the first sector of each FAT.
std::vector<std::pair<uint64_t, std::vector<uint8_t>>> ImagePieces(const VolumePlan& plan, uint32_t serial);

enum class FormatError {
  None,
  Exists,      // the file exists and may not be replaced
  NotRegular,  // the path names a directory or a device
  InUse,       // another program holds the image's lock
  System,      // creating, writing or renaming failed; Errno says why
};

struct FormatResult {
  FormatError Error = FormatError::None;
  int Errno = 0;
  bool Ok() const { return Error == FormatError::None; }
};

// Writes a blank image of the format to path. An existing file is replaced
// only with `overwrite` (keeping its permissions); the file is never left
// half-written.
FormatResult FormatImage(const std::string& path, const FloppyFormat& format, bool overwrite, uint32_t serial);
// The same for any plan. Images above 32 MiB are written as sparse files
// (as mkfs.fat -C makes them): only the sectors that are not zero.
FormatResult FormatImage(const std::string& path, const VolumePlan& plan, bool overwrite, uint32_t serial);

// The disk's and partition's unique GUIDs of a GPT plan (NewGuid: random, or
// from SOURCE_DATE_EPOCH, the disk's size and the partition's type).
void GiveGptGuids(VolumePlan& plan);

// The failure in words ("exists", "the image is in use by another program", ...).
std::string FormatErrorText(const FormatResult& result);

}  // namespace murbeck::fat
