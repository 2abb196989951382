// The Pystave window on the offscreen platform, with its dialogs replaced by scripted answers.
#include "pyedit/QsciIncludes.h"
#include "pyedit/ScriptText.h"
#include "pyedit/TFindBar.h"
#include "pyedit/TOutputTail.h"
#include "pyedit/TSDIAppForm.h"
#include "tests/support/TestSupport.h"
#include "ui/TOpenFileHistories.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QGlyphRun>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QRawFont>
#include <QSettings>
#include <QSpinBox>
#include <QStatusBar>
#include <QTextLayout>
#include <QTimer>
#include <QToolButton>
#include <QtTest/QTest>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <ctime>
#include <deque>
#include <fstream>
#include <set>

namespace {

using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WaitUntil;
using testsupport::WriteFile;
using TAnswer = TSDIAppForm::TAnswer;

// toStdString gives UTF-8, the encoding in which this file's Japanese literals are compared, and
// gtest prints a std::string readably when a check fails.
std::string S(const QString& s) { return s.toStdString(); }

// Each test gets its own form, its own settings folder and its own file folder. The form's
// question, file-choice, error and clock hooks all land in the members below: a test fills
// fAnswers, fOpenChoice and fSaveChoice before it acts, then reads fQuestions, fSavePresets and
// fErrors to see what the form asked or reported.
class Pystave : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);  // the template prints local time
    // The C library takes up the changed TZ here. With it the fixed time 1700000000 prints as
    // 2023-11-14 22:13:20, the text the func1 test expects on any machine.
    tzset();
    // Must come before the form is constructed, because a new form reads the stored list of recent
    // files. Pointing user-scope settings at the test's folder keeps the real user's list out of
    // the test and the test's files out of that list.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(fSettings.Path()));
    fForm = std::make_unique<TSDIAppForm>();
    // Test runs execute in a separate process started from this program, so the built pystave
    // binary has to be in BinDir. AMissingWorkerIsReportedAndTheWindowStays later swaps in a path
    // that does not exist.
    fForm->TestRun()->SetProgram(QString::fromStdString(testsupport::BinDir() + "/pystave"));
    // Logs each question as "title|text" and hands out the scripted answers from the front. With
    // no answer left it returns Cancel, so a question the test did not plan for leaves the
    // document as it is and shows up in fQuestions instead of blocking on a dialog.
    fForm->fAsk = [this](const QString& title, const QString& text) {
      fQuestions.push_back(S(title) + "|" + S(text));
      if (fAnswers.empty()) return TAnswer::Cancel;
      TAnswer a = fAnswers.front();
      fAnswers.pop_front();
      return a;
    };
    fForm->fOpenFileName = [this] {
      ++fOpenDialogs;
      // An empty fOpenChoice stands for a dialog the user cancelled.
      return QString::fromStdString(fOpenChoice);
    };
    // The preset is the name the form proposes in the dialog; it is logged so that a test can
    // check it and count how often a name was asked for. An empty fSaveChoice stands for a
    // cancelled dialog.
    fForm->fSaveFileName = [this](const QString& preset) {
      fSavePresets.push_back(S(preset));
      return QString::fromStdString(fSaveChoice);
    };
    fForm->fShowError = [this](const QString& text) { fErrors.push_back(S(text)); };
    // A fixed clock makes the time stamp handed to the message functions, and so their output, the
    // same on each run.
    fForm->fNow = [] { return 1700000000LL; };
    fForm->show();
  }
  // The hooks capture this, and fAnswers and the logs are declared after fForm, so they would be
  // destroyed before it. Destroying the form here makes sure that no hook called during its
  // destruction touches a dead member.
  void TearDown() override { fForm.reset(); }

  TSDIAppForm& F() { return *fForm; }
  std::string Text() { return S(F().sePythonCode->text()); }
  // Inserts at the very start, so existing text moves down: "b = 2\n" put into "a = 1" gives "b =
  // 2\na = 1". It goes through the editor's normal insertion, which marks the document modified
  // and can be undone.
  void Edit(const QString& text) {
    F().sePythonCode->setCursorPosition(0, 0);
    F().sePythonCode->insert(text);
  }
  // Writes the bytes exactly as given, so the caller decides about the byte order mark and the
  // line ends, and returns the full path for use as fOpenChoice.
  std::string Script(const std::string& name, const std::string& bytes) {
    const std::string path = fFiles.File(name);
    WriteFile(path, bytes);
    return path;
  }
  // Starts a test run of funcN and waits until it has finished.
  void RunTest(int n) {
    F().RzSpinEdit1->setValue(n);
    F().ToolButton5->click();
    // An ASSERT inside a helper leaves only the helper. After a timeout the calling test is marked
    // failed but still goes on to its next line.
    ASSERT_TRUE(WaitUntil([&] { return !F().TestRunning(); }, 30s));
  }
  std::string JsonOut() { return S(F().RzMemo1->toPlainText()); }
  std::string PyOut() { return S(F().mePythonOutput->toPlainText()); }
  std::string State() { return S(F().lblRunState->text()); }

  TempDir fSettings;
  TempDir fFiles;
  std::unique_ptr<TSDIAppForm> fForm;
  // Used up from the front, one per question. Assigning a new list also drops answers an earlier
  // step left over.
  std::deque<TAnswer> fAnswers;
  std::vector<std::string> fQuestions;
  std::vector<std::string> fSavePresets;
  std::vector<std::string> fErrors;
  std::string fOpenChoice;
  std::string fSaveChoice;
  int fOpenDialogs = 0;
};

// "Warning|The file has been changed. Do you want to save it?" in the "title|text" form that fAsk
// logs. New, Exit and the close box all ask this one.
const char* const kNewQuestion = "警告|ファイルが変更されています。保存しますか？";
// "Warning|The file has been changed", without the question about saving. Open and the entries of
// the recent list ask this one.
const char* const kOpenQuestion = "警告|ファイルが変更されています";

TEST_F(Pystave, StartsWithTheTemplate) {
  EXPECT_EQ(Text(), S(SysScript()));
  EXPECT_EQ(S(F().SysScript()), S(SysScript()));
  // lines() also counts the empty line after the last break, and text() counts from 0. The 38
  // lines are therefore numbered 0 to 37, with 37 the empty one checked below.
  EXPECT_EQ(F().sePythonCode->lines(), 38);
  EXPECT_EQ(S(F().sePythonCode->text(30)), "    return 'func8'\n");
  EXPECT_EQ(S(F().sePythonCode->text(37)), "");
  EXPECT_EQ(S(F().windowTitle()), "Pystave");
  EXPECT_FALSE(F().IsModified());
  EXPECT_EQ(F().RzSpinEdit1->minimum(), 1);
  EXPECT_EQ(F().RzSpinEdit1->maximum(), 8);
  EXPECT_EQ(F().RzSpinEdit1->value(), 1);
  EXPECT_TRUE(F().FilePath().isEmpty());
}

TEST_F(Pystave, EditorSettings) {
  auto* ed = F().sePythonCode;
  ASSERT_NE(ed->lexer(), nullptr);
  EXPECT_STREQ(ed->lexer()->language(), "Python");
  const QFont font = ed->lexer()->font(QsciLexerPython::Default);
  EXPECT_EQ(font.pointSize(), 10);
  EXPECT_TRUE(QFontInfo(font).fixedPitch()) << S(font.family());
  EXPECT_EQ(ed->tabWidth(), 4);
  EXPECT_TRUE(ed->marginLineNumbers(0));
  EXPECT_GT(ed->marginWidth(0), 0);
  EXPECT_TRUE(ed->marginSensitivity(1));
  EXPECT_EQ(F().mePythonOutput->font().pointSize(), 10);

  // Tab after code inserts a tab; Return after a colon indents one level in the line's own style
  // (the script's unit on an unindented line: four spaces when nothing is indented yet).
  F().FileNew1Execute();
  // Five characters and the cursor in column 5, so the Tab falls behind the code and not into the
  // indentation.
  ed->setText("x = 1");
  ed->setCursorPosition(0, 5);
  ed->setFocus();
  QTest::keyClick(ed, Qt::Key_Tab);
  EXPECT_EQ(Text(), "x = 1\t");
  struct {
    const char* line;
    const char* next;
  } cases[] = {
      {"def f(a):", "    "},
      {"    for x in a:", "        "},
      {"\tif x:   ", "\t\t"},
      {"    y = 1", "    "},
      {"# note:", ""},
      {"z = 2", ""},
  };
  for (const auto& c : cases) {
    ed->setText(c.line);
    ed->setCursorPosition(0, int(QString(c.line).size()));
    QTest::keyClick(ed, Qt::Key_Return);
    EXPECT_EQ(S(ed->text(1)), c.next) << c.line;
  }
}

