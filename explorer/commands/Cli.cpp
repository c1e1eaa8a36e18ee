// murbeck's command line: info, ls, cat, add, get, rm, mkdir, rmdir, mv,
// attrib and label on an image, with the same file commands as the window,
// format for a new blank image, check for a read-only consistency check and
// parts for a disk image's partitions.
#include "explorer/commands/Cli.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "explorer/fat/Check.h"
#include "explorer/fat/Clock.h"
#include "explorer/fat/Volume.h"
#include "explorer/fat/Format.h"
#include "explorer/commands/FileCommands.h"
#include "common/Cp437.h"
#include "common/FatLayout.h"
#include "common/ImageOpen.h"
#include "common/PartitionTable.h"

namespace murbeck {

namespace {

// The arguments after the command, as the system passed them (3000 paths
// cost no copies).
using Args = std::vector<std::string_view>;

// Declared here so that kCommands can point at each handler before its body appears further down.
int Info(Args args);
int Ls(Args args);
int Cat(Args args);
int Add(Args args);
int Get(Args args);
int Rm(Args args);
int Mkdir(Args args);
int Rmdir(Args args);
int Mv(Args args);
int Format(Args args);
int Attrib(Args args);
int Label(Args args);
int Check(Args args);
int Parts(Args args);

// The commands: name, usage line (after "murbeck "), handler, the line of
// the forms added for daily use and the line for disk images with several
// partitions (nullptr: none).
struct Command {
  const char* Name;
  const char* UsageLine;
  // Receives the arguments after the command name, already reordered by OptionsFirst, and returns
  // the exit status: 0, 1 or 2.
  int (*Handler)(Args args);
  // Both extra help lines default to nullptr, so a command shows up in a help section only when
  // its entry gives that line.
  const char* DailyUse = nullptr;
  const char* DiskImages = nullptr;
};
// The array order is the order within each help section. RunCli and IsCliCommand search it by
// Name. Entries with a nullptr UsageLine (cat, attrib, label, check, parts) appear only in the
// later sections.
const Command kCommands[] = {
    {"info",
     "info  [--raw] IMAGE      the volume in words (--raw: the boot-sector dump, the text the message pane shows "
     "after opening IMAGE)",
     Info},
    {"ls", "ls    IMAGE [DIR]        list DIR of the image (default: the root)", Ls,
     "ls -l IMAGE [DIR|PATTERN]   long listing: date, time, attributes, size, name, long name; last line count, "
     "used, free"},
    {"add",
     "add   [-o|-n] [-s] [-r] IMAGE DIR FILE...   add host FILEs (with -r, folders) into DIR of the image (\"/\" is "
     "the root)",
     Add, "add -p / get -p          keep time stamps (host mtime <-> the entry's date and time)"},
    {"get", "get   [-o|-n] [-r] IMAGE PATH... DEST  copy files (with -r, directories) out of the image", Get},
    {"rm", "rm    IMAGE PATH...      delete files", Rm,
     "rm -r IMAGE PATH...      delete files and directories with their trees"},
    {"mkdir", "mkdir IMAGE PATH         make a directory", Mkdir},
    {"rmdir", "rmdir IMAGE PATH...      remove empty directories", Rmdir},
    {"mv", "mv    IMAGE PATH NEWPATH rename a file or directory, or move it into another directory", Mv},
    {"format", "format [-o] IMAGE SIZE   make a new blank floppy image; SIZE in KB: 160 180 320 360 720 1200 1440 2880",
     Format, "format [-o] [--fat 12|16|32] [--mbr] IMAGE SIZE   SIZE also with K, M or G for any size",
     "format [-o] [--fat 12|16|32] --gpt [--esp] IMAGE SIZE   a GPT disk image with one FAT partition from 1 MiB "
     "(--esp: an EFI system partition)"},
    {"cat", nullptr, Cat, "cat IMAGE PATH           a file's bytes to standard output"},
    {"attrib", nullptr, Attrib,
     "attrib IMAGE [+r|-r|+h|-h|+s|-s|+a|-a]... PATH...   show or set attributes"},
    {"label", nullptr, Label, "label IMAGE [LABEL]      show or set the volume label"},
    {"check", nullptr, Check, "check IMAGE              read-only consistency check; exit 0 clean, 1 problems found"},
    {"parts", nullptr, Parts, nullptr,
     "parts IMAGE              list the partitions: number, start, size, type (or GPT type name), GPT name, FAT "
     "type, label"},
};

// Builds the help from three passes over kCommands, one per section. For example, format fills all
// three lines and so appears in every section.
std::string UsageText() {
  std::string text =
      "Usage:\n"
      "  murbeck                          open the window, no image chosen\n"
      "  murbeck IMAGE                    open the window with IMAGE opened, as after \"Connect Image\"\n";
  for (const Command& c : kCommands)
    if (c.UsageLine) text += std::string("  murbeck ") + c.UsageLine + "\n";
  text += "  murbeck --help | --version\n\nDaily-use additions:\n";
  for (const Command& c : kCommands)
    if (c.DailyUse) text += std::string("  murbeck ") + c.DailyUse + "\n";
  text += "\nDisk images with several partitions, GPT, reproducible images:\n";
  for (const Command& c : kCommands)
    if (c.DiskImages) text += std::string("  murbeck ") + c.DiskImages + "\n";
  // The IMAGE:N and SOURCE_DATE_EPOCH lines belong to no single command, so they follow the
  // table's disk-image lines.
  text +=
      "  murbeck COMMAND ... IMAGE:N ...  any command on partition N (1-based; MBR logical partitions from 5); "
      "IMAGE alone = first FAT partition\n";
  text +=
      "  SOURCE_DATE_EPOCH=SECONDS murbeck ...   every time stamp, serial number and GUID written comes from "
      "SECONDS: same inputs, same bytes\n";
  text +=
      "\n"
      "DIR and PATH are slash-separated from the root of the image (\"/\", DOCS,\n"
      "DOCS/SUB/README.TXT); names are long names (exact, else regardless of case)\n"
      "or 8.3 names, matched upper-cased. add keeps the host name as a long name\n"
      "where it differs from the 8.3 alias; -s writes the alias only.\n"
      "PATTERN and the last part of the PATHs of ls, get and rm may hold * and ?\n"
      "(quoted from the shell), matched against long and 8.3 names.\n"
      "-o answers yes to every overwrite question, -n answers no; without either\n"
      "the question is asked on the terminal (no terminal: no).\n"
      "Options may also follow IMAGE and the other operands; \"--\" ends them, so\n"
      "that a name after it may begin with \"-\" (attrib takes its +x and -x where\n"
      "shown).\n"
      "IMAGE:N is read as a partition only when no file of that exact name exists;\n"
      "IMAGE:0 is the whole image.\n"
      "Exit status: 0 all done, 1 something failed or was skipped, 2 usage error.\n";
  return text;
}

// Exit status 2 marks a usage error, as the help text states. Handlers return it directly on bad
// arguments.
int Usage(const std::string& why) {
  std::cerr << "murbeck: " << why << " (see murbeck --help)\n";
  return 2;
}

// Answers the commands' questions from -o/-n or the terminal, and reports
// messages and skipped names on standard error.
class CliPrompter : public Prompter {
 public:
  // Set by TakeAnswer from -o or -n. With 0, the terminal is asked when standard input is one;
  // otherwise the answer is no.
  char Answer = 0;  // 'o', 'n' or 0 for asking
  // Delete questions ignore Answer and get this value, which none of the commands here change.
  bool AnswerDeletes = true;
  // The path being worked on, put before every message. ForEachPath and the tree callbacks update
  // it for each item.
  std::string Context;
  // Set by any message or skipped question. Mkdir reads it so that no generic error follows a
  // specific one already printed.
  bool Reported = false;

