// A FAT12/16/32 volume of an image file as values and handles: a Volume
// mounts the image (or one partition of it) and keeps its state to itself;
// names resolve to Entry values; files and directories are read and written
// through File and Dir handles that close themselves. Every operation tells
// its outcome as one Status, which has one text.
//
// The handles stay safe when their volume goes first (unmounted, mounted
// again, or destroyed): they hold a token of the mount, and anything done
// through them afterwards gives Status::VolumeGone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/FatLayout.h"
#include "common/PartitionTable.h"

namespace murbeck::fat {

using namespace common::fat;

constexpr uint32_t NoCluster = 0xFFFFFFFFu;  // "no cluster": full volume, out of range
constexpr uint8_t AttrDirectory = 0x10;
constexpr uint8_t AttrArchive = 0x20;  // changed since the last backup

// The outcome of an operation of the volume, its files or its directories.
enum class Status : uint8_t {
  Ok,
  NoVolume,      // nothing mounted
  NotFound,      // no entry of that name (or a path through a missing directory)
  NotDirectory,  // a file where a directory is needed
  IsDirectory,   // a directory where a file is needed
  NotEmpty,      // the directory holds entries besides "." and ".."
  DotEntry,      // "." or "..": not removed, moved or renamed
  Exists,        // the name is held by another entry
  IntoItself,    // a directory moved into itself or one of its subdirectories
  DirFull,       // the directory has no room for the entries
  VolumeFull,    // no free cluster left
  BadName,       // not a name an entry may hold
  ReadOnly,      // the image is open for reading only
  IoError,       // a read or write of the image failed (Volume::LastErrno says why)
  PastEnd,       // the data lie past the end of an image cut short
  TooManyOpen,   // every file handle of the volume is in use
  NotOpen,       // the handle holds no open file or directory
  WrongMode,     // a write to a file opened for reading, or the other way round
  VolumeGone,    // the handle's volume was unmounted or destroyed
  Unusable,      // a FAT boot sector whose layout cannot be mounted
};
// The status in words ("no such file or directory", ...).
const char* StatusText(Status status);

// A directory of the mounted volume: the directory whose chain starts at
// Cluster, or (a cluster below 2 on FAT12/16) the fixed root area.
struct DirRef {
  uint32_t Cluster = 0;
  bool operator==(const DirRef&) const = default;
};

// One entry of a directory, as a listing or a lookup gives it: what the
// commands act on and the window shows.
struct Entry {
  std::string ShortName;  // as the entry holds it: 8 + '.' + 3, blank-padded ("README  .TXT")
  std::string LongName;   // UTF-8; empty when the entry has none
  uint8_t Attr = 0;        // AttrDirectory or 0
  uint8_t Attributes = 0;  // the attribute byte as stored (read-only, hidden, system, archive, directory)
  uint32_t Size = 0;      // 0 for a directory
  uint32_t FirstCluster = 0;
  uint16_t Time = 0, Date = 0;  // last written, DOS format
  DirRef Parent;                // the directory that holds the entry
  bool IsDirectory() const { return (Attr & AttrDirectory) != 0; }
  // "." and "..": the entries of a directory itself.
  bool IsDot() const {
    return !ShortName.empty() && ShortName[0] == '.' && (ShortName == ".       .   " || ShortName == "..      .   ");
  }
  // The name the engine's operations take: "README.TXT", "NOEXT.", "." or "..".
  std::string Name() const;
  // The 8.3 name without a lone dot ("README.TXT", "NOEXT").
  std::string ShownShortName() const;
  // The long name where there is one, else the shown 8.3 name.
  std::string DisplayName() const;
};


// A FAT boot sector as read at mount: its BPB fields by their FAT names and
// the layout they give. Numbers worked out from fields that the check below
// refuses mean nothing (they are 0, or wrapped).
struct VolumeLayout {
  uint8_t FatType = 0;          // by the type string: 12, 16 or 32; 0: no FAT boot sector found
  uint32_t PartitionStart = 0;  // 512-byte sector of the boot sector: 0, or its partition's first

