// The Pystave window on the offscreen platform, with its dialogs replaced by scripted answers.
#include "pyedit/QsciIncludes.h"
#include "pyedit/ScriptText.h"
#include "pyedit/TSDIAppForm.h"
#include "runtime/PyBinding.h"
#include "tests/support/TestSupport.h"
#include "ui/TOpenFileHistories.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSettings>
#include <QSpinBox>
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>
#include <QtTest/QTest>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <deque>

namespace {

using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WaitUntil;
using testsupport::WriteFile;
using TAnswer = TSDIAppForm::TAnswer;

std::string S(const QString& s) { return s.toStdString(); }

class Pystave : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);  // the template prints local time
    tzset();
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(fSettings.Path()));
    TPythonEngine::Instance().SetTimeout(5000ms);
    fForm = std::make_unique<TSDIAppForm>();
    fForm->fAsk = [this](const QString& title, const QString& text) {
      fQuestions.push_back(S(title) + "|" + S(text));
      if (fAnswers.empty()) return TAnswer::Cancel;
      TAnswer a = fAnswers.front();
      fAnswers.pop_front();
      return a;
    };
    fForm->fOpenFileName = [this] {
      ++fOpenDialogs;
      return QString::fromStdString(fOpenChoice);
    };
    fForm->fSaveFileName = [this](const QString& preset) {
      fSavePresets.push_back(S(preset));
      return QString::fromStdString(fSaveChoice);
    };
    fForm->fShowError = [this](const QString& text) { fErrors.push_back(S(text)); };
    fForm->fNow = [] { return 1700000000LL; };
    fForm->show();
  }
  void TearDown() override {
    fForm.reset();
    TPythonEngine::Instance().SetTimeout(5000ms);
  }

  TSDIAppForm& F() { return *fForm; }
  std::string Text() { return S(F().sePythonCode->text()); }
  void Edit(const QString& text) {
    F().sePythonCode->setCursorPosition(0, 0);
    F().sePythonCode->insert(text);
  }
  std::string Script(const std::string& name, const std::string& bytes) {
    const std::string path = fFiles.File(name);
    WriteFile(path, bytes);
    return path;
  }
  // Starts a test run of funcN and waits until it has finished.
  void RunTest(int n) {
    F().RzSpinEdit1->setValue(n);
    F().ToolButton5->click();
    ASSERT_TRUE(WaitUntil([&] { return !F().TestRunning(); }, 30s));
  }
  std::string JsonOut() { return S(F().RzMemo1->toPlainText()); }
  std::string PyOut() { return S(F().mePythonOutput->toPlainText()); }

  TempDir fSettings;
  TempDir fFiles;
  std::unique_ptr<TSDIAppForm> fForm;
  std::deque<TAnswer> fAnswers;
  std::vector<std::string> fQuestions;
  std::vector<std::string> fSavePresets;
  std::vector<std::string> fErrors;
  std::string fOpenChoice;
  std::string fSaveChoice;
  int fOpenDialogs = 0;
};

const char* const kNewQuestion = "警告|ファイルが変更されています。保存しますか？";
const char* const kOpenQuestion = "警告|ファイルが変更されています";

TEST_F(Pystave, StartsWithTheTemplate) {
  EXPECT_EQ(Text(), S(SysScript()));
  EXPECT_EQ(S(F().SysScript()), S(SysScript()));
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

  // Tab inserts a tab; Return after a colon indents one level in the line's own style.
  F().FileNew1Execute();
  ed->setText("");
  ed->setFocus();
  QTest::keyClick(ed, Qt::Key_Tab);
  EXPECT_EQ(Text(), "\t");
  struct {
    const char* line;
    const char* next;
  } cases[] = {
      {"def f(a):", "\t"},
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
  fSaveChoice = fFiles.File("marks.py");
  F().FileSave1Execute();
  EXPECT_EQ(ed->markersAtLine(2) & (changed | saved), saved);
  ed->setCursorPosition(2, 0);
  QTest::keyClicks(ed, "y");
  EXPECT_EQ(ed->markersAtLine(2) & (changed | saved), changed);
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
  for (QToolButton* b : F().findChildren<QToolButton*>())
    if (b->defaultAction() == F().FileSave1) saveButton = b;
  ASSERT_NE(saveButton, nullptr);
  EXPECT_EQ(S(saveButton->toolTip()), "保存");
  QStatusTipEvent tip(saveButton->statusTip());
  QApplication::sendEvent(saveButton, &tip);
  EXPECT_EQ(S(F().statusBar()->currentMessage()), "現在のファイルを保存");

  // Copy and paste act on the focused control, here the json output box.
  F().activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&F()));
  F().RzMemo1->setPlainText("abc");
  F().RzMemo1->setFocus();
  F().RzMemo1->selectAll();
  F().EditCut1->trigger();
  EXPECT_EQ(S(F().RzMemo1->toPlainText()), "");
  F().EditPaste1->trigger();
  F().EditPaste1->trigger();
  EXPECT_EQ(S(F().RzMemo1->toPlainText()), "abcabc");
}

