// The connection to the broker on its own, against a real mosquitto with mosquitto_sub as judge:
// plain QoS 0 publishes are written in batches by the link itself, so their framing, order,
// partial writes, keep-alive and the DISCONNECT after the backlog are ours to get right.
#include <gtest/gtest.h>

#include <csignal>
#include <mosquitto.h>
#include <thread>

#include "runtime/MqttLink.h"
#include "tests/support/TestSupport.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

struct Watch {
  std::atomic<bool> connack{false}, ended{false};
  std::atomic<int> writable{0};
  std::mutex m;
  std::string reason;
  TMqttLinkEvents Events() {
    TMqttLinkEvents e;
    e.onConnack = [this](int rc) { connack = rc == 0; };
    e.onWritable = [this] { ++writable; };
    e.onEnded = [this](const TLinkEnd& end) {
      std::lock_guard<std::mutex> lock(m);
      reason = end.reason;
      ended = true;
    };
    return e;
  }
};

std::shared_ptr<TMqttLink> Connect(int port, Watch& w, int keepAlive = 60) {
  TMqttLinkConfig cfg;
  cfg.host = "127.0.0.1";
  cfg.port = port;
  cfg.clientId = GenerateClientId();
  cfg.keepAlive = keepAlive;
  std::string error;
  auto link = TMqttLink::Start(cfg, w.Events(), error);
  EXPECT_TRUE(link) << error;
  if (link) {
    EXPECT_TRUE(WaitUntil([&] { return w.connack.load(); }, 10s));
  }
  return link;
}

// A payload of exactly n printable bytes that says which message it is.
std::string Body(size_t i, size_t n) {
  std::string s = std::to_string(i) + ":";
  while (s.size() < n) s += static_cast<char>('a' + (s.size() + i) % 26);
  s.resize(n);
  return s;
}

}  // namespace

TEST(MqttLink, BacklogArrivesWholeAndInOrderAcrossLengthBoundariesThenDisconnects) {
  MosquittoBroker mq("max_queued_messages 0\n");
  ASSERT_TRUE(mq.Start());
  MosquittoSub judge(mq.Port(), "t/x", false);
  ASSERT_TRUE(judge.WaitReady());
  Watch w;
  auto link = Connect(mq.Port(), w);
  ASSERT_TRUE(link);

  // Topic "t/x": the remaining length is the payload + 5. Each boundary of its one-to-four-byte
  // encoding, among many small messages so that batches end in the middle of packets.
  const size_t kBoundaries[] = {122, 123, 16378, 16379, 2097146, 2097147, 3 << 20};
  std::vector<std::string> sent;
  for (size_t i = 0; i < 6000; ++i) {
    size_t n = 6 + i % 40;
    if (i % 800 == 400) n = kBoundaries[(i / 800) % std::size(kBoundaries)];
    sent.push_back(Body(i, n));
    ASSERT_EQ(link->Publish("t/x", sent.back().data(), sent.back().size()), MOSQ_ERR_SUCCESS) << i;
  }
  // Refused as the library refuses them, and not counted as handed.
  const std::pair<std::string, int> kRefused[] = {
      {"t/+", MOSQ_ERR_INVAL},
      {"", MOSQ_ERR_INVAL},
      {std::string("t/\xff"), MOSQ_ERR_MALFORMED_UTF8},
      {std::string("t/\0x", 4), MOSQ_ERR_MALFORMED_UTF8}};
  for (const auto& [topic, rc] : kRefused) EXPECT_EQ(link->Publish(topic, "x", 1), rc) << topic;
  EXPECT_EQ(link->Handed(), sent.size());

  // A graceful stop writes the whole backlog before its DISCONNECT.
  ASSERT_TRUE(link->Stop(20000, true));
  EXPECT_TRUE(w.ended);
  EXPECT_EQ(w.reason, "");
  EXPECT_EQ(link->Written(), sent.size());
  EXPECT_EQ(link->Publish("t/x", "late", 4), MOSQ_ERR_NO_CONN);

  ASSERT_TRUE(judge.WaitLines(sent.size(), 30s)) << judge.Lines().size();
  const auto got = judge.Lines();
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i)
    ASSERT_TRUE(got[i] == sent[i]) << "message " << i << ": " << got[i].size() << " bytes, sent " << sent[i].size();
  EXPECT_EQ(mq.Log().find("malformed"), std::string::npos) << mq.Log();
}

