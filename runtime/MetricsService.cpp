/*
 * Turns the state of a run into Prometheus metrics and a health verdict, and serves both over
 * HTTP. On the main thread, TMetricsService::Publish copies the engine's figures into a fresh
 * TMetricsSnapshot and hands it to TMetricsHttp, which swaps it into an atomic pointer. The HTTP
 * threads load that pointer: a scrape goes through Collect and Families, a health check through
 * BeginRequest and HealthProblem. A mutex-guarded map from port to listener lets the static
 * request hook find its object. Publish has no effect until Start has created the listener, so
 * Start publishes once itself before the timer takes over.
 */
#include "runtime/MetricsService.h"

#include <arpa/inet.h>
#include <atomic>
#include <charconv>
#include <CivetServer.h>
#include <civetweb.h>
#include <cmath>
#include <deque>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>
#include <stdexcept>

#include "runtime/TRunEngine.h"

#ifndef VELMORA_VERSION
// Used when the build defines no version, so the build info sample still carries a version label.
#define VELMORA_VERSION "unknown"
#endif

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Keeps the fraction: 1500 ms becomes 1.5, not 1.
double Seconds(TMetricsClock::duration d) { return std::chrono::duration<double>(d).count(); }

struct TFamilies {
  std::deque<MetricFamily> all;  // families stay where they are while more are added

  // Callers keep the returned reference across later calls: Families opens the broker families
  // first and then fills them broker by broker. With a vector in place of the deque, growth would
  // leave those references dangling.
  MetricFamily& Add(const char* name, const char* help, MetricType type) {
    all.push_back(MetricFamily{name, help, type, {}});
    return all.back();
  }
  // The family's type picks the field that gets the value, because the serializer reads the field
  // matching the type. Everything but a counter lands in the gauge, so histogram families must go
  // through Histogram instead. The returned reference holds only until the next sample is added to
  // the same family.
  static ClientMetric& Sample(MetricFamily& f, std::vector<ClientMetric::Label> labels, double value) {
    ClientMetric m;
    m.label = std::move(labels);
    if (f.type == MetricType::Counter) m.counter.value = value;
    else m.gauge.value = value;
    f.metric.push_back(std::move(m));
    return f.metric.back();
  }
  // THistogram counts each bucket by itself, while Prometheus wants each bucket to include all
  // smaller ones. Counts of 3, 2, 1 therefore go out as 3, 5, 6.
  static void Histogram(MetricFamily& f, std::vector<ClientMetric::Label> labels, const THistogram& h) {
    ClientMetric m;
    m.label = std::move(labels);
    std::uint64_t cumulative = 0;
    for (size_t i = 0; i < h.counts.size(); ++i) {
      cumulative += h.counts[i];
      // An index past the last bound is the overflow bucket, whose upper limit is infinity.
      const double le = i < THistogram::kBounds.size() ? THistogram::kBounds[i] : std::numeric_limits<double>::infinity();
      m.histogram.bucket.push_back(ClientMetric::Bucket{cumulative, le});
    }
    // After the loop the running sum is the total, so the sample count equals the last bucket, as
    // the format requires.
    m.histogram.sample_count = cumulative;
    m.histogram.sample_sum = h.sum;
    f.metric.push_back(std::move(m));
  }
};

