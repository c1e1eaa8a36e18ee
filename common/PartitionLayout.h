// Where the fields of the partition tables lie: the master boot record (and
// the extended boot records of logical partitions), the GPT header and its
// entries. Shared by the reader (PartitionTable) and the writers (GptWriter,
// murbeck's format --mbr).
#pragma once

#include <cstdint>

namespace common::part {

// Master boot record (and extended boot record).
constexpr int MBR_DiskSignature = 440;
constexpr int MBR_PartTable = 446;
constexpr int MBR_EntrySize = 16;
constexpr int MBR_EntryStatus = 0;
constexpr int MBR_EntryChs = 1;  // first sector's CHS; the last's at 5
constexpr int MBR_EntryType = 4;
constexpr int MBR_EntryStartLBA = 8;
constexpr int MBR_EntrySectors = 12;
constexpr int MBR_Signature = 510;
constexpr uint8_t kTypeGptProtective = 0xEE;

// GPT header.
constexpr int GPT_Signature = 0;
constexpr int GPT_Revision = 8;
constexpr int GPT_HeaderSize = 12;
constexpr int GPT_HeaderCRC32 = 16;
constexpr int GPT_MyLBA = 24;
constexpr int GPT_AlternateLBA = 32;
constexpr int GPT_FirstUsableLBA = 40;
constexpr int GPT_LastUsableLBA = 48;
constexpr int GPT_DiskGUID = 56;
constexpr int GPT_PartitionEntryLBA = 72;
constexpr int GPT_NumberOfPartitionEntries = 80;
constexpr int GPT_SizeOfPartitionEntry = 84;
constexpr int GPT_PartitionEntryArrayCRC32 = 88;
constexpr uint32_t kGptHeaderBytes = 92;

// GPT entry.
constexpr int GPTE_TypeGuid = 0;
constexpr int GPTE_UniqueGuid = 16;
constexpr int GPTE_StartingLBA = 32;
constexpr int GPTE_EndingLBA = 40;
constexpr int GPTE_Attributes = 48;
constexpr int GPTE_Name = 56;
constexpr int GPTE_NameChars = 36;

// A partition entry's cylinder, head and sector of an LBA sector in a
// translation of `heads` heads and `sectorsPerTrack` sectors, or the largest
// there is (1023, 254, 63) where the LBA lies beyond it or the translation
// is beyond what CHS can say.
inline void PutChs(uint8_t* at, uint64_t lba, uint32_t heads, uint32_t sectorsPerTrack) {
  uint64_t cylinder = lba / (uint64_t{heads} * sectorsPerTrack);
  uint64_t head = lba / sectorsPerTrack % heads;
  uint64_t sector = lba % sectorsPerTrack + 1;
  if (cylinder > 1023 || heads > 255 || sectorsPerTrack > 63) {
    cylinder = 1023;
    head = 254;
    sector = 63;
  }
  at[0] = static_cast<uint8_t>(head);
  at[1] = static_cast<uint8_t>(sector | ((cylinder >> 8) << 6));
  at[2] = static_cast<uint8_t>(cylinder);
}

}  // namespace common::part
