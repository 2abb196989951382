// The window program as a whole: velmora under the offscreen platform with "/RUN", a real
// kestrane-sim and a real mosquitto; mosquitto_sub judges what was published.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "tests/support/TestSupport.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// One broker "Plant" on the test's mosquitto with a periodic group (every second) holding Temp,
// and a group whose body a message function composes.
std::string Document(int port) {
  return "{\"Brokers\":[{\"Caption\":\"Plant\",\"BrokerType\":0,\"MQTTEndPoint\":\"127.0.0.1\",\"MQTTPort\":" +
         std::to_string(port) +
         ",\"Groups\":["
         "{\"Caption\":\"Periodic\",\"MQTTType\":0,\"Topic\":\"plant/periodic\",\"Triger\":0,\"Intrerval\":1,"
         "\"Items\":[{\"Caption\":\"temp\",\"MQTTTag\":\"temp\",\"KSTag\":\"Temp\"}]},"
         "{\"Caption\":\"Py\",\"MQTTType\":3,\"Topic\":\"plant/py\",\"Triger\":0,\"Intrerval\":1,"
         "\"Items\":[{\"Caption\":\"temp\",\"MQTTTag\":\"temp\",\"KSTag\":\"Temp\"}]}]}]}";
}

const char* kScript =
    "def func1(group, topic, desc, ts, datas):\n"
    "    print('composing', group)\n"
    "    return 'py ' + str(datas[0][3])\n";

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    socket = dir.File("kestrane.sock");
    env = {"KESTRANE_SOCKET=" + socket, "XDG_RUNTIME_DIR=" + dir.Path(), "XDG_CONFIG_HOME=" + dir.Path(),
           "HOME=" + dir.Path(), "QT_QPA_PLATFORM=offscreen"};
    WriteFile(dir.File("tags.json"), R"({"tags": [{"name": "Temp", "type": "number", "value": 21.5}]})");
    sim = Child({BinDir() + "/kestrane-sim", "serve", dir.File("tags.json"), "--socket", socket}, dir.File("sim.out"),
                dir.File("sim.err"));
    ASSERT_TRUE(WaitUntil(
        [&] { return testsupport::Run({BinDir() + "/kestrane-sim", "--socket", socket, "list"}, {}, 10s).exitCode == 0; }, 10s))
        << ReadFile(dir.File("sim.err"));
    ASSERT_TRUE(broker.Start()) << broker.Log();
  }

  Child Start(const std::vector<std::string>& args, const std::string& name = "velmora") {
    std::vector<std::string> argv = {BinDir() + "/velmora"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Child(argv, dir.File(name + ".out"), dir.File(name + ".err"), env);
  }
  static bool Seen(const MosquittoSub& sub, const std::string& prefix) {
    for (const auto& l : sub.Lines())
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }

  TempDir dir;
  std::string socket;
  std::vector<std::string> env;
  Child sim;
  MosquittoBroker broker;
};

TEST_F(Window, RunsTheDocumentAtStartAndEndsCleanlyOnSigterm) {
  WriteFile(dir.File("plant.json"), Document(broker.Port()));
  WriteFile(dir.File("plant.py"), kScript);
  MosquittoSub sub(broker.Port(), "plant/#");
  ASSERT_TRUE(sub.WaitReady());

  Child v = Start({dir.File("plant.json"), "/RUN"});
  ASSERT_TRUE(WaitUntil([&] { return Seen(sub, "plant/periodic {\"TIMESTAMP\":\""); }, 20s))
      << ReadFile(dir.File("velmora.err"));
  EXPECT_TRUE(WaitUntil([&] { return Seen(sub, "plant/py py 21.5"); }, 10s)) << ::testing::PrintToString(sub.Lines());
  // Python's own output goes to standard error.
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(dir.File("velmora.err")).find("composing Py") != std::string::npos; }, 10s));

  // A second "/RUN" instance for a document of the same file name ends at once, without a
  // question (one would block it here, with nobody to answer), and the first one keeps running.
  TempDir other;
  WriteFile(other.File("plant.json"), Document(broker.Port()));
  auto second = testsupport::Run({BinDir() + "/velmora", other.File("plant.json"), "/RUN"}, {}, 30s, env);
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_TRUE(v.Running());

  const size_t before = sub.Lines().size();
  EXPECT_TRUE(sub.WaitLines(before + 2, 10s));

  const int status = v.Stop(SIGTERM, 20s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ReadFile(dir.File("velmora.err"));
  // The sessions closed: the broker saw the client go away cleanly.
  EXPECT_TRUE(WaitUntil([&] { return broker.Log().find("disconnected") != std::string::npos; }, 10s)) << broker.Log();
}

TEST_F(Window, StartsWithoutTheTagServerLibrary) {
  env.push_back("VELMORA_KESTAAPI=" + dir.File("no-such-library.so"));
  Child v = Start({});
  // Still up after the event loop started: a later SIGTERM is answered by a clean exit.
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(dir.File("velmora.err")).find("no-such-library") != std::string::npos; },
                        10s))
      << ReadFile(dir.File("velmora.err"));
  EXPECT_TRUE(v.Running());
  const int status = v.Stop(SIGTERM, 20s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
