// velmora --headless while the tag server goes away and comes back: kestrane-sim killed and
// restarted during a run, a run started before the server, and a service's notify socket.
// mosquitto_sub judges what was published, kestrane-sim get what was written back.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/support/TestSupport.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// Periodic group (each second, first scan too), change group and write-back group over the tags.
std::string Document(int port) {
  return R"({"Brokers":[{"Caption":"Plant","BrokerType":0,"MQTTEndPoint":"127.0.0.1","MQTTPort":)" +
         std::to_string(port) +
         R"(,"Groups":[)"
         R"({"Caption":"P","MQTTType":0,"Topic":"plant/periodic","Triger":0,"Intrerval":1,"UploadFirst":true,)"
         R"("Items":[{"Caption":"temp","MQTTTag":"temp","KSTag":"Temp","ETC":""}]},)"
         R"({"Caption":"C","MQTTType":0,"Topic":"plant/change","Triger":4,"Intrerval":0,"UploadFirst":false,)"
         R"("Items":[{"Caption":"count","MQTTTag":"count","KSTag":"Count","ETC":""}]},)"
         R"({"Caption":"S","MQTTType":1,"Topic":"plant/in","Triger":0,"Intrerval":0,"UploadFirst":false,)"
         R"("Items":[{"Caption":"setpoint","MQTTTag":"setpoint","KSTag":"Setpoint","ETC":""}]})"
         R"(]}]})";
}

std::string Tags(int temp, int count) {
  return R"({"tags": [{"name": "Temp", "value": )" + std::to_string(temp) + R"(}, {"name": "Count", "value": )" +
         std::to_string(count) + R"(}, {"name": "Setpoint", "value": 0}]})";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; start = nl + 1, nl = text.find('\n', start))
    lines.push_back(text.substr(start, nl - start));
  return lines;
}

class TagServerLink : public ::testing::Test {
 protected:
  void SetUp() override {
    socket = dir.File("kestrane.sock");
    env = {"KESTRANE_SOCKET=" + socket, "XDG_RUNTIME_DIR=" + dir.Path(), "XDG_CONFIG_HOME=" + dir.Path()};
    ASSERT_TRUE(broker.Start()) << broker.Log();
    WriteFile(dir.File("plant.json"), Document(broker.Port()));
  }
  void StartSim(int temp, int count) {
    WriteFile(dir.File("tags.json"), Tags(temp, count));
    sim = Child({BinDir() + "/kestrane-sim", "serve", dir.File("tags.json"), "--socket", socket}, dir.File("sim.out"),
                dir.File("sim.err"));
    ASSERT_TRUE(WaitUntil([&] { return Sim({"list"}).exitCode == 0; }, 10s)) << ReadFile(dir.File("sim.err"));
  }
  RunResult Sim(std::vector<std::string> args) {
    std::vector<std::string> argv = {BinDir() + "/kestrane-sim", "--socket", socket};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::Run(argv, {}, 10s);
  }
  Child StartVelmora(std::vector<std::string> extraEnv = {}) {
    std::vector<std::string> e = env;
    e.insert(e.end(), extraEnv.begin(), extraEnv.end());
    return Child({BinDir() + "/velmora", "--headless", dir.File("plant.json")}, dir.File("velmora.out"),
                 dir.File("velmora.err"), e);
  }
  // Rows whose status is s1 and whose body holds part.
  size_t Rows(const std::string& s1, const std::string& part) {
    size_t n = 0;
    for (const auto& l : Lines(ReadFile(dir.File("velmora.out"))))
      n += l.find("\t" + s1 + "\t") != std::string::npos && l.find(part) != std::string::npos;
    return n;
  }
  std::vector<std::string> OnTopic(const MosquittoSub& sub, const std::string& topic) {
    std::vector<std::string> out;
    for (const auto& l : sub.Lines())
      if (l.rfind(topic + " ", 0) == 0) out.push_back(l.substr(topic.size() + 1));
    return out;
  }

  TempDir dir;
  std::string socket;
  std::vector<std::string> env;
  MosquittoBroker broker;
  Child sim;
};

