// The scan of 100,000 items with monitoring on (the snapshot published once a second and
// /metrics scraped once a second over HTTP) against the same scan with monitoring off, in the
// same run. A run scans twice a second, so "once a second" is once per two scans here. The
// ratio is of the scan thread's CPU time; the scrapes' own threads are printed beside it.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <condition_variable>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bench/BenchEngine.h"
#include "bench/BenchRatio.h"
#include "config/KSCludLdConst.h"
#include "runtime/MetricsService.h"
#include "runtime/TRunEngine.h"
#include "tagserver/KestaApiD.h"

namespace {

using velbench::kGroups;
using velbench::kItems;
using velbench::ProcessCpuNs;
using velbench::ThreadCpuNs;

// A Prometheus server's part: one GET of /metrics each time it is woken, read to the end.
class TScraper {
 public:
  explicit TScraper(int port) : fPort(port), fThread([this] { Loop(); }) {}
  ~TScraper() {
    {
      std::lock_guard<std::mutex> lock(fM);
      fStop = true;
    }
    fCv.notify_one();
    fThread.join();
  }
  void Wake() {
    {
      std::lock_guard<std::mutex> lock(fM);
      ++fWanted;
    }
    fCv.notify_one();
  }
  std::uint64_t Scrapes() const { return fDone.load(); }
  std::uint64_t Bytes() const { return fBytes.load(); }
  double CpuNs() const { return fCpuNs.load(); }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(fM);
    while (true) {
      fCv.wait(lock, [this] { return fStop || fWanted > 0; });
      if (fStop) return;
      fWanted = 0;
      lock.unlock();
      const double t0 = ThreadCpuNs();
      fBytes += Get();
      fCpuNs.store(fCpuNs.load() + ThreadCpuNs() - t0);
      ++fDone;
      lock.lock();
    }
  }
  size_t Get() const {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(fPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size_t total = 0;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const char req[] = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
      if (write(fd, req, sizeof req - 1) == static_cast<ssize_t>(sizeof req - 1)) {
        char buf[65536];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) total += static_cast<size_t>(n);
      }
    }
    close(fd);
    return total;
  }

  int fPort;
  std::mutex fM;
  std::condition_variable fCv;
  bool fStop = false;
  int fWanted = 0;
  std::atomic<std::uint64_t> fDone{0}, fBytes{0};
  std::atomic<double> fCpuNs{0};
  std::thread fThread;
};

void BM_ScanWithMetrics(benchmark::State& state) {
  velbench::EnsureApp();
  velbench::InstallFakeTagServer();
  velbench::TFixedClock clock;
  auto doc = velbench::ScanDocument();
  TRunEngine engine(*doc);
  engine.fbOffline = true;
  engine.SetClock(&clock);
  engine.SetScanInterval(std::chrono::milliseconds(0));
  std::int64_t sent = 0;
  engine.SetLog([&sent](void*, const std::string&, const std::string&, const std::string&, const std::string& body) {
    sent += static_cast<std::int64_t>(body.size());
  });
  engine.Connect("");
  engine.WaitLinkIdle();  // bound to the tag server: the scans publish from the first
  TMetricsService metrics(engine, "127.0.0.1:0");
  std::string why;
  if (!metrics.Start(&why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  TScraper scraper(metrics.Port());

  // Every tenth value changes per scan, so every group fires every scan.
  velbench::TValueMill mill;
  mill.Init(*doc);
  auto scan = [&] {
    mill.Turn();
    engine.ValuesChanged();
    engine.DoProc(false);
  };
  auto second = [&](bool on) {
    scan();
    scan();
    if (on) {
      metrics.Publish();
      scraper.Wake();
    }
  };

  for (auto _ : state) second(true);
  if (sent == 0) {
    state.SkipWithError("the scans published nothing");
    return;
  }

  velbench::TRatioRuns runs, processRuns;
  const double scraperBefore = scraper.CpuNs();
  double onNs = 0;
  int onRounds = 0;
  for (int run = 0; run < velbench::kRuns; ++run) {
    double off = 0, on = 0, offP = 0, onP = 0;
    for (int r = 0; r < 20; ++r) {
      double p0 = ProcessCpuNs(), t0 = ThreadCpuNs();
      second(false);
      double t1 = ThreadCpuNs(), p1 = ProcessCpuNs();
      second(true);
      double t2 = ThreadCpuNs(), p2 = ProcessCpuNs();
      off += t1 - t0;
      on += t2 - t1;
      offP += p1 - p0;
      onP += p2 - p1;
    }
    onNs += on;
    onRounds += 20;
    runs.Add(on, off);
    processRuns.Add(onP, offP);
  }
  runs.Report(state, "x_metrics_off");
  processRuns.Report(state, "x_metrics_off_process");
  state.counters["items"] = kGroups * kItems;
  state.counters["scrapes"] = static_cast<double>(scraper.Scrapes());
  state.counters["scrape_bytes"] = scraper.Scrapes() ? static_cast<double>(scraper.Bytes()) / scraper.Scrapes() : 0;
  state.counters["scrape_cpu_us"] =
      onRounds ? (scraper.CpuNs() - scraperBefore) / 1e3 / onRounds : 0;
  std::printf("scan of %d items, monitoring on (published and scraped once per two scans) against off: %s by the "
              "scan thread, %s by the whole process; load average %s (shared machine)\n",
              kGroups * kItems, runs.Text().c_str(), processRuns.Text().c_str(), velbench::LoadAverage().c_str());
  benchmark::DoNotOptimize(onNs);
  engine.Disconnect();
}
BENCHMARK(BM_ScanWithMetrics)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
