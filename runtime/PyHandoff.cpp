#include "runtime/PyHandoff.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include "runtime/PyWorker.h"

namespace {

bool IsPythonKind(TMQTTClientType k) { return k >= tyPublishPy1 && k <= tyPublishPy8; }

const char kNotReadyNote[] = "; the Python groups publish \"python not ready\"";

std::string DurationText(std::chrono::milliseconds d) {
  const auto ms = d.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Seconds with one decimal: how long a call ran, as an operator reads it.
std::string SecondsText(std::chrono::steady_clock::duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", std::chrono::duration<double>(d).count());
  return buf;
}

// An error text on one line: line breaks and tabs become spaces, runs of spaces one space.
std::string OneLine(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// "SyntaxError: invalid syntax (<string>, line 3)": the generated file name means nothing to the
// operator; the line does.
std::string WithoutSourceName(std::string text) {
  const std::string tag = "(<string>, line ";
  for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at)) text.replace(at, tag.size(), "(line ");
  return text;
}

std::string FileNameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FuncName(int fn) { return "func" + std::to_string(fn); }

// A call's values and result cross between the scan's core and the function thread's core at
// every scan. Fetching the next call's cache lines while this one runs hides most of that
// transfer, which was otherwise the largest cost of a scan with many Python groups.
constexpr size_t kLine = 64;
void PrefetchRead(const void* p, size_t bytes) {
  const auto* c = static_cast<const char*>(p);
  for (size_t at = 0; at < bytes; at += kLine) __builtin_prefetch(c + at, 0, 3);
}
void PrefetchWrite(void* p, size_t bytes) {
  auto* c = static_cast<char*>(p);
#if defined(__x86_64__)
  // Ownership, not just a shared copy: the writer would otherwise ask for the line a second time.
  for (size_t at = 0; at < bytes; at += kLine) asm volatile("prefetchw %0" : : "m"(*(c + at)));
#else
  for (size_t at = 0; at < bytes; at += kLine) __builtin_prefetch(c + at, 1, 3);
#endif
}

}  // namespace

std::string ScriptPathFor(const std::string& docPath) {
  const size_t slash = docPath.find_last_of('/');
  const size_t name = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = docPath.rfind('.');
  if (dot != std::string::npos && dot >= name) return docPath.substr(0, dot) + ".py";
  return docPath + ".py";
}

// One message call of a batch, with its result. Kept in its batch from scan to scan, so that its
// strings' and values' storage serves again.
// The request and the result lie on cache lines of their own: the engine writes only the one, the
// Python thread only the other.
struct TPyHandoff::TCall {
  size_t broker = 0, group = 0, flat = 0;  // the group, and its position in the scan
  long long unixTime = 0;
  std::vector<TPyValueAt> items;
  size_t count = 0;
  std::int32_t writeOffId = -1;  // the group's first tag, written to 0 once the body is handed over
  // result, set by the Python thread
  alignas(64) bool called = false;  // the function ran (not "python not ready")
  double seconds = 0;   // how long it ran
  bool ok = false;
  std::string text;    // the message body
  std::string reason;  // why it failed, in the operator's words (empty: nothing to log)
  std::chrono::steady_clock::time_point ended{};

  // Where the request ends and the result begins, for fetching either part's cache lines ahead.
  static size_t RequestBytes();
  static size_t ResultBytes() { return sizeof(TCall) - RequestBytes(); }
};

size_t TPyHandoff::TCall::RequestBytes() { return offsetof(TCall, called); }

// One lane's work of one scan: the run's script, or the function's calls in the scan's order. The
// Python thread writes a call's result, then counts it in done; the engine reads only calls below
// done, and takes the batch back for reuse once finished says the Python thread is through.
struct TPyHandoff::TBatch {
  std::uint32_t run = 0;
  int lane = 0;
  bool script = false;
  // the script
  std::string source, name;
  std::chrono::milliseconds limit{0};
  bool scriptOk = false;
  std::string scriptReason;
  // the calls
  std::shared_ptr<const std::vector<TPyGroupTexts>> texts;
  std::vector<TCall> calls;
  size_t used = 0;
  size_t drained = 0;  // the engine's: results published so far
  alignas(64) std::atomic<size_t> done{0};  // the Python thread's
  std::atomic<bool> finished{false};
};

