// The run engine's hot paths against the bare cost of what they cannot avoid, measured in the same
// run: the scan against formatting the same values, a Python message against the same call made
// from a Python loop, and write-back against parsing the same payload. Each pair prints the ratio
// as the counter "x_baseline" (median of five runs, spread in x_baseline_min/max) on the second row.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <malloc.h>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchEngine.h"
#include "bench/BenchRatio.h"
#include "config/KSCludLdConst.h"
#include "config/ValueFormat.h"
#include "runtime/PyBinding.h"
#include "runtime/TRunEngine.h"
#include "runtime/TagList.h"
#include "runtime/WriteBack.h"
#include "tagserver/KestaApiD.h"
#include "tests/support/TestSupport.h"

namespace {

using velbench::EnsureApp;
using velbench::gWritten;
using velbench::InstallFakeTagServer;
using velbench::kGroups;
using velbench::kItems;
using velbench::ProcessCpuNs;
using velbench::ScanDocument;
using velbench::ThreadCpuNs;

velbench::TFixedClock gClock;

template <class F>
double TimedLoop(benchmark::State& state, F&& body, double (*clock)() = ThreadCpuNs) {
  const double t0 = clock();
  for (auto _ : state) body();
  const double ns = clock() - t0;
  return state.iterations() ? ns / static_cast<double>(state.iterations()) : 0;
}

// The ratio of the measured path to its baseline, from rounds that alternate the two so that
// both see the same load on a shared machine: the median of five runs with its spread, as the
// counters x_baseline, x_baseline_min and x_baseline_max. With another clock than this thread's,
// x_baseline_scan_thread is the part of the measured path that the calling (scan) thread paid.
template <class B, class M>
velbench::TRatioRuns Ratio(benchmark::State& state, int rounds, B&& baseline, M&& measured,
                           double (*clock)() = ThreadCpuNs) {
  velbench::TRatioRuns runs, threadRuns;
  for (int run = 0; run < velbench::kRuns; ++run) {
    double tb = 0, tm = 0, tmThread = 0;
    for (int r = 0; r < rounds; ++r) {
      double t0 = clock();
      baseline();
      double t1 = clock();
      const double th = ThreadCpuNs();
      measured();
      tmThread += ThreadCpuNs() - th;
      tm += clock() - t1;
      tb += t1 - t0;
    }
    runs.Add(tm, tb);
    threadRuns.Add(tmThread, tb);
  }
  runs.Report(state, "x_baseline");
  if (clock != ThreadCpuNs) state.counters["x_baseline_scan_thread"] = threadRuns.Median();
  return runs;
}

using velbench::TValueMill;

// The baseline: the same values with the same formatter, one string per group.
void FormatGroups(TBrokers& doc, std::string& body) {
  for (auto& gr : doc.Brokers[0]->Groups) {
    body.clear();
    for (auto& it : gr->Items) {
      if (!body.empty()) body += ',';
      body += '"';
      body += it->fMQTTTag;
      body += "\":";
      AppendGeneral(body, it->fpKS->fDbl);
    }
    benchmark::DoNotOptimize(body.data());
  }
}

void BM_ScanBaseline(benchmark::State& state) {
  auto doc = ScanDocument();
  std::vector<TKSData1> live(static_cast<size_t>(kGroups) * kItems);
  size_t k = 0;
  for (auto& gr : doc->Brokers[0]->Groups)
    for (auto& it : gr->Items) it->fpKS = &live[k++];
  TValueMill mill;
  mill.Init(*doc);
  std::string body;
  TimedLoop(state, [&] {
    mill.Turn();
    FormatGroups(*doc, body);
  });
  state.counters["items"] = kGroups * kItems;
}
BENCHMARK(BM_ScanBaseline)->Unit(benchmark::kMillisecond);

void BM_Scan(benchmark::State& state) {
  EnsureApp();  // the bind's result comes back as a queued call
  InstallFakeTagServer();
  auto doc = ScanDocument();
  TRunEngine engine(*doc);
  engine.fbOffline = true;
  engine.SetClock(&gClock);
  engine.SetScanInterval(std::chrono::milliseconds(0));
  std::int64_t sent = 0;
  engine.SetLog([&sent](void*, const std::string&, const std::string&, const std::string&, const std::string& body) {
    sent += static_cast<std::int64_t>(body.size());
  });
  engine.Connect("");
  engine.WaitLinkIdle();  // bound to the tag server: the scans publish from the first
  TValueMill mill;
  mill.Init(*doc);
  TimedLoop(state, [&] {
    mill.Turn();
    engine.ValuesChanged();  // as the tag server's reports of the changes would
    engine.DoProc(false);
  });
  state.counters["bytes_per_scan"] = state.iterations() ? static_cast<double>(sent) / state.iterations() : 0;
  if (sent == 0) state.SkipWithError("the scans published nothing");
  std::string body;
  Ratio(
      state, 20,
      [&] {
        mill.Turn();
        FormatGroups(*doc, body);
      },
      [&] {
        mill.Turn();
        engine.ValuesChanged();
        engine.DoProc(false);
      });
  engine.Disconnect();
  state.counters["items"] = kGroups * kItems;
}
BENCHMARK(BM_Scan)->Unit(benchmark::kMillisecond);

// ---- a Python message ----
// A message is done when its body reached the (offline) broker session, whichever thread ran the
// function; the clock counts every thread of the process.
constexpr int kPyItems = 10;
const char* kPyScript = "def func1(caption, topic, desc, t, datas):\n    return 'ok'\n";

// The baseline's loop in the interpreter: the same call from Python, the datas list of ten
// 5-tuples built from the current values, then funcN.
bool PreparePython() {
  TPythonEngine& py = TPythonEngine::Instance();
  return py.Load() && py.ExecString(kPyScript) &&
         py.ExecString(
             "def _bench_loop(n):\n"
             "    caps = ['cap%d' % i for i in range(10)]\n"
             "    descs = ['desc%d' % i for i in range(10)]\n"
             "    keys = ['key%d' % i for i in range(10)]\n"
             "    etcs = [''] * 10\n"
             "    v = 0.5\n"
             "    for _ in range(n):\n"
             "        v += 1.0\n"
             "        datas = [(caps[i], descs[i], keys[i], v, etcs[i]) for i in range(10)]\n"
             "        func1('Group', 'plant/py', 'desc', 1714564810, datas)\n");
}

void BM_PythonMessageBaseline(benchmark::State& state) {
  if (!PreparePython()) {
    state.SkipWithError("no Python");
    return;
  }
  TPythonEngine& py = TPythonEngine::Instance();
  constexpr int kBatch = 1000;
  TimedLoop(state, [&] { py.ExecString("_bench_loop(" + std::to_string(kBatch) + ")"); }, ProcessCpuNs);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PythonMessageBaseline)->Unit(benchmark::kMicrosecond);

// A run of `groups` Python groups of ten items each, every one firing at every scan.
struct TPyRun {
  testsupport::TempDir dir;
  TBrokers doc;
  std::unique_ptr<TRunEngine> engine;
  std::int64_t sent = 0, ok = 0;
  double v = 0.5;

