// The monitor window: the log list's steps per row (trim, selection, follow mode) as the model
// keeps them and as the view shows them after its batched updates, the body view, the date
// separators, and the tag grid fed by a run over a fake tag server.
#include "ui/TForm5.h"

#include "runtime/TRunEngine.h"
#include "tests/runtime/FakeTagServer.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSplitter>
#include <QStyle>
#include <QTabWidget>
#include <QStyle>
#include <QTableView>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace {

std::string Body(std::int64_t i) { return "row " + std::to_string(i); }

// Appends rows "row first" .. "row first+n-1" to a bare model.
void Feed(TLogModel& m, std::int64_t first, std::int64_t n, int flushEvery = 0) {
  for (std::int64_t i = first; i < first + n; ++i) {
    m.Append(TLocalTime{}, "SendMQTT", "Broker1", "t", Body(i));
    if (flushEvery > 0 && (i + 1) % flushEvery == 0) m.Flush();
  }
}

// What a view of the model shows: every row's body, and the selected row.
struct TViewState {
  std::vector<std::string> bodies;
  int selected;
  bool operator==(const TViewState&) const = default;
};
TViewState Shown(const TLogModel& m) {
  TViewState s{{}, m.SelectedViewRow()};
  for (int r = 0; r < m.rowCount(); ++r)
    s.bodies.push_back(m.data(m.index(r, TLogModel::colBody)).toString().toStdString());
  return s;
}

// ---- the rows, without a view ----

TEST(LogModel, TrimAbove1100BackTo1000) {
  const struct {
    std::int64_t rows;
    int count;
  } cases[] = {{1, 1}, {1100, 1100}, {1101, 1000}, {1201, 1100}, {1202, 1000}, {5000, 1000 + (5000 - 1101) % 101}};
  for (const auto& c : cases) {
    TLogModel m;
    Feed(m, 0, c.rows);
    ASSERT_EQ(m.Count(), c.count) << c.rows << " rows";
    // The newest rows, the new one at the bottom.
    EXPECT_EQ(m.Row(m.Count() - 1).fBody, Body(c.rows - 1));
    EXPECT_EQ(m.Row(0).fBody, Body(c.rows - c.count));
    m.Flush();
    EXPECT_EQ(m.rowCount(), c.count);
    EXPECT_EQ(m.data(m.index(0, TLogModel::colBody)).toString().toStdString(), Body(c.rows - c.count));
  }
}

TEST(LogModel, The1101stRowTrimsInOneUpdate) {
  TLogModel m;
  Feed(m, 0, 1100);
  m.Flush();
  QSignalSpy removed(&m, &QAbstractItemModel::rowsRemoved);
  QSignalSpy inserted(&m, &QAbstractItemModel::rowsInserted);
  Feed(m, 1100, 1);
  m.Flush();
  ASSERT_EQ(removed.count(), 1);
  EXPECT_EQ(removed[0][1].toInt(), 0);
  EXPECT_EQ(removed[0][2].toInt(), 100);  // the 101 oldest, from the top
  ASSERT_EQ(inserted.count(), 1);
  EXPECT_EQ(m.rowCount(), 1000);
  EXPECT_EQ(m.data(m.index(999, TLogModel::colBody)).toString(), "row 1100");
  EXPECT_EQ(m.data(m.index(0, TLogModel::colBody)).toString(), "row 101");
}

