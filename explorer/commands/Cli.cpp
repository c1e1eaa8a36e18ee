// murbeck's command line: info, ls, add, get, rm, mkdir, rmdir, mv on an
// image, with the same file commands as the window, format for a new blank
// image and check for a read-only consistency check.
#include "Cli.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "Check.h"
#include "FatEngine.h"
#include "Format.h"
#include "FileCommands.h"
#include "ImageOpen.h"

namespace murbeck {

namespace {

// The arguments after the command, as the system passed them (3000 paths
// cost no copies).
using Args = std::vector<std::string_view>;

int Info(Args args);
int Ls(Args args);
int Add(Args args);
int Get(Args args);
int Rm(Args args);
int Mkdir(Args args);
int Rmdir(Args args);
int Mv(Args args);
int Format(Args args);
int Check(Args args);

// The commands: name, usage line (after "murbeck "), handler.
struct Command {
  const char* Name;
  const char* UsageLine;
  int (*Handler)(Args args);
};
const Command kCommands[] = {
    {"info", "info  IMAGE              print the boot-sector dump (the text the message pane shows after opening IMAGE)",
     Info},
    {"ls", "ls    IMAGE [DIR]        list DIR of the image (default: the root)", Ls},
    {"add",
     "add   [-o|-n] [-s] [-r] IMAGE DIR FILE...   add host FILEs (with -r, folders) into DIR of the image (\"/\" is "
     "the root)",
     Add},
    {"get", "get   [-o|-n] [-r] IMAGE PATH... DEST  copy files (with -r, directories) out of the image", Get},
    {"rm", "rm    IMAGE PATH...      delete files", Rm},
    {"mkdir", "mkdir IMAGE PATH         make a directory", Mkdir},
    {"rmdir", "rmdir IMAGE PATH...      remove empty directories", Rmdir},
    {"mv", "mv    IMAGE PATH NEWPATH rename a file or directory, or move it into another directory", Mv},
    {"format", "format [-o] IMAGE SIZE   make a new blank floppy image; SIZE in KB: 160 180 320 360 720 1200 1440 2880",
     Format},
    {"format", "format [-o] [--fat 12|16|32] [--mbr] IMAGE SIZE   SIZE also with K, M or G for any size", Format},
    {"check", "check IMAGE              read-only consistency check; exit 0 clean, 1 problems found", Check},
};

std::string UsageText() {
  std::string text =
      "Usage:\n"
      "  murbeck                          open the window, no image chosen\n"
      "  murbeck IMAGE                    open the window with IMAGE opened, as after \"Connect Image\"\n";
  for (const Command& c : kCommands) text += std::string("  murbeck ") + c.UsageLine + "\n";
  text +=
      "  murbeck --help | --version\n"
      "\n"
      "DIR and PATH are slash-separated from the root of the image (\"/\", DOCS,\n"
      "DOCS/SUB/README.TXT); names are long names (exact, else regardless of case)\n"
      "or 8.3 names, matched upper-cased. add keeps the host name as a long name\n"
      "where it differs from the 8.3 alias; -s writes the alias only.\n"
      "-o answers yes to every overwrite question, -n answers no; without either\n"
      "the question is asked on the terminal (no terminal: no).\n"
      "Exit status: 0 all done, 1 something failed or was skipped, 2 usage error.\n";
  return text;
}

int Usage(const std::string& why) {
  std::cerr << "murbeck: " << why << "\n" << UsageText();
  return 2;
}

// Answers the commands' questions from -o/-n or the terminal, and reports
// messages and skipped names on standard error.
class CliPrompter : public Prompter {
 public:
  char Answer = 0;  // 'o', 'n' or 0 for asking
  bool AnswerDeletes = true;
  std::string Context;
  bool Reported = false;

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
  std::string Prefix() const { return Context.empty() ? std::string() : Context + ": "; }
};

// A name looked up on the image: an 8.3 name whose characters may also be
// bytes of the image's code page (0x80 and above), as other systems store
// them and as `ls` prints them.
bool IsImageName(const std::string& name) {
  bool ascii = true;
  for (const char c : name) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return IsValidShortName(name);
  std::string asAscii = name;
  for (char& c : asAscii)
    if (static_cast<unsigned char>(c) >= 0x80) c = '_';
  return IsValidShortName(asAscii);
}

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

class Session {
 public:
  fat::FatEngine Engine;
  std::string ImagePath;
  int Fd = -1;

