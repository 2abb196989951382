// The scan's triggers and their consequences, driven by a fake clock.
#include <array>

#include "EngineFixture.h"
#include "tests/support/TestSupport.h"

namespace {
using Strings = std::vector<std::string>;

std::string Stamp(const std::string& hms) { return "{\"TIMESTAMP\":\"2024-05-01T" + hms + "Z\","; }
}  // namespace

// Slots lie at whole multiples of the interval and are not counted from the start: a run begun at
// 12:00:03 with a 10 s interval fires at 12:00:10, seven seconds later. A scan at 12:00:23 belongs
// to slot 12:00:20.
TEST_F(EngineTest, SecondsSlotsFireAtTheirBoundaryWithTheSlotStartAsTime) {
  auto& gr = AddGroup(AddBroker(), tyPublish, trSec, 10);
  AddItem(gr, "Temp", "T1");
  clock.At(12, 0, 3);
  Start();
  SetNum("T1", 12.5);
  EXPECT_EQ(Sent(), Strings{}) << "the first scan only arms";
  for (int s = 4; s <= 9; ++s) ScanAt(12, 0, s);
  EXPECT_EQ(Sent(), Strings{});
  ScanAt(12, 0, 10);
  ScanAt(12, 0, 10);
  EXPECT_EQ(Sent(), Strings{Stamp("12:00:10") + "\"Temp\":12.5}"}) << "once per slot";
  ScanAt(12, 0, 19);
  EXPECT_EQ(Sent(), Strings{});
  ScanAt(12, 0, 23);  // a late scan still carries the slot start
  EXPECT_EQ(Sent(), Strings{Stamp("12:00:20") + "\"Temp\":12.5}"});
}

