#include "ui/TForm1.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QStandardPaths>
#include <QStatusBar>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <algorithm>
#include <exception>

#include "config/DocumentFile.h"
#include "config/KSCludLdConst.h"
#include "config/Secrets.h"
#include "runtime/RunLock.h"
#include "runtime/TRunEngine.h"
#include "ui/TAccessible.h"
#include "ui/TBackgroundWork.h"
#include "ui/TConfigEditor.h"
#include "ui/TExcelExchange.h"
#include "ui/TForm2.h"
#include "ui/TForm3.h"
#include "ui/TForm4.h"
#include "ui/TForm6.h"
#include "ui/ManualPath.h"
#include "ui/TIcons.h"
#include "ui/TOpenFileHistories.h"
#include "ui/TPrompts.h"

namespace {

// The hide request the auto-run posts (the window hides once the event loop has shown it).
const QEvent::Type kHideRequest = static_cast<QEvent::Type>(QEvent::User + 1000);

// Shown as "JSON" and "全てのファイル(*.*)" (the dialog hides each filter's patterns); "*" is
// every file here, as "*.*" is on Windows.
const char* kFilter = "JSON (*.json);;全てのファイル(*.*) (*)";

void SetHint(QAction* a, const QString& hint) {
  a->setToolTip(hint);
  a->setStatusTip(hint);
}

QToolButton* BarButton(QToolBar* bar, const char* name) {
  auto* b = new QToolButton(bar);
  b->setObjectName(name);
  b->setAutoRaise(true);
  bar->addWidget(b);
  return b;
}

// The button runs the command and shows its picture; the hint is the command's, copied.
void BindButton(QToolButton* b, QAction* a) {
  b->setDefaultAction(a);
  b->setToolButtonStyle(Qt::ToolButtonIconOnly);
  b->setAccessibleName(a->toolTip());
}

}  // namespace

TForm1::TForm1(QWidget* parent) : QMainWindow(parent) {
  setObjectName("Form1");
  setWindowTitle("Velmora");
  fStarter = [](const QString& program, const QStringList& args) {
    return QProcess::startDetached(program, args);
  };
  fOpenUrl = [this](const QUrl& url) { return OpenWithDesktop(url); };
  fTrayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
  fProgram = QCoreApplication::applicationFilePath();
  fProgramDir = QCoreApplication::applicationDirPath();

  // The configuration and the editing area come first: the menus and the bar carry its commands.
  fBrokers = std::make_unique<TBrokers>();
  fBrokers->DoInit();
  fEditor = new TConfigEditor(*fBrokers, this);
  fExcel = std::make_unique<TExcelExchange>();
  CreateActions();
  CreateMenus();
  CreateButtonBar();
  CreateTray();
  statusBar()->setSizeGripEnabled(true);
  lblStatus = new QLabel(statusBar());
  lblStatus->setObjectName("lblStatus");
  lblStatus->setTextFormat(Qt::PlainText);
  lblStatus->setAccessibleName(tr("Status"));
  lblStatus->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);  // a long text must not widen the window
  statusBar()->addWidget(lblStatus, 1);
  FormCreate();
}

TForm1::~TForm1() {
  // A viewer the manual was opened in stays open after this window: its xdg-open is let go
  // rather than ended with the window.
  for (const QPointer<QProcess>& p : fViewers)
    if (p && p->state() != QProcess::NotRunning) {
      p->disconnect();
      p->setParent(nullptr);
    }
  // The engine points into the configuration: no run may outlive it.
  if (fEngine && Running()) fEngine->Disconnect();
  // Nor may the editing area, which holds references into it.
  delete fEditor;
  fEditor = nullptr;
}

