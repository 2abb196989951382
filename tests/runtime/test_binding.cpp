// Run start and end, tag binding, the tag server's callbacks and the tag check.
#include <thread>

#include "EngineFixture.h"
#include "tests/support/TestSupport.h"

namespace {
struct TGridCell {
  std::string name, id, value;
};
}  // namespace

class BindingTest : public EngineTest {
 protected:
  // The fixture's Start with the value grid recorded in place of the log rows. The callbacks must
  // be set before Connect, since the bind already reports rows.
  void StartWithGrid(const std::string& path = "") {
    engine = std::make_unique<TRunEngine>(brokers);
    engine->fbOffline = true;
    engine->SetClock(&clock);
    engine->SetScanInterval(std::chrono::milliseconds(0));
    // The row count comes first and empties the grid; the row callback then fills cells by index
    // and checks that the row lies within that count.
    engine->SetGridNotify([this](int n) { grid.assign(static_cast<size_t>(n), {}); },
                          [this](int row, const std::string& name, const std::string& id, const std::string& value) {
                            ASSERT_LT(static_cast<size_t>(row), grid.size());
                            grid[static_cast<size_t>(row)] = {name, id, value};
                          });
    engine->Connect(path);
    fake::Settle(*engine);
  }
  std::vector<TGridCell> grid;
};

// AddItem hands out 0x100 for zeta, 0x101 for Alpha, 0x102 for ALPHA and 0x103 for beta. The
// sorted list is Alpha, beta, zeta: ALPHA joins the entry of Alpha, whose spelling and id are kept
// because it comes first in the configuration.
TEST_F(BindingTest, TagListIsSortedWithoutRegardToCaseAndShared) {
  auto& br = AddBroker();
  auto& g1 = AddGroup(br, tyPublish, trChangeAll);
  AddItem(g1, "a", "zeta");
  AddItem(g1, "b", "Alpha");
  AddItem(g1, "c", "");
  auto& g2 = AddGroup(AddBroker("B2"), tySubscrib, trSec);
  AddItem(g2, "d", "ALPHA");
  AddItem(g2, "e", "beta");
  fake::Server().tags.erase("beta");  // unknown to the server
  StartWithGrid();
  ASSERT_TRUE(engine->Running());
  EXPECT_EQ(engine->StartState(), TRunEngine::ssStarted);
  ASSERT_EQ(engine->Tags().size(), 3u);
  EXPECT_EQ(engine->Tags()[0], "Alpha");
  EXPECT_EQ(engine->Tags()[1], "beta");
  EXPECT_EQ(engine->Tags()[2], "zeta");
  EXPECT_EQ(g1.Items[1]->fpKS, g2.Items[0]->fpKS) << "one live value for names that differ in case";
  EXPECT_EQ(g1.Items[2]->fpKS, nullptr);
  // Items point straight into the engine's value list, at the index of their tag in the sorted
  // list; zeta is the third.
  EXPECT_EQ(g1.Items[0]->fpKS, &engine->Datas()[2]);
  ASSERT_EQ(grid.size(), 3u);
  EXPECT_EQ(grid[0].name, "Alpha");
  EXPECT_EQ(grid[0].id, "00000101");
  // An id the server does not know is -1, shown as 32-bit hexadecimal.
  EXPECT_EQ(grid[1].id, "FFFFFFFF");
  EXPECT_EQ(grid[2].id, "00000100");
  EXPECT_EQ(engine->Datas()[1].fid, -1);

  // A reference to the one fake server, so it shows the state at the time of each check.
  const fake::TServer& s = fake::Server();
  EXPECT_EQ(s.connects, 1);
  EXPECT_EQ(s.asZero, 0);
  EXPECT_EQ(s.asHost, "");
  EXPECT_EQ(s.asSix, 6);
  EXPECT_EQ(s.user, engine.get());
  EXPECT_EQ(s.changeProc, &TRunEngine::TagChangeCallback);
  EXPECT_EQ(s.asOne, 1);
  // Ids go out in tag list order with -1 left in place for beta. Changes and read results refer to
  // tags by position, so leaving the unknown one out would shift zeta's values onto beta.
  EXPECT_EQ(s.asIds, (std::vector<std::int32_t>{0x101, -1, 0x100}));
  EXPECT_EQ(s.rdCount, 3);
  EXPECT_EQ(s.rdZero2, 0);
  EXPECT_EQ(s.rdIds, s.asIds);
  // The value the fake's KSAsyncSelect returned, kept for the length of the run; -1 stands for no
  // run.
  EXPECT_EQ(engine->fSyncID, 7);
  EXPECT_NE(brokers.Brokers[0]->fcBroker, nullptr);
  EXPECT_NE(brokers.Brokers[1]->fcBroker, nullptr);

  engine->Disconnect();
  EXPECT_FALSE(engine->Running());
  EXPECT_EQ(engine->fSyncID, -1);
  EXPECT_EQ(fake::Server().disconnects, 1);
  // The value list goes away with the run, so a pointer kept in an item would dangle.
  EXPECT_EQ(g1.Items[0]->fpKS, nullptr);
  EXPECT_EQ(brokers.Brokers[0]->fcBroker, nullptr);
  EXPECT_TRUE(engine->Tags().empty());
  engine->Disconnect();
  EXPECT_EQ(fake::Server().disconnects, 1) << "Disconnect while stopped changes nothing";
}

