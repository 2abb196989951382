#include "ui/TForm5.h"

#include <QAction>
#include <QActionGroup>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSplitter>
#include <QStyle>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "config/Document.h"
#include "config/KSCludLdConst.h"
#include "runtime/Clock.h"
#include "runtime/TRunEngine.h"
#include "ui/TAccessible.h"
#include "runtime/MetricsService.h"

namespace {

constexpr int kBodyWidth = 239;
// Room beside a cell's text on each side: the style's text margin with some air.
constexpr int kCellPadding = 8;

// A report list: whole rows, one selected at most, read-only, rows as high as a line of text.
void SetUpList(QTableView* v) {
  v->setSelectionBehavior(QAbstractItemView::SelectRows);
  v->setSelectionMode(QAbstractItemView::SingleSelection);
  v->setEditTriggers(QAbstractItemView::NoEditTriggers);
  v->setTabKeyNavigation(false);  // Tab leaves the list, arrows move in it
  v->setShowGrid(false);
  v->setWordWrap(false);
  v->setTextElideMode(Qt::ElideRight);
  v->setCornerButtonEnabled(false);
  QHeaderView* rows = v->verticalHeader();
  rows->hide();
  rows->setSectionResizeMode(QHeaderView::Fixed);
  const int h = v->fontMetrics().height() + 4;
  rows->setMinimumSectionSize(h);
  rows->setDefaultSectionSize(h);
  QHeaderView* cols = v->horizontalHeader();
  cols->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  cols->setHighlightSections(false);
  cols->setSectionsClickable(false);
}

}  // namespace

TForm5::TForm5(TRunEngine& engine, QWidget* parent)
    : QWidget(parent, Qt::Window), fDoc(engine.Brokers()), fEngine(engine) {
  setObjectName(QStringLiteral("Form5"));
  setWindowTitle(QStringLiteral("Monitor"));
  // Closing only hides the monitor, and never ends the program: that is the main window's call.
  setAttribute(Qt::WA_QuitOnClose, false);

  auto* lay = new QVBoxLayout(this);
  lay->setContentsMargins(0, 0, 0, 0);
  PageControl1 = new QTabWidget(this);
  ReportSelectedTab(PageControl1->tabBar());
  PageControl1->setObjectName(QStringLiteral("PageControl1"));
  lay->addWidget(PageControl1);
  auto* logPage = new QWidget;
  logPage->setObjectName(QStringLiteral("TabSheet1"));
  auto* tagPage = new QWidget;
  tagPage->setObjectName(QStringLiteral("TabSheet2"));
  PageControl1->addTab(logPage, QStringLiteral("MQTT Log"));
  PageControl1->addTab(tagPage, QStringLiteral("KS Tag"));
  BuildLogPage(logPage);
  BuildTagPage(tagPage);
  QueueStatus = new QLabel(this);
  QueueStatus->setObjectName(QStringLiteral("QueueStatus"));
  QueueStatus->setAccessibleName(QStringLiteral("Queue"));
  QueueStatus->setContentsMargins(4, 2, 4, 2);
  QueueStatus->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  lay->addWidget(QueueStatus);
  // The figures are read from the sessions (a disk store's are its last commit's): nothing here
  // waits for the disk or the network.
  auto* queueTimer = new QTimer(this);
  connect(queueTimer, &QTimer::timeout, this, [this] { UpdateQueueStatus(); });
  queueTimer->start(1000);
  UpdateQueueStatus();
  lblBrokerStatus = new QLabel(this);
  lblBrokerStatus->setObjectName(QStringLiteral("lblBrokerStatus"));
  lblBrokerStatus->setAccessibleName(QStringLiteral("Broker status"));
  lblBrokerStatus->setWordWrap(true);
  lblBrokerStatus->setTextInteractionFlags(Qt::TextSelectableByMouse);
  lblBrokerStatus->setContentsMargins(4, 2, 4, 2);
  lblBrokerStatus->hide();
  lay->addWidget(lblBrokerStatus);
  fStatusTimer = new QTimer(this);
  fStatusTimer->setInterval(1000);
  connect(fStatusTimer, &QTimer::timeout, this, &TForm5::RefreshBrokerStatus);
  connect(&fEngine, &TRunEngine::RunStateChanged, this, [this](bool running) {
    if (running) fStatusTimer->start();
    else fStatusTimer->stop();
    RefreshBrokerStatus();
  });
  // 620 pixels wide, or wider where this font needs it to show every column of the log without
  // a horizontal scroll bar.
  int cols = 0;
  for (int c = 0; c < TLogModel::colBody; ++c) cols += RzListView1->columnWidth(c);
  cols += kBodyWidth;
  QStyle* st = style();
  const int chrome = 2 * 3 + 2 * RzListView1->frameWidth() + st->pixelMetric(QStyle::PM_ScrollBarExtent) +
                     2 * st->pixelMetric(QStyle::PM_DefaultFrameWidth) + 4;
  resize(std::max(620, cols + chrome), 440);

  fEngine.SetLog([this](void* sender, const std::string& s1, const std::string& sbrk, const std::string& stop,
                        const std::string& sbody) { DoLog(sender, s1, sbrk, stop, sbody); });
  fEngine.SetGridNotify([this](int rows) { fTags.SetRowCount(rows); },
                        [this](int row, const std::string& name, const std::string& id, const std::string& value) {
                          fTags.SetRow(row, name, id, value);
                        });
  FormCreate();
}

