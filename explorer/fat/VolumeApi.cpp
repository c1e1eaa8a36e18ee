// Volume, File and Dir over the engine: each mount is an engine of its own,
// shared with the handles opened on it, which hold it weakly.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "explorer/fat/FatEngine.h"
#include "explorer/fat/LongName.h"
#include "explorer/fat/Volume.h"

namespace murbeck::fat {

namespace detail {
// The state of one mount, which Volume owns through a shared pointer and each File and Dir holds
// weakly. Unmount replaces it with a fresh Mount, so once nothing locks the old one any more,
// every handle's lock fails and gives VolumeGone.
struct Mount {
  FatEngine Engine;
  bool Writable = false;
  bool OwnsFile = false;
  // Runs when the last shared owner lets go: Unmount, a move-assignment over the Volume, or its
  // destruction. Pending writes go out through FinishRun before the descriptor is closed, since
  // they need the descriptor still open. The descriptor is closed only when the volume was given
  // it through OwnsFile.
  ~Mount() {
    Engine.FinishRun();
    if (OwnsFile && Engine.ImageFile >= 0) ::close(Engine.ImageFile);
  }
};
}  // namespace detail

namespace {

// The boot-sector dump names the sector count the mount was made with.
constexpr uint32_t kMaxSect = 5759;
// Files open at once: the engine keeps two slots for the operations on names
// (a lookup, a move) that may come while they are open.
constexpr int kMaxOpenFiles = SlotCount - 2;

// What an operation that failed without a reason of its own failed of:
// an error of the image when one was counted since `errorsBefore`.
Status FailureSince(const FatEngine& e, uint32_t errorsBefore) {
  // The reason is chosen in this order: no FAT type mounted gives NoVolume; an image error counted
  // since `errorsBefore` gives PastEnd or IoError by the last error; otherwise IoError. Example:
  // errors 3 before and 4 after, with the last one past the end, gives PastEnd.
  if (e.FatVolume.FatType == 0) return Status::NoVolume;
  if (e.IoErrors != errorsBefore) return e.LastIoPastEnd ? Status::PastEnd : Status::IoError;
  return Status::IoError;
}

// Engine reasons that have a Status of their own map one to one (NoRoom becomes DirFull); Failed
// carries no reason and goes to FailureSince.
Status FromEntryStatus(const FatEngine& e, EntryStatus s, uint32_t errorsBefore) {
  switch (s) {
    case EntryStatus::Done: return Status::Ok;
    case EntryStatus::NotFound: return Status::NotFound;
    case EntryStatus::NotDirectory: return Status::NotDirectory;
    case EntryStatus::NotEmpty: return Status::NotEmpty;
    case EntryStatus::DotEntry: return Status::DotEntry;
    case EntryStatus::Exists: return Status::Exists;
    case EntryStatus::IntoItself: return Status::IntoItself;
    case EntryStatus::NoRoom: return Status::DirFull;
    case EntryStatus::BadName: return Status::BadName;
    case EntryStatus::Failed: break;
  }
  return FailureSince(e, errorsBefore);
}

}  // namespace

// Every enumerator has a text; the fallback covers values cast from outside the enum.
const char* StatusText(Status status) {
  switch (status) {
    case Status::Ok: return "done";
    case Status::NoVolume: return "no FAT volume mounted";
    case Status::NotFound: return "no such file or directory";
    case Status::NotDirectory: return "not a directory";
    case Status::IsDirectory: return "is a directory";
    case Status::NotEmpty: return "directory not empty";
    case Status::DotEntry: return "not for \".\" or \"..\"";
    case Status::Exists: return "the name exists already";
    case Status::IntoItself: return "a directory cannot go into itself";
    case Status::DirFull: return "the directory is full";
    case Status::VolumeFull: return "disk full";
    case Status::BadName: return "not a valid name";
    case Status::ReadOnly: return "the image is open read-only";
    case Status::IoError: return "read or write error of the image";
    case Status::PastEnd: return "the data lie past the end of the image";
    case Status::TooManyOpen: return "too many open files";
    case Status::NotOpen: return "not open";
    case Status::WrongMode: return "not open for that";
    case Status::VolumeGone: return "the volume is no longer mounted";
    case Status::Unusable: return "not a usable FAT volume";
  }
  return "unknown status";
}

// ---- File

File::~File() { Release(); }

// The moved-from handle gets Slot -1, so its destructor's Release does nothing and the slot is
// closed once only.
File::File(File&& other) noexcept
    : Owner(std::move(other.Owner)), Slot(std::exchange(other.Slot, -1)), OpenMode(other.OpenMode) {}

// The handle's own slot is released before it takes over the other one. The self-check keeps
// Release from closing the slot that would then be kept.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Release();
    Owner = std::move(other.Owner);
    Slot = std::exchange(other.Slot, -1);
    OpenMode = other.OpenMode;
  }
  return *this;
}

