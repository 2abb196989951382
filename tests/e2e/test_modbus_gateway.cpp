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

TEST(ModbusGateway, PublishesARegisterChangeAndWritesBack) {
  TempDir dir;
  ModbusDevice dev;
  ASSERT_TRUE(dev.Start()) << dev.Err();
  ASSERT_EQ(dev.Cmd("set hr 0 215"), "ok");

  WriteFile(dir.File("tags.json"), R"({"devices": [{"id": "plc", "host": "127.0.0.1", "port": )" +
                                       std::to_string(dev.Port()) + R"(, "poll": 1}],
  "tags": [
    {"name": "Level", "modbus": {"device": "plc", "table": "holding", "address": 0, "type": "int16", "scale": 0.1}},
    {"name": "Setpoint", "modbus": {"device": "plc", "table": "holding", "address": 10, "type": "float32", "writable": true}}
  ]})");
  const std::string socket = dir.File("kestrane.sock");
  Child sim({BinDir() + "/kestrane-sim", "serve", dir.File("tags.json"), "--socket", socket}, dir.File("sim.out"),
            dir.File("sim.err"));
  auto get = [&](const std::string& tag) {
    auto r = testsupport::Run({BinDir() + "/kestrane-sim", "--socket", socket, "get", tag}, {}, 10s);
    if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  };
  ASSERT_TRUE(WaitUntil([&] { return get("plc.Online") == "1" && get("Level") == "21.5"; }, 20s))
      << ReadFile(dir.File("sim.err"));

  MosquittoBroker broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  const std::string port = std::to_string(broker.Port());
  WriteFile(dir.File("plant.json"), R"({"Brokers":[{"Caption":"Plant","BrokerType":0,"MQTTEndPoint":"127.0.0.1","MQTTPort":)" +
                                        port + R"(,"Groups":[
    {"Caption":"Level","MQTTType":0,"Topic":"plant/level","Triger":4,"Intrerval":0,"UploadFirst":false,
     "Items":[{"Caption":"level","MQTTTag":"level","KSTag":"Level","ETC":""}]},
    {"Caption":"Commands","MQTTType":1,"Topic":"plant/cmd","Triger":0,"Intrerval":0,"UploadFirst":false,
     "Items":[{"Caption":"setpoint","MQTTTag":"setpoint","KSTag":"Setpoint","ETC":""}]}]}]})");
  MosquittoSub sub(broker.Port(), "plant/level");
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
  ASSERT_TRUE(WaitUntil([&] { return published("\"level\":22.6"); }, 15s)) << ::testing::PrintToString(sub.Lines());
  const double latency = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("register change to MQTT message: %.3f s (poll %.1f s + scan %.1f s)\n", latency, kPoll, kScan);
  // One poll plus one scan, with a second for a shared machine's scheduling and the judge's reading.
  EXPECT_LT(latency, kPoll + kScan + 1.0);

  // Write-back: a message from the cloud lands in the device's registers (42.5 as float32 ABCD).
  ASSERT_EQ(testsupport::Run({"mosquitto_pub", "-h", "127.0.0.1", "-p", port, "-t", "plant/cmd", "-m",
                              "{\"setpoint\": 42.5}"})
                .exitCode,
            0);
  EXPECT_TRUE(WaitUntil([&] { return dev.Get("hr", 10, 2) == std::vector<long>{0x422A, 0x0000}; }, 15s))
      << ReadFile(dir.File("velmora.out"));
  EXPECT_TRUE(WaitUntil([&] { return get("Setpoint") == "42.5"; }, 10s));
  velmora.Stop(SIGTERM, 10s);
}

}  // namespace
