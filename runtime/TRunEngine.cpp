#include "runtime/TRunEngine.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <unistd.h>

#include "config/DocumentFile.h"
#include "config/ValueFormat.h"
#include "runtime/Compose.h"
#include "runtime/PyWorker.h"
#include "runtime/QueueSettings.h"

namespace {
// A bind's temporaries (tens of MB at 100,000 tags, partly freed on the link's and the tag server
// library's threads) go back to the system instead of staying resident for the whole run.
void ReturnFreedMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

std::string IdText(std::int32_t id) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.08X", static_cast<unsigned>(id));
  return buf;
}

bool IsPythonKind(TMQTTClientType k) { return k >= tyPublishPy1 && k <= tyPublishPy8; }

// How the library's results read to an operator.
std::string CallFailure(const char* what, std::int32_t rc) {
  std::string s = std::string(what) + " failed";
  if (rc == KS_ERR_CONNECTION) s += ": the tag server did not answer (connection closed or request timed out)";
  else if (rc == KS_ERR_REFUSED) s += ": the tag server refused it";
  else if (rc == KS_ERR_ARGUMENT) s += ": the tag server found the request malformed";
  else s += " (" + std::to_string(rc) + ")";
  return s;
}

// Copies read results on whatever thread the library calls (valid only during the call).
struct TReadSink {
  std::vector<std::pair<std::int32_t, std::uint8_t>> head;
  bool called = false;
};
}  // namespace

TRunEngine::TRunEngine(TBrokers& brokers, QObject* parent)
    : QObject(parent), fBrokers(brokers), fClock(&SystemClock()) {
  fPy = std::make_unique<TPyHandoff>(
      fBrokers,
      [this](const std::string& s1, const std::string& sbrk, const std::string& stop, const std::string& body) {
        Row(s1, sbrk, stop, body);
      },
      [this](size_t broker, size_t group, const std::string& body, std::int32_t writeOffId) {
        PublishPython(broker, group, body, writeOffId);
      },
      // From a Python thread: the results are taken on the engine's thread.
      [this] { QMetaObject::invokeMethod(this, [this] { PyPoll(false); }, Qt::QueuedConnection); });
  fPy->SetCounters(&fMetrics.groups);
  fPyPoll.setSingleShot(true);
  connect(&fPyPoll, &QTimer::timeout, this, [this] { PyPoll(false); });
  // Ticks that fall due during a long scan are coalesced by the event loop, never queued.
  fTimer.setTimerType(Qt::PreciseTimer);
  connect(&fTimer, &QTimer::timeout, this, [this] { DoProc(false); });
}

TRunEngine::~TRunEngine() {
  Disconnect();
  fLinkThread.reset();
  fPy.reset();
}

// posted: calls were just handed over; else a wake or the look itself: what has ended is
// published first. The look starts 2 ms on and backs off to 250 ms; it ends once nothing is out,
// so a run whose calls come back at once never sees it fire.
void TRunEngine::PyPoll(bool posted) {
  if (!posted) fPy->Drain();
  if (!fPy->Out()) {
    fPyPoll.stop();
    return;
  }
  if (fPyPoll.isActive()) return;  // already looking, for this batch or an earlier one
  fPyPollMs = posted ? 2 : std::min(fPyPollMs * 2, 250);
  fPyPoll.start(fPyPollMs);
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

std::string TRunEngine::TagServerPlace() {
  if (const char* env = std::getenv("KESTRANE_SOCKET"); env && *env) return env;
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt) return std::string(rt) + "/kestrane.sock";
  return "/tmp/kestrane-" + std::to_string(getuid()) + ".sock";
}

void TRunEngine::SetStatus(const std::string& s) {
  fLinkStatus = s;
  std::string full = s;
  // A run that publishes says so too when a broker is down; the first one names the episode.
  if (!s.empty() && !fBrokersDown.empty())
    full += "; broker " + fBrokersDown.front().first + " disconnected since " + fBrokersDown.front().second;
  if (full == fStatus) return;
  fStatus = full;
  Q_EMIT StatusChanged();
}

