// Byte offsets of the on-disk fields the engine reads and writes, under the
// names FAT's own on-disk layout gives them (BPB_, BS_, FSI_, DIR_), and the
// one pair of little-endian helpers through which they are read and written.
#pragma once

#include <cstdint>
#include <cstring>

namespace common::fat {

// Boot sector (BIOS parameter block); FAT12/16 and FAT32 layouts.
constexpr int BS_OEMName = 3;
constexpr int BPB_BytsPerSec = 11;
constexpr int BPB_SecPerClus = 13;
constexpr int BPB_RsvdSecCnt = 14;
constexpr int BPB_NumFATs = 16;
constexpr int BPB_RootEntCnt = 17;
constexpr int BPB_TotSec16 = 19;
constexpr int BPB_Media = 21;
constexpr int BPB_FATSz16 = 22;
constexpr int BPB_SecPerTrk = 24;
constexpr int BPB_NumHeads = 26;
constexpr int BPB_HiddSec = 28;
constexpr int BPB_TotSec32 = 32;
constexpr int BPB_FATSz32 = 36;
constexpr int BPB_ExtFlags = 40;
constexpr int BPB_RootClus = 44;
constexpr int BPB_FSInfo = 48;
constexpr int BPB_BkBootSec = 50;
constexpr int BS_BootSig16 = 38;  // 0x29: serial, label and type string follow
constexpr int BS_BootSig32 = 66;
constexpr int BS_VolID16 = 39;
constexpr int BS_VolID32 = 67;
constexpr int BS_VolLab16 = 43;
constexpr int BS_FilSysType16 = 54;
constexpr int BS_VolLab32 = 71;
constexpr int BS_FilSysType32 = 82;
// Master boot record: start sector of the first partition-table entry.
constexpr int MBR_Part1StartLBA = 454;

// FAT32 FSInfo sector.
constexpr int FSI_LeadSig = 0;
constexpr int FSI_StrucSig = 484;
constexpr int FSI_Free_Count = 488;
constexpr int FSI_Nxt_Free = 492;
constexpr int FSI_TrailSig = 508;
constexpr uint32_t FSI_LeadSigValue = 0x41615252u;
constexpr uint32_t FSI_StrucSigValue = 0x61417272u;
constexpr uint32_t FSI_TrailSigValue = 0xAA550000u;

// Directory entry (32 bytes).
constexpr int DIR_Name = 0;
constexpr int DIR_Ext = 8;
constexpr int DIR_Attr = 11;
constexpr int DIR_NTRes = 12;
constexpr int DIR_CrtTimeTenth = 13;
constexpr int DIR_CrtTime = 14;
constexpr int DIR_CrtDate = 16;
constexpr int DIR_LstAccDate = 18;
constexpr int DIR_FstClusHI = 20;
constexpr int DIR_WrtTime = 22;
constexpr int DIR_WrtDate = 24;
constexpr int DIR_FstClusLO = 26;
constexpr int DIR_FileSize = 28;
constexpr int DirEntrySize = 32;

inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v);
  Put16(p + 2, v >> 16);
}

// The first cluster a directory entry names (DIR_FstClusHI, DIR_FstClusLO).
inline uint32_t EntryCluster(const uint8_t* entry) {
  return (static_cast<uint32_t>(Le16(entry + DIR_FstClusHI)) << 16) | Le16(entry + DIR_FstClusLO);
}
// "." or "..", as the 11 bytes of an entry's name hold them.
inline bool IsDotName(const uint8_t* name11) {
  if (name11[0] != '.') return false;
  for (int i = name11[1] == '.' ? 2 : 1; i < 11; ++i)
    if (name11[i] != ' ') return false;
  return true;
}

// The FAT type a boot sector's type string names (BS_FilSysType of the
// FAT12/16 layout, else of the FAT32 layout): 12, 16, 32, 0 for none, or -1
// for a "FAT1" string of no known width (then FAT32 is not looked for).
inline int FatTypeOfBootSector(const uint8_t* sector) {
  if (std::memcmp(sector + BS_FilSysType16, "FAT1", 4) == 0) {
    if (sector[BS_FilSysType16 + 4] == '2') return 12;
    if (sector[BS_FilSysType16 + 4] == '6') return 16;
    return -1;
  }
  if (std::memcmp(sector + BS_FilSysType32, "FAT32", 5) == 0) return 32;
  return 0;
}

}  // namespace common::fat
