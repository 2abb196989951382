// Change notifications through libKestaApi.so: 100,000 subscribed tags of a live kestrane-sim all
// change at once ("bump"); measured from the request until the change callback has seen every
// change. Baseline in the same run: the same change bytes sent over a bare Unix socket pair to a
// reader thread that walks them with the same consumer. The two alternate round by round; the
// ratio is printed as the median of five runs with its spread, in wall time and in CPU time.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "bench/BenchCpu.h"
#include "bench/BenchRatio.h"
#include "bench/BenchTagServer.h"
#include "tagserver/KestaApiD.h"
#include "tests/tagserver/SimServer.h"

namespace {

using velbench::ProcessCpuSeconds;
using velbench::SelfCpuSeconds;

constexpr int kTags = 100000;

// What a change callback does at least: walk every entry and use its value.
struct TConsumer {
  std::atomic<long long> seen{0};
  double sum = 0;
  void Consume(std::int32_t n, const char* p) {
    for (std::int32_t i = 0; i < n; ++i) {
      std::int32_t key;
      std::memcpy(&key, p, 4);
      p += 4;
      if (key < 0) {
        std::uint16_t len;
        std::memcpy(&len, p, 2);
        p += 2 + len;
      } else {
        double d;
        std::memcpy(&d, p, 8);
        sum += d;
        p += 8;
      }
    }
    seen.fetch_add(n, std::memory_order_release);
    seen.notify_all();
  }
};

void ChangeCb(void* user, std::int32_t, std::int32_t n, const void* buffer) {
  static_cast<TConsumer*>(user)->Consume(n, static_cast<const char*>(buffer));
}

// Sleeps rather than spins: on a small machine a spinning waiter takes the core that the server
// or the reader needs.
void WaitSeen(TConsumer& c, long long target) {
  while (true) {
    long long v = c.seen.load(std::memory_order_acquire);
    if (v >= target) return;
    c.seen.wait(v, std::memory_order_acquire);
  }
}

std::string ProgramDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string p(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return p.substr(0, p.rfind('/'));
}

struct TSetup {
  std::unique_ptr<testsupport::SimServer> sim;
  TConsumer consumer;
  int ctl = -1;  // a raw connection for the bump requests
  std::uint32_t seq = 0;
  std::string error;

  TSetup() {
    std::string bin = std::getenv("VELMORA_BIN_DIR") ? testsupport::BinDir() : ProgramDir();
    setenv("VELMORA_BIN_DIR", bin.c_str(), 1);
    setenv("VELMORA_KESTAAPI", (bin + "/libKestaApi.so").c_str(), 1);
    std::string json = "[";
    for (int i = 0; i < kTags; ++i) {
      char line[64];
      std::snprintf(line, sizeof line, "%s{\"name\":\"T%06d\",\"value\":%d}", i ? "," : "", i, i);
      json += line;
    }
    json += "]";
    sim = std::make_unique<testsupport::SimServer>(json);
    if (!sim->Start()) {
      error = "kestrane-sim did not start: " + sim->Err();
      return;
    }
    if (!velbench::SubscribeSeries(sim->Socket(), "T%06d", kTags, ChangeCb, &consumer, &error)) return;
    ctl = testsupport::ConnectSocket(sim->Socket());
  }