TForm5::~TForm5() {
  // The engine outlives this window (the program stops its run first); it must not log into
  // models that are gone.
  fEngine.SetLog({});
  fEngine.SetGridNotify({}, {});
  delete PageControl1;  // the views go before the models they show
  PageControl1 = nullptr;
}

void TForm5::BuildLogPage(QWidget* page) {
  auto* lay = new QVBoxLayout(page);
  lay->setContentsMargins(3, 3, 3, 3);
  RzSplitter1 = new QSplitter(Qt::Vertical, page);
  RzSplitter1->setObjectName(QStringLiteral("RzSplitter1"));
  RzSplitter1->setChildrenCollapsible(false);
  lay->addWidget(RzSplitter1);

  auto* upper = new QWidget;
  auto* ulay = new QVBoxLayout(upper);
  ulay->setContentsMargins(0, 0, 0, 0);
  ulay->setSpacing(0);
  ToolBar1 = new QToolBar(upper);
  ToolBar1->setObjectName(QStringLiteral("ToolBar1"));
  ToolBar1->setToolButtonStyle(Qt::ToolButtonIconOnly);
  ToolBar1->setIconSize(QSize(16, 16));
  ToolBar1->setFloatable(false);
  ToolBar1->setMovable(false);
  ulay->addWidget(ToolBar1);

  QStyle* st = style();
  ToolButton1 = ToolBar1->addAction(st->standardIcon(QStyle::SP_DialogResetButton), QStringLiteral("Clear the log"));
  ToolBar1->addSeparator();
  ToolButton2 = ToolBar1->addAction(st->standardIcon(QStyle::SP_ArrowDown), QStringLiteral("Follow new rows"));
  ToolButton3 = ToolBar1->addAction(st->standardIcon(QStyle::SP_MediaPause), QStringLiteral("Stop following"));
  ToolBar1->addSeparator();
  ToolButton4 =
      ToolBar1->addAction(st->standardIcon(QStyle::SP_FileDialogContentsView), QStringLiteral("Show the body"));
  const struct {
    QAction* action;
    const char* name;
  } buttons[] = {{ToolButton1, "ToolButton1"}, {ToolButton2, "ToolButton2"}, {ToolButton3, "ToolButton3"},
                 {ToolButton4, "ToolButton4"}};
  for (const auto& b : buttons) {
    b.action->setObjectName(QString::fromLatin1(b.name));
    if (QWidget* w = ToolBar1->widgetForAction(b.action)) {
      w->setObjectName(QString::fromLatin1(b.name));
      w->setAccessibleName(b.action->text());
      w->setFocusPolicy(Qt::TabFocus);  // reachable from the keyboard; Space presses it
    }
  }
  // Grouped, and both may be up: pressing the pressed one releases it.
  ToolButton2->setCheckable(true);
  ToolButton3->setCheckable(true);
  auto* follow = new QActionGroup(this);
  follow->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
  follow->addAction(ToolButton2);
  follow->addAction(ToolButton3);
  ToolButton2->setChecked(true);
  connect(ToolButton1, &QAction::triggered, this, &TForm5::ToolButton1Click);
  connect(ToolButton2, &QAction::toggled, this, [this](bool down) { fLog.SetFollow(down); });
  connect(ToolButton4, &QAction::triggered, this, &TForm5::ToolButton4Click);

  RzListView1 = new QTableView(upper);
  RzListView1->setObjectName(QStringLiteral("RzListView1"));
  RzListView1->setAccessibleName(QStringLiteral("MQTT Log"));
  RzListView1->setModel(&fLog);
  SetUpList(RzListView1);
  // A report list scrolls by rows, so a row is either in view or not, and the first row in view
  // can be kept while rows go from the top.
  RzListView1->setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
  RzListView1->setColumnWidth(TLogModel::colDate, 150);
  // Status as wide as its longest word in this font, growing for a longer one a row brings;
  // broker as wide as a usual name.
  const QFontMetrics fm = RzListView1->fontMetrics();
  int statusWidth = 0;
  for (const char* s : {"ERROR Write refused", "ERROR Invalid json", "IoTMQTTSubscribe", "MQTTDisconnect",
                        "Queue Overflow", "Python Skipped", "Python Error", "MQTTConnect", "SendAzure", "IoT Error"})
    statusWidth = std::max(statusWidth, fm.horizontalAdvance(QString::fromLatin1(s)));
  RzListView1->setColumnWidth(TLogModel::colStatus, statusWidth + 2 * kCellPadding);
  connect(&fLog, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex&, int first, int last) {
    const QFontMetrics m = RzListView1->fontMetrics();
    int want = RzListView1->columnWidth(TLogModel::colStatus);
    for (int r = first; r <= last; ++r)
      want = std::max(want, m.horizontalAdvance(fLog.index(r, TLogModel::colStatus).data().toString()) + 2 * kCellPadding);
    if (want > RzListView1->columnWidth(TLogModel::colStatus)) RzListView1->setColumnWidth(TLogModel::colStatus, want);
  });
  RzListView1->setColumnWidth(TLogModel::colBroker, fm.horizontalAdvance(QStringLiteral("Plant broker")) + 12);
  RzListView1->setColumnWidth(TLogModel::colGroup, 100);
  RzListView1->setColumnWidth(TLogModel::colBody, kBodyWidth);
  // A wider window gives the room to the body.
  RzListView1->horizontalHeader()->setStretchLastSection(true);
  ulay->addWidget(RzListView1);
  connect(RzListView1->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
    const QModelIndexList rows = RzListView1->selectionModel()->selectedRows();
    fLog.SelectViewRow(rows.isEmpty() ? -1 : rows.first().row());
  });
  connect(&fLog, &TLogModel::AboutToSync, this, &TForm5::RememberTopRow);
  connect(&fLog, &TLogModel::Synced, this, &TForm5::ApplyLogSync);

  RzMemo1 = new QPlainTextEdit;
  RzMemo1->setObjectName(QStringLiteral("RzMemo1"));
  RzMemo1->setAccessibleName(QStringLiteral("Body"));
  RzMemo1->setReadOnly(true);
  RzMemo1->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  RzMemo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

  RzSplitter1->addWidget(upper);
  RzSplitter1->addWidget(RzMemo1);
  // The body pane keeps its height when the window is resized.
  RzSplitter1->setStretchFactor(0, 1);
  RzSplitter1->setStretchFactor(1, 0);
  RzSplitter1->setSizes({291, 118});
}

