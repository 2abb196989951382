#pragma once
// Find and Replace for the script editor: a bar under the editor (Ctrl+F finds, Ctrl+H also
// replaces, F3 and Shift+F3 go to the next and previous match, Escape closes it), searching with
// the editor's own search.
#include <QWidget>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QsciScintilla;

class TFindBar : public QWidget {
  Q_OBJECT

 public:
  explicit TFindBar(QsciScintilla* editor, QWidget* parent = nullptr);

  // Shows the bar (with the replace row when replace) and puts the focus into "Find"; a
  // selection within one line becomes the text to find.
  void Open(bool replace);
  // Selects the next (or previous) match, wrapping around the script; false when there is none.
  bool FindNext(bool forward = true);
  // Replaces the selected match and selects the next one.
  void ReplaceOne();
  // Replaces every match in one undoable step; how many.
  int ReplaceAll();

  QLineEdit* edFind = nullptr;
  QLineEdit* edReplace = nullptr;
  QCheckBox* cbCase = nullptr;
  QCheckBox* cbWord = nullptr;
  QPushButton* btnNext = nullptr;
  QPushButton* btnPrev = nullptr;
  QPushButton* btnReplace = nullptr;
  QPushButton* btnReplaceAll = nullptr;
  QPushButton* btnClose = nullptr;
  QLabel* lblResult = nullptr;  // "not found", "3 replaced"

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void Close();
  bool SelectionIsMatch() const;
  QsciScintilla* fEd;
  QLabel* fReplaceLabel = nullptr;
  QWidget* fReplaceRow = nullptr;
};
