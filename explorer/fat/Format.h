// New blank FAT12 floppy images in the PC's standard formats: the boot sector
// (jump, OEM name, BIOS parameter block, extended BPB and a small boot
// program that says the disk is not a system disk), two empty FATs and an
// empty root directory. The image file is written under a temporary name in
// its folder and renamed into place, so that a failed format leaves nothing
// half-written.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "FloppyFormats.h"

namespace fat {

// The geometry of one floppy format, as DOS formats it (common/FloppyFormats.h).
using FloppyFormat = varlo::FloppyFormat;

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

// A volume serial number from the current date and time, as DOS makes one.
uint32_t VolumeSerialNow();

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
FormatResult FormatImageFile(const std::string& path, const FloppyFormat& format, bool overwrite, uint32_t serial);

// The failure in words ("exists", "the image is in use by another program", ...).
std::string FormatErrorText(const FormatResult& result);

}  // namespace fat
