#pragma once
// The threads that run the message functions and the run's script, so that a slow or stuck
// function never holds up the scan, another function's groups or a Stop. Lane 0 runs the script,
// lanes 1 to 8 the functions func1 to func8, each on a thread of its own: the interpreter switches
// between them while one sleeps in C or loops. One set per process, each thread started on first
// use and never ended, like the interpreter: a call that never returns is abandoned with it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

class TPyWorker {
 public:
  static constexpr int kLanes = 9;
  static TPyWorker& Instance();

  // Queues the tasks on the lane (in order, after those already queued) and empties the vector.
  // Each task runs on the lane's thread and may call the interpreter (TPythonEngine); the
  // interpreter must be loaded before the first task is posted.
  void Post(int lane, std::vector<std::function<void()>>& tasks);
  void Post(std::vector<std::function<void()>>& tasks) { Post(0, tasks); }
  // A task is running now on any lane (it may be one that was abandoned and has not returned yet).
  bool Busy() const;
  bool Busy(int lane) const { return fLane[Clamp(lane)].busy.load(); }

 private:
  struct TLane {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    bool started = false;
    std::atomic<bool> busy{false};
  };
  TPyWorker() = default;
  static int Clamp(int lane) { return lane < 0 || lane >= kLanes ? 0 : lane; }
  void Loop(TLane& lane);

  TLane fLane[kLanes];
};
