// The explorer window's file logic without a window: selections copied out,
// deleted after the questions (answered by a script), dropped and moved, on
// images made by mkfs.fat and judged by mtools and fsck.fat.
#include <fcntl.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "explorer/commands/ExplorerController.h"
#include "tests/support/TestImage.h"

using namespace testimg;
using murbeck::Aftermath;
using murbeck::ExplorerController;
using murbeck::fat::Entry;
using murbeck::fat::Status;

namespace {

// The user: answers and host places given in advance, questions and
// messages kept.
class ScriptedUser : public murbeck::ExplorerUser {
 public:
  // Answers are consumed front first, one per question, so a test queues them in the order the
  // controller will ask.
  std::deque<bool> Answers;
  std::deque<std::string> Places;
  std::vector<std::string> Asked, Told;
  bool Ask(murbeck::Question, const std::string& question) override {
    Asked.push_back(question);
    // Running out of queued answers counts as "no", so a question a test did not foresee leaves
    // the image alone.
    if (Answers.empty()) return false;
    const bool yes = Answers.front();
    Answers.pop_front();
    return yes;
  }
  void Tell(const std::string& message) override { Told.push_back(message); }
  // Both pickers draw from the same Places queue, in call order.
  std::string ChooseFolder() override { return Next(); }
  std::string ChooseSaveTarget(const std::string&) override { return Next(); }

 private:
  std::string Next() {
    // An empty string is what a cancelled picker returns; SelectionsAreCopiedOutWhereTheUserSays
    // relies on it when its second CopyOut finds the queue empty.
    if (Places.empty()) return {};
    std::string place = Places.front();
    Places.pop_front();
    return place;
  }
};

std::string Mtools(const std::string& tool, const std::string& image, const std::string& args) {
  // MTOOLS_SKIP_CHECK=1 makes mtools skip its sanity checks of the image. Only the output is
  // returned and the exit status is dropped, so callers compare text.
  return Shell("MTOOLS_SKIP_CHECK=1 " + tool + " -i " + Quote(image) + " " + args).Output;
}

class Controller : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::string image = dir / "fat.img";
  murbeck::fat::Volume volume;
  ScriptedUser user;
  // Members are built in declaration order, so volume and user exist before the controller takes
  // references to them.
  ExplorerController files{volume, user};

  void SetUp() override {
    MakeFat(image, "-F 12", 1440);
    for (const char* name : {"a", "b"}) WriteFile(dir / name, std::string("data of ") + name);
    Mtools("mcopy", image, Quote(dir / "a") + " ::A.TXT");
    Mtools("mcopy", image, Quote(dir / "b") + " '::Long name b.txt'");
    Mtools("mmd", image, "::DOCS ::DOCS/SUB ::EMPTY");
    Mtools("mcopy", image, Quote(dir / "a") + " ::DOCS/IN.TXT");
    Mtools("mcopy", image, Quote(dir / "b") + " ::DOCS/SUB/DEEP.TXT");
    const int fd = open(image.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // The descriptor goes to the volume with OwnsFile set, and the fixture never closes it itself.
    ASSERT_EQ(volume.Mount(fd, {.OwnsFile = true}), Status::Ok);
  }
  // The selected rows, by their long or 8.3 names.
  std::vector<Entry> Rows(const std::vector<std::string>& names) {
    std::vector<Entry> rows;
    for (const std::string& name : names) {
      rows.emplace_back();
      // EXPECT rather than ASSERT: a name that fails to resolve leaves a default Entry in its
      // slot, and the test goes on.
      EXPECT_EQ(volume.Resolve(name, rows.back()), Status::Ok) << name;
    }
    return rows;
  }
  std::string Listed() { return Mtools("mdir", image, "-b ::"); }
  bool FsckClean() { return Shell("fsck.fat -n " + Quote(image)).Status == 0; }
};

TEST_F(Controller, SelectionsAreCopiedOutWhereTheUserSays) {
  ScratchDir out;
  // One file: where the user saves it; cancelled, nothing.
  user.Places = {out / "one.txt"};
  files.CopyOut(Rows({"A.TXT"}));
  EXPECT_EQ(ReadFile(out / "one.txt"), "data of a");
  files.CopyOut(Rows({"A.TXT"}));
  // Only one.txt is there: the second CopyOut found no place queued and wrote nothing.
  EXPECT_EQ(Shell("ls " + Quote(out.Path)).Output, "one.txt\n");
  // Several rows, "." and ".." passed over, or a directory: into one folder asked once.
  user.Places = {out.Path};
  volume.ChangeDir("DOCS");
  files.CopyOut(Rows({".", "..", "IN.TXT", "SUB"}));
  volume.ChangeDir("/");
  EXPECT_EQ(ReadFile(out / "IN.TXT"), "data of a");
  EXPECT_EQ(ReadFile(out / "SUB/DEEP.TXT"), "data of b");
  // The single queued folder was used up, so several rows asked for a folder exactly once.
  EXPECT_TRUE(user.Places.empty());
  EXPECT_TRUE(user.Told.empty());
}

TEST_F(Controller, DeletingADirectoryAsksWhatItHolds) {
  struct Case {
    bool yes;
    bool gone;
  };
  // The "no" pass runs first and must leave DOCS in place for the "yes" pass to delete.
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(c.yes);
    user.Asked.clear();
    user.Answers = {c.yes};
    const Aftermath after = files.Delete(Rows({"DOCS"}), 3);
    // The counts cover the whole subtree: IN.TXT and SUB/DEEP.TXT are the 2 files, and SUB is the
    // 1 directory.
    EXPECT_EQ(user.Asked, (std::vector<std::string>{"DOCS - Delete this Directory with the 2 Files and 1 Directory it holds?"}));
    Entry e;
    EXPECT_EQ(volume.Resolve("DOCS", e), c.gone ? Status::NotFound : Status::Ok);
    EXPECT_EQ(after.Relist, c.gone);
    if (c.gone) {
      // Entry::Name spells a name with no extension with a trailing dot, as the Names test shows
      // for "NOTES.".
      EXPECT_EQ(after.Name, "DOCS.");
    }
  }
  EXPECT_EQ(Mtools("mtype", image, "::A.TXT"), "data of a");
  EXPECT_TRUE(FsckClean());
}

