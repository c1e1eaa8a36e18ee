// The explorer window's file commands on the entries picked.
#include "explorer/commands/ExplorerController.h"

namespace murbeck {

namespace {

// "3 Files", "1 Directory".
std::string Counted(uint32_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The user's answers, and whether a message was told since `Told` was last cleared.
class Telling : public Prompter {
 public:
  explicit Telling(ExplorerUser& user) : User(user) {}
  bool Told = false;
  bool Ask(Question kind, const std::string& question) override { return User.Ask(kind, question); }
  void Tell(const std::string& message) override {
    Told = true;
    User.Tell(message);
  }

 private:
  ExplorerUser& User;
};

Aftermath Relisted(std::string name, int row) { return {true, true, std::move(name), row}; }

}  // namespace

Aftermath ExplorerController::CopyOut(const std::vector<fat::Entry>& rows) {
  if (rows.empty()) return {};
  const bool several = rows.size() > 1;
  if (!several && rows[0].IsDot()) return {};
  // Several rows, or a directory with its tree: into a folder chosen once.
  if (several || rows[0].IsDirectory()) {
    const std::string chosen = User.ChooseFolder();
    if (chosen.empty()) return {};
    CopyFolder = chosen;
  }
  Telling prompter(User);
  for (const fat::Entry& entry : rows) {
    if (entry.IsDot()) continue;
    prompter.Told = false;
    Result r;
    if (entry.IsDirectory()) {
      // Copied as dragging it out copies it: the folder with its whole tree.
      r = CopyDirectoryOut(Vol, prompter, entry, CopyFolder + "/" + HostNameOf(entry));
      if (r == Result::Stop) r = Result::Failed;  // the other rows are still copied
    } else {
      r = CopyFileOut(Vol, prompter, entry, [&](const std::string& name) {
        return several ? CopyFolder + "/" + name : User.ChooseSaveTarget(name);
      });
    }
    // A file gone from the image: list what is there. A cancelled choice
    // just ends the command.
    if (r == Result::Stop) return {prompter.Told, false, {}, 0};
  }
  return {};
}

Result ExplorerController::DeleteDirectoryTree(const fat::Entry& entry) {
  const TreeCount count = CountTree(Vol, entry);
  std::string holds = Counted(count.Files, "File", "Files");
  if (count.Directories != 0) holds += " and " + Counted(count.Directories, "Directory", "Directories");
  if (!User.Ask(Question::Delete, NameAsShown(entry) + " - Delete this Directory with the " + holds + " it holds?"))
    return Result::Skipped;
  Telling prompter(User);
  return DeleteTree(Vol, prompter, entry);
}

Aftermath ExplorerController::Delete(const std::vector<fat::Entry>& rows, int firstRow) {
  if (rows.empty()) return {};
  const bool several = rows.size() > 1;
  if (several && !User.Ask(Question::Delete, "Delete all these Files?")) return {};
  // The current row afterwards: the first entry asked for where it is still
  // listed, else the one now nearest to its place.
  const std::string first = rows[0].Name();
  Telling prompter(User);
  for (const fat::Entry& entry : rows) {
    prompter.Told = false;
    // A directory that holds something goes with its tree, after a question
    // that says how much it holds (asked also among several rows).
    if (entry.IsDirectory() && !entry.IsDot() && !Vol.DirIsEmpty(entry.Name())) {
      if (DeleteDirectoryTree(entry) == Result::Skipped && !several) return {};
      continue;
    }
    if (DeleteFile(Vol, prompter, entry, !several, true) == Result::Stop) {
      // Not found on the image: list what is there. Answered No: stop there.
      if (prompter.Told) return Relisted(first, firstRow);
      return {};
    }
  }
  return Relisted(first, firstRow);
}

Aftermath ExplorerController::AddHostFiles(const std::vector<std::string>& paths, bool shortNamesOnly, int oldRow) {
  Telling prompter(User);
  for (const std::string& path : paths)
    if (AddHostFile(Vol, prompter, path, nullptr, shortNamesOnly) == Result::Stop) break;
  if (paths.empty()) return {true, false, {}, 0};
  const size_t slash = paths.front().rfind('/');
  return Relisted(ListedNameOf(Vol, slash == std::string::npos ? paths.front() : paths.front().substr(slash + 1)),
                  oldRow);
}

Aftermath ExplorerController::DropHostPaths(const std::vector<std::string>& paths, bool shortNamesOnly, int oldRow) {
  Telling prompter(User);
  AliasCache aliases;
  for (const std::string& path : paths)
    if (AddHostPath(Vol, prompter, path, true, &aliases, {}, shortNamesOnly) == Result::Stop) break;
  if (paths.empty()) return {true, false, {}, 0};
  const size_t slash = paths.front().rfind('/');
  return Relisted(ListedNameOf(Vol, slash == std::string::npos ? paths.front() : paths.front().substr(slash + 1)),
                  oldRow);
}

Aftermath ExplorerController::MakeDirectory(const std::string& name, int oldRow) {
  Telling prompter(User);
  // A name that is no 8.3 name is the directory's long name, with an alias.
  switch (murbeck::MakeDirectory(Vol, prompter, name)) {
    case Result::Skipped:
      if (Vol.Fd() >= 0) prompter.Tell(name + " - File exists");
      break;
    case Result::Failed:
      if (!prompter.Told && Vol.Fd() >= 0) prompter.Tell("Error creating a Directory on Image");
      break;
    default:
      break;
  }
  if (Vol.Fd() < 0) return {true, false, {}, 0};
  return Relisted(ListedNameOf(Vol, name), oldRow);
}

Aftermath ExplorerController::Rename(const fat::Entry& entry, const std::string& name, int row) {
  Telling prompter(User);
  const bool renamed = MoveEntry(Vol, prompter, entry.Name(), Vol.CurrentDir(), name) == Result::Done;
  // The entry keeps the current row in its sorted place, under either name.
  return Relisted(renamed ? ListedNameOf(Vol, name) : entry.Name(), row);
}

bool ExplorerController::ResolveDirectory(const std::string& path, fat::DirRef& dir) {
  const fat::KeepDir kept(Vol);
  if (!path.empty() && path[0] == '/') Vol.SetCurrentDir(Vol.RootDir());
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    const std::string name = ImageNameOf(Vol, part);
    if (Vol.ChangeDir(name) != fat::Status::Ok) return false;
  }
  dir = Vol.CurrentDir();
  return true;
}

bool ExplorerController::MoveEntries(const std::vector<std::string>& names, fat::DirRef from, fat::DirRef into) {
  if (from == into) return true;  // already there
  Telling prompter(User);
  const fat::KeepDir kept(Vol);
  Vol.SetCurrentDir(from);
  bool all = true;
  for (const std::string& name : names)
    if (MoveEntry(Vol, prompter, name, into, "") != Result::Done) all = false;
  return all;
}

Aftermath ExplorerController::MoveTo(const std::vector<fat::Entry>& entries, const std::string& path, int oldRow) {
  if (entries.empty()) return {};
  fat::DirRef into;
  if (!ResolveDirectory(path, into)) {
    User.Tell(path + " - Directory not found on Image");
    return {};
  }
  std::vector<std::string> names;
  for (const fat::Entry& entry : entries) names.push_back(entry.Name());
  MoveEntries(names, Vol.CurrentDir(), into);
  return Relisted(names.front(), oldRow);
}

bool ExplorerController::CanDrop(const fat::Entry& target, const std::vector<std::string>& names) {
  if (!target.IsDirectory() || target.Name() == "." || names.empty()) return false;
  for (const std::string& name : names)
    if (name == target.Name()) return false;  // a row dropped on itself
  return true;
}

Aftermath ExplorerController::Drop(const fat::Entry& target, const std::vector<std::string>& names, int oldRow) {
  if (!CanDrop(target, names)) return {};
  fat::DirRef into;
  if (!ResolveDirectory(target.Name(), into)) return {};
  MoveEntries(names, Vol.CurrentDir(), into);
  return Relisted(names.front(), oldRow);
}

size_t ExplorerController::Cut(const std::vector<fat::Entry>& entries) {
  CutNames.clear();
  for (const fat::Entry& entry : entries) CutNames.push_back(entry.Name());
  CutDir = Vol.CurrentDir();
  return CutNames.size();
}

Aftermath ExplorerController::Paste(int oldRow) {
  if (CutNames.empty() || CutDir == Vol.CurrentDir()) return {};  // cut and pasted in one directory: nothing moves
  const std::vector<std::string> names = std::move(CutNames);
  CutNames.clear();
  MoveEntries(names, CutDir, Vol.CurrentDir());
  return Relisted(names.front(), oldRow);
}

uint32_t ExplorerController::ClustersOf(const fat::Entry& entry) {
  // As the FAT holds it now; a chain that comes back on itself is cut at the
  // volume's cluster count.
  Vol.Refresh();
  return Vol.ChainLength(entry.FirstCluster);
}

Aftermath ExplorerController::SetAttributes(const fat::Entry& entry, uint8_t attributes) {
  const fat::Status status = Vol.SetAttributes(entry.Name(), attributes);
  if (status != fat::Status::Ok) User.Tell(StatusMessage(EntryOperation::Any, status, entry.ShownShortName(), {}));
  return {true, false, {}, 0};
}

}  // namespace murbeck