  // Checks run in this order: delete questions, then -o, then a terminal prompt. Any other case
  // falls through to the skipped message and a no: -n, no terminal, end of input, or a reply not
  // starting with y.
  bool Ask(Question kind, const std::string& question) override {
    if (kind == Question::Delete) return AnswerDeletes;
    if (Answer == 'o') return true;
    if (Answer == 0 && isatty(STDIN_FILENO)) {
      std::cerr << question << " [y/N] " << std::flush;
      std::string reply;
      if (std::getline(std::cin, reply) && !reply.empty() && (reply[0] == 'y' || reply[0] == 'Y')) return true;
    }
    std::cerr << "murbeck: " << Prefix() << question << " no: skipped\n";
    Reported = true;
    return false;
  }
  void Tell(const std::string& message) override {
    std::cerr << "murbeck: " << Prefix() << message << "\n";
    Reported = true;
  }

 private:
  // An empty context gives "murbeck: message"; a context of A/B gives "murbeck: A/B: message".
  std::string Prefix() const { return Context.empty() ? std::string() : Context + ": "; }
};

// A name looked up on the image: an 8.3 name whose characters may also be
// bytes of the image's code page (0x80 and above), as other systems store
// them and as `ls` prints them.
bool IsImageName(const std::string& name) {
  // Bytes 0x80 and above are replaced by '_' only for the validity test. The name itself keeps its
  // code-page bytes for the lookup that follows.
  bool ascii = true;
  for (const char c : name) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return IsValidShortName(name);
  std::string asAscii = name;
  for (char& c : asAscii)
    if (static_cast<unsigned char>(c) >= 0x80) c = '_';
  return IsValidShortName(asAscii);
}

// Empty parts and "." are dropped, so "/", "" and "./" all give no parts (the root), and
// "A//B/./C" gives A, B, C. ".." is kept as a part.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The <= lets the loop take the part after the last slash. When no slash remains, end becomes
  // size and start moves past it, which ends the loop.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

// The image one command works on: opened (locked when the command writes)
// and mounted for the command's run, released at its end.
class MountedImage {
 public:
  fat::Volume Vol;
  std::string ImagePath;

  // Opens and mounts the image; false after a one-line error.
  bool Open(std::string_view path, bool forWriting, bool printDump) {
    // Kept whole, with any :N suffix, because Fail names the image as the user typed it.
    ImagePath = path;
    // The file part is opened; the partition number is passed on to Mount.
    const ImageArgument chosen = SplitImageArgument(path);
    const common::OpenedImage image =
        common::OpenDiskImage(chosen.File, forWriting ? common::ImageAccess::ReadWrite : common::ImageAccess::ReadOnly);
    switch (image.Error) {
      case common::ImageOpenError::None:
        break;
      case common::ImageOpenError::System:
        return Fail(std::strerror(image.Errno));
      case common::ImageOpenError::NotRegular:
        return Fail("not an image file");
      case common::ImageOpenError::NotWritable:
        return Fail("cannot be written: " + std::string(std::strerror(image.Errno)));
      case common::ImageOpenError::Locked:
        return Fail(common::kImageInUse);
    }
    fat::Volume::MountOptions options;
    options.Partition = chosen.Partition;
    options.Writable = forWriting;
    options.HeldForRun = HeldForRun;
    // With OwnsFile set, the descriptor is handed to the volume; nothing in Open closes image.Fd
    // itself.
    options.OwnsFile = true;
    const fat::Status mounted = Vol.Mount(image.Fd, options);
    // The dump is printed before the mount result is checked, so info --raw shows the boot sector
    // even of an image it then refuses.
    if (printDump) {
      const std::string dump = Vol.BootSectorDump();
      std::fwrite(dump.data(), 1, dump.size(), stdout);
      std::fflush(stdout);
    }
    // Errors are reported from most to least specific: a bad partition choice, then a named
    // refusal of the volume, then a read error with errno, else a generic message.
    if (mounted != fat::Status::Ok) {
      if (Vol.PartitionError() != common::PartitionStatus::Ok)
        return Fail("partition " + std::to_string(chosen.Partition) + ": " +
                    common::PartitionStatusMessage(Vol.PartitionError()));
      if (Vol.Refusal() != nullptr) return Fail(std::string("not a usable FAT volume: ") + Vol.Refusal());
      return Fail(mounted == fat::Status::IoError ? std::string("read error: ") + std::strerror(Vol.LastErrno())
                                                  : "no FAT volume found");
    }
    // An image shorter than its volume is only noted. Fail is used here just to print, its false
    // is dropped, and Open still returns true.
    if (Vol.Facts().ImageShortBy != 0) Fail(ShortImageNote(Vol));
    return true;
  }

  // Opens and mounts the image for the run of one command, which holds it
  // (its lock, for a writing command) until the end: what the engine reads
  // and writes is kept for the whole run.
  bool Start(std::string_view path, bool forWriting, bool printDump) {
    // Must be set before Open, because Open copies it into the mount options.
    HeldForRun = true;
    return Open(path, forWriting, printDump);
  }

  // Writes what the run changed to the image; `status` unless that fails.
  int Finish(int status) {
    // Only an IoError from the final write-back turns a result into failure. A command that
    // succeeded but cannot be written back exits 1 with the error text.
    if (Vol.Finish() == fat::Status::IoError) {
      Fail(std::string("write error: ") + std::strerror(Vol.LastErrno()));
      return 1;
    }
    return status;
  }

  // Makes the directory named by the given components current.
  // `quiet`: a path that names no directory is no error to report.
  bool EnterDirectory(const std::vector<std::string>& parts, size_t count, bool quiet = false) {
    // Paths of one command often share their directory: it is walked once.
    if (Entered && Vol.CurrentDir() == EnteredDir &&
        std::equal(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(count), EnteredPath.begin(),
                   EnteredPath.end()))
      return true;
    // The first count parts, kept as the cache key once the walk succeeds.
    const std::vector<std::string> path(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(count));
    // The cache is cleared before walking, so a walk that fails midway leaves no stale match for
    // the next call.
    Entered = false;
    // Every walk starts from the root, because PATHs are always taken from the image's root.
    Vol.ChangeDir("/");
    std::string walked;
    for (size_t i = 0; i < count; ++i) {
      // walked grows one component at a time, so an error names the prefix that failed. For
      // example, a missing SUB in DOCS/SUB/FILE is reported as DOCS/SUB.
      walked += (walked.empty() ? "" : "/") + parts[i];
      // One lookup a component: it is found, told from a file and entered at once.
      const std::string name = ImageNameOf(Vol, parts[i]);
      // A name that is neither ".." nor a valid 8.3 name after the long-name lookup counts as not
      // found, without asking the volume.
      const fat::Status entered =
          name != ".." && !IsImageName(name) ? fat::Status::NotFound : Vol.ChangeDir(name);
      if (entered == fat::Status::Ok) continue;
      // Mv uses quiet to probe NEWPATH as a directory and then falls back on its parent.
      if (quiet) return false;
      if (entered == fat::Status::NotDirectory) return Fail(walked + ": not a directory");
      return Fail(walked + ": no such directory");
    }
    // Only a complete walk fills the cache: the key parts plus the directory it ended in, which is
    // compared with CurrentDir on the next call.
    Entered = true;
    EnteredPath = path;
    EnteredDir = Vol.CurrentDir();
    return true;
  }

