/*
 * Builds the window of a small Python script editor with a test run: one script in a Scintilla
 * control, file commands with a recent list, and two read-only output panes. The constructor makes
 * the actions, the editor, the find bar and the run object in that order, and FormCreate then
 * takes the editor's text as the baseline. fOrigScript is the text that counts as saved; caption,
 * prompts and closing depend on comparing the editor with it. A run starts in ToolButton5Click,
 * passes its output through QueueOutput and FlushOutput, and ends in FinishRun, while SetRunning
 * keeps the controls and the ticker in step.
 */
#include "pyedit/TSDIAppForm.h"

#include "pyedit/ScriptText.h"
#include "pyedit/TFindBar.h"
#include "pyedit/TOutputTail.h"
#include "ui/TOpenFileHistories.h"

#include "pyedit/QsciIncludes.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QFileDialog>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSpinBox>
#include <QSplitter>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

namespace {

// Short part before "|" as the tooltip, long part after it for the status bar; a hint without
// "|" serves as both.
void SetHint(QAction* a, const QString& hint) {
  // For "保存|現在のファイルを保存" the bar is at index 2, so the tooltip is "保存" and the status text starts
  // at index 3. Only the first "|" splits; a later one stays in the status text.
  const int bar = hint.indexOf('|');
  a->setToolTip(bar < 0 ? hint : hint.left(bar));
  a->setStatusTip(bar < 0 ? hint : hint.mid(bar + 1));
}
// The same split for widgets: QAction and QWidget share no base class that has these two setters.
void SetHint(QWidget* w, const QString& hint) {
  const int bar = hint.indexOf('|');
  w->setToolTip(bar < 0 ? hint : hint.left(bar));
  w->setStatusTip(bar < 0 ? hint : hint.mid(bar + 1));
}

// Consolas where it exists; else the system's fixed font, or the first fixed-pitch family when
// the system's choice is not really fixed (fontconfig may answer with a proportional one).
QFont CodeFont() {
  // Worked out once, at the first call, and reused by the lexer, the margins and both output
  // panes. QFontDatabase needs a running GUI application, so the first call must not come before
  // that exists.
  static const QFont font = [] {
    QFont f;
    if (QFontDatabase::hasFamily("Consolas")) {
      f = QFont("Consolas");
    } else {
      f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
      // QFontInfo tells which font was really matched, whereas QFont holds just the request. If no
      // family is fixed-pitch, the system's answer stays.
      if (!QFontInfo(f).fixedPitch()) {
        for (const QString& family : QFontDatabase::families()) {
          if (QFontDatabase::isFixedPitch(family)) {
            f = QFont(family);
            break;
          }
        }
      }
    }
    f.setPointSize(10);
    return f;
  }();
  return font;
}

// Puts a bold heading above body, which takes all the spare height. The layout makes body a child
// of the returned box; the box has no parent yet, so the caller must put it into a splitter or
// layout that takes ownership.
QWidget* Headed(const QString& heading, QWidget* body) {
  auto* box = new QWidget;
  auto* lay = new QVBoxLayout(box);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(2);
  auto* label = new QLabel(heading);
  label->setContentsMargins(4, 2, 4, 0);
  QFont f = label->font();
  f.setBold(true);
  label->setFont(f);
  lay->addWidget(label);
  lay->addWidget(body, 1);
  return box;
}

}  // namespace

