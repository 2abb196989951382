// The main window: start-up state, documents, recent files, the close question, the run control
// and the tray, on the offscreen platform. Runs use the fake tag server and offline sessions.
#include "ui/TForm1.h"

#include <QAccessible>
#include <QAction>
#include <QComboBox>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QSettings>
#include <QSignalSpy>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QTimer>
#include <QToolButton>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "config/KSCludLdConst.h"
#include "config/Secrets.h"
#include "runtime/RunLock.h"
#include "runtime/TRunEngine.h"
#include "tests/runtime/FakeTagServer.h"
#include "tests/support/PromptRecorder.h"
#include "tests/support/TestSupport.h"
#include "ui/TConfigEditor.h"
#include "ui/TItemGridModel.h"
#include "ui/TOpenFileHistories.h"
#include "ui/TPrompts.h"

namespace {

using testsupport::PromptRecorder;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// fromStdString reads UTF-8 and toStdString gives it back, which is how the Japanese titles and
// questions can be compared with plain literals.
QString Q(const std::string& s) { return QString::fromStdString(s); }

// A document in the layout this program writes: one broker per caption, each with one group
// holding one item bound to tag "Temp"; an empty endpoint when endpoint is "".
std::string Document(const std::vector<std::string>& brokers, const std::string& endpoint = "127.0.0.1") {
  // The text comes from the program's own SaveToStream, so loading it and serialising it again
  // gives the same bytes and the document counts as unmodified. Hand-written JSON does not have
  // this property, which AHandFormattedFileCountsAsModifiedAtOnce uses.
  TBrokers doc;
  for (const auto& caption : brokers) {
    auto br = std::make_unique<TBroker>();
    br->fCaption = caption;
    br->fMQTTEndPoint = endpoint;
    auto gr = std::make_unique<TMQTTGroup>();
    gr->fCaption = caption + "-G";
    // For the caption "Plant" the group is "Plant-G" and the topic "plant/Plant".
    gr->fTopic = "plant/" + caption;
    gr->fInterval = 1;
    auto it = std::make_unique<TMQTTItem>();
    it->fCaption = "temp";
    it->fMQTTTag = "temp";
    it->fKSTAG = "Temp";
    // Each object moves into its parent, so doc owns the whole tree. The local pointer is null
    // after the move, so the fields have to be set before it.
    gr->Items.push_back(std::move(it));
    br->Groups.push_back(std::move(gr));
    doc.Brokers.push_back(std::move(br));
  }
  std::string bytes;
  doc.SaveToStream(bytes);
  return bytes;
}

// The serialised form is the measure of equality here: two documents count as the same when their
// bytes are.
std::string Bytes(const TBrokers& b) {
  std::string s;
  b.SaveToStream(s);
  return s;
}

// Gives each test a visible window with an engine and a monitor, on a folder of its own. Message
// boxes and file dialogs go to the recorder, and program starts and opened URLs go to vectors
// through the window's hooks. DoInit is left to the tests, because the start-up arguments are part
// of what they try out; a test that skips it works on the window as constructed.
class Form1Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variables and the settings path have to be in place before the window exists, since it
    // reads the stored recent list at creation. They point into the test's folder, which keeps the
    // user's own settings out of the results.
    setenv("XDG_CONFIG_HOME", dir.Path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir.Path().c_str(), 1);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, Q(dir.Path()));
    fake::Install();
    // "Temp" is the tag that Document() binds its items to, so a run of such a document finds it
    // on the fake server.
    fake::Server().tags["Temp"] = {1, 0};
    form = std::make_unique<TForm1>();
    Wire(*form);
    // The engine is built on the form's own configuration, so the form has to come first here and
    // go last in TearDown.
    engine = std::make_unique<TRunEngine>(form->Brokers());
    engine->SetScanInterval(std::chrono::milliseconds(0));
    monitor = std::make_unique<QWidget>(nullptr, Qt::Window);
    // The form gets plain pointers; the fixture keeps ownership of both objects.
    form->SetMonitor(monitor.get(), engine.get());
    form->show();
  }
  void TearDown() override {
    // The engine goes before the configuration it points into.
    monitor.reset();
    engine.reset();
    form.reset();
    // Some tests end with a run still going. The fake is taken away last so that the engine is
    // destroyed while it is still installed.
    fake::Uninstall();
  }
  // Separate from SetUp because some tests create a further window that needs the same hooks. The
  // lambdas capture the fixture, and returning true tells the window that the start or the opening
  // worked.
  void Wire(TForm1& f) {
    f.fStarter = [this](const QString& program, const QStringList& args) {
      started.push_back(QStringList{program} + args);
      return true;
    };
    f.fOpenUrl = [this](const QUrl& url) {
      opened.push_back(url);
      return true;
    };
    // Reads the member at each call, so a test can switch the tray on after the window has been
    // built.
    f.fTrayAvailable = [this] { return trayAvailable; };
    // This path is never executed: fStarter only records it, and the tests compare it as the first
    // element of a start.
    f.fProgram = "/opt/velmora/velmora";
    f.fProgramDir = "/opt/velmora";
  }
  std::string Doc(const std::string& name, const std::string& bytes) {
    WriteFile(dir.File(name), bytes);
    return dir.File(name);
  }
  // Reads the stored list through a QSettings of its own and not the window's menu, so it proves
  // what was written. The value is one string with the newest path first and "\r\n" between paths.
  // Skipping empty parts makes a missing value an empty list and not a list with one empty entry.
  QStringList Recent() {
    QSettings s(QSettings::NativeFormat, QSettings::UserScope, "OpnFilHs");
    QStringList out;
    for (const QString& l : s.value("OFH/Velmora").toString().split("\r\n", Qt::SkipEmptyParts)) out << l;
    return out;
  }
  // Any edit that changes the document's bytes.
  void Edit() { form->Brokers().Brokers[0]->fCaption += "x"; }
  // A document whose run can start here: fake tag server, offline sessions.
  void OpenRunnable() {
    // A failed ASSERT leaves only this helper, not the calling test, which is why callers check
    // Running() themselves after starting.
    ASSERT_TRUE(form->LoadFile(Q(Doc("plant.json", Document({"Plant"})))));
    // The switch is copied to engine->fbOffline when a run starts, so it has to be set before
    // that.
    form->btnCloudUp->setChecked(true);
  }
  // Compares the controls with one state: whatever edits, replaces or leaves the document is
  // enabled exactly when nothing runs, and Run and Stop show opposite states. Calling it with
  // false needs a document with a broker, a group and an item, since a missing broker or group
  // disables commands for its own reason.
  void ExpectRunningControls(bool running) {
    for (QAction* a : {form->actNew, form->actOpen, form->actSave, form->actSaveAs, form->actExit})
      EXPECT_EQ(a->isEnabled(), !running) << a->objectName().toStdString();
    for (QToolButton* b : {form->btnNew, form->btnOpen, form->btnSave, form->btnCloudUp})
      EXPECT_EQ(b->isEnabled(), !running) << b->objectName().toStdString();
    EXPECT_EQ(form->mnuRecent->isEnabled(), !running);
    TConfigEditor* ed = form->Editor();
    for (QAction* a : {form->actBrokerAdd, form->actBrokerEdit, form->actGroupAdd, form->actGroupEdit, form->actKS})
      EXPECT_EQ(a->isEnabled(), !running) << a->objectName().toStdString();
    for (QToolButton* b : {form->btnAddBroker, ed->btnEditBroker, ed->btnAddGroup, ed->btnEditGroup, ed->btnAddKS,
                           ed->btnCheckTag, ed->btnDownExcel, ed->btnUpExcel})
      EXPECT_EQ(b->isEnabled(), !running) << b->objectName().toStdString();
    // The grid has to refuse typing as well as the buttons. The cell exists because Document()
    // puts one item into its group.
    const QModelIndex cell = ed->fGrid->index(0, 0);
    EXPECT_EQ(ed->fGrid->flags(cell).testFlag(Qt::ItemIsEditable), !running);
    EXPECT_EQ(form->btnStart->isChecked(), running);
    EXPECT_EQ(form->btnStop->isChecked(), !running);
    EXPECT_EQ(form->actRun->isChecked(), running);
    EXPECT_EQ(form->actStop->isChecked(), !running);
  }

  // Declared first and therefore destroyed last, after everything that may still use files in the
  // folder.
  TempDir dir;
  PromptRecorder prompts;
  std::unique_ptr<TForm1> form;
  std::unique_ptr<TRunEngine> engine;
  std::unique_ptr<QWidget> monitor;
  // One entry per start: the program, then its arguments in order.
  std::vector<QStringList> started;
  std::vector<QUrl> opened;
  bool trayAvailable = false;
};

