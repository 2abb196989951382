// The queue on disk against its baselines, in one run:
// - a session streaming 10,000 messages a second to a real mosquitto (a counting mosquitto_sub
//   is the judge) with its queue on disk, against the same session with the memory queue: the
//   rate at which messages reach the judge (target: at least 0.8x), and the CPU per message;
// - the store's append and group commit per message against a bare SQLite insert loop into the
//   same table with the same commit policy (WAL, synchronous=FULL, a commit every 1,000 rows):
//   target within 1.3x.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sqlite3.h>

#include "bench/BenchApp.h"
#include "bench/BenchBroker.h"
#include "bench/BenchCpu.h"
#include "bench/BenchRatio.h"
#include "runtime/TCommBroker.h"
#include "runtime/TDiskStore.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace testsupport;
using Clock = std::chrono::steady_clock;

using velbench::EnsureApp;

std::string Body(int i) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "{\"TIMESTAMP\":\"2026-12-15T12:00:10Z\",\"seq\":%07d,\"Temp\":21.5,\"pad\":\"", i);
  std::string s = buf;
  s.append(98 - s.size(), 'x');
  return s + "\"}";
}

using velbench::QuietBroker;
using velbench::SelfCpuSeconds;

struct TStream {
  double msgPerS = 0;    // reaching the judge
  double cpuPerMsg = 0;  // seconds of this process (every thread) per message
};

// kSeconds of 10,000 messages a second (100 every 10 ms), until the judge has them all.
TStream Stream(const QuietBroker& mq, bool disk, int round) {
  constexpr int kRate = 10000, kSeconds = 3, kTotal = kRate * kSeconds;
  TempDir dir;
  const std::string topic = std::string("bench/") + (disk ? "disk" : "mem") + std::to_string(round);
  // A persistent session registered before anything is sent misses nothing.
  std::vector<std::string> sub = {"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(mq.Port()), "-t", topic,
                                  "-q", "1", "-c", "-i", "judge-" + topic.substr(6)};
  auto reg = sub;
  reg.push_back("-E");
  Run(reg);
  sub.insert(sub.end(), {"-C", std::to_string(kTotal)});
  Child judge(sub, dir.File("sub.out"), dir.File("sub.err"));
  TBroker b;
  b.fCaption = "Bench";
  b.fMQTTEndPoint = "127.0.0.1";
  b.fMQTTport = mq.Port();
  TCommBroker s;
  if (disk) {
    s.Settings().fStorePath = dir.File("bench.queue");
    s.Settings().fStore.minFreeBytes = 0;
  }
  s.Settings().fQueueRowMs = 0;
  s.Open(false, &b, [](void*, const std::string&, const std::string&, const std::string&, const std::string&) {});
  WaitUntil([&] { return s.fbConnected; });
  std::vector<std::string> bodies;
  for (int i = 0; i < kTotal; ++i) bodies.push_back(Body(i));
  const double cpu0 = SelfCpuSeconds();
  const auto t0 = Clock::now();
  int next = 0;
  QEventLoop loop;
  QTimer pace, poll;
  QObject::connect(&pace, &QTimer::timeout, [&] {
    // As many as are due by now: the pace holds even when a tick comes late.
    const auto due = static_cast<int>(std::chrono::duration<double>(Clock::now() - t0).count() * kRate) + 100;
    for (; next < std::min(due, kTotal); ++next) s.DoPublish(topic, bodies[static_cast<size_t>(next)]);
    if (next >= kTotal) pace.stop();
  });
  QObject::connect(&poll, &QTimer::timeout, [&] {
    // Never longer than a minute, whatever happens to the judge.
    if (!judge.Running() || Clock::now() - t0 > std::chrono::seconds(60)) loop.quit();
  });
  pace.start(10);
  poll.start(5);
  loop.exec();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = SelfCpuSeconds() - cpu0;
  s.Close();
  return {kTotal / secs, cpu / kTotal};
}

