#pragma once
// CPU clocks the benchmarks read, in seconds: the machine is shared, and wall time would measure
// the neighbours.
#include <sys/types.h>

#include <cstdio>
#include <ctime>

namespace velbench {

inline double Seconds(const timespec& ts) {
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Every thread of this process.
inline double SelfCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return Seconds(ts);
}

// The calling thread.
inline double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return Seconds(ts);
}

// Another process (a server, a broker), from the scheduler's own account of its main thread, in
// nanoseconds; the peers measured this way are single-threaded. 0 once it is gone.
inline double ProcessCpuSeconds(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/schedstat", static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (!f) return 0;
  unsigned long long ns = 0;
  if (std::fscanf(f, "%llu", &ns) != 1) ns = 0;
  std::fclose(f);
  return static_cast<double>(ns) * 1e-9;
}

}  // namespace velbench
