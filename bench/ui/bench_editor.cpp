// Showing a group of 10,000 items: selecting its tab until the grid holds its rows (and, second
// figure, until the visible part is painted), against filling a bare vector with the same strings.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPixmap>
#include <QTabBar>
#include <ctime>
#include <string>
#include <vector>

#include "ui/TConfigEditor.h"
#include "ui/TItemGridModel.h"
#include "ui/TTabRow.h"

namespace {

constexpr int kItems = 10000;

// CPU time of this thread: the machine is shared, and wall time would measure the neighbours.
double ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

void FillDocument(TBrokers& doc) {
  auto br = std::make_unique<TBroker>();
  br->fCaption = "Broker1";
  for (const char* name : {"Big", "Small"}) {
    auto gr = std::make_unique<TMQTTGroup>();
    gr->fCaption = name;
    gr->fTopic = std::string("plant/") + name;
    br->Groups.push_back(std::move(gr));
  }
  TMQTTGroup& big = *br->Groups[0];
  for (int i = 1; i <= kItems; ++i) {
    auto it = std::make_unique<TMQTTItem>();
    const std::string n = std::to_string(i);
    it->fCaption = "Item" + n;
    it->fDesc = "\xE6\xB8\xA9\xE5\xBA\xA6 sensor " + n;  // 温度
    it->fMQTTTag = "value" + n;
    it->fKSTAG = "PLANT.LINE1.AREA2.TAG" + n;
    it->fETC = i % 10 == 0 ? ",\"unit\":\"degC\"" : "";
    big.Items.push_back(std::move(it));
  }
  auto small = std::make_unique<TMQTTItem>();
  small->fCaption = "Item1";
  br->Groups[1]->Items.push_back(std::move(small));
  doc.Brokers.push_back(std::move(br));
}

// The baseline: the same five strings per item into a fresh vector.
void FillVector(const TMQTTGroup& g, std::vector<std::string>& out) {
  out = {};
  out.reserve(g.Items.size() * 5);
  for (const auto& it : g.Items) {
    out.push_back(it->fCaption);
    out.push_back(it->fDesc);
    out.push_back(it->fMQTTTag);
    out.push_back(it->fKSTAG);
    out.push_back(it->fETC);
  }
  benchmark::DoNotOptimize(out.data());
}

// Rounds alternate baseline and measured path so that both see the same load. Each round first
// selects the small group (untimed), then the big one as the user does, through the tab bar.
void BM_ShowGroup10k(benchmark::State& state) {
  TBrokers doc;
  FillDocument(doc);
  TConfigEditor ed(doc);
  ed.resize(900, 600);
  ed.show();
  QApplication::processEvents();
  const TMQTTGroup& big = *doc.Brokers[0]->Groups[0];
  QTabBar* groups = ed.RzTabControl2->Bar();
  std::vector<std::string> vec;
  double tBase = 0, tSelect = 0, tPaint = 0;
  int rounds = 0;
  for (auto _ : state) {
    for (int r = 0; r < 10; ++r, ++rounds) {
      groups->setCurrentIndex(1);
      double t0 = ThreadCpuNs();
      FillVector(big, vec);
      double t1 = ThreadCpuNs();
      groups->setCurrentIndex(0);
      double t2 = ThreadCpuNs();
      QPixmap shot = ed.grab();  // paints what the window would show
      double t3 = ThreadCpuNs();
      benchmark::DoNotOptimize(shot.cacheKey());
      tBase += t1 - t0;
      tSelect += t2 - t1;
      tPaint += t3 - t1;
    }
  }
  if (ed.fGrid->Rows() != kItems + 1) state.SkipWithError("the grid does not hold the group");
  state.counters["x_baseline"] = tSelect / tBase;
  state.counters["x_baseline_painted"] = tPaint / tBase;
  state.counters["select_ms"] = tSelect / rounds / 1e6;
  state.counters["painted_ms"] = tPaint / rounds / 1e6;
  state.counters["baseline_ms"] = tBase / rounds / 1e6;
}
BENCHMARK(BM_ShowGroup10k)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
