// The monitor's log under load, against the bare cost of keeping the same rows, measured in the
// same run on the offscreen platform with the window shown:
//  1. DoLog of 100,000 rows, 1,000 per turn of the event loop as a broker session hands them over,
//     view updates and repaints included, against appending the same rows to a std::deque of
//     strings (target: within 5x), and against a deque that drops its oldest rows as the log does;
//  2. the longest stall of the event loop while 5,000 rows a second arrive, against the same
//     loop appending to the deque.
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include "config/KSCludLdConst.h"
#include "runtime/TRunEngine.h"
#include "ui/TForm5.h"

namespace {

struct TRow {
  std::string s1, sbrk, stop, sbody;
};

// Rows as a run logs them: mostly sends with a JSON object, now and then another status.
std::vector<TRow> MakeRows(size_t n) {
  std::vector<TRow> rows;
  rows.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    char body[256];
    std::snprintf(body, sizeof body,
                  "{\"TIMESTAMP\":\"2024-05-01T12:%02zu:%02zuZ\",\"Temp\":%zu.5,\"Mode\":\"auto\",\"Count\":%zu,"
                  "\"Flow\":%zu.25,\"Level\":%zu}",
                  i / 60 % 60, i % 60, i % 400, i, i % 977, i % 100);
    if (i % 50 == 49)
      rows.push_back({"ERROR Invalid json", "Broker1", "", "{\"Setpoint\":"});
    else
      rows.push_back({"SendMQTT", "Broker" + std::to_string(i % 3 + 1), "plant/line1/group" + std::to_string(i % 7),
                      body});
  }
  return rows;
}

// CPU time of this thread: the machine is shared, and wall time would measure the neighbours.
double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The bare cost: each row's texts as one string at the end of a deque.
std::string RowText(const TRow& r) {
  std::string s;
  s.reserve(r.s1.size() + r.sbrk.size() + r.stop.size() + r.sbody.size() + 3);
  s.append(r.s1).append(1, '\t').append(r.sbrk).append(1, '\t').append(r.stop).append(1, '\t').append(r.sbody);
  return s;
}

// bound: 0 keeps every row; else the oldest go as the log's do, so the memory touched is alike.
double AppendToDeque(const std::vector<TRow>& rows, size_t bound = 0) {
  const double t0 = ThreadCpuMs();
  std::deque<std::string> d;
  for (const TRow& r : rows) {
    d.push_back(RowText(r));
    if (bound && d.size() > bound) d.pop_front();
  }
  const double t = ThreadCpuMs() - t0;
  if (d.size() != (bound ? std::min(bound, rows.size()) : rows.size())) std::abort();
  return t;
}

double DoLogIntoMonitor(TForm5& form, const std::vector<TRow>& rows) {
  form.ToolButton1Click();
  QApplication::processEvents();
  const double t0 = ThreadCpuMs();
  size_t k = 0;
  for (const TRow& r : rows) {
    form.DoLog(nullptr, r.s1, r.sbrk, r.stop, r.sbody);
    if (++k % 1000 == 0) QApplication::processEvents();
  }
  form.LogModel().Flush();
  QApplication::processEvents();
  const double t = ThreadCpuMs() - t0;
  if (form.LogModel().rowCount() != form.LogModel().Count())
    std::fprintf(stderr, "view %d rows, log %d\n", form.LogModel().rowCount(), form.LogModel().Count());
  return t;
}

// Feeds rows at `perSecond` for `ms` from a 1 ms timer. A turn of the event loop that takes long
// delays the next tick: the longest gap between two ticks is the longest stall, in wall time
// (which the neighbours on a shared machine stretch) and in this thread's CPU time.
struct TStall {
  double wallMs = 0, cpuMs = 0;
};
template <class Sink>
TStall LongestStall(int perSecond, int ms, const std::vector<TRow>& rows, Sink&& sink) {
  QElapsedTimer clock;
  clock.start();
  qint64 last = 0;
  double lastCpu = 0;
  TStall longest;
  size_t sent = 0;
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  tick.setInterval(1);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    const double cpu = ThreadCpuMs();
    longest.wallMs = std::max(longest.wallMs, static_cast<double>(now - last) / 1e6);
    longest.cpuMs = std::max(longest.cpuMs, cpu - lastCpu);
    const auto due = static_cast<size_t>(now / 1000 * perSecond / 1'000'000);
    for (; sent < due; ++sent) sink(rows[sent % rows.size()]);
    last = clock.nsecsElapsed();
    lastCpu = ThreadCpuMs();
  });
  QEventLoop loop;
  QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
  tick.start();
  last = clock.nsecsElapsed();
  lastCpu = ThreadCpuMs();
  loop.exec();
  tick.stop();
  if (sent + static_cast<size_t>(perSecond) / 10 < static_cast<size_t>(perSecond) * static_cast<size_t>(ms) / 1000)
    std::fprintf(stderr, "only %zu rows were fed in %d ms\n", sent, ms);
  return longest;
}

template <class V>
double Median(V v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  TBrokers brokers;
  TRunEngine engine(brokers);
  TForm5 form(engine);
  form.show();
  QApplication::processEvents();

  const std::vector<TRow> rows = MakeRows(100'000);
  // Rounds alternate the two so that both see the same load on a shared machine.
  std::vector<double> base, bounded, mon;
  AppendToDeque(rows);
  DoLogIntoMonitor(form, rows);
  for (int round = 0; round < 5; ++round) {
    base.push_back(AppendToDeque(rows));
    bounded.push_back(AppendToDeque(rows, TLogModel::kMaxRows));
    mon.push_back(DoLogIntoMonitor(form, rows));
  }
  const double b = Median(base), bb = Median(bounded), m = Median(mon);
  std::printf("monitor DoLog, 100,000 rows with the view shown: %.1f ms CPU; std::deque<std::string> append: %.1f ms, "
              "ratio %.2f (target <= 5); the deque kept at 1,100 rows: %.1f ms, ratio %.2f\n",
              m, b, m / b, bb, m / bb);

  std::deque<std::string> bare;
  const TStall sb = LongestStall(5000, 3000, rows, [&](const TRow& r) {
    bare.push_back(RowText(r));
    if (bare.size() > TLogModel::kMaxRows) bare.pop_front();
  });
  form.ToolButton1Click();
  const TStall sm = LongestStall(5000, 3000, rows, [&](const TRow& r) {
    form.DoLog(nullptr, r.s1, r.sbrk, r.stop, r.sbody);
  });
  std::printf("longest event-loop stall at 5,000 rows/s for 3 s, view following: monitor %.1f ms (%.1f ms CPU), "
              "deque %.1f ms (%.1f ms CPU); ratio %.2f; %.2f of a 60 Hz frame\n",
              sm.wallMs, sm.cpuMs, sb.wallMs, sb.cpuMs, sm.wallMs / sb.wallMs, sm.wallMs / (1000.0 / 60));
  return 0;
}