  ~Session() {
    Engine.FinishRun();
    if (Fd >= 0) close(Fd);
  }

  // Opens and mounts the image; false after a one-line error.
  bool Open(std::string_view path, bool forWriting, bool printDump) {
    ImagePath = path;
    const varlo::OpenedImage image =
        varlo::OpenImageFile(ImagePath, forWriting ? varlo::ImageAccess::ReadWrite : varlo::ImageAccess::ReadOnly);
    switch (image.Error) {
      case varlo::ImageOpenError::None:
        break;
      case varlo::ImageOpenError::System:
        return Fail(std::strerror(image.Errno));
      case varlo::ImageOpenError::NotRegular:
        return Fail("not an image file");
      case varlo::ImageOpenError::NotWritable:
        return Fail("cannot be written: " + std::string(std::strerror(image.Errno)));
      case varlo::ImageOpenError::Locked:
        return Fail(varlo::kImageInUse);
    }
    Fd = image.Fd;
    Engine.ImageFile = Fd;
    Engine.FatVolume.MaxSect = 5759;
    const bool mounted = Engine.FatMount();
    if (printDump) {
      const std::string dump = fat::BootSectorDump(Engine.MountLayout, Engine.FatVolume.MaxSect);
      std::fwrite(dump.data(), 1, dump.size(), stdout);
      std::fflush(stdout);
    }
    if (!mounted) {
      if (Engine.MountRefusal != nullptr) return Fail(std::string("not a usable FAT volume: ") + Engine.MountRefusal);
      return Fail(Engine.IoErrors ? std::string("read error: ") + std::strerror(Engine.LastIoErrno)
                                  : "no FAT volume found");
    }
    if (Engine.FatVolume.ImageShortBy != 0) Fail(ShortImageNote(Engine));
    return true;
  }

  // Opens and mounts the image for the run of one command, which holds it
  // (its lock, for a writing command) until the end: what the engine reads
  // and writes is kept for the whole run.
  bool Start(std::string_view path, bool forWriting, bool printDump) {
    if (!Open(path, forWriting, printDump)) return false;
    Engine.ImageHeldForRun = true;
    return true;
  }

  // Writes what the run changed to the image; `status` unless that fails.
  int Finish(int status) {
    const uint32_t errorsBefore = Engine.IoErrors;
    Engine.FinishRun();
    if (Engine.IoErrors != errorsBefore) {
      Fail(std::string("write error: ") + std::strerror(Engine.LastIoErrno));
      return 1;
    }
    return status;
  }

  // Makes the directory named by the given components current.
  // `quiet`: a path that names no directory is no error to report.
  bool EnterDirectory(const std::vector<std::string>& parts, size_t count, bool quiet = false) {
    // Paths of one command often share their directory: it is walked once.
    if (Entered && Engine.CurrentDir() == EnteredDir &&
        std::equal(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(count), EnteredPath.begin(),
                   EnteredPath.end()))
      return true;
    const std::vector<std::string> path(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(count));
    Entered = false;
    Engine.FatChdir("/");
    std::string walked;
    for (size_t i = 0; i < count; ++i) {
      walked += (walked.empty() ? "" : "/") + parts[i];
      const std::string name = ImageNameOf(Engine, parts[i]);
      const EntryKind kind = name != ".." && !IsImageName(name) ? EntryKind::None : Probe(Engine, name);
      if (quiet && kind != EntryKind::Directory) return false;
      if (kind == EntryKind::None) return Fail(walked + ": no such directory");
      if (kind == EntryKind::File) return Fail(walked + ": not a directory");
      Engine.FatChdir(name.c_str());
    }
    Entered = true;
    EnteredPath = path;
    EnteredDir = Engine.CurrentDir();
    return true;
  }

  // Enters the directory of the path's last part and gives that part's 8.3
  // name (a long name is looked up); false after saying why.
  bool EnterParentOf(const std::vector<std::string>& parts, CliPrompter& prompter, std::string& name) {
    if (!EnterDirectory(parts, parts.size() - 1)) return false;
    name = ImageNameOf(Engine, parts.back());
    if (!IsImageName(name) && name != "..") {
      prompter.Tell(parts.back() + " - Error: File not found");
      return false;
    }
    return true;
  }

  bool Entered = false;
  std::vector<std::string> EnteredPath;
  fat::DirRef EnteredDir;

