// The explorer window under Qt's offscreen platform, on floppy images made by
// mkfs.fat and filled with mtools. Every dialog and message box is answered
// by the test through the window's dialog hooks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QCheckBox>
#include <QComboBox>
#include <QDropEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QUrl>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSortFilterProxyModel>
#include <QSplitter>
#include <QTableWidget>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <QWindow>
#include <QToolButton>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "explorer/fat/FatEngine.h"
#include "explorer/window/MainForm.h"
#include "tests/support/TestImage.h"
#include "explorer/window/Mkdir.h"
#include "explorer/window/Move.h"
#include "explorer/window/NewImage.h"
#include "explorer/window/Partitions.h"
#include "explorer/window/Properties.h"
#include "explorer/window/Rename.h"

namespace murbeck {
namespace {

// Builds the one QApplication that every test shares, on the first call. argc and argv are static
// because QApplication keeps a reference to argc, and both must outlive it. The application is
// never deleted, so it lasts for the whole run. setenv with overwrite 0 picks the offscreen
// platform unless QT_QPA_PLATFORM is already set.
QApplication& App() {
  static int argc = 1;
  static char name[] = "murbeck-window-test";
  static char* argv[] = {name, nullptr};
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// Runs a shell command through popen and returns everything it wrote to stdout; callers add 2>&1
// where they want stderr too. When `status` is given, it receives the exit code, or -1 when popen
// fails or the command did not exit normally.
std::string Run(const std::string& command, int* status = nullptr) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int st = pclose(p);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  } else if (status) {
    *status = -1;
  }
  return out;
}

// Returns n bytes cycling through 23 characters from `first`. With 'a', byte 0 is 'a', byte 22 is
// 'w' and byte 23 is 'a' again. Since 512 = 22 * 23 + 6, the same offset in two different clusters
// holds different bytes, so a cluster read from the wrong place shows in a comparison.
std::string Bytes(size_t n, char first = 'a') {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i % 23);
  return s;
}

// A floppy image in a folder of its own, with a host folder beside it.
class TestImage {
 public:
  // mkdtemp makes the folder with mode 0700; chmod 0755 lets the unprivileged user of
  // WithoutWriteAccess reach the image inside it. The paths go into commands unquoted, which works
  // because this folder name has no blanks. A failed mkfs.fat is recorded as a failure, but the
  // object is still built.
  explicit TestImage(const std::string& mkfsOptions = "", int kilobytes = 1440) {
    char tmpl[] = "/tmp/murbeck-window-XXXXXX";
    Dir = mkdtemp(tmpl);
    chmod(Dir.c_str(), 0755);
    Path = Dir + "/test.img";
    Host = Dir + "/host";
    mkdir(Host.c_str(), 0755);
    int st = 0;
    Run("mkfs.fat -C -i 1234abcd " + mkfsOptions + " " + Path + " " + std::to_string(kilobytes) + " 2>&1", &st);
    EXPECT_EQ(st, 0) << "mkfs.fat failed";
  }
  // Removes the folder with the image and every host file in it.
  ~TestImage() { Run("rm -rf " + Dir); }

  // Puts a file of the given content on the image (path like "DOCS/A.TXT").
  void Put(const std::string& imagePath, const std::string& data) {
    // The data is staged in put.tmp. mcopy -o overwrites an existing file without asking, and the
    // single quotes keep long names with blanks in one argument.
    const std::string src = Dir + "/put.tmp";
    testimg::WriteFile(src, data);
    Expect("mcopy -o -i " + Path + " " + src + " '::" + imagePath + "'");
  }
  // Both go through Expect, so an mtools failure fails the test.
  void Mkdir(const std::string& imagePath) { Expect("mmd -i " + Path + " '::" + imagePath + "'"); }
  void Remove(const std::string& imagePath) { Expect("mdel -i " + Path + " '::" + imagePath + "'"); }
  // True when mdir can list the path, judged by its exit status alone.
  bool Has(const std::string& imagePath) const {
    int st = 0;
    Run("mdir -b -i " + Path + " '::" + imagePath + "' >/dev/null 2>&1", &st);
    return st == 0;
  }
  // What mtype prints. It is empty for a missing file, since stderr is dropped.
  std::string Content(const std::string& imagePath) const {
    return Run("mtype -i " + Path + " '::" + imagePath + "' 2>/dev/null");
  }
  // Names of a directory of the image, as mtools sees them.
  std::string Names(const std::string& dir = "") const { return Run("mdir -b -i " + Path + " ::" + dir + " 2>&1"); }
  // Runs fsck.fat -n, which only reports. A non-zero status records fsck's output as a failure and
  // returns false, so callers can also EXPECT on the result.
  bool Clean() const {
    int st = 0;
    const std::string out = Run("fsck.fat -n " + Path + " 2>&1", &st);
    if (st != 0) ADD_FAILURE() << out;
    return st == 0;
  }
  // Writes a file into the host folder and returns its path, ready to be handed back by a scripted
  // file dialog.
  std::string HostFile(const std::string& name, const std::string& data) const {
    const std::string p = Host + "/" + name;
    testimg::WriteFile(p, data);
    return p;
  }

  // Path is the image inside Dir, and Host is the folder beside it for files on the host side.
  std::string Dir, Path, Host;

 private:
  // Runs the command with stderr joined to stdout, and fails the test with that output when the
  // status is not zero.
  static void Expect(const std::string& command) {
    int st = 0;
    const std::string out = Run(command + " 2>&1", &st);
    EXPECT_EQ(st, 0) << command << ": " << out;
  }
};

// The window with its dialogs answered from scripts, and what they showed.
class ScriptedForm : public ExplorerWindow {
 public:
  // What a file dialog showed when it was asked: its title, filters, modes and preset selection.
  struct FileDialogSeen {
    QString Title;
    QStringList Filters;
    QFileDialog::FileMode Mode;
    QFileDialog::AcceptMode Accept;
    QStringList Preset;  // the selection the dialog opened with
  };
  std::deque<QStringList> FileAnswers;  // one per file dialog, empty = cancel
  std::vector<FileDialogSeen> FileDialogs;
  std::deque<bool> Answers;             // one per Yes/No question
  std::vector<std::string> Shown;       // every message box text, questions too
  QString MkdirTyping;                  // keys typed into the Mkdir dialog, then Enter
  unsigned NewImageSize = 0;            // the size chosen in the New Image dialog; 0 cancels
  std::vector<unsigned> NewImageOffered;  // the sizes it offered, the one chosen at first last
  QString RenameTyping;                 // typed over the name in the Rename dialog, then Enter; empty: Cancel
  QString RenameShown;                  // the name the Rename dialog opened with
  QString MoveTyping;                   // typed over the path in the Move dialog, then Enter; empty: Cancel
  QString MoveShown;                    // the path the Move dialog opened with
  // Works the Properties dialog (the boxes it checks); false: Cancel.
  std::function<bool(PropertiesDialog&)> PropertiesScript;
  // Works the partition dialog (selects a row); false: Cancel.
  std::function<bool(PartitionDialog&)> PartitionScript;
  bool RealDialogs = false;             // run the dialogs themselves

  // Stands in for running a file dialog: it records the dialog, then returns the next scripted
  // answer. With no answer queued it records a failure and returns an empty list, taken as Cancel,
  // so the test goes on instead of waiting for input.
  QStringList ExecFileDialog(QFileDialog& dialog) override {
    FileDialogs.push_back({dialog.windowTitle(), dialog.nameFilters(), dialog.fileMode(), dialog.acceptMode(),
                           dialog.selectedFiles()});
    if (FileAnswers.empty()) {
      ADD_FAILURE() << "unexpected file dialog " << dialog.windowTitle().toStdString();
      return {};
    }
    QStringList answer = FileAnswers.front();
    FileAnswers.pop_front();
    return answer;
  }

  // Stands in for every modal dialog. With RealDialogs set, message texts are recorded and the
  // dialog really runs. Otherwise a message box must be captioned Murbeck with no icon and carry
  // Ok alone or Yes and No. A question takes the next Answer, or No when none is left. Every other
  // dialog is worked through its widgets, so its own accept and reject handling decides the
  // result.
  int ExecDialog(QDialog& dialog) override {
    auto* box = qobject_cast<QMessageBox*>(&dialog);
    if (RealDialogs) {
      if (box) Shown.push_back(box->text().toStdString());
      return ExplorerWindow::ExecDialog(dialog);
    }
    if (box) {
      EXPECT_EQ(box->windowTitle(), "Murbeck");
      EXPECT_EQ(box->icon(), QMessageBox::NoIcon);
      Shown.push_back(box->text().toStdString());
      if (box->standardButtons() == QMessageBox::Ok) return QMessageBox::Ok;
      EXPECT_EQ(box->standardButtons(), QMessageBox::Yes | QMessageBox::No);
      if (Answers.empty()) {
        ADD_FAILURE() << "unexpected question " << box->text().toStdString();
        return QMessageBox::No;
      }
      const bool yes = Answers.front();
      Answers.pop_front();
      return yes ? QMessageBox::Yes : QMessageBox::No;
    }
    if (auto* mkdir = qobject_cast<MkdirDialog*>(&dialog)) {
      // The window must be holding the running Mkdir dialog in FormMkdir.
      EXPECT_EQ(FormMkdir, mkdir);
      QTest::keyClicks(mkdir->EditDir, MkdirTyping);
      // Return goes through the dialog's own handling; result() then tells whether it closed
      // accepted.
      QTest::keyClick(mkdir->EditDir, Qt::Key_Return);
      return mkdir->result();
    }
    if (auto* sizes = qobject_cast<NewImageOptionsDialog*>(&dialog)) {
      // Records every size offered, then the one preselected, so the list ends with the size the
      // dialog starts on.
      for (int i = 0; i < sizes->SizeBox->count(); ++i) NewImageOffered.push_back(sizes->SizeBox->itemData(i).toUInt());
      NewImageOffered.push_back(sizes->Kilobytes());
      // A NewImageSize of 0 rejects without touching the box.
      if (NewImageSize == 0) return QDialog::Rejected;
      EXPECT_TRUE(sizes->SelectKilobytes(NewImageSize));
      return QDialog::Accepted;
    }
    if (auto* rename = qobject_cast<RenameDialog*>(&dialog)) {
      EXPECT_EQ(FormRename, rename);
      // Read before typing, so RenameShown is the name the dialog opened with.
      RenameShown = rename->EditName->text();
      if (RenameTyping.isEmpty()) {
        rename->Cancel->click();
        return rename->result();
      }
      // Selecting all first makes the typed text replace the whole name.
      rename->EditName->selectAll();
      QTest::keyClicks(rename->EditName, RenameTyping);
      QTest::keyClick(rename->EditName, Qt::Key_Return);
      return rename->result();
    }
    if (auto* move = qobject_cast<MoveDialog*>(&dialog)) {
      EXPECT_EQ(FormMove, move);
      MoveShown = move->EditPath->text();
      if (MoveTyping.isEmpty()) {
        move->Cancel->click();
        return move->result();
      }
      // As in Rename: the typed path replaces the whole field.
      move->EditPath->selectAll();
      QTest::keyClicks(move->EditPath, MoveTyping);
      QTest::keyClick(move->EditPath, Qt::Key_Return);
      return move->result();
    }
    if (auto* properties = qobject_cast<PropertiesDialog*>(&dialog)) {
      EXPECT_EQ(FormProperties, properties);
      if (!PropertiesScript) {
        ADD_FAILURE() << "unexpected properties dialog";
        return QDialog::Rejected;
      }
      // The script has set the boxes; its return value chooses OK or Cancel.
      if (!PropertiesScript(*properties)) {
        properties->Cancel->click();
        return properties->result();
      }
      properties->OK->click();
      return properties->result();
    }
    // The window keeps no pointer for this dialog, so there is none to compare.
    if (auto* partitions = qobject_cast<PartitionDialog*>(&dialog)) {
      if (!PartitionScript) {
        ADD_FAILURE() << "unexpected partition dialog";
        return QDialog::Rejected;
      }
      if (!PartitionScript(*partitions)) {
        partitions->Cancel->click();
        return partitions->result();
      }
      partitions->OK->click();
      return partitions->result();
    }
    // Any other dialog fails the test and is rejected.
    ADD_FAILURE() << "unexpected dialog";
    return QDialog::Rejected;
  }

  // The listing's text lines, one per entry.
  std::vector<std::string> Lines() const { return DirListing.DirLines; }
  // The pane's text as one string per text block.
  std::vector<std::string> PaneLines() const {
    std::vector<std::string> out;
    for (QTextBlock b = Memo->document()->begin(); b.isValid(); b = b.next()) out.push_back(b.text().toStdString());
    return out;
  }
  // The row of the line of a name ("DOCS" stands for the line's "DOCS.").
  int RowOf(const std::string& name) const {
    // Grid rows count from 1 because row 0 is the header, so entry i sits on row i + 1. A name
    // that is not listed records a failure and answers row 1, so the test can go on.
    for (size_t i = 0; i < DirListing.Entries.size(); ++i) {
      const std::string lineName = DirListing.Entries[i].Name();
      if (lineName == name || lineName == name + ".") return static_cast<int>(i) + 1;
    }
    ADD_FAILURE() << name << " not listed";
    return 1;
  }
  void Select(const std::string& first, const std::string& last = "") {
    // Selects every row from `first` to `last`, both included, or `first` alone.
    DirGrid->SetSelection(RowOf(first), RowOf(last.empty() ? first : last));
  }
  // Sends the key to the grid, where its own shortcuts live.
  void Key(Qt::Key key) { QTest::keyClick(DirGrid, key); }
};

class Window : public ::testing::Test {
 protected:
  // One application serves all tests. MTOOLS_SKIP_CHECK covers every mtools command run after
  // this, and each test gets a fresh window, shown.
  void SetUp() override {
    App();
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    Form = std::make_unique<ScriptedForm>();
    Form->show();
  }
  void TearDown() override {
    // A scripted answer left unused means a dialog or question the test counted on never came.
    EXPECT_TRUE(Form->FileAnswers.empty()) << "file dialogs not asked";
    EXPECT_TRUE(Form->Answers.empty()) << "questions not asked";
    Form.reset();
  }
  void Open(const TestImage& image) {
    // Opens without a dialog and requires that the image now has a descriptor.
    ASSERT_TRUE(Form->OpenImage(QString::fromStdString(image.Path)));
    ASSERT_GE(Form->Vol.Fd(), 0);
  }
  std::unique_ptr<ScriptedForm> Form;
};

// The padded 8.3 name of README.TXT and the blank before its size. A file line adds the size
// right-aligned in ten places, giving "README  .TXT       1000".
const char* const kReadme = "README  .TXT ";
// A directory line: "DOCS    ." and nine blanks before <DIR>, made of the empty extension's three
// places, the separating blank and five places of padding in the size field.
const char* const kDocsLine = "DOCS    .         <DIR>";
const char* const kParentLine = "..      .         <DIR>";

// ---------------------------------------------------------------------------
// The window and opening an image.

