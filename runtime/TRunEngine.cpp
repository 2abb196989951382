#include "runtime/TRunEngine.h"

#include <QThread>

#include <QMetaObject>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "config/DocumentFile.h"
#include "config/ValueFormat.h"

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
}  // namespace

std::string ScriptPathFor(const std::string& docPath) {
  const size_t slash = docPath.find_last_of('/');
  const size_t name = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = docPath.rfind('.');
  if (dot != std::string::npos && dot >= name) return docPath.substr(0, dot) + ".py";
  return docPath + ".py";
}

TRunEngine::TRunEngine(TBrokers& brokers, QObject* parent)
    : QObject(parent), fBrokers(brokers), fClock(&SystemClock()) {
  // Ticks that fall due during a long scan are coalesced by the event loop, never queued.
  fTimer.setTimerType(Qt::PreciseTimer);
  connect(&fTimer, &QTimer::timeout, this, [this] { DoProc(false); });
}

TRunEngine::~TRunEngine() { Disconnect(); }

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
            sp->writeBack.Handle(sp->subs, fDatas, topic, text,
                                 [&cb](const std::string& s1, const std::string& stop, const std::string& body) {
                                   cb.Log(s1, stop, body);
                                 });
          });
      // Azure tokens take their time from the run's clock as well.
      s->broker->Settings().fUnixNow = [clock = fClock] { return clock->UnixNow(); };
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
  fbPyReady = false;
  fStart = ssStarted;
  RunScript(path);

  if (fSyncID >= 0) {
    if (fScanMs.count() > 0) fTimer.start(fScanMs);
    DoProc(true);
  }
  Q_EMIT RunStateChanged(true);
}

void TRunEngine::RunScript(const std::string& path) {
  TPythonEngine& py = TPythonEngine::Instance();
  if (!py.Loaded() && !py.Load()) return;
  if (path.empty()) return;
  std::ifstream f(ScriptPathFor(path), std::ios::binary);
  if (!f) return;
  std::string src((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return;
  if (src.compare(0, 3, "\xEF\xBB\xBF") == 0) src.erase(0, 3);
  fbPyReady = py.ExecString(src);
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
  if (auto disconnect = KestaApi().DisconnectNet) disconnect();
  ReleaseRun();
  Q_EMIT RunStateChanged(false);
}

void TRunEngine::BeginDisconnect() {
  if (!fConnected || fStopping) return;
  fTimer.stop();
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
  const TLocalTime now = fClock->Local();
  const std::int64_t secs = (static_cast<std::int64_t>(now.h) * 60 + now.mi) * 60 + now.s;
  fStamp.clear();
  fWriteOff.clear();

  for (auto& brp : fBrokers.Brokers) {
    TBroker& br = *brp;
    for (auto& grp : br.Groups) {
      TMQTTGroup& gr = *grp;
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
          if (gr.fTriger == trFirst0) fWriteOff.push_back(gr.Items[0]->fpKS);
          if (gr.fEnableTag && count >= 2 && !gr.IsTrue(1)) fire = false;
        }
      }
      if (!fire) continue;

      TLocalTime t = now;
      if (period > 0 && !bFirst) {
        const std::int64_t start = static_cast<std::int64_t>(gr.fTick0) * period;
        t.h = static_cast<int>(start / 3600);
        t.mi = static_cast<int>((start / 60) % 60);
        t.s = static_cast<int>(start % 60);
      }
      if (gr.fMQTTType == tyPublish || gr.fMQTTType == tyPublishIIJ) {
        ComposeJson(gr, fSel, t);
        if (!fBody.empty()) DoFire(br, gr, t);
      } else if (IsPythonKind(gr.fMQTTType)) {
        ComposePython(gr, fSel);
        if (fPyCount > 0) DoFire(br, gr, t);
      }
    }
  }

  if (!fWriteOff.empty()) {
    fWriteIds.clear();
    for (const TKSData1* v : fWriteOff) fWriteIds.push_back(v->fid);
    fWriteZeros.assign(fWriteIds.size(), 0.0);
    if (auto write = KestaApi().KSWrite_LS) {
      const auto n = static_cast<std::int32_t>(fWriteIds.size());
      write(0, "", 0, n, n * 8, fWriteIds.data(), fWriteZeros.data());
    }
    // The next scan sees the item off before the tag server reports it.
    for (TKSData1* v : fWriteOff) v->fDbl = 0;
  }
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
    default: {
      if (!fbPyReady) {
        fMsg = "python not ready";
        break;
      }
      fPyItems.resize(fPyCount);
      const int fn = static_cast<int>(gr.fMQTTType) - 2;
      if (TPythonEngine::Instance().CallFunc(fn, gr.fCaption, gr.fTopic, gr.fDesc,
                                             static_cast<long long>(fClock->UnixNow()), fPyItems, &fPyResult))
        fMsg = fPyResult;
      else
        fMsg = "python error";
      break;
    }
  }
  if (br.fcBroker) br.fcBroker->DoPublish(gr.fTopic, fMsg);
}
