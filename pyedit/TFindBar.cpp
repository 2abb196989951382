/*
 * Builds the find and replace bar and turns its buttons, Enter and Esc into searches in the editor
 * it was given. Single steps go through the editor's selection: FindNext selects a match, and
 * ReplaceOne replaces that selection only if it still matches, then moves on. ReplaceAll bypasses
 * the selection and works on Scintilla's target range in byte positions. All of them read the two
 * text fields and the check boxes afresh on each call, and the searches report through lblResult.
 */
#include "pyedit/TFindBar.h"

#include "pyedit/QsciIncludes.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

TFindBar::TFindBar(QsciScintilla* editor, QWidget* parent) : QWidget(parent), fEd(editor) {
  setObjectName("FindBar");
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(4, 2, 4, 2);
  grid->setHorizontalSpacing(6);
  grid->setVerticalSpacing(2);

  auto* lblFind = new QLabel("&Find:");
  edFind = new QLineEdit;
  edFind->setObjectName("edFind");
  edFind->setAccessibleName("Find");
  lblFind->setBuddy(edFind);
  btnNext = new QPushButton("&Next");
  btnNext->setToolTip("Next match (F3)");
  btnNext->setAccessibleName("Find next");
  btnPrev = new QPushButton("Pre&vious");
  btnPrev->setToolTip("Previous match (Shift+F3)");
  btnPrev->setAccessibleName("Find previous");
  cbCase = new QCheckBox("Match &case");
  cbWord = new QCheckBox("&Whole words");
  lblResult = new QLabel;
  lblResult->setObjectName("lblFindResult");
  // Reserves room for a six-digit count, so the columns do not shift when the label goes from
  // empty to a result.
  lblResult->setMinimumWidth(lblResult->fontMetrics().horizontalAdvance("999999 replaced"));
  btnClose = new QPushButton("Close");
  btnClose->setToolTip("Close the bar (Esc)");
  btnClose->setAccessibleName("Close find bar");

  auto* lblReplace = new QLabel("R&eplace:");
  edReplace = new QLineEdit;
  edReplace->setObjectName("edReplace");
  edReplace->setAccessibleName("Replace with");
  lblReplace->setBuddy(edReplace);
  btnReplace = new QPushButton("&Replace");
  btnReplace->setAccessibleName("Replace");
  btnReplaceAll = new QPushButton("Replace &all");
  btnReplaceAll->setAccessibleName("Replace all");
  // In a QDialog an auto-default button would also be clicked by Enter in a text field, on top of
  // the returnPressed handlers below.
  for (QPushButton* b : {btnNext, btnPrev, btnClose, btnReplace, btnReplaceAll}) b->setAutoDefault(false);

  grid->addWidget(lblFind, 0, 0);
  grid->addWidget(edFind, 0, 1);
  grid->addWidget(btnNext, 0, 2);
  grid->addWidget(btnPrev, 0, 3);
  grid->addWidget(cbCase, 0, 4);
  grid->addWidget(cbWord, 0, 5);
  grid->addWidget(lblResult, 0, 6);
  grid->addWidget(btnClose, 0, 7);
  // The replace row: hidden for a plain find.
  fReplaceRow = new QWidget;
  // Holds just the two buttons. The label and edReplace sit directly in the grid, so that
  // edReplace lines up under edFind, and Open() has to show or hide all three.
  auto* row = new QHBoxLayout(fReplaceRow);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(btnReplace);
  row->addWidget(btnReplaceAll);
  row->addStretch(1);
  grid->addWidget(lblReplace, 1, 0);
  grid->addWidget(edReplace, 1, 1);
  grid->addWidget(fReplaceRow, 1, 2, 1, 6);
  grid->setColumnStretch(1, 1);
  fReplaceLabel = lblReplace;

  connect(btnNext, &QPushButton::clicked, this, [this] { FindNext(true); });
  connect(btnPrev, &QPushButton::clicked, this, [this] { FindNext(false); });
  connect(btnReplace, &QPushButton::clicked, this, [this] { ReplaceOne(); });
  connect(btnReplaceAll, &QPushButton::clicked, this, [this] { ReplaceAll(); });
  connect(btnClose, &QPushButton::clicked, this, [this] { Close(); });
  connect(edFind, &QLineEdit::returnPressed, this, [this] { FindNext(true); });
  connect(edReplace, &QLineEdit::returnPressed, this, [this] { ReplaceOne(); });
  connect(edFind, &QLineEdit::textChanged, lblResult, &QLabel::clear);
  // Key presses go to the focused child first, so Esc has to be caught on each of them. A new
  // focusable control must be added to this list.
  for (QWidget* w : std::initializer_list<QWidget*>{edFind, edReplace, cbCase, cbWord, btnNext, btnPrev, btnReplace,
                                                    btnReplaceAll, btnClose})
    w->installEventFilter(this);
  hide();
}