TEST_F(BindingTest, ConnectWhileRunningChangesNothing) {
  AddItem(AddGroup(AddBroker(), tyPublish, trChangeAll), "a", "A");
  StartWithGrid();
  // Kept to compare the pointer afterwards: a reopened session would be a different object.
  TCommBroker* session = brokers.Brokers[0]->fcBroker;
  engine->Connect("");
  fake::Settle(*engine);
  EXPECT_EQ(engine->StartState(), TRunEngine::ssAlreadyRunning);
  EXPECT_EQ(fake::Server().connects, 1);
  EXPECT_EQ(brokers.Brokers[0]->fcBroker, session);
}

TEST_F(BindingTest, RunStateChangesAreReportedOncePerStartAndEnd) {
  AddItem(AddGroup(AddBroker(), tyPublish, trChangeAll), "a", "A");
  engine = std::make_unique<TRunEngine>(brokers);
  engine->fbOffline = true;
  engine->SetScanInterval(std::chrono::milliseconds(0));
  std::vector<std::pair<bool, bool>> seen;  // (signal's value, Running() when it came)
  // The slot needs the plain pointer: unique_ptr::reset clears the member before it deletes the
  // engine, so going through the member would dereference null when the destructor reports the end
  // of the run.
  TRunEngine* e = engine.get();
  QObject::connect(e, &TRunEngine::RunStateChanged, [&seen, e](bool running) { seen.emplace_back(running, e->Running()); });
  EXPECT_FALSE(engine->Running());
  EXPECT_FALSE(engine->Stopping());
  engine->Disconnect();
  engine->Connect("");
  fake::Settle(*engine);
  engine->Connect("");
  fake::Settle(*engine);
  EXPECT_TRUE(engine->Running());
  engine->Disconnect();
  engine->Disconnect();
  EXPECT_FALSE(engine->Running());
  EXPECT_FALSE(engine->Stopping());
  // Two Connects and three Disconnects give one signal per real change. Running() already has the
  // new value when the signal arrives, so a slot may rely on it.
  EXPECT_EQ(seen, (std::vector<std::pair<bool, bool>>{{true, true}, {false, false}}));

  // A run that does not start reports nothing.
  brokers.Brokers[0]->Groups[0]->Items[0]->fKSTAG = "";
  // The only item has lost its tag, so this start gives up before the run state changes.
  engine->Connect("");
  fake::Settle(*engine);
  EXPECT_EQ(seen.size(), 2u);

  // Destroying a running engine ends its run and says so.
  brokers.Brokers[0]->Groups[0]->Items[0]->fKSTAG = "A";
  engine->Connect("");
  fake::Settle(*engine);
  engine.reset();
  // The two signals of the first run plus the start and the end of this one.
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_FALSE(seen.back().first);
}

TEST_F(BindingTest, NoRunWithoutTagsOrWithoutTheLibrary) {
  AddItem(AddGroup(AddBroker(), tyPublish, trChangeAll), "a", "");
  StartWithGrid();
  EXPECT_FALSE(engine->Running());
  EXPECT_EQ(engine->StartState(), TRunEngine::ssNoTag);
  // The empty tag list is noticed before the server is contacted, so there is no connection to
  // close either.
  EXPECT_EQ(fake::Server().connects, 0) << "nothing to ask the tag server";
  EXPECT_EQ(fake::Server().disconnects, 0);
  EXPECT_EQ(brokers.Brokers[0]->fcBroker, nullptr);

  brokers.Brokers[0]->Groups[0]->Items[0]->fKSTAG = "A";
  // One missing function is enough for the library to count as absent, even though ConnectNet
  // could still be called.
  KestaApi().KSAsyncSelect = nullptr;
  engine->Connect("");
  fake::Settle(*engine);
  EXPECT_FALSE(engine->Running());
  EXPECT_EQ(engine->StartState(), TRunEngine::ssNoLibrary);
  EXPECT_EQ(fake::Server().connects, 0) << "nothing is called without the library";
}