void TForm1::CreateActions() {
  auto action = [this](const char* name, const QString& text, const QString& hint) {
    auto* a = new QAction(text, this);
    a->setObjectName(name);
    SetHint(a, hint);
    return a;
  };
  QStyle* st = style();
  actNew = action("actNew", tr("&New"), tr("New"));
  actNew->setIcon(st->standardIcon(QStyle::SP_FileIcon));
  actNew->setShortcut(QKeySequence("Ctrl+N"));
  actOpen = action("actOpen", tr("&Open ..."), tr("Open"));
  actOpen->setIcon(st->standardIcon(QStyle::SP_DialogOpenButton));
  actOpen->setShortcut(QKeySequence("Ctrl+O"));
  actSave = action("actSave", tr("&Save"), tr("Save"));
  actSave->setIcon(st->standardIcon(QStyle::SP_DialogSaveButton));
  actSave->setShortcut(QKeySequence("Ctrl+S"));
  actSaveAs = action("actSaveAs", tr("Save&As ..."), tr("Save As"));
  actExit = action("actExit", tr("&Exit"), tr("Exit"));
  actExit->setShortcut(QKeySequence("Alt+F4"));

  // The broker and group commands are the editing area's.
  actBrokerEdit = fEditor->actBrokerEdit;
  actBrokerAdd = fEditor->actBrokerAdd;
  actBrokerAdd->setIcon(AddBrokerIcon());
  actGroupEdit = fEditor->actGroupEdit;
  actGroupAdd = fEditor->actGroupAdd;
  actKS = fEditor->actKS;

  actRun = action("actRun", tr("Run"), tr("Run"));
  actRun->setIcon(st->standardIcon(QStyle::SP_MediaPlay));
  actRun->setCheckable(true);
  actStop = action("actStop", tr("Stop"), tr("Stop"));
  actStop->setIcon(st->standardIcon(QStyle::SP_MediaStop));
  actStop->setCheckable(true);
  actStop->setChecked(true);
  fRunGroup = new QActionGroup(this);
  fRunGroup->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
  fRunGroup->addAction(actRun);
  fRunGroup->addAction(actStop);

  actAbout = action("actAbout", tr("&About"), tr("About"));
  actHelp = action("actHelp", tr("&Help"), tr("Help"));
  actLog = action("actLog", tr("Monitor"), tr("Show Monitor window"));
  actLog->setIcon(MonitorIcon());
  actLog->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_M));
  actRun->setShortcut(QKeySequence(Qt::Key_F9));
  actStop->setShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F9));
  // The menu's twin of btnCloudUp: pressed, the next Run starts offline.
  actCloudUp = action("actCloudUp", tr("Upload to Cloud"), tr("Upload to Cloud"));
  actCloudUp->setCheckable(true);
  actCloudUp->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_U));

  connect(actNew, &QAction::triggered, this, [this] {
    // The refresh runs before New, as the run state may have changed since the menu was built.
    actNewUpdate();
    if (actNew->isEnabled()) actNewExecute();
  });
  connect(actOpen, &QAction::triggered, this, [this] { actOpenExecute(); });
  connect(actSave, &QAction::triggered, this, [this] { actSaveExecute(); });
  connect(actSaveAs, &QAction::triggered, this, [this] { actSaveAsExecute(); });
  connect(actExit, &QAction::triggered, this, [this] { actExitExecute(); });
  connect(actRun, &QAction::triggered, this, [this] {
    actRunExecute();
    actRunUpdate();
    actStopUpdate();
  });
  connect(actStop, &QAction::triggered, this, [this] {
    actStopExecute();
    actRunUpdate();
    actStopUpdate();
  });
  connect(actAbout, &QAction::triggered, this, [this] {
    if (fShowAbout) fShowAbout();
  });
  connect(actHelp, &QAction::triggered, this, [this] { actHelpExecute(); });
  connect(actLog, &QAction::triggered, this, [this] { actLogExecute(); });
}