// Works from its two arguments alone, so it needs no lock and can run on an HTTP thread. Ages are
// measured against now and not against the time of the snapshot, so they keep growing between two
// snapshots.
std::vector<MetricFamily> Families(const TMetricsSnapshot& s, TMetricsClock::time_point now) {
  TFamilies f;
  using L = std::vector<ClientMetric::Label>;

  // ---- the run ----
  auto& info = f.Add("velmora_build_info", "Build of the running gateway; the value is always 1.", MetricType::Gauge);
  TFamilies::Sample(info, L{{"version", s.version}}, 1);
  auto& state = f.Add("velmora_run_state", "1 for the state the run is in, 0 for the others.", MetricType::Gauge);
  // The order must match TState, because the loop uses the enum value as the index. A running
  // state (2) gives the samples 0, 0, 1, 0.
  static const char* const kStates[] = {"stopped", "waiting", "running", "stopping"};
  for (int i = 0; i < 4; ++i) TFamilies::Sample(state, L{{"state", kStates[i]}}, s.state == i ? 1 : 0);
  // A stopped snapshot has no start time; its runStartUnix of 0 would read as 1970.
  if (s.state != TMetricsSnapshot::stStopped) {
    auto& start = f.Add("velmora_run_start_time_seconds", "When the run started, in seconds since 1970.",
                        MetricType::Gauge);
    TFamilies::Sample(start, L{}, static_cast<double>(s.runStartUnix));
  }

  // ---- the scan ----
  auto& scan = f.Add("velmora_scan_duration_seconds", "Time one scan of the configuration took.",
                     MetricType::Histogram);
  TFamilies::Histogram(scan, L{}, s.scan.duration);
  auto& over = f.Add("velmora_scan_overruns_total", "Scans that took longer than the scan period.",
                     MetricType::Counter);
  TFamilies::Sample(over, L{}, static_cast<double>(s.scan.overruns));
  auto& period = f.Add("velmora_scan_period_seconds", "The scan period.", MetricType::Gauge);
  TFamilies::Sample(period, L{}, std::chrono::duration<double>(s.scanPeriod).count());

  // ---- the tag server ----
  auto& tsUp = f.Add("velmora_tagserver_connected", "1 while the run is subscribed at the tag server.",
                     MetricType::Gauge);
  TFamilies::Sample(tsUp, L{}, s.tagServerConnected ? 1 : 0);
  auto& bound = f.Add("velmora_tagserver_tags_bound", "Tags of the document that the tag server resolved.",
                      MetricType::Gauge);
  TFamilies::Sample(bound, L{}, static_cast<double>(s.tagsBound));
  auto& changes = f.Add("velmora_tagserver_changes_received_total", "Tag value changes the tag server reported.",
                        MetricType::Counter);
  TFamilies::Sample(changes, L{}, static_cast<double>(s.tagServer.changes));
  auto& writes = f.Add("velmora_tagserver_writes_total", "Tag values written to the tag server.", MetricType::Counter);
  TFamilies::Sample(writes, L{}, static_cast<double>(s.tagServer.writes));
  auto& wfail = f.Add("velmora_tagserver_write_failures_total",
                      "Values from received messages that did not reach their tag, by reason.", MetricType::Counter);
  // One index serves both the names and the counters, so they must stay in the same order. Reasons
  // that never occurred are reported as 0, which lets a query see the first increase.
  for (int r = 0; r < wfCount; ++r)
    TFamilies::Sample(wfail, L{{"reason", kWriteFailureNames[r]}}, static_cast<double>(s.tagServer.writeFailures[r]));

  // ---- brokers ----
  if (!s.brokers.empty()) {
    auto& up = f.Add("velmora_broker_connected", "1 while the broker has accepted the connection.", MetricType::Gauge);
    auto& att = f.Add("velmora_broker_connection_attempts_total", "Connection attempts to the broker.",
                      MetricType::Counter);
    auto& fail = f.Add("velmora_broker_connection_failures_total",
                       "Connection attempts that did not end in an accepted connection, by reason.",
                       MetricType::Counter);
    auto& sent = f.Add("velmora_broker_messages_sent_total", "Messages written to the broker connection.",
                       MetricType::Counter);
    auto& bytes = f.Add("velmora_broker_sent_bytes_total", "Payload bytes of the messages sent.", MetricType::Counter);
    auto& drop = f.Add("velmora_broker_messages_dropped_total", "Messages dropped without being sent, by reason.",
                       MetricType::Counter);
    auto& q = f.Add("velmora_broker_queue_messages", "Messages waiting to be written to the broker.",
                    MetricType::Gauge);
    auto& qb = f.Add("velmora_broker_queue_bytes", "Bytes of the messages waiting (topic and payload).",
                     MetricType::Gauge);
    auto& age = f.Add("velmora_broker_queue_oldest_age_seconds",
                      "Age of the oldest message waiting; 0 when nothing waits.", MetricType::Gauge);
    auto& last = f.Add("velmora_broker_last_publish_age_seconds",
                       "Seconds since a message was last sent, or since the run started when none was.",
                       MetricType::Gauge);
    for (const auto& b : s.brokers) {
      const L l{{"broker", b.label}};
      TFamilies::Sample(up, l, b.connected ? 1 : 0);
      TFamilies::Sample(att, l, static_cast<double>(b.c.attempts));
      for (int r = 0; r < cfCount; ++r)
        TFamilies::Sample(fail, L{{"broker", b.label}, {"reason", kConnFailureNames[r]}},
                          static_cast<double>(b.c.failures[r]));
      TFamilies::Sample(sent, l, static_cast<double>(b.c.sent));
      TFamilies::Sample(bytes, l, static_cast<double>(b.c.sentBytes));
      for (int r = 0; r < drCount; ++r)
        TFamilies::Sample(drop, L{{"broker", b.label}, {"reason", kDropReasonNames[r]}},
                          static_cast<double>(b.c.dropped[r]));
      TFamilies::Sample(q, l, static_cast<double>(b.queued));
      TFamilies::Sample(qb, l, static_cast<double>(b.queuedBytes));
      // A queue can hold messages while the time of the oldest is unknown (epoch); the age is then
      // 0 and not the time since the epoch. The max keeps the age from going negative when now
      // lies before b.oldest.
      const bool waiting = b.queued > 0 && b.oldest != TMetricsClock::time_point{};
      TFamilies::Sample(age, l, waiting ? std::max(0.0, Seconds(now - b.oldest)) : 0.0);
      // With nothing sent yet, the run start stands in: 40 s into such a run the value is 40. If
      // that is unset too, the value is 0.
      const TMetricsClock::time_point since = b.c.lastSent != TMetricsClock::time_point{} ? b.c.lastSent : s.runStart;
      TFamilies::Sample(last, l, since != TMetricsClock::time_point{} ? std::max(0.0, Seconds(now - since)) : 0.0);
    }
  }

  // ---- groups ----
  if (!s.groups.empty()) {
    auto& fires = f.Add("velmora_group_fires_total", "Times the group's trigger fired.", MetricType::Counter);
    auto& comp = f.Add("velmora_group_messages_composed_total", "Messages of the group handed to its broker.",
                       MetricType::Counter);
    auto& skips = f.Add("velmora_group_python_skips_total",
                        "Fires skipped because the group's message function was still running.", MetricType::Counter);
    auto& errs = f.Add("velmora_group_python_errors_total", "Message function calls that failed.",
                       MetricType::Counter);
    // Added at the first Python group, so the family does not exist without one. The pointer stays
    // good for the remaining groups because the deque does not move its elements.
    MetricFamily* call = nullptr;
    for (const auto& g : s.groups) {
      // Relies on g.broker being a valid index into s.brokers. Publish ensures it by adding one
      // broker entry per document broker, each before its groups.
      const std::string& br = s.brokers[g.broker].label;
      const L l{{"broker", br}, {"group", g.label}};
      TFamilies::Sample(fires, l, static_cast<double>(g.c.fires));
      TFamilies::Sample(comp, l, static_cast<double>(g.c.composed));
      if (!g.python) continue;
      TFamilies::Sample(skips, l, static_cast<double>(g.c.pySkips));
      TFamilies::Sample(errs, l, static_cast<double>(g.c.pyErrors));
      if (!call) {
        call = &f.Add("velmora_group_python_call_duration_seconds", "Time each message function call took.",
                      MetricType::Histogram);
      }
      TFamilies::Histogram(*call, l, g.c.pyCall);
    }
  }
  // A family without samples is left out.
  std::vector<MetricFamily> out;
  // The Python skip and error families, for example, are empty here when no group uses Python. The
  // families can be moved out because f ends with this function.
  out.reserve(f.all.size());
  for (auto& m : f.all)
    if (!m.metric.empty()) out.push_back(std::move(m));
  return out;
}

