// scripts/demo as a new user runs it: it ends by itself, shows the whole flow, and leaves nothing
// running, also when interrupted the way a terminal's Ctrl-C does (SIGINT to the whole group).
// It runs in a session of its own, so every process it started, however deep, is found by its
// session id after it has gone.
#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/support/TestSupport.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// The processes whose session is sid, as "pid (name)".
std::vector<std::string> SessionProcesses(pid_t sid) {
  std::vector<std::string> found;
  DIR* d = opendir("/proc");
  if (!d) return found;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string stat = ReadFile(std::string("/proc/") + e->d_name + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // after the name: state ppid pgrp session
    char state = 0;
    long ppid = 0, pgrp = 0, session = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) == 4 &&
        session == sid)
      found.push_back(std::string(e->d_name) + " " + stat.substr(stat.find('('), close - stat.find('(') + 1));
  }
  closedir(d);
  return found;
}

class Demo {
 public:
  explicit Demo(int seconds) {
    std::string src = SourceDir();
    std::string bin = BinDir();
    std::string build = bin.substr(0, bin.rfind('/'));
    std::string script = src + "/scripts/demo";
    std::string out = fDir.File("demo.out");
    std::string secs = std::to_string(seconds);
    fPid = fork();
    if (fPid == 0) {
      setsid();
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      setenv("BUILD", build.c_str(), 1);
      setenv("DEMO_SECONDS", secs.c_str(), 1);
      // Its own run lock and key: the demos of other tests run beside it with the same document name.
      setenv("XDG_RUNTIME_DIR", fDir.Path().c_str(), 1);
      setenv("XDG_CONFIG_HOME", fDir.Path().c_str(), 1);
      execl("/bin/bash", "bash", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Demo() {
    // A failed test must not leave the demo's programs behind for the next one.
    if (fPid > 0 && fStatus < 0) {
      kill(-fPid, SIGKILL);
      waitpid(fPid, nullptr, 0);
    }
    for (const std::string& p : SessionProcesses(fPid)) kill(std::stoi(p), SIGKILL);
  }
  pid_t Pid() const { return fPid; }
  std::string Out() const { return ReadFile(fDir.File("demo.out")); }
  // The exit status, or -1 when it did not end within the time.
  int WaitExit(std::chrono::milliseconds timeout) {
    WaitUntil(
        [this] {
          int st = 0;
          if (waitpid(fPid, &st, WNOHANG) == fPid) fStatus = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return fStatus >= 0;
        },
        timeout);
    return fStatus;
  }

 private:
  TempDir fDir;
  pid_t fPid = -1;
  int fStatus = -1;
};

TEST(Demo, EndsByItselfAfterShowingTheWholeFlow) {
  Demo demo(3);
  // The run itself is 3 s; start-up and the steps take a few more on a busy machine.
  int rc = demo.WaitExit(120s);
  std::string out = demo.Out();
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(SessionProcesses(demo.Pid()), std::vector<std::string>{}) << out;

  for (const char* row : {
           // the gateway's first publish, as it logged it and as the broker's subscriber got it
           "\tSendMQTT\tPlant broker\tplant/line1/status\t{\"TIMESTAMP\":",
           "[mosquitto_sub] plant/line1/status {\"TIMESTAMP\":",
           // the write-back from the cloud, received and written into the tag server
           "\tRecv\tPlant broker\tplant/line1/cmd\t{\"setpoint\": 42.5, \"note\": \"from the cloud\"}",
           "== kestrane-sim get Line1.Setpoint -> 42.5; Line1.Note -> from the cloud",
           // the request group sends once and resets its tag
           "\tSendMQTT\tPlant broker\tplant/line1/request\t",
           "== kestrane-sim get Line1.Request -> 0",
           "== velmora exited with 0",
           "\tapi\tLine1.Setpoint\t42.5\n",
       })
    EXPECT_NE(out.find(row), std::string::npos) << row << "\n--- output:\n" << out;
  EXPECT_EQ(out.find("demo: "), std::string::npos) << out;
}

TEST(Demo, CtrlCStopsEverythingItStarted) {
  Demo demo(600);
  ASSERT_TRUE(WaitUntil([&] { return demo.Out().find("\tSendMQTT\t") != std::string::npos; }, 60s)) << demo.Out();
  // A terminal's Ctrl-C goes to every process of the foreground group, not only the script.
  ASSERT_EQ(kill(-demo.Pid(), SIGINT), 0);
  int rc = demo.WaitExit(30s);
  std::string out = demo.Out();
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("demo: stopping"), std::string::npos) << out;
  EXPECT_EQ(SessionProcesses(demo.Pid()), std::vector<std::string>{}) << out;
}

TEST(Demo, StopRequestToTheScriptAloneStopsEverythingItStarted) {
  // kill PID or a closed terminal reaches only the script; it stops the rest itself.
  Demo demo(600);
  ASSERT_TRUE(WaitUntil([&] { return demo.Out().find("\tSendMQTT\t") != std::string::npos; }, 60s)) << demo.Out();
  ASSERT_EQ(kill(demo.Pid(), SIGTERM), 0);
  int rc = demo.WaitExit(30s);
  std::string out = demo.Out();
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(SessionProcesses(demo.Pid()), std::vector<std::string>{}) << out;
}

}  // namespace
