#include "runtime/PyHandoff.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>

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

}  // namespace

std::string ScriptPathFor(const std::string& docPath) {
  const size_t slash = docPath.find_last_of('/');
  const size_t name = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = docPath.rfind('.');
  if (dot != std::string::npos && dot >= name) return docPath.substr(0, dot) + ".py";
  return docPath + ".py";
}

// One job of a Python thread: the run's script, or one message function call, with its result.
struct TPyHandoff::TCall {
  std::uint32_t run = 0;
  bool script = false;
  // script
  std::string source, name;
  std::chrono::milliseconds limit{0};
  // message: the group (broker, group in it, position in the scan) and the call
  size_t broker = 0, group = 0, flat = 0;
  int fn = 0;
  std::shared_ptr<const TPyGroupTexts> texts;
  long long unixTime = 0;
  std::vector<TPyValueAt> items;
  size_t count = 0;
  std::int32_t writeOffId = -1;  // the group's first tag, written to 0 once the body is handed over
  // result
  bool called = false;  // the function ran (not "python not ready")
  double seconds = 0;   // how long it ran
  bool ok = false;
  std::string text;    // the message body
  std::string reason;  // why it failed, in the operator's words (empty: nothing to log)
  std::chrono::steady_clock::time_point ended{};
};

// Between the engine and the Python threads; whoever goes first leaves it to the other.
struct TPyHandoff::TMailbox {
  std::mutex m;
  std::condition_variable cv;    // the script of a run has ended, or the run has
  TWake wake;                    // empty once the engine is gone
  std::uint32_t run = 0;         // the run whose jobs may still run; 0 after a stop
  std::uint32_t scriptRun = 0;   // the run whose script has ended (loaded or not)
  std::uint32_t readyRun = 0;    // the run whose script loaded
  bool drainPosted = false;
  std::deque<TCall> results;     // finished, oldest first
  std::chrono::steady_clock::time_point lastPost{};
  // The call each function's thread runs now: its group, and whether its blocked row was written.
  struct TRunning {
    bool active = false;
    size_t broker = 0, group = 0;
    std::chrono::steady_clock::time_point start{};
    bool reported = false;
  } running[TPyWorker::kLanes];

  // Wakes the engine for the results, under m. Not for every result of a quick series: the
  // engine takes what has come at each wake and at each scan, so one wake per millisecond, and
  // one when a thread runs out of work, are enough.
  void Notify(bool more) {
    if (drainPosted || results.empty() || !wake) return;
    const auto now = std::chrono::steady_clock::now();
    if (more && now - lastPost < std::chrono::milliseconds(1)) return;
    drainPosted = true;
    lastPost = now;
    wake();
  }
};

TPyHandoff::TPyHandoff(TBrokers& brokers, TRow row, TPublish publish, TWake wake)
    : fBrokers(brokers), fRow(std::move(row)), fPublish(std::move(publish)), fMb(std::make_shared<TMailbox>()),
      fTasks(TPyWorker::kLanes) {
  fMb->wake = std::move(wake);
}