  explicit TPyRun(int groups) {
    EnsureApp();
    InstallFakeTagServer();
    auto br = std::make_unique<TBroker>();
    br->fMQTTEndPoint = "127.0.0.1";
    for (int g = 0; g < groups; ++g) {
      auto gr = std::make_unique<TMQTTGroup>();
      gr->fCaption = "Group";
      gr->fTopic = "plant/py" + std::to_string(g);
      gr->fDesc = "desc";
      gr->fMQTTType = tyPublishPy1;
      gr->fTriger = trChangeAll;  // a Python group keeps firing while its values differ from the run start
      for (int i = 0; i < kPyItems; ++i) {
        auto it = std::make_unique<TMQTTItem>();
        it->fCaption = "cap" + std::to_string(i);
        it->fDesc = "desc" + std::to_string(i);
        it->fMQTTTag = "key" + std::to_string(i);
        it->fKSTAG = "P" + std::to_string(g) + "_" + std::to_string(i);
        gr->Items.push_back(std::move(it));
      }
      br->Groups.push_back(std::move(gr));
    }
    doc.Brokers.push_back(std::move(br));
    testsupport::WriteFile(dir.File("bench.py"), kPyScript);
    engine = std::make_unique<TRunEngine>(doc);
    engine->fbOffline = true;
    engine->SetClock(&gClock);
    engine->SetScanInterval(std::chrono::milliseconds(0));
    engine->SetLog([this](void*, const std::string& s1, const std::string&, const std::string&, const std::string& body) {
      if (s1 != "Fake Send") return;
      ++sent;
      ok += body == "ok";
    });
    engine->Connect(dir.File("bench.json"));
    engine->WaitLinkIdle();
  }
  ~TPyRun() { engine->Disconnect(); }
  // One scan in which every group fires; returns when every message has been handed over.
  void Scan(std::int64_t groups) {
    v += 1.0;
    for (auto& gr : doc.Brokers[0]->Groups)
      for (auto& it : gr->Items) {
        it->fpKS->fType = tyDouble;
        it->fpKS->fDbl = v;
      }
    const std::int64_t want = sent + groups;
    engine->ValuesChanged();
    engine->DoProc(false);
    while (sent < want) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
};

// The floor of any hand-off to another thread and back, with both threads sleeping between: a
// condition variable there, a queued call back into the event loop, and nothing else.
struct TRoundTrip {
  std::mutex m;
  std::condition_variable cv;
  bool job = false, quit = false;
  std::int64_t answered = 0;
  QObject target;
  std::thread worker;
  TRoundTrip() {
    EnsureApp();
    worker = std::thread([this] {
      std::unique_lock<std::mutex> lock(m);
      for (;;) {
        cv.wait(lock, [this] { return job || quit; });
        if (quit) return;
        job = false;
        QMetaObject::invokeMethod(&target, [this] { ++answered; }, Qt::QueuedConnection);
      }
    });
  }
  ~TRoundTrip() {
    {
      std::lock_guard<std::mutex> lock(m);
      quit = true;
    }
    cv.notify_one();
    worker.join();
  }
  void Once() {
    const std::int64_t want = answered + 1;
    {
      std::lock_guard<std::mutex> lock(m);
      job = true;
    }
    cv.notify_one();
    while (answered < want) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
};

void BM_ThreadRoundTrip(benchmark::State& state) {
  TRoundTrip trip;
  const double cpuNs = TimedLoop(state, [&] { trip.Once(); }, ProcessCpuNs);
  state.counters["cpu_us_per_round_trip"] = cpuNs / 1000;
  std::printf("A bare round trip to another thread and back (condition variable, queued call): %.1f us of process "
              "CPU; load average %s\n",
              cpuNs / 1000, velbench::LoadAverage().c_str());
}
BENCHMARK(BM_ThreadRoundTrip)->Unit(benchmark::kMicrosecond);

// One group firing per scan: each message pays the whole way to the function and back.
void BM_PythonMessage(benchmark::State& state) {
  if (!PreparePython()) {
    state.SkipWithError("no Python");
    return;
  }
  TPyRun run(1);
  const double cpuNs = TimedLoop(state, [&] { run.Scan(1); }, ProcessCpuNs);
  if (run.ok != run.sent) state.SkipWithError("the function did not answer every message");
  // The hand-off's fixed cost per scan (both threads), beside the call itself.
  state.counters["cpu_us_per_message"] = cpuNs / 1000;
  TPythonEngine& py = TPythonEngine::Instance();
  const auto runs = Ratio(
      state, 50, [&] { py.ExecString("_bench_loop(200)"); },
      [&] {
        for (int i = 0; i < 200; ++i) run.Scan(1);
      },
      ProcessCpuNs);
  std::printf("Python message of %d items, one group per scan: %.1f us of process CPU per message (target at most "
              "10 us); against the same call from a Python loop %s; load average %s\n",
              kPyItems, cpuNs / 1000, runs.Text().c_str(), velbench::LoadAverage().c_str());
}
BENCHMARK(BM_PythonMessage)->Unit(benchmark::kMicrosecond);

// 100 groups firing in the same scan, as a plant with many Python groups does.
void BM_PythonMessages(benchmark::State& state) {
  if (!PreparePython()) {
    state.SkipWithError("no Python");
    return;
  }
  constexpr int kGroupsPerScan = 100;
  TPyRun run(kGroupsPerScan);
  TimedLoop(state, [&] { run.Scan(kGroupsPerScan); }, ProcessCpuNs);
  state.SetItemsProcessed(state.iterations() * kGroupsPerScan);
  if (run.ok != run.sent) state.SkipWithError("the function did not answer every message");
  // The same rounds also time one bare round trip per scan: the part of the ratio no batching can
  // take away, measured under the same load as the rest (which changes from second to second here).
  TPythonEngine& py = TPythonEngine::Instance();
  TRoundTrip trip;
  velbench::TRatioRuns runs, scanThread, floor;
  for (int r = 0; r < velbench::kRuns; ++r) {
    double tb = 0, tm = 0, tt = 0, tf = 0;
    for (int round = 0; round < 20; ++round) {
      const double t0 = ProcessCpuNs();
      py.ExecString("_bench_loop(200)");
      const double t1 = ProcessCpuNs(), th = ThreadCpuNs();
      for (int i = 0; i < 2; ++i) run.Scan(kGroupsPerScan);
      const double t2 = ProcessCpuNs();
      tt += ThreadCpuNs() - th;
      for (int i = 0; i < 2; ++i) trip.Once();
      tf += ProcessCpuNs() - t2;
      tb += t1 - t0;
      tm += t2 - t1;
    }
    runs.Add(tm, tb);
    scanThread.Add(tt, tb);
    floor.Add(tb + tf, tb);
  }
  runs.Report(state, "x_baseline");
  state.counters["x_baseline_scan_thread"] = scanThread.Median();
  state.counters["x_floor"] = floor.Median();
  std::printf("Python messages, %d groups in one scan: %s of the same calls from a Python loop; that loop with "
              "one bare round trip per scan added: %s; above that floor: %.2fx; load average %s\n",
              kGroupsPerScan, runs.Text().c_str(), floor.Text().c_str(), runs.Median() - floor.Median(),
              velbench::LoadAverage().c_str());
}
BENCHMARK(BM_PythonMessages)->Unit(benchmark::kMicrosecond);

// ---- write-back ----
std::vector<std::string> Payloads() {
  std::vector<std::string> out;
  for (int p = 0; p < 16; ++p) {
    std::string s = "{";
    for (int i = 0; i < 10; ++i) {
      if (i) s += ',';
      s += "\"tag" + std::to_string(i) + "\":";
      AppendGeneral(s, p * 10.25 + i * 0.5 - 3);
    }
    s += '}';
    out.push_back(s);
  }
  return out;
}

void BM_WriteBackBaseline(benchmark::State& state) {
  const auto payloads = Payloads();
  size_t k = 0;
  TimedLoop(state, [&] {
    rapidjson::Document d;
    d.Parse(payloads[k++ % payloads.size()].c_str());
    benchmark::DoNotOptimize(d.IsObject());
  });
}
BENCHMARK(BM_WriteBackBaseline);

void BM_WriteBack(benchmark::State& state) {
  InstallFakeTagServer();
  TBrokers doc;
  auto br = std::make_unique<TBroker>();
  auto gr = std::make_unique<TMQTTGroup>();
  gr->fMQTTType = tySubscrib;
  for (int i = 0; i < 10; ++i) {
    auto it = std::make_unique<TMQTTItem>();
    it->fMQTTTag = "tag" + std::to_string(i);
    it->fKSTAG = "W" + std::to_string(i);
    gr->Items.push_back(std::move(it));
  }
  br->Groups.push_back(std::move(gr));
  doc.Brokers.push_back(std::move(br));
  TTagList tags;
  tags.Build(doc);
  TKSDatas datas(tags.size());
  for (size_t i = 0; i < datas.size(); ++i) datas[i].fid = static_cast<std::int32_t>(i + 1);
  TSubsMap map;
  map.Build(*doc.Brokers[0], tags);
  TWriteBack wb;
  std::int64_t rows = 0;
  const TWriteBack::TRowLog log = [&rows](const std::string&, const std::string&, const std::string&) { ++rows; };
  const auto payloads = Payloads();
  const std::string topic = "plant/in";
  size_t k = 0;
  const std::int64_t before = gWritten;
  TimedLoop(state, [&] { wb.Handle(map, datas, topic, payloads[k++ % payloads.size()], log); });
  if (gWritten - before != state.iterations() * (10 + 80)) state.SkipWithError("not every value was written");
  Ratio(
      state, 200,
      [&] {
        for (int i = 0; i < 100; ++i) {
          rapidjson::Document d;
          d.Parse(payloads[k++ % payloads.size()].c_str());
          benchmark::DoNotOptimize(d.IsObject());
        }
      },
      [&] {
        for (int i = 0; i < 100; ++i) wb.Handle(map, datas, topic, payloads[k++ % payloads.size()], log);
      });
}
BENCHMARK(BM_WriteBack);

}  // namespace

namespace {
// Heap bytes in use: unlike the resident size, not hidden by memory that earlier benchmarks freed.
double ResidentBytes() {
  const struct mallinfo2 mi = mallinfo2();
  return static_cast<double>(mi.uordblks + mi.hblkhd);
}

// What a run adds per item on top of the loaded document: tag list, live values, bindings, ids.
void BM_RunMemory(benchmark::State& state) {
  EnsureApp();
  InstallFakeTagServer();
  for (auto _ : state) {
    const double before = ResidentBytes();
    auto doc = ScanDocument();
    const double loaded = ResidentBytes();
    TRunEngine engine(*doc);
    engine.fbOffline = true;
    engine.SetClock(&gClock);
    engine.SetScanInterval(std::chrono::milliseconds(0));
    engine.SetLog([](void*, const std::string&, const std::string&, const std::string&, const std::string&) {});
    engine.Connect("");
    engine.WaitLinkIdle();
    engine.DoProc(false);
    const double running = ResidentBytes();
    const double items = kGroups * kItems;
    state.counters["doc_bytes_per_item"] = (loaded - before) / items;
    state.counters["run_bytes_per_item"] = (running - loaded) / items;
    engine.Disconnect();
  }
}
BENCHMARK(BM_RunMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
}  // namespace
