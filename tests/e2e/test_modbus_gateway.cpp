// A Modbus device through the whole gateway: pymodbus holds the registers, kestrane-sim polls them,
// velmora --headless publishes their changes to a real mosquitto and writes what arrives back;
// mosquitto_sub and the device's datastore are the judges.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/tagserver/ModbusDevice.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

constexpr double kPoll = 1.0;  // seconds between polls of the device
constexpr double kScan = 0.5;  // the gateway's scan

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  size_t p = s.find(from);
  if (p != std::string::npos) s.replace(p, from.size(), to);
  return s;
}

// The worked example of the README (examples/modbus), pointed at the test's device and broker.
TEST(ModbusGateway, TheExamplePublishesARegisterChangeAndWritesBack) {
  TempDir dir;
  ModbusDevice dev;
  ASSERT_TRUE(dev.Start()) << dev.Err();
  ASSERT_EQ(dev.Cmd("set hr 0 215"), "ok");
  ASSERT_EQ(dev.Cmd("set ir 0 1234"), "ok");

  std::string tags = ReadFile(SourceDir() + "/examples/modbus/tags.json");
  tags = Replace(tags, "\"host\": \"192.168.10.21\", \"port\": 502", "\"host\": \"127.0.0.1\", \"port\": " + std::to_string(dev.Port()));
  ASSERT_NE(tags.find(std::to_string(dev.Port())), std::string::npos);
  WriteFile(dir.File("tags.json"), tags);
  const std::string socket = dir.File("kestrane.sock");
  Child sim({BinDir() + "/kestrane-sim", "serve", dir.File("tags.json"), "--socket", socket}, dir.File("sim.out"),
            dir.File("sim.err"));
  auto get = [&](const std::string& tag) {
    auto r = testsupport::Run({BinDir() + "/kestrane-sim", "--socket", socket, "get", tag}, {}, 10s);
    if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  };
  ASSERT_TRUE(WaitUntil([&] { return get("tank1.Online") == "1" && get("Tank1.Setpoint") == "21.5"; }, 20s))
      << ReadFile(dir.File("sim.err"));
  EXPECT_EQ(get("Tank1.Level"), "12.34");

  MosquittoBroker broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  const std::string port = std::to_string(broker.Port());
  std::string doc = ReadFile(SourceDir() + "/examples/modbus/plant.json");
  doc = Replace(doc, "\"MQTTPort\": 1883", "\"MQTTPort\": " + port);
  WriteFile(dir.File("plant.json"), doc);
  MosquittoSub sub(broker.Port(), "plant/tank1/changes");
  ASSERT_TRUE(sub.WaitReady());
  Child velmora({BinDir() + "/velmora", "--headless", dir.File("plant.json")}, dir.File("velmora.out"),
                dir.File("velmora.err"),
                {"KESTRANE_SOCKET=" + socket, "XDG_RUNTIME_DIR=" + dir.Path(), "XDG_CONFIG_HOME=" + dir.Path()});
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(dir.File("velmora.out")).find("IoTMQTTSubscribe") != std::string::npos; },
                        20s))
      << ReadFile(dir.File("velmora.out")) << ReadFile(dir.File("velmora.err"));

  // The register changes in the device; the message follows within a poll and a scan.
  auto published = [&](const std::string& part) {
    for (auto& l : sub.Lines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  };
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(dev.Cmd("set hr 0 226"), "ok");
  ASSERT_TRUE(WaitUntil([&] { return published("{\"name\":\"setpoint\",\"value\":22.6,"); }, 15s))
      << ::testing::PrintToString(sub.Lines()) << ReadFile(dir.File("velmora.out"));
  const double latency = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Told, not judged: a loaded machine may take longer, and speed belongs to the benchmarks.
  std::printf("register change to MQTT message: %.3f s (poll %.1f s + scan %.1f s)\n", latency, kPoll, kScan);

  // Write-back: a message from the cloud lands in the device (42.5 m is 425 at a scale of 0.1; the
  // pump is a coil).
  ASSERT_EQ(testsupport::Run({"mosquitto_pub", "-h", "127.0.0.1", "-p", port, "-t", "plant/tank1/cmd", "-m",
                              "{\"setpoint\": 42.5, \"pump\": 1}"})
                .exitCode,
            0);
  EXPECT_TRUE(WaitUntil([&] { return dev.Get("hr", 0, 1) == std::vector<long>{425}; }, 15s))
      << ReadFile(dir.File("velmora.out"));
  EXPECT_TRUE(WaitUntil([&] { return dev.Get("co", 0, 1) == std::vector<long>{1}; }, 15s));
  EXPECT_TRUE(WaitUntil([&] { return get("Tank1.Setpoint") == "42.5"; }, 10s));
  EXPECT_TRUE(WaitUntil([&] { return published("{\"name\":\"setpoint\",\"value\":42.5,"); }, 10s));
  velmora.Stop(SIGTERM, 10s);
}

}  // namespace
