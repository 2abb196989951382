#pragma once
// The gateway's main window: the one configuration, its document file (New, Open, Recent, Save,
// Save As, the close question), the run control (Run/Stop, offline and monitor switches, the
// run-state refresh), the tray icon, the "/RUN" auto-run and Help.
//
// The window never writes the engine's state: it asks the engine to start and stop and mirrors
// what the engine reports. The configuration lives as long as this window; whoever creates the
// engine must destroy it first (the program's entry creates the windows in order on its stack).
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QAction;
class QActionGroup;
class QLabel;
class QMenu;
class QProcess;
class QSystemTrayIcon;
class QToolBar;
class QToolButton;
class TBrokers;
class TConfigEditor;
class TExcelExchange;
class TForm2;
class TForm3;
class TForm4;
class TForm6;
class TOpenFileHistories;
class TRunEngine;
class TRunLock;

class TForm1 : public QMainWindow {
  Q_OBJECT

 public:
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  // The one configuration; opening a document replaces its content, never the object.
  TBrokers& Brokers() { return *fBrokers; }

  // The monitor window and the program's run engine (both created after this window).
  void SetMonitor(QWidget* monitor, TRunEngine* engine);
  // The broker, group and item dialogs and the about box (created after this window).
  void SetDialogs(TForm2* form2, TForm3* form3, TForm4* form4, TForm6* form6);
  // The editing area: tabs, their bars and the item grid.
  TConfigEditor* Editor() const { return fEditor; }

  // Once, after every window exists: takes the baselines, opens the existing files among args
  // (the command line without the program), and with "/RUN" and a document runs it.
  void DoInit(const QStringList& args);
  // "/RUN" found another instance holding the document's lock: the program ends without a
  // window and without any question.
  bool QuitRequested() const { return fQuitRequested; }
  void SetCaption();

  // ---- seams, replaceable by tests ----
  // Starts program with an argument vector, detached; true when it started.
  std::function<bool(const QString& program, const QStringList& args)> fStarter;
  // Opens a file with the desktop's default application.
  std::function<bool(const QUrl& url)> fOpenUrl;
  // Whether a tray icon can be shown (a window is hidden only when one can bring it back).
  std::function<bool()> fTrayAvailable;
  // The about box, shown modally.
  std::function<void()> fShowAbout;
  // This program's file, started again for New and for documents opened in a new instance.
  QString fProgram;
  // Folder holding the manual.
  QString fProgramDir;

  // ---- document ----
  bool IsModified(bool bInit) const;
  // Open here; a file that cannot be read or is no document changes nothing (false).
  bool LoadFile(const QString& sPath);
  // Write the document to sPath; false (and nothing changed) when it could not be written.
  bool SaveFile(const QString& sPath);
  // 0 started, -1 not started.
  int ExecCmd(const QStringList& args);
  const QString& Path() const { return fPath; }
  const std::string& InitJSON() const { return fInitJSON; }
  const std::string& SysJSON() const { return fSysJSON; }

  // ---- commands ----
  void actNewExecute();
  void actOpenExecute();
  // True when the document was written (Save As cancelled or a failed write: false).
  bool actSaveExecute();
  bool actSaveAsExecute();
  void actExitExecute();
  void OpenFileHistories1OpenFile(const QString& fileName);
  void actRunExecute();
  void actStopExecute();
  void actRunUpdate();
  void actStopUpdate();
  // The run-state refresh: buttons, commands and the grid follow the engine's state.
  void actNewUpdate();
  void SetRunMode(bool bRunning);
  void actLogExecute();
  void actHelpExecute();
  // The default of fOpenUrl: the desktop's opener, told afterwards when it found no program.
  bool OpenWithDesktop(const QUrl& url);
  // Tray menu: "Show", "Exit" > "Exit".
  void Visible1Click();
  void Exit2Click();

  // Run state as the engine reports it (a run that is still closing counts as running).
  bool Running() const;
  bool Stopping() const;
  // The tray icon's presence as the run control sets it (shown only where a tray exists).
  bool TrayPresent() const { return fTrayPresent; }
  bool TrayUsable() const;