void TForm5::BuildTagPage(QWidget* page) {
  auto* lay = new QVBoxLayout(page);
  lay->setContentsMargins(3, 3, 3, 3);
  NiceGrid1 = new QTableView(page);
  NiceGrid1->setObjectName(QStringLiteral("NiceGrid1"));
  NiceGrid1->setAccessibleName(QStringLiteral("KS Tag"));
  NiceGrid1->setModel(&fTags);
  SetUpList(NiceGrid1);
  NiceGrid1->setShowGrid(true);
  NiceGrid1->setColumnWidth(TTagGridModel::colTag, 200);
  NiceGrid1->setColumnHidden(TTagGridModel::colId, true);
  NiceGrid1->setColumnWidth(TTagGridModel::colValue, 80);
  // Numbers in the general format run to 15 digits: the value takes the rest of the width.
  NiceGrid1->horizontalHeader()->setStretchLastSection(true);
  lay->addWidget(NiceGrid1);
}

void TForm5::FormCreate() { PageControl1->setCurrentIndex(0); }

void TForm5::RefreshBrokerStatus() {
  const std::string line = BrokerStatusLine(BrokerStatuses(fEngine));
  lblBrokerStatus->setText(QString::fromStdString(line));
  lblBrokerStatus->setVisible(!line.empty());
}