TSDIAppForm::TSDIAppForm(QWidget* parent) : QMainWindow(parent) {
  // Questions, file names, error messages and the time are reached through these function members,
  // so the commands below hold no dialog code. Anything other than Yes or No, such as closing the
  // box, counts as Cancel, the answer that changes nothing.
  fAsk = [this](const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, this);
    switch (box.exec()) {
      case QMessageBox::Yes: return TAnswer::Yes;
      case QMessageBox::No: return TAnswer::No;
      default: return TAnswer::Cancel;
    }
  };
  const QStringList filters = {QString("Python(*.py)"), QStringLiteral("すべてのファイル (*.*)")};
  fOpenFileName = [this, filters]() {
    QFileDialog dlg(this);
    dlg.setAcceptMode(QFileDialog::AcceptOpen);
    dlg.setFileMode(QFileDialog::ExistingFile);
    dlg.setNameFilters(filters);
    dlg.setDefaultSuffix("py");
    // An empty string means that nothing was chosen. value(0) also gives an empty string for an
    // empty list, so callers need just one test.
    return dlg.exec() == QDialog::Accepted ? dlg.selectedFiles().value(0) : QString();
  };
  fSaveFileName = [this, filters](const QString& preset) {
    QFileDialog dlg(this);
    dlg.setAcceptMode(QFileDialog::AcceptSave);
    dlg.setOption(QFileDialog::DontConfirmOverwrite);  // an existing file is replaced without a question
    dlg.setNameFilters(filters);
    // A name typed without an extension gets one: "test" becomes "test.py".
    dlg.setDefaultSuffix("py");
    // The preset is the current path, which is empty for a script that has not been saved or
    // opened yet.
    if (!preset.isEmpty()) dlg.selectFile(preset);
    return dlg.exec() == QDialog::Accepted ? dlg.selectedFiles().value(0) : QString();
  };
  fShowError = [this](const QString& text) { QMessageBox::critical(this, "Pystave", text); };
  fNow = [] { return static_cast<long long>(QDateTime::currentSecsSinceEpoch()); };

  setWindowTitle("Pystave");

  // Commands and the menu.
  FileNew1 = new QAction(style()->standardIcon(QStyle::SP_FileIcon), QStringLiteral("新規作成(&N)"), this);
  FileNew1->setShortcut(QKeySequence("Ctrl+N"));
  SetHint(FileNew1, QStringLiteral("新規|新規ファイルの作成"));
  FileOpen1 = new QAction(style()->standardIcon(QStyle::SP_DialogOpenButton), QStringLiteral("開く(&O)"), this);
  FileOpen1->setShortcut(QKeySequence("Ctrl+O"));
  SetHint(FileOpen1, QStringLiteral("開く|ファイルを開く"));
  FileSave1 = new QAction(style()->standardIcon(QStyle::SP_DialogSaveButton), QStringLiteral("保存(&S)"), this);
  FileSave1->setShortcut(QKeySequence("Ctrl+S"));
  SetHint(FileSave1, QStringLiteral("保存|現在のファイルを保存"));
  FileSaveAs1 = new QAction(QStringLiteral("名前を付けて保存(&A)..."), this);
  SetHint(FileSaveAs1, QStringLiteral("名前を付けて保存|現在のファイルをほかの名前で保存"));
  FileExit1 = new QAction(QStringLiteral("終了(&X)"), this);
  SetHint(FileExit1, QStringLiteral("終了|アプリケーションの終了"));
  connect(FileNew1, &QAction::triggered, this, [this] { FileNew1Execute(); });
  connect(FileOpen1, &QAction::triggered, this, [this] { FileOpen1Execute(); });
  connect(FileSave1, &QAction::triggered, this, [this] { FileSave1Execute(); });
  connect(FileSaveAs1, &QAction::triggered, this, [this] { FileSave1Execute(); });
  connect(FileExit1, &QAction::triggered, this, [this] { FileExit1Execute(); });

  mnuFile = menuBar()->addMenu(QStringLiteral("ファイル(&F)"));
  SetHint(mnuFile->menuAction(), QStringLiteral("ファイル関連のコマンド"));
  mnuFile->addAction(FileNew1);
  mnuFile->addAction(FileOpen1);
  mnuFile->addAction(FileSave1);
  mnuFile->addAction(FileSaveAs1);
  mnuFile->addSeparator();
  // Left empty here; FormCreate hands this menu to the history object, so it must exist before
  // FormCreate runs.
  mnuRecent = mnuFile->addMenu(QStringLiteral("最近使ったファイル"));
  mnuFile->addSeparator();
  mnuFile->addAction(FileExit1);

  // Cut, copy and paste act on whichever control has the focus; they have no menu items.
  struct {
    QAction** act;
    const char* text;
    QKeySequence key;
    const char* hint;
    const char* slot;
  } edits[] = {
      {&EditCut1, "切り取り", QKeySequence("Ctrl+X"), "切り取り|選択部分を切り取り，クリップボードに送る", "cut"},
      {&EditCopy1, "コピー", QKeySequence("Ctrl+C"), "コピー|選択範囲をクリップボードにコピー", "copy"},
      {&EditPaste1, "貼り付け", QKeySequence("Ctrl+V"), "貼り付け|クリップボードの内容を貼り付ける", "paste"},
  };
  for (const auto& e : edits) {
    *e.act = new QAction(QString::fromUtf8(e.text), this);
    (*e.act)->setShortcut(e.key);
    SetHint(*e.act, QString::fromUtf8(e.hint));
    // The slot name is kept by value in the lambda and looked up at run time, so one handler
    // serves any focused control that has a cut, copy or paste slot. With no focused widget,
    // nothing happens.
    const QByteArray slot = e.slot;
    connect(*e.act, &QAction::triggered, this, [slot] {
      if (QWidget* w = QApplication::focusWidget()) QMetaObject::invokeMethod(w, slot.constData());
    });
    // A shortcut works only when its action belongs to a widget; as these have no menu item, the
    // window itself takes them.
    addAction(*e.act);
  }

  // The test run.
  actRun = new QAction(style()->standardIcon(QStyle::SP_MediaPlay), "Run", this);
  actRun->setShortcut(QKeySequence(Qt::Key_F5));
  SetHint(actRun, "Test run (F5)|Run funcN of the script on the sample data");
  connect(actRun, &QAction::triggered, this, [this] { ToolButton5Click(); });
  actStop = new QAction(style()->standardIcon(QStyle::SP_MediaStop), "Stop", this);
  actStop->setShortcuts({QKeySequence(Qt::Key_Escape), QKeySequence(Qt::SHIFT | Qt::Key_F5)});
  SetHint(actStop, "Stop (Esc, Shift+F5)|Interrupt the running test run");
  // Enabled by SetRunning for the length of a run. A disabled action does not claim Escape, so
  // outside a run the key keeps its usual meaning in the editor and elsewhere.
  actStop->setEnabled(false);
  connect(actStop, &QAction::triggered, this, [this] { StopClick(); });
  // Both show their text: Stop says when it is stopping.
  actRun->setIconText("Run");
  actStop->setIconText("Stop");
  addAction(actStop);
  mnuRun = menuBar()->addMenu(QStringLiteral("実行(&R)"));
  mnuRun->addAction(actRun);
  mnuRun->addAction(actStop);

  // Find and Replace in the script.
  struct {
    QAction** act;
    const char* text;
    QKeySequence key;
    const char* hint;
  } searches[] = {
      {&SearchFind1, "検索(&F)...", QKeySequence("Ctrl+F"), "Find|Find a text in the script"},
      {&SearchReplace1, "置換(&R)...", QKeySequence("Ctrl+H"), "Replace|Replace a text in the script"},
      {&SearchNext1, "次を検索(&N)", QKeySequence("F3"), "Find next|Select the next match"},
      {&SearchPrev1, "前を検索(&V)", QKeySequence("Shift+F3"), "Find previous|Select the previous match"},
  };
  mnuSearch = menuBar()->addMenu(QStringLiteral("検索(&S)"));
  for (const auto& e : searches) {
    *e.act = new QAction(QString::fromUtf8(e.text), this);
    (*e.act)->setShortcut(e.key);
    SetHint(*e.act, QString::fromUtf8(e.hint));
    mnuSearch->addAction(*e.act);
  }
  // FindBar1 is created further down. The handlers read the member when they are triggered, not
  // now, so connecting this early is fine as long as the bar exists before the user can act.
  connect(SearchFind1, &QAction::triggered, this, [this] { FindBar1->Open(false); });
  connect(SearchReplace1, &QAction::triggered, this, [this] { FindBar1->Open(true); });
  // F3 with nothing to find yet opens the bar.
  connect(SearchNext1, &QAction::triggered, this, [this] {
    if (FindBar1->edFind->text().isEmpty()) FindBar1->Open(false);
    else FindBar1->FindNext(true);
  });
  connect(SearchPrev1, &QAction::triggered, this, [this] {
    if (FindBar1->edFind->text().isEmpty()) FindBar1->Open(false);
    else FindBar1->FindNext(false);
  });

  auto* bar = addToolBar("Tools");
  bar->setObjectName("ToolBar1");
  bar->setMovable(false);
  bar->addAction(FileNew1);
  bar->addAction(FileOpen1);
  bar->addAction(FileSave1);
  bar->addSeparator();
  ToolButton5 = new QToolButton;
  // The button takes text, icon and enabled state from the action, so SetRunning has to switch
  // only actRun. The same holds for btnStop and actStop, whose icon text changes while stopping.
  ToolButton5->setDefaultAction(actRun);
  ToolButton5->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  bar->addWidget(ToolButton5);
  lblFunc = new QLabel(" F&unction ");
  bar->addWidget(lblFunc);
  RzSpinEdit1 = new QSpinBox;
  RzSpinEdit1->setRange(1, 8);
  RzSpinEdit1->setValue(1);
  RzSpinEdit1->setPrefix("func");
  SetHint(RzSpinEdit1, "Function (Alt+U)|The number N of funcN to call (1 to 8)");
  RzSpinEdit1->setAccessibleName("Function");
  // The label's "&u" gives Alt+U, and the buddy link sends that key's focus to the spin box.
  lblFunc->setBuddy(RzSpinEdit1);
  bar->addWidget(RzSpinEdit1);
  btnStop = new QToolButton;
  btnStop->setDefaultAction(actStop);
  btnStop->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  bar->addWidget(btnStop);

  // The editor above, the two outputs below; the lower part keeps its height when the window grows.
  SetupEditor();
  RzMemo1 = new QPlainTextEdit;
  RzMemo1->setObjectName("RzMemo1");
  RzMemo1->setLineWrapMode(QPlainTextEdit::NoWrap);
  RzMemo1->setFont(CodeFont());  // laid-out JSON lines up in columns
  mePythonOutput = new QPlainTextEdit;
  mePythonOutput->setObjectName("mePythonOutput");
  mePythonOutput->setFont(CodeFont());
  mePythonOutput->setLineWrapMode(QPlainTextEdit::NoWrap);
  // Text inserted through the document would otherwise be recorded for undo as well, so that a
  // long run would hold its output in memory a second time.
  mePythonOutput->setUndoRedoEnabled(false);
  // What a run gave: to read, select and copy, never to type into.
  RzMemo1->setReadOnly(true);
  mePythonOutput->setReadOnly(true);
  RzMemo1->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  mePythonOutput->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  auto* outputs = new QSplitter(Qt::Horizontal);
  outputs->addWidget(Headed("json Output", RzMemo1));
  outputs->addWidget(Headed("Python Output", mePythonOutput));
  auto* split = new QSplitter(Qt::Vertical);
  split->setObjectName("RzSplitter1");
  // The bar searches sePythonCode, so SetupEditor must have created the editor by now.
  FindBar1 = new TFindBar(sePythonCode);
  auto* source = new QWidget;
  auto* sourceLay = new QVBoxLayout(source);
  sourceLay->setContentsMargins(0, 0, 0, 0);
  sourceLay->setSpacing(0);
  sourceLay->addWidget(sePythonCode, 1);
  sourceLay->addWidget(FindBar1);
  split->addWidget(Headed("Python Source code", source));
  split->addWidget(outputs);
  split->setStretchFactor(0, 1);
  split->setStretchFactor(1, 0);
  split->setChildrenCollapsible(false);
  split->setSizes({400, 124});
  setCentralWidget(split);
  // A permanent widget: hints under the pointer do not hide it.
  lblRunState = new QLabel;
  lblRunState->setObjectName("lblRunState");
  lblRunState->setContentsMargins(4, 0, 4, 0);
  statusBar()->addPermanentWidget(lblRunState);

  // Writes to the document directly. Read-only mode on the pane stops the user's typing but not
  // changes made by the program.
  fTail = std::make_unique<TOutputTail>(mePythonOutput->document());
  fRun = new TPyTestRun(this);
  connect(fRun, &TPyTestRun::Output, this, &TSDIAppForm::QueueOutput);
  connect(fRun, &TPyTestRun::Finished, this, &TSDIAppForm::FinishRun);
  fRunTicker = new QTimer(this);
  // Once a second matches the whole seconds shown in the run state. SetRunning starts and stops
  // the ticker, so it costs nothing between runs.
  fRunTicker->setInterval(1000);
  connect(fRunTicker, &QTimer::timeout, this, &TSDIAppForm::ShowRunState);

  resize(1118, 525 + menuBar()->sizeHint().height());
  // Comes after the widgets are built, because it reads the editor's text and fills mnuRecent.
  FormCreate();
  // Typing goes into the script from the start, not to the first button of the tool bar.
  sePythonCode->setFocus();
}

