#include "runtime/TCommBroker.h"

#include <QMetaObject>
#include <QString>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <mosquitto.h>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "runtime/Clock.h"
#include "runtime/LinkConfig.h"
#include "runtime/LogText.h"
#include "runtime/MqttLink.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kAwsPayloadLimit = 128 * 1024;
constexpr size_t kAzurePayloadLimit = 256 * 1024;

// One queued message: "topic TAB body", its key in the disk store (unused in memory mode) and the
// Unix time it was queued.
struct TEntry {
  std::string e;
  std::int64_t key = 0;
  std::int64_t at = 0;
};

// Order of magnitude of a backlog for the "Queue" rows: -1 empty, 0 for 1-9, 1 for 10-99, ...
int Magnitude(std::uint64_t n) {
  int m = -1;
  for (std::uint64_t p = 1; n >= p && m < 19; p *= 10) ++m;
  return m;
}

// The network thread posts through this; the session clears it before it goes away, so a
// late event is dropped instead of reaching a destroyed object.
struct TSink {
  std::mutex m;
  TCommBroker* target = nullptr;
};

}  // namespace

struct TCommBroker::TImpl {
  TSubsBuilder fBuild;
  TMessageHandler fOnMessage;
  TSessionSettings fSet;
  std::shared_ptr<TSink> fSink = std::make_shared<TSink>();

  std::deque<TEntry> fslSend;        // entries "topic TAB body", oldest first
  std::deque<TEntry> fInflight;      // handed to the current link, not yet known to be written
  TBrokerCounters fOwnCounters;      // when the run keeps none for this session
  TBrokerCounters* fC = &fOwnCounters;
  std::uint64_t fInflightBase = 0;   // how many of the link's hand-overs left fInflight as written

  std::shared_ptr<TMqttLink> fLink;
  std::uint64_t fGen = 0;            // events of older links are ignored
  bool fOffline = false;
  bool fOpen = false;
  bool fGotConnack = false;
  bool fDrainPosted = false;
  bool fWaitWritable = false;
  size_t fDropped = 0;               // of the current overflow episode

  // A close begun by BeginClose: the link being stopped and the thread that waits for it.
  std::shared_ptr<TMqttLink> fClosingLink;
  std::thread fCloser;
  std::function<void()> fClosed;

  QTimer fReconnect;
  int fBackoffMs = 1000;
  Clock::time_point fLastAttempt{};
  bool fAccepted = false;            // the current link's connection was accepted
  bool fEverAccepted = false;
  Clock::time_point fLostAt{};       // when the last accepted connection ended
  std::mt19937 fRng{std::random_device{}()};

  // Disk mode: the store holds every queued message; fslSend holds the ones after fInflight up
  // to key fMemHi, and the messages fMemHi+1..fTailHi wait on disk only (read in as fslSend empties).
  std::unique_ptr<TDiskStore> fStore;
  unsigned fStoreGen = 0;            // answers of a closed store are dropped
  std::int64_t fNextKey = 0;
  std::int64_t fMemHi = 0;
  std::int64_t fTailHi = 0;
  bool fFetching = false;
  // Replay limit: a token bucket of one second's worth.
  double fTokens = 0;
  Clock::time_point fTokensAt{};
  QTimer fRateTimer;
  // Disk mode: what the connection has written (or the broker acknowledged) leaves the store
  // soon after, also when nothing new is sent.
  QTimer fConfirmTimer;
  // "Queue" rows: the order of magnitude last told.
  QTimer fQueueTimer;
  int fQueueLevel = -1;
};

TCommBroker::TCommBroker() : d(std::make_unique<TImpl>()) {
  d->fSink->target = this;
  d->fReconnect.setSingleShot(true);
  // A coarse timer may fire up to 5 % early, and the wait must never be shorter than a second.
  d->fReconnect.setTimerType(Qt::PreciseTimer);
  QObject::connect(&d->fReconnect, &QTimer::timeout, this, [this] { Connect(); });
  d->fRateTimer.setSingleShot(true);
  QObject::connect(&d->fRateTimer, &QTimer::timeout, this, [this] { DoSendQue(); });
  QObject::connect(&d->fQueueTimer, &QTimer::timeout, this, [this] { CheckBacklogRow(); });
  d->fConfirmTimer.setInterval(50);
  QObject::connect(&d->fConfirmTimer, &QTimer::timeout, this, [this] {
    if (d->fLink) ConfirmWritten(d->fLink->Written());
    if (d->fInflight.empty()) d->fConfirmTimer.stop();
  });
}

