#include "apps/velmora/ServiceNotify.h"

#include <cstdint>
#include <cstdlib>
#include <systemd/sd-daemon.h>

TServiceNotify::TServiceNotify() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  fActive = socket && *socket;
  if (!fActive) return;
  // Also checks WATCHDOG_PID: a watchdog meant for another process is not ours to feed.
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) fPingEvery = std::chrono::microseconds(usec / 4);
}

void TServiceNotify::Ready(std::string status) {
  if (!fActive) return;
  // One line: a file name must not add assignments of its own to the message.
  for (char& c : status)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  sd_notifyf(0, "READY=1\nSTATUS=%s", status.c_str());
  if (fPingEvery.count() > 0) {
    sd_notify(0, "WATCHDOG=1");
    fLastPing = std::chrono::steady_clock::now();
  }
}

void TServiceNotify::Scanned() {
  if (fPingEvery.count() <= 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - fLastPing < fPingEvery) return;
  fLastPing = now;
  sd_notify(0, "WATCHDOG=1");
}

void TServiceNotify::Stopping() {
  if (fActive) sd_notify(0, "STOPPING=1\nSTATUS=Stopping");
}
