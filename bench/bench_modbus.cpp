// Polling 10,000 holding registers from a local libmodbus server through kestrane-sim, delivered to
// a libKestaApi change subscriber, against a bare libmodbus read loop of the same registers (80
// requests of 125). The server changes every register each time a sweep starts at address 0, so
// every sweep is 10,000 changes. Measured: the time for a number of sweeps to reach the subscriber
// (kestrane-sim polling as fast as the device answers) against the time the bare loop takes for
// as many sweeps. kestrane-sim is stopped (SIGSTOP) while the bare loop runs, so the two never
// share the server. Target: within 1.3x.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <modbus/modbus.h>
#include <sys/select.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/BenchRatio.h"
#include "tagserver/KestaApiD.h"
#include "tests/tagserver/SimServer.h"

namespace {

constexpr int kRegs = 10000;
constexpr int kPerRequest = 125;
constexpr int kSweeps = 40;  // a round

// A Modbus TCP server written with libmodbus's server side: one thread, any number of clients.
class TLocalDevice {
 public:
  TLocalDevice() {
    fCtx = modbus_new_tcp("127.0.0.1", 0);
    fMap = modbus_mapping_new(0, 0, kRegs, 0);
    for (int p = 15020; p < 15120 && fListen < 0; ++p) {
      modbus_free(fCtx);
      fCtx = modbus_new_tcp("127.0.0.1", p);
      fListen = modbus_tcp_listen(fCtx, 8);
      if (fListen >= 0) fPort = p;
    }
    if (fListen >= 0) fThread = std::thread([this] { Serve(); });
  }
  ~TLocalDevice() {
    fStop = true;
    if (fThread.joinable()) fThread.join();
    if (fListen >= 0) close(fListen);
    modbus_mapping_free(fMap);
    modbus_free(fCtx);
  }
  int Port() const { return fPort; }
  std::uint32_t Generation() const { return fGen.load(); }

 private:
  void Serve() {
    std::vector<int> clients;
    std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    const int header = modbus_get_header_length(fCtx);
    while (!fStop) {
      fd_set rd;
      FD_ZERO(&rd);
      FD_SET(fListen, &rd);
      int top = fListen;
      for (int c : clients) {
        FD_SET(c, &rd);
        top = std::max(top, c);
      }
      timeval tv{0, 100000};
      if (select(top + 1, &rd, nullptr, nullptr, &tv) <= 0) continue;
      if (FD_ISSET(fListen, &rd)) {
        int listen = fListen;
        int c = modbus_tcp_accept(fCtx, &listen);
        if (c >= 0) clients.push_back(c);
      }
      for (size_t i = 0; i < clients.size();) {
        if (!FD_ISSET(clients[i], &rd)) {
          ++i;
          continue;
        }
        modbus_set_socket(fCtx, clients[i]);
        int rc = modbus_receive(fCtx, query);
        if (rc > 0) {
          // A sweep starts: every register changes.
          if (query[header] == 3 && query[header + 1] == 0 && query[header + 2] == 0) {
            const std::uint32_t g = fGen.fetch_add(1) + 1;
            for (int a = 0; a < kRegs; ++a) fMap->tab_registers[a] = static_cast<std::uint16_t>(g + static_cast<std::uint32_t>(a));
          }
          modbus_reply(fCtx, query, rc, fMap);
          ++i;
        } else if (rc < 0) {
          close(clients[i]);
          clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
          ++i;
        }
      }
    }
    for (int c : clients) close(c);
  }

  modbus_t* fCtx = nullptr;
  modbus_mapping_t* fMap = nullptr;
  int fListen = -1;
  int fPort = 0;
  std::atomic<bool> fStop{false};
  std::atomic<std::uint32_t> fGen{0};
  std::thread fThread;
};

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

struct TRig {
  TLocalDevice device;
  std::unique_ptr<testsupport::SimServer> sim;
  TSubscriber sub;
  std::string error;

