// Change notifications through libKestaApi.so: 100,000 subscribed tags of a live kestrane-sim all
// change at once ("bump"); measured from the request until the change callback has seen every
// change. Baseline in the same run: the same change bytes sent over a bare Unix socket pair to a
// reader thread that walks them with the same consumer.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "tagserver/KestaApiD.h"
#include "tests/tagserver/SimServer.h"

namespace {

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
    setenv("KESTRANE_SOCKET", sim->Socket().c_str(), 1);
    if (!LoadKestaApi(&error)) return;
    TKestaApi& api = KestaApi();
    if (api.ConnectNet() != KS_OK) {
      error = "ConnectNet failed";
      return;
    }
    std::vector<TKSRec> recs(kTags);
    for (int i = 0; i < kTags; ++i) {
      std::memset(&recs[i], 0, sizeof(TKSRec));
      std::snprintf(recs[i].tag, sizeof recs[i].tag, "T%06d", i);
      recs[i].id = -1;
    }
    api.KSGetTagIDS2(kTags, recs.data(), 268, 0, recs.data(), 268, 256, 260, 264);
    std::vector<std::int32_t> ids(kTags);
    for (int i = 0; i < kTags; ++i) ids[i] = recs[i].id;
    if (ids.back() < 0) {
      error = "ids not resolved";
      return;
    }
    if (api.KSAsyncSelect(0, "", 6, ChangeCb, &consumer, 1, kTags, ids.data()) < 0) {
      error = "KSAsyncSelect failed";
      return;
    }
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

void BM_TagServerChanges(benchmark::State& state) {
  TSetup& s = Setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  double libSeconds = 0, baseSeconds = 0;
  long long rounds = 0;
  TBaseline base;
  for (auto _ : state) {
    long long target = s.consumer.seen.load() + kTags;
    auto t0 = std::chrono::steady_clock::now();
    if (!s.Bump()) {
      state.SkipWithError("bump failed");
      return;
    }
    WaitSeen(s.consumer, target);
    auto t1 = std::chrono::steady_clock::now();
    base.Round();
    auto t2 = std::chrono::steady_clock::now();
    double lib = std::chrono::duration<double>(t1 - t0).count();
    libSeconds += lib;
    baseSeconds += std::chrono::duration<double>(t2 - t1).count();
    ++rounds;
    state.SetIterationTime(lib);
  }
  double libRate = static_cast<double>(rounds) * kTags / libSeconds;
  double baseRate = static_cast<double>(rounds) * kTags / baseSeconds;
  state.counters["changes_per_s"] = libRate;
  state.counters["baseline_per_s"] = baseRate;
  state.counters["slowdown_x"] = baseRate / libRate;
  std::printf("tag changes: %.3g/s through kestrane-sim and libKestaApi, %.3g/s over a bare socket pair: %.2fx "
              "(target within 3x)\n",
              libRate, baseRate, baseRate / libRate);
}
BENCHMARK(BM_TagServerChanges)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