// The session rows tell when a broker's connection went and came back.
void TRunEngine::BrokerRow(const std::string& s1, const std::string& sbrk) {
  auto it = std::find_if(fBrokersDown.begin(), fBrokersDown.end(), [&](const auto& e) { return e.first == sbrk; });
  if (s1 == "MQTTDisconnect" && it == fBrokersDown.end()) {
    const TLocalTime t = fClock->Local();
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.02d:%.02d:%.02d", t.h, t.mi, t.s);
    fBrokersDown.emplace_back(sbrk, buf);
  } else if ((s1 == "MQTTConnect" || s1 == "IoTMQTTSubscribe") && it != fBrokersDown.end()) {
    fBrokersDown.erase(it);
  } else {
    return;
  }
  SetStatus(fLinkStatus);
}

void TRunEngine::Row(const std::string& s1, const std::string& sbrk, const std::string& stop,
                     const std::string& body) {
  if (fLog) fLog(this, s1, sbrk, stop, body);
}

void TRunEngine::Connect(const std::string& path) {
  if (fConnected) {
    fStart = ssAlreadyRunning;
    return;
  }
  fConnected = false;
  TKestaApi& api = KestaApi();
  fTags.Build(fBrokers);
  if (!api.RunReady() || fTags.empty()) {
    // Nothing that needs the library is called without it, nor without a tag to ask for.
    fStart = fTags.empty() ? ssNoTag : ssNoLibrary;
    fTags.Clear();
    return;
  }

  const size_t n = fTags.size();
  fDatas.assign(n, TKSData1{});
  for (auto& d : fDatas) d.fid = -1;
  for (auto& br : fBrokers.Brokers)
    for (auto& gr : br->Groups) {
      gr->ResetChangeRefs();
      for (auto& it : gr->Items) {
        it->fpKS = nullptr;
        if (it->fKSTAG.empty()) continue;
        const int pos = fTags.Find(it->fKSTAG);
        if (pos >= 0) it->fpKS = &fDatas[static_cast<size_t>(pos)];
      }
    }
  if (fGridRows) fGridRows(static_cast<int>(n));
  for (size_t i = 0; i < n; ++i)
    if (fGridRow) fGridRow(static_cast<int>(i), std::string(fTags[i]), IdText(-1), std::string());

  size_t groupCount = 0;
  for (const auto& br : fBrokers.Brokers) groupCount += br->Groups.size();
  fMetrics.Reset(fBrokers.Brokers.size(), groupCount);
  fQuiet.assign(groupCount, 0);
  fPlainKeys.clear();
  for (const auto& br : fBrokers.Brokers)
    for (const auto& gr : br->Groups) fPlainKeys.push_back(KeysNeedNoEscape(*gr));
  fValuesTouched = true;
  fMetrics.startUnix = fClock->UnixNow();

  ++fRun;  // callbacks of an earlier run that are still queued are dropped
  const std::uint32_t run = fRun.load();
  try {
    for (size_t b = 0; b < fBrokers.Brokers.size(); ++b) {
      TBroker* br = fBrokers.Brokers[b].get();
      auto s = std::make_unique<TSession>();
      s->broker = std::make_unique<TCommBroker>();
      TSession* sp = s.get();
      s->writeBack.SetWriter([this, run, b](const std::vector<std::int32_t>& ids, const std::string& values,
                                             const std::string& members, const std::string& topic) {
        WriteTags(run, b, ids, values, members, topic);
      });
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
      if (fQueueSettings) {
        std::string err;
        if (!ApplyQueueSettings(*fQueueSettings, path, *br, s->broker->Settings(), &err)) {
          Row("Queue Error", br->fCaption, "", err + "; this run keeps its queue in memory");
          s->broker->Settings().fStorePath.clear();
        }
      }
      s->broker->SetCounters(&fMetrics.brokers[b]);
      br->fcBroker = s->broker.get();
      fSessions.push_back(std::move(s));
      br->fcBroker->Open(fbOffline, br,
                         [this](void* sender, const std::string& s1, const std::string& sbrk, const std::string& stop,
                                const std::string& sbody) {
                           if (fLog) fLog(sender, s1, sbrk, stop, sbody);
                           if (s1.rfind("MQTT", 0) == 0 || s1 == "IoTMQTTSubscribe") BrokerRow(s1, sbrk);
                         });
    }
  } catch (...) {
    // Leave nothing half open: the caller sees the error and a stopped engine.
    ReleaseRun();
    throw;
  }

  fConnected = true;
  fStart = ssStarted;
  fLink = lkWaiting;
  fLinkSettled = false;
  fFirstScanDone = false;
  fProbing = false;
  fSkippedWhileLost = 0;
  fPy->Start(run, path, fScriptMs);
  fPy->Post();  // the script starts at once; the functions wait for it
  if (!fLinkThread) fLinkThread = std::make_unique<TTagLink>();
  SetStatus("waiting for the tag server at " + TagServerPlace());
  StartBind(0);
  // The scan turns from the start, also while the run waits for the tag server: it feeds the
  // service watchdog and the Python rows, and publishes nothing it does not know.
  if (fScanMs.count() > 0) fTimer.start(fScanMs);
  Q_EMIT RunStateChanged(true);
}

