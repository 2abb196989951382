// Cost of one message function call through the binding (datas built through the C API, the
// function looked up and called, the result turned into text, GIL and watchdog armed) against
// the same call made from a Python loop in the same interpreter, and against the per-message
// source (a generated datas statement and call expression compiled every time).
#include "runtime/PyBinding.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

constexpr int kLoopCalls = 20000;

bool Ready() {
  auto& py = TPythonEngine::Instance();
  if (!py.Load()) return false;
  return py.ExecString(
      "def func1(group_name, topic, desc, time_stamp, datas):\n"
      "    return 'x'\n"
      "datas = [('Item%d' % i, 'Desc', 'JSON%d' % i, i * 1.5, '') for i in range(10)]\n");
}

std::vector<TPyItem> Items() {
  std::vector<TPyItem> items;
  for (int i = 0; i < 10; ++i) items.push_back({"Item" + std::to_string(i), "Desc", "JSON" + std::to_string(i), PyNumberValue(i * 1.5), ""});
  return items;
}

// Seconds per call of func1 with a 10-item datas from a Python loop (the baseline).
double LoopSecondsPerCall() {
  auto& py = TPythonEngine::Instance();
  const std::string src = "for _ in range(" + std::to_string(kLoopCalls) +
                          "):\n    datas = [('Item%d' % i, 'Desc', 'JSON%d' % i, i * 1.5, '') for i in range(10)]\n"
                          "    str(func1('g', 't', 'd', 1700000000, datas))\n";
  const auto t0 = std::chrono::steady_clock::now();
  py.ExecString(src);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / kLoopCalls;
}

void Report(benchmark::State& state, double baseline, std::chrono::steady_clock::time_point t0) {
  const double per = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() /
                     double(state.iterations());
  state.counters["baseline_us"] = baseline * 1e6;
  state.counters["ratio"] = per / baseline;
}

void BM_PyBindingCallFunc(benchmark::State& state) {
  if (!Ready()) {
    state.SkipWithError("python not ready");
    return;
  }
  const double baseline = LoopSecondsPerCall();
  const std::vector<TPyItem> items = Items();
  std::string result;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    TPythonEngine::Instance().CallFunc(1, "g", "t", "d", 1700000000, items, &result);
    benchmark::DoNotOptimize(result);
  }
  Report(state, baseline, t0);
}
BENCHMARK(BM_PyBindingCallFunc);

void BM_PyBindingSourcePerMessage(benchmark::State& state) {
  if (!Ready()) {
    state.SkipWithError("python not ready");
    return;
  }
  const double baseline = LoopSecondsPerCall();
  std::string stmt = "datas=[";
  for (int i = 0; i < 10; ++i) {
    if (i) stmt += ",";
    stmt += "('Item" + std::to_string(i) + "','Desc','JSON" + std::to_string(i) + "'," + std::to_string(i * 1.5) + ",'')";
  }
  stmt += "]";
  std::string result;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto& py = TPythonEngine::Instance();
    py.ExecString(stmt);
    py.EvalString("func1('g','t','d',1700000000, datas)", &result);
    benchmark::DoNotOptimize(result);
  }
  Report(state, baseline, t0);
}
BENCHMARK(BM_PyBindingSourcePerMessage);

}  // namespace
