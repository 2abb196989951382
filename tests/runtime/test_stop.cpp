// Stop without waiting: the run ends at once for the scan and the tag server, while the broker
// sessions hand their last messages to a real mosquitto in the background.
#include <csignal>
#include <sys/types.h>

#include "EngineFixture.h"
#include "tests/support/TestSupport.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

class StopTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_TRUE(fMqtt.Start()) << fMqtt.Log();
    fSub = std::make_unique<MosquittoSub>(fMqtt.Port(), "plant/#", false);
    ASSERT_TRUE(fSub->WaitReady());
    auto& br = AddBroker();
    br.fMQTTport = fMqtt.Port();
    AddItem(AddGroup(br, tyPublish, trChangeAll, 0, "plant/a"), "v", "V");
  }
  void TearDown() override {
    if (fFrozen) kill(fMqtt.Pid(), SIGCONT);
    EngineTest::TearDown();
  }

  // Connected (RunStateChanged recorded from here on), with more handed to the connection than a broker that stopped reading can take
  // (the socket buffers hold a few megabytes); the broker is frozen until Thaw().
  void StartWithBacklog() {
    Start("", false);
    QObject::connect(engine.get(), &TRunEngine::RunStateChanged, [this](bool running) { fStates.push_back(running); });
    ASSERT_TRUE(WaitUntil([&] { return Logged("MQTTConnect"); }, 10s));
    ASSERT_EQ(kill(fMqtt.Pid(), SIGSTOP), 0);
    fFrozen = true;
    TCommBroker* session = engine->Session(0);
    for (int i = 0; i < kMessages; ++i) session->DoPublish("plant/big", Body(i));
    ASSERT_TRUE(WaitUntil([&] { return session->QueueSize() == 0; }, 10s)) << "not everything was handed over";
  }
  void Thaw() {
    kill(fMqtt.Pid(), SIGCONT);
    fFrozen = false;
  }
  static std::string Body(int i) { return std::to_string(i) + std::string(256 * 1024, 'x'); }
  bool Logged(const std::string& status) {
    for (const auto& r : rows)
      if (r.s1 == status) return true;
    return false;
  }
  // Every message handed over before the stop reached the broker, in order.
  void ExpectAllDelivered() {
    ASSERT_TRUE(fSub->WaitLines(kMessages, 30s)) << fSub->Lines().size();
    const auto lines = fSub->Lines();
    for (int i = 0; i < kMessages; ++i) EXPECT_EQ(lines[static_cast<size_t>(i)].substr(0, 8), Body(i).substr(0, 8));
  }

  static constexpr int kMessages = 100;
  MosquittoBroker fMqtt;
  std::unique_ptr<MosquittoSub> fSub;
  std::vector<bool> fStates;
  bool fFrozen = false;
};

TEST_F(StopTest, BeginDisconnectReturnsWhileTheSessionsStillClose) {
  StartWithBacklog();
  TCommBroker* session = engine->Session(0);
  const int disconnectsBefore = fake::Server().disconnects;
  engine->BeginDisconnect();
  // Returned with the close still waiting for the frozen broker.
  EXPECT_TRUE(session->Closing());
  EXPECT_TRUE(engine->Stopping());
  EXPECT_TRUE(engine->Running());
  EXPECT_EQ(fStates, std::vector<bool>{});
  // The scan and the tag server are done with already.
  EXPECT_EQ(fake::Server().disconnects, disconnectsBefore + 1);
  EXPECT_EQ(engine->fSyncID, -1);
  EXPECT_EQ(engine->Session(0), nullptr);
  EXPECT_EQ(brokers.Brokers[0]->Groups[0]->Items[0]->fpKS, nullptr);

  // Run again while stopping: nothing happens.
  const int connectsBefore = fake::Server().connects;
  engine->Connect("");
  fake::Settle(*engine);
  EXPECT_EQ(engine->StartState(), TRunEngine::ssAlreadyRunning);
  EXPECT_EQ(fake::Server().connects, connectsBefore);
  engine->BeginDisconnect();  // a second Stop changes nothing either
  EXPECT_TRUE(engine->Stopping());

  Thaw();
  ASSERT_TRUE(WaitUntil([&] { return !engine->Running(); }, 30s));
  EXPECT_FALSE(engine->Stopping());
  EXPECT_EQ(fStates, std::vector<bool>{false});
  ExpectAllDelivered();

  // The next run starts as usual.
  engine->Connect("");
  fake::Settle(*engine);
  EXPECT_TRUE(engine->Running());
  EXPECT_EQ(fStates.back(), true);
}

TEST_F(StopTest, DisconnectFinishesAStopThatWasBegun) {
  StartWithBacklog();
  engine->BeginDisconnect();
  ASSERT_TRUE(engine->Stopping());
  Thaw();
  engine->Disconnect();
  EXPECT_FALSE(engine->Running());
  EXPECT_FALSE(engine->Stopping());
  EXPECT_EQ(fStates, std::vector<bool>{false});
  ExpectAllDelivered();
  // No late report of the stop that Disconnect finished.
  QCoreApplication::processEvents();
  EXPECT_EQ(fStates.size(), 1u);
}

TEST_F(StopTest, OfflineRunStopsAtOnce) {
  Start("", true);
  QObject::connect(engine.get(), &TRunEngine::RunStateChanged, [this](bool running) { fStates.push_back(running); });
  engine->BeginDisconnect();
  EXPECT_FALSE(engine->Running());
  EXPECT_FALSE(engine->Stopping());
  EXPECT_EQ(fStates, std::vector<bool>{false});
}

// Disconnect (the program's end) closes the broker sessions side by side: with every broker
// frozen, the stop takes about one close time, not one per broker.
TEST_F(StopTest, DisconnectClosesTheSessionsSideBySide) {
  constexpr int kBrokers = 3;
  constexpr int kCloseMs = 1500;
  for (int b = 2; b <= kBrokers; ++b) {
    auto& br = AddBroker("B" + std::to_string(b));
    br.fMQTTport = fMqtt.Port();
    AddItem(AddGroup(br, tyPublish, trChangeAll, 0, "plant/b" + std::to_string(b)), "v", "V");
  }
  Start("", false);
  auto connected = [&] {
    int n = 0;
    for (const auto& r : rows) n += r.s1 == "MQTTConnect";
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return connected() == kBrokers; }, 10s)) << connected();
  ASSERT_EQ(kill(fMqtt.Pid(), SIGSTOP), 0);
  fFrozen = true;
  for (size_t b = 0; b < kBrokers; ++b) {
    TCommBroker* session = engine->Session(b);
    ASSERT_NE(session, nullptr);
    session->Settings().fCloseTimeoutMs = kCloseMs;
    for (int i = 0; i < kMessages; ++i) session->DoPublish("plant/big", Body(i));
    ASSERT_TRUE(WaitUntil([&] { return session->QueueSize() == 0; }, 10s)) << "not everything was handed over";
  }
  const auto t0 = std::chrono::steady_clock::now();
  engine->Disconnect();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_FALSE(engine->Running());
  // One after the other they would take kBrokers close times at least.
  EXPECT_GE(took.count(), kCloseMs - 100) << "the sessions did wait for the frozen broker";
  EXPECT_LT(took.count(), 2 * kCloseMs) << "the sessions closed one after the other";
}

}  // namespace
