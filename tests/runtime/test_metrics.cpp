// The run's counters as the scan keeps them, the exposition as promtool judges it, and the
// health rule.
#include <gtest/gtest.h>

#include "EngineFixture.h"
#include "runtime/MetricsService.h"
#include "tests/support/TestSupport.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// The shell is needed for the input redirection. Its own exit code would be that of echo, so
// promtool's code is appended as text, and callers look for "rc=0". Complaints on stderr are
// merged in, to be shown when a check fails.
std::string Promtool(const std::string& text) {
  TempDir dir;
  WriteFile(dir.File("m.txt"), text);
  RunResult r = Run({"/bin/sh", "-c", "promtool check metrics < " + dir.File("m.txt") + " 2>&1; echo rc=$?"});
  return r.out;
}

// A healthy run with one broker and one group, from which tests change single fields. All times
// are relative to the given now, so expected ages are exact and do not depend on how long the test
// takes.
TMetricsSnapshot RunningSnapshot(TMetricsClock::time_point now) {
  TMetricsSnapshot s;
  s.state = TMetricsSnapshot::stRunning;
  s.version = "1.0.0";
  s.taken = now;
  s.runStart = now - 120s;
  s.runStartUnix = 1700000000;
  s.tagServerConnected = true;
  s.scan.last = now - 100ms;
  // The three durations are spread so that bucket 0.0005 holds one, bucket 0.005 holds two, and
  // 0.7 s is first counted in a later bucket.
  s.scan.duration.Observe(0.0004);
  s.scan.duration.Observe(0.003);
  s.scan.duration.Observe(0.7);
  TMetricsSnapshot::TBroker b;
  b.label = "Plant \"north\" \\ line\ntwo";  // quotes, backslash and a line break must be escaped
  b.connected = true;
  b.lastUp = now;
  b.c.sent = 42;
  b.c.sentBytes = 4200;
  b.c.failures[cfUnreachable] = 3;
  b.queued = 2;
  b.queuedBytes = 300;
  b.oldest = now - 7s;
  s.brokers.push_back(b);
  TMetricsSnapshot::TGroup g;
  // This is the index of the group's broker in s.brokers, so it must match the order of the
  // pushes.
  g.broker = 0;
  g.label = "ガス 温度";
  g.python = true;
  g.c.fires = 5;
  g.c.composed = 4;
  g.c.pySkips = 1;
  g.c.pyCall.Observe(0.02);
  s.groups.push_back(g);
  return s;
}

}  // namespace

