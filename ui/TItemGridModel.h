#pragma once
// The item grid's cells: one row per item of the shown group plus the empty last row, five text
// columns, and a sixth without title that holds the tag check's marks.
// The cells are the grid's own texts, as a spreadsheet holds them: the program writes them through
// the Show/Set calls, which never count as edits. Only what the user does (typing, Delete, cut,
// paste) is reported, cell by cell, to the cell-change callback.
#include <QAbstractTableModel>
#include <QString>
#include <array>
#include <functional>
#include <string>
#include <vector>

class TMQTTGroup;
class TMQTTItem;

class TItemGridModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  static constexpr int kItemCols = 5;  // Item Name, Description, JSON Key, KSTag, Etc
  static constexpr int kCheckCol = 5;  // the tag check's marks

  // A user's change of one cell: column, row and the new text.
  using TCellChange = std::function<void(int col, int row, const QString& text)>;

  explicit TItemGridModel(QObject* parent = nullptr);

  void SetCellChange(TCellChange fn) { fCellChange = std::move(fn); }

  // ---- program writes (never reported) ----
  // The whole grid from the group's items: n + 1 rows, the last one empty; a null group or one
  // without items gives a single empty row. Marks of item rows that stay are kept.
  void ShowGroup(const TMQTTGroup* group);
  // The five cells of one row; a row outside the grid is left alone.
  void ShowRow(int row, const TMQTTItem& item);
  // One empty row at the end.
  void AddRow();
  void SetCell(int row, int col, const std::string& text);
  // The sixth column: added empty, or removed with its marks.
  void SetCheckColumn(bool on);
  bool CheckColumn() const { return fCols > kItemCols; }

  // Read-only: nothing is editable and the block operations are refused.
  void SetReadOnly(bool ro);
  bool ReadOnly() const { return fReadOnly; }

  const std::string& Cell(int row, int col) const;
  int Rows() const { return static_cast<int>(fRows.size()); }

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
  using TRow = std::array<std::string, kItemCols + 1>;
  static void Fill(TRow& row, const TMQTTItem& item);
  // Stores the text and reports it (a changed text only, unless bForce).
  void Edit(int row, int col, const QString& text, bool bForce);

  std::vector<TRow> fRows;
  int fCols = kItemCols;
  bool fReadOnly = false;
  TCellChange fCellChange;
};