// The engine slot is closed only while the mount still exists. FatClose's outcome is dropped, so a
// file written and left to the destructor reports no failure; Close reports it.
void File::Release() {
  if (Slot < 0) return;
  if (const std::shared_ptr<detail::Mount> m = Owner.lock()) m->Engine.FatClose(static_cast<int8_t>(Slot));
  Slot = -1;
  Owner.reset();
}

// `got` is reset first, so every early return reports 0 bytes. The checks run in the order
// NotOpen, VolumeGone, WrongMode.
Status File::Read(void* buffer, size_t count, size_t& got) {
  got = 0;
  if (Slot < 0) return Status::NotOpen;
  const std::shared_ptr<detail::Mount> m = Owner.lock();
  if (!m) return Status::VolumeGone;
  if (OpenMode != Mode::Read) return Status::WrongMode;
  FatEngine& e = m->Engine;
  const uint32_t errorsBefore = e.IoErrors;
  auto* out = static_cast<uint8_t*>(buffer);
  while (got < count) {
    // The engine takes at most a uint16_t per call, so the request is cut into pieces of 0x8000.
    // Example: 100000 bytes are read as 32768, 32768, 32768 and 1696. A short piece ends the loop.
    const auto piece = static_cast<uint16_t>(std::min<size_t>(count - got, 0x8000));
    const uint16_t n = e.FatRead(out + got, piece, static_cast<int8_t>(Slot));
    got += n;
    if (n != piece) break;
  }
  // A short read with no error counted and the slot's ReadFailed flag clear is the end of the
  // file: Ok, with `got` below `count`.
  if (e.IoErrors != errorsBefore || e.SlotTable[Slot].ReadFailed) return FailureSince(e, errorsBefore);
  return Status::Ok;
}

// Cut into pieces like Read. Bytes written before a short piece stay in the file, and the caller
// is not told how many there were.
Status File::Write(const void* buffer, size_t count) {
  if (Slot < 0) return Status::NotOpen;
  const std::shared_ptr<detail::Mount> m = Owner.lock();
  if (!m) return Status::VolumeGone;
  if (OpenMode != Mode::Write) return Status::WrongMode;
  FatEngine& e = m->Engine;
  const uint32_t errorsBefore = e.IoErrors;
  const auto* in = static_cast<const uint8_t*>(buffer);
  size_t done = 0;
  while (done < count) {
    const auto piece = static_cast<uint16_t>(std::min<size_t>(count - done, 0x8000));
    const uint16_t n = e.FatWrite(in + done, piece, static_cast<int8_t>(Slot));
    done += n;
    if (n != piece) break;
  }
  if (done == count) return Status::Ok;
  // A short write with no image error counted is taken to mean that no cluster was free.
  return e.IoErrors != errorsBefore ? FailureSince(e, errorsBefore) : Status::VolumeFull;
}

