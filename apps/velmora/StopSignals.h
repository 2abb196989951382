#pragma once
// SIGINT and SIGTERM become a call on the event loop's thread: the handler only writes a byte to
// a pipe that a socket notifier watches, so nothing unsafe runs inside the signal handler.
#include <functional>

class QObject;

// Catches the signals from now on (a signal before OnStopSignals waits in the pipe).
// False when the pipe cannot be made.
bool CatchStopSignals();
// onStop runs on context's thread once per burst of signals.
void OnStopSignals(QObject* context, std::function<void()> onStop);