TCommBroker::~TCommBroker() {
  {
    std::lock_guard<std::mutex> lock(d->fSink->m);
    d->fSink->target = nullptr;
  }
  d->fReconnect.stop();
  if (d->fCloser.joinable()) d->fCloser.join();
  if (d->fLink) {
    d->fLink->Mute();
    d->fLink->Stop(d->fSet.fCloseTimeoutMs, fbConnected);
    d->fLink.reset();
  }
  if (d->fStore) d->fStore->Close();
}

void TCommBroker::SetWriteBack(TSubsBuilder build, TMessageHandler onMessage) {
  d->fBuild = std::move(build);
  d->fOnMessage = std::move(onMessage);
}

TSessionSettings& TCommBroker::Settings() { return d->fSet; }
size_t TCommBroker::QueueSize() const { return d->fslSend.size(); }

std::string TCommBroker::StorePath() const { return d->fStore ? d->fStore->Path() : std::string(); }

TQueueBacklog TCommBroker::Backlog() const {
  if (d->fStore) return d->fStore->Backlog();
  TQueueBacklog b;
  for (const auto* q : {&d->fInflight, &d->fslSend})
    for (const TEntry& e : *q) {
      ++b.messages;
      b.bytes += e.e.size() - 1;
      if (b.oldestAt == 0 || e.at < b.oldestAt) b.oldestAt = e.at;
    }
  return b;
}

void TCommBroker::SetCounters(TBrokerCounters* counters) { d->fC = counters ? counters : &d->fOwnCounters; }

void TCommBroker::Settle() {
  if (d->fLink) ConfirmWritten(d->fLink->Written());
}

void TCommBroker::Failed(TConnFailure why) { ++d->fC->failures[why]; }
size_t TCommBroker::InFlight() const {
  return d->fLink ? static_cast<size_t>(d->fLink->Handed() - d->fLink->Written()) : d->fInflight.size();
}

void TCommBroker::Log(const std::string& s1, const std::string& stop, const std::string& sbody) {
  if (fLog) fLog(this, s1, fBroker ? fBroker->fCaption : std::string(), stop, sbody);
}

void TCommBroker::Open(bool bOff, TBroker* br, TLogNotify aLog) {
  if (d->fOpen) Close();
  fbConnected = false;
  fLog = std::move(aLog);
  fBroker = br;
  d->fOffline = bOff;
  if (bOff) {
    fbConnected = true;
    return;
  }
  if (d->fBuild) d->fBuild(*this);
  if (br->fBrokerType == brkAzure && br->fAzureSas.empty())
    throw std::runtime_error("If SAS is enabled, SecretKey cannot be empty.");
  d->fOpen = true;
  d->fBackoffMs = d->fSet.fBackoffMinMs;
  OpenStore();
  if (d->fSet.fQueueRowMs > 0) d->fQueueTimer.start(d->fSet.fQueueRowMs);
  Connect();
}

void TCommBroker::OpenStore() {
  if (d->fSet.fStorePath.empty() || d->fStore) return;
  const unsigned gen = ++d->fStoreGen;
  std::shared_ptr<TSink> sink = d->fSink;
  // Both run on the store's thread.
  auto post = [sink, gen](std::function<void(TCommBroker&)> f) {
    std::lock_guard<std::mutex> lock(sink->m);
    TCommBroker* t = sink->target;
    if (!t) return;
    QMetaObject::invokeMethod(
        t, [t, gen, f = std::move(f)] { if (t->d->fStoreGen == gen) f(*t); }, Qt::QueuedConnection);
  };
  TStoreEvents ev;
  ev.onLog = [post](const std::string& status, const std::string& text) {
    post([status, text](TCommBroker& s) { s.Log(status, "", text); });
  };
  ev.onRows = [post](std::vector<TStoreRow> rows, std::int64_t reached) {
    auto shared = std::make_shared<std::vector<TStoreRow>>(std::move(rows));
    post([shared, reached](TCommBroker& s) { s.OnStoreRows(std::move(*shared), reached); });
  };
  ev.onDropped = [post](std::uint64_t n) { post([n](TCommBroker& s) { s.d->fC->dropped[drQueueFull] += n; }); };
  TStoreLimits lim = d->fSet.fStore;
  if (!lim.unixNow) lim.unixNow = d->fSet.fUnixNow;
  // Whatever an earlier run left (keys 0 and below) comes first: the disk-only part starts
  // before every key and reaches to 0 until the first answer.
  d->fNextKey = 0;
  d->fMemHi = std::numeric_limits<std::int64_t>::min();
  d->fTailHi = 0;
  d->fFetching = false;
  d->fQueueLevel = -1;
  d->fStore = std::make_unique<TDiskStore>(d->fSet.fStorePath, std::move(lim), std::move(ev));
}

