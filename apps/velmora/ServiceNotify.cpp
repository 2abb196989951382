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

namespace {
// One line: a file name must not add assignments of its own to the message.
std::string OneLine(std::string s) {
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return s;
}
}  // namespace

void TServiceNotify::Status(std::string status) {
  if (!fActive) return;
  status = OneLine(std::move(status));
  if (status == fStatus) return;
  fStatus = status;
  sd_notifyf(0, "STATUS=%s", status.c_str());
}

void TServiceNotify::Ready(std::string status) {
  if (!fActive) return;
  status = OneLine(std::move(status));
  fStatus = status;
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
