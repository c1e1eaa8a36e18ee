// The explorer's file commands, shared by the window and the command line:
// the directory listing (entries, and the lines shown for them), the names
// given to host files and taken from them,
// and adding, copying out, deleting and making directories with their
// questions and messages. The front end answers the questions and shows the
// messages through a Prompter; nothing here knows of widgets or terminals.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/PartitionTable.h"
#include "explorer/fat/Volume.h"

namespace murbeck {

// The image a path names: IMAGE:N names partition N of IMAGE (0: the whole
// image) when no file of that exact name exists; IMAGE alone, its first FAT
// volume.
struct ImageArgument {
  std::string File;
  int Partition = fat::Volume::kFirstFat;
};
ImageArgument SplitImageArgument(std::string_view arg);

// One partition of an image as `murbeck parts` lists it and the window
// offers it: its number and cells ("-" where there is nothing to show).
struct PartitionRow {
  uint32_t Number = 0;  // 0: the whole image, when it has no partition table
  std::string Start, Sectors, Size, Type, Name, Fat, Label;
  bool HoldsFat = false;      // a FAT boot sector at its start
  bool PastImageEnd = false;  // ends past the image's end (not opened)
};
struct PartitionList {
  common::PartitionTable Table;
  uint64_t ImageBytes = 0;
  std::vector<PartitionRow> Rows;
  // The partitions that hold FAT and can be opened.
  size_t FatCount() const;
};
// The partitions of the open image `fd`; Table.Status tells a table that
// cannot be read.
PartitionList ListPartitions(int fd);
// A size in the units sgdisk shows it in ("34.0 MiB").
std::string HumanSize(uint64_t bytes);

// The entries of the current directory ("." left out), and the line the
// grid and `ls` show for each.
struct Listing {
  std::vector<fat::Entry> Entries;
  std::vector<std::string> DirLines;  // one per entry
  std::string NameTitle = "FileName";
  std::string SizeTitle = "#";
  uint32_t DirTotal = 0;
  bool Listed = false;  // a listing has been made
  bool Empty = false;   // the directory holds no entry at all (the front end says "No file/dir found !")
};

// Lists the current directory of the volume into `listing` (the long names
// are the entries' own; an empty directory is marked Empty).
void ListDirectory(fat::Volume& volume, Listing& listing);

// The row (from 0, in the listing's order) to make current after a command
// acted on the entry `name` (an 8.3 name as Entry::Name() gives it) that
// stood at row `oldRow`: the entry's row where it is listed (renamed,
// moved here, added, or not deleted after all), else the row nearest to
// where it stood (deleted, moved away); -1 for an empty listing.
int RowAfterChange(const Listing& listing, const std::string& name, int oldRow);
// The 8.3 name (as Entry::Name() gives it) of the current directory's
// entry that a name given by the user or a host file's name stands for:
// the entry holding it as its long name, else the name as an 8.3 name.
std::string ListedNameOf(fat::Volume& volume, const std::string& name);

// The grid line of an entry: the padded 12-character short name, a space,
// then the size field or the directory mark.
std::string ListLine(const fat::Entry& entry);

// 8.3 names.
bool IsValidShortName(const std::string& name);
// The 8.3 alias of a host file: a valid 8.3 name upper-cased, otherwise a
// numeric-tail name (LONGFI~1.TXT) unique among the names of its folder.
// Aliases already worked out, by host folder and name; a command that adds
// many files of one folder reads that folder once.
using AliasCache = std::map<std::string, std::map<std::string, std::string>>;
std::string HostAlias(const std::string& hostPath, AliasCache* cache = nullptr);
// A name from the image made safe as a single host file name.
std::string SafeHostName(const std::string& imageName);
// The mounted volume in words, one line each ("FAT type:     FAT12", label,
// serial, sizes, free space, geometry, FATs), as `info` prints it.
// partition: which partition of the image's table the volume is ("partition
// 2 of the GUID partition table"); the line is left out for an image that is
// one volume.
std::string VolumeSummary(fat::Volume& volume, const std::string& partition = {});
// The note for an image shorter than the volume its boot sector describes.
std::string ShortImageNote(const fat::Volume& volume);

// The padded 12-character form the volume makes of a name ("DOCS    .   "),
// as an entry's ShortName holds it.
std::string Padded12(fat::Volume& volume, const std::string& name);
// The name the volume's operations take for a name given by the user
// ("readme.txt" gives "README.TXT"), as an entry's Name() gives it.
std::string EngineName(fat::Volume& volume, const std::string& name);

enum class EntryKind { None, File, Directory };
// What a name of the current directory is; the current directory is left as it was.
EntryKind Probe(fat::Volume& volume, const std::string& name);

// Questions (Yes/No) and messages (OK) of the commands.
enum class Question { Overwrite, Delete };
class Prompter {
 public:
  virtual ~Prompter() = default;
  virtual bool Ask(Question kind, const std::string& question) = 0;
  virtual void Tell(const std::string& message) = 0;
};

enum class Result {
  Done,     // the operation was carried out
  Skipped,  // the user said no; go on with the next
  Failed,   // refused or failed with a message; go on with the next
  Stop,     // failed or cancelled; the remaining ones are not done
};

// The name of the current directory's entry that a name given by the user
// stands for: the 8.3 name of the entry whose long name it is (exactly, else
// regardless of case), otherwise the name itself, as an 8.3 name.
std::string ImageNameOf(fat::Volume& volume, const std::string& name);
// The 8.3 name and the long name (empty: none) under which an entry called
// `name` is stored in the current directory: a valid 8.3 name is its own
// alias (with the name kept as its long name when its case differs); any
// other name gets a numeric-tail alias free in that directory.
void ImageNamesFor(fat::Volume& volume, const std::string& name, std::string& alias, std::string& longName);
// A name a long-name entry can hold (UTF-8, no control characters, none of
// " * / : < > ? \ |).
bool IsValidLongName(const std::string& name);

// Adds one host file to the current directory under its 8.3 alias, with the
// host name as its long name where it differs from the alias (not with
// `shortNamesOnly`).
// With `keepStamp` the entry takes the host file's time of last change.
Result AddHostFile(fat::Volume& volume, Prompter& prompter, const std::string& hostPath,
                   AliasCache* aliases = nullptr, bool shortNamesOnly = false, bool keepStamp = false);

// Copies one file (an entry of the current directory) to the host.
// `chooseTarget` is called with the host file's name (the entry's long name
// where it has one) while the file is open and returns the host path, or an
// empty string when the user cancels. With `keepStamp` the host file takes
// the entry's date and time as its time of last change.
Result CopyFileOut(fat::Volume& volume, Prompter& prompter, const fat::Entry& entry,
                   const std::function<std::string(const std::string& name)>& chooseTarget, bool keepStamp = false);
// Writes a file's bytes (an entry of the current directory) to the open
// host file `out`, named `outName` in messages.
Result WriteFileTo(fat::Volume& volume, Prompter& prompter, const fat::Entry& entry, int out,
                   const std::string& outName);

// DOS dates and times as FAT entries hold them, taken as UTC as the volume
// stamps them; before 1980 counts as its first day.
time_t DosTimeToUnix(uint16_t date, uint16_t time);
void UnixToDosTime(time_t when, uint16_t& date, uint16_t& time);

// Whether an entry's name holds bytes no FAT name may hold (control
// characters, lower case or reserved characters in the 8.3 name): a damaged
// entry, or garbage read as a directory.
bool HasInvalidName(const fat::Entry& entry);
// A name with its control characters (and backslashes) written as \xNN.
std::string EscapedName(const std::string& name);

// An entry named as the user sees it: the long name with its 8.3 alias
// after it, "Read me first.txt (README~1.TXT)", or the 8.3 name alone.
std::string NameAsShown(const fat::Entry& entry);

// Deletes one file (an entry of the current directory); `askFirst` asks
// name + " - Delete this File?" before, the entry named as NameAsShown names it. With `removeEmptyDirectories` an
// empty directory is removed (asking name + " - Delete this Directory?"
// first with `askFirst`); any other directory is refused.
Result DeleteFile(fat::Volume& volume, Prompter& prompter, const fat::Entry& entry, bool askFirst,
                  bool removeEmptyDirectories = false);
// The notice for a file that is not there (Result::Stop).
Result FileNotFound(Prompter& prompter, const std::string& name);

// The message that tells the outcome of an operation on an entry:
// `entry` is the entry's name as shown, `target` the name it was to get.
enum class EntryOperation { Any, Remove, Move, Delete };
std::string StatusMessage(EntryOperation operation, fat::Status status, const std::string& entry,
                          const std::string& target);

// Removes the empty directory `name` (an 8.3 name) of the current directory.
Result RemoveDirectory(fat::Volume& volume, Prompter& prompter, const std::string& name);
// Moves the entry `name` (an 8.3 name) of the current directory into the
// directory `targetDir`, under `newName` (a long or 8.3 name; empty: the
// name it has).
Result MoveEntry(fat::Volume& volume, Prompter& prompter, const std::string& name, fat::DirRef targetDir,
                 const std::string& newName);

// Makes a directory in the current directory under the names a file called
// `name` gets (an 8.3 alias, and the name as its long name where they
// differ; the alias alone with `shortNamesOnly`); an invalid name is
// refused, an existing one is Skipped.
Result MakeDirectory(fat::Volume& volume, Prompter& prompter, const std::string& name,
                     bool shortNamesOnly = false);

// Told the host path (adding) or image path (copying out) of each file and
// folder of a tree before it is worked on, so that messages can name it.
using TreeItemFn = std::function<void(const std::string& path)>;

// Adds a host file to the current directory, or with `recursive` a host
// folder with its whole tree: each folder becomes a directory of its 8.3
// alias (an existing one of that name is entered), each file is added as
// AddHostFile adds it. Inside the tree a symbolic link to a regular file adds
// that file; links to anything else are passed over with a message, so the
// walk never leaves the tree and never loops. The current directory is the
// same afterwards. The result is the worst of the parts'.
Result AddHostPath(fat::Volume& volume, Prompter& prompter, const std::string& hostPath, bool recursive,
                   AliasCache* aliases = nullptr, const TreeItemFn& onItem = {}, bool shortNamesOnly = false,
                   bool keepStamps = false);

// The host name of an entry: its long name where it has one, otherwise its
// 8.3 name (without a lone dot), made safe.
std::string HostNameOf(const fat::Entry& entry);

// Copies a directory (an entry of the current directory) with its whole tree into the host
// folder `hostFolder` (made when missing; an existing folder is filled):
// subdirectories become host folders named as HostNameOf names them, files
// are copied as CopyFileOut copies them, "." and ".." are passed over. A
// directory met twice (a damaged image) is not copied again. The current
// directory is the same afterwards.
Result CopyDirectoryOut(fat::Volume& volume, Prompter& prompter, const fat::Entry& entry,
                        const std::string& hostFolder, const TreeItemFn& onItem = {}, bool keepStamps = false);
// What a directory (an entry of the current directory) holds in its whole
// tree: files, subdirectories and the files' bytes.
struct TreeCount {
  uint32_t Files = 0;
  uint32_t Directories = 0;
  uint64_t Bytes = 0;
};
TreeCount CountTree(fat::Volume& volume, const fat::Entry& directory);
// Deletes a directory (an entry of the current directory) with its whole
// tree, deepest first; what cannot be deleted is reported and kept, with
// the directories above it. The current directory is the same afterwards.
Result DeleteTree(fat::Volume& volume, Prompter& prompter, const fat::Entry& directory,
                  const TreeItemFn& onItem = {});

// The same for the current directory itself (the root, for instance).
Result CopyCurrentDirectoryOut(fat::Volume& volume, Prompter& prompter, const std::string& hostFolder,
                               const TreeItemFn& onItem = {}, bool keepStamps = false);

}  // namespace murbeck