void TFindBar::Open(bool replace) {
  int lf = -1, cf = -1, lt = -1, ct = -1;
  fEd->getSelection(&lf, &cf, &lt, &ct);
  if (lf >= 0 && lf == lt) edFind->setText(fEd->selectedText());
  for (QWidget* w : {static_cast<QWidget*>(fReplaceLabel), static_cast<QWidget*>(edReplace), fReplaceRow})
    w->setVisible(replace);
  show();
  edFind->setFocus();
  edFind->selectAll();
}

bool TFindBar::FindNext(bool forward) {
  const QString text = edFind->text();
  if (text.isEmpty()) return false;
  int line = -1, index = -1;
  // A line and index of -1 make findFirst start at the cursor, which stands behind the match just
  // selected; that suits a forward search. With nothing selected, getSelection leaves both at -1
  // here too.
  if (!forward) {
    // Backwards from the start of the selected match, not from its end.
    int lt = -1, it = -1;
    fEd->getSelection(&line, &index, &lt, &it);
  }
  // The first flag turns regular expressions off, the fifth turns wrapping on, so a sole match is
  // found again.
  const bool found = fEd->findFirst(text, false, cbCase->isChecked(), cbWord->isChecked(), true, forward, line, index);
  lblResult->setText(found ? QString() : QString("Not found"));
  return found;
}

// With "Match case" off, a selected "Foo" counts as a match for "foo".
bool TFindBar::SelectionIsMatch() const {
  if (!fEd->hasSelectedText()) return false;
  return fEd->selectedText().compare(edFind->text(), cbCase->isChecked() ? Qt::CaseSensitive : Qt::CaseInsensitive) ==
         0;
}

// When no match is selected yet, the first press only finds one, so the user sees what the next
// press will replace.
void TFindBar::ReplaceOne() {
  if (edFind->text().isEmpty()) return;
  if (SelectionIsMatch()) fEd->replaceSelectedText(edReplace->text());
  FindNext(true);
}

int TFindBar::ReplaceAll() {
  const QByteArray needle = edFind->text().toUtf8();
  const QByteArray with = edReplace->text().toUtf8();
  if (needle.isEmpty()) return 0;
  // The editor's target search: each search starts after the last replacement, so a replacement
  // that contains the text found is not found again.
  fEd->SendScintilla(QsciScintillaBase::SCI_SETSEARCHFLAGS, (cbCase->isChecked() ? QsciScintillaBase::SCFIND_MATCHCASE : 0) |
                                                               (cbWord->isChecked() ? QsciScintillaBase::SCFIND_WHOLEWORD : 0));
  int count = 0;
  long start = 0;
  fEd->beginUndoAction();
  for (;;) {
    // Read again in each round, because every replacement can change the length. The target must
    // be set again as well: a successful search shrinks it to the match, which is what
    // SCI_REPLACETARGET then overwrites.
    const long end = fEd->SendScintilla(QsciScintillaBase::SCI_GETLENGTH);
    fEd->SendScintilla(QsciScintillaBase::SCI_SETTARGETRANGE, static_cast<unsigned long>(start), end);
    const long pos = fEd->SendScintilla(QsciScintillaBase::SCI_SEARCHINTARGET, static_cast<unsigned long>(needle.size()),
                                        needle.constData());
    if (pos < 0) break;
    const long len = fEd->SendScintilla(QsciScintillaBase::SCI_REPLACETARGET, static_cast<unsigned long>(with.size()),
                                        with.constData());
    // Replacing "a" by "ab" in "aaa" gives start 2, 4 and 6 and ends with "ababab" after 3 rounds.
    // With an empty replacement len is 0, and the text still shrinks each round.
    start = pos + len;
    ++count;
  }
  // Must pair with beginUndoAction, so the loop may be left by break but not by return.
  fEd->endUndoAction();
  lblResult->setText(count ? QString("%1 replaced").arg(count) : QString("Not found"));
  return count;
}

void TFindBar::Close() {
  hide();
  fEd->setFocus();
}

bool TFindBar::eventFilter(QObject* watched, QEvent* e) {
  // Esc with a modifier is passed on. A handled Esc is consumed, so an enclosing dialog does not
  // close as well.
  if (e->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(e)->key() == Qt::Key_Escape &&
      static_cast<QKeyEvent*>(e)->modifiers() == Qt::NoModifier) {
    Close();
    return true;
  }
  return QWidget::eventFilter(watched, e);
}