  // Enters the directory of the path's last part and gives that part's 8.3
  // name (a long name is looked up); false after saying why.
  bool EnterParentOf(const std::vector<std::string>& parts, CliPrompter& prompter, std::string& name) {
    // Requires parts to be non-empty; ForEachPath and Mv call this only after checking that.
    if (!EnterDirectory(parts, parts.size() - 1)) return false;
    name = ImageNameOf(Vol, parts.back());
    // ".." passes through so that callers can refuse it in their own words, as Rm does.
    if (!IsImageName(name) && name != "..") {
      prompter.Tell(parts.back() + " - Error: File not found");
      return false;
    }
    return true;
  }

  // Callers that change directory on their own, such as Get's root copy, clear this so the cache
  // is not trusted afterwards.
  bool Entered = false;
  bool HeldForRun = false;
  std::vector<std::string> EnteredPath;
  fat::DirRef EnteredDir;

  // Always returns false, so callers can write return Fail(...). The message names the image
  // argument, for example "murbeck: disk.img:2: no such directory".
  bool Fail(const std::string& message) const {
    std::cerr << "murbeck: " << ImagePath << ": " << message << "\n";
    return false;
  }
};

// Any * or ? anywhere in the part counts; callers test only a PATH's last part.
bool HasWildcards(std::string_view part) { return part.find_first_of("*?") != std::string_view::npos; }

// `*` any run of characters, `?` one character (of UTF-8), the rest regardless
// of ASCII case.
bool WildMatch(std::string_view pattern, std::string_view name) {
  // Only ASCII letters are folded, so the bytes of multi-byte UTF-8 characters must match exactly.
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  // Skips UTF-8 continuation bytes (10xxxxxx), so ? and a star's retry advance by a whole
  // character, for example both bytes of é.
  const auto next = [&](size_t at) {  // the start of the character after the one at `at`
    ++at;
    while (at < name.size() && (static_cast<unsigned char>(name[at]) & 0xC0) == 0x80) ++at;
    return at;
  };
  // starP and starN record the last * and the name position it was last tried from. On a mismatch
  // the star absorbs one more character and matching resumes just after it.
  size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      n = next(n);
    } else if (p < pattern.size() && lower(pattern[p]) == lower(name[n])) {
      ++p;
      ++n;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      n = starN = next(starN);
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars match an empty rest; anything else left in the pattern means the name ran out
  // first. For example, "A?" against "A" fails.
  return p == pattern.size();
}

// Whether the long or the 8.3 name of `e` matches `pattern`.
bool MatchesPattern(std::string_view pattern, const fat::Entry& e) {
  // The 8.3 name is tried first. An entry without a long name is matched on its 8.3 form alone.
  return WildMatch(pattern, e.ShownShortName()) || (!e.LongName.empty() && WildMatch(pattern, e.LongName));
}

// The entries of the current directory whose long or 8.3 name matches
// `pattern` ("." and ".." never do).
std::vector<fat::Entry> Matching(fat::Volume& volume, std::string_view pattern) {
  std::vector<fat::Entry> found;
  fat::Dir dir;
  fat::Entry e;
  bool done = false;
  // A directory that cannot be opened yields no matches, which ForEachPath then reports as "no
  // match".
  if (volume.OpenDir(dir) != fat::Status::Ok) return found;
  // Stops at the end marker or at the first read error, keeping the matches found before it.
  while (dir.Next(e, done) == fat::Status::Ok && !done) {
    if (e.IsDot()) continue;
    if (MatchesPattern(pattern, e)) found.push_back(e);
  }
  return found;
}

// The traversal of every command that takes image PATHs: each is split,
// named in the messages about it, its parent directory entered and its last
// part (a long name is looked up) handed to the command. The root, which has
// no parent, goes to `onRoot`, or is refused with `rootRefusal`. True when
// the command was done on every PATH. A command that acts on a whole
// pattern at once (`onPattern`, in the pattern's directory, given the path's
// parts and its parent's path as the messages name it) takes the patterns
// itself; else every entry a pattern matches goes to `command` as if named.
using PatternFn = std::function<bool(const std::vector<std::string>& parts, const std::string& parent)>;
bool ForEachPath(MountedImage& s, CliPrompter& prompter, Args::const_iterator first, Args::const_iterator last,
                 const char* rootRefusal, const std::function<bool()>& onRoot,
                 const std::function<bool(const std::vector<std::string>& parts, const std::string& name)>& command,
                 const PatternFn& onPattern = nullptr) {
  bool allDone = true;
  for (auto path = first; path != last; ++path) {
    const std::vector<std::string> parts = SplitPath(*path);
    // Context is reset for each PATH, so its messages name the argument as typed.
    prompter.Context = *path;
    bool done;
    if (parts.empty()) {
      // With no onRoot, the root counts as not done and rootRefusal is printed instead.
      done = onRoot && onRoot();
      if (!onRoot) prompter.Tell(rootRefusal);
    } else if (HasWildcards(parts.back())) {
      // Every entry the pattern matches, as if each had been named.
      done = s.EnterDirectory(parts, parts.size() - 1);
      std::string parent;
      for (size_t k = 0; k + 1 < parts.size(); ++k) parent += parts[k] + "/";
      if (onPattern) {
        // onPattern runs only when the directory was entered. Its result joins allDone here,
        // bypassing the tally at the loop's end.
        allDone = (done && onPattern(parts, parent)) && allDone;
        continue;
      }
      // All matches are collected before any command runs, so deletions or renames during the loop
      // do not change which entries are visited.
      const std::vector<fat::Entry> matches = done ? Matching(s.Vol, parts.back()) : std::vector<fat::Entry>();
      if (done && matches.empty()) {
        prompter.Tell("no match");
        done = false;
      }
      for (const fat::Entry& e : matches) {
        std::vector<std::string> named = parts;
        // The shown name replaces the pattern for messages and host names; e.Name() gives the
        // engine its 8.3 name.
        named.back() = e.DisplayName();
        prompter.Context = parent + named.back();
        // The directory is re-entered for each match because the command may have moved elsewhere;
        // the cache makes this free when it has not. A failed match clears done, but later matches
        // still run.
        done = s.EnterDirectory(parts, parts.size() - 1) && command(named, e.Name()) && done;
      }
    } else {
      std::string name;
      // A plain PATH: its parent is entered and its last part is resolved to an 8.3 name before
      // the command runs.
      done = s.EnterParentOf(parts, prompter, name) && command(parts, name);
    }
    allDone = allDone && done;
  }
  return allDone;
}

// Singular only for exactly one: "0 bytes", "1 byte", "2 bytes".
std::string Bytes(uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// After a command's own options: one it does not know is a usage error
// (returned, 2), and the "--" before the operands is taken; 0 when all is well.
int EndOfOptions(Args& args) {
  // Only one "--" is taken. OptionsFirst places it just before the operands when one of them
  // begins with "-".
  if (!args.empty() && args[0] == "--") {
    args.erase(args.begin());
    return 0;
  }
  // A lone "-" stays an operand. Anything longer that begins with "-" and was not taken by the
  // handler is refused.
  if (!args.empty() && args[0].size() > 1 && args[0][0] == '-')
    return Usage("unknown option " + std::string(args[0]));
  return 0;
}

// Which entry of the image's partition table starts at the volume's first
// sector, in words; empty when none does (an image that is one volume).
std::string PartitionWords(std::string_view imageArg, uint64_t start512) {
  // The image is opened a second time just to read its table. Any failure yields empty words, and
  // info then describes the volume without naming a partition.
  const int fd = open(SplitImageArgument(imageArg).File.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st{};
  common::PartitionTable table;
  if (fstat(fd, &st) == 0) table = common::ReadPartitionTable(fd, static_cast<uint64_t>(st.st_size));
  close(fd);
  // Matched by the start in 512-byte units. For example, a 4K-sector GPT partition at LBA 256
  // matches a volume that starts at 512-byte sector 2048.
  for (const common::Partition& p : table.Partitions)
    if (p.Start512() == start512)
      return "partition " + std::to_string(p.Number) + " of the " +
             (table.Scheme == common::PartitionScheme::Gpt ? "GUID partition table" : "master boot record");
  return {};
}

int Info(Args args) {
  // --raw is recognised only as the first argument; OptionsFirst moves it there wherever it was
  // typed.
  const bool raw = !args.empty() && args[0] == "--raw";
  if (raw) args.erase(args.begin());
  if (const int bad = EndOfOptions(args)) return bad;
  if (args.size() != 1) return Usage("info takes [--raw] IMAGE");
  MountedImage s;
  if (!s.Start(args[0], false, raw)) return 1;
  // With --raw, Open has already printed the dump, so nothing more is written.
  if (raw) return s.Finish(0);
  const std::string out = VolumeSummary(s.Vol, PartitionWords(args[0], s.Vol.Layout().PartitionStart));
  std::fwrite(out.data(), 1, out.size(), stdout);
  return s.Finish(0);
}

// The long listing's line of an entry: date and time of last writing,
// attributes (r h s d a), size or <DIR>, the 8.3 name and the long name.
std::string LongLine(const fat::Entry& e) {
  char head[64];
  const uint16_t d = e.Date, t = e.Time;
  const uint8_t a = e.Attributes;
  // Bits 0x01 read-only, 0x02 hidden, 0x04 system, 0x10 directory and 0x20 archive, in that order.
  // The volume-label bit 0x08 gets no column.
  const char attrs[6] = {(a & 0x01) ? 'r' : '-', (a & 0x02) ? 'h' : '-', (a & 0x04) ? 's' : '-',
                         (a & 0x10) ? 'd' : '-', (a & 0x20) ? 'a' : '-', 0};
  // FAT packing: the date holds year-1980 in bits 9-15, month in bits 5-8 and day in bits 0-4. The
  // time holds hour in bits 11-15 and minute in bits 5-10; seconds are not shown. For example,
  // time 0x6000 prints as 12:00.
  std::snprintf(head, sizeof head, "%04u-%02u-%02u %02u:%02u  %s  ", 1980u + (d >> 9), (d >> 5) & 15u, d & 31u,
                t >> 11, (t >> 5) & 63u, attrs);
  std::string line = head;
  char size[16];
  std::snprintf(size, sizeof size, "%10s  ", e.IsDirectory() ? "<DIR>" : std::to_string(e.Size).c_str());
  line += size;
  std::string name = EscapedName(e.ShownShortName());
  if (!e.LongName.empty()) {
    // The 8.3 column is padded to 12 characters, the width of NAME.EXT with its dot, so the long
    // names line up.
    name.resize(std::max<size_t>(name.size(), 12), ' ');
    name += "  " + EscapedName(e.LongName);
  }
  line += name;
  if (HasInvalidName(e)) line += "  [invalid name]";
  return line;
}

int Ls(Args args) {
  const bool longForm = !args.empty() && args[0] == "-l";
  if (longForm) args.erase(args.begin());
  if (const int bad = EndOfOptions(args)) return bad;
  if (args.empty() || args.size() > 2) return Usage("ls takes [-l] IMAGE [DIR|PATTERN]");
  MountedImage s;
  if (!s.Start(args[0], false, false)) return 1;
  // With no DIR, the root is listed: "/" splits into no parts.
  std::vector<std::string> parts = SplitPath(args.size() == 2 ? args[1] : "/");
  std::string pattern;
  if (!parts.empty() && HasWildcards(parts.back())) {
    pattern = parts.back();
    parts.pop_back();
  }
  if (!s.EnterDirectory(parts, parts.size())) return 1;
  Listing listing;
  ListDirectory(s.Vol, listing);
  std::string out;
  uint32_t files = 0, directories = 0;
  uint64_t bytes = 0;
  // DirLines and Entries run in parallel, one line per entry, and the loop follows DirLines.
  for (size_t i = 0; i < listing.DirLines.size(); ++i) {
    const fat::Entry& e = listing.Entries[i];
    // With a pattern, "." and ".." are hidden; without one they are listed as the engine returns
    // them.
    if (!pattern.empty() && (e.IsDot() || !(WildMatch(pattern, e.ShownShortName()) ||
                                            (!e.LongName.empty() && WildMatch(pattern, e.LongName)))))
      continue;
    if (longForm) {
      out += LongLine(e);
      // Dot entries appear in the long listing but are left out of the totals.
      if (!e.IsDot()) {
        (e.IsDirectory() ? directories : files) += 1;
        bytes += e.Size;
      }
    } else {
      const bool invalid = HasInvalidName(e);
      out += invalid ? EscapedName(listing.DirLines[i]) : listing.DirLines[i];
      if (!e.LongName.empty()) {
        out += "  ";
        out += invalid ? EscapedName(e.LongName) : e.LongName;
      }
      if (invalid) out += "  [invalid name]";
    }
    out += '\n';
  }
  // Empty output with a pattern means nothing matched, which exits 1. An empty directory listed
  // without a pattern is no error.
  if (!pattern.empty() && out.empty()) {
    s.Fail(std::string(args[1]) + ": no match");
    return s.Finish(1);
  }
  if (longForm) {
    // Free space is free clusters times cluster size, widened to 64 bits before the multiplication
    // so large volumes fit.
    const uint64_t free = static_cast<uint64_t>(s.Vol.FreeClusters()) * s.Vol.Facts().BytesPerCluster;
    out += std::to_string(files) + (files == 1 ? " file, " : " files, ") + std::to_string(directories) +
           (directories == 1 ? " directory, " : " directories, ") + Bytes(bytes) + " used, " + Bytes(free) + " free\n";
  } else {
    out += listing.NameTitle + "  " + listing.SizeTitle + "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return s.Finish(0);
}

int Cat(Args args) {
  if (const int bad = EndOfOptions(args)) return bad;
  if (args.size() != 2) return Usage("cat takes IMAGE PATH");
  CliPrompter prompter;
  MountedImage s;
  if (!s.Start(args[0], false, false)) return 1;
  // One PATH goes through ForEachPath. A pattern writes every matching file to standard output in
  // directory order, and the root is refused as not a file.
  const bool done = ForEachPath(s, prompter, args.begin() + 1, args.end(), "not a file", nullptr,
                                [&](const std::vector<std::string>&, const std::string& name) {
                                  fat::Entry entry;
                                  if (s.Vol.Lookup(name, entry) != fat::Status::Ok) {
                                    prompter.Tell("Error: File not found");
                                    return false;
                                  }
                                  return WriteFileTo(s.Vol, prompter, entry, STDOUT_FILENO, "standard output") ==
                                         Result::Done;
                                });
  return s.Finish(done ? 0 : 1);
}

// Splits "-o"/"-n" (and, where `recursive`, `shortOnly` or `keepStamps`
// is given, "-r", "-s" or "-p") off the front of the arguments.
bool TakeAnswer(Args& args, char& answer, bool* recursive = nullptr, bool* shortOnly = nullptr,
                bool* keepStamps = nullptr) {
  // Flags are consumed from the front in any order and may repeat. The first other argument stops
  // the scan.
  while (!args.empty()) {
    if (keepStamps && args[0] == "-p") {
      *keepStamps = true;
    } else if (recursive && args[0] == "-r") {
      *recursive = true;
    } else if (shortOnly && args[0] == "-s") {
      *shortOnly = true;
    } else if (args[0] == "-o" || args[0] == "-n") {
      const char a = args[0][1];
      // Giving -o and -n together is refused; the same answer given twice is accepted.
      if (answer != 0 && answer != a) return false;
      answer = a;
    } else {
      break;
    }
    args.erase(args.begin());
  }
  return true;
}

int Add(Args args) {
  CliPrompter prompter;
  AliasCache aliases;
  bool recursive = false, shortOnly = false, keepStamps = false;
  if (!TakeAnswer(args, prompter.Answer, &recursive, &shortOnly, &keepStamps))
    return Usage("-o and -n exclude each other");
  if (const int bad = EndOfOptions(args)) return bad;
  if (args.size() < 3) return Usage("add takes [-o|-n] [-s] [-r] [-p] IMAGE DIR FILE...");
  MountedImage s;
  if (!s.Start(args[0], true, false)) return 1;
  const std::vector<std::string> parts = SplitPath(args[1]);
  if (!s.EnterDirectory(parts, parts.size())) return 1;
  bool allDone = true;
  // The first two arguments are IMAGE and DIR. Every later one is a host path added into the
  // directory entered above.
  for (size_t i = 2; i < args.size(); ++i) {
    prompter.Context = args[i];
    const Result r = AddHostPath(
        s.Vol, prompter, std::string(args[i]), recursive, &aliases, [&](const std::string& path) { prompter.Context = path; },
        shortOnly, keepStamps);
    if (r != Result::Done) allDone = false;
    // Stop ends the whole run. The remaining paths are counted and named from the first one not
    // tried, for example "3 more files not added, from X on".
    if (r == Result::Stop) {
      const size_t left = args.size() - i - 1;
      if (left == 1) std::cerr << "murbeck: " << args[i + 1] << ": not added\n";
      if (left > 1) std::cerr << "murbeck: " << left << " more files not added, from " << args[i + 1] << " on\n";
      break;
    }
  }
  return s.Finish(allDone ? 0 : 1);
}

int Get(Args args) {
  CliPrompter prompter;
  bool recursive = false, keepStamps = false;
  if (!TakeAnswer(args, prompter.Answer, &recursive, nullptr, &keepStamps)) return Usage("-o and -n exclude each other");
  if (const int bad = EndOfOptions(args)) return bad;
  if (args.size() < 3) return Usage("get takes [-o|-n] [-r] [-p] IMAGE PATH... DEST");
  const std::string dest(args.back());
  struct stat st {};
  // DEST is checked on the host before mounting. One plain PATH may name a new file, but several
  // PATHs or a pattern need an existing folder.
  const bool destIsDir = stat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if ((args.size() > 3 || HasWildcards(args[args.size() - 2])) && !destIsDir)
    return Usage("with several PATHs or a pattern, DEST must be an existing folder");
  MountedImage s;
  if (!s.Start(args[0], false, false)) return 1;
  // Only with -r can the root be copied. It changes directory itself, so the EnterDirectory cache
  // is dropped.
  const auto inRoot = [&] {
    // The root: its contents into DEST.
    s.Vol.ChangeDir("/");
    s.Entered = false;
    const TreeItemFn item = [&](const std::string& path) { prompter.Context = path; };
    return CopyCurrentDirectoryOut(s.Vol, prompter, dest, item, keepStamps) == Result::Done;
  };
  const auto getOne = [&](const std::vector<std::string>& parts, const std::string& name) {
    fat::Entry entry;
    if (s.Vol.Lookup(name, entry) != fat::Status::Ok) {
      FileNotFound(prompter, EngineName(s.Vol, name));
      return false;
    }
    if (recursive && entry.IsDirectory() && !entry.IsDot()) {
      // Into an existing folder, the directory keeps its own name; otherwise DEST becomes the new
      // folder's name.
      const std::string folder = destIsDir ? dest + "/" + HostNameOf(entry) : dest;
      std::string parent;
      for (size_t k = 0; k + 1 < parts.size(); ++k) parent += parts[k] + "/";
      // Messages from inside the tree are prefixed with the image path of the named directory's
      // parent.
      const TreeItemFn inTree = [&](const std::string& path) { prompter.Context = parent + path; };
      return CopyDirectoryOut(s.Vol, prompter, entry, folder, inTree, keepStamps) == Result::Done;
    }
    // CopyFileOut supplies the host name from the entry. It is joined to a folder DEST; otherwise
    // DEST itself names the file.
    return CopyFileOut(
               s.Vol, prompter, entry,
               [&](const std::string& hostName) { return destIsDir ? dest + "/" + hostName : dest; },
               keepStamps) == Result::Done;
  };
  // The last argument is DEST, so the PATHs run from the second argument up to the one before the
  // last.
  const bool allDone = ForEachPath(s, prompter, args.begin() + 1, args.end() - 1, "not a file",
                                   recursive ? std::function<bool()>(inRoot) : nullptr, getOne);
  return s.Finish(allDone ? 0 : 1);
}

int Rm(Args args) {
  const bool recursive = !args.empty() && args[0] == "-r";
  if (recursive) args.erase(args.begin());
  if (const int bad = EndOfOptions(args)) return bad;
  if (args.size() < 2) return Usage("rm takes [-r] IMAGE PATH...");
  CliPrompter prompter;
  MountedImage s;
  if (!s.Start(args[0], true, false)) return 1;
  const auto removeOne = [&](const std::vector<std::string>&, const std::string& name) {
    // ".." is refused here; EnterParentOf let it through so this message could be given.
    if (name == "..") {
      prompter.Tell(".. - Can't delete directory");
      return false;
    }
    // One lookup tells a file from a directory or nothing, and deletes a file.
    const fat::Status status = s.Vol.Delete(name);
    if (status == fat::Status::Ok) return true;
    const std::string engineName = EngineName(s.Vol, name);
    fat::Entry directory;
    // A directory is looked up again by its engine name. Under -r it is then deleted with its
    // whole tree.
    if (status == fat::Status::IsDirectory && s.Vol.Lookup(engineName, directory) == fat::Status::Ok) {
      if (recursive) {
        const TreeItemFn item = [&](const std::string& path) { prompter.Context = path; };
        return DeleteTree(s.Vol, prompter, directory, item) == Result::Done;
      }
      // Without -r, DeleteFile is asked to delete the directory. If it still has entries
      // afterwards, the user is told that rm -r would delete the tree.
      DeleteFile(s.Vol, prompter, directory, false);
      if (!s.Vol.DirIsEmpty(engineName)) prompter.Tell("the directory is not empty (rm -r deletes it with its tree)");
    } else {
      prompter.Tell(StatusMessage(EntryOperation::Delete, status, engineName, {}));
    }
    return false;
  };
  // A pattern: its files deleted in one pass over their directory, then the
  // subdirectories it matched, as if each had been named.
  const auto removeMatching = [&](const std::vector<std::string>& parts, const std::string& parent) {
    std::vector<fat::Entry> files, directories;
    // DeleteMatching handles the pattern's directory in one pass and returns the matched files and
    // directories separately.
    const fat::Status status = s.Vol.DeleteMatching(
        [&](const fat::Entry& e) { return MatchesPattern(parts.back(), e); }, files, directories);
    if (status != fat::Status::Ok) {
      prompter.Tell(StatusMessage(EntryOperation::Delete, status, parts.back(), {}));
      return false;
    }
    // Nothing matched at all is an error. When only files matched and were deleted, the loop below
    // does nothing and the result is true.
    if (files.empty() && directories.empty()) {
      prompter.Tell("no match");
      return false;
    }
    bool done = true;
    // Directories are passed one by one to removeOne, so without -r each is treated like a named
    // directory.
    for (const fat::Entry& e : directories) {
      std::vector<std::string> named = parts;
      named.back() = e.DisplayName();
      prompter.Context = parent + named.back();
      done = s.EnterDirectory(parts, parts.size() - 1) && removeOne(named, e.Name()) && done;
    }
    return done;
  };
  const bool allDone =
      ForEachPath(s, prompter, args.begin() + 1, args.end(), "not a file", nullptr, removeOne, removeMatching);
  return s.Finish(allDone ? 0 : 1);
}

int Mkdir(Args args) {
  if (const int bad = EndOfOptions(args)) return bad;
  if (args.size() != 2) return Usage("mkdir takes IMAGE PATH");
  CliPrompter prompter;
  // Set before mounting, so every message names PATH.
  prompter.Context = args[1];
  MountedImage s;
  if (!s.Start(args[0], true, false)) return 1;
  const std::vector<std::string> parts = SplitPath(args[1]);
  // A PATH made only of slashes or dots splits into nothing, which is the root, and the root
  // cannot be made.
  if (parts.empty()) return Usage("mkdir needs a directory name");
  if (!s.EnterDirectory(parts, parts.size() - 1)) return 1;
  // Skipped means the name already exists. Other failures get a generic message only if
  // MakeDirectory printed nothing of its own.
  switch (MakeDirectory(s.Vol, prompter, parts.back())) {
    case Result::Done:
      return s.Finish(0);
    case Result::Skipped:
      prompter.Tell("File exists");
      return s.Finish(1);
    default:
      if (!prompter.Reported) prompter.Tell("Error creating a Directory on Image");
      return s.Finish(1);
  }
}

int Rmdir(Args args) {
  if (const int bad = EndOfOptions(args)) return bad;
  if (args.size() < 2) return Usage("rmdir takes IMAGE PATH...");
  CliPrompter prompter;
  MountedImage s;
  if (!s.Start(args[0], true, false)) return 1;
  // Each entry a pattern matches goes to RemoveDirectory in turn; the root is refused with its own
  // message.
  const bool allDone = ForEachPath(s, prompter, args.begin() + 1, args.end(), "the root directory can't be removed",
                                   nullptr, [&](const std::vector<std::string>&, const std::string& name) {
                                     return RemoveDirectory(s.Vol, prompter, name) == Result::Done;
                                   });
  return s.Finish(allDone ? 0 : 1);
}

int Mv(Args args) {
  if (const int bad = EndOfOptions(args)) return bad;
  if (args.size() != 3) return Usage("mv takes IMAGE PATH NEWPATH");
  CliPrompter prompter;
  prompter.Context = args[1];
  MountedImage s;
  if (!s.Start(args[0], true, false)) return 1;
  const std::vector<std::string> from = SplitPath(args[1]);
  const std::vector<std::string> to = SplitPath(args[2]);
  if (from.empty()) {
    prompter.Tell("the root directory can't be moved");
    return s.Finish(1);
  }
  // NEWPATH names an existing directory: PATH goes into it under its name.
  // Otherwise NEWPATH's last part is the new name in the directory before it.
  std::string newName;
  fat::DirRef target;
  // NEWPATH is first tried quietly as an existing directory. If it is one, newName stays empty and
  // the entry keeps its name.
  if (s.EnterDirectory(to, to.size(), true)) {
    target = s.Vol.CurrentDir();
  } else {
    // Otherwise NEWPATH's parent must exist, and its last part becomes the new name.
    if (to.empty() || !s.EnterDirectory(to, to.size() - 1)) return s.Finish(1);
    target = s.Vol.CurrentDir();
    newName = to.back();
    if (newName == "..") {
      prompter.Tell(".. - Not a valid name");
      return s.Finish(1);
    }
  }
  std::string name;
  // The source is resolved after the target, so the volume ends in PATH's parent while target
  // keeps a reference to the destination.
  if (!s.EnterParentOf(from, prompter, name)) return s.Finish(1);
  return s.Finish(MoveEntry(s.Vol, prompter, name, target, newName) == Result::Done ? 0 : 1);
}

int Attrib(Args args) {
  // attrib reads IMAGE first and then its +x/-x flags, which is why OptionsFirst leaves its
  // arguments in place.
  if (args.empty()) return Usage("attrib takes IMAGE [+r|-r|+h|-h|+s|-s|+a|-a]... PATH...");
  const std::string_view image = args[0];
  args.erase(args.begin());
  uint8_t set = 0, clear = 0;
  while (!args.empty() && args[0].size() == 2 && (args[0][0] == '+' || args[0][0] == '-')) {
    static constexpr struct {
      char Letter;
      uint8_t Bit;
    } kBits[] = {{'r', 0x01}, {'h', 0x02}, {'s', 0x04}, {'a', 0x20}};
    uint8_t bit = 0;
    for (const auto& b : kBits)
      if (args[0][1] == b.Letter || args[0][1] == b.Letter - 'a' + 'A') bit = b.Bit;
    if (bit == 0) return Usage("attrib takes +r -r +h -h +s -s +a -a, not " + std::string(args[0]));
    (args[0][0] == '+' ? set : clear) |= bit;
    args.erase(args.begin());
  }
  if (args.empty()) return Usage("attrib takes IMAGE [+r|-r|+h|-h|+s|-s|+a|-a]... PATH...");
  // The same bit both set and cleared is refused, for example +r -r. Set bits are ORed in, then
  // the clear bits are masked out.
  if (set & clear) return Usage("an attribute both set and cleared");
  // With no flag, the image opens read-only and the attributes are only printed.
  const bool change = set != 0 || clear != 0;
  CliPrompter prompter;
  MountedImage s;
  if (!s.Start(image, change, false)) return 1;
  std::string out;
  const bool allDone = ForEachPath(
      s, prompter, args.begin(), args.end(), "the root directory has no attributes", nullptr,
      [&](const std::vector<std::string>& parts, const std::string& name) {
        fat::Entry entry;
        if (s.Vol.Lookup(name, entry) != fat::Status::Ok || entry.IsDot()) {
          prompter.Tell(entry.IsDot() ? "not an entry of its own" : "Error: File not found");
          return false;
        }
        if (change) {
          // For example, attributes 0x21 (r and a) with +h -a give (0x21 | 0x02) & ~0x20 = 0x03.
          const uint8_t wanted = static_cast<uint8_t>((entry.Attributes | set) & ~clear);
          const fat::Status status = s.Vol.SetAttributes(entry.Name(), wanted);
          if (status != fat::Status::Ok) {
            prompter.Tell(StatusMessage(EntryOperation::Any, status, entry.ShownShortName(), {}));
            return false;
          }
          return true;
        }
        const uint8_t a = entry.Attributes;
        std::string path;
        // The shown path is the parts joined with slashes, so a pattern's match shows its real
        // name rather than the pattern.
        for (const std::string& part : parts) path += (path.empty() ? "" : "/") + part;
        out += std::string((a & 0x01) ? "r" : "-") + ((a & 0x02) ? "h" : "-") + ((a & 0x04) ? "s" : "-") +
               ((a & 0x10) ? "d" : "-") + ((a & 0x20) ? "a" : "-") + "  " + EscapedName(path) + "\n";
        return true;
      });
  // Lines are collected during the walk and written once at the end, after any error messages.
  std::fwrite(out.data(), 1, out.size(), stdout);
  return s.Finish(allDone ? 0 : 1);
}

int Label(Args args) {
  if (const int bad = EndOfOptions(args)) return bad;
  if (args.empty() || args.size() > 2) return Usage("label takes IMAGE [LABEL]");
  const bool change = args.size() == 2;
  const std::string label = change ? std::string(args[1]) : std::string();
  // The label is checked before the image is opened, so a bad label leaves the file untouched. It
  // exits 1, not the usage status 2.
  if (change && !fat::Volume::IsValidLabel(label)) {
    std::cerr << "murbeck: " << label
              << ": a label holds up to 11 characters, none of them a control character or one of \"*+,./:;<=>?[\\]|\n";
    return 1;
  }
  MountedImage s;
  if (!s.Start(args[0], change, false)) return 1;
  if (!change) {
    const std::string current = s.Vol.Label();
    // An image without a label prints nothing.
    if (!current.empty()) std::printf("%s\n", EscapedName(current).c_str());
    return s.Finish(0);
  }
  const fat::Status status = s.Vol.SetLabel(label);
  if (status == fat::Status::Ok) return s.Finish(0);
  s.Fail(status == fat::Status::DirFull ? "no room for the label in the root directory" : "the label could not be written");
  return s.Finish(1);
}

constexpr const char* kFormatUsage =
    "format takes [-o] [--fat 12|16|32] [--mbr] IMAGE SIZE or [-o] [--fat 12|16|32] --gpt [--esp] IMAGE SIZE";

int Format(Args args) {
  bool overwrite = false, partitioned = false, gpt = false, esp = false;
  unsigned fatType = 0;
  // The loop stops at "--", which OptionsFirst places before a dashed operand such as -1440. A
  // signed SIZE therefore never reaches the option branches.
  while (!args.empty() && args[0].size() > 1 && args[0][0] == '-' && args[0] != "--") {
    if (args[0] == "-o") {
      overwrite = true;
    } else if (args[0] == "--mbr") {
      partitioned = true;
    } else if (args[0] == "--gpt") {
      gpt = true;
    } else if (args[0] == "--esp") {
      esp = true;
    } else if (args[0] == "--fat" && args.size() > 1 && (args[1] == "12" || args[1] == "16" || args[1] == "32")) {
      fatType = static_cast<unsigned>(std::stoul(std::string(args[1])));
      args.erase(args.begin());
    } else if (args[0] == "--fat") {
      return Usage("--fat takes 12, 16 or 32");
    } else {
      return Usage(kFormatUsage);
    }
    args.erase(args.begin());
  }
  if (gpt && partitioned) return Usage("--gpt and --mbr exclude each other");
  if (esp && !gpt) return Usage("--esp is a partition type of --gpt");
  if (const int bad = EndOfOptions(args)) return bad;
  if (args.size() != 2) return Usage(kFormatUsage);
  const std::string path(args[0]), size(args[1]);
  uint64_t bytes = 0;
  bool bareKilobytes = false;
  if (!fat::ParseImageSize(size, bytes, bareKilobytes))
    return Usage("SIZE must be a number of KB (160 180 320 360 720 1200 1440 2880 for a floppy) or a size with K, M "
                 "or G, not " + size);
  // A floppy's size, not partitioned and not of another FAT type, makes that
  // floppy in its standard format; a bare number of KB names nothing else.
  const common::FloppyFormat* floppy = common::FloppyFormatOfBytes(static_cast<int64_t>(bytes));
  // A floppy size with no partitioning and with FAT12 or no FAT type gives that floppy's standard
  // format. No planning is done.
  if (floppy && !partitioned && !gpt && (fatType == 0 || fatType == 12)) {
    const fat::FormatResult r = fat::FormatImage(path, *floppy, overwrite, fat::VolumeSerialNow());
    if (!r.Ok()) std::cerr << "murbeck: " << path << ": " << fat::FormatErrorText(r) << "\n";
    return r.Ok() ? 0 : 1;
  }
  // A bare KB number that is no floppy size is refused unless a FAT type or a partitioning was
  // asked for. A size with K, M or G goes on to planning.
  if (bareKilobytes && fatType == 0 && !partitioned && !gpt)
    return Usage("SIZE must be one of 160 180 320 360 720 1200 1440 2880 (KB) for a floppy, or a size with K, M or "
                 "G, not " + size);
  const fat::VolumeRequest request{bytes, fatType, partitioned, gpt, esp};
  fat::VolumePlan plan;
  const fat::PlanStatus status = fat::PlanVolume(request, plan);
  if (status != fat::PlanStatus::Ok) {
    std::cerr << "murbeck: " << path << ": " << size << " is " << fat::PlanStatusText(status, request) << "\n";
    return 1;
  }
  // GUIDs are given only to GPT plans, and only after planning has succeeded.
  if (plan.Gpt) fat::GiveGptGuids(plan);
  const fat::FormatResult r = fat::FormatImage(path, plan, overwrite, fat::VolumeSerialNow());
  if (!r.Ok()) {
    std::cerr << "murbeck: " << path << ": " << fat::FormatErrorText(r) << "\n";
    return 1;
  }
  return 0;
}

// What fsck.fat -n would find, in words, one line each, and a last line
// that sums up; the image is opened read-only.
int Check(Args args) {
  if (const int bad = EndOfOptions(args)) return bad;
  if (args.size() != 1) return Usage("check takes IMAGE");
  const std::string path(args[0]);
  // An IMAGE:N argument checks partition N; the descriptor is closed as soon as the check returns,
  // before the report is printed.
  const ImageArgument chosen = SplitImageArgument(path);
  const common::OpenedImage image = common::OpenDiskImage(chosen.File, common::ImageAccess::ReadOnly);
  if (!image.Ok()) {
    std::cerr << "murbeck: " << path << ": "
              << (image.Error == common::ImageOpenError::NotRegular ? "not an image file" : std::strerror(image.Errno))
              << "\n";
    return 1;
  }
  const fat::CheckReport report = fat::CheckImage(image.Fd, chosen.Partition);
  close(image.Fd);
  if (!report.Usable) {
    std::cerr << "murbeck: " << path << ": " << report.Refusal << "\n";
    return 1;
  }
  std::string out;
  for (const std::string& line : fat::CheckReportLines(report)) out += line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  // Exit 0 only for a clean report. Problems give 1, the same status as an unusable image.
  return report.Clean() ? 0 : 1;
}

// Characters of UTF-8 text (continuation bytes not counted).
size_t TextWidth(const std::string& text) {
  size_t n = 0;
  // Counts the bytes that are not 10xxxxxx continuation bytes. For example, "é" is two bytes and
  // counts as one.
  for (const char c : text) n += (static_cast<uint8_t>(c) & 0xC0) != 0x80;
  return n;
}

// Rows of cells printed as columns two spaces apart, numbers to the right.
void PrintColumns(const std::vector<std::vector<std::string>>& rows, const std::vector<bool>& rightAligned) {
  // The column count comes from rightAligned, and each column is as wide as its widest cell,
  // headings included.
  std::vector<size_t> widths(rightAligned.size(), 0);
  for (const auto& row : rows)
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], TextWidth(row[i]));
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      if (i > 0) line += "  ";
      const std::string pad(widths[i] - TextWidth(row[i]), ' ');
      // A left-aligned last cell gets no padding, and trailing spaces are trimmed afterwards, so
      // no line ends in blanks.
      line += rightAligned[i] ? pad + row[i] : row[i] + (i + 1 < row.size() ? pad : "");
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
}

int Parts(Args args) {
  if (const int bad = EndOfOptions(args)) return bad;
  if (args.size() != 1) return Usage("parts takes IMAGE");
  const std::string path(args[0]);
  // The whole file is opened, with no :N split, because the table lists all partitions.
  const common::OpenedImage image = common::OpenDiskImage(path, common::ImageAccess::ReadOnly);
  if (!image.Ok()) {
    std::cerr << "murbeck: " << path << ": "
              << (image.Error == common::ImageOpenError::NotRegular ? "not an image file" : std::strerror(image.Errno))
              << "\n";
    return 1;
  }
  const PartitionList list = ListPartitions(image.Fd);
  close(image.Fd);
  const common::PartitionTable& table = list.Table;
  const uint64_t bytes = list.ImageBytes;
  // A read error or a damaged GPT is an error. An image with no table is not: it is listed as one
  // volume.
  if (table.Status != common::PartitionStatus::Ok) {
    std::cerr << "murbeck: " << path << ": " << common::PartitionStatusMessage(table.Status) << "\n";
    return 1;
  }

  std::string heading;
  switch (table.Scheme) {
    case common::PartitionScheme::None:
      heading = "No partition table: the whole image is one volume";
      break;
    case common::PartitionScheme::Mbr:
      heading = "MBR partition table";
      break;
    case common::PartitionScheme::Gpt:
      heading = "GPT partition table";
      if (table.SectorBytes != 512) heading += " of " + std::to_string(table.SectorBytes) + "-byte sectors";
      if (table.BackupGptUsed) heading += " (from the backup header: the primary is damaged)";
      break;
  }
  if (table.ExtendedChainCut) heading += " (the chain of logical partitions is broken; those before the break listed)";
  std::printf("%s, %s\n", heading.c_str(), HumanSize(bytes).c_str());

  std::vector<std::vector<std::string>> rows = {{"#", "Start", "Sectors", "Size", "Type", "Name", "FAT", "Label"}};
  std::vector<std::string> notes;
  for (const PartitionRow& p : list.Rows) {
    // Partitions that end past the image are still listed; a note for each follows the table.
    if (p.PastImageEnd) notes.push_back("partition " + std::to_string(p.Number) + " ends past the image's end");
    rows.push_back({std::to_string(p.Number), p.Start, p.Sectors, p.Size, p.Type, p.Name, p.Fat, p.Label});
  }
  PrintColumns(rows, {true, true, true, true, false, false, false, false});
  for (const std::string& note : notes) std::printf("%s\n", note.c_str());
  std::fflush(stdout);
  return 0;
}

// The arguments of a command in the order its handler reads them: options
// first, wherever the user put them (GNU style), then the operands in their
// order. "--" ends the options; it is kept before the operands when one of
// them begins with "-", so that the handler takes it as a name. A "-" before
// a digit is a number's sign (a SIZE), and attrib's +x and -x are operands
// in their places.
Args OptionsFirst(std::string_view command, const Args& args) {
  // attrib reads its arguments in place, so they are returned as given.
  if (command == "attrib") return args;
  Args options, operands;
  bool ended = false, dashed = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (!ended && a == "--") {
      ended = true;
    } else if (!ended && a.size() > 1 && a[0] == '-' && !(a[1] >= '0' && a[1] <= '9')) {  // -1440: a size
      options.push_back(a);
      // The one option with a value takes the argument after it.
      if (a == "--fat" && i + 1 < args.size()) options.push_back(args[++i]);
    } else {
      dashed = dashed || (!a.empty() && a[0] == '-');
      operands.push_back(a);
    }
  }
  // "--" is added only when an operand begins with "-"; otherwise the handler sees no "--" at all.
  if (dashed) options.push_back("--");
  options.insert(options.end(), operands.begin(), operands.end());
  return options;
}

}  // namespace

// True for every name in kCommands and for the help and version switches that RunCli answers.
bool IsCliCommand(const std::string& arg) {
  for (const Command& c : kCommands)
    if (arg == c.Name) return true;
  return arg == "--help" || arg == "-h" || arg == "--version";
}

int RunCli(int argc, char** argv) {
  // argv[1] is the command; the rest become string_views into argv, which stays alive for the
  // whole run.
  if (argc < 2) return Usage("no command");
  const std::string command = argv[1];
  Args args(argv + 2, argv + argc);
  if (command == "--help" || command == "-h") {
    std::cout << UsageText();
    return 0;
  }
  if (command == "--version") {
    std::cout << "murbeck " << VARLO_VERSION << "\n";
    return 0;
  }
  // Nothing is written with a SOURCE_DATE_EPOCH that cannot be followed.
  if (const std::string problem = fat::SourceDateProblem(fat::EnvironmentSourceDate()); !problem.empty()) {
    std::cerr << "murbeck: " << problem << ": " << std::getenv("SOURCE_DATE_EPOCH") << "\n";
    return 2;
  }
  // The handler receives the arguments reordered with options first; an unmatched word is a usage
  // error.
  for (const Command& c : kCommands)
    if (command == c.Name) return c.Handler(OptionsFirst(command, args));
  return Usage("unknown command " + command);
}

}  // namespace murbeck
