#include "runtime/TRunEngine.h"

#include <QMetaObject>
#include <QThread>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>

#include "config/DocumentFile.h"
#include "config/ValueFormat.h"
#include "runtime/PyWorker.h"

namespace {
std::string IdText(std::int32_t id) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.08X", static_cast<unsigned>(id));
  return buf;
}

bool Bound(const TMQTTItem& it) { return it.fpKS != nullptr; }

// The value text of the JSON kinds: a number, a quoted escaped text or nil.
void AppendJsonValue(std::string& out, const TMQTTItem& it) {
  const TKSData1* v = it.fpKS;
  if (v && v->fType == tyDouble) {
    AppendGeneral(out, v->fDbl);
  } else if (v && v->fType == tyString) {
    out += '"';
    AppendJsonEscaped(out, v->fStr);
    out += '"';
  } else {
    out += "nil";
  }
}

void AppendEtc(std::string& out, const TMQTTItem& it) {
  if (Bound(it)) out += it.fETC;
  else out += "nil";
}

bool IsPythonKind(TMQTTClientType k) { return k >= tyPublishPy1 && k <= tyPublishPy8; }

const char kNotReadyNote[] = "; the Python groups publish \"python not ready\"";

std::string DurationText(std::chrono::milliseconds d) {
  const auto ms = d.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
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
}  // namespace

// One job of the Python thread: the run's script, or one message function call, with its result.
struct TRunEngine::TPyCall {
  std::uint32_t run = 0;
  bool script = false;
  // script
  std::string source, name;
  std::chrono::milliseconds limit{0};
  // message: the group (broker, group in it, position in the scan) and the call
  size_t broker = 0, group = 0, flat = 0;
  int fn = 0;
  std::string caption, topic, desc;
  long long unixTime = 0;
  std::vector<TPyItem> items;
  bool writeOff = false;  // the group's first tag is written to 0 once the message is handed over
  std::int32_t writeOffId = -1;
  // result
  bool called = false;  // the function ran (not "python not ready")
  double seconds = 0;   // how long it ran
  bool ok = false;
  std::string text;    // the message body
  std::string reason;  // why it failed, in the operator's words (empty: nothing to log)
};

// Between the engine and the Python thread; whoever goes first leaves it to the other.
struct TRunEngine::TPyMailbox {
  std::mutex m;
  TRunEngine* engine = nullptr;  // null once the engine is gone
  std::uint32_t run = 0;         // the run whose jobs may still run; 0 after a stop
  bool busy = false;             // a job of this engine is running on the Python thread
  bool drainPosted = false;
  std::deque<TPyCall> results;   // finished, oldest first
  std::chrono::steady_clock::time_point lastPost{};
  std::uint32_t readyRun = 0;    // the run whose script loaded (Python thread only)

  // Wakes the engine for the results, under m. Not for every result of a quick series: the
  // engine takes what has come at each wake and at each scan, so one wake per millisecond, and
  // one when the Python thread runs out of work, are enough.
  void Notify(bool more) {
    if (drainPosted || results.empty() || !engine) return;
    const auto now = std::chrono::steady_clock::now();
    if (more && now - lastPost < std::chrono::milliseconds(1)) return;
    drainPosted = true;
    lastPost = now;
    TRunEngine* e = engine;
    QMetaObject::invokeMethod(e, [e] { e->DrainPython(); }, Qt::QueuedConnection);
  }
};

std::string ScriptPathFor(const std::string& docPath) {
  const size_t slash = docPath.find_last_of('/');
  const size_t name = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = docPath.rfind('.');
  if (dot != std::string::npos && dot >= name) return docPath.substr(0, dot) + ".py";
  return docPath + ".py";
}

TRunEngine::TRunEngine(TBrokers& brokers, QObject* parent)
    : QObject(parent), fBrokers(brokers), fClock(&SystemClock()), fPy(std::make_shared<TPyMailbox>()) {
  fPy->engine = this;
  // Ticks that fall due during a long scan are coalesced by the event loop, never queued.
  fTimer.setTimerType(Qt::PreciseTimer);
  connect(&fTimer, &QTimer::timeout, this, [this] { DoProc(false); });
}

TRunEngine::~TRunEngine() {
  Disconnect();
  std::lock_guard<std::mutex> lock(fPy->m);
  fPy->engine = nullptr;
}

