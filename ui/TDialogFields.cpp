/*
 * Builds the shared frame, fields and labelled rows of the editing dialogs, and corrects what the
 * user enters in them. SetUpFixedDialog comes first: it hangs the form in the dialog's layout,
 * which lets AddFieldRow find a parent for its labels. The spin accepts free typing and settles it
 * through ClampSpinText, while the line edit compares each user edit with the text before it to
 * cut an insertion at its first line break.
 */
#include "ui/TDialogFields.h"

#include <QDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

int ClampSpinText(const QString& text, int lo, int hi) {
  bool ok = false;
  const double d = QLocale::c().toDouble(text.trimmed(), &ok);
  // "nan" can parse as a number, and NaN would pass both range tests below and reach the cast. The
  // fallback 1 is clamped too, so a range of 5..10 gives 5.
  if (!ok || std::isnan(d)) return std::clamp(1, lo, hi);
  const double whole = std::trunc(d);
  // The range is tested while the value is still a double, since casting one too large for int is
  // undefined. With 1..100, "2.9" gives 2 and "1e12" gives 100.
  if (whole <= lo) return lo;
  if (whole >= hi) return hi;
  return static_cast<int>(whole);
}

TClampSpin::TClampSpin(int lo, int hi, QWidget* parent) : QSpinBox(parent) {
  setRange(lo, hi);
  setSingleStep(1);
  setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
}

QValidator::State TClampSpin::validate(QString& input, int&) const {
  bool ok = false;
  const int v = QLocale::c().toInt(input.trimmed(), &ok);
  // Never Invalid, which would make the spin refuse the keystroke; Intermediate leaves the text
  // for fixup.
  return ok && v >= minimum() && v <= maximum() ? QValidator::Acceptable : QValidator::Intermediate;
}

void TClampSpin::fixup(QString& input) const { input = QString::number(ClampSpinText(input, minimum(), maximum())); }

int TClampSpin::valueFromText(const QString& text) const { return ClampSpinText(text, minimum(), maximum()); }

TOneLineEdit::TOneLineEdit(QWidget* parent) : QLineEdit(parent) {
  // textEdited (user changes only) comes before textChanged, so fLast is still the text before.
  connect(this, &QLineEdit::textEdited, this, &TOneLineEdit::Edited);
  connect(this, &QLineEdit::textChanged, this, [this](const QString& t) { fLast = t; });
}

void TOneLineEdit::Edited(const QString& text) {
  // What the edit inserted lies between the parts it left alone at both ends.
  const qsizetype most = std::min(text.size(), fLast.size());
  qsizetype head = 0;
  while (head < most && text[head] == fLast[head]) ++head;
  // Stopping at most - head keeps the two ends from overlapping: "aa" grown to "aaa" has head 2,
  // tail 0 and "a" inserted.
  qsizetype tail = 0;
  while (tail < most - head && text[text.size() - 1 - tail] == fLast[fLast.size() - 1 - tail]) ++tail;
  const QString inserted = text.mid(head, text.size() - head - tail);
  // Only the insertion is searched, so breaks already in a loaded value stay. Pasting "x\ny" into
  // "ab" after the "a" leaves "axb", cursor at 2.
  const qsizetype cut = inserted.indexOf(QRegularExpression("[\r\n]"));
  if (cut < 0) return;
  setText(text.left(head) + inserted.left(cut) + text.right(tail));
  // setText puts the cursor at the end, so it is moved back behind the kept part.
  setCursorPosition(static_cast<int>(head + cut));
}

QFormLayout* SetUpFixedDialog(QDialog* dlg, const char* name, const QString& title) {
  dlg->setObjectName(name);
  dlg->setWindowTitle(title);
  dlg->setModal(true);
  dlg->setWindowFlags(FixedDialogFlags());
  auto* top = new QVBoxLayout(dlg);
  // The dialog follows its layout's size hint and cannot be resized by the user.
  top->setSizeConstraint(QLayout::SetFixedSize);
  auto* form = new QFormLayout;
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  top->addLayout(form);
  return form;
}

QLineEdit* NewTextField(QWidget* parent, const char* name, const QString& placeholder, const QString& hint,
                        int minWidth) {
  auto* e = new TOneLineEdit(parent);
  e->setObjectName(name);
  e->setPlaceholderText(placeholder);
  if (!hint.isEmpty()) e->setToolTip(hint);
  e->setMinimumWidth(minWidth);
  return e;
}

QPushButton* NewBrowseButton(QWidget* parent, const char* name, const QString& label) {
  auto* b = new QPushButton("...", parent);
  b->setObjectName(name);
  b->setAccessibleName("Browse " + label);
  b->setToolTip("Browse " + label);
  b->setFixedWidth(b->fontMetrics().horizontalAdvance("...") + 24);
  return b;
}

QLabel* BuddyLabel(QWidget* parent, const QString& text, QWidget* field) {
  auto* l = new QLabel(text, parent);
  l->setBuddy(field);
  field->setAccessibleName(text);
  return l;
}

void AddFieldRow(QFormLayout* form, const QString& label, QWidget* field, QWidget* beside) {
  QLabel* l = BuddyLabel(form->parentWidget(), label, field);
  if (!beside) {
    form->addRow(l, field);
    return;
  }
  auto* row = new QHBoxLayout;
  row->setSpacing(4);
  row->addWidget(field, 1);
  row->addWidget(beside);
  form->addRow(l, row);
}