// The HTTP side reads the snapshot through this; the main thread swaps it.
class TSnapshotCollectable : public prometheus::Collectable {
 public:
  // Runs on an HTTP thread. The local shared_ptr keeps the snapshot alive while it is being read,
  // even if the main thread swaps in a newer one meanwhile. Before the first snapshot the result
  // is empty.
  std::vector<MetricFamily> Collect() const override {
    std::shared_ptr<const TMetricsSnapshot> s = fSnap.load();
    if (!s) return {};
    return Families(*s, TMetricsClock::now());
  }
  // The only thing the main thread and the HTTP threads exchange here. The pointer is swapped
  // atomically and the snapshot behind it is const, so readers need no further lock.
  std::atomic<std::shared_ptr<const TMetricsSnapshot>> fSnap;
};

// Accepts a number only if it fills the whole text: "80x" fails because parsing stops before the
// end. Five characters at most keep the value within int, and the range check then refuses "70000"
// and "-1". On failure port may already hold the refused number, so callers must go by the result.
bool ParsePort(const std::string& text, int& port) {
  if (text.empty() || text.size() > 5) return false;
  auto r = std::from_chars(text.data(), text.data() + text.size(), port);
  return r.ec == std::errc() && r.ptr == text.data() + text.size() && port >= 0 && port <= 65535;
}

}  // namespace