// One attempt to bind the run to the tag server, on the link thread: connect, resolve every tag,
// subscribe to changes, read every value. Another attempt follows after a backoff when it fails.
void TRunEngine::StartBind(unsigned attempt) {
  const std::uint32_t run = fRun.load();
  TTagList names = fTags;  // the link thread's own copy: a Stop clears the run's
  TTagLink* link = fLinkThread.get();
  const std::uint32_t gen = link->Generation();
  link->Post([this, run, gen, attempt, link, names = std::move(names)] {
    if (attempt > 0 && !link->Wait(ReconnectDelay(attempt - 1), gen)) return;  // stopped meanwhile
    if (link->Generation() != gen) return;
    TKestaApi& api = KestaApi();
    TBindResult r;
    const size_t n = names.size();
    // A connection the library still holds may be the dead one: start afresh.
    if (attempt > 0) api.DisconnectNet();
    const std::int32_t rc = api.ConnectNet();
    if (rc < 0) {
      r.why = "the tag server cannot be reached at " + TagServerPlace();
    } else {
      std::vector<TKSRec> recs(n);
      std::vector<char> fits(n);
      for (size_t i = 0; i < n; ++i) fits[i] = FillTagRec(recs[i], names[i]);
      GetTagIds(recs, fits);
      r.ids.resize(n);
      r.katas.resize(n);
      r.lens.resize(n);
      for (size_t i = 0; i < n; ++i) {
        r.ids[i] = recs[i].id;
        r.katas[i] = recs[i].kata;
        r.lens[i] = recs[i].len;
      }
      const auto count = static_cast<std::int32_t>(n);
      r.syncId = api.KSAsyncSelect(0, "", 6, &TRunEngine::TagChangeCallback, this, 1, count, r.ids.data());
      if (r.syncId < 0) {
        r.why = CallFailure("subscribing to the tag changes", r.syncId);
      } else {
        std::vector<tcom_data1> req(n, tcom_data1{});
        for (size_t i = 0; i < n; ++i) req[i].col_id = r.ids[i];
        // The values come through the read callback, posted ahead of the result below.
        const std::int32_t rd = api.KSRead_LS(0, "", count, req.data(), &TRunEngine::TagReadCallback, this, 0);
        if (rd < 0) r.why = CallFailure("reading the tag values", rd);
        else r.ok = true;
      }
    }
    QMetaObject::invokeMethod(
        this,
        [this, run, r = std::move(r)]() mutable {
          const bool ok = r.ok;
          Bound(run, std::move(r));
          if (ok) ReturnFreedMemory();
        },
        Qt::QueuedConnection);
    if (!r.ok && link->Generation() == gen) {
      // The next attempt is queued here, behind this one, so that a Stop's Cancel drops it.
      QMetaObject::invokeMethod(
          this, [this, run, attempt] {
            if (run == fRun.load() && fConnected && !fStopping && fLink != lkUp) StartBind(attempt + 1);
          },
          Qt::QueuedConnection);
    }
  });
}