// Slot and Owner are cleared before anything is checked, so the handle ends up closed even when
// the volume is gone or FatClose fails.
Status File::Close() {
  if (Slot < 0) return Status::NotOpen;
  const std::shared_ptr<detail::Mount> m = Owner.lock();
  const int slot = std::exchange(Slot, -1);
  Owner.reset();
  if (!m) return Status::VolumeGone;
  FatEngine& e = m->Engine;
  const uint32_t errorsBefore = e.IoErrors;
  return e.FatClose(static_cast<int8_t>(slot)) ? Status::Ok : FailureSince(e, errorsBefore);
}

// Like FirstCluster and NameEntries, this gives 0 for a closed handle or a volume that is gone.
uint32_t File::Size() const {
  const std::shared_ptr<detail::Mount> m = Owner.lock();
  return m && Slot >= 0 ? m->Engine.FatFileSize(static_cast<int8_t>(Slot)) : 0;
}

uint32_t File::FirstCluster() const {
  const std::shared_ptr<detail::Mount> m = Owner.lock();
  return m && Slot >= 0 ? m->Engine.SlotTable[Slot].FirstCluster : 0;
}

// Example: a name stored with two long-name entries gives 1 + 2 = 3.
uint32_t File::NameEntries() const {
  const std::shared_ptr<detail::Mount> m = Owner.lock();
  return m && Slot >= 0 ? 1u + m->Engine.SlotTable[Slot].LfnCount : 0;
}

// ---- Dir

Dir::Dir(Dir&& other) noexcept
    : Owner(std::move(other.Owner)), Ref(other.Ref), Delivered(other.Delivered), Open(std::exchange(other.Open, false)) {}

// A Dir holds no engine slot, so nothing is released before it is overwritten. The other listing
// is marked closed.
Dir& Dir::operator=(Dir&& other) noexcept {
  if (this != &other) {
    Owner = std::move(other.Owner);
    Ref = other.Ref;
    Delivered = other.Delivered;
    Open = std::exchange(other.Open, false);
  }
  return *this;
}

// `done` is set first, so every failing return also says the listing is over. The listing runs in
// the engine's current directory, switched to Ref for this call and switched back by
// KeepCurrentDir on every return. Delivered counts the entries given so far; 0 starts the search
// afresh.
Status Dir::Next(Entry& out, bool& done) {
  done = true;
  if (!Open) return Status::NotOpen;
  const std::shared_ptr<detail::Mount> m = Owner.lock();
  if (!m) return Status::VolumeGone;
  FatEngine& e = m->Engine;
  const KeepCurrentDir keep(e);
  e.SetCurrentDir(Ref);
  const uint32_t errorsBefore = e.IoErrors;
  bool found;
  if (Delivered == 0) {
    found = e.FatFindFirst();
  } else {
    // The engine goes on from the entry after the one this listing gave
    // last (from the start, counting, when another listing came between).
    e.ListEntry.Delivered = Delivered;
    found = e.FatFindNext();
  }
  // An image error or the end of the directory closes the listing, so a later Next gives NotOpen.
  if (e.IoErrors != errorsBefore) {
    Open = false;
    return FailureSince(e, errorsBefore);
  }
  if (!found) {
    Open = false;
    return Status::Ok;
  }
  // The count is kept so the next call resumes after this entry.
  Delivered = e.ListEntry.Delivered;
  out = e.ListedEntry();
  out.Parent = Ref;
  done = false;
  return Status::Ok;
}

// ---- Volume

Volume::Volume() : M(std::make_shared<detail::Mount>()) {}
// A moved-from Volume holds a null M, and every member but destruction and assignment goes through
// it.
Volume::~Volume() = default;
Volume::Volume(Volume&&) noexcept = default;
Volume& Volume::operator=(Volume&&) noexcept = default;

FatEngine& Volume::Engine() const { return M->Engine; }