TEST_F(Window, StartsWithConnectImageOnly) {
  ScriptedForm& f = *Form;
  EXPECT_EQ(f.windowTitle(), "Murbeck " VARLO_VERSION);
  EXPECT_FALSE(f.windowIcon().pixmap(32, 32).isNull()) << "the application icon";
  // The window offers no maximise button.
  EXPECT_FALSE(f.windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_EQ(f.OpenImageButton->text(), "Connect Image");
  EXPECT_TRUE(f.OpenImageButton->isVisible());
  const struct {
    QToolButton* Button;
    const char* Hint;
  } buttons[] = {{f.Dir, "Refresh Directory"},
                 {f.NewFolder, "Make a New Directory"},
                 {f.AddFileButton, "Add File(s) to Image"},
                 {f.CopFileButton, "Copy Selected File(s) from Image"},
                 {f.DelButton, "Delete Selected File(s) from Image"}};
  // Before an image is open, each tool button has its hint and an icon but stays hidden.
  for (const auto& b : buttons) {
    EXPECT_EQ(b.Button->toolTip(), b.Hint);
    EXPECT_FALSE(b.Button->isVisible()) << b.Hint;
    EXPECT_FALSE(b.Button->icon().isNull()) << b.Hint;
  }
  EXPECT_FALSE(f.DirGrid->isVisible());
  EXPECT_TRUE(f.Memo->isVisible());
  EXPECT_TRUE(f.Memo->isReadOnly());
  // The three file commands, then Rename and the "8.3 names only" setting.
  ASSERT_EQ(f.PopupMenu->actions().size(), 6);
  EXPECT_EQ(f.AddFile->text(), "Add File(s) to Image");
  EXPECT_EQ(f.CopFile->text(), "Copy Selected File(s) from Image");
  EXPECT_EQ(f.DelFile->text(), "Delete Selected File(s) from Image");
  EXPECT_EQ(f.RenameFile->text(), "Rename");
  EXPECT_TRUE(f.ShortNamesOnly->isCheckable());
  EXPECT_FALSE(f.ShortNamesOnly->isChecked());
  EXPECT_EQ(f.DirListing.NameTitle, "FileName");
  EXPECT_EQ(f.DirListing.SizeTitle, "#");
  // Before any image, the grid holds one empty row under its header.
  EXPECT_EQ(f.DirGrid->RowCount(), 2);
  // Three pictures; the checks below use 0 for a file, 1 for a directory and 2 for "..".
  EXPECT_EQ(f.ImageList.size(), 3u);
  for (QWidget* w : std::initializer_list<QWidget*>{f.DirGrid, f.Memo}) {
    const QFontMetrics metrics(w->font());
    // Equal widths for "iiii" and "WWWW" hold only in a fixed-pitch font.
    EXPECT_EQ(metrics.horizontalAdvance("iiii"), metrics.horizontalAdvance("WWWW")) << "fixed pitch";
  }
  // No image: the commands do nothing and ask nothing.
  f.onAddFileTriggered();
  f.onCopyTriggered();
  f.onDeleteTriggered();
  EXPECT_TRUE(f.Shown.empty());
}

TEST_F(Window, OpeningAnImageDumpsItsBootSectorAndListsTheRoot) {
  TestImage image;
  image.Put("README.TXT", Bytes(1000));
  image.Mkdir("DOCS");
  ScriptedForm& f = *Form;
  // This queued answer is the path the Connect dialog returns.
  f.FileAnswers.push_back({QString::fromStdString(image.Path)});
  f.onOpenImageTriggered();
  ASSERT_EQ(f.FileDialogs.size(), 1u);
  EXPECT_EQ(f.FileDialogs[0].Filters, (QStringList{"*.img;*.ima (*.img *.ima)", "All files (*)"}));
  EXPECT_EQ(f.FileDialogs[0].Mode, QFileDialog::ExistingFile);

  // The volume in words, as `murbeck info` prints it; its boot-sector
  // dump one click away.
  std::vector<std::string> pane = f.PaneLines();
  EXPECT_EQ(pane.front(), "FAT type:     FAT12");
  // 2844 free clusters of 512 bytes make 1456128 bytes. README.TXT's 1000 bytes take two clusters
  // and DOCS one, out of the 2847 that the check elsewhere reports.
  EXPECT_NE(std::find(pane.begin(), pane.end(), "Free space:   1456128 bytes in 2844 clusters"), pane.end());
  // The boot-sector fields are not in the pane until the dump button is clicked.
  EXPECT_EQ(std::find(pane.begin(), pane.end(), "MaxSect         5759"), pane.end());
  EXPECT_TRUE(f.DumpButton->isVisible());
  QTest::mouseClick(f.DumpButton, Qt::LeftButton);
  pane = f.PaneLines();
  EXPECT_NE(std::find(pane.begin(), pane.end(), "Bytes Per Sec: 512"), pane.end());
  EXPECT_NE(std::find(pane.begin(), pane.end(), "File System String: FAT12   "), pane.end());
  EXPECT_NE(std::find(pane.begin(), pane.end(), "MaxSect         5759"), pane.end());

  EXPECT_EQ(f.DirListing.NameTitle, "Files - 2");
  // The 1000 bytes round up to 1024, and DOCS adds nothing to the sum.
  EXPECT_EQ(f.DirListing.SizeTitle, "#     1024");
  EXPECT_EQ(f.Totals->text(), "2 entries, 1,024 bytes");  // the totals in the status bar
  EXPECT_EQ(f.Lines(), (std::vector<std::string>{std::string(kReadme) + "      1000", kDocsLine}));
  // Two entries plus the header row.
  EXPECT_EQ(f.DirGrid->RowCount(), 3);
  EXPECT_EQ(EntryPicture(f.DirListing.Entries[0]), 0);
  EXPECT_EQ(EntryPicture(f.DirListing.Entries[1]), 1);
  for (QWidget* w : std::initializer_list<QWidget*>{f.DirGrid, f.Dir, f.NewFolder, f.AddFileButton,
                                                   f.CopFileButton, f.DelButton})
    EXPECT_TRUE(w->isVisible()) << w->objectName().toStdString();
  // Every column in view with the pane beside the grid, where the screen
  // has room for both; else the window as wide as the screen allows, the
  // pane keeping a third of it.
  QApplication::processEvents();  // the pane narrows beside the grid and wraps anew
  // 40 pixels are left for the window frame. The offscreen screen's width decides which branch
  // holds.
  const int screenRoom = QGuiApplication::primaryScreen()->availableGeometry().width() - 40;
  const int columns = f.DirGrid->horizontalHeader()->length();
  if (screenRoom >= columns + 400) {
    EXPECT_LE(columns, f.DirGrid->viewport()->width());
    EXPECT_GE(f.Memo->width(), 300);
  } else {
    EXPECT_EQ(f.width(), screenRoom);
    EXPECT_GE(f.Memo->width(), f.width() / 3 - 10);
  }
  // The grid grows with the window, keeping its share beside the pane.
  const int share = 1000 * f.DirGrid->width() / (f.DirGrid->width() + f.Memo->width());
  const int gridBefore = f.DirGrid->width();
  f.resize(f.width() + 400, 700);
  QApplication::processEvents();
  EXPECT_GT(f.DirGrid->width(), gridBefore + 200);
  EXPECT_NEAR(1000 * f.DirGrid->width() / (f.DirGrid->width() + f.Memo->width()), share, 10);
  f.resize(530, 521);
  QApplication::processEvents();
  // Narrowing the window rewraps the pane, and its last line must still be in view.
  EXPECT_EQ(f.Memo->verticalScrollBar()->value(), f.Memo->verticalScrollBar()->maximum()) << "last line in view";
  EXPECT_FALSE(f.grab().isNull());  // every cell drawn once
  EXPECT_TRUE(f.Shown.empty());
}

TEST_F(Window, TotalRoundsEachFileUpTo512) {
  TestImage image;
  image.Put("A.BIN", Bytes(512));
  image.Put("B.BIN", Bytes(513));
  image.Put("C.BIN", "");
  Open(image);
  EXPECT_EQ(Form->DirListing.NameTitle, "Files - 3");
  // 512 bytes take one 512-byte block, 513 take two (1024), and the empty file takes none: 512 +
  // 1024 + 0 = 1536.
  EXPECT_EQ(Form->DirListing.SizeTitle, "#     1536");
}

TEST_F(Window, EmptyRootShowsNoFilesAndCommandsDoNothing) {
  TestImage image;
  Open(image);
  ScriptedForm& f = *Form;
  EXPECT_EQ(f.DirListing.NameTitle, "No files");
  EXPECT_EQ(f.DirListing.SizeTitle, "#");
  EXPECT_EQ(f.DirGrid->RowCount(), 2);
  EXPECT_EQ(f.PaneLines().back(), "No file/dir found !");
  // On an empty root, Delete, Return and Copy open no dialog and show no message.
  f.Key(Qt::Key_Delete);
  f.Key(Qt::Key_Return);
  f.onCopyTriggered();
  EXPECT_TRUE(f.Shown.empty());
  EXPECT_TRUE(f.FileDialogs.empty());
}

TEST_F(Window, SubdirectoryListsParentButNotDotAndEnterGoesBack) {
  TestImage image;
  image.Mkdir("DOCS");
  image.Put("DOCS/NOTES.TXT", "notes");
  image.Put("ROOT.TXT", "root");
  Open(image);
  ScriptedForm& f = *Form;
  f.Select("DOCS");
  // RowOf counts grid rows from 1 and the model counts from 0, hence the -1.
  const QRect cell = f.DirGrid->visualRect(f.DirGrid->model()->index(f.RowOf("DOCS") - 1, 0));
  // A double click on a directory row enters it, as Enter does.
  QTest::mouseDClick(f.DirGrid->viewport(), Qt::LeftButton, {}, cell.center());
  ASSERT_EQ(f.Lines().size(), 2u);
  EXPECT_EQ(f.Lines()[0], kParentLine);
  // Picture 2 is the parent-folder one.
  EXPECT_EQ(EntryPicture(f.DirListing.Entries[0]), 2);
  EXPECT_EQ(f.DirListing.Entries[1].Name(), "NOTES.TXT");
  EXPECT_EQ(f.DirListing.NameTitle, "Files - 2");
  EXPECT_EQ(f.GridNameTitle(), "Files - 1");  // the grid's header does not count ".."

  // Two rows selected: a double click does nothing.
  f.DirGrid->SetSelection(1, 2);
  // Activation acts only when exactly one row is selected.
  f.onGridActivated();
  EXPECT_EQ(f.Lines()[0], kParentLine);

  // Enter on "..": back in the root.
  f.DirGrid->SetSelection(1, 1);
  f.Key(Qt::Key_Return);
  EXPECT_EQ(f.DirListing.NameTitle, "Files - 2");
  EXPECT_EQ(f.Lines()[0], kDocsLine);
  EXPECT_TRUE(f.Shown.empty());
  EXPECT_TRUE(f.FileDialogs.empty());
}

TEST_F(Window, RightButtonOpensThePopupMenuOnTheSelectionAsItIs) {
  TestImage image;
  image.Put("A.TXT", "a");
  image.Put("B.TXT", "b");
  image.Put("C.TXT", "c");
  Open(image);
  ScriptedForm& f = *Form;
  f.Select("A.TXT", "B.TXT");
  QWidget* viewport = f.DirGrid->viewport();
  // Model row 2 is C.TXT, which lies outside the A–B selection.
  const QPoint onC = f.DirGrid->visualRect(f.DirGrid->model()->index(2, 0)).center();
  // A right press and release on C.TXT, then the context-menu event. The menu opens, but the
  // selection made before stays as it is.
  QTest::mousePress(viewport, Qt::RightButton, {}, onC);
  QTest::mouseRelease(viewport, Qt::RightButton, {}, onC);
  QContextMenuEvent menu(QContextMenuEvent::Mouse, onC, viewport->mapToGlobal(onC));
  QApplication::sendEvent(viewport, &menu);
  EXPECT_TRUE(f.PopupMenu->isVisible());
  f.PopupMenu->hide();
  EXPECT_EQ(f.DirGrid->Selection().Top, 1);
  EXPECT_EQ(f.DirGrid->Selection().Bottom, 2);
  // The question is answered No, so nothing is deleted; its wording shows it covered more than one
  // file.
  f.Answers = {false};
  f.DelFile->trigger();
  EXPECT_EQ(f.Shown, std::vector<std::string>{"Delete all these Files?"});
}

// The title tells the image and the directory; the keys move as in a file
// manager; the edit controls are off where nothing may be changed.
// A directory with a long name shows it in the title; type-ahead finds an
// entry by its long name as well as by its 8.3 name.
TEST_F(Window, LongNamesInTheTitleAndInTypeAhead) {
  TestImage image;
  image.Mkdir("My Documents");
  image.Put("My Documents/Zeta.txt", "z");
  image.Put("My Documents/ALPHA.TXT", "a");
  Open(image);
  ScriptedForm& f = *Form;
  // The directory is picked by its alias; "MYDOCU~1." ends with a dot because the alias has no
  // extension.
  f.Select("MYDOCU~1.");
  f.Key(Qt::Key_Return);
  EXPECT_EQ(f.windowTitle(), "Murbeck " VARLO_VERSION " - test.img - /My Documents");
  QTest::keyClicks(f.DirGrid, "zet");
  EXPECT_EQ(f.DirListing.Entries[static_cast<size_t>(f.DirGrid->Selection().Top - 1)].LongName, "Zeta.txt");
  // Backspace goes up to the parent, so the title shows the root again.
  f.Key(Qt::Key_Backspace);
  EXPECT_EQ(f.windowTitle(), "Murbeck " VARLO_VERSION " - test.img - /");
}

TEST_F(Window, TitleKeysAndEditControlsFollowTheImage) {
  TestImage image;
  image.Mkdir("DOCS");
  image.Put("DOCS/A long name.txt", "long");
  image.Put("DOCS/BETA.TXT", "b");
  image.Put("DOCS/BRAVO.TXT", "b");
  image.Put("ZULU.TXT", "z");
  Open(image);
  ScriptedForm& f = *Form;
  EXPECT_EQ(f.windowTitle(), "Murbeck " VARLO_VERSION " - test.img - /");
  // After an open the grid has the focus, so keys reach it.
  EXPECT_EQ(f.focusWidget(), f.DirGrid);
  for (QWidget* w : std::initializer_list<QWidget*>{f.NewFolder, f.AddFileButton, f.DelButton, f.CopFileButton})
    EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();
  f.Select("DOCS");
  f.Key(Qt::Key_Return);
  EXPECT_EQ(f.windowTitle(), "Murbeck " VARLO_VERSION " - test.img - /DOCS");
  // "..", the long-named file, BETA.TXT and BRAVO.TXT.
  ASSERT_EQ(f.Lines().size(), 4u);
  EXPECT_EQ(f.DirListing.Entries[1].LongName, "A long name.txt");  // the third column
  f.Key(Qt::Key_End);
  EXPECT_EQ(f.DirGrid->Selection().Top, 4);
  f.Key(Qt::Key_Home);
  EXPECT_EQ(f.DirGrid->Selection().Top, 1);
  QTest::keyClicks(f.DirGrid, "br");  // type-ahead: BRAVO, not BETA
  EXPECT_EQ(f.DirListing.Entries[static_cast<size_t>(f.DirGrid->Selection().Top - 1)].Name(), "BRAVO.TXT");
  // Ctrl+click picks single rows; a command acts on those only.
  f.DirGrid->SetSelection(2, 2);
  QTest::mouseClick(f.DirGrid->viewport(), Qt::LeftButton, Qt::ControlModifier,
                    f.DirGrid->visualRect(f.DirGrid->model()->index(3, 0)).center());
  EXPECT_EQ(f.DirGrid->SelectedRows(), (std::vector<int>{2, 4}));
  f.onRefreshTriggered();  // a refresh keeps single rows single
  EXPECT_EQ(f.DirGrid->SelectedRows(), (std::vector<int>{2, 4}));
  f.Answers = {true};
  // Only rows 2 and 4 go: BETA.TXT stays, while BRAVO.TXT and the long-named file, alias
  // ALONGN~1.TXT, are deleted.
  f.onDeleteTriggered();
  EXPECT_EQ(f.Shown, std::vector<std::string>{"Delete all these Files?"});
  EXPECT_TRUE(image.Has("DOCS/BETA.TXT"));
  EXPECT_FALSE(image.Has("DOCS/BRAVO.TXT"));
  EXPECT_FALSE(image.Has("DOCS/ALONGN~1.TXT"));
  f.Shown.clear();
  // From DOCS, Backspace returns to the root; a second Backspace at the root changes nothing.
  f.Key(Qt::Key_Backspace);
  EXPECT_EQ(f.windowTitle(), "Murbeck " VARLO_VERSION " - test.img - /");
  EXPECT_EQ(f.Lines()[0], kDocsLine);
  f.Key(Qt::Key_Backspace);  // the root has no parent
  EXPECT_EQ(f.Lines()[0], kDocsLine);
  EXPECT_TRUE(f.Shown.empty());

  // Another image: its own dump only, and read-only in the title with the
  // edit controls off.
  const size_t dumpLines = f.PaneLines().size();
  TestImage other;
  // An exclusive flock held on a second descriptor makes the window open this image read-only. The
  // lock is released right after the open, but the image stays read-only for as long as it is
  // open.
  const int locker = open(other.Path.c_str(), O_RDONLY);
  ASSERT_EQ(flock(locker, LOCK_EX), 0);
  Open(other);
  close(locker);
  EXPECT_EQ(f.windowTitle(), "Murbeck " VARLO_VERSION " - test.img - / (read-only)");
  EXPECT_LT(f.PaneLines().size(), dumpLines + 3);
  EXPECT_NE(f.PaneLines().front().find("opened read-only"), std::string::npos);
  for (QWidget* w : std::initializer_list<QWidget*>{f.NewFolder, f.AddFileButton, f.DelButton})
    EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
  // Copying out does not change the image, so it stays enabled.
  EXPECT_TRUE(f.CopFileButton->isEnabled());

  // A file without a volume is not opened: the image open stays.
  const std::string junk = image.HostFile("junk.img", std::string(4096, 'j'));
  // The failed open leaves the read-only image open, as the title and the disabled Add button
  // show.
  EXPECT_FALSE(f.OpenImage(QString::fromStdString(junk)));
  EXPECT_EQ(f.Shown.back(), junk + " - No FAT volume found in this Image");
  EXPECT_EQ(f.windowTitle(), "Murbeck " VARLO_VERSION " - test.img - / (read-only)");
  EXPECT_FALSE(f.AddFileButton->isEnabled());
}

// A GPT disk as boot images are made (sgdisk, mkfs.fat --offset): an EFI
// system partition of FAT32, a Linux one and a FAT16 data partition. The
// window offers the FAT ones, names the one open in the title, and IMAGE:N
// opens partition N without asking.
TEST_F(Window, DiskImageWithSeveralFatPartitionsOffersThem) {
  testimg::ScratchDir dir;
  const std::string img = dir / "disk.img";
  // mtools' "@@offset" picks a partition by its byte offset. 2048 sectors of 512 bytes give
  // 1048576 for partition 1, and 112640 sectors give 57671680 for partition 4.
  const std::string esp = img + "@@1048576", data = img + "@@57671680";  // mtools at partitions 1 and 4
  // Partition 1 runs from sector 2048 for 34 MiB, 69632 sectors, so it ends at 71679. Partition 3
  // takes the next 20 MiB, 40960 sectors, so partition 4 starts at 112640. The 80 MiB disk has
  // 163840 sectors, leaving partition 4 a little under 25600 KiB before the backup GPT at the end,
  // so 25583 KiB fits. mkfs.fat takes its size in KiB, and 34816 KiB is exactly 34 MiB.
  for (const std::string& command :
       {"truncate -s 80M " + img,
        "sgdisk -n 1:2048:+34M -t 1:ef00 -c 1:'EFI system' -n 3:0:+20M -t 3:8300 -c 3:'Données ☃' "
        "-n 4:0:0 -t 4:0700 " + img,
        "mkfs.fat -F 32 --offset 2048 -n ESP " + img + " 34816",
        "mkfs.fat -F 16 --offset 112640 -n DATA " + img + " 25583",
        "echo boot > " + dir.Path + "/b && mcopy -i " + esp + " " + dir.Path + "/b ::BOOT.TXT",
        "mcopy -i " + data + " " + dir.Path + "/b ::DATA.TXT"}) {
    int st = 0;
    const std::string out = murbeck::Run(command + " 2>&1", &st);
    ASSERT_EQ(st, 0) << command << ": " << out;
  }
  ScriptedForm& f = *Form;
  const QString title = "Murbeck " VARLO_VERSION " - disk.img";
  std::vector<std::string> rows;
  int preselected = 0;
  int dialogs = 0;
  // Records each row of the partition dialog as its cells joined by "|", along with the
  // preselected partition. It also checks that partition 3, which has no FAT, and partition 2,
  // which does not exist, cannot be selected.
  auto offered = [&](PartitionDialog& d) {
    ++dialogs;
    rows.clear();
    for (int r = 0; r < d.Table->rowCount(); ++r) {
      std::string row;
      for (int c = 0; c < d.Table->columnCount(); ++c)
        row += (c ? "|" : "") + d.Table->item(r, c)->text().toStdString();
      rows.push_back(row);
    }
    preselected = d.ChosenPartition();
    EXPECT_FALSE(d.SelectPartition(3));  // no FAT volume in it: not to be chosen
    EXPECT_FALSE(d.SelectPartition(2));  // none of that number
  };

  // Cancel opens nothing.
  f.PartitionScript = [&](PartitionDialog& d) {
    offered(d);
    return false;
  };
  EXPECT_FALSE(f.OpenImage(QString::fromStdString(img)));
  // A negative descriptor: no image is open after the cancel.
  EXPECT_LT(f.Vol.Fd(), 0);
  EXPECT_EQ(dialogs, 1);
  // There is no partition 2 to list. The Linux partition is listed, but its FAT type and label
  // show "-".
  EXPECT_EQ(rows, (std::vector<std::string>{"1|34.0 MiB|EFI System|EFI system|FAT32|ESP",
                                            "3|20.0 MiB|Linux filesystem|Données ☃|-|-",
                                            "4|25.0 MiB|Microsoft basic data|-|FAT16|DATA"}));
  // Partition 1 is preselected.
  EXPECT_EQ(preselected, 1);

  // The data partition chosen: its root listed, a directory made there only.
  f.PartitionScript = [&](PartitionDialog& d) {
    offered(d);
    return d.SelectPartition(4);
  };
  ASSERT_TRUE(f.OpenImage(QString::fromStdString(img)));
  EXPECT_EQ(dialogs, 2);
  EXPECT_EQ(f.windowTitle(), title + ":4 - /");
  ASSERT_EQ(f.Lines().size(), 1u);
  EXPECT_EQ(f.Lines()[0].substr(0, 12), "DATA    .TXT");
  f.MkdirTyping = "NEWDIR";
  f.onNewFolderTriggered();
  // mdir on partition 4 sees NEWDIR and mdir on partition 1 does not, so the change landed in the
  // chosen partition only.
  EXPECT_NE(murbeck::Run("mdir -b -i " + data + " :: 2>&1").find("NEWDIR"), std::string::npos);
  EXPECT_EQ(murbeck::Run("mdir -b -i " + esp + " :: 2>&1").find("NEWDIR"), std::string::npos);
  f.onCheckImageTriggered();  // the partition open is checked
  ASSERT_FALSE(f.Shown.empty());
  // rfind(x, 0) == 0 holds exactly when the text starts with x.
  EXPECT_EQ(f.Shown.back().rfind("No problems found", 0), 0u) << f.Shown.back();

  // IMAGE:N opens partition N as the command line does, without asking; a
  // partition without FAT is refused with the usual message.
  ASSERT_TRUE(f.OpenImage(QString::fromStdString(img + ":1")));
  // Still two dialogs: IMAGE:1 opened without one.
  EXPECT_EQ(dialogs, 2);
  EXPECT_EQ(f.windowTitle(), title + ":1 - /");
  ASSERT_EQ(f.Lines().size(), 1u);
  EXPECT_EQ(f.Lines()[0].substr(0, 12), "BOOT    .TXT");
  EXPECT_FALSE(f.OpenImage(QString::fromStdString(img + ":3")));
  EXPECT_EQ(f.Shown.back(), img + ":3 - No FAT volume found in this Image");
  EXPECT_FALSE(f.OpenImage(QString::fromStdString(img + ":7")));
  // Partition 7 does not exist; the message names it and gives a reason after the colon.
  EXPECT_EQ(f.Shown.back().rfind(img + ":7 - partition 7: ", 0), 0u) << f.Shown.back();
  // The failed opens left partition 1 open.
  EXPECT_EQ(f.windowTitle(), title + ":1 - /");
}

// ---------------------------------------------------------------------------
// Copying out.

TEST_F(Window, EnterOnAFileSavesItUnderTheChosenName) {
  TestImage image;
  const std::string data = Bytes(1300);
  image.Put("README.TXT", data);
  image.Mkdir("DOCS");
  image.Put("DOCS/IN.TXT", "in");
  Open(image);
  ScriptedForm& f = *Form;
  const std::string target = image.Host + "/copy.txt";
  // The path the Save dialog hands back.
  f.FileAnswers.push_back({QString::fromStdString(target)});
  f.Select("README.TXT");
  // Enter on a file row copies it out through a Save dialog.
  f.Key(Qt::Key_Return);
  ASSERT_EQ(f.FileDialogs.size(), 1u);
  EXPECT_EQ(f.FileDialogs[0].Title, "Save File As");
  EXPECT_EQ(f.FileDialogs[0].Accept, QFileDialog::AcceptSave);
  EXPECT_EQ(f.FileDialogs[0].Filters, QStringList{"*.* (*)"});
  ASSERT_EQ(f.FileDialogs[0].Preset.size(), 1);
  // The dialog proposes the file's own name.
  EXPECT_TRUE(f.FileDialogs[0].Preset[0].endsWith("/README.TXT")) << f.FileDialogs[0].Preset[0].toStdString();
  EXPECT_EQ(testimg::ReadFile(target), data);

  // Cancelling the Save dialog writes nothing and leaves no slot open.
  f.FileAnswers.push_back({});
  f.onCopyTriggered();
  EXPECT_EQ(f.Vol.OpenFiles(), 0);

  // The Copy button on a directory row copies it with its tree into a
  // chosen folder, as dragging it out does; Enter enters it.
  f.FileAnswers.push_back({QString::fromStdString(image.Host)});
  f.Select("DOCS");
  f.onCopyTriggered();
  EXPECT_TRUE(f.Shown.empty());
  // A directory row asks for a folder rather than a file name.
  EXPECT_EQ(f.FileDialogs.back().Title, "Select Folder for Copy Files");
  EXPECT_EQ(testimg::ReadFile(image.Host + "/DOCS/IN.TXT"), "in");
  // With the selection still on DOCS, Enter enters it, so the first line is "..".
  f.Key(Qt::Key_Return);
  EXPECT_EQ(f.Lines()[0], kParentLine);
}

TEST_F(Window, CopyingSeveralFilesAsksOnlyForThoseThatExist) {
  TestImage image;
  image.Put("A.TXT", "first");
  image.Put("B.TXT", "second");
  image.Mkdir("DOCS");
  image.Put("C.TXT", "third");
  Open(image);
  ScriptedForm& f = *Form;
  // Only B.TXT exists on the host before the copy.
  testimg::WriteFile(image.Host + "/B.TXT", "kept");
  f.FileAnswers.push_back({QString::fromStdString(image.Host)});
  // One answer, because only B.TXT clashes; the No keeps the host's copy.
  f.Answers = {false};
  // The range from A.TXT to C.TXT takes in DOCS, which lies between B.TXT and C.TXT in the
  // listing, so the directory is copied as well.
  f.Select("A.TXT", "C.TXT");
  f.onCopyTriggered();
  ASSERT_EQ(f.FileDialogs.size(), 1u);
  EXPECT_EQ(f.FileDialogs[0].Title, "Select Folder for Copy Files");
  EXPECT_EQ(f.FileDialogs[0].Mode, QFileDialog::Directory);
  EXPECT_EQ(f.Shown, std::vector<std::string>{"B.TXT - File already exists, overwrite?"});
  struct stat docs {};
  EXPECT_TRUE(stat((image.Host + "/DOCS").c_str(), &docs) == 0 && S_ISDIR(docs.st_mode)) << "the directory copied too";
  EXPECT_EQ(testimg::ReadFile(image.Host + "/A.TXT"), "first");
  EXPECT_EQ(testimg::ReadFile(image.Host + "/B.TXT"), "kept");
  EXPECT_EQ(testimg::ReadFile(image.Host + "/C.TXT"), "third");

  // Cancelling the folder chooser copies nothing.
  f.FileAnswers.push_back({});
  f.Select("A.TXT", "B.TXT");
  // A.TXT is removed from the host, so it would come back only if something were copied.
  unlink((image.Host + "/A.TXT").c_str());
  f.onCopyTriggered();
  EXPECT_EQ(access((image.Host + "/A.TXT").c_str(), F_OK), -1);
}

// ---------------------------------------------------------------------------
// Deleting.

TEST_F(Window, DeleteKeyAsksWithTheNameAndDeletes) {
  TestImage image;
  image.Put("README.TXT", Bytes(3000));
  image.Put("KEEP.TXT", "keep");
  Open(image);
  ScriptedForm& f = *Form;
  f.Select("README.TXT");
  // The first answer, No, keeps the file; the second, Yes, deletes it. The question is the same
  // both times.
  f.Answers = {false};
  f.Key(Qt::Key_Delete);
  EXPECT_TRUE(image.Has("README.TXT"));
  f.Answers = {true};
  f.Key(Qt::Key_Delete);
  EXPECT_EQ(f.Shown, std::vector<std::string>(2, "README.TXT - Delete this File?"));
  EXPECT_FALSE(image.Has("README.TXT"));
  // Only KEEP.TXT is left.
  EXPECT_EQ(f.Lines().size(), 1u);
  EXPECT_TRUE(image.Clean());
}

TEST_F(Window, DeletingSeveralAsksOncePassesOverParentAndRefusesDirectories) {
  TestImage image;
  image.Mkdir("DOCS");
  image.Put("DOCS/A.TXT", "a");
  image.Put("DOCS/B.TXT", "b");
  image.Mkdir("DOCS/SUB");
  image.Put("DOCS/SUB/D.TXT", "d");  // not empty: asked for, and kept
  image.Put("DOCS/C.TXT", "c");
  Open(image);
  ScriptedForm& f = *Form;
  // The directory is changed on the volume directly, and the refresh then lists it in the grid.
  f.Vol.ChangeDir("DOCS");
  f.onRefreshTriggered();
  // "..", A.TXT, B.TXT, SUB and C.TXT, in the order they were written.
  ASSERT_EQ(f.Lines().size(), 5u);

  f.Answers = {false};
  // Rows 1 to 3 start with ".."; answered No, nothing goes.
  f.DirGrid->SetSelection(1, 3);
  f.onDeleteTriggered();
  EXPECT_TRUE(image.Has("DOCS/A.TXT"));

  f.Answers = {true};
  f.DirGrid->SetSelection(1, 3);  // "..", A.TXT, B.TXT
  f.Key(Qt::Key_Delete);
  // Both rounds showed the same single question naming no file, so ".." was passed over without a
  // word.
  EXPECT_EQ(f.Shown, std::vector<std::string>(2, "Delete all these Files?"));
  EXPECT_FALSE(image.Has("DOCS/A.TXT"));
  EXPECT_FALSE(image.Has("DOCS/B.TXT"));

  // Yes answers the question over the whole selection. No answers the second question, about SUB,
  // which holds a file.
  f.Answers = {true, false};
  f.Select("SUB", "C.TXT");
  f.onDeleteTriggered();
  EXPECT_EQ(f.Shown.back(), "SUB - Delete this Directory with the 1 File it holds?");
  EXPECT_TRUE(image.Has("DOCS/SUB"));
  EXPECT_FALSE(image.Has("DOCS/C.TXT"));
  // C.TXT is gone and SUB is kept.
  EXPECT_EQ(f.Lines(), std::vector<std::string>({kParentLine, "SUB     .         <DIR>"}));
  EXPECT_TRUE(image.Clean());
}

TEST_F(Window, FileGoneFromTheImageIsReportedAndTheListingRenewed) {
  TestImage image;
  image.Put("HERE.TXT", "y");
  Open(image);
  ScriptedForm& f = *Form;
  // One round for Copy and one for Delete; GONE.TXT is put back and listed again at the start of
  // each round.
  for (const bool copy : {true, false}) {
    image.Put("GONE.TXT", "x");
    f.onRefreshTriggered();
    f.Select("GONE.TXT");
    image.Remove("GONE.TXT");  // behind the window's back
    f.Shown.clear();
    if (copy)
      f.onCopyTriggered();
    else
      f.onDeleteTriggered();
    EXPECT_EQ(f.Shown, std::vector<std::string>{"GONE.TXT - Error: File not found"});
    // After the error the directory is read again, and only HERE.TXT is left.
    EXPECT_EQ(f.Lines().size(), 1u) << "listing renewed";
  }
}

// ---------------------------------------------------------------------------
// Adding.

TEST_F(Window, InsertKeyAddsFilesUnderTheirShortNames) {
  TestImage image;
  image.Put("OLD.TXT", "old");
  Open(image);
  ScriptedForm& f = *Form;
  const std::string big = Bytes(1300);
  // One answer carries three host files: 1300 bytes, a long name, and an empty one named "empty"
  // with no extension.
  f.FileAnswers.push_back({QString::fromStdString(image.HostFile("BIG.BIN", big)),
                           QString::fromStdString(image.HostFile("A long file name.txt", "long")),
                           QString::fromStdString(image.HostFile("empty", ""))});
  f.Key(Qt::Key_Insert);
  ASSERT_EQ(f.FileDialogs.size(), 1u);
  EXPECT_EQ(f.FileDialogs[0].Title, "Copy File to Image");
  EXPECT_EQ(f.FileDialogs[0].Mode, QFileDialog::ExistingFiles);
  EXPECT_EQ(f.FileDialogs[0].Filters, QStringList{"*.* (*)"});
  EXPECT_EQ(image.Content("BIG.BIN"), big);
  // Added with long names allowed, "A long file name.txt" gets the alias ALONGF~1.TXT.
  EXPECT_EQ(image.Content("ALONGF~1.TXT"), "long");
  // The empty file is added, its 8.3 name upper-cased to EMPTY.
  EXPECT_TRUE(image.Has("EMPTY"));
  const std::vector<std::string> lines = f.Lines();
  // OLD.TXT plus the three added files.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "BIG     .BIN       1300");
  EXPECT_EQ(f.DirListing.SizeTitle, "#     2560");  // 512 + 1536 + 512 + 0
  EXPECT_TRUE(f.Shown.empty());
  EXPECT_TRUE(image.Clean());
}

TEST_F(Window, AddingAsksBeforeReplacingAFileOfTheImage) {
  TestImage image;
  image.Put("A.TXT", "old a");
  image.Put("B.TXT", "old b");
  Open(image);
  ScriptedForm& f = *Form;
  const QString a = QString::fromStdString(image.HostFile("A.TXT", "new a"));
  const QString b = QString::fromStdString(image.HostFile("B.TXT", "new b"));
  const QString c = QString::fromStdString(image.HostFile("C.TXT", "new c"));
  f.FileAnswers.push_back({a, b, c});
  // A.TXT is asked about and answered No, B.TXT asked and answered Yes; C.TXT is new and not asked
  // about.
  f.Answers = {false, true};
  f.onAddFileTriggered();
  EXPECT_EQ(f.Shown, (std::vector<std::string>{"A.TXT - File already exists, overwrite?",
                                               "B.TXT - File already exists, overwrite?"}));
  EXPECT_EQ(image.Content("A.TXT"), "old a");
  EXPECT_EQ(image.Content("B.TXT"), "new b");
  EXPECT_EQ(image.Content("C.TXT"), "new c");
  // Cancelling the dialog adds nothing.
  f.FileAnswers.push_back({});
  f.onAddFileTriggered();
  // Still three lines: the cancelled dialog added nothing.
  EXPECT_EQ(f.Lines().size(), 3u);
  EXPECT_TRUE(image.Clean());
}

TEST_F(Window, FullRootDirectoryAndFullImageAreReported) {
  {
    // -r 16 gives the root 16 entries; the 15 files and the volume label fill it.
    TestImage image("-r 16");
    for (int i = 0; i < 15; ++i) image.Put("F" + std::to_string(i) + ".TXT", "x");  // the label takes one
    Open(image);
    Form->FileAnswers.push_back({QString::fromStdString(image.HostFile("MORE.TXT", "more")),
                                 QString::fromStdString(image.HostFile("NOT.TXT", "not"))});
    Form->onAddFileTriggered();
    // MORE.TXT finds no free entry. A single message is shown, and NOT.TXT is not on the image
    // either.
    EXPECT_EQ(Form->Shown, std::vector<std::string>{
                               "Error creating a File on Image - the root directory of a FAT12 volume holds 16 entries"});
    EXPECT_FALSE(image.Has("NOT.TXT"));
    EXPECT_TRUE(image.Clean());
  }
  {
    // A 160 KB floppy cannot hold 200 KiB.
    TestImage image("", 160);
    // A new window for the second image; the assignment destroys the first one.
    Form = std::make_unique<ScriptedForm>();
    Open(image);
    Form->FileAnswers.push_back({QString::fromStdString(image.HostFile("HUGE.BIN", Bytes(200 * 1024)))});
    Form->onAddFileTriggered();
    EXPECT_EQ(Form->Shown, std::vector<std::string>{"Error writing a File on Image - disk full"});
    EXPECT_FALSE(image.Has("HUGE.BIN"));  // no partial file left
    // "No files": the entry of the partly written file was removed as well.
    EXPECT_EQ(Form->DirListing.NameTitle, "No files");
    EXPECT_TRUE(image.Clean());
  }
}

// ---------------------------------------------------------------------------
// New directory.

TEST_F(Window, MkdirMakesValidNamesAndRefusesOthers) {
  TestImage image;
  image.Mkdir("DOCS");
  image.Put("DOCS/KEEP.TXT", "keep");
  Open(image);
  ScriptedForm& f = *Form;
  const struct {
    const char* Typed;
    const char* Made;     // directory expected on the image afterwards
    const char* Message;  // message box, or "" for none
  } cases[] = {
      {"new", "NEW", ""},
      {"docs", "DOCS", "docs - File exists"},  // nothing changes
      {"", "", "(empty) - Not a valid name"},
      {"a*b", "", "a*b - Not a valid name"},
      {"Build Output", "BUILDO~1", ""},  // a long name, with its alias
      {"build output", "", "build output - File exists"},  // long names compare regardless of case
  };
  // Each case types a name, presses Enter, then checks the messages shown and the image.
  for (const auto& c : cases) {
    f.Shown.clear();
    f.MkdirTyping = c.Typed;
    f.onNewFolderTriggered();
    // An empty Message means no box is expected.
    if (*c.Message) {
      EXPECT_EQ(f.Shown, std::vector<std::string>{c.Message}) << c.Typed;
    } else {
      EXPECT_TRUE(f.Shown.empty()) << c.Typed;
    }
    // An empty Made means there is nothing to look for on the image.
    if (*c.Made) {
      EXPECT_TRUE(image.Has(c.Made)) << c.Typed;
    }
  }
  EXPECT_EQ(image.Content("DOCS/KEEP.TXT"), "keep");
  EXPECT_TRUE(image.Has("Build Output"));  // mtools sees the long name
  // DOCS, NEW and BUILDO~1.
  EXPECT_EQ(f.DirListing.NameTitle, "Files - 3");
  EXPECT_TRUE(image.Clean());
}

TEST_F(Window, KeysTypedIntoTheModalMkdirDialogReachIt) {
  TestImage image;
  image.Put("FILE.TXT", "file");
  Open(image);
  ScriptedForm& f = *Form;
  // The real dialog runs its own event loop, so the typing is done from a zero-delay timer that
  // fires inside that loop.
  f.RealDialogs = true;
  f.Select("FILE.TXT");
  bool typed = false;
  QTimer::singleShot(0, [&] {
    auto* dialog = qobject_cast<MkdirDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "Mkdir");
    EXPECT_EQ(dialog->EditDir->maxLength(), 255);
    EXPECT_EQ(dialog->OK->text(), "OK");
    EXPECT_EQ(dialog->Cancel->text(), "Cancel");
    EXPECT_FALSE(dialog->Label->text().isEmpty());
    // Typed as a user types: into the active window, through the window system.
    EXPECT_TRUE(QTest::qWaitForWindowActive(dialog));
    EXPECT_EQ(QApplication::focusWidget(), dialog->EditDir);
    QWindow* window = dialog->windowHandle();
    // Typing "xsub", then Home and Delete, removes the x and leaves "sub", which is made as SUB.
    for (const char c : std::string("xsub")) QTest::keyClick(window, c);
    QTest::keyClick(window, Qt::Key_Home);
    QTest::keyClick(window, Qt::Key_Delete);  // the grid's Delete must not see it
    // Set before Return, since Return ends the dialog.
    typed = true;
    QTest::keyClick(window, Qt::Key_Return);
  });
  // Should the dialog stay open, close it so that the test fails instead of hanging.
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] {
    if (QWidget* w = QApplication::activeModalWidget()) w->close();
  });
  // 60 seconds.
  guard.start(60000);
  f.onNewFolderTriggered();
  EXPECT_TRUE(typed);
  // Shown.front() is evaluated only when the check fails, that is when Shown is not empty.
  EXPECT_TRUE(f.Shown.empty()) << f.Shown.front();
  EXPECT_TRUE(image.Has("SUB"));
  EXPECT_TRUE(image.Has("FILE.TXT"));
  // The window drops its pointer once the dialog is gone.
  EXPECT_EQ(FormMkdir, nullptr);
}