std::string MetricsText(const TMetricsSnapshot& s, TMetricsClock::time_point now) {
  return prometheus::TextSerializer().Serialize(Families(s, now));
}

// Reports the first problem found, going from the run's state to the tag server, the scan and last
// the brokers, so a broker is not blamed while the run itself is not up. An empty result means
// healthy.
std::string HealthProblem(const TMetricsSnapshot* s, TMetricsClock::time_point now, std::chrono::seconds grace) {
  if (!s) return "starting";
  switch (s->state) {
    case TMetricsSnapshot::stStopped: return "no run is active";
    case TMetricsSnapshot::stStopping: return "the run is stopping";
    case TMetricsSnapshot::stWaiting: return "waiting for the tag server";
    case TMetricsSnapshot::stRunning: break;
  }
  if (!s->tagServerConnected) return "the tag server is not connected";
  // The snapshot comes from the main thread once a second: when it stops coming, the main thread
  // (and with it the scan) is stuck.
  const auto stalled = std::max<TMetricsClock::duration>(3 * s->scanPeriod, std::chrono::seconds(5));
  // Before the first scan the run start counts instead; otherwise a run that has just begun would
  // seem stalled since the epoch.
  const TMetricsClock::time_point lastScan = s->scan.last != TMetricsClock::time_point{} ? s->scan.last : s->runStart;
  // The limit is the larger of three scan periods and 5 s: a period of 500 ms gives 5 s, one of 2
  // s gives 6 s. The floor leaves room for snapshots that come only once a second.
  if (now - lastScan > stalled)
    return "no scan for " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - lastScan).count()) +
           " s";
  for (const auto& b : s->brokers) {
    if (b.connected) continue;
    // Epoch means the broker was not seen connected in this run, so there is no moment of
    // disconnection to count from and the run start is used.
    if (b.lastUp == TMetricsClock::time_point{}) {
      // Just started: give the first connection the same time.
      if (now - s->runStart <= grace) continue;
      return "broker \"" + b.label + "\" has not connected since the run started";
    }
    // The limit itself still passes: with a grace of 60 s, a broker last seen 60 s ago is healthy,
    // and one last seen 61 s ago is not.
    if (now - b.lastUp > grace)
      return "broker \"" + b.label + "\" disconnected for " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - b.lastUp).count()) + " s";
  }
  return {};
}