// Five kills and restarts during a run: after each restart the first message of every group
// carries the value the restarted server holds, nothing is published while it is gone, a
// write-back after the restart lands, and the rows say lost and back once per episode.
TEST_F(TagServerLink, KilledAndRestartedFiveTimes) {
  StartSim(100, 1000);
  MosquittoSub sub(broker.Port(), "plant/#");
  ASSERT_TRUE(sub.WaitReady());
  Child v = StartVelmora();
  ASSERT_TRUE(WaitUntil([&] { return OnTopic(sub, "plant/periodic").size() >= 2; }, 20s))
      << ReadFile(dir.File("velmora.out")) << ReadFile(dir.File("velmora.err"));
  ASSERT_TRUE(WaitUntil([&] { return Rows("IoTMQTTSubscribe", "") > 0; }, 10s));
  for (int k = 1; k <= 5; ++k) {
    SCOPED_TRACE("restart " + std::to_string(k));
    // Killed just after a periodic message, so that the next one falls due while it is gone.
    const size_t seen = OnTopic(sub, "plant/periodic").size();
    ASSERT_TRUE(WaitUntil([&] { return OnTopic(sub, "plant/periodic").size() > seen; }, 5s));
    sim.Stop(SIGKILL);
    const size_t atKill = OnTopic(sub, "plant/periodic").size();
    const size_t changesAtKill = OnTopic(sub, "plant/change").size();
    ASSERT_TRUE(WaitUntil([&] { return Rows("KS Error", "was lost") == static_cast<size_t>(k); }, 5s))
        << ReadFile(dir.File("velmora.out"));
    // Gone for two periods: nothing may be published for it meanwhile.
    const auto goneUntil = std::chrono::steady_clock::now() + 2s;
    WaitUntil([&] { return std::chrono::steady_clock::now() >= goneUntil; }, 3s);
    EXPECT_EQ(OnTopic(sub, "plant/periodic").size(), atKill) << "published while the tag server was gone";
    const int temp = 100 + k, count = 1000 + k;
    StartSim(temp, count);
    ASSERT_TRUE(WaitUntil([&] { return Rows("KS", "is back") == static_cast<size_t>(k); }, 10s))
        << ReadFile(dir.File("velmora.out"));
    ASSERT_TRUE(WaitUntil([&] { return OnTopic(sub, "plant/periodic").size() > atKill; }, 5s));
    const std::string first = OnTopic(sub, "plant/periodic").at(atKill);
    EXPECT_NE(first.find("\"temp\":" + std::to_string(temp) + "}"), std::string::npos) << first;
    // The change group fires for what changed while the server was away.
    ASSERT_TRUE(WaitUntil([&] { return OnTopic(sub, "plant/change").size() > changesAtKill; }, 5s));
    const std::string change = OnTopic(sub, "plant/change").at(changesAtKill);
    EXPECT_NE(change.find("\"count\":" + std::to_string(count) + "}"), std::string::npos) << change;
    // A write-back after the restart reaches the tag.
    ASSERT_EQ(testsupport::Run({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.Port()), "-t",
                                "plant/in", "-m", "{\"setpoint\":" + std::to_string(50 + k) + "}"})
                  .exitCode,
              0);
    EXPECT_TRUE(WaitUntil([&] {
      auto r = Sim({"get", "Setpoint"});
      return r.out == std::to_string(50 + k) + "\n";
    }, 5s)) << Sim({"get", "Setpoint"}).out << ReadFile(dir.File("velmora.out"));
  }
  EXPECT_EQ(Rows("KS Error", "was lost"), 5u);
  EXPECT_EQ(Rows("KS", "is back"), 5u);
  EXPECT_EQ(WEXITSTATUS(v.Stop(SIGTERM, 10s)), 0);
}

// A write-back while the tag server is gone is logged as failed, naming the member, never dropped
// silently.
TEST_F(TagServerLink, AWriteBackWhileTheServerIsGoneIsReported) {
  StartSim(100, 1000);
  Child v = StartVelmora();
  // Bound (the first scan published) and subscribed.
  ASSERT_TRUE(WaitUntil([&] { return Rows("SendMQTT", "temp") > 0 && Rows("IoTMQTTSubscribe", "") > 0; }, 20s))
      << ReadFile(dir.File("velmora.out"));
  sim.Stop(SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return Rows("KS Error", "was lost") == 1; }, 5s)) << ReadFile(dir.File("velmora.out"));
  ASSERT_EQ(testsupport::Run({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.Port()), "-t",
                              "plant/in", "-m", "{\"setpoint\":7}"})
                .exitCode,
            0);
  EXPECT_TRUE(WaitUntil([&] { return Rows("ERROR Write failed", "setpoint: the tag server is not connected") == 1; }, 5s))
      << ReadFile(dir.File("velmora.out"));
  EXPECT_EQ(WEXITSTATUS(v.Stop(SIGTERM, 10s)), 0);
}