TEST_F(Form1Test, StartsUntitledWithOneBrokerAndClosesWithoutQuestion) {
  form->DoInit({});
  EXPECT_EQ(form->windowTitle().toStdString(), "無題 - Velmora");
  ASSERT_EQ(form->Brokers().Brokers.size(), 1u);
  EXPECT_EQ(form->Brokers().Brokers[0]->fCaption, "Broker1");
  ASSERT_EQ(form->Brokers().Brokers[0]->Groups.size(), 1u);
  EXPECT_EQ(form->Brokers().Brokers[0]->Groups[0]->fCaption, "Group1");
  // SysJSON is the document as it would be written now and InitJSON the baseline it is compared
  // with. Both are equal at start-up, which is why the close further down asks nothing.
  EXPECT_EQ(form->SysJSON(), Bytes(form->Brokers()));
  EXPECT_EQ(form->InitJSON(), form->SysJSON());
  EXPECT_TRUE(form->btnStop->isChecked());
  EXPECT_FALSE(form->btnStart->isChecked());
  EXPECT_FALSE(form->btnCloudUp->isChecked());
  EXPECT_TRUE(form->actStop->isChecked());
  EXPECT_TRUE(form->TrayPresent());

  QSignalSpy closed(form.get(), &TForm1::Closed);
  EXPECT_TRUE(form->close());
  // Exactly one signal: a second would mean that the close was handled twice.
  EXPECT_EQ(closed.count(), 1);
  EXPECT_TRUE(prompts.fShown.empty());
}

TEST_F(Form1Test, MenusShortcutsAndHints) {
  // The shortcuts are compared in Qt's portable text form, which does not vary with the platform
  // or language. An empty string in the table means that the action must have no shortcut.
  struct {
    QAction* a;
    const char* text;
    const char* shortcut;
  } cases[] = {{form->actNew, "&New", "Ctrl+N"},       {form->actOpen, "&Open ...", "Ctrl+O"},
               {form->actSave, "&Save", "Ctrl+S"},     {form->actSaveAs, "Save&As ...", ""},
               {form->actExit, "&Exit", "Alt+F4"},     {form->actRun, "Run", "F9"},
               {form->actStop, "Stop", "Shift+F9"},    {form->actAbout, "&About", ""},
               {form->actHelp, "&Help", ""},           {form->actLog, "Monitor", "Ctrl+M"},
               {form->actCloudUp, "Upload to Cloud", "Ctrl+U"},
               {form->actKS, "Browse Kestrane Tag.", "Ctrl+T"},
               {form->Editor()->actCheckTag, "Check Tags", "Ctrl+K"},
               {form->Editor()->actDownExcel, "Save to Excel ...", "Ctrl+E"},
               {form->Editor()->actUpExcel, "Load from Excel ...", "Ctrl+Shift+E"}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.a->text().toStdString(), c.text);
    EXPECT_EQ(c.a->shortcut().toString().toStdString(), c.shortcut) << c.text;
  }
  struct {
    QToolButton* b;
    const char* hint;
  } hints[] = {{form->btnNew, "New"},       {form->btnOpen, "Open"},           {form->btnSave, "Save"},
               {form->btnAddBroker, "Add Broker"}, {form->btnStart, "Run"}, {form->btnStop, "Stop"},
               {form->btnCloudUp, "Upload to Cloud"}, {form->btnLog, "Show Monitor window"}};
  for (const auto& h : hints) {
    EXPECT_EQ(h.b->toolTip().toStdString(), h.hint);
    // The same words serve as tooltip and as accessible name, so a changed hint has to reach both.
    EXPECT_EQ(h.b->accessibleName().toStdString(), h.hint);
  }
  EXPECT_EQ(form->mnuRecent->title().toStdString(), "&Recent");
  // Every button of the window has a menu item: the bars' buttons and the tabs' close buttons.
  auto menuHas = [](QMenu* m, QAction* a) { return m->actions().contains(a); };
  EXPECT_TRUE(menuHas(form->mnuControl, form->actCloudUp));
  EXPECT_TRUE(menuHas(form->mnuControl, form->actLog));
  for (QAction* a : {form->actKS, form->Editor()->actCheckTag, form->Editor()->actDownExcel,
                     form->Editor()->actUpExcel, form->Editor()->actGroupDelete})
    EXPECT_TRUE(menuHas(form->mnuGroup, a)) << a->objectName().toStdString();
  EXPECT_TRUE(menuHas(form->mnuBroker, form->Editor()->actBrokerDelete));
  // The bar's buttons are in the tab order as well.
  for (QToolButton* b : {form->btnNew, form->btnOpen, form->btnSave, form->btnAddBroker, form->btnStart,
                         form->btnStop, form->btnCloudUp, form->btnLog})
    EXPECT_TRUE(b->focusPolicy() & Qt::TabFocus) << b->objectName().toStdString();
  QStringList tray;
  for (QAction* a : form->PopupMenu1->actions()) tray << a->text();
  EXPECT_EQ(tray, (QStringList{"Show", "Exit"}));
  QStringList exitMenu;
  for (QAction* a : form->Exit1->actions()) exitMenu << a->text();
  EXPECT_EQ(exitMenu, (QStringList{"Exit", "Cancel"}));
}