bool ParseListenAddress(const std::string& text, std::string& out, std::string& error) {
  error.clear();
  int port = -1;
  std::string host;
  // Without a colon the text must be a port alone, and the listener is then reachable from this
  // machine only. "localhost" without a port fails here.
  if (text.find(':') == std::string::npos) {
    host = "127.0.0.1";
    if (!ParsePort(text, port)) error = "\"" + text + "\" is not a port (0 to 65535)";
  } else if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    // The size test comes before text[close + 1] is read. "[::1]" has its bracket at 4 and a size
    // of 5, so it is refused; "[::1]:9100" gives the host "::1" and the port text from position 6.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      error = "\"" + text + "\" is not [IPv6 address]:PORT";
    } else {
      host = text.substr(1, close - 1);
      in6_addr a6{};
      if (inet_pton(AF_INET6, host.c_str(), &a6) != 1) error = "\"" + host + "\" is not an IPv6 address";
      else if (!ParsePort(text.substr(close + 2), port)) error = "\"" + text.substr(close + 2) + "\" is not a port";
      // inet_pton needs the address without brackets, the listener needs it with them, so they are
      // put back after the check.
      host = "[" + host + "]";
    }
  } else {
    // Splitting at the last colon leaves a colon in the host for unbracketed IPv6: "::1:80" gives
    // "::1" and gets the hint about brackets.
    const size_t colon = text.rfind(':');
    host = text.substr(0, colon);
    // inet_pton takes no names, so this one is replaced beforehand; other host names are refused,
    // and so is the empty host of ":9100".
    if (host == "localhost") host = "127.0.0.1";
    in_addr a4{};
    if (host.find(':') != std::string::npos)
      error = "an IPv6 address goes in brackets: [" + host + "]:PORT";
    else if (inet_pton(AF_INET, host.c_str(), &a4) != 1)
      error = "\"" + host + "\" is not an IPv4 address (use 127.0.0.1, 0.0.0.0 or an address of this machine)";
    else if (!ParsePort(text.substr(colon + 1), port))
      error = "\"" + text.substr(colon + 1) + "\" is not a port (0 to 65535)";
  }
  if (!error.empty()) return false;
  out = host + ":" + std::to_string(port);
  return true;
}

std::vector<std::string> UniqueLabels(const std::vector<std::string>& captions) {
  std::vector<std::string> out;
  out.reserve(captions.size());
  std::map<std::string, int> seen;
  // The number is the position in the list, not the count of repeats: A, B, A becomes "A", "B", "A
  // #3". The post-increment yields 0 for the first occurrence, which therefore keeps its plain
  // caption.
  for (size_t i = 0; i < captions.size(); ++i)
    out.push_back(seen[captions[i]]++ > 0 ? captions[i] + " #" + std::to_string(i + 1) : captions[i]);
  return out;
}

// Reads the engine directly and not the published snapshot, so it works without a listener.
// Without a run the list is empty.
std::vector<TBrokerStatus> BrokerStatuses(const TRunEngine& engine) {
  std::vector<TBrokerStatus> out;
  if (!engine.Running()) return out;
  const TBrokers& doc = engine.Brokers();
  // A reference, not a copy: the counters read further down include what Settle has just added.
  const TRunMetrics& m = engine.Metrics();
  for (size_t b = 0; b < doc.Brokers.size(); ++b) {
    TBrokerStatus st;
    st.caption = doc.Brokers[b]->fCaption;
    // A broker without a session stays in the list as disconnected with nothing queued, so entries
    // keep the order of the document.
    if (TCommBroker* session = engine.Session(b)) {
      st.connected = session->fbConnected;
      session->Settle();  // what was written since the last publish counts as sent
      st.queued = static_cast<size_t>(session->Backlog().messages);
    }
    if (b < m.brokers.size()) {
      st.sent = m.brokers[b].sent;
      // The counters are kept by reason; the status shows only their sum.
      for (std::uint64_t d : m.brokers[b].dropped) st.dropped += d;
    }
    out.push_back(std::move(st));
  }
  return out;
}

std::string BrokerStatusLine(const std::vector<TBrokerStatus>& brokers) {
  std::string line;
  for (const TBrokerStatus& b : brokers) {
    if (!line.empty()) line += "  |  ";
    line += b.caption + ": " + (b.connected ? "connected" : "disconnected") + ", sent " + std::to_string(b.sent) +
            ", queued " + std::to_string(b.queued) + ", dropped " + std::to_string(b.dropped);
  }
  return line;
}

// ---- the HTTP side ----

namespace {

// Listeners by port, for /healthz: civetweb's request hook knows the port, not the listener.
std::mutex gListenersMutex;
// The pointers do not own. Each listener enters itself once its port is known and removes itself
// in its destructor, both under the mutex.
std::map<int, TMetricsHttp*> gListeners;

}  // namespace