// Runs the slot rule for minutes and hours with a fresh engine and group per row. Hour slots count
// from midnight: with interval 5 they begin at 0, 5, 10, 15 and 20, so 23:00 still lies in the
// slot of 20:00 and the next one is 00:00. With 24 there is only slot 0, so even midnight brings
// no message.
TEST_F(EngineTest, PeriodicTriggersTable) {
  struct Case {
    const char* name;
    TMQTTTrigerType trig;
    int interval;
    bool uploadFirst;
    int startH, startMi, startS;
    std::vector<std::array<int, 3>> scans;
    Strings expected;  // message times
  };
  const std::vector<Case> cases = {
      {"trMin interval 0 is 1", trMin, 0, false, 12, 0, 3, {{12, 0, 59}, {12, 1, 0}, {12, 1, 30}, {12, 2, 1}},
       {"12:01:00", "12:02:00"}},
      {"trHour 24 never fires", trHour, 24, false, 0, 0, 1,
       {{6, 0, 0}, {12, 0, 0}, {23, 59, 59}, {0, 0, 0}, {0, 0, 1}}, {}},
      {"trHour 5 from midnight", trHour, 5, false, 0, 30, 0,
       {{4, 59, 59}, {5, 0, 0}, {9, 0, 0}, {10, 0, 1}, {15, 0, 0}, {20, 0, 0}, {23, 0, 0}, {0, 0, 0}, {0, 0, 5}},
       {"05:00:00", "10:00:00", "15:00:00", "20:00:00", "00:00:00"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous row's engine goes first and the configuration it ran on second, so that no
    // engine outlives its groups.
    engine.reset();
    brokers.Clear();
    auto& gr = AddGroup(AddBroker(), tyPublish, c.trig, c.interval);
    gr.fbUploadFirst = c.uploadFirst;
    AddItem(gr, "v", "T1");
    clock.At(c.startH, c.startMi, c.startS);
    Start();
    // Sent() hands over what was sent since its last call, so this discards the output of the
    // start.
    Sent();
    Strings times;
    for (const auto& s : c.scans) {
      ScanAt(s[0], s[1], s[2]);
      // The time of day is cut out of the body: the opening up to the date's T takes 25
      // characters, and HH:MM:SS takes 8.
      for (const auto& body : Sent()) times.push_back(body.substr(25, 8));
    }
    EXPECT_EQ(times, c.expected);
  }
}

// The first scan, made during Start(), sends these groups whatever their trigger says, with nil
// for items without a value. The second group goes out although its enable item is not true; the
// subscribe group stays silent in spite of its flag. 1714547289 is 2024-05-01 07:08:09 UTC in Unix
// seconds.
TEST_F(EngineTest, UploadFirstFiresEveryPublishingGroupOnceWithoutEnableCheck) {
  auto& br = AddBroker();
  auto& day = AddGroup(br, tyPublish, trHour, 24);
  day.fbUploadFirst = true;
  AddItem(day, "a", "A");
  auto& ch = AddGroup(br, tyPublishIIJ, trChangeC);
  ch.fbUploadFirst = true;
  ch.fEnableTag = true;
  AddItem(ch, "b", "B");
  AddItem(ch, "en", "EN");  // enable item without a value: IsTrue false
  auto& sub = AddGroup(br, tySubscrib, trSec, 1);
  sub.fbUploadFirst = true;
  AddItem(sub, "s", "S");
  clock.At(7, 8, 9);
  Start();
  EXPECT_EQ(Sent(), (Strings{Stamp("07:08:09") + "\"a\":nil}",
                             "[{\"name\":\"b\",\"value\":nil,\"timestamp\":1714547289},"
                             "{\"name\":\"en\",\"value\":nil,\"timestamp\":1714547289}]"}));
  ScanAt(7, 8, 10);
  ScanAt(23, 59, 59);
  EXPECT_EQ(Sent(), Strings{}) << "a day-long period has only slot 0";
}

// A published value becomes the one that later scans compare with. A's jump to 1e201 neither fires
// the group nor adds A to the message that the change of C causes.
TEST_F(EngineTest, ChangeCPublishesOnlyTheChangedItems) {
  auto& gr = AddGroup(AddBroker(), tyPublish, trChangeC);
  AddItem(gr, "a", "A");
  AddItem(gr, "b", "B");
  AddItem(gr, "c", "C");
  Start();
  ScanAt(12, 0, 1);
  EXPECT_EQ(Sent(), Strings{});
  SetNum("B", 2);
  ScanAt(12, 0, 2);
  EXPECT_EQ(Sent(), Strings{Stamp("12:00:02") + "\"b\":2}"});
  ScanAt(12, 0, 3);
  EXPECT_EQ(Sent(), Strings{}) << "the reference now holds the published value";
  SetText("C", "x");
  SetNum("A", 1e201);  // above the sentinel: never a change
  ScanAt(12, 0, 4);
  EXPECT_EQ(Sent(), Strings{Stamp("12:00:04") + "\"c\":\"x\"}"});
}

// The trigger compares with the value that fired last, not with the one seen last. In 0, 1, 1, 0,
// 1, 2 the first 1 fires; the 0 after it leaves the reference at 1, so the next 1 is no change,
// while 2 differs and fires.
TEST_F(EngineTest, FirstOneFiresOnNewNonZeroValuesOnly) {
  auto& gr = AddGroup(AddBroker(), tyPublish, trFirst1);
  AddItem(gr, "sig", "SIG");
  Start();
  const std::vector<double> values = {0, 1, 1, 0, 1, 2};
  std::vector<bool> fired;
  int s = 1;
  for (double v : values) {
    SetNum("SIG", v);
    ScanAt(12, 0, s++);
    fired.push_back(!Sent().empty());
  }
  EXPECT_EQ(fired, (std::vector<bool>{false, true, false, false, false, true}));
}

// The first item alone is watched, but the message carries the whole group: OTHER's 4 waits unsent
// until SIG changes.
TEST_F(EngineTest, FirstCFiresOnAnyChangeOfTheFirstItem) {
  auto& gr = AddGroup(AddBroker(), tyPublish, trFirstC);
  AddItem(gr, "sig", "SIG");
  AddItem(gr, "other", "OTHER");
  Start();
  SetNum("OTHER", 4);
  ScanAt(12, 0, 1);
  EXPECT_EQ(Sent(), Strings{});
  SetNum("SIG", 0.5);
  ScanAt(12, 0, 2);
  EXPECT_EQ(Sent(), Strings{Stamp("12:00:02") + "\"sig\":0.5,\"other\":4}"});
}

// A non-zero first item gives one message, then the tag is written back to 0. The reset does not
// depend on the enable item: the gated group sends nothing, yet its first item is in the batch, so
// GO appears twice and two 8-byte zeros make 16 bytes.
TEST_F(EngineTest, FirstZeroPublishesOnceAndWritesTheTagOff) {
  auto& br = AddBroker();
  auto& gr = AddGroup(br, tyPublish, trFirst0);
  AddItem(gr, "go", "GO");
  AddItem(gr, "v", "V");
  auto& gated = AddGroup(br, tyPublish, trFirst0);
  gated.fEnableTag = true;
  AddItem(gated, "go2", "GO");  // same tag: written off twice in one scan
  AddItem(gated, "en", "EN");
  Start();
  const std::int32_t goId = fake::Server().tags["GO"].id;
  SetNum("GO", 1);
  SetNum("V", 3);
  ScanAt(12, 0, 1);
  EXPECT_EQ(Sent(), Strings{Stamp("12:00:01") + "\"go\":1,\"v\":3}"}) << "the gated group stays silent";
  ASSERT_EQ(fake::Server().writes.size(), 1u) << "one write after the walk";
  const fake::TWrite& w = fake::Server().writes[0];
  EXPECT_EQ(w.n, 2);
  EXPECT_EQ(w.bytes, 16);
  EXPECT_EQ(w.ids, (std::vector<std::int32_t>{goId, goId}));
  EXPECT_EQ(w.values, std::string(16, '\0'));
  // The engine's own copy is zeroed without waiting for the server to report the write; with the 1
  // still there the next scan would publish again.
  EXPECT_EQ(engine->Datas()[static_cast<size_t>(Pos("GO"))].fDbl, 0) << "off at once";
  ScanAt(12, 0, 2);
  EXPECT_EQ(Sent(), Strings{});
  EXPECT_EQ(fake::Server().writes.size(), 1u);
}

// While the enable item is 0 the group keeps its old reference values, so the change of V is still
// a difference when EN turns 1.
TEST_F(EngineTest, EnableItemHoldsChangesUntilItTurnsTrue) {
  auto& gr = AddGroup(AddBroker(), tyPublish, trChangeAll);
  gr.fEnableTag = true;
  AddItem(gr, "v", "V");
  AddItem(gr, "en", "EN");
  Start();
  SetNum("EN", 0);
  SetNum("V", 5);
  ScanAt(12, 0, 1);
  EXPECT_EQ(Sent(), Strings{});
  SetNum("EN", 1);
  ScanAt(12, 0, 2);
  EXPECT_EQ(Sent(), Strings{Stamp("12:00:02") + "\"v\":5,\"en\":1}"}) << "the held change is published";
  ScanAt(12, 0, 3);
  EXPECT_EQ(Sent(), Strings{});
}

TEST_F(EngineTest, EnableFlagIsIgnoredWithFewerThanTwoItems) {
  auto& gr = AddGroup(AddBroker(), tyPublish, trChangeAll);
  gr.fEnableTag = true;
  AddItem(gr, "v", "V");
  Start();
  SetNum("V", 5);
  ScanAt(12, 0, 1);
  EXPECT_EQ(Sent().size(), 1u);
}

// Unlike a plain change group, this one does not take the sent value as its new reference. It
// compares with the 0 from the start of the run, so the unchanged 1 fires on three scans in a row.
TEST_F(EngineTest, PythonGroupKeepsFiringWhileTheValueDiffersFromTheRunStart) {
  auto& gr = AddGroup(AddBroker(), tyPublishPy1, trChangeAll);
  AddItem(gr, "v", "V");
  Start();  // no document path: no script
  SetNum("V", 1);
  ScanAt(12, 0, 1);
  ScanAt(12, 0, 2);
  ScanAt(12, 0, 3);
  EXPECT_EQ(Sent(), (Strings{"python not ready", "python not ready", "python not ready"}));
  SetNum("V", 0);  // back at the value the run started with
  ScanAt(12, 0, 4);
  EXPECT_EQ(Sent(), Strings{});
}

// On a publishing group this trigger would send and write GO back to 0, so handling the group by
// mistake would show. The 42 is a marker that must survive the scan.
TEST_F(EngineTest, SubscribeGroupsAreNeverTouched) {
  auto& gr = AddGroup(AddBroker(), tySubscrib, trFirst0);
  gr.fTick0 = 42;
  AddItem(gr, "go", "GO");
  Start();
  SetNum("GO", 1);
  ScanAt(12, 0, 1);
  EXPECT_EQ(Sent(), Strings{});
  EXPECT_TRUE(fake::Server().writes.empty());
  EXPECT_EQ(gr.fTick0, 42);
}

// The run counts as running, but not even the first scan takes place, or the upload-first flag
// would have caused a message.
TEST_F(EngineTest, NoScanWhenTheChangeSubscriptionFailed) {
  auto& gr = AddGroup(AddBroker(), tyPublish, trSec, 1);
  gr.fbUploadFirst = true;
  AddItem(gr, "v", "V");
  fake::Server().asyncResult = -1;
  Start();
  EXPECT_TRUE(engine->Running());
  EXPECT_EQ(engine->fSyncID, -1);
  EXPECT_EQ(Sent(), Strings{});
}

TEST_F(EngineTest, TimerScansEveryPeriodOnItsOwn) {
  auto& gr = AddGroup(AddBroker(), tyPublish, trChangeAll);
  AddItem(gr, "v", "V");
  Start();
  engine->Disconnect();
  engine->SetScanInterval(std::chrono::milliseconds(20));
  engine->Connect("");
  fake::Settle(*engine);
  SetNum("V", 3);
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    for (const auto& r : rows)
      if (r.s1 == "Fake Send") return true;
    return false;
  }));
}