// A stop: what was not written stays in the store for the next run (disk) or is gone (memory);
// the row says which, and how many.
void TCommBroker::CloseStore() {
  d->fQueueTimer.stop();
  d->fConfirmTimer.stop();
  d->fRateTimer.stop();
  if (!d->fStore) {
    if (!d->fOffline && !d->fslSend.empty()) {
      TQueueBacklog b = Backlog();
      Log("Queue", "",
          "Stop: " + std::to_string(b.messages) + " queued messages (" + SizeText(b.bytes) +
              ") were not sent; the queue is in memory, so they are lost with this stop");
    }
    return;
  }
  const bool onDisk = d->fStore->OnDisk();
  TQueueBacklog b = d->fStore->Close();
  d->fStore.reset();
  ++d->fStoreGen;
  d->fslSend.clear();  // they are on disk
  if (b.messages)
    Log("Queue", "",
        "Stop: " + std::to_string(b.messages) + " messages (" + SizeText(b.bytes) + ") were not sent; " +
            (onDisk ? std::string("they stay in the queue store for the next run")
                    : std::string("the queue store could not be written, so they are lost with this stop")));
}

void TCommBroker::OnStoreRows(std::vector<TStoreRow> rows, std::int64_t reached) {
  d->fFetching = false;
  for (TStoreRow& r : rows) {
    if (r.key <= d->fMemHi) continue;
    TEntry e;
    e.e.reserve(r.topic.size() + 1 + r.body.size());
    e.e += r.topic;
    e.e += '\t';
    e.e += r.body;
    e.key = r.key;
    e.at = r.at;
    d->fslSend.push_back(std::move(e));
  }
  d->fMemHi = std::max(d->fMemHi, reached);
  DoSendQue();
}

// Reads the next part of the disk-only messages once memory runs low.
void TCommBroker::MaybeFetch() {
  if (!d->fStore || d->fFetching || d->fTailHi <= d->fMemHi) return;
  const size_t window = std::max<size_t>(d->fSet.fMemWindow, 2);
  if (d->fslSend.size() > window / 2) return;
  d->fFetching = true;
  d->fStore->Fetch(d->fMemHi, d->fTailHi, window - d->fslSend.size());
}

// Once a second: a "Queue" row when the backlog has grown to a new order of magnitude, or has
// fallen by one (the hysteresis keeps a backlog that hovers at 1,000 from filling the log).
void TCommBroker::CheckBacklogRow() {
  const TQueueBacklog b = Backlog();
  const int m = Magnitude(b.messages);
  if (m > d->fQueueLevel || m < d->fQueueLevel - 1 || (m == -1 && d->fQueueLevel != -1)) {
    d->fQueueLevel = m;
    if (m == -1) {
      Log("Queue", "", "The queue is empty: every message has reached the broker");
      return;
    }
    const std::int64_t now = d->fSet.fUnixNow ? d->fSet.fUnixNow() : SystemClock().UnixNow();
    const std::int64_t age = b.oldestAt ? std::max<std::int64_t>(0, now - b.oldestAt) : 0;
    Log("Queue", "",
        std::to_string(b.messages) + " messages (" + SizeText(b.bytes) + ") wait for the broker" +
            (d->fStore ? " in the queue store" : " in memory") + "; the oldest was queued " + std::to_string(age) +
            " s ago");
  }
}

