#pragma once
// The item grid as a model of the shown group: one row per item of the group plus the empty last
// row, five text columns that are the items' own fields, and a sixth without title that holds the
// tag check's marks. The group holds the truth; the grid keeps no copy of it.
// What the user does (typing, Delete, cut, paste) writes the items here, cell by cell: a cell of
// the empty last row makes a new item (and a new empty row below it). Each changed cell is then
// reported to the edit callback. The program's own changes of the group go through AppendItem,
// or are shown by RowChanged and ShowGroup; they are never reported.
#include <QAbstractTableModel>
#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TMQTTGroup;
class TMQTTItem;

class TItemGridModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  static constexpr int kItemCols = 5;  // Item Name, Description, JSON Key, KSTag, Etc
  static constexpr int kCheckCol = 5;  // the tag check's marks

  // A user's change of one cell, already written into the item: column, row and the new text.
  using TCellChange = std::function<void(int col, int row, const QString& text)>;

  explicit TItemGridModel(QObject* parent = nullptr);

  void SetCellChange(TCellChange fn) { fCellChange = std::move(fn); }

  // ---- the program's side (never reported) ----
  // Shows the group (not owned; null: none, a single empty row). Marks of item rows that stay are
  // kept. Call it again whenever the group's item list was replaced or the group goes.
  void ShowGroup(TMQTTGroup* group);
  TMQTTGroup* Group() const { return fGroup; }
  // An item of the shown group changed in place: its row is shown again.
  void RowChanged(int row);
  // Appends an item to the shown group; its row takes the place of the empty last row and a new
  // empty row follows. Returns the item.
  TMQTTItem& AppendItem(std::unique_ptr<TMQTTItem> item);
  // A mark of the sixth column (the tag check); a row outside the grid is left alone.
  void SetMark(int row, const std::string& text);
  // The sixth column: added empty, or removed with its marks.
  void SetCheckColumn(bool on);
  bool CheckColumn() const { return fCols > kItemCols; }

  // Read-only: nothing is editable and the block operations are refused.
  void SetReadOnly(bool ro);
  bool ReadOnly() const { return fReadOnly; }

  // The cell as shown: an item's field, a mark, or "" (the empty last row).
  const std::string& Cell(int row, int col) const;
  int Rows() const { return static_cast<int>(ItemCount()) + 1; }

  // ---- the user's block operations ----
  // Delete: every non-empty cell of the list is emptied and reported (empty cells are no change).
  bool ClearCells(std::vector<std::pair<int, int>> cells);
  // The rectangle as clipboard text: TAB between cells, a line break after each row.
  QString CopyBlock(int top, int left, int bottom, int right) const;
  // Pastes clipboard text with its first cell at (row, col); every pasted cell in the item columns
  // is reported, row by row, so that rows pasted onto the empty last row each become an item.
  // Returns the rows and columns that were pasted (0 when refused).
  std::pair<int, int> PasteBlock(int row, int col, const QString& text);

  // The spreadsheet clipboard format: cells separated by TAB, rows by CR LF, CR or LF, one trailing
  // line break dropped; a cell holding TAB, a line break or a leading quote is quoted with inner
  // quotes doubled.
  static std::vector<std::vector<QString>> ParseTable(const QString& text);
  static QString FormatTable(const std::vector<std::vector<QString>>& rows);

  // QAbstractTableModel
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  // A typed text: reported only when it differs from the cell.
  bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

 private:
  size_t ItemCount() const;
  // Writes the text into the item of the row (a new item on the empty last row) and reports it:
  // only a changed text, unless bForce.
  void Edit(int row, int col, const QString& text, bool bForce);

  TMQTTGroup* fGroup = nullptr;
  std::vector<std::string> fMarks;  // per row, while the sixth column is shown
  int fCols = kItemCols;
  bool fReadOnly = false;
  TCellChange fCellChange;
};
