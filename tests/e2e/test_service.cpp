// velmora --headless under a service manager: the messages it sends to NOTIFY_SOCKET, read from a
// datagram socket of our own as systemd would read them.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "apps/velmora/ExitCode.h"
#include "tests/support/TestSupport.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// Starts velmora as a child process under a private temporary directory and judges it from
// outside, by its notify datagrams, its output files and its exit code. The fixture binds the
// notify socket and waits for a tag server simulator to answer before a test body runs. Each test
// then writes plant.json, launches the program, polls for the expected sign and stops it. Received
// datagrams pile up in one list, so counts cover everything since the socket was bound. The last
// test leaves the notify socket aside and follows a protected password from one user's
// configuration directory to another's.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : fPath(path) {
    fFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // std::string::copy adds no terminator. Stopping one byte short of the zeroed array leaves a
    // zero at its end.
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    // A failure is kept for Bound(), because gtest's ASSERT macros cannot be used in a
    // constructor.
    fBound = fFd >= 0 && bind(fFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~NotifySocket() {
    if (fFd >= 0) close(fFd);
  }
  bool Bound() const { return fBound; }
  // Every message that has arrived so far, in order.
  const std::vector<std::string>& Messages() {
    // Each recv takes one datagram, so one list entry is one message, cut at 4096 bytes if longer.
    // With MSG_DONTWAIT an empty queue gives -1 and ends the loop instead of blocking the test.
    char buf[4096];
    ssize_t n;
    while ((n = recv(fFd, buf, sizeof buf, MSG_DONTWAIT)) > 0) fMessages.emplace_back(buf, static_cast<size_t>(n));
    return fMessages;
  }
  // Drains the socket first, so calling it inside WaitUntil is what polls for new messages. A
  // message counts once however often it holds the part.
  size_t Count(const std::string& part) {
    size_t n = 0;
    for (const std::string& m : Messages()) n += m.find(part) != std::string::npos;
    return n;
  }

 private:
  std::string fPath;
  int fFd = -1;
  bool fBound = false;
  std::vector<std::string> fMessages;
};

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    socket = dir.File("kestrane.sock");
    WriteFile(dir.File("tags.json"), R"({"tags": [{"name": "Temp", "type": "number", "value": 21.5}]})");
    sim = Child({BinDir() + "/kestrane-sim", "serve", dir.File("tags.json"), "--socket", socket}, dir.File("sim.out"),
                dir.File("sim.err"));
    // The socket path may not accept connections right after the launch, so a real list request is
    // repeated until it succeeds.
    ASSERT_TRUE(WaitUntil([&] {
      return testsupport::Run({BinDir() + "/kestrane-sim", "--socket", socket, "list"}, {}, 10s).exitCode == 0;
    }, 10s)) << ReadFile(dir.File("sim.err"));
    ASSERT_TRUE(notify.Bound());
  }
  // The arguments are pasted into the JSON unescaped, so they must hold no quotes or backslashes.
  // The item reads Temp, the tag SetUp serves, once a second.
  static std::string Document(const std::string& endpoint, int port = 1883, const std::string& user = "",
                              const std::string& pass = "") {
    return R"({"Brokers":[{"Caption":"Plant","BrokerType":0,"MQTTEndPoint":")" + endpoint + R"(","MQTTPort":)" +
           std::to_string(port) + R"(,"MQTTUser":")" + user + R"(","MQTTPass":")" + pass +
           R"(","Groups":[{"Caption":"G","MQTTType":0,"Topic":"plant/t","Triger":0,"Intrerval":1,)"
           R"("UploadFirst":true,"Items":[{"Caption":"t","MQTTTag":"t","KSTag":"Temp","ETC":""}]}]}]})";
  }
  Child Start(const std::string& doc, std::vector<std::string> extraEnv) {
    std::vector<std::string> env = {"KESTRANE_SOCKET=" + socket, "XDG_CONFIG_HOME=" + dir.Path(),
                                    "XDG_RUNTIME_DIR=" + dir.Path(), "NOTIFY_SOCKET=" + dir.File("notify.sock")};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // The program the unit runs.
    return Child({BinDir() + "/velmora-nox", "--headless", "--offline", doc}, dir.File("velmora.out"),
                 dir.File("velmora.err"), env);
  }

  TempDir dir;
  std::string socket;
  Child sim;
  // Must stay below dir, whose path its initializer uses. As a member it is bound before SetUp,
  // hence before a child could send to it.
  NotifySocket notify{dir.File("notify.sock")};
};

TEST_F(Service, ReadyOnceTheRunStartedThenTheScanFeedsTheWatchdogUntilTheStop) {
  WriteFile(dir.File("plant.json"), Document("127.0.0.1"));
  Child v = Start(dir.File("plant.json"), {"WATCHDOG_USEC=400000"});
  ASSERT_TRUE(WaitUntil([&] { return notify.Count("READY=1") == 1; }, 20s))
      << ReadFile(dir.File("velmora.err")) << ::testing::PrintToString(notify.Messages());
  // Ready comes after the run's first scan has published.
  EXPECT_NE(ReadFile(dir.File("velmora.out")).find("\tFake Send\t"), std::string::npos);
  // rfind with position 0 matches at the very start or not at all, so readiness and status must
  // arrive in this order in the first datagram.
  EXPECT_EQ(notify.Messages()[0].rfind("READY=1\nSTATUS=Running " + dir.File("plant.json"), 0), 0u);
  // The scan runs every 500 ms and pings at most every 100 ms: one ping per scan.
  EXPECT_TRUE(WaitUntil([&] { return notify.Count("WATCHDOG=1") >= 4; }, 20s))
      << ::testing::PrintToString(notify.Messages());
  EXPECT_EQ(notify.Count("STOPPING=1"), 0u);

  EXPECT_EQ(WEXITSTATUS(v.Stop(SIGTERM, 10s)), 0) << ReadFile(dir.File("velmora.err"));
  EXPECT_EQ(notify.Count("STOPPING=1"), 1u) << ::testing::PrintToString(notify.Messages());
  // The process has ended by now, so no later message can follow the one at the back.
  EXPECT_NE(notify.Messages().back().find("STOPPING=1"), std::string::npos);
}

