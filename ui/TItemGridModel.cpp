/*
 * Shows a group's items as an editable table and turns typing, clearing and pasting into changes
 * of those items. The user's changes all pass through Edit, which makes an item when the row is
 * the empty last one, writes the field, tells the views and then calls the edit callback. Reads go
 * through Cell, which fetches the field straight from the item. The row count is derived from the
 * group's item list, so a change of that list must go through AppendItem or be followed by
 * ShowGroup. ParseTable and FormatTable convert between clipboard text and rows of cells.
 */
#include "ui/TItemGridModel.h"

#include <QBrush>
#include <QColor>
#include <algorithm>

#include "config/KSCludLdConst.h"

namespace {

const char* const kTitles[TItemGridModel::kItemCols] = {"Item Name", "Description", "JSON Key", "KSTag", "Etc"};
// Cell returns a reference, so its empty answer needs a string that outlives the call.
const std::string kEmpty;

// A quote inside a cell needs no quoting: a"b is written as it stands, and ParseTable treats a
// quote as special only at the start of a cell.
bool NeedsQuotes(const QString& cell) {
  return cell.startsWith(u'"') || cell.contains(u'\t') || cell.contains(u'\n') || cell.contains(u'\r');
}

}  // namespace

TItemGridModel::TItemGridModel(QObject* parent) : QAbstractTableModel(parent), fMarks(1) {}

namespace {

std::string& Field(TMQTTItem& it, int col) {
  switch (col) {
    case 0: return it.fCaption;
    case 1: return it.fDesc;
    case 2: return it.fMQTTTag;
    case 3: return it.fKSTAG;
    default: return it.fETC;
  }
}

}  // namespace

size_t TItemGridModel::ItemCount() const { return fGroup ? fGroup->Items.size() : 0; }

void TItemGridModel::ShowGroup(TMQTTGroup* group) {
  beginResetModel();
  fGroup = group;
  const size_t n = ItemCount();
  // One mark per item plus one for the empty last row. With 3 items, marks 0 to 2 stay and mark 3
  // is cleared, since it may have belonged to an item of a longer list.
  fMarks.resize(n + 1);
  fMarks[n].clear();
  endResetModel();
}

void TItemGridModel::RowChanged(int row) {
  if (row < 0 || row >= Rows()) return;
  Q_EMIT dataChanged(index(row, 0), index(row, kItemCols - 1));
}

TMQTTItem& TItemGridModel::AppendItem(std::unique_ptr<TMQTTItem> item) {
  const int n = static_cast<int>(ItemCount());
  // A group must be shown here. The view sees the new row below the old empty one: with 3 items,
  // row 4 is inserted, and row 3, until now the empty row, becomes the item. That is why row n is
  // reported as changed afterwards.
  beginInsertRows({}, n + 1, n + 1);
  fGroup->Items.push_back(std::move(item));
  fMarks.resize(static_cast<size_t>(n) + 2);
  endInsertRows();
  Q_EMIT dataChanged(index(n, 0), index(n, fCols - 1));
  return *fGroup->Items.back();
}

void TItemGridModel::SetMark(int row, const std::string& text) {
  if (row < 0 || row >= Rows() || !CheckColumn()) return;
  fMarks.resize(static_cast<size_t>(Rows()));
  std::string& cell = fMarks[static_cast<size_t>(row)];
  if (cell == text) return;
  cell = text;
  Q_EMIT dataChanged(index(row, kCheckCol), index(row, kCheckCol));
}

void TItemGridModel::SetCheckColumn(bool on) {
  if (on == CheckColumn()) return;
  if (on) {
    beginInsertColumns({}, kCheckCol, kCheckCol);
    fCols = kItemCols + 1;
    endInsertColumns();
  } else {
    beginRemoveColumns({}, kCheckCol, kCheckCol);
    fCols = kItemCols;
    // Without this the old marks would come back when the column is shown again.
    for (auto& m : fMarks) m.clear();
    endRemoveColumns();
  }
}

void TItemGridModel::SetReadOnly(bool ro) {
  if (ro == fReadOnly) return;
  fReadOnly = ro;
  // Views ask flags() again only when told that something changed.
  Q_EMIT dataChanged(index(0, 0), index(Rows() - 1, fCols - 1), {});
}

const std::string& TItemGridModel::Cell(int row, int col) const {
  if (row < 0 || row >= Rows() || col < 0 || col >= fCols) return kEmpty;
  // Reached only while the sixth column is shown, since fCols refuses the index otherwise. A row
  // that has no entry in fMarks yet reads as unmarked.
  if (col == kCheckCol) return static_cast<size_t>(row) < fMarks.size() ? fMarks[static_cast<size_t>(row)] : kEmpty;
  if (static_cast<size_t>(row) >= ItemCount()) return kEmpty;
  return Field(*fGroup->Items[static_cast<size_t>(row)], col);
}

void TItemGridModel::Edit(int row, int col, const QString& text, bool bForce) {
  if (!fGroup || row < 0 || row >= Rows() || col < 0 || col >= kItemCols) return;
  std::string utf8 = text.toStdString();
  if (static_cast<size_t>(row) >= ItemCount()) {
    // The empty last row: a new item without a name, and a new empty row below it.
    if (utf8.empty() && !bForce) return;
    AppendItem(std::make_unique<TMQTTItem>());
  }
  std::string& cell = Field(*fGroup->Items[static_cast<size_t>(row)], col);
  // A paste forces the write, so even a cell that keeps its text is reported.
  if (cell == utf8 && !bForce) return;
  cell = std::move(utf8);
  // The item is written and the views are told before the callback runs, so the callback finds the
  // new text in the group.
  Q_EMIT dataChanged(index(row, col), index(row, col));
  if (fCellChange) fCellChange(col, row, text);
}

