// Sector access and the mount: the boot sector read as a layout, checked,
// and made the mounted volume's.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "explorer/fat/Clock.h"
#include "explorer/fat/FatEngine.h"
#include "common/FatLayout.h"

namespace murbeck::fat {

using namespace common::fat;

FatEngine::FatEngine(PaneSink sink) : NowUtc(StampNow), Pane(std::move(sink)) { ClearBlockIndex(); }

int FatEngine::PanePrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(PaneBuf, sizeof PaneBuf, format, args);
  va_end(args);
  if (Pane && n > 0) Pane(PaneBuf);
  return n;
}

FatEngine::CacheBlock* FatEngine::CachedBlock(uint32_t block) {
  for (uint32_t h = (block * 2654435761u) % kIndexSlots;; h = (h + 1) % kIndexSlots) {
    if (IndexKeys[h] == block) return IndexBlocks[h];
    if (IndexKeys[h] == kNoBlock) return nullptr;
  }
}

void FatEngine::ClearBlockIndex() {
  std::fill(std::begin(IndexKeys), std::end(IndexKeys), kNoBlock);
  BlocksUsed = 0;
  ++CacheEpoch;
}

void FatEngine::AddBlockChunk() {
  constexpr size_t blockBytes = kBlockSectors * 512;
  // Contents not cleared: every sector is valid before use.
  auto* memory = static_cast<uint8_t*>(std::aligned_alloc(blockBytes, kChunkBlocks * blockBytes));
  if (!memory) throw std::bad_alloc();
  BlockMemory.emplace_back(memory);
  BlockChunks.emplace_back(new CacheBlock[kChunkBlocks]);
  for (size_t i = 0; i < kChunkBlocks; ++i) {
    BlockChunks.back()[i].Data = memory + i * blockBytes;
    BlockPool.push_back(&BlockChunks.back()[i]);
  }
}

FatEngine::CacheBlock* FatEngine::NewBlock(uint32_t block) {
  if (BlocksUsed == kCacheBlocks) {
    // Full: what is written goes to the image, and the cache starts again.
    SyncImage();
    ClearBlockIndex();
  }
  if (BlocksUsed == BlockPool.size()) {
    AddBlockChunk();
  }
  CacheBlock* b = BlockPool[BlocksUsed++];
  b->Valid = 0;
  b->Dirty = 0;
  uint32_t h = (block * 2654435761u) % kIndexSlots;
  while (IndexKeys[h] != kNoBlock) h = (h + 1) % kIndexSlots;
  IndexKeys[h] = block;
  IndexBlocks[h] = b;
  return b;
}

void FatEngine::DropCache() {
  ClearBlockIndex();
  DirtyBlocks.clear();
  DirIndexes.clear();
  ListCursor.Valid = false;
}

// Reads `count` bytes of the image from `offset`; what lies past the end of
// the image reads as zeros. False (and the error counted) when a read fails.
bool FatEngine::ReadZeroFilled(uint8_t* buffer, size_t count, off_t offset) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n = pread(ImageFile, buffer + done, count - done, offset + static_cast<off_t>(done));
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      CountIoError(errno);
      return false;
    }
  }
  std::memset(buffer + done, 0, count - done);
  return true;
}

// Reads whole blocks into the cache blocks given, in one call where the
// system allows; what lies past the end of the image reads as zeros.
bool FatEngine::ReadBlocksZeroFilled(CacheBlock* const* blocks, uint32_t count, off_t offset) {
  constexpr size_t blockBytes = kBlockSectors * 512;
  iovec parts[kReadAheadBlocks];
  for (uint32_t i = 0; i < count; ++i) parts[i] = {blocks[i]->Data, blockBytes};
  iovec* part = parts;
  int left = static_cast<int>(count);
  while (left > 0) {
    const ssize_t n = preadv(ImageFile, part, left, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      CountIoError(errno);
      return false;
    }
    if (n == 0) break;
    offset += n;
    size_t got = static_cast<size_t>(n);
    while (left > 0 && got >= part->iov_len) {
      got -= part->iov_len;
      ++part;
      --left;
    }
    if (left > 0) {
      part->iov_base = static_cast<uint8_t*>(part->iov_base) + got;
      part->iov_len -= got;
    }
  }
  for (; left > 0; --left, ++part) std::memset(part->iov_base, 0, part->iov_len);
  return true;
}

