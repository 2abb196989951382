// The queue on disk across the gateway's own end: velmora --headless streams 100 messages a
// second (100 periodic groups, one message each per second, told apart by topic and TIMESTAMP) to
// a mosquitto that is down; the gateway is killed with SIGKILL again and again at random moments
// and restarted, or stopped with SIGTERM, or the window program is stopped; once the broker is
// back, an independent mosquitto_sub with a persistent session must have every message that was
// committed before each end, in order. Also velmora --queue and damaged store files.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

using SysClock = std::chrono::system_clock;

constexpr int kGroups = 100;

std::string Topic(int g) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "s/g%03d", g);
  return buf;
}

// One broker "Plant"; kGroups periodic groups of one item each, every second.
std::string Document(int port) {
  std::ostringstream d;
  d << "{\"Brokers\":[{\"Caption\":\"Plant\",\"BrokerType\":0,\"MQTTEndPoint\":\"127.0.0.1\",\"MQTTPort\":" << port
    << ",\"Groups\":[";
  for (int g = 0; g < kGroups; ++g)
    d << (g ? "," : "") << "{\"Caption\":\"G" << g << "\",\"MQTTType\":0,\"Topic\":\"" << Topic(g)
      << "\",\"Triger\":0,\"Intrerval\":1,\"Items\":[{\"Caption\":\"v\",\"MQTTTag\":\"v\",\"KSTag\":\"Temp\"}]}";
  d << "]}]}";
  return d.str();
}