// The handler notes how many rows exist when Scanned arrives. A signal sent before the publishing
// would have seen fewer rows than there are after DoProc().
TEST_F(EngineTest, EveryScanIsReportedAfterItRan) {
  auto& gr = AddGroup(AddBroker(), tyPublish, trChangeAll);
  AddItem(gr, "v", "V");
  Start();
  int scans = 0;
  size_t rowsAtReport = 0;
  QObject::connect(engine.get(), &TRunEngine::Scanned, [&] {
    ++scans;
    rowsAtReport = rows.size();
  });
  rows.clear();
  SetNum("V", 3);
  engine->DoProc(false);
  EXPECT_EQ(scans, 1);
  EXPECT_EQ(rowsAtReport, rows.size());  // reported once the scan's publish was done
  EXPECT_EQ(Sent().size(), 1u);
  engine->Disconnect();
  // The run's first scan and the timer's scans are reported too.
  engine->SetScanInterval(std::chrono::milliseconds(20));
  engine->Connect("");
  fake::Settle(*engine);
  // One report came from DoProc() and one from the new run's first scan; the six awaited below
  // need the timer.
  EXPECT_GE(scans, 2);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return scans >= 6; }));
}

// Scans after which no value changed skip the change groups that had nothing to send; a change
// reported later still reaches them, and a group whose values did not change stays silent.
TEST_F(EngineTest, ChangeGroupsSkippedWhileNothingChangesStillSeeTheNextChange) {
  // Two triggers share the engine, so one can fire while the other is quiet: A changes after five
  // scans, B after nine without a change of its own.
  auto& br = AddBroker();
  auto& a = AddGroup(br, tyPublish, trChangeC);
  AddItem(a, "a", "A");
  auto& b = AddGroup(br, tyPublish, trFirst1);
  AddItem(b, "b", "B");
  Start();
  for (int s = 1; s <= 5; ++s) ScanAt(12, 0, s);
  EXPECT_EQ(Sent(), Strings{});
  SetNum("A", 7);
  ScanAt(12, 0, 6);
  EXPECT_EQ(Sent(), Strings{Stamp("12:00:06") + "\"a\":7}"});
  for (int s = 7; s <= 9; ++s) ScanAt(12, 0, s);
  EXPECT_EQ(Sent(), Strings{});
  SetNum("B", 1);
  ScanAt(12, 0, 10);
  EXPECT_EQ(Sent(), Strings{Stamp("12:00:10") + "\"b\":1}"});
}