void TRunEngine::Bound(std::uint32_t run, TBindResult r) {
  if (run != fRun.load() || !fConnected || fStopping) return;
  const bool first = !fLinkSettled;
  fLinkSettled = true;
  if (!r.ok) {
    fSyncID = -1;
    if (first || fLink == lkUp) {
      // One row per episode: the first failed attempt says why, the retries say nothing.
      Row("KS Error", "", "", r.why + "; trying again until it answers");
    }
    if (fLink == lkUp) fLink = lkLost;
    if (fLink == lkWaiting) SetStatus("waiting for the tag server at " + TagServerPlace());
    else SetStatus("tag server lost: " + r.why);
    if (first) Q_EMIT StatusChanged();  // settled: a service says it is ready now
    return;
  }
  const bool wasLost = fLink == lkLost;
  const bool wasWaiting = fLink == lkWaiting;
  fLink = lkUp;
  fValuesTouched = true;
  fSyncID = r.syncId;
  fProbing = false;
  size_t unknown = 0;
  std::string names;
  for (size_t i = 0; i < fDatas.size() && i < r.ids.size(); ++i) {
    const bool changed = fDatas[i].fid != r.ids[i];
    fDatas[i].fid = r.ids[i];
    fDatas[i].fKata = r.katas[i];
    fDatas[i].fLen = r.lens[i];
    if (r.ids[i] == -1) {
      fDatas[i].fType = tyNone;
      if (++unknown <= 5) names.append(names.empty() ? "" : ", ").append(fTags[i]);
    }
    if (changed && fGridRow) fGridRow(static_cast<int>(i), std::string(fTags[i]), IdText(r.ids[i]), std::string());
  }
  if (wasLost) {
    Row("KS", "", "",
        "the tag server is back: tags resolved, subscribed and read again" +
            (fSkippedWhileLost ? "; " + std::to_string(fSkippedWhileLost) +
                                     (fSkippedWhileLost == 1 ? " fire" : " fires") + " skipped while it was gone"
                               : std::string()));
    fSkippedWhileLost = 0;
  } else if (wasWaiting && !first) {
    Row("KS", "", "", "the tag server answers now: the run starts scanning");
  }
  std::string status = "running";
  if (unknown > 0) {
    const std::string what = unknown == fDatas.size() ? "no tag of the document is known to the tag server"
                                                      : std::to_string(unknown) + " of " +
                                                            std::to_string(fDatas.size()) +
                                                            " tags are not known to the tag server";
    const std::string list = names + (unknown > 5 ? ", … (" + std::to_string(unknown) + " in all)" : "");
    Row("KS Error", "", "", what + ": " + list);
    status = unknown == fDatas.size() ? "running, but " + what + " (" + list + ")"
                                      : "running; " + what + " (" + list + ")";
  }
  if (!fFirstScanDone) {
    // The run's first scan: the references of the change triggers are the values just read.
    for (auto& br : fBrokers.Brokers)
      for (auto& gr : br->Groups)
        for (size_t i = 0; i < gr->Items.size(); ++i)
          if (const TKSData1* v = gr->Items[i]->fpKS) gr->SetChangeRef(i, v->fDbl, v->fStr);
    fFirstScanDone = true;
    DoProc(true);
  }
  SetStatus(status);
  if (first) Q_EMIT StatusChanged();
}