void TForm5::DoLog(void*, const std::string& s1, const std::string& sbrk, const std::string& stop,
                   const std::string& sbody) {
  fLog.Append(fEngine.Clock().Local(), s1, sbrk, stop, sbody);
}

void TForm5::ToolButton1Click() { fLog.Clear(); }

void TForm5::ToolButton4Click() {
  const int sel = fLog.Selected();
  if (sel < 0) return;
  QString text = QString::fromStdString(FormatJsonText(fLog.Row(sel).fBody));
  text.replace(QLatin1String("\r\n"), QLatin1String("\n"));  // the formatter writes CR LF
  RzMemo1->setPlainText(text);
}

void TForm5::RememberTopRow() {
  fTopSerial = fLog.rowCount() > 0 ? fLog.SerialOfViewRow(RzListView1->verticalScrollBar()->value()) : -1;
}

void TForm5::ApplyLogSync(int row, bool follow) {
  QScrollBar* bar = RzListView1->verticalScrollBar();
  // Rows that went from the top must not move the rows the operator is looking at.
  if (fTopSerial >= 0) bar->setValue(std::max(fLog.ViewRowOfSerial(fTopSerial), 0));
  // Selecting must not scroll: only follow mode moves the view.
  QItemSelectionModel* sm = RzListView1->selectionModel();
  const bool autoScroll = RzListView1->hasAutoScroll();
  RzListView1->setAutoScroll(false);
  if (row >= 0)
    sm->setCurrentIndex(fLog.index(row, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  else
    sm->clearSelection();
  RzListView1->setAutoScroll(autoScroll);
  if (follow && fLog.rowCount() > 0) {
    // The new row is the last; a partly visible row counts as in view.
    const QRect r = RzListView1->visualRect(fLog.index(fLog.rowCount() - 1, 0));
    if (!r.isValid() || !r.intersects(RzListView1->viewport()->rect())) RzListView1->scrollToBottom();
  }
}

void TForm5::UpdateQueueStatus() {
  QStringList parts;
  const std::int64_t now = fEngine.Clock().UnixNow();
  for (size_t i = 0; i < fDoc.Brokers.size(); ++i) {
    const TCommBroker* s = fEngine.Session(i);
    if (!s) continue;
    const TQueueBacklog b = s->Backlog();
    if (b.messages == 0) continue;
    const QString caption = s->fBroker ? QString::fromStdString(s->fBroker->fCaption) : QString();
    parts << QStringLiteral("%1: %2 waiting (%3 KiB, oldest %4 s)")
                 .arg(caption)
                 .arg(b.messages)
                 .arg((b.bytes + 1023) / 1024)
                 .arg(b.oldestAt ? std::max<std::int64_t>(0, now - b.oldestAt) : 0);
  }
  const QString text =
      parts.isEmpty() ? QStringLiteral("Queue: empty") : QStringLiteral("Queue: ") + parts.join(QStringLiteral("; "));
  if (QueueStatus->text() != text) QueueStatus->setText(text);
}