  TRig() {
    if (device.Port() == 0) {
      error = "no free port for the local Modbus server";
      return;
    }
    std::string bin = std::getenv("VELMORA_BIN_DIR") ? testsupport::BinDir() : ProgramDir();
    setenv("VELMORA_BIN_DIR", bin.c_str(), 1);
    setenv("VELMORA_KESTAAPI", (bin + "/libKestaApi.so").c_str(), 1);
    std::string json = R"({"devices": [{"id": "bench", "host": "127.0.0.1", "port": )" + std::to_string(device.Port()) +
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
    setenv("KESTRANE_SOCKET", sim->Socket().c_str(), 1);
    if (!LoadKestaApi(&error)) return;
    TKestaApi& api = KestaApi();
    if (api.ConnectNet() != KS_OK) {
      error = "ConnectNet failed";
      return;
    }
    std::vector<TKSRec> recs(kRegs);
    for (int i = 0; i < kRegs; ++i) {
      std::memset(&recs[i], 0, sizeof(TKSRec));
      std::snprintf(recs[i].tag, sizeof recs[i].tag, "R%d", i);
      recs[i].id = -1;
    }
    api.KSGetTagIDS2(kRegs, recs.data(), 268, 0, recs.data(), 268, 256, 260, 264);
    std::vector<std::int32_t> ids(kRegs);
    for (int i = 0; i < kRegs; ++i) ids[i] = recs[i].id;
    if (ids.back() < 0) {
      error = "ids not resolved";
      return;
    }
    if (api.KSAsyncSelect(0, "", 6, ChangeCb, &sub, 1, kRegs, ids.data()) < 0) error = "KSAsyncSelect failed";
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

void BM_ModbusPolling(benchmark::State& state) {
  static TRig rig;
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  const pid_t simPid = rig.sim->Process().Pid();
  auto viaSim = [&](double& secs) {
    kill(simPid, SIGCONT);
    // From the next sweep the server starts: kSweeps full sweeps delivered.
    const auto t0 = std::chrono::steady_clock::now();
    const std::uint32_t target = rig.device.Generation() + kSweeps;
    if (!WaitSweep(rig.sub, target, std::chrono::seconds(60))) return false;
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    kill(simPid, SIGSTOP);
    return true;
  };
  std::vector<std::uint16_t> regs(kRegs);
  std::vector<double> values(kRegs);
  modbus_t* bare = modbus_new_tcp("127.0.0.1", rig.device.Port());
  if (!bare || modbus_connect(bare) != 0) {
    state.SkipWithError("bare client cannot connect");
    return;
  }
  double sink = 0;
  auto direct = [&](double& secs) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int s = 0; s < kSweeps; ++s) {
      for (int a = 0; a < kRegs; a += kPerRequest)
        if (modbus_read_registers(bare, a, kPerRequest, regs.data() + a) != kPerRequest) return false;
      // The same decoding work a consumer of the values does: every register to a number.
      for (int a = 0; a < kRegs; ++a) values[a] = regs[a];
      sink += values[kRegs - 1];
    }
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return true;
  };
  // Warm-up: the first sweeps reach the subscriber once.
  double warm = 0;
  if (!viaSim(warm) || !direct(warm)) {
    state.SkipWithError("warm-up failed");
    return;
  }
  velbench::TRatioRuns ratio;
  double simAll = 0, bareAll = 0;
  int round = 0;
  for (auto _ : state) {
    double s = 0, b = 0;
    bool ok = round % 2 == 0 ? viaSim(s) && direct(b) : direct(b) && viaSim(s);
    if (!ok) {
      state.SkipWithError("a round failed");
      break;
    }
    state.SetIterationTime(s);
    ratio.Add(s, b);
    simAll += s;
    bareAll += b;
    ++round;
  }
  kill(simPid, SIGCONT);
  modbus_close(bare);
  modbus_free(bare);
  benchmark::DoNotOptimize(sink);
  const double regsRead = static_cast<double>(round) * kSweeps * kRegs;
  state.counters["registers_per_s"] = simAll > 0 ? regsRead / simAll : 0;
  state.counters["baseline_registers_per_s"] = bareAll > 0 ? regsRead / bareAll : 0;
  ratio.Report(state, "x_baseline");
  std::printf("10,000 registers polled through kestrane-sim to a library subscriber against a bare libmodbus loop:\n"
              "  %s per sweep; target within 1.3x; load average %s (shared machine)\n",
              ratio.Text().c_str(), velbench::LoadAverage().c_str());
}

BENCHMARK(BM_ModbusPolling)->UseManualTime()->Iterations(velbench::kRuns)->Unit(benchmark::kMillisecond);

}  // namespace
