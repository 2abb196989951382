/*
 * Carries SIGINT and SIGTERM through one process-wide pipe; CatchStopSignals must succeed first,
 * because OnStopSignals silently returns while that pipe is unmade.
 */
#include "apps/velmora/StopSignals.h"

#include <QObject>
#include <QSocketNotifier>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int gSignalPipe[2] = {-1, -1};

void OnStopSignal(int) {
  const char b = 1;
  // The non-blocking write cannot stall the handler; if the pipe is full, the bytes already
  // waiting still wake the notifier.
  [[maybe_unused]] ssize_t n = write(gSignalPipe[1], &b, 1);
}

}  // namespace

bool CatchStopSignals() {
  if (gSignalPipe[0] < 0 && pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  return true;
}

void OnStopSignals(QObject* context, std::function<void()> onStop) {
  if (gSignalPipe[0] < 0) return;
  auto* notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, context);
  QObject::connect(notifier, &QSocketNotifier::activated, context, [onStop = std::move(onStop)] {
    char b[16];
    // Drains until the non-blocking read fails, so three waiting bytes give one onStop call.
    while (read(gSignalPipe[0], b, sizeof b) > 0) {
    }
    onStop();
  });
}