TEST_F(Pystave, BookmarksAndChangeMarks) {
  auto* ed = F().sePythonCode;
  // markersAtLine returns a bit mask with one bit per marker number, so each marker constant is
  // shifted into its bit before it is compared.
  const unsigned bookmark = 1u << TSDIAppForm::kBookmarkMarker;
  const unsigned changed = 1u << TSDIAppForm::kChangedMarker;
  const unsigned saved = 1u << TSDIAppForm::kSavedMarker;
  for (int l = 0; l < ed->lines(); ++l) EXPECT_EQ(ed->markersAtLine(l), 0u) << l;

  // Clicking the bookmark margin toggles; so does Ctrl+F2 at the cursor.
  Q_EMIT ed->marginClicked(1, 4, Qt::NoModifier);
  EXPECT_EQ(ed->markersAtLine(4) & bookmark, bookmark);
  Q_EMIT ed->marginClicked(1, 4, Qt::NoModifier);
  EXPECT_EQ(ed->markersAtLine(4) & bookmark, 0u);
  F().activateWindow();
  // Key presses reach shortcuts and focus handling only in an active window, so the test stops
  // here if the platform does not activate it.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&F()));
  ed->setFocus();
  ed->setCursorPosition(6, 0);
  QTest::keyClick(ed, Qt::Key_F2, Qt::ControlModifier);
  EXPECT_EQ(ed->markersAtLine(6) & bookmark, bookmark);
  ed->setCursorPosition(0, 0);
  QTest::keyClick(ed, Qt::Key_F2);
  int line = -1, index = -1;
  ed->getCursorPosition(&line, &index);
  EXPECT_EQ(line, 6);

  // Typing marks the line; a save turns the mark into a saved one; New clears them.
  ed->setCursorPosition(2, 4);
  QTest::keyClicks(ed, "x");
  EXPECT_EQ(ed->markersAtLine(2) & changed, changed);
  EXPECT_EQ(ed->markersAtLine(3) & (changed | saved), 0u);
  // The template has no path yet, so Save asks for a name as Save As does; without a choice here
  // the save would count as cancelled and the mark would stay unsaved.
  fSaveChoice = fFiles.File("marks.py");
  F().FileSave1Execute();
  // Masking with both bits checks two things at once: the saved mark is set and the changed mark
  // is gone. The same mask after the next edit shows the switch back.
  EXPECT_EQ(ed->markersAtLine(2) & (changed | saved), saved);
  ed->setCursorPosition(2, 0);
  QTest::keyClicks(ed, "y");
  EXPECT_EQ(ed->markersAtLine(2) & (changed | saved), changed);
  // The "y" typed above left the document modified, so New asks. Without this answer the hook
  // would return Cancel, and the old text with its marks would stay.
  fAnswers = {TAnswer::No};
  F().FileNew1Execute();
  for (int l = 0; l < ed->lines(); ++l) EXPECT_EQ(ed->markersAtLine(l), 0u) << l;
}

TEST_F(Pystave, MenuCommandsAndHints) {
  EXPECT_EQ(S(F().mnuFile->title()), "ファイル(&F)");
  EXPECT_EQ(S(F().mnuFile->menuAction()->statusTip()), "ファイル関連のコマンド");
  struct {
    QAction* act;
    const char* text;
    const char* key;
    const char* tip;
    const char* status;
  } cases[] = {
      {F().FileNew1, "新規作成(&N)", "Ctrl+N", "新規", "新規ファイルの作成"},
      {F().FileOpen1, "開く(&O)", "Ctrl+O", "開く", "ファイルを開く"},
      {F().FileSave1, "保存(&S)", "Ctrl+S", "保存", "現在のファイルを保存"},
      {F().FileSaveAs1, "名前を付けて保存(&A)...", "", "名前を付けて保存", "現在のファイルをほかの名前で保存"},
      {F().FileExit1, "終了(&X)", "", "終了", "アプリケーションの終了"},
      {F().EditCut1, "切り取り", "Ctrl+X", "切り取り", "選択部分を切り取り，クリップボードに送る"},
      {F().EditCopy1, "コピー", "Ctrl+C", "コピー", "選択範囲をクリップボードにコピー"},
      {F().EditPaste1, "貼り付け", "Ctrl+V", "貼り付け", "クリップボードの内容を貼り付ける"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(S(c.act->text()), c.text);
    // Save As and Exit have no key, and an empty key sequence gives an empty string.
    EXPECT_EQ(S(c.act->shortcut().toString()), c.key) << c.text;
    EXPECT_EQ(S(c.act->toolTip()), c.tip) << c.text;
    EXPECT_EQ(S(c.act->statusTip()), c.status) << c.text;
  }
  // Menu order: three commands and Save As, separator, recent files, separator, Exit.
  std::vector<std::string> items;
  for (QAction* a : F().mnuFile->actions()) items.push_back(a->isSeparator() ? "-" : S(a->text()));
  EXPECT_EQ(items, (std::vector<std::string>{"新規作成(&N)", "開く(&O)", "保存(&S)", "名前を付けて保存(&A)...", "-",
                                             "最近使ったファイル", "-", "終了(&X)"}));
  // The status bar shows the long part of the hint under the pointer.
  QToolButton* saveButton = nullptr;
  // The tool bar button is not a named member of the form, so it is found by the action it
  // triggers.
  for (QToolButton* b : F().findChildren<QToolButton*>())
    if (b->defaultAction() == F().FileSave1) saveButton = b;
  ASSERT_NE(saveButton, nullptr);
  EXPECT_EQ(S(saveButton->toolTip()), "保存");
  // Sends the event that hovering over the button would cause, so the check does not depend on
  // where the pointer is.
  QStatusTipEvent tip(saveButton->statusTip());
  QApplication::sendEvent(saveButton, &tip);
  EXPECT_EQ(S(F().statusBar()->currentMessage()), "現在のファイルを保存");

  // Copy and paste act on the focused control: copied from the json output box (read-only: Cut
  // and Paste change nothing there), pasted into the editor.
  F().activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&F()));
  F().RzMemo1->setPlainText("abc");
  F().RzMemo1->setFocus();
  F().RzMemo1->selectAll();
  F().EditCut1->trigger();
  EXPECT_EQ(S(F().RzMemo1->toPlainText()), "abc");
  // Copy runs while the output box has the focus and puts "abc" on the clipboard. The Paste that
  // follows aims at the same read-only box and must leave it alone.
  F().EditCopy1->trigger();
  F().EditPaste1->trigger();
  EXPECT_EQ(S(F().RzMemo1->toPlainText()), "abc");
  F().sePythonCode->setText("");
  F().sePythonCode->setFocus();
  // The two pastes go into the emptied editor one after the other. Each leaves the cursor behind
  // the pasted text, hence "abcabc".
  F().EditPaste1->trigger();
  F().EditPaste1->trigger();
  EXPECT_EQ(Text(), "abcabc");
}

TEST_F(Pystave, CaptionRules) {
  EXPECT_EQ(S(F().windowTitle()), "Pystave");
  // The text is the same template as at the start, but the caption changes from plain "Pystave" to
  // "無題" (untitled) and the program's name, so New is visible even when nothing was edited.
  F().FileNew1Execute();  // nothing edited: no question
  EXPECT_TRUE(fQuestions.empty());
  EXPECT_EQ(S(F().windowTitle()), "無題  Pystave");

  fOpenChoice = Script("first.py", "a = 1\r\n");
  F().FileOpen1Execute();
  EXPECT_EQ(S(F().windowTitle()), "first.py  Pystave");
  // Opening turns CRLF into LF and takes off the file's final line break; saving puts both back,
  // as the bytes checked further down show.
  EXPECT_EQ(Text(), "a = 1");
  EXPECT_FALSE(F().IsModified());

  // Save As a new name: written, heads the recent list, named in the caption.
  Edit("b = 2\n");
  fSaveChoice = fFiles.File("second.py");
  F().FileSaveAs1->trigger();
  // Save As proposes the path of the open file, which is still the one in fOpenChoice.
  EXPECT_EQ(fSavePresets, std::vector<std::string>{fOpenChoice});
  // The literal is split after the byte order mark because a hex escape takes in every hex digit
  // that follows. Written in one piece, "\xBF" and the "b" of the script would be read as a
  // single, too large escape.
  EXPECT_EQ(ReadFile(fSaveChoice), "\xEF\xBB\xBF" "b = 2\r\na = 1\r\n");
  EXPECT_EQ(S(F().windowTitle()), "second.py  Pystave");
  EXPECT_EQ(S(F().OpenFileHistories1->Files().value(0)), fSaveChoice);
  EXPECT_FALSE(F().IsModified());
}