// One listener with its HTTP threads. Constructing it opens the port and throws when that fails,
// which Start turns into an error text; destroying it ends the threads.
class TMetricsHttp {
 public:
  TMetricsHttp(const std::string& address, std::chrono::seconds grace) : fGrace(grace) {
    // Set before the exposer exists, because the server starts answering inside the exposer's
    // constructor.
    fCallbacks.begin_request = &TMetricsHttp::BeginRequest;
    // Two threads: a scrape and a health check at the same time. A client that stalls is cut
    // off, so it cannot hold a thread for long.
    fExposer = std::make_unique<prometheus::Exposer>(
        std::vector<std::string>{"listening_ports", address, "num_threads", "2", "request_timeout_ms", "10000"},
        &fCallbacks);
    fCollectable = std::make_shared<TSnapshotCollectable>();
    // The exposer keeps only a weak reference, so fCollectable must hold the object for as long as
    // metrics are to be served.
    fExposer->RegisterCollectable(fCollectable);
    // Asked of the server because an address with port 0 lets the system choose. Until the entry
    // below is made, /healthz answers "starting".
    const std::vector<int> ports = fExposer->GetListeningPorts();
    fPort = ports.empty() ? 0 : ports.front();
    std::lock_guard<std::mutex> lock(gListenersMutex);
    gListeners[fPort] = this;
  }
  ~TMetricsHttp() {
    {
      // A health check that is answering holds the mutex: it finishes before this goes.
      std::lock_guard<std::mutex> lock(gListenersMutex);
      auto it = gListeners.find(fPort);
      // Another listener entered under the same number replaces this one's entry, and that entry
      // must then stay.
      if (it != gListeners.end() && it->second == this) gListeners.erase(it);
    }
    // Done after the mutex is released: stopping the server waits for its threads, and one of them
    // may be waiting for the mutex in BeginRequest. Done explicitly because fCollectable is
    // declared after fExposer and would otherwise be destroyed while the threads still run.
    fExposer.reset();
  }
  TMetricsHttp(const TMetricsHttp&) = delete;
  TMetricsHttp& operator=(const TMetricsHttp&) = delete;

  // The previous snapshot is freed when its last reader lets go of it.
  void Publish(std::shared_ptr<const TMetricsSnapshot> s) { fCollectable->fSnap.store(std::move(s)); }
  int Port() const { return fPort; }

 private:
  // On a civetweb thread, for every request: answers /healthz, leaves the rest to the exposer.
  static int BeginRequest(mg_connection* conn) {
    const mg_request_info* ri = mg_get_request_info(conn);
    // Returning 0 tells civetweb to handle the request as usual, which takes it to the exposer.
    if (!ri || !ri->local_uri || std::strcmp(ri->local_uri, "/healthz") != 0) return 0;
    std::string problem;
    {
      // Held until the verdict is complete, because it->second is a plain pointer and the
      // destructor must not get past its own lock meanwhile. The reply is written after the lock
      // is released, so a slow client does not hold up other checks.
      std::lock_guard<std::mutex> lock(gListenersMutex);
      auto it = gListeners.find(ri->server_port);
      if (it == gListeners.end()) {
        problem = "starting";
      } else {
        std::shared_ptr<const TMetricsSnapshot> s = it->second->fCollectable->fSnap.load();
        problem = HealthProblem(s.get(), TMetricsClock::now(), it->second->fGrace);
      }
    }
    const int code = problem.empty() ? 200 : 503;
    // The newline is part of the body before its size is taken, so Content-Length covers it: "ok"
    // is announced as 3 bytes.
    const std::string body = (problem.empty() ? std::string("ok") : problem) + "\n";
    mg_printf(conn,
              "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %zu\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\n\r\n",
              code, code == 200 ? "OK" : "Service Unavailable", body.size());
    // A HEAD request gets the same headers, including the length, but no body.
    if (std::strcmp(ri->request_method, "HEAD") != 0) mg_write(conn, body.data(), body.size());
    // Any value above 0 tells civetweb that the request has been answered.
    return code;
  }

