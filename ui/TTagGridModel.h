#pragma once
// The monitor's tag grid: one row per tag of the run (name, id, last value), as the run engine
// reports them. Values change in floods (every tag of a large plant within a second), so rows
// take each value at once and the view hears of the changed rows once per turn of the event loop.
#include <QAbstractTableModel>
#include <QTimer>
#include <string>
#include <vector>

struct TTagRow {
  std::string fName, fId, fValue;
};

class TTagGridModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  enum TColumn { colTag, colId, colValue, colCount };

  explicit TTagGridModel(QObject* parent = nullptr);

  // A run starts: n rows with empty texts.
  void SetRowCount(int n);
  // A row's texts; a row outside the grid is ignored.
  void SetRow(int row, const std::string& name, const std::string& id, const std::string& value);
  int Count() const { return static_cast<int>(fRows.size()); }
  const TTagRow& Row(int i) const { return fRows[static_cast<size_t>(i)]; }
  // Tells the view of the rows changed since the last flush; runs by itself at the next turn.
  void Flush();
  bool FlushPending() const { return fDirtyFirst >= 0; }

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

 private:
  std::vector<TTagRow> fRows;
  int fDirtyFirst = -1, fDirtyLast = -1;  // changed rows the view has not heard of
  QTimer fFlushTimer;
};