TEST_F(Pystave, NewAsksWhenModified) {
  struct {
    TAnswer answer;
    const char* name;
  } cases[] = {{TAnswer::Yes, "yes"}, {TAnswer::No, "no"}, {TAnswer::Cancel, "cancel"}};
  // The order of the cases matters. Yes and No both leave an unmodified document, so the New that
  // opens the next round asks nothing; Cancel leaves the edits in place and therefore comes last.
  for (const auto& c : cases) {
    F().FileNew1Execute();
    // Drops what earlier rounds recorded, so that the comparison below sees the questions of this
    // round's New alone.
    fQuestions.clear();
    fSavePresets.clear();
    Edit("edited = True\n");
    const std::string edited = Text();
    const std::string caption = S(F().windowTitle());
    fAnswers = {c.answer};
    fSaveChoice = fFiles.File(std::string(c.name) + ".py");
    F().FileNew1Execute();
    EXPECT_EQ(fQuestions, std::vector<std::string>{kNewQuestion}) << c.name;
    switch (c.answer) {
      case TAnswer::Yes:  // saved; New does not go on
        EXPECT_EQ(fSavePresets.size(), 1u);
        EXPECT_EQ(Text(), edited);
        // Comparing with ScriptFileBytes checks that Save writes the same conversion of the
        // editor's text that the rest of the program uses, here on the edited template.
        EXPECT_EQ(ReadFile(fSaveChoice), ScriptFileBytes(QString::fromStdString(edited)).toStdString());
        EXPECT_EQ(S(F().windowTitle()), "yes.py  Pystave");
        EXPECT_FALSE(F().IsModified());
        break;
      case TAnswer::No:
        EXPECT_TRUE(fSavePresets.empty());
        EXPECT_EQ(Text(), S(SysScript()));
        EXPECT_EQ(S(F().windowTitle()), "無題  Pystave");
        EXPECT_TRUE(F().FilePath().isEmpty());
        EXPECT_FALSE(F().IsModified());
        break;
      case TAnswer::Cancel:
        EXPECT_TRUE(fSavePresets.empty());
        EXPECT_EQ(Text(), edited);
        // The caption was taken after the edit, so it already carries the asterisk, and Cancel has
        // to keep that too.
        EXPECT_EQ(S(F().windowTitle()), caption);
        EXPECT_TRUE(F().IsModified());
        break;
    }
  }
}

TEST_F(Pystave, OpenAsksWhenModified) {
  const std::string other = Script("other.py", "\xEF\xBB\xBF" "other = 1\r\n");
  struct {
    TAnswer answer;
    const char* name;
  } cases[] = {{TAnswer::Yes, "yes"}, {TAnswer::No, "no"}, {TAnswer::Cancel, "cancel"}};
  for (const auto& c : cases) {
    F().FileNew1Execute();
    // Gives an answer in case the previous round left its edits unsaved; otherwise the hook's
    // default Cancel would carry them into this round. The answer for the real question replaces
    // this one further down.
    fAnswers = {TAnswer::No};
    F().FileNew1Execute();
    fQuestions.clear();
    fSavePresets.clear();
    Edit("edited = True\n");
    const std::string edited = Text();
    fAnswers = {c.answer};
    fOpenChoice = other;
    // One file per answer, so a file written in one round cannot be taken for the result of
    // another.
    fSaveChoice = fFiles.File(std::string(c.name) + ".py");
    F().FileOpen1Execute();
    EXPECT_EQ(fQuestions, std::vector<std::string>{kOpenQuestion}) << c.name;
    switch (c.answer) {
      case TAnswer::Yes:  // saved; the chosen file is not opened
        EXPECT_EQ(fSavePresets.size(), 1u);
        EXPECT_EQ(Text(), edited);
        EXPECT_EQ(S(F().FilePath()), fSaveChoice);
        break;
      case TAnswer::No:
        EXPECT_EQ(Text(), "other = 1");
        EXPECT_EQ(S(F().FilePath()), other);
        EXPECT_EQ(S(F().windowTitle()), "other.py  Pystave");
        break;
      case TAnswer::Cancel:
        EXPECT_EQ(Text(), edited);
        EXPECT_TRUE(F().FilePath().isEmpty());
        EXPECT_TRUE(F().IsModified());
        break;
    }
  }
  // A cancelled dialog asks nothing and changes nothing.
  fQuestions.clear();
  // The last round ended with Cancel, so the document is still modified here. That no question is
  // logged shows the order inside Open: the file is chosen first, and the question about unsaved
  // changes follows only when a file was chosen.
  fOpenChoice.clear();
  const std::string before = Text();
  F().FileOpen1Execute();
  EXPECT_TRUE(fQuestions.empty());
  EXPECT_EQ(Text(), before);
}

TEST_F(Pystave, SavedFileBytes) {
  F().sePythonCode->setText("def func1(*a):\n\treturn '温度'\n\n");
  fSaveChoice = fFiles.File("bytes.py");
  F().FileSave1Execute();
  // The text has three line breaks and so four lines, the last two empty. Each line is written
  // with CRLF, which gives four of them: one more than the editor's text has breaks.
  EXPECT_EQ(ReadFile(fSaveChoice), "\xEF\xBB\xBF" "def func1(*a):\r\n\treturn '温度'\r\n\r\n\r\n");
  // Opening and saving again gives the same bytes.
  fOpenChoice = fSaveChoice;
  // Reading takes off exactly one final line break and saving adds one. If either side handled
  // more or fewer, the file would grow or shrink with each round trip.
  F().FileOpen1Execute();
  EXPECT_FALSE(F().IsModified());
  F().FileSave1Execute();
  EXPECT_EQ(ReadFile(fSaveChoice), "\xEF\xBB\xBF" "def func1(*a):\r\n\treturn '温度'\r\n\r\n\r\n");
  // The template saved untouched.
  fAnswers = {TAnswer::No};
  F().FileNew1Execute();
  fSaveChoice = fFiles.File("template.py");
  F().FileSave1Execute();
  EXPECT_EQ(ReadFile(fSaveChoice), ScriptFileBytes(SysScript()).toStdString());
  EXPECT_EQ(ReadFile(fSaveChoice).substr(ReadFile(fSaveChoice).size() - 23), "'func8'\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n");
}

TEST_F(Pystave, FileErrorsGoToTheErrorBox) {
  // A save that fails: the path and the recent list stay as they were, the editor stays modified.
  Edit("x = 1\n");
  // A folder cannot be written as a file, whatever the user's rights, so this save fails even when
  // the tests run as root.
  fSaveChoice = fFiles.Path();  // a folder
  F().FileSave1Execute();
  ASSERT_EQ(fErrors.size(), 1u);
  EXPECT_NE(fErrors[0].find(fFiles.Path()), std::string::npos) << fErrors[0];
  EXPECT_TRUE(F().FilePath().isEmpty());
  EXPECT_TRUE(F().OpenFileHistories1->Files().isEmpty());
  EXPECT_TRUE(F().IsModified());
  // A form that has neither opened nor saved a file nor run New has no name to show, so the
  // asterisk stands directly before the program's name.
  EXPECT_EQ(S(F().windowTitle()), "*Pystave");
  // Over a file that was saved before: a failed Save As keeps the old name.
  fSaveChoice = fFiles.File("kept.py");
  F().FileSave1Execute();
  ASSERT_EQ(S(F().FilePath()), fSaveChoice);
  Edit("y = 2\n");
  const std::string kept = fSaveChoice;
  // The parent folder does not exist, which makes the write fail after the name has been chosen.
  // That is the point where a new path could be taken over too early.
  fSaveChoice = fFiles.File("missing-folder/new.py");
  fErrors.clear();
  F().FileSaveAs1->trigger();
  ASSERT_EQ(fErrors.size(), 1u);
  EXPECT_EQ(S(F().FilePath()), kept);
  EXPECT_EQ(S(F().OpenFileHistories1->Files().value(0)), kept);
  EXPECT_EQ(S(F().windowTitle()), "*kept.py  Pystave");
  EXPECT_TRUE(F().IsModified());

  // A recent entry whose file is gone fails with the read error and stays in the list.
  fSaveChoice = fFiles.File("gone.py");
  F().FileSave1Execute();
  // Removes the file behind the form's back. The save just before put it at the head of the recent
  // list, so entry 0 of the menu is now the missing file, and as the document is unmodified no
  // question comes in between.
  std::remove(fSaveChoice.c_str());
  fErrors.clear();
  F().mnuRecent->actions().value(0)->trigger();
  ASSERT_EQ(fErrors.size(), 1u);
  EXPECT_NE(fErrors[0].find("gone.py"), std::string::npos) << fErrors[0];
  EXPECT_EQ(S(F().OpenFileHistories1->Files().value(0)), fSaveChoice);
}