// Defined here, where TOutputTail is a complete type, so that the smart pointer fTail can delete
// its object.
TSDIAppForm::~TSDIAppForm() = default;

void TSDIAppForm::FormCreate() {
  OpenFileHistories1 = new TOpenFileHistories(this);
  OpenFileHistories1->SetSelfKeyName("Pystave");
  OpenFileHistories1->SetMaxHistory(10);
  OpenFileHistories1->SetSubFileItem(mnuRecent);
  connect(OpenFileHistories1, &TOpenFileHistories::OnOpenFile, this, [this](const QString& f) { OpenRecent(f); });
  OpenFileHistories1->Refresh();
  // The template is read back from the editor rather than from SysScript(), because IsModified
  // compares with the editor's own text. A difference made by the control while taking the text in
  // therefore does not look like an edit.
  fSysScript = sePythonCode->text();
  fOrigScript = fSysScript;
  fFilePath.clear();
}

void TSDIAppForm::SetupEditor() {
  sePythonCode = new QsciScintilla;
  sePythonCode->setObjectName("sePythonCode");
  sePythonCode->setUtf8(true);
  const QFont font = CodeFont();
  auto* lexer = new QsciLexerPython(sePythonCode);
  lexer->setDefaultFont(font);
  // Style -1 stands for all styles of the lexer, so comments, strings and keywords share the fixed
  // font and columns line up.
  lexer->setFont(font, -1);
  // Lines whose indentation mixes tabs and spaces get a tint of our own (kMixedIndentMarker).
  lexer->setIndentationWarning(QsciLexerPython::NoWarning);
  sePythonCode->setLexer(lexer);
  sePythonCode->setEolMode(QsciScintilla::EolUnix);
  sePythonCode->setTabWidth(4);
  sePythonCode->setIndentationsUseTabs(true);
  sePythonCode->setTabIndents(false);  // Tab inserts a tab character, or the script's unit (TabKey)
  sePythonCode->setAutoIndent(false);  // our own, below: it keeps the line's own whitespace
  sePythonCode->setMarginsFont(font);

  // Gutter: line numbers, bookmarks (click to toggle), change bar.
  sePythonCode->setMarginType(0, QsciScintilla::NumberMargin);
  sePythonCode->setMarginLineNumbers(0, true);
  // The width is measured from this string, which gives room for five characters in the margin's
  // font.
  sePythonCode->setMarginWidth(0, "00000");
  // Each margin draws just the markers in its mask: none here, bookmarks in margin 1, the change
  // bar in margin 2. kMixedIndentMarker is in none of them and instead tints the background of the
  // text line. A new marker needs its own bit in one of the masks to show up as a symbol.
  sePythonCode->setMarginMarkerMask(0, 0);
  sePythonCode->setMarginType(1, QsciScintilla::SymbolMargin);
  sePythonCode->setMarginWidth(1, 16);
  sePythonCode->setMarginSensitivity(1, true);
  sePythonCode->setMarginMarkerMask(1, 1 << kBookmarkMarker);
  sePythonCode->setMarginType(2, QsciScintilla::SymbolMargin);
  sePythonCode->setMarginWidth(2, 5);
  sePythonCode->setMarginMarkerMask(2, (1 << kChangedMarker) | (1 << kSavedMarker));
  sePythonCode->markerDefine(QsciScintilla::Bookmark, kBookmarkMarker);
  sePythonCode->setMarkerBackgroundColor(QColor(0x33, 0x66, 0xcc), kBookmarkMarker);
  sePythonCode->setMarkerForegroundColor(QColor(0x22, 0x44, 0x99), kBookmarkMarker);
  sePythonCode->markerDefine(QsciScintilla::FullRectangle, kChangedMarker);
  sePythonCode->setMarkerBackgroundColor(QColor(0xf0, 0xc0, 0x20), kChangedMarker);
  sePythonCode->markerDefine(QsciScintilla::FullRectangle, kSavedMarker);
  sePythonCode->setMarkerBackgroundColor(QColor(0x40, 0xb0, 0x40), kSavedMarker);
  sePythonCode->markerDefine(QsciScintilla::Background, kMixedIndentMarker);
  sePythonCode->setMarkerBackgroundColor(QColor(0xff, 0xd8, 0xd8), kMixedIndentMarker);
  // A horizontal scroll bar only when a line is wider than the view.
  sePythonCode->SendScintilla(QsciScintillaBase::SCI_SETSCROLLWIDTH, 1);
  sePythonCode->SendScintilla(QsciScintillaBase::SCI_SETSCROLLWIDTHTRACKING, 1);
  sePythonCode->setCaretLineVisible(true);
  sePythonCode->setCaretLineBackgroundColor(QColor(0xf4, 0xf4, 0xfc));

  connect(sePythonCode, &QsciScintilla::marginClicked, this, [this](int margin, int line, Qt::KeyboardModifiers) {
    if (margin == 1) ToggleBookmark(line);
  });
  // Reports insertions and deletions but also other changes, such as styling, which MarkChanged
  // filters out by type.
  connect(sePythonCode, &QsciScintillaBase::SCN_MODIFIED, this,
          [this](int pos, int type, const char*, int len, int added, int, int, int, int, int) {
            MarkChanged(pos, type, len, added);
          });
  connect(sePythonCode, &QsciScintillaBase::SCN_CHARADDED, this, [this](int ch) { AutoIndent(ch); });
  // The caption's mark of unsaved changes.
  connect(sePythonCode, &QsciScintilla::textChanged, this, [this] {
    if (!fLoadingText) ShowCaption();
  });

  auto* toggle = new QAction("Toggle bookmark", this);
  toggle->setShortcut(QKeySequence("Ctrl+F2"));
  connect(toggle, &QAction::triggered, this, [this] {
    int line = 0, index = 0;
    sePythonCode->getCursorPosition(&line, &index);
    ToggleBookmark(line);
  });
  auto* next = new QAction("Next bookmark", this);
  next->setShortcut(QKeySequence("F2"));
  connect(next, &QAction::triggered, this, [this] { NextBookmark(); });
  addAction(toggle);
  // Neither bookmark action is in a menu, so the window has to own them for Ctrl+F2 and F2 to
  // work.
  addAction(next);

  // The editor binds Escape itself; while a test runs, Escape belongs to Stop.
  sePythonCode->installEventFilter(this);

  // The flag keeps this load from being marked as an edit and from updating the caption. It
  // matters here for another reason too: the baseline fOrigScript is not set until FormCreate.
  fLoadingText = true;
  sePythonCode->setText(::SysScript());
  fLoadingText = false;
  // Without this, the first undo would take the template itself away and leave an empty editor.
  sePythonCode->SendScintilla(QsciScintillaBase::SCI_EMPTYUNDOBUFFER);
  MarkMixedIndentation(0, sePythonCode->lines() - 1);
}