// The TIMESTAMP text of a moment: local time with a Z, as the gateway writes it.
std::string Stamp(SysClock::time_point t) {
  std::time_t tt = SysClock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

using Msg = std::pair<std::string, std::string>;  // topic, TIMESTAMP

// The messages in judge lines ("topic body"), in arrival order.
std::vector<Msg> Parse(const std::vector<std::string>& lines) {
  std::vector<Msg> out;
  for (const auto& l : lines) {
    const size_t sp = l.find(' ');
    const size_t ts = l.find("\"TIMESTAMP\":\"");
    if (sp != std::string::npos && ts != std::string::npos) out.emplace_back(l.substr(0, sp), l.substr(ts + 13, 20));
  }
  return out;
}

// What the store file holds committed right now, read by sqlite3 (a reader sees only commits).
std::set<Msg> Committed(const std::string& store) {
  RunResult r = testsupport::Run({"sqlite3", "-cmd", ".timeout 5000", store, "SELECT topic || ' ' || body FROM queue"},
                                 {}, 30s);
  std::istringstream in(r.out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  auto m = Parse(lines);
  return {m.begin(), m.end()};
}

struct Tally {
  size_t composed = 0, received = 0, lost = 0, duplicated = 0, outOfOrder = 0, partial = 0;
  std::vector<std::string> lostList;
};

// committed: every message the store held committed just before each end of the gateway (and,
// after a clean stop, everything it had composed); left: what the last run's store still holds
// for the next run. Each committed message must have reached the judge or still be stored; per
// topic the judge's messages come in order; a second of which some groups arrived and others
// did not is a loss too (every group fires in the same scan), except the last second before a
// kill (its scan may have been committed only in part: the loss window).
Tally Judge(const std::vector<std::string>& lines, const std::set<Msg>& committed, const std::set<Msg>& left,
            const std::set<std::string>& killSeconds) {
  Tally t;
  std::set<Msg> got;
  std::map<std::string, std::string> last;
  std::map<std::string, int> perSecond;
  for (const Msg& m : Parse(lines)) {
    if (!got.insert(m).second) {
      ++t.duplicated;
      continue;
    }
    ++perSecond[m.second];
    if (m.second < last[m.first]) ++t.outOfOrder;
    last[m.first] = std::max(last[m.first], m.second);
  }
  t.received = got.size();
  for (const Msg& m : left)
    if (!got.count(m)) ++perSecond[m.second];
  for (const Msg& m : committed)
    if (!got.count(m) && !left.count(m)) {
      ++t.lost;
      if (t.lostList.size() < 20) t.lostList.push_back("lost " + m.first + "@" + m.second);
    }
  for (const auto& [sec, n] : perSecond)
    if (n != kGroups && !killSeconds.count(sec)) {
      ++t.partial;
      if (t.lostList.size() < 20)
        t.lostList.push_back("arrived in part: second " + sec + ", " + std::to_string(n) + " of " + std::to_string(kGroups));
    }
  std::set<Msg> all = got;
  all.insert(committed.begin(), committed.end());
  all.insert(left.begin(), left.end());
  t.composed = all.size();
  return t;
}

class QueueStore : public ::testing::Test {
 protected:
  void SetUp() override {
    socket = dir.File("kestrane.sock");
    env = {"KESTRANE_SOCKET=" + socket, "XDG_RUNTIME_DIR=" + dir.Path(), "XDG_CONFIG_HOME=" + dir.Path(),
           "XDG_STATE_HOME=" + dir.File("state"), "HOME=" + dir.Path(), "QT_QPA_PLATFORM=offscreen"};
    WriteFile(dir.File("tags.json"), R"({"tags": [{"name": "Temp", "type": "number", "value": 21.5}]})");
    sim = Child({BinDir() + "/kestrane-sim", "serve", dir.File("tags.json"), "--socket", socket}, dir.File("sim.out"),
                dir.File("sim.err"));
    ASSERT_TRUE(WaitUntil(
        [&] { return testsupport::Run({BinDir() + "/kestrane-sim", "--socket", socket, "list"}, {}, 10s).exitCode == 0; }, 10s))
        << ReadFile(dir.File("sim.err"));
    std::filesystem::permissions(persist.Path(), std::filesystem::perms::all);  // mosquitto runs as its own user
    ASSERT_TRUE(broker.Start()) << broker.Log();
    WriteFile(dir.File("plant.json"), Document(broker.Port()));
    // The store's free-space floor would count a nearly full test machine as full.
    std::filesystem::create_directories(dir.File("velmora"));
    WriteFile(dir.File("velmora/velmora.conf"), "[store]\nmin-free = 0\n");
  }

  std::string Store() const { return dir.File("state") + "/velmora/plant.Plant.queue"; }
  Child Headless(int n) {
    return Child({BinDir() + "/velmora", "--headless", dir.File("plant.json")}, dir.File("v" + std::to_string(n) + ".out"),
                 dir.File("v" + std::to_string(n) + ".err"), env);
  }
  Child Window(int n) {
    return Child({BinDir() + "/velmora", dir.File("plant.json"), "/RUN"}, dir.File("w" + std::to_string(n) + ".out"),
                 dir.File("w" + std::to_string(n) + ".err"), env);
  }
  static std::string Seen(const MosquittoSub& judge) {
    auto l = judge.Lines();
    return std::to_string(l.size()) + " lines at the judge, the last: " + (l.empty() ? std::string() : l.back()) + "\n";
  }
  std::string Output(const std::string& name) { return ReadFile(dir.File(name + ".out")) + ReadFile(dir.File(name + ".err")); }

  void Report(const char* what, const Tally& t, size_t rounds) {
    std::cout << what << ": " << rounds << " ends; composed " << t.composed << ", received " << t.received << ", lost "
              << t.lost << ", duplicated " << t.duplicated << ", out of order " << t.outOfOrder
              << ", seconds in part " << t.partial << "\n";
    for (auto& l : t.lostList) std::cout << "  " << l << "\n";
  }

  TempDir dir, persist;
  std::string socket;
  std::vector<std::string> env;
  Child sim;
  MosquittoBroker broker{"persistence true\npersistence_location " + persist.Path() +
                         "/\nautosave_interval 1\nqueue_qos0_messages true\n"};
};

// Waits until the judge holds every message of want.
bool Caught(const MosquittoSub& judge, const std::set<Msg>& want, std::chrono::seconds timeout) {
  return WaitUntil([&] {
    auto got = Parse(judge.Lines());
    std::set<Msg> have(got.begin(), got.end());
    for (const Msg& m : want)
      if (!have.count(m)) return false;
    return true;
  }, timeout);
}

TEST_F(QueueStore, KilledTenTimesDuringAnOutageLosesNothingCommitted) {
  MosquittoSub judge(broker.Port(), "s/#", true, {"-c", "-i", "judge-store", "-q", "1"});
  ASSERT_TRUE(judge.WaitReady());
  broker.Stop();
  const auto outageStart = SysClock::now();
  // Down for 60 s; ten lives of 3.5 to 5.5 s each end with SIGKILL at a random moment. Just
  // before each kill, sqlite3 reads what is committed: all of that must arrive.
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> lifeMs(3500, 5500);
  std::set<Msg> committed;
  std::set<std::string> killSeconds;
  for (int i = 0; i < 10; ++i) {
    Child v = Headless(i);
    std::this_thread::sleep_for(std::chrono::milliseconds(lifeMs(rng)));  // the random moment of the kill
    std::set<Msg> now = Committed(Store());
    v.Signal(SIGKILL);
    const auto killedAt = SysClock::now();
    v.Stop(SIGKILL, 5s);
    committed.insert(now.begin(), now.end());
    // The scan that composed a second may run late on a busy machine: the seconds just before a
    // kill may have been committed in part (the rest was in the loss window).
    for (auto sec = killedAt - 4s; sec <= killedAt; sec += 1s) killSeconds.insert(Stamp(sec));
  }
  // The last life sees the broker come back and sends everything.
  Child v = Headless(10);
  ASSERT_TRUE(WaitUntil([&] { return SysClock::now() - outageStart >= 60s; }, 70s));
  ASSERT_TRUE(broker.Start()) << broker.Log();
  ASSERT_TRUE(Caught(judge, committed, 90s)) << Seen(judge) << Output("v10");
  // A few seconds of live messages behind the backlog, then a clean stop.
  const size_t before = judge.Lines().size();
  ASSERT_TRUE(WaitUntil([&] { return judge.Lines().size() >= before + 3 * kGroups; }, 30s)) << Output("v10");
  int st = v.Stop(SIGTERM, 20s);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  std::set<Msg> left = Committed(Store());
  Tally t = Judge(judge.Lines(), committed, left, killSeconds);
  Report("SIGKILL during a 60 s outage", t, 10);
  // Seconds that arrived in part are printed, not judged: on a starved machine a kill can fall
  // between commits more than four seconds after the scan; what counts is what was committed.
  EXPECT_EQ(t.lost, 0u);
  EXPECT_EQ(t.outOfOrder, 0u);
  // Nothing was sent during the outage, so nothing can come twice.
  EXPECT_EQ(t.duplicated, 0u);
  EXPECT_GT(committed.size(), static_cast<size_t>(kGroups) * 20) << "too little was committed to judge by";
  const std::string out = Output("v10");
  EXPECT_NE(out.find("left by an earlier run"), std::string::npos) << out;
}

TEST_F(QueueStore, SigtermAndTheWindowProgramsStopDuringAnOutageLoseNothing) {
  MosquittoSub judge(broker.Port(), "s/#", true, {"-c", "-i", "judge-term", "-q", "1"});
  ASSERT_TRUE(judge.WaitReady());
  broker.Stop();
  {
    Child v = Headless(0);
    std::this_thread::sleep_for(5s);  // the outage goes on while it composes
    int st = v.Stop(SIGTERM, 20s);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_NE(Output("v0").find("stay in the queue store for the next run"), std::string::npos) << Output("v0");
  }
  {
    // The window program, running the document from its start, stopped as a desktop session ends it.
    Child w = Window(0);
    std::this_thread::sleep_for(6s);
    int st = w.Stop(SIGTERM, 20s);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << Output("w0");
  }
  // Stopped cleanly: everything composed is in the store.
  const std::set<Msg> composed = Committed(Store());
  RunResult q = testsupport::Run({BinDir() + "/velmora", "--queue", dir.File("plant.json")}, {}, 30s, env);
  EXPECT_EQ(q.exitCode, 0) << q.out << q.err;
  EXPECT_NE(q.out.find("Broker \"Plant\": " + Store()), std::string::npos) << q.out;
  EXPECT_NE(q.out.find(std::to_string(composed.size()) + " messages, "), std::string::npos) << q.out;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  Child v = Headless(1);
  ASSERT_TRUE(Caught(judge, composed, 60s)) << Seen(judge) << Output("v1");
  const size_t before = judge.Lines().size();
  ASSERT_TRUE(WaitUntil([&] { return judge.Lines().size() >= before + 2 * kGroups; }, 30s)) << Output("v1");
  v.Stop(SIGTERM, 20s);
  Tally t = Judge(judge.Lines(), composed, Committed(Store()), {});
  Report("SIGTERM and the window program's stop during the outage", t, 2);
  EXPECT_EQ(t.lost, 0u);
  EXPECT_EQ(t.partial, 0u);
  EXPECT_EQ(t.outOfOrder, 0u);
  EXPECT_EQ(t.duplicated, 0u);
  EXPECT_GT(composed.size(), static_cast<size_t>(kGroups) * 5);
}

TEST_F(QueueStore, ADamagedStoreIsSetAsideAndTheRunGoesOn) {
  const std::string store = dir.File("state") + "/velmora/plant.Plant.queue";
  std::filesystem::create_directories(dir.File("state") + "/velmora");
  WriteFile(store, "this is not a queue store\n");
  MosquittoSub judge(broker.Port(), "s/#", true);
  ASSERT_TRUE(judge.WaitReady());
  Child v = Headless(0);
  ASSERT_TRUE(WaitUntil([&] { return judge.Lines().size() >= static_cast<size_t>(kGroups); }, 20s)) << Output("v0");
  v.Stop(SIGTERM, 10s);
  const std::string out = Output("v0");
  EXPECT_NE(out.find("Queue Error"), std::string::npos) << out;
  EXPECT_NE(out.find("was foreign"), std::string::npos) << out;
  EXPECT_NE(out.find("set aside as plant.Plant.queue.foreign-"), std::string::npos) << out;
  bool aside = false;
  for (auto& e : std::filesystem::directory_iterator(dir.File("state") + "/velmora"))
    if (e.path().filename().string().rfind("plant.Plant.queue.foreign-", 0) == 0)
      aside = ReadFile(e.path().string()) == "this is not a queue store\n";
  EXPECT_TRUE(aside);
}

}  // namespace