void TRunEngine::SetPythonTimeout(std::chrono::milliseconds limit) { TPythonEngine::Instance().SetTimeout(limit); }

TCommBroker* TRunEngine::Session(size_t broker) const {
  return broker < fBrokers.Brokers.size() ? fBrokers.Brokers[broker]->fcBroker : nullptr;
}

bool TRunEngine::EndpointMissing(const TBroker& br) { return ::EndpointMissing(br); }

bool TRunEngine::Check(std::string& emsg) const {
  const std::vector<TDocProblem> problems = CheckDocument(fBrokers);
  if (problems.empty()) return true;
  emsg = problems.front().text;
  return false;
}

void TRunEngine::Connect(const std::string& path) {
  if (fConnected) {
    fStart = ssAlreadyRunning;
    return;
  }
  fConnected = false;
  TKestaApi& api = KestaApi();
  fTags.Build(fBrokers);
  if (!api.RunReady()) {
    // Nothing that needs the library is called without it.
    fStart = fTags.empty() ? ssNoTag : ssNoLibrary;
    fTags.Clear();
    return;
  }
  api.ConnectNet();
  if (fTags.empty()) {
    api.DisconnectNet();
    fStart = ssNoTag;
    return;
  }

  const size_t n = fTags.size();
  std::vector<TKSRec> recs(n);
  std::vector<char> fits(n);
  // The library copies requests and ids before its calls return.
  std::vector<tcom_data1> readReqs(n, tcom_data1{});
  std::vector<std::int32_t> ids(n, -1);
  fDatas.assign(n, TKSData1{});
  for (size_t i = 0; i < n; ++i) fits[i] = FillTagRec(recs[i], fTags[i]);

  for (auto& br : fBrokers.Brokers)
    for (auto& gr : br->Groups)
      for (auto& it : gr->Items) {
        it->fpKS = nullptr;
        if (it->fKSTAG.empty()) continue;
        const int pos = fTags.Find(it->fKSTAG);
        if (pos >= 0) it->fpKS = &fDatas[static_cast<size_t>(pos)];
      }

  GetTagIds(recs, fits);

  if (fGridRows) fGridRows(static_cast<int>(n));
  for (size_t i = 0; i < n; ++i) {
    fDatas[i].fid = recs[i].id;
    fDatas[i].fKata = recs[i].kata;
    if (fGridRow) fGridRow(static_cast<int>(i), fTags[i], IdText(recs[i].id), std::string());
    ids[i] = recs[i].id;
    readReqs[i].col_id = recs[i].id;
  }
  recs = std::vector<TKSRec>();

  size_t groupCount = 0;
  for (const auto& br : fBrokers.Brokers) groupCount += br->Groups.size();
  fMetrics.Reset(fBrokers.Brokers.size(), groupCount);
  fMetrics.startUnix = fClock->UnixNow();

  ++fRun;  // callbacks of an earlier run that are still queued are dropped
  const auto count = static_cast<std::int32_t>(n);
  fSyncID = api.KSAsyncSelect(0, "", 6, &TRunEngine::TagChangeCallback, this, 1, count, ids.data());
  api.KSRead_LS(0, "", count, readReqs.data(), &TRunEngine::TagReadCallback, this, 0);

  for (auto& br : fBrokers.Brokers)
    for (auto& gr : br->Groups)
      for (auto& it : gr->Items)
        if (it->fpKS) {
          it->fDbl0 = it->fpKS->fDbl;
          it->fStr0 = it->fpKS->fStr;
        }

  try {
    for (auto& brp : fBrokers.Brokers) {
      TBroker* br = brp.get();
      auto s = std::make_unique<TSession>();
      s->broker = std::make_unique<TCommBroker>();
      TSession* sp = s.get();
      s->broker->SetWriteBack(
          [this, sp, br](TCommBroker&) { sp->subs.Build(*br, fTags); },
          [this, sp](TCommBroker& cb, const std::string& topic, const std::string& text) {
            TTagServerCounters& ts = fMetrics.tagServer;
            sp->writeBack.Handle(sp->subs, fDatas, topic, text,
                                 [&cb, &ts](const std::string& s1, const std::string& stop, const std::string& body) {
                                   if (s1 == "ERROR Write refused") ++ts.writeFailures[wfRefused];
                                   cb.Log(s1, stop, body);
                                 });
            ts.writes += sp->writeBack.Ids().size();
          });
      // Azure tokens take their time from the run's clock as well.
      s->broker->Settings().fUnixNow = [clock = fClock] { return clock->UnixNow(); };
      s->broker->SetCounters(&fMetrics.brokers[fSessions.size()]);
      br->fcBroker = s->broker.get();
      fSessions.push_back(std::move(s));
      br->fcBroker->Open(fbOffline, br,
                         [this](void* sender, const std::string& s1, const std::string& sbrk, const std::string& stop,
                                const std::string& sbody) {
                           if (fLog) fLog(sender, s1, sbrk, stop, sbody);
                         });
    }
  } catch (...) {
    // Leave nothing half open: the caller sees the error and a stopped engine.
    api.DisconnectNet();
    ReleaseRun();
    throw;
  }

  fConnected = true;
  fStart = ssStarted;
  StartPython(path);

  if (fSyncID >= 0) {
    if (fScanMs.count() > 0) fTimer.start(fScanMs);
    DoProc(true);
  }
  TPyWorker::Instance().Post(fPyTasks);  // the script, when no scan took it along
  Q_EMIT RunStateChanged(true);
}