TEST_F(Window, MessageBoxesAreCaptionedMurbeckWithoutIcon) {
  ScriptedForm& f = *Form;
  f.RealDialogs = true;
  QMessageBox::StandardButtons buttons;
  QString title, text;
  QMessageBox::Icon icon = QMessageBox::Warning;
  // Reads the real box while it is running, then clicks No.
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    buttons = box->standardButtons();
    title = box->windowTitle();
    text = box->text();
    icon = box->icon();
    EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No)) << "a question that destroys defaults to No";
    box->button(QMessageBox::No)->click();
  });
  // No makes MessageBoxYesNo return false.
  EXPECT_FALSE(f.MessageBoxYesNo("A.TXT - Delete this File?"));
  EXPECT_EQ(buttons, QMessageBox::Yes | QMessageBox::No);
  EXPECT_EQ(title, "Murbeck");
  EXPECT_EQ(text, "A.TXT - Delete this File?");
  EXPECT_EQ(icon, QMessageBox::NoIcon);
}

// ---------------------------------------------------------------------------
// The message pane.

TEST_F(Window, PaneJoinsTextAcrossCallsAndEndsLinesAtNewlines) {
  ScriptedForm& f = *Form;
  // PanePrintf returns the count of characters formatted, as printf does.
  EXPECT_EQ(f.PanePrintf("ab"), 2);
  // "c" joins the pending "ab" and the newline ends "abc"; "d" stays pending until a newline
  // comes.
  EXPECT_EQ(f.PanePrintf("c\nd"), 3);
  EXPECT_EQ(f.PaneLines(), std::vector<std::string>{"abc"});
  EXPECT_STREQ(f.PendingText, "d");
  // The first newline ends "d", and the second adds an empty line.
  f.PanePrintf("\n\n%s-%d\n", "x", 7);
  EXPECT_EQ(f.PaneLines(), (std::vector<std::string>{"abc", "d", "", "x-7"}));
  // A line longer than the pending buffer is cut, however long the formatted
  // text is; its newline still ends it and the lines after it come through.
  for (const size_t length : {300, 5000}) {
    const size_t before = f.PaneLines().size();
    // length + 6 counts the y's, two newlines and the four letters of "next".
    EXPECT_EQ(f.PanePrintf("%s\nnext\n", std::string(length, 'y').c_str()), static_cast<int>(length) + 6);
    const std::vector<std::string> lines = f.PaneLines();
    ASSERT_EQ(lines.size(), before + 2) << length;
    // For both lengths the line kept is the first 255 y's.
    EXPECT_EQ(lines[lines.size() - 2], std::string(255, 'y')) << length;
    EXPECT_EQ(lines.back(), "next") << length;
    EXPECT_STREQ(f.PendingText, "") << length;
  }
}

