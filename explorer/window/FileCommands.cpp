#include "FileCommands.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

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

// The parts of a numeric-tail alias: the name reduced to valid characters
// (dots and spaces dropped), and the extension after the last dot.
void AliasBasis(const std::string& longName, std::string& base, std::string& ext) {
  const size_t begin = longName.find_first_not_of(". ");
  const size_t dot = longName.rfind('.');
  const bool hasExt = begin != std::string::npos && dot != std::string::npos && dot >= begin;
  const size_t stemEnd = hasExt ? dot : longName.size();
  auto clean = [&](size_t from, size_t to, size_t max) {
    std::string out;
    for (size_t i = from; i < to && out.size() < max; ++i) {
      const unsigned char c = static_cast<unsigned char>(longName[i]);
      if (c == ' ' || c == '.') continue;
      out.push_back(IsShortNameChar(c) ? static_cast<char>(c) : '_');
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

}  // namespace

std::string ListLine(const fat::ListEntryRecord& entry) {
  char buf[64];
  if (entry.Attr & fat::AttrDirectory) {
    std::snprintf(buf, sizeof buf, "%s %s", entry.ShortName, kDirMark);
  } else {
    std::snprintf(buf, sizeof buf, "%s  %9lu", entry.ShortName, static_cast<unsigned long>(entry.Size));
  }
  return buf;
}

bool LineIsDirectory(const std::string& line) { return line.find("<DIR>") != std::string::npos; }

std::string NameFromLine(const std::string& line) {
  std::string name;
  for (char c : line.substr(0, 12))
    if (c != ' ') name.push_back(c);
  return name;
}

bool IsDotEntry(const std::string& line) {
  const std::string name12 = line.substr(0, 12);
  return name12 == "..      .   " || name12 == ".       .   ";
}

void ListDirectory(fat::FatEngine& engine, Listing& listing) {
  listing.DirLines.clear();
  listing.LongNames.clear();
  listing.DirTotal = 0;
  listing.Listed = true;
  if (!engine.FatFindFirst()) {
    listing.NameTitle = "No files";
    listing.SizeTitle.assign(1, '#');
    engine.PanePrintf("No file/dir found !\n");
    return;
  }
  do {
    const fat::ListEntryRecord& e = engine.ListEntry;
    const std::string line = ListLine(e);
    if (e.Attr & fat::AttrDirectory) {
      if (line.substr(0, 13) == ".       .    ") continue;  // the directory itself
    } else {
      listing.DirTotal += (e.Size + 511) / 512 * 512;
    }
    if (e.LongName[0] != 0) engine.PanePrintf("%s\n", e.LongName);
    listing.DirLines.push_back(line);
    listing.LongNames.emplace_back(e.LongName);
  } while (engine.FatFindNext());
  char buf[32];
  std::snprintf(buf, sizeof buf, "Files - %d", static_cast<int>(listing.DirLines.size()));
  listing.NameTitle = buf;
  std::snprintf(buf, sizeof buf, "#%9lu", static_cast<unsigned long>(listing.DirTotal));
  listing.SizeTitle = buf;
}

bool IsValidShortName(const std::string& name) {
  const auto dot = name.find('.');
  const std::string stem = name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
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

std::string Padded12(fat::FatEngine& engine, const std::string& name) {
  const int8_t slot = engine.AllocSlot();
  if (slot < 0) return name;
  engine.MakeShortName(name.c_str(), slot);
  const fat::FileSlot& s = engine.SlotTable[slot];
  std::string out(reinterpret_cast<const char*>(s.Name), 8);
  out += '.';
  out.append(reinterpret_cast<const char*>(s.Ext), 3);
  engine.SlotTable[slot].Mode = fat::ModeFree;
  return out;
}

EntryKind Probe(fat::FatEngine& engine, const std::string& name) {
  const int8_t slot = engine.AllocSlot();
  if (slot < 0) return EntryKind::None;
  const uint32_t dir = engine.FatVolume.FirstDirCluster;
  engine.ForgetImageCache();  // another program may have changed the directory since
  engine.MakeShortName(name.c_str(), slot);
  EntryKind kind = EntryKind::None;
  if (engine.FindEntry(slot)) kind = engine.SlotTable[slot].EntrySector == 0 ? EntryKind::Directory : EntryKind::File;
  engine.FatVolume.FirstDirCluster = dir;
  engine.SlotTable[slot].Mode = fat::ModeFree;
  return kind;
}

std::string LineForName(fat::FatEngine& engine, const std::string& name) {
  std::string line = Padded12(engine, name) + " ";
  if (Probe(engine, name) == EntryKind::Directory) line += kDirMark;
  return line;
}

namespace {

// Clusters of the chain that starts at `first` (a damaged chain that comes
// back on itself is counted at most once a cluster).
uint32_t ChainLength(fat::FatEngine& engine, uint32_t first) {
  uint32_t count = 0;
  for (uint32_t c = first; engine.ValidCluster(c) && count < engine.FatVolume.MaxCluster; c = engine.GetFatEntry(c))
    ++count;
  return count;
}

// Whether `bytes` fit in the free clusters and `reused` clusters given back.
// A file takes its first cluster at once, even when empty.
bool Fits(fat::FatEngine& engine, uint64_t bytes, uint32_t reused) {
  const uint64_t per = engine.FatVolume.BytesPerCluster;
  if (per == 0) return true;
  const uint64_t needed = std::max<uint64_t>(1, (bytes + per - 1) / per);
  uint64_t room = reused;
  for (uint32_t c = 2; c < engine.FatVolume.MaxCluster && room < needed; ++c)
    if (engine.GetFatEntry(c) == 0) ++room;
  return room >= needed;
}

}  // namespace

Result AddHostFile(fat::FatEngine& engine, Prompter& prompter, const std::string& hostPath, AliasCache* aliases) {
  const std::string name = HostAlias(hostPath, aliases);
  if (Probe(engine, name) == EntryKind::Directory) {
    prompter.Tell(name + " - A directory of this name exists on the Image");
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

  const int8_t probe = engine.FatOpen(name.c_str(), fat::ModeRead);
  if (probe >= 0) {
    const uint32_t oldClusters = ChainLength(engine, engine.SlotTable[probe].FirstCluster);
    engine.FatClose(probe);
    if (!prompter.Ask(Question::Overwrite, name + " - File already exists, overwrite?")) {
      close(in);
      return Result::Skipped;
    }
    // The old file goes only when the new one will fit in its place.
    if (!Fits(engine, static_cast<uint64_t>(st.st_size), oldClusters)) {
      close(in);
      prompter.Tell("Error writing a File on Image - disk full");
      return Result::Stop;
    }
    if (!engine.FatDelete(name.c_str())) {
      close(in);
      prompter.Tell("Error writing a File on Image");
      return Result::Stop;
    }
  }
  const int8_t slot = engine.FatOpen(name.c_str(), fat::ModeWrite);
  if (slot < 0) {
    close(in);
    prompter.Tell("Error creating a File on Image");
    return Result::Stop;
  }
  // The host file is read in large chunks and handed to the engine in
  // pieces of 512 bytes.
  std::vector<uint8_t> chunk(kHostChunk);
  uint64_t remaining = static_cast<uint64_t>(st.st_size);
  bool readFailed = false;
  bool writeFailed = false;
  int readErrno = 0;
  const uint32_t errorsAtStart = engine.IoErrors;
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
    for (size_t at = 0; at < want; at += 512) {
      const uint16_t piece = static_cast<uint16_t>(std::min<size_t>(512, want - at));
      if (engine.FatWrite(chunk.data() + at, piece, slot) != piece) {
        writeFailed = true;
        break;
      }
    }
    remaining -= want;
  }
  close(in);
  const bool closed = engine.FatClose(slot);
  if (readFailed || writeFailed || !closed) {
    // The engine took fewer bytes than given without an error of the image
    // file only when no cluster was left.
    const std::string why =
        engine.IoErrors != errorsAtStart ? std::strerror(engine.LastIoErrno) : std::string("disk full");
    // A partly written file is not left on the image: its entry and its
    // clusters are freed.
    engine.FatDelete(name.c_str());
    if (readFailed) {
      prompter.Tell(hostPath + " - Can't read file: " + std::strerror(readErrno));
      return Result::Failed;
    }
    prompter.Tell("Error writing a File on Image - " + why);
    return Result::Stop;
  }
  return Result::Done;
}

Result CopyFileOut(fat::FatEngine& engine, Prompter& prompter, const std::string& line,
                   const std::function<std::string(const std::string& name)>& chooseTarget) {
  if (LineIsDirectory(line)) {
    prompter.Tell(line + " - Can't copy directory");
    return Result::Failed;
  }
  const std::string name = NameFromLine(line);
  const int8_t slot = engine.FatOpen(name.c_str(), fat::ModeRead);
  if (slot < 0) {
    prompter.Tell(name + " - Error: File not found");
    return Result::Stop;
  }
  // A name without extension ("NOEXT.") is the host file NOEXT.
  const std::string hostName = name.size() > 1 && name.back() == '.' ? name.substr(0, name.size() - 1) : name;
  const std::string target = chooseTarget(SafeHostName(hostName));
  if (target.empty()) {
    engine.FatClose(slot);
    return Result::Stop;
  }
  uint32_t size = engine.FatFileSize(slot);
  struct stat st {};
  if (lstat(target.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    if (!prompter.Ask(Question::Overwrite, name + " - File already exists, overwrite?")) {
      engine.FatClose(slot);
      return Result::Skipped;
    }
    unlink(target.c_str());
  }
  // Created anew (never through a link left in its place), readable as the
  // user's files are.
  const int out = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (out < 0) {
    const int err = errno;
    engine.FatClose(slot);
    prompter.Tell(target + " - Can't create file: " + std::strerror(err));
    return Result::Failed;
  }
  // Pieces of 512 bytes from the engine are written to the host in large chunks.
  std::vector<uint8_t> chunk(kHostChunk);
  std::string failure;
  while (size > 0 && failure.empty()) {
    const size_t want = std::min<size_t>(size, chunk.size());
    for (size_t at = 0; at < want; at += 512) {
      const uint16_t piece = static_cast<uint16_t>(std::min<size_t>(512, want - at));
      if (engine.FatRead(chunk.data() + at, piece, slot) != piece) {
        failure = name + " - Error reading the File on Image";
        break;
      }
    }
    if (!failure.empty()) break;
    size_t put = 0;
    while (put < want) {
      const ssize_t n = write(out, chunk.data() + put, want - put);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failure = target + " - Can't write file: " + std::strerror(n < 0 ? errno : ENOSPC);
        break;
      }
      put += static_cast<size_t>(n);
    }
    size -= static_cast<uint32_t>(want);
  }
  if (close(out) != 0 && failure.empty()) failure = target + " - Can't write file: " + std::strerror(errno);
  engine.FatClose(slot);
  if (!failure.empty()) {
    unlink(target.c_str());
    prompter.Tell(failure);
    return Result::Failed;
  }
  return Result::Done;
}

Result DeleteFile(fat::FatEngine& engine, Prompter& prompter, const std::string& line, bool askFirst) {
  if (LineIsDirectory(line)) {
    if (IsDotEntry(line)) return Result::Skipped;
    prompter.Tell(line.substr(0, 12) + " - Can't delete directory");
    return Result::Failed;
  }
  const std::string name = NameFromLine(line);
  const int8_t slot = engine.FatOpen(name.c_str(), fat::ModeRead);
  if (slot < 0) {
    prompter.Tell(name + " - Error: File not found");
    return Result::Stop;
  }
  engine.FatClose(slot);
  if (askFirst && !prompter.Ask(Question::Delete, name + " - Delete this File?")) return Result::Stop;
  if (!engine.FatDelete(name.c_str())) {
    prompter.Tell(name + " - Error deleting the File on Image");
    return Result::Failed;
  }
  return Result::Done;
}

Result MakeDirectory(fat::FatEngine& engine, Prompter& prompter, const std::string& name) {
  if (!IsValidShortName(name)) {
    prompter.Tell((name.empty() ? std::string("(empty)") : name) + " - Not a valid 8.3 name");
    return Result::Failed;
  }
  if (Probe(engine, name) != EntryKind::None) return Result::Skipped;
  return engine.FatMkdir(name.c_str()) ? Result::Done : Result::Failed;
}

}  // namespace murbeck
