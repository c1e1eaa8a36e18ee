// The FAT engine on real images made by mkfs.fat, filled and read back by
// mtools, and checked by fsck.fat.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "explorer/fat/FatEngine.h"
#include "common/FatLayout.h"
#include "tests/support/TestImage.h"

using namespace testimg;

namespace {

// Reads a little-endian 32-bit value at byte offset at. The top byte is widened to uint32_t before
// the shift by 24, so a byte of 0x80 or more cannot shift into an int's sign bit; for example,
// bytes 00 00 00 F0 give 0xF0000000.
uint32_t Le32(const std::string& s, size_t at) {
  return static_cast<uint8_t>(s[at]) | (static_cast<uint8_t>(s[at + 1]) << 8) |
         (static_cast<uint8_t>(s[at + 2]) << 16) | (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24);
}
// Reads a little-endian 16-bit value at byte offset at; for example, bytes 0x00 0x08 give 0x0800,
// which is 2048.
uint16_t Le16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | (static_cast<uint8_t>(s[at + 1]) << 8));
}

class Engine : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::string image;
  std::string pane;
  // The callback appends to pane, so a test can check that an operation printed nothing.
  murbeck::fat::FatEngine e{[this](const char* text) { pane += text; }};

  // The fixture opened ImageFile, so it closes it here; a value below zero means nothing is
  // attached.
  ~Engine() override {
    if (e.ImageFile >= 0) close(e.ImageFile);
  }

  // The boot-sector dump of the last mount.
  std::string Dump() const { return murbeck::fat::BootSectorDump(e.MountLayout, e.FatVolume.MaxSect); }

  // Closes any earlier descriptor before opening the new path, so tests can attach the same path
  // again to remount it or to reopen it read-only with O_RDONLY. Attaching does not mount. MaxSect
  // is set to the fixed value that the dump tests expect on their "MaxSect 5759" line.
  void Attach(const std::string& path, int flags = O_RDWR) {
    if (e.ImageFile >= 0) close(e.ImageFile);
    image = path;
    e.ImageFile = open(path.c_str(), flags);
    // ASSERT_GE in a void helper returns from Attach only, so the calling test goes on unless it
    // checks for fatal failures itself.
    ASSERT_GE(e.ImageFile, 0) << path;
    e.FatVolume.MaxSect = 5759;
  }
  // A fresh image of the given geometry, mounted.
  void Fresh(const std::string& mkfsArgs, unsigned kib) {
    // The size is in KiB, so 1440 makes the 2880-sector floppy that most tests use.
    MakeFat(dir / "fat.img", mkfsArgs, kib);
    Attach(dir / "fat.img");
    // On failure the boot-sector dump is printed, showing how far the mount got.
    ASSERT_TRUE(e.FatMount()) << Dump();
  }
  // Writes data in pieces of at most 512 bytes, because FatWrite takes a uint16_t count; 1000
  // bytes go as 512 and then 488. A short write closes the slot and fails. The result is
  // FatClose's, so a close that cannot reach the image, as on a read-only file, counts as failure.
  // Writing to an existing name appends to it.
  bool Put(const std::string& name, const std::string& data) {
    const int8_t slot = e.FatOpen(name.c_str(), murbeck::fat::ModeWrite);
    if (slot < 0) return false;
    for (size_t at = 0; at < data.size(); at += 512) {
      const uint16_t n = static_cast<uint16_t>(std::min<size_t>(512, data.size() - at));
      if (e.FatWrite(data.data() + at, n, slot) != n) {
        e.FatClose(slot);
        return false;
      }
    }
    return e.FatClose(slot);
  }
  // Sizes the buffer from FatFileSize and reads it in pieces of at most 512 bytes, expecting each
  // read to be full. A name that cannot be opened yields the text "<missing>" rather than an empty
  // string, so it never compares equal to an empty file.
  std::string Get(const std::string& name) {
    const int8_t slot = e.FatOpen(name.c_str(), murbeck::fat::ModeRead);
    if (slot < 0) return "<missing>";
    std::string out(e.FatFileSize(slot), '\0');
    for (size_t at = 0; at < out.size(); at += 512) {
      const uint16_t n = static_cast<uint16_t>(std::min<size_t>(512, out.size() - at));
      EXPECT_EQ(e.FatRead(out.data() + at, n, slot), n);
    }
    e.FatClose(slot);
    return out;
  }
  // The slot fields of a name found in the current directory.
  murbeck::fat::FileSlot Find(const std::string& name) {
    // Looks a name up through the engine's own slot machinery: a slot is taken, the short name is
    // built into it, and FindEntry searches the current directory.
    const int8_t slot = e.AllocSlot();
    e.MakeShortName(name.c_str(), slot);
    EXPECT_TRUE(e.FindEntry(slot)) << name;
    // The copy is taken before Mode is cleared in the table, so the caller gets the entry's
    // sector, index, cluster and size as FindEntry filled them in.
    murbeck::fat::FileSlot copy = e.SlotTable[slot];
    e.SlotTable[slot].Mode = 0;
    return copy;
  }
  // Follows the FAT from first while the value is a data cluster, meaning at least 2 and below
  // EocThreshold. The 100000-entry cap ends the walk on a looping chain. A first cluster of 0, as
  // an empty file has, yields an empty vector.
  std::vector<uint32_t> Chain(uint32_t first) {
    std::vector<uint32_t> chain;
    for (uint32_t c = first; c >= 2 && c < e.FatVolume.EocThreshold && chain.size() < 100000; c = e.GetFatEntry(c))
      chain.push_back(c);
    return chain;
  }
  // Collects the padded short names ("NAME    .EXT") of the current directory in the order
  // FatFindFirst and FatFindNext produce them.
  std::vector<std::string> List() {
    std::vector<std::string> names;
    for (bool ok = e.FatFindFirst(); ok; ok = e.FatFindNext()) names.emplace_back(e.ListEntry.ShortName);
    return names;
  }
};

// For a 1.44 MB FAT12 floppy: 1 reserved sector plus two FATs of 9 sectors puts the root at 19.
// The root's 224 entries of 32 bytes fill 14 sectors, so data starts at 33. That leaves 2880 - 33
// = 2847 one-sector clusters, numbered 2 to 2848, and MaxCluster is one past the last, 2849. The
// hex after a sector number is its byte offset: 33 * 512 = 0x4200.
TEST_F(Engine, FloppyDumpShowsLayout) {
  Fresh("-F 12 -n NO_NAME", 1440);
  EXPECT_EQ(pane, "");  // the dump is its caller's to print
  const murbeck::fat::FatVolumeRecord& v = e.FatVolume;
  EXPECT_EQ(v.FatType, 12);
  EXPECT_EQ(v.RootDirSectors, 14u);
  EXPECT_EQ(v.FATFirstSector, 1u);
  EXPECT_EQ(v.FirstRootSector, 19u);
  EXPECT_EQ(v.FirstDataSector, 33u);
  EXPECT_EQ(v.MaxCluster, 2849u);
  for (const char* line :
       {"Bytes Per Sec: 512\n", "Media:         240\n", "Tot Sec 16:    2880\n",
        "Data Sectors of Partition : 2847\n", "Data Clusters of Partition: 2847\n", "Type of FAT               : FAT12\n",
        "Bootsector OEM-NAME: mkfs.fat\nVolume Label: NO_NAME    \nFile System String: FAT12   \n",
        "FAT12\nFATFirstSector  1, 200\nFirstRootSector 19\nRootDirSectors  14\nFirstDataSector 33, 4200\n"
        "MaxSect         5759\nFirstDirCluster 0\nMaxCluster      2849\nSec Per Cluster 1\n"})
    EXPECT_NE(Dump().find(line), std::string::npos) << line << "\nin:\n" << Dump();
  EXPECT_TRUE(List().empty());  // an empty root lists nothing
}

// Every geometry: the engine's writes are clean for fsck.fat and read back by
// mtools; what mtools wrote, long names included, the engine reads and deletes.
struct Geometry {
  const char* mkfs;
  unsigned kib;
  uint8_t type;
};
class EveryGeometry : public Engine, public ::testing::WithParamInterface<Geometry> {};