// One connection attempt on a fresh link; the TCP connect and TLS run on the link's thread.
void TCommBroker::Connect() {
  if (!d->fOpen || d->fLink) return;
  ++d->fC->attempts;
  d->fLastAttempt = Clock::now();
  d->fGotConnack = false;
  d->fAccepted = false;
  TMqttLinkConfig cfg;
  try {
    const std::int64_t now = d->fSet.fUnixNow ? d->fSet.fUnixNow() : SystemClock().UnixNow();
    std::string error;
    if (!BrokerLinkConfig(*fBroker, now, cfg, error)) {
      Failed(cfConfig);
      Log("IoT Error", "", error);
      d->fOpen = false;
      return;
    }
  } catch (const std::exception& e) {
    Failed(cfConfig);
    Log("IoT Error", "", e.what());
    ScheduleReconnect();
    return;
  }
  cfg.connectTimeoutMs = d->fSet.fConnectTimeoutMs;
  cfg.qos = d->fSet.fQos;

  std::uint64_t gen = ++d->fGen;
  std::shared_ptr<TSink> sink = d->fSink;
  // Runs on the network thread: hand f to the main thread, queued behind its other work.
  auto post = [sink, gen](std::function<void(TCommBroker&)> f) {
    std::lock_guard<std::mutex> lock(sink->m);
    TCommBroker* t = sink->target;
    if (!t) return;
    QMetaObject::invokeMethod(
        t, [t, gen, f = std::move(f)] { if (t->d->fGen == gen) f(*t); }, Qt::QueuedConnection);
  };
  TMqttLinkEvents ev;
  ev.onConnack = [post](int rc) { post([rc](TCommBroker& s) { s.OnConnack(rc); }); };
  ev.onSubAck = [post] { post([](TCommBroker& s) { s.OnSubAck(); }); };
  ev.onMessage = [post](std::string topic, std::string payload) {
    post([topic = std::move(topic), payload = std::move(payload)](TCommBroker& s) { s.OnMessage(topic, payload); });
  };
  ev.onWritable = [post] { post([](TCommBroker& s) { s.OnWritable(); }); };
  ev.onEnded = [post](const TLinkEnd& end) { post([end](TCommBroker& s) { s.OnEnded(end); }); };
  std::string error;
  d->fLink = TMqttLink::Start(cfg, std::move(ev), error);
  d->fInflight.clear();
  d->fInflightBase = 0;
  if (!d->fLink) {
    Failed(cfConfig);
    Log("IoT Error", "", error);
    ScheduleReconnect();
  }
}

// atMinimum: wait the shortest time and do not make the next wait longer.
void TCommBroker::ScheduleReconnect(bool atMinimum) {
  if (!d->fOpen) return;
  const auto& s = d->fSet;
  std::uniform_real_distribution<double> jitter(0.0, 0.25);
  const int base = atMinimum ? s.fBackoffMinMs : d->fBackoffMs;
  auto delay = static_cast<long>(base * (1.0 + jitter(d->fRng)));
  // Never more than one CONNECT per second (AWS IoT throttles a client id beyond that).
  auto sinceLast = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - d->fLastAttempt).count();
  delay = std::max(delay, 1000 - static_cast<long>(sinceLast));
  if (!atMinimum) d->fBackoffMs = std::min(d->fBackoffMs * 2, s.fBackoffMaxMs);
  d->fReconnect.start(static_cast<int>(std::max(delay, 0L)));
}

void TCommBroker::OnConnack(int rc) {
  d->fGotConnack = true;
  Log("MQTTConnect", "", "");
  if (rc != 0) {
    Failed(cfRefused);
    Log("IoT Error", "", mosquitto_connack_string(rc));
    return;
  }
  fbConnected = true;
  // The broker takes us: whatever went wrong before, the next wait starts again from the minimum.
  d->fAccepted = true;
  d->fEverAccepted = true;
  d->fBackoffMs = d->fSet.fBackoffMinMs;
  Subscribe();
  DoSendQue();
}

void TCommBroker::Subscribe() {
  if (!d->fLink || !fBroker) return;
  bool azureDone = false;
  for (auto& g : fBroker->Groups) {
    if (g->fMQTTType != tySubscrib) continue;
    std::string filter;
    if (fBroker->fBrokerType == brkAzure) {
      if (azureDone) continue;
      azureDone = true;
      filter = "devices/" + fBroker->fAzureDeviceID + "/messages/devicebound/#";
    } else {
      filter = g->fTopic;
    }
    int rc = d->fLink->Subscribe(filter);
    if (rc != MOSQ_ERR_SUCCESS)
      Log("IoT Error", "", "Subscribe refused for \"" + filter + "\": " + mosquitto_strerror(rc));
  }
}

void TCommBroker::OnSubAck() { Log("IoTMQTTSubscribe", "", ""); }