// Started before the tag server: the run waits, says so, and publishes soon after the server starts.
TEST_F(TagServerLink, ARunStartedBeforeTheServerPublishesSoonAfterItStarts) {
  MosquittoSub sub(broker.Port(), "plant/#");
  ASSERT_TRUE(sub.WaitReady());
  Child v = StartVelmora();
  ASSERT_TRUE(WaitUntil([&] { return Rows("KS Error", "cannot be reached at " + socket) == 1; }, 10s))
      << ReadFile(dir.File("velmora.out")) << ReadFile(dir.File("velmora.err"));
  const auto late = std::chrono::steady_clock::now() + 5s;
  WaitUntil([&] { return std::chrono::steady_clock::now() >= late; }, 6s);
  EXPECT_TRUE(v.Running());
  EXPECT_TRUE(sub.Lines().empty()) << "published before the tag server was there";
  EXPECT_EQ(Rows("KS Error", "cannot be reached"), 1u) << "one row for the episode, not one per attempt";
  StartSim(42, 7);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return !OnTopic(sub, "plant/periodic").empty(); }, 10s))
      << ReadFile(dir.File("velmora.out"));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  EXPECT_LT(took, 2s);
  std::printf("tag server started 5 s after the run: first message %lld ms after its start\n",
              static_cast<long long>(took.count()));
  EXPECT_NE(OnTopic(sub, "plant/periodic").at(0).find("\"temp\":42}"), std::string::npos);
  EXPECT_EQ(Rows("KS", "answers now"), 1u);
  EXPECT_EQ(WEXITSTATUS(v.Stop(SIGTERM, 10s)), 0);
}

// A run in which no tag resolves says which in a row.
TEST_F(TagServerLink, UnknownTagsAreNamed) {
  WriteFile(dir.File("tags.json"), R"({"tags": [{"name": "Other", "value": 1}]})");
  sim = Child({BinDir() + "/kestrane-sim", "serve", dir.File("tags.json"), "--socket", socket}, dir.File("sim.out"),
              dir.File("sim.err"));
  ASSERT_TRUE(WaitUntil([&] { return Sim({"list"}).exitCode == 0; }, 10s));
  Child v = StartVelmora();
  EXPECT_TRUE(WaitUntil([&] {
    return Rows("KS Error", "no tag of the document is known to the tag server: Count, Setpoint, Temp") == 1;
  }, 10s)) << ReadFile(dir.File("velmora.out"));
  EXPECT_EQ(WEXITSTATUS(v.Stop(SIGTERM, 10s)), 0);
}

// What a service manager hears: readiness and STATUS= while waiting and running, the watchdog fed
// while waiting, and starved once the scan loop stalls.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) {
    fFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    fBound = fFd >= 0 && bind(fFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~NotifySocket() {
    if (fFd >= 0) close(fFd);
  }
  bool Bound() const { return fBound; }
  const std::vector<std::string>& Messages() {
    char buf[4096];
    ssize_t n;
    while ((n = recv(fFd, buf, sizeof buf, MSG_DONTWAIT)) > 0) fMessages.emplace_back(buf, static_cast<size_t>(n));
    return fMessages;
  }
  size_t Count(const std::string& part) {
    size_t n = 0;
    for (const std::string& m : Messages()) n += m.find(part) != std::string::npos;
    return n;
  }

 private:
  int fFd = -1;
  bool fBound = false;
  std::vector<std::string> fMessages;
};

TEST_F(TagServerLink, TheServiceManagerHearsWaitingRunningAndAStalledScan) {
  NotifySocket notify(dir.File("notify.sock"));
  ASSERT_TRUE(notify.Bound());
  Child v = StartVelmora({"NOTIFY_SOCKET=" + dir.File("notify.sock"), "WATCHDOG_USEC=400000",
                          "VELMORA_TEST_STALL_SCAN_MS=6000"});
  ASSERT_TRUE(WaitUntil([&] { return notify.Count("READY=1") == 1; }, 10s)) << ReadFile(dir.File("velmora.err"));
  EXPECT_NE(notify.Count("STATUS=Waiting for the tag server at " + socket), 0u)
      << ::testing::PrintToString(notify.Messages());
  // Waiting is no hang: the watchdog is fed.
  const size_t before = notify.Count("WATCHDOG=1");
  EXPECT_TRUE(WaitUntil([&] { return notify.Count("WATCHDOG=1") >= before + 3; }, 5s));
  StartSim(1, 2);
  EXPECT_TRUE(WaitUntil([&] { return notify.Count("STATUS=Running " + dir.File("plant.json")) == 1; }, 5s))
      << ::testing::PrintToString(notify.Messages());
  // The scan stalls 6 s after the start: no ping after that, although the process lives on.
  const auto stalledBy = std::chrono::steady_clock::now() + 7s;
  WaitUntil([&] { return std::chrono::steady_clock::now() >= stalledBy; }, 8s);
  const size_t atStall = notify.Count("WATCHDOG=1");
  const auto quiet = std::chrono::steady_clock::now() + 2s;
  WaitUntil([&] { return std::chrono::steady_clock::now() >= quiet; }, 3s);
  EXPECT_EQ(notify.Count("WATCHDOG=1"), atStall) << "fed although the scan loop stalled";
  EXPECT_TRUE(v.Running());
  EXPECT_EQ(WEXITSTATUS(v.Stop(SIGTERM, 10s)), 0);
}

}  // namespace