TEST_F(Form1Test, CommandLineOpensEveryExistingFileInTurn) {
  const auto a = Doc("a.json", Document({"A"}));
  const auto b = Doc("b.json", Document({"B"}));
  // The files are loaded one after the other into this window, so the last one, b, stays.
  // "missing.json" does not exist and is passed over without a message. The recent list ends up
  // with b above a.
  form->DoInit({Q(a), "missing.json", "/run", Q(b)});
  EXPECT_EQ(form->Path(), Q(b));
  EXPECT_EQ(form->windowTitle().toStdString(), "b.json - Velmora");
  EXPECT_EQ(form->Brokers().Brokers[0]->fCaption, "B");
  EXPECT_EQ(form->InitJSON(), ReadFile(b));
  EXPECT_FALSE(form->IsModified(true));
  EXPECT_EQ(Recent(), (QStringList{Q(b), Q(a)}));
  // Lower-case "/run" is no switch: nothing runs and no lock is taken.
  EXPECT_FALSE(form->Running());
  TRunLock other;
  // A TRunLock cannot be acquired while another one holds the name, even within one process, so
  // success here shows that the window took none.
  EXPECT_TRUE(other.Acquire(TRunLock::LockName(b)));
  EXPECT_TRUE(prompts.fShown.empty());
}

TEST_F(Form1Test, RelativePathKeepsItsTitleAndEntersTheRecentListAbsolute) {
  Doc("rel.json", Document({"R"}));
  const QString before = QDir::currentPath();
  // The current folder belongs to the whole process, so it is put back right after DoInit. The
  // document keeps the path as given, but the recent list needs the absolute one: "rel.json" would
  // point elsewhere for an instance started in another folder.
  ASSERT_TRUE(QDir::setCurrent(Q(dir.Path())));
  form->DoInit({"rel.json"});
  QDir::setCurrent(before);
  EXPECT_EQ(form->Path(), "rel.json");
  EXPECT_EQ(form->windowTitle().toStdString(), "rel.json - Velmora");
  EXPECT_EQ(Recent(), (QStringList{Q(dir.File("rel.json"))}));
}

TEST_F(Form1Test, OpenLoadsHereOnlyIntoTheUntouchedStartUpDocument) {
  form->DoInit({});
  const auto a = Doc("a.json", Document({"A"}));
  const auto b = Doc("b.json", Document({"B"}));
  // Queues the answer for the next file dialog. With nothing queued the dialog counts as
  // cancelled, which the last step of this test relies on.
  prompts.File(Q(a));
  form->actOpenExecute();
  ASSERT_EQ(prompts.fFileAsks.size(), 1u);
  EXPECT_FALSE(prompts.fFileAsks[0].save);
  // Qt takes the last pair of parentheses as the pattern, so "(*.*)" belongs to the visible name
  // and "(*)" does the matching.
  EXPECT_EQ(prompts.fFileAsks[0].filter.toStdString(), "JSON (*.json);;全てのファイル(*.*) (*)");
  EXPECT_EQ(form->Path(), Q(a));
  EXPECT_TRUE(started.empty());

  // A document is open now: the next one goes to a new instance, this window stays as it is.
  prompts.File(Q(b));
  form->actOpenExecute();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], (QStringList{"/opt/velmora/velmora", Q(b)}));
  EXPECT_EQ(form->Path(), Q(a));
  EXPECT_EQ(form->Brokers().Brokers[0]->fCaption, "A");

  // Cancelled: nothing.
  form->actOpenExecute();
  EXPECT_EQ(started.size(), 1u);
}

TEST_F(Form1Test, OpenAfterAnEditOfTheUntitledDocumentStartsANewInstance) {
  form->DoInit({});
  // The caption becomes "Broker1x", so the start-up document is no longer untouched and must not
  // be replaced in this window.
  Edit();
  const auto a = Doc("a.json", Document({"A"}));
  prompts.File(Q(a));
  form->actOpenExecute();
  EXPECT_EQ(started, (std::vector<QStringList>{{"/opt/velmora/velmora", Q(a)}}));
  EXPECT_TRUE(form->Path().isEmpty());
  EXPECT_EQ(form->Brokers().Brokers[0]->fCaption, "Broker1x");

  form->actNewExecute();
  // New passes the program alone, with no file argument, and leaves this window's edited document
  // as it is.
  EXPECT_EQ(started.back(), (QStringList{"/opt/velmora/velmora"}));
}

TEST_F(Form1Test, NewInstancesKeepTheCredentialKeyFileThisOneWasStartedWith) {
  form->DoInit({});
  // The key file is a setting of the process and not of the window, so it is put back after the
  // two starts and cannot reach later tests.
  secrets::SetKeyFile(dir.File("plant.key"));
  form->actNewExecute();
  Edit();
  // The edit before this sends the file to a new instance. a.json has not been created, yet the
  // start is made with its path all the same.
  form->OpenFileHistories1OpenFile(Q(dir.File("a.json")));
  secrets::SetKeyFile("");
  const QString key = Q(dir.File("plant.key"));
  // The option and its value come before the document, and a start without a document carries them
  // too.
  EXPECT_EQ(started, (std::vector<QStringList>{{"/opt/velmora/velmora", "--key-file", key},
                                              {"/opt/velmora/velmora", "--key-file", key, Q(dir.File("a.json"))}}));
}

TEST_F(Form1Test, RecentEntryOpensLikeOpen) {
  form->DoInit({});
  const auto a = Doc("a.json", Document({"A"}));
  form->OpenFileHistories1OpenFile(Q(a));
  EXPECT_EQ(form->Path(), Q(a));
  // The menu item carries the entry.
  ASSERT_FALSE(form->mnuRecent->actions().isEmpty());
  EXPECT_EQ(form->mnuRecent->actions()[0]->text().toStdString(), "&0 " + a);
  // The same entry that loaded in place above now starts a new instance, because the document has
  // been changed since.
  Edit();
  form->mnuRecent->actions()[0]->trigger();
  EXPECT_EQ(started, (std::vector<QStringList>{{"/opt/velmora/velmora", Q(a)}}));
}

TEST_F(Form1Test, TheTwentyFirstFilePushesTheOldestOut) {
  form->DoInit({});
  std::vector<std::string> files;
  // One file more than the list holds. After d0 to d20 are opened, d20 is first, d1 is last and d0
  // has dropped out.
  for (int i = 0; i < 21; ++i) files.push_back(Doc("d" + std::to_string(i) + ".json", Document({"D"})));
  for (const auto& f : files) ASSERT_TRUE(form->LoadFile(Q(f)));
  QStringList list = Recent();
  ASSERT_EQ(list.size(), 20);
  EXPECT_EQ(list.first(), Q(files[20]));
  EXPECT_EQ(list.last(), Q(files[1]));
  EXPECT_FALSE(list.contains(Q(files[0])));
  EXPECT_EQ(form->mnuRecent->actions().size(), 20);
  // The mnemonics are one character each: the digits 0 to 9 serve the first ten entries and
  // letters the next ten, so index 19 gets the tenth letter, J.
  EXPECT_EQ(form->mnuRecent->actions()[19]->text().toStdString(), "&J " + files[1]);
  // Saving a listed file moves it to the top without doubling it.
  ASSERT_TRUE(form->SaveFile(Q(files[5])));
  list = Recent();
  EXPECT_EQ(list.size(), 20);
  EXPECT_EQ(list.first(), Q(files[5]));
  EXPECT_EQ(list.count(Q(files[5])), 1);
}