TEST_F(Window, PaneKeepsTheLast300Lines) {
  ScriptedForm& f = *Form;
  // 301 lines in, so the first one is dropped.
  for (int i = 1; i <= 301; ++i) f.PanePrintf("line %d\n", i);
  const std::vector<std::string> lines = f.PaneLines();
  ASSERT_EQ(lines.size(), 300u);
  EXPECT_EQ(lines.front(), "line 2");
  EXPECT_EQ(lines.back(), "line 301");
}

// ---------------------------------------------------------------------------
// Faults of the original design, mended.

TEST_F(Window, CancellingTheImageDialogChangesNothing) {
  TestImage image;
  image.Put("README.TXT", "r");
  Open(image);
  ScriptedForm& f = *Form;
  // The descriptor, kept to show that the same image stays open.
  const int fd = f.Vol.Fd();
  const size_t paneLines = f.PaneLines().size();
  f.FileAnswers.push_back({});
  f.onOpenImageTriggered();
  EXPECT_EQ(f.Vol.Fd(), fd);
  EXPECT_EQ(f.PaneLines().size(), paneLines);
  EXPECT_EQ(f.Lines().size(), 1u);
}

TEST_F(Window, ChoosingTheOpenImageAgainKeepsItWritable) {
  TestImage image;
  Open(image);
  // Opening the same image a second time: the window's own hold on the first open does not make
  // the second one read-only.
  Open(image);
  EXPECT_FALSE(Form->ImageReadOnly);
  Form->MkdirTyping = "again";
  Form->onNewFolderTriggered();
  EXPECT_TRUE(Form->Shown.empty());
  EXPECT_TRUE(image.Has("AGAIN"));
  EXPECT_TRUE(image.Clean());
}

TEST_F(Window, ImageThatCannotBeOpenedIsReportedAndTheOpenOneStays) {
  TestImage image;
  image.Put("README.TXT", "r");
  Open(image);
  ScriptedForm& f = *Form;
  const int fd = f.Vol.Fd();
  // A missing file and a directory each give the system's reason after "Can't open Image:".
  EXPECT_FALSE(f.OpenImage(QString::fromStdString(image.Dir + "/missing.img")));
  EXPECT_FALSE(f.OpenImage(QString::fromStdString(image.Dir)));
  EXPECT_EQ(f.Shown, (std::vector<std::string>{image.Dir + "/missing.img - Can't open Image: No such file or directory",
                                               image.Dir + " - Can't open Image: Is a directory"}));
  EXPECT_EQ(f.Vol.Fd(), fd);
  EXPECT_EQ(f.Lines().size(), 1u);
}

TEST_F(Window, FileWithoutFatVolumeIsNotOpenedAndSaysSo) {
  TestImage image;
  const std::string junk = image.HostFile("junk.img", std::string(4096, 'j'));
  EXPECT_FALSE(Form->OpenImage(QString::fromStdString(junk)));
  EXPECT_EQ(Form->Shown, std::vector<std::string>{junk + " - No FAT volume found in this Image"});
  EXPECT_LT(Form->Vol.Fd(), 0);
  EXPECT_FALSE(Form->DirGrid->isVisible());
  EXPECT_EQ(Form->windowTitle(), "Murbeck " VARLO_VERSION);
  EXPECT_EQ(testimg::ReadFile(junk), std::string(4096, 'j'));
}