bool TItemGridModel::ClearCells(std::vector<std::pair<int, int>> cells) {
  if (fReadOnly) return false;
  // A cell listed twice is handled once, and the reports come in row order. Empty text without
  // force makes no item on the last row, so the row numbers stay valid throughout.
  std::sort(cells.begin(), cells.end());
  cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
  for (const auto& [row, col] : cells) Edit(row, col, QString(), false);
  return true;
}

QString TItemGridModel::CopyBlock(int top, int left, int bottom, int right) const {
  std::vector<std::vector<QString>> rows;
  for (int r = std::max(top, 0); r <= bottom && r < Rows(); ++r) {
    auto& out = rows.emplace_back();
    for (int c = std::max(left, 0); c <= right && c < fCols; ++c) out.push_back(QString::fromStdString(Cell(r, c)));
  }
  return FormatTable(rows);
}

std::pair<int, int> TItemGridModel::PasteBlock(int row, int col, const QString& text) {
  if (fReadOnly || row < 0 || col < 0 || col >= kItemCols) return {0, 0};
  const auto table = ParseTable(text);
  int rows = 0, cols = 0;
  for (size_t i = 0; i < table.size(); ++i) {
    const int r = row + static_cast<int>(i);
    // Rows() is asked anew for each line because Edit may just have added an item. With 2 items
    // and 3 lines pasted at row 2, the first line makes item 2 and the table grows to 4 rows, so
    // the next line finds row 3, and so on.
    if (r >= Rows()) break;
    const auto& cells = table[i];
    // Cells that would pass the last item column are dropped: 4 cells pasted at column 3 give
    // min(4, 5 - 3) = 2.
    const int n = std::min(static_cast<int>(cells.size()), kItemCols - col);
    for (int j = 0; j < n; ++j) Edit(r, col + j, cells[static_cast<size_t>(j)], true);
    ++rows;
    cols = std::max(cols, n);
  }
  return {rows, cols};
}

std::vector<std::vector<QString>> TItemGridModel::ParseTable(const QString& text) {
  std::vector<std::vector<QString>> rows;
  const qsizetype n = text.size();
  if (n == 0) return rows;
  std::vector<QString>* row = &rows.emplace_back();
  qsizetype i = 0;
  for (;;) {
    QString cell;
    bool quoted = false;
    if (i < n && text[i] == u'"') {
      // Quoted only when well formed: a closing quote followed by a separator or the end.
      QString body;
      qsizetype j = i + 1;
      for (; j < n; ++j) {
        if (text[j] != u'"') {
          body += text[j];
        } else if (j + 1 < n && text[j + 1] == u'"') {
          body += u'"';
          ++j;
        } else {
          break;
        }
      }
      // If this test fails, i has not moved and the cell is read again as plain text, quotes
      // included. So "a""b" becomes a"b, while "ab"c stays "ab"c.
      if (j < n && (j + 1 == n || text[j + 1] == u'\t' || text[j + 1] == u'\n' || text[j + 1] == u'\r')) {
        cell = body;
        i = j + 1;
        quoted = true;
      }
    }
    if (!quoted) {
      const qsizetype start = i;
      while (i < n && text[i] != u'\t' && text[i] != u'\n' && text[i] != u'\r') ++i;
      cell = text.mid(start, i - start);
    }
    row->push_back(cell);
    // Tested after the cell is stored, so text ending in a TAB still gets its empty last cell.
    if (i >= n) break;
    if (text[i] == u'\t') {
      ++i;
      continue;
    }
    // A line break: CR LF, CR or LF.
    if (text[i] == u'\r' && i + 1 < n && text[i + 1] == u'\n') ++i;
    ++i;
    // Only one break is dropped: "a" with two line breaks gives two rows, the second holding one
    // empty cell.
    if (i >= n) break;  // the trailing line break ends the table
    // The pointer is taken again, as growing the vector may move the rows.
    row = &rows.emplace_back();
  }
  return rows;
}

QString TItemGridModel::FormatTable(const std::vector<std::vector<QString>>& rows) {
  QString out;
  for (const auto& row : rows) {
    for (size_t j = 0; j < row.size(); ++j) {
      if (j) out += u'\t';
      if (NeedsQuotes(row[j])) {
        QString q = row[j];
        q.replace(u'"', QStringLiteral("\"\""));
        out += u'"' + q + u'"';
      } else {
        out += row[j];
      }
    }
    out += u'\n';
  }
  return out;
}

int TItemGridModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : Rows(); }

int TItemGridModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : fCols; }

QVariant TItemGridModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole: return QString::fromStdString(Cell(index.row(), index.column()));
    case Qt::TextAlignmentRole:
      if (index.column() == kCheckCol) return QVariant::fromValue(Qt::AlignCenter);
      return {};
    case Qt::ForegroundRole:
      // Any mark other than "OK" is shown in red.
      if (index.column() == kCheckCol && Cell(index.row(), kCheckCol) != "OK" && !Cell(index.row(), kCheckCol).empty())
        return QBrush(QColor(0xC0, 0, 0));
      return {};
    default: return {};
  }
}

QVariant TItemGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole) return {};
  if (orientation == Qt::Vertical) return section + 1;
  if (section >= 0 && section < kItemCols) return QString::fromLatin1(kTitles[section]);
  return QString();
}

Qt::ItemFlags TItemGridModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  if (!fReadOnly && index.column() < kItemCols) f |= Qt::ItemIsEditable;
  return f;
}

bool TItemGridModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (role != Qt::EditRole || !index.isValid() || fReadOnly || index.column() >= kItemCols) return false;
  // Not forced, so closing an editor on an unchanged text reports nothing, yet the edit still
  // counts as accepted.
  Edit(index.row(), index.column(), value.toString(), false);
  return true;
}
