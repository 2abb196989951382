#pragma once
// The monitor's log list: one row per log entry, newest at the bottom, at most 1100 rows and cut
// back to the newest 1000. Every entry takes the list's steps (select the new row, keep the
// operator's row when not following, trim) on the rows themselves at once; a view hears of the
// result in batches, at most one structural change of each kind per flush, so a flood of
// entries costs the view a few updates a second instead of one per entry.
#include <QAbstractTableModel>
#include <QElapsedTimer>
#include <QTimer>
#include <cstdint>
#include <deque>
#include <string>

#include "runtime/Clock.h"

struct TLogRow {
  TLocalTime fTime;  // formatted when shown, with the separators of the day
  std::string fStatus, fBroker, fTopic, fBody;
};

class TLogModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  static constexpr int kMaxRows = 1100;   // more than this starts a trim ...
  static constexpr int kKeepRows = 1000;  // ... back to this many
  // A shown cell holds at most this many bytes of its text, on one line; the whole text stays
  // in the row for the body view.
  static constexpr size_t kShownBytes = 512;
  // A flood reaches the view once per this many milliseconds; an entry after a quiet spell at once.
  static constexpr int kFlushGapMs = 40;
  enum TColumn { colDate, colStatus, colBroker, colGroup, colBody, colCount };

  explicit TLogModel(QObject* parent = nullptr);

  // The date and time separators of the system's short formats; '/' and ':' when the system's
  // formats have none that a row's text can carry (the C locale separates with spaces).
  static char SystemDateSeparator();
  static char SystemTimeSeparator();
  // The first separator of a date or time format ("M/d/yy" gives '/'), else the fallback.
  static char SeparatorIn(const QString& format, char fallback);
  void SetSeparators(char dateSep, char timeSep);
  std::string DateText(const TLocalTime& t) const;

  // One entry: appended, selected, the operator's row kept when not following, trimmed.
  void Append(const TLocalTime& t, const std::string& s1, const std::string& sbrk, const std::string& stop,
              const std::string& sbody);
  // Removes every row in one update.
  void Clear();
  // Follow mode: each new row is brought into view.
  void SetFollow(bool on) { fFollow = on; }
  bool Follow() const { return fFollow; }

  // ---- the rows as the steps left them (also those a view has not heard of yet) ----
  int Count() const { return static_cast<int>(fNext - fFirst); }
  const TLogRow& Row(int i) const { return RowOfSerial(fFirst + i); }
  // The selected row, -1 for none.
  int Selected() const { return fSel < 0 ? -1 : static_cast<int>(fSel - fFirst); }

  // ---- a view ----
  // The operator selected a row of the view (-1: none).
  void SelectViewRow(int row);
  // The selected row as a view row, -1 when there is none or the view has not heard of it.
  int SelectedViewRow() const;
  // A view row's place in the log that stays with the row across flushes, and back (-1: the row
  // is gone or not in the view yet).
  std::int64_t SerialOfViewRow(int row) const { return fShownFirst + row; }
  int ViewRowOfSerial(std::int64_t serial) const;
  // Tells the view what changed since the last flush; runs by itself soon after a change.
  void Flush();
  bool FlushPending() const { return fFlushTimer.isActive(); }

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

 Q_SIGNALS:
  // A flush begins: rows may go from the top of the view and come at its bottom.
  void AboutToSync();
  // A flush ended: select view row `row` (-1: none); with `follow`, bring the last row into view.
  void Synced(int row, bool follow);

 private:
  const TLogRow& RowOfSerial(std::int64_t serial) const;
  void ScheduleFlush();

  // Rows carry serial numbers; [fFirst, fNext) are the rows of the list.
  std::int64_t fFirst = 0, fNext = 0;
  // What the view knows: fShown holds serials [fShownFirst, fShownFirst + size); the rows below
  // fFirst among them wait there until the next flush removes them.
  std::deque<TLogRow> fShown;
  std::int64_t fShownFirst = 0;
  // Rows the view has not heard of; their serials end at fNext.
  std::deque<TLogRow> fPending;
  std::int64_t fSel = -1;  // serial of the selected row
  bool fFollow = true;
  bool fScroll = false;  // a row came in follow mode since the last flush
  bool fInFlush = false;
  char fDateSep = '/', fTimeSep = ':';
  QTimer fFlushTimer;
  QElapsedTimer fSinceFlush;
};