// Each image first receives a file with a long name from mtools. The engine then lists, reads and
// deletes it, builds a subdirectory holding a 70000-byte file, an empty file and a nested
// directory, and adds a root file. Finally fsck.fat and mtools judge the result.
TEST_P(EveryGeometry, WritesAreCleanAndReadBackByMtools) {
  const Geometry g = GetParam();
  MakeFat(dir / "fat.img", g.mkfs, g.kib);
  const std::string theirs = RandomBytes(3000, 1);
  WriteFile(dir / "theirs.bin", theirs);
  ASSERT_EQ(Mtools("mcopy", dir / "fat.img", Quote(dir / "theirs.bin") + " '::Their long name.bin'").Status, 0);
  Attach(dir / "fat.img");
  ASSERT_TRUE(e.FatMount()) << Dump();
  EXPECT_EQ(e.FatVolume.FatType, g.type);

  // The listing shows only the short alias that mtools made for the long name.
  ASSERT_EQ(List(), (std::vector<std::string>{"THEIRL~1.BIN"}));
  // Once the listing has run out, ListEntry no longer carries the long name; fetching the first
  // entry again brings it back.
  EXPECT_STREQ(e.ListEntry.LongName, "");
  e.FatFindFirst();
  EXPECT_STREQ(e.ListEntry.LongName, "Their long name.bin");
  EXPECT_EQ(Get("THEIRL~1.BIN"), theirs);

  const std::string ours = RandomBytes(70000, 2);
  ASSERT_TRUE(e.FatMkdir("SUB"));
  ASSERT_TRUE(e.FatChdir("SUB"));
  ASSERT_TRUE(Put("DATA.BIN", ours));
  ASSERT_TRUE(Put("EMPTY.TXT", ""));
  ASSERT_TRUE(e.FatMkdir("DEEP"));
  ASSERT_TRUE(e.FatChdir(".."));
  // Deleting by the short alias must also take away the long name, which the mdir check below
  // looks for.
  ASSERT_TRUE(e.FatDelete("THEIRL~1.BIN"));
  ASSERT_TRUE(Put("ROOT.TXT", "root file\n"));
  // No sector read or write failed during the whole sequence.
  EXPECT_EQ(e.IoErrors, 0u);

  EXPECT_TRUE(FsckClean(dir / "fat.img"));
  const CommandResult back = Mtools("mtype", dir / "fat.img", "::SUB/DATA.BIN");
  EXPECT_EQ(back.Output, ours);
  EXPECT_EQ(Mtools("mtype", dir / "fat.img", "::ROOT.TXT").Output, "root file\n");
  const CommandResult listing = Mtools("mdir", dir / "fat.img", "-b -/ ::");
  EXPECT_NE(listing.Output.find("::/SUB/EMPTY.TXT"), std::string::npos) << listing.Output;
  EXPECT_NE(listing.Output.find("::/SUB/DEEP/"), std::string::npos) << listing.Output;
  EXPECT_EQ(listing.Output.find("THEIR"), std::string::npos) << listing.Output;
}

// Covers the FAT12 floppy sizes from 360 KiB to 2.88 MB and one with a single FAT (-f 1), FAT16 at
// 16 MiB and at 32 MiB with 4 sectors per cluster, and FAT32 at 40 MiB with one sector per
// cluster.
INSTANTIATE_TEST_SUITE_P(Images, EveryGeometry,
                         ::testing::Values(Geometry{"-F 12", 360, 12}, Geometry{"-F 12", 720, 12},
                                           Geometry{"-F 12", 1200, 12}, Geometry{"-F 12", 1440, 12},
                                           Geometry{"-F 12", 2880, 12}, Geometry{"-F 12 -f 1", 1440, 12},
                                           Geometry{"-F 16", 16384, 16}, Geometry{"-F 16 -s 4", 32768, 16},
                                           Geometry{"-F 32 -s 1", 40960, 32}));