void TCommBroker::OnMessage(const std::string& topic, const std::string& payload) {
  // The write-back gets the bytes as they came: it refuses a payload that is not UTF-8 rather
  // than write replacement characters that the message never held.
  if (d->fOnMessage) {
    d->fOnMessage(*this, topic, payload);
    return;
  }
  // Invalid UTF-8 becomes U+FFFD.
  const std::string shown = LogPayload(payload);
  Log("Recv", topic, QString::fromUtf8(shown.data(), static_cast<qsizetype>(shown.size())).toStdString());
}

void TCommBroker::OnWritable() {
  d->fWaitWritable = false;
  DrainChunk();
}

void TCommBroker::ConfirmWritten(std::uint64_t written) {
  // The store forgets them in runs of consecutive keys.
  std::int64_t lo = 0, hi = 0;
  bool run = false;
  while (d->fInflightBase < written && !d->fInflight.empty()) {
    const std::int64_t k = d->fInflight.front().key;
    if (d->fStore) {
      if (run && k != hi + 1) d->fStore->Delete(lo, hi);
      if (!run || k != hi + 1) lo = k;
      hi = k;
      run = true;
    }
    const std::string& e = d->fInflight.front().e;
    const size_t tab = e.find('\t');
    TBrokerCounters& c = *d->fC;
    ++c.sent;
    c.sentBytes += tab == std::string::npos ? 0 : e.size() - tab - 1;
    c.lastSent = TMetricsClock::now();
    d->fInflight.pop_front();
    ++d->fInflightBase;
  }
  if (run) d->fStore->Delete(lo, hi);
}

void TCommBroker::OnEnded(const TLinkEnd& end) {
  ConfirmWritten(end.written);
  const std::string& reason = end.reason;
  fbConnected = false;
  d->fWaitWritable = false;
  d->fLink.reset();
  // What the dead connection never wrote goes back to the head of the queue, in order.
  if (!d->fInflight.empty()) {
    size_t n = d->fInflight.size();
    for (auto it = d->fInflight.rbegin(); it != d->fInflight.rend(); ++it) d->fslSend.push_front(std::move(*it));
    d->fInflight.clear();
    Log("IoT Error", "", std::to_string(n) + " messages were not sent before the connection was lost; they stay queued");
    Trim();
  }
  d->fInflightBase = 0;
  if (d->fGotConnack) {
    Log("MQTTDisconnect", "", reason);
  } else {
    // A refused CONNACK was counted when it came.
    if (!end.reached) Failed(cfUnreachable);
    else if (reason.find("timed out") != std::string::npos) Failed(cfTimeout);
    else if (reason.find("TLS") != std::string::npos || reason.find("SSL") != std::string::npos ||
             reason.find("certificate") != std::string::npos)
      Failed(cfTls);
    else Failed(cfClosed);
    Log("IoT Error", "", reason.empty() ? std::string("Connection failed") : reason);
  }
  d->fGotConnack = false;
  // A broker that is restarting refuses connections for a while: while its port refuses (the
  // attempt never reached it) shortly after an accepted connection ended, retry every second.
  const auto now = Clock::now();
  if (d->fAccepted) d->fLostAt = now;
  d->fAccepted = false;
  ScheduleReconnect(!end.reached && d->fEverAccepted &&
                    now - d->fLostAt < std::chrono::milliseconds(d->fSet.fRestartWindowMs));
}

void TCommBroker::DoPublish(const std::string& topic, const std::string& body) {
  const std::int64_t now = d->fSet.fUnixNow ? d->fSet.fUnixNow() : SystemClock().UnixNow();
  if (d->fStore) {
    // On its way to disk before it counts as queued; kept in memory too while the disk-only
    // part is empty and memory has room.
    const std::int64_t key = ++d->fNextKey;
    d->fStore->Append(key, topic, body);
    if (d->fTailHi > d->fMemHi || d->fslSend.size() >= d->fSet.fMemWindow) {
      d->fTailHi = key;
    } else {
      TEntry e;
      e.e.reserve(topic.size() + 1 + body.size());
      e.e += topic;
      e.e += '\t';
      e.e += body;
      e.key = key;
      e.at = now;
      d->fslSend.push_back(std::move(e));
      d->fMemHi = key;
    }
    DoSendQue();
    return;
  }
  TEntry e;
  e.e.reserve(topic.size() + 1 + body.size());
  e.e += topic;
  e.e += '\t';
  e.e += body;
  e.at = now;
  d->fslSend.push_back(std::move(e));
  Trim();
  DoSendQue();
}