// Unmount first gives a fresh Mount, so handles of the earlier mount see VolumeGone and no refusal
// or layout of an earlier try is left behind. The cause of a failure is chosen in this order: a
// partition error gives NotFound, a refusal gives Unusable, a counted image error gives IoError,
// else NotFound. Writable and OwnsFile are set even when the mount fails, so an owned descriptor
// is still closed when this Mount goes.
Status Volume::Mount(int fd, const MountOptions& options) {
  Unmount();
  FatEngine& e = Engine();
  e.ImageFile = fd;
  e.FatVolume.MaxSect = kMaxSect;
  e.PartitionChoice = options.Partition;
  M->Writable = options.Writable;
  M->OwnsFile = options.OwnsFile;
  const uint32_t errorsBefore = e.IoErrors;
  if (!e.FatMount()) {
    if (e.PartitionError != common::PartitionStatus::Ok) return Status::NotFound;
    if (e.MountRefusal != nullptr) return Status::Unusable;
    return e.IoErrors != errorsBefore ? Status::IoError : Status::NotFound;
  }
  // Only a mount that worked takes over HeldForRun.
  e.ImageHeldForRun = options.HeldForRun;
  return Status::Ok;
}

// Finish gives NoVolume when no descriptor is set, and that is turned into Ok, so unmounting twice
// is no error. The old Mount's destructor then runs FinishRun again.
Status Volume::Unmount() {
  const Status s = Finish();
  // A new engine: handles of the old mount find it gone. What the old
  // one read (the layout, the reasons of a refusal) goes with it.
  M = std::make_shared<detail::Mount>();
  return s == Status::NoVolume ? Status::Ok : s;
}

// Tests the descriptor, not the FAT type. Failure is detected by image errors counted across
// FinishRun.
Status Volume::Finish() {
  FatEngine& e = Engine();
  if (e.ImageFile < 0) return Status::NoVolume;
  const uint32_t errorsBefore = e.IoErrors;
  e.FinishRun();
  return e.IoErrors != errorsBefore ? Status::IoError : Status::Ok;
}

// Needs both a descriptor and a FAT type; a descriptor on its own does not count as mounted.
bool Volume::Mounted() const { return Engine().ImageFile >= 0 && Engine().FatVolume.FatType != 0; }
int Volume::Fd() const { return Engine().ImageFile; }
bool Volume::Writable() const { return M->Writable; }
const VolumeLayout& Volume::Layout() const { return Engine().MountLayout; }
common::PartitionStatus Volume::PartitionError() const { return Engine().PartitionError; }
const char* Volume::Refusal() const { return Engine().MountRefusal; }
// Uses the same kMaxSect that Mount gives the engine, so the dump names the count the mount used.
std::string Volume::BootSectorDump() const { return fat::BootSectorDump(Engine().MountLayout, kMaxSect); }
int Volume::LastErrno() const { return Engine().LastIoErrno; }
bool Volume::LastPastEnd() const { return Engine().LastIoPastEnd; }

VolumeFacts Volume::Facts() const {
  const FatVolumeRecord& v = Engine().FatVolume;
  VolumeFacts f;
  f.FatType = v.FatType;
  f.BytesPerCluster = v.BytesPerCluster;
  f.MaxCluster = v.MaxCluster;
  f.RootDirSectors = v.RootDirSectors;
  f.Mirrored = v.Mirrored;
  f.ImageShortBy = v.ImageShortBy;
  return f;
}

uint32_t Volume::FreeClusters() { return Engine().FreeClusterCount(); }

// Follows the FAT from `first` while the cluster is valid. The count cap ends a looping chain.
// Example: with MaxCluster 100, the chain 5 → 6 → 5 gives 100.
uint32_t Volume::ChainLength(uint32_t first) {
  FatEngine& e = Engine();
  uint32_t count = 0;
  for (uint32_t c = first; e.ValidCluster(c) && count < e.FatVolume.MaxCluster; c = e.GetFatEntry(c)) ++count;
  return count;
}

bool Volume::HasFreeClusters(uint64_t count) { return Engine().HasFreeClusters(count); }
std::string Volume::Label() { return Engine().VolumeLabel(); }

