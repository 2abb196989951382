/*
 * Holds the log rows for a table view and passes new ones on in batches. Every row gets a serial
 * number that keeps counting up; fShown holds the rows the view knows, and fPending those appended
 * since the last flush. Append only queues a row and starts the timer, and Flush then removes
 * expired rows, inserts the pending ones and emits Synced with the row to select. The selection is
 * kept as a serial, so it stays on its row while rows before it are removed. fFirst is the oldest
 * serial still wanted, fShownFirst the serial of view row 0.
 */
#include "ui/TLogModel.h"

#include <QLocale>
#include <algorithm>

#include "runtime/LogDate.h"

namespace {

// A cell's text on one line and of bounded length: a body of megabytes must not be laid out on
// every repaint. Control characters (line breaks, tabs) become spaces.
QString ShownText(const std::string& s) {
  size_t n = s.size();
  const bool cut = n > TLogModel::kShownBytes;
  if (cut) {
    // s[n] is the first byte left out. If it is the second byte of a two-byte character such as C3
    // A9, n steps back to the C3 and the whole character is dropped instead of being split.
    n = TLogModel::kShownBytes;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;  // not inside a UTF-8 sequence
  }
  QString q = QString::fromUtf8(s.data(), static_cast<qsizetype>(n));
  for (QChar& c : q)
    if (c.unicode() < 0x20 || c.unicode() == 0x7f) c = QLatin1Char(' ');
  if (cut) q += QChar(0x2026);
  return q;
}

}  // namespace

TLogModel::TLogModel(QObject* parent) : QAbstractTableModel(parent) {
  fDateSep = SystemDateSeparator();
  fTimeSep = SystemTimeSeparator();
  fFlushTimer.setSingleShot(true);
  connect(&fFlushTimer, &QTimer::timeout, this, &TLogModel::Flush);
}

// The first character that is no field letter. Only a printable ASCII character can stand in a
// row's text; anything else (a space, a quoted literal) gives the fallback.
char TLogModel::SeparatorIn(const QString& format, char fallback) {
  // "dd.MM.yyyy" gives '.', while "d MMM yyyy" meets a space first and gives the fallback.
  for (QChar c : format) {
    if (c == QLatin1Char('\'')) return fallback;
    if (c.isLetter()) continue;
    const char16_t u = c.unicode();
    return (u > 0x20 && u < 0x7f) ? static_cast<char>(u) : fallback;
  }
  return fallback;
}

char TLogModel::SystemDateSeparator() { return SeparatorIn(QLocale::system().dateFormat(QLocale::ShortFormat), '/'); }

char TLogModel::SystemTimeSeparator() { return SeparatorIn(QLocale::system().timeFormat(QLocale::ShortFormat), ':'); }

void TLogModel::SetSeparators(char dateSep, char timeSep) {
  fDateSep = dateSep;
  fTimeSep = timeSep;
  if (!fShown.empty()) Q_EMIT dataChanged(index(0, colDate), index(static_cast<int>(fShown.size()) - 1, colDate));
}

std::string TLogModel::DateText(const TLocalTime& t) const { return MonitorDate(t, fDateSep, fTimeSep); }

void TLogModel::Append(const TLocalTime& t, const std::string& s1, const std::string& sbrk, const std::string& stop,
                       const std::string& sbody) {
  const std::int64_t before = fSel;
  TLogRow& r = fPending.emplace_back();
  r.fTime = t;
  r.fStatus = s1;
  r.fBroker = sbrk;
  r.fTopic = stop;
  r.fBody = sbody;
  // The new row is selected at first. Without follow mode an earlier selection is put back below;
  // if there was none, the new row keeps it.
  fSel = fNext++;
  if (fFollow)
    fScroll = true;
  else if (before >= 0)
    fSel = before;  // the new row loses the selection to the operator's row
  // Passing kMaxRows cuts the log down to the latest kKeepRows rows in one go. Pending rows are
  // numbered from the end: with fNext at 100 and 10 of them, they are serials 90 to 99.
  if (fNext - fFirst > kMaxRows) {
    fFirst = fNext - kKeepRows;
    // Rows the view never heard of go at once; those it shows wait for the flush.
    while (!fPending.empty() && fNext - static_cast<std::int64_t>(fPending.size()) < fFirst) fPending.pop_front();
    if (fSel >= 0 && fSel < fFirst) fSel = -1;
  }
  ScheduleFlush();
}

void TLogModel::Clear() {
  beginResetModel();
  fShown.clear();
  fPending.clear();
  // The numbering goes on after a clear, so no old serial can come to mean a new row.
  fFirst = fShownFirst = fNext;
  fSel = -1;
  fScroll = false;
  endResetModel();
}

