#pragma once
// Helpers shared by tests and benchmarks: temporary folders, child processes,
// a real mosquitto broker on a loopback port, and waiting with a deadline.
#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

// Build and source folders: VELMORA_BIN_DIR / VELMORA_SOURCE_DIR when set, else the ones this was built for.
std::string BinDir();
std::string SourceDir();

// Waits until cond() is true or the deadline passes; processes Qt events while waiting
// when a QCoreApplication exists. Returns cond()'s last value.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(10));

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return fPath; }
  std::string File(const std::string& name) const { return fPath + "/" + name; }

 private:
  std::string fPath;
};

// A free TCP port on 127.0.0.1 (bound and released; good enough for tests on one machine).
int FreeTcpPort();
// True when something accepts TCP connections on 127.0.0.1:port.
bool PortOpen(int port);

struct RunResult {
  int exitCode = -1;  // -1: killed by a signal or timed out
  std::string out;
  std::string err;
};
// Runs argv to completion with stdin fed from `input`; kills it after `timeout`.
RunResult Run(const std::vector<std::string>& argv, const std::string& input = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(60),
              const std::vector<std::string>& extraEnv = {});

// A background child whose stdout and stderr go to files; killed (SIGTERM, then SIGKILL) on Stop/destruction.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::string& outFile, const std::string& errFile,
        const std::vector<std::string>& extraEnv = {});
  ~Child();
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t Pid() const { return fPid; }
  bool Running();
  void Signal(int sig);
  // Sends sig, waits up to timeout, then SIGKILL. Returns the exit status as waitpid gives it.
  int Stop(int sig = 15, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  const std::string& OutFile() const { return fOut; }
  const std::string& ErrFile() const { return fErr; }
  std::string Out() const;
  std::string Err() const;

 private:
  pid_t fPid = -1;
  int fStatus = 0;
  std::string fOut, fErr;
};

// A real mosquitto on 127.0.0.1 with a generated configuration.
class MosquittoBroker {
 public:
  // extraConfig is appended to the generated configuration (listener line excluded).
  explicit MosquittoBroker(std::string extraConfig = {}, int port = 0);
  ~MosquittoBroker();
  bool Start();    // starts and waits until the port accepts connections
  void Stop();     // SIGTERM, waits
  void Kill();     // SIGKILL at once
  bool Running();
  int Port() const { return fPort; }
  pid_t Pid() const { return fChild.Pid(); }  // SIGSTOP/SIGCONT make a broker that stops reading
  std::string Log() const;
  const std::string& Dir() const { return fDir.Path(); }

 private:
  TempDir fDir;
  std::string fExtra;
  int fPort;
  Child fChild;
};

// mosquitto_sub as an independent reader: prints "topic payload" per line (-v) or payload only.
class MosquittoSub {
 public:
  MosquittoSub(int port, const std::string& topic = "#", bool verbose = true,
               const std::vector<std::string>& extraArgs = {});
  ~MosquittoSub();
  // Waits until the subscription is in place (a probe message on a private topic comes back).
  bool WaitReady(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<std::string> Lines() const;  // without the readiness probes
  bool WaitLines(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  TempDir fDir;
  int fPort;
  std::string fTopic;
  Child fChild;
};

// Python 3 from the system, not a version manager's (its modules are the ones Debian installed).
std::string SystemPython();

}  // namespace testsupport