// However the view's updates are batched, it ends up where updating it after every row would.
TEST(LogModel, BatchedUpdatesShowWhatPerRowUpdatesShow) {
  struct Step {
    bool follow;
    int select;  // view row the operator selects before the rows come; -2: leave, -1: none
    std::int64_t rows;
  };
  const std::vector<std::vector<Step>> scripts = {
      {{true, -2, 3000}},
      {{false, -2, 3000}},                                 // no selection: the first new row, then it sticks
      {{true, -2, 500}, {false, 10, 300}},                 // the operator's row stays
      {{true, -2, 1050}, {false, 2, 200}, {false, -2, 250}},  // ... until a trim takes it; the next row sticks
      {{true, -2, 1100}, {false, -1, 1}, {true, 5, 150}},
  };
  for (size_t k = 0; k < scripts.size(); ++k) {
    for (int every : {0, 7, 101, 1000}) {
      TLogModel ref, m;
      std::int64_t next = 0;
      for (const Step& s : scripts[k]) {
        for (TLogModel* x : {&ref, &m}) {
          x->Flush();
          x->SetFollow(s.follow);
          if (s.select != -2) x->SelectViewRow(s.select);
        }
        Feed(ref, next, s.rows, 1);
        Feed(m, next, s.rows, every);
        next += s.rows;
      }
      m.Flush();
      EXPECT_EQ(Shown(m), Shown(ref)) << "script " << k << ", flushed every " << every;
    }
  }
}

TEST(LogModel, SelectionStepsPerRow) {
  TLogModel m;
  // Follow on: every new row is selected.
  Feed(m, 0, 5);
  EXPECT_EQ(m.Selected(), 4);
  // Follow off with a row selected: it keeps the selection.
  m.Flush();
  m.SetFollow(false);
  m.SelectViewRow(1);
  Feed(m, 5, 3);
  EXPECT_EQ(m.Row(m.Selected()).fBody, "row 1");
  // Follow off without a selection: the first new row, and it keeps it.
  m.Flush();
  m.SelectViewRow(-1);
  Feed(m, 8, 3);
  EXPECT_EQ(m.Row(m.Selected()).fBody, "row 8");
  // A trim that deletes the selected row leaves none; the next row takes it and keeps it.
  m.Flush();
  m.SelectViewRow(0);
  Feed(m, 11, 1100 - 11);
  EXPECT_EQ(m.Row(m.Selected()).fBody, "row 0");
  Feed(m, 1100, 1);
  EXPECT_EQ(m.Selected(), -1);
  Feed(m, 1101, 5);
  EXPECT_EQ(m.Row(m.Selected()).fBody, "row 1101");
}

TEST(LogModel, SeparatorsOfTheSystemFormats) {
  const struct {
    const char* format;
    char fallback, sep;
  } cases[] = {{"M/d/yy", '/', '/'},   {"dd.MM.yy", '/', '.'}, {"yyyy-MM-dd", '/', '-'}, {"d MMM yyyy", '/', '/'},
               {"yy'年'M'月'd", '/', '/'}, {"HH:mm", ':', ':'},   {"H.mm", ':', '.'},       {"h:mm AP", ':', ':'}};
  for (const auto& c : cases) EXPECT_EQ(TLogModel::SeparatorIn(QString::fromUtf8(c.format), c.fallback), c.sep) << c.format;
}

TEST(LogModel, HugeBodyIsShownOnOneShortLine) {
  TLogModel m;
  std::string body = "Line one\r\nline\ttwo\n";
  while (body.size() < 4'000'000) body += "\xE6\xB8\xA9\xE5\xBA\xA6 0123456789\r\n";
  m.Append(TLocalTime{}, "Recv", "Broker1", "t/\ntopic", body);
  m.Flush();
  const QString cell = m.data(m.index(0, TLogModel::colBody)).toString();
  EXPECT_LE(cell.toUtf8().size(), static_cast<qsizetype>(TLogModel::kShownBytes) + 3);
  EXPECT_TRUE(cell.startsWith("Line one  line two "));
  EXPECT_TRUE(cell.endsWith(QChar(0x2026)));
  EXPECT_FALSE(cell.contains(QChar(0xFFFD)));  // not cut inside a character
  EXPECT_EQ(m.data(m.index(0, TLogModel::colGroup)).toString(), "t/ topic");
  EXPECT_EQ(m.Row(0).fBody, body);  // all of it kept for the body view
}

// ---- the window ----