  uint16_t BPB_BytsPerSec = 0;
  uint8_t BPB_SecPerClus = 0;
  uint16_t BPB_RsvdSecCnt = 0;
  uint8_t BPB_NumFATs = 0;
  uint16_t BPB_RootEntCnt = 0;
  uint16_t BPB_TotSec16 = 0;
  uint8_t BPB_Media = 0;
  uint16_t BPB_FATSz16 = 0;
  uint16_t BPB_SecPerTrk = 0;
  uint16_t BPB_NumHeads = 0;
  uint32_t BPB_HiddSec = 0;
  uint32_t BPB_TotSec32 = 0;
  uint32_t BPB_FATSz32 = 0;   // FAT32 only, as are the three below
  uint16_t BPB_ExtFlags = 0;
  uint32_t BPB_RootClus = 0;
  uint16_t BPB_FSInfo = 0;
  uint16_t BPB_BkBootSec = 0;   // sector of the boot sector's backup; 0: none
  uint32_t BS_VolID = 0;        // the volume serial number
  // Blank-padded bytes as on disk, not NUL-terminated; the label and the
  // type string from the FAT12/16 or the FAT32 place, by FatType.
  char BS_OEMName[8] = {};
  char BS_VolLab[11] = {};
  char BS_FilSysType[8] = {};

  // Worked out as FAT's rules name them, in the volume's own sectors.
  uint32_t FATSz = 0;            // BPB_FATSz16, or BPB_FATSz32 when that is 0
  uint32_t RootDirSectors = 0;   // the fixed FAT12/16 root area
  uint32_t TotSec = 0;           // BPB_TotSec16, or BPB_TotSec32 when that is 0
  uint64_t MetaSectors = 0;      // reserved, FAT and root sectors
  uint32_t DataSec = 0;          // TotSec - MetaSectors
  uint32_t CountofClusters = 0;  // DataSec / BPB_SecPerClus

  // Where the volume lies in the image, in the engine's 512-byte sectors
  // (as FatVolumeRecord holds them).
  uint32_t UnitsPerSector = 0;   // BPB_BytsPerSec / 512
  uint32_t FATFirstSector = 0;
  uint32_t FirstRootSector = 0;  // FAT32: the first sector of the root directory's cluster
  uint32_t FirstDataSector = 0;
  uint32_t FsInfoSector = 0;     // 0: no FSInfo sector to keep up to date
  // CountofClusters + 2, no higher than the FAT type's marks and the FAT's room.
  uint32_t MaxCluster = 0;
  bool Mirrored = true;          // FAT32 with mirroring off: only ActiveFat is used
  uint8_t ActiveFat = 0;
};

// Whether a boot sector's layout can be used, and why not. In the order
// in which they are tested.
enum class LayoutStatus : uint8_t {
  Usable,
  BadSectorSize,
  NoSectorsPerCluster,
  ClusterSizeNotPowerOfTwo,
  NoFat,
  NoReservedSectors,
  MetaExceedsVolume,
  NoRootDirectory,
  BeyondAddressable,
  NoDataCluster,
  NoActiveFat,
  RootClusterOutside,
};

// The boot sector `sector` (512 bytes, found at 512-byte sector
// `partitionStart`) as a layout; FatType 0 when it carries no known type string.
VolumeLayout ParseBootSector(const uint8_t* sector, uint32_t partitionStart);
// The first reason that `layout` (a boot sector with a type) cannot be
// mounted, or Usable.
LayoutStatus CheckVolumeLayout(const VolumeLayout& layout);
// Why the mount refuses a layout of that status; nullptr for Usable.
const char* LayoutRefusalText(LayoutStatus status);
// The boot-sector dump of the mount of `layout` (`maxSect` as the caller set
// it for the mount): the BPB fields, the layout and the names, or, for a
// refused layout, as far as the mount got and the line that says why. Empty
// when no boot sector was found.
std::string BootSectorDump(const VolumeLayout& layout, uint32_t maxSect);

class FatEngine;
class Volume;

// What the mounted volume is made of, as the summaries show it. Sector
// numbers and counts are in 512-byte units.
struct VolumeFacts {
  uint8_t FatType = 0;  // 0: nothing mounted; 12, 16 or 32
  uint32_t BytesPerCluster = 0;
  uint32_t MaxCluster = 0;       // every valid cluster number is below it
  uint32_t RootDirSectors = 0;   // the fixed FAT12/16 root area
  bool Mirrored = true;          // every FAT copy is written
  uint64_t ImageShortBy = 0;     // bytes the image lacks of the volume; 0: it holds all
};

namespace detail {
struct Mount;
}

// An open file of the volume. Move-only; closes itself.
class File {
 public:
  enum class Mode : uint8_t { Read, Write };
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool IsOpen() const { return Slot >= 0; }
  // Reads up to `count` bytes from the current position; `got` tells how many
  // came (fewer at the end of the file).
  Status Read(void* buffer, size_t count, size_t& got);
  // Appends `count` bytes; anything short of that is an error (VolumeFull
  // when the volume has no free cluster left).
  Status Write(const void* buffer, size_t count);
  // Writes a written file's entry back and releases the handle; the handle
  // is closed whatever the outcome.
  Status Close();
  uint32_t Size() const;
  uint32_t FirstCluster() const;
  // Entries the file's name takes in its directory: its 8.3 entry and the
  // long-name entries in front of it.
  uint32_t NameEntries() const;

