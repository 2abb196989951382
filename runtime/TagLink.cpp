#include "runtime/TagLink.h"

#include <pthread.h>

#include <algorithm>
#include <random>

TTagLink::~TTagLink() {
  {
    std::lock_guard<std::mutex> lock(fMutex);
    fQuit = true;
    ++fGen;
    fQueue.clear();
  }
  fCv.notify_all();
  // A job blocked inside the library ends at its request limit at the latest.
  if (fThread.joinable()) fThread.join();
}

void TTagLink::Post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(fMutex);
    fQueue.push_back(std::move(job));
    if (!fThread.joinable()) fThread = std::thread([this] { Loop(); });
  }
  fCv.notify_all();
}

std::uint32_t TTagLink::Cancel() {
  std::uint32_t gen;
  {
    std::lock_guard<std::mutex> lock(fMutex);
    gen = ++fGen;
    fQueue.clear();
  }
  fCv.notify_all();
  return gen;
}

std::uint32_t TTagLink::Generation() const {
  std::lock_guard<std::mutex> lock(fMutex);
  return fGen;
}

bool TTagLink::Wait(std::chrono::milliseconds d, std::uint32_t gen) {
  std::unique_lock<std::mutex> lock(fMutex);
  return !fCv.wait_for(lock, d, [&] { return fGen != gen || fQuit; });
}

void TTagLink::Flush() {
  std::unique_lock<std::mutex> lock(fMutex);
  fCv.wait(lock, [&] { return (fQueue.empty() && !fRunning) || !fThread.joinable(); });
}

void TTagLink::Loop() {
  pthread_setname_np(pthread_self(), "velmora-taglink");
  std::unique_lock<std::mutex> lock(fMutex);
  for (;;) {
    fCv.wait(lock, [&] { return fQuit || !fQueue.empty(); });
    if (fQuit) return;
    std::function<void()> job = std::move(fQueue.front());
    fQueue.pop_front();
    fRunning = true;
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
    fRunning = false;
    fCv.notify_all();
  }
}

std::chrono::milliseconds ReconnectDelay(unsigned attempt) {
  // Gentle growth: a tag server that comes up a few seconds late is found within a second or two,
  // one that stays away is asked every 10 s.
  double base = 500;
  for (unsigned i = 0; i < attempt && base < 10000; ++i) base *= 1.25;
  const auto capped = static_cast<long long>(std::min(base, 10000.0));
  thread_local std::minstd_rand rng(std::random_device{}());
  std::uniform_int_distribution<long long> jitter(0, capped / 4);
  return std::chrono::milliseconds(capped - jitter(rng));
}