// Reads `block` and the blocks after it that are not cached yet (read ahead);
// what lies past the end of the image reads as zeros.
bool FatEngine::LoadBlocks(uint32_t block) {
  ReadAhead = block == NextLoadBlock ? std::min(ReadAhead * 2, kReadAheadBlocks) : 1;
  uint32_t count = 1;
  while (count < ReadAhead && block + count > block && block + count <= 0x1FFFFFFFu && !CachedBlock(block + count))
    ++count;
  if (BlocksUsed + count > kCacheBlocks) {
    SyncImage();
    ClearBlockIndex();
  }
  // The blocks next in the pool are read into, then taken by NewBlock in
  // the same order.
  while (BlockPool.size() < BlocksUsed + count) {
    AddBlockChunk();
  }
  const off_t offset = static_cast<off_t>(block) * static_cast<off_t>(kBlockSectors * 512);
  if (!ReadBlocksZeroFilled(&BlockPool[BlocksUsed], count, offset)) return false;
  for (uint32_t i = 0; i < count; ++i) NewBlock(block + i)->Valid = 0xFF;
  NextLoadBlock = block + count;
  return true;
}

// Reads the sectors of a cached block that were neither read nor written.
bool FatEngine::FillBlock(uint32_t block, CacheBlock& b) {
  uint8_t data[kBlockSectors * 512];
  const off_t offset = static_cast<off_t>(block) * static_cast<off_t>(sizeof data);
  if (!ReadZeroFilled(data, sizeof data, offset)) return false;
  for (uint32_t i = 0; i < kBlockSectors; ++i)
    if (!(b.Valid & (1u << i))) std::memcpy(b.Data + i * 512, data + i * 512, 512);
  b.Valid = 0xFF;
  return true;
}

uint8_t* FatEngine::SectorView(uint32_t sector) {
  if (ImageFile < 0) return nullptr;
  if ((static_cast<uint64_t>(sector) + 1) * 512 > ImageBytes) {
    // Past the end of an image cut short: no data to give, and never zeros
    // made up in its place.
    CountIoError(EIO, true);
    return nullptr;
  }
  const uint32_t block = sector / kBlockSectors;
  const uint32_t bit = 1u << (sector % kBlockSectors);
  CacheBlock* b = CachedBlock(block);
  if (!b) {
    if (!LoadBlocks(block)) return nullptr;
    b = CachedBlock(block);
  } else if (!(b->Valid & bit) && !FillBlock(block, *b)) {
    return nullptr;
  }
  return b->Data + (sector % kBlockSectors) * 512;
}

void FatEngine::SectorChanged(uint32_t sector) {
  const uint32_t block = sector / kBlockSectors;
  CacheBlock* b = CachedBlock(block);
  if (!b) return;  // let go since it was viewed: nothing to mark
  if (WriteOutsidePartition(sector)) {
    CountIoError(EIO);
    return;
  }
  ++WriteCount;
  if (b->Dirty == 0) DirtyBlocks.push_back(block);
  b->Dirty = static_cast<uint8_t>(b->Dirty | (1u << (sector % kBlockSectors)));
}

bool FatEngine::ReadSector(uint32_t sector, uint8_t* buffer) {
  if (ImageFile < 0) return true;
  const uint8_t* data = SectorView(sector);
  if (data == nullptr) {
    std::memset(buffer, 0, 512);
    return true;
  }
  std::memcpy(buffer, data, 512);
  return false;
}

bool FatEngine::WriteSector(uint32_t sector, const uint8_t* buffer) {
  if (ImageFile < 0) return true;
  if ((static_cast<uint64_t>(sector) + 1) * 512 > ImageBytes) {
    // Past the end of the image file: refused, never appended.
    CountIoError(EIO);
    return true;
  }
  if (WriteOutsidePartition(sector)) {
    CountIoError(EIO);
    return true;
  }
  ++WriteCount;
  const uint32_t block = sector / kBlockSectors;
  const uint32_t bit = 1u << (sector % kBlockSectors);
  CacheBlock* b = CachedBlock(block);
  if (!b) b = NewBlock(block);
  // memmove: the data may come from a view of this same sector.
  std::memmove(b->Data + (sector % kBlockSectors) * 512, buffer, 512);
  b->Valid = static_cast<uint8_t>(b->Valid | bit);
  if (b->Dirty == 0) DirtyBlocks.push_back(block);
  b->Dirty = static_cast<uint8_t>(b->Dirty | bit);
  return false;
}