void BM_DiskQueueVsMemoryQueueAt10kPerSecond(benchmark::State& state) {
  EnsureApp();
  QuietBroker mq;
  velbench::TRatioRuns ratio;
  double diskRate = 0, memRate = 0, diskCpu = 0, memCpu = 0;
  int round = 0;
  for (auto _ : state) {
    // Alternate the order so that neither side always meets a warmer broker.
    TStream d, m;
    if (round % 2 == 0) {
      d = Stream(mq, true, round);
      m = Stream(mq, false, round);
    } else {
      m = Stream(mq, false, round);
      d = Stream(mq, true, round);
    }
    ratio.Add(d.msgPerS, m.msgPerS);
    diskRate += d.msgPerS;
    memRate += m.msgPerS;
    diskCpu += d.cpuPerMsg;
    memCpu += m.cpuPerMsg;
    ++round;
  }
  ratio.Report(state, "disk_vs_memory");
  std::printf("10,000 msg/s to mosquitto: disk %.0f msg/s, memory %.0f msg/s, disk/memory %s (target >= 0.8); "
              "CPU per message: disk %.1f us, memory %.1f us; load %s\n",
              diskRate / round, memRate / round, ratio.Text().c_str(), diskCpu / round * 1e6, memCpu / round * 1e6,
              velbench::LoadAverage().c_str());
}

constexpr int kAppends = 100000;

// The store: every append, committed in groups, until Close has made the last commit.
std::pair<double, double> StoreAppends(const std::vector<std::string>& bodies) {
  TempDir dir;
  TStoreLimits lim;
  lim.minFreeBytes = 0;
  const double cpu0 = SelfCpuSeconds();
  const auto t0 = Clock::now();
  {
    TDiskStore st(dir.File("a.queue"), lim, TStoreEvents{});
    for (int i = 0; i < kAppends; ++i) st.Append(i + 1, "bench/t", bodies[static_cast<size_t>(i)]);
    st.Close();
  }
  return {std::chrono::duration<double>(Clock::now() - t0).count(), SelfCpuSeconds() - cpu0};
}

// The same rows into the same table by a bare loop: WAL, synchronous=FULL, a commit per 1,000.
std::pair<double, double> BareInserts(const std::vector<std::string>& bodies) {
  TempDir dir;
  const double cpu0 = SelfCpuSeconds();
  const auto t0 = Clock::now();
  sqlite3* db = nullptr;
  sqlite3_open(dir.File("b.db").c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA auto_vacuum=INCREMENTAL; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
               "CREATE TABLE queue(seq INTEGER PRIMARY KEY AUTOINCREMENT, at INTEGER NOT NULL, topic TEXT NOT NULL,"
               " body TEXT NOT NULL, size INTEGER NOT NULL)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO queue(seq, at, topic, body, size) VALUES(?,?,?,?,?)", -1, &ins, nullptr);
  const std::string topic = "bench/t";
  for (int i = 0; i < kAppends; ++i) {
    if (i % 1000 == 0) sqlite3_exec(db, i ? "COMMIT; BEGIN IMMEDIATE" : "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    const std::string& b = bodies[static_cast<size_t>(i)];
    sqlite3_bind_int64(ins, 1, i + 1);
    sqlite3_bind_int64(ins, 2, 1765800000);
    sqlite3_bind_text(ins, 3, topic.data(), static_cast<int>(topic.size()), SQLITE_STATIC);
    sqlite3_bind_text(ins, 4, b.data(), static_cast<int>(b.size()), SQLITE_STATIC);
    sqlite3_bind_int64(ins, 5, static_cast<sqlite3_int64>(topic.size() + b.size()));
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_finalize(ins);
  sqlite3_close(db);
  return {std::chrono::duration<double>(Clock::now() - t0).count(), SelfCpuSeconds() - cpu0};
}

void BM_StoreAppendCommitVsBareSqlite(benchmark::State& state) {
  std::vector<std::string> bodies;
  for (int i = 0; i < kAppends; ++i) bodies.push_back(Body(i));
  velbench::TRatioRuns wall, cpu;
  double storeCpu = 0, bareCpu = 0;
  int round = 0;
  for (auto _ : state) {
    std::pair<double, double> a, b;
    if (round % 2 == 0) {
      a = StoreAppends(bodies);
      b = BareInserts(bodies);
    } else {
      b = BareInserts(bodies);
      a = StoreAppends(bodies);
    }
    wall.Add(a.first, b.first);
    cpu.Add(a.second, b.second);
    storeCpu += a.second;
    bareCpu += b.second;
    ++round;
  }
  wall.Report(state, "store_vs_bare_time");
  cpu.Report(state, "store_vs_bare_cpu");
  std::printf("append+commit per message, store / bare SQLite loop: time %s, CPU %s (target <= 1.3x); "
              "CPU per message: store %.2f us, bare %.2f us; load %s\n",
              wall.Text().c_str(), cpu.Text().c_str(), storeCpu / round / kAppends * 1e6,
              bareCpu / round / kAppends * 1e6, velbench::LoadAverage().c_str());
}

}  // namespace

BENCHMARK(BM_DiskQueueVsMemoryQueueAt10kPerSecond)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StoreAppendCommitVsBareSqlite)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