TEST_F(Pystave, EleventhFilePushesTheOldestOut) {
  std::vector<std::string> paths;
  for (int i = 0; i < 11; ++i) {
    paths.push_back(Script("s" + std::to_string(i) + ".py", "n = " + std::to_string(i) + "\r\n"));
    fOpenChoice = paths.back();
    F().FileOpen1Execute();
  }
  const QStringList files = F().OpenFileHistories1->Files();
  ASSERT_EQ(files.size(), 10);
  // The newest file comes first: entry 0 is s10.py and entry 9 is s1.py, while s0.py, the first
  // one opened, has dropped out.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(S(files[i]), paths[10 - i]);
  EXPECT_FALSE(files.contains(QString::fromStdString(paths[0])));
  const QList<QAction*> items = F().mnuRecent->actions();
  ASSERT_EQ(items.size(), 10);
  // The ampersand makes the digit the entry's access key. Counting from 0 gives each of the ten
  // entries a single digit.
  EXPECT_EQ(S(items[0]->text()), "&0 " + paths[10]);
  EXPECT_EQ(S(items[9]->text()), "&9 " + paths[1]);
  // Stored per user: group OFH, value Pystave, one path per line.
  QSettings store(QSettings::NativeFormat, QSettings::UserScope, "OpnFilHs");
  EXPECT_TRUE(store.value("OFH/Pystave").toString().startsWith(QString::fromStdString(paths[10] + "\r\n" + paths[9] + "\r\n")));

  // Choosing an entry opens it (asking first when modified) and moves it to the head.
  Edit("changed = 1\n");
  fAnswers = {TAnswer::No};
  // Entry 4 is paths[10 - 4], that is s6.py with the text "n = 6". The menu is read again
  // afterwards because the choice reorders the list.
  items[4]->trigger();
  EXPECT_EQ(fQuestions, std::vector<std::string>{kOpenQuestion});
  EXPECT_EQ(Text(), "n = 6");
  EXPECT_EQ(S(F().OpenFileHistories1->Files().value(0)), paths[6]);
  EXPECT_EQ(S(F().mnuRecent->actions().value(0)->text()), "&0 " + paths[6]);
  // A new window reads the same list.
  TSDIAppForm second;
  EXPECT_EQ(S(second.OpenFileHistories1->Files().value(0)), paths[6]);
  EXPECT_EQ(second.mnuRecent->actions().size(), 10);
}

TEST_F(Pystave, TestRunOfTheTemplatesFunc1) {
  RunTest(1);
  // The text after << is evaluated only when the check fails, and then fErrors has an entry; so
  // fErrors[0] does not read an empty vector. The same pattern is used in other tests here.
  EXPECT_TRUE(fErrors.empty()) << fErrors[0];
  EXPECT_EQ(PyOut(),
            "2023-11-14 22:13:20\n"
            "('Item1', 'Desc1', 'JSON1', '1', 'ETC1')\n"
            "('Item2', 'Desc2', 'JSON2', '2', 'ETC2')\n"
            "('Item3', 'Desc3', 'JSON3', 3, 'ETC3')\n"
            "('Item4', 'Desc4', 'JSON4', 4, 'ETC4')\n"
            "('Item5', 'Desc5', 'JSON5', 5, 'ETC5')\n");
  // Not JSON, so shown as the function built it.
  EXPECT_EQ(JsonOut(),
            "{\"GroupName\":\"gn\",\"topic\":\"topic\",\"timestamp\":\"1700000000\",["
            "\"item\":\"Item1\"\"item\":\"Item2\"\"item\":\"Item3\"\"item\":\"Item4\"\"item\":\"Item5\"]}");
  EXPECT_TRUE(F().ToolButton5->isEnabled());
  // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
  // elapsed time behind it differs from run to run and is left out.
  EXPECT_EQ(State().rfind("func1 returned after ", 0), 0u) << State();
}

// The cases share one interpreter, and what a script defined stays there for later cases. The case
// of the missing func3 must therefore run first: the second case runs the template, and afterwards
// a func3 could exist. Likewise the case that stops at undefined_name reports an error although an
// earlier script did define func1.
TEST_F(Pystave, ErrorBoxesSayWhatHappenedAndTracebacksShowOnlyTheScript) {
  struct {
    const char* script;
    int n;
    const char* box;
    const char* output;  // the whole "Python Output"
  } cases[] = {
      {"x = 1\n", 3, "The script defines no function func3.", "NameError: name 'func3' is not defined\n"},
      {nullptr, 2,  // the template's func2 takes no arguments
       "func2 cannot take the five arguments of a message function (group name, topic, description, time stamp, "
       "datas):\nTypeError: func2() takes 0 positional arguments but 5 were given",
       "TypeError: func2() takes 0 positional arguments but 5 were given\n"},
      {"def func1(:\n", 1, "Line 1 of the script is not valid Python: invalid syntax.",
       "  File \"<string>\", line 1\n    def func1(:\n              ^\nSyntaxError: invalid syntax\n"},
      {"def func1(*a):\n    x = 1\n    return x / 0\n", 1,
       "func1 stopped with an error in line 3 of the script:\nZeroDivisionError: division by zero",
       "Traceback (most recent call last):\n  File \"<string>\", line 3, in func1\n    return x / 0\n"
       "           ~~^~~\nZeroDivisionError: division by zero\n"},
      {"def helper(d):\n    return d['missing']\ndef func4(*a):\n    return helper({})\n", 4,
       "func4 stopped with an error in line 2 of the script:\nKeyError: 'missing'",
       "Traceback (most recent call last):\n  File \"<string>\", line 4, in func4\n    return helper({})\n"
       "           ^^^^^^^^^^\n  File \"<string>\", line 2, in helper\n    return d['missing']\n"
       "           ~^^^^^^^^^^^\nKeyError: 'missing'\n"},
      {"x = 1\nundefined_name\n", 1,
       "The script stopped with an error in line 2 of the script before func1 was called:\n"
       "NameError: name 'undefined_name' is not defined",
       "Traceback (most recent call last):\n  File \"<string>\", line 2, in <module>\n    undefined_name\n"
       "NameError: name 'undefined_name' is not defined\n"},
      {"class X:\n    def __str__(self):\n        raise ValueError('no text')\ndef func1(*a):\n    return X()\n", 1,
       "The value that func1 returned cannot be turned into text in line 3 of the script:\nValueError: no text",
       "Traceback (most recent call last):\n  File \"<string>\", line 3, in __str__\n"
       "    raise ValueError('no text')\nValueError: no text\n"},
  };
  for (const auto& c : cases) {
    fErrors.clear();
    // A null script stands for the untouched template, which New brings back; the answer No lets
    // it discard the previous case's text if it asks.
    if (c.script) {
      F().sePythonCode->setText(QString::fromUtf8(c.script));
    } else {
      fAnswers = {TAnswer::No};
      F().FileNew1Execute();
    }
    RunTest(c.n);
    ASSERT_EQ(fErrors.size(), 1u) << c.box;
    EXPECT_EQ(fErrors[0], c.box);
    EXPECT_EQ(PyOut(), c.output) << c.box;
    // A failed run leaves the result box empty, so text of an earlier run cannot be mistaken for
    // its result.
    EXPECT_EQ(JsonOut(), "");
    EXPECT_EQ(State().rfind("func" + std::to_string(c.n) + " failed after ", 0), 0u) << State();
  }
}