void TForm1::CreateMenus() {
  mnuFile = menuBar()->addMenu(tr("&File"));
  mnuFile->setObjectName("mnuFile");
  mnuFile->addAction(actNew);
  mnuFile->addAction(actOpen);
  mnuFile->addAction(actSave);
  mnuFile->addAction(actSaveAs);
  mnuFile->addSeparator();
  mnuRecent = mnuFile->addMenu(tr("&Recent"));
  mnuRecent->setObjectName("mnuRecent");
  mnuFile->addSeparator();
  mnuFile->addAction(actExit);
  connect(mnuFile, &QMenu::aboutToShow, this, [this] { actNewUpdate(); });

  mnuBroker = menuBar()->addMenu(tr("Broker"));
  mnuBroker->addAction(actBrokerEdit);
  mnuBroker->addAction(actBrokerAdd);
  mnuBroker->addAction(fEditor->actBrokerDelete);
  mnuGroup = menuBar()->addMenu(tr("Group"));
  mnuGroup->addAction(actGroupEdit);
  mnuGroup->addAction(actGroupAdd);
  mnuGroup->addAction(fEditor->actGroupDelete);
  mnuGroup->addSeparator();
  mnuGroup->addAction(actKS);
  mnuGroup->addAction(fEditor->actCheckTag);
  mnuGroup->addSeparator();
  mnuGroup->addAction(fEditor->actDownExcel);
  mnuGroup->addAction(fEditor->actUpExcel);

  mnuControl = menuBar()->addMenu(tr("&Control"));
  mnuControl->addAction(actRun);
  mnuControl->addAction(actStop);
  mnuControl->addSeparator();
  mnuControl->addAction(actCloudUp);
  mnuControl->addAction(actLog);
  connect(mnuControl, &QMenu::aboutToShow, this, [this] {
    actRunUpdate();
    actStopUpdate();
  });

  mnuHelp = menuBar()->addMenu(tr("?"));
  mnuHelp->addAction(actAbout);
  mnuHelp->addAction(actHelp);
}

void TForm1::CreateButtonBar() {
  ToolBar1 = addToolBar(tr("Buttons"));
  ToolBar1->setObjectName("ToolBar1");
  ToolBar1->setMovable(false);
  ToolBar1->setFloatable(false);
  ToolBar1->toggleViewAction()->setEnabled(false);
  setContextMenuPolicy(Qt::NoContextMenu);
  btnNew = BarButton(ToolBar1, "btnNew");
  btnOpen = BarButton(ToolBar1, "btnOpen");
  btnSave = BarButton(ToolBar1, "btnSave");
  ToolBar1->addSeparator();
  btnAddBroker = BarButton(ToolBar1, "btnAddBroker");
  ToolBar1->addSeparator();
  btnStart = BarButton(ToolBar1, "btnStart");
  btnStop = BarButton(ToolBar1, "btnStop");
  ToolBar1->addSeparator();
  btnCloudUp = BarButton(ToolBar1, "btnCloudUp");
  btnLog = BarButton(ToolBar1, "btnLog");

  // Run and Stop stay pressed, in a group where both may be released: plain checkable buttons,
  // set by the handlers rather than by the commands' radio group.
  btnStart->setIcon(actRun->icon());
  btnStart->setCheckable(true);
  btnStop->setIcon(actStop->icon());
  btnStop->setCheckable(true);
  btnStop->setChecked(true);
  connect(btnStart, &QToolButton::clicked, this, [this] { actRunExecute(); });
  connect(btnStop, &QToolButton::clicked, this, [this] { actStopExecute(); });

  // Pressed: the next Run starts offline. The icon's two states are the two pictures.
  btnCloudUp->setIcon(CloudUpIcon());
  btnCloudUp->setCheckable(true);
  btnCloudUp->setToolTip(tr("Upload to Cloud"));
  btnCloudUp->setAccessibleName(btnCloudUp->toolTip());
  connect(btnCloudUp, &QToolButton::toggled, actCloudUp, &QAction::setChecked);
  connect(actCloudUp, &QAction::toggled, btnCloudUp, &QToolButton::setChecked);

  btnLog->setIcon(actLog->icon());
  btnLog->setCheckable(true);
  btnLog->setToolTip(tr("Show Monitor window"));
  btnLog->setAccessibleName(btnLog->toolTip());
  connect(btnLog, &QToolButton::clicked, this, [this] { actLogExecute(); });

  // Assistive technology runs the same commands as a click, and the keyboard reaches every button.
  for (QToolButton* b : {btnStart, btnStop, btnCloudUp, btnLog}) ClickOnAccessibleAction(b);
  for (QToolButton* b : {btnNew, btnOpen, btnSave, btnAddBroker, btnStart, btnStop, btnCloudUp, btnLog})
    b->setFocusPolicy(Qt::TabFocus);
}