void TCommBroker::Trim() {
  if (d->fStore) return;  // the store keeps its own limits
  while (d->fslSend.size() > d->fSet.fQueueLimit && !d->fslSend.empty()) {
    ++d->fC->dropped[drQueueFull];
    d->fslSend.pop_front();
    // The row comes when dropping starts; the count when the episode ends.
    if (d->fDropped++ == 0)
      Log("Queue Overflow", "",
          "Dropping the oldest messages (queue limit " + std::to_string(d->fSet.fQueueLimit) +
              "); a row follows with the count when it stops");
  }
}

void TCommBroker::FlushOverflow() {
  if (!d->fDropped) return;
  size_t n = d->fDropped;
  d->fDropped = 0;
  Log("Queue Overflow", "",
      std::to_string(n) + " oldest messages dropped (queue limit " + std::to_string(d->fSet.fQueueLimit) + ")");
}

void TCommBroker::DoSendQue() {
  if (!fbConnected) return;
  if (d->fOffline) {
    while (!d->fslSend.empty()) {
      std::string e = std::move(d->fslSend.front().e);
      d->fslSend.pop_front();
      size_t tab = e.find('\t');
      Log("Fake Send", "", tab == std::string::npos ? std::string() : e.substr(tab + 1));
    }
    return;
  }
  if (!d->fDrainPosted) DrainChunk();
}

// Hands a chunk of the queue to the connection, then lets the event loop run before the next,
// and pauses while the network thread has a full backlog of unwritten messages.
void TCommBroker::DrainChunk() {
  d->fDrainPosted = false;
  if (!fbConnected || !d->fLink || d->fWaitWritable) return;
  FlushOverflow();
  TMqttLink& link = *d->fLink;
  ConfirmWritten(link.Written());
  MaybeFetch();
  const auto& s = d->fSet;
  const TMQTTBrokerType kind = fBroker->fBrokerType;
  const std::string azureTopic = "devices/" + fBroker->fAzureDeviceID + "/messages/events/";
  size_t n = 0;
  while (!d->fslSend.empty()) {
    if (s.fRate > 0) {
      const auto now = Clock::now();
      const double dt = std::chrono::duration<double>(now - d->fTokensAt).count();
      d->fTokens = std::min(std::max(s.fRate, 1.0), d->fTokens + dt * s.fRate);
      d->fTokensAt = now;
      if (d->fTokens < 1.0) {
        const int waitMs = std::max(1, static_cast<int>((1.0 - d->fTokens) * 1000.0 / s.fRate));
        if (!d->fRateTimer.isActive()) d->fRateTimer.start(waitMs);
        return;
      }
    }
    if (n >= s.fDrainChunk) {
      d->fDrainPosted = true;
      QMetaObject::invokeMethod(this, [this] { DrainChunk(); }, Qt::QueuedConnection);
      return;
    }
    if (link.Handed() - link.Written() >= s.fHighWater) {
      ConfirmWritten(link.Written());
      if (!link.ArmResume(s.fLowWater)) {
        d->fWaitWritable = true;
        return;
      }
    }
    const std::string& e = d->fslSend.front().e;
    size_t tab = e.find('\t');
    std::string topic = tab == std::string::npos ? e : e.substr(0, tab);
    std::string_view body = tab == std::string::npos ? std::string_view() : std::string_view(e).substr(tab + 1);
    std::string refused;
    TDropReason drop = drRefused;
    const std::string& wireTopic = kind == brkAzure ? azureTopic : topic;
    if (kind != brkAzure && topic.empty()) {
      refused = "Publish refused: the topic is empty";
    } else if (kind != brkAzure && mosquitto_pub_topic_check(topic.c_str()) != MOSQ_ERR_SUCCESS) {
      refused = "Publish refused: the topic \"" + topic + "\" contains a wildcard or is too long";
    } else if (kind == brkAWS && body.size() > kAwsPayloadLimit) {
      drop = drTooLarge;
      refused = "Publish refused: " + std::to_string(body.size()) + " bytes exceed the AWS IoT limit of " +
                std::to_string(kAwsPayloadLimit) + " bytes";
    } else if (kind == brkAzure && body.size() > kAzurePayloadLimit) {
      drop = drTooLarge;
      refused = "Publish refused: " + std::to_string(body.size()) + " bytes exceed the Azure IoT Hub limit of " +
                std::to_string(kAzurePayloadLimit) + " bytes";
    }
    if (refused.empty()) {
      int rc = link.Publish(wireTopic, body.data(), body.size());
      if (rc == MOSQ_ERR_NO_CONN) return;  // the connection is going; the end event follows
      if (rc == MOSQ_ERR_PAYLOAD_SIZE || rc == MOSQ_ERR_OVERSIZE_PACKET) drop = drTooLarge;
      if (rc != MOSQ_ERR_SUCCESS) refused = "Publish refused for \"" + topic + "\": " + mosquitto_strerror(rc);
    }
    if (!refused.empty()) {
      if (d->fStore) d->fStore->Delete(d->fslSend.front().key, d->fslSend.front().key);
      ++d->fC->dropped[drop];
      d->fslSend.pop_front();
      Log("IoT Error", "", refused);
      continue;
    }
    if (s.fRate > 0) d->fTokens -= 1.0;
    std::string bodyCopy(body);  // body views the entry, which moves on below
    d->fInflight.push_back(std::move(d->fslSend.front()));
    if (d->fStore && !d->fConfirmTimer.isActive()) d->fConfirmTimer.start();
    d->fslSend.pop_front();
    switch (kind) {
      case brkAWS: Log("SendAWS", topic, bodyCopy); break;
      case brkAzure: Log("SendAzure", "", bodyCopy); break;
      default: Log("SendMQTT", topic, bodyCopy); break;
    }
    ++n;
  }
  MaybeFetch();
}