// 255 bytes is the longest name accepted and 256 is refused. The x name sorts before the y name,
// so the refused tag is row 0.
TEST_F(BindingTest, OverlongTagNameIsRefusedNotCut) {
  const std::string longName(256, 'x');
  auto& gr = AddGroup(AddBroker(), tyPublish, trChangeAll);
  AddItem(gr, "a", longName);
  AddItem(gr, "b", std::string(255, 'y'));
  // If the name were shortened to 255 characters it would match this entry and the item would
  // quietly show the value of another tag, 0x55.
  fake::Server().tags[longName.substr(0, 255)] = {0x55, 0};  // what a cut name would find
  StartWithGrid();
  ASSERT_EQ(grid.size(), 2u);
  EXPECT_EQ(grid[0].id, "FFFFFFFF");
  EXPECT_NE(grid[1].id, "FFFFFFFF");
  // The refused name still takes its place in the request, so the answer for the second name stays
  // at index 1.
  EXPECT_EQ(fake::Server().askedNames[0], "") << "the long name is never sent cut";

  std::vector<std::pair<std::string, std::int32_t>> list = {{longName, 0}, {std::string(255, 'y'), 0}, {"nope", 0}};
  // With the run ended, the lookup below goes through a connection of its own.
  engine->Disconnect();
  EXPECT_TRUE(engine->ResolveTagIds(list));
  EXPECT_EQ(list[0].second, -1);
  EXPECT_EQ(list[1].second, fake::Server().tags[std::string(255, 'y')].id);
  EXPECT_EQ(list[2].second, -1);
}

TEST_F(BindingTest, ResolveTagIdsConnectsOnlyForANonEmptyList) {
  // No engine needed.
  std::vector<std::pair<std::string, std::int32_t>> list;
  EXPECT_TRUE(ResolveTagIds(list));
  EXPECT_EQ(fake::Server().connects, 0);
  EXPECT_EQ(fake::Server().getIds, 0);
  fake::Server().tags["T1"] = {9, 0};
  list = {{"T1", 0}, {"t1", 0}};
  EXPECT_TRUE(ResolveTagIds(list));
  EXPECT_EQ(list[0].second, 9);
  // The fake matches names byte for byte, so "t1" is unknown. An unknown name gets -1 and does not
  // make the call fail.
  EXPECT_EQ(list[1].second, -1);
  EXPECT_EQ(fake::Server().connects, 1);
  EXPECT_EQ(fake::Server().disconnects, 1);
  fake::Server().connectResult = -3;  // no server
  EXPECT_FALSE(ResolveTagIds(list));
  // The 9 from the earlier success is overwritten, so a failed lookup cannot leave an old id that
  // looks valid.
  EXPECT_EQ(list[0].second, -1);
  // Went from 1 to 2: DisconnectNet is called after a failed ConnectNet too.
  EXPECT_EQ(fake::Server().disconnects, 2);
  fake::Server().connectResult = 0;
  KestaApi().KSGetTagIDS2 = nullptr;
  EXPECT_FALSE(ResolveTagIds(list));
  EXPECT_EQ(list[0].second, -1);
}

TEST_F(BindingTest, TheEngineResolvesThroughTheRunsConnectionWhileRunning) {
  AddItem(AddGroup(AddBroker(), tyPublish, trChangeAll), "a", "A");
  fake::Server().tags["T1"] = {9, 0};
  std::vector<std::pair<std::string, std::int32_t>> list = {{"T1", 0}};
  StartWithGrid();
  ASSERT_TRUE(engine->Running());
  EXPECT_TRUE(engine->ResolveTagIds(list));
  EXPECT_EQ(list[0].second, 9);
  EXPECT_EQ(fake::Server().connects, 1) << "a second connection during the run";
  EXPECT_EQ(fake::Server().disconnects, 0) << "the run's connection was closed";
  engine->Disconnect();
  // Reset so that the 9 checked next has to come from the second lookup.
  list[0].second = 0;
  EXPECT_TRUE(engine->ResolveTagIds(list));
  EXPECT_EQ(list[0].second, 9);
  // One connection for the run and one for the lookup after it, each closed again.
  EXPECT_EQ(fake::Server().connects, 2);
  EXPECT_EQ(fake::Server().disconnects, 2);
}

