#pragma once
// Field kinds and the frame the editing dialogs share.
#include <QLineEdit>
#include <QSpinBox>

class QDialog;
class QFormLayout;
class QLabel;
class QPushButton;

// A fixed-size dialog's frame: title and close box, no minimize or maximize.
constexpr Qt::WindowFlags FixedDialogFlags() {
  return Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
         Qt::MSWindowsFixedSizeDialogHint;
}

// Makes dlg a modal fixed-size dialog with a column layout (dlg->layout()) whose first part is the
// returned form of labelled rows.
QFormLayout* SetUpFixedDialog(QDialog* dlg, const char* name, const QString& title);
// A one-line text field with its empty-field hint and hint (tooltip).
QLineEdit* NewTextField(QWidget* parent, const char* name, const QString& placeholder = {},
                        const QString& hint = {}, int minWidth = 300);
// A "..." button that browses for the field labelled `label`.
QPushButton* NewBrowseButton(QWidget* parent, const char* name, const QString& label);
// A label naming field: its buddy, and the field's accessible name.
QLabel* BuddyLabel(QWidget* parent, const QString& text, QWidget* field);
// A form row: the label, then the field with an optional button beside it.
void AddFieldRow(QFormLayout* form, const QString& label, QWidget* field, QWidget* beside = nullptr);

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