bool TSDIAppForm::eventFilter(QObject* watched, QEvent* e) {
  // The filter is installed before the constructor creates fRun, so the pointer is tested before
  // use.
  if (watched == sePythonCode && fRun && fRun->Running() &&
      (e->type() == QEvent::ShortcutOverride || e->type() == QEvent::KeyPress) &&
      static_cast<QKeyEvent*>(e)->key() == Qt::Key_Escape) {
    // Qt sends ShortcutOverride first and KeyPress only if no shortcut took the key. Stopping on
    // KeyPress alone avoids a second stop for the same stroke.
    if (e->type() == QEvent::KeyPress) StopClick();
    return true;  // not accepted by the editor: the window's Escape shortcut fires
  }
  if (watched == sePythonCode && e->type() == QEvent::KeyPress) {
    const auto* k = static_cast<QKeyEvent*>(e);
    // Only plain Tab is handled, so Shift+Tab and Ctrl+Tab keep their meaning. When TabKey returns
    // false, the event goes on to the editor, which then inserts a tab character or deals with the
    // selection.
    if (k->key() == Qt::Key_Tab && k->modifiers() == Qt::NoModifier && TabKey()) return true;
  }
  return QMainWindow::eventFilter(watched, e);
}

void TSDIAppForm::ToggleBookmark(int line) {
  if (line < 0 || line >= sePythonCode->lines()) return;
  // markersAtLine gives a bit mask while markerAdd and markerDelete take the marker's number,
  // hence the shift in the test only.
  if (sePythonCode->markersAtLine(line) & (1u << kBookmarkMarker)) {
    sePythonCode->markerDelete(line, kBookmarkMarker);
  } else {
    sePythonCode->markerAdd(line, kBookmarkMarker);
  }
}

