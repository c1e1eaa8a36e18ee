// The volume's face: mounts, names resolved to entries, File and Dir handles
// and their statuses, on images made by mkfs.fat and read back by mtools and
// fsck.fat.
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "explorer/fat/Volume.h"
#include "tests/support/TestImage.h"

using namespace testimg;
using murbeck::fat::Dir;
using murbeck::fat::Entry;
using murbeck::fat::File;
using murbeck::fat::Status;
using murbeck::fat::Volume;

namespace {

// Runs an mtools command on `image` and returns only what it printed. MTOOLS_SKIP_CHECK=1 turns
// off mtools' own consistency checks. The exit status is dropped, so a failed command shows up
// later as a mismatch in whatever the caller compares.
std::string Mtools(const std::string& tool, const std::string& image, const std::string& args) {
  return Shell("MTOOLS_SKIP_CHECK=1 " + tool + " -i " + Quote(image) + " " + args).Output;
}

// Each test gets a scratch directory. `dir` is declared before `image` because members are
// initialised in declaration order, and `image` is built from `dir`.
class VolumeApi : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::string image = dir / "fat.img";

  // Mounts `image` into `v`, for writing unless `readOnly`.
  void Mount(Volume& v, bool readOnly = false) {
    const int fd = open(image.c_str(), readOnly ? O_RDONLY : O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(v.Mount(fd, {.Writable = !readOnly, .OwnsFile = true}), Status::Ok);
  }
  // Writes `data` to a file of the current directory under the 8.3 `name`, adding `longName` when
  // one is given. Close runs even after a failed Write. When both fail, the Write status is
  // returned rather than Close's.
  static Status Put(Volume& v, const std::string& name, const std::string& data, const std::string& longName = {}) {
    File f;
    if (const Status s = v.OpenFile(name, File::Mode::Write, f, longName); s != Status::Ok) return s;
    const Status written = f.Write(data.data(), data.size());
    const Status closed = f.Close();
    return written != Status::Ok ? written : closed;
  }
  // Reads a whole file of the current directory: the buffer is sized from f.Size() and cut back to
  // the count Read reports. "<not open>" stands for a failed open, so a caller can tell it from an
  // empty file.
  static std::string Get(Volume& v, const std::string& name) {
    File f;
    if (v.OpenFile(name, File::Mode::Read, f) != Status::Ok) return "<not open>";
    std::string data(f.Size(), '\0');
    size_t got = 0;
    EXPECT_EQ(f.Read(data.data(), data.size(), got), Status::Ok);
    data.resize(got);
    return data;
  }
};

TEST_F(VolumeApi, FilesWrittenThroughHandlesReadBackWithMtoolsOnEveryFatType) {
  for (const char* mkfs : {"-F 12", "-F 16", "-F 32"}) {
    SCOPED_TRACE(mkfs);
    // Each FAT type writes its own image, named from the mkfs options after "-F ": "-F 16" gives
    // "16.img".
    image = dir / (std::string(mkfs).substr(3) + ".img");
    MakeFat(image, mkfs, std::string(mkfs) == "-F 32" ? 40960 : 16384);
    // 70000 bytes is more than the largest FAT cluster of 65536 bytes, so the file needs at least
    // two clusters on every image here, and its chain must be followed.
    const std::string data = RandomBytes(70000, 3);
    {
      Volume v;
      Mount(v);
      // DOCS gets "Documents" as its long name; mtools reaches it below only by that long name.
      ASSERT_EQ(v.MakeDir("DOCS", "Documents"), Status::Ok);
      ASSERT_EQ(v.ChangeDir("DOCS"), Status::Ok);
      // From here on, names are taken relative to DOCS.
      ASSERT_EQ(Put(v, "SOMELO~1.BIN", data, "Some long name.bin"), Status::Ok);
      // A handle moved keeps its file; the one it left is closed.
      File a;
      ASSERT_EQ(v.OpenFile("SMALL.TXT", File::Mode::Write, a), Status::Ok);
      File b = std::move(a);
      EXPECT_FALSE(a.IsOpen());
      EXPECT_EQ(a.Write("x", 1), Status::NotOpen);
      EXPECT_EQ(b.Write("small", 5), Status::Ok);
      // One slot in use: the move handed the open file to `b` and did not open a second one.
      EXPECT_EQ(v.OpenFiles(), 1);
    }  // b closes itself, the volume writes what is pending
    // mtools finds both files through the long names, so the long-name entries must be well
    // formed.
    EXPECT_EQ(Mtools("mtype", image, "'::Documents/Some long name.bin'"), data);
    EXPECT_EQ(Mtools("mtype", image, "::DOCS/SMALL.TXT"), "small");
    // fsck.fat -n reports without repairing. The second run after << happens only when the check
    // fails, because gtest evaluates a streamed message only on failure.
    EXPECT_EQ(Shell("fsck.fat -n " + Quote(image)).Status, 0) << Shell("fsck.fat -n " + Quote(image)).Output;

    Volume v;
    // Mounted read-only, so nothing below can change the image.
    Mount(v, true);
    EXPECT_EQ(Get(v, "DOCS/SMALL.TXT"), "<not open>");  // a file of the current directory, not a path
    ASSERT_EQ(v.ChangeDir("DOCS"), Status::Ok);
    // The file written under a long name opens by its 8.3 alias.
    EXPECT_EQ(Get(v, "SOMELO~1.BIN"), data);
    // Each Get closes its handle on return, so none is left open.
    EXPECT_EQ(v.OpenFiles(), 0);
  }
}

TEST_F(VolumeApi, ResolveGivesTheEntryOfAPathInOneCall) {
  MakeFat(image, "-F 16", 16384);
  // "hello" is the 5 bytes every found case expects as the size.
  ASSERT_EQ(Shell("printf 'hello' > " + Quote(dir / "h")).Status, 0);
  // Both the directory and the file are made by mtools, with spaces in their names, so Volume
  // reads long-name entries written by another implementation.
  Mtools("mmd", image, "'::Old Projects'");
  Mtools("mcopy", image, Quote(dir / "h") + " '::Old Projects/Read me.txt'");
  Volume v;
  Mount(v, true);
  Entry folder;
  // The folder's first cluster is the parent cluster expected for the file in every found case.
  ASSERT_EQ(v.Resolve("/Old Projects", folder), Status::Ok);
  struct Case {
    const char* path;
    Status status;
    uint32_t size;
  };
  // The cases are: an absolute path; a relative one in other case from the root; the 8.3 aliases;
  // a "." component; a missing last or middle component; a file used as a directory.
  const Case cases[] = {
      {"/Old Projects/Read me.txt", Status::Ok, 5}, {"old projects/READ ME.TXT", Status::Ok, 5},
      {"/OLDPRO~1/README~1.TXT", Status::Ok, 5},    {"/Old Projects/./Read me.txt", Status::Ok, 5},
      {"/Old Projects/missing", Status::NotFound, 0}, {"/missing/Read me.txt", Status::NotFound, 0},
      {"/Old Projects/Read me.txt/x", Status::NotDirectory, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Entry e;
    EXPECT_EQ(v.Resolve(c.path, e), c.status);
    // A failed case has no entry to check.
    if (c.status != Status::Ok) continue;
    EXPECT_EQ(e.LongName, "Read me.txt");
    EXPECT_EQ(e.ShortName, "README~1.TXT");
    EXPECT_EQ(e.Size, c.size);
    EXPECT_EQ(e.Parent.Cluster, folder.FirstCluster);  // the directory that holds it
  }
  EXPECT_EQ(v.CurrentDir(), v.RootDir());  // resolving enters nothing
}

TEST_F(VolumeApi, HandlesThatOutliveTheirVolumeSayItIsGone) {
  MakeFat(image, "-F 12", 1440);
  {
    Volume v;
    Mount(v);
    // A.TXT is written by a first mount, so the second mount finds it on the image.
    ASSERT_EQ(Put(v, "A.TXT", "aaaa"), Status::Ok);
  }
  // Held on the heap so the volume can be destroyed below while handles still refer to it.
  auto v = std::make_unique<Volume>();
  Mount(*v);
  File reading, writing;
  Dir listing;
  ASSERT_EQ(v->OpenFile("A.TXT", File::Mode::Read, reading), Status::Ok);
  ASSERT_EQ(v->OpenFile("B.TXT", File::Mode::Write, writing), Status::Ok);
  ASSERT_EQ(v->OpenDir(listing), Status::Ok);
  Entry e;
  // `done` starts true, so the check after Next shows that Next cleared it.
  bool done = true;
  ASSERT_EQ(listing.Next(e, done), Status::Ok);
  ASSERT_FALSE(done);
  Dir moved = std::move(listing);  // the one left behind is closed
  EXPECT_EQ(listing.Next(e, done), Status::NotOpen);
  // Moved back, the listing is open again, so the remount below has an open Dir to cut off.
  listing = std::move(moved);

  // Mounted again: the handles of the first mount are left without it.
  Mount(*v);
  char buffer[4];
  // `got` starts at 9, so reading 0 afterwards shows that the failed Read reset it.
  size_t got = 9;
  EXPECT_EQ(reading.Read(buffer, sizeof buffer, got), Status::VolumeGone);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(listing.Next(e, done), Status::VolumeGone);
  // No slots are counted after the remount: the handles of the first mount are not carried over.
  EXPECT_EQ(v->OpenFiles(), 0);

  // Reopened on the second mount, so the destruction below meets an open handle.
  ASSERT_EQ(v->OpenFile("A.TXT", File::Mode::Read, reading), Status::Ok);
  v.reset();  // destroyed with a handle open
  // From here every call on a handle of the destroyed volume reports VolumeGone, Close included.
  // Close still leaves the handle closed, and Size answers 0.
  EXPECT_EQ(reading.Read(buffer, sizeof buffer, got), Status::VolumeGone);
  EXPECT_EQ(writing.Write("b", 1), Status::VolumeGone);
  EXPECT_EQ(writing.Close(), Status::VolumeGone);
  EXPECT_FALSE(writing.IsOpen());
  EXPECT_EQ(reading.Size(), 0u);
  // `reading` closes itself here, with nothing left to close.
}

TEST_F(VolumeApi, EachFailureHasItsOwnStatus) {
  MakeFat(image, "-F 12", 1440);
  {
    Volume v;
    Mount(v);
    ASSERT_EQ(Put(v, "A.TXT", "aaaa"), Status::Ok);
    ASSERT_EQ(v.MakeDir("DOCS"), Status::Ok);
  }
  // The image's bytes, kept to compare after the read-only mount.
  const std::string before = ReadFile(image);
  {
    // Read-only: every change is refused up front, the image untouched.
    Volume v;
    Mount(v, true);
    File f;
    // NEW.TXT does not exist, yet the answer is ReadOnly and not NotFound: writability is judged
    // before the name is looked up.
    EXPECT_EQ(v.OpenFile("NEW.TXT", File::Mode::Write, f), Status::ReadOnly);
    EXPECT_EQ(v.OpenFile("A.TXT", File::Mode::Write, f), Status::ReadOnly);
    EXPECT_EQ(v.MakeDir("NEW"), Status::ReadOnly);
    EXPECT_EQ(v.Delete("A.TXT"), Status::ReadOnly);
    EXPECT_EQ(v.RemoveDir("DOCS"), Status::ReadOnly);
    EXPECT_EQ(v.SetLabel("NEW"), Status::ReadOnly);
    EXPECT_EQ(v.SetAttributes("A.TXT", 0x01), Status::ReadOnly);
    EXPECT_EQ(v.Move("A.TXT", v.RootDir(), "B.TXT", ""), Status::ReadOnly);
    // Reading still works on the read-only mount.
    EXPECT_EQ(Get(v, "A.TXT"), "aaaa");
  }
  EXPECT_EQ(ReadFile(image), before);

  Volume v;
  Mount(v);
  File f;
  Entry e;
  struct Case {
    const char* what;
    Status got, wanted;
  };
  // The calls run while the array is built, left to right, as a braced list is always evaluated.
  // Every one of them is expected to fail, so each one meets the volume as it was built above.
  const Case cases[] = {
      {"open a missing file", v.OpenFile("MISSING.TXT", File::Mode::Read, f), Status::NotFound},
      {"resolve a missing path", v.Resolve("/DOCS/MISSING.TXT", e), Status::NotFound},
      {"delete a missing file", v.Delete("MISSING.TXT"), Status::NotFound},
      {"enter a missing directory", v.ChangeDir("MISSING"), Status::NotFound},
      {"enter a file", v.ChangeDir("A.TXT"), Status::NotDirectory},
      {"open a directory as a file", v.OpenFile("DOCS", File::Mode::Read, f), Status::IsDirectory},
      {"delete a directory as a file", v.Delete("DOCS"), Status::IsDirectory},
      {"make an existing name", v.MakeDir("A.TXT"), Status::Exists},
      {"remove a file as a directory", v.RemoveDir("A.TXT"), Status::NotDirectory},
      {"a long name with a slash", v.OpenFile("X.TXT", File::Mode::Write, f, "a/b"), Status::BadName},
  };
  // StatusText puts the status actually received into words in the failure message.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.wanted) << c.what << ": " << murbeck::fat::StatusText(c.got);
  // The failed ChangeDir calls left the current directory at the root.
  EXPECT_EQ(v.CurrentDir(), v.RootDir());

  // A full volume: the write that finds no cluster says so.
  ASSERT_EQ(v.OpenFile("BIG.BIN", File::Mode::Write, f), Status::Ok);
  // 2 MiB is more than a 1440 KB floppy holds, so the Write must run out of clusters.
  const std::string big = RandomBytes(2 * 1024 * 1024, 5);
  EXPECT_EQ(f.Write(big.data(), big.size()), Status::VolumeFull);
  // Close succeeds after VolumeFull and keeps what was written, which leaves the volume with no
  // free cluster.
  EXPECT_EQ(f.Close(), Status::Ok);
  EXPECT_EQ(v.FreeClusters(), 0u);
  // Put returns its Write failure ahead of Close's status.
  EXPECT_EQ(Put(v, "MORE.TXT", "more"), Status::VolumeFull);

  // Files open at once up to the limit, and the names still resolve.
  std::vector<File> open(6);
  for (size_t i = 0; i < open.size(); ++i) ASSERT_EQ(v.OpenFile("A.TXT", File::Mode::Read, open[i]), Status::Ok) << i;
  File more;
  EXPECT_EQ(v.OpenFile("A.TXT", File::Mode::Read, more), Status::TooManyOpen);
  // Resolve and Move still work while every slot is taken, so neither needs a file handle of its
  // own.
  EXPECT_EQ(v.Resolve("/DOCS", e), Status::Ok);
  EXPECT_EQ(v.Move("A.TXT", v.RootDir(), "C.TXT", ""), Status::Ok);
}

TEST_F(VolumeApi, MountTellsWhyItCannot) {
  MakeFat(image, "-F 12", 1440);
  // In the boot sector, bytes per sector is the 16-bit little-endian value at offsets 11 and 12.
  // Together these two writes set it to 100.
  std::string bad = ReadFile(image);
  bad[11] = 100;  // bytes per sector: no size a sector may have
  bad[12] = 0;
  WriteFile(dir / "bad.img", bad);
  // 64 KiB of zeros: no boot sector at all.
  WriteFile(dir / "zeros.img", std::string(64 * 1024, '\0'));
  struct Case {
    std::string file;
    Status status;
    bool refused;
  };
  // Three outcomes. The good image mounts with no refusal. The bad one gives Unusable with a
  // reason, so Refusal is set. The zero-filled one gives NotFound with no reason.
  for (const Case& c : {Case{image, Status::Ok, false}, Case{dir / "bad.img", Status::Unusable, true},
                        Case{dir / "zeros.img", Status::NotFound, false}}) {
    Volume v;
    const int fd = open(c.file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(v.Mount(fd, {.Writable = false, .OwnsFile = true}), c.status) << c.file;
    EXPECT_EQ(v.Refusal() != nullptr, c.refused) << c.file;
    EXPECT_EQ(v.Mounted(), c.status == Status::Ok);
    Entry e;
    // A volume that failed to mount answers NoVolume; the mounted one answers NotFound for the
    // absent /X.
    EXPECT_EQ(v.Resolve("/X", e), c.status == Status::Ok ? Status::NotFound : Status::NoVolume);
  }
}

TEST_F(VolumeApi, DirectoriesListEntryByEntry) {
  MakeFat(image, "-F 32", 40960);
  Volume v;
  Mount(v);
  ASSERT_EQ(v.MakeDir("SUB"), Status::Ok);
  // Forty files plus SUB make 41 root entries.
  for (int i = 0; i < 40; ++i) ASSERT_EQ(Put(v, "F" + std::to_string(i) + ".TXT", std::to_string(i)), Status::Ok);
  Entry sub;
  ASSERT_EQ(v.Resolve("SUB", sub), Status::Ok);
  // Two listings at once, one of them interrupted by the other, each whole.
  Dir root, inner;
  ASSERT_EQ(v.OpenDir(root), Status::Ok);
  std::vector<std::string> names;
  Entry e;
  bool done = false;
  // Next returns Ok with `done` set once the directory is exhausted, which ends the loop.
  while (root.Next(e, done) == Status::Ok && !done) {
    names.push_back(e.Name());
    EXPECT_EQ(e.Parent, v.RootDir());
    // After the tenth name, a second listing runs to its end while `root` is part way through;
    // `root` then carries on.
    if (names.size() == 10) {
      ASSERT_EQ(v.OpenDir({sub.FirstCluster}, inner), Status::Ok);
      std::vector<std::string> innerNames;
      bool innerDone = false;
      while (inner.Next(e, innerDone) == Status::Ok && !innerDone) innerNames.push_back(e.Name());
      // A fresh subdirectory holds only "." and "..".
      EXPECT_EQ(innerNames, (std::vector<std::string>{".", ".."}));
      // Reaching the end closed the inner handle by itself.
      EXPECT_FALSE(inner.IsOpen());
    }
  }
  ASSERT_EQ(names.size(), 41u);
  // SUB was made first, so it is listed first; Name() ends with "." when there is no extension.
  EXPECT_EQ(names.front(), "SUB.");
  EXPECT_EQ(names.back(), "F39.TXT");
}

}  // namespace