// Runs `body` with write access to the image taken away: by a lock held by
// another program, or (the test being root, who may write anything) as an
// unprivileged user on a file that only root may write.
void WithoutWriteAccess(const TestImage& image, bool byLock, const std::function<void()>& body) {
  if (byLock) {
    // A second descriptor holds an exclusive flock while `body` runs; closing the descriptor
    // releases the lock.
    const int other = open(image.Path.c_str(), O_RDONLY);
    ASSERT_EQ(flock(other, LOCK_EX), 0);
    body();
    close(other);
    return;
  }
  // 0644 leaves the write permission to the owner alone.
  chmod(image.Path.c_str(), 0644);
  const bool root = geteuid() == 0;
  // Root may write any file, so the effective uid is switched to an unprivileged one for `body`
  // and back to 0 afterwards. A test not running as root gets mode 0444 instead, which takes the
  // owner's write bit away.
  if (root) {
    ASSERT_EQ(seteuid(65534), 0);
  } else {
    chmod(image.Path.c_str(), 0444);
  }
  body();
  if (root) {
    ASSERT_EQ(seteuid(0), 0);
  }
}

TEST_F(Window, ImageWithoutWriteAccessOpensReadOnlyAndRefusesChanges) {
  for (const bool byLock : {true, false}) {
    TestImage image;
    image.Put("README.TXT", "readme");
    const std::string before = testimg::ReadFile(image.Path);
    // A fresh window for each way of taking write access away.
    Form = std::make_unique<ScriptedForm>();
    ScriptedForm& f = *Form;
    WithoutWriteAccess(image, byLock, [&] { Open(image); });
    EXPECT_TRUE(f.ImageReadOnly);
    // The first pane line is the read-only notice, with its reason after the colon.
    const std::string notice = f.PaneLines().front();
    EXPECT_NE(notice.find(image.Path + " - opened read-only: "), std::string::npos) << notice;
    EXPECT_EQ(f.Lines().size(), 1u);

    f.Select("README.TXT");
    // Delete, Insert and New Folder are each refused with the same message, without any question
    // or dialog.
    f.Key(Qt::Key_Delete);
    f.Key(Qt::Key_Insert);
    f.onNewFolderTriggered();
    EXPECT_EQ(f.Shown, std::vector<std::string>(3, "The Image is opened read-only - it can't be changed"));
    // Copying out still works.
    f.FileAnswers.push_back({QString::fromStdString(image.Host + "/out.txt")});
    f.Key(Qt::Key_Return);
    EXPECT_EQ(testimg::ReadFile(image.Host + "/out.txt"), "readme");
    // After Teardown, the image's bytes must equal those read before the open.
    f.Teardown();
    EXPECT_EQ(testimg::ReadFile(image.Path), before);
  }
}

TEST_F(Window, AddingAFileNamedLikeASubdirectoryIsRefused) {
  TestImage image;
  image.Mkdir("DOCS");
  Open(image);
  ScriptedForm& f = *Form;
  // The host file "docs" maps to the 8.3 name DOCS, the directory's name.
  f.FileAnswers.push_back({QString::fromStdString(image.HostFile("docs", "not a directory"))});
  f.onAddFileTriggered();
  EXPECT_EQ(f.Shown, std::vector<std::string>{"DOCS - A directory of this name exists on the Image"});
  EXPECT_EQ(f.Lines(), std::vector<std::string>{kDocsLine});
  // Nothing was written into the directory.
  EXPECT_EQ(image.Names("DOCS").find("not"), std::string::npos);
  EXPECT_TRUE(image.Clean());
}

TEST_F(Window, HostFileErrorsCloseTheSlotAndLeaveNoEmptyFile) {
  TestImage image;
  image.Put("README.TXT", "readme");
  Open(image);
  ScriptedForm& f = *Form;
  // A host "file" that cannot be read as one.
  const std::string folder = image.Host + "/folder";
  mkdir(folder.c_str(), 0755);
  f.FileAnswers.push_back({QString::fromStdString(folder)});
  f.onAddFileTriggered();
  ASSERT_EQ(f.Shown.size(), 1u);
  // The message ends with the system's reason.
  EXPECT_EQ(f.Shown[0], folder + " - Can't read file: Is a directory");
  EXPECT_EQ(f.Lines().size(), 1u);
  EXPECT_FALSE(image.Has("FOLDER"));
  // A target that cannot be created.
  const std::string target = image.Host + "/no/such/folder/README.TXT";
  f.FileAnswers.push_back({QString::fromStdString(target)});
  f.Select("README.TXT");
  f.onCopyTriggered();
  ASSERT_EQ(f.Shown.size(), 2u);
  EXPECT_EQ(f.Shown[1], target + " - Can't create file: No such file or directory");
  // No file of the image is left open after the host file could not be made.
  EXPECT_EQ(f.Vol.OpenFiles(), 0);
  EXPECT_TRUE(image.Clean());
}

// mtools writes to the image while the window shows it (it does not heed the
// window's lock): what the window adds next takes none of its clusters.
TEST_F(Window, ChangesByAnotherProgramAreSeenBeforeAdding) {
  for (const char* options : {"", "-F 32 -s 1"}) {
    // A FAT12 floppy, then FAT32 with one sector per cluster on 40 MiB.
    TestImage image(options, *options ? 40960 : 1440);
    image.Put("FIRST.TXT", Bytes(700));
    Form = std::make_unique<ScriptedForm>();
    Open(image);
    ScriptedForm& f = *Form;
    const std::string theirs = Bytes(5000, 'A');
    // mtools writes THEIRS.BIN after the window has read the image.
    image.Put("THEIRS.BIN", theirs);
    f.FileAnswers.push_back({QString::fromStdString(image.HostFile("OURS.BIN", Bytes(4000, 'K')))});
    f.onAddFileTriggered();
    EXPECT_TRUE(f.Shown.empty());
    EXPECT_EQ(image.Content("THEIRS.BIN"), theirs) << options;
    // Both files are intact, so OURS.BIN took none of THEIRS.BIN's clusters.
    EXPECT_EQ(image.Content("OURS.BIN"), Bytes(4000, 'K')) << options;
    EXPECT_EQ(f.Lines().size(), 3u);
    EXPECT_TRUE(image.Clean()) << options;
  }
}

TEST_F(Window, CopyingALoopingChainOutStopsWithAMessage) {
  TestImage image;
  image.Put("LOOP.BIN", Bytes(3000));
  Open(image);
  ScriptedForm& f = *Form;
  {
    // The image damaged behind the window's back, by an engine of its own.
    fat::FatEngine damage;
    // The engine works on the window's own descriptor, so its changes land on the image the window
    // has open.
    damage.ImageFile = f.Vol.Fd();
    ASSERT_TRUE(damage.FatMount());
    const int8_t slot = damage.FatOpen("LOOP.BIN", fat::ModeRead);
    ASSERT_GE(slot, 0);
    // The file is opened only to learn its first cluster, and closed right after.
    const uint32_t first = damage.SlotTable[slot].FirstCluster;
    damage.FatClose(slot);
    // 3000 bytes fill six 512-byte clusters. The first cluster's FAT entry names the second, and
    // the second's entry is set to name the first, so the chain never ends.
    damage.SetFatEntry(damage.GetFatEntry(first), first);  // the second cluster leads back to the first
    // The FAT cache is flushed and the image synced, so the change is in the file before the
    // window reads it.
    damage.FlushFatCache();
    damage.SyncImage();
  }
  const std::string target = image.Host + "/LOOP.BIN";
  f.FileAnswers.push_back({QString::fromStdString(target)});
  f.Select("LOOP.BIN");
  f.onCopyTriggered();
  EXPECT_EQ(f.Shown, std::vector<std::string>{"LOOP.BIN - Error reading the File on Image"});
  // No host file is left behind after the read error.
  EXPECT_EQ(access(target.c_str(), F_OK), -1);
}

// "Check Image" reads the image without changing it: a clean one is said to
// be clean; one with a cluster that belongs to no file (as fsck.fat -n finds
// too) says so as it opens, and the check lists the problem.
TEST_F(Window, CheckImageFindsWhatFsckFindsAndAnImageWithProblemsSaysSoAsItOpens) {
  TestImage image;
  image.Put("A.TXT", Bytes(1300));
  ScriptedForm& f = *Form;
  EXPECT_TRUE(f.ImageMenu->actions().contains(f.CheckImage));
  EXPECT_EQ(f.CheckImage->text(), "Check Image");
  // Disabled until an image is open.
  EXPECT_FALSE(f.CheckImage->isEnabled());
  Open(image);
  EXPECT_TRUE(f.CheckImage->isEnabled());
  f.CheckImage->trigger();
  // A.TXT's 1300 bytes take 3 clusters of 512, leaving 2844 free, which is 1456128 bytes.
  EXPECT_EQ(f.Shown, std::vector<std::string>{"No problems found: FAT12, 1 file, 0 directories, 3 of 2847 clusters "
                                              "used, 1456128 bytes free"});
  for (const std::string& line : f.PaneLines()) EXPECT_EQ(line.find("This Image has problems"), std::string::npos);

  // Cluster 100 marked as the end of a chain in both FATs (at sectors 1 and 10).
  for (const int fatStart : {512, 5120}) testimg::PatchBytes(image.Path, fatStart + 150, "\xFF\x0F");
  // FAT12 packs two entries into three bytes, so cluster 100's entry starts at byte 100 * 3 / 2 =
  // 150 of each FAT. For an even cluster the entry is the low 12 bits: FF plus the low nibble of
  // 0F makes 0xFFF. Byte 151's upper nibble, which belongs to cluster 101, stays 0. fsck.fat -n
  // must now report a problem.
  int fsck = 0;
  murbeck::Run("fsck.fat -n " + image.Path + " >/dev/null 2>&1", &fsck);
  EXPECT_NE(fsck, 0);
  const std::string before = testimg::ReadFile(image.Path);
  f.Shown.clear();
  // Opened again so the window reads the patched FAT; the open itself reports the problem in the
  // pane.
  Open(image);
  const std::vector<std::string> opened = f.PaneLines();
  EXPECT_NE(std::find(opened.begin(), opened.end(),
                      "This Image has problems: 1 problem found - \"Check Image\" lists them"),
            opened.end());
  f.CheckImage->trigger();
  EXPECT_EQ(f.Shown, std::vector<std::string>{"1 problem found - the messages list them"});
  const std::vector<std::string> pane = f.PaneLines();
  ASSERT_GE(pane.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(pane.end() - 3, pane.end()),
            (std::vector<std::string>{"Check Image:", "1 cluster (512 bytes) in 1 chain belongs to no file or directory",
                                      "1 problem found"}));
  // The check changed no byte.
  EXPECT_TRUE(testimg::ReadFile(image.Path) == before);
}

// ---------------------------------------------------------------------------
// New images, drag and drop.

TEST_F(Window, NewImageAsksNameAndSizeThenOpensTheBlankFloppy) {
  ScriptedForm& f = *Form;
  ASSERT_EQ(f.OpenImageButton->menu(), f.ImageMenu);
  ASSERT_TRUE(f.ImageMenu->actions().contains(f.NewImage));
  EXPECT_EQ(f.NewImage->text(), "New Image...");
  TestImage scratch;
  const std::string path = scratch.Dir + "/new.img";

  // Cancelling the size leaves nothing made.
  f.FileAnswers.push_back({QString::fromStdString(path)});
  f.NewImage->trigger();
  EXPECT_EQ(access(path.c_str(), F_OK), -1);
  ASSERT_EQ(f.FileDialogs.size(), 1u);
  EXPECT_EQ(f.FileDialogs[0].Title, "New Image");
  EXPECT_EQ(f.FileDialogs[0].Accept, QFileDialog::AcceptSave);
  // Eight sizes in KB, then 1440, the one selected when the dialog opens.
  EXPECT_EQ(f.NewImageOffered, (std::vector<unsigned>{160, 180, 320, 360, 720, 1200, 1440, 2880, 1440}));

  struct Step {
    unsigned Size;
    std::deque<bool> Answers;  // the overwrite question, when the file exists
    unsigned SizeAfter;
  };
  // 720 makes the file. 1440 answered No keeps the 720 KB image, and 1440 answered Yes replaces
  // it.
  const std::vector<Step> steps = {{720, {}, 720}, {1440, {false}, 720}, {1440, {true}, 1440}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.Size);
    f.FileAnswers.push_back({QString::fromStdString(path)});
    f.NewImageSize = step.Size;
    f.Answers = step.Answers;
    f.Shown.clear();
    f.NewImage->trigger();
    // The file is the chosen size in KB times 1024 bytes.
    EXPECT_EQ(testimg::ReadFile(path).size(), step.SizeAfter * 1024u);
    if (!step.Answers.empty()) {
      EXPECT_EQ(f.Shown.front(), path + " - File already exists, overwrite?");
    }
    // Open as after "Connect Image", also when it replaced the image open before.
    ASSERT_GE(f.Vol.Fd(), 0);
    EXPECT_EQ(f.ImagePath.toStdString(), path);
    EXPECT_FALSE(f.ImageReadOnly);
    EXPECT_EQ(f.DirListing.NameTitle, "No files");
    EXPECT_TRUE(f.AddFileButton->isVisible());
    EXPECT_EQ(f.Vol.Facts().FatType, 12);
  }
  f.onDumpTriggered();
  const std::vector<std::string> pane = f.PaneLines();
  // 2880 sectors of 512 bytes make 1440 KB.
  EXPECT_NE(std::find(pane.begin(), pane.end(), "Tot Sec 16:    2880"), pane.end());
  EXPECT_TRUE(testimg::FsckClean(path));
}

TEST_F(Window, DroppedFilesAndFoldersAreAddedIntoTheCurrentDirectory) {
  TestImage image;
  image.Mkdir("DOCS");
  Open(image);
  ScriptedForm& f = *Form;
  f.Select("DOCS");
  // Enters DOCS, so drops land there.
  f.onGridActivated();
  const std::string file = image.HostFile("drop.txt", Bytes(1300));
  const std::string folder = image.Host + "/Folder";
  mkdir(folder.c_str(), 0755);
  mkdir((folder + "/SUB").c_str(), 0755);
  testimg::WriteFile(folder + "/IN.TXT", "in");
  testimg::WriteFile(folder + "/SUB/DEEP.BIN", Bytes(5000, 'b'));

  // Sends drag-enter, then drop, to the viewport; returns true only when the drop is taken as a
  // copy.
  auto drop = [&](const QList<QUrl>& urls) {
    QMimeData mime;
    mime.setUrls(urls);
    const QPoint at(20, 40);
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(f.DirGrid->viewport(), &enter);
    if (!enter.isAccepted()) return false;
    QDropEvent dropped(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(f.DirGrid->viewport(), &dropped);
    return dropped.isAccepted() && dropped.dropAction() == Qt::CopyAction;
  };
  // A file and a folder holding a subfolder, in one drop.
  ASSERT_TRUE(drop({QUrl::fromLocalFile(QString::fromStdString(file)), QUrl::fromLocalFile(QString::fromStdString(folder))}));
  EXPECT_EQ(image.Content("DOCS/DROP.TXT"), Bytes(1300));
  EXPECT_EQ(image.Content("DOCS/FOLDER/IN.TXT"), "in");
  EXPECT_EQ(image.Content("DOCS/FOLDER/SUB/DEEP.BIN"), Bytes(5000, 'b'));
  const std::vector<std::string> lines = f.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "FOLDER  .         <DIR>"), lines.end());
  EXPECT_TRUE(f.Shown.empty());
  EXPECT_TRUE(image.Clean());

  // Dropped again: each file asks, the folder is entered.
  testimg::WriteFile(folder + "/IN.TXT", "in, changed");
  // One question per file that exists: No for DROP.TXT, Yes for IN.TXT, No for DEEP.BIN. The
  // folders ask nothing.
  f.Answers = {false, true, false};
  ASSERT_TRUE(drop({QUrl::fromLocalFile(QString::fromStdString(file)), QUrl::fromLocalFile(QString::fromStdString(folder))}));
  EXPECT_EQ(f.Shown, (std::vector<std::string>{"DROP.TXT - File already exists, overwrite?",
                                               "IN.TXT - File already exists, overwrite?",
                                               "DEEP.BIN - File already exists, overwrite?"}));
  EXPECT_EQ(image.Content("DOCS/FOLDER/IN.TXT"), "in, changed");
  EXPECT_TRUE(image.Clean());

  // Only local files are taken.
  EXPECT_FALSE(drop({QUrl("https://example.org/file.txt")}));
}

