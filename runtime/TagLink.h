#pragma once
// The thread that talks to the tag server for a run: binding (connect, resolve the tag ids,
// subscribe, read every value), the liveness probe, writes and the reconnect waits. The tag
// server's library may block a call up to its request limit (10 s), so none of this runs on the
// engine's thread; jobs post their results back with queued calls. Jobs run one at a time in the
// order posted. Cancel() ends the waits of the jobs of the current generation early, so that a
// Stop never waits for a backoff.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class TTagLink {
 public:
  TTagLink() = default;
  ~TTagLink();
  TTagLink(const TTagLink&) = delete;
  TTagLink& operator=(const TTagLink&) = delete;

  // Queues a job; the thread starts on first use.
  void Post(std::function<void()> job);
  // Ends the current waits at once and drops queued jobs; later Waits of the old generation
  // return false at once. Returns the new generation.
  std::uint32_t Cancel();
  std::uint32_t Generation() const;
  // On the link's thread: waits d unless the generation changes; true when the wait ran out.
  bool Wait(std::chrono::milliseconds d, std::uint32_t gen);
  // Returns once every job posted so far has finished (the engine's Stop, before DisconnectNet).
  void Flush();

 private:
  void Loop();

  mutable std::mutex fMutex;
  std::condition_variable fCv;
  std::deque<std::function<void()>> fQueue;
  std::thread fThread;
  bool fQuit = false;
  bool fRunning = false;  // a job is running now
  std::uint32_t fGen = 1;
};

// The wait before the n-th reconnect attempt (n from 0): 0.5 s growing by a quarter per attempt up
// to 10 s, each up to a quarter shorter at random, so that gateways restarted together do not
// knock in step.
std::chrono::milliseconds ReconnectDelay(unsigned attempt);
