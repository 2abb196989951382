#pragma once
// What a run counts for monitoring: plain numbers that the main thread bumps at a few points of
// the scan and the broker sessions. Nothing here is shared with another thread: the metrics
// service copies them into a snapshot on the main thread, and only the snapshot is read by the
// HTTP threads.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

using TMetricsClock = std::chrono::steady_clock;

// Durations in seconds, in fixed buckets from half a millisecond to a minute.
struct THistogram {
  static constexpr std::array<double, 16> kBounds{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                  0.25,   0.5,   1,      2.5,   5,    10,   30,    60};
  std::array<std::uint64_t, kBounds.size() + 1> counts{};  // per bucket; the last holds what is above every bound
  double sum = 0;

  void Observe(double seconds) {
    size_t i = 0;
    while (i < kBounds.size() && seconds > kBounds[i]) ++i;
    ++counts[i];
    sum += seconds;
  }
  std::uint64_t Count() const {
    std::uint64_t n = 0;
    for (std::uint64_t c : counts) n += c;
    return n;
  }
};

// Why a connection attempt did not end in an accepted connection.
enum TConnFailure : std::uint8_t {
  cfUnreachable,  // no TCP connection (refused port, no route, name not found)
  cfTimeout,      // no CONNACK within the connect time
  cfTls,          // the TLS handshake failed
  cfRefused,      // the broker answered CONNACK with an error (login, client id)
  cfClosed,       // the broker closed the connection before it answered
  cfConfig,       // the broker's settings do not make a connection (files, key)
  cfCount
};
inline constexpr const char* kConnFailureNames[cfCount] = {"unreachable", "timeout", "tls",
                                                          "refused",     "closed",  "config"};

// Why a message left the queue without being sent.
enum TDropReason : std::uint8_t {
  drQueueFull,  // the queue limit was reached: the oldest went
  drRefused,    // the topic is not valid for publishing, or the client refused it
  drTooLarge,   // larger than the broker kind takes
  drCount
};
inline constexpr const char* kDropReasonNames[drCount] = {"queue_full", "refused", "too_large"};

struct TBrokerCounters {
  std::uint64_t attempts = 0;
  std::array<std::uint64_t, cfCount> failures{};
  std::uint64_t sent = 0;       // messages written to the connection
  std::uint64_t sentBytes = 0;  // their payload bytes
  std::array<std::uint64_t, drCount> dropped{};
  TMetricsClock::time_point lastSent{};  // epoch: nothing sent in this run
};

struct TGroupCounters {
  std::uint64_t fires = 0;
  std::uint64_t composed = 0;  // messages handed to the broker session
  std::uint64_t pySkips = 0;   // fires skipped while the group's function was still busy
  std::uint64_t pyErrors = 0;  // calls that ended in "python error"
  THistogram pyCall;           // time of each message function call
};

// Why a value from a received message did not reach its tag.
enum TWriteFailure : std::uint8_t {
  wfRefused,  // the gateway refused the value (not a number, too long, a structure)
  wfFailed,   // the tag server did not take the write
  wfCount
};
inline constexpr const char* kWriteFailureNames[wfCount] = {"refused", "failed"};

struct TTagServerCounters {
  std::uint64_t changes = 0;  // change notifications, one per tag value
  std::uint64_t writes = 0;   // tag values written
  std::array<std::uint64_t, wfCount> writeFailures{};
};

struct TScanCounters {
  THistogram duration;
  std::uint64_t overruns = 0;  // scans that took longer than the scan period
  TMetricsClock::time_point last{};
};

// One run's counters; the engine resets them at each run start.
struct TRunMetrics {
  std::vector<TBrokerCounters> brokers;  // in the document's order
  std::vector<TGroupCounters> groups;    // in the scan's order (brokers, then their groups)
  TTagServerCounters tagServer;
  TScanCounters scan;
  std::int64_t startUnix = 0;  // run start, seconds since 1970

  void Reset(size_t brokerCount, size_t groupCount) {
    brokers.assign(brokerCount, TBrokerCounters{});
    groups.assign(groupCount, TGroupCounters{});
    tagServer = TTagServerCounters{};
    scan = TScanCounters{};
    startUnix = 0;
  }
};