  // Named as the window's design names them (tests reach them here).
  QAction* actNew = nullptr;
  QAction* actOpen = nullptr;
  QAction* actSave = nullptr;
  QAction* actSaveAs = nullptr;
  QAction* actExit = nullptr;
  QAction* actBrokerEdit = nullptr;
  QAction* actBrokerAdd = nullptr;
  QAction* actGroupEdit = nullptr;
  QAction* actGroupAdd = nullptr;
  QAction* actKS = nullptr;
  QAction* actRun = nullptr;
  QAction* actStop = nullptr;
  QAction* actAbout = nullptr;
  QAction* actHelp = nullptr;
  QAction* actLog = nullptr;
  QAction* actCloudUp = nullptr;
  QMenu* mnuFile = nullptr;
  QMenu* mnuRecent = nullptr;
  QMenu* mnuBroker = nullptr;
  QMenu* mnuGroup = nullptr;
  QMenu* mnuControl = nullptr;
  QMenu* mnuHelp = nullptr;
  QToolBar* ToolBar1 = nullptr;
  QToolButton* btnNew = nullptr;
  QToolButton* btnOpen = nullptr;
  QToolButton* btnSave = nullptr;
  QToolButton* btnAddBroker = nullptr;
  QToolButton* btnStart = nullptr;
  QToolButton* btnStop = nullptr;
  QToolButton* btnCloudUp = nullptr;
  QToolButton* btnLog = nullptr;
  TOpenFileHistories* OpenFileHistories1 = nullptr;
  QSystemTrayIcon* RzTrayIcon1 = nullptr;
  QMenu* PopupMenu1 = nullptr;
  QAction* Visible1 = nullptr;
  QMenu* Exit1 = nullptr;
  QAction* Exit2 = nullptr;
  QAction* Cancel1 = nullptr;
  // What the last command reports (a run that did not start, an Excel exchange, a tag check).
  // A label rather than a status message: the hints of the controls under the pointer would
  // wipe a message before it is read.
  QLabel* lblStatus = nullptr;

 Q_SIGNALS:
  // The main window's close was accepted: the program ends.
  void Closed();

 protected:
  void closeEvent(QCloseEvent* e) override;
  void changeEvent(QEvent* e) override;
  void customEvent(QEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void FormCreate();
  void CreateActions();
  void CreateMenus();
  void CreateButtonBar();
  void CreateTray();
  void RebuildViews();
  void AutoRun();
  void SetTrayPresent(bool present);
  // Locks the document's commands and the run while work runs off the window thread.
  void UpdateBusy();
  void ShowError(const QString& text);
  void ShowStatus(const QString& text);
  // The document's bytes now; false (text in err) when they cannot be taken.
  bool TakeBytes(std::string& bytes, QString* err) const;
  QString FileNamePart() const;

  std::unique_ptr<TBrokers> fBrokers;
  QPointer<QWidget> fMonitor;
  QPointer<TRunEngine> fEngine;
  TConfigEditor* fEditor = nullptr;
  std::unique_ptr<TExcelExchange> fExcel;
  QActionGroup* fRunGroup = nullptr;

  QString fPath;
  std::string fInitJSON;
  std::string fSysJSON;

  bool fQuitRequested = false;
  bool fTrayPresent = true;
  bool fTrayExit = false;  // this close comes from the tray's Exit: a run does not refuse it
  bool fCloseAfterStop = false;  // the tray's Exit was agreed; the window closes when the run has ended
  bool fBusy = false;     // the tag check or the spreadsheet exchange is running
  bool fEdited = false;   // the editing area changed the document since it was opened or saved
  std::unique_ptr<TRunLock> fRunLock;
  bool fRunLockFromRun = false;
  void ManualNotShown(const QString& pdf);
  std::vector<QPointer<QProcess>> fViewers;  // taken by Run in the window, so released when that run ends
  void ReleaseRunLock();
};