void TForm1::CreateTray() {
  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName("PopupMenu1");
  Visible1 = PopupMenu1->addAction(tr("Show"));
  Visible1->setObjectName("Visible1");
  Exit1 = PopupMenu1->addMenu(tr("Exit"));
  Exit1->setObjectName("Exit1");
  Exit2 = Exit1->addAction(tr("Exit"));
  Exit2->setObjectName("Exit2");
  Cancel1 = Exit1->addAction(tr("Cancel"));
  Cancel1->setObjectName("Cancel1");
  connect(Visible1, &QAction::triggered, this, [this] { Visible1Click(); });
  connect(Exit2, &QAction::triggered, this, [this] { Exit2Click(); });

  RzTrayIcon1 = new QSystemTrayIcon(VelmoraIcon(), this);
  RzTrayIcon1->setObjectName("RzTrayIcon1");
  RzTrayIcon1->setContextMenu(PopupMenu1);
  connect(RzTrayIcon1, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::DoubleClick) {
      Visible1Click();
    } else if (why == QSystemTrayIcon::Context) {
      // The menu opens on its own; the main window comes to the front first.
      activateWindow();
    }
  });
}

void TForm1::FormCreate() {
  OpenFileHistories1 = new TOpenFileHistories(this);
  OpenFileHistories1->setObjectName("OpenFileHistories1");
  OpenFileHistories1->SetMaxHistory(20);
  OpenFileHistories1->SetSubFileItem(mnuRecent);
  OpenFileHistories1->SetSelfKeyName("Velmora");
  OpenFileHistories1->Refresh();
  connect(OpenFileHistories1, &TOpenFileHistories::OnOpenFile, this,
          [this](const QString& f) { OpenFileHistories1OpenFile(f); });

  BindButton(btnNew, actNew);
  BindButton(btnOpen, actOpen);
  BindButton(btnSave, actSave);
  BindButton(btnAddBroker, actBrokerAdd);
  btnStart->setToolTip(actRun->toolTip());
  btnStart->setAccessibleName(actRun->toolTip());
  btnStop->setToolTip(actStop->toolTip());
  btnStop->setAccessibleName(actStop->toolTip());

  // The main bar carries Add Broker; the editing area's own copy would show it twice.
  fEditor->btnAddBroker->hide();
  setCentralWidget(fEditor);
  connect(fEditor, &TConfigEditor::StatusText, this, [this](const QString& t) { ShowStatus(t); });
  connect(fEditor, &TConfigEditor::DocumentEdited, this, [this] {
    fEdited = true;
    SetCaption();
  });
  // The tag check and the spreadsheet exchange run off the window thread; the document's
  // commands and the run wait for them.
  connect(&fEditor->TagWork(), &TBackgroundWork::RunningChanged, this, [this](bool busy) {
    if (busy) ShowStatus(tr("Checking the tags with the tag server ... (Escape cancels)"));
    UpdateBusy();
  });
  connect(&fExcel->Work(), &TBackgroundWork::RunningChanged, this, [this](bool) { UpdateBusy(); });
  fExcel->fStatus = [this](const QString& t) { ShowStatus(t); };
  fExcel->fProgress = [this](const QString& t) { ShowStatus(t); };
  fEditor->fSaveToExcel = [this](const TMQTTGroup& g) { fExcel->btnDownExcelClick(this, &g, fPath); };
  fEditor->fLoadFromExcel = [this](TMQTTGroup& g) { return fExcel->btnUpExcelClick(this, &g, fPath); };
  RebuildViews();
  SetCaption();
  // The grid is where the user types.
  fEditor->setFocus();

  // Design client size 621 x 370, wider where this desktop's font needs it for the group bar and
  // a topic; the window system places the window.
  const int width = std::max(621, fEditor->Panel2->sizeHint().width() + 160);
  resize(width, 370 + menuBar()->sizeHint().height() + ToolBar1->sizeHint().height() +
                    statusBar()->sizeHint().height());
  SetTrayPresent(true);
  actNewUpdate();
}

void TForm1::RebuildViews() {
  fEditor->EditBroker(-1);
  fEditor->ShowBroker();
}

