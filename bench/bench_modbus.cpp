// Polling 10,000 holding registers from a local libmodbus server through kestrane-sim, delivered to
// a libKestaApi change subscriber, against a bare libmodbus read loop of the same registers (80
// requests of 125). The server and the bare loop are small programs of their own
// (velmora-bench-modbus, libmodbus alone); the server changes every register each time a sweep
// starts at address 0, so every sweep is 10,000 changes. Measured: the time for a number of sweeps
// to reach the subscriber (kestrane-sim polling as fast as the device answers, from its first
// sweep after being resumed) against the time the bare loop takes for as many. kestrane-sim is
// stopped (SIGSTOP) while the bare loop runs, so the two never share the server. Target: within
// 1.3x.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#include <vector>

#include "bench/BenchRatio.h"
#include "bench/BenchTagServer.h"
#include "tagserver/KestaApiD.h"
#include "tests/tagserver/SimServer.h"

namespace {

constexpr int kRegs = 10000;
constexpr int kSweeps = 100;  // a round

// The subscriber: decodes every change and keeps the last register's, which says the sweep.
struct TSubscriber {
  std::atomic<std::uint32_t> lastSweep{0};
  double sum = 0;
  std::atomic<long long> changes{0};
  void Consume(std::int32_t n, const char* p) {
    double last = -1;
    for (std::int32_t i = 0; i < n; ++i) {
      std::int32_t key;
      std::memcpy(&key, p, 4);
      double d;
      std::memcpy(&d, p + 4, 8);
      p += 12;
      sum += d;
      if (key == kRegs - 1) last = d;
    }
    changes.fetch_add(n);
    if (last >= 0) {
      lastSweep.store(static_cast<std::uint32_t>(last) - (kRegs - 1));
      lastSweep.notify_all();
    }
  }
};

void ChangeCb(void* user, std::int32_t, std::int32_t n, const void* buffer) {
  static_cast<TSubscriber*>(user)->Consume(n, static_cast<const char*>(buffer));
}

std::string ProgramDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string p(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return p.substr(0, p.rfind('/'));
}

std::string Helper() { return testsupport::BinDir() + "/velmora-bench-modbus"; }

// The bare read loop: a process that stays, told over a pipe how many sweeps to read.
class TBareReader {
 public:
  bool Start(int port) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string exe = Helper(), mode = "read", p = std::to_string(port);
    std::vector<char*> argv{exe.data(), mode.data(), p.data(), nullptr};
    const int rc = posix_spawn(&fPid, exe.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    fIn = in[1];
    fOut = fdopen(out[0], "r");
    return rc == 0 && fOut;
  }
  ~TBareReader() {
    if (fIn >= 0) close(fIn);
    if (fOut) std::fclose(fOut);
    if (fPid > 0) waitpid(fPid, nullptr, 0);
  }
  bool Sweeps(int n, double& wall, double& cpu) {
    std::string line = std::to_string(n) + "\n";
    if (write(fIn, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    double flag = 0;
    return std::fscanf(fOut, "%lf %lf %lf", &wall, &cpu, &flag) == 3;
  }

 private:
  pid_t fPid = -1;
  int fIn = -1;
  FILE* fOut = nullptr;
};

struct TRig {
  testsupport::TempDir dir;
  int port = testsupport::FreeTcpPort();
  testsupport::Child device;
  std::unique_ptr<testsupport::SimServer> sim;
  TSubscriber sub;
  std::string error;

  TRig() {
    std::string bin = std::getenv("VELMORA_BIN_DIR") ? testsupport::BinDir() : ProgramDir();
    setenv("VELMORA_BIN_DIR", bin.c_str(), 1);
    device = testsupport::Child({Helper(), "serve", std::to_string(port)}, dir.File("dev.out"), dir.File("dev.err"));
    if (!testsupport::WaitUntil([&] { return device.Out().find("ready") != std::string::npos || !device.Running(); }) ||
        !device.Running()) {
      error = "the Modbus server did not start: " + device.Err();
      return;
    }
    setenv("VELMORA_KESTAAPI", (bin + "/libKestaApi.so").c_str(), 1);
    std::string json = R"({"devices": [{"id": "bench", "host": "127.0.0.1", "port": )" + std::to_string(port) +
                       R"(, "poll": 0}], "tags": [)";
    for (int i = 0; i < kRegs; ++i)
      json += (i ? "," : "") + std::string(R"({"name": "R)") + std::to_string(i) +
              R"(", "modbus": {"device": "bench", "table": "holding", "address": )" + std::to_string(i) + "}}";
    json += "]}";
    sim = std::make_unique<testsupport::SimServer>(json);
    if (!sim->Start()) {
      error = "kestrane-sim did not start: " + sim->Err();
      return;
    }
    velbench::SubscribeSeries(sim->Socket(), "R%d", kRegs, ChangeCb, &sub, &error);
  }
};

// Waits until the subscriber has a sweep at or after target (sweep numbers wrap at 2^16).
bool WaitSweep(TSubscriber& s, std::uint32_t target, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    std::uint32_t v = s.lastSweep.load();
    if (static_cast<std::int16_t>(static_cast<std::uint16_t>(v - target)) >= 0) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// CPU time of another process (kestrane-sim, the device), every thread of it, from the
// scheduler's own account.
double ProcessCpuSeconds(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
  DIR* dir = opendir(path);
  if (!dir) return 0;
  unsigned long long total = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string stat = std::string(path) + "/" + e->d_name + "/schedstat";
    FILE* f = std::fopen(stat.c_str(), "r");
    if (!f) continue;
    unsigned long long ns = 0;
    if (std::fscanf(f, "%llu", &ns) == 1) total += ns;
    std::fclose(f);
  }
  closedir(dir);
  return static_cast<double>(total) * 1e-9;
}

double SelfCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_ModbusPolling(benchmark::State& state) {
  static TRig rig;
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  const pid_t simPid = rig.sim->Process().Pid();
  const pid_t devPid = rig.device.Pid();
  double simCpu = 0, bareCpu = 0;
  auto viaSim = [&](double& secs) {
    const std::uint32_t stale = rig.sub.lastSweep.load();
    kill(simPid, SIGCONT);
    // From the first sweep after the resume: kSweeps more.
    if (!WaitSweep(rig.sub, stale + 1, std::chrono::seconds(30))) return false;
    const double c0 = SelfCpuSeconds() + ProcessCpuSeconds(simPid) + ProcessCpuSeconds(devPid);
    const auto t0 = std::chrono::steady_clock::now();
    const std::uint32_t first = rig.sub.lastSweep.load();
    if (!WaitSweep(rig.sub, first + kSweeps, std::chrono::seconds(60))) return false;
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    simCpu += SelfCpuSeconds() + ProcessCpuSeconds(simPid) + ProcessCpuSeconds(devPid) - c0;
    kill(simPid, SIGSTOP);
    return true;
  };
  TBareReader reader;
  if (!reader.Start(rig.port)) {
    state.SkipWithError("the bare reader did not start");
    return;
  }
  auto direct = [&](double& secs) {
    const double d0 = ProcessCpuSeconds(devPid);
    double wall = 0, cpu = 0;
    if (!reader.Sweeps(kSweeps, wall, cpu)) return false;
    secs += wall;
    bareCpu += cpu + ProcessCpuSeconds(devPid) - d0;
    return true;
  };
  double warm = 0;
  if (!viaSim(warm) || !direct(warm)) {
    state.SkipWithError("warm-up failed");
    kill(simPid, SIGCONT);
    return;
  }
  velbench::TRatioRuns ratio, cpuRatio;
  double simAll = 0, bareAll = 0;
  simCpu = bareCpu = 0;
  int round = 0;
  for (auto _ : state) {
    double s = 0, b = 0;
    const double sc = simCpu, bc = bareCpu;
    bool ok = round % 2 == 0 ? viaSim(s) && direct(b) : direct(b) && viaSim(s);
    if (!ok) {
      state.SkipWithError("a round failed");
      break;
    }
    state.SetIterationTime(s);
    ratio.Add(s, b);
    cpuRatio.Add(simCpu - sc, bareCpu - bc);
    simAll += s;
    bareAll += b;
    ++round;
  }
  kill(simPid, SIGCONT);
  const double sweeps = static_cast<double>(round) * kSweeps;
  const double regsRead = sweeps * kRegs;
  state.counters["registers_per_s"] = simAll > 0 ? regsRead / simAll : 0;
  state.counters["baseline_registers_per_s"] = bareAll > 0 ? regsRead / bareAll : 0;
  ratio.Report(state, "x_baseline");
  cpuRatio.Report(state, "x_baseline_cpu");
  std::printf("10,000 registers polled through kestrane-sim to a library subscriber against a bare libmodbus loop:\n"
              "  wall time %s (%.2f ms against %.2f ms a sweep); CPU time %s (%.2f ms against %.2f ms a\n"
              "  sweep, the device's included); target within 1.3x; load average %s (shared machine)\n",
              ratio.Text().c_str(), simAll / sweeps * 1e3, bareAll / sweeps * 1e3, cpuRatio.Text().c_str(),
              simCpu / sweeps * 1e3, bareCpu / sweeps * 1e3, velbench::LoadAverage().c_str());
}

BENCHMARK(BM_ModbusPolling)->UseManualTime()->Iterations(velbench::kRuns)->Unit(benchmark::kMillisecond);

}  // namespace