// The checks run in the order NoVolume, then ReadOnly, and only then is the engine asked.
Status Volume::SetLabel(const std::string& label) {
  if (!Mounted()) return Status::NoVolume;
  if (!M->Writable) return Status::ReadOnly;
  FatEngine& e = Engine();
  const uint32_t errorsBefore = e.IoErrors;
  return FromEntryStatus(e, e.FatSetLabel(label), errorsBefore);
}

bool Volume::IsValidLabel(const std::string& label) { return FatEngine::IsValidLabel(label); }
void Volume::Refresh() { Engine().ForgetImageCache(); }

// Counts every slot of the engine that is in use. OpenFile compares this count with kMaxOpenFiles,
// which keeps two slots back.
int Volume::OpenFiles() const {
  return static_cast<int>(std::count_if(std::begin(Engine().SlotTable), std::end(Engine().SlotTable),
                                        [](const FileSlot& s) { return s.Mode != ModeFree; }));
}

DirRef Volume::CurrentDir() const { return Engine().CurrentDir(); }
void Volume::SetCurrentDir(DirRef dir) { Engine().SetCurrentDir(dir); }
DirRef Volume::RootDir() const { return {Engine().RootDir()}; }
bool Volume::AtRoot() const { return Engine().AtRoot(); }

// "/" goes straight to the engine. Any other name must be an entry of the current directory that
// is a directory, and its first cluster becomes the new current directory through DirClusterOf.
Status Volume::ChangeDir(const std::string& name) {
  if (!Mounted()) return Status::NoVolume;
  FatEngine& e = Engine();
  if (name == "/") {
    e.FatChdir("/");
    return Status::Ok;
  }
  Entry entry;
  const Status s = Lookup(name, entry);
  if (s != Status::Ok) return s;
  if (!entry.IsDirectory()) return Status::NotDirectory;
  e.SetCurrentDir({e.DirClusterOf(entry.FirstCluster)});
  return Status::Ok;
}

Status Volume::Lookup(const std::string& name, Entry& out) {
  if (!Mounted()) return Status::NoVolume;
  FatEngine& e = Engine();
  const uint32_t errorsBefore = e.IoErrors;
  // A failed lookup with no image error counted means the name is not there.
  if (!e.Lookup(name.c_str(), out)) return e.IoErrors != errorsBefore ? FailureSince(e, errorsBefore) : Status::NotFound;
  out.Parent = e.CurrentDir();
  return Status::Ok;
}

// KeepCurrentDir restores the engine's current directory on every return, so walking the path
// leaves the caller's directory as it was. Empty components and "." are dropped: "/DOCS//./A.TXT"
// gives DOCS and A.TXT, while ".." is kept and looked up as an entry.
Status Volume::Resolve(const std::string& path, Entry& out) {
  if (!Mounted()) return Status::NoVolume;
  FatEngine& e = Engine();
  const KeepCurrentDir keep(e);
  size_t at = 0;
  if (!path.empty() && path[0] == '/') {
    e.FatChdir("/");
    at = 1;
  }
  std::vector<std::string> parts;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (end > at && path.compare(at, end - at, ".") != 0) parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  // Reached for "", "/", "." and the like.
  if (parts.empty()) {
    // The directory itself, as its "." names it (the root has none: made up).
    if (e.Lookup(".", out)) {
      out.Parent = e.CurrentDir();
      return Status::Ok;
    }
    out = Entry{};
    out.ShortName = ".       .   ";
    out.Attr = out.Attributes = AttrDirectory;
    out.FirstCluster = e.CurrentDir().Cluster;
    out.Parent = e.CurrentDir();
    return Status::Ok;
  }
  // Each component is first tried as a long name in the directory reached so far, and its 8.3
  // alias is used when it has one. Every component but the last must be a directory, which is then
  // entered.
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string name = parts[i];
    const std::string alias = e.ShortNameOfLong(name);
    if (!alias.empty()) name = alias;
    const Status s = Lookup(name, out);
    if (s != Status::Ok) return s;
    if (i + 1 < parts.size()) {
      if (!out.IsDirectory()) return Status::NotDirectory;
      e.SetCurrentDir({e.DirClusterOf(out.FirstCluster)});
    }
  }
  return Status::Ok;
}

