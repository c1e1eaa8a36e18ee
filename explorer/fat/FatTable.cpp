// FAT entries through a one-sector cache, next-fit allocation, freeing chains,
// and the FAT32 FSInfo summary.
#include <algorithm>
#include <cstring>
#include <endian.h>

#include "FatEngine.h"
#include "FatLayout.h"

namespace fat {


uint32_t FatEngine::FatEntryOffset(uint32_t cluster) const {
  switch (FatVolume.FatType) {
    case 12: return cluster + cluster / 2;
    case 16: return cluster * 2;
    default: return cluster * 4;
  }
}

// Writes one sector of the FAT to every copy in use: all copies normally, only
// the active one of a FAT32 volume whose mirroring is switched off.
void FatEngine::WriteFatCopies(uint32_t sector, const uint8_t* buffer) {
  const FatVolumeRecord& v = FatVolume;
  if (!v.Mirrored) {
    WriteSector(sector + v.ActiveFat * v.FatSize, buffer);
    return;
  }
  for (uint32_t copy = 0; copy < v.NumFats; ++copy) WriteSector(sector + copy * v.FatSize, buffer);
}

void FatEngine::LoadFatSector(uint32_t sector) {
  if (sector == FatCache.FatCacheSector) return;
  if (FatCache.FatCacheDirty) {
    WriteFatCache();
    FlushFatCache();
  }
  const FatVolumeRecord& v = FatVolume;
  ReadSector(sector + (v.Mirrored ? 0 : v.ActiveFat * v.FatSize), FatCache.Buffer);
  FatCache.FatCacheSector = sector;
}

void FatEngine::WriteFatCache() {
  if (!FatCache.FatCacheDirty) return;
  WriteFatCopies(FatCache.FatCacheSector, FatCache.Buffer);
  FatCache.FatCacheDirty = false;
}

void FatEngine::FlushFatCache() {
  // Within a held run the FAT sector in hand goes to the cache when another
  // sector takes its place or the run ends: a run of deletes touching one
  // FAT sector writes it once.
  if (!ImageHeldForRun) WriteFatCache();
  FlushFsInfo();
  EndOfChange();
}

void FatEngine::FlushFsInfo(bool now) {
  FatVolumeRecord& v = FatVolume;
  if (!v.FsiDirty || v.FsInfoSector == 0 || (ImageHeldForRun && !now)) return;
  ReadSector(v.FsInfoSector, FsInfoBuf);
  Put32(FsInfoBuf + FSI_Free_Count, v.FsiFreeCount);
  Put32(FsInfoBuf + FSI_Nxt_Free, v.FsiNextFree);
  WriteSector(v.FsInfoSector, FsInfoBuf);
  v.FsiDirty = false;
}

void FatEngine::FinishRun() {
  if (ImageFile >= 0 && FatVolume.FatType != 0) {
    WriteFatCache();
    FlushFsInfo(true);
  }
  SyncImage();
}

uint32_t FatEngine::GetFatEntry(uint32_t cluster) {
  const FatVolumeRecord& v = FatVolume;
  if (cluster >= v.MaxCluster || v.FatType == 0) return NoCluster;
  const uint32_t offset = FatEntryOffset(cluster);
  const uint32_t sector = v.FATFirstSector + offset / 512;
  const uint32_t at = offset % 512;
  LoadFatSector(sector);
  if (v.FatType == 12) {
    uint32_t value = FatCache.Buffer[at];
    if (at == 511) {
      LoadFatSector(sector + 1);
      value |= static_cast<uint32_t>(FatCache.Buffer[0]) << 8;
    } else {
      value |= static_cast<uint32_t>(FatCache.Buffer[at + 1]) << 8;
    }
    return (cluster & 1) ? value >> 4 : value & 0xFFF;
  }
  if (v.FatType == 16) return static_cast<uint32_t>(FatCache.Buffer[at] | (FatCache.Buffer[at + 1] << 8));
  uint32_t value = 0;
  std::memcpy(&value, FatCache.Buffer + at, 4);
  return le32toh(value) & 0x0FFFFFFF;
}

void FatEngine::SetFatEntry(uint32_t cluster, uint32_t value) {
  FatVolumeRecord& v = FatVolume;
  if (cluster >= v.MaxCluster || v.FatType == 0) return;
  // A directory whose chain this changes is scanned again at its next use.
  DropDirIndexesOfCluster(cluster);
  if ((value & 0x0FFFFFFF) == 0 && cluster < FreeFloor) FreeFloor = cluster;
  const uint32_t offset = FatEntryOffset(cluster);
  const uint32_t sector = v.FATFirstSector + offset / 512;
  const uint32_t at = offset % 512;
  LoadFatSector(sector);
  if (v.FatType == 12) {
    value &= 0xFFF;
    const uint8_t lo = (cluster & 1) ? static_cast<uint8_t>((FatCache.Buffer[at] & 0x0F) | ((value & 0x0F) << 4))
                                     : static_cast<uint8_t>(value & 0xFF);
    FatCache.Buffer[at] = lo;
    FatCache.FatCacheDirty = true;
    uint8_t* hi;
    if (at == 511) {
      LoadFatSector(sector + 1);
      hi = &FatCache.Buffer[0];
    } else {
      hi = &FatCache.Buffer[at + 1];
    }
    *hi = (cluster & 1) ? static_cast<uint8_t>(value >> 4) : static_cast<uint8_t>((*hi & 0xF0) | (value >> 8));
  } else if (v.FatType == 16) {
    FatCache.Buffer[at] = static_cast<uint8_t>(value);
    FatCache.Buffer[at + 1] = static_cast<uint8_t>(value >> 8);
  } else {
    uint32_t old = 0;
    std::memcpy(&old, FatCache.Buffer + at, 4);
    old = le32toh(old) & 0x0FFFFFFF;
    value &= 0x0FFFFFFF;
    Put32(FatCache.Buffer + at, value);
    if (v.FsInfoSector != 0 && v.FsiFreeCount != 0xFFFFFFFFu && (old == 0) != (value == 0)) {
      v.FsiFreeCount += value == 0 ? 1 : static_cast<uint32_t>(-1);
      v.FsiDirty = true;
    }
  }
  FatCache.FatCacheDirty = true;
}

uint32_t FatEngine::ClusterToSector(uint32_t cluster) const {
  return (cluster - 2) * FatVolume.SecPerCluster + FatVolume.FirstDataSector;
}

uint32_t FatEngine::FindFreeCluster(uint32_t start) {
  // Next fit from the cluster after `start`, then from the start of the
  // volume; no cluster below FreeFloor is free, so neither pass looks there.
  const uint32_t max = FatVolume.MaxCluster;
  if (FreeFloor < 2) FreeFloor = 2;
  const uint32_t from = std::max(start + 1 < 2 ? 2u : start + 1, FreeFloor);
  for (uint32_t c = from; c < max; ++c) {
    if (GetFatEntry(c) != 0) continue;
    if (from == FreeFloor) FreeFloor = c;
    return c;
  }
  for (uint32_t c = FreeFloor; c < start && c < max; ++c) {
    if (GetFatEntry(c) != 0) continue;
    FreeFloor = c;
    return c;
  }
  return NoCluster;
}

bool FatEngine::HasFreeClusters(uint64_t count) {
  if (count == 0) return true;
  if (FreeFloor < 2) FreeFloor = 2;
  uint64_t found = 0;
  for (uint32_t c = FreeFloor; c < FatVolume.MaxCluster; ++c) {
    if (GetFatEntry(c) != 0) continue;
    if (found == 0) FreeFloor = c;
    if (++found >= count) return true;
  }
  return false;
}

uint32_t FatEngine::AllocateCluster(uint32_t prev) {
  const uint32_t c = FindFreeCluster(prev);
  if (c == NoCluster) return c;
  if (prev != 0) SetFatEntry(prev, c);
  const uint8_t type = FatVolume.FatType;
  SetFatEntry(c, type == 12 ? 0xFFFu : type == 16 ? 0xFFFFu : 0x0FFFFFFFu);
  if (FatVolume.FsInfoSector != 0) {
    FatVolume.FsiNextFree = c;
    FatVolume.FsiDirty = true;
  }
  return c;
}

void FatEngine::FreeChain(uint32_t first) {
  // Freed entries read 0, so even a looping chain ends here.
  uint32_t c = first;
  while (c >= 2 && c < FatVolume.EocThreshold && c < FatVolume.MaxCluster) {
    const uint32_t next = GetFatEntry(c);
    SetFatEntry(c, 0);
    c = next;
  }
}

}  // namespace fat
