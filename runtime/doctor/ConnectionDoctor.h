#pragma once
// The connection check of one broker, step by step, before any run: name, TCP, TLS, MQTT login,
// subscriptions, clean disconnect. Each step has its own time limit and says in plain words what
// failed and what to do. Nothing is published and no secret appears in any line. No window code:
// the command line and the broker dialog show the same lines.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/KSCludLdConst.h"

enum class TStepState { Ok, Warn, Fail, Detail };

struct TStepLine {
  TStepState state = TStepState::Ok;
  std::string step;  // "Name", "TCP", "TLS", "MQTT login", "Subscribe", "Disconnect"
  std::string text;  // one line, no secret
};

struct TBrokerReport {
  std::string caption;
  std::string target;             // "MQTT, host:port, TLS"
  std::vector<TStepLine> lines;   // in the order they happened
  bool passed = false;            // every step ok (warnings allowed)
  std::string todo;               // after a failure: what to do, one line
};

struct TDoctorOptions {
  int stepTimeoutMs = 5000;                  // each step's limit
  std::function<std::int64_t()> unixNow;     // seconds since 1970 for the Azure token; empty: system clock
  const std::atomic<bool>* cancel = nullptr; // set from another thread to end the check early
};

// What the check needs of one broker, copied, so that it can run on a worker thread while the
// window goes on (the dialog may pass the values being edited before OK).
struct TDoctorTarget {
  TDoctorTarget();
  ~TDoctorTarget();
  TDoctorTarget(TDoctorTarget&&) noexcept;
  TDoctorTarget& operator=(TDoctorTarget&&) noexcept;

  std::unique_ptr<TBroker> broker;          // settings only, no groups
  std::vector<std::string> subscriptions;   // the topic filters a run would subscribe to
  std::string target;                       // "MQTT, host:port, TLS"
};
TDoctorTarget DoctorTarget(const TBroker& b);

// Runs the steps against one broker and stops at the first failure. Blocks the calling thread
// for at most one time limit per step; any thread may call it. onLine, when given, is called on
// the calling thread with each line as soon as it is known.
TBrokerReport CheckConnection(const TDoctorTarget& t, const TDoctorOptions& o = {},
                              const std::function<void(const TStepLine&)>& onLine = {});

// "  ok    TCP         connected to 127.0.0.1:1883" (control characters escaped)
std::string FormatStepLine(const TStepLine& line);
// "Broker "Plant" (MQTT, host:1883, TLS)"
std::string FormatHeading(const TBrokerReport& r);
// "        what to do: ..." after a failure, else empty.
std::string FormatTodo(const TBrokerReport& r);
// The whole report: the heading, the step lines, and "what to do" after a failure.
std::string FormatReport(const TBrokerReport& r);