TEST_F(Window, DragOutCarriesTheSelectedFilesAndFoldersAsUris) {
  TestImage image;
  image.Put("README.TXT", Bytes(1000));
  image.Mkdir("DOCS");
  image.Put("DOCS/A.BIN", Bytes(3000, 'c'));
  image.Mkdir("DOCS/EMPTY");
  Open(image);
  ScriptedForm& f = *Form;
  f.Select("README.TXT", "DOCS");
  // The test takes ownership of the MIME data it gets.
  std::unique_ptr<QMimeData> mime(f.DragOutMimeData());
  ASSERT_TRUE(mime);
  EXPECT_TRUE(mime->hasFormat("text/uri-list"));
  const QList<QUrl> urls = mime->urls();
  ASSERT_EQ(urls.size(), 2);
  // The URLs name host copies that are already written: README.TXT's bytes, and DOCS with its
  // tree, empty subdirectory included.
  const std::string readme = urls[0].toLocalFile().toStdString(), docs = urls[1].toLocalFile().toStdString();
  EXPECT_EQ(QFileInfo(urls[0].toLocalFile()).fileName(), "README.TXT");
  EXPECT_EQ(testimg::ReadFile(readme), Bytes(1000));
  EXPECT_EQ(QFileInfo(urls[1].toLocalFile()).fileName(), "DOCS");
  EXPECT_EQ(testimg::ReadFile(docs + "/A.BIN"), Bytes(3000, 'c'));
  EXPECT_TRUE(QFileInfo(QString::fromStdString(docs + "/EMPTY")).isDir());
  EXPECT_TRUE(f.Shown.empty());

  // ".." alone carries nothing.
  f.Select("DOCS");
  f.onGridActivated();
  f.Select("..");
  // A null result means there is nothing to drag.
  EXPECT_EQ(f.DragOutMimeData(), nullptr);
  // The files stay for the file manager until the next drag.
  EXPECT_EQ(testimg::ReadFile(readme), Bytes(1000));
}

TEST(WindowText, GridShowsImageBytesAsCodePage437) {
  // ASCII bytes pass unchanged, and bytes from 0x80 map through code page 437.
  EXPECT_EQ(OemToQString("A\x82\xE1\xB0z"), QString::fromUtf8("Aéß░z"));
}

// ---------------------------------------------------------------------------
// Long names, Rename and removing directories.

TEST_F(Window, AddedFilesKeepTheirLongNamesUnlessShortNamesOnly) {
  TestImage image;
  const std::string one = image.HostFile("Long name one.txt", "one");
  const std::string two = image.HostFile("Long name two.txt", "two");
  Open(image);
  ScriptedForm& f = *Form;
  f.FileAnswers = {{QString::fromStdString(one)}};
  f.Key(Qt::Key_Insert);
  // The second file is added with 8.3 names only, so it gets LONGNA~2.TXT, since ~1 is taken, and
  // no long name.
  f.ShortNamesOnly->setChecked(true);
  f.FileAnswers = {{QString::fromStdString(two)}};
  f.Key(Qt::Key_Insert);
  EXPECT_EQ(f.DirListing.Entries[static_cast<size_t>(f.RowOf("LONGNA~1.TXT") - 1)].LongName, "Long name one.txt");
  EXPECT_EQ(f.DirListing.Entries[static_cast<size_t>(f.RowOf("LONGNA~2.TXT") - 1)].LongName, "");
  EXPECT_NE(image.Names().find("Long name one.txt"), std::string::npos) << image.Names();
  EXPECT_EQ(image.Names().find("Long name two.txt"), std::string::npos) << image.Names();
  // The long name is the grid's, not a line of the pane.
  EXPECT_EQ(f.GridModel->index(f.RowOf("LONGNA~1.TXT") - 1, DirModel::LongNameColumn).data().toString(),
            "Long name one.txt");
  // No pane line carries the long name.
  for (const std::string& line : f.PaneLines()) EXPECT_EQ(line.find("Long name one.txt"), std::string::npos) << line;
  // Copied out under its long name.
  f.Select("LONGNA~1.TXT");
  // An empty answer cancels the Save dialog.
  f.FileAnswers = {{}};
  f.Key(Qt::Key_Return);
  ASSERT_EQ(f.FileDialogs.back().Preset.size(), 1);
  EXPECT_TRUE(f.FileDialogs.back().Preset[0].endsWith("/Long name one.txt")) << f.FileDialogs.back().Preset[0].toStdString();
  EXPECT_TRUE(image.Clean());
}

TEST_F(Window, F2RenamesTheSelectedRow) {
  TestImage image;
  image.Put("README.TXT", "r");
  image.Put("Other name.txt", "o");
  Open(image);
  ScriptedForm& f = *Form;
  f.Select("README.TXT");
  f.RenameTyping = "Read me first.txt";
  // With no long name, F2 opens Rename on the 8.3 name.
  f.Key(Qt::Key_F2);
  EXPECT_EQ(f.RenameShown, "README.TXT");
  EXPECT_EQ(image.Content("Read me first.txt"), "r");
  // The new long name gets the alias README~1.TXT.
  EXPECT_EQ(f.DirListing.Entries[static_cast<size_t>(f.RowOf("README~1.TXT") - 1)].LongName, "Read me first.txt");

  // The dialog holds the long name; a name another entry has is refused.
  f.Select("README~1.TXT");
  // This differs from "Other name.txt" only in case, and long names compare without case, so the
  // rename is refused.
  f.RenameTyping = "other NAME.txt";
  f.Key(Qt::Key_F2);
  EXPECT_EQ(f.RenameShown, "Read me first.txt");
  ASSERT_FALSE(f.Shown.empty());
  EXPECT_EQ(f.Shown.back(), "other NAME.txt - File already exists");
  f.RenameTyping.clear();  // Cancel
  f.Key(Qt::Key_F2);
  EXPECT_EQ(image.Content("Read me first.txt"), "r");
  EXPECT_EQ(image.Content("Other name.txt"), "o");
  EXPECT_TRUE(image.Clean());
}