TEST_F(Form1Test, AFailedOpenChangesNothing) {
  const auto a = Doc("a.json", Document({"A"}));
  form->DoInit({Q(a)});
  const std::string before = Bytes(form->Brokers());
  const auto bad = Doc("bad.json", "{\"Brokers\":[{\"Caption\":\"X\",\n\"MQTTPort\":\"many\"}]}");
  struct {
    std::string path;
    const char* mentions;
  } cases[] = {{bad, "line 2"}, {dir.File("gone.json"), "gone.json"}};
  for (const auto& c : cases) {
    // Cleared for each case, so that the count of one below refers to this load alone.
    prompts.fShown.clear();
    EXPECT_FALSE(form->LoadFile(Q(c.path)));
    ASSERT_EQ(prompts.fShown.size(), 1u) << c.path;
    EXPECT_EQ(prompts.fShown[0].icon, QMessageBox::Critical);
    EXPECT_NE(prompts.fShown[0].text.toStdString().find(c.mentions), std::string::npos)
        << prompts.fShown[0].text.toStdString();
    // Path, title, document, baseline and recent list belong together. If a failed load changed
    // only the path, the next Save would write the old document over another file.
    EXPECT_EQ(form->Path(), Q(a));
    EXPECT_EQ(form->windowTitle().toStdString(), "a.json - Velmora");
    EXPECT_EQ(Bytes(form->Brokers()), before);
    EXPECT_EQ(form->InitJSON(), ReadFile(a));
    EXPECT_EQ(Recent(), (QStringList{Q(a)}));
  }
  // A later Save writes the document that is shown, never an empty one.
  ASSERT_TRUE(form->actSaveExecute());
  EXPECT_EQ(ReadFile(a), before);
}

TEST_F(Form1Test, ARecentEntryWhoseFileIsGoneIsReportedAndStays) {
  const auto a = Doc("a.json", Document({"A"}));
  form->DoInit({Q(a)});
  // Removed only after DoInit, so the entry is already stored when its file disappears.
  std::remove(a.c_str());
  // A second window, untouched, reads the stored list at creation.
  TForm1 fresh;
  // This window gets the hooks but no monitor or engine; opening a file works without them.
  Wire(fresh);
  fresh.DoInit({});
  ASSERT_EQ(fresh.mnuRecent->actions().size(), 1);
  fresh.mnuRecent->actions()[0]->trigger();
  ASSERT_EQ(prompts.fShown.size(), 1u);
  EXPECT_EQ(prompts.fShown[0].icon, QMessageBox::Critical);
  // The window stays untitled after the failure, and the entry is still in the stored list.
  EXPECT_TRUE(fresh.Path().isEmpty());
  EXPECT_EQ(Recent(), (QStringList{Q(a)}));
  EXPECT_TRUE(started.empty());
}

TEST_F(Form1Test, AHandFormattedFileCountsAsModifiedAtOnce) {
  // The text leaves out fields that the program writes, so the document serialised after loading
  // differs from the file. That makes it modified without an edit, and closing asks at once.
  const auto hand = Doc("hand.json", "{\"Brokers\":[{\"Caption\":\"H\",\"Groups\":[{\"Caption\":\"G\"}]}]}");
  form->DoInit({Q(hand)});
  EXPECT_EQ(form->Path(), Q(hand));
  EXPECT_TRUE(form->IsModified(true));
  prompts.Answer(QMessageBox::Cancel);
  EXPECT_FALSE(form->close());
  ASSERT_EQ(prompts.fShown.size(), 1u);
}