void TSDIAppForm::NextBookmark() {
  int line = 0, index = 0;
  sePythonCode->getCursorPosition(&line, &index);
  int found = sePythonCode->markerFindNext(line + 1, 1u << kBookmarkMarker);
  if (found < 0) found = sePythonCode->markerFindNext(0, 1u << kBookmarkMarker);
  if (found >= 0) sePythonCode->setCursorPosition(found, 0);
}

// Runs on each change of the text and turns the touched lines into changed ones, replacing a green
// saved mark by the yellow one. Undo and redo also arrive as insertions and deletions, so they
// mark lines as well.
void TSDIAppForm::MarkChanged(int position, int modType, int length, int linesAdded) {
  if (fLoadingText) return;
  if (!(modType & (QsciScintillaBase::SC_MOD_INSERTTEXT | QsciScintillaBase::SC_MOD_DELETETEXT))) return;
  (void)length;
  const int first = int(sePythonCode->SendScintilla(QsciScintillaBase::SCI_LINEFROMPOSITION, position));
  const int last = (modType & QsciScintillaBase::SC_MOD_INSERTTEXT) ? first + (linesAdded > 0 ? linesAdded : 0) : first;
  for (int l = first; l <= last && l < sePythonCode->lines(); ++l) {
    const unsigned m = sePythonCode->markersAtLine(l);
    if (m & (1u << kSavedMarker)) sePythonCode->markerDelete(l, kSavedMarker);
    // Scintilla can hold the same marker on a line several times, and markerDelete removes one
    // copy. Adding only when the bit is clear keeps it to one, so that a single delete really
    // clears it.
    if (!(m & (1u << kChangedMarker))) sePythonCode->markerAdd(l, kChangedMarker);
  }
  MarkMixedIndentation(first, last);
}

