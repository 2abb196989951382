#pragma once
// The test-run worker: pystave started by its own window with kTestRunWorkerArg. It owns the
// embedded interpreter, so the window can end a run that does not return (a Stop) by
// interrupting or, failing that, ending this process. Requests come as frames on stdin, output
// and results go back as frames on stdout (TestRunWire.h). Definitions of earlier runs stay in
// its __main__ for as long as the process lives.

inline constexpr const char* kTestRunWorkerArg = "--test-run-worker";

// Serves requests until stdin closes; the process's exit code.
int RunTestWorker();
