#pragma once
// Field kinds the editing dialogs share.
#include <QLineEdit>
#include <QSpinBox>

// The value a spin's text stands for once brought into lo..hi: the whole-number part clamped, text
// that is no number 1.
int ClampSpinText(const QString& text, int lo, int hi);

// An integer spin that lets any text stand while the user types ("20000", "abc"); leaving the
// field, Enter or interpretText() brings it into the range by ClampSpinText.
class TClampSpin : public QSpinBox {
  Q_OBJECT
 public:
  TClampSpin(int lo, int hi, QWidget* parent = nullptr);

 protected:
  QValidator::State validate(QString& input, int& pos) const override;
  void fixup(QString& input) const override;
  int valueFromText(const QString& text) const override;
};

// A one-line text field: pasted or dropped text keeps only its first line, so a value copied with
// its line break does not carry the break into a host name or key. Text set by the program (a
// loaded value) is kept whole.
class TOneLineEdit : public QLineEdit {
  Q_OBJECT
 public:
  explicit TOneLineEdit(QWidget* parent = nullptr);

 private:
  void Edited(const QString& text);
  QString fLast;
};
