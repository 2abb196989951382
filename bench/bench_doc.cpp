// The document file on a large configuration (100,000 items: 1,000 groups of 100) against
// RapidJSON's own DOM parse and pretty writer of the same bytes.
#include <benchmark/benchmark.h>
#include <ctime>
#include <map>
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <string>

#include "config/KSCludLdConst.h"

namespace {

// Builds a synthetic broker configuration in memory, serialises it once, and times loading and
// saving it beside RapidJSON working on the same text. The load, parse and write benchmarks read
// the cached bytes from LargeDocument, while the save benchmark fills its own object tree. Timed
// stores nanoseconds per iteration in a process-wide map, and Ratio divides two entries of it. A
// ratio therefore exists only if its baseline ran earlier in the same process.
void FillLarge(TBrokers& root) {
  root.Clear();
  for (int bi = 0; bi < 10; ++bi) {
    auto b = std::make_unique<TBroker>();
    b->fCaption = "Broker" + std::to_string(bi);
    b->fMQTTEndPoint = "broker" + std::to_string(bi) + ".example.com";
    b->fMQTTUser = "gateway";
    for (int gi = 0; gi < 100; ++gi) {
      auto g = std::make_unique<TMQTTGroup>();
      g->fCaption = "Group" + std::to_string(gi);
      g->fDesc = "\xE7\xAC\xAC" + std::to_string(gi) + " line/area";
      // The remainders spread the groups over different settings: group 99 gets type 0, trigger 3,
      // interval 39 and enable flag 1.
      g->fMQTTType = static_cast<TMQTTClientType>(gi % 11);
      g->fTopic = "plant/b" + std::to_string(bi) + "/g" + std::to_string(gi);
      g->fTriger = static_cast<TMQTTTrigerType>(gi % 8);
      g->fInterval = gi % 60;
      g->fEnableTag = gi % 2;
      for (int ii = 0; ii < 100; ++ii) {
        auto it = std::make_unique<TMQTTItem>();
        std::string n = std::to_string(ii);
        it->fCaption = "Item" + n;
        it->fDesc = "\xE6\xB8\xA9\xE5\xBA\xA6 sensor " + n;
        it->fMQTTTag = "value" + n;
        it->fKSTAG = "PLANT.B" + std::to_string(bi) + ".G" + std::to_string(gi) + ".TAG" + n;
        // Items 0, 10, 20 and so on carry extra text, ten in each group; the other ninety leave it
        // empty.
        it->fETC = ii % 10 == 0 ? ",\"unit\":\"degC\"" : "";
        g->Items.push_back(std::move(it));
      }
      b->Groups.push_back(std::move(g));
    }
    root.Brokers.push_back(std::move(b));
  }
}

const std::string& LargeDocument() {
  // Built on the first call and kept until exit, so callers can hold the reference.
  static const std::string bytes = [] {
    TBrokers b;
    FillLarge(b);
    std::string s;
    b.SaveToStream(s);
    return s;
  }();
  return bytes;
}

// This thread's CPU time: the machines running this are shared, and wall time would measure
// the neighbours as well.
double CpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// CPU nanoseconds per iteration of each benchmark in this run, for the ratios.
std::map<std::string, double>& Measured() {
  static std::map<std::string, double> m;
  return m;
}

// Runs the body once per iteration and keeps the average under the given name. A repeated run
// overwrites the earlier figure, so the last one counts.
template <typename F>
void Timed(benchmark::State& state, const char* name, F&& body) {
  double t0 = CpuNs();
  for (auto _ : state) body();
  double ns = CpuNs() - t0;
  if (state.iterations() > 0) Measured()[name] = ns / static_cast<double>(state.iterations());
  // The clock has already stopped here, so building the document on a first call does not distort
  // the stored time.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(LargeDocument().size()));
}

void Ratio(benchmark::State& state, const char* name, const char* baseline, const char* counter) {
  auto& m = Measured();
  // Both names are checked first because indexing a missing key would insert zero. With 60 ms
  // against 40 ms the counter shows 1.5.
  if (m.count(name) && m.count(baseline)) state.counters[counter] = m[name] / m[baseline];
}

void BM_RapidJsonParse(benchmark::State& state) {
  const std::string& doc = LargeDocument();
  Timed(state, "parse", [&] {
    // A fresh document each time keeps allocation and destruction inside the measurement.
    rapidjson::Document d;
    d.Parse(doc.c_str(), doc.size());
    benchmark::DoNotOptimize(d.HasParseError());
  });
}

void BM_DocLoad(benchmark::State& state) {
  const std::string& doc = LargeDocument();
  Timed(state, "load", [&] {
    TBrokers b;
    b.LoadFromStream(doc);
    benchmark::DoNotOptimize(b.Brokers.data());
  });
  Ratio(state, "load", "parse", "load/parse");
}

void BM_RapidJsonWrite(benchmark::State& state) {
  const std::string& doc = LargeDocument();
  rapidjson::Document d;
  // Parsed before timing starts, so only the writer is measured.
  d.Parse(doc.c_str(), doc.size());
  Timed(state, "write", [&] {
    rapidjson::StringBuffer sb;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> w(sb);
    d.Accept(w);
    benchmark::DoNotOptimize(sb.GetString());
  });
}

void BM_DocSave(benchmark::State& state) {
  TBrokers b;
  FillLarge(b);
  std::string out;
  Timed(state, "save", [&] {
    b.SaveToStream(out);
    benchmark::DoNotOptimize(out.data());
  });
  Ratio(state, "save", "write", "save/write");
}

// Baselines first, so that the ratios are ready when the measured ones finish.
BENCHMARK(BM_RapidJsonParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DocLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJsonWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DocSave)->Unit(benchmark::kMillisecond);

}  // namespace
