// The broker is killed (SIGKILL) and restarted again and again while the session streams
// messages. The judge is a mosquitto_sub with a persistent session on a broker with persistence,
// so that it misses nothing that reaches the restarted broker while it is reconnecting itself.
#include <gtest/gtest.h>

#include <QTimer>
#include <filesystem>
#include <iostream>
#include <set>

#include "runtime/TCommBroker.h"
#include "tests/broker/BrokerTestUtil.h"
#include "tests/support/TestSupport.h"

using namespace brokertest;
using namespace testsupport;
using namespace std::chrono_literals;

TEST(BrokerFault, KilledBrokerLosesNothingQueuedWhileDownAndNothingTwice) {
  TempDir persist;
  std::filesystem::permissions(persist.Path(), std::filesystem::perms::all);  // mosquitto runs as its own user
  int port = FreeTcpPort();
  MosquittoBroker mq("persistence true\npersistence_location " + persist.Path() +
                         "/\nautosave_interval 1\nqueue_qos0_messages true\n",
                     port);
  ASSERT_TRUE(mq.Start());
  MosquittoSub judge(port, "f/#", false, {"-c", "-i", "judge-fault", "-q", "1"});
  ASSERT_TRUE(judge.WaitReady());
  // The judge's session must be on disk before the first kill.
  auto ready = std::filesystem::file_time_type::clock::now();
  std::string db = persist.Path() + "/mosquitto.db";
  ASSERT_TRUE(WaitUntil([&] {
    std::error_code ec;
    return std::filesystem::exists(db, ec) && std::filesystem::last_write_time(db, ec) > ready;
  }, 5s));

  auto b = MakeBroker(brkMQTT, "127.0.0.1", port);
  b->fMQTTClientID = "fault-session";
  std::string brokerLogs;  // every life of the broker: what it received from the session
  TCommBroker s;
  Recorder rec;
  s.Open(false, b.get(), rec.Fn());

  std::vector<bool> whileDown;  // per message: was it published while the session was not connected
  QTimer pub;
  pub.setInterval(2);
  // Bursts of ten keep the socket buffers busy, so that kills hit messages on their way.
  QObject::connect(&pub, &QTimer::timeout, [&] {
    for (int k = 0; k < 10; ++k) {
      whileDown.push_back(!s.fbConnected);
      s.DoPublish("f/s", std::to_string(whileDown.size() - 1));
    }
  });
  pub.start();

  const int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(WaitUntil([&] { return s.fbConnected; }, 20s)) << rec.Dump();
    // Up for a while, with fresh messages on their way when the kill comes.
    auto up = std::chrono::steady_clock::now();
    size_t sent = rec.Count("SendMQTT");
    ASSERT_TRUE(WaitUntil([&] {
      return rec.Count("SendMQTT") >= sent + 1000 && std::chrono::steady_clock::now() - up >= 400ms;
    }, 10s));
    // The judge must be back and live too, or the broker would die holding its messages.
    long mark = 0;
    for (auto it = rec.rows.rbegin(); it != rec.rows.rend(); ++it)
      if (it->s1 == "SendMQTT") {
        mark = std::stol(it->sbody);
        break;
      }
    ASSERT_TRUE(WaitUntil([&] {
      auto l = judge.Lines();
      return !l.empty() && std::stol(l.back()) >= mark;
    }, 20s));
    mq.Kill();
    brokerLogs += mq.Log();
    ASSERT_TRUE(WaitUntil([&] { return !s.fbConnected; }, 10s));
    ASSERT_TRUE(WaitUntil([&] { return s.QueueSize() >= 1000; }, 10s));
    ASSERT_TRUE(mq.Start());
  }
  ASSERT_TRUE(WaitUntil([&] { return s.fbConnected; }, 20s));
  size_t sent = rec.Count("SendMQTT");
  ASSERT_TRUE(WaitUntil([&] { return rec.Count("SendMQTT") >= sent + 1000; }, 10s));
  pub.stop();
  const size_t total = whileDown.size();
  ASSERT_TRUE(WaitUntil([&] { return s.QueueSize() == 0 && s.InFlight() == 0; }, 10s));
  // The last message reaches the judge once it is back too.
  ASSERT_TRUE(WaitUntil([&] {
    auto l = judge.Lines();
    return !l.empty() && l.back() == std::to_string(total - 1);
  }, 30s));

  brokerLogs += mq.Log();
  size_t reachedBroker = 0;
  for (size_t p = brokerLogs.find("Received PUBLISH from fault-session"); p != std::string::npos;
       p = brokerLogs.find("Received PUBLISH from fault-session", p + 1))
    ++reachedBroker;
  std::vector<long> got;
  for (auto& l : judge.Lines()) got.push_back(std::stol(l));
  for (size_t i = 1; i < got.size(); ++i) ASSERT_LT(got[i - 1], got[i]) << "out of order or twice at " << i;
  std::set<long> received(got.begin(), got.end());
  size_t queuedWhileDown = 0, missingQueued = 0;
  std::vector<long> vanished;
  for (size_t i = 0; i < total; ++i) {
    if (whileDown[i]) {
      ++queuedWhileDown;
      if (!received.count(static_cast<long>(i))) ++missingQueued;
    }
    if (!received.count(static_cast<long>(i))) vanished.push_back(static_cast<long>(i));
  }
  EXPECT_EQ(missingQueued, 0u);
  EXPECT_GT(queuedWhileDown, 4000u);
  EXPECT_EQ(rec.Count("MQTTDisconnect"), static_cast<size_t>(kRounds));
  // Vanished messages as ranges: each range sits just before one of the kills.
  std::string list;
  for (size_t i = 0; i < vanished.size();) {
    size_t j = i;
    while (j + 1 < vanished.size() && vanished[j + 1] == vanished[j] + 1) ++j;
    list += " " + std::to_string(vanished[i]) + (j > i ? "-" + std::to_string(vanished[j]) : "");
    i = j + 1;
  }
  std::cout << "fault: " << total << " messages, " << kRounds << " kills, " << queuedWhileDown
            << " queued while down (all received), " << vanished.size() << " vanished at a kill:" << list
            << "; " << total - reachedBroker << " of them never reached the broker (lost in the socket buffers), "
            << reachedBroker - got.size() << " died inside the broker before it passed them on; requeue rows: "
            << rec.Count("IoT Error") << "\n";
  RecordProperty("vanished", static_cast<int>(vanished.size()));
  for (auto& r : rec.Of("IoT Error")) std::cout << "  " << r.sbody << "\n";
}