class Monitor : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Install();
    engine = std::make_unique<TRunEngine>(brokers);
    engine->SetClock(&clock);
    form = std::make_unique<TForm5>(*engine);
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
  }
  void TearDown() override {
    form.reset();
    engine.reset();
    fake::Uninstall();
  }
  void Log(std::int64_t first, std::int64_t n, const std::string& status = "SendMQTT") {
    for (std::int64_t i = first; i < first + n; ++i) form->DoLog(nullptr, status, "Broker1", "plant/t", Body(i));
  }
  // Lets the batched update reach the view.
  void Settle() {
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !form->LogModel().FlushPending(); }));
    QApplication::processEvents();
  }
  QTableView& List() { return *form->RzListView1; }
  std::string Cell(int row, int col) { return List().model()->index(row, col).data().toString().toStdString(); }
  int SelectedRow() {
    const QModelIndexList rows = List().selectionModel()->selectedRows();
    return rows.size() == 1 ? rows[0].row() : -1;
  }
  int Top() { return List().verticalScrollBar()->value(); }
  bool InView(int row) {
    return List().visualRect(List().model()->index(row, 0)).intersects(List().viewport()->rect());
  }
  void ClickRow(int row) {
    const QRect r = List().visualRect(List().model()->index(row, 1));
    QTest::mouseClick(List().viewport(), Qt::LeftButton, {}, r.center());
  }
  void Press(QAction* a) { QTest::mouseClick(form->ToolBar1->widgetForAction(a), Qt::LeftButton); }

  TBrokers brokers;
  fake::TClockFake clock;
  std::unique_ptr<TRunEngine> engine;
  std::unique_ptr<TForm5> form;
};

TEST_F(Monitor, Layout) {
  EXPECT_EQ(form->windowTitle(), "Monitor");
  EXPECT_TRUE(form->isWindow());
  ASSERT_EQ(form->PageControl1->count(), 2);
  EXPECT_EQ(form->PageControl1->tabText(0), "MQTT Log");
  EXPECT_EQ(form->PageControl1->tabText(1), "KS Tag");
  EXPECT_EQ(form->PageControl1->currentIndex(), 0);
  const QStringList logCols = {"Date", "Status", "Broker", "Group", "Body"};
  for (int c = 0; c < logCols.size(); ++c)
    EXPECT_EQ(List().model()->headerData(c, Qt::Horizontal).toString(), logCols[c]);
  EXPECT_EQ(List().columnWidth(0), 150);
  EXPECT_EQ(List().columnWidth(3), 100);
  EXPECT_GE(List().columnWidth(4), 239);
  EXPECT_GE(form->width(), 620);
  EXPECT_EQ(form->height(), 440);
  Log(0, 30);
  Settle();
  EXPECT_EQ(List().horizontalScrollBar()->maximum(), 0) << "every column in view";
  const QStringList tagCols = {"KestraneTag", "Id", "Value"};
  for (int c = 0; c < tagCols.size(); ++c)
    EXPECT_EQ(form->NiceGrid1->model()->headerData(c, Qt::Horizontal).toString(), tagCols[c]);
  EXPECT_TRUE(form->NiceGrid1->isColumnHidden(1));
  EXPECT_EQ(form->NiceGrid1->columnWidth(0), 200);
  EXPECT_GE(form->NiceGrid1->columnWidth(2), 80);
  EXPECT_TRUE(form->ToolButton2->isChecked());
  EXPECT_FALSE(form->ToolButton3->isChecked());
  EXPECT_TRUE(form->RzMemo1->isReadOnly());
  // The body pane keeps its height when the window grows.
  const int memo = form->RzMemo1->height();
  form->resize(form->width(), form->height() + 200);
  QApplication::processEvents();
  EXPECT_EQ(form->RzMemo1->height(), memo);
  // Closing hides the window and never ends the program.
  EXPECT_FALSE(form->testAttribute(Qt::WA_QuitOnClose));
  form->close();
  EXPECT_FALSE(form->isVisible());
}

