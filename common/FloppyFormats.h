// The PC's standard floppy formats, as DOS formats them and as the BIOS
// reports their drives: the one table for making a blank image of a format
// and for telling the format of an image by its size.
#pragma once

#include <cstdint>

namespace common {

struct FloppyFormat {
  uint32_t Kilobytes;
  uint16_t Cylinders;
  uint8_t Heads;
  uint16_t SectorsPerTrack;
  uint8_t DriveType;       // BL of int 13h function 08h
  uint8_t Media;           // BPB_Media, also the low byte of FAT entry 0
  uint8_t SecPerCluster;
  uint16_t RootEntries;
  constexpr uint32_t TotalSectors() const { return Kilobytes * 2; }
  constexpr int64_t Bytes() const { return int64_t{Kilobytes} * 1024; }
};

// Smallest first: 160, 180, 320, 360 KB (5.25"), 720 KB (3.5"), 1200 KB
// (5.25" high density), 1440 and 2880 KB (3.5"). Every sector is 512 bytes.
//                                        KB   cyl heads spt drive media spc root
inline constexpr FloppyFormat kFloppyFormats[] = {
    {160, 40, 1, 8, 1, 0xFE, 1, 64},     // 5.25" single-sided, 8 sectors
    {180, 40, 1, 9, 1, 0xFC, 1, 64},     // 5.25" single-sided, 9 sectors
    {320, 40, 2, 8, 1, 0xFF, 2, 112},    // 5.25" double-sided, 8 sectors
    {360, 40, 2, 9, 1, 0xFD, 2, 112},    // 5.25" double-sided, 9 sectors
    {720, 80, 2, 9, 3, 0xF9, 2, 112},    // 3.5" double density
    {1200, 80, 2, 15, 2, 0xF9, 1, 224},  // 5.25" high density
    {1440, 80, 2, 18, 4, 0xF0, 1, 224},  // 3.5" high density
    {2880, 80, 2, 36, 6, 0xF0, 2, 240},  // 3.5" extra density
};
static_assert(kFloppyFormats[6].Cylinders * kFloppyFormats[6].Heads * kFloppyFormats[6].SectorsPerTrack ==
                  kFloppyFormats[6].TotalSectors(),
              "the geometry covers the whole disk");

// The format of a size in KB, or of an image of exactly `bytes`; nullptr when there is none.
inline const FloppyFormat* FloppyFormatOfKilobytes(uint32_t kilobytes) {
  for (const FloppyFormat& f : kFloppyFormats)
    if (f.Kilobytes == kilobytes) return &f;
  return nullptr;
}
inline const FloppyFormat* FloppyFormatOfBytes(int64_t bytes) {
  for (const FloppyFormat& f : kFloppyFormats)
    if (f.Bytes() == bytes) return &f;
  return nullptr;
}

}  // namespace common