// After a command the current row is the entry acted on, in its sorted
// place, or for an entry gone from the directory the one now nearest to
// where it was: the next command (Alt+Enter, Delete) acts on what the user
// expects.
TEST_F(Window, CurrentRowFollowsTheEntryActedOn) {
  struct Case {
    const char* What;
    std::function<void(ScriptedForm&, TestImage&)> Act;
    const char* Current;  // the current row's entry afterwards
  };
  // Each case starts from A, C, E and G in the root, with DOCS holding B and D. "rename refused"
  // clashes with A.TXT. Deleting E leaves G nearest, and deleting the last row, G, leaves E. A
  // paste made from DOCS after going back up to the root puts C.TXT there.
  const Case cases[] = {
      {"rename to the end", [](ScriptedForm& f, TestImage&) {
         f.Select("C.TXT");
         f.RenameTyping = "Z.TXT";
         f.Key(Qt::Key_F2);
       }, "Z.TXT"},
      {"rename to a long name", [](ScriptedForm& f, TestImage&) {
         f.Select("G.TXT");
         f.RenameTyping = "beta file.txt";
         f.Key(Qt::Key_F2);
       }, "BETAFI~1.TXT"},
      {"rename refused", [](ScriptedForm& f, TestImage&) {
         f.Select("G.TXT");
         f.RenameTyping = "a.txt";
         f.Key(Qt::Key_F2);
       }, "G.TXT"},
      {"delete", [](ScriptedForm& f, TestImage&) {
         f.Select("E.TXT");
         f.Answers = {true};
         f.Key(Qt::Key_Delete);
       }, "G.TXT"},
      {"delete the last row", [](ScriptedForm& f, TestImage&) {
         f.Select("G.TXT");
         f.Answers = {true};
         f.Key(Qt::Key_Delete);
       }, "E.TXT"},
      {"delete answered No", [](ScriptedForm& f, TestImage&) {
         f.Select("E.TXT");
         f.Answers = {false};
         f.Key(Qt::Key_Delete);
       }, "E.TXT"},
      {"move away", [](ScriptedForm& f, TestImage&) {
         f.Select("C.TXT");
         f.MoveTyping = "DOCS";
         f.onMoveTriggered();
       }, "DOCS."},
      {"paste", [](ScriptedForm& f, TestImage&) {
         f.Select("C.TXT");
         f.onCutTriggered();
         f.Select("DOCS");
         f.Key(Qt::Key_Return);
         f.Select("..");
         f.onPasteTriggered();
       }, "C.TXT"},
      {"add", [](ScriptedForm& f, TestImage& image) {
         f.Select("A.TXT");
         f.FileAnswers.push_back({QString::fromStdString(image.HostFile("f.txt", "f"))});
         f.Key(Qt::Key_Insert);
       }, "F.TXT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TestImage image;
    for (const char* name : {"A.TXT", "C.TXT", "E.TXT", "G.TXT"}) image.Put(name, name);
    image.Mkdir("DOCS");
    image.Put("DOCS/B.TXT", "b");
    image.Put("DOCS/D.TXT", "d");
    Form = std::make_unique<ScriptedForm>();
    Form->show();
    Open(image);
    ScriptedForm& f = *Form;
    // Sorted by name, the root reads A, C, DOCS, E, G: "docs    .   " sorts between "c" and "e".
    f.SortBy(DirModel::NameColumn, Qt::AscendingOrder);
    c.Act(f, image);
    // Exactly one row must be selected and be the current index, the grid counting from 1 and the
    // model from 0.
    const std::vector<int> rows = f.DirGrid->SelectedRows();
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(f.DirGrid->currentIndex().row(), rows[0] - 1);
    EXPECT_EQ(f.DirListing.Entries[static_cast<size_t>(rows[0] - 1)].Name(), c.Current);
    EXPECT_TRUE(f.Answers.empty() && f.FileAnswers.empty());
    EXPECT_TRUE(image.Clean());
  }
}

TEST_F(Window, DeleteQuestionsNameTheLongNameWithItsAlias) {
  TestImage image;
  image.Put("Read me first.txt", "r");
  image.Mkdir("My folder");
  Open(image);
  ScriptedForm& f = *Form;
  f.Select("README~1.TXT");
  f.Answers = {false};
  f.Key(Qt::Key_Delete);
  f.Select("MYFOLD~1");
  f.Answers = {false};
  f.Key(Qt::Key_Delete);
  // The long name comes first, with its alias in parentheses; a directory alias without extension
  // shows no dot.
  EXPECT_EQ(f.Shown, (std::vector<std::string>{"Read me first.txt (README~1.TXT) - Delete this File?",
                                               "My folder (MYFOLD~1) - Delete this Directory?"}));
}

TEST_F(Window, DeleteRemovesADirectoryAfterAQuestionNamingWhatItHolds) {
  TestImage image;
  image.Mkdir("EMPTY");
  image.Mkdir("Full one");
  image.Put("Full one/A.TXT", "a");
  image.Mkdir("TREE");
  image.Mkdir("TREE/SUB");
  image.Put("TREE/B.TXT", Bytes(3000));
  image.Put("TREE/SUB/Long name.txt", "c");
  Open(image);
  ScriptedForm& f = *Form;
  f.Select("EMPTY");
  f.Answers = {true};
  f.Key(Qt::Key_Delete);
  EXPECT_EQ(f.Shown, std::vector<std::string>{"EMPTY - Delete this Directory?"});
  EXPECT_FALSE(image.Has("EMPTY"));
  // No: the directory and what it holds stay.
  f.Select("FULLON~1");
  f.Answers = {false};
  f.Key(Qt::Key_Delete);
  EXPECT_EQ(f.Shown.back(), "Full one (FULLON~1) - Delete this Directory with the 1 File it holds?");
  EXPECT_TRUE(image.Has("Full one/A.TXT"));
  // Yes: the whole tree goes, subdirectories counted in the question.
  f.Select("TREE");
  f.Answers = {true};
  f.Key(Qt::Key_Delete);
  // TREE holds B.TXT and SUB/Long name.txt, two files, and SUB itself: the count takes in the
  // whole subtree.
  EXPECT_EQ(f.Shown.back(), "TREE - Delete this Directory with the 2 Files and 1 Directory it holds?");
  EXPECT_FALSE(image.Has("TREE"));
  // Only FULLON~1 is left.
  EXPECT_EQ(f.Lines(), std::vector<std::string>{"FULLON~1.         <DIR>"});
  EXPECT_EQ(image.Names(), "::/Full one/\n");
  EXPECT_TRUE(image.Clean());
}

// ---------------------------------------------------------------------------
// The grid's model and its view.

// The cache key of the picture a cell shows; 0 for none.
qint64 PictureKey(const QModelIndex& index) {
  // Two cells show the same pixmap when their cache keys match, so the key tells which ImageList
  // picture a cell draws.
  const QVariant picture = index.data(Qt::DecorationRole);
  return picture.typeId() == QMetaType::QPixmap ? picture.value<QPixmap>().cacheKey() : 0;
}

TEST_F(Window, GridModelGivesEachRowItsTextsPictureAndSortKeys) {
  TestImage image;
  image.Put("README.TXT", Bytes(1000));
  image.Mkdir("DOCS");
  image.Put("DOCS/Long name.txt", Bytes(1300));
  Open(image);
  ScriptedForm& f = *Form;
  const QAbstractItemModel* m = f.DirGrid->model();
  ASSERT_EQ(m, f.GridModel);
  ASSERT_EQ(m->columnCount(), 5);
  const int longNames = DirModel::LongNameColumn;
  auto text = [&](int row, int column) { return m->index(row, column).data().toString().toStdString(); };
  auto key = [&](int row, int column) { return m->index(row, column).data(DirModel::SortRole); };
  auto header = [&](int column) { return m->headerData(column, Qt::Horizontal).toString().toStdString(); };

  // The model has 2 rows; the grid has one more for its header.
  ASSERT_EQ(m->rowCount(), 2);
  EXPECT_EQ(f.DirGrid->RowCount(), 3);
  EXPECT_EQ(header(0), "Name");
  EXPECT_EQ(header(1), "Size");
  EXPECT_EQ(header(2), "Date");
  EXPECT_EQ(header(3), "Attr");
  EXPECT_EQ(header(longNames), "Long name");
  // A file: its padded 8.3 name beside the file picture, its size
  // right-aligned, no long name; sorted by name, by size, by its 8.3 name.
  const int readme = f.RowOf("README.TXT") - 1;
  EXPECT_EQ(text(readme, 0), "README  .TXT");
  EXPECT_EQ(text(readme, 1), "      1000");
  EXPECT_EQ(text(readme, longNames), "");
  EXPECT_EQ(PictureKey(m->index(readme, 0)), f.ImageList[0].cacheKey());
  EXPECT_EQ(PictureKey(m->index(readme, 1)), 0);
  EXPECT_EQ(PictureKey(m->index(readme, longNames)), 0);
  // The name key is the padded 8.3 name in lower case, and the size key is the byte count. The
  // long-name key falls back to the unpadded 8.3 name in lower case.
  EXPECT_EQ(key(readme, 0).toString(), "readme  .txt");
  EXPECT_EQ(key(readme, 1).toLongLong(), 1000);
  EXPECT_EQ(key(readme, longNames).toString(), "readme.txt");
  // A directory: the folder picture and "<DIR>"; it sorts before every file by size.
  const int docs = f.RowOf("DOCS") - 1;
  EXPECT_EQ(text(docs, 0), "DOCS    .   ");
  EXPECT_EQ(text(docs, 1), "     <DIR>");
  EXPECT_EQ(text(docs, longNames), "");
  EXPECT_EQ(PictureKey(m->index(docs, 0)), f.ImageList[1].cacheKey());
  EXPECT_EQ(key(docs, 0).toString(), "docs    .   ");
  // A directory's size key of -1 sorts it before any file, whose size is 0 or more.
  EXPECT_EQ(key(docs, 1).toLongLong(), -1);
  EXPECT_EQ(key(docs, longNames).toString(), "docs");

  // Inside DOCS: ".." with the parent-folder picture, not counted in the
  // header, and before everything in each column's order.
  f.Select("DOCS");
  f.Key(Qt::Key_Return);
  ASSERT_EQ(m->rowCount(), 2);
  EXPECT_EQ(header(0), "Name");
  // 1300 bytes round up to 1536, that is three 512-byte blocks.
  EXPECT_EQ(TotalsText(f.DirListing).toStdString(), "1 entry, 1,536 bytes");  // ".." not counted
  EXPECT_EQ(text(0, 0), "..      .   ");
  EXPECT_EQ(text(0, 1), "     <DIR>");
  EXPECT_EQ(text(0, longNames), "");
  EXPECT_EQ(PictureKey(m->index(0, 0)), f.ImageList[2].cacheKey());
  EXPECT_EQ(key(0, 0).toString(), "");
  EXPECT_LT(key(0, 1).toLongLong(), -1);
  EXPECT_EQ(key(0, longNames).toString(), "");
  // A file with a long name: shown in the third column, which sorts by it.
  const int longName = f.RowOf("LONGNA~1.TXT") - 1;
  EXPECT_EQ(text(longName, 0), "LONGNA~1.TXT");
  EXPECT_EQ(text(longName, 1), "      1300");
  EXPECT_EQ(text(longName, longNames), "Long name.txt");
  EXPECT_EQ(PictureKey(m->index(longName, 0)), f.ImageList[0].cacheKey());
  EXPECT_EQ(key(longName, longNames).toString(), "long name.txt");

  // An empty root: the status bar says so, over one row with nothing in it.
  TestImage empty;
  Open(empty);
  ASSERT_EQ(m->rowCount(), 1);
  EXPECT_EQ(f.DirGrid->RowCount(), 2);
  EXPECT_EQ(header(0), "Name");
  EXPECT_EQ(f.Totals->text(), "No files");
  // The one row of an empty root has no data in any column for any of these roles.
  for (int column = 0; column < DirModel::ColumnCount; ++column)
    for (const int role : {static_cast<int>(Qt::DisplayRole), static_cast<int>(Qt::DecorationRole), DirModel::SortRole})
      EXPECT_FALSE(m->index(0, column).data(role).isValid()) << column << " " << role;
}

// Builds a listing entry without an image; a size of UINT32_MAX marks a directory, whose stored
// size is 0.
fat::Entry ListedEntry(const std::string& shortName, uint32_t size, const std::string& longName = "") {
  fat::Entry entry;
  entry.ShortName = shortName;
  entry.LongName = longName;
  entry.Attr = size == UINT32_MAX ? fat::AttrDirectory : 0;
  entry.Size = size == UINT32_MAX ? 0 : size;
  return entry;
}

// A proxy model sorting by the model's sort keys puts the rows in the order
// a file manager shows: ".." first, directories before files by size, names
// regardless of case, the 8.3 name's extension after its name.
TEST_F(Window, SortKeysOfTheGridModelOrderTheRowsOfEachColumn) {
  const uint32_t dir = UINT32_MAX;
  Listing listing;
  listing.Entries = {ListedEntry("..      .   ", dir),
                     ListedEntry("ZED     .   ", dir, "alpha folder"),
                     ListedEntry("A-B     .TXT", 5),
                     ListedEntry("A       .TXT", 10),
                     ListedEntry("ABC     .A  ", 700),
                     ListedEntry("AB      .Z  ", 0),
                     ListedEntry("README~1.TXT", 100, "Read me.txt"),
                     ListedEntry("NOEXT   .   ", 200)};
  // ListLine gives each entry its text line.
  for (const fat::Entry& entry : listing.Entries) listing.DirLines.push_back(ListLine(entry));
  // Three null pixmaps: pictures play no part in sorting.
  const std::vector<QPixmap> pictures(3);
  DirModel model(listing, pictures);
  QSortFilterProxyModel sorted;
  sorted.setSourceModel(&model);
  // The proxy sorts on SortRole, not on the displayed text.
  sorted.setSortRole(DirModel::SortRole);

  const struct {
    int Column;
    Qt::SortOrder Order;
    std::vector<std::string> Names;
  } cases[] = {
      {DirModel::NameColumn, Qt::AscendingOrder,
       {"..", "A.TXT", "A-B.TXT", "AB.Z", "ABC.A", "NOEXT", "README~1.TXT", "ZED"}},
      {DirModel::NameColumn, Qt::DescendingOrder,
       {"ZED", "README~1.TXT", "NOEXT", "ABC.A", "AB.Z", "A-B.TXT", "A.TXT", ".."}},
      {DirModel::SizeColumn, Qt::AscendingOrder,
       {"..", "ZED", "AB.Z", "A-B.TXT", "A.TXT", "README~1.TXT", "NOEXT", "ABC.A"}},
      {DirModel::SizeColumn, Qt::DescendingOrder,
       {"ABC.A", "NOEXT", "README~1.TXT", "A.TXT", "A-B.TXT", "AB.Z", "ZED", ".."}},
      // Long names and, where there is none, 8.3 names: "alpha folder"
      // before "NOEXT" and "Read me.txt".
      {DirModel::LongNameColumn, Qt::AscendingOrder,
       {"..", "A-B.TXT", "A.TXT", "AB.Z", "ABC.A", "ZED", "NOEXT", "README~1.TXT"}},
  };
  for (const auto& c : cases) {
    sorted.sort(c.Column, c.Order);
    std::vector<std::string> names;
    for (int row = 0; row < sorted.rowCount(); ++row) {
      // Maps each sorted row back to its listing entry.
      const QModelIndex source = sorted.mapToSource(sorted.index(row, c.Column));
      names.push_back(listing.Entries[static_cast<size_t>(source.row())].ShownShortName());
    }
    EXPECT_EQ(names, c.Names) << "column " << c.Column << (c.Order == Qt::AscendingOrder ? " up" : " down");
  }
}

// The first column of x in [from, to) of the band that has a dark pixel; -1 for none.
int FirstDarkColumn(const QImage& shot, int from, int to, int top, int height) {
  // Scans column by column from the left, each column top to bottom; a pixel with qGray below 96
  // counts as dark.
  for (int x = from; x < to; ++x)
    for (int y = top; y < top + height; ++y)
      if (qGray(shot.pixel(x, y)) < 96) return x;
  return -1;
}

TEST_F(Window, GridPaintsPicturesAndTextsOfTheModelInTheirPlaces) {
  TestImage image;
  image.Put("README.TXT", Bytes(1000));
  image.Put("ZULU.TXT", "z");
  Open(image);
  ScriptedForm& f = *Form;
  f.Select("ZULU.TXT");  // README's row is drawn on white
  QApplication::processEvents();
  const QModelIndex name = f.DirGrid->model()->index(f.RowOf("README.TXT") - 1, 0);
  const QModelIndex size = name.siblingAtColumn(1);
  const QImage shot = f.DirGrid->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
  // The picture at 2, 4 in the name cell.
  const QRect nameCell = f.DirGrid->visualRect(name);
  // The file picture drawn on white, as the cell shows it on an unselected row.
  QImage picture(16, 16, QImage::Format_RGB32);
  picture.fill(Qt::white);
  {
    QPainter painter(&picture);
    painter.drawPixmap(0, 0, f.ImageList[0]);
  }
  EXPECT_TRUE(shot.copy(QRect(nameCell.topLeft() + QPoint(2, 4), QSize(16, 16))) == picture) << "the file picture at 2, 4";
  // The name from 20 on, the size field from 4 on (after its blanks), both
  // from 4 below the top.
  const int nameAt = FirstDarkColumn(shot, nameCell.left() + 18, nameCell.right(), nameCell.top() + 4, 16);
  EXPECT_GE(nameAt, nameCell.left() + 20);
  EXPECT_LE(nameAt, nameCell.left() + 23);
  // The 4 pixels above the text hold nothing dark.
  EXPECT_EQ(FirstDarkColumn(shot, nameCell.left() + 18, nameCell.right(), nameCell.top(), 4), -1);
  const QRect sizeCell = f.DirGrid->visualRect(size);
  // The 1000 is shown as "      1000", so its first digit sits after six blanks.
  const int blanks = QFontMetrics(f.DirGrid->font()).horizontalAdvance("      ");
  const int sizeAt = FirstDarkColumn(shot, sizeCell.left(), sizeCell.right(), sizeCell.top(), sizeCell.height());
  EXPECT_GE(sizeAt, sizeCell.left() + 4 + blanks);
  EXPECT_LE(sizeAt, sizeCell.left() + 7 + blanks);
  // The header's texts from 4, 4 in their sections.
  QHeaderView* header = f.DirGrid->horizontalHeader();
  const QImage top = header->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
  // For the Name and Size headers, the text starts 4 to 7 pixels into the section.
  for (int section = 0; section < 2; ++section) {
    const int left = header->sectionViewportPosition(section);
    const int at = FirstDarkColumn(top, left + 2, left + header->sectionSize(section) - 2, 4, 16);
    EXPECT_GE(at, left + 4) << section;
    EXPECT_LE(at, left + 7) << section;
  }
}

// A new listing keeps the selected rows where they still exist.
TEST_F(Window, RelistingKeepsTheSelectedRowsThatStillExist) {
  TestImage image;
  image.Put("A.TXT", "a");
  image.Put("B.TXT", "b");
  image.Put("C.TXT", "c");
  Open(image);
  ScriptedForm& f = *Form;
  f.Select("B.TXT", "C.TXT");
  f.onRefreshTriggered();
  EXPECT_EQ(f.DirGrid->SelectedRows(), (std::vector<int>{2, 3}));
  image.Remove("C.TXT");
  f.onRefreshTriggered();
  EXPECT_EQ(f.DirGrid->SelectedRows(), (std::vector<int>{2}));
  image.Remove("B.TXT");
  image.Remove("A.TXT");
  f.onRefreshTriggered();
  // With every file gone, the single empty row takes the selection and is current.
  EXPECT_EQ(f.DirGrid->SelectedRows(), (std::vector<int>{1}));
  EXPECT_EQ(f.DirGrid->currentIndex().row(), 0);
}

// ---------------------------------------------------------------------------
// The file manager: menu bar, columns, free space, sorting, moving,
// properties, invalid names.

// The digits of the free space mdir reports for the image.
std::string MdirFreeBytes(const TestImage& image) {
  // Takes the digits from the start of the line up to "bytes free", so separators are dropped.
  // When the phrase is missing it returns mdir's text with a prefix; that text can never equal a
  // digit string, so the comparison fails and shows the output.
  const std::string out = murbeck::Run("mdir -a -i " + image.Path + " :: 2>&1");
  const size_t at = out.find("bytes free");
  if (at == std::string::npos) return "mdir: " + out;
  size_t from = out.rfind('\n', at);
  std::string digits;
  for (size_t i = from == std::string::npos ? 0 : from; i < at; ++i)
    if (out[i] >= '0' && out[i] <= '9') digits += out[i];
  return digits;
}

// Keeps only the digits: "1,435,648 bytes free" gives "1435648".
std::string Digits(const QString& text) {
  std::string digits;
  for (const QChar c : text)
    if (c.isDigit()) digits += static_cast<char>(c.unicode());
  return digits;
}

TEST_F(Window, MenuBarOffersTheCommandsWithTheirKeysAndLeavesTheGridItsOwn) {
  TestImage image;
  image.Put("A.TXT", "a");
  ScriptedForm& f = *Form;
  // Each action as "text|shortcut", so an action without a shortcut ends with "|".
  auto texts = [](QMenu* menu) {
    std::vector<std::string> out;
    for (QAction* a : menu->actions())
      if (!a->isSeparator()) out.push_back(a->text().toStdString() + "|" + a->shortcut().toString().toStdString());
    return out;
  };
  EXPECT_EQ(f.MenuBar->actions().size(), 3);
  EXPECT_EQ(texts(f.ImageBarMenu), (std::vector<std::string>{"Connect Image...|Ctrl+O", "New Image...|Ctrl+N", "Check Image|"}));
  EXPECT_EQ(texts(f.FileBarMenu),
            (std::vector<std::string>{"Add File(s) to Image|Ins", "Copy Selected File(s) from Image|Return",
                                      "Delete Selected File(s) from Image|Del", "Rename|F2", "Move...|F6", "Cut|Ctrl+X",
                                      "Paste|Ctrl+V", "Make a New Directory|", "Properties...|Alt+Return",
                                      "8.3 names only|"}));
  EXPECT_EQ(texts(f.ViewBarMenu), (std::vector<std::string>{"Refresh Directory|F5", "Boot-Sector Dump|"}));
  // The grid's own keys are shown only: they reach the grid, not the window.
  for (QAction* a : {f.AddFile, f.CopFile, f.DelFile, f.RenameFile})
    EXPECT_EQ(a->shortcutContext(), Qt::WidgetShortcut) << a->text().toStdString();
  // The grid's actions use WidgetShortcut, so their keys fire only in the grid and the menu merely
  // shows them. Move stays disabled until an image is open.
  EXPECT_FALSE(f.MoveFile->isEnabled()) << "no image yet";

  // The window's keys work while the grid has the focus: F5 lists the
  // directory afresh, Ctrl+O asks for an image.
  Open(image);
  f.activateWindow();
  // Window shortcuts need the window to be active.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&f));
  EXPECT_TRUE(f.MoveFile->isEnabled());
  image.Put("B.TXT", "b");
  f.DirGrid->setFocus();
  QTest::keyClick(f.DirGrid, Qt::Key_F5);
  EXPECT_EQ(f.Lines().size(), 2u);
  f.FileAnswers.push_back({});
  // Ctrl+O pressed in the grid reaches the window's Connect Image.
  QTest::keyClick(f.DirGrid, Qt::Key_O, Qt::ControlModifier);
  ASSERT_EQ(f.FileDialogs.size(), 1u);
  EXPECT_EQ(f.FileDialogs[0].Mode, QFileDialog::ExistingFile);
  // Delete is still the grid's: one question, as before.
  f.Select("A.TXT");
  f.Answers = {true};
  QTest::keyClick(f.DirGrid, Qt::Key_Delete);
  EXPECT_EQ(f.Shown, std::vector<std::string>{"A.TXT - Delete this File?"});
  EXPECT_FALSE(image.Has("A.TXT"));
}

TEST_F(Window, ColumnsShowDateTimeAndAttributesAndTheStatusBarTheFreeSpace) {
  TestImage image;
  const std::string host = image.HostFile("dated.txt", Bytes(700));
  // TZ=UTC for both touch and mcopy -m, which keeps the host file's time, so 05:06 is stored
  // whatever the host's zone.
  murbeck::Run("TZ=UTC touch -d '2021-03-04 05:06:08' " + host);
  int st = 0;
  murbeck::Run("TZ=UTC mcopy -m -i " + image.Path + " " + host + " ::DATED.TXT 2>&1", &st);
  ASSERT_EQ(st, 0);
  // +r +h -a gives "RH--".
  murbeck::Run("mattrib -i " + image.Path + " +r +h -a ::DATED.TXT 2>&1", &st);
  ASSERT_EQ(st, 0);
  image.Put("PLAIN.TXT", "p");
  Open(image);
  ScriptedForm& f = *Form;
  const QAbstractItemModel* m = f.GridModel;
  auto text = [&](const std::string& name, int column) {
    return m->index(f.RowOf(name) - 1, column).data().toString().toStdString();
  };
  EXPECT_EQ(text("DATED.TXT", DirModel::DateColumn), "2021-03-04 05:06");
  EXPECT_EQ(text("DATED.TXT", DirModel::AttributesColumn), "RH--");
  EXPECT_EQ(text("PLAIN.TXT", DirModel::AttributesColumn), "---A");
  // The size is right-aligned in ten places.
  EXPECT_EQ(text("DATED.TXT", DirModel::SizeColumn), "       700");

  // The free space as mdir counts it, renewed after each change.
  EXPECT_TRUE(f.FreeSpace->text().endsWith(" bytes free")) << f.FreeSpace->text().toStdString();
  EXPECT_EQ(Digits(f.FreeSpace->text()), MdirFreeBytes(image));
  // 20000 bytes need 40 clusters of 512 (39 hold only 19968), which is 20480 bytes. Before the
  // drop 2844 of 2847 clusters were free (700 bytes take 2, "p" takes 1), 1456128 bytes; less
  // 20480 that gives 1435648.
  f.DropHostFiles({QString::fromStdString(image.HostFile("big.bin", Bytes(20000)))});
  EXPECT_EQ(Digits(f.FreeSpace->text()), MdirFreeBytes(image));
  EXPECT_EQ(f.FreeSpace->text().toStdString(), "1,435,648 bytes free");
}

TEST_F(Window, ClickingAColumnHeaderSortsByItWithTheParentFirst) {
  TestImage image;
  image.Mkdir("DOCS");
  image.Put("DOCS/BIG.TXT", Bytes(3000));
  image.Put("DOCS/A small one.txt", "s");
  image.Put("DOCS/MID.TXT", Bytes(900));
  image.Mkdir("DOCS/SUB");
  Open(image);
  ScriptedForm& f = *Form;
  f.Select("DOCS");
  f.Key(Qt::Key_Return);
  auto names = [&] {
    std::vector<std::string> out;
    for (const fat::Entry& e : f.DirListing.Entries) out.push_back(e.ShownShortName());
    return out;
  };
  // Unsorted, the entries stand in the order they were written.
  EXPECT_EQ(names(), (std::vector<std::string>{"..", "BIG.TXT", "ASMALL~1.TXT", "MID.TXT", "SUB"}));
  QHeaderView* header = f.DirGrid->horizontalHeader();
  auto click = [&](int section) {
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(section) + header->sectionSize(section) / 2, 10));
  };
  f.Select("MID.TXT");
  // Ascending by size: "..", then SUB as a directory, then files of 1, 900 and 3000 bytes.
  // MID.TXT, selected before the click, is now on row 4.
  click(DirModel::SizeColumn);
  EXPECT_EQ(names(), (std::vector<std::string>{"..", "SUB", "ASMALL~1.TXT", "MID.TXT", "BIG.TXT"}));
  EXPECT_EQ(f.DirGrid->SelectedRows(), std::vector<int>{4}) << "the selected entry stays selected";
  // The second click reverses the order, with ".." still first.
  click(DirModel::SizeColumn);
  EXPECT_EQ(names(), (std::vector<std::string>{"..", "BIG.TXT", "MID.TXT", "ASMALL~1.TXT", "SUB"}));
  // By long name: "a small one.txt", then "big.txt", "mid.txt" and "sub".
  click(DirModel::LongNameColumn);
  EXPECT_EQ(names(), (std::vector<std::string>{"..", "ASMALL~1.TXT", "BIG.TXT", "MID.TXT", "SUB"}));
  // A new listing keeps the order ("a small one.txt" before "aaa.txt");
  // the commands act on the rows as shown.
  image.Put("DOCS/AAA.TXT", "a");
  f.onRefreshTriggered();
  // "aaa.txt" follows "a small one.txt" because a blank, 0x20, sorts before 'a'.
  EXPECT_EQ(names(), (std::vector<std::string>{"..", "ASMALL~1.TXT", "AAA.TXT", "BIG.TXT", "MID.TXT", "SUB"}));
  // Rows 2 and 3 as shown are ASMALL~1.TXT and AAA.TXT, and those two are deleted.
  f.DirGrid->SetSelection(2, 3);
  f.Answers = {true};
  f.onDeleteTriggered();
  EXPECT_EQ(names(), (std::vector<std::string>{"..", "BIG.TXT", "MID.TXT", "SUB"}));
  EXPECT_TRUE(image.Clean());
}