  // Copied when the listener is created, so a later SetBrokerGrace takes effect at the next Start
  // that creates one.
  std::chrono::seconds fGrace;
  CivetCallbacks fCallbacks;
  std::unique_ptr<prometheus::Exposer> fExposer;
  std::shared_ptr<TSnapshotCollectable> fCollectable;
  int fPort = 0;
};

// ---- the service ----

TMetricsService::TMetricsService(TRunEngine& engine, std::string listen, QObject* parent)
    : QObject(parent), fEngine(engine), fListen(std::move(listen)) {
  fTimer.setInterval(1000);
  connect(&fTimer, &QTimer::timeout, this, &TMetricsService::Publish);
  // A run start or end shows at once, not a second later.
  connect(&fEngine, &TRunEngine::RunStateChanged, this, [this](bool running) {
    // Publish rebuilds the labels only when the number of brokers differs. Without clearing them
    // here, a new run with as many brokers but other captions would keep the old labels, and the
    // old times in fLastUp.
    if (running) {
      fRunStart = TMetricsClock::now();
      fLastUp.clear();
      fBrokerLabels.clear();
    }
    // Does nothing while there is no listener. This connection is made in the constructor, so it
    // runs before the one from FollowRun: fRunStart is already set when Start publishes its first
    // snapshot.
    Publish();
  });
}

TMetricsService::~TMetricsService() { Stop(); }

int TMetricsService::Port() const { return fHttp ? fHttp->Port() : 0; }

bool TMetricsService::Start(std::string* error) {
  // Calling it again while listening changes nothing and counts as success.
  if (fHttp) return true;
  std::string address, why;
  if (!ParseListenAddress(fListen, address, why)) {
    if (error) *error = "metrics address " + why;
    return false;
  }
  // Debian's civetweb is built without IPv6; say so rather than a bind failure.
  constexpr unsigned kCivetIpv6 = 8;
  if (address[0] == '[' && !mg_check_feature(kCivetIpv6)) {
    if (error) *error = "cannot listen for metrics on " + address + ": this system's HTTP server has no IPv6; use an IPv4 address";
    return false;
  }
  try {
    // If the constructor throws, fHttp stays null, so Listening stays false and a later Start can
    // try again.
    fHttp = std::make_unique<TMetricsHttp>(address, fGrace);
  } catch (const std::exception& e) {
    if (error) *error = "cannot listen for metrics on " + address + ": " + e.what();
    return false;
  }
  // Must follow the creation of fHttp. It spares the first second, in which a health check would
  // otherwise hear "starting".
  Publish();
  fTimer.start();
  return true;
}

void TMetricsService::FollowRun(std::function<void(int port)> onStarted,
                                std::function<void(const std::string&)> onError) {
  // Reacts to changes only: a run already going when this is called is not picked up until the
  // next start. Passing this as the context ends the connection together with the service.
  connect(&fEngine, &TRunEngine::RunStateChanged, this,
          [this, onStarted = std::move(onStarted), onError = std::move(onError)](bool running) {
            if (!running) {
              Stop();
              return;
            }
            std::string why;
            if (Start(&why)) {
              if (onStarted) onStarted(Port());
            } else if (onError) {
              onError(why);
            }
          });
}

// May be called at any time, also twice or without a Start. Returns after the HTTP threads have
// ended.
void TMetricsService::Stop() {
  fTimer.stop();
  fHttp.reset();
}