TEST_F(Service, AWatchdogForAnotherProcessIsNotFedButReadinessIsSent) {
  WriteFile(dir.File("plant.json"), Document("127.0.0.1"));
  // WATCHDOG_PID names the process the watchdog is meant for: here not velmora.
  Child v = Start(dir.File("plant.json"), {"WATCHDOG_USEC=400000", "WATCHDOG_PID=1"});
  ASSERT_TRUE(WaitUntil([&] { return notify.Count("READY=1") == 1; }, 20s)) << ReadFile(dir.File("velmora.err"));
  EXPECT_EQ(WEXITSTATUS(v.Stop(SIGTERM, 10s)), 0);
  EXPECT_EQ(notify.Count("WATCHDOG=1"), 0u) << ::testing::PrintToString(notify.Messages());
  EXPECT_EQ(notify.Count("STOPPING=1"), 1u);
}

TEST_F(Service, ARunThatCannotStartNeverSaysReady) {
  WriteFile(dir.File("plant.json"), Document(""));  // no endpoint: the run does not start
  Child v = Start(dir.File("plant.json"), {"WATCHDOG_USEC=400000"});
  // The program has to end by itself here; the Stop below then supplies its exit status.
  ASSERT_TRUE(WaitUntil([&] { return !v.Running(); }, 20s));
  EXPECT_EQ(WEXITSTATUS(v.Stop()), 2);
  EXPECT_NE(ReadFile(dir.File("velmora.err")).find("endpint not set"), std::string::npos);
  // An empty list rules out status, watchdog and stopping messages as well as readiness.
  EXPECT_EQ(notify.Messages(), std::vector<std::string>{});
}

// The way an operator moves a document made on a desktop to the service: --key-file KEY --resave
// on the desktop, then the document and KEY go to the service account, which has no key of its own.
TEST_F(Service, ADocumentMadeOnADesktopLogsInUnderTheServiceAccountWithItsKeyFile) {
  // Kept apart from dir because this directory is opened to other users below.
  TempDir pw;
  ASSERT_EQ(testsupport::Run({"mosquitto_passwd", "-c", "-b", pw.File("passwd"), "plant", "hunter2"}).exitCode, 0);
  // A broker started as root reads its files as the user "mosquitto".
  chmod(pw.Path().c_str(), 0755);
  chmod(pw.File("passwd").c_str(), 0644);
  // With anonymous logins refused, a publish later in the test shows that the password was
  // recovered correctly.
  MosquittoBroker broker("allow_anonymous false\npassword_file " + pw.File("passwd") + "\n");
  ASSERT_TRUE(broker.Start()) << broker.Log();
  TempDir desktop, service;
  const std::string doc = dir.File("plant.json"), key = dir.File("plant.key");
  // Each directory passed as user acts as a separate account, with its own configuration and thus
  // its own key.
  auto velmora = [&](const TempDir& user, std::vector<std::string> args) {
    args.insert(args.begin(), BinDir() + "/velmora");
    return testsupport::Run(args, {}, 30s, {"XDG_CONFIG_HOME=" + user.Path(), "XDG_RUNTIME_DIR=" + user.Path(),
                                                   "KESTRANE_SOCKET=" + socket});
  };
  WriteFile(doc, Document("127.0.0.1", broker.Port(), "plant", "hunter2"));
  ASSERT_EQ(velmora(desktop, {"--resave", doc}).exitCode, 0);  // protected under the desktop user's key
  ASSERT_EQ(ReadFile(doc).find("hunter2"), std::string::npos);
  // Run before the key file exists, to show that the document alone is not enough for the service
  // account.
  RunResult r = velmora(service, {"--check", doc});
  EXPECT_EQ(r.exitCode, ecProblem);
  EXPECT_NE(r.err.find("no credential key"), std::string::npos) << r.err;

  // The desktop user can still read the document, so this second resave rewrites it to open with
  // the key file, which the run also creates.
  r = velmora(desktop, {"--key-file", key, "--resave", doc});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  // The mask drops the file type bits; 0600 lets the owner alone read and write the key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(doc).find("hunter2"), std::string::npos);
  r = velmora(service, {"--key-file", key, "--check", doc});
  EXPECT_EQ(r.exitCode, 0) << r.err;

  // Without --offline the run has to log in to the broker, so its rows say SendMQTT where the
  // offline runs say Fake Send.
  Child v({BinDir() + "/velmora-nox", "--key-file", key, "--headless", doc}, dir.File("velmora.out"),
          dir.File("velmora.err"),
          {"XDG_CONFIG_HOME=" + service.Path(), "XDG_RUNTIME_DIR=" + service.Path(), "KESTRANE_SOCKET=" + socket});
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(dir.File("velmora.out")).find("\tSendMQTT\t") != std::string::npos; }, 20s))
      << ReadFile(dir.File("velmora.out")) << ReadFile(dir.File("velmora.err")) << broker.Log();
  EXPECT_EQ(ReadFile(dir.File("velmora.out")).find("IoT Error"), std::string::npos) << ReadFile(dir.File("velmora.out"));
  EXPECT_EQ(WEXITSTATUS(v.Stop(SIGTERM, 10s)), 0);
}

}  // namespace
