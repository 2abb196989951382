#pragma once
// The thread that runs the message functions and the run's script, so that a slow or stuck
// function never holds up the scan of other groups or a Stop. One per process, started on first
// use and never ended, like the interpreter: a call that never returns is abandoned with it.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

class TPyWorker {
 public:
  static TPyWorker& Instance();

  // Queues the tasks (in order, after those already queued) and empties the vector. Each task
  // runs on the worker thread and may call the interpreter (TPythonEngine); the interpreter
  // must be loaded before the first task is posted.
  void Post(std::vector<std::function<void()>>& tasks);
  // A task is running now (it may be one that was abandoned and has not returned yet).
  bool Busy() const { return fBusy.load(); }
  // Tasks posted and not finished, the running one included.
  size_t Pending() const { return fPending.load(); }

 private:
  TPyWorker() = default;
  void Loop();

  std::mutex fMutex;
  std::condition_variable fCv;
  std::deque<std::function<void()>> fQueue;
  bool fStarted = false;
  std::atomic<bool> fBusy{false};
  std::atomic<size_t> fPending{0};
};