// Each broker type is checked against its own endpoint field: AddBroker fills fMQTTEndPoint for
// all three, which satisfies "ok" but neither the AWS nor the Azure one. Check stops at the first
// failure, so Cloud B is named only once Cloud A is set.
TEST_F(BindingTest, CheckNamesTheFirstBrokerWithoutEndpoint) {
  AddBroker("ok");
  auto& aws = AddBroker("Cloud A");
  aws.fBrokerType = brkAWS;
  auto& az = AddBroker("Cloud B");
  az.fBrokerType = brkAzure;
  TRunEngine e(brokers);
  std::string emsg;
  EXPECT_FALSE(e.Check(emsg));
  // Compared letter for letter, so the spelling of the message is part of what the test holds
  // fixed.
  EXPECT_EQ(emsg, "Cloud A endpint not set");
  aws.fAwsEndPoint = "x";
  EXPECT_FALSE(e.Check(emsg));
  EXPECT_EQ(emsg, "Cloud B endpint not set");
  az.fAzureEndPoint = "y";
  emsg.clear();
  EXPECT_TRUE(e.Check(emsg));
  EXPECT_EQ(emsg, "");
}

// Results belong to tags by their place in the array: r[0] is for A, r[4] for E. dtype selects the
// member of vv to read. D has the same dtype 0 as E, but its col_id of -1 means there is no value,
// so it stays tyNone.
TEST_F(BindingTest, ReadResultsByTypeCode) {
  auto& gr = AddGroup(AddBroker(), tyPublish, trChangeAll);
  for (const char* t : {"A", "B", "C", "D", "E"}) AddItem(gr, t, t);
  StartWithGrid();
  std::vector<tcom_data1> r(6);
  r[0].col_id = 1;
  r[0].dtype = KS_DT_BYTE;
  r[0].vv.b = 1;
  r[1].col_id = 1;
  r[1].dtype = KS_DT_SHORTTEXT;
  // Sixteen characters are copied without the literal's terminating 0, and all sixteen must
  // arrive.
  std::memcpy(r[1].vv.s, "0123456789abcdef", 16);
  const char* longText = "a text longer than sixteen bytes";
  r[2].col_id = 1;
  r[2].dtype = KS_DT_LONGTEXT;
  // A long text is passed as a pointer, not inside the record.
  r[2].vv.p = longText;
  r[3].col_id = -1;
  r[3].dtype = 0;
  r[4].col_id = 1;
  r[4].dtype = 0;
  r[4].vv.d = 1e300;
  // One more result than tags: ignored.
  fake::Server().readProc(fake::Server().user, 0, 0, 6, r.data());
  fake::Deliver();
  const TKSDatas& d = engine->Datas();
  EXPECT_EQ(d[0].fType, tyDouble);
  EXPECT_EQ(d[0].fDbl, 1);
  EXPECT_EQ(d[1].fType, tyString);
  EXPECT_EQ(d[1].fStr, "0123456789abcdef");
  EXPECT_EQ(d[2].fStr, longText);
  EXPECT_EQ(d[3].fType, tyNone);
  EXPECT_EQ(d[4].fDbl, 1e300);
  EXPECT_EQ(grid[0].value, "1");
  EXPECT_EQ(grid[1].value, "0123456789abcdef");
  // A change notification with 1e201 is shown as "Error" in the next test; a read result of 1e300
  // is shown as the number.
  EXPECT_EQ(grid[4].value, "1E300") << "no sentinel check on read";
}

TEST_F(BindingTest, ChangeEntriesAndTheirBounds) {
  auto& gr = AddGroup(AddBroker(), tyPublish, trChangeAll);
  AddItem(gr, "a", "A");
  AddItem(gr, "b", "B");
  StartWithGrid();
  // A number entry takes 4 + 8 = 12 bytes, a text entry 4 + 2 plus its length. The entries start
  // at 0, 12, 34 and 46: the first text has length 12 + 1 + 3 = 16 and so takes 22 bytes. If an
  // entry for an unknown position were not stepped over by its full size, "hello" at 46 would be
  // misread.
  fake::TChange()
      .Num(0, 1e201)
      .Text(5, "out of range", 3)  // stepped over, padding included
      .Num(9, 4)
      .Text(1, "hello", 4)  // text ends at its first 0 byte
      .Send();
  const TKSData1& a = engine->Datas()[0];
  EXPECT_EQ(a.fType, tyDouble);
  // The size check affects the grid's text, not the stored value.
  EXPECT_EQ(a.fDbl, 1e201) << "stored";
  EXPECT_EQ(grid[0].value, "Error") << "shown as an error";
  EXPECT_EQ(engine->Datas()[1].fStr, "hello");
  EXPECT_EQ(grid[1].value, "hello");
  fake::TChange().Num(1, NAN).Send();
  EXPECT_EQ(grid[1].value, "Error");
  // An error is not sticky: the next good value replaces it.
  fake::TChange().Num(1, 2.5).Send();
  EXPECT_EQ(grid[1].value, "2.5");
}