TEST_F(Controller, SeveralRowsAreDeletedAfterOneQuestion) {
  // No: nothing goes.
  user.Answers = {false};
  EXPECT_FALSE(files.Delete(Rows({"A.TXT", "Long name b.txt", "EMPTY"}), 1).Relist);
  EXPECT_EQ(user.Asked, (std::vector<std::string>{"Delete all these Files?"}));
  const std::string before = Listed();
  EXPECT_NE(before.find("A.TXT"), std::string::npos);
  // Yes: the files and the empty directory go, without asking each.
  user.Asked.clear();
  user.Answers = {true};
  const Aftermath after = files.Delete(Rows({"A.TXT", "Long name b.txt", "EMPTY"}), 1);
  EXPECT_EQ(user.Asked.size(), 1u);
  EXPECT_TRUE(after.Relist);
  // Only DOCS is left in the root: the two files and EMPTY went, while DOCS was never selected.
  EXPECT_EQ(Listed(), "::/DOCS/\n");
  EXPECT_TRUE(user.Told.empty());
  EXPECT_TRUE(FsckClean());
}

TEST_F(Controller, RowsDropOnADirectoryRowOnly) {
  const std::vector<Entry> targets = Rows({"DOCS", "A.TXT", "EMPTY"});
  struct Case {
    const Entry& target;
    std::vector<std::string> names;
    bool can;
  };
  const Case cases[] = {
      {targets[0], {"A.TXT"}, true},
      {targets[0], {"A.TXT", "DOCS."}, false},  // dropped on itself
      {targets[1], {"EMPTY."}, false},          // on a file
      {targets[2], {}, false},
  };
  // The target's name is streamed so that a failing case can be told apart.
  for (const Case& c : cases) EXPECT_EQ(ExplorerController::CanDrop(c.target, c.names), c.can) << c.target.Name();

  // Rows are named here by their 8.3 forms; LONGNA~1.TXT is the alias of "Long name b.txt".
  const Aftermath after = files.Drop(targets[0], {"A.TXT", "LONGNA~1.TXT"}, 0);
  EXPECT_TRUE(after.Relist);
  EXPECT_EQ(Mtools("mtype", image, "::DOCS/A.TXT"), "data of a");
  EXPECT_EQ(Mtools("mtype", image, "'::DOCS/Long name b.txt'"), "data of b");
  EXPECT_EQ(Listed(), "::/DOCS/\n::/EMPTY/\n");
  EXPECT_TRUE(FsckClean());
}

TEST_F(Controller, HostFilesAndFoldersDropIntoTheDirectoryShown) {
  ScratchDir host;
  Shell("mkdir -p " + Quote(host / "Tree/Inner") + " && printf deep > " + Quote(host / "Tree/Inner/Deep file.txt"));
  WriteFile(host / "loose.txt", "loose");
  ASSERT_EQ(volume.ChangeDir("EMPTY"), Status::Ok);
  const Aftermath after = files.DropHostPaths({host / "Tree", host / "loose.txt"}, false, 0);
  EXPECT_TRUE(after.Select);
  EXPECT_EQ(after.Name, "TREE.");
  EXPECT_EQ(Mtools("mtype", image, "'::EMPTY/Tree/Inner/Deep file.txt'"), "deep");
  EXPECT_EQ(Mtools("mtype", image, "::EMPTY/LOOSE.TXT"), "loose");
  EXPECT_TRUE(FsckClean());
}

TEST_F(Controller, CutEntriesPasteIntoAnotherDirectory) {
  EXPECT_EQ(files.Cut(Rows({"A.TXT"})), 1u);
  // A.TXT already sits in the directory shown, so Paste moves nothing and asks for no new listing.
  EXPECT_FALSE(files.Paste(0).Relist);  // the same directory: nothing moves
  EXPECT_EQ(files.Cut(Rows({"A.TXT"})), 1u);
  ASSERT_EQ(volume.ChangeDir("EMPTY"), Status::Ok);
  EXPECT_TRUE(files.Paste(0).Relist);
  // A paste that moved something clears the cut set.
  EXPECT_FALSE(files.HasCut());
  EXPECT_EQ(Mtools("mtype", image, "::EMPTY/A.TXT"), "data of a");
  // MoveTo reports an unknown target to the user through Tell and leaves the listing unchanged.
  EXPECT_FALSE(files.MoveTo(Rows({"A.TXT"}), "/NOWHERE", 0).Relist);
  EXPECT_EQ(user.Told, (std::vector<std::string>{"/NOWHERE - Directory not found on Image"}));
}

}  // namespace