TEST_F(Form1Test, CloseQuestionAnswers) {
  const auto a = Doc("a.json", Document({"A"}));
  form->DoInit({Q(a)});
  Edit();
  QSignalSpy closed(form.get(), &TForm1::Closed);

  prompts.Answer(QMessageBox::Cancel);
  EXPECT_FALSE(form->close());
  ASSERT_EQ(prompts.fShown.size(), 1u);
  // q refers into the recorder's list, so it is checked before the next close records another box.
  const auto& q = prompts.fShown[0];
  EXPECT_EQ(q.title.toStdString(), "警告");
  // The question names the file without its folder, then a CR LF, then the text.
  EXPECT_EQ(q.text.toStdString(), "a.json\r\nファイルは変更されています。保存しますか？");
  EXPECT_EQ(q.icon, QMessageBox::Warning);
  EXPECT_EQ(q.buttons, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
  EXPECT_EQ(closed.count(), 0);
  // Cancel has to leave the file as it was, although the edit is still in memory.
  EXPECT_EQ(ReadFile(a), Document({"A"}));

  prompts.Answer(QMessageBox::Yes);
  EXPECT_TRUE(form->close());
  EXPECT_EQ(closed.count(), 1);
  EXPECT_EQ(ReadFile(a), Bytes(form->Brokers()));
  // A save moves the baseline along with the file; without that the window would still count as
  // modified.
  EXPECT_EQ(form->InitJSON(), ReadFile(a));
}

TEST_F(Form1Test, CloseQuestionNoClosesWithoutSaving) {
  const auto a = Doc("a.json", Document({"A"}));
  form->DoInit({Q(a)});
  Edit();
  QSignalSpy closed(form.get(), &TForm1::Closed);
  prompts.Answer(QMessageBox::No);
  EXPECT_TRUE(form->close());
  EXPECT_EQ(closed.count(), 1);
  EXPECT_EQ(ReadFile(a), Document({"A"}));
}

TEST_F(Form1Test, CloseQuestionYesOnAnUntitledDocumentWithSaveAsCancelledStaysOpen) {
  form->DoInit({});
  Edit();
  QSignalSpy closed(form.get(), &TForm1::Closed);
  prompts.Answer(QMessageBox::Yes);  // and no file: the Save As dialog is cancelled
  EXPECT_FALSE(form->close());
  ASSERT_EQ(prompts.fShown.size(), 1u);
  // An untitled document is named as in the window title. There is one box only: a cancelled Save
  // As keeps the window open but is no error to report.
  EXPECT_EQ(prompts.fShown[0].text.toStdString(), "無題\r\nファイルは変更されています。保存しますか？");
  ASSERT_EQ(prompts.fFileAsks.size(), 1u);
  EXPECT_TRUE(prompts.fFileAsks[0].save);
  EXPECT_EQ(closed.count(), 0);
  EXPECT_TRUE(form->isVisible());
}

TEST_F(Form1Test, SaveOnAnUntitledDocumentAsksForANameAndAddsTheExtension) {
  form->DoInit({});
  Edit();
  prompts.File(Q(dir.File("typed")));
  EXPECT_TRUE(form->actSaveExecute());
  ASSERT_EQ(prompts.fFileAsks.size(), 1u);
  EXPECT_TRUE(prompts.fFileAsks[0].startPath.isEmpty());
  // A name typed without an extension gets ".JSON" in capitals, and that full name becomes the
  // path, the title and the recent entry.
  EXPECT_EQ(form->Path(), Q(dir.File("typed.JSON")));
  EXPECT_EQ(ReadFile(dir.File("typed.JSON")), Bytes(form->Brokers()));
  EXPECT_EQ(form->windowTitle().toStdString(), "typed.JSON - Velmora");
  EXPECT_FALSE(form->IsModified(true));

  // Save As onto an existing file replaces it; the dialog starts at the document's path.
  const auto other = Doc("other.json", "old");
  prompts.File(Q(other));
  EXPECT_TRUE(form->actSaveAsExecute());
  EXPECT_EQ(prompts.fFileAsks.back().startPath, Q(dir.File("typed.JSON")));
  EXPECT_EQ(ReadFile(other), Bytes(form->Brokers()));
  EXPECT_EQ(Recent(), (QStringList{Q(other), Q(dir.File("typed.JSON"))}));
}

TEST_F(Form1Test, AFailedSaveKeepsPathTitleBaselineAndRecentList) {
  const auto a = Doc("a.json", Document({"A"}));
  form->DoInit({Q(a)});
  Edit();
  // Taken after the edit, yet it is still the text from loading. A failed save must not move it,
  // or the edit would count as saved and be lost without a question.
  const std::string baseline = form->InitJSON();
  // The parent folders do not exist, so the file cannot be created whatever rights the user has.
  EXPECT_FALSE(form->SaveFile(Q(dir.File("no/such/folder/x.json"))));
  ASSERT_EQ(prompts.fShown.size(), 1u);
  EXPECT_EQ(prompts.fShown[0].icon, QMessageBox::Critical);
  EXPECT_EQ(form->Path(), Q(a));
  EXPECT_EQ(form->windowTitle().toStdString(), "a.json - Velmora");
  EXPECT_EQ(form->InitJSON(), baseline);
  EXPECT_EQ(Recent(), (QStringList{Q(a)}));
  EXPECT_TRUE(form->IsModified(true));

  // The document's own file cannot be written either: the close question's Yes keeps the window.
  if (getuid() != 0) {
    // Without write permission on the folder no file can be created in it or renamed into place,
    // although a.json keeps its own mode. Root is not held back by these bits, which is why the
    // step is left out for user 0.
    chmod(dir.Path().c_str(), 0500);
    prompts.Answer(QMessageBox::Yes);
    EXPECT_FALSE(form->close());
    // The permission has to come back, or the folder could not be emptied when the test ends.
    chmod(dir.Path().c_str(), 0700);
    EXPECT_EQ(ReadFile(a), Document({"A"}));
  }
}

TEST_F(Form1Test, ACredentialThatCannotBeProtectedCountsAsModifiedAndIsReported) {
  const auto a = Doc("a.json", Document({"A"}));
  form->DoInit({Q(a)});
  // The per-user key cannot be made: a folder stands where its file goes.
  ASSERT_EQ(mkdir(dir.File("velmora").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.File("velmora/secret.key").c_str(), 0700), 0);
  // Serialising the document now needs the key to protect the credential. As that cannot be done,
  // IsModified has to answer true: answering false would let the window close and drop the change.
  form->Brokers().Brokers[0]->fMQTTPass = "secret";
  EXPECT_TRUE(form->IsModified(true));

  prompts.Answer(QMessageBox::Yes);
  EXPECT_FALSE(form->close());
  // Two boxes in order: the close question, then the failure of the save that Yes asked for. The
  // second names the key file, so the user can see what stands in the way.
  ASSERT_EQ(prompts.fShown.size(), 2u);
  EXPECT_EQ(prompts.fShown[0].title.toStdString(), "警告");
  EXPECT_EQ(prompts.fShown[1].icon, QMessageBox::Critical);
  EXPECT_NE(prompts.fShown[1].text.toStdString().find("secret.key"), std::string::npos)
      << prompts.fShown[1].text.toStdString();
  EXPECT_EQ(ReadFile(a), Document({"A"}));
  EXPECT_EQ(form->InitJSON(), Document({"A"}));
}

TEST_F(Form1Test, DocumentsWithoutBrokersOrGroupsOpen) {
  const auto none = Doc("none.json", "{\"Brokers\":[]}");
  EXPECT_TRUE(form->LoadFile(Q(none)));
  EXPECT_TRUE(form->Brokers().Brokers.empty());
  // With no broker, adding one is the only broker or group command that makes sense; the others
  // have nothing to act on.
  EXPECT_TRUE(form->actBrokerAdd->isEnabled());
  for (QAction* a : {form->actBrokerEdit, form->actGroupAdd, form->actGroupEdit, form->actKS})
    EXPECT_FALSE(a->isEnabled()) << a->objectName().toStdString();
  const auto bare = Doc("bare.json", "{\"Brokers\":[{\"Caption\":\"B\"}]}");
  EXPECT_TRUE(form->LoadFile(Q(bare)));
  ASSERT_EQ(form->Brokers().Brokers.size(), 1u);
  EXPECT_TRUE(form->Brokers().Brokers[0]->Groups.empty());
  EXPECT_TRUE(form->actGroupAdd->isEnabled());
  EXPECT_FALSE(form->actGroupEdit->isEnabled());
  EXPECT_FALSE(form->actKS->isEnabled());
  // A run stopped again leaves them as the document allows.
  form->actNewUpdate();
  EXPECT_FALSE(form->actGroupEdit->isEnabled());
  EXPECT_TRUE(prompts.fShown.empty());
}

TEST_F(Form1Test, RunWithAnEmptyEndpointShowsTheErrorAndStaysStopped) {
  form->DoInit({});
  // The start-up broker has no endpoint, so the check before the run fails. This happens before
  // anything is opened, as the connect count of zero shows.
  form->btnStart->click();
  ASSERT_EQ(prompts.fShown.size(), 1u);
  EXPECT_EQ(prompts.fShown[0].title.toStdString(), "Error");
  EXPECT_EQ(prompts.fShown[0].text.toStdString(), "Broker1 endpint not set");
  EXPECT_EQ(prompts.fShown[0].icon, QMessageBox::Critical);
  EXPECT_EQ(prompts.fShown[0].buttons, QMessageBox::Ok);
  // The click itself presses the checkable Run button, so the window has to set the pair back when
  // the run does not start.
  EXPECT_TRUE(form->btnStop->isChecked());
  EXPECT_FALSE(form->btnStart->isChecked());
  EXPECT_FALSE(form->Running());
  EXPECT_EQ(fake::Server().connects, 0);
  // The tray icon stays as it was.
  EXPECT_TRUE(form->TrayPresent());
}

TEST_F(Form1Test, RefreshTableWhileRunningAndStopped) {
  OpenRunnable();
  // Brings the controls in line with the document and the run state; the check before the run
  // proves that the later differences come from the run.
  form->actNewUpdate();
  ExpectRunningControls(false);

  EXPECT_TRUE(form->TrayPresent());  // from start-up

  form->btnStart->click();
  ASSERT_TRUE(form->Running());
  // OpenRunnable pressed Upload to Cloud, and the start has copied that state to the engine.
  EXPECT_TRUE(engine->fbOffline);
  ExpectRunningControls(true);
  EXPECT_TRUE(form->TrayPresent());
  // The close box does nothing, silently.
  QSignalSpy closed(form.get(), &TForm1::Closed);
  EXPECT_FALSE(form->close());
  EXPECT_TRUE(prompts.fShown.empty());
  EXPECT_EQ(closed.count(), 0);

  form->btnStop->click();
  EXPECT_FALSE(form->Running());
  ExpectRunningControls(false);
  // Stop takes the tray icon away even though it was there from start-up, which
  // MinimiseHidesOnlyWhereATrayIconCanBringTheWindowBack relies on.
  EXPECT_FALSE(form->TrayPresent());
  // The finished run has let go of the tag server exactly once.
  EXPECT_EQ(fake::Server().disconnects, 1);

  // The menu commands do the same.
  form->actRun->trigger();
  EXPECT_TRUE(form->Running());
  ExpectRunningControls(true);
  form->actStop->trigger();
  EXPECT_FALSE(form->Running());
  ExpectRunningControls(false);
}

TEST_F(Form1Test, ClickingThePressedRunOrStopChangesNothing) {
  OpenRunnable();
  // A click on a checkable button would normally release it. Here Stop has to stay pressed and the
  // engine must not be touched, because nothing is running.
  form->btnStop->click();
  EXPECT_TRUE(form->btnStop->isChecked());
  EXPECT_FALSE(form->btnStart->isChecked());
  EXPECT_EQ(fake::Server().connects, 0);
  EXPECT_EQ(fake::Server().disconnects, 0);

  form->btnStart->click();
  ASSERT_TRUE(form->Running());
  fake::Settle(*engine);  // the bind runs on the link thread
  TCommBroker* session = engine->Session(0);
  // Read only after Settle: while the link thread is still connecting, the count could rise by
  // itself and the comparison below would fail without a second run.
  const int connects = fake::Server().connects;
  form->btnStart->click();
  EXPECT_TRUE(form->btnStart->isChecked());
  EXPECT_FALSE(form->btnStop->isChecked());
  // The same session object and the same number of connects show that the second click did not
  // start the run again.
  EXPECT_EQ(engine->Session(0), session);
  EXPECT_EQ(fake::Server().connects, connects);
  form->actRun->trigger();
  EXPECT_TRUE(form->actRun->isChecked());
  EXPECT_FALSE(form->actStop->isChecked());
  EXPECT_EQ(fake::Server().connects, connects);
}

// Assistive technology drives the pressed-state buttons with their accessible action, which
// must run the command a click runs.
TEST_F(Form1Test, AccessibleActionsOfThePressedStateButtonsRunTheirCommands) {
  OpenRunnable();
  // Goes the way a screen reader does: find the interface, check that the action is offered, then
  // carry it out. A failed ASSERT leaves only the lambda, so the results are checked again after
  // each call.
  auto act = [](QToolButton* b, const QString& action) {
    QAccessibleInterface* i = QAccessible::queryAccessibleInterface(b);
    ASSERT_NE(i, nullptr);
    ASSERT_NE(i->actionInterface(), nullptr);
    ASSERT_TRUE(i->actionInterface()->actionNames().contains(action)) << i->actionInterface()->actionNames().join(",").toStdString();
    i->actionInterface()->doAction(action);
  };
  // The monitor opens and closes, with Toggle (what Qt offers for such a button) and with Press.
  act(form->btnLog, QAccessibleActionInterface::toggleAction());
  EXPECT_TRUE(monitor->isVisible());
  EXPECT_TRUE(form->btnLog->isChecked());
  act(form->btnLog, QAccessibleActionInterface::pressAction());
  EXPECT_FALSE(monitor->isVisible());
  EXPECT_FALSE(form->btnLog->isChecked());
  // Upload to Cloud: the button and the menu item agree.
  form->btnCloudUp->setChecked(false);
  act(form->btnCloudUp, QAccessibleActionInterface::toggleAction());
  EXPECT_TRUE(form->btnCloudUp->isChecked());
  EXPECT_TRUE(form->actCloudUp->isChecked());
  // Run starts the run, Stop ends it.
  act(form->btnStart, QAccessibleActionInterface::toggleAction());
  ASSERT_TRUE(form->Running());
  EXPECT_TRUE(engine->fbOffline);
  // The interface belongs to the button and stays valid as long as it does. Its state is read anew
  // at each call, so the same pointer shows the change after Stop.
  QAccessibleInterface* run = QAccessible::queryAccessibleInterface(form->btnStart);
  EXPECT_TRUE(run->state().checked);
  EXPECT_EQ(run->text(QAccessible::Name), "Run");
  act(form->btnStop, QAccessibleActionInterface::pressAction());
  EXPECT_FALSE(form->Running());
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(form->btnStop)->state().checked);
  EXPECT_FALSE(run->state().checked);
}

