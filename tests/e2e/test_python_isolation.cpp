// Message functions isolated from each other on the real programs: with func3 asleep in
// time.sleep(30) and func4 in a busy loop, func1's group and the plain groups keep their rate at
// an independent mosquitto_sub, measured against a run whose functions all return at once.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "tests/support/TestSupport.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// Compares the message rates of groups that should be independent, once with functions that return
// at once and once with two that stall. The fixture starts the simulator and the broker, then
// writes a document of five groups built by Group. Measure writes the script, runs a fresh gateway
// on that document and counts what its own subscriber receives. Both runs share the directory,
// simulator, broker and document, so the script is the only intended difference between them.
std::string Group(const std::string& caption, int kind, const std::string& topic, int trigger, const std::string& tag) {
  // Each raw string ends at the parenthesis and quote, so a quote just before that parenthesis
  // belongs to the JSON. Arguments are inserted unescaped and must not contain quotes or
  // backslashes.
  return R"({"Caption":")" + caption + R"(","MQTTType":)" + std::to_string(kind) + R"(,"Topic":")" + topic +
         R"(","Triger":)" + std::to_string(trigger) + R"(,"Intrerval":1,"UploadFirst":true,"Items":[{"Caption":"v","MQTTTag":"v","KSTag":")" +
         tag + R"(","ETC":""}]})";
}

class PythonIsolation : public ::testing::Test {
 protected:
  void SetUp() override {
    socket = dir.File("kestrane.sock");
    env = {"KESTRANE_SOCKET=" + socket, "XDG_RUNTIME_DIR=" + dir.Path(), "XDG_CONFIG_HOME=" + dir.Path()};
    // Temp stays at 20, while Tick counts up ten times a second to feed the change group. At that
    // pace its max is years away.
    WriteFile(dir.File("tags.json"),
              R"({"tags": [{"name": "Temp", "value": 20}, {"name": "Tick", "value": 0, )"
              R"("generator": {"kind": "counter", "period": 0.1, "step": 1, "max": 1000000000}}]})");
    sim = Child({BinDir() + "/kestrane-sim", "serve", dir.File("tags.json"), "--socket", socket}, dir.File("sim.out"),
                dir.File("sim.err"));
    // A successful list shows that the simulator answers on the socket before a gateway needs it.
    ASSERT_TRUE(WaitUntil([&] {
      return testsupport::Run({BinDir() + "/kestrane-sim", "--socket", socket, "list"}, {}, 10s).exitCode == 0;
    }, 10s));
    ASSERT_TRUE(broker.Start()) << broker.Log();
    // Kinds 3, 5 and 6 go with func1, func3 and func4; kind 0 groups use no function. The broker
    // has to be started first because its port is written here.
    WriteFile(dir.File("plant.json"),
              R"({"Brokers":[{"Caption":"Plant","BrokerType":0,"MQTTEndPoint":"127.0.0.1","MQTTPort":)" +
                  std::to_string(broker.Port()) + R"(,"Groups":[)" + Group("F1", 3, "plant/f1", 0, "Temp") + "," +
                  Group("F3", 5, "plant/f3", 0, "Temp") + "," + Group("F4", 6, "plant/f4", 0, "Temp") + "," +
                  Group("Plain", 0, "plant/plain", 0, "Temp") + "," + Group("Tick", 0, "plant/tick", 4, "Tick") +
                  "]}]}");
  }