  // Asks the server to change every tag at once and reads its status reply.
  bool Bump() {
    char frame[17];
    std::uint32_t len = 13, s = ++seq;
    double delta = 1;
    std::memcpy(frame, &len, 4);
    frame[4] = 8;  // bump
    std::memcpy(frame + 5, &s, 4);
    std::memcpy(frame + 9, &delta, 8);
    if (send(ctl, frame, sizeof frame, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof frame)) return false;
    char reply[256];
    std::uint32_t need = 0;
    size_t have = 0;
    while (have < 4 || have < 4 + need) {
      ssize_t n = recv(ctl, reply + have, sizeof reply - have, 0);
      if (n <= 0) return false;
      have += static_cast<size_t>(n);
      if (have >= 4) std::memcpy(&need, reply, 4);
      if (need > sizeof reply - 4) return false;
    }
    return true;
  }
};

TSetup& Setup() {
  static TSetup s;
  return s;
}

// The same change frame over a socket pair, walked by the same consumer on a reader thread.
class TBaseline {
 public:
  TBaseline() {
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fFd);
    std::uint32_t n = kTags;
    std::string body;
    body.push_back(110);
    std::int32_t handle = 1;
    body.append(reinterpret_cast<const char*>(&handle), 4);
    body.append(reinterpret_cast<const char*>(&n), 4);
    for (std::int32_t i = 0; i < kTags; ++i) {
      double d = i + 0.5;
      body.append(reinterpret_cast<const char*>(&i), 4);
      body.append(reinterpret_cast<const char*>(&d), 8);
    }
    auto len = static_cast<std::uint32_t>(body.size());
    fFrame.assign(reinterpret_cast<const char*>(&len), 4);
    fFrame += body;
    fReader = std::thread([this] { Read(); });
  }
  ~TBaseline() {
    shutdown(fFd[0], SHUT_RDWR);
    fReader.join();
    close(fFd[0]);
    close(fFd[1]);
  }
  // Sends one frame and waits until the reader has consumed it.
  void Round() {
    long long target = fConsumer.seen.load() + kTags;
    for (size_t off = 0; off < fFrame.size();) {
      ssize_t n = send(fFd[0], fFrame.data() + off, fFrame.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
    WaitSeen(fConsumer, target);
  }

 private:
  void Read() {
    std::vector<char> buf(fFrame.size() * 2);
    size_t have = 0;
    while (true) {
      ssize_t n = recv(fFd[1], buf.data() + have, buf.size() - have, 0);
      if (n <= 0) return;
      have += static_cast<size_t>(n);
      while (have >= 4) {
        std::uint32_t len;
        std::memcpy(&len, buf.data(), 4);
        if (have < 4 + len) break;
        std::int32_t count;
        std::memcpy(&count, buf.data() + 9, 4);
        fConsumer.Consume(count, buf.data() + 13);
        std::memmove(buf.data(), buf.data() + 4 + len, have - 4 - len);
        have -= 4 + len;
      }
    }
  }
  int fFd[2];
  std::string fFrame;
  std::thread fReader;
  TConsumer fConsumer;
};

struct TCost {
  double wall = 0, cpu = 0;
  double server = 0;  // the server's part of cpu
};

// Runs of alternating rounds (which side goes first alternates too): wall time is what a user
// waits, CPU time (this process plus the server) is the work done and stays readable when the
// shared machine is busy.
constexpr int kRounds = 40;

void BM_TagServerChanges(benchmark::State& state) {
  TSetup& s = Setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  // A fresh socket pair, reader and buffers for each run: one unlucky placement of them (seen here
  // as a baseline twice as slow for a whole process) must not set the figure of every run.
  auto fresh = [] {
    auto b = std::make_unique<TBaseline>();
    b->Round();  // warm: buffers touched, reader awake once
    return b;
  };
  auto base = fresh();
  const pid_t server = s.sim->Process().Pid();
  auto lib = [&](TCost& c) {
    long long target = s.consumer.seen.load() + kTags;
    const double s0 = ProcessCpuSeconds(server);
    const double c0 = SelfCpuSeconds() + s0;
    const auto t0 = std::chrono::steady_clock::now();
    if (!s.Bump()) return false;
    WaitSeen(s.consumer, target);
    const auto t1 = std::chrono::steady_clock::now();
    const double s1 = ProcessCpuSeconds(server);
    c.server += s1 - s0;
    c.cpu += SelfCpuSeconds() + s1 - c0;
    c.wall += std::chrono::duration<double>(t1 - t0).count();
    return true;
  };
  auto bare = [&](TCost& c) {
    const double c0 = SelfCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    base->Round();
    const auto t1 = std::chrono::steady_clock::now();
    c.cpu += SelfCpuSeconds() - c0;
    c.wall += std::chrono::duration<double>(t1 - t0).count();
  };
  // Warm-up: the library's and the server's buffers grown once.
  for (int i = 0; i < 3; ++i) {
    TCost w;
    if (!lib(w)) {
      state.SkipWithError("bump failed");
      return;
    }
  }
  velbench::TRatioRuns wall, cpu;
  TCost libRun, baseRun, libAll, baseAll;
  int round = 0;
  for (auto _ : state) {
    TCost l;
    bool ok = true;
    if (round % 2 == 0) {
      ok = lib(l);
      bare(baseRun);
    } else {
      bare(baseRun);
      ok = lib(l);
    }
    if (!ok) {
      state.SkipWithError("bump failed");
      return;
    }
    state.SetIterationTime(l.wall);
    libRun.wall += l.wall;
    libRun.cpu += l.cpu;
    libRun.server += l.server;
    if (++round % kRounds == 0) {
      wall.Add(libRun.wall, baseRun.wall);
      cpu.Add(libRun.cpu, baseRun.cpu);
      libAll.wall += libRun.wall;
      libAll.cpu += libRun.cpu;
      libAll.server += libRun.server;
      baseAll.wall += baseRun.wall;
      baseAll.cpu += baseRun.cpu;
      libRun = baseRun = TCost{};
      base = fresh();
    }
  }
  const double changes = static_cast<double>(round) * kTags;
  state.counters["changes_per_s"] = changes / libAll.wall;
  state.counters["baseline_per_s"] = changes / baseAll.wall;
  state.counters["cpu_ns_per_change"] = libAll.cpu / changes * 1e9;
  state.counters["server_cpu_ns_per_change"] = libAll.server / changes * 1e9;
  state.counters["baseline_cpu_ns_per_change"] = baseAll.cpu / changes * 1e9;
  wall.Report(state, "x_baseline");
  cpu.Report(state, "x_baseline_cpu");
  std::printf("tag changes through kestrane-sim and libKestaApi against the same bytes over a bare socket pair:\n"
              "  wall time %s, CPU time %s; target within 3x; load average %s\n",
              wall.Text().c_str(), cpu.Text().c_str(), velbench::LoadAverage().c_str());
}
BENCHMARK(BM_TagServerChanges)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(velbench::kRuns * kRounds);

}  // namespace
