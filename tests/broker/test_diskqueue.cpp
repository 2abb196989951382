// Broker sessions with their queue on disk, against a real mosquitto with mosquitto_sub as the
// judge: a backlog left by a stopped session is sent first and in order by the next one, QoS 1
// leaves the store only at the broker's acknowledgement, the replay keeps to its rate, and the
// memory mode says at a stop how much it leaves behind.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/TCommBroker.h"
#include "tests/broker/BrokerTestUtil.h"
#include "tests/support/TestSupport.h"

using namespace brokertest;
using namespace testsupport;
using namespace std::chrono_literals;

namespace {

std::string Persistence(const std::string& dir) {
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  return "persistence true\npersistence_location " + dir + "/\nautosave_interval 1\nqueue_qos0_messages true\n";
}

void DiskMode(TCommBroker& s, const std::string& path) {
  s.Settings().fStorePath = path;
  s.Settings().fStore.commitMs = 50;
  s.Settings().fStore.minFreeBytes = 0;
  s.Settings().fBackoffMinMs = 200;
  s.Settings().fBackoffMaxMs = 500;
}

size_t CountWith(const Recorder& rec, const std::string& status, const std::string& part) {
  size_t n = 0;
  for (const auto& r : rec.Of(status)) n += r.sbody.find(part) != std::string::npos;
  return n;
}

std::string Sql(const std::string& file, const std::string& sql) {
  RunResult r = testsupport::Run({"sqlite3", file, sql}, {}, 20s);
  std::string out = r.out + r.err;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(DiskQueue, AStoppedSessionsBacklogIsSentFirstInOrderByTheNext) {
  TempDir persist, state;
  const std::string store = state.File("doc.Plant.queue");
  int port = FreeTcpPort();
  MosquittoBroker mq(Persistence(persist.Path()), port);
  ASSERT_TRUE(mq.Start());
  MosquittoSub judge(port, "t/#", false, {"-c", "-i", "judge-disk", "-q", "1"});
  ASSERT_TRUE(judge.WaitReady());
  mq.Stop();

  auto b = MakeBroker(brkMQTT, "127.0.0.1", port);
  {
    TCommBroker s;
    DiskMode(s, store);
    Recorder rec;
    s.Open(false, b.get(), rec.Fn());
    for (int i = 0; i < 300; ++i) s.DoPublish("t/d", "b" + std::to_string(i));
    ASSERT_TRUE(WaitUntil([&] { return s.Backlog().messages == 300; }, 10s)) << rec.Dump();
    ASSERT_TRUE(WaitUntil([&] { return rec.Count("Queue") >= 1; }, 5s)) << rec.Dump();
    EXPECT_NE(rec.Of("Queue")[0].sbody.find("in the queue store"), std::string::npos) << rec.Dump();
    s.Close();
    ASSERT_GE(rec.Count("Queue"), 2u) << rec.Dump();
    EXPECT_NE(rec.Of("Queue").back().sbody.find("Stop: 300 messages"), std::string::npos) << rec.Dump();
    EXPECT_NE(rec.Of("Queue").back().sbody.find("stay in the queue store"), std::string::npos) << rec.Dump();
  }
  EXPECT_EQ(Sql(store, "SELECT count(*) FROM queue"), "300");

  // The next run: live messages queue behind the backlog, which goes first once the broker is back.
  TCommBroker s;
  DiskMode(s, store);
  s.Settings().fMemWindow = 64;  // most of the backlog is read from disk in parts
  Recorder rec;
  s.Open(false, b.get(), rec.Fn());
  for (int i = 0; i < 100; ++i) s.DoPublish("t/d", "l" + std::to_string(i));
  ASSERT_TRUE(mq.Start());
  ASSERT_TRUE(judge.WaitLines(400, 30s)) << rec.Dump();
  std::vector<std::string> want;
  for (int i = 0; i < 300; ++i) want.push_back("b" + std::to_string(i));
  for (int i = 0; i < 100; ++i) want.push_back("l" + std::to_string(i));
  EXPECT_EQ(judge.Lines(), want);
  ASSERT_TRUE(WaitUntil([&] { return s.Backlog().messages == 0; }, 10s));
  ASSERT_TRUE(WaitUntil([&] { return CountWith(rec, "Queue", "empty") == 1; }, 5s)) << rec.Dump();
  s.Close();
  EXPECT_EQ(Sql(store, "SELECT count(*) FROM queue"), "0");
  EXPECT_EQ(CountWith(rec, "IoT Error", "not sent before"), 0u) << rec.Dump();
}

TEST(DiskQueue, QosOneLeavesTheStoreOnlyWhenTheBrokerAcknowledges) {
  TempDir state;
  const std::string store = state.File("q.queue");
  MosquittoBroker mq;
  ASSERT_TRUE(mq.Start());
  MosquittoSub judge(mq.Port(), "q/#", false, {"-q", "1"});
  ASSERT_TRUE(judge.WaitReady());
  // A broker that stops reading: nothing is acknowledged, everything stays stored.
  auto b = MakeBroker(brkMQTT, "127.0.0.1", mq.Port());
  TCommBroker s;
  DiskMode(s, store);
  s.Settings().fQos = 1;
  Recorder rec;
  s.Open(false, b.get(), rec.Fn());
  ASSERT_TRUE(WaitUntil([&] { return s.fbConnected; }, 10s)) << rec.Dump();
  kill(mq.Pid(), SIGSTOP);
  for (int i = 0; i < 50; ++i) s.DoPublish("q/a", std::to_string(i));
  ASSERT_TRUE(WaitUntil([&] { return rec.Count("SendMQTT") == 50; }, 10s)) << rec.Dump();
  // Written to the socket, not acknowledged: still stored.
  ASSERT_TRUE(WaitUntil([&] { return s.Backlog().messages == 50; }, 5s));
  kill(mq.Pid(), SIGCONT);
  ASSERT_TRUE(judge.WaitLines(50, 10s));
  ASSERT_TRUE(WaitUntil([&] { return s.Backlog().messages == 0; }, 10s)) << s.Backlog().messages;
  s.Close();
  EXPECT_NE(mq.Log().find("q1, r0, m"), std::string::npos) << "not published at QoS 1";
}

TEST(DiskQueue, ReplayKeepsToTheRate) {
  TempDir state;
  MosquittoBroker mq;
  int port = mq.Port();
  auto b = MakeBroker(brkMQTT, "127.0.0.1", port);
  TCommBroker s;
  DiskMode(s, state.File("r.queue"));
  s.Settings().fRate = 20;
  Recorder rec;
  s.Open(false, b.get(), rec.Fn());
  for (int i = 0; i < 60; ++i) s.DoPublish("r/a", std::to_string(i));
  ASSERT_TRUE(mq.Start());
  MosquittoSub judge(port, "r/#", false);
  ASSERT_TRUE(WaitUntil([&] { return rec.Count("SendMQTT") == 60; }, 30s)) << rec.Dump();
  auto sends = rec.Of("SendMQTT");
  // At most a second's worth at once, then 20 a second: 60 take at least two seconds.
  const auto spread = sends.back().at - sends.front().at;
  EXPECT_GE(spread, 1800ms) << std::chrono::duration_cast<std::chrono::milliseconds>(spread).count();
  std::vector<std::string> order;
  for (auto& r : sends) order.push_back(r.sbody);
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], std::to_string(i));
  s.Close();
}

TEST(MemoryQueue, AStopSaysHowManyItLeavesBehind) {
  MosquittoBroker mq;
  auto b = MakeBroker(brkMQTT, "127.0.0.1", mq.Port());  // never started
  TCommBroker s;
  Recorder rec;
  s.Open(false, b.get(), rec.Fn());
  for (int i = 0; i < 7; ++i) s.DoPublish("m/a", "x");
  s.Close();
  ASSERT_EQ(rec.Count("Queue"), 1u) << rec.Dump();
  EXPECT_NE(rec.Of("Queue")[0].sbody.find("Stop: 7 queued messages"), std::string::npos) << rec.Dump();
  EXPECT_NE(rec.Of("Queue")[0].sbody.find("lost"), std::string::npos) << rec.Dump();
}

}  // namespace