// Status texts show whole: the column fits the longest known one and grows for a longer one.
TEST_F(Monitor, StatusColumnFitsItsLongestText) {
  const QFontMetrics fm = List().fontMetrics();
  const int margins = 2 * (List().style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &List()) + 1);
  for (const char* s : {"ERROR Write refused", "ERROR Invalid json", "IoTMQTTSubscribe", "Queue Overflow"})
    EXPECT_GE(List().columnWidth(1), fm.horizontalAdvance(QString::fromLatin1(s)) + margins) << s;
  const QString longer = QStringLiteral("ERROR Something much longer than the rest");
  Log(0, 1, longer.toStdString());
  Settle();
  EXPECT_GE(List().columnWidth(1), fm.horizontalAdvance(longer) + margins);
}

TEST_F(Monitor, RowTextsAndTheDateWithTheSystemsSeparators) {
  clock.now = {2024, 5, 1, 9, 5, 7};
  form->SetDateSeparators('-', ':');
  form->DoLog(nullptr, "SendMQTT", "Broker1", "plant/t", "{\"a\":1}");
  form->DoLog(nullptr, "", "", "", "");  // empty texts give empty cells
  form->SetDateSeparators('.', '.');
  Settle();
  ASSERT_EQ(List().model()->rowCount(), 2);
  EXPECT_EQ(Cell(0, 0), "24.05.01 09.05.07");
  form->SetDateSeparators('-', ':');
  const char* const expect[] = {"24-05-01 09:05:07", "SendMQTT", "Broker1", "plant/t", "{\"a\":1}"};
  for (int c = 0; c < 5; ++c) EXPECT_EQ(Cell(0, c), expect[c]);
  for (int c = 1; c < 5; ++c) EXPECT_EQ(Cell(1, c), "");
}

TEST_F(Monitor, FollowOnSelectsAndShowsEveryNewRow) {
  Log(0, 200);
  Settle();
  EXPECT_EQ(SelectedRow(), 199);
  EXPECT_TRUE(InView(199));
  EXPECT_GT(Top(), 0);
  // The operator scrolls up and selects a row: the next row takes the selection and the view.
  List().verticalScrollBar()->setValue(3);
  ClickRow(5);
  EXPECT_EQ(SelectedRow(), 5);
  Log(200, 1);
  Settle();
  EXPECT_EQ(SelectedRow(), 200);
  EXPECT_TRUE(InView(200));
  // Across a trim as well.
  Log(201, 1000);
  Settle();
  EXPECT_EQ(List().model()->rowCount(), 1000 + (1201 - 1101) % 101);
  EXPECT_EQ(Cell(SelectedRow(), 4), "row 1200");
  EXPECT_TRUE(InView(List().model()->rowCount() - 1));
}

TEST_F(Monitor, FollowOffKeepsTheOperatorsRowAndView) {
  Log(0, 300);
  Settle();
  Press(form->ToolButton3);
  EXPECT_FALSE(form->LogModel().Follow());
  List().verticalScrollBar()->setValue(40);
  ClickRow(45);
  ASSERT_EQ(SelectedRow(), 45);
  Log(300, 100);
  Settle();
  EXPECT_EQ(SelectedRow(), 45);
  EXPECT_EQ(Top(), 40);
  // A trim takes rows from the top: the same rows stay selected and in view.
  Log(400, 1100 - 400);
  Settle();
  List().verticalScrollBar()->setValue(595);
  ClickRow(600);
  ASSERT_EQ(Cell(SelectedRow(), 4), "row 600");
  Log(1100, 1);  // the 1101st
  Settle();
  ASSERT_EQ(List().model()->rowCount(), 1000);
  EXPECT_EQ(SelectedRow(), 499);
  EXPECT_EQ(Cell(SelectedRow(), 4), "row 600");
  EXPECT_EQ(Top(), 494);
  EXPECT_EQ(Cell(Top(), 4), "row 595");
}

TEST_F(Monitor, FollowOffWithoutSelectionTheFirstNewRowSticks) {
  Log(0, 40);
  Settle();
  Press(form->ToolButton3);
  List().selectionModel()->clearSelection();  // as Ctrl+click on the selected row does
  List().scrollToTop();
  Log(40, 100);  // below the rows in view
  Settle();
  EXPECT_EQ(Cell(SelectedRow(), 4), "row 40");
  EXPECT_FALSE(InView(SelectedRow()));
  EXPECT_EQ(Top(), 0);
}

