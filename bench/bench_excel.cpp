// The spreadsheet exchange with 5,000 items: export into a new workbook, export into the existing
// one, and import, each against openpyxl doing the same writes and reads alone in a plain Python
// process (bench/excel_baseline.py, run by the system python3). Our side and the baseline run in
// alternating blocks; medians of wall and CPU time. Python's start and openpyxl's import are not
// counted on either side (our first use is printed on its own). CPU time is the steadier figure
// on a shared machine; wall time also holds our fsync before the rename. The same baseline also
// runs inside our embedded interpreter, one round right after each of ours: Debian's shared
// libpython is slower than its static python3 binary, and that column separates the library's
// cost from the exchange's own.
#include "excel/unitExcel.h"

#include <benchmark/benchmark.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "runtime/PyBinding.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr int kItems = 5000;
constexpr int kBlocks = 3;
constexpr int kRounds = 3;  // per block and side
const char* const kOps[] = {"export_new", "export_existing", "import"};

double WallMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
double CpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_ExcelExchange5000(benchmark::State& state) {
  testsupport::TempDir dir;
  TMQTTGroup g;
  g.fCaption = "Group1";
  std::string tsv;
  for (int i = 1; i <= kItems; ++i) {
    auto it = std::make_unique<TMQTTItem>();
    const std::string n = std::to_string(i);
    it->fCaption = "Item" + n;
    it->fDesc = "Description of item " + n;
    it->fMQTTTag = "key_" + n;
    it->fKSTAG = "Plant.Area" + std::to_string(i % 17) + ".Tag" + n;
    it->fETC = i % 3 ? "" : "unit=degC";
    tsv += it->fCaption + "\t" + it->fDesc + "\t" + it->fMQTTTag + "\t" + it->fKSTAG + "\t" + it->fETC + "\n";
    g.Items.push_back(std::move(it));
  }
  testsupport::WriteFile(dir.File("items.tsv"), tsv);
  const std::string book = dir.File("ours.xlsx");
  const std::string script = testsupport::SourceDir() + "/bench/excel_baseline.py";

  const double first0 = WallMs();
  if (TExcelResult r = ExportItems(dir.File("first.xlsx"), g); r.fStatus != esOk) {
    state.SkipWithError(r.fMessage.c_str());
    return;
  }
  const double firstUse = WallMs() - first0;

  TMQTTGroup back;
  back.fCaption = "Group1";
  const std::function<TExcelResult()> ours[] = {
      [&] { return ExportItems(book, g); },
      [&] { return ExportItems(book, g); },
      [&] { return ImportItems(book, back); },
  };
  auto& py = TPythonEngine::Instance();
  std::string err;
  if (!py.ExecInModule("_bench_excel_baseline", testsupport::ReadFile(script), &err, std::chrono::milliseconds(0))) {
    state.SkipWithError(err.c_str());
    return;
  }
  std::map<std::string, std::vector<double>> mine, base, inside;
  auto add = [](std::map<std::string, std::vector<double>>& to, const std::string& json) {
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(json)).object();
    for (auto it = o.begin(); it != o.end(); ++it)
      for (const auto& v : it.value().toArray()) to[it.key().toStdString()].push_back(v.toDouble());
    return !o.isEmpty();
  };
  for (auto _ : state) {
    for (int b = 0; b < kBlocks; ++b) {
      for (int i = 0; i < kRounds; ++i) {
        std::filesystem::remove(book);
        for (int k = 0; k < 3; ++k) {
          const double w0 = WallMs(), c0 = CpuMs();
          const TExcelResult r = ours[k]();
          const double w1 = WallMs(), c1 = CpuMs();
          if (r.fStatus != esOk) {
            state.SkipWithError(r.fMessage.c_str());
            return;
          }
          mine[kOps[k]].push_back(w1 - w0);
          mine[std::string(kOps[k]) + "_cpu"].push_back(c1 - c0);
        }
        if (back.Items.size() != size_t(kItems)) {
          state.SkipWithError("the import lost items");
          return;
        }
        // The baseline's code in our interpreter, right after ours: same heap, same moment.
        TPythonEngine::TPyStringLists out;
        if (!py.CallInModule("_bench_excel_baseline", "embedded", {{dir.File("items.tsv"), dir.Path(), "1"}}, &out,
                             &err, std::chrono::milliseconds(0)) ||
            out.empty() || out[0].empty() || !add(inside, out[0][0])) {
          state.SkipWithError(("embedded baseline failed: " + err).c_str());
          return;
        }
      }
      const auto run = testsupport::Run({testsupport::SystemPython(), script, dir.File("items.tsv"), dir.Path(),
                                         std::to_string(kRounds)},
                                        {}, std::chrono::minutes(10));
      if (run.exitCode != 0 || !add(base, run.out)) {
        state.SkipWithError(("baseline failed: " + run.err).c_str());
        return;
      }
    }
  }
  std::printf("\nSpreadsheet exchange, %d items: median ms, ours against openpyxl alone in a plain Python process\n",
              kItems);
  std::printf("  first use (Python start, openpyxl import, one export): %.0f ms wall\n", firstUse);
  std::printf("  %-16s %8s %8s %6s   %8s %8s %6s   %8s %6s\n", "operation", "wall", "baseline", "ratio", "cpu",
              "baseline", "ratio", "embedded", "ratio");
  for (const char* k : kOps) {
    const std::string c = std::string(k) + "_cpu";
    const double ow = Median(mine[k]), bw = Median(base[k]), oc = Median(mine[c]), bc = Median(base[c]),
                 ic = Median(inside[c]);
    std::printf("  %-16s %8.1f %8.1f %6.2f   %8.1f %8.1f %6.2f   %8.1f %6.2f\n", k, ow, bw, ow / bw, oc, bc, oc / bc,
                ic, oc / ic);
    state.counters[std::string(k) + "_ratio"] = ow / bw;
    state.counters[c + "_ratio"] = oc / bc;
    state.counters[c + "_embedded_ratio"] = oc / ic;
  }
  std::printf("  (embedded: the baseline's own code run in our interpreter, cpu ms; its ratio is the exchange's own cost)\n");
  std::fflush(stdout);
}
BENCHMARK(BM_ExcelExchange5000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