TEST_F(Window, EntriesMoveByF6ByCutAndPasteAndByADropOnAFolderRow) {
  TestImage image;
  image.Put("A.TXT", "a");
  image.Put("B.TXT", "b");
  image.Put("Long name.txt", "long");
  image.Mkdir("DOCS");
  image.Mkdir("DOCS/OLD");
  image.Put("DOCS/C.TXT", "c");
  Open(image);
  ScriptedForm& f = *Form;

  // Move... asks for a directory by its path.
  f.Select("A.TXT");
  // An absolute path in mixed case; the directory is found regardless of case.
  f.MoveTyping = "/docs/Old";
  f.onMoveTriggered();
  // The Move dialog opens with the current directory's path.
  EXPECT_EQ(f.MoveShown, "/");
  EXPECT_EQ(image.Names("DOCS/OLD"), "::/DOCS/OLD/A.TXT\n");
  EXPECT_FALSE(image.Has("A.TXT"));
  f.Select("B.TXT");
  f.MoveTyping = "NOWHERE";
  f.onMoveTriggered();
  // The unknown directory is refused and B.TXT stays.
  EXPECT_EQ(f.Shown, std::vector<std::string>{"NOWHERE - Directory not found on Image"});
  EXPECT_TRUE(image.Has("B.TXT"));

  // Cut here, paste in another directory: the long name goes along.
  f.Select("B.TXT", "LONGNA~1.TXT");
  f.onCutTriggered();
  f.Select("DOCS");
  f.Key(Qt::Key_Return);
  f.onPasteTriggered();
  // DOCS alone is left in the root.
  EXPECT_EQ(image.Names(), "::/DOCS/\n");
  EXPECT_EQ(image.Content("DOCS/Long name.txt"), "long");
  EXPECT_EQ(image.Content("DOCS/B.TXT"), "b");
  f.onPasteTriggered();  // pasted once only
  // Still one message, the NOWHERE one: the second paste did nothing and said nothing.
  EXPECT_EQ(f.Shown.size(), 1u);

  // Rows dragged onto a folder row move into it; onto a file row, or onto
  // one of themselves, they cannot be dropped.
  f.Select("C.TXT", "B.TXT");
  std::unique_ptr<QMimeData> carried(f.DragOutMimeData());
  ASSERT_TRUE(carried);
  // Sends drag-enter, drag-move and drop onto the named row; returns false where the drag-move is
  // refused.
  auto drop = [&](const std::string& name) {
    const QPoint at = f.DirGrid->visualRect(f.GridModel->index(f.RowOf(name) - 1, 0)).center();
    QDragEnterEvent move(at, Qt::CopyAction | Qt::MoveAction, carried.get(), Qt::LeftButton, {});
    QApplication::sendEvent(f.DirGrid->viewport(), &move);
    // Taken everywhere (the moves that follow decide), a move onto a folder row.
    EXPECT_TRUE(move.isAccepted());
    QDragMoveEvent over(at, Qt::CopyAction | Qt::MoveAction, carried.get(), Qt::LeftButton, {});
    QApplication::sendEvent(f.DirGrid->viewport(), &over);
    if (!over.isAccepted()) return false;
    EXPECT_EQ(over.dropAction(), Qt::MoveAction);
    QDropEvent event(at, Qt::CopyAction | Qt::MoveAction, carried.get(), Qt::LeftButton, {});
    QApplication::sendEvent(f.DirGrid->viewport(), &event);
    return event.isAccepted();
  };
  // A file row that was not dragged, and a row that was, both refuse the drop.
  EXPECT_FALSE(drop("LONGNA~1.TXT"));
  EXPECT_FALSE(drop("C.TXT"));
  EXPECT_TRUE(drop("OLD"));
  EXPECT_EQ(image.Names("DOCS/OLD"), "::/DOCS/OLD/A.TXT\n::/DOCS/OLD/C.TXT\n::/DOCS/OLD/B.TXT\n");
  // DOCS keeps OLD and the long-named file.
  EXPECT_EQ(image.Names("DOCS"), "::/DOCS/OLD/\n::/DOCS/Long name.txt\n");
  // A directory into itself is refused with its reason; onto ".." is up.
  f.Select("OLD");
  carried.reset(f.DragOutMimeData());
  EXPECT_FALSE(drop("OLD"));
  EXPECT_TRUE(drop(".."));
  EXPECT_EQ(image.Names(), "::/OLD/\n::/DOCS/\n");  // in A.TXT's place
  EXPECT_EQ(image.Content("OLD/C.TXT"), "c");
  EXPECT_EQ(f.Shown.size(), 1u);
  EXPECT_TRUE(image.Clean());
}

TEST_F(Window, PropertiesShowTheEntryAndChangeItsAttributes) {
  TestImage image;
  image.Put("README.TXT", Bytes(3000));
  image.Mkdir("DOCS");
  Open(image);
  ScriptedForm& f = *Form;
  f.Select("README.TXT");
  f.PropertiesScript = [](PropertiesDialog& p) {
    EXPECT_EQ(p.ShortName->text(), "README.TXT");
    EXPECT_EQ(p.LongName->text(), "(none)");
    EXPECT_EQ(p.Kind->text(), "File");
    EXPECT_EQ(p.Size->text(), "3,000 bytes");
    // 3000 bytes fill six 512-byte clusters, which is 3072 bytes on the volume.
    EXPECT_TRUE(p.Clusters->text().startsWith("6 of 512 bytes (3,072 bytes on the volume)")) << p.Clusters->text().toStdString();
    EXPECT_FALSE(p.Written->text().isEmpty());
    EXPECT_FALSE(p.ReadOnlyBox->isChecked());
    EXPECT_TRUE(p.ArchiveBox->isChecked());
    EXPECT_TRUE(p.HiddenBox->isEnabled());
    // Read-only and hidden are set and archive cleared, so mattrib shows H and R and the grid
    // shows "RH--".
    p.ReadOnlyBox->setChecked(true);
    p.HiddenBox->setChecked(true);
    p.ArchiveBox->setChecked(false);
    return true;
  };
  f.onPropertiesTriggered();
  EXPECT_EQ(murbeck::Run("mattrib -i " + image.Path + " ::README.TXT"), "      HR     ::/README.TXT\n");
  EXPECT_EQ(f.GridModel->index(f.RowOf("README.TXT") - 1, DirModel::AttributesColumn).data().toString(), "RH--");
  // Cancel changes nothing; a directory keeps its directory bit.
  f.PropertiesScript = [](PropertiesDialog& p) {
    p.SystemBox->setChecked(true);
    return false;
  };
  f.onPropertiesTriggered();
  EXPECT_EQ(murbeck::Run("mattrib -i " + image.Path + " ::README.TXT"), "      HR     ::/README.TXT\n");
  f.Select("DOCS");
  f.PropertiesScript = [](PropertiesDialog& p) {
    EXPECT_EQ(p.Kind->text(), "Directory");
    EXPECT_TRUE(p.Clusters->text().startsWith("1 of 512 bytes")) << p.Clusters->text().toStdString();
    // The System bit on a directory: its listing line stays a <DIR> line, so the directory bit was
    // kept.
    p.SystemBox->setChecked(true);
    return true;
  };
  f.onPropertiesTriggered();
  EXPECT_EQ(f.Lines()[f.RowOf("DOCS") - 1], kDocsLine);
  EXPECT_EQ(murbeck::Run("mattrib -i " + image.Path + " ::DOCS"), "     S       ::/DOCS\n");
  EXPECT_TRUE(image.Clean());

  // On an image opened read-only the boxes cannot be changed.
  TestImage other;
  other.Put("README.TXT", "r");
  // The flock makes the window open this image read-only.
  const int locker = open(other.Path.c_str(), O_RDONLY);
  ASSERT_EQ(flock(locker, LOCK_EX), 0);
  Open(other);
  close(locker);
  f.Select("README.TXT");
  f.PropertiesScript = [](PropertiesDialog& p) {
    EXPECT_FALSE(p.ReadOnlyBox->isEnabled());
    return true;
  };
  f.onPropertiesTriggered();
  // No message box came.
  EXPECT_TRUE(f.Shown.empty());
}

// Names no FAT entry may hold: escaped and marked in the grid.
TEST(WindowText, InvalidNamesAreEscapedAndDetected) {
  EXPECT_TRUE(IsInvalidShortName("A\x01      .TXT"));
  EXPECT_TRUE(IsInvalidShortName("A*      .TXT"));
  EXPECT_FALSE(IsInvalidShortName("README  .TXT"));
  EXPECT_FALSE(IsInvalidShortName("..      .   "));
  EXPECT_FALSE(IsInvalidShortName("\x05" "BC     .TXT"));  // stands for 0xE5
  EXPECT_EQ(EscapedShortName("A\x01\x7F     .TXT"), "A\\x01\\x7F     .TXT");
  EXPECT_EQ(EscapedShortName(std::string("\x82" "T      .   ")), QString::fromUtf8("éT      .   "));
  EXPECT_TRUE(IsInvalidLongName("bad\x01name"));
  EXPECT_TRUE(IsInvalidLongName("a\xff" "b"));
  EXPECT_FALSE(IsInvalidLongName("Grüße.txt"));
  EXPECT_FALSE(IsInvalidLongName(""));
  EXPECT_EQ(EscapedLongName("a\xff" "b\x01" "c"), "a\\xFFb\\x01c");
  EXPECT_EQ(EscapedLongName("Grüße"), QString::fromUtf8("Grüße"));
  // A zero date and time give empty text.
  EXPECT_EQ(DosStampText(0, 0), "");
  EXPECT_EQ(AttributesText(0x27), "RHSA");
}

TEST_F(Window, EntriesWithInvalidNamesAreShownEscapedAndMarked) {
  TestImage image;
  image.Put("AB.TXT", "ab");
  image.Put("Long name.txt", "long");
  image.Put("GOOD.TXT", "good");
  {
    // The 8.3 name AB.TXT gets a control byte; the long name one too.
    std::string bytes = testimg::ReadFile(image.Path);
    // On the image an 8.3 name is 11 bytes without the dot, the name padded to 8: "AB      TXT".
    const size_t shortAt = bytes.find("AB      TXT");
    ASSERT_NE(shortAt, std::string::npos);
    // The second byte of the name becomes 0x01.
    bytes[shortAt + 1] = '\x01';
    // Long names are stored as UTF-16LE, so "Long" is L,0,o,0,n,0,g,0; offset 2 is the 'o', which
    // becomes 0x02.
    const std::string utf16("L\0o\0n\0g\0", 8);
    const size_t longAt = bytes.find(utf16);
    ASSERT_NE(longAt, std::string::npos);
    bytes[longAt + 2] = '\x02';
    testimg::WriteFile(image.Path, bytes);
  }
  Open(image);
  ScriptedForm& f = *Form;
  const QAbstractItemModel* m = f.GridModel;
  ASSERT_EQ(f.Lines().size(), 3u);
  // Root rows in the order written: the damaged AB.TXT, then the long-named file, then GOOD.TXT.
  const QModelIndex bad = m->index(0, DirModel::NameColumn);
  EXPECT_EQ(bad.data().toString(), "A\\x01      .TXT");
  EXPECT_TRUE(bad.data(Qt::ForegroundRole).isValid());
  EXPECT_FALSE(bad.data(Qt::ToolTipRole).toString().isEmpty());
  const QModelIndex badLong = m->index(1, DirModel::LongNameColumn);
  EXPECT_EQ(badLong.data().toString(), "L\\x02ng name.txt");
  EXPECT_TRUE(badLong.data(Qt::ForegroundRole).isValid());
  // The long-named entry's alias is valid, so only its long name is marked.
  EXPECT_FALSE(m->index(1, DirModel::NameColumn).data(Qt::ForegroundRole).isValid());
  const QModelIndex good = m->index(2, DirModel::NameColumn);
  EXPECT_EQ(good.data().toString(), "GOOD    .TXT");
  EXPECT_FALSE(good.data(Qt::ForegroundRole).isValid());
  EXPECT_FALSE(good.data(Qt::ToolTipRole).isValid());
}

}  // namespace
}  // namespace murbeck