TEST_F(Monitor, FollowButtonsAreGroupedAndBothMayBeUp) {
  const struct {
    QAction* press;
    bool down2, down3;
  } steps[] = {{form->ToolButton3, false, true},
               {form->ToolButton2, true, false},
               {form->ToolButton2, false, false},  // pressing the pressed one releases it
               {form->ToolButton3, false, true},
               {form->ToolButton3, false, false},
               {form->ToolButton2, true, false}};
  for (const auto& s : steps) {
    Press(s.press);
    EXPECT_EQ(form->ToolButton2->isChecked(), s.down2);
    EXPECT_EQ(form->ToolButton3->isChecked(), s.down3);
    EXPECT_EQ(form->LogModel().Follow(), s.down2);
  }
}

TEST_F(Monitor, BodyViewFormatsAnObjectAndShowsAnythingElseAsItIs) {
  const struct {
    const char* status;
    std::string body, shown;
  } cases[] = {
      {"SendMQTT", R"({"TIMESTAMP":"2024-05-01T12:00:10Z","Temp":21.5,"m":{"a":[1,"x"]}})",
       "{\n    \"TIMESTAMP\": \"2024-05-01T12:00:10Z\",\n    \"Temp\": 21.5,\n    \"m\": {\n        \"a\": [\n"
       "            1,\n            \"x\"\n        ]\n    }\n}"},
      {"ERROR Invalid json", "{\"a\":", "{\"a\":"},
      {"Recv", "[1,2]", "[1,2]"},
      {"Recv", "hello", "hello"},
      {"SendMQTT", "\xE6\xB8\xA9\xE5\xBA\xA6", "\xE6\xB8\xA9\xE5\xBA\xA6"},
  };
  for (const auto& c : cases) {
    form->DoLog(nullptr, c.status, "Broker1", "t", c.body);
    Settle();
    Press(form->ToolButton4);
    EXPECT_EQ(form->RzMemo1->toPlainText().toStdString(), c.shown) << c.body;
  }
  // A huge body: the cell holds a line, the body view all of it.
  std::string huge = "{\"v\":[";
  for (int i = 0; i < 20000; ++i) huge += std::to_string(i) + ",";
  huge += "0]}";
  form->DoLog(nullptr, "Recv", "Broker1", "t", huge);
  Settle();
  Press(form->ToolButton4);
  EXPECT_EQ(form->RzMemo1->document()->blockCount(), 20000 + 1 + 4);
  // No row selected: nothing changes.
  form->RzMemo1->setPlainText("kept");
  List().selectionModel()->clearSelection();
  Press(form->ToolButton4);
  EXPECT_EQ(form->RzMemo1->toPlainText(), "kept");
}

TEST_F(Monitor, ClearEmptiesTheListInOneUpdateAndKeepsTheBody) {
  Log(0, 50);
  Settle();
  Press(form->ToolButton4);
  const QString body = form->RzMemo1->toPlainText();
  ASSERT_EQ(body, "row 49");
  QSignalSpy reset(List().model(), &QAbstractItemModel::modelReset);
  QSignalSpy removed(List().model(), &QAbstractItemModel::rowsRemoved);
  Log(50, 3);  // not yet shown: cleared as well
  Press(form->ToolButton1);
  Settle();
  EXPECT_EQ(List().model()->rowCount(), 0);
  EXPECT_EQ(form->LogModel().Count(), 0);
  EXPECT_EQ(reset.count() + removed.count(), 1);
  EXPECT_EQ(form->RzMemo1->toPlainText(), body);
  Log(60, 1);
  Settle();
  EXPECT_EQ(Cell(0, 4), "row 60");
  EXPECT_EQ(SelectedRow(), 0);
}

// ---- the tag grid, fed by a run ----