// A long name belongs to the entry after it only when its checksum and
// order say so; lookups by long name see what another program changed.
TEST_F(Engine, LongNamesAreCheckedAndLookedUpAfresh) {
  MakeFat(dir / "fat.img", "-F 12", 1440);
  WriteFile(dir / "f", "data");
  ASSERT_EQ(Mtools("mcopy", dir / "fat.img", Quote(dir / "f") + " '::First long name.txt'").Status, 0);
  const std::string pristine = ReadFile(dir / "fat.img");
  // Two parts: the last ("me.txt", marked 0x40) stands first, then part 1.
  const size_t lfn = pristine.find(std::string("F\0i\0r\0s\0t", 9)) - 1 - 32;
  ASSERT_EQ(static_cast<uint8_t>(pristine[lfn]), 0x42);
  ASSERT_EQ(static_cast<uint8_t>(pristine[lfn + 32]), 0x01);
  struct Case {
    const char* what;
    size_t at;
    char byte;
    const char* longName;
  };
  // Each case changes one byte of the pristine image. Offset 13 of a long-name entry is its
  // checksum of the short name. 0x02 drops the last-part flag, 0x43 claims a third part that is
  // not there, and 0xE5 deletes either part. Every change but the first must leave the short name
  // without a long one.
  const Case cases[] = {
      {"as written", 0, pristine[lfn], "First long name.txt"},
      {"wrong checksum", 13, static_cast<char>(pristine[lfn + 13] ^ 1), ""},
      {"no last-part mark", 0, 0x02, ""},
      {"a part missing", 0, 0x43, ""},
      {"last part deleted", 0, static_cast<char>(0xE5), ""},
      {"first part deleted", 32, static_cast<char>(0xE5), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The image is restored and remounted for each case, so one case's patch never carries into
    // the next.
    WriteFile(dir / "fat.img", pristine);
    PatchBytes(dir / "fat.img", lfn + c.at, std::string(1, c.byte));
    Attach(dir / "fat.img");
    ASSERT_TRUE(e.FatMount());
    ASSERT_TRUE(e.FatFindFirst());
    EXPECT_STREQ(e.ListEntry.ShortName, "FIRSTL~1.TXT");
    EXPECT_STREQ(e.ListEntry.LongName, c.longName);
    // Long-name lookup ignores case: "first LONG name.TXT" finds the alias. When the long name is
    // not accepted, the lookup returns an empty string.
    EXPECT_EQ(e.ShortNameOfLong("first LONG name.TXT"), *c.longName ? "FIRSTL~1.TXT" : "");
    EXPECT_EQ(e.LongNameOf("FIRSTL~1.TXT"), c.longName);
  }

  // The window's way: every lookup reads the directory afresh.
  WriteFile(dir / "fat.img", pristine);
  Attach(dir / "fat.img");
  ASSERT_TRUE(e.FatMount());
  // The third argument gives the long name that is stored with the new short name.
  const int8_t slot = e.FatOpen("SECOND.TXT", murbeck::fat::ModeWrite, "Second name, ours.txt");
  ASSERT_GE(slot, 0);
  ASSERT_TRUE(e.FatClose(slot));
  EXPECT_EQ(e.ShortNameOfLong("Second name, ours.txt"), "SECOND.TXT");
  ASSERT_EQ(Mtools("mren", dir / "fat.img", "'::Second name, ours.txt' '::Renamed by mtools.txt'").Status, 0);
  // After mtools renames the file, lookups by the old long name fail and the new name is found.
  // This shows lookups read the directory again instead of keeping an earlier listing.
  EXPECT_EQ(e.ShortNameOfLong("Second name, ours.txt"), "");
  EXPECT_NE(e.ShortNameOfLong("renamed BY mtools.txt"), "");
  // SECOND.TXT was created with no data, so reading it through its new long name gives an empty
  // string.
  EXPECT_EQ(Get(e.ShortNameOfLong("Renamed by mtools.txt")), "");
  EXPECT_TRUE(FsckClean(dir / "fat.img"));
  // Names a long-name entry cannot hold are refused.
  EXPECT_EQ(e.FatOpen("BAD.TXT", murbeck::fat::ModeWrite, "a:b"), -1);
  EXPECT_EQ(e.FatOpen("BAD.TXT", murbeck::fat::ModeWrite, "\xC3("), -1);  // not UTF-8
}

// Builds a disk image in memory from a master boot record, 2047 empty sectors and an 8 MiB FAT16
// volume. The mount must find the volume through the first partition entry, and mtools and
// fsck.fat then judge it at its offset.
TEST_F(Engine, MountsTheFirstPartitionOfADisk) {
  MakeFat(dir / "part.img", "-F 16 -s 1", 8192);
  // A master boot record whose first partition starts at sector 2048.
  std::string mbr(512, '\0');
  // The first partition entry starts at byte 446; byte 4 of the entry is its type, here 0x06.
  mbr[446 + 4] = 0x06;
  // Bytes 8 to 11 of the entry hold the start sector in little-endian order: 0x00, 0x08 gives
  // 0x0800 = 2048, which is 1 MiB in.
  mbr[454] = 0x00;
  mbr[455] = 0x08;
  // Bytes 12 to 15 hold the sector count: 0x4000 = 16384 sectors, the 8 MiB of part.img.
  mbr[458] = 0x00;
  mbr[459] = 0x40;
  // The 0x55, 0xAA signature at the end of the sector marks it as a boot record.
  mbr[510] = 0x55;
  mbr[511] = static_cast<char>(0xAA);
  WriteFile(dir / "disk.img", mbr + std::string(2047 * 512, '\0') + ReadFile(dir / "part.img"));
  Attach(dir / "disk.img");
  ASSERT_TRUE(e.FatMount()) << Dump();
  EXPECT_EQ(e.FatVolume.FatType, 16);
  // Sector numbers count from the disk's start: 2048 plus the volume's reserved-sector count,
  // which is read from byte 14 of its own boot sector.
  EXPECT_EQ(e.FatVolume.FATFirstSector, 2048u + Le16(ReadFile(dir / "part.img"), 14));
  ASSERT_TRUE(Put("HELLO.TXT", "from the engine"));
  ASSERT_TRUE(e.FatMkdir("DIR"));
  EXPECT_EQ(Mtools("mtype", dir / "disk.img@@1M", "::HELLO.TXT").Output, "from the engine");
  // Copies the partition out from sector 2048 on, so that fsck.fat can check it as a volume of its
  // own.
  const CommandResult dd = Shell("dd if=" + Quote(dir / "disk.img") + " of=" + Quote(dir / "back.img") +
                               " bs=512 skip=2048 status=none");
  ASSERT_EQ(dd.Status, 0);
  EXPECT_TRUE(FsckClean(dir / "back.img"));
}

// Each case damages one field of a fresh FAT12 boot sector. Byte 13 is sectors per cluster, byte
// 16 the number of FATs, and bytes 14 and 15 the reserved count (0x0FA0 = 4000, more than the 2880
// sectors). The '7' at 58 turns "FAT12" into "FAT17", and 54 overwrites the type string. After a
// refused mount, FatType stays 0 and every later operation must fail.
TEST_F(Engine, RefusesBootSectorsThatDescribeNoVolume) {
  struct Case {
    const char* what;
    uint64_t offset;
    std::string bytes;
    const char* dumpText;  // nullptr: no dump at all
  };
  const Case cases[] = {
      {"no sectors per cluster", 13, std::string(1, '\0'), "Volume not mounted: sectors per cluster is 0\n"},
      {"no FAT", 16, std::string(1, '\0'), "Volume not mounted: the volume has no FAT\n"},
      {"reserved beyond the end", 14, std::string("\xA0\x0F", 2), "Volume not mounted: reserved, FAT and root"},
      {"unknown FAT1x width", 58, "7", nullptr},
      {"no type string", 54, "XXXXXXXX", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous case's image is removed before a fresh one is made at the same path.
    unlink((dir / "bad.img").c_str());
    MakeFat(dir / "bad.img", "-F 12", 1440);
    PatchBytes(dir / "bad.img", c.offset, c.bytes);
    Attach(dir / "bad.img");
    pane.clear();
    EXPECT_FALSE(e.FatMount());
    EXPECT_EQ(e.FatVolume.FatType, 0);
    EXPECT_EQ(pane, "");  // the mount itself prints nothing
    if (c.dumpText) {
      EXPECT_NE(Dump().find(c.dumpText), std::string::npos) << Dump();
      EXPECT_EQ(Dump().find("FAT12\n"), std::string::npos);  // the layout lines are not printed
    } else {
      EXPECT_EQ(Dump(), "");
    }
    EXPECT_EQ(e.FatOpen("A.TXT", murbeck::fat::ModeWrite), -1);
    EXPECT_FALSE(e.FatMkdir("A"));
    EXPECT_FALSE(e.FatFindFirst());
  }
}

// The dump of a boot sector, as the mount leaves it: whole for a volume it
// mounts, and as far as it got, with the reason, for one it refuses.
TEST(FatBootSectorDump, ShowsWhatTheMountFoundAsFarAsItGot) {
  // Builds a 512-byte boot sector field by field at the layout's offsets, with two FATs always.
  // The FAT32 fields are filled only for type 32, and the label and type string go at the FAT32 or
  // the FAT16 offsets. The parsed layout is then dumped in full.
  struct Case {
    const char* what;
    uint8_t type;
    uint16_t bytsPerSec;
    uint8_t secPerClus;
    uint16_t rsvdSecCnt;
    uint16_t rootEntCnt;
    uint16_t totSec16;
    uint8_t media;
    uint16_t fatSz16;
    uint16_t secPerTrk;
    uint16_t numHeads;
    uint32_t totSec32;
    uint32_t fatSz32;
    uint32_t rootClus;
    uint32_t partitionStart;
    const char* dump;
  };
  const Case cases[] = {
      {"1.44 MB floppy", 12, 512, 1, 1, 224, 2880, 0xF0, 9, 18, 2, 0, 0, 0, 0,
       "Bytes Per Sec: 512\nSec Per Clus:  1\nRsvd Sec Cnt:  1\nNum FATs:      2\nRoot Ent Cnt:  224\n"
       "Tot Sec 16:    2880\nMedia:         240\nFAT Sz 16:     9\nSec Per Trk:   18\nNum Heads:     2\n"
       "Hidd Sec:      0\nTot Sec 32:    0\n"
       "First RootDirSector       : 19\nFirst DataSector          : 33\nData Sectors of Partition : 2847\n"
       "Data Clusters of Partition: 2847\nFirst FAT Sector          : 1\nType of FAT               : FAT12\n"
       "FAT Size                  : 9\n"
       "Bootsector OEM-NAME: mkfs.fat\nVolume Label: NO NAME    \nFile System String: FAT12   \n"
       "FAT12\nFATFirstSector  1, 200\nFirstRootSector 19\nRootDirSectors  14\nFirstDataSector 33, 4200\n"
       "MaxSect         5759\nFirstDirCluster 0\nMaxCluster      2849\nSec Per Cluster 1\n"},
      // Sectors of 4096 bytes from a partition that does not start on one:
      // sector numbers are counted down to the volume's own, byte offsets not.
      {"FAT16 of 4096-byte sectors", 16, 4096, 4, 4, 512, 32768, 0xF8, 4, 32, 2, 0, 0, 0, 2049,
       "Bytes Per Sec: 4096\nSec Per Clus:  4\nRsvd Sec Cnt:  4\nNum FATs:      2\nRoot Ent Cnt:  512\n"
       "Tot Sec 16:    32768\nMedia:         248\nFAT Sz 16:     4\nSec Per Trk:   32\nNum Heads:     2\n"
       "Hidd Sec:      0\nTot Sec 32:    0\n"
       "First RootDirSector       : 268\nFirst DataSector          : 272\nData Sectors of Partition : 32752\n"
       "Data Clusters of Partition: 8188\nFirst FAT Sector          : 260\nType of FAT               : FAT16\n"
       "FAT Size                  : 4\n"
       "Bootsector OEM-NAME: mkfs.fat\nVolume Label: NO NAME    \nFile System String: FAT16   \n"
       "FAT16\nFATFirstSector  260, 104200\nFirstRootSector 268\nRootDirSectors  4\nFirstDataSector 272, 110200\n"
       "MaxSect         5759\nFirstDirCluster 0\nMaxCluster      8190\nSec Per Cluster 4\n"},
      {"no sectors per cluster", 12, 512, 0, 1, 224, 2880, 0xF0, 9, 18, 2, 0, 0, 0, 0,
       "Bytes Per Sec: 512\nSec Per Clus:  0\nRsvd Sec Cnt:  1\nNum FATs:      2\nRoot Ent Cnt:  224\n"
       "Tot Sec 16:    2880\nMedia:         240\nFAT Sz 16:     9\nSec Per Trk:   18\nNum Heads:     2\n"
       "Hidd Sec:      0\nTot Sec 32:    0\n"
       "Volume not mounted: sectors per cluster is 0\n"},
      // The root cluster is tested after the layout lines.
      {"FAT32 root cluster 0", 32, 512, 1, 32, 0, 0, 0xF8, 0, 32, 8, 81920, 630, 0, 0,
       "Bytes Per Sec: 512\nSec Per Clus:  1\nRsvd Sec Cnt:  32\nNum FATs:      2\nRoot Ent Cnt:  0\n"
       "Tot Sec 16:    0\nMedia:         248\nFAT Sz 16:     0\nSec Per Trk:   32\nNum Heads:     8\n"
       "Hidd Sec:      0\nTot Sec 32:    81920\n"
       "First RootDirSector       : 1290\nFirst DataSector          : 1292\nData Sectors of Partition : 80628\n"
       "Data Clusters of Partition: 80628\nFirst FAT Sector          : 32\nType of FAT               : FAT32\n"
       "FAT Size                  : 630\n"
       "Bootsector OEM-NAME: mkfs.fat\nVolume Label: NO NAME    \nFile System String: FAT32   \n"
       "Volume not mounted: the root directory cluster lies outside the volume\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t b[512] = {};
    std::memcpy(b + murbeck::fat::BS_OEMName, "mkfs.fat", 8);
    murbeck::fat::Put16(b + murbeck::fat::BPB_BytsPerSec, c.bytsPerSec);
    b[murbeck::fat::BPB_SecPerClus] = c.secPerClus;
    murbeck::fat::Put16(b + murbeck::fat::BPB_RsvdSecCnt, c.rsvdSecCnt);
    b[murbeck::fat::BPB_NumFATs] = 2;
    murbeck::fat::Put16(b + murbeck::fat::BPB_RootEntCnt, c.rootEntCnt);
    murbeck::fat::Put16(b + murbeck::fat::BPB_TotSec16, c.totSec16);
    b[murbeck::fat::BPB_Media] = c.media;
    murbeck::fat::Put16(b + murbeck::fat::BPB_FATSz16, c.fatSz16);
    murbeck::fat::Put16(b + murbeck::fat::BPB_SecPerTrk, c.secPerTrk);
    murbeck::fat::Put16(b + murbeck::fat::BPB_NumHeads, c.numHeads);
    murbeck::fat::Put32(b + murbeck::fat::BPB_TotSec32, c.totSec32);
    const bool fat32 = c.type == 32;
    if (fat32) {
      murbeck::fat::Put32(b + murbeck::fat::BPB_FATSz32, c.fatSz32);
      murbeck::fat::Put32(b + murbeck::fat::BPB_RootClus, c.rootClus);
    }
    std::memcpy(b + (fat32 ? murbeck::fat::BS_VolLab32 : murbeck::fat::BS_VolLab16), "NO NAME    ", 11);
    // "FAT12" plus three spaces makes the 8 bytes the type-string field holds.
    const std::string typeString = "FAT" + std::to_string(c.type) + "   ";
    std::memcpy(b + (fat32 ? murbeck::fat::BS_FilSysType32 : murbeck::fat::BS_FilSysType16), typeString.data(), 8);

    // partitionStart is given in 512-byte sectors. For the 4096-byte case, 2049 * 512 / 4096 =
    // 256.125, which rounds down to 256, so the first FAT sector is 256 + 4 = 260. Its byte offset
    // stays exact: 0x100200 + 4 * 4096 = 0x104200.
    const murbeck::fat::VolumeLayout layout = murbeck::fat::ParseBootSector(b, c.partitionStart);
    EXPECT_EQ(layout.FatType, c.type);
    EXPECT_EQ(murbeck::fat::BootSectorDump(layout, 5759), c.dump);
  }
}

// A FAT12 entry n starts at byte n * 3 / 2 of the FAT. Entry 341 starts at byte 511 and entry 682
// at byte 1023, so each one spans two sectors. Both halves must reach both FATs, at sectors 1 and
// 10 (1 + 9).
TEST_F(Engine, StraddlingFat12EntriesLandInBothSectorsOfBothFats) {
  Fresh("-F 12", 1440);
  e.SetFatEntry(341, 0xABC);
  e.SetFatEntry(682, 0x123);
  // Both values are read back from the engine's FAT cache before FlushFatCache writes anything.
  EXPECT_EQ(e.GetFatEntry(341), 0xABCu);  // before any write-back
  EXPECT_EQ(e.GetFatEntry(682), 0x123u);
  // The neighbouring entries share nibbles with the ones written, so they must still read 0.
  for (uint32_t n : {340u, 342u, 681u, 683u}) EXPECT_EQ(e.GetFatEntry(n), 0u) << n;
  e.FlushFatCache();
  for (uint32_t fat : {1u, 10u}) {
    const std::string s1 = Sector(image, fat), s2 = Sector(image, fat + 1), s3 = Sector(image, fat + 2);
    // 341 is odd: its low nibble sits in the high nibble of byte 511.
    EXPECT_EQ(static_cast<uint8_t>(s1[511]), 0xC0) << fat;
    EXPECT_EQ(static_cast<uint8_t>(s2[0]), 0xAB) << fat;
    // 682 is even: low byte at the end of the second sector, top nibble next.
    EXPECT_EQ(static_cast<uint8_t>(s2[511]), 0x23) << fat;
    EXPECT_EQ(static_cast<uint8_t>(s3[0]), 0x01) << fat;
  }
}

// FindFreeCluster(n) searches upward from n + 1, wraps round to 2 and never returns n itself. With
// 2, 3, 4 and 6 in use, a search from 0 gives 5, a search from 5 skips 6 and gives 7, and a search
// from 100 gives 101.
TEST_F(Engine, FreeClusterSearchIsNextFitAndFullVolumeChangesNothing) {
  Fresh("-F 12", 1440);
  for (uint32_t c : {2u, 3u, 4u, 6u}) e.SetFatEntry(c, 0xFFF);
  EXPECT_EQ(e.FindFreeCluster(0), 5u);
  EXPECT_EQ(e.FindFreeCluster(5), 7u);
  EXPECT_EQ(e.FindFreeCluster(100), 101u);
  // MaxCluster is one past the last cluster, so this fills every cluster from 7 on and leaves 5 as
  // the only free one.
  for (uint32_t c = 7; c < e.FatVolume.MaxCluster; ++c) e.SetFatEntry(c, 0xFFF);
  EXPECT_EQ(e.FindFreeCluster(100), 5u);  // wraps round to the start
  EXPECT_EQ(e.FindFreeCluster(5), murbeck::fat::NoCluster);  // never the start itself
  e.SetFatEntry(5, 0xFFF);
  e.FlushFatCache();
  const std::string before = ReadFile(image);
  // On a full volume, allocation returns NoCluster and, once flushed, leaves every byte of the
  // image as it was.
  EXPECT_EQ(e.AllocateCluster(10), murbeck::fat::NoCluster);
  e.FlushFatCache();
  EXPECT_EQ(ReadFile(image), before);
}

// The top four bits of a FAT32 entry are set on disk beforehand and asked for again by
// SetFatEntry. The value written must still come out as 0x0FFFFFFF. The remount makes the engine
// read the patched entry first.
TEST_F(Engine, Fat32EntriesAreWrittenWithTopBitsClear) {
  Fresh("-F 32 -s 1", 40960);
  // FAT32 entries are 4 bytes, so entry 100 lies 400 bytes into the first FAT.
  const uint32_t at = e.FatVolume.FATFirstSector * 512 + 100 * 4;
  PatchBytes(image, at, std::string("\x00\x00\x00\xF0", 4));
  Attach(image);
  ASSERT_TRUE(e.FatMount());
  e.SetFatEntry(100, 0xFFFFFFFF);
  e.FlushFatCache();
  EXPECT_EQ(Le32(ReadFile(image), at), 0x0FFFFFFFu);
}

// With one FAT, the FAT sector written last is still on its way to the
// image when the FSInfo sector is read; a chain that goes from one FAT
// sector to another and back must find its own change there.
TEST_F(Engine, FatSectorsWrittenBeforeTheFsInfoReadAreReadBackAsWritten) {
  // Uses a FAT32 volume with a single FAT (-f 1).
  Fresh("-F 32 -s 1 -f 1", 40960);
  ASSERT_NE(e.FatVolume.FsInfoSector, 0u);
  ASSERT_LT(e.FatVolume.FATFirstSector + 1, e.FatVolume.FsInfoSector + 64);
  // 200 and 201 lie in the FAT's second sector, 10 in its first.
  e.SetFatEntry(200, 10);
  e.SetFatEntry(10, 201);
  e.SetFatEntry(201, 0x0FFFFFFF);
  e.FlushFatCache();
  // The image cache is dropped so that FreeChain starts from what is on the image.
  e.ForgetImageCache();
  e.FreeChain(200);
  e.FlushFatCache();
  // Remounting reads every entry from the image, not from what the engine still holds.
  Attach(image);
  ASSERT_TRUE(e.FatMount());
  for (uint32_t c : {200u, 10u, 201u}) EXPECT_EQ(e.GetFatEntry(c), 0u) << c;
  EXPECT_TRUE(FsckClean(image));
}

// The rules, by example: "readme.txt" is upper-cased and padded to "README  TXT". A name part
// longer than 8 ("ABCDEFGHI") loses its extension, while an extension longer than 3 is cut ("LONG"
// to "LON"). The name is split at the first dot, so "a.b.c" keeps "B.C", and ".profile" has an
// empty name part. A leading 0xE5 is stored as 0x05. "." and ".." are kept as they are.
TEST_F(Engine, ShortNamesFromText) {
  struct Case {
    const char* text;
    const char* name;  // 8 name bytes and 3 extension bytes
  };
  const Case cases[] = {
      {"readme.txt", "README  TXT"},  {"ABCDEFGH.TXT", "ABCDEFGHTXT"}, {"ABCDEFGHI.TXT", "ABCDEFGH   "},
      {"a.long", "A       LON"},  {"NOEXT", "NOEXT      "},          {"README  .TXT", "README  TXT"},
      {"DOCS    .   ", "DOCS       "}, {".", ".          "},        {"..", "..         "},
      {"..      .   ", "..         "}, {".profile", "        PRO"},  {"a.b.c", "A       B.C"},
      {"\xE5X.TXT", "\x05X      TXT"},
  };
  // One slot is reused for every case, since MakeShortName overwrites its Name and Ext.
  const int8_t slot = e.AllocSlot();
  for (const Case& c : cases) {
    e.MakeShortName(c.text, slot);
    // Name holds 8 bytes and Ext holds 3; together they form the 11-byte form on disk.
    std::string got(reinterpret_cast<char*>(e.SlotTable[slot].Name), 8);
    got.append(reinterpret_cast<char*>(e.SlotTable[slot].Ext), 3);
    EXPECT_EQ(got, c.name) << c.text;
  }
}

TEST_F(Engine, DirectoriesAreEnteredByTheirNameAndLeftByDotDot) {
  Fresh("-F 12", 1440);
  ASSERT_TRUE(e.FatMkdir("docs"));  // upper-cased by the engine
  // Making a directory does not enter it; cluster 0 stands for the FAT12 root.
  EXPECT_EQ(e.CurrentDir().Cluster, 0u);
  ASSERT_TRUE(e.FatChdir("DOCS"));
  const uint32_t docs = e.CurrentDir().Cluster;
  EXPECT_GE(docs, 2u);
  EXPECT_EQ(List(), (std::vector<std::string>{".       .   ", "..      .   "}));
  // ".": its own cluster; "..": 0 for the root; both directories.
  const std::string s = Sector(image, e.ClusterToSector(docs));
  EXPECT_EQ(s.substr(0, 11), ".          ");
  EXPECT_EQ(Le16(s, 26), docs);
  EXPECT_EQ(s.substr(32, 11), "..         ");
  EXPECT_EQ(Le16(s, 32 + 26), 0u);
  EXPECT_EQ(s[11], 0x10);
  EXPECT_EQ(s[32 + 11], 0x10);
  EXPECT_EQ(s.substr(64), std::string(448, '\0'));
  ASSERT_TRUE(e.FatMkdir("SUB"));
  ASSERT_TRUE(e.FatChdir("SUB"));
  ASSERT_TRUE(e.FatChdir("/"));
  EXPECT_EQ(e.CurrentDir().Cluster, 0u);
  ASSERT_TRUE(e.FatChdir("DOCS"));
  // The padded name from a listing is accepted as well as "..".
  ASSERT_TRUE(e.FatChdir("..      .   "));  // the padded form of the listing
  EXPECT_EQ(e.CurrentDir().Cluster, 0u);
  // Making an existing name changes nothing and stays where it was.
  ASSERT_TRUE(e.FatChdir("DOCS"));
  const std::string before = ReadFile(image);
  // Making a name that already exists reports success, does not enter it, and writes nothing.
  EXPECT_TRUE(e.FatMkdir("SUB"));
  EXPECT_EQ(e.CurrentDir().Cluster, docs);
  EXPECT_EQ(ReadFile(image), before);
  EXPECT_FALSE(e.FatChdir("NONE"));
  EXPECT_TRUE(FsckClean(image));
}

// On FAT32 the root has a real cluster, RootCluster, but ".." in a first-level directory holds 0.
// Climbing back up must turn that 0 into RootCluster, or the second ".." would leave the engine on
// cluster 0.
TEST_F(Engine, Fat32RootIsReachedThroughDotDotHoldingZero) {
  Fresh("-F 32 -s 1", 40960);
  const uint32_t root = e.FatVolume.RootCluster;
  EXPECT_EQ(e.CurrentDir().Cluster, root);
  ASSERT_TRUE(e.FatMkdir("A"));
  ASSERT_TRUE(e.FatChdir("A"));
  ASSERT_TRUE(e.FatMkdir("B"));
  ASSERT_TRUE(e.FatChdir("B"));
  ASSERT_TRUE(e.FatChdir(".."));
  ASSERT_TRUE(e.FatChdir(".."));
  EXPECT_EQ(e.CurrentDir().Cluster, root);
  ASSERT_TRUE(e.FatChdir("A"));
  ASSERT_TRUE(e.FatChdir("/"));
  EXPECT_EQ(e.CurrentDir().Cluster, root);
  EXPECT_TRUE(FsckClean(image));
}

TEST_F(Engine, SearchStopsAtTheEndMarkAndSkipsDeletedAndLabels) {
  // The -n LABEL option gives the root a volume-label entry, which the listing must skip.
  Fresh("-F 12 -n LABEL", 1440);
  ASSERT_TRUE(Put("A.TXT", "a"));
  ASSERT_TRUE(Put("B.TXT", "b"));
  ASSERT_TRUE(Put("C.TXT", "c"));
  ASSERT_TRUE(e.FatDelete("B.TXT"));
  EXPECT_EQ(List(), (std::vector<std::string>{"A       .TXT", "C       .TXT"}));
  // The deleted entry is the first free one.
  const uint8_t freed = Find("A.TXT").EntryIndex + 1;
  ASSERT_TRUE(Put("D.TXT", "d"));
  EXPECT_EQ(Find("D.TXT").EntryIndex, freed);
  // Entries behind an end mark are not there.
  std::string hidden = "HIDDEN  TXT";
  hidden.resize(32, '\0');
  PatchBytes(image, 19 * 512 + 10 * 32, hidden);
  EXPECT_EQ(e.FatOpen("HIDDEN.TXT", murbeck::fat::ModeRead), -1);
  EXPECT_EQ(List().size(), 3u);
}

// The root holds 16 entries here and clusters are 2 sectors, or 1024 bytes, which is 32 directory
// entries. A full root cannot grow, so creating anything more must fail and leave the image
// untouched.
TEST_F(Engine, FullRootRefusesAndFullSubdirectoryGrowsByOneZeroedCluster) {
  Fresh("-F 12 -r 16 -s 2", 720);
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(Put("F" + std::to_string(i), "x")) << i;
  EXPECT_EQ(List().size(), 16u);  // listed to the last entry
  const std::string before = ReadFile(image);
  EXPECT_EQ(e.FatOpen("ONEMORE", murbeck::fat::ModeWrite), -1);
  EXPECT_FALSE(e.FatMkdir("DIR"));
  EXPECT_EQ(ReadFile(image), before);
  // Deleting F15 frees the single root entry that SUB needs.
  ASSERT_TRUE(e.FatDelete("F15"));
  ASSERT_TRUE(e.FatMkdir("SUB"));
  ASSERT_TRUE(e.FatChdir("SUB"));
  const uint32_t first = e.CurrentDir().Cluster;
  // "." and "..", plus 30 files, fill all 32 entries of SUB's first cluster, so it still has a
  // chain of one.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(Put("G" + std::to_string(i), "y")) << i;
  EXPECT_EQ(Chain(first).size(), 1u);
  // Dirty the sectors the next cluster will take, so zeroing shows.
  const uint32_t next = e.FindFreeCluster(first);
  PatchBytes(image, e.ClusterToSector(next) * 512ull, std::string(1024, 'Z'));
  ASSERT_TRUE(Put("LAST", "z"));
  ASSERT_EQ(Chain(first), (std::vector<uint32_t>{first, next}));
  const murbeck::fat::FileSlot last = Find("LAST");
  EXPECT_EQ(last.EntrySector, e.ClusterToSector(next));
  EXPECT_EQ(last.EntryIndex, 0);
  // The new cluster was zeroed before LAST went into its first entry: the rest of that sector, and
  // the whole second sector, hold no 'Z' left behind.
  EXPECT_EQ(Sector(image, last.EntrySector).substr(32), std::string(480, '\0'));
  EXPECT_EQ(Sector(image, last.EntrySector + 1), std::string(512, '\0'));
  EXPECT_TRUE(FsckClean(image));
}

TEST_F(Engine, EntriesCarryUtcStamps) {
  Fresh("-F 12", 1440);
  e.NowUtc = [] { return static_cast<std::time_t>(1715006220); };  // 2024-05-06 14:37:00 UTC
  ASSERT_TRUE(Put("STAMP.TXT", "t"));
  const murbeck::fat::FileSlot f = Find("STAMP.TXT");
  const std::string s = Sector(image, f.EntrySector);
  const size_t at = f.EntryIndex * 32;
  // The time field is hour * 2048 + minute * 32 + seconds / 2 = 14 * 2048 + 37 * 32 = 29856. The
  // date is (year - 1980) * 512 + month * 32 + day = 44 * 512 + 5 * 32 + 6 = 22694.
  const uint16_t time = 14 * 2048 + 37 * 32, date = 44 * 512 + 5 * 32 + 6;
  // Byte 14 holds the creation time and byte 22 the write time. Bytes 16, 18 and 24 hold the
  // creation, access and write dates.
  EXPECT_EQ(Le16(s, at + 14), time);
  EXPECT_EQ(Le16(s, at + 22), time);
  for (size_t field : {16u, 18u, 24u}) EXPECT_EQ(Le16(s, at + field), date) << field;
  EXPECT_EQ(s[at + 11], 0x20) << "a file written carries the archive bit";
}

// Clusters on this floppy are 512 bytes. Writing 512 and then 488 bytes takes two clusters. A file
// of exactly 512 bytes takes one, because a write that ends on a cluster's last byte does not
// allocate the next cluster in advance.
TEST_F(Engine, WritingAllocatesClustersOnlyWhenABytePassesTheEnd) {
  Fresh("-F 12", 1440);
  const int8_t slot = e.FatOpen("TWO.BIN", murbeck::fat::ModeWrite);
  ASSERT_GE(slot, 0);
  const std::string data = RandomBytes(1000, 3);
  EXPECT_EQ(e.FatWrite(data.data(), 512, slot), 512);
  EXPECT_EQ(e.FatWrite(data.data() + 512, 488, slot), 488);
  ASSERT_TRUE(e.FatClose(slot));
  EXPECT_EQ(Chain(Find("TWO.BIN").FirstCluster).size(), 2u);
  EXPECT_EQ(Find("TWO.BIN").Size, 1000u);
  ASSERT_TRUE(Put("ONE.BIN", data.substr(0, 512)));
  EXPECT_EQ(Chain(Find("ONE.BIN").FirstCluster).size(), 1u);

  // Reading more than remains gives the rest, then nothing.
  const int8_t r = e.FatOpen("TWO.BIN", murbeck::fat::ModeRead);
  char buf[2000];
  // 600 of the 1000 bytes are read, so the next request for 1400 yields the 400 that remain, and
  // the one after yields 0.
  EXPECT_EQ(e.FatRead(buf, 600, r), 600);
  EXPECT_EQ(e.FatRead(buf + 600, 1400, r), 400);
  EXPECT_EQ(e.FatRead(buf, 10, r), 0);
  EXPECT_EQ(std::string(buf, 1000), data);
  e.FatClose(r);
  EXPECT_TRUE(FsckClean(image));
}

TEST_F(Engine, AppendingKeepsTheOldBytesAndTheNeighbours) {
  Fresh("-F 12", 1440);
  const std::string a = RandomBytes(1000, 4), b = RandomBytes(300, 5);
  // EXACT ends on its cluster's last byte; NEXT lies in the cluster after it.
  ASSERT_TRUE(Put("SHORT.BIN", a));
  ASSERT_TRUE(Put("EXACT.BIN", a.substr(0, 512)));
  ASSERT_TRUE(Put("NEXT.BIN", b));
  ASSERT_TRUE(Put("SHORT.BIN", b));
  ASSERT_TRUE(Put("EXACT.BIN", ""));  // opened and closed without data
  ASSERT_TRUE(Put("EXACT.BIN", b));
  EXPECT_EQ(Get("SHORT.BIN"), a + b);
  EXPECT_EQ(Get("EXACT.BIN"), a.substr(0, 512) + b);
  EXPECT_EQ(Get("NEXT.BIN"), b);
  EXPECT_TRUE(FsckClean(image));
}

TEST_F(Engine, EmptyFilesOwnNoClusterAndGrowANewChain) {
  Fresh("-F 16", 16384);
  ASSERT_TRUE(Put("EMPTY.TXT", ""));
  // An empty file's entry holds cluster 0 and size 0, which fsck.fat accepts.
  EXPECT_EQ(Find("EMPTY.TXT").FirstCluster, 0u);
  EXPECT_EQ(Find("EMPTY.TXT").Size, 0u);
  EXPECT_TRUE(FsckClean(image));
  // Writing to the empty file gives it its first cluster (2 or above); the data goes into a new
  // chain.
  ASSERT_TRUE(Put("EMPTY.TXT", "now with data"));
  EXPECT_GE(Find("EMPTY.TXT").FirstCluster, 2u);
  EXPECT_EQ(Get("EMPTY.TXT"), "now with data");
  EXPECT_EQ(Mtools("mtype", image, "::EMPTY.TXT").Output, "now with data");
  EXPECT_TRUE(FsckClean(image));
}

TEST_F(Engine, DirectoryNamesAreNotFilesToWrite) {
  Fresh("-F 12", 1440);
  ASSERT_TRUE(e.FatMkdir("DOCS"));
  const std::string before = ReadFile(image);
  // A directory name cannot be opened for writing or deleted. Neither attempt moves the current
  // directory or changes the image.
  EXPECT_EQ(e.FatOpen("DOCS", murbeck::fat::ModeWrite), -1);
  EXPECT_EQ(e.CurrentDir().Cluster, 0u);
  EXPECT_FALSE(e.FatDelete("DOCS"));
  EXPECT_EQ(ReadFile(image), before);
  ASSERT_TRUE(e.FatChdir("/"));
  // Opened for reading, a directory reads as an empty file and is entered.
  const int8_t slot = e.FatOpen("DOCS", murbeck::fat::ModeRead);
  ASSERT_GE(slot, 0);
  EXPECT_EQ(e.FatFileSize(slot), 0u);
  EXPECT_NE(e.CurrentDir().Cluster, 0u);
  e.FatClose(slot);
}

TEST_F(Engine, EveryOpenSlotBlocksEveryNamedOperation) {
  Fresh("-F 12", 1440);
  ASSERT_TRUE(Put("A.TXT", "a"));
  std::vector<int> slots, wanted;
  // SlotCount - 1 reads of A.TXT and one write of B.TXT fill the table, and the slots come back
  // numbered 0 upward in order.
  for (int i = 0; i + 1 < murbeck::fat::SlotCount; ++i) {
    slots.push_back(e.FatOpen("A.TXT", murbeck::fat::ModeRead));
    wanted.push_back(i);
  }
  slots.push_back(e.FatOpen("B.TXT", murbeck::fat::ModeWrite));
  wanted.push_back(murbeck::fat::SlotCount - 1);
  EXPECT_EQ(slots, wanted);
  // With every slot open, any further open, directory change, mkdir or delete is refused.
  EXPECT_EQ(e.FatOpen("A.TXT", murbeck::fat::ModeRead), -1);
  EXPECT_FALSE(e.FatChdir("/"));
  EXPECT_FALSE(e.FatMkdir("D"));
  EXPECT_FALSE(e.FatDelete("A.TXT"));
  for (const int s : slots) e.FatClose(static_cast<int8_t>(s));
  // A slot number equal to SlotCount is outside the table, so the read returns 0. A size query on
  // -1 likewise returns 0.
  EXPECT_EQ(e.FatRead(nullptr, 1, murbeck::fat::SlotCount), 0);  // outside the table
  EXPECT_EQ(e.FatFileSize(-1), 0u);
  EXPECT_TRUE(e.FatDelete("A.TXT"));
  EXPECT_TRUE(FsckClean(image));
}

TEST_F(Engine, DeletingFreesExactlyTheChainAndMarksTheEntry) {
  Fresh("-F 12", 1440);
  ASSERT_TRUE(Put("KEEP.BIN", RandomBytes(700, 6)));
  ASSERT_TRUE(Put("GONE.BIN", RandomBytes(1500, 7)));
  ASSERT_TRUE(Put("TAIL.BIN", RandomBytes(600, 8)));
  const murbeck::fat::FileSlot gone = Find("GONE.BIN");
  const std::vector<uint32_t> chain = Chain(gone.FirstCluster);
  ASSERT_EQ(chain.size(), 3u);
  std::vector<uint32_t> before;
  for (uint32_t c = 2; c < 12; ++c) before.push_back(e.GetFatEntry(c));
  // Deleting a name that does not exist reports success.
  EXPECT_TRUE(e.FatDelete("NOTHERE.TXT"));
  ASSERT_TRUE(e.FatDelete("gone.bin"));
  for (uint32_t c = 2; c < 12; ++c) {
    const bool freed = std::find(chain.begin(), chain.end(), c) != chain.end();
    EXPECT_EQ(e.GetFatEntry(c), freed ? 0u : before[c - 2]) << c;
  }
  const std::string s = Sector(image, gone.EntrySector);
  const size_t at = gone.EntryIndex * 32;
  // The first byte becomes 0xE5 while the rest of the name stays as it was ("ONE    BIN" from
  // GONE.BIN). The attribute, first cluster and size are cleared.
  EXPECT_EQ(static_cast<uint8_t>(s[at]), 0xE5);
  EXPECT_EQ(s.substr(at + 1, 10), "ONE    BIN");
  EXPECT_EQ(s[at + 11], 0);
  EXPECT_EQ(Le16(s, at + 26), 0u);
  EXPECT_EQ(Le32(s, at + 28), 0u);
  EXPECT_TRUE(FsckClean(image));
}

// On a 360 KiB image, 512-byte pieces are written until one comes back short. The file must then
// hold every data cluster, MaxCluster - 2 of them, and later writes must get 0.
TEST_F(Engine, FillingTheVolumeKeepsWhatFitted) {
  Fresh("-F 12", 360);
  const int8_t slot = e.FatOpen("BIG.BIN", murbeck::fat::ModeWrite);
  ASSERT_GE(slot, 0);
  const std::string piece = RandomBytes(512, 9);
  uint32_t written = 0;
  for (;;) {
    const uint16_t n = e.FatWrite(piece.data(), 512, slot);
    written += n;
    if (n < 512) break;
  }
  EXPECT_EQ(e.FatWrite(piece.data(), 512, slot), 0);  // still full
  ASSERT_TRUE(e.FatClose(slot));
  EXPECT_EQ(Find("BIG.BIN").Size, written);
  // MaxCluster is one past the last cluster and clusters start at 2, so MaxCluster - 2 is the
  // number of data clusters.
  EXPECT_EQ(written, (e.FatVolume.MaxCluster - 2) * e.FatVolume.BytesPerCluster);
  EXPECT_EQ(e.AllocateCluster(0), murbeck::fat::NoCluster);
  EXPECT_EQ(e.FatOpen("MORE.TXT", murbeck::fat::ModeWrite), -1);
  EXPECT_TRUE(FsckClean(image));
  EXPECT_EQ(Mtools("mtype", image, "::BIG.BIN").Output.size(), written);
  EXPECT_EQ(Get("BIG.BIN").size(), written);  // a chain over every cluster reads to its end
}

TEST_F(Engine, ListingShowsDotsFirstAndGathersLongNames) {
  Fresh("-F 12", 1440);
  ASSERT_TRUE(e.FatMkdir("DOCS"));
  ASSERT_TRUE(Put("README.TXT", "r"));
  // Entries are listed in the order they were created, DOCS first.
  EXPECT_EQ(List(), (std::vector<std::string>{"DOCS    .   ", "README  .TXT"}));
  e.FatFindFirst();
  EXPECT_EQ(e.ListEntry.Attr, 0x10);
  e.FatFindNext();
  EXPECT_EQ(e.ListEntry.Attr, 0);
  EXPECT_EQ(e.ListEntry.Size, 1u);
  WriteFile(dir / "f", "x");
  // Fourteen characters need two long-name parts of 13, so the listing must gather both into one
  // name.
  ASSERT_EQ(Mtools("mcopy", image, Quote(dir / "f") + " '::DOCS/Fourteen chars'").Status, 0);
  ASSERT_TRUE(e.FatChdir("DOCS"));
  ASSERT_TRUE(e.FatFindFirst());
  EXPECT_STREQ(e.ListEntry.ShortName, ".       .   ");
  EXPECT_EQ(e.ListEntry.Attr, 0x10);
  ASSERT_TRUE(e.FatFindNext());
  EXPECT_STREQ(e.ListEntry.ShortName, "..      .   ");
  ASSERT_TRUE(e.FatFindNext());
  EXPECT_STREQ(e.ListEntry.LongName, "Fourteen chars");
  EXPECT_FALSE(e.FatFindNext());
}

// Places three long-name entries (attribute 0x0F, filled with 'Q') in front of a short entry.
// Their order bytes are 0x40, 0x1F and 0x7F: orders 0, 31 and 63, the first and last with the
// last-part flag. At 13 characters per part, orders 31 and 63 would put characters far past a
// 255-byte name, so the test checks that the name's final byte stays 0 and that nothing was
// placed.
TEST_F(Engine, HostileLongNameEntriesStayInsideTheName) {
  Fresh("-F 12", 1440);
  // Long-name entries with order numbers 0, 31 and 63 in front of a file.
  std::string entries;
  for (uint8_t order : {0x40, 0x1F, 0x7F}) {
    std::string lfn(32, 'Q');
    lfn[0] = static_cast<char>(order);
    lfn[11] = 0x0F;
    entries += lfn;
  }
  std::string file = "FILE    TXT";
  file.resize(32, '\0');
  PatchBytes(image, 19 * 512, entries + file);
  ASSERT_TRUE(e.FatFindFirst());
  EXPECT_STREQ(e.ListEntry.ShortName, "FILE    .TXT");
  EXPECT_EQ(e.ListEntry.LongName[254], 0);
  EXPECT_EQ(std::strlen(e.ListEntry.LongName), 0u);  // nothing from order 0 at the start
}

TEST_F(Engine, LoopingChainsOnADamagedImageEnd) {
  // A 160 KiB image with one-sector clusters, where a directory cluster holds 16 entries.
  Fresh("-F 12 -s 1", 160);
  ASSERT_TRUE(e.FatMkdir("LOOP"));
  ASSERT_TRUE(Put("FILE.BIN", RandomBytes(1500, 10)));
  const murbeck::fat::FileSlot file = Find("FILE.BIN");
  ASSERT_TRUE(e.FatChdir("LOOP"));
  const uint32_t loop = e.CurrentDir().Cluster;
  ASSERT_EQ(e.FatVolume.SecPerCluster, 1);
  for (int i = 0; i < 14; ++i) ASSERT_TRUE(Put("F" + std::to_string(i), "f"));  // no end mark left
  e.FatChdir("/");
  // Both chains point back at themselves.
  e.SetFatEntry(loop, loop);
  e.SetFatEntry(file.FirstCluster, file.FirstCluster);
  e.FlushFatCache();
  ASSERT_TRUE(e.FatChdir("LOOP"));
  // The scan notices the loop when it meets the cluster again: each entry once.
  EXPECT_EQ(List().size(), 16u);
  EXPECT_EQ(e.FatOpen("NONE.TXT", murbeck::fat::ModeRead), -1);
  e.FatChdir("/");
  // Opening the looping file for writing would append to a chain with no end, so the open is
  // refused.
  EXPECT_EQ(e.FatOpen("FILE.BIN", murbeck::fat::ModeWrite), -1);  // a damaged chain is not appended to
  // Reading ends where the chain comes back to a cluster it has passed,
  // whatever the size says, instead of delivering the loop again.
  for (const std::string& size : {std::string("\xDC\x05\0\0", 4), std::string("\0\0\0\xF0", 4)}) {
    PatchBytes(image, file.EntrySector * 512ull + file.EntryIndex * 32 + 28, size);
    e.ForgetImageCache();
    const int8_t slot = e.FatOpen("FILE.BIN", murbeck::fat::ModeRead);
    ASSERT_GE(slot, 0);
    // 65535 is the largest count a uint16_t read can ask for.
    static char sink[65535];
    uint64_t delivered = 0;
    for (uint16_t n; (n = e.FatRead(sink, sizeof sink, slot)) != 0;) delivered += n;
    e.FatClose(slot);
    EXPECT_EQ(delivered, e.FatVolume.BytesPerCluster);
  }
  // A loop through three clusters ends after the third.
  ASSERT_TRUE(Put("THREE.BIN", RandomBytes(5000, 11)));
  const std::vector<uint32_t> three = Chain(Find("THREE.BIN").FirstCluster);
  ASSERT_GE(three.size(), 3u);
  e.SetFatEntry(three[2], three[0]);
  e.FlushFatCache();
  const int8_t slot = e.FatOpen("THREE.BIN", murbeck::fat::ModeRead);
  static char sink[8192];
  EXPECT_EQ(e.FatRead(sink, sizeof sink, slot), 3 * e.FatVolume.BytesPerCluster);
  e.FatClose(slot);
  // Deleting a looping chain still completes.
  EXPECT_TRUE(e.FatDelete("FILE.BIN"));
}

// An image cut short: the mount says by how much, a sector past the end is
// a failed read (never data made up), and a file there reads no further.
TEST_F(Engine, ShortImagesFailReadsPastTheirEndAndReadOnlyImagesReportFailure) {
  Fresh("-F 12", 1440);
  ASSERT_TRUE(Put("A.TXT", "a"));
  ASSERT_TRUE(Put("B.BIN", RandomBytes(3000, 5)));  // clusters 3 to 8: sectors 34 to 39
  // A.TXT took cluster 2 (sector 33). Keeping 36 sectors leaves sectors 34 and 35 of B.BIN, which
  // is 1024 bytes. The image is now (2880 - 36) * 512 bytes shorter than the boot sector claims.
  ASSERT_EQ(truncate(image.c_str(), 36 * 512), 0);
  Attach(image);
  ASSERT_TRUE(e.FatMount());
  EXPECT_EQ(e.FatVolume.ImageShortBy, (2880u - 36u) * 512u);
  uint8_t buf[512];
  // The buffer is filled with 0xAA first, so the all-zero result below shows that the read past
  // the end zeroed it and set LastIoPastEnd.
  std::memset(buf, 0xAA, sizeof buf);
  EXPECT_TRUE(e.ReadSector(1000, buf));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 512), std::string(512, '\0'));
  EXPECT_TRUE(e.LastIoPastEnd);
  EXPECT_EQ(Get("A.TXT"), "a");
  const int8_t reading = e.FatOpen("B.BIN", murbeck::fat::ModeRead);
  ASSERT_GE(reading, 0);
  static char part[3000];
  EXPECT_EQ(e.FatRead(part, sizeof part, reading), 2 * 512);  // what the image holds, and no more
  EXPECT_EQ(std::string(part, 1024), RandomBytes(3000, 5).substr(0, 1024));
  EXPECT_EQ(e.FatRead(part, sizeof part, reading), 0);
  e.FatClose(reading);

  MakeFat(dir / "ro.img", "-F 12", 1440);
  Attach(dir / "ro.img");
  ASSERT_TRUE(e.FatMount());
  ASSERT_TRUE(Put("OLD.TXT", "old"));
  // The file written while attached read-write is reopened with O_RDONLY and remounted. Every
  // change must then fail, at least one I/O error must be counted, and the bytes of the file must
  // stay the same.
  Attach(dir / "ro.img", O_RDONLY);
  ASSERT_TRUE(e.FatMount());
  const std::string before = ReadFile(dir / "ro.img");
  EXPECT_EQ(e.FatOpen("NEW.TXT", murbeck::fat::ModeWrite), -1);
  EXPECT_FALSE(e.FatMkdir("DIR"));
  EXPECT_FALSE(e.FatDelete("OLD.TXT"));
  const int8_t slot = e.FatOpen("OLD.TXT", murbeck::fat::ModeWrite);
  // Whether a write open succeeds on a read-only descriptor is left open here; if it does, the
  // close must report the failure.
  if (slot >= 0) {
    e.FatWrite("more", 4, slot);
    EXPECT_FALSE(e.FatClose(slot));
  }
  EXPECT_GT(e.IoErrors, 0u);
  EXPECT_EQ(ReadFile(dir / "ro.img"), before);
}

// Another program (mtools here) changes the image between two operations of
// the engine: the next change is worked out from the FAT, the free-cluster
// summary and the directory as they are now, never from what was read before.
TEST_F(Engine, ChangesByAnotherProgramAreSeenBeforeTheNextChange) {
  // Runs once for FAT12 and once for FAT32. mtools adds a 6000-byte file between two engine
  // writes. If the engine used a stale FAT or free-cluster summary, OURS2.BIN or SUB would take
  // THEIRS.BIN's clusters, and mtype or fsck.fat would show it.
  for (const Geometry& g : {Geometry{"-F 12", 1440, 12}, Geometry{"-F 32 -s 1", 40960, 32}}) {
    SCOPED_TRACE(g.mkfs);
    MakeFat(dir / ("fat" + std::to_string(g.type) + ".img"), g.mkfs, g.kib);
    Attach(dir / ("fat" + std::to_string(g.type) + ".img"));
    ASSERT_TRUE(e.FatMount()) << Dump();
    ASSERT_TRUE(Put("OURS1.BIN", RandomBytes(3000, 20)));
    ASSERT_EQ(List().size(), 1u);
    const std::string theirs = RandomBytes(6000, 21);
    WriteFile(dir / "theirs.bin", theirs);
    ASSERT_EQ(Mtools("mcopy", image, Quote(dir / "theirs.bin") + " ::THEIRS.BIN").Status, 0);
    ASSERT_TRUE(Put("OURS2.BIN", RandomBytes(5000, 22)));
    ASSERT_TRUE(e.FatMkdir("SUB"));
    EXPECT_EQ(Mtools("mtype", image, "::THEIRS.BIN").Output, theirs);
    EXPECT_EQ(Mtools("mtype", image, "::OURS2.BIN").Output, RandomBytes(5000, 22));
    EXPECT_TRUE(FsckClean(image));
    // Four entries: OURS1.BIN, THEIRS.BIN, OURS2.BIN and SUB.
    EXPECT_EQ(List().size(), 4u);
  }
}

TEST_F(Engine, WritesPastTheEndOfTheImageFileAreRefused) {
  Fresh("-F 12", 1440);
  // The boot sector still claims 2880 sectors, but only 200 remain in the file.
  ASSERT_EQ(truncate(image.c_str(), 200 * 512), 0);  // the boot sector claims 2880 sectors
  Attach(image);
  ASSERT_TRUE(e.FatMount());
  uint8_t buf[512] = {};
  EXPECT_TRUE(e.WriteSector(200, buf));
  EXPECT_FALSE(e.WriteSector(199, buf));
  EXPECT_EQ(e.IoErrors, 1u);
  // Data starts at sector 33, so 200 - 33 = 167 sectors can hold data and 180 sectors of file
  // cannot. The image file must not grow past its 200 sectors.
  EXPECT_FALSE(Put("BIG.BIN", RandomBytes(180 * 512, 23)));  // 167 data sectors fit
  EXPECT_EQ(ReadFile(image).size(), 200u * 512);
  EXPECT_TRUE(e.FatDelete("BIG.BIN"));
  EXPECT_TRUE(Put("SMALL.TXT", "fits"));
  EXPECT_EQ(Get("SMALL.TXT"), "fits");
}

// A run in which the caller holds the image keeps what it read and wrote
// from one operation to the next; its results, and the image it leaves,
// are those of an engine that reads everything afresh for each operation.
TEST_F(Engine, HeldRunGivesTheResultsOfFreshReads) {
  for (const Geometry& g : {Geometry{"-F 12 -r 64", 1440, 12}, Geometry{"-F 32 -s 1", 40960, 32}}) {
    SCOPED_TRACE(g.mkfs);
    const std::string held = dir / ("held" + std::to_string(g.type) + ".img");
    const std::string fresh = dir / ("fresh" + std::to_string(g.type) + ".img");
    MakeFat(held, g.mkfs, g.kib);
    ASSERT_EQ(Mtools("mmd", held, "::SUB").Status, 0);
    // SUB receives six files with long names, sized 0 to 3500 bytes. mtools gives them the short
    // aliases ALONGN~1 to ALONGN~6, which a quarter of the steps below use as names.
    for (int i = 0; i < 6; ++i) {
      WriteFile(dir / "lf", RandomBytes(700 * i, 30 + i));
      ASSERT_EQ(Mtools("mcopy", held, Quote(dir / "lf") + " '::SUB/A long name " + std::to_string(i) + ".txt'").Status, 0);
    }
    WriteFile(fresh, ReadFile(held));
    murbeck::fat::FatEngine a, b;
    for (murbeck::fat::FatEngine* x : {&a, &b}) {
      x->ImageFile = open((x == &a ? held : fresh).c_str(), O_RDWR);
      // A fixed clock makes both engines stamp identical times, so the images can match byte for
      // byte.
      x->NowUtc = [] { return std::time_t{1715006220}; };
      ASSERT_TRUE(x->FatMount());
    }
    a.ImageHeldForRun = true;
    unsigned seed = 7;
    // A linear congruential generator with a fixed seed gives both runs the same sequence of steps
    // on every run; the upper bits are taken, then reduced modulo n.
    auto next = [&](unsigned n) {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 16) % n;
    };
    auto listing = [](murbeck::fat::FatEngine& x) {
      std::string all;
      for (bool ok = x.FatFindFirst(); ok; ok = x.FatFindNext())
        all += std::string(x.ListEntry.ShortName) + "|" + x.ListEntry.LongName + "|" + std::to_string(x.ListEntry.Size) + "\n";
      return all;
    };
    auto put = [](murbeck::fat::FatEngine& x, const std::string& name, const std::string& data) {
      const int8_t slot = x.FatOpen(name.c_str(), murbeck::fat::ModeWrite);
      if (slot < 0) return std::string("-1");
      size_t written = 0;
      for (size_t at = 0; at < data.size(); at += 512)
        written += x.FatWrite(data.data() + at, static_cast<uint16_t>(std::min<size_t>(512, data.size() - at)), slot);
      return std::to_string(written) + (x.FatClose(slot) ? "" : " close failed");
    };
    auto get = [](murbeck::fat::FatEngine& x, const std::string& name) {
      const int8_t slot = x.FatOpen(name.c_str(), murbeck::fat::ModeRead);
      if (slot < 0) return std::string("<missing>");
      std::string out(x.FatFileSize(slot), '\0');
      size_t got = 0;
      for (size_t at = 0; at < out.size(); at += 512)
        got += x.FatRead(out.data() + at, static_cast<uint16_t>(std::min<size_t>(512, out.size() - at)), slot);
      x.FatClose(slot);
      return out.substr(0, got);
    };
    for (int step = 0; step < 600; ++step) {
      const std::string name = next(4) == 0 ? "ALONGN~" + std::to_string(1 + next(6)) + ".TXT"
                                            : "F" + std::to_string(next(90)) + (next(3) ? ".TXT" : "");
      // Out of 100, the operations split as 40 writes, 25 deletes, 7 mkdirs, 8 directory changes,
      // 12 reads and 8 listings.
      const unsigned op = next(100);
      std::string ra, rb;
      if (op < 40) {
        // Two thirds of the writes stay under 1200 bytes, and the rest go up to 9000, which spans
        // several clusters.
        const std::string data = RandomBytes(next(3) ? next(1200) : next(9000), static_cast<unsigned>(step));
        ra = put(a, name, data);
        rb = put(b, name, data);
      } else if (op < 65) {
        ra = std::to_string(a.FatDelete(name.c_str()));
        rb = std::to_string(b.FatDelete(name.c_str()));
      } else if (op < 72) {
        const std::string d = "D" + std::to_string(next(4));
        ra = std::to_string(a.FatMkdir(d.c_str()));
        rb = std::to_string(b.FatMkdir(d.c_str()));
      } else if (op < 80) {
        const char* to = next(3) == 0 ? "/" : next(2) ? "SUB" : "..";
        ra = std::to_string(a.FatChdir(to)) + std::to_string(a.CurrentDir().Cluster);
        rb = std::to_string(b.FatChdir(to)) + std::to_string(b.CurrentDir().Cluster);
      } else if (op < 92) {
        ra = get(a, name);
        rb = get(b, name);
      } else {
        ra = listing(a);
        rb = listing(b);
      }
      ASSERT_EQ(ra, rb) << "step " << step << " op " << op << " " << name;
    }
    EXPECT_EQ(listing(a), listing(b));
    a.FinishRun();
    EXPECT_EQ(a.IoErrors + b.IoErrors, 0u);
    EXPECT_TRUE(ReadFile(held) == ReadFile(fresh)) << "the images differ";
    EXPECT_TRUE(FsckClean(held));
    close(a.ImageFile);
    close(b.ImageFile);
  }
}

TEST_F(Engine, NamesStartingWithE5AreStoredAs05) {
  Fresh("-F 12", 1440);
  // 0xE5 as a first byte marks a deleted entry, so it is stored as 0x05. The listing shows 0xE5
  // again, and the file is read back under its 0xE5 name.
  ASSERT_TRUE(Put("\xE5XY.TXT", "e5"));
  EXPECT_EQ(static_cast<uint8_t>(Sector(image, 19)[0]), 0x05);
  ASSERT_TRUE(e.FatFindFirst());
  EXPECT_EQ(static_cast<uint8_t>(e.ListEntry.ShortName[0]), 0xE5);
  EXPECT_EQ(Get("\xE5XY.TXT"), "e5");
  EXPECT_TRUE(FsckClean(image));
}

}  // namespace
