#pragma once
// Monitoring of a run over HTTP: /metrics in the Prometheus text format and /healthz.
// The main thread copies the run's counters into an immutable snapshot once a second and
// publishes it; the HTTP threads read only the latest snapshot, so a scrape never waits for the
// scan, and the scan never waits for a scrape.
#include <QObject>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/RunMetrics.h"

class TRunEngine;

// What the HTTP threads see: the run as it was at one moment.
struct TMetricsSnapshot {
  enum TState : std::uint8_t { stStopped, stWaiting, stRunning, stStopping };
  TState state = stStopped;
  std::string version;
  TMetricsClock::time_point taken{};
  TMetricsClock::time_point runStart{};  // epoch: no run
  std::int64_t runStartUnix = 0;
  std::chrono::milliseconds scanPeriod{500};
  TScanCounters scan;
  bool tagServerConnected = false;
  std::uint64_t tagsBound = 0;
  TTagServerCounters tagServer;

  struct TBroker {
    std::string label;  // the caption, made unique within the document
    bool connected = false;
    TMetricsClock::time_point lastUp{};  // last moment it was seen connected; epoch: never in this run
    TBrokerCounters c;
    size_t queued = 0;
    size_t queuedBytes = 0;
    TMetricsClock::time_point oldest{};  // epoch: nothing queued
  };
  std::vector<TBroker> brokers;

  struct TGroup {
    size_t broker = 0;  // index into brokers
    std::string label;  // the caption, made unique within its broker
    bool python = false;
    TGroupCounters c;
  };
  std::vector<TGroup> groups;
};

// The whole exposition in the Prometheus text format, with ages taken at `now`.
std::string MetricsText(const TMetricsSnapshot& s, TMetricsClock::time_point now);

// Why the gateway is not healthy (one line), or empty when it is: the run is scanning and every
// broker has been connected within `grace`.
std::string HealthProblem(const TMetricsSnapshot* s, TMetricsClock::time_point now, std::chrono::seconds grace);

// "ADDR:PORT", "[IPv6]:PORT", "localhost:PORT" or a bare "PORT" (loopback) into the form the
// listener takes; false with the reason for anything else.
bool ParseListenAddress(const std::string& text, std::string& out, std::string& error);

// Labels of captions that repeat: the second and later get " #N" with their position (1-based),
// so that no two series carry the same labels.
std::vector<std::string> UniqueLabels(const std::vector<std::string>& captions);

// What the monitor's status shows per broker.
struct TBrokerStatus {
  std::string caption;
  bool connected = false;
  std::uint64_t sent = 0;
  size_t queued = 0;
  std::uint64_t dropped = 0;
};
std::vector<TBrokerStatus> BrokerStatuses(const TRunEngine& engine);
// "Plant: connected, sent 12, queued 0, dropped 0", one part per broker joined by "  |  ".
std::string BrokerStatusLine(const std::vector<TBrokerStatus>& brokers);

class TMetricsHttp;

class TMetricsService : public QObject {
  Q_OBJECT
 public:
  TMetricsService(TRunEngine& engine, std::string listen, QObject* parent = nullptr);
  ~TMetricsService() override;

  // How long a broker may be disconnected before /healthz says so; 60 s.
  void SetBrokerGrace(std::chrono::seconds grace) { fGrace = grace; }
  // Starts listening now; false with the reason when the address is wrong or taken.
  bool Start(std::string* error);
  // Listens only while a run goes: from each run start to its end. Each start reports its port to
  // onStarted, or why it failed to onError.
  void FollowRun(std::function<void(int port)> onStarted, std::function<void(const std::string&)> onError);
  void Stop();
  bool Listening() const { return fHttp != nullptr; }
  // The port it listens on (the chosen one when the address said port 0); 0 when not listening.
  int Port() const;
  const std::string& Address() const { return fListen; }
  // Copies the counters and publishes the snapshot now (the timer does it once a second).
  void Publish();

 private:
  TRunEngine& fEngine;
  std::string fListen;
  std::chrono::seconds fGrace{60};
  std::unique_ptr<TMetricsHttp> fHttp;
  QTimer fTimer;
  std::vector<std::string> fBrokerLabels;
  std::vector<std::string> fGroupLabels;
  std::vector<TMetricsClock::time_point> fLastUp;
  TMetricsClock::time_point fRunStart{};
};
