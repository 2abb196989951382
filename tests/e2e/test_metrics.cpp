// /metrics and /healthz of velmora --headless, scraped with curl during runs against a real
// kestrane-sim and a real mosquitto; mosquitto_sub and promtool are the judges.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

const char* kTags = R"({"tags": [
  {"name": "Temp", "type": "number", "value": 21.5},
  {"name": "Setpoint", "type": "number", "value": 1},
  {"name": "Tick", "type": "number", "value": 0, "generator": {"kind": "counter", "period": 0.1, "step": 1, "max": 1000000000}}
]})";

// One plain MQTT broker "Plant" with a group publishing Tick and Temp every second, and a
// subscribe group writing Setpoint; extra brokers go before the closing bracket.
std::string Document(int port, const std::string& extraBrokers = "", const std::string& brokerExtra = "") {
  std::ostringstream d;
  d << R"({"Brokers":[{"Caption":"Plant","BrokerType":0,"MQTTEndPoint":"127.0.0.1","MQTTPort":)" << port
    << brokerExtra << R"(,"Groups":[)"
    << R"({"Caption":"Every second","MQTTType":0,"Topic":"plant/tick","Triger":0,"Intrerval":1,"Items":[)"
    << R"({"Caption":"Tick","MQTTTag":"Tick","KSTag":"Tick"},{"Caption":"Temp","MQTTTag":"Temp","KSTag":"Temp"}]},)"
    << R"({"Caption":"Setpoints","MQTTType":1,"Topic":"plant/set","Triger":0,"Intrerval":1,"Items":[)"
    << R"({"Caption":"Setpoint","MQTTTag":"Setpoint","KSTag":"Setpoint"}]}]})" << extraBrokers << "]}";
  return d.str();
}

struct THttp {
  int code = 0;
  std::string body;
};

THttp Get(int port, const std::string& path) {
  RunResult r = testsupport::Run({"curl", "-sS", "--max-time", "5", "-w", "\n%{http_code}",
                     "http://127.0.0.1:" + std::to_string(port) + path},
                    {}, 10s);
  THttp h;
  const size_t nl = r.out.rfind('\n');
  if (nl == std::string::npos) return h;
  h.code = std::atoi(r.out.c_str() + nl + 1);
  h.body = r.out.substr(0, nl);
  return h;
}

// The value of the series written exactly as `series` (name and labels), or -1.
double Value(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, series.size() + 1, series + " ") == 0) return std::atof(line.c_str() + series.size() + 1);
  return -1;
}

std::string Promtool(const std::string& dir, const std::string& text) {
  WriteFile(dir + "/scrape.txt", text);
  return testsupport::Run({"/bin/sh", "-c", "promtool check metrics < " + dir + "/scrape.txt 2>&1; echo rc=$?"}).out;
}

class Metrics : public ::testing::Test {
 protected:
  void SetUp() override {
    socket = dir.File("kestrane.sock");
    env = {"KESTRANE_SOCKET=" + socket, "XDG_RUNTIME_DIR=" + dir.Path(), "XDG_CONFIG_HOME=" + dir.Path()};
    WriteFile(dir.File("tags.json"), kTags);
    ASSERT_TRUE(broker.Start()) << broker.Log();
  }

  void StartSim() {
    sim = Child({BinDir() + "/kestrane-sim", "serve", dir.File("tags.json"), "--socket", socket}, dir.File("sim.out"),
                dir.File("sim.err"));
    ASSERT_TRUE(WaitUntil(
        [&] { return testsupport::Run({BinDir() + "/kestrane-sim", "--socket", socket, "list"}, {}, 10s).exitCode == 0; }, 10s))
        << ReadFile(dir.File("sim.err"));
  }

  // Starts the gateway with metrics on a port of its choosing and returns that port. settings:
  // what goes before the mode (--settings, --set); without --settings, the metrics address comes
  // from the command line.
  int StartGateway(const std::string& doc, std::vector<std::string> settings = {}) {
    WriteFile(dir.File("doc.json"), doc);
    std::vector<std::string> argv = {BinDir() + "/velmora"};
    argv.insert(argv.end(), settings.begin(), settings.end());
    argv.push_back("--headless");
    if (std::find(settings.begin(), settings.end(), "--settings") == settings.end()) {
      argv.push_back("--metrics");
      argv.push_back("127.0.0.1:0");
    }
    argv.push_back(dir.File("doc.json"));
    gw = Child(argv, dir.File("velmora.out"), dir.File("velmora.err"), env);
    int port = 0;
    const std::regex re("metrics on port ([0-9]+)");
    WaitUntil(
        [&] {
          std::smatch m;
          const std::string err = gw.Err();
          if (std::regex_search(err, m, re)) port = std::stoi(m[1]);
          return port > 0;
        },
        15s);
    return port;
  }