 private:
  friend class Volume;
  std::weak_ptr<detail::Mount> Owner;
  int Slot = -1;
  Mode OpenMode = Mode::Read;
  void Release();
};

// A directory of the volume, read entry by entry ("." and ".." included, as
// the directory holds them). Move-only; closes itself.
class Dir {
 public:
  Dir() = default;
  Dir(Dir&& other) noexcept;  // the directory left behind is closed
  Dir& operator=(Dir&& other) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;

  bool IsOpen() const { return Open; }
  // The next entry: Ok with `done` false and the entry in `out`, Ok with
  // `done` true at the end, or why it cannot be read.
  Status Next(Entry& out, bool& done);
  DirRef Where() const { return Ref; }

 private:
  friend class Volume;
  std::weak_ptr<detail::Mount> Owner;
  DirRef Ref;
  uint32_t Delivered = 0;
  bool Open = false;
};

class Volume {
 public:
  // Which volume of the image Mount takes: the image's own boot sector,
  // else the first partition of its MBR or GPT that holds FAT; 0 the whole
  // image, N partition N (MBR logical ones from 5). A chosen partition
  // bounds the writes: none leaves it.
  static constexpr int kFirstFat = -1;
  struct MountOptions {
    int Partition = kFirstFat;
    bool Writable = true;
    // The caller holds the image (its lock) for a run of operations in which
    // no other program changes it: what was read, and the writes, are kept
    // from one operation to the next, and reach the image at Finish. Off
    // (the window), every operation reads the image afresh and has its
    // changes on the image when it returns.
    bool HeldForRun = false;
    // The volume closes the descriptor when it is unmounted.
    bool OwnsFile = false;
  };

  Volume();
  ~Volume();
  // A volume moved from may only be destroyed or assigned to.
  Volume(Volume&&) noexcept;
  Volume& operator=(Volume&&) noexcept;
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;

  // Mounts the FAT volume of the open image `fd` (read, and written when
  // Writable). What was mounted before is unmounted first. NotFound: no FAT
  // volume; Unusable: a boot sector whose layout cannot be used (Refusal says
  // why); IoError: the image cannot be read; a chosen partition that cannot be
  // used: NotFound with PartitionError set.
  Status Mount(int fd, const MountOptions& options);
  // Writes what is pending and lets the image go; handles still open are
  // left without their volume. The descriptor is closed when it was given
  // to the volume.
  Status Unmount();
  // Writes everything a held run changed to the image.
  Status Finish();
  bool Mounted() const;
  // The image's descriptor; -1 when none is mounted.
  int Fd() const;
  bool Writable() const;

  // Why the last Mount failed, and the boot sector it read (FatType 0 when
  // there was none).
  const VolumeLayout& Layout() const;
  common::PartitionStatus PartitionError() const;
  const char* Refusal() const;
  // The dump of the boot sector the last Mount read; empty when none.
  std::string BootSectorDump() const;
  // The cause of the last IoError (an errno value), and whether it was a
  // read past the end of an image cut short.
  int LastErrno() const;
  bool LastPastEnd() const;