// Between the engine and the Python threads; whoever goes first leaves it to the other.
struct TPyHandoff::TMailbox {
  std::mutex m;
  std::condition_variable cv;    // the script of a run has ended, or the run has
  TWake wake;                    // empty once the engine is gone
  std::uint32_t run = 0;         // the run whose jobs may still run; 0 after a stop
  std::uint32_t scriptRun = 0;   // the run whose script has ended (loaded or not)
  std::uint32_t readyRun = 0;    // the run whose script loaded
  std::atomic<std::uint32_t> live{0};     // run, read between calls without the lock
  std::atomic<bool> drainPosted{false};  // a wake is on its way and the engine has not drained since
  // The call each function's thread runs now, for the blocked row: written at every call without
  // a lock (a sequence count around it), read by the engine at each scan.
  struct TRunning {
    static constexpr size_t kNone = SIZE_MAX;
    std::atomic<std::uint64_t> seq{0};  // odd while it changes
    std::atomic<size_t> flat{kNone};
    std::atomic<std::chrono::steady_clock::rep> start{0};
    void Set(size_t f, std::chrono::steady_clock::time_point t) {
      const std::uint64_t s = seq.load(std::memory_order_relaxed);
      seq.store(s + 1, std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_release);
      flat.store(f, std::memory_order_relaxed);
      start.store(t.time_since_epoch().count(), std::memory_order_relaxed);
      seq.store(s + 2, std::memory_order_release);
    }
    std::uint64_t Get(size_t& f, std::chrono::steady_clock::time_point& t) const {
      for (;;) {
        const std::uint64_t s = seq.load(std::memory_order_acquire);
        if (s & 1) continue;
        f = flat.load(std::memory_order_relaxed);
        t = std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(start.load(std::memory_order_relaxed)));
        std::atomic_thread_fence(std::memory_order_acquire);
        if (seq.load(std::memory_order_relaxed) == s) return s;
      }
    }
  } running[TPyWorker::kLanes];

  // Wakes the engine for what has ended, unless a wake is already on its way.
  void Wake() {
    if (drainPosted.exchange(true)) return;
    std::lock_guard<std::mutex> lock(m);
    if (wake) wake();
  }
};

TPyHandoff::TPyHandoff(TBrokers& brokers, TRow row, TPublish publish, TWake wake)
    : fBrokers(brokers), fRow(std::move(row)), fPublish(std::move(publish)), fMb(std::make_shared<TMailbox>()),
      fScan(TPyWorker::kLanes), fReported(TPyWorker::kLanes, 0) {
  fMb->wake = std::move(wake);
}

TPyHandoff::~TPyHandoff() {
  std::lock_guard<std::mutex> lock(fMb->m);
  fMb->wake = nullptr;
  fMb->run = 0;
  fMb->live = 0;
  fMb->cv.notify_all();
}