void TForm1::SetDialogs(TForm2* form2, TForm3* form3, TForm4* form4, TForm6* form6) {
  fEditor->fEditBroker = form2 ? std::function<bool(TBroker&)>([form2](TBroker& b) { return form2->DoEdit(b); })
                               : std::function<bool(TBroker&)>();
  fEditor->fEditGroup = form3 ? std::function<bool(TMQTTGroup&)>([form3](TMQTTGroup& g) { return form3->DoEdit(g); })
                              : std::function<bool(TMQTTGroup&)>();
  if (form4) {
    fEditor->fSetDialogItem = [form4](TMQTTItem* item) { form4->PointAt(item); };
    fEditor->fShowItemDialog = [form4](const TItemNotify& noti) {
      form4->fNoti = noti;
      form4->DoEdit();
    };
  } else {
    fEditor->fSetDialogItem = nullptr;
    fEditor->fShowItemDialog = nullptr;
  }
  fShowAbout = form6 ? std::function<void()>([form6] { form6->ShowModal(); }) : std::function<void()>();
}

void TForm1::SetMonitor(QWidget* monitor, TRunEngine* engine) {
  if (fMonitor) fMonitor->removeEventFilter(this);
  if (fEngine) disconnect(fEngine, nullptr, this, nullptr);
  fMonitor = monitor;
  fEngine = engine;
  // The engine says when a run has started or has fully ended (a stop finishes in the background).
  if (fEngine) {
    connect(fEngine, &TRunEngine::RunStateChanged, this, [this](bool running) {
      if (!running) ReleaseRunLock();
      SetRunMode(running);
      actNewUpdate();
      // A close agreed during the run completes now (queued: the engine is inside its report).
      if (!running && fCloseAfterStop) QTimer::singleShot(0, this, [this] { close(); });
    });
    // What the run does ("waiting for the tag server at …", unknown tags, a lost server).
    connect(fEngine, &TRunEngine::StatusChanged, this, [this] {
      if (Running()) ShowStatus(QString::fromStdString(fEngine->StatusText()));
    });
  }
  // btnLog follows the monitor however it is shown or hidden.
  if (fMonitor) fMonitor->installEventFilter(this);
  actNewUpdate();
}

// ---------------------------------------------------------------------------------------------
// Document

bool TForm1::TakeBytes(std::string& bytes, QString* err) const {
  std::string why;
  if (DocumentBytes(*fBrokers, bytes, why)) return true;
  if (err) *err = QString::fromStdString(why);
  return false;
}

bool TForm1::IsModified(bool bInit) const {
  std::string now;
  // Bytes that cannot be taken (an unusable credential key) count as a change, so nothing is lost.
  if (!TakeBytes(now, nullptr)) return true;
  return now != (bInit ? fInitJSON : fSysJSON);
}

QString TForm1::FileNamePart() const {
  return fPath.isEmpty() ? tr("無題") : QFileInfo(fPath).fileName();
}

// An edit since the last open or save puts a mark after the file name.
void TForm1::SetCaption() { setWindowTitle(FileNamePart() + (fEdited ? "*" : "") + " - Velmora"); }

void TForm1::ShowError(const QString& text) { MsgBox(this, QMessageBox::Critical, "Velmora", text); }

void TForm1::ShowStatus(const QString& text) {
  lblStatus->setText(text);
  lblStatus->setToolTip(text);
}

bool TForm1::LoadFile(const QString& sPath) {
  std::string bytes, err;
  if (!ReadDocumentFile(sPath.toStdString(), *fBrokers, err, &bytes)) {
    ShowError(QFileInfo(sPath).fileName() + ": " + QString::fromStdString(err));
    return false;
  }
  fPath = sPath;
  fInitJSON = std::move(bytes);
  RebuildViews();
  // A path typed relative to this process's folder means nothing to another instance.
  OpenFileHistories1->AddFile(QFileInfo(sPath).absoluteFilePath());
  fEdited = false;
  SetCaption();
  return true;
}

bool TForm1::SaveFile(const QString& sPath) {
  std::string bytes;
  QString err;
  if (!TakeBytes(bytes, &err)) {
    ShowError(QFileInfo(sPath).fileName() + ": " + err);
    return false;
  }
  std::string why;
  if (!WriteFileAtomically(sPath.toStdString(), bytes, why)) {
    ShowError(QFileInfo(sPath).fileName() + ": cannot write the document: " + QString::fromStdString(why));
    return false;
  }
  // The baseline moves only once the file holds these bytes.
  fInitJSON = std::move(bytes);
  fPath = sPath;
  OpenFileHistories1->AddFile(QFileInfo(sPath).absoluteFilePath());
  fEdited = false;
  SetCaption();
  return true;
}