  double Scrape(int port, const std::string& series) { return Value(Get(port, "/metrics").body, series); }

  TempDir dir;
  std::string socket;
  std::vector<std::string> env;
  MosquittoBroker broker;
  Child sim;
  Child gw;
};

const std::string kSent = "velmora_broker_messages_sent_total{broker=\"Plant\"}";
const std::string kUp = "velmora_broker_connected{broker=\"Plant\"}";
const std::string kQueue = "velmora_broker_queue_messages{broker=\"Plant\"}";

TEST_F(Metrics, SentEqualsWhatTheBrokerDeliveredAndTheExpositionIsValid) {
  StartSim();
  MosquittoSub sub(broker.Port(), "plant/tick", false);
  ASSERT_TRUE(sub.WaitReady());
  const int port = StartGateway(Document(broker.Port()));
  ASSERT_GT(port, 0) << gw.Err();

  // Counters move once a second and a message comes once a second: take a moment when the
  // counter stood still across the count of what mosquitto_sub received.
  double sent = -1;
  size_t received = 0;
  size_t rows = 0;
  const bool matched = WaitUntil(
      [&] {
        const double before = Scrape(port, kSent);
        received = sub.Lines().size();
        const std::string out = gw.Out();
        rows = 0;
        for (size_t at = out.find("\tSendMQTT\t"); at != std::string::npos; at = out.find("\tSendMQTT\t", at + 1))
          ++rows;
        sent = Scrape(port, kSent);
        return sent >= 3 && sent == before && sent == static_cast<double>(received) && rows == received;
      },
      30s);
  EXPECT_TRUE(matched) << "sent " << sent << ", received " << received << ", SendMQTT rows " << rows;

  const THttp m = Get(port, "/metrics");
  ASSERT_EQ(m.code, 200);
  const std::string verdict = Promtool(dir.Path(), m.body);
  EXPECT_NE(verdict.find("rc=0"), std::string::npos) << verdict << "\n" << m.body;
  EXPECT_EQ(Value(m.body, kUp), 1);
  EXPECT_EQ(Value(m.body, "velmora_tagserver_connected"), 1);
  EXPECT_EQ(Value(m.body, "velmora_tagserver_tags_bound"), 3);
  EXPECT_GT(Value(m.body, "velmora_tagserver_changes_received_total"), 0) << "Tick counts up ten times a second";
  EXPECT_EQ(Value(m.body, "velmora_run_state{state=\"running\"}"), 1);
  EXPECT_GE(Value(m.body, "velmora_group_fires_total{broker=\"Plant\",group=\"Every second\"}"), 3);
  EXPECT_GT(Value(m.body, "velmora_scan_duration_seconds_count"), 4);
  EXPECT_GT(Value(m.body, "velmora_broker_sent_bytes_total{broker=\"Plant\"}"), 3 * 20);
  EXPECT_EQ(Value(m.body, "velmora_broker_connection_attempts_total{broker=\"Plant\"}"), 1);
  EXPECT_GE(Value(m.body, "velmora_run_start_time_seconds"), 1.7e9);
  EXPECT_NE(m.body.find("velmora_build_info{version=\""), std::string::npos);

  // A write-back: one value written, one refused.
  ASSERT_EQ(testsupport::Run({"mosquitto_pub", "-p", std::to_string(broker.Port()), "-t", "plant/set", "-m", "{\"Setpoint\":7}"})
                .exitCode,
            0);
  ASSERT_EQ(testsupport::Run({"mosquitto_pub", "-p", std::to_string(broker.Port()), "-t", "plant/set", "-m",
                 "{\"Setpoint\":\"seven\"}"})
                .exitCode,
            0);
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::string t = Get(port, "/metrics").body;
        return Value(t, "velmora_tagserver_writes_total") == 1 &&
               Value(t, "velmora_tagserver_write_failures_total{reason=\"refused\"}") == 1;
      },
      10s))
      << Get(port, "/metrics").body;

  const THttp h = Get(port, "/healthz");
  EXPECT_EQ(h.code, 200);
  EXPECT_EQ(h.body, "ok\n");
  EXPECT_EQ(Get(port, "/nothing").code, 404);
}