TEST_F(Pystave, JsonResultsAreLaidOutInAFixedWidthFont) {
  F().sePythonCode->setText(
      "import json\n"
      "def func1(g, t, d, ts, datas):\n"
      "    return json.dumps({'n': g, 'v': [x[3] for x in datas]}, separators=(',', ':'))\n"
      "def func2(g, t, d, ts, datas):\n"
      "    return '[{\"name\":\"' + datas[0][2] + '\",\"value\":' + str(datas[2][3]) + '}]'\n"
      "def func3(g, t, d, ts, datas):\n"
      "    return {'a': 1}\n");
  RunTest(1);
  // The compact JSON comes back with line breaks and four spaces per level, and the values keep
  // their types: the first two items carry strings, so "1" and "2" stay quoted, while 3 to 5 are
  // numbers.
  EXPECT_EQ(JsonOut(), "{\n    \"n\": \"gn\",\n    \"v\": [\n        \"1\",\n        \"2\",\n        3,\n        4,\n        5\n    ]\n}");
  RunTest(2);
  EXPECT_EQ(JsonOut(), "[\n    {\n        \"name\": \"JSON1\",\n        \"value\": 3\n    }\n]");
  // Python writes the dict with single quotes, which JSON does not allow, so the text is shown as
  // it came and no error is raised.
  RunTest(3);  // a dict: its str() is not JSON
  EXPECT_EQ(JsonOut(), "{'a': 1}");
  EXPECT_TRUE(fErrors.empty());
  EXPECT_TRUE(QFontInfo(F().RzMemo1->font()).fixedPitch()) << S(F().RzMemo1->font().family());
}

TEST_F(Pystave, AMillionDeepJsonResultIsShownUnchanged) {
  // Two million characters nested a million levels deep. Code that called itself once per level to
  // lay this out would run out of stack, so the text has to come through as it is.
  F().sePythonCode->setText("def func1(*a):\n    return '[' * 10**6 + ']' * 10**6\n");
  RunTest(1);
  // EXPECT_TRUE on the comparison instead of EXPECT_EQ: a failure would otherwise print and
  // compare two strings of two million characters.
  EXPECT_TRUE(JsonOut() == std::string(1000000, '[') + std::string(1000000, ']'));
  EXPECT_TRUE(fErrors.empty());
}

TEST_F(Pystave, DefinitionsSurviveBetweenRunsAndOutputsStartEmpty) {
  F().sePythonCode->setText("def func4(*a):\n    print('four')\n    return 'kept'\n");
  RunTest(4);
  EXPECT_EQ(JsonOut(), "kept");
  EXPECT_EQ(PyOut(), "four\n");
  // The new script does not mention func4. That it can still be called shows that the interpreter
  // process, with its definitions, outlives a single run.
  F().sePythonCode->setText("x = 1\n");
  F().RzSpinEdit1->setValue(4);
  F().ToolButton5->click();
  // Read directly after the click and before the wait, so this sees what starting the run does to
  // the boxes and not yet any result.
  EXPECT_EQ(JsonOut(), "");  // emptied when the run starts
  EXPECT_EQ(PyOut(), "");
  ASSERT_TRUE(WaitUntil([&] { return !F().TestRunning(); }, 30s));
  EXPECT_EQ(JsonOut(), "kept");
  EXPECT_EQ(PyOut(), "four\n");
  EXPECT_TRUE(fErrors.empty());
}

TEST_F(Pystave, ARunHasNoTimeLimit) {
  // Eight seconds is longer than the 5000 ms limit that the PyBinding fixture sets for its calls,
  // so a run held to such a limit would end in an error here.
  F().sePythonCode->setText("import time\ndef func3(*a):\n    time.sleep(8)\n    return 'slept 8 s'\n");
  F().RzSpinEdit1->setValue(3);
  F().ToolButton5->click();
  ASSERT_TRUE(F().TestRunning());
  EXPECT_FALSE(F().ToolButton5->isEnabled());
  EXPECT_TRUE(F().btnStop->isEnabled());
  // The status bar says so, and counts the seconds.
  EXPECT_EQ(State(), "func3 running, 0 s (Esc stops)");
  // Waits for one exact text, which is on display for about a second, so the wait also shows that
  // the counter advances while the function sleeps.
  ASSERT_TRUE(WaitUntil([&] { return State() == "func3 running, 6 s (Esc stops)"; }, 30s)) << State();
  ASSERT_TRUE(WaitUntil([&] { return !F().TestRunning(); }, 30s));
  EXPECT_TRUE(fErrors.empty()) << fErrors[0];
  EXPECT_EQ(JsonOut(), "slept 8 s");
  EXPECT_EQ(State().rfind("func3 returned after 8.", 0), 0u) << State();
}

// Covers both ways a stop can end. Where the interrupt reaches the function, the call ends with a
// traceback and the interpreter keeps its definitions. Where the function swallows the interrupt,
// the process itself is ended and the definitions go with it. Running func4 afterwards tells the
// two apart.
TEST_F(Pystave, StopEndsAnyRunWithinASecond) {
  struct {
    const char* name;
    const char* body;
    bool keepsDefinitions;  // the call ended on the interrupt; the interpreter lives on
  } cases[] = {
      {"sleep", "    time.sleep(30)\n", true},
      {"socket read", "    a, b = socket.socketpair()\n    a.recv(1)\n", true},
      {"busy loop", "    while True:\n        pass\n", true},
      {"deaf to the interrupt",
       "    while True:\n        try:\n            time.sleep(30)\n        except KeyboardInterrupt:\n            pass\n",
       false},
  };
  // Flips after each case: sleep and the busy loop are stopped by the button, the socket read and
  // the deaf loop by Escape.
  bool escape = false;
  for (const auto& c : cases) {
    fErrors.clear();
    F().sePythonCode->setText(QString("import socket, time\ndef func4(*a):\n    return 'kept'\n"
                                      "def func5(*a):\n    print('started')\n%1")
                                  .arg(c.body));
    F().RzSpinEdit1->setValue(5);
    F().ToolButton5->click();
    // Stopping before this line shows could hit the worker while it still starts or runs the
    // script's top level, and the traceback would then not name func5.
    ASSERT_TRUE(WaitUntil([&] { return PyOut() == "started\n"; }, 30s)) << c.name;
    ASSERT_TRUE(F().TestRunning());
    EXPECT_EQ(State().rfind("func5 running, ", 0), 0u) << State();
    // Stop by button and by Escape in turn.
    if (escape) {
      F().activateWindow();
      ASSERT_TRUE(QTest::qWaitForWindowActive(&F()));
      F().sePythonCode->setFocus();
      QTest::keyClick(F().sePythonCode, Qt::Key_Escape);
    } else {
      F().btnStop->click();
    }
    escape = !escape;
    // Read directly after the request: the button and the status text have to react at once, even
    // when the worker takes longer to end.
    EXPECT_EQ(S(F().btnStop->text()), "Stopping...") << c.name;
    EXPECT_EQ(State(), "Stopping func5...") << c.name;
    // The one-second promise is only an EXPECT. The longer wait below makes sure the run is really
    // over, since the rest of the case starts another one and needs an idle form.
    EXPECT_TRUE(WaitUntil([&] { return !F().TestRunning(); }, 1s)) << c.name;
    ASSERT_TRUE(WaitUntil([&] { return !F().TestRunning(); }, 10s)) << c.name;
    EXPECT_TRUE(fErrors.empty()) << c.name << ": " << fErrors[0];  // asked for: no error box
    EXPECT_EQ(JsonOut(), "");
    EXPECT_EQ(S(F().btnStop->text()), "Stop");
    EXPECT_FALSE(F().btnStop->isEnabled());
    EXPECT_EQ(State().rfind("func5 stopped after ", 0), 0u) << State();
    if (c.keepsDefinitions) {
      // The traceback says where the function was.
      EXPECT_NE(PyOut().find("Traceback (most recent call last):\n  File \"<string>\", line "), std::string::npos)
          << PyOut();
      EXPECT_NE(PyOut().find(", in func5\n"), std::string::npos) << PyOut();
      EXPECT_NE(PyOut().find("KeyboardInterrupt"), std::string::npos) << PyOut();
    } else {
      // The deaf function gives no traceback, so the output says instead that its process was
      // ended.
      EXPECT_NE(PyOut().find("its Python process was ended"), std::string::npos) << PyOut();
    }

    // func4 is no longer in the editor: it runs only if the interpreter kept it.
    F().sePythonCode->setText("x = 1\n");
    RunTest(4);
    if (c.keepsDefinitions) {
      EXPECT_EQ(JsonOut(), "kept") << c.name;
      EXPECT_TRUE(fErrors.empty()) << c.name;
    } else {
      EXPECT_EQ(fErrors, std::vector<std::string>{"The script defines no function func4."}) << c.name;
    }
  }
}

