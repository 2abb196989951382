#include "ui/TDialogFields.h"

#include <QLocale>
#include <QRegularExpression>
#include <algorithm>
#include <cmath>

int ClampSpinText(const QString& text, int lo, int hi) {
  bool ok = false;
  const double d = QLocale::c().toDouble(text.trimmed(), &ok);
  if (!ok || std::isnan(d)) return std::clamp(1, lo, hi);
  const double whole = std::trunc(d);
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
  qsizetype tail = 0;
  while (tail < most - head && text[text.size() - 1 - tail] == fLast[fLast.size() - 1 - tail]) ++tail;
  const QString inserted = text.mid(head, text.size() - head - tail);
  const qsizetype cut = inserted.indexOf(QRegularExpression("[\r\n]"));
  if (cut < 0) return;
  setText(text.left(head) + inserted.left(cut) + text.right(tail));
  setCursorPosition(static_cast<int>(head + cut));
}