void FatEngine::SyncImage() {
  if (DirtyBlocks.empty()) return;
  std::sort(DirtyBlocks.begin(), DirtyBlocks.end());
  // Runs of consecutive dirty sectors are written with one call each, a
  // piece per block.
  std::vector<iovec> run;
  off_t runStart = 0;
  size_t runBytes = 0;
  bool failed = false;
  auto flush = [&] {
    size_t first = 0;
    off_t at = runStart;
    while (first < run.size() && !failed) {
      const int pieces = static_cast<int>(std::min<size_t>(run.size() - first, IOV_MAX));
      const ssize_t n = pwritev(ImageFile, run.data() + first, pieces, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        CountIoError(n < 0 ? errno : ENOSPC);
        failed = true;
        break;
      }
      at += n;
      // Step over the pieces written whole; one written in part goes on where it stopped.
      size_t left = static_cast<size_t>(n);
      while (first < run.size() && left >= run[first].iov_len) left -= run[first++].iov_len;
      if (left > 0) {
        run[first].iov_base = static_cast<uint8_t*>(run[first].iov_base) + left;
        run[first].iov_len -= left;
      }
    }
    run.clear();
    runBytes = 0;
  };
  for (const uint32_t block : DirtyBlocks) {
    CacheBlock* b = CachedBlock(block);
    if (!b || b->Dirty == 0) continue;
    for (uint32_t i = 0; i < kBlockSectors; ++i) {
      if (!(b->Dirty & (1u << i))) continue;
      const off_t at = (static_cast<off_t>(block) * kBlockSectors + i) * 512;
      if (runBytes != 0 && runStart + static_cast<off_t>(runBytes) != at) flush();
      if (runBytes == 0) runStart = at;
      uint8_t* data = b->Data + i * 512;
      if (!run.empty() && static_cast<uint8_t*>(run.back().iov_base) + run.back().iov_len == data)
        run.back().iov_len += 512;
      else
        run.push_back({data, 512});
      runBytes += 512;
    }
    b->Dirty = 0;
  }
  flush();
  DirtyBlocks.clear();
  // What did not reach the image must not be read back as if it had.
  if (failed) DropCache();
}