// CPU time of the calling thread in milliseconds.
double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  // Seconds and nanoseconds are joined into milliseconds: 1 s and 250,000,000 ns give 1250.0.
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Checks three things during 200,000 prints: typed keys appear quickly, the run ends soon after
// the script has finished, and the output box keeps only its last 10,000 lines.
TEST_F(Pystave, APrintFloodKeepsTheWindowAnsweringAndTheTailBounded) {
  // The script creates this file after its last print. It tells the test that the printing is over
  // without going through the form, whose display may lag behind.
  const std::string mark = fFiles.File("printed");
  F().sePythonCode->setText(QString::fromStdString(
      "def func1(*a):\n"
      "    for i in range(200000):\n"
      "        print('line', i)\n"
      "    open(r'" + mark + "', 'w').close()\n"
      "    return 'printed'\n"));
  F().RzSpinEdit1->setValue(1);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&F()));  // painted once, as the operator sees it
  // The run works with the script as it is at the click. The keys typed into the editor during the
  // flood change the text but not the running function.
  F().ToolButton5->click();
  // Key presses reach the editor the way the window system delivers them, through the event
  // queue; each must show within 100 ms all through the flood.
  auto* ed = F().sePythonCode;
  auto printed = [&] { return std::ifstream(mark).good(); };
  int presses = 0;
  // A do-while makes at least one key press certain, even if the script finishes very quickly.
  do {
    const int before = ed->length();
    // The queue takes ownership of a posted event, which is why it is created with new and not
    // deleted here. Being queued, the key waits its turn behind work the window already has to do,
    // which is the delay to be measured.
    QCoreApplication::postEvent(ed, new QKeyEvent(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, "x"));
    QCoreApplication::postEvent(ed, new QKeyEvent(QEvent::KeyRelease, Qt::Key_X, Qt::NoModifier, "x"));
    // The window's own work until the key shows, counted in the window thread's CPU time: on a
    // loaded machine the wall clock also counts the time other processes had the CPU.
    const double cpuBefore = ThreadCpuMs();
    ASSERT_TRUE(WaitUntil([&] { return ed->length() > before; }, 10s)) << "press " << presses;
    ASSERT_LE(ThreadCpuMs() - cpuBefore, 100.0) << "press " << presses;
    ++presses;
    // Serves as a pause of up to 50 ms between presses that ends early once the file appears. Its
    // result is not needed, because the loop condition asks again.
    WaitUntil(printed, 50ms);
  } while (!printed() && F().TestRunning());
  // The loop also ends when the run stops without creating the file, for example after an error;
  // this tells that case from a finished flood.
  ASSERT_TRUE(printed());
  EXPECT_TRUE(WaitUntil([&] { return !F().TestRunning(); }, 2s));
  ASSERT_TRUE(WaitUntil([&] { return !F().TestRunning(); }, 30s));
  EXPECT_TRUE(fErrors.empty());
  EXPECT_EQ(JsonOut(), "printed");
  const QStringList lines = F().mePythonOutput->toPlainText().split('\n');
  ASSERT_EQ(lines.size(), 10002);  // the count, 10,000 lines and the empty one after the last break
  EXPECT_EQ(S(lines[0]), S(TOutputTail::DroppedLine(190000)));
  EXPECT_EQ(S(lines[1]), "line 190000");
  EXPECT_EQ(S(lines[10000]), "line 199999");
  EXPECT_EQ(S(lines[10001]), "");
  EXPECT_GT(presses, 0);
}

TEST_F(Pystave, AWorkerThatDiesIsReportedAndReplaced) {
  F().sePythonCode->setText("import os\ndef func1(*a):\n    print('going')\n    os._exit(3)\n"
                            "def func2(*a):\n    return 'fresh'\n");
  // os._exit ends the process at once, without a Python exception or the usual clean-up, so the
  // form learns of it only because its worker is gone.
  RunTest(1);
  EXPECT_EQ(fErrors, std::vector<std::string>{"The test run ended unexpectedly: its Python process exited with code 3.\n"
                                              "Definitions from earlier runs are gone."});
  // The earlier definitions are lost, but each run executes the whole editor text first, so func2
  // is defined again in the new process.
  RunTest(2);
  EXPECT_EQ(JsonOut(), "fresh");
}

TEST_F(Pystave, AMissingWorkerIsReportedAndTheWindowStays) {
  F().TestRun()->SetProgram(QString::fromStdString(fFiles.File("no-such-program")));
  Edit("unsaved = 1\n");
  RunTest(1);
  ASSERT_EQ(fErrors.size(), 1u);
  // Only the beginning is compared; what follows the line break is the reason for the failed
  // start, whose wording depends on the system.
  EXPECT_EQ(fErrors[0].rfind("The test run could not start its Python process (" + fFiles.File("no-such-program") + "):\n", 0), 0u)
      << fErrors[0];
  EXPECT_TRUE(F().isVisible());
  EXPECT_TRUE(F().IsModified());
  EXPECT_EQ(State(), "The test run is not available");
}

TEST_F(Pystave, ExitAndTheCloseBoxAskBeforeLosingEdits) {
  struct {
    const char* name;
    bool edit;
    std::vector<TAnswer> answers;
    bool chooseFile;
    bool closes;
    // Whether the save reached the disk. In "yes, save cancelled" no file is chosen, so nothing is
    // written, and the window has to stay open or the edits would be lost.
    bool written;
  } cases[] = {
      {"unchanged", false, {}, false, true, false},
      {"cancel", true, {TAnswer::Cancel}, false, false, false},
      {"no", true, {TAnswer::No}, false, true, false},
      {"yes", true, {TAnswer::Yes}, true, true, true},
      {"yes, save cancelled", true, {TAnswer::Yes}, false, false, false},
  };
  for (bool closeBox : {false, true}) {
    for (const auto& c : cases) {
      const std::string what = std::string(closeBox ? "close box, " : "Exit, ") + c.name;
      // An earlier case may have closed the window. Closing only hides it, as the fixture still
      // owns the form, so the same one can be shown again.
      F().show();
      fAnswers = {TAnswer::No};
      F().FileNew1Execute();
      if (c.edit) Edit("edited = 1\n");
      const std::string text = Text();
      fQuestions.clear();
      fSavePresets.clear();
      // Replaces the whole queue, including the No above if New did not need it. A leftover No
      // would otherwise answer the question under test.
      fAnswers = {c.answers.begin(), c.answers.end()};
      // The name holds both the way of closing and the case, so an existing file can only come
      // from this very case.
      const std::string file = fFiles.File(std::string(closeBox ? "box-" : "exit-") + c.name + ".py");
      fSaveChoice = c.chooseFile ? file : "";
      if (closeBox) {
        F().close();
      } else {
        F().FileExit1->trigger();
      }
      EXPECT_EQ(fQuestions, c.edit ? std::vector<std::string>{kNewQuestion} : std::vector<std::string>{}) << what;
      EXPECT_EQ(F().isVisible(), !c.closes) << what;
      EXPECT_EQ(std::ifstream(file).good(), c.written) << what;
      if (c.written) {
        EXPECT_EQ(ReadFile(file), ScriptFileBytes(QString::fromStdString(text)).toStdString()) << what;
      }
      // Closing does not touch the text, even after No: the hidden form still holds the edited
      // script.
      EXPECT_EQ(Text(), text) << what;
    }
  }
}

TEST_F(Pystave, ClosingDuringARunEndsItsWorker) {
  F().sePythonCode->setText("def func7(*a):\n    print('busy')\n    while True: pass\n");
  F().RzSpinEdit1->setValue(7);
  F().ToolButton5->click();
  ASSERT_TRUE(WaitUntil([&] { return PyOut() == "busy\n"; }, 30s));
  // Taken while the run is going on, since after the close there is no worker left to ask for.
  const pid_t pid = pid_t(F().TestRun()->WorkerPid());
  ASSERT_GT(pid, 0);
  fAnswers = {TAnswer::No};
  F().close();
  EXPECT_FALSE(F().isVisible());
  EXPECT_FALSE(F().TestRunning());
  // Signal 0 sends nothing and only tests whether the process exists. A process that has ended but
  // has not been collected by its parent still counts as existing, so this also checks that the
  // form collects its worker.
  EXPECT_TRUE(WaitUntil([&] { return ::kill(pid, 0) != 0; }, 5s));
}