// Run in the window takes the document's run lock, as "/RUN" does, and names the holder.
TEST_F(Form1Test, RunTakesTheDocumentsLockAndSaysWhoHoldsIt) {
  OpenRunnable();
  const std::string doc = dir.File("plant.json");
  {
    TRunLock other;
    // The lock's name is made from the document's file name, here "Velmora_plant.json". The holder
    // is a second lock object in this same process, so the message has to give our own process
    // number.
    ASSERT_TRUE(other.Acquire(TRunLock::LockName(doc)));
    form->btnStart->click();
    EXPECT_FALSE(form->Running());
    EXPECT_EQ(fake::Server().connects, 0);
    ASSERT_EQ(prompts.fShown.size(), 1u);
    const std::string text = prompts.fShown[0].text.toStdString();
    EXPECT_NE(text.find("plant.json is not run here: another instance is running Velmora_plant.json (process " +
                        std::to_string(getpid())),
              std::string::npos)
        << text;
    EXPECT_TRUE(form->btnStop->isChecked());
  }
  // The other lock was released at the end of its scope, so the same click now succeeds.
  form->btnStart->click();
  ASSERT_TRUE(form->Running());
  TRunLock second;
  std::string why;
  // The optional second argument receives the reason for a refusal, including the holder's
  // process.
  EXPECT_FALSE(second.Acquire(TRunLock::LockName(doc), &why));
  EXPECT_NE(why.find("process " + std::to_string(getpid())), std::string::npos) << why;
  // The lock goes with the run.
  form->btnStop->click();
  ASSERT_FALSE(form->Running());
  EXPECT_TRUE(second.Acquire(TRunLock::LockName(doc)));
}

// What the open dialog shows as its filters.
TEST_F(Form1Test, TheOpenDialogShowsTheFilterNamesAsWritten) {
  // The filter list exists only in a real file dialog, so the recorder is taken out of the way for
  // this test.
  ResetPrompts();
  QStringList shown;
  // The dialog runs its own event loop inside actOpenExecute, so the timer has to be set
  // beforehand and fires while the dialog is open. It collects the names and then rejects the
  // dialog; without that the call would not return.
  QTimer::singleShot(0, [&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* dlg = qobject_cast<QFileDialog*>(w); dlg && dlg->isVisible()) {
        // "fileTypeCombo" is the object name Qt gives the filter box in its own file dialog.
        if (auto* combo = dlg->findChild<QComboBox*>("fileTypeCombo"))
          for (int i = 0; i < combo->count(); ++i) shown << combo->itemText(i);
        dlg->reject();
      }
  });
  form->actOpenExecute();
  // The pattern in the last parentheses is not displayed; "(*.*)" stays because it is part of the
  // name.
  EXPECT_EQ(shown, (QStringList{"JSON", QString::fromUtf8("全てのファイル(*.*)")}));
}