TEST_F(Monitor, TagGridFromARun) {
  auto br = std::make_unique<TBroker>();
  br->fCaption = "Broker1";
  auto gr = std::make_unique<TMQTTGroup>();
  for (const char* tag : {"Temp", "Unknown", "Mode", "temp"}) {
    auto it = std::make_unique<TMQTTItem>();
    it->fKSTAG = tag;
    gr->Items.push_back(std::move(it));
  }
  br->Groups.push_back(std::move(gr));
  brokers.Brokers.push_back(std::move(br));
  fake::Server().tags["Temp"] = {0x1a2b, 0};
  fake::Server().tags["Mode"] = {7, 5};
  TRunEngine& e = form->Engine();
  e.fbOffline = true;
  e.SetScanInterval(std::chrono::milliseconds(0));
  e.Connect("");
  fake::Settle(e);
  ASSERT_TRUE(e.Running());
  auto value = [&](const char* tag) { return form->TagModel().Row(e.Tags().Find(tag)).fValue; };
  auto cell = [&](const char* tag, int col) {
    return form->NiceGrid1->model()->index(e.Tags().Find(tag), col).data().toString().toStdString();
  };
  // One row per tag, sorted, names differing in case sharing one.
  ASSERT_EQ(form->NiceGrid1->model()->rowCount(), 3);
  EXPECT_EQ(cell("Mode", 0), "Mode");
  EXPECT_EQ(cell("Temp", 1), "00001A2B");
  EXPECT_EQ(cell("Unknown", 1), "FFFFFFFF");

  // A read result above the sentinel shows the number; a change notification shows "Error".
  std::vector<tcom_data1> r(3, tcom_data1{});
  for (const char* tag : {"Mode", "Temp", "Unknown"}) r[static_cast<size_t>(e.Tags().Find(tag))].col_id = 1;
  r[static_cast<size_t>(e.Tags().Find("Unknown"))].col_id = -1;
  r[static_cast<size_t>(e.Tags().Find("Temp"))].vv.d = 1e201;
  r[static_cast<size_t>(e.Tags().Find("Mode"))].dtype = KS_DT_SHORTTEXT;
  std::memcpy(r[static_cast<size_t>(e.Tags().Find("Mode"))].vv.s, "auto", 5);
  fake::Server().readProc(fake::Server().user, 0, 0, 3, r.data());
  fake::Deliver();
  EXPECT_EQ(value("Temp"), "1E201");
  EXPECT_EQ(value("Mode"), "auto");
  EXPECT_EQ(value("Unknown"), "");

  QSignalSpy changed(form->NiceGrid1->model(), &QAbstractItemModel::dataChanged);
  const int temp = e.Tags().Find("Temp");
  fake::TChange().Num(temp, 1e201).Text(e.Tags().Find("Mode"), "manual").Send();
  EXPECT_EQ(value("Temp"), "Error");
  EXPECT_EQ(value("Mode"), "manual");
  fake::TChange().Num(temp, std::numeric_limits<double>::quiet_NaN()).Send();
  EXPECT_EQ(value("Temp"), "Error");
  fake::TChange().Num(temp, 1e200).Send();
  EXPECT_EQ(value("Temp"), "1E200");
  // The view hears of a turn's changes at once.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !form->TagModel().FlushPending(); }));
  changed.clear();
  fake::TChange().Num(temp, 1).Text(e.Tags().Find("Mode"), "x").Num(temp, 21.5).Send();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !form->TagModel().FlushPending(); }));
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(cell("Temp", 2), "21.5");
  EXPECT_EQ(cell("Mode", 2), "x");

  // Stop leaves the grid as it is, and so does a Run that finds no tag.
  e.Disconnect();
  for (auto& it : brokers.Brokers[0]->Groups[0]->Items) it->fKSTAG.clear();
  e.Connect("");
  fake::Settle(e);
  EXPECT_FALSE(e.Running());
  EXPECT_EQ(form->NiceGrid1->model()->rowCount(), 3);
  EXPECT_EQ(form->NiceGrid1->model()->index(temp, 2).data().toString(), "21.5");
}

