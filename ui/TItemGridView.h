#pragma once
// The item grid's view: a table over TItemGridModel that keeps a current cell at all times and
// does what a spreadsheet does with the keyboard and the clipboard: Delete empties the selected
// cells, Cut/Copy/Paste move blocks in the spreadsheet clipboard format. No keys insert or delete
// rows: items leave a group only through a spreadsheet import. Tab moves between cells;
// Ctrl+Tab and Ctrl+Shift+Tab move the focus out of the grid.
#include <QTableView>
#include <functional>

class QAction;
class TItemGridModel;

class TItemGridView : public QTableView {
  Q_OBJECT
 public:
  TItemGridView(TItemGridModel* model, QWidget* parent = nullptr);

  // Enter on a cell that is not being edited (the double-click reaches doubleClicked()).
  std::function<void()> fOpenItem;

  TItemGridModel* Grid() const { return fGrid; }
  void SetReadOnly(bool ro);

  // The current cell, moved into the grid (row and column clamped; (0, 0) when there was none).
  void EnsureCurrent();
  int CurrentRow() const;
  void SetCurrentRow(int row);
  // Column widths as the grid shows them; the model's resets forget them.
  void ApplyWidths();

  void DeleteSelection();
  void CopySelection();
  void CutSelection();
  void PasteClipboard();

  QAction* fCut;
  QAction* fCopy;
  QAction* fPaste;
  QAction* fDelete;

 protected:
  void keyPressEvent(QKeyEvent* e) override;

 private:
  std::vector<std::pair<int, int>> SelectedCells() const;

  TItemGridModel* fGrid;
  int fLastRow = 0;
  int fLastCol = 0;
};
