/*
 * Drives a TItemGridModel from keyboard, menu and clipboard. Four actions serve both as shortcuts
 * and as the context menu; each collects the selected cells and lets the model do the change. The
 * last valid current cell is remembered in fLastRow and fLastCol, from which EnsureCurrent
 * restores a current cell after a model reset or a column removal. Enter is passed to fOpenItem,
 * and Ctrl+Tab searches the window's focus chain for the next control.
 */
#include "ui/TItemGridView.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QKeyEvent>
#include <algorithm>

#include "ui/TItemGridModel.h"

namespace {
const int kWidths[] = {80, 80, 80, 200, 80, 40};
}

TItemGridView::TItemGridView(TItemGridModel* model, QWidget* parent) : QTableView(parent), fGrid(model) {
  setModel(model);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setSelectionBehavior(QAbstractItemView::SelectItems);
  // Typing or F2 edits a cell; a double-click opens the item dialog instead.
  setEditTriggers(QAbstractItemView::AnyKeyPressed | QAbstractItemView::EditKeyPressed);
  setWordWrap(false);
  setCornerButtonEnabled(false);
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
  horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  horizontalHeader()->setHighlightSections(false);

  auto act = [this](const QString& text, QKeySequence::StandardKey key, void (TItemGridView::*fn)()) {
    auto* a = new QAction(text, this);
    a->setShortcuts(key);
    // The shortcuts work only while the grid itself has the focus. While a cell is being edited
    // the editor has it, so Ctrl+C or Delete there acts on the text being typed and not on the
    // selected cells.
    a->setShortcutContext(Qt::WidgetShortcut);
    connect(a, &QAction::triggered, this, fn);
    addAction(a);
    return a;
  };
  fCut = act("Cu&t", QKeySequence::Cut, &TItemGridView::CutSelection);
  fCopy = act("&Copy", QKeySequence::Copy, &TItemGridView::CopySelection);
  fPaste = act("&Paste", QKeySequence::Paste, &TItemGridView::PasteClipboard);
  fDelete = act("&Delete", QKeySequence::Delete, &TItemGridView::DeleteSelection);
  // This policy builds the context menu from the actions added above, in that order.
  setContextMenuPolicy(Qt::ActionsContextMenu);

  // Connected after setModel, so the view's own handling of the reset, connected there, has run by
  // now. The reset leaves no current cell, and one is chosen again here.
  connect(model, &QAbstractItemModel::modelReset, this, [this] {
    ApplyWidths();
    EnsureCurrent();
  });
  connect(model, &QAbstractItemModel::columnsInserted, this, &TItemGridView::ApplyWidths);
  connect(model, &QAbstractItemModel::columnsRemoved, this, [this] {
    ApplyWidths();
    EnsureCurrent();
  });
  // setModel gave the view a new selection model, so this connection must come after it.
  connect(selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& cur) {
    // An invalid index is ignored, so the remembered place survives a reset and EnsureCurrent can
    // return to it.
    if (!cur.isValid()) return;
    fLastRow = cur.row();
    fLastCol = cur.column();
  });
  ApplyWidths();
  EnsureCurrent();
}

void TItemGridView::SetReadOnly(bool ro) {
  fGrid->SetReadOnly(ro);
  // A cell being typed into when the grid locks loses its text rather than changing the model
  // afterwards.
  if (ro && state() == QAbstractItemView::EditingState)
    if (QWidget* editor = indexWidget(currentIndex())) closeEditor(editor, QAbstractItemDelegate::RevertModelCache);
  // Copy stays enabled, since it only reads the cells.
  fCut->setEnabled(!ro);
  fPaste->setEnabled(!ro);
  fDelete->setEnabled(!ro);
}

void TItemGridView::ApplyWidths() {
  for (int c = 0; c < fGrid->columnCount(); ++c) setColumnWidth(c, kWidths[std::min(c, 5)]);
  // The marks must show whole in the font at hand.
  if (fGrid->columnCount() > TItemGridModel::kCheckCol)
    setColumnWidth(TItemGridModel::kCheckCol,
                   std::max(kWidths[5], fontMetrics().horizontalAdvance(QStringLiteral("**NG**")) + 12));
}

void TItemGridView::EnsureCurrent() {
  const int rows = fGrid->rowCount(), cols = fGrid->columnCount();
  if (rows == 0 || cols == 0) return;
  QModelIndex cur = currentIndex();
  if (cur.isValid()) return;
  // With 7 remembered as the last row and only 3 rows now, the current row becomes 2. The check
  // for an empty table above is needed because clamp requires an upper bound no lower than the
  // lower one.
  const int r = std::clamp(fLastRow, 0, rows - 1), c = std::clamp(fLastCol, 0, cols - 1);
  selectionModel()->setCurrentIndex(fGrid->index(r, c), QItemSelectionModel::ClearAndSelect);
}