  bool Fail(const std::string& message) const {
    std::cerr << "murbeck: " << ImagePath << ": " << message << "\n";
    return false;
  }
};

// The traversal of every command that takes image PATHs: each is split,
// named in the messages about it, its parent directory entered and its last
// part (a long name is looked up) handed to the command. The root, which has
// no parent, goes to `onRoot`, or is refused with `rootRefusal`. True when
// the command was done on every PATH.
bool ForEachPath(Session& s, CliPrompter& prompter, Args::const_iterator first, Args::const_iterator last,
                 const char* rootRefusal, const std::function<bool()>& onRoot,
                 const std::function<bool(const std::vector<std::string>& parts, const std::string& name)>& command) {
  bool allDone = true;
  for (auto path = first; path != last; ++path) {
    const std::vector<std::string> parts = SplitPath(*path);
    prompter.Context = *path;
    bool done;
    if (parts.empty()) {
      done = onRoot && onRoot();
      if (!onRoot) prompter.Tell(rootRefusal);
    } else {
      std::string name;
      done = s.EnterParentOf(parts, prompter, name) && command(parts, name);
    }
    allDone = allDone && done;
  }
  return allDone;
}

int Info(Args args) {
  if (args.size() != 1) return Usage("info takes one IMAGE");
  Session s;
  return s.Start(args[0], false, true) ? s.Finish(0) : 1;
}

int Ls(Args args) {
  if (args.empty() || args.size() > 2) return Usage("ls takes IMAGE [DIR]");
  Session s;
  if (!s.Start(args[0], false, false)) return 1;
  const std::vector<std::string> parts = SplitPath(args.size() == 2 ? args[1] : "/");
  if (!s.EnterDirectory(parts, parts.size())) return 1;
  Listing listing;
  ListDirectory(s.Engine, listing);
  std::string out;
  for (size_t i = 0; i < listing.DirLines.size(); ++i) {
    out += listing.DirLines[i];
    if (!listing.Entries[i].LongName.empty()) {
      out += "  ";
      out += listing.Entries[i].LongName;
    }
    out += '\n';
  }
  out += listing.NameTitle + "  " + listing.SizeTitle + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

// Splits "-o"/"-n" (and, where `recursive` or `shortOnly` is given, "-r"
// or "-s") off the front of the arguments.
bool TakeAnswer(Args& args, char& answer, bool* recursive = nullptr, bool* shortOnly = nullptr) {
  while (!args.empty()) {
    if (recursive && args[0] == "-r") {
      *recursive = true;
    } else if (shortOnly && args[0] == "-s") {
      *shortOnly = true;
    } else if (args[0] == "-o" || args[0] == "-n") {
      const char a = args[0][1];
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
  bool recursive = false, shortOnly = false;
  if (!TakeAnswer(args, prompter.Answer, &recursive, &shortOnly)) return Usage("-o and -n exclude each other");
  if (args.size() < 3) return Usage("add takes [-o|-n] [-s] [-r] IMAGE DIR FILE...");
  Session s;
  if (!s.Start(args[0], true, false)) return 1;
  const std::vector<std::string> parts = SplitPath(args[1]);
  if (!s.EnterDirectory(parts, parts.size())) return 1;
  bool allDone = true;
  for (size_t i = 2; i < args.size(); ++i) {
    prompter.Context = args[i];
    const Result r = AddHostPath(
        s.Engine, prompter, std::string(args[i]), recursive, &aliases, [&](const std::string& path) { prompter.Context = path; },
        shortOnly);
    if (r != Result::Done) allDone = false;
    if (r == Result::Stop) {
      for (size_t j = i + 1; j < args.size(); ++j) std::cerr << "murbeck: " << args[j] << ": not added\n";
      break;
    }
  }
  return s.Finish(allDone ? 0 : 1);
}

int Get(Args args) {
  CliPrompter prompter;
  bool recursive = false;
  if (!TakeAnswer(args, prompter.Answer, &recursive)) return Usage("-o and -n exclude each other");
  if (args.size() < 3) return Usage("get takes [-o|-n] [-r] IMAGE PATH... DEST");
  const std::string dest(args.back());
  struct stat st {};
  const bool destIsDir = stat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (args.size() > 3 && !destIsDir) return Usage("with several PATHs, DEST must be an existing folder");
  Session s;
  if (!s.Start(args[0], false, false)) return 1;
  const auto inRoot = [&] {
    // The root: its contents into DEST.
    s.Engine.FatChdir("/");
    s.Entered = false;
    const TreeItemFn item = [&](const std::string& path) { prompter.Context = path; };
    return CopyCurrentDirectoryOut(s.Engine, prompter, dest, item) == Result::Done;
  };
  const auto getOne = [&](const std::vector<std::string>& parts, const std::string& name) {
    fat::Entry entry;
    if (!s.Engine.Lookup(name.c_str(), entry)) {
      FileNotFound(prompter, EngineName(s.Engine, name));
      return false;
    }
    if (recursive && entry.IsDirectory() && !entry.IsDot()) {
      const std::string folder = destIsDir ? dest + "/" + HostNameOf(entry) : dest;
      std::string parent;
      for (size_t k = 0; k + 1 < parts.size(); ++k) parent += parts[k] + "/";
      const TreeItemFn inTree = [&](const std::string& path) { prompter.Context = parent + path; };
      return CopyDirectoryOut(s.Engine, prompter, entry, folder, inTree) == Result::Done;
    }
    return CopyFileOut(s.Engine, prompter, entry, [&](const std::string& hostName) {
             return destIsDir ? dest + "/" + hostName : dest;
           }) == Result::Done;
  };
  const bool allDone = ForEachPath(s, prompter, args.begin() + 1, args.end() - 1, "not a file",
                                   recursive ? std::function<bool()>(inRoot) : nullptr, getOne);
  return s.Finish(allDone ? 0 : 1);
}

int Rm(Args args) {
  if (args.size() < 2) return Usage("rm takes IMAGE PATH...");
  CliPrompter prompter;
  Session s;
  if (!s.Start(args[0], true, false)) return 1;
  const auto removeOne = [&](const std::vector<std::string>&, const std::string& name) {
    if (name == "..") {
      prompter.Tell(Padded12(s.Engine, name) + " - Can't delete directory");
      return false;
    }
    // One lookup tells a file from a directory or nothing, and deletes a file.
    const fat::EntryStatus status = s.Engine.FatDeleteFile(name.c_str());
    if (status == fat::EntryStatus::Done) return true;
    const std::string engineName = EngineName(s.Engine, name);
    fat::Entry directory;
    if (status == fat::EntryStatus::NotDirectory && s.Engine.Lookup(engineName.c_str(), directory))
      DeleteFile(s.Engine, prompter, directory, false);
    else
      prompter.Tell(StatusMessage(EntryOperation::Delete, status, engineName, {}));
    return false;
  };
  const bool allDone = ForEachPath(s, prompter, args.begin() + 1, args.end(), "not a file", nullptr, removeOne);
  return s.Finish(allDone ? 0 : 1);
}

int Mkdir(Args args) {
  if (args.size() != 2) return Usage("mkdir takes IMAGE PATH");
  CliPrompter prompter;
  prompter.Context = args[1];
  Session s;
  if (!s.Start(args[0], true, false)) return 1;
  const std::vector<std::string> parts = SplitPath(args[1]);
  if (parts.empty()) return Usage("mkdir needs a directory name");
  if (!s.EnterDirectory(parts, parts.size() - 1)) return 1;
  switch (MakeDirectory(s.Engine, prompter, parts.back())) {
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
  if (args.size() < 2) return Usage("rmdir takes IMAGE PATH...");
  CliPrompter prompter;
  Session s;
  if (!s.Start(args[0], true, false)) return 1;
  const bool allDone = ForEachPath(s, prompter, args.begin() + 1, args.end(), "the root directory can't be removed",
                                   nullptr, [&](const std::vector<std::string>&, const std::string& name) {
                                     return RemoveDirectory(s.Engine, prompter, name) == Result::Done;
                                   });
  return s.Finish(allDone ? 0 : 1);
}

int Mv(Args args) {
  if (args.size() != 3) return Usage("mv takes IMAGE PATH NEWPATH");
  CliPrompter prompter;
  prompter.Context = args[1];
  Session s;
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
  if (s.EnterDirectory(to, to.size(), true)) {
    target = s.Engine.CurrentDir();
  } else {
    if (to.empty() || !s.EnterDirectory(to, to.size() - 1)) return s.Finish(1);
    target = s.Engine.CurrentDir();
    newName = to.back();
    if (newName == "..") {
      prompter.Tell(".. - Not a valid name");
      return s.Finish(1);
    }
  }
  std::string name;
  if (!s.EnterParentOf(from, prompter, name)) return s.Finish(1);
  return s.Finish(MoveEntry(s.Engine, prompter, name, target, newName) == Result::Done ? 0 : 1);
}

int Format(Args args) {
  bool overwrite = false, partitioned = false;
  unsigned fatType = 0;
  while (!args.empty() && args[0].size() > 1 && args[0][0] == '-') {
    if (args[0] == "-o") {
      overwrite = true;
    } else if (args[0] == "--mbr") {
      partitioned = true;
    } else if (args[0] == "--fat" && args.size() > 1 && (args[1] == "12" || args[1] == "16" || args[1] == "32")) {
      fatType = static_cast<unsigned>(std::stoul(std::string(args[1])));
      args.erase(args.begin());
    } else if (args[0] == "--fat") {
      return Usage("--fat takes 12, 16 or 32");
    } else {
      return Usage("format takes [-o] [--fat 12|16|32] [--mbr] IMAGE SIZE");
    }
    args.erase(args.begin());
  }
  if (args.size() != 2) return Usage("format takes [-o] [--fat 12|16|32] [--mbr] IMAGE SIZE");
  const std::string path(args[0]), size(args[1]);
  uint64_t bytes = 0;
  bool bareKilobytes = false;
  if (!fat::ParseImageSize(size, bytes, bareKilobytes))
    return Usage("SIZE must be a number of KB (160 180 320 360 720 1200 1440 2880 for a floppy) or a size with K, M "
                 "or G, not " + size);
  // A floppy's size, not partitioned and not of another FAT type, makes that
  // floppy in its standard format; a bare number of KB names nothing else.
  const varlo::FloppyFormat* floppy = varlo::FloppyFormatOfBytes(static_cast<int64_t>(bytes));
  if (floppy && !partitioned && (fatType == 0 || fatType == 12)) {
    const fat::FormatResult r = fat::FormatImageFile(path, *floppy, overwrite, fat::VolumeSerialNow());
    if (!r.Ok()) std::cerr << "murbeck: " << path << ": " << fat::FormatErrorText(r) << "\n";
    return r.Ok() ? 0 : 1;
  }
  if (bareKilobytes && fatType == 0 && !partitioned)
    return Usage("SIZE must be one of 160 180 320 360 720 1200 1440 2880 (KB) for a floppy, or a size with K, M or "
                 "G, not " + size);
  const fat::VolumeRequest request{bytes, fatType, partitioned};
  fat::VolumePlan plan;
  const fat::PlanStatus status = fat::PlanVolume(request, plan);
  if (status != fat::PlanStatus::Ok) {
    std::cerr << "murbeck: " << path << ": " << size << " is " << fat::PlanStatusText(status, request) << "\n";
    return 1;
  }
  const fat::FormatResult r = fat::FormatImageFile(path, plan, overwrite, fat::VolumeSerialNow());
  if (!r.Ok()) {
    std::cerr << "murbeck: " << path << ": " << fat::FormatErrorText(r) << "\n";
    return 1;
  }
  return 0;
}

// What fsck.fat -n would find, in words, one line each, and a last line
// that sums up; the image is opened read-only.
int Check(Args args) {
  if (args.size() != 1) return Usage("check takes IMAGE");
  const std::string path(args[0]);
  const varlo::OpenedImage image = varlo::OpenImageFile(path, varlo::ImageAccess::ReadOnly);
  if (!image.Ok()) {
    std::cerr << "murbeck: " << path << ": "
              << (image.Error == varlo::ImageOpenError::NotRegular ? "not an image file" : std::strerror(image.Errno))
              << "\n";
    return 1;
  }
  const fat::CheckReport report = fat::CheckImage(image.Fd);
  close(image.Fd);
  if (!report.Usable) {
    std::cerr << "murbeck: " << path << ": " << report.Refusal << "\n";
    return 1;
  }
  std::string out;
  for (const std::string& line : fat::CheckReportLines(report)) out += line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return report.Clean() ? 0 : 1;
}

}  // namespace

bool IsCliCommand(const std::string& arg) {
  for (const Command& c : kCommands)
    if (arg == c.Name) return true;
  return arg == "--help" || arg == "-h" || arg == "--version";
}

int RunCli(int argc, char** argv) {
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
  for (const Command& c : kCommands)
    if (command == c.Name) return c.Handler(std::move(args));
  return Usage("unknown command " + command);
}

}  // namespace murbeck
