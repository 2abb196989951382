#pragma once
// A Modbus TCP device for tests: Debian's pymodbus (tests/tagserver/modbus_device.py) on a loopback
// port, its datastore filled and read through the script's standard input.
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/support/TestSupport.h"

extern char** environ;

namespace testsupport {

class ModbusDevice {
 public:
  explicit ModbusDevice(int port = 0) : fPort(port ? port : FreeTcpPort()) {}
  ~ModbusDevice() { Kill(); }
  ModbusDevice(const ModbusDevice&) = delete;
  ModbusDevice& operator=(const ModbusDevice&) = delete;

  int Port() const { return fPort; }
  pid_t Pid() const { return fPid; }

  // Starts the server and waits until it listens.
  bool Start() {
    Kill();
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, fDir.File("err.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::string script = SourceDir() + "/tests/tagserver/modbus_device.py";
    std::string port = std::to_string(fPort);
    std::string py = SystemPython();
    std::vector<char*> argv{py.data(), script.data(), port.data(), nullptr};
    int rc = posix_spawn(&fPid, py.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    fIn = in[1];
    fOut = out[0];
    fBuf.clear();
    if (rc != 0) {
      fPid = -1;
      return false;
    }
    return ReadLine(std::chrono::seconds(30)) == "ready";
  }

  // SIGKILL: the device is gone at once, its connections reset.
  void Kill() {
    if (fPid > 0) {
      kill(fPid, SIGCONT);
      kill(fPid, SIGKILL);
      waitpid(fPid, nullptr, 0);
    }
    fPid = -1;
    if (fIn >= 0) close(fIn);
    if (fOut >= 0) close(fOut);
    fIn = fOut = -1;
  }
  // SIGSTOP: connections are still accepted by the kernel, nothing is answered.
  void Freeze() { kill(fPid, SIGSTOP); }
  void Thaw() { kill(fPid, SIGCONT); }

  // One command, one answer line ("" when the device does not answer).
  std::string Cmd(const std::string& line) {
    std::string l = line + "\n";
    if (fIn < 0 || write(fIn, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return {};
    return ReadLine(std::chrono::seconds(10));
  }
  // Holding (or other table's) values as the device holds them.
  std::vector<long> Get(const std::string& table, int addr, int count) {
    std::vector<long> v;
    std::string s = Cmd("get " + table + " " + std::to_string(addr) + " " + std::to_string(count));
    size_t pos = 0;
    while (pos < s.size()) {
      size_t end = s.find(' ', pos);
      if (end == std::string::npos) end = s.size();
      v.push_back(std::stol(s.substr(pos, end - pos)));
      pos = end + 1;
    }
    return v;
  }
  // Requests served with a function code since the last reset.
  long Count(int fc) {
    std::string s = Cmd("count"), key = "fc" + std::to_string(fc) + "=";
    size_t p = s.find(key);
    if (p == std::string::npos || (p > 0 && s[p - 1] != ' ')) return 0;
    return std::stol(s.substr(p + key.size()));
  }
  std::vector<double> Stamps(int fc) {
    std::vector<double> v;
    std::string s = Cmd("stamps " + std::to_string(fc));
    size_t pos = 0;
    while (pos < s.size()) {
      size_t end = s.find(' ', pos);
      if (end == std::string::npos) end = s.size();
      v.push_back(std::stod(s.substr(pos, end - pos)));
      pos = end + 1;
    }
    return v;
  }
  std::string Err() const { return ReadFile(fDir.File("err.txt")); }

 private:
  std::string ReadLine(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      size_t nl = fBuf.find('\n');
      if (nl != std::string::npos) {
        std::string line = fBuf.substr(0, nl);
        fBuf.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || fOut < 0) return {};
      pollfd p{fOut, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = read(fOut, buf, sizeof buf);
      if (n <= 0) return {};
      fBuf.append(buf, static_cast<size_t>(n));
    }
  }

  TempDir fDir;
  int fPort;
  pid_t fPid = -1;
  int fIn = -1, fOut = -1;
  std::string fBuf;
};

}  // namespace testsupport