void TRunEngine::Row(const std::string& s1, const std::string& sbrk, const std::string& stop,
                     const std::string& body) {
  if (fLog) fLog(this, s1, sbrk, stop, body);
}

// The interpreter, the groups' Python state, and the script as the first job of the run.
void TRunEngine::StartPython(const std::string& path) {
  fbPyReady = false;
  fPyScript = false;
  fAnyPython = false;
  size_t groups = 0;
  for (const auto& br : fBrokers.Brokers)
    for (const auto& gr : br->Groups) {
      ++groups;
      fAnyPython = fAnyPython || IsPythonKind(gr->fMQTTType);
    }
  fPyGroups.assign(groups, TPyGroup{});
  {
    std::lock_guard<std::mutex> lock(fPy->m);
    fPy->run = fRun.load();
  }
  // Without Python groups a missing script is the normal case, not worth a row.
  auto fail = [this](const std::string& why) {
    if (fAnyPython) Row("Python Error", "", "", why + kNotReadyNote);
  };
  TPythonEngine& py = TPythonEngine::Instance();
  std::string why;
  if (!py.Loaded() && !py.Load(&why)) return fail("Python could not be started: " + why);
  if (path.empty()) return fail("the document has not been saved, so it has no script");
  // A call abandoned at the last Stop still holds the Python thread; this run's calls queue behind it.
  if (fAnyPython && TPyWorker::Instance().Busy())
    Row("Python Error", "", "",
        "a message function of the last run has not returned yet; the Python groups start when it does");
  const std::string script = ScriptPathFor(path);
  std::ifstream f(script, std::ios::binary);
  if (!f) return fail(FileNameOf(script) + " could not be read: " + std::strerror(errno));
  std::string src((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return fail(FileNameOf(script) + " could not be read");
  if (src.compare(0, 3, "\xEF\xBB\xBF") == 0) src.erase(0, 3);
  TPyCall c;
  c.run = fRun.load();
  c.script = true;
  c.source = std::move(src);
  c.name = FileNameOf(script);
  c.limit = fScriptMs;
  fPyTasks.push_back([mb = fPy, c = std::move(c)]() mutable { RunPyTask(mb, c); });
  fPyScript = true;
}

// On the Python thread.
void TRunEngine::RunPyTask(const std::shared_ptr<TPyMailbox>& mb, TPyCall& c) {
  {
    std::lock_guard<std::mutex> lock(mb->m);
    if (c.run != mb->run) return;  // the run has ended: nothing more runs for it
    mb->busy = true;
    mb->Notify(true);  // what came back before must not wait for this call
  }
  TPythonEngine& py = TPythonEngine::Instance();
  std::string err;
  const auto start = std::chrono::steady_clock::now();
  auto overran = [&start](std::chrono::milliseconds limit) {
    return limit.count() > 0 && std::chrono::steady_clock::now() - start >= limit;
  };
  if (c.script) {
    c.ok = py.ExecString(c.source, c.limit, &err);
    mb->readyRun = c.ok ? c.run : 0;
    if (!c.ok)
      c.reason = overran(c.limit) ? c.name + " ran longer than " + DurationText(c.limit) +
                                        " at the start and was interrupted"
                                  : c.name + " could not be loaded: " + OneLine(WithoutSourceName(err));
    c.source = std::string();
  } else if (mb->readyRun != c.run) {
    c.ok = true;
    c.text = "python not ready";
  } else {
    const std::chrono::milliseconds limit = py.Timeout();
    c.ok = py.CallFunc(c.fn, c.caption, c.topic, c.desc, c.unixTime, c.items, &c.text, &err);
    c.called = true;
    c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!c.ok) {
      c.text = "python error";
      const std::string func = "func" + std::to_string(c.fn);
      if (overran(limit))
        c.reason = func + " ran longer than " + DurationText(limit) + " and was interrupted";
      else if (err == "NameError: name '" + func + "' is not defined")
        c.reason = func + " is not defined in the script";
      else
        c.reason = OneLine(WithoutSourceName(err));
    }
  }
  std::lock_guard<std::mutex> lock(mb->m);
  mb->busy = false;
  // Stopped meanwhile: the result is abandoned with the run.
  if (c.run != mb->run || !mb->engine) return;
  mb->results.push_back(std::move(c));
  mb->Notify(TPyWorker::Instance().Pending() > 1);
}

// Hands the bodies of the functions that returned to their brokers' sessions, in fire order.
void TRunEngine::DrainPython() {
  std::deque<TPyCall> done;
  {
    std::lock_guard<std::mutex> lock(fPy->m);
    done.swap(fPy->results);
    fPy->drainPosted = false;
  }
  for (TPyCall& c : done) {
    if (c.run != fRun.load()) continue;
    if (c.script) {
      fbPyReady = c.ok;
      if (!c.ok) Row("Python Error", "", "", c.reason + (fAnyPython ? kNotReadyNote : ""));
      continue;
    }
    TBroker& br = *fBrokers.Brokers[c.broker];
    const TMQTTGroup& gr = *br.Groups[c.group];
    if (!c.reason.empty()) Row("Python Error", br.fCaption, gr.fTopic, c.reason);
    fPyGroups[c.flat].busy = false;
    SkipRow(c.broker, c.group, c.flat);
    TGroupCounters& gc = fMetrics.groups[c.flat];
    if (c.called) gc.pyCall.Observe(c.seconds);
    if (!c.ok) ++gc.pyErrors;
    if (br.fcBroker) {
      br.fcBroker->DoPublish(gr.fTopic, c.text);
      ++gc.composed;
    }
    if (c.writeOff) {
      ++fMetrics.tagServer.writes;
      if (auto write = KestaApi().KSWrite_LS) {
        const double zero = 0;
        write(0, "", 0, 1, 8, &c.writeOffId, &zero);
      }
    }
    fPyPool.push_back(std::move(c.items));  // its strings' storage serves the next compose
  }
}

// One row per episode of fires skipped while the group's function was busy.
void TRunEngine::SkipRow(size_t broker, size_t group, size_t flat) {
  TPyGroup& st = fPyGroups[flat];
  if (st.skipped == 0) return;
  const TBroker& br = *fBrokers.Brokers[broker];
  const TMQTTGroup& gr = *br.Groups[group];
  Row("Python Skipped", br.fCaption, gr.fTopic,
      "func" + std::to_string(static_cast<int>(gr.fMQTTType) - 2) + " was still running: " +
          std::to_string(st.skipped) + (st.skipped == 1 ? " fire" : " fires") + " of this group skipped");
  st.skipped = 0;
}

// At Stop: what already came back still goes out; the running function is interrupted and, if
// it does not return, abandoned; nothing else runs for this run.
void TRunEngine::StopPython() {
  DrainPython();
  bool busy = false;
  {
    std::lock_guard<std::mutex> lock(fPy->m);
    fPy->run = 0;
    busy = fPy->busy;
  }
  if (busy) TPythonEngine::Instance().Interrupt();
  size_t flat = 0;
  for (size_t b = 0; b < fBrokers.Brokers.size(); ++b)
    for (size_t g = 0; g < fBrokers.Brokers[b]->Groups.size(); ++g, ++flat)
      if (flat < fPyGroups.size()) SkipRow(b, g, flat);
  fPyGroups.clear();
  fPyTasks.clear();
  fPyScript = false;
}

// A fired Python group: its function is called on the Python thread unless the previous call is
// still busy, in which case the fire is skipped and counted.
void TRunEngine::FirePython(size_t broker, size_t group, size_t flat, TMQTTGroup& gr, TKSData1* writeOff) {
  TPyGroup& st = fPyGroups[flat];
  if (st.busy) {
    ++st.skipped;
    ++fMetrics.groups[flat].pySkips;
    return;
  }
  st.busy = true;
  TPyCall c;
  c.run = fRun.load();
  c.broker = broker;
  c.group = group;
  c.flat = flat;
  c.fn = static_cast<int>(gr.fMQTTType) - 2;
  c.caption = gr.fCaption;
  c.topic = gr.fTopic;
  c.desc = gr.fDesc;
  c.unixTime = static_cast<long long>(fClock->UnixNow());
  // The composed datas go with the call; the scan composes into a vector that came back.
  fPyItems.resize(fPyCount);
  c.items.swap(fPyItems);
  if (!fPyPool.empty()) {
    fPyItems.swap(fPyPool.back());
    fPyPool.pop_back();
  }
  if (writeOff) {
    c.writeOff = true;
    c.writeOffId = writeOff->fid;
    fZeroOnly.push_back(writeOff);
  }
  fPyTasks.push_back([mb = fPy, c = std::move(c)]() mutable { RunPyTask(mb, c); });
}

void TRunEngine::ReleaseBindings() {
  fTags.Clear();
  for (auto& br : fBrokers.Brokers)
    for (auto& gr : br->Groups)
      for (auto& it : gr->Items) it->fpKS = nullptr;
  fDatas.clear();
  fDatas.shrink_to_fit();
}

void TRunEngine::ReleaseRun() {
  fTimer.stop();
  fSyncID = -1;
  ++fRun;
  for (auto& br : fBrokers.Brokers) {
    if (br->fcBroker) br->fcBroker->Close();
    br->fcBroker = nullptr;
  }
  fSessions.clear();
  fConnected = false;
  ReleaseBindings();
}

void TRunEngine::Disconnect() {
  if (!fConnected) return;
  if (fStopping) {
    // A stop begun without waiting: wait for its sessions here.
    for (auto& s : fSessions) s->broker->Close();
    FinishStop();
    return;
  }
  fTimer.stop();
  StopPython();
  if (auto disconnect = KestaApi().DisconnectNet) disconnect();
  ReleaseRun();
  Q_EMIT RunStateChanged(false);
}

void TRunEngine::BeginDisconnect() {
  if (!fConnected || fStopping) return;
  fTimer.stop();
  StopPython();
  if (auto disconnect = KestaApi().DisconnectNet) disconnect();
  fSyncID = -1;
  ++fRun;
  fStopping = true;
  const unsigned stop = ++fStopGen;
  fPendingCloses = 0;
  for (auto& br : fBrokers.Brokers) br->fcBroker = nullptr;
  // The sessions stay in fSessions until they have closed; nothing reaches them from the run now.
  for (auto& s : fSessions)
    if (!s->broker->BeginClose([this, stop] { SessionClosed(stop); })) ++fPendingCloses;
  ReleaseBindings();
  if (fPendingCloses == 0) FinishStop();
}

void TRunEngine::SessionClosed(unsigned stop) {
  if (!fStopping || stop != fStopGen || fPendingCloses == 0 || --fPendingCloses > 0) return;
  // Called from inside the last session: free the sessions once its call has returned.
  QMetaObject::invokeMethod(
      this, [this, stop] { if (fStopping && stop == fStopGen) FinishStop(); }, Qt::QueuedConnection);
}

void TRunEngine::FinishStop() {
  fSessions.clear();
  fPendingCloses = 0;
  fStopping = false;
  fConnected = false;
  Q_EMIT RunStateChanged(false);
}

bool TRunEngine::ResolveTagIds(std::vector<std::pair<std::string, std::int32_t>>& list) {
  // During a run the connection is the run's: resolve through it, do not close it.
  return fConnected && !fStopping ? ResolveTagIdsConnected(list) : ::ResolveTagIds(list);
}

// ---- tag server callbacks ----

// Called on the library's thread: copies the results (a dtype 8 text lives only during the call).
void TRunEngine::TagReadCallback(void* user, std::int32_t, std::int32_t, std::int32_t n, const tcom_data1* results) {
  auto* self = static_cast<TRunEngine*>(user);
  if (!self || n <= 0 || !results) return;
  std::vector<TReadValue> values(static_cast<size_t>(n));
  for (size_t i = 0; i < values.size(); ++i) {
    const tcom_data1& r = results[i];
    TReadValue& v = values[i];
    v.col_id = r.col_id;
    v.dtype = r.dtype;
    v.number = 0;
    switch (r.dtype) {
      case KS_DT_BYTE: v.number = r.vv.b; break;
      case KS_DT_SHORTTEXT: v.text.assign(r.vv.s, strnlen(r.vv.s, sizeof r.vv.s)); break;
      case KS_DT_LONGTEXT:
        if (r.vv.p) v.text = r.vv.p;
        break;
      default: v.number = r.vv.d; break;
    }
  }
  const std::uint32_t run = self->fRun.load();
  // A library that answers before KSRead_LS returns calls us on our own thread: take the values
  // at once, so that the change references and the first scan of the run see them.
  if (QThread::currentThread() == self->thread()) {
    self->ApplyRead(run, values);
    return;
  }
  QMetaObject::invokeMethod(
      self, [self, run, values = std::move(values)] { self->ApplyRead(run, values); }, Qt::QueuedConnection);
}

// Called on the library's thread: the entries have no byte count, so walk them to copy exactly.
void TRunEngine::TagChangeCallback(void* user, std::int32_t, std::int32_t n, const void* buffer) {
  auto* self = static_cast<TRunEngine*>(user);
  if (!self || n <= 0 || !buffer) return;
  const char* start = static_cast<const char*>(buffer);
  const char* p = start;
  for (std::int32_t k = 0; k < n; ++k) {
    std::int32_t key;
    std::memcpy(&key, p, 4);
    p += 4;
    if (key >= 0) {
      p += 8;
    } else {
      std::uint16_t len;
      std::memcpy(&len, p, 2);
      p += 2 + len;
    }
  }
  std::string copy(start, static_cast<size_t>(p - start));
  const std::uint32_t run = self->fRun.load();
  QMetaObject::invokeMethod(
      self, [self, run, n, copy = std::move(copy)] { self->ApplyChange(run, copy, n); }, Qt::QueuedConnection);
}

void TRunEngine::NotifyValue(size_t row, const std::string& value) {
  if (fGridRow) fGridRow(static_cast<int>(row), fTags[row], IdText(fDatas[row].fid), value);
}

void TRunEngine::ApplyRead(std::uint32_t run, const std::vector<TReadValue>& values) {
  if (run != fRun.load()) return;  // every start and end of a run bumps fRun
  const size_t n = std::min(values.size(), fDatas.size());
  for (size_t i = 0; i < n; ++i) {
    const TReadValue& r = values[i];
    TKSData1& v = fDatas[i];
    if (r.col_id == -1) {
      v.fType = tyNone;
      continue;
    }
    if (r.dtype == KS_DT_SHORTTEXT || r.dtype == KS_DT_LONGTEXT) {
      v.fType = tyString;
      v.fStr = FromAnsi(r.text);
      NotifyValue(i, v.fStr);
    } else {
      v.fType = tyDouble;
      v.fDbl = r.number;
      if (fGridRow) NotifyValue(i, FormatGeneral(v.fDbl));
    }
  }
}

void TRunEngine::ApplyChange(std::uint32_t run, const std::string& buffer, std::int32_t n) {
  if (run != fRun.load()) return;
  fMetrics.tagServer.changes += static_cast<std::uint64_t>(n);
  const char* p = buffer.data();
  const char* end = p + buffer.size();
  for (std::int32_t k = 0; k < n && end - p >= 4; ++k) {
    std::int32_t key;
    std::memcpy(&key, p, 4);
    p += 4;
    if (key >= 0) {
      if (end - p < 8) break;
      double d;
      std::memcpy(&d, p, 8);
      p += 8;
      const auto i = static_cast<size_t>(key);
      if (i >= fDatas.size()) continue;
      fDatas[i].fDbl = d;
      fDatas[i].fType = tyDouble;
      if (fGridRow) NotifyValue(i, (std::isnan(d) || d > kInvalidNumber) ? std::string("Error") : FormatGeneral(d));
    } else {
      if (end - p < 2) break;
      std::uint16_t len;
      std::memcpy(&len, p, 2);
      p += 2;
      if (end - p < len) break;
      const auto i = static_cast<size_t>(key & 0x7FFFFFFF);
      const char* text = p;
      p += len;
      if (i >= fDatas.size()) continue;
      fDatas[i].fStr = FromAnsi(std::string_view(text, strnlen(text, len)));
      fDatas[i].fType = tyString;
      NotifyValue(i, fDatas[i].fStr);
    }
  }
}

// ---- scan ----

void TRunEngine::DoProc(bool bFirst) {
  if (fInProc) return;  // never re-entered
  fInProc = true;
  const auto scanStart = TMetricsClock::now();
  DrainPython();  // results the Python thread has not woken us for yet
  const TLocalTime now = fClock->Local();
  const std::int64_t secs = (static_cast<std::int64_t>(now.h) * 60 + now.mi) * 60 + now.s;
  fStamp.clear();
  fWriteOff.clear();
  fZeroOnly.clear();

  size_t flat = 0;  // the group's position in the scan
  for (size_t b = 0; b < fBrokers.Brokers.size(); ++b) {
    TBroker& br = *fBrokers.Brokers[b];
    for (size_t g = 0; g < br.Groups.size(); ++g, ++flat) {
      TMQTTGroup& gr = *br.Groups[g];
      if (gr.fMQTTType == tySubscrib) continue;
      const size_t count = gr.Items.size();
      const std::int64_t iv = gr.fInterval < 1 ? 1 : gr.fInterval;
      std::int64_t period = 0;
      switch (gr.fTriger) {
        case trSec: period = iv; break;
        case trMin: period = iv * 60; break;
        case trHour: period = iv * 3600; break;
        default: break;
      }
      bool fire = false;
      bool writeOff = false;  // this group's first tag is on the write-off list
      fSel.assign(count, 1);
      if (bFirst) {
        fire = gr.fbUploadFirst;
        if (period > 0) gr.fTick0 = static_cast<std::int32_t>(secs / period);
      } else {
        switch (gr.fTriger) {
          case trSec:
          case trMin:
          case trHour: {
            const auto slot = static_cast<std::int32_t>(secs / period);
            if (slot != gr.fTick0) {
              fire = true;
              gr.fTick0 = slot;
            }
            break;
          }
          case trChangeC:
            for (size_t i = 0; i < count; ++i) {
              fSel[i] = gr.IsChange(static_cast<int>(i)) ? 1 : 0;
              if (fSel[i]) fire = true;
            }
            break;
          case trChangeAll:
            for (size_t i = 0; i < count && !fire; ++i) fire = gr.IsChange(static_cast<int>(i));
            break;
          case trFirstC: fire = gr.IsChange(0); break;
          case trFirst1: fire = gr.IsChange(0) && gr.IsTrue(0); break;
          case trFirst0: fire = gr.IsTrue(0); break;
          default: break;  // a trigger this program does not know never fires
        }
        if (fire) {
          if (gr.fTriger == trFirst0) {
            fWriteOff.push_back(gr.Items[0]->fpKS);
            writeOff = true;
          }
          if (gr.fEnableTag && count >= 2 && !gr.IsTrue(1)) fire = false;
        }
      }
      if (!fire) continue;
      ++fMetrics.groups[flat].fires;

      TLocalTime t = now;
      if (period > 0 && !bFirst) {
        const std::int64_t start = static_cast<std::int64_t>(gr.fTick0) * period;
        t.h = static_cast<int>(start / 3600);
        t.mi = static_cast<int>((start / 60) % 60);
        t.s = static_cast<int>(start % 60);
      }
      if (gr.fMQTTType == tyPublish || gr.fMQTTType == tyPublishIIJ) {
        ComposeJson(gr, fSel, t);
        if (!fBody.empty()) {
          DoFire(br, gr, t);
          if (br.fcBroker) ++fMetrics.groups[flat].composed;
        }
      } else if (IsPythonKind(gr.fMQTTType)) {
        ComposePython(gr, fSel);
        if (fPyCount == 0) continue;
        if (!fPyScript) {
          DoFire(br, gr, t);  // no script: "python not ready" at once
          if (br.fcBroker) ++fMetrics.groups[flat].composed;
          continue;
        }
        // The tag is written off once the body has been handed over; a skipped fire leaves the
        // first item on, so the group fires again when its function is free.
        TKSData1* off = nullptr;
        if (writeOff) {
          off = fWriteOff.back();
          fWriteOff.pop_back();
        }
        FirePython(b, g, flat, gr, off);
      }
    }
  }
  TPyWorker::Instance().Post(fPyTasks);

  if (!fWriteOff.empty()) {
    fWriteIds.clear();
    for (const TKSData1* v : fWriteOff) fWriteIds.push_back(v->fid);
    fWriteZeros.assign(fWriteIds.size(), 0.0);
    if (auto write = KestaApi().KSWrite_LS) {
      const auto n = static_cast<std::int32_t>(fWriteIds.size());
      write(0, "", 0, n, n * 8, fWriteIds.data(), fWriteZeros.data());
    }
    fMetrics.tagServer.writes += fWriteIds.size();
    // The next scan sees the item off before the tag server reports it.
    for (TKSData1* v : fWriteOff) v->fDbl = 0;
  }
  for (TKSData1* v : fZeroOnly) v->fDbl = 0;
  const auto scanEnd = TMetricsClock::now();
  TScanCounters& sc = fMetrics.scan;
  sc.duration.Observe(std::chrono::duration<double>(scanEnd - scanStart).count());
  if (scanEnd - scanStart > (fScanMs.count() > 0 ? fScanMs : std::chrono::milliseconds(500))) ++sc.overruns;
  sc.last = scanEnd;
  fInProc = false;
  Q_EMIT Scanned();
}

void TRunEngine::ComposeJson(TMQTTGroup& gr, const std::vector<char>& sel, const TLocalTime& t) {
  fBody.clear();
  const bool iij = gr.fMQTTType == tyPublishIIJ;
  for (size_t i = 0; i < gr.Items.size(); ++i) {
    if (!sel[i]) continue;
    TMQTTItem& it = *gr.Items[i];
    if (!fBody.empty()) fBody += ',';
    if (iij) {
      if (fStamp.empty()) {
        // One stamp per scan, from the first group of this kind that composes.
        fStamp = ",\"timestamp\":";
        fStamp += std::to_string(SecondsAsIfUtc(t));
      }
      fBody += "{\"name\":\"";
      AppendJsonEscaped(fBody, it.fMQTTTag);
      fBody += "\",\"value\":";
      AppendJsonValue(fBody, it);
      fBody += fStamp;
      AppendEtc(fBody, it);
      fBody += '}';
    } else {
      fBody += '"';
      AppendJsonEscaped(fBody, it.fMQTTTag);
      fBody += "\":";
      AppendJsonValue(fBody, it);
      AppendEtc(fBody, it);
    }
    if (it.fpKS) {
      it.fDbl0 = it.fpKS->fDbl;
      it.fStr0 = it.fpKS->fStr;
    }
  }
}

void TRunEngine::ComposePython(TMQTTGroup& gr, const std::vector<char>& sel) {
  // The change references stay as the run start set them: a Python group keeps firing on change.
  fPyCount = 0;
  for (size_t i = 0; i < gr.Items.size(); ++i) {
    if (!sel[i]) continue;
    const TMQTTItem& it = *gr.Items[i];
    if (fPyItems.size() <= fPyCount) fPyItems.resize(fPyCount + 1);
    TPyItem& p = fPyItems[fPyCount++];
    p.caption = it.fCaption;
    p.desc = it.fDesc;
    p.key = it.fMQTTTag;
    const TKSData1* v = it.fpKS;
    if (v && v->fType == tyDouble) p.value = PyNumberValue(v->fDbl);
    else if (v && v->fType == tyString) p.value = v->fStr;
    else p.value = std::monostate();
    if (v) p.etc = it.fETC;
    else p.etc = "nil";
  }
}

void TRunEngine::DoFire(TBroker& br, TMQTTGroup& gr, const TLocalTime& t) {
  switch (gr.fMQTTType) {
    case tyPublish: {
      char head[96];
      const int len = std::snprintf(head, sizeof head, "{\"TIMESTAMP\":\"%.04d-%.02d-%.02dT%.02d:%.02d:%.02dZ\",", t.y,
                                    t.m, t.d, t.h, t.mi, t.s);
      fMsg.assign(head, static_cast<size_t>(len));
      fMsg += fBody;
      fMsg += '}';
      break;
    }
    case tyPublishIIJ:
      fMsg.assign(1, '[');
      fMsg += fBody;
      fMsg += ']';
      break;
    default:
      // A Python group in a run without a script; with one, the Python thread composes it.
      fMsg = "python not ready";
      break;
  }
  if (br.fcBroker) br.fcBroker->DoPublish(gr.fTopic, fMsg);
}