void TRunEngine::ProbeLink() {
  if (!fConnected || fStopping || fLink != lkUp || fProbing || !fLinkThread) return;
  fProbing = true;
  fProbeSent = std::chrono::steady_clock::now();
  const std::uint32_t run = fRun.load();
  const std::uint32_t gen = fLinkThread->Generation();
  TTagLink* link = fLinkThread.get();
  link->Post([this, run, gen, link] {
    if (link->Generation() != gen) return;
    // An empty read goes through the connection and back: it fails at once when the socket has
    // closed, and after the request limit when the server hangs. Changes sent before its reply
    // arrived before it, so the values are current as of its answer.
    const std::int32_t rc = KestaApi().KSRead_LS(0, "", 0, nullptr, nullptr, nullptr, 0);
    QMetaObject::invokeMethod(
        this,
        [this, run, rc] {
          if (run != fRun.load()) return;
          fProbing = false;
          if (rc < 0) LinkLost(run, CallFailure("the liveness check", rc));
        },
        Qt::QueuedConnection);
  });
}

void TRunEngine::WaitLinkIdle() {
  if (fLinkThread) fLinkThread->Flush();
  QCoreApplication::sendPostedEvents(this);
}

void TRunEngine::LinkLost(std::uint32_t run, const std::string& why) {
  if (run != fRun.load() || !fConnected || fStopping || fLink != lkUp) return;
  fLink = lkLost;
  fSyncID = -1;
  fSkippedWhileLost = 0;
  Row("KS Error", "", "",
      "the tag server was lost (" + why + "); its values are not published until it is back, reconnecting");
  SetStatus("tag server lost: " + why + "; reconnecting");
  StartBind(1);
}

void TRunEngine::WriteTags(std::uint32_t run, size_t session, std::vector<std::int32_t> ids, std::string values,
                           std::string members, std::string topic) {
  auto fail = [this, session](const std::string& topic, const std::string& members, const std::string& why) {
    ++fMetrics.tagServer.writeFailures[wfFailed];
    TCommBroker* cb = Session(session);
    if (cb) cb->Log("ERROR Write failed", topic, members + ": " + why);
    else Row("ERROR Write failed", "", topic, members + ": " + why);
  };
  if (fLink != lkUp || !fLinkThread) {
    fail(topic, members, "the tag server is not connected; the value was not written");
    return;
  }
  const std::uint32_t gen = fLinkThread->Generation();
  TTagLink* link = fLinkThread.get();
  link->Post([this, run, gen, link, session, fail, ids = std::move(ids), values = std::move(values),
              members = std::move(members), topic = std::move(topic)]() mutable {
    if (link->Generation() != gen) return;
    const auto n = static_cast<std::int32_t>(ids.size());
    const std::int32_t rc =
        KestaApi().KSWrite_LS(0, "", 0, n, static_cast<std::int32_t>(values.size()), ids.data(), values.data());
    if (rc >= 0) return;
    QMetaObject::invokeMethod(
        this,
        [this, run, rc, fail, members = std::move(members), topic = std::move(topic)] {
          if (run != fRun.load()) return;
          fail(topic, members, CallFailure("writing", rc));
          if (rc == KS_ERR_CONNECTION) LinkLost(run, CallFailure("a write", rc));
        },
        Qt::QueuedConnection);
    (void)session;
  });
}

void TRunEngine::PublishPython(size_t broker, size_t group, const std::string& body, std::int32_t writeOffId) {
  TBroker& br = *fBrokers.Brokers[broker];
  const TMQTTGroup& gr = *br.Groups[group];
  if (br.fcBroker) br.fcBroker->DoPublish(gr.fTopic, body);
  if (writeOffId >= 0 && fLinkThread) {
    ++fMetrics.tagServer.writes;
    fLinkThread->Post([id = writeOffId] {
      const double zero = 0;
      std::int32_t one = id;
      if (auto write = KestaApi().KSWrite_LS) write(0, "", 0, 1, 8, &one, &zero);
    });
  }
}

