// Python.h must come first: it sets feature macros the C library headers read.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "runtime/PyWorker.h"

#include <pthread.h>

#include <string>
#include <thread>

TPyWorker& TPyWorker::Instance() {
  // Never destroyed: its threads may be inside calls that never return when the process ends.
  static TPyWorker* w = new TPyWorker();
  return *w;
}

bool TPyWorker::Busy() const {
  for (const TLane& l : fLane)
    if (l.busy.load()) return true;
  return false;
}

void TPyWorker::Post(int lane, std::vector<std::function<void()>>& tasks) {
  if (tasks.empty()) return;
  TLane& l = fLane[Clamp(lane)];
  {
    std::lock_guard<std::mutex> lock(l.mutex);
    for (auto& t : tasks) l.queue.push_back(std::move(t));
    if (!l.started) {
      l.started = true;
      std::thread([this, &l] { Loop(l); }).detach();
    }
  }
  tasks.clear();
  l.cv.notify_one();
}

void TPyWorker::Loop(TLane& l) {
  // Named so that top -H and a profile tell the functions' threads apart.
  const std::string name = "velmora-py" + std::to_string(&l - fLane);
  pthread_setname_np(pthread_self(), name.c_str());
  // Keep one thread state for this thread's whole life, so that each call only takes the GIL
  // instead of making and freeing a thread state.
  PyGILState_Ensure();
  PyEval_SaveThread();
  std::deque<std::function<void()>> batch;
  std::unique_lock<std::mutex> lock(l.mutex);
  for (;;) {
    l.cv.wait(lock, [&l] { return !l.queue.empty(); });
    batch.swap(l.queue);  // everything queued so far, taken under one lock
    lock.unlock();
    for (auto& task : batch) {
      l.busy = true;
      task();
      task = nullptr;  // whatever it holds goes before the next one starts
      l.busy = false;
    }
    batch.clear();
    lock.lock();
  }
}