  VolumeFacts Facts() const;
  uint32_t FreeClusters();
  // Clusters of the chain from `first` (a looping chain counts each once at most).
  uint32_t ChainLength(uint32_t first);
  bool HasFreeClusters(uint64_t count);
  // The label (blanks at the end dropped; empty: none), and setting it.
  std::string Label();
  Status SetLabel(const std::string& label);
  static bool IsValidLabel(const std::string& label);
  // Forgets what was read, so that changes of other programs are seen.
  void Refresh();
  // Files open through this volume's handles.
  int OpenFiles() const;

  // The current directory, which names are resolved, made and listed in.
  DirRef CurrentDir() const;
  void SetCurrentDir(DirRef dir);
  DirRef RootDir() const;
  bool AtRoot() const;
  // Enters the subdirectory `name` (an 8.3 name, ".", ".."; "/" the root).
  Status ChangeDir(const std::string& name);

  // Names.
  // The entry a path names: components by their 8.3 or long names, from the
  // root when it starts with '/', else from the current directory.
  Status Resolve(const std::string& path, Entry& out);
  // The entry `name` (an 8.3 name, "." or "..") of the current directory,
  // read afresh.
  Status Lookup(const std::string& name, Entry& out);
  // The padded 11-byte-and-dot form of a name ("DOCS    .   ").
  static std::string Padded12(const std::string& name);
  // The 8.3 name of the current directory's entry whose long name is `utf8`
  // (exactly, else regardless of case); empty when none.
  std::string AliasOfLong(const std::string& utf8);
  // The long name of the entry `shortName`; empty when it has none.
  std::string LongNameOf(const std::string& shortName);
  // Whether the current directory must grow by a cluster to take `count`
  // entries in a run, and whether it has such a run without growing.
  bool MustGrowFor(uint32_t count);
  bool HasRoomFor(uint32_t count);

  // Directories and entries of the current directory (8.3 names).
  Status OpenDir(DirRef dir, Dir& out);
  Status OpenDir(Dir& out) { return OpenDir(CurrentDir(), out); }
  // The subdirectory `name`; `longName` (UTF-8, may be empty) in front of
  // it. Exists when the name is taken.
  Status MakeDir(const std::string& name, const std::string& longName = {});
  Status RemoveDir(const std::string& name);
  bool DirIsEmpty(const std::string& name);
  // Deletes the file `name` (IsDirectory for a subdirectory, not deleted).
  Status Delete(const std::string& name);
  // Deletes, in one pass over the current directory, every file whose entry
  // `match` takes ("." and ".." are never offered); each directory sector and
  // FAT sector is written once. The files deleted go into `files`, the
  // subdirectories matched (left as they are) into `directories`, in
  // directory order.
  Status DeleteMatching(const std::function<bool(const Entry&)>& match, std::vector<Entry>& files,
                        std::vector<Entry>& directories);
  Status Move(const std::string& name, DirRef target, const std::string& newName, const std::string& longName);
  Status SetAttributes(const std::string& name, uint8_t attributes);
  Status SetStamp(const std::string& name, uint16_t time, uint16_t date);

  // Opens the file `name` of the current directory; for writing it is made
  // (with `longName` in front) or appended to.
  Status OpenFile(const std::string& name, File::Mode mode, File& out, const std::string& longName = {});

  // The clock for time stamps (UTC); replaceable by tests.
  void SetClock(std::time_t (*nowUtc)());

 private:
  std::shared_ptr<detail::Mount> M;
  FatEngine& Engine() const;
};

// Keeps the volume's current directory for a scope.
class KeepDir {
 public:
  explicit KeepDir(Volume& volume) : V(volume), Dir(volume.CurrentDir()) {}
  ~KeepDir() { V.SetCurrentDir(Dir); }
  KeepDir(const KeepDir&) = delete;
  KeepDir& operator=(const KeepDir&) = delete;
  DirRef Kept() const { return Dir; }

 private:
  Volume& V;
  DirRef Dir;
};

}  // namespace murbeck::fat