// Brings the tint of lines first to last, both included, in line with their present text. A range
// outside the script is cut to the existing lines, so callers may pass -1 or a line past the end.
void TSDIAppForm::MarkMixedIndentation(int first, int last) {
  for (int l = std::max(first, 0); l <= last && l < sePythonCode->lines(); ++l) {
    const bool marked = sePythonCode->markersAtLine(l) & (1u << kMixedIndentMarker);
    const bool mixed = MixesTabsAndSpaces(sePythonCode->text(l));
    if (mixed && !marked) sePythonCode->markerAdd(l, kMixedIndentMarker);
    if (!mixed && marked) sePythonCode->markerDelete(l, kMixedIndentMarker);
  }
}

// Called after the typed character is already in the text, so the caret stands on the new line and
// the indentation to copy is on the line above. Pasted line breaks do not come this way and keep
// their own whitespace.
void TSDIAppForm::AutoIndent(int ch) {
  if (ch != '\n' && ch != '\r') return;
  int line = 0, index = 0;
  sePythonCode->getCursorPosition(&line, &index);
  if (line == 0) return;
  QString prev = sePythonCode->text(line - 1);
  while (prev.endsWith('\n') || prev.endsWith('\r')) prev.chop(1);
  int n = 0;
  while (n < prev.size() && (prev[n] == ' ' || prev[n] == '\t')) ++n;
  // A line of whitespace only is copied whole, so an empty line inside a block does not lose the
  // block's indentation.
  QString indent = prev.left(n);
  const QString code = prev.trimmed();
  // A comment line that ends in a colon opens no block and gets no extra level. Otherwise, after
  // "\tif x:" the new line starts with two tabs; after "    if x:" in a script whose unit is four
  // spaces it starts with eight spaces.
  if (code.endsWith(':') && !code.startsWith('#')) {
    // One level more, written like the line's own indentation (the script's unit on an
    // unindented line) so Python sees consistent blocks.
    const QString unit = IndentUnit(sePythonCode->text());
    if (indent.isEmpty()) indent = unit;
    else if (indent.contains('\t')) indent += '\t';
    else indent += unit == "\t" ? QString("    ") : unit;
  }
  if (indent.isEmpty()) return;
  sePythonCode->insert(indent);
  // Inserting at the caret leaves the caret before the new text, so it is moved by the length of
  // the indentation.
  sePythonCode->setCursorPosition(line, index + int(indent.size()));
}

// Tab inserts a tab, except inside an indentation made of spaces so far in a script indented with
// spaces: there it inserts spaces up to the next stop of the script's unit.
bool TSDIAppForm::TabKey() {
  // A selection is left to the editor, since inserting at the caret here would not replace it.
  if (sePythonCode->hasSelectedText() || sePythonCode->isReadOnly()) return false;
  int line = 0, index = 0;
  sePythonCode->getCursorPosition(&line, &index);
  const QString before = sePythonCode->text(line).left(index);
  for (const QChar c : before)
    if (c != ' ') return false;
  // Reached only when there is nothing but spaces before the caret, which includes column 0. A tab
  // there, or any code, has already left the key to the editor.
  const QString unit = IndentUnit(sePythonCode->text());
  if (unit == "\t") return false;
  const int width = int(unit.size());
  // With a unit of 4 and 6 spaces before the caret, 4 - 6 % 4 = 2 are added, which reaches column
  // 8. At a stop already, say 4, a full 4 are added. The unit must not be empty, because its
  // length is the divisor.
  const int add = width - int(before.size()) % width;
  sePythonCode->insert(QString(add, ' '));
  sePythonCode->setCursorPosition(line, index + add);
  return true;
}

// Replaces the script and forgets everything tied to the old one. The caption is not updated,
// because fLoadingText mutes that; callers set fFilePath and fOrigScript and then call
// UpdateCaption.
void TSDIAppForm::SetEditorText(const QString& text) {
  fLoadingText = true;
  sePythonCode->setText(text);
  fLoadingText = false;
  // Undo must not lead back into the script that was open before.
  sePythonCode->SendScintilla(QsciScintillaBase::SCI_EMPTYUNDOBUFFER);
  // Markers sit on lines rather than in the text, so those of the previous script are removed
  // explicitly before the new lines are examined.
  sePythonCode->markerDeleteAll(kChangedMarker);
  sePythonCode->markerDeleteAll(kSavedMarker);
  sePythonCode->markerDeleteAll(kBookmarkMarker);
  sePythonCode->markerDeleteAll(kMixedIndentMarker);
  MarkMixedIndentation(0, sePythonCode->lines() - 1);
  sePythonCode->setModified(false);
}