// A scratch engine per thread lets this static member use the engine's 8.3 rule without a mount,
// and threads do not share it. The slot is freed by hand after the 8-byte name, '.', and the
// 3-byte extension are copied into 12 characters.
std::string Volume::Padded12(const std::string& name) {
  // The engine's own rule for 8.3 names, on an engine of no image kept for it.
  thread_local FatEngine scratch;
  const int8_t slot = scratch.AllocSlot();
  scratch.MakeShortName(name.c_str(), slot);
  const FileSlot& s = scratch.SlotTable[slot];
  std::string out(reinterpret_cast<const char*>(s.Name), 8);
  out += '.';
  out.append(reinterpret_cast<const char*>(s.Ext), 3);
  scratch.SlotTable[slot].Mode = ModeFree;
  return out;
}

std::string Volume::AliasOfLong(const std::string& utf8) { return Engine().ShortNameOfLong(utf8); }
std::string Volume::LongNameOf(const std::string& shortName) { return Engine().LongNameOf(shortName.c_str()); }
bool Volume::MustGrowFor(uint32_t count) { return Engine().MustGrowFor(count); }
bool Volume::HasRoomFor(uint32_t count) { return Engine().HasRoomFor(count); }

// `out` is reset first, so a failure leaves it closed. Nothing is read here; Next reads the
// directory.
Status Volume::OpenDir(DirRef dir, Dir& out) {
  out = Dir{};
  if (!Mounted()) return Status::NoVolume;
  out.Owner = M;
  out.Ref = dir;
  out.Open = true;
  return Status::Ok;
}

// The name is looked up first so that a taken name reports Exists. A failure with no image error
// counted is DirFull while a cluster is still free, else VolumeFull.
Status Volume::MakeDir(const std::string& name, const std::string& longName) {
  if (!Mounted()) return Status::NoVolume;
  if (!M->Writable) return Status::ReadOnly;
  FatEngine& e = Engine();
  Entry existing;
  if (e.Lookup(name.c_str(), existing)) return Status::Exists;
  const uint32_t errorsBefore = e.IoErrors;
  if (e.FatMkdir(name.c_str(), longName.empty() ? nullptr : longName.c_str())) return Status::Ok;
  if (e.IoErrors != errorsBefore) return FailureSince(e, errorsBefore);
  return e.HasFreeClusters(1) ? Status::DirFull : Status::VolumeFull;
}

Status Volume::RemoveDir(const std::string& name) {
  if (!Mounted()) return Status::NoVolume;
  if (!M->Writable) return Status::ReadOnly;
  FatEngine& e = Engine();
  const uint32_t errorsBefore = e.IoErrors;
  return FromEntryStatus(e, e.FatRmdir(name.c_str()), errorsBefore);
}

bool Volume::DirIsEmpty(const std::string& name) { return Engine().FatDirIsEmpty(name.c_str()); }

// The engine's NotDirectory here means the name is a directory, so it becomes IsDirectory before
// the general mapping, which would give NotDirectory.
Status Volume::Delete(const std::string& name) {
  if (!Mounted()) return Status::NoVolume;
  if (!M->Writable) return Status::ReadOnly;
  FatEngine& e = Engine();
  const uint32_t errorsBefore = e.IoErrors;
  const EntryStatus s = e.FatDeleteFile(name.c_str());
  return s == EntryStatus::NotDirectory ? Status::IsDirectory : FromEntryStatus(e, s, errorsBefore);
}

Status Volume::DeleteMatching(const std::function<bool(const Entry&)>& match, std::vector<Entry>& files,
                              std::vector<Entry>& directories) {
  if (!Mounted()) return Status::NoVolume;
  if (!M->Writable) return Status::ReadOnly;
  FatEngine& e = Engine();
  const uint32_t errorsBefore = e.IoErrors;
  if (e.FatDeleteMatching(match, files, directories)) return Status::Ok;
  // A failure with no image error counted still reports IoError.
  return e.IoErrors != errorsBefore ? FailureSince(e, errorsBefore) : Status::IoError;
}

