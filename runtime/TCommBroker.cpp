#include "runtime/TCommBroker.h"

#include <QMetaObject>
#include <QString>
#include <QTimer>
#include <chrono>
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

// The network thread posts through this; the session clears it before it goes away, so a
// late event is dropped instead of reaching a destroyed object.
// A queued message: "topic TAB body" and when it was queued.
struct TQueued {
  std::string e;
  TMetricsClock::time_point at;
};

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

  std::deque<TQueued> fslSend;       // oldest first
  std::deque<TQueued> fInflight;     // handed to the current link, not yet known to be written
  size_t fQueuedBytes = 0;           // of both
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
};

TCommBroker::TCommBroker() : d(std::make_unique<TImpl>()) {
  d->fSink->target = this;
  d->fReconnect.setSingleShot(true);
  QObject::connect(&d->fReconnect, &QTimer::timeout, this, [this] { Connect(); });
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
}

void TCommBroker::SetWriteBack(TSubsBuilder build, TMessageHandler onMessage) {
  d->fBuild = std::move(build);
  d->fOnMessage = std::move(onMessage);
}

TSessionSettings& TCommBroker::Settings() { return d->fSet; }
size_t TCommBroker::QueueSize() const { return d->fslSend.size(); }

void TCommBroker::SetCounters(TBrokerCounters* counters) { d->fC = counters ? counters : &d->fOwnCounters; }

TCommBroker::TBacklog TCommBroker::Backlog() {
  if (d->fLink) ConfirmWritten(d->fLink->Written());
  TBacklog b;
  b.messages = d->fslSend.size() + d->fInflight.size();
  b.bytes = d->fQueuedBytes;
  if (!d->fInflight.empty()) b.oldest = d->fInflight.front().at;
  else if (!d->fslSend.empty()) b.oldest = d->fslSend.front().at;
  return b;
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
  Connect();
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
  while (d->fInflightBase < written && !d->fInflight.empty()) {
    const std::string& e = d->fInflight.front().e;
    const size_t tab = e.find('\t');
    TBrokerCounters& c = *d->fC;
    ++c.sent;
    c.sentBytes += tab == std::string::npos ? 0 : e.size() - tab - 1;
    c.lastSent = TMetricsClock::now();
    d->fQueuedBytes -= e.size();
    d->fInflight.pop_front();
    ++d->fInflightBase;
  }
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
  std::string entry;
  entry.reserve(topic.size() + 1 + body.size());
  entry += topic;
  entry += '\t';
  entry += body;
  d->fQueuedBytes += entry.size();
  d->fslSend.push_back(TQueued{std::move(entry), TMetricsClock::now()});
  Trim();
  DoSendQue();
}

void TCommBroker::Trim() {
  while (d->fslSend.size() > d->fSet.fQueueLimit && !d->fslSend.empty()) {
    d->fQueuedBytes -= d->fslSend.front().e.size();
    ++d->fC->dropped[drQueueFull];
    d->fslSend.pop_front();
    ++d->fDropped;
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
      d->fQueuedBytes -= e.size();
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
  const auto& s = d->fSet;
  const TMQTTBrokerType kind = fBroker->fBrokerType;
  const std::string azureTopic = "devices/" + fBroker->fAzureDeviceID + "/messages/events/";
  size_t n = 0;
  while (!d->fslSend.empty()) {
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
      ++d->fC->dropped[drop];
      d->fQueuedBytes -= e.size();
      d->fslSend.pop_front();
      Log("IoT Error", "", refused);
      continue;
    }
    std::string bodyCopy(body);  // body views the entry, which moves on below
    d->fInflight.push_back(std::move(d->fslSend.front()));
    d->fslSend.pop_front();
    switch (kind) {
      case brkAWS: Log("SendAWS", topic, bodyCopy); break;
      case brkAzure: Log("SendAzure", "", bodyCopy); break;
      default: Log("SendMQTT", topic, bodyCopy); break;
    }
    ++n;
  }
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
}