void TRunEngine::ReleaseBindings() {
  fTags.Clear();
  for (auto& br : fBrokers.Brokers)
    for (auto& gr : br->Groups) {
      gr->ReleaseChangeRefs();
      for (auto& it : gr->Items) it->fpKS = nullptr;
    }
  fDatas.clear();
  fDatas.shrink_to_fit();
}

// Ends the link's work for this run: waits are cut short, queued jobs dropped, and the running
// one (at most one library call) finishes before the connection is released.
void TRunEngine::StopLink() {
  fLink = lkNone;
  fProbing = false;
  fBrokersDown.clear();
  if (fLinkThread) {
    fLinkThread->Cancel();
    fLinkThread->Flush();
  }
  if (auto disconnect = KestaApi().DisconnectNet) disconnect();
  SetStatus({});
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
  fPy->Stop();
  fPyPoll.stop();
  StopLink();
  // Every session begins its close at once, so their waits overlap: the stop takes as long as
  // the slowest broker, not the sum of all of them. ReleaseRun then waits for each.
  for (auto& s : fSessions) s->broker->BeginClose(nullptr);
  ReleaseRun();
  Q_EMIT RunStateChanged(false);
}

void TRunEngine::BeginDisconnect() {
  if (!fConnected || fStopping) return;
  fTimer.stop();
  fPy->Stop();
  fPyPoll.stop();
  StopLink();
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
  return fConnected && !fStopping && fLink == lkUp ? ResolveTagIdsConnected(list) : ::ResolveTagIds(list);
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
  if (fGridRow) fGridRow(static_cast<int>(row), std::string(fTags[row]), IdText(fDatas[row].fid), value);
}

