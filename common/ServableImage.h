// Which floppy images the board can be served: a FAT12, FAT16 or FAT32 boot
// sector (told by its file-system type string, as the floppy server tells
// it) whose geometry a BIOS call can address with 512-byte sectors. The
// floppy server takes a geometry only when it passes this test, and the web
// console offers only the files of its image folder that pass it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace common {

inline constexpr int kServedSectorBytes = 512;
inline constexpr unsigned kMaxServedTrackSectors = 63;  // CL holds 6 bits of sector number
inline constexpr unsigned kMaxServedHeads = 255;        // DH

// Whether a boot sector's geometry can be served: 512-byte sectors, 1 to 63
// sectors a track, 1 to 255 heads.
bool ServableGeometry(unsigned bytesPerSector, unsigned sectorsPerTrack, unsigned heads);
// Both, read from the first sector of an image.
bool ServableBootSector(const uint8_t* bootSector);

// Whether `path` names a regular file whose first sector is a servable boot
// sector; a symbolic link is followed only with `followLink`. Opening never
// blocks.
bool IsServableImageFile(const std::string& path, bool followLink = false);

// The names of the servable images directly in `dir` (no hidden names, no
// links, no folders), sorted; each file is looked at as it is listed.
std::vector<std::string> ListServableImages(const std::string& dir);

}  // namespace common