int TForm1::ExecCmd(const QStringList& args) {
  // An instance started with its own credential key hands it on, so what the new window saves
  // stays readable where this one's documents are.
  QStringList argv = args;
  const std::string key = secrets::KeyFilePath();
  if (key != secrets::ConfigDir() + "/secret.key") argv = QStringList{"--key-file", QString::fromStdString(key)} + argv;
  return fStarter && fStarter(fProgram, argv) ? 0 : -1;
}

void TForm1::actNewExecute() { ExecCmd({}); }

void TForm1::actOpenExecute() {
  const QString f = AskOpenFile(this, {}, {}, tr(kFilter), "json");
  if (f.isEmpty()) return;
  OpenFileHistories1OpenFile(f);
}

void TForm1::OpenFileHistories1OpenFile(const QString& fileName) {
  if (IsModified(false)) {
    ExecCmd({QFileInfo(fileName).absoluteFilePath()});
    return;
  }
  LoadFile(fileName);
}

bool TForm1::actSaveExecute() {
  if (fPath.isEmpty()) return actSaveAsExecute();
  return SaveFile(fPath);
}

bool TForm1::actSaveAsExecute() {
  QString f = AskSaveFile(this, {}, fPath, tr(kFilter), "JSON");
  if (f.isEmpty()) return false;
  // Native dialogs do not always add the default extension to a name typed without one.
  if (QFileInfo(f).suffix().isEmpty() && !f.endsWith('.')) f += ".JSON";
  return SaveFile(f);
}

void TForm1::actExitExecute() { close(); }

void TForm1::closeEvent(QCloseEvent* e) {
  // A run refuses the close, except the tray's Exit, which ends the run once the close is agreed.
  // Work off the window thread (tag check, workbook) holds the document: no close meanwhile.
  if ((Running() && !fTrayExit && !fCloseAfterStop) || fBusy) {
    e->ignore();
    return;
  }
  if (fCloseAfterStop) {
    // The close was agreed before the stop began; it completes once the run has ended.
    if (Running()) {
      e->ignore();
      return;
    }
    fCloseAfterStop = false;
    e->accept();
    Q_EMIT Closed();
    return;
  }
  if (IsModified(true)) {
    const auto answer = MsgBox(this, QMessageBox::Warning, tr("警告"),
                               FileNamePart() + "\r\n" + tr("ファイルは変更されています。保存しますか？"),
                               QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Yes);
    if (answer != QMessageBox::Yes && answer != QMessageBox::No) {
      e->ignore();
      return;
    }
    if (answer == QMessageBox::Yes && !actSaveExecute()) {
      e->ignore();
      return;
    }
  }
  if (fEngine && Running()) {
    // The tray's Exit during a run: the run stops without waiting (every broker session closes
    // in the background, each up to its close time) and the window closes when the engine
    // reports the end, so the window thread never waits for the brokers.
    fCloseAfterStop = true;
    fEngine->BeginDisconnect();
    SetRunMode(Running());
    actNewUpdate();
    ShowStatus(tr("Stopping the run before closing ..."));
    e->ignore();
    return;
  }
  e->accept();
  Q_EMIT Closed();
}

// ---------------------------------------------------------------------------------------------
// Run control

bool TForm1::Running() const { return fEngine && fEngine->Running(); }

bool TForm1::Stopping() const { return fEngine && fEngine->Stopping(); }

bool TForm1::TrayUsable() const { return fTrayPresent && fTrayAvailable && fTrayAvailable(); }

void TForm1::SetTrayPresent(bool present) {
  fTrayPresent = present;
  if (RzTrayIcon1) RzTrayIcon1->setVisible(present && fTrayAvailable && fTrayAvailable());
}