int TItemGridView::CurrentRow() const {
  const QModelIndex cur = currentIndex();
  return cur.isValid() ? cur.row() : -1;
}

void TItemGridView::SetCurrentRow(int row) {
  if (row < 0 || row >= fGrid->rowCount()) return;
  // The column is kept when the row changes: that of the current cell, or the last remembered one
  // when there is none.
  const int col = std::max(currentIndex().isValid() ? currentIndex().column() : fLastCol, 0);
  const QModelIndex to = fGrid->index(row, std::min(col, fGrid->columnCount() - 1));
  selectionModel()->setCurrentIndex(to, QItemSelectionModel::ClearAndSelect);
  scrollTo(to);
}

std::vector<std::pair<int, int>> TItemGridView::SelectedCells() const {
  std::vector<std::pair<int, int>> cells;
  const QModelIndexList sel = selectionModel()->selectedIndexes();
  for (const QModelIndex& i : sel) cells.emplace_back(i.row(), i.column());
  // With nothing selected, the commands act on the current cell.
  if (cells.empty() && currentIndex().isValid()) cells.emplace_back(currentIndex().row(), currentIndex().column());
  return cells;
}

void TItemGridView::DeleteSelection() {
  if (fGrid->ReadOnly()) return;
  fGrid->ClearCells(SelectedCells());
}

void TItemGridView::CopySelection() {
  const auto cells = SelectedCells();
  if (cells.empty()) return;
  // Copies the smallest rectangle around the selection. With cells (1, 0) and (3, 2) selected,
  // rows 1 to 3 and columns 0 to 2 are copied, cells between them included, because the clipboard
  // format has no way to leave cells out.
  int top = cells[0].first, bottom = top, left = cells[0].second, right = left;
  for (const auto& [r, c] : cells) {
    top = std::min(top, r);
    bottom = std::max(bottom, r);
    left = std::min(left, c);
    right = std::max(right, c);
  }
  QApplication::clipboard()->setText(fGrid->CopyBlock(top, left, bottom, right));
}

void TItemGridView::CutSelection() {
  if (fGrid->ReadOnly()) return;
  // The copy must come first, as the deletion empties the cells it reads.
  CopySelection();
  DeleteSelection();
}

void TItemGridView::PasteClipboard() {
  if (fGrid->ReadOnly()) return;
  const auto cells = SelectedCells();
  if (cells.empty()) return;
  // The top left corner of the selection is where the paste starts; the selection's size does not
  // limit the pasted block.
  int top = cells[0].first, left = cells[0].second;
  for (const auto& [r, c] : cells) {
    top = std::min(top, r);
    left = std::min(left, c);
  }
  const auto [rows, cols] = fGrid->PasteBlock(top, left, QApplication::clipboard()->text());
  if (rows == 0 || cols == 0) return;
  // The pasted block becomes the selection, its first cell the current one.
  const QModelIndex first = fGrid->index(top, left);
  // The current cell is set first because ClearAndSelect drops any selection; the block is then
  // added with a plain Select.
  selectionModel()->setCurrentIndex(first, QItemSelectionModel::ClearAndSelect);
  selectionModel()->select(QItemSelection(first, fGrid->index(top + rows - 1, left + cols - 1)),
                           QItemSelectionModel::Select);
}

void TItemGridView::keyPressEvent(QKeyEvent* e) {
  // Tab moves between cells; Ctrl+Tab and Ctrl+Shift+Tab leave the grid, as in other tables.
  const bool ctrl = (e->modifiers() & Qt::ControlModifier) != 0;
  if (ctrl && (e->key() == Qt::Key_Tab || e->key() == Qt::Key_Backtab)) {
    // Shift+Tab may arrive as Backtab or as Tab with the Shift modifier, so both mean backwards.
    const bool back = e->key() == Qt::Key_Backtab || (e->modifiers() & Qt::ShiftModifier);
    // The next control in the window's tab order that takes the focus from the keyboard.
    QWidget* w = this;
    // The focus chain is a ring, so the search ends at the grid itself when no other control fits.
    // Hidden, disabled and proxied widgets are passed over, and so are the grid's own children,
    // such as its scroll bars, which would keep the focus inside.
    do {
      w = back ? w->previousInFocusChain() : w->nextInFocusChain();
    } while (w != this && !(w->window() == window() && (w->focusPolicy() & Qt::TabFocus) && w->isEnabled() &&
                            w->isVisibleTo(window()) && !w->focusProxy() && !isAncestorOf(w)));
    if (w != this) w->setFocus(back ? Qt::BacktabFocusReason : Qt::TabFocusReason);
    e->accept();
    return;
  }
  // Enter on the number pad carries KeypadModifier, which is masked out so that both keys open the
  // item. With Ctrl, Shift or Alt the key goes on to the base class.
  if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && (e->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier &&
      state() != QAbstractItemView::EditingState) {
    if (fOpenItem) fOpenItem();
    e->accept();
    return;
  }
  QTableView::keyPressEvent(e);
}
