#pragma once
// Pystave's window: the script editor, its file commands and recent files, and the test run of
// one message function on sample data.
//
// The test run (TPyTestRun) executes in a worker process, so the window stays live and Stop
// (button or Escape) ends any run within a second. The output reaches "Python Output" in one
// batch per event-loop turn and the pane keeps only its tail (TOutputTail).
#include <QElapsedTimer>
#include <QMainWindow>
#include <QString>
#include <functional>
#include <memory>
#include <string>

#include "pyedit/TPyTestRun.h"

class QAction;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QSpinBox;
class QToolButton;
class QsciScintilla;
class TFindBar;
class TOpenFileHistories;
class TOutputTail;
class QTimer;

class TSDIAppForm : public QMainWindow {
  Q_OBJECT

 public:
  enum class TAnswer { Yes, No, Cancel };

  explicit TSDIAppForm(QWidget* parent = nullptr);
  ~TSDIAppForm() override;

  // Dialogs, replaceable so tests run without blocking. File dialogs return "" when cancelled.
  std::function<TAnswer(const QString& title, const QString& text)> fAsk;
  std::function<QString()> fOpenFileName;
  std::function<QString(const QString& preset)> fSaveFileName;
  std::function<void(const QString& text)> fShowError;
  // The test run's time stamp (seconds since 1970 UTC).
  std::function<long long()> fNow;

  // Commands.
  void FileNew1Execute();
  void FileOpen1Execute();
  void FileSave1Execute();
  void FileExit1Execute();
  void OpenRecent(const QString& path);
  // A script named on the command line: opened as Open does, errors in the error box.
  void OpenFile(const QString& path);
  void ToolButton5Click();
  void StopClick();

  bool IsModified() const;
  bool TestRunning() const;
  TPyTestRun* TestRun() const { return fRun; }
  const QString& FilePath() const { return fFilePath; }
  const QString& SysScript() const { return fSysScript; }

  // Controls, named as the window's design names them (tests reach them here).
  QsciScintilla* sePythonCode = nullptr;
  QPlainTextEdit* RzMemo1 = nullptr;         // "json Output"
  QPlainTextEdit* mePythonOutput = nullptr;  // "Python Output"
  QSpinBox* RzSpinEdit1 = nullptr;
  QToolButton* ToolButton5 = nullptr;
  QToolButton* btnStop = nullptr;
  QLabel* lblRunState = nullptr;  // the status bar's account of the test run
  QMenu* mnuFile = nullptr;
  QMenu* mnuRecent = nullptr;
  QAction* FileNew1 = nullptr;
  QAction* FileOpen1 = nullptr;
  QAction* FileSave1 = nullptr;
  QAction* FileSaveAs1 = nullptr;
  QAction* FileExit1 = nullptr;
  QAction* EditCut1 = nullptr;
  QAction* EditCopy1 = nullptr;
  QAction* EditPaste1 = nullptr;
  QAction* actRun = nullptr;
  QAction* actStop = nullptr;
  QMenu* mnuRun = nullptr;
  QMenu* mnuSearch = nullptr;
  QAction* SearchFind1 = nullptr;
  QAction* SearchReplace1 = nullptr;
  QAction* SearchNext1 = nullptr;
  QAction* SearchPrev1 = nullptr;
  QLabel* lblFunc = nullptr;  // the function box's label, its shortcut Alt+U
  TFindBar* FindBar1 = nullptr;
  TOpenFileHistories* OpenFileHistories1 = nullptr;

  // Markers of the editor's gutter.
  static constexpr int kBookmarkMarker = 1;
  static constexpr int kChangedMarker = 2;   // edited since the last open or save
  static constexpr int kSavedMarker = 3;     // edited, then saved
  static constexpr int kMixedIndentMarker = 4;  // indentation holds tabs and spaces (a line tint)

  void ToggleBookmark(int line);
  void NextBookmark();

 protected:
  void closeEvent(QCloseEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void FormCreate();
  void SetupEditor();
  void UpdateCaption();  // after New, Open and Save
  void ShowCaption();
  void LoadScript(const QString& path);  // Open steps 2 to 4
  void SetEditorText(const QString& text);
  void MarkChanged(int position, int modType, int length, int linesAdded);
  void AutoIndent(int ch);
  bool TabKey();  // true when it inserted the script's indentation unit
  void MarkMixedIndentation(int first, int last);
  bool MayClose();
  void QueueOutput(const QString& text);
  void FlushOutput();
  void FinishRun(TPyTestRun::TEnd how, const QString& text);
  void SetRunning(bool running);
  void ShowRunState();

  QString fFilePath;
  QString fSysScript;
  QString fOrigScript;
  bool fLoadingText = false;
  bool fCaptionShown = false;  // New, Open or Save has named the script
  TPyTestRun* fRun = nullptr;
  std::unique_ptr<TOutputTail> fTail;
  static constexpr int kFlushLines = 1000;  // lines written into "Python Output" per turn
  bool fFlushQueued = false;
  int fRunFunc = 0;        // N of the running (or last) test run
  QElapsedTimer fRunClock;
  QTimer* fRunTicker = nullptr;
};