void TForm1::actRunExecute() {
  if (fBusy) return;
  if (Running()) {
    btnStart->setChecked(!Stopping());
    return;
  }
  btnStart->setChecked(false);
  btnStop->setChecked(false);
  if (!fEngine) {
    btnStop->setChecked(true);
    return;
  }
  // One running instance per document, however it was started: the lock "/RUN" takes.
  if (!fRunLock && !fPath.isEmpty()) {
    auto lock = std::make_unique<TRunLock>();
    std::string why;
    if (!lock->Acquire(TRunLock::LockName(fPath.toStdString()), &why)) {
      btnStop->setChecked(true);
      MsgBox(this, QMessageBox::Critical, tr("Error"),
             tr("%1 is not run here: %2.").arg(QFileInfo(fPath).fileName(), QString::fromStdString(why)),
             QMessageBox::Ok);
      return;
    }
    fRunLock = std::move(lock);
    fRunLockFromRun = true;
  }
  std::string emsg;
  if (!fEngine->Check(emsg)) {
    ReleaseRunLock();
    btnStop->setChecked(true);
    btnStart->setChecked(false);
    MsgBox(this, QMessageBox::Critical, tr("Error"), QString::fromStdString(emsg), QMessageBox::Ok);
    return;
  }
  fEngine->fbOffline = btnCloudUp->isChecked();
  try {
    fEngine->Connect(fPath.toStdString());
  } catch (const std::exception& e) {
    // No box here; the status bar says why, and the controls show the state as it is.
    ShowStatus(QString::fromUtf8("The run did not start: ") + QString::fromUtf8(e.what()));
    ReleaseRunLock();
    actNewUpdate();
    return;
  } catch (...) {
    ShowStatus("The run did not start.");
    ReleaseRunLock();
    actNewUpdate();
    return;
  }
  if (!Running()) {
    ReleaseRunLock();
    switch (fEngine->StartState()) {
      case TRunEngine::ssNoTag: ShowStatus("The run did not start: the document names no tag."); break;
      case TRunEngine::ssNoLibrary: ShowStatus("The run did not start: the tag server library is not available."); break;
      default: ShowStatus("The run did not start."); break;
    }
  } else {
    ShowStatus(QString::fromStdString(fEngine->StatusText()));
  }
  SetRunMode(Running());
  actNewUpdate();
}

void TForm1::ReleaseRunLock() {
  // The lock a Run in the window took goes with the run; "/RUN"'s is kept until the program ends.
  if (fRunLockFromRun && !Running()) {
    fRunLock.reset();
    fRunLockFromRun = false;
  }
}

void TForm1::actStopExecute() {
  if (!Running() || Stopping()) {
    btnStop->setChecked(true);
    return;
  }
  // Returns at once; the broker sessions close in the background and the engine reports the end.
  fEngine->BeginDisconnect();
  SetRunMode(Running());
  actNewUpdate();
}

void TForm1::actRunUpdate() { actRun->setChecked(Running() && !Stopping()); }

void TForm1::actStopUpdate() { actStop->setChecked(!Running() || Stopping()); }

void TForm1::SetRunMode(bool bRunning) {
  actNew->setEnabled(!bRunning);
  actOpen->setEnabled(!bRunning);
  // The broker, group and tag commands, the close buttons of the tabs and the grid; without a
  // group the group and item commands stay off.
  fEditor->SetRunning(bRunning);
  SetTrayPresent(Running());
}

void TForm1::UpdateBusy() {
  fBusy = fEditor->TagWork().Running() || fExcel->Work().Running();
  // The tag check locks the editing area itself; the workbook work is this window's.
  fEditor->SetBusy(fExcel->Work().Running());
  actNewUpdate();
}

void TForm1::actNewUpdate() {
  const bool run = Running();
  const bool stopping = Stopping();
  btnStart->setChecked(run && !stopping);
  btnStop->setChecked(!run || stopping);
  // A run that is closing cannot be started again until it has closed; nor can one start while
  // the tag check or the spreadsheet exchange holds the document.
  btnStart->setEnabled(!stopping && !fBusy);
  actRun->setEnabled(!stopping && !fBusy);
  for (QAction* a : {actNew, actOpen, actSave, actSaveAs, actExit}) a->setEnabled(!run && !fBusy);
  mnuRecent->setEnabled(!run && !fBusy && !OpenFileHistories1->Files().isEmpty());
  btnCloudUp->setEnabled(!run && !fBusy);
  actCloudUp->setEnabled(!run && !fBusy);
  if (fEditor->Running() != run) fEditor->SetRunning(run);
  actRunUpdate();
  actStopUpdate();
  btnLog->setChecked(fMonitor && fMonitor->isVisible());
}