TEST_F(Metrics, ABrokerKilledShowsDisconnectedAndAGrowingQueueThatDrainsAfterItsRestart) {
  StartSim();
  // A broker may be away 3 s before the health check says so (a minute unless set).
  const int port = StartGateway(Document(broker.Port()), {"--set", "metrics.broker-grace=3s"});
  ASSERT_GT(port, 0) << gw.Err();
  ASSERT_TRUE(WaitUntil([&] { return Scrape(port, kSent) >= 2; }, 20s)) << gw.Err();

  broker.Kill();
  double q1 = -1, q2 = -1;
  ASSERT_TRUE(WaitUntil([&] { return Scrape(port, kUp) == 0 && (q1 = Scrape(port, kQueue)) >= 2; }, 20s))
      << Get(port, "/metrics").body;
  ASSERT_TRUE(WaitUntil([&] { return (q2 = Scrape(port, kQueue)) > q1; }, 10s)) << "queue " << q1 << " then " << q2;
  const std::string during = Get(port, "/metrics").body;
  EXPECT_GT(Value(during, "velmora_broker_queue_bytes{broker=\"Plant\"}"), 0);
  EXPECT_GE(Value(during, "velmora_broker_queue_oldest_age_seconds{broker=\"Plant\"}"), 1);
  EXPECT_GE(Value(during, "velmora_broker_connection_failures_total{broker=\"Plant\",reason=\"unreachable\"}"), 1);

  // Past the grace: the health check names the broker.
  THttp h;
  EXPECT_TRUE(WaitUntil([&] { return (h = Get(port, "/healthz")).code == 503; }, 20s)) << h.body;
  EXPECT_NE(h.body.find("broker \"Plant\" disconnected for "), std::string::npos) << h.body;
  EXPECT_EQ(std::count(h.body.begin(), h.body.end(), '\n'), 1) << "one line";

  ASSERT_TRUE(broker.Start()) << broker.Log();
  EXPECT_TRUE(WaitUntil([&] { return Scrape(port, kUp) == 1 && Scrape(port, kQueue) == 0; }, 30s))
      << Get(port, "/metrics").body;
  EXPECT_EQ(Scrape(port, "velmora_broker_queue_oldest_age_seconds{broker=\"Plant\"}"), 0);
  EXPECT_TRUE(WaitUntil([&] { return Get(port, "/healthz").code == 200; }, 10s)) << Get(port, "/healthz").body;
}

TEST_F(Metrics, HealthSaysWhyWhileTheTagServerIsAway) {
  // No tag server at the start.
  const int port = StartGateway(Document(broker.Port()));
  ASSERT_GT(port, 0) << gw.Err();
  THttp h;
  ASSERT_TRUE(WaitUntil([&] { return (h = Get(port, "/healthz")).code == 503 && Scrape(port, kUp) == 1; }, 15s))
      << h.body << gw.Err();
  EXPECT_EQ(h.body, "waiting for the tag server\n");
  const std::string t = Get(port, "/metrics").body;
  EXPECT_EQ(Value(t, "velmora_tagserver_connected"), 0);
  EXPECT_EQ(Value(t, "velmora_run_state{state=\"waiting\"}"), 1);

  // It comes: the run binds by itself and turns healthy. Killed, the check says so again until
  // it is back.
  StartSim();
  EXPECT_TRUE(WaitUntil([&] { return (h = Get(port, "/healthz")).code == 200; }, 20s)) << h.body << gw.Err();
  EXPECT_EQ(Scrape(port, "velmora_tagserver_connected"), 1);
  sim.Stop(SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return (h = Get(port, "/healthz")).code == 503; }, 20s)) << h.body;
  EXPECT_EQ(Scrape(port, "velmora_tagserver_connected"), 0);
  StartSim();
  EXPECT_TRUE(WaitUntil([&] { return (h = Get(port, "/healthz")).code == 200; }, 20s)) << h.body << gw.Err();
}