void FatEngine::LoadImageSize() {
  struct stat st {};
  ImageBytes = ImageFile >= 0 && fstat(ImageFile, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

void FatEngine::LoadFsInfo() {
  FatVolumeRecord& v = FatVolume;
  if (v.FsInfoSector == 0) return;
  ReadSector(v.FsInfoSector, FsInfoBuf);
  if (Le32(FsInfoBuf + FSI_LeadSig) == FSI_LeadSigValue && Le32(FsInfoBuf + FSI_StrucSig) == FSI_StrucSigValue &&
      Le32(FsInfoBuf + FSI_TrailSig) == FSI_TrailSigValue) {
    v.FsiFreeCount = Le32(FsInfoBuf + FSI_Free_Count);
    v.FsiNextFree = Le32(FsInfoBuf + FSI_Nxt_Free);
  } else {
    v.FsInfoSector = 0;
  }
  v.FsiDirty = false;
}

void FatEngine::ForgetImageCache() {
  if (ImageHeldForRun) return;
  SyncImage();
  DropCache();
  FreeFloor = 2;
  LoadImageSize();
  const FatVolumeRecord& v = FatVolume;
  if (v.FatType == 0 || ImageFile < 0) return;
  // The FAT sector in hand is read again from the image at its next use:
  // changes of an operation still under way (a file open for writing) went
  // there with the sync above, and its other FAT copies follow as before.
  if (!v.FsiDirty) LoadFsInfo();
}

VolumeLayout FatEngine::ReadVolumeLayout() {
  // No boot sector where the image has none: nothing to mount, and no error.
  const auto holds = [&](uint64_t sector) { return (sector + 1) * 512 <= ImageBytes; };
  if (!holds(0)) return {};
  ReadSector(0, SectorBuf);
  const int type = FatTypeOfBootSector(SectorBuf);
  if (PartitionChoice == 0 || type != 0) {
    // The whole image, or an image whose first sector is a boot sector.
    if (type <= 0) return {};
    return ParseBootSector(SectorBuf, 0);
  }
  const common::PartitionTable table = common::ReadPartitionTable(ImageFile, ImageBytes);
  const auto take = [&](const common::Partition& p) -> VolumeLayout {
    if (p.StartLba > 0xFFFFFFFFu || p.Start512() > 0xFFFFFFFFu) return {};
    ReadSector(static_cast<uint32_t>(p.Start512()), SectorBuf);
    if (FatTypeOfBootSector(SectorBuf) <= 0) return {};
    WriteStartBytes = p.StartByte();
    WriteEndBytes = p.StartByte() + p.Bytes();
    return ParseBootSector(SectorBuf, static_cast<uint32_t>(p.Start512()));
  };
  if (PartitionChoice > 0) {
    if (table.Status != common::PartitionStatus::Ok) {
      PartitionError = table.Status;
      return {};
    }
    const common::ChosenPartition chosen = common::ChoosePartition(table, static_cast<uint32_t>(PartitionChoice));
    PartitionError = chosen.Status;
    if (chosen.Status != common::PartitionStatus::Ok) return {};
    return take(*chosen.Found);
  }
  // The first partition that holds FAT, of the MBR or GPT.
  for (const common::Partition& p : table.Partitions) {
    if (p.PastImageEnd) continue;
    const VolumeLayout l = take(p);
    if (l.FatType != 0) return l;
  }
  WriteStartBytes = WriteEndBytes = 0;
  // Else taken for a master boot record as it always was: the first
  // entry's boot sector, or nothing.
  ReadSector(0, SectorBuf);
  const uint32_t firstStart = Le32(SectorBuf + MBR_Part1StartLBA);
  if (!holds(firstStart)) return {};
  ReadSector(firstStart, SectorBuf);
  return ParseBootSector(SectorBuf, firstStart);
}

void FatEngine::ApplyVolumeLayout(const VolumeLayout& l) {
  FatVolumeRecord& v = FatVolume;
  const uint32_t units = l.UnitsPerSector;
  v.UnitsPerSector = units;
  v.SecPerCluster = l.BPB_SecPerClus * units;
  v.BytesPerCluster = v.SecPerCluster * 512;
  v.FatSize = l.FATSz * units;
  v.RootDirSectors = l.RootDirSectors * units;
  v.FATFirstSector = l.FATFirstSector;
  v.FirstRootSector = l.FirstRootSector;
  v.FirstDataSector = l.FirstDataSector;
  v.MaxCluster = l.MaxCluster;
  v.EocThreshold = l.FatType == 12 ? 0xFF8u : l.FatType == 16 ? 0xFFF8u : 0x0FFFFFF8u;
  CurrentCluster = 0;
  if (l.FatType == 32) {
    v.RootCluster = l.BPB_RootClus;
    CurrentCluster = v.RootCluster;
  }
  v.NumFats = l.BPB_NumFATs;
  v.Mirrored = l.Mirrored;
  v.ActiveFat = l.ActiveFat;
  v.FsInfoSector = l.FsInfoSector;
  v.FsiDirty = false;
  const uint64_t volumeEnd = (static_cast<uint64_t>(l.PartitionStart) + static_cast<uint64_t>(l.TotSec) * units) * 512;
  v.ImageShortBy = volumeEnd > ImageBytes ? volumeEnd - ImageBytes : 0;
  v.FatType = l.FatType;
}

bool FatEngine::FatMount() {
  FatVolumeRecord& v = FatVolume;
  // Writes of an earlier volume reach its image, its FAT copies alike;
  // nothing read before is trusted.
  if (v.FatType != 0) WriteFatCache();
  FatCache.FatCacheDirty = false;
  v.FatType = 0;
  MountRefusal = nullptr;
  PartitionError = common::PartitionStatus::Ok;
  WriteStartBytes = WriteEndBytes = 0;
  MountLayout = {};
  SyncImage();
  DropCache();
  FreeFloor = 2;
  LoadImageSize();
  if (ImageFile < 0) return false;

  MountLayout = ReadVolumeLayout();
  if (MountLayout.FatType == 0) return false;
  MountRefusal = LayoutRefusalText(CheckVolumeLayout(MountLayout));
  const uint64_t volumeEnd =
      (uint64_t{MountLayout.PartitionStart} + uint64_t{MountLayout.TotSec} * MountLayout.UnitsPerSector) * 512;
  if (MountRefusal == nullptr && WriteEndBytes != 0 && volumeEnd > WriteEndBytes)
    MountRefusal = "the volume is larger than its partition";
  if (MountRefusal != nullptr) {
    // A layout that cannot be used leaves the volume unmounted and the slots free.
    for (FileSlot& slot : SlotTable) slot.Mode = ModeFree;
    return false;
  }

  ApplyVolumeLayout(MountLayout);
  for (FileSlot& slot : SlotTable) {
    slot.Mode = ModeFree;
    slot.FirstCluster = 0;
    slot.Size = 0;
  }
  // FAT32 keeps a free-cluster count and a next-free hint in its FSInfo
  // sector; they are kept right as clusters are allocated and freed.
  LoadFsInfo();

  FatCache.FatCacheDirty = false;
  FatCache.FatCacheSector = v.FATFirstSector;
  FatView = nullptr;
  return true;
}

}  // namespace murbeck::fat
