#include "explorer/commands/FileCommands.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "common/Cp437.h"
#include "explorer/fat/Clock.h"
#include "explorer/fat/LongName.h"

namespace murbeck {

namespace {

constexpr const char* kDirMark = "     <DIR>";
constexpr size_t kHostChunk = 64 * 1024;

bool IsShortNameChar(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= 'a' && c <= 'z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::strchr("!#$%&'()-@^_`{}~", c) != nullptr && c != 0;
}

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string BaseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string DirName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

// The next character of UTF-8 text at `at` (moved past it); a byte that
// starts no valid sequence is returned alone, as 0xFFFD.
char32_t NextCodePoint(const std::string& text, size_t& at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b = byte(at);
  const int more = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
  if (more < 0 || at + static_cast<size_t>(more) >= text.size() + (more == 0 ? 1 : 0)) {
    ++at;
    return b < 0x80 ? b : 0xFFFD;
  }
  char32_t c = more == 0 ? b : b & (0x3F >> more);
  for (int k = 1; k <= more; ++k) {
    if ((byte(at + static_cast<size_t>(k)) & 0xC0) != 0x80) {
      ++at;
      return 0xFFFD;
    }
    c = (c << 6) | (byte(at + static_cast<size_t>(k)) & 0x3F);
  }
  at += static_cast<size_t>(more) + 1;
  return c;
}

// The capital of a letter of Latin-1, Latin Extended-A and Greek (the
// scripts code page 437 draws from); other characters as they are.
char32_t UpperLetter(char32_t c) {
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7) || (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2)) return c - 0x20;
  if (c == 0xFF) return 0x178;
  if (c == 0x192) return 0x191;
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c & ~char32_t{1};
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : c - 1;
  return c;
}

// The plain letter of a capital of Latin-1 and Latin Extended-A without its
// marks (Ï: I, Ł: L); 0 where there is none of one character (Æ, Þ, Œ).
char PlainLetter(char32_t c) {
  static constexpr char kLatin1[] = "AAAAAA_CEEEEIIIIDNOOOOO_OUUUUY__";           // U+00C0..U+00DF
  static constexpr char kExtendedA[] = "AAAAAACCCCCCCCDDDDEEEEEEEEEEGGGGGGGGHHHHIIIIIIIIII__JJKK_LLLLLLLLLL"
                                       "NNNNNN___OOOOOO__RRRRRRSSSSSSSSTTTTTTUUUUUUUUUUUUWWYYYZZZZZZ_";  // U+0100..U+017F
  static_assert(sizeof kLatin1 == 33 && sizeof kExtendedA == 129, "one letter a character");
  if (c == 0x191) return 'F';
  if (c == 0x178) return 'Y';
  const char plain = c >= 0xC0 && c <= 0xDF ? kLatin1[c - 0xC0] : c >= 0x100 && c <= 0x17F ? kExtendedA[c - 0x100] : 0;
  return plain == '_' ? 0 : plain;
}

// The byte of code page 437 that stands for a character in an alias, as
// DOS and mtools make aliases: its capital where the code page has it,
// else the plain letter without its marks, else '_'.
char AliasByte(char32_t c) {
  const char32_t upper = UpperLetter(c);
  const int code = common::Cp437OfUnicode(upper);
  if (code >= 0x80) return static_cast<char>(code);
  const char plain = PlainLetter(upper);
  return plain != 0 ? plain : '_';
}

// An 8.3 name's bytes of code page 437 as UTF-8.
std::string ShortNameUtf8(const std::string& shortName) {
  std::string name;
  for (const unsigned char c : shortName) {
    if (c < 0x80)
      name.push_back(static_cast<char>(c));
    else
      common::AppendUtf8(name, common::Cp437ToUnicode(c));
  }
  return name;
}

// The parts of a numeric-tail alias: the name reduced to valid characters
// (dots and spaces dropped, one character of the alias for each of the
// name), and the extension after the last dot.
void AliasBasis(const std::string& longName, std::string& base, std::string& ext) {
  const size_t begin = longName.find_first_not_of(". ");
  const size_t dot = longName.rfind('.');
  const bool hasExt = begin != std::string::npos && dot != std::string::npos && dot >= begin;
  const size_t stemEnd = hasExt ? dot : longName.size();
  auto clean = [&](size_t from, size_t to, size_t max) {
    std::string out;
    for (size_t i = from; i < to && out.size() < max;) {
      const char32_t c = NextCodePoint(longName, i);
      if (c == ' ' || c == '.') continue;
      if (c < 0x80)
        out.push_back(IsShortNameChar(static_cast<unsigned char>(c)) ? static_cast<char>(c) : '_');
      else
        out.push_back(AliasByte(c));
    }
    return Upper(out);
  };
  base = begin == std::string::npos ? std::string() : clean(begin, stemEnd, 8);
  ext = hasExt ? clean(dot + 1, longName.size(), 3) : std::string();
  if (base.empty()) base.assign(1, '_');
}

// Aliases for every name of a folder, in the folder's sorted order: valid
// 8.3 names first keep their own (upper-cased) name, the rest take the
// smallest free numeric tail, so that two names never share an alias.
std::map<std::string, std::string> FolderAliases(const std::vector<std::string>& names) {
  std::map<std::string, std::string> alias;
  std::set<std::string> taken;
  for (const std::string& n : names) {
    if (!IsValidShortName(n)) continue;
    const std::string u = Upper(n);
    if (taken.insert(u).second) alias[n] = u;
  }
  for (const std::string& n : names) {
    if (alias.count(n)) continue;
    std::string base, ext;
    AliasBasis(n, base, ext);
    for (unsigned tail = 1; tail < 1000000; ++tail) {
      std::string suffix(1, '~');
      suffix += std::to_string(tail);
      std::string candidate = base.substr(0, std::min<size_t>(base.size(), 8 - suffix.size())) + suffix;
      if (!ext.empty()) {
        candidate += '.';
        candidate += ext;
      }
      if (taken.insert(candidate).second) {
        alias[n] = candidate;
        break;
      }
    }
  }
  return alias;
}

namespace {

// Every entry of the current directory, "." and ".." included.
std::vector<fat::Entry> AllEntriesHere(fat::Volume& volume) {
  std::vector<fat::Entry> entries;
  fat::Dir dir;
  fat::Entry e;
  bool done = false;
  if (volume.OpenDir(dir) != fat::Status::Ok) return entries;
  while (dir.Next(e, done) == fat::Status::Ok && !done) entries.push_back(e);
  return entries;
}

}  // namespace

// The first numeric-tail alias of a long name free in the current directory.
std::string FreeAlias(fat::Volume& volume, const std::string& longName) {
  std::string base, ext;
  AliasBasis(longName, base, ext);
  for (unsigned tail = 1; tail < 1000000; ++tail) {
    std::string suffix = std::to_string(tail);
    suffix.insert(suffix.begin(), '~');
    std::string candidate = base.substr(0, std::min<size_t>(base.size(), 8 - suffix.size())) + suffix;
    if (!ext.empty()) candidate += "." + ext;
    if (Probe(volume, candidate) == EntryKind::None) return candidate;
  }
  return {};
}

std::string WithoutTrailingDot(std::string name) {
  if (name.size() > 1 && name.back() == '.') name.pop_back();
  return name;
}

}  // namespace

bool IsValidLongName(const std::string& name) {
  std::u16string wide;
  return fat::Utf8ToUtf16(name, wide) && fat::IsValidLongName(wide);
}

std::string ImageNameOf(fat::Volume& volume, const std::string& name) {
  if (name == "." || name == "..") return name;
  const std::string shortName = volume.AliasOfLong(name);
  return shortName.empty() ? name : shortName;
}

void ImageNamesFor(fat::Volume& volume, const std::string& name, std::string& alias, std::string& longName) {
  if (IsValidShortName(name)) {
    alias = Upper(name);
    longName = name == alias ? std::string() : name;
    return;
  }
  longName = name;
  alias = FreeAlias(volume, name);
}

std::string ListLine(const fat::Entry& entry) {
  char buf[64];
  if (entry.IsDirectory()) {
    std::snprintf(buf, sizeof buf, "%s %s", entry.ShortName.c_str(), kDirMark);
  } else {
    std::snprintf(buf, sizeof buf, "%s  %9lu", entry.ShortName.c_str(), static_cast<unsigned long>(entry.Size));
  }
  return buf;
}

void ListDirectory(fat::Volume& volume, Listing& listing) {
  listing.DirLines.clear();
  listing.Entries.clear();
  listing.DirTotal = 0;
  listing.Listed = true;
  listing.Empty = false;
  fat::Dir dir;
  fat::Entry e;
  bool done = false;
  bool any = false;
  if (volume.OpenDir(dir) == fat::Status::Ok)
    while (dir.Next(e, done) == fat::Status::Ok && !done) {
      any = true;
      if (e.IsDirectory()) {
        if (e.Name() == ".") continue;  // the directory itself
      } else {
        listing.DirTotal += (e.Size + 511) / 512 * 512;
      }
      listing.DirLines.push_back(ListLine(e));
      listing.Entries.push_back(std::move(e));
    }
  if (!any) {
    listing.NameTitle = "No files";
    listing.SizeTitle.assign(1, '#');
    listing.Empty = true;
    return;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "Files - %d", static_cast<int>(listing.DirLines.size()));
  listing.NameTitle = buf;
  std::snprintf(buf, sizeof buf, "#%9lu", static_cast<unsigned long>(listing.DirTotal));
  listing.SizeTitle = buf;
}

int RowAfterChange(const Listing& listing, const std::string& name, int oldRow) {
  const int count = static_cast<int>(listing.Entries.size());
  for (int row = 0; row < count; ++row)
    if (listing.Entries[static_cast<size_t>(row)].Name() == name) return row;
  return count == 0 ? -1 : std::clamp(oldRow, 0, count - 1);
}

std::string ListedNameOf(fat::Volume& volume, const std::string& name) {
  return EngineName(volume, ImageNameOf(volume, name));
}

bool IsValidShortName(const std::string& name) {
  const auto dot = name.find('.');
  const std::string_view stem = std::string_view(name).substr(0, dot);
  const std::string_view ext = dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot + 1);
  if (stem.empty() || stem.size() > 8 || ext.size() > 3) return false;
  if (dot != std::string::npos && ext.empty()) return false;
  for (unsigned char c : stem)
    if (!IsShortNameChar(c)) return false;
  for (unsigned char c : ext)
    if (!IsShortNameChar(c)) return false;
  return true;
}

std::string HostAlias(const std::string& hostPath, AliasCache* cache) {
  const std::string name = BaseName(hostPath);
  const std::string folder = DirName(hostPath);
  if (cache) {
    const auto known = cache->find(folder);
    if (known != cache->end()) {
      const auto alias = known->second.find(name);
      if (alias != known->second.end()) return alias->second;
    }
  }
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* d = readdir(dir)) {
      if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) names.emplace_back(d->d_name);
    }
    closedir(dir);
  }
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  std::sort(names.begin(), names.end());
  std::map<std::string, std::string> aliases = FolderAliases(names);
  std::string alias = aliases[name];
  if (cache) (*cache)[folder] = std::move(aliases);
  return alias;
}

std::string SafeHostName(const std::string& imageName) {
  std::string out;
  for (unsigned char c : imageName) out.push_back((c < 0x20 || c == '/' || c == 0x7F) ? '_' : static_cast<char>(c));
  if (out.empty() || out == "." || out == "..") out = "_" + out;
  return out;
}

std::string VolumeSummary(fat::Volume& e, const std::string& partition) {
  const auto Bytes = [](uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); };
  const fat::VolumeLayout& l = e.Layout();
  const fat::VolumeFacts v = e.Facts();
  const std::string label = e.Label();
  const uint64_t cluster = v.BytesPerCluster;
  const uint32_t clusters = v.MaxCluster >= 2 ? v.MaxCluster - 2 : 0;
  const uint32_t free = e.FreeClusters();
  char serial[10];
  std::snprintf(serial, sizeof serial, "%04X-%04X", l.BS_VolID >> 16, l.BS_VolID & 0xFFFF);
  std::string out;
  const auto line = [&](const char* what, const std::string& text) { out += std::string(what) + text + "\n"; };
  line("FAT type:     ", "FAT" + std::to_string(v.FatType));
  line("Label:        ", label.empty() ? std::string("(none)") : label);
  line("Serial:       ", serial);
  line("Sector size:  ", Bytes(l.BPB_BytsPerSec));
  line("Cluster size: ", Bytes(cluster) + " (" + std::to_string(l.BPB_SecPerClus) +
                             (l.BPB_SecPerClus == 1 ? " sector)" : " sectors)"));
  line("Total space:  ", Bytes(cluster * clusters) + " in " + std::to_string(clusters) + " clusters");
  line("Free space:   ", Bytes(cluster * free) + " in " + std::to_string(free) + " clusters");
  line("Volume size:  ", Bytes(static_cast<uint64_t>(l.TotSec) * l.BPB_BytsPerSec) + " (" + std::to_string(l.TotSec) +
                             " sectors)");
  if (l.BPB_NumHeads != 0 && l.BPB_SecPerTrk != 0)
    line("Geometry:     ", std::to_string(l.TotSec / (static_cast<uint32_t>(l.BPB_NumHeads) * l.BPB_SecPerTrk)) +
                               " cylinders, " + std::to_string(l.BPB_NumHeads) + " heads, " +
                               std::to_string(l.BPB_SecPerTrk) + " sectors per track");
  if (l.PartitionStart != 0)
    line("Partition:    ", (partition.empty() ? std::string() : partition + ", ") + "from byte " +
                               std::to_string(static_cast<uint64_t>(l.PartitionStart) * 512));
  if (v.FatType != 32) line("Root:         ", std::to_string(l.BPB_RootEntCnt) + " entries");
  line("FATs:         ", std::to_string(l.BPB_NumFATs) + " of " + Bytes(static_cast<uint64_t>(l.FATSz) * l.BPB_BytsPerSec) +
                             (v.Mirrored ? "" : " (one in use, not mirrored)"));
  return out;
}

std::string ShortImageNote(const fat::Volume& volume) {
  return "the image is " + std::to_string(volume.Facts().ImageShortBy) +
         " bytes shorter than the volume its boot sector describes; what lies past its end cannot be read or "
         "written";
}

std::string Padded12(fat::Volume&, const std::string& name) { return fat::Volume::Padded12(name); }

std::string EngineName(fat::Volume& volume, const std::string& name) {
  fat::Entry named;
  named.ShortName = Padded12(volume, name);
  return named.Name();  // a name of 12 characters at most: no allocation on the way
}

EntryKind Probe(fat::Volume& volume, const std::string& name) {
  fat::Entry entry;  // read afresh: another program may have changed the directory since
  if (volume.Lookup(name, entry) != fat::Status::Ok) return EntryKind::None;
  return entry.IsDirectory() ? EntryKind::Directory : EntryKind::File;
}


namespace {

// Whether `bytes` fit in the free clusters and `reused` clusters given back.
// A file takes its first cluster at once, even when empty.
bool Fits(fat::Volume& volume, uint64_t bytes, uint32_t reused) {
  const uint64_t per = volume.Facts().BytesPerCluster;
  if (per == 0) return true;
  const uint64_t needed = std::max<uint64_t>(1, (bytes + per - 1) / per);
  return needed <= reused || volume.HasFreeClusters(needed - reused);
}

}  // namespace

Result AddHostFile(fat::Volume& volume, Prompter& prompter, const std::string& hostPath, AliasCache* aliases,
                   bool shortNamesOnly, bool keepStamp) {
  std::string name = HostAlias(hostPath, aliases);
  const std::string hostName = BaseName(hostPath);
  std::string longName;
  if (!shortNamesOnly && hostName != name) {
    if (IsValidLongName(hostName)) {
      longName = hostName;
    } else {
      // The file is still added, under its alias alone.
      prompter.Tell(hostName + " - Not allowed as a long name on the Image; added as " + name);
    }
  }
  // A long name that another entry holds as its 8.3 name (a.txt beside
  // A.TXT) would make two entries of one name: the alias alone is written.
  if (!longName.empty() && IsValidShortName(hostName) && Upper(hostName) != name &&
      volume.AliasOfLong(longName).empty() && Probe(volume, Upper(hostName)) != EntryKind::None)
    longName.clear();
  // The entry this file takes the place of: the one holding its long name,
  // else the one holding its alias when that is the same name in other case.
  std::string existing = longName.empty() ? std::string() : volume.AliasOfLong(longName);
  EntryKind kind = existing.empty() ? Probe(volume, name) : Probe(volume, existing);
  if (existing.empty() && kind != EntryKind::None) {
    if (longName.empty() || Upper(hostName) == name) {
      existing = name;
    } else {
      // The alias belongs to another file of the image: the next free one.
      name = FreeAlias(volume, longName);
      kind = EntryKind::None;
    }
  }
  if (kind == EntryKind::Directory) {
    prompter.Tell(existing + " - A directory of this name exists on the Image");
    return Result::Failed;
  }
  // The host file is opened before anything changes on the image, so a file
  // that cannot be read leaves the image as it was.
  // Opened without blocking, so that a FIFO or a device cannot hang the
  // command; only regular files are taken.
  const int in = open(hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  if (in < 0 || fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = in < 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    if (in >= 0) close(in);
    prompter.Tell(hostPath + " - Can't read file: " + std::strerror(err));
    return Result::Failed;
  }
  if (st.st_size > 0xFFFFFFFFll) {
    close(in);
    prompter.Tell(hostPath + " - File too large for a FAT volume");
    return Result::Failed;
  }

  // The entries the file's names take, and whether its directory must grow
  // by a cluster for them: the clusters it needs are counted before
  // anything changes, so that a file that does not fit changes nothing.
  std::u16string wideLong;
  const uint32_t entries =
      1 + (!longName.empty() && fat::Utf8ToUtf16(longName, wideLong) ? static_cast<uint32_t>(fat::LongEntryCount(wideLong)) : 0);
  const uint64_t growth = volume.MustGrowFor(entries) ? volume.Facts().BytesPerCluster : 0;
  if (kind == EntryKind::File) {
    uint32_t oldClusters = 0;
    uint32_t oldEntries = 0;
    fat::File probe;
    if (volume.OpenFile(existing, fat::File::Mode::Read, probe) == fat::Status::Ok) {
      oldClusters = volume.ChainLength(probe.FirstCluster());
      oldEntries = probe.NameEntries();
    }
    if (!prompter.Ask(Question::Overwrite, existing + " - File already exists, overwrite?")) {
      close(in);
      return Result::Skipped;
    }
    // The old file goes only when the new one will fit in its place (its
    // entries too: the old file's make room for as many).
    if (!Fits(volume, static_cast<uint64_t>(st.st_size) + (entries <= oldEntries ? 0 : growth), oldClusters)) {
      close(in);
      prompter.Tell("Error writing a File on Image - disk full");
      return Result::Stop;
    }
  } else if (!Fits(volume, static_cast<uint64_t>(st.st_size) + growth, 0)) {
    close(in);
    prompter.Tell("Error writing a File on Image - disk full");
    return Result::Stop;
  }
  if (kind == EntryKind::File) {
    if (const fat::Status deleted = volume.Delete(existing);
        deleted != fat::Status::Ok && deleted != fat::Status::NotFound) {
      close(in);
      prompter.Tell("Error writing a File on Image");
      return Result::Stop;
    }
    // The alias may still belong to another file than the one replaced.
    if (existing != name && Probe(volume, name) != EntryKind::None) name = FreeAlias(volume, longName);
  }
  fat::File file;
  fat::Status opened = volume.OpenFile(name, fat::File::Mode::Write, file, longName);
  if (opened != fat::Status::Ok && kind == EntryKind::File && !longName.empty()) {
    // The file replaced made room for an 8.3 entry but not for the long
    // name's entries as well: its new contents are not lost for that.
    opened = volume.OpenFile(name, fat::File::Mode::Write, file);
    if (opened == fat::Status::Ok)
      prompter.Tell(hostName + " - No room for its long name in the directory; added as " + name);
  }
  if (opened != fat::Status::Ok) {
    close(in);
    const fat::VolumeFacts facts = volume.Facts();
    if (volume.CurrentDir().Cluster < 2 && facts.FatType != 32 && !volume.HasRoomFor(entries)) {
      prompter.Tell("Error creating a File on Image - the root directory of a FAT" +
                    std::to_string(facts.FatType) + " volume holds " + std::to_string(facts.RootDirSectors * 16) +
                    " entries");
      return Result::Stop;
    }
    prompter.Tell("Error creating a File on Image");
    return Result::Stop;
  }
  // The host file is read in large chunks and handed to the volume in
  // pieces of 512 bytes.
  std::vector<uint8_t> chunk(kHostChunk);
  uint64_t remaining = static_cast<uint64_t>(st.st_size);
  bool readFailed = false;
  bool writeFailed = false;
  int readErrno = 0;
  fat::Status written = fat::Status::Ok;
  while (remaining > 0 && !readFailed && !writeFailed) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, chunk.size()));
    size_t got = 0;
    while (got < want) {
      const ssize_t n = read(in, chunk.data() + got, want - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        readErrno = n < 0 ? errno : EIO;  // a file that shrank while read
        break;
      }
      got += static_cast<size_t>(n);
    }
    if (got != want) {
      readFailed = true;
      break;
    }
    written = file.Write(chunk.data(), want);
    writeFailed = written != fat::Status::Ok;
    remaining -= want;
  }
  close(in);
  const fat::Status closed = file.Close();
  if (written == fat::Status::Ok) written = closed;
  if (readFailed || written != fat::Status::Ok) {
    // The volume took fewer bytes than given without an error of the image
    // file only when no cluster was left.
    const std::string why = written == fat::Status::IoError || written == fat::Status::PastEnd
                                ? std::strerror(volume.LastErrno())
                                : std::string("disk full");
    // A partly written file is not left on the image: its entry and its
    // clusters are freed.
    volume.Delete(name);
    if (readFailed) {
      prompter.Tell(hostPath + " - Can't read file: " + std::strerror(readErrno));
      return Result::Failed;
    }
    prompter.Tell("Error writing a File on Image - " + why);
    return Result::Stop;
  }
  if (keepStamp) {
    uint16_t date = 0, time = 0;
    // Clamped to SOURCE_DATE_EPOCH when later, so that a fresh checkout's
    // files give the same image.
    UnixToDosTime(fat::ClampToSourceDate(st.st_mtim.tv_sec), date, time);
    if (volume.SetStamp(name, time, date) != fat::Status::Ok) {
      prompter.Tell(hostPath + " - Its time stamp could not be kept");
      return Result::Failed;
    }
  }
  return Result::Done;
}

namespace {

// Copies the bytes of the open `file` to `out`; the failure's message
// (naming `name`, or `outName` for the host side), empty when none.
std::string CopyOpenFile(fat::Volume& volume, fat::File& file, const std::string& name, int out,
                         const std::string& outName) {
  // The file's bytes are written to the host in large chunks.
  std::vector<uint8_t> chunk(kHostChunk);
  uint32_t size = file.Size();
  while (size > 0) {
    const size_t want = std::min<size_t>(size, chunk.size());
    size_t got = 0;
    const fat::Status read = file.Read(chunk.data(), want, got);
    if (read != fat::Status::Ok || got != want) {
      std::string failure = name + " - Error reading the File on Image";
      if (read == fat::Status::PastEnd)
        failure += ": its data lie past the end of the image";
      else if (read == fat::Status::IoError)
        failure += ": " + std::string(std::strerror(volume.LastErrno()));
      return failure;
    }
    size_t put = 0;
    while (put < want) {
      const ssize_t n = write(out, chunk.data() + put, want - put);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return outName + " - Can't write file: " + std::strerror(n < 0 ? errno : ENOSPC);
      put += static_cast<size_t>(n);
    }
    size -= static_cast<uint32_t>(want);
  }
  return {};
}

}  // namespace

Result CopyFileOut(fat::Volume& volume, Prompter& prompter, const fat::Entry& entry,
                   const std::function<std::string(const std::string& name)>& chooseTarget, bool keepStamp) {
  if (entry.IsDirectory()) {
    prompter.Tell(ListLine(entry) + " - Can't copy directory");
    return Result::Failed;
  }
  const std::string name = entry.Name();
  fat::File file;
  if (volume.OpenFile(name, fat::File::Mode::Read, file) != fat::Status::Ok) {
    prompter.Tell(name + " - Error: File not found");
    return Result::Stop;
  }
  const std::string target = chooseTarget(HostNameOf(entry));
  if (target.empty()) return Result::Stop;
  struct stat st {};
  if (lstat(target.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    if (!prompter.Ask(Question::Overwrite, name + " - File already exists, overwrite?")) return Result::Skipped;
    unlink(target.c_str());
  }
  // Created anew (never through a link left in its place), readable as the
  // user's files are.
  const int out = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (out < 0) {
    const int err = errno;
    prompter.Tell(target + " - Can't create file: " + std::strerror(err));
    return Result::Failed;
  }
  std::string failure = CopyOpenFile(volume, file, name, out, target);
  if (failure.empty() && keepStamp) {
    const timespec times[2] = {{0, UTIME_OMIT}, {DosTimeToUnix(entry.Date, entry.Time), 0}};
    futimens(out, times);
  }
  if (close(out) != 0 && failure.empty()) failure = target + " - Can't write file: " + std::strerror(errno);
  file.Close();
  if (!failure.empty()) {
    unlink(target.c_str());
    prompter.Tell(failure);
    return Result::Failed;
  }
  return Result::Done;
}

Result WriteFileTo(fat::Volume& volume, Prompter& prompter, const fat::Entry& entry, int out,
                   const std::string& outName) {
  if (entry.IsDirectory()) {
    prompter.Tell(WithoutTrailingDot(entry.Name()) + " - Is a directory");
    return Result::Failed;
  }
  fat::File file;
  if (volume.OpenFile(entry.Name(), fat::File::Mode::Read, file) != fat::Status::Ok)
    return FileNotFound(prompter, entry.Name());
  const std::string failure = CopyOpenFile(volume, file, entry.Name(), out, outName);
  if (failure.empty()) return Result::Done;
  prompter.Tell(failure);
  return Result::Failed;
}

Result DeleteFile(fat::Volume& volume, Prompter& prompter, const fat::Entry& entry, bool askFirst,
                  bool removeEmptyDirectories) {
  const std::string name = entry.Name();
  if (entry.IsDirectory()) {
    if (entry.IsDot()) return Result::Skipped;
    if (!removeEmptyDirectories || !volume.DirIsEmpty(name.c_str())) {
      prompter.Tell(NameAsShown(entry) + " - Can't delete directory");
      return Result::Failed;
    }
    if (askFirst && !prompter.Ask(Question::Delete, NameAsShown(entry) + " - Delete this Directory?"))
      return Result::Stop;
    return RemoveDirectory(volume, prompter, name);
  }
  fat::Entry found;
  if (volume.Lookup(name, found) != fat::Status::Ok) return FileNotFound(prompter, name);
  if (askFirst && !prompter.Ask(Question::Delete, NameAsShown(entry) + " - Delete this File?")) return Result::Stop;
  if (const fat::Status deleted = volume.Delete(name); deleted != fat::Status::Ok && deleted != fat::Status::NotFound) {
    prompter.Tell(name + " - Error deleting the File on Image");
    return Result::Failed;
  }
  return Result::Done;
}

std::string NameAsShown(const fat::Entry& entry) {
  const std::string alias = ShortNameUtf8(entry.ShownShortName());
  return entry.LongName.empty() ? alias : entry.LongName + " (" + alias + ")";
}

Result FileNotFound(Prompter& prompter, const std::string& name) {
  prompter.Tell(name + " - Error: File not found");
  return Result::Stop;
}

namespace {

// Makes the directory `alias` with its long name; where the directory has
// room for the 8.3 entry but not for the long name's entries as well (a full
// root of FAT12/16), it is made under its alias alone, as a file would be,
// and the user is told.
bool MakeDirectoryNamed(fat::Volume& volume, Prompter& prompter, const std::string& alias,
                        const std::string& longName) {
  if (alias.empty()) return false;
  // A name that exists already counts as made.
  const auto made = [](fat::Status s) { return s == fat::Status::Ok || s == fat::Status::Exists; };
  if (made(volume.MakeDir(alias, longName))) return true;
  if (longName.empty() || !made(volume.MakeDir(alias))) return false;
  prompter.Tell(longName + " - No room for its long name in the directory; made as " + alias);
  return true;
}

}  // namespace

Result MakeDirectory(fat::Volume& volume, Prompter& prompter, const std::string& name, bool shortNamesOnly) {
  const bool shortName = IsValidShortName(name);
  if (name == "." || name == ".." || (!shortName && (shortNamesOnly || !IsValidLongName(name)))) {
    prompter.Tell((name.empty() ? std::string("(empty)") : name) + " - Not a valid name");
    return Result::Failed;
  }
  // Named as a file is: an 8.3 name is its own alias (its case kept as the
  // long name), any other name gets a numeric-tail alias.
  std::string alias, longName;
  ImageNamesFor(volume, name, alias, longName);
  if (shortNamesOnly) longName.clear();
  if (!longName.empty() && !volume.AliasOfLong(longName).empty()) return Result::Skipped;
  if (Probe(volume, alias) != EntryKind::None) {
    if (shortName) return Result::Skipped;
    alias = FreeAlias(volume, longName);
  }
  return MakeDirectoryNamed(volume, prompter, alias, longName) ? Result::Done : Result::Failed;
}


// ---------------------------------------------------------------------------
// Trees: host folders added, image directories copied out.

namespace {

// The worse of two results: Done < Skipped < Failed < Stop.
Result Worse(Result a, Result b) { return static_cast<int>(b) > static_cast<int>(a) ? b : a; }

// Folders deeper than this are not entered (FAT paths end long before).
constexpr size_t kMaxTreeDepth = 64;

struct HostTreeWalk {
  fat::Volume& Vol;
  Prompter& Ask;
  AliasCache* Aliases;
  const TreeItemFn& OnItem;
  bool ShortNamesOnly;
  bool KeepStamps;
  std::set<std::pair<dev_t, ino_t>> Ancestors;  // host folders being added, to end any loop
};

Result AddHostFolder(HostTreeWalk& w, const std::string& path, const struct stat& st);

// One entry of a host folder being added, not followed if it is a link.
Result AddTreeEntry(HostTreeWalk& w, const std::string& path) {
  if (w.OnItem) w.OnItem(path);
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    w.Ask.Tell(path + " - Can't read file: " + std::strerror(errno));
    return Result::Failed;
  }
  if (S_ISLNK(st.st_mode)) {
    struct stat target {};
    if (stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode))
      return AddHostFile(w.Vol, w.Ask, path, w.Aliases, w.ShortNamesOnly, w.KeepStamps);
    w.Ask.Tell(path + " - Symbolic link, not followed");
    return Result::Skipped;
  }
  if (S_ISDIR(st.st_mode)) return AddHostFolder(w, path, st);
  struct stat image {};
  if (S_ISREG(st.st_mode) && fstat(w.Vol.Fd(), &image) == 0 && image.st_dev == st.st_dev &&
      image.st_ino == st.st_ino) {
    w.Ask.Tell(path + " - The Image itself, not added");
    return Result::Skipped;
  }
  if (S_ISREG(st.st_mode)) return AddHostFile(w.Vol, w.Ask, path, w.Aliases, w.ShortNamesOnly, w.KeepStamps);
  w.Ask.Tell(path + " - Not a file or folder, not added");
  return Result::Failed;
}

Result AddHostFolder(HostTreeWalk& w, const std::string& path, const struct stat& st) {
  if (w.Ancestors.size() >= kMaxTreeDepth || !w.Ancestors.insert({st.st_dev, st.st_ino}).second) {
    w.Ask.Tell(path + " - Folder nested too deep or in a loop, not added");
    return Result::Failed;
  }
  struct Leave {
    HostTreeWalk& W;
    std::pair<dev_t, ino_t> Key;
    ~Leave() { W.Ancestors.erase(Key); }
  } leave{w, {st.st_dev, st.st_ino}};

  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (!dir) {
    w.Ask.Tell(path + " - Can't read folder: " + std::strerror(errno));
    return Result::Failed;
  }
  while (const dirent* d = readdir(dir)) {
    if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) names.emplace_back(d->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());

  // The folder is named as a file is: its 8.3 alias, and its host name as
  // the long name where the two differ. The directory it fills is the one
  // holding its long name, else the one of its alias (the same name).
  std::string alias = HostAlias(path, w.Aliases);
  const std::string hostName = BaseName(path);
  std::string longName;
  if (!w.ShortNamesOnly && hostName != alias) {
    if (IsValidLongName(hostName))
      longName = hostName;
    else
      w.Ask.Tell(hostName + " - Not allowed as a long name on the Image; added as " + alias);
  }
  std::string existing = longName.empty() ? std::string() : w.Vol.AliasOfLong(longName);
  EntryKind kind = Probe(w.Vol, existing.empty() ? alias : existing);
  if (existing.empty() && kind != EntryKind::None) {
    if (longName.empty() || Upper(hostName) == alias) {
      existing = alias;
    } else {
      alias = FreeAlias(w.Vol, longName);  // the alias is another entry's
      kind = EntryKind::None;
    }
  }
  switch (kind) {
    case EntryKind::File:
      w.Ask.Tell(path + " - A file named " + existing + " exists on the Image");
      return Result::Failed;
    case EntryKind::None:
      if (!MakeDirectoryNamed(w.Vol, w.Ask, alias, longName)) {
        w.Ask.Tell(alias + " - Error creating a Directory on Image");
        return Result::Stop;
      }
      existing = alias;
      break;
    case EntryKind::Directory:
      break;  // entered and filled
  }
  const fat::KeepDir parent(w.Vol);
  w.Vol.ChangeDir(existing);
  Result worst = Result::Done;
  for (const std::string& name : names) {
    worst = Worse(worst, AddTreeEntry(w, path + "/" + name));
    if (worst == Result::Stop) break;
  }
  return worst;
}

struct ImageTreeWalk {
  fat::Volume& Vol;
  Prompter& Ask;
  const TreeItemFn& OnItem;
  bool KeepStamps;
  std::set<uint32_t> Visited;  // directories copied, by first cluster
};

// Makes (or takes, when it is a real folder already) a host folder.
bool MakeHostFolder(Prompter& ask, const std::string& folder) {
  if (mkdir(folder.c_str(), 0777) == 0) return true;
  const int err = errno;
  struct stat st {};
  // An existing folder is filled; a link in its place is not followed.
  if (err == EEXIST && lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  ask.Tell(folder + " - Can't create folder: " + std::strerror(err == EEXIST ? ENOTDIR : err));
  return false;
}

Result CopyTree(ImageTreeWalk& w, const std::string& folder, const std::string& imagePath) {
  const fat::KeepDir here(w.Vol);
  if (w.Visited.size() >= 65536 || !w.Visited.insert(here.Kept().Cluster).second) {
    w.Ask.Tell(imagePath + " - Directory met twice (a damaged image), not copied again");
    return Result::Failed;
  }
  if (!MakeHostFolder(w.Ask, folder)) return Result::Failed;
  const std::vector<fat::Entry> entries = AllEntriesHere(w.Vol);
  Result worst = Result::Done;
  for (const fat::Entry& e : entries) {
    if (e.IsDot()) continue;
    const std::string name = WithoutTrailingDot(e.Name());
    const std::string itemPath = imagePath + (imagePath.empty() || imagePath.back() == '/' ? "" : "/") + name;
    if (w.OnItem) w.OnItem(itemPath);
    Result r;
    if (e.IsDirectory()) {
      w.Vol.ChangeDir(e.Name());
      r = CopyTree(w, folder + "/" + HostNameOf(e), itemPath);
      w.Vol.SetCurrentDir(here.Kept());
    } else {
      r = CopyFileOut(
          w.Vol, w.Ask, e, [&](const std::string& hostName) { return folder + "/" + hostName; }, w.KeepStamps);
      if (r == Result::Stop) r = Result::Failed;  // gone meanwhile: the others are still copied
    }
    worst = Worse(worst, r);
  }
  return worst;
}

}  // namespace

Result AddHostPath(fat::Volume& volume, Prompter& prompter, const std::string& hostPath, bool recursive,
                   AliasCache* aliases, const TreeItemFn& onItem, bool shortNamesOnly, bool keepStamps) {
  struct stat st {};
  if (!recursive || stat(hostPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return AddHostFile(volume, prompter, hostPath, aliases, shortNamesOnly, keepStamps);
  std::string real;
  if (char* r = realpath(hostPath.c_str(), nullptr)) {
    real = r;
    std::free(r);
  }
  if (real == "/") {
    prompter.Tell(hostPath + " - The root folder can't be added");
    return Result::Failed;
  }
  // A folder named as "." or "..": its alias comes from its real name.
  std::string path = hostPath;
  const std::string base = BaseName(hostPath);
  if ((base == "." || base == ".." || base.empty()) && !real.empty()) path = real;
  HostTreeWalk walk{volume, prompter, aliases, onItem, shortNamesOnly, keepStamps, {}};
  return AddHostFolder(walk, path, st);
}

time_t DosTimeToUnix(uint16_t date, uint16_t time) {
  std::tm t{};
  t.tm_year = 80 + (date >> 9);
  t.tm_mon = std::max(1, (date >> 5) & 15) - 1;
  t.tm_mday = std::max(1, date & 31);
  t.tm_hour = time >> 11;
  t.tm_min = (time >> 5) & 63;
  t.tm_sec = (time & 31) * 2;
  return timegm(&t);
}

void UnixToDosTime(time_t when, uint16_t& date, uint16_t& time) {
  std::tm t{};
  gmtime_r(&when, &t);
  if (t.tm_year < 80) {  // before 1980: the first day FAT can hold
    date = (1 << 5) | 1;
    time = 0;
    return;
  }
  if (t.tm_year > 80 + 127) t = std::tm{0, 58, 23, 31, 11, 80 + 127, 0, 0, 0, 0, nullptr};
  date = static_cast<uint16_t>(((t.tm_year - 80) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
  time = static_cast<uint16_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
}

std::string HostNameOf(const fat::Entry& entry) {
  if (!entry.LongName.empty()) return SafeHostName(entry.LongName);
  // An 8.3 name holds bytes of the image's code page: the host gets their
  // characters, in UTF-8.
  return SafeHostName(ShortNameUtf8(entry.ShownShortName()));
}

namespace {

// The bytes no 8.3 name may hold: control characters, lower case and the
// reserved characters.
constexpr std::array<bool, 256> kNotInShortName = [] {
  std::array<bool, 256> bad{};
  for (int c = 0; c < 0x20; ++c) bad[c] = true;
  bad[0x7F] = true;
  for (int c = 'a'; c <= 'z'; ++c) bad[c] = true;
  for (const char* r = "\"*+,./:;<=>?[\\]|"; *r; ++r) bad[static_cast<unsigned char>(*r)] = true;
  return bad;
}();

}  // namespace

bool HasInvalidName(const fat::Entry& entry) {
  if (entry.IsDot()) return false;
  for (size_t i = 0; i < entry.ShortName.size(); ++i)
    if (i != 8 && kNotInShortName[static_cast<unsigned char>(entry.ShortName[i])]) return true;  // 8: the dot
  for (const unsigned char c : entry.LongName)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

std::string EscapedName(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == '\\') {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

namespace {

// The entries of the current directory, "." and ".." left out.
std::vector<fat::Entry> EntriesHere(fat::Volume& volume) {
  std::vector<fat::Entry> entries = AllEntriesHere(volume);
  std::erase_if(entries, [](const fat::Entry& e) { return e.IsDot(); });
  return entries;
}

// Enters `directory`, an entry of the current directory, unless it was
// met before in this walk (a damaged image whose directories loop).
bool EnterOnce(fat::Volume& volume, const fat::Entry& directory, std::set<uint32_t>& visited) {
  const fat::DirRef here = volume.CurrentDir();
  if (volume.ChangeDir(directory.Name()) != fat::Status::Ok || volume.CurrentDir() == here) return false;
  if (visited.size() >= 65536 || !visited.insert(volume.CurrentDir().Cluster).second) {
    volume.SetCurrentDir(here);
    return false;
  }
  return true;
}

void CountIn(fat::Volume& volume, TreeCount& count, std::set<uint32_t>& visited) {
  for (const fat::Entry& e : EntriesHere(volume)) {
    if (!e.IsDirectory()) {
      ++count.Files;
      count.Bytes += e.Size;
      continue;
    }
    ++count.Directories;
    const fat::KeepDir here(volume);
    if (EnterOnce(volume, e, visited)) CountIn(volume, count, visited);
  }
}

Result DeleteIn(fat::Volume& volume, Prompter& prompter, const std::string& path, const TreeItemFn& onItem,
                std::set<uint32_t>& visited) {
  Result worst = Result::Done;
  for (const fat::Entry& e : EntriesHere(volume)) {
    const std::string itemPath = path + "/" + WithoutTrailingDot(e.DisplayName());
    if (onItem) onItem(itemPath);
    Result r;
    if (e.IsDirectory()) {
      {
        const fat::KeepDir here(volume);
        if (!EnterOnce(volume, e, visited)) {
          prompter.Tell(itemPath + " - Directory met twice (a damaged image), not deleted");
          worst = Worse(worst, Result::Failed);
          continue;
        }
        r = DeleteIn(volume, prompter, itemPath, onItem, visited);
      }
      if (r == Result::Done) r = RemoveDirectory(volume, prompter, e.Name());
    } else {
      const fat::Status status = volume.Delete(e.Name());
      r = status == fat::Status::Ok ? Result::Done : Result::Failed;
      if (r != Result::Done) prompter.Tell(StatusMessage(EntryOperation::Delete, status, e.Name(), {}));
    }
    worst = Worse(worst, r == Result::Stop ? Result::Failed : r);
  }
  return worst;
}

}  // namespace

TreeCount CountTree(fat::Volume& volume, const fat::Entry& directory) {
  TreeCount count;
  if (!directory.IsDirectory() || directory.IsDot()) return count;
  const fat::KeepDir here(volume);
  std::set<uint32_t> visited{here.Kept().Cluster};
  if (EnterOnce(volume, directory, visited)) CountIn(volume, count, visited);
  return count;
}

Result DeleteTree(fat::Volume& volume, Prompter& prompter, const fat::Entry& directory, const TreeItemFn& onItem) {
  if (!directory.IsDirectory()) return DeleteFile(volume, prompter, directory, false);
  if (directory.IsDot()) {
    prompter.Tell(NameAsShown(directory) + " - Can't delete directory");
    return Result::Failed;
  }
  Result r;
  {
    const fat::KeepDir here(volume);
    std::set<uint32_t> visited{here.Kept().Cluster};
    if (!EnterOnce(volume, directory, visited)) return FileNotFound(prompter, directory.Name());
    r = DeleteIn(volume, prompter, WithoutTrailingDot(directory.DisplayName()), onItem, visited);
  }
  return r == Result::Done ? RemoveDirectory(volume, prompter, directory.Name()) : r;
}

Result CopyDirectoryOut(fat::Volume& volume, Prompter& prompter, const fat::Entry& entry,
                        const std::string& hostFolder, const TreeItemFn& onItem, bool keepStamps) {
  if (!entry.IsDirectory() || entry.IsDot()) {
    prompter.Tell(ListLine(entry) + " - Not a directory to copy");
    return Result::Failed;
  }
  const fat::KeepDir here(volume);
  const std::string name = WithoutTrailingDot(entry.Name());
  if (volume.ChangeDir(entry.Name()) != fat::Status::Ok || volume.CurrentDir() == here.Kept()) {
    prompter.Tell(name + " - Error: File not found");
    return Result::Failed;
  }
  ImageTreeWalk walk{volume, prompter, onItem, keepStamps, {here.Kept().Cluster}};
  return CopyTree(walk, hostFolder, name);
}

Result CopyCurrentDirectoryOut(fat::Volume& volume, Prompter& prompter, const std::string& hostFolder,
                               const TreeItemFn& onItem, bool keepStamps) {
  const fat::KeepDir here(volume);
  ImageTreeWalk walk{volume, prompter, onItem, keepStamps, {}};
  return CopyTree(walk, hostFolder, "/");
}


// ---------------------------------------------------------------------------
// Images and their partitions.

ImageArgument SplitImageArgument(std::string_view arg) {
  ImageArgument a{std::string(arg)};
  const size_t colon = arg.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == arg.size() || arg.size() - colon > 6) return a;
  int number = 0;
  for (const char c : arg.substr(colon + 1)) {
    if (c < '0' || c > '9') return a;
    number = number * 10 + (c - '0');
  }
  struct stat st {};
  if (::stat(a.File.c_str(), &st) == 0) return a;  // a file of that very name
  return {std::string(arg.substr(0, colon)), number};
}

// A size in the units sgdisk shows it in: bytes below 1 KiB, else KiB, MiB,
// GiB or TiB with one decimal.
std::string HumanSize(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

// The type column: MBR type byte in hex with its name where known; the GPT
// type's name where known, else its GUID.
namespace {

std::string TypeCell(common::PartitionScheme scheme, const common::Partition& p) {
  const char* name = common::PartitionTypeName(scheme, p);
  if (scheme == common::PartitionScheme::Gpt) return name ? name : common::GuidText(p.TypeGuid);
  char hex[8];
  std::snprintf(hex, sizeof hex, "%02x", p.MbrType);
  return name ? std::string(hex) + " " + name : std::string(hex);
}

// FAT type and label of the volume whose boot sector is at `offset`, as
// cells ("-" for none). The label is the boot sector's (BS_VolLab), shown
// from code page 437; "NO NAME" is no label.
std::pair<std::string, std::string> FatCells(int fd, uint64_t offset, uint64_t imageBytes) {
  uint8_t boot[512];
  if (offset > imageBytes || imageBytes - offset < sizeof boot ||
      pread(fd, boot, sizeof boot, static_cast<off_t>(offset)) != static_cast<ssize_t>(sizeof boot))
    return {"-", "-"};
  const int type = common::fat::FatTypeOfBootSector(boot);
  if (type <= 0) return {"-", "-"};
  const bool fat32 = type == 32;
  std::string label;
  if (boot[fat32 ? common::fat::BS_BootSig32 : common::fat::BS_BootSig16] == 0x29) {
    const uint8_t* field = boot + (fat32 ? common::fat::BS_VolLab32 : common::fat::BS_VolLab16);
    int end = 11;
    while (end > 0 && field[end - 1] == ' ') --end;
    for (int i = 0; i < end; ++i) common::AppendUtf8(label, common::Cp437ToUnicode(field[i]));
  }
  if (label.empty() || label == "NO NAME") label = "-";
  return {"FAT" + std::to_string(type), label};
}

}  // namespace

size_t PartitionList::FatCount() const {
  size_t n = 0;
  for (const PartitionRow& row : Rows) n += row.HoldsFat && !row.PastImageEnd;
  return n;
}

PartitionList ListPartitions(int fd) {
  PartitionList list;
  struct stat st {};
  list.ImageBytes = fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  const uint64_t bytes = list.ImageBytes;
  list.Table = common::ReadPartitionTable(fd, bytes);
  if (list.Table.Status != common::PartitionStatus::Ok) return list;
  if (list.Table.Scheme == common::PartitionScheme::None) {
    const auto [fat, label] = FatCells(fd, 0, bytes);
    list.Rows.push_back({0, "0", std::to_string(bytes / 512), HumanSize(bytes), "-", "-", fat, label, fat != "-", false});
  }
  for (const common::Partition& p : list.Table.Partitions) {
    auto [fat, label] = FatCells(fd, p.StartByte(), bytes);
    if (p.PastImageEnd) fat = label = "-";
    list.Rows.push_back({p.Number, std::to_string(p.StartLba), std::to_string(p.Sectors), HumanSize(p.Bytes()),
                         TypeCell(list.Table.Scheme, p), p.Name.empty() ? "-" : p.Name, fat, label, fat != "-",
                         p.PastImageEnd});
  }
  return list;
}

}  // namespace murbeck

namespace murbeck {


std::string StatusMessage(EntryOperation operation, fat::Status status, const std::string& entry,
                          const std::string& target) {
  enum class Subject { Entry, Target, None };
  // The message of each outcome, by operation (Any: every operation); an
  // outcome not listed for an operation says what its Failed row says.
  struct Row {
    EntryOperation Operation;
    fat::Status Status;
    Subject Names;
    const char* Text;
  };
  static constexpr Row kRows[] = {
      {EntryOperation::Any, fat::Status::NotFound, Subject::Entry, " - Error: File not found"},
      {EntryOperation::Remove, fat::Status::NotDirectory, Subject::Entry, " - Not a directory"},
      {EntryOperation::Remove, fat::Status::NotEmpty, Subject::Entry, " - Directory not empty"},
      {EntryOperation::Remove, fat::Status::DotEntry, Subject::Entry, " - Can't remove this directory"},
      {EntryOperation::Remove, fat::Status::IoError, Subject::Entry, " - Error removing the Directory on Image"},
      {EntryOperation::Move, fat::Status::Exists, Subject::Target, " - File already exists"},
      {EntryOperation::Move, fat::Status::IntoItself, Subject::Entry, " - Can't move a directory into itself"},
      {EntryOperation::Move, fat::Status::DotEntry, Subject::Entry, " - Can't move this directory"},
      {EntryOperation::Move, fat::Status::DirFull, Subject::None, "Error creating a File on Image"},
      {EntryOperation::Move, fat::Status::VolumeFull, Subject::None, "Error creating a File on Image"},
      {EntryOperation::Move, fat::Status::BadName, Subject::Target, " - Not a valid name"},
      {EntryOperation::Move, fat::Status::IoError, Subject::Entry, " - Error moving the File on Image"},
      {EntryOperation::Delete, fat::Status::IoError, Subject::Entry, " - Error deleting the File on Image"},
  };
  const Row* found = nullptr;
  for (const Row& row : kRows)
    if (row.Status == status && (row.Operation == operation || row.Operation == EntryOperation::Any)) {
      found = &row;
      break;
    }
  if (!found)
    for (const Row& row : kRows)
      if (row.Operation == operation && row.Status == fat::Status::IoError) found = &row;
  if (!found) return entry + " - Error on Image";
  switch (found->Names) {
    case Subject::Entry: return entry + found->Text;
    case Subject::Target: return target + found->Text;
    case Subject::None: break;
  }
  return found->Text;
}

Result RemoveDirectory(fat::Volume& volume, Prompter& prompter, const std::string& name) {
  const fat::Status status = volume.RemoveDir(name);
  if (status == fat::Status::Ok) return Result::Done;
  prompter.Tell(StatusMessage(EntryOperation::Remove, status, WithoutTrailingDot(name), {}));
  return Result::Failed;
}

Result MoveEntry(fat::Volume& volume, Prompter& prompter, const std::string& name, fat::DirRef targetDir,
                 const std::string& newName) {
  const std::string shown = WithoutTrailingDot(name);
  if (!newName.empty() && !IsValidShortName(newName) && !IsValidLongName(newName)) {
    prompter.Tell(StatusMessage(EntryOperation::Move, fat::Status::BadName, shown, newName));
    return Result::Failed;
  }
  if (Probe(volume, name) == EntryKind::None) {
    prompter.Tell(StatusMessage(EntryOperation::Move, fat::Status::NotFound, shown, {}));
    return Result::Failed;
  }
  std::string alias, longName;
  if (newName.empty()) {
    alias = name;
    longName = volume.LongNameOf(name.c_str());
  }
  {
    // The names are worked out in the directory that will hold them.
    const fat::KeepDir source(volume);
    volume.SetCurrentDir(targetDir);
    if (newName.empty()) {
      if (!longName.empty() && volume.AliasOfLong(longName).empty() && Probe(volume, alias) != EntryKind::None)
        alias = FreeAlias(volume, longName);  // the alias is another file's there
    } else {
      ImageNamesFor(volume, newName, alias, longName);
    }
  }
  const std::string target = newName.empty() ? (longName.empty() ? WithoutTrailingDot(alias) : longName) : newName;
  const fat::Status status = volume.Move(name, targetDir, alias, longName);
  if (status == fat::Status::Ok) return Result::Done;
  prompter.Tell(StatusMessage(EntryOperation::Move, status, shown, target));
  return Result::Failed;
}

}  // namespace murbeck