TPyHandoff::~TPyHandoff() {
  std::lock_guard<std::mutex> lock(fMb->m);
  fMb->wake = nullptr;
  fMb->run = 0;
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
  fTexts.assign(fWhere.size(), nullptr);
  for (size_t flat = 0; flat < fWhere.size(); ++flat) {
    const TMQTTGroup& gr = *fBrokers.Brokers[fWhere[flat].first]->Groups[fWhere[flat].second];
    if (!IsPythonKind(gr.fMQTTType)) continue;
    auto t = std::make_shared<TPyGroupTexts>();
    t->id = ++textsIds;
    t->slot = static_cast<std::uint32_t>(flat);
    t->caption = gr.fCaption;
    t->topic = gr.fTopic;
    t->desc = gr.fDesc;
    t->items.reserve(gr.Items.size());
    for (const auto& it : gr.Items) t->items.push_back({it->fCaption, it->fDesc, it->fMQTTTag, it->fETC});
    fTexts[flat] = std::move(t);
  }
  {
    std::lock_guard<std::mutex> lock(fMb->m);
    fMb->run = run;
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
  TCall c;
  c.run = run;
  c.script = true;
  c.source = std::move(src);
  c.name = FileNameOf(script);
  c.limit = scriptLimit;
  fTasks[0].push_back([mb = fMb, c = std::move(c)]() mutable { RunTask(mb, c); });
  fScript = true;
}

// On a Python thread.
void TPyHandoff::RunTask(const std::shared_ptr<TMailbox>& mb, TCall& c) {
  const int lane = c.script ? 0 : c.fn;
  std::chrono::steady_clock::time_point start;
  bool ready = false;
  {
    std::unique_lock<std::mutex> lock(mb->m);
    // A call waits for its run's script: the functions exist only once it has run.
    if (!c.script) mb->cv.wait(lock, [&] { return mb->run != c.run || mb->scriptRun == c.run; });
    if (c.run != mb->run) return;  // the run has ended: nothing more runs for it
    start = std::chrono::steady_clock::now();  // the call's time counts from here, not from the wait
    ready = mb->readyRun == c.run;             // settled once the script has ended
    auto& r = mb->running[lane];
    r.active = !c.script;
    r.broker = c.broker;
    r.group = c.group;
    r.start = start;
    r.reported = false;
    mb->Notify(true);  // what came back before must not wait for this call
  }
  TPythonEngine& py = TPythonEngine::Instance();
  std::string err;
  auto overran = [&start](std::chrono::milliseconds limit) {
    return limit.count() > 0 && std::chrono::steady_clock::now() - start >= limit;
  };
  if (c.script) {
    c.ok = py.ExecString(c.source, c.limit, &err);
    if (!c.ok)
      c.reason = overran(c.limit) ? c.name + " ran longer than " + DurationText(c.limit) +
                                        " at the start and was interrupted"
                                  : c.name + " could not be loaded: " + OneLine(WithoutSourceName(err));
    c.source = std::string();
  } else if (!ready) {
    c.ok = true;
    c.text = "python not ready";
  } else {
    const std::chrono::milliseconds limit = py.Timeout();
    c.ok = py.CallFunc(c.fn, *c.texts, c.unixTime, c.items, c.count, &c.text, &err);
    c.called = true;
    c.ended = std::chrono::steady_clock::now();
    c.seconds = std::chrono::duration<double>(c.ended - start).count();
    if (!c.ok) {
      c.text = "python error";
      const std::string func = FuncName(c.fn);
      const auto took = c.ended - start;
      if (overran(limit)) {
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
  }
  if (!c.called) c.ended = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mb->m);
  mb->running[lane].active = false;
  if (c.script && c.run == mb->run) {
    mb->scriptRun = c.run;
    mb->readyRun = c.ok ? c.run : 0;
    mb->cv.notify_all();
  }
  // Stopped meanwhile: the result is abandoned with the run.
  if (c.run != mb->run || !mb->wake) return;
  mb->results.push_back(std::move(c));
  mb->Notify(TPyWorker::Instance().Pending(lane) > 1);
}

bool TPyHandoff::Fire(size_t broker, size_t group, size_t flat, const TMQTTGroup& gr, size_t count,
                      long long unixTime, std::int32_t writeOffId) {
  TGroupState& st = fGroups[flat];
  if (st.busy) {
    ++st.skipped;
    if (TGroupCounters* gc = Counters(flat)) ++gc->pySkips;
    return false;
  }
  st.busy = true;
  st.since = std::chrono::steady_clock::now();
  TCall c;
  c.run = fRun;
  c.broker = broker;
  c.group = group;
  c.flat = flat;
  c.fn = static_cast<int>(gr.fMQTTType) - 2;
  c.texts = fTexts[flat];
  c.unixTime = unixTime;
  c.writeOffId = writeOffId;
  // The composed values go with the call; the next compose fills a vector that came back (its
  // elements kept, so that their strings' storage serves again).
  c.count = count;
  c.items.swap(fItems);
  if (!fPool.empty()) {
    fItems.swap(fPool.back());
    fPool.pop_back();
  }
  fTasks[static_cast<size_t>(c.fn)].push_back([mb = fMb, c = std::move(c)]() mutable { RunTask(mb, c); });
  return true;
}

void TPyHandoff::Post() {
  for (int lane = 0; lane < TPyWorker::kLanes; ++lane) TPyWorker::Instance().Post(lane, fTasks[static_cast<size_t>(lane)]);
}

void TPyHandoff::Drain() {
  std::deque<TCall> done;
  {
    std::lock_guard<std::mutex> lock(fMb->m);
    done.swap(fMb->results);
    fMb->drainPosted = false;
  }
  for (TCall& c : done) {
    if (c.run != fRun) continue;
    if (c.script) {
      fReady = c.ok;
      if (!c.ok) fRow("Python Error", "", "", c.reason + (fAnyPython ? kNotReadyNote : ""));
      continue;
    }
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
    fPool.push_back(std::move(c.items));  // its strings' storage serves the next compose
  }
}

void TPyHandoff::Watch() {
  const std::chrono::milliseconds limit = TPythonEngine::Instance().Timeout();
  if (limit.count() <= 0) return;
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::pair<int, TMailbox::TRunning>> blocked;
  {
    std::lock_guard<std::mutex> lock(fMb->m);
    for (int lane = 1; lane < TPyWorker::kLanes; ++lane) {
      auto& r = fMb->running[lane];
      // The watchdog raised its exception at the limit; a second later a call that has not ended
      // is inside C code, where the exception waits until that code returns.
      if (!r.active || r.reported || now - r.start < limit + std::chrono::seconds(1)) continue;
      r.reported = true;
      blocked.emplace_back(lane, r);
    }
  }
  for (const auto& [lane, r] : blocked) {
    if (r.broker >= fBrokers.Brokers.size() || r.group >= fBrokers.Brokers[r.broker]->Groups.size()) continue;
    const TBroker& br = *fBrokers.Brokers[r.broker];
    fRow("Python Error", br.fCaption, br.Groups[r.group]->fTopic,
         FuncName(lane) + " ran longer than " + DurationText(limit) +
             " and is still blocked in a call Python cannot interrupt (running for " + SecondsText(now - r.start) +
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
    fMb->cv.notify_all();
  }
  if (TPyWorker::Instance().Busy()) TPythonEngine::Instance().Interrupt();
  const auto now = std::chrono::steady_clock::now();
  for (size_t flat = 0; flat < fGroups.size(); ++flat) SkipRow(flat, now);
  fGroups.clear();
  for (auto& t : fTasks) t.clear();
  fScript = false;
  fReady = false;
}