TEST_F(Pystave, TheJapaneseMenuCaptionHasGlyphs) {
  // Laid out as the menu bar draws it: every character comes from a font that has it (not the
  // empty box of a missing glyph), through fallback where the first choice lacks it.
  const QString caption = QStringLiteral("ファイル(F)");
  QTextLayout layout(caption, F().menuBar()->font());
  layout.beginLayout();
  layout.createLine();
  layout.endLayout();
  std::set<char16_t> covered;
  // Where the first font lacks a character, the layout continues with another one, and each font's
  // glyphs come as a run of their own. Coverage is therefore gathered over all runs before it is
  // checked.
  for (const QGlyphRun& run : layout.glyphRuns()) {
    const QRawFont font = run.rawFont();
    // Index 0 is a font's glyph for missing characters, the empty box.
    for (quint32 glyph : run.glyphIndexes()) EXPECT_NE(glyph, 0u) << S(font.familyName());
    for (QChar ch : caption)
      if (font.supportsCharacter(ch)) covered.insert(ch.unicode());
  }
  for (QChar ch : caption) EXPECT_EQ(covered.count(ch.unicode()), 1u) << S(QString(ch));
  EXPECT_EQ(S(F().mnuFile->title()), "ファイル(&F)");
}

// The template is indented with four spaces: a line added to a function must be too, or Python
// refuses the block.
TEST_F(Pystave, IndentationFollowsTheScriptsOwnUnit) {
  auto* ed = F().sePythonCode;
  F().activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&F()));
  ed->setFocus();

  // A line typed into the template's func2 compiles: the call fails only on func2's arguments.
  ed->setCursorPosition(17, int(ed->text(17).size()) - 1);  // end of "def func2():"
  QTest::keyClick(ed, Qt::Key_Return);
  QTest::keyClicks(ed, "x = 1");
  EXPECT_EQ(S(ed->text(18)), "    x = 1\n");
  RunTest(2);
  ASSERT_EQ(fErrors.size(), 1u);
  EXPECT_EQ(fErrors[0].rfind("func2 cannot take the five arguments", 0), 0u) << fErrors[0];

  struct {
    const char* what;
    const char* script;  // the cursor goes to the end of the last line
    Qt::Key key;
    const char* lastLines;  // the lines from the cursor's line on, after the key
  } cases[] = {
      {"Return after an opener in the template's style", "def f(a):\n    return a\ndef g(b):", Qt::Key_Return,
       "def g(b):\n    "},
      {"Return after an opener in a tab-indented script", "def f(a):\n\treturn a\ndef g(b):", Qt::Key_Return,
       "def g(b):\n\t"},
      {"Return after an opener in a two-space script", "if a:\n  b = 1\nif c:\n  d = 2\nif e:", Qt::Key_Return,
       "if e:\n  "},
      {"Return in a tab block keeps its tabs", "def f(a):\n\tfor x in a:", Qt::Key_Return, "\tfor x in a:\n\t\t"},
      {"Tab on an empty line of a space-indented script", "def f(a):\n    return a\n", Qt::Key_Tab, "    "},
      {"Tab inside spaces goes to the next stop", "def f(a):\n    return a\n  ", Qt::Key_Tab, "    "},
      {"Tab on an empty line of a tab-indented script", "def f(a):\n\treturn a\n", Qt::Key_Tab, "\t"},
      {"Tab after a tab stays a tab", "def f(a):\n    return a\n\t", Qt::Key_Tab, "\t\t"},
      {"Tab after code is a tab", "def f(a):\n    return a\nx = 1", Qt::Key_Tab, "x = 1\t"},
  };
  for (const auto& c : cases) {
    ed->setText(c.script);
    const int last = ed->lines() - 1;
    // The last line has no break of its own, so its full size is the end column.
    ed->setCursorPosition(last, int(ed->text(last).size()));
    QTest::keyClick(ed, c.key);
    // Everything from the cursor's old line to the end is compared: one line after a Tab, two
    // after a Return.
    QStringList lines = ed->text().split('\n');
    EXPECT_EQ(S(lines.mid(last).join('\n')), c.lastLines) << c.what;
  }

  // A line whose indentation mixes tabs and spaces is marked until it is mended.
  const unsigned mixed = 1u << TSDIAppForm::kMixedIndentMarker;
  ed->setText("def f(a):\n \treturn a\n    pass\n\t    pass");
  std::vector<unsigned> marks;
  for (int l = 0; l < ed->lines(); ++l) marks.push_back(ed->markersAtLine(l) & mixed);
  EXPECT_EQ(marks, (std::vector<unsigned>{0, mixed, 0, mixed}));
  ed->setSelection(1, 0, 1, 1);
  ed->removeSelectedText();
  EXPECT_EQ(ed->markersAtLine(1) & mixed, 0u);
  EXPECT_EQ(ed->markersAtLine(3) & mixed, mixed);
  // Opening a file marks its lines too.
  fAnswers = {TAnswer::No};
  fOpenChoice = Script("mixed.py", "if x:\r\n\t  y = 1\r\n");
  F().FileOpen1Execute();
  EXPECT_EQ(ed->markersAtLine(1) & mixed, mixed);
  EXPECT_EQ(ed->markersAtLine(0) & mixed, 0u);
}

// What a script printed reaches "Python Output" even when its process ends at once after:
// flush() sends at once, and a crash still sends what was printed before it.
TEST_F(Pystave, OutputPrintedJustBeforeTheWorkerDiesIsShown) {
  struct {
    const char* what;
    const char* body;
    const char* output;   // the start of "Python Output"
    const char* box;      // the start of the error box
  } cases[] = {
      // SIGKILL cannot be caught: only a flush that really sends saves the line.
      {"print with flush=True, then SIGKILL", "    print('flushed', flush=True)\n    os.kill(os.getpid(), signal.SIGKILL)\n",
       "flushed\n", "The test run ended unexpectedly: its Python process crashed."},
      {"sys.stdout.flush(), then SIGKILL",
       "    sys.stdout.write('partial')\n    sys.stdout.flush()\n    os.kill(os.getpid(), signal.SIGKILL)\n", "partial",
       "The test run ended unexpectedly: its Python process crashed."},
      {"os._exit", "    print('going')\n    os._exit(3)\n", "going\n",
       "The test run ended unexpectedly: its Python process exited with code 3."},
      {"a segmentation fault in C code", "    print('before the fault')\n    ctypes.string_at(0)\n",
       "before the fault\n", "The test run ended unexpectedly: its Python process crashed."},
      {"abort() in C code", "    print('before abort')\n    ctypes.CDLL(None).abort()\n", "before abort\n",
       "The test run ended unexpectedly: its Python process crashed."},
  };
  for (const auto& c : cases) {
    fErrors.clear();
    F().sePythonCode->setText(QString("import ctypes, os, signal, sys\ndef func1(*a):\n%1").arg(c.body));
    RunTest(1);
    // Only the start is compared, because text about the crash itself may follow what the script
    // printed.
    EXPECT_EQ(PyOut().rfind(c.output, 0), 0u) << c.what << ": " << PyOut();
    ASSERT_EQ(fErrors.size(), 1u) << c.what;
    EXPECT_EQ(fErrors[0].rfind(c.box, 0), 0u) << c.what << ": " << fErrors[0];
  }
  // A flush in the middle of a run shows the line while the function goes on.
  F().sePythonCode->setText("import time\ndef func1(*a):\n    print('now', flush=True)\n    time.sleep(30)\n");
  // The function box still holds 1 from the last RunTest, so this starts func1.
  F().ToolButton5->click();
  // The function sleeps for 30 s after the print and the wait gives up after 10, so the line has
  // to arrive while the function is still running.
  EXPECT_TRUE(WaitUntil([&] { return PyOut() == "now\n"; }, 10s)) << PyOut();
  F().StopClick();
  ASSERT_TRUE(WaitUntil([&] { return !F().TestRunning(); }, 10s));
}