TEST(MqttLink, AStalledBrokerHoldsTheBacklogThenDrainsItAndStopGivesUp) {
  MosquittoBroker mq("max_queued_messages 0\n");
  ASSERT_TRUE(mq.Start());
  MosquittoSub judge(mq.Port(), "s/#", false);
  ASSERT_TRUE(judge.WaitReady());
  Watch w;
  auto link = Connect(mq.Port(), w);
  ASSERT_TRUE(link);

  // More than the socket buffers hold while the broker reads nothing.
  const std::string big = Body(0, 1 << 20);
  kill(mq.Pid(), SIGSTOP);
  for (int i = 0; i < 48; ++i) ASSERT_EQ(link->Publish("s/a", big.data(), big.size()), MOSQ_ERR_SUCCESS);
  EXPECT_FALSE(link->ArmResume(0));
  EXPECT_LT(link->Written(), link->Handed());
  kill(mq.Pid(), SIGCONT);
  ASSERT_TRUE(WaitUntil([&] { return w.writable.load() == 1; }, 30s));
  EXPECT_EQ(link->Written(), link->Handed());
  ASSERT_TRUE(judge.WaitLines(48, 30s));
  EXPECT_FALSE(w.ended);

  // Stalled again: a graceful stop cannot write its backlog, gives up after its time and says
  // nothing was written that was not.
  kill(mq.Pid(), SIGSTOP);
  for (int i = 0; i < 48; ++i) ASSERT_EQ(link->Publish("s/b", big.data(), big.size()), MOSQ_ERR_SUCCESS);
  EXPECT_TRUE(link->Stop(300, true));
  EXPECT_LT(link->Written(), link->Handed());
  kill(mq.Pid(), SIGCONT);
}

TEST(MqttLink, AnIdleConnectionIsKeptAliveByPings) {
  MosquittoBroker mq;
  ASSERT_TRUE(mq.Start());
  MosquittoSub judge(mq.Port(), "k/#", false);
  ASSERT_TRUE(judge.WaitReady());
  Watch w;
  auto link = Connect(mq.Port(), w, 5);  // the library's shortest
  ASSERT_TRUE(link);
  ASSERT_EQ(link->Publish("k/a", "first", 5), MOSQ_ERR_SUCCESS);
  // The broker drops a client silent for 1.5 keep-alive periods; nothing but pings is sent here.
  EXPECT_FALSE(WaitUntil([&] { return w.ended.load(); }, 9s)) << w.reason;
  ASSERT_EQ(link->Publish("k/a", "second", 6), MOSQ_ERR_SUCCESS);
  ASSERT_TRUE(judge.WaitLines(2));
  EXPECT_EQ(judge.Lines(), (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(link->Stop(5000, true));
}

// The library signals its own thread through a pipe that only its own loop reads, and ours does
// not run it. A day of pings (or many subscriptions) must never fill that pipe and block a caller.
TEST(MqttLink, TheLibrarysOwnPacketsNeverBlockOnItsUnreadWakePipe) {
  MosquittoBroker mq;
  ASSERT_TRUE(mq.Start());
  Watch w;
  std::atomic<int> acks{0};
  TMqttLinkEvents e = w.Events();
  e.onSubAck = [&] { ++acks; };
  TMqttLinkConfig cfg;
  cfg.host = "127.0.0.1";
  cfg.port = mq.Port();
  cfg.clientId = GenerateClientId();
  std::string error;
  auto link = TMqttLink::Start(cfg, e, error);
  ASSERT_TRUE(link) << error;
  ASSERT_TRUE(WaitUntil([&] { return w.connack.load(); }, 10s));
  const int kPackets = 5000;  // far more one-byte writes than a socket pair's buffer takes
  std::thread caller([&] {
    for (int i = 0; i < kPackets; ++i) link->Subscribe("w/" + std::to_string(i));
  });
  ASSERT_TRUE(WaitUntil([&] { return acks.load() == kPackets; }, 60s)) << acks.load();
  caller.join();
  EXPECT_TRUE(link->Stop(5000, true));
}