  struct Rates {
    double f1, plain, tick;
  };
  // Messages per second of each topic over `span`, once the stalled functions have been called.
  Rates Measure(const std::string& script, std::chrono::seconds span) {
    WriteFile(dir.File("plant.py"), script);
    MosquittoSub sub(broker.Port(), "plant/#");
    // EXPECT rather than ASSERT, since gtest's fatal assertions need a function returning void; a
    // failure here is recorded and the measurement goes on.
    EXPECT_TRUE(sub.WaitReady());
    Child v({BinDir() + "/velmora", "--headless", dir.File("plant.json")}, dir.File("velmora.out"),
            dir.File("velmora.err"), env);
    auto count = [&](const std::string& topic) {
      size_t n = 0;
      // The space after the topic keeps plant/f1 from also matching a longer topic such as
      // plant/f10.
      for (const auto& l : sub.Lines()) n += l.rfind(topic + " ", 0) == 0;
      return static_cast<double>(n);
    };
    EXPECT_TRUE(WaitUntil([&] { return count("plant/f1") >= 2; }, 20s)) << ReadFile(dir.File("velmora.out"));
    // Holds message counts, not rates; subtracting them keeps startup out of the result. With 2
    // messages here and 12 after 10 s, the rate is 1.0.
    const Rates start{count("plant/f1"), count("plant/plain"), count("plant/tick")};
    const auto t0 = std::chrono::steady_clock::now();
    // Serves as a timer, so its result is ignored. Dividing by the time really elapsed keeps a
    // late wake-up from distorting the rates.
    WaitUntil([&] { return std::chrono::steady_clock::now() - t0 >= span; }, span + 2s);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const Rates r{(count("plant/f1") - start.f1) / secs, (count("plant/plain") - start.plain) / secs,
                  (count("plant/tick") - start.tick) / secs};
    EXPECT_EQ(WEXITSTATUS(v.Stop(SIGTERM, 10s)), 0);
    return r;
  }

  // Members are destroyed in reverse order, so broker and sim go before the directory holding the
  // socket and output files.
  TempDir dir;
  std::string socket;
  std::vector<std::string> env;
  Child sim;
  MosquittoBroker broker;
};

TEST_F(PythonIsolation, ASleepingAndABusyFunctionHoldUpNoOtherGroup) {
  const std::string func1 = "def func1(c, t, d, u, datas):\n    return 'one %s' % datas[0][3]\n";
  const Rates base = Measure("import time\n" + func1 +
                                 "def func3(c, t, d, u, datas):\n    return 'three'\n"
                                 "def func4(c, t, d, u, datas):\n    return 'four'\n",
                             10s);
  // Two different stalls: the sleep blocks inside a C call, while the loop keeps executing Python
  // bytecode and can be interrupted. The 10 s span outlasts the 5 s limit named in the messages
  // checked below.
  const Rates stalled = Measure("import time\n" + func1 +
                                    "def func3(c, t, d, u, datas):\n    time.sleep(30)\n    return 'three'\n"
                                    "def func4(c, t, d, u, datas):\n    while True:\n        pass\n",
                                10s);
  std::printf("messages/s without / with func3 in time.sleep(30) and func4 in a busy loop "
              "(machine shared with other builds):\n"
              "  func1 group   %.2f / %.2f (ratio %.2f)\n  plain group   %.2f / %.2f (ratio %.2f)\n"
              "  change group  %.2f / %.2f (ratio %.2f)\n",
              base.f1, stalled.f1, stalled.f1 / base.f1, base.plain, stalled.plain, stalled.plain / base.plain,
              base.tick, stalled.tick, stalled.tick / base.tick);
  // The limit is relative because absolute rates depend on the machine: a baseline of 1.0 needs
  // more than 0.8. The comparison is strict, so two silent runs fail.
  EXPECT_GT(stalled.f1, base.f1 * 0.8);
  EXPECT_GT(stalled.plain, base.plain * 0.8);
  EXPECT_GT(stalled.tick, base.tick * 0.8);
  // The rows say the truth about the stalled functions.
  const std::string out = ReadFile(dir.File("velmora.out"));
  EXPECT_NE(out.find("func3 ran longer than 5 s and is still blocked in a call Python cannot interrupt"),
            std::string::npos) << out;
  EXPECT_NE(out.find("func4 ran longer than 5 s and was interrupted"), std::string::npos) << out;
  EXPECT_EQ(out.find("func1 was still running"), std::string::npos) << out;
}

}  // namespace