void TRunEngine::ApplyRead(std::uint32_t run, const std::vector<TReadValue>& values) {
  if (run != fRun.load()) return;  // every start and end of a run bumps fRun
  fValuesTouched = true;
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
  fValuesTouched = true;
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

namespace {
// The group's trigger depends on its values alone (not on the clock).
bool ReadsOnlyValues(const TMQTTGroup& gr) {
  switch (gr.fTriger) {
    case trChangeC:
    case trChangeAll:
    case trFirstC:
    case trFirst1:
    case trFirst0: return gr.fMQTTType != tySubscrib;
    default: return false;
  }
}
}  // namespace

bool TRunEngine::GroupUsesTags(const TMQTTGroup& gr) const {
  for (const auto& it : gr.Items)
    if (it->fpKS) return true;
  return false;
}

void TRunEngine::DoProc(bool bFirst) {
  if (fInProc || fStallForTest) return;  // never re-entered
  fInProc = true;
  const auto scanStart = TMetricsClock::now();
  fPy->Drain();  // results the Python threads have not woken us for yet
  fPy->Watch();
  if (!bFirst && fLink == lkUp && fScanMs.count() > 0) ProbeLink();
  // Nothing known yet (waiting for the first bind): the scan only turns.
  const bool known = fFirstScanDone || bFirst;
  const bool lost = fLink != lkUp;
  const TLocalTime now = fClock->Local();
  fStamp.clear();
  fWriteOff.clear();
  fZeroOnly.clear();
  const bool touched = fValuesTouched || bFirst;
  fValuesTouched = false;
  if (fQuiet.size() != fMetrics.groups.size()) fQuiet.assign(fMetrics.groups.size(), 0);

  size_t flat = 0;  // the group's position in the scan
  for (size_t b = 0; known && b < fBrokers.Brokers.size(); ++b) {
    TBroker& br = *fBrokers.Brokers[b];
    for (size_t g = 0; g < br.Groups.size(); ++g, ++flat) {
      TMQTTGroup& gr = *br.Groups[g];
      if (!touched && fQuiet[flat]) continue;  // its values are as they were when it had nothing to send
      const TFireDecision d = DecideFire(gr, bFirst, now, fSel);
      fQuiet[flat] = !bFirst && ReadsOnlyValues(gr) && !d.fire && !d.writeOff;
      if (lost && GroupUsesTags(gr)) {
        // Its values stopped being current when the server went: skipped, counted for the row.
        if (d.fire) ++fSkippedWhileLost;
        continue;
      }
      // A request answered by a group whose enable tag is off is still written off.
      if (d.writeOff && !d.fire) fWriteOff.push_back(gr.Items[0]->fpKS);
      if (!d.fire) continue;
      TGroupCounters& gc = fMetrics.groups[flat];
      ++gc.fires;
      if (gr.fMQTTType == tyPublish || gr.fMQTTType == tyPublishIIJ) {
        const bool plain = flat < fPlainKeys.size() && fPlainKeys[flat];
        if (!ComposeJsonMessage(gr, fSel, d.t, fStamp, fMsg, plain)) continue;
        if (br.fcBroker) {
          br.fcBroker->DoPublish(gr.fTopic, fMsg);
          ++gc.composed;
        }
        if (d.writeOff) fWriteOff.push_back(gr.Items[0]->fpKS);
      } else if (IsPythonKind(gr.fMQTTType)) {
        const size_t count = ComposePython(gr, fSel, fPy->Items());
        if (count == 0) continue;
        if (!fPy->ScriptQueued()) {
          ComposeMessage(gr.fMQTTType, d.t, fBody, fMsg);  // no script: "python not ready" at once
          if (br.fcBroker) {
            br.fcBroker->DoPublish(gr.fTopic, fMsg);
            ++gc.composed;
          }
          if (d.writeOff) fWriteOff.push_back(gr.Items[0]->fpKS);
          continue;
        }
        // The tag is written off once the body has been handed over; a skipped fire leaves the
        // first item on, so the group fires again when its function is free.
        TKSData1* off = d.writeOff ? gr.Items[0]->fpKS : nullptr;
        if (fPy->Fire(b, g, flat, gr, count, static_cast<long long>(fClock->UnixNow()), off ? off->fid : -1) && off)
          fZeroOnly.push_back(off);
      }
    }
  }
  fPy->Post();
  PyPoll(true);

  if (!fWriteOff.empty()) {
    fWriteIds.clear();
    for (const TKSData1* v : fWriteOff)
      if (v) fWriteIds.push_back(v->fid);
    if (fLinkThread && !fWriteIds.empty()) {
      fLinkThread->Post([ids = fWriteIds] {
        const std::vector<double> zeros(ids.size(), 0.0);
        if (auto write = KestaApi().KSWrite_LS) {
          const auto n = static_cast<std::int32_t>(ids.size());
          write(0, "", 0, n, n * 8, ids.data(), zeros.data());
        }
      });
    }
    // The next scan sees the item off before the tag server reports it.
    for (TKSData1* v : fWriteOff)
      if (v) v->fDbl = 0;
  }
  for (TKSData1* v : fZeroOnly) v->fDbl = 0;
  if (!fWriteOff.empty() || !fZeroOnly.empty()) fValuesTouched = true;
  if (!fWriteIds.empty() && !fWriteOff.empty()) fMetrics.tagServer.writes += fWriteIds.size();
  const auto scanEnd = TMetricsClock::now();
  TScanCounters& sc = fMetrics.scan;
  sc.duration.Observe(std::chrono::duration<double>(scanEnd - scanStart).count());
  if (scanEnd - scanStart > (fScanMs.count() > 0 ? fScanMs : std::chrono::milliseconds(500))) ++sc.overruns;
  sc.last = scanEnd;
  fInProc = false;
  Q_EMIT Scanned();
}