void TForm1::actLogExecute() {
  if (fMonitor) {
    if (fMonitor->isVisible()) {
      fMonitor->hide();
    } else {
      fMonitor->show();
      fMonitor->raise();
    }
  }
  btnLog->setChecked(fMonitor && fMonitor->isVisible());
}

bool TForm1::OpenWithDesktop(const QUrl& url) {
  // xdg-open starts whatever it finds and says by its exit code when it found nothing (a desktop
  // without a PDF viewer), which QDesktopServices never hears: run it and listen.
  const QString xdg = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
  if (xdg.isEmpty() || !url.isLocalFile()) return QDesktopServices::openUrl(url);
  auto* p = new QProcess(this);
  p->setProcessChannelMode(QProcess::ForwardedChannels);
  const QString file = url.toLocalFile();
  connect(p, &QProcess::finished, this, [this, p, file](int code, QProcess::ExitStatus status) {
    p->deleteLater();
    if (status != QProcess::NormalExit || code != 0) ManualNotShown(file);
  });
  connect(p, &QProcess::errorOccurred, this, [this, p, file](QProcess::ProcessError e) {
    if (e != QProcess::FailedToStart) return;
    p->deleteLater();
    ManualNotShown(file);
  });
  fViewers.erase(std::remove(fViewers.begin(), fViewers.end(), nullptr), fViewers.end());
  fViewers.push_back(p);
  p->start(xdg, {file});
  return true;
}

void TForm1::actHelpExecute() {
  const QString pdf = ManualPdfPath(fProgramDir);
  // A desktop without a PDF viewer shows nothing itself; say where the manual is.
  if (fOpenUrl && !fOpenUrl(QUrl::fromLocalFile(pdf))) ManualNotShown(pdf);
}

void TForm1::ManualNotShown(const QString& pdf) {
  const QString where = QDir::toNativeSeparators(pdf);
  ShowStatus(tr("No program to show the manual %1").arg(where));
  MsgBox(this, QMessageBox::Information, tr("Help"),
         QFileInfo::exists(pdf)
             ? tr("No program on this desktop opens PDF files, so the manual cannot be shown.\n\n"
                  "The manual is %1.\n\nA PDF viewer opens it; on Debian install one, for example "
                  "the package evince (apt-get install evince), or open the file in a web browser.")
                   .arg(where)
             : tr("The manual %1 is not there: this installation lacks it.").arg(where));
}

void TForm1::Visible1Click() {
  showNormal();
  raise();
  activateWindow();
}

void TForm1::Exit2Click() {
  fTrayExit = true;
  close();
  fTrayExit = false;
}

void TForm1::DoInit(const QStringList& args) {
  TakeBytes(fSysJSON, nullptr);
  fInitJSON = fSysJSON;
  bool autoRun = false;
  for (const QString& a : args) {
    if (a == "/RUN") {
      autoRun = true;
    } else if (QFileInfo(a).isFile()) {
      LoadFile(a);
    }
  }
  if (autoRun && !fPath.isEmpty()) AutoRun();
}

void TForm1::AutoRun() {
  fRunLock = std::make_unique<TRunLock>();
  if (!fRunLock->Acquire(TRunLock::LockName(fPath.toStdString()))) {
    fRunLock.reset();
    fQuitRequested = true;
    return;
  }
  actRunExecute();
  QCoreApplication::postEvent(this, new QEvent(kHideRequest));
}

void TForm1::customEvent(QEvent* e) {
  if (e->type() == kHideRequest) {
    // Only where a tray icon can bring the window back.
    if (TrayUsable()) hide();
    return;
  }
  QMainWindow::customEvent(e);
}

void TForm1::changeEvent(QEvent* e) {
  QMainWindow::changeEvent(e);
  if (e->type() == QEvent::WindowStateChange && isMinimized() && TrayUsable())
    QTimer::singleShot(0, this, [this] {
      if (isMinimized() && TrayUsable()) hide();
    });
}

bool TForm1::eventFilter(QObject* watched, QEvent* e) {
  if (watched == fMonitor && (e->type() == QEvent::Show || e->type() == QEvent::Hide))
    btnLog->setChecked(e->type() == QEvent::Show);
  return QMainWindow::eventFilter(watched, e);
}