TEST(MetricsText, WholeExpositionPassesPromtoolWithEscapedLabels) {
  const auto now = TMetricsClock::now();
  const std::string text = MetricsText(RunningSnapshot(now), now);
  const std::string verdict = Promtool(text);
  EXPECT_NE(verdict.find("rc=0"), std::string::npos) << verdict << "\n" << text;
  EXPECT_NE(text.find("velmora_broker_messages_sent_total{broker=\"Plant \\\"north\\\" \\\\ line\\ntwo\"} 42"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("velmora_broker_queue_oldest_age_seconds{broker="), std::string::npos);
  EXPECT_NE(text.find("velmora_build_info{version=\"1.0.0\"} 1"), std::string::npos);
  // Every state checked here has its own series, 1 for the current one and 0 for the other, so a
  // state that does not apply is still present.
  EXPECT_NE(text.find("velmora_run_state{state=\"running\"} 1"), std::string::npos);
  EXPECT_NE(text.find("velmora_run_state{state=\"waiting\"} 0"), std::string::npos);
  // Buckets are cumulative and end with +Inf holding every observation.
  EXPECT_NE(text.find("velmora_scan_duration_seconds_bucket{le=\"0.0005\"} 1"), std::string::npos) << text;
  EXPECT_NE(text.find("velmora_scan_duration_seconds_bucket{le=\"0.005\"} 2"), std::string::npos) << text;
  EXPECT_NE(text.find("velmora_scan_duration_seconds_bucket{le=\"+Inf\"} 3"), std::string::npos) << text;
  EXPECT_NE(text.find("velmora_scan_duration_seconds_count 3"), std::string::npos) << text;
  EXPECT_NE(text.find("velmora_group_python_call_duration_seconds_count{broker="), std::string::npos) << text;
}

// The oldest message was 7 s old in the snapshot and the text is made 60 s later, which gives 67.
TEST(MetricsText, AQueueAgeIsTakenWhenScrapedNotWhenCopied) {
  const auto now = TMetricsClock::now();
  TMetricsSnapshot s = RunningSnapshot(now);
  const std::string later = MetricsText(s, now + 60s);
  EXPECT_NE(later.find("velmora_broker_queue_oldest_age_seconds{broker=\"Plant \\\"north\\\" \\\\ line\\ntwo\"} 67"),
            std::string::npos)
      << later;
  // The oldest time stays set here, so the count of queued messages decides: an empty queue
  // reports 0 and not 67.
  s.brokers[0].queued = 0;
  const std::string empty = MetricsText(s, now + 60s);
  EXPECT_NE(empty.find("velmora_broker_queue_oldest_age_seconds{broker=\"Plant \\\"north\\\" \\\\ line\\ntwo\"} 0"),
            std::string::npos);
}

TEST(HealthProblem, Table) {
  const auto now = TMetricsClock::now();
  struct Case {
    const char* name;
    std::function<void(TMetricsSnapshot&)> change;
    std::string expected;  // empty: healthy
  };
  const std::vector<Case> cases = {
      {"running and connected", [](TMetricsSnapshot&) {}, ""},
      {"no run", [](TMetricsSnapshot& s) { s.state = TMetricsSnapshot::stStopped; }, "no run is active"},
      {"waiting", [](TMetricsSnapshot& s) { s.state = TMetricsSnapshot::stWaiting; }, "waiting for the tag server"},
      {"stopping", [](TMetricsSnapshot& s) { s.state = TMetricsSnapshot::stStopping; }, "the run is stopping"},
      {"tag server lost", [](TMetricsSnapshot& s) { s.tagServerConnected = false; }, "the tag server is not connected"},
      {"scan stalled", [now](TMetricsSnapshot& s) { s.scan.last = now - 9s; }, "no scan for 9 s"},
      {"broker down briefly", [now](TMetricsSnapshot& s) {
         s.brokers[0].connected = false;
         // 30 s is within the 60 s grace passed below, so a short outage leaves the run healthy.
         s.brokers[0].lastUp = now - 30s;
       }, ""},
      {"broker down past the grace", [now](TMetricsSnapshot& s) {
         s.brokers[0].connected = false;
         s.brokers[0].lastUp = now - 61s;
       }, "broker \"B\" disconnected for 61 s"},
      {"broker never up, run young", [now](TMetricsSnapshot& s) {
         s.brokers[0].connected = false;
         // A default time point means the broker never connected. The grace then counts from the
         // start of the run: 10 s is still healthy, 70 s in the next case is not.
         s.brokers[0].lastUp = {};
         s.runStart = now - 10s;
       }, ""},
      {"broker never up, run old", [now](TMetricsSnapshot& s) {
         s.brokers[0].connected = false;
         s.brokers[0].lastUp = {};
         s.runStart = now - 70s;
       }, "broker \"B\" has not connected since the run started"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh snapshot, so changes do not add up. The short label keeps the
    // expected texts readable.
    TMetricsSnapshot s = RunningSnapshot(now);
    s.brokers[0].label = "B";
    c.change(s);
    EXPECT_EQ(HealthProblem(&s, now, 60s), c.expected) << c.name;
  }
  // A null snapshot is a valid input and gives a reason of its own.
  EXPECT_EQ(HealthProblem(nullptr, now, 60s), "starting");
}

TEST(ParseListenAddress, Table) {
  struct Case {
    const char* in;
    const char* out;  // empty: refused
  };
  const Case cases[] = {
      {"127.0.0.1:9465", "127.0.0.1:9465"}, {"9465", "127.0.0.1:9465"},      {"localhost:9100", "127.0.0.1:9100"},
      {"0.0.0.0:9465", "0.0.0.0:9465"},     {"[::1]:9465", "[::1]:9465"},    {"127.0.0.1:0", "127.0.0.1:0"},
      {"127.0.0.1:65536", ""},              {"127.0.0.1:", ""},              {"plant.example:9465", ""},
      {"::1:9465", ""},                     {"[::1]9465", ""},               {"127.0.0.1:94x5", ""},
      {"", ""},                             {"127.0.0.1:9465,8080", ""},
  };
  for (const Case& c : cases) {
    std::string out, error;
    const bool ok = ParseListenAddress(c.in, out, error);
    EXPECT_EQ(ok, *c.out != 0) << c.in << ": " << error;
    // The output is compared only on success; a refusal must instead leave an error text.
    if (ok) EXPECT_EQ(out, c.out) << c.in;
    else EXPECT_FALSE(error.empty()) << c.in;
  }
}

TEST(UniqueLabels, RepeatedCaptionsGetTheirPosition) {
  // The first use of a caption stays as it is and a repeat gets its position counted from 1. The
  // second empty caption is fifth in the list and becomes " #5", with the leading space.
  EXPECT_EQ(UniqueLabels({"A", "B", "A", "", ""}), (std::vector<std::string>{"A", "B", "A #3", "", " #5"}));
}

// The counters the scan keeps, with offline sessions (every message is a "Fake Send").
TEST_F(EngineTest, ScanCountsFiresMessagesAndWriteOffs) {
  auto& br = AddBroker();
  auto& periodic = AddGroup(br, tyPublish, trSec, 1);
  AddItem(periodic, "Temp", "T1");
  auto& first = AddGroup(br, tyPublish, trFirst0);
  AddItem(first, "Req", "R1");
  auto& sub = AddGroup(br, tySubscrib, trSec, 1);
  AddItem(sub, "Set", "S1");
  clock.At(12, 0, 0);
  Start();
  for (int s = 1; s <= 5; ++s) ScanAt(12, 0, s);
  // The change to 1 is what fires the first-item group on the next scan.
  SetNum("R1", 1);
  ScanAt(12, 0, 5);  // same slot: only the first-item group fires
  const TRunMetrics& m = engine->Metrics();
  ASSERT_EQ(m.groups.size(), 3u);
  // Seconds 1 to 5 give one fire each, and the repeated scan at second 5 adds none.
  EXPECT_EQ(m.groups[0].fires, 5u);
  EXPECT_EQ(m.groups[0].composed, 5u);
  EXPECT_EQ(m.groups[1].fires, 1u);
  EXPECT_EQ(m.groups[1].composed, 1u);
  // A subscribing group does not fire, although it has the same trigger and interval as the
  // periodic one.
  EXPECT_EQ(m.groups[2].fires, 0u);
  EXPECT_EQ(m.tagServer.writes, 1u) << "the first item written off";
  EXPECT_EQ(m.scan.duration.Count(), 7u) << "the first scan and six more";
  // Five periodic messages and one from the first-item group.
  EXPECT_EQ(Sent().size(), 6u);
  EXPECT_EQ(m.tagServer.changes, 1u);
}