void TPyHandoff::Start(std::uint32_t run, const std::string& path, std::chrono::milliseconds scriptLimit) {
  fRun = run;
  fReady = false;
  fScript = false;
  fAnyPython = false;
  fGroups.clear();
  fWhere.clear();
  for (size_t b = 0; b < fBrokers.Brokers.size(); ++b)
    for (size_t g = 0; g < fBrokers.Brokers[b]->Groups.size(); ++g) {
      fWhere.emplace_back(b, g);
      fAnyPython = fAnyPython || IsPythonKind(fBrokers.Brokers[b]->Groups[g]->fMQTTType);
    }
  fGroups.assign(fWhere.size(), TGroupState{});
  // The Python groups' texts, for the whole run: calls carry only their values.
  static std::atomic<std::uint64_t> textsIds{0};
  auto texts = std::make_shared<std::vector<TPyGroupTexts>>(fWhere.size());
  for (size_t flat = 0; flat < fWhere.size(); ++flat) {
    const TMQTTGroup& gr = *fBrokers.Brokers[fWhere[flat].first]->Groups[fWhere[flat].second];
    if (!IsPythonKind(gr.fMQTTType)) continue;
    TPyGroupTexts& t = (*texts)[flat];
    t.id = ++textsIds;
    t.slot = static_cast<std::uint32_t>(flat);
    t.caption = gr.fCaption;
    t.topic = gr.fTopic;
    t.desc = gr.fDesc;
    t.items.reserve(gr.Items.size());
    for (const auto& it : gr.Items) t.items.push_back({it->fCaption, it->fDesc, it->fMQTTTag, it->fETC});
  }
  fTexts = std::move(texts);
  fFireTimeRead = false;
  {
    std::lock_guard<std::mutex> lock(fMb->m);
    fMb->run = run;
    fMb->live = run;
  }
  // Without Python groups a missing script is the normal case, not worth a row.
  auto fail = [this](const std::string& why) {
    if (fAnyPython) fRow("Python Error", "", "", why + kNotReadyNote);
  };
  TPythonEngine& py = TPythonEngine::Instance();
  std::string why;
  if (!py.Loaded() && !py.Load(&why)) return fail("Python could not be started: " + why);
  if (path.empty()) return fail("the document has not been saved, so it has no script");
  const std::string script = ScriptPathFor(path);
  std::ifstream f(script, std::ios::binary);
  if (!f) return fail(FileNameOf(script) + " could not be read: " + std::strerror(errno));
  std::string src((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return fail(FileNameOf(script) + " could not be read");
  if (src.compare(0, 3, "\xEF\xBB\xBF") == 0) src.erase(0, 3);
  // A script still running from the last run holds lane 0; this run's script waits behind it.
  if (fAnyPython && TPyWorker::Instance().Busy(0))
    fRow("Python Error", "", "",
         "the script of the last run has not returned yet; the Python groups start when it does");
  // A call abandoned at the last Stop still holds its function's thread: that function's groups
  // queue behind it, the others do not.
  bool used[TPyWorker::kLanes] = {};
  for (const auto& [b, g] : fWhere) {
    const TMQTTClientType k = fBrokers.Brokers[b]->Groups[g]->fMQTTType;
    if (IsPythonKind(k)) used[static_cast<int>(k) - 2] = true;
  }
  for (int lane = 1; lane < TPyWorker::kLanes; ++lane)
    if (used[lane] && TPyWorker::Instance().Busy(lane))
      fRow("Python Error", "", "",
           FuncName(lane) + " of the last run has not returned yet; its groups start when it does");
  TBatch& b = Batch(0);
  b.script = true;
  b.source = std::move(src);
  b.name = FileNameOf(script);
  b.limit = scriptLimit;
  b.used = 1;
  fScript = true;
}

// On a Python thread: the script, or the calls of one scan for one function.
void TPyHandoff::RunBatch(const std::shared_ptr<TMailbox>& mb, TBatch& b) {
  using clock = std::chrono::steady_clock;
  bool ready = false;
  {
    std::unique_lock<std::mutex> lock(mb->m);
    // Calls wait for their run's script: the functions exist only once it has run.
    if (!b.script) mb->cv.wait(lock, [&] { return mb->run != b.run || mb->scriptRun == b.run; });
    if (b.run != mb->run) {  // the run has ended: nothing more runs for it
      b.finished = true;
      return;
    }
    ready = mb->readyRun == b.run;  // settled once the script has ended
  }
  TPythonEngine& py = TPythonEngine::Instance();
  std::string err;
  if (b.script) {
    const auto start = clock::now();
    b.scriptOk = py.ExecString(b.source, b.limit, &err);
    if (!b.scriptOk)
      b.scriptReason = b.limit.count() > 0 && clock::now() - start >= b.limit
                           ? b.name + " ran longer than " + DurationText(b.limit) + " at the start and was interrupted"
                           : b.name + " could not be loaded: " + OneLine(WithoutSourceName(err));
    b.source = std::string();
    {
      std::lock_guard<std::mutex> lock(mb->m);
      if (b.run == mb->run) {
        mb->scriptRun = b.run;
        mb->readyRun = b.scriptOk ? b.run : 0;
        mb->cv.notify_all();
      }
    }
    b.done = 1;
    b.finished = true;
    mb->Wake();
    return;
  }
  const int lane = b.lane;
  const std::string func = FuncName(lane);
  const std::chrono::milliseconds limit = py.Timeout();
  TMailbox::TRunning& running = mb->running[lane];
  std::optional<TPythonEngine::TSeries> series;
  if (ready) series.emplace(lane);
  auto start = clock::now();  // the end of one call is the start of the next
  auto lastWake = start;
  for (size_t i = 0; i < b.used; ++i) {
    if (mb->live.load() != b.run) break;  // stopped: the rest goes with the run
    TCall& c = b.calls[i];
    if (i + 1 < b.used) {
      TCall& n = b.calls[i + 1];
      PrefetchRead(&n, TCall::RequestBytes());
      PrefetchRead(n.items.data(), n.count * sizeof(TPyValueAt));
      PrefetchWrite(&n.called, TCall::ResultBytes());
    }
    c.called = false;
    c.seconds = 0;
    c.reason.clear();
    if (!ready) {
      c.ok = true;
      c.text = "python not ready";
      c.ended = start;
    } else {
      running.Set(c.flat, start);
      err.clear();
      c.ok = series->Call(start, (*b.texts)[c.flat], c.unixTime, c.items, c.count, &c.text, &err);
      c.called = true;
      c.ended = clock::now();
      const auto took = c.ended - start;
      c.seconds = std::chrono::duration<double>(took).count();
      if (!c.ok) {
        c.text = "python error";
        if (limit.count() > 0 && took >= limit) {
          // Said only now that it has ended; a call that stayed blocked past the limit was named so
          // while it was (Watch), and says here how long it took in the end.
          c.reason = func + " ran longer than " + DurationText(limit) + " and was interrupted";
          if (took >= limit + std::chrono::seconds(1)) c.reason += " when it returned after " + SecondsText(took);
        } else if (err == "NameError: name '" + func + "' is not defined") {
          c.reason = func + " is not defined in the script";
        } else {
          c.reason = OneLine(WithoutSourceName(err));
        }
      }
      start = c.ended;
    }
    b.done.store(i + 1, std::memory_order_release);
    // A long batch does not keep what has ended waiting for its end.
    if (start - lastWake >= std::chrono::milliseconds(1) && i + 1 < b.used) {
      lastWake = start;
      mb->Wake();
    }
  }
  running.Set(TMailbox::TRunning::kNone, start);
  series.reset();
  b.finished = true;  // b is the engine's from here
  mb->Wake();
}

TPyHandoff::TBatch& TPyHandoff::Batch(int lane) {
  std::shared_ptr<TBatch>& slot = fScan[static_cast<size_t>(lane)];
  if (!slot) {
    if (fPool.empty()) {
      slot = std::make_shared<TBatch>();
    } else {
      slot = std::move(fPool.back());
      fPool.pop_back();
    }
    TBatch& b = *slot;
    b.run = fRun;
    b.lane = lane;
    b.script = false;
    b.scriptOk = false;
    b.scriptReason.clear();
    b.texts = fTexts;
    b.used = 0;
    b.done = 0;
    b.finished = false;
    b.drained = 0;
  }
  return *slot;
}

bool TPyHandoff::Fire(size_t broker, size_t group, size_t flat, const TMQTTGroup& gr, size_t count,
                      long long unixTime, std::int32_t writeOffId) {
  TGroupState& st = fGroups[flat];
  if (st.busy) {
    ++st.skipped;
    if (TGroupCounters* gc = Counters(flat)) ++gc->pySkips;
    return false;
  }
  if (!fFireTimeRead) {  // one reading serves the whole scan
    fFireTime = std::chrono::steady_clock::now();
    fFireTimeRead = true;
  }
  st.busy = true;
  st.since = fFireTime;
  TBatch& b = Batch(static_cast<int>(gr.fMQTTType) - 2);
  if (b.used == b.calls.size()) b.calls.emplace_back();
  TCall& c = b.calls[b.used++];
  c.broker = broker;
  c.group = group;
  c.flat = flat;
  c.unixTime = unixTime;
  c.writeOffId = writeOffId;
  // The composed values go with the call; the next compose fills the vector this call had last
  // time (its elements kept, so that their strings' storage serves again).
  c.count = count;
  c.items.swap(fItems);
  // The next compose and fire write these; the function's thread read them at the last scan.
  // (A large group's first values only: its later lines come while those are written.)
  PrefetchWrite(fItems.data(), std::min<size_t>(fItems.size(), 16) * sizeof(TPyValueAt));
  if (b.used < b.calls.size()) PrefetchWrite(&b.calls[b.used], TCall::RequestBytes());
  return true;
}

void TPyHandoff::Post() {
  fFireTimeRead = false;
  for (int lane = 0; lane < TPyWorker::kLanes; ++lane) {
    std::shared_ptr<TBatch>& slot = fScan[static_cast<size_t>(lane)];
    if (!slot) continue;
    fInFlight.push_back(slot);
    std::vector<std::function<void()>> task;
    task.push_back([mb = fMb, b = std::move(slot)] { RunBatch(mb, *b); });
    TPyWorker::Instance().Post(lane, task);
  }
}

void TPyHandoff::Drain() {
  if (fDraining) return;  // a row or a publish that came back here: the outer drain goes on
  fDraining = true;
  fMb->drainPosted = false;  // before reading: what ends from now on wakes us again
  // A row or a publish may stop the run: then nothing more of it is published, and the batches
  // still out stay the Python threads'.
  const std::uint64_t stops = fStops;
  std::vector<std::shared_ptr<TBatch>> flight;
  flight.swap(fInFlight);
  for (size_t k = 0; k < flight.size() && stops == fStops; ++k) {
    TBatch& b = *flight[k];
    if (b.run != fRun) continue;  // another run's: never published, never reused
    const bool through = b.finished.load();  // first: done is final once it is set
    const size_t done = b.done.load();
    if (b.script) {
      if (done > 0 && b.drained == 0) {
        b.drained = 1;
        fReady = b.scriptOk;
        if (!b.scriptOk) fRow("Python Error", "", "", b.scriptReason + (fAnyPython ? kNotReadyNote : ""));
      }
    } else {
      // Two results ahead are on their way while one is published.
      auto fetch = [&](size_t k) {
        if (k < done) PrefetchRead(&b.calls[k].called, TCall::ResultBytes());
      };
      fetch(b.drained + 1);
      while (b.drained < done && stops == fStops) {
        fetch(b.drained + 2);
        Publish(b.calls[b.drained++]);
      }
    }
    if (stops != fStops) break;
    if (!through) fInFlight.push_back(std::move(flight[k]));
    else if (!b.script) fPool.push_back(std::move(flight[k]));
  }
  fDraining = false;
}

void TPyHandoff::Publish(TCall& c) {
  const TBroker& br = *fBrokers.Brokers[c.broker];
  const TMQTTGroup& gr = *br.Groups[c.group];
  if (!c.reason.empty()) fRow("Python Error", br.fCaption, gr.fTopic, c.reason);
  fGroups[c.flat].busy = false;
  if (TGroupCounters* gc = Counters(c.flat)) {
    if (c.called) gc->pyCall.Observe(c.seconds);
    if (!c.ok) ++gc->pyErrors;
    if (br.fcBroker) ++gc->composed;
  }
  SkipRow(c.flat, c.ended);
  fPublish(c.broker, c.group, c.text, c.writeOffId);
}

void TPyHandoff::Watch() {
  const std::chrono::milliseconds limit = TPythonEngine::Instance().Timeout();
  if (limit.count() <= 0) return;
  const auto now = std::chrono::steady_clock::now();
  for (int lane = 1; lane < TPyWorker::kLanes; ++lane) {
    size_t flat = 0;
    std::chrono::steady_clock::time_point start;
    const std::uint64_t seq = fMb->running[lane].Get(flat, start);
    // The watchdog raised its exception at the limit; a second later a call that has not ended
    // is inside C code, where the exception waits until that code returns.
    if (flat == TMailbox::TRunning::kNone || fReported[static_cast<size_t>(lane)] == seq ||
        now - start < limit + std::chrono::seconds(1))
      continue;
    fReported[static_cast<size_t>(lane)] = seq;
    if (flat >= fWhere.size()) continue;
    const auto [b, g] = fWhere[flat];
    const TBroker& br = *fBrokers.Brokers[b];
    fRow("Python Error", br.fCaption, br.Groups[g]->fTopic,
         FuncName(lane) + " ran longer than " + DurationText(limit) +
             " and is still blocked in a call Python cannot interrupt (running for " + SecondsText(now - start) +
             "); its groups skip their fires until it returns");
  }
}

// One row per episode of fires skipped while the group's call was busy.
void TPyHandoff::SkipRow(size_t flat, std::chrono::steady_clock::time_point end) {
  TGroupState& st = fGroups[flat];
  if (st.skipped == 0) return;
  const auto [b, g] = fWhere[flat];
  const TBroker& br = *fBrokers.Brokers[b];
  const TMQTTGroup& gr = *br.Groups[g];
  fRow("Python Skipped", br.fCaption, gr.fTopic,
       FuncName(static_cast<int>(gr.fMQTTType) - 2) + " was still running for " + SecondsText(end - st.since) + ": " +
           std::to_string(st.skipped) + (st.skipped == 1 ? " fire" : " fires") + " of this group skipped");
  st.skipped = 0;
}

void TPyHandoff::Stop() {
  Drain();
  {
    std::lock_guard<std::mutex> lock(fMb->m);
    fMb->run = 0;
    fMb->live = 0;
    fMb->cv.notify_all();
  }
  if (TPyWorker::Instance().Busy()) TPythonEngine::Instance().Interrupt();
  const auto now = std::chrono::steady_clock::now();
  for (size_t flat = 0; flat < fGroups.size(); ++flat) SkipRow(flat, now);
  fGroups.clear();
  // Batches still running are the Python threads' until they are through; they are not reused.
  fInFlight.clear();
  ++fStops;
  for (auto& b : fScan) b.reset();
  fFireTimeRead = false;
  fScript = false;
  fReady = false;
}