Status Volume::Move(const std::string& name, DirRef target, const std::string& newName, const std::string& longName) {
  if (!Mounted()) return Status::NoVolume;
  if (!M->Writable) return Status::ReadOnly;
  FatEngine& e = Engine();
  const uint32_t errorsBefore = e.IoErrors;
  return FromEntryStatus(e, e.FatMove(name.c_str(), target, newName.c_str(), longName.c_str()), errorsBefore);
}

Status Volume::SetAttributes(const std::string& name, uint8_t attributes) {
  if (!Mounted()) return Status::NoVolume;
  if (!M->Writable) return Status::ReadOnly;
  FatEngine& e = Engine();
  const uint32_t errorsBefore = e.IoErrors;
  return FromEntryStatus(e, e.FatSetAttributes(name.c_str(), attributes), errorsBefore);
}

Status Volume::SetStamp(const std::string& name, uint16_t time, uint16_t date) {
  if (!Mounted()) return Status::NoVolume;
  if (!M->Writable) return Status::ReadOnly;
  FatEngine& e = Engine();
  const uint32_t errorsBefore = e.IoErrors;
  return FromEntryStatus(e, e.FatSetStamp(name.c_str(), time, date), errorsBefore);
}

// `out` is reset first, so every failure leaves it closed. The open-file limit is checked before
// the engine is asked.
Status Volume::OpenFile(const std::string& name, File::Mode mode, File& out, const std::string& longName) {
  out = File{};
  if (!Mounted()) return Status::NoVolume;
  if (mode == File::Mode::Write && !M->Writable) return Status::ReadOnly;
  FatEngine& e = Engine();
  const uint32_t errorsBefore = e.IoErrors;
  if (OpenFiles() >= kMaxOpenFiles) return Status::TooManyOpen;
  const int8_t slot = [&] {
    // A directory is no file: the engine reads it as an empty one and enters
    // it; here it is closed again and the current directory kept.
    const KeepCurrentDir keep(e);
    return e.FatOpen(name.c_str(), mode == File::Mode::Read ? ModeRead : ModeWrite,
                     longName.empty() ? nullptr : longName.c_str());
  }();
  // A directory opened for reading is closed again at once and reported as IsDirectory.
  if (slot >= 0 && (e.SlotTable[slot].EntryAttr & AttrDirectory) && e.SlotTable[slot].Mode == ModeRead) {
    e.FatClose(slot);
    return Status::IsDirectory;
  }
  // Why the open failed is worked out in this order: an image error, a directory of that name, a
  // long name that is not valid UTF-8 or not a valid long name, NotFound for reading, and for
  // writing DirFull or VolumeFull by whether one cluster is free.
  if (slot < 0) {
    // Why: looked up only now, so that an open that works looks its name up once.
    if (e.IoErrors != errorsBefore) return FailureSince(e, errorsBefore);
    Entry found;
    if (e.Lookup(name.c_str(), found) && found.IsDirectory()) return Status::IsDirectory;
    if (e.IoErrors != errorsBefore) return FailureSince(e, errorsBefore);
    std::u16string wide;
    if (!longName.empty() && (!Utf8ToUtf16(longName, wide) || !IsValidLongName(wide))) return Status::BadName;
    if (mode == File::Mode::Read) return Status::NotFound;
    return e.HasFreeClusters(1) ? Status::DirFull : Status::VolumeFull;
  }
  out.Owner = M;
  out.Slot = slot;
  out.OpenMode = mode;
  return Status::Ok;
}

// The clock is kept in the current Mount's engine. Mount and Unmount replace that Mount, so a
// clock set before Mount is not kept.
void Volume::SetClock(std::time_t (*nowUtc)()) { Engine().NowUtc = nowUtc; }

}  // namespace murbeck::fat
