// What the explorer window does with the entries the user picked: copying
// them out and host files in, deleting them (with the questions that count
// what a directory holds), moving, dropping, renaming, making directories
// and changing attributes. No widgets here: the window asks and tells
// through an ExplorerUser, and lists the directory again as it is told.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "explorer/commands/FileCommands.h"
#include "explorer/fat/Volume.h"

namespace murbeck {

// The user of the window: the commands' questions and messages, and the
// host places a copy goes to.
class ExplorerUser : public Prompter {
 public:
  // A host folder that several entries, or a directory's tree, are copied
  // into; empty when the user cancels.
  virtual std::string ChooseFolder() = 0;
  // The host file one file is copied to, `name` proposed; empty when the
  // user cancels.
  virtual std::string ChooseSaveTarget(const std::string& name) = 0;
};

// What the window does after a command: list the directory again, and make
// the row of the entry `Name` (an 8.3 name, or a name RowAfterChange finds)
// current, or the row nearest to `Row` when it is gone.
struct Aftermath {
  bool Relist = false;
  bool Select = false;
  std::string Name;
  int Row = 0;
};

class ExplorerController {
 public:
  ExplorerController(fat::Volume& volume, ExplorerUser& user) : Vol(volume), User(user) {}

  // Copies the entries of the selected rows to the host ("." and ".." are
  // passed over): one file where the user saves it; several rows, or a
  // directory with its tree, into a folder asked once.
  Aftermath CopyOut(const std::vector<fat::Entry>& rows);
  // Deletes the entries of the selected rows (the first at listing row
  // `firstRow`): several after one question; a directory that holds
  // something with its tree, after a question that counts what it holds.
  Aftermath Delete(const std::vector<fat::Entry>& rows, int firstRow);
  // Adds host files (AddHostFile), or drops host files and folders with
  // their trees, into the current directory; `oldRow` the current row.
  Aftermath AddHostFiles(const std::vector<std::string>& paths, bool shortNamesOnly, int oldRow);
  Aftermath DropHostPaths(const std::vector<std::string>& paths, bool shortNamesOnly, int oldRow);
  // Makes a directory of the current directory.
  Aftermath MakeDirectory(const std::string& name, int oldRow);
  // Renames an entry of the current directory (listed at row `row`).
  Aftermath Rename(const fat::Entry& entry, const std::string& name, int row);
  // Moves entries of the current directory into the directory of `path`.
  Aftermath MoveTo(const std::vector<fat::Entry>& entries, const std::string& path, int oldRow);
  // Whether rows of the current directory named `names` (8.3 names) can be
  // dropped on the row of `target`: a directory other than "." and not
  // among them.
  static bool CanDrop(const fat::Entry& target, const std::vector<std::string>& names);
  // Moves them into it.
  Aftermath Drop(const fat::Entry& target, const std::vector<std::string>& names, int oldRow);
  // Remembers entries of the current directory for Paste; how many.
  size_t Cut(const std::vector<fat::Entry>& entries);
  bool HasCut() const { return !CutNames.empty(); }
  void ForgetCut() { CutNames.clear(); }
  // Moves the entries cut into the current directory.
  Aftermath Paste(int oldRow);
  // The clusters an entry's chain holds now (a looping chain counted once).
  uint32_t ClustersOf(const fat::Entry& entry);
  // Gives an entry new attributes; a failure is told.
  Aftermath SetAttributes(const fat::Entry& entry, uint8_t attributes);

  // The directory of a path on the image (from the root when it starts with
  // "/", else from the current directory; long or 8.3 names, "..").
  bool ResolveDirectory(const std::string& path, fat::DirRef& dir);
  // Moves the entries `names` (8.3 names) of directory `from` into `into`;
  // false when one was refused or failed (told).
  bool MoveEntries(const std::vector<std::string>& names, fat::DirRef from, fat::DirRef into);

 private:
  fat::Volume& Vol;
  ExplorerUser& User;
  std::string CopyFolder;  // the folder chosen last for several entries
  std::vector<std::string> CutNames;
  fat::DirRef CutDir;
  Result DeleteDirectoryTree(const fat::Entry& entry);
};

}  // namespace murbeck
