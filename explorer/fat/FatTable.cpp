// FAT entries through a one-sector cache, next-fit allocation, freeing chains,
// and the FAT32 FSInfo summary.
#include <algorithm>
#include <cstring>
#include <endian.h>

#include "explorer/fat/FatEngine.h"
#include "common/FatLayout.h"

namespace murbeck::fat {

using namespace common::fat;


uint32_t FatEngine::FatEntryOffset(uint32_t cluster) const {
  switch (FatVolume.FatType) {
    case 12: return cluster + cluster / 2;
    case 16: return cluster * 2;
    default: return cluster * 4;
  }
}

void FatEngine::LoadFatSector(uint32_t sector) {
  if (sector == FatCache.FatCacheSector) return;
  if (FatCache.FatCacheDirty) {
    WriteFatCache();
    FlushFatCache();
  }
  FatCache.FatCacheSector = sector;
  FatView = nullptr;
}

uint8_t* FatEngine::FatSectorView() {
  if (FatView != nullptr && FatViewEpoch == CacheEpoch) return FatView;
  const FatVolumeRecord& v = FatVolume;
  FatView = SectorView(FatCache.FatCacheSector + (v.Mirrored ? 0 : v.ActiveFat * v.FatSize));
  if (FatView == nullptr) {
    std::memset(UnreadableFatSector, 0, sizeof UnreadableFatSector);
    return UnreadableFatSector;
  }
  FatViewEpoch = CacheEpoch;
  return FatView;
}

void FatEngine::FatSectorChanged() {
  const FatVolumeRecord& v = FatVolume;
  if (FatView != nullptr && FatViewEpoch == CacheEpoch)
    SectorChanged(FatCache.FatCacheSector + (v.Mirrored ? 0 : v.ActiveFat * v.FatSize));
  FatCache.FatCacheDirty = true;
}

// The FAT sector in hand is in the cache as changed; the other copies get
// it too, unless a FAT32 volume has mirroring off and uses one FAT alone.
void FatEngine::WriteFatCache() {
  if (!FatCache.FatCacheDirty) return;
  FatCache.FatCacheDirty = false;
  const FatVolumeRecord& v = FatVolume;
  if (!v.Mirrored || v.NumFats < 2) return;
  uint8_t data[512];
  if (ReadSector(FatCache.FatCacheSector, data)) return;  // counted; the copies keep what they hold
  for (uint32_t copy = 1; copy < v.NumFats; ++copy) WriteSector(FatCache.FatCacheSector + copy * v.FatSize, data);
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
  const uint8_t* fat = FatSectorView();
  if (v.FatType == 12) {
    uint32_t value = fat[at];
    if (at == 511) {
      LoadFatSector(sector + 1);
      value |= static_cast<uint32_t>(FatSectorView()[0]) << 8;
    } else {
      value |= static_cast<uint32_t>(fat[at + 1]) << 8;
    }
    return (cluster & 1) ? value >> 4 : value & 0xFFF;
  }
  if (v.FatType == 16) return static_cast<uint32_t>(fat[at] | (fat[at + 1] << 8));
  uint32_t value = 0;
  std::memcpy(&value, fat + at, 4);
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
  uint32_t at = offset % 512;
  LoadFatSector(sector);
  uint8_t* fat = FatSectorView();
  if (v.FatType == 12) {
    value &= 0xFFF;
    fat[at] = (cluster & 1) ? static_cast<uint8_t>((fat[at] & 0x0F) | ((value & 0x0F) << 4))
                            : static_cast<uint8_t>(value & 0xFF);
    FatSectorChanged();
    if (at == 511) {
      // The entry's high part is the next sector's first byte.
      LoadFatSector(sector + 1);
      fat = FatSectorView();
      at = 0;
    } else {
      ++at;
    }
    fat[at] = (cluster & 1) ? static_cast<uint8_t>(value >> 4) : static_cast<uint8_t>((fat[at] & 0xF0) | (value >> 8));
  } else if (v.FatType == 16) {
    fat[at] = static_cast<uint8_t>(value);
    fat[at + 1] = static_cast<uint8_t>(value >> 8);
  } else {
    uint32_t old = 0;
    std::memcpy(&old, fat + at, 4);
    old = le32toh(old) & 0x0FFFFFFF;
    value &= 0x0FFFFFFF;
    Put32(fat + at, value);
    if (v.FsInfoSector != 0 && v.FsiFreeCount != 0xFFFFFFFFu && (old == 0) != (value == 0)) {
      v.FsiFreeCount += value == 0 ? 1 : static_cast<uint32_t>(-1);
      v.FsiDirty = true;
    }
  }
  FatSectorChanged();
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

}  // namespace murbeck::fat