TEST_F(Form1Test, OfflineSwitchIsCopiedAtRun) {
  ASSERT_TRUE(form->LoadFile(Q(Doc("plant.json", Document({"Plant"})))));
  EXPECT_FALSE(form->btnCloudUp->isChecked());
  // Three clicks in all: on, off and on again, so the run below starts with the switch pressed.
  form->btnCloudUp->click();
  EXPECT_TRUE(form->btnCloudUp->isChecked());
  form->btnCloudUp->click();
  EXPECT_FALSE(form->btnCloudUp->isChecked());
  form->btnCloudUp->click();
  form->btnStart->click();
  ASSERT_TRUE(form->Running());
  EXPECT_TRUE(engine->fbOffline);
  // Locked during the run, so the button cannot come to differ from the copy that the engine works
  // with.
  EXPECT_FALSE(form->btnCloudUp->isEnabled());
}

TEST_F(Form1Test, ARunThatRaisesShowsNoBoxAndLeavesTheControlsInLine) {
  // An Azure broker without its key cannot open a session.
  const auto az = Doc("az.json",
                      "{\"Brokers\":[{\"Caption\":\"Az\",\"BrokerType\":2,\"AzureEndPoint\":\"hub.example\","
                      "\"AzureDeviceID\":\"dev\",\"Groups\":[{\"Caption\":\"G\",\"Items\":[{\"KSTag\":\"Temp\"}]}]}]}");
  // The endpoint is filled in, so the check that shows an error box lets this broker through. The
  // missing key only shows when the session is being opened, and that error goes to the status
  // text instead of a box.
  ASSERT_TRUE(form->LoadFile(Q(az)));
  form->btnStart->click();
  EXPECT_FALSE(form->Running());
  EXPECT_TRUE(prompts.fShown.empty());
  EXPECT_TRUE(form->btnStop->isChecked());
  EXPECT_FALSE(form->btnStart->isChecked());
  EXPECT_FALSE(form->lblStatus->text().isEmpty());
}

TEST_F(Form1Test, TrayExitWhileRunningWithoutChangesEndsWithoutQuestion) {
  OpenRunnable();
  form->btnStart->click();
  ASSERT_TRUE(form->Running());
  form->hide();  // in the tray
  QSignalSpy closed(form.get(), &TForm1::Closed);
  form->Exit2->trigger();
  // The run stops without waiting; the window closes once the engine reports the end.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return closed.count() > 0; }));
  // Another round of events gives a second Closed signal the chance to arrive, so the count of one
  // is final.
  QApplication::processEvents();
  EXPECT_EQ(closed.count(), 1);
  EXPECT_TRUE(prompts.fShown.empty());
  EXPECT_FALSE(form->Running());
  EXPECT_EQ(fake::Server().disconnects, 1);
}

TEST_F(Form1Test, TrayExitWhileRunningWithChangesAsksAndCancelKeepsTheRun) {
  OpenRunnable();
  form->btnStart->click();
  ASSERT_TRUE(form->Running());
  Edit();  // as a script or a test could; the window itself refuses edits while running
  QSignalSpy closed(form.get(), &TForm1::Closed);
  // Kept to prove that Cancel leaves the live session alone instead of ending the run and starting
  // it again.
  TCommBroker* session = engine->Session(0);

  prompts.Answer(QMessageBox::Cancel);
  form->Exit2->trigger();
  ASSERT_EQ(prompts.fShown.size(), 1u);
  EXPECT_EQ(closed.count(), 0);
  EXPECT_TRUE(form->Running());
  EXPECT_EQ(engine->Session(0), session);
  // Refreshes the controls: after the cancelled exit they must still show a running document.
  form->actNewUpdate();
  ExpectRunningControls(true);
  // Run never starts a second set of sessions beside the live one.
  form->btnStart->click();
  EXPECT_EQ(engine->Session(0), session);
  // The ordinary close is refused again.
  EXPECT_FALSE(form->close());
  // Still one box: the ordinary close is refused without asking, and only the tray's Exit asks
  // during a run.
  EXPECT_EQ(prompts.fShown.size(), 1u);

  prompts.Answer(QMessageBox::No);
  form->Exit2->trigger();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return closed.count() > 0; }));
  QApplication::processEvents();
  EXPECT_EQ(closed.count(), 1);
  // One question for Cancel and one for No. The window closes later, when the engine reports the
  // end, and must not ask a third time then.
  EXPECT_EQ(prompts.fShown.size(), 2u) << "asked once for this close";
  EXPECT_FALSE(form->Running());
}

TEST_F(Form1Test, TrayExitCancelDoesNothing) {
  QSignalSpy closed(form.get(), &TForm1::Closed);
  form->Cancel1->trigger();
  EXPECT_EQ(closed.count(), 0);
  EXPECT_TRUE(form->isVisible());
}

TEST_F(Form1Test, MinimiseHidesOnlyWhereATrayIconCanBringTheWindowBack) {
  form->DoInit({});
  // No tray on this desktop: minimise works as usual.
  form->showMinimized();
  QCoreApplication::processEvents();
  EXPECT_TRUE(form->isVisible());
  // Brings the window back to normal so that the next minimise is a real change of state.
  form->Visible1Click();

  trayAvailable = true;
  form->showMinimized();
  // The window hides from the event loop and not within showMinimized, so the test has to wait for
  // it.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !form->isVisible(); }, std::chrono::seconds(5)));
  form->Visible1Click();
  EXPECT_TRUE(form->isVisible());
  EXPECT_FALSE(form->isMinimized());

  // After a Stop the icon is gone: minimise goes to the taskbar.
  OpenRunnable();
  form->btnStart->click();
  form->btnStop->click();
  // The desktop still offers a tray at this point; what is missing is the window's own icon.
  // Hiding now would leave no way to bring the window back.
  EXPECT_FALSE(form->TrayPresent());
  form->showMinimized();
  // Two rounds, because a hide posted while the first one is handled would only run in the second.
  // The test has to show that none comes.
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_TRUE(form->isVisible());
}

TEST_F(Form1Test, MonitorSwitchShowsAndHidesTheMonitor) {
  EXPECT_FALSE(monitor->isVisible());
  form->btnLog->click();
  EXPECT_TRUE(monitor->isVisible());
  EXPECT_TRUE(form->btnLog->isChecked());
  form->btnLog->click();
  EXPECT_FALSE(monitor->isVisible());
  EXPECT_FALSE(form->btnLog->isChecked());
  // Closed from its own window: the button follows.
  monitor->show();
  EXPECT_TRUE(form->btnLog->isChecked());
  monitor->close();
  EXPECT_FALSE(form->btnLog->isChecked());
}

TEST_F(Form1Test, TheGroupBarsExcelButtonsReachTheSpreadsheetExchange) {
  ASSERT_TRUE(form->LoadFile(Q(Doc("plant.json", Document({"Plant"})))));
  const std::string book = dir.File("items.xlsx");
  prompts.File(Q(book));
  form->Editor()->btnDownExcel->click();
  // The click may return before the workbook is written, so the file's appearance is awaited
  // before it is read back.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return QFileInfo::exists(Q(book)); }));
  // Read back over the group's items (emptied first), the grid shows them again.
  form->Brokers().Brokers[0]->Groups[0]->Items.clear();
  // The items were destroyed directly in the document, so the editor has to show the group anew
  // before the import fills it.
  form->Editor()->ShowItem(-1);
  prompts.File(Q(book));
  form->Editor()->btnUpExcel->click();
  ASSERT_EQ(form->Brokers().Brokers[0]->Groups[0]->Items.size(), 1u);
  EXPECT_EQ(form->Brokers().Brokers[0]->Groups[0]->Items[0]->fKSTAG, "Temp");
  // Column 3 shows the tag. Its capital T tells it apart from the item's caption and MQTT tag,
  // which are both "temp".
  EXPECT_EQ(form->Editor()->fGrid->data(form->Editor()->fGrid->index(0, 3)).toString().toStdString(), "Temp");
}