TEST_F(Pystave, CaptionRules) {
  EXPECT_EQ(S(F().windowTitle()), "Pystave");
  F().FileNew1Execute();  // nothing edited: no question
  EXPECT_TRUE(fQuestions.empty());
  EXPECT_EQ(S(F().windowTitle()), "無題  Pystave");

  fOpenChoice = Script("first.py", "a = 1\r\n");
  F().FileOpen1Execute();
  EXPECT_EQ(S(F().windowTitle()), "first.py  Pystave");
  EXPECT_EQ(Text(), "a = 1");
  EXPECT_FALSE(F().IsModified());

  // Save As a new name: written, heads the recent list, named in the caption.
  Edit("b = 2\n");
  fSaveChoice = fFiles.File("second.py");
  F().FileSaveAs1->trigger();
  EXPECT_EQ(fSavePresets, std::vector<std::string>{fOpenChoice});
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
  for (const auto& c : cases) {
    F().FileNew1Execute();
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
    fAnswers = {TAnswer::No};
    F().FileNew1Execute();
    fQuestions.clear();
    fSavePresets.clear();
    Edit("edited = True\n");
    const std::string edited = Text();
    fAnswers = {c.answer};
    fOpenChoice = other;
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
  EXPECT_EQ(ReadFile(fSaveChoice), "\xEF\xBB\xBF" "def func1(*a):\r\n\treturn '温度'\r\n\r\n\r\n");
  // Opening and saving again gives the same bytes.
  fOpenChoice = fSaveChoice;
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
  // A save that fails: path and recent list already changed, the editor stays modified.
  Edit("x = 1\n");
  fSaveChoice = fFiles.Path();  // a folder
  F().FileSave1Execute();
  ASSERT_EQ(fErrors.size(), 1u);
  EXPECT_NE(fErrors[0].find(fFiles.Path()), std::string::npos) << fErrors[0];
  EXPECT_EQ(S(F().FilePath()), fFiles.Path());
  EXPECT_EQ(S(F().OpenFileHistories1->Files().value(0)), fFiles.Path());
  EXPECT_TRUE(F().IsModified());
  EXPECT_EQ(S(F().windowTitle()), "Pystave");

  // A recent entry whose file is gone fails with the read error and stays in the list.
  fSaveChoice = fFiles.File("gone.py");
  F().FileSave1Execute();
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
  for (int i = 0; i < 10; ++i) EXPECT_EQ(S(files[i]), paths[10 - i]);
  EXPECT_FALSE(files.contains(QString::fromStdString(paths[0])));
  const QList<QAction*> items = F().mnuRecent->actions();
  ASSERT_EQ(items.size(), 10);
  EXPECT_EQ(S(items[0]->text()), "&0 " + paths[10]);
  EXPECT_EQ(S(items[9]->text()), "&9 " + paths[1]);
  // Stored per user: group OFH, value Pystave, one path per line.
  QSettings store(QSettings::NativeFormat, QSettings::UserScope, "OpnFilHs");
  EXPECT_TRUE(store.value("OFH/Pystave").toString().startsWith(QString::fromStdString(paths[10] + "\r\n" + paths[9] + "\r\n")));

  // Choosing an entry opens it (asking first when modified) and moves it to the head.
  Edit("changed = 1\n");
  fAnswers = {TAnswer::No};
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
}

TEST_F(Pystave, Func2RaisesTypeError) {
  RunTest(2);
  ASSERT_EQ(fErrors.size(), 1u);
  EXPECT_EQ(fErrors[0], "TypeError: func2() takes 0 positional arguments but 5 were given");
  const std::string out = PyOut();
  EXPECT_NE(out.find("Traceback (most recent call last):\n  File \"<string>\", line 1, in <module>\n"
                     "TypeError: func2() takes 0 positional arguments but 5 were given"),
            std::string::npos)
      << out;
  EXPECT_EQ(JsonOut(), "");

  // A syntax error in the editor stops before the call.
  fErrors.clear();
  F().sePythonCode->setText("def func1(:\n");
  RunTest(1);
  ASSERT_EQ(fErrors.size(), 1u);
  EXPECT_EQ(fErrors[0].rfind("SyntaxError", 0), 0u) << fErrors[0];
  EXPECT_NE(PyOut().find("File \"<string>\", line 1"), std::string::npos) << PyOut();
}

TEST_F(Pystave, JsonResultsAreFormatted) {
  F().sePythonCode->setText(
      "import json\n"
      "def func1(g, t, d, ts, datas):\n"
      "    return json.dumps({'n': g, 'v': [x[3] for x in datas]}, separators=(',', ':'))\n"
      "def func2(g, t, d, ts, datas):\n"
      "    return '[{\"name\":\"' + datas[0][2] + '\",\"value\":' + str(datas[2][3]) + '}]'\n"
      "def func3(g, t, d, ts, datas):\n"
      "    return {'a': 1}\n");
  RunTest(1);
  EXPECT_EQ(JsonOut(), "{\n    \"n\": \"gn\",\n    \"v\": [\n        \"1\",\n        \"2\",\n        3,\n        4,\n        5\n    ]\n}");
  RunTest(2);
  EXPECT_EQ(JsonOut(), "[\n    {\n        \"name\": \"JSON1\",\n        \"value\": 3\n    }\n]");
  RunTest(3);  // a dict: its str() is not JSON
  EXPECT_EQ(JsonOut(), "{'a': 1}");
  EXPECT_TRUE(fErrors.empty());
}

TEST_F(Pystave, DefinitionsSurviveBetweenRunsAndOutputsStartEmpty) {
  F().sePythonCode->setText("def func4(*a):\n    print('four')\n    return 'kept'\n");
  RunTest(4);
  EXPECT_EQ(JsonOut(), "kept");
  EXPECT_EQ(PyOut(), "four\n");
  F().sePythonCode->setText("x = 1\n");
  F().RzSpinEdit1->setValue(4);
  F().ToolButton5->click();
  EXPECT_EQ(JsonOut(), "");  // emptied when the run starts
  EXPECT_EQ(PyOut(), "");
  ASSERT_TRUE(WaitUntil([&] { return !F().TestRunning(); }, 30s));
  EXPECT_EQ(JsonOut(), "kept");
  EXPECT_EQ(PyOut(), "four\n");
  EXPECT_TRUE(fErrors.empty());
}

TEST_F(Pystave, StopInterruptsAFunctionThatNeverReturns) {
  TPythonEngine::Instance().SetTimeout(0ms);  // only the stop may end it
  F().sePythonCode->setText(
      "def func5(*a):\n"
      "    print('looping')\n"
      "    while True:\n"
      "        pass\n");
  struct {
    const char* how;
  } cases[] = {{"button"}, {"escape"}};
  for (const auto& c : cases) {
    fErrors.clear();
    F().RzSpinEdit1->setValue(5);
    F().ToolButton5->click();
    ASSERT_TRUE(F().TestRunning());
    EXPECT_FALSE(F().ToolButton5->isEnabled());
    // The window keeps working while the function runs: output arrives, timers fire.
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(10);
    ASSERT_TRUE(WaitUntil([&] { return PyOut() == "looping\n" && ticks >= 3; }, 10s)) << c.how;
    ASSERT_TRUE(F().TestRunning());
    ASSERT_TRUE(F().btnStop->isEnabled());
    if (std::string(c.how) == "button") {
      F().btnStop->click();
    } else {
      F().activateWindow();
      ASSERT_TRUE(QTest::qWaitForWindowActive(&F()));
      F().sePythonCode->setFocus();
      QTest::keyClick(F().sePythonCode, Qt::Key_Escape);
    }
    ASSERT_TRUE(WaitUntil([&] { return !F().TestRunning(); }, 10s)) << c.how;
    EXPECT_NE(PyOut().find("KeyboardInterrupt"), std::string::npos) << PyOut();
    EXPECT_TRUE(fErrors.empty()) << c.how;  // the user asked for it: no error box
    EXPECT_EQ(JsonOut(), "");
    EXPECT_FALSE(F().btnStop->isEnabled());
  }
  // The interpreter is fine afterwards.
  F().sePythonCode->setText("def func5(*a):\n    return 'after'\n");
  RunTest(5);
  EXPECT_EQ(JsonOut(), "after");
}

TEST_F(Pystave, TheWatchdogLimitEndsARunawayRunWithAnErrorBox) {
  TPythonEngine::Instance().SetTimeout(300ms);
  F().sePythonCode->setText("def func6(*a):\n    while True: pass\n");
  RunTest(6);
  ASSERT_EQ(fErrors.size(), 1u);
  EXPECT_EQ(fErrors[0], "Timeout: the call ran longer than 300 ms");
  EXPECT_EQ(JsonOut(), "");
}

TEST_F(Pystave, ClosingDuringARunStopsIt) {
  TPythonEngine::Instance().SetTimeout(0ms);
  F().sePythonCode->setText("def func7(*a):\n    while True: pass\n");
  F().RzSpinEdit1->setValue(7);
  F().ToolButton5->click();
  ASSERT_TRUE(WaitUntil([] { return TPythonEngine::Instance().Busy(); }, 10s));
  fForm.reset();  // must not hang or crash
  EXPECT_TRUE(WaitUntil([] { return !TPythonEngine::Instance().Busy(); }, 10s));
  std::string r, err;
  EXPECT_TRUE(TPythonEngine::Instance().EvalString("'ok'", &r, &err)) << err;
}

}  // namespace