TEST_F(Monitor, QueueLineShowsWhatWaitsForEachBroker) {
  auto br = std::make_unique<TBroker>();
  br->fCaption = "Broker1";
  br->fMQTTEndPoint = "127.0.0.1";
  br->fMQTTport = testsupport::FreeTcpPort();  // nobody listens: messages wait
  auto gr = std::make_unique<TMQTTGroup>();
  auto it = std::make_unique<TMQTTItem>();
  it->fKSTAG = "Temp";
  gr->Items.push_back(std::move(it));
  br->Groups.push_back(std::move(gr));
  brokers.Brokers.push_back(std::move(br));
  fake::Server().tags["Temp"] = {0x1a2b, 0};
  EXPECT_EQ(form->QueueStatus->text(), "Queue: empty");
  EXPECT_FALSE(form->QueueStatus->accessibleName().isEmpty());
  TRunEngine& e = form->Engine();
  e.SetScanInterval(std::chrono::milliseconds(0));
  e.Connect("");
  ASSERT_TRUE(e.Running());
  for (int i = 0; i < 3; ++i) e.Session(0)->DoPublish("t/q", "12345");
  form->UpdateQueueStatus();
  EXPECT_TRUE(form->QueueStatus->text().startsWith("Queue: Broker1: 3 waiting (1 KiB, oldest "))
      << form->QueueStatus->text().toStdString();
  e.Disconnect();
  form->UpdateQueueStatus();
  EXPECT_EQ(form->QueueStatus->text(), "Queue: empty");
}

}  // namespace

// The status line under the pages: per broker connected, sent, queued and dropped, refreshed by
// a timer while the run goes; a real mosquitto that is killed halfway.
TEST_F(Monitor, BrokerStatusLineFollowsTheRun) {
  testsupport::MosquittoBroker mqtt;
  ASSERT_TRUE(mqtt.Start()) << mqtt.Log();
  auto br = std::make_unique<TBroker>();
  br->fCaption = "Plant";
  br->fMQTTEndPoint = "127.0.0.1";
  br->fMQTTport = mqtt.Port();
  auto gr = std::make_unique<TMQTTGroup>();
  gr->fTopic = "plant/t";
  gr->fMQTTType = tyPublish;
  gr->fTriger = trSec;
  gr->fInterval = 1;
  auto it = std::make_unique<TMQTTItem>();
  it->fMQTTTag = "Temp";
  it->fKSTAG = "Temp";
  gr->Items.push_back(std::move(it));
  br->Groups.push_back(std::move(gr));
  brokers.Brokers.push_back(std::move(br));
  fake::Server().tags["Temp"] = {1, 0};
  TRunEngine& e = form->Engine();
  e.SetScanInterval(std::chrono::milliseconds(0));
  EXPECT_FALSE(form->lblBrokerStatus->isVisible()) << "nothing to show without a run";
  clock.At(12, 0, 0);
  e.Connect("");
  ASSERT_TRUE(e.Running());
  auto status = [&] { return form->lblBrokerStatus->text().toStdString(); };
  ASSERT_TRUE(testsupport::WaitUntil([&] { return status() == "Plant: connected, sent 0, queued 0, dropped 0"; }))
      << status();
  EXPECT_TRUE(form->lblBrokerStatus->isVisible());
  EXPECT_EQ(form->lblBrokerStatus->accessibleName().toStdString(), "Broker status");
  for (int s = 1; s <= 3; ++s) {
    clock.At(12, 0, s);
    e.DoProc(false);
  }
  EXPECT_TRUE(testsupport::WaitUntil([&] { return status() == "Plant: connected, sent 3, queued 0, dropped 0"; }))
      << status();
  mqtt.Kill();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return status().find("disconnected") != std::string::npos; })) << status();
  for (int s = 4; s <= 5; ++s) {
    clock.At(12, 0, s);
    e.DoProc(false);
  }
  EXPECT_TRUE(testsupport::WaitUntil([&] { return status() == "Plant: disconnected, sent 3, queued 2, dropped 0"; }))
      << status();
  e.Disconnect();
  EXPECT_FALSE(form->lblBrokerStatus->isVisible());
}