// Compares the texts instead of using the editor's modified flag, so typing a change and then
// typing it back counts as unmodified. It copies and compares the whole script, and ShowCaption
// does so after each edit.
bool TSDIAppForm::IsModified() const { return sePythonCode->text() != fOrigScript; }

// "*" before the caption while the script differs from the file (or the template); the caption
// is "Pystave" alone until the first New or Open.
void TSDIAppForm::UpdateCaption() {
  fCaptionShown = true;
  ShowCaption();
}

void TSDIAppForm::ShowCaption() {
  const QString base = fCaptionShown ? ScriptCaption(fFilePath) : QStringLiteral("Pystave");
  setWindowTitle(IsModified() ? "*" + base : base);
}

void TSDIAppForm::FileNew1Execute() {
  // Nothing has been touched before this question, so Cancel leaves script, path and marks as they
  // are.
  if (IsModified()) {
    const TAnswer a = fAsk(QStringLiteral("警告"), QStringLiteral("ファイルが変更されています。保存しますか？"));
    if (a == TAnswer::Cancel) return;
    if (a == TAnswer::Yes) {
      FileSave1Execute();
      return;
    }
  }
  fFilePath.clear();
  SetEditorText(fSysScript);
  fOrigScript = fSysScript;
  UpdateCaption();
}

void TSDIAppForm::FileOpen1Execute() {
  const QString path = fOpenFileName();
  if (path.isEmpty()) return;
  LoadScript(path);
}

void TSDIAppForm::OpenRecent(const QString& path) { LoadScript(path); }

void TSDIAppForm::OpenFile(const QString& path) { LoadScript(path); }

// Shared by Open, the recent list and OpenFile, so that the question about unsaved edits is asked
// for all three before the editor's text is replaced.
void TSDIAppForm::LoadScript(const QString& path) {
  if (IsModified()) {
    const TAnswer a = fAsk(QStringLiteral("警告"), QStringLiteral("ファイルが変更されています"));
    if (a == TAnswer::Cancel) return;
    if (a == TAnswer::Yes) {
      FileSave1Execute();
      return;
    }
  }
  QString text, error;
  // The file is read in full before the editor changes. If reading fails, the current script, its
  // path and the recent list stay as they were.
  if (!ReadScriptFile(path, &text, &error)) {
    fShowError(error);
    return;
  }
  SetEditorText(text);
  fFilePath = path;
  // Taken from the editor, not from text, for the same reason as in FormCreate: a freshly opened
  // file must compare as unmodified.
  fOrigScript = sePythonCode->text();
  OpenFileHistories1->AddFile(path);
  UpdateCaption();
}

void TSDIAppForm::FileSave1Execute() {
  // Save and Save As both come here and both ask for a name, with the current path offered. An
  // empty answer ends the command with nothing changed, and MayClose sees that from IsModified.
  const QString path = fSaveFileName(fFilePath);
  if (path.isEmpty()) return;
  const QString text = sePythonCode->text();
  QString error;
  if (!WriteScriptFile(path, text, &error)) {
    fShowError(error);  // the editor stays modified, its path and the recent list as they were
    return;
  }
  // Only a file that holds the text becomes the script's path and heads the recent list.
  fFilePath = path;
  OpenFileHistories1->AddFile(path);
  // The text that was written becomes the new baseline, and from here on IsModified returns false
  // until the next edit.
  fOrigScript = text;
  // Turns yellow change marks into green saved ones. The search goes on from l + 1, and lines not
  // changed since the last save keep the mark they have.
  for (int l = sePythonCode->markerFindNext(0, 1u << kChangedMarker); l >= 0;
       l = sePythonCode->markerFindNext(l + 1, 1u << kChangedMarker)) {
    sePythonCode->markerDelete(l, kChangedMarker);
    sePythonCode->markerAdd(l, kSavedMarker);
  }
  UpdateCaption();
}

void TSDIAppForm::FileExit1Execute() { close(); }

// Exit and the close box ask as New does, so closing never loses edits: Yes saves and closes
// once the file is written, No closes without saving, Cancel keeps the window.
bool TSDIAppForm::MayClose() {
  if (!IsModified()) return true;
  const TAnswer a = fAsk(QStringLiteral("警告"), QStringLiteral("ファイルが変更されています。保存しますか？"));
  if (a == TAnswer::Cancel) return false;
  if (a == TAnswer::Yes) {
    FileSave1Execute();
    // FileSave1Execute returns no result, but it moves the baseline only after a successful write.
    // If the user cancelled the file dialog or the write failed, the script is still modified and
    // the window stays open.
    return !IsModified();
  }
  return true;
}

void TSDIAppForm::closeEvent(QCloseEvent* e) {
  if (!MayClose()) {
    e->ignore();
    return;
  }
  // The run is shut down only once closing is certain, so answering Cancel leaves a running test
  // undisturbed.
  fRun->Shutdown();
  e->accept();
}