TEST_F(BindingTest, CallbacksFromTheLibraryThreadArePostedToTheEngine) {
  AddItem(AddGroup(AddBroker(), tyPublish, trChangeAll), "a", "A");
  StartWithGrid();
  std::string buf;
  const std::int32_t pos = 0;
  const double v = 42;
  // Laid out by hand as one number entry, position then value, because TChange::Send delivers at
  // once and would hide the moment between the callback and its delivery.
  buf.append(reinterpret_cast<const char*>(&pos), 4).append(reinterpret_cast<const char*>(&v), 8);
  std::thread lib([&] { fake::Server().changeProc(fake::Server().user, 7, 1, buf.data()); });
  // Joined first, so the callback has returned and the check below sees a change that is posted
  // but not yet delivered.
  lib.join();
  EXPECT_EQ(engine->Datas()[0].fType, tyNone) << "nothing touched on the library's thread";
  EXPECT_TRUE(testsupport::WaitUntil([&] { return engine->Datas()[0].fDbl == 42; }));

  // Posted before Stop, delivered after it: dropped.
  const double w = 7;
  std::string buf2;
  buf2.append(reinterpret_cast<const char*>(&pos), 4).append(reinterpret_cast<const char*>(&w), 8);
  fake::Server().changeProc(fake::Server().user, 7, 1, buf2.data());
  engine->Disconnect();
  // The new run has a tag at position 0 again, so a leftover change from the old run would have
  // somewhere to land and would show as 7.
  engine->Connect("");
  fake::Settle(*engine);
  fake::Deliver();
  EXPECT_EQ(engine->Datas()[0].fType, tyNone);
}

TEST_F(BindingTest, ChangeReferencesTakeTheValuesPresentAtStart) {
  auto& gr = AddGroup(AddBroker(), tyPublish, trChangeAll);
  AddItem(gr, "a", "A");
  gr.ResetChangeRefs();
  // Stands for a reference left over from earlier. A start must overwrite it with the tag's
  // current value, here still empty, so 0 and no text; otherwise the first scan would compare
  // against 99.
  gr.SetChangeRef(0, 99, "old");
  StartWithGrid();
  EXPECT_EQ(gr.ChangeRefNumber(0), 0);
  EXPECT_EQ(gr.ChangeRefText(0), "");
}

TEST_F(BindingTest, FailedSessionOpenLeavesNothingOpen) {
  auto& b1 = AddBroker("plain");
  b1.fMQTTEndPoint = "127.0.0.1";
  b1.fMQTTport = testsupport::FreeTcpPort();
  AddItem(AddGroup(b1, tyPublish, trChangeAll), "a", "A");
  auto& b2 = AddBroker("hub");
  b2.fBrokerType = brkAzure;
  b2.fAzureEndPoint = "example.invalid";
  b2.fAzureDeviceID = "dev";
  // Built by hand because StartWithGrid forces offline sessions, and this test needs the real
  // opening to fail.
  engine = std::make_unique<TRunEngine>(brokers);
  engine->fbOffline = false;
  engine->SetScanInterval(std::chrono::milliseconds(0));
  // The sessions are opened inside Connect on the calling thread, so the failure reaches the
  // caller as an exception and there is nothing to settle.
  EXPECT_THROW(engine->Connect(""), std::exception);
  EXPECT_FALSE(engine->Running());
  // The broker listed before the failing one is put back as well, and its items are unbound, so a
  // later Connect starts from a stopped state.
  EXPECT_EQ(b1.fcBroker, nullptr);
  EXPECT_EQ(b2.fcBroker, nullptr);
  EXPECT_EQ(b1.Groups[0]->Items[0]->fpKS, nullptr);
  EXPECT_EQ(fake::Server().connects, 0) << "the tag server is asked only once the sessions are open";
}