// Everything a test run needs works from the keyboard.
TEST_F(Pystave, TestRunsAndSearchFromTheKeyboard) {
  auto* ed = F().sePythonCode;
  F().activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&F()));
  // The menu holds Run and Stop with their keys.
  std::vector<std::string> items;
  // shortcut() gives only an action's first key, hence "Esc" for Stop. The full list, with
  // Shift+F5, is checked next.
  for (QAction* a : F().mnuRun->actions()) items.push_back(S(a->text()) + " " + S(a->shortcut().toString()));
  EXPECT_EQ(items, (std::vector<std::string>{"Run F5", "Stop Esc"}));
  EXPECT_EQ(F().actStop->shortcuts(), (QList<QKeySequence>{QKeySequence(Qt::Key_Escape), QKeySequence("Shift+F5")}));

  // Alt+U goes to the function box, where the arrow keys choose N; F5 runs from anywhere.
  ed->setText("import time\ndef func3(*a):\n    print('three')\n    return 'ran 3'\n"
              "def func4(*a):\n    print('four')\n    time.sleep(30)\n");
  ed->setFocus();
  QTest::keyClick(&F(), Qt::Key_U, Qt::AltModifier);
  ASSERT_EQ(QApplication::focusWidget(), F().RzSpinEdit1);
  // The box starts at 1, and two steps up lead to func3.
  QTest::keyClick(F().RzSpinEdit1, Qt::Key_Up);
  QTest::keyClick(F().RzSpinEdit1, Qt::Key_Up);
  EXPECT_EQ(F().RzSpinEdit1->value(), 3);
  ed->setFocus();
  QTest::keyClick(ed, Qt::Key_F5);
  ASSERT_TRUE(WaitUntil([&] { return !F().TestRunning(); }, 30s));
  EXPECT_EQ(JsonOut(), "ran 3");
  // Shift+F5 stops, from the editor too.
  F().RzSpinEdit1->setValue(4);
  QTest::keyClick(ed, Qt::Key_F5);
  ASSERT_TRUE(WaitUntil([&] { return PyOut() == "four\n"; }, 30s));
  QTest::keyClick(ed, Qt::Key_F5, Qt::ShiftModifier);
  ASSERT_TRUE(WaitUntil([&] { return !F().TestRunning(); }, 10s));
  EXPECT_EQ(State().rfind("func4 stopped after ", 0), 0u) << State();

  // Ctrl+F: the find bar, its text field focused; Return and F3 go from match to match, wrapping.
  ed->setText("alpha = 1\nbeta = alpha\ngamma = ALPHA\n");
  ed->setCursorPosition(0, 0);
  ed->setFocus();
  QTest::keyClick(ed, Qt::Key_F, Qt::ControlModifier);
  ASSERT_TRUE(F().FindBar1->isVisible());
  EXPECT_FALSE(F().FindBar1->edReplace->isVisible());
  ASSERT_EQ(QApplication::focusWidget(), F().FindBar1->edFind);
  QTest::keyClicks(F().FindBar1->edFind, "alpha");
  F().FindBar1->cbCase->setChecked(true);
  QTest::keyClick(F().FindBar1->edFind, Qt::Key_Return);
  // Gives the selection as "line:from-to". The end line is left out, as each match here lies
  // within one line.
  auto selection = [&] {
    int lf = 0, cf = 0, lt = 0, ct = 0;
    ed->getSelection(&lf, &cf, &lt, &ct);
    return std::to_string(lf) + ":" + std::to_string(cf) + "-" + std::to_string(ct);
  };
  EXPECT_EQ(selection(), "0:0-5");
  QTest::keyClick(F().FindBar1->edFind, Qt::Key_F3);
  EXPECT_EQ(selection(), "1:7-12");
  QTest::keyClick(F().FindBar1->edFind, Qt::Key_F3);  // "ALPHA" differs in case: wraps to the first
  EXPECT_EQ(selection(), "0:0-5");
  QTest::keyClick(F().FindBar1->edFind, Qt::Key_F3, Qt::ShiftModifier);
  EXPECT_EQ(selection(), "1:7-12");
  // Escape closes the bar and gives the editor back.
  QTest::keyClick(F().FindBar1->edFind, Qt::Key_Escape);
  EXPECT_FALSE(F().FindBar1->isVisible());
  EXPECT_EQ(QApplication::focusWidget(), ed);

  // Ctrl+H adds the replace row; Replace all is one undo step, and a replacement that holds the
  // text found is not replaced again.
  QTest::keyClick(ed, Qt::Key_H, Qt::ControlModifier);
  ASSERT_TRUE(F().FindBar1->edReplace->isVisible());
  // With case ignored "ALPHA" matches too, so there are three replacements. A search that went on
  // inside the inserted "alpha_alpha" would count more, or not end.
  F().FindBar1->cbCase->setChecked(false);
  F().FindBar1->edFind->setText("alpha");
  F().FindBar1->edReplace->setText("alpha_alpha");
  F().FindBar1->btnReplaceAll->click();
  EXPECT_EQ(Text(), "alpha_alpha = 1\nbeta = alpha_alpha\ngamma = alpha_alpha\n");
  EXPECT_EQ(S(F().FindBar1->lblResult->text()), "3 replaced");
  ed->undo();
  EXPECT_EQ(Text(), "alpha = 1\nbeta = alpha\ngamma = ALPHA\n");
  // Replace: the match found is replaced and the next one selected.
  F().FindBar1->edReplace->setText("a");
  ed->setCursorPosition(0, 0);
  F().FindBar1->btnReplace->click();  // selects the first
  F().FindBar1->btnReplace->click();  // replaces it
  EXPECT_EQ(Text(), "a = 1\nbeta = alpha\ngamma = ALPHA\n");
  EXPECT_EQ(selection(), "1:7-12");
  F().FindBar1->edFind->setText("delta");
  EXPECT_FALSE(F().FindBar1->FindNext(true));
  EXPECT_EQ(S(F().FindBar1->lblResult->text()), "Not found");
}

TEST_F(Pystave, OutputsAreReadOnlyAndTheCaptionMarksUnsavedChanges) {
  // Typing starts in the script.
  F().activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&F()));
  // Nothing has set the focus by hand yet: the editor has it as soon as the window is active.
  EXPECT_EQ(QApplication::focusWidget(), F().sePythonCode);

  EXPECT_TRUE(F().RzMemo1->isReadOnly());
  EXPECT_TRUE(F().mePythonOutput->isReadOnly());
  F().activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&F()));
  F().mePythonOutput->setFocus();
  QTest::keyClicks(F().mePythonOutput, "typed");
  EXPECT_EQ(PyOut(), "");

  fOpenChoice = Script("marked.py", "a = 1\r\n");
  F().FileOpen1Execute();
  EXPECT_EQ(S(F().windowTitle()), "marked.py  Pystave");
  Edit("b = 2\n");
  EXPECT_EQ(S(F().windowTitle()), "*marked.py  Pystave");
  // Undo leads back to the state the file was opened in, so the asterisk goes without a save. The
  // mark depends on the document's state and not on whether a key was ever pressed.
  F().sePythonCode->undo();  // back to the file's text
  EXPECT_EQ(S(F().windowTitle()), "marked.py  Pystave");
  Edit("c = 3\n");
  fSaveChoice = fOpenChoice;
  F().FileSave1Execute();
  EXPECT_EQ(S(F().windowTitle()), "marked.py  Pystave");
}

// A script file replaced by Save keeps its owner and group (a script beside a service's document
// belongs to root and the service's group).
TEST_F(Pystave, SaveKeepsTheFilesOwnerAndGroup) {
  // Only root may give a file to another user, so without root the starting state cannot be set
  // up.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  const std::string path = Script("owned.py", "a = 1\r\n");
  // The two ids differ from root's and from each other, so lost or swapped ids would show in the
  // checks below.
  ASSERT_EQ(chown(path.c_str(), 4242, 4343), 0);
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  fOpenChoice = path;
  F().FileOpen1Execute();
  Edit("b = 2\n");
  fSaveChoice = path;
  F().FileSave1Execute();
  ASSERT_TRUE(fErrors.empty()) << fErrors[0];
  EXPECT_EQ(ReadFile(path), "\xEF\xBB\xBF" "b = 2\r\na = 1\r\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4343u);
  // The mask drops the bits for the kind of file and leaves the permission bits. A newly created
  // file would get its mode from the process's defaults, so 0640 shows that the old mode was
  // carried over.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

}  // namespace