TEST_F(Metrics, NoSecretReachesTheExposition) {
  StartSim();
  // A password, an AWS key file and an Azure key; the AWS and Azure brokers cannot connect here.
  const std::string password = "Pa55-Plant-Secret-7731";
  const std::string azureKey = "QXp1cmVLZXlTaG91bGROZXZlckxlYWsxMjM0NTY3OA==";
  const std::string keyPem =
      "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQDSecretKeyBody\n"
      "-----END PRIVATE KEY-----\n";
  WriteFile(dir.File("aws.key"), keyPem);
  WriteFile(dir.File("aws.crt"), "not a certificate\n");
  const std::string extra =
      R"(,{"Caption":"Cloud AWS","BrokerType":1,"AwsEndPoint":"127.0.0.1","AwsClientID":"gw1","AwsCert":")" +
      dir.File("aws.crt") + R"(","AwsKey":")" + dir.File("aws.key") +
      R"(","Groups":[]},{"Caption":"Cloud Azure","BrokerType":2,"AzureEndPoint":"127.0.0.1","AzureDeviceID":"dev1","AzureSas":")" +
      azureKey + R"(","Groups":[]})";
  // The address from the settings file this time.
  WriteFile(dir.File("velmora.conf"), "[metrics]\nlisten = 127.0.0.1:0\n");
  const int port = StartGateway(Document(broker.Port(), extra, R"(,"MQTTUser":"plant-user-9","MQTTPass":")" + password + "\""),
                                {"--settings", dir.File("velmora.conf")});
  ASSERT_GT(port, 0) << gw.Err();
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string t = Get(port, "/metrics").body;
        return Value(t, "velmora_broker_connection_attempts_total{broker=\"Cloud Azure\"}") >= 1 &&
               Value(t, "velmora_broker_connection_attempts_total{broker=\"Cloud AWS\"}") >= 1;
      },
      20s))
      << Get(port, "/metrics").body;
  const std::string all = Get(port, "/metrics").body + Get(port, "/healthz").body;
  for (const std::string& secret : {password, azureKey, std::string("MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQDSecretKeyBody"),
                                    std::string("PRIVATE KEY"), std::string("SharedAccessSignature"),
                                    std::string("sig="), std::string("plant-user-9")})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in\n" << all;
  const std::string verdict = Promtool(dir.Path(), Get(port, "/metrics").body);
  EXPECT_NE(verdict.find("rc=0"), std::string::npos) << verdict;
}

TEST_F(Metrics, AnAddressInUseIsReportedAndTheRunGoesOn) {
  StartSim();
  const int taken = StartGateway(Document(broker.Port()));
  ASSERT_GT(taken, 0);
  Child first = std::move(gw);
  // A second document on the same port.
  WriteFile(dir.File("doc2.json"), Document(broker.Port()));
  Child second({BinDir() + "/velmora", "--headless", "--metrics", "127.0.0.1:" + std::to_string(taken),
                dir.File("doc2.json")},
               dir.File("second.out"), dir.File("second.err"), env);
  EXPECT_TRUE(WaitUntil([&] { return second.Err().find("running without metrics") != std::string::npos; }, 15s))
      << second.Err();
  EXPECT_TRUE(WaitUntil([&] { return second.Out().find("\tSendMQTT\t") != std::string::npos; }, 15s))
      << second.Out() << second.Err();
  EXPECT_TRUE(second.Running());
}

TEST_F(Metrics, TheWindowProgramServesThemWhileARunGoes) {
  StartSim();
  WriteFile(dir.File("plant.json"), Document(broker.Port()));
  std::vector<std::string> wenv = env;
  wenv.push_back("QT_QPA_PLATFORM=offscreen");
  wenv.push_back("HOME=" + dir.Path());
  Child w({BinDir() + "/velmora", "--metrics", "127.0.0.1:0", dir.File("plant.json"), "/RUN"}, dir.File("w.out"),
          dir.File("w.err"), wenv);
  int port = 0;
  const std::regex re("metrics on port ([0-9]+)");
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::smatch m;
        const std::string err = w.Err();
        if (std::regex_search(err, m, re)) port = std::stoi(m[1]);
        return port > 0;
      },
      30s))
      << w.Err();
  EXPECT_TRUE(WaitUntil([&] { return Scrape(port, kSent) >= 2; }, 20s)) << Get(port, "/metrics").body;
  EXPECT_EQ(Get(port, "/healthz").code, 200);
  EXPECT_EQ(w.Stop(), 0);
}

}  // namespace
