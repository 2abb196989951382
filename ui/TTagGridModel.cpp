/*
 * Serves a table of tag texts to a view and merges its change notices. SetRow writes into fRows at
 * once and widens one dirty range; the first change starts a zero timer whose timeout runs Flush,
 * which emits a single dataChanged for that range. data() reads fRows directly, so a repaint
 * before the flush already shows the new values. SetRowCount comes first, as it creates the rows
 * SetRow accepts.
 */
#include "ui/TTagGridModel.h"

#include <algorithm>

TTagGridModel::TTagGridModel(QObject* parent) : QAbstractTableModel(parent) {
  fFlushTimer.setSingleShot(true);
  fFlushTimer.setInterval(0);
  connect(&fFlushTimer, &QTimer::timeout, this, &TTagGridModel::Flush);
}

void TTagGridModel::SetRowCount(int n) {
  // A pending range refers to the old rows and may lie beyond the new count; the reset makes the
  // view reread everything anyway.
  fFlushTimer.stop();
  fDirtyFirst = fDirtyLast = -1;
  beginResetModel();
  fRows.assign(static_cast<size_t>(std::max(n, 0)), TTagRow{});
  endResetModel();
}

void TTagGridModel::SetRow(int row, const std::string& name, const std::string& id, const std::string& value) {
  if (row < 0 || row >= static_cast<int>(fRows.size())) return;
  TTagRow& r = fRows[static_cast<size_t>(row)];
  // The engine repeats name and id with every value; copy them only when they differ.
  if (r.fName != name) r.fName = name;
  if (r.fId != id) r.fId = id;
  r.fValue = value;
  if (fDirtyFirst < 0) {
    fDirtyFirst = fDirtyLast = row;
    fFlushTimer.start();
  } else {
    // Changes to rows 7, 3 and 5 leave the range 3 to 7; row 4 is reported too, which costs a
    // reread but misses no change.
    fDirtyFirst = std::min(fDirtyFirst, row);
    fDirtyLast = std::max(fDirtyLast, row);
  }
}

void TTagGridModel::Flush() {
  fFlushTimer.stop();
  if (fDirtyFirst < 0) return;
  const int first = fDirtyFirst, last = fDirtyLast;
  // Cleared before the signal, so a SetRow made by a connected slot opens a new range and restarts
  // the timer instead of being wiped.
  fDirtyFirst = fDirtyLast = -1;
  Q_EMIT dataChanged(index(first, 0), index(last, colCount - 1), {Qt::DisplayRole});
}

int TTagGridModel::rowCount(const QModelIndex& parent) const {
  // A valid parent is a cell, and cells of a table have no children.
  return parent.isValid() ? 0 : static_cast<int>(fRows.size());
}

int TTagGridModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : colCount; }

QVariant TTagGridModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole || !index.isValid() || index.row() >= static_cast<int>(fRows.size())) return {};
  const TTagRow& r = fRows[static_cast<size_t>(index.row())];
  switch (index.column()) {
    case colTag:
      return QString::fromStdString(r.fName);
    case colId:
      return QString::fromStdString(r.fId);
    case colValue:
      return QString::fromStdString(r.fValue);
    default:
      return {};
  }
}

QVariant TTagGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  static const char* const kTitles[colCount] = {"KestraneTag", "Id", "Value"};
  return (section >= 0 && section < colCount) ? QString::fromLatin1(kTitles[section]) : QVariant();
}

Qt::ItemFlags TTagGridModel::flags(const QModelIndex& index) const {
  return index.isValid() ? (Qt::ItemIsEnabled | Qt::ItemIsSelectable) : Qt::NoItemFlags;
}