void TMetricsService::Publish() {
  if (!fHttp) return;
  auto s = std::make_shared<TMetricsSnapshot>();
  const TRunEngine& e = fEngine;
  const TRunMetrics& m = e.Metrics();
  s->version = VELMORA_VERSION;
  s->taken = TMetricsClock::now();
  switch (e.Phase()) {
    case TRunEngine::rpStopped: s->state = TMetricsSnapshot::stStopped; break;
    case TRunEngine::rpWaiting: s->state = TMetricsSnapshot::stWaiting; break;
    case TRunEngine::rpRunning: s->state = TMetricsSnapshot::stRunning; break;
    case TRunEngine::rpStopping: s->state = TMetricsSnapshot::stStopping; break;
  }
  // An interval of 0 is replaced by 500 ms, so the reported period and the stall limit in
  // HealthProblem rest on a usable value.
  s->scanPeriod = e.ScanInterval().count() > 0 ? e.ScanInterval() : std::chrono::milliseconds(500);
  // A stopped run leaves the remaining fields at their defaults, so broker and group series
  // disappear from the output.
  if (s->state != TMetricsSnapshot::stStopped) {
    // Still unset when the service was created during a run and so missed its start signal; the
    // first snapshot then counts as the start.
    if (fRunStart == TMetricsClock::time_point{}) fRunStart = s->taken;
    s->runStart = fRunStart;
    s->runStartUnix = m.startUnix;
    s->scan = m.scan;
    s->tagServerConnected = e.TagServerConnected();
    for (const TKSData1& d : e.Datas())
      if (d.fid != -1) ++s->tagsBound;
    s->tagServer = m.tagServer;
    const TBrokers& doc = e.Brokers();
    // Labels are built once per run and reused every second. Group labels are unique within their
    // broker only and lie in one flat list, broker after broker in document order.
    if (fBrokerLabels.size() != doc.Brokers.size()) {
      std::vector<std::string> captions;
      fGroupLabels.clear();
      for (const auto& br : doc.Brokers) {
        captions.push_back(br->fCaption);
        std::vector<std::string> groups;
        for (const auto& g : br->Groups) groups.push_back(g->fCaption);
        for (auto& l : UniqueLabels(groups)) fGroupLabels.push_back(std::move(l));
      }
      fBrokerLabels = UniqueLabels(captions);
      fLastUp.assign(doc.Brokers.size(), TMetricsClock::time_point{});
    }
    // Counts the groups across all brokers to index fGroupLabels and m.groups. If the first broker
    // has 2 groups, the first group of the second broker has index 2.
    size_t flat = 0;
    for (size_t b = 0; b < doc.Brokers.size(); ++b) {
      TMetricsSnapshot::TBroker sb;
      sb.label = fBrokerLabels[b];
      if (TCommBroker* session = e.Session(b)) {
        sb.connected = session->fbConnected;
        // Before the counters are copied: this also counts what the connection wrote since the last look.
        session->Settle();
        // With a store on disk, the figures are the store's at its last commit.
        const TQueueBacklog q = session->Backlog();
        sb.queued = static_cast<size_t>(q.messages);
        sb.queuedBytes = static_cast<size_t>(q.bytes);
        if (q.messages > 0 && q.oldestAt > 0) {
          const std::int64_t unixNow = e.Clock().UnixNow();  // the clock the queue stamps with
          // Carries an age from the queue's Unix clock over to TMetricsClock: stamped at 970 with
          // the clock at 1000, the message is placed 30 s before s->taken. The max covers a Unix
          // clock that was set back, which would put the message in the future.
          sb.oldest = s->taken - std::chrono::seconds(std::max<std::int64_t>(0, unixNow - q.oldestAt));
        }
      }
      if (b < m.brokers.size()) sb.c = m.brokers[b];
      // Connections are seen only when a snapshot is taken, so this time is as coarse as the
      // timer, about a second.
      if (sb.connected) fLastUp[b] = s->taken;
      sb.lastUp = fLastUp[b];
      s->brokers.push_back(std::move(sb));
      const TBroker& br = *doc.Brokers[b];
      for (size_t g = 0; g < br.Groups.size(); ++g, ++flat) {
        const TMQTTGroup& gr = *br.Groups[g];
        // Subscribing groups get no series, but the loop header still advances flat past them,
        // which keeps later groups matched to their labels and counters.
        if (gr.fMQTTType == tySubscrib) continue;
        TMetricsSnapshot::TGroup sg;
        sg.broker = b;
        sg.label = fGroupLabels[flat];
        // Depends on the enumerators from tyPublishPy1 to tyPublishPy8 being consecutive, with no
        // other kind between them.
        sg.python = gr.fMQTTType >= tyPublishPy1 && gr.fMQTTType <= tyPublishPy8;
        if (flat < m.groups.size()) sg.c = m.groups[flat];
        s->groups.push_back(std::move(sg));
      }
    }
  }
  // From here on the snapshot is shared as const and must not be changed; the next call builds a
  // new one.
  fHttp->Publish(std::move(s));
}