bool TCommBroker::Closing() const { return d->fClosingLink != nullptr; }

bool TCommBroker::BeginClose(std::function<void()> closed) {
  if (d->fClosingLink) {
    d->fClosed = std::move(closed);
    return false;
  }
  if (!d->fLink) {
    Close();
    return true;
  }
  d->fOpen = false;
  d->fReconnect.stop();
  d->fClosingLink = std::move(d->fLink);
  d->fClosingLink->Mute();
  ++d->fGen;  // events of the link that are already queued are dropped
  d->fClosed = std::move(closed);
  const bool graceful = fbConnected;
  const int timeout = d->fSet.fCloseTimeoutMs;
  d->fCloser = std::thread([link = d->fClosingLink, sink = d->fSink, graceful, timeout] {
    const bool ended = link->Stop(timeout, graceful);
    std::lock_guard<std::mutex> lock(sink->m);
    if (TCommBroker* t = sink->target)
      QMetaObject::invokeMethod(t, [t, ended] { t->FinishClose(ended); }, Qt::QueuedConnection);
  });
  return false;
}

// On the session's thread, after the closing thread's wait; once per BeginClose.
void TCommBroker::FinishClose(bool ended) {
  if (!d->fClosingLink) return;  // Close() finished it already
  if (d->fCloser.joinable()) d->fCloser.join();
  if (ended) ConfirmWritten(d->fClosingLink->Written());
  d->fClosingLink.reset();
  for (auto it = d->fInflight.rbegin(); it != d->fInflight.rend(); ++it) d->fslSend.push_front(std::move(*it));
  d->fInflight.clear();
  d->fInflightBase = 0;
  d->fDrainPosted = false;
  d->fWaitWritable = false;
  FlushOverflow();
  CloseStore();
  std::function<void()> closed = std::move(d->fClosed);
  d->fClosed = nullptr;
  if (closed) closed();
}

void TCommBroker::Close() {
  if (d->fClosingLink) {
    // Begun already: wait for it here, and nobody else is told.
    d->fClosed = nullptr;
    if (d->fCloser.joinable()) d->fCloser.join();
    FinishClose(d->fClosingLink->Stop(0, false));
    return;
  }
  d->fOpen = false;
  d->fReconnect.stop();
  if (d->fLink) {
    std::shared_ptr<TMqttLink> link = std::move(d->fLink);
    link->Mute();
    // Connected: the DISCONNECT goes out behind what is already handed over. Still connecting:
    // nothing can go out, so do not wait for it.
    if (link->Stop(d->fSet.fCloseTimeoutMs, fbConnected)) ConfirmWritten(link->Written());
    // Whatever the connection did not write stays queued, in order.
    for (auto it = d->fInflight.rbegin(); it != d->fInflight.rend(); ++it) d->fslSend.push_front(std::move(*it));
    d->fInflight.clear();
    d->fInflightBase = 0;
  }
  ++d->fGen;
  d->fDrainPosted = false;
  d->fWaitWritable = false;
  FlushOverflow();
  CloseStore();
}