TEST_F(Form1Test, HelpOpensTheManualBesideTheProgram) {
  form->actHelp->trigger();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], QUrl::fromLocalFile("/opt/velmora/Velmora.pdf"));
  EXPECT_TRUE(form->lblStatus->text().isEmpty());

  // No viewer on this desktop: the status bar says where the manual is, and the hints of the
  // controls the pointer passes over next do not wipe it.
  form->fOpenUrl = [](const QUrl&) { return false; };
  form->actHelp->trigger();
  for (const QString& tip : {QStringLiteral("Help"), QString()}) {
    // Qt sends such an event with a text when the pointer enters a control and with an empty one
    // when it leaves. By default a main window shows or clears the status bar for them, which
    // would wipe the message.
    QStatusTipEvent hover(tip);
    QApplication::sendEvent(form.get(), &hover);
  }
  EXPECT_EQ(form->lblStatus->text(), "No program to show the manual /opt/velmora/Velmora.pdf");
  // A box says so too, and where the manual is; here it is not even there.
  ASSERT_EQ(prompts.fShown.size(), 1u);
  EXPECT_EQ(prompts.fShown[0].text.toStdString(), "The manual /opt/velmora/Velmora.pdf is not there: this installation lacks it.");
  // A manual that is there: which package opens it.
  WriteFile(dir.File("Velmora.pdf"), "%PDF-1.4\n");
  form->fProgramDir = Q(dir.Path());
  form->actHelp->trigger();
  ASSERT_EQ(prompts.fShown.size(), 2u);
  EXPECT_EQ(prompts.fShown[1].icon, QMessageBox::Information);
  EXPECT_TRUE(prompts.fShown[1].text.contains("The manual is " + Q(dir.File("Velmora.pdf")) + "."))
      << prompts.fShown[1].text.toStdString();
  EXPECT_TRUE(prompts.fShown[1].text.contains("evince")) << prompts.fShown[1].text.toStdString();

  // The desktop's own opener starts, finds no program and says so only by its exit code (as
  // xdg-open does without a PDF viewer): the box comes all the same.
  ASSERT_EQ(::mkdir(dir.File("bin").c_str(), 0755), 0);
  WriteFile(dir.File("bin/xdg-open"), "#!/bin/sh\necho \"$1\" > \"$(dirname \"$0\")/asked\"\nexit 3\n");
  ASSERT_EQ(::chmod(dir.File("bin/xdg-open").c_str(), 0755), 0);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The folder goes in front, so the script is found before any installed opener, while the rest
  // of the path still supplies dirname.
  setenv("PATH", (dir.File("bin") + ":" + path).c_str(), 1);
  form->fOpenUrl = [this](const QUrl& url) { return form->OpenWithDesktop(url); };
  form->actHelp->trigger();
  // The opener's exit is reported through the event loop, so events have to be handled while
  // waiting for the third box.
  const bool boxed = testsupport::WaitUntil([&] {
    QApplication::processEvents();
    return prompts.fShown.size() == 3u;
  });
  // Restored before the ASSERT, which would otherwise leave the test with the changed path still
  // set for the following ones.
  setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(boxed);
  EXPECT_EQ(ReadFile(dir.File("bin/asked")), dir.File("Velmora.pdf") + "\n");
  EXPECT_TRUE(prompts.fShown[2].text.contains("No program on this desktop opens PDF files"));
}

TEST_F(Form1Test, AutoRunRunsTheDocumentTakesItsLockAndHidesToTheTray) {
  trayAvailable = true;
  const auto doc = Doc("plant.json", Document({"Plant"}));
  form->btnCloudUp->setChecked(true);
  // Only the upper-case "/RUN" is the switch; "/run" was ignored in the command line test above.
  // The tray and the cloud switch are set first because DoInit starts the run itself.
  form->DoInit({Q(doc), "/RUN"});
  EXPECT_FALSE(form->QuitRequested());
  EXPECT_TRUE(form->Running());
  EXPECT_TRUE(form->TrayPresent());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !form->isVisible(); }, std::chrono::seconds(5)));
  TRunLock other;
  EXPECT_FALSE(other.Acquire(TRunLock::LockName(doc)));

  // A second "/RUN" instance for a document of the same file name in another folder ends at once.
  TempDir elsewhere;
  // The lock is named after the file name without its folder, so both documents compete for
  // "Velmora_plant.json" although they are different files.
  WriteFile(elsewhere.File("plant.json"), Document({"Other"}));
  TForm1 second;
  Wire(second);
  TRunEngine secondEngine(second.Brokers());
  // No monitor is needed, only an engine. It is declared after the window, so it is destroyed
  // before the configuration it refers to.
  second.SetMonitor(nullptr, &secondEngine);
  second.DoInit({Q(elsewhere.File("plant.json")), "/RUN"});
  // The window does not end the program itself but reports that it should end. No box appears,
  // since an automatic start may have nobody to answer it.
  EXPECT_TRUE(second.QuitRequested());
  EXPECT_FALSE(second.Running());
  EXPECT_TRUE(prompts.fShown.empty());
}

TEST_F(Form1Test, AutoRunWithAFailingCheckShowsTheErrorThenHidesAndKeepsTheTrayIcon) {
  trayAvailable = true;
  const auto doc = Doc("noendpoint.json", Document({"Plant"}, ""));
  // The failed check does not count as a reason to quit: the error is shown, then the window
  // hides, and the tray icon remains as the way back to it.
  form->DoInit({Q(doc), "/RUN"});
  ASSERT_EQ(prompts.fShown.size(), 1u);
  EXPECT_EQ(prompts.fShown[0].text.toStdString(), "Plant endpint not set");
  EXPECT_FALSE(form->Running());
  EXPECT_TRUE(form->TrayPresent());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !form->isVisible(); }, std::chrono::seconds(5)));
}

TEST_F(Form1Test, AutoRunNeverHidesWithoutATray) {
  const auto doc = Doc("plant.json", Document({"Plant"}));
  form->btnCloudUp->setChecked(true);
  form->DoInit({Q(doc), "/RUN"});
  EXPECT_TRUE(form->Running());
  // Two rounds, so that a hide posted later would have taken place before the check.
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_TRUE(form->isVisible());
}

TEST_F(Form1Test, AutoRunWithoutAnExistingDocumentNeitherRunsNorLocks) {
  trayAvailable = true;
  form->DoInit({Q(dir.File("missing.json")), "/RUN"});
  EXPECT_FALSE(form->QuitRequested());
  EXPECT_FALSE(form->Running());
  QCoreApplication::processEvents();
  EXPECT_TRUE(form->isVisible());
  TRunLock other;
  // Nothing was run, so the name derived from the missing path must still be free.
  EXPECT_TRUE(other.Acquire(TRunLock::LockName(dir.File("missing.json"))));
}

}  // namespace