// The serial must lie from fFirst to fNext - 1; older rows may already be gone.
const TLogRow& TLogModel::RowOfSerial(std::int64_t serial) const {
  const std::int64_t shownEnd = fShownFirst + static_cast<std::int64_t>(fShown.size());
  if (serial < shownEnd) return fShown[static_cast<size_t>(serial - fShownFirst)];
  return fPending[static_cast<size_t>(serial - (fNext - static_cast<std::int64_t>(fPending.size())))];
}

void TLogModel::SelectViewRow(int row) {
  if (fInFlush) return;  // the view adjusting itself to a flush, not the operator
  const std::int64_t serial = fShownFirst + row;
  // A row that is still on screen but already expired cannot be selected, as the next flush
  // removes it.
  fSel = (row >= 0 && row < static_cast<int>(fShown.size()) && serial >= fFirst) ? serial : -1;
}

int TLogModel::SelectedViewRow() const { return fSel < 0 ? -1 : ViewRowOfSerial(fSel); }

int TLogModel::ViewRowOfSerial(std::int64_t serial) const {
  // A row still pending has no place in the view yet and gives -1.
  if (serial < fShownFirst || serial >= fShownFirst + static_cast<std::int64_t>(fShown.size())) return -1;
  return static_cast<int>(serial - fShownFirst);
}

void TLogModel::ScheduleFlush() {
  if (fFlushTimer.isActive()) return;
  // Flushes keep at least kFlushGapMs apart: 30 ms after the last one, the timer waits kFlushGapMs
  // - 30. With a delay of 0 the flush still waits for the event loop, so rows appended in one go
  // arrive together.
  const qint64 since = fSinceFlush.isValid() ? fSinceFlush.elapsed() : kFlushGapMs;
  fFlushTimer.start(since >= kFlushGapMs ? 0 : static_cast<int>(kFlushGapMs - since));
}

void TLogModel::Flush() {
  fFlushTimer.stop();
  fSinceFlush.restart();
  // While this is set SelectViewRow does nothing, so selection changes caused by the removal and
  // insertion below leave fSel alone.
  fInFlush = true;
  Q_EMIT AboutToSync();
  const auto dead = static_cast<size_t>(std::clamp<std::int64_t>(fFirst - fShownFirst, 0,
                                                                  static_cast<std::int64_t>(fShown.size())));
  if (dead > 0) {
    beginRemoveRows({}, 0, static_cast<int>(dead) - 1);
    fShown.erase(fShown.begin(), fShown.begin() + static_cast<std::ptrdiff_t>(dead));
    // Moved on before endRemoveRows, so that serials and view rows agree again when the view
    // reacts.
    fShownFirst += static_cast<std::int64_t>(dead);
    endRemoveRows();
  }
  // Pending rows may have expired too, in which case no shown row is left. View row 0 then takes
  // the serial of the first row still pending, or fNext when there is none.
  if (fShown.empty()) fShownFirst = fNext - static_cast<std::int64_t>(fPending.size());
  if (!fPending.empty()) {
    const int n = static_cast<int>(fShown.size());
    beginInsertRows({}, n, n + static_cast<int>(fPending.size()) - 1);
    std::move(fPending.begin(), fPending.end(), std::back_inserter(fShown));
    fPending.clear();
    endInsertRows();
  }
  // Cleared before the signal, so a row appended by a slot can ask for scrolling at the next
  // flush.
  const bool follow = fScroll;
  fScroll = false;
  Q_EMIT Synced(SelectedViewRow(), follow);
  fInFlush = false;
}

int TLogModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(fShown.size());
}

int TLogModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : colCount; }

QVariant TLogModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole || !index.isValid() || index.row() >= static_cast<int>(fShown.size())) return {};
  const TLogRow& r = fShown[static_cast<size_t>(index.row())];
  switch (index.column()) {
    case colDate:
      return QString::fromLatin1(DateText(r.fTime));
    case colStatus:
      return ShownText(r.fStatus);
    case colBroker:
      return ShownText(r.fBroker);
    case colGroup:
      return ShownText(r.fTopic);
    case colBody:
      return ShownText(r.fBody);
    default:
      return {};
  }
}

QVariant TLogModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  static const char* const kTitles[colCount] = {"Date", "Status", "Broker", "Group", "Body"};
  return (section >= 0 && section < colCount) ? QString::fromLatin1(kTitles[section]) : QVariant();
}

Qt::ItemFlags TLogModel::flags(const QModelIndex& index) const {
  return index.isValid() ? (Qt::ItemIsEnabled | Qt::ItemIsSelectable) : Qt::NoItemFlags;
}
