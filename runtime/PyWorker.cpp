// Python.h must come first: it sets feature macros the C library headers read.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "runtime/PyWorker.h"

#include <thread>

TPyWorker& TPyWorker::Instance() {
  // Never destroyed: its thread may be inside a call that never returns when the process ends.
  static TPyWorker* w = new TPyWorker();
  return *w;
}

void TPyWorker::Post(std::vector<std::function<void()>>& tasks) {
  if (tasks.empty()) return;
  {
    std::lock_guard<std::mutex> lock(fMutex);
    for (auto& t : tasks) fQueue.push_back(std::move(t));
    fPending += tasks.size();
    if (!fStarted) {
      fStarted = true;
      std::thread([this] { Loop(); }).detach();
    }
  }
  tasks.clear();
  fCv.notify_one();
}

void TPyWorker::Loop() {
  // Keep one thread state for this thread's whole life, so that each call only takes the GIL
  // instead of making and freeing a thread state.
  PyGILState_Ensure();
  PyEval_SaveThread();
  std::deque<std::function<void()>> batch;
  std::unique_lock<std::mutex> lock(fMutex);
  for (;;) {
    fCv.wait(lock, [this] { return !fQueue.empty(); });
    batch.swap(fQueue);  // everything queued so far, taken under one lock
    lock.unlock();
    for (auto& task : batch) {
      fBusy = true;
      task();
      task = nullptr;  // whatever it holds goes before the next one starts
      fBusy = false;
      --fPending;
    }
    batch.clear();
    lock.lock();
  }
}