// The one place that switches between idle and running. In a run the function number is locked and
// Run is off; the Stop text is reset here because StopClick changes it.
void TSDIAppForm::SetRunning(bool running) {
  actRun->setEnabled(!running);
  RzSpinEdit1->setEnabled(!running);
  actStop->setEnabled(running);
  actStop->setIconText("Stop");
  if (running) {
    fRunTicker->start();
  } else {
    fRunTicker->stop();
  }
  // Shows the state at once instead of after the first tick. When a run has ended this call
  // returns without effect, and FinishRun writes the final text.
  ShowRunState();
}

void TSDIAppForm::ShowRunState() {
  if (!fRun->Running()) return;
  if (fRun->Stopping()) {
    lblRunState->setText(QString("Stopping func%1...").arg(fRunFunc));
  } else {
    // Whole seconds, rounded down: 2999 ms shows as 2 s.
    lblRunState->setText(QString("func%1 running, %2 s (Esc stops)").arg(fRunFunc).arg(fRunClock.elapsed() / 1000));
  }
}

// Collects output and schedules one flush for the next turn of the event loop, however many pieces
// arrive before it, so that the pane is not redrawn for each piece. An empty text just asks for
// another flush.
void TSDIAppForm::QueueOutput(const QString& text) {
  if (!text.isEmpty()) fTail->Add(text);
  if (fFlushQueued) return;
  fFlushQueued = true;
  QTimer::singleShot(0, this, &TSDIAppForm::FlushOutput);
}

void TSDIAppForm::FlushOutput() {
  // Cleared first, because the QueueOutput call at the end would otherwise return without
  // scheduling the rest.
  fFlushQueued = false;
  // FinishRun also calls this directly, so a flush that was queued earlier may find nothing left
  // to do.
  if (!fTail->Pending()) return;
  // Follow the output unless the operator has scrolled up to read.
  QScrollBar* bar = mePythonOutput->verticalScrollBar();
  // Must be read before the text is added: new lines raise the maximum, and a bar that was at the
  // end would then seem to be scrolled up.
  const bool follow = bar->value() >= bar->maximum();
  // A bounded part per turn (a few milliseconds), the rest in the next turns; at the end of a
  // run everything at once, so the output is complete when the run is over.
  fTail->Flush(fRun->Running() ? kFlushLines : -1);
  if (follow) bar->setValue(bar->maximum());
  // Going back through the event loop between parts lets key presses and clicks in, so Stop still
  // works while a script prints a lot.
  if (fTail->Pending()) QueueOutput({});
}

void TSDIAppForm::ToolButton5Click() {
  if (fRun->Running()) return;
  RzMemo1->clear();
  // Drops what is left of the previous run, so its output cannot appear among the new run's.
  fTail->Clear();
  // Kept for the state texts, which name this function until the run is over.
  fRunFunc = RzSpinEdit1->value();
  fRunClock.start();
  // The script goes over as the editor holds it, so unsaved edits are run and no file is needed.
  fRun->Start(sePythonCode->text(), fRunFunc, fNow());
  SetRunning(true);
}

void TSDIAppForm::StopClick() {
  if (!fRun->Running()) return;
  fRun->Stop();
  // Set after the request. The run is not over yet: the controls stay in their running state until
  // FinishRun, and the ticker shows "Stopping" in the meantime.
  actStop->setIconText("Stopping...");
  ShowRunState();
}

bool TSDIAppForm::TestRunning() const { return fRun->Running(); }

// Reached when a run ends, whatever the reason. The controls are released first and the remaining
// output is written next, so the output is in place before a result or an error box appears.
void TSDIAppForm::FinishRun(TPyTestRun::TEnd how, const QString& text) {
  SetRunning(false);
  FlushOutput();
  const QString secs = QString::number(double(fRunClock.elapsed()) / 1000.0, 'f', 1);
  switch (how) {
    case TPyTestRun::TEnd::Returned: {
      // A large result takes a while to lay out: say so meanwhile, and count that time in.
      lblRunState->setText(QString("func%1 returned, laying out the result...").arg(fRunFunc));
      // Painted right away, because setPlainText below keeps the event loop busy and a normal
      // update would not show until it is done.
      lblRunState->repaint();
      RzMemo1->setPlainText(FormatResultText(text.toStdString()));
      // Forces the first drawing of the result now, so that the time read next includes it and not
      // just the setting of the text.
      RzMemo1->viewport()->repaint();
      const QString shown = QString::number(double(fRunClock.elapsed()) / 1000.0, 'f', 1);
      lblRunState->setText(QString("func%1 returned after %2 s").arg(fRunFunc).arg(shown));
      break;
    }
    case TPyTestRun::TEnd::Stopped:  // asked for: the traceback in the output says where
      lblRunState->setText(QString("func%1 stopped after %2 s").arg(fRunFunc).arg(secs));
      break;
    case TPyTestRun::TEnd::Failed:
      // The state text is set before the error box, because the box waits for the user and the
      // label would otherwise still show the run as going on.
      lblRunState->setText(QString("func%1 failed after %2 s").arg(fRunFunc).arg(secs));
      fShowError(text);
      break;
    case TPyTestRun::TEnd::Unavailable:
      // The window stays: the script may hold unsaved edits.
      lblRunState->setText("The test run is not available");
      fShowError(text);
      break;
  }
}
