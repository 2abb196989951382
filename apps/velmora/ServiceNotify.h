#pragma once
// velmora --headless as a systemd notify service: readiness once the run has started, a status
// line, the stop, and the watchdog fed from the scan loop, so that a gateway whose scanning
// stalls is restarted. Without NOTIFY_SOCKET in the environment every call does nothing.
#include <chrono>
#include <string>

class TServiceNotify {
 public:
  TServiceNotify();
  // A service manager listens (NOTIFY_SOCKET is set).
  bool Active() const { return fActive; }
  // The run has started: READY=1 with a status line.
  void Ready(std::string status);
  // What the gateway does now: STATUS=, once per change.
  void Status(std::string status);
  // A scan has run: WATCHDOG=1, at most every quarter of the watchdog interval.
  void Scanned();
  // The run is ending (SIGTERM or the end of --for).
  void Stopping();

 private:
  bool fActive = false;
  std::chrono::microseconds fPingEvery{0};  // 0: no watchdog asked for
  std::chrono::steady_clock::time_point fLastPing{};
  std::string fStatus;
};
