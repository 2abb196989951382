// velmora --headless with a real kestrane-sim and a real mosquitto; mosquitto_sub and
// kestrane-sim get are the judges of what was published and written.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "apps/velmora/ExitCode.h"
#include "tests/support/TestSupport.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

struct Item {
  std::string key, tag, etc;
};

struct Group {
  std::string caption;
  int kind;  // 0 publish, 1 subscribe, 2 IIJ, 3.. Python
  std::string topic;
  int trigger;
  int interval;
  std::vector<Item> items;
  bool uploadFirst = false;
};

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string Document(int port, const std::vector<Group>& groups, const std::string& endpoint = "127.0.0.1") {
  std::ostringstream d;
  d << "{\"Brokers\":[{\"Caption\":\"Plant\",\"BrokerType\":0,\"MQTTEndPoint\":" << Quote(endpoint)
    << ",\"MQTTPort\":" << port << ",\"Groups\":[";
  for (size_t g = 0; g < groups.size(); ++g) {
    const Group& gr = groups[g];
    d << (g ? "," : "") << "{\"Caption\":" << Quote(gr.caption) << ",\"MQTTType\":" << gr.kind
      << ",\"Topic\":" << Quote(gr.topic) << ",\"Triger\":" << gr.trigger << ",\"Intrerval\":" << gr.interval
      << ",\"UploadFirst\":" << (gr.uploadFirst ? "true" : "false") << ",\"Items\":[";
    for (size_t i = 0; i < gr.items.size(); ++i)
      d << (i ? "," : "") << "{\"Caption\":" << Quote(gr.items[i].key) << ",\"MQTTTag\":" << Quote(gr.items[i].key)
        << ",\"KSTag\":" << Quote(gr.items[i].tag) << ",\"ETC\":" << Quote(gr.items[i].etc) << "}";
    d << "]}";
  }
  d << "]}]}";
  return d.str();
}

const char* kTags = R"({"tags": [
  {"name": "Temp", "type": "number", "value": 21.5},
  {"name": "Count", "type": "number", "value": 0},
  {"name": "Request", "type": "number", "value": 0},
  {"name": "Setpoint", "type": "number", "value": 1},
  {"name": "Note", "type": "text", "value": "none"},
  {"name": "Status", "type": "text", "value": "RUN"},
  {"name": "Tick", "type": "number", "value": 0, "generator": {"kind": "counter", "period": 0.1, "step": 1, "max": 1000000000}}
]})";

// Whole lines only: the program may be writing the last one right now.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; start = nl + 1, nl = text.find('\n', start))
    lines.push_back(text.substr(start, nl - start));
  return lines;
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> f;
  size_t start = 0;
  while (true) {
    size_t tab = line.find('\t', start);
    f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return f;
}

class Headless : public ::testing::Test {
 protected:
  void SetUp() override {
    socket = dir.File("kestrane.sock");
    env = {"KESTRANE_SOCKET=" + socket, "XDG_RUNTIME_DIR=" + dir.Path(), "XDG_CONFIG_HOME=" + dir.Path()};
    WriteFile(dir.File("tags.json"), kTags);
    sim = Child({BinDir() + "/kestrane-sim", "serve", dir.File("tags.json"), "--socket", socket},
                dir.File("sim.out"), dir.File("sim.err"));
    ASSERT_TRUE(WaitUntil([&] { return Sim({"list"}).exitCode == 0; }, 10s)) << ReadFile(dir.File("sim.err"));
    ASSERT_TRUE(broker.Start()) << broker.Log();
  }

  RunResult Sim(std::vector<std::string> args) {
    std::vector<std::string> argv = {BinDir() + "/kestrane-sim", "--socket", socket};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::Run(argv, {}, 10s);
  }
  std::string Get(const std::string& tag) {
    auto r = Sim({"get", tag});
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }

  Child Start(const std::string& doc, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {BinDir() + "/velmora", "--headless"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(doc);
    return Child(argv, dir.File("velmora.out"), dir.File("velmora.err"), env);
  }

  RunResult RunVelmora(std::vector<std::string> args) {
    std::vector<std::string> argv = {BinDir() + "/velmora"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::Run(argv, {}, 30s, env);
  }

  std::vector<std::vector<std::string>> Rows() {
    std::vector<std::vector<std::string>> rows;
    for (auto& l : SplitLines(ReadFile(dir.File("velmora.out")))) rows.push_back(Fields(l));
    return rows;
  }
  bool HasRow(const std::string& status, const std::string& bodyPart = {}) {
    for (auto& r : Rows())
      if (r.size() == 5 && r[1] == status && r[4].find(bodyPart) != std::string::npos) return true;
    return false;
  }

  TempDir dir;
  std::string socket;
  std::vector<std::string> env;
  Child sim;
  MosquittoBroker broker;
};

TEST_F(Headless, PublishesPeriodicChangeAndWriteOffGroups) {
  WriteFile(dir.File("plant.json"),
            Document(broker.Port(), {{"Periodic", 0, "plant/periodic", 0, 1, {{"temp", "Temp", ""}, {"status", "Status", ""}}},
                                     {"Changes", 2, "plant/changes", 4, 0, {{"count", "Count", ""}}},
                                     {"Request", 0, "plant/request", 7, 0, {{"request", "Request", ""}}}}));
  MosquittoSub sub(broker.Port());
  ASSERT_TRUE(sub.WaitReady());
  Child v = Start(dir.File("plant.json"));
  ASSERT_TRUE(WaitUntil([&] { return HasRow("MQTTConnect"); }, 15s)) << ReadFile(dir.File("velmora.err"));

  // Periodic: one message per second slot with the slot's time stamp.
  ASSERT_TRUE(sub.WaitLines(2, 15s));
  bool periodic = false;
  for (auto& l : sub.Lines())
    if (l.rfind("plant/periodic {\"TIMESTAMP\":\"", 0) == 0 && l.find("Z\",\"temp\":21.5,\"status\":\"RUN\"}") != std::string::npos)
      periodic = true;
  EXPECT_TRUE(periodic) << ::testing::PrintToString(sub.Lines());

  // Change group: a value set on the tag server is published as an IIJ array.
  ASSERT_EQ(Sim({"set", "Count", "7"}).exitCode, 0);
  EXPECT_TRUE(WaitUntil([&] {
    for (auto& l : sub.Lines())
      if (l.rfind("plant/changes [{\"name\":\"count\",\"value\":7,\"timestamp\":", 0) == 0) return true;
    return false;
  }, 10s)) << ::testing::PrintToString(sub.Lines());

  // First item on auto write off: published once, then the tag is written back to 0.
  ASSERT_EQ(Sim({"set", "Request", "1"}).exitCode, 0);
  EXPECT_TRUE(WaitUntil([&] {
    for (auto& l : sub.Lines())
      if (l.find("plant/request {\"TIMESTAMP\"") == 0 && l.find("\"request\":1}") != std::string::npos) return true;
    return false;
  }, 10s)) << ::testing::PrintToString(sub.Lines());
  EXPECT_TRUE(WaitUntil([&] { return Get("Request") == "0"; }, 10s));
  EXPECT_NE(Sim({"writes"}).out.find("Request"), std::string::npos);

  // Every SendMQTT row went to the broker exactly as logged.
  v.Signal(SIGTERM);
  int status = v.Stop(SIGTERM, 10s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  int sends = 0;
  for (auto& r : Rows())
    if (r.size() == 5 && r[1] == "SendMQTT") {
      ++sends;
      EXPECT_EQ(r[2], "Plant");
      bool seen = false;
      for (auto& l : sub.Lines()) seen = seen || l == r[3] + " " + r[4];
      EXPECT_TRUE(seen) << r[3] << " " << r[4];
    }
  EXPECT_GE(sends, 3);
}

TEST_F(Headless, PythonGroupWithAndWithoutScript) {
  WriteFile(dir.File("py.json"), Document(broker.Port(), {{"Py", 3, "plant/py", 0, 1, {{"temp", "Temp", "u"}}, true}}));
  MosquittoSub sub(broker.Port(), "plant/#", false);
  ASSERT_TRUE(sub.WaitReady());
  {
    Child v = Start(dir.File("py.json"), {"--for", "30"});
    EXPECT_TRUE(sub.WaitLines(1, 15s)) << ReadFile(dir.File("velmora.err"));
    EXPECT_EQ(sub.Lines().at(0), "python not ready");
  }
  WriteFile(dir.File("py.py"),
            "\xEF\xBB\xBFimport json\r\ndef func1(group, topic, desc, ts, datas):\r\n"
            "    print('called', group)\r\n"
            "    return json.dumps({'g': group, 't': topic, 'items': [list(d) for d in datas]})\r\n");
  size_t before = sub.Lines().size();
  Child v = Start(dir.File("py.json"), {"--for", "30"});
  ASSERT_TRUE(sub.WaitLines(before + 1, 15s)) << ReadFile(dir.File("velmora.err"));
  EXPECT_EQ(sub.Lines().at(before), "{\"g\": \"Py\", \"t\": \"plant/py\", \"items\": [[\"temp\", \"\", \"temp\", 21.5, \"u\"]]}");
  // Python's own output goes to standard error, never into the log on standard output.
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(dir.File("velmora.err")).find("called Py") != std::string::npos; }, 10s));
  EXPECT_EQ(ReadFile(dir.File("velmora.out")).find("called Py"), std::string::npos);
}

TEST_F(Headless, SubscribeGroupWritesTagsAndReportsInvalidJson) {
  WriteFile(dir.File("sub.json"),
            Document(broker.Port(), {{"Commands", 1, "plant/cmd", 0, 0, {{"setpoint", "Setpoint", ""}, {"note", "Note", ""}}}}));
  Child v = Start(dir.File("sub.json"));
  ASSERT_TRUE(WaitUntil([&] { return HasRow("IoTMQTTSubscribe"); }, 15s)) << ReadFile(dir.File("velmora.out"));
  auto pub = [&](const std::string& payload) {
    return testsupport::Run({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.Port()), "-t", "plant/cmd", "-m", payload})
        .exitCode;
  };
  ASSERT_EQ(pub("{\"setpoint\": 42.5, \"NOTE\": \"from\\tthe cloud\", \"other\": 1}"), 0);
  EXPECT_TRUE(WaitUntil([&] { return Get("Setpoint") == "42.5"; }, 10s)) << Get("Setpoint");
  EXPECT_TRUE(WaitUntil([&] { return Get("Note") == "from\tthe cloud"; }, 10s)) << Get("Note");
  // The Recv row keeps the TAB of the body, escaped so the line still has five fields.
  EXPECT_TRUE(HasRow("Recv", "from\\\\tthe cloud")) << ReadFile(dir.File("velmora.out"));

  ASSERT_EQ(pub("not json at all"), 0);
  EXPECT_TRUE(WaitUntil([&] { return HasRow("ERROR Invalid json", "not json at all"); }, 10s));
  EXPECT_EQ(Get("Setpoint"), "42.5");
  for (auto& r : Rows()) {
    if (r.size() == 5 && r[1] == "ERROR Invalid json") {
      EXPECT_EQ(r[3], "plant/cmd");
    }
  }

  // What is not a number never reaches a numeric tag; the other members are written.
  ASSERT_EQ(pub("{\"setpoint\": \"12abc\", \"note\": \"kept\"}"), 0);
  EXPECT_TRUE(WaitUntil([&] { return HasRow("ERROR Write refused", "setpoint: \"12abc\" is not a number"); }, 10s));
  EXPECT_TRUE(WaitUntil([&] { return Get("Note") == "kept"; }, 10s)) << Get("Note");
  EXPECT_EQ(Get("Setpoint"), "42.5");

  // Control characters and bytes that are not UTF-8 reach the output as \xNN, never raw.
  WriteFile(dir.File("hostile.bin"), std::string("bad\0\x1b[2J\xff end", 13));
  ASSERT_EQ(testsupport::Run({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.Port()), "-t", "plant/cmd",
                              "-f", dir.File("hostile.bin")})
                .exitCode,
            0);
  EXPECT_TRUE(WaitUntil([&] { return HasRow("ERROR Invalid json", "bad\\x00\\x1B[2J\\xFF end"); }, 10s))
      << ReadFile(dir.File("velmora.out"));
  const std::string out = ReadFile(dir.File("velmora.out"));
  EXPECT_EQ(out.find('\0'), std::string::npos);
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.find('\xff'), std::string::npos);
}

TEST_F(Headless, RefusesWhatCannotRun) {
  // Broken document: its error, exit 2.
  WriteFile(dir.File("broken.json"), "{\"Brokers\": [ {\"Caption\": }");
  auto r = RunVelmora({"--headless", dir.File("broken.json")});
  EXPECT_EQ(r.exitCode, ecProblem);
  EXPECT_NE(r.err.find("line 1"), std::string::npos) << r.err;

  // A broker without its endpoint: the check's message, exit 2.
  WriteFile(dir.File("noend.json"), Document(broker.Port(), {{"G", 0, "t", 0, 1, {{"temp", "Temp", ""}}}}, ""));
  r = RunVelmora({"--headless", dir.File("noend.json")});
  EXPECT_EQ(r.exitCode, ecProblem);
  EXPECT_NE(r.err.find("Plant endpint not set"), std::string::npos) << r.err;

  // No tag at all: nothing to run, exit 2.
  WriteFile(dir.File("notag.json"), Document(broker.Port(), {{"G", 0, "t", 0, 1, {{"temp", "", ""}}}}));
  r = RunVelmora({"--headless", dir.File("notag.json")});
  EXPECT_EQ(r.exitCode, ecProblem);
  EXPECT_NE(r.err.find("no tag"), std::string::npos) << r.err;

  // A second instance for the same document name: exit 3, the first one keeps running.
  WriteFile(dir.File("plant.json"), Document(broker.Port(), {{"G", 0, "t", 0, 1, {{"temp", "Temp", ""}}}}));
  Child first = Start(dir.File("plant.json"), {"--offline"});
  ASSERT_TRUE(WaitUntil([&] { return HasRow("Fake Send"); }, 15s)) << ReadFile(dir.File("velmora.err"));
  r = RunVelmora({"--headless", "--offline", dir.File("plant.json")});
  EXPECT_EQ(r.exitCode, ecLocked) << r.err;
  EXPECT_NE(r.err.find("Velmora_plant.json"), std::string::npos) << r.err;
  EXPECT_TRUE(first.Running());
  first.Signal(SIGINT);
  int status = first.Stop(SIGINT, 10s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // With the lock released a new instance runs; --for ends it with exit 0.
  r = RunVelmora({"--headless", "--offline", "--for", "1", dir.File("plant.json")});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("\tFake Send\tPlant\t\t{\"TIMESTAMP\":"), std::string::npos) << r.out;
}

TEST_F(Headless, CheckReportsBrokersWithoutEndpointAndUnknownTags) {
  std::string doc = Document(broker.Port(), {{"G", 0, "t", 0, 1, {{"temp", "Temp", ""}, {"ghost", "No.Such.Tag", ""}}}});
  // A second broker without an endpoint, appended by hand.
  doc.insert(doc.size() - 2, ",{\"Caption\":\"Cloud\",\"BrokerType\":2}");
  WriteFile(dir.File("check.json"), doc);
  auto r = RunVelmora({"--check", dir.File("check.json")});
  EXPECT_EQ(r.exitCode, ecProblem);
  const std::string where = "velmora: " + dir.File("check.json") + ": line 1: ";
  EXPECT_EQ(r.err, where + "Plant / G / ghost: tag \"No.Such.Tag\" is not known to the tag server\n" + where +
                       "Cloud endpint not set (AzureEndPoint is empty)\n");
  EXPECT_EQ(r.out, "");

  WriteFile(dir.File("good.json"), Document(broker.Port(), {{"G", 0, "t", 0, 1, {{"temp", "Temp", ""}}}}));
  r = RunVelmora({"--check", dir.File("good.json")});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "ok\n");

  // Without a reachable tag server the tags cannot be judged: not a finding, but said; a document
  // fine otherwise gets a code of its own.
  sim.Stop();
  r = RunVelmora({"--check", dir.File("good.json")});
  EXPECT_EQ(r.exitCode, 5) << r.err;
  EXPECT_EQ(r.out, "document ok; tags not checked: the tag server could not be reached\n");
  r = RunVelmora({"--check", dir.File("check.json")});
  EXPECT_EQ(r.exitCode, ecProblem);
  EXPECT_EQ(r.err, where + "Cloud endpint not set (AzureEndPoint is empty)\n"
                   "velmora: the tags were not checked: the tag server could not be reached\n");
}

// Messages as mosquitto_sub received them, with its own receive time (-F "%U %t %p").
struct Received {
  double at;
  std::string topic, body;
};

std::vector<Received> Timed(const MosquittoSub& sub) {
  std::vector<Received> out;
  for (const auto& l : sub.Lines()) {
    const size_t a = l.find(' '), b = a == std::string::npos ? a : l.find(' ', a + 1);
    if (b == std::string::npos) continue;
    out.push_back({std::strtod(l.c_str(), nullptr), l.substr(a + 1, b - a - 1), l.substr(b + 1)});
  }
  return out;
}

std::vector<Received> OnTopic(const std::vector<Received>& all, const std::string& topic, double after = 0) {
  std::vector<Received> out;
  for (const auto& r : all)
    if (r.topic == topic && r.at > after) out.push_back(r);
  return out;
}

// Messages per second over `intervals` gaps from message `from` on.
double Rate(const std::vector<Received>& m, size_t from, size_t intervals) {
  return static_cast<double>(intervals) / (m.at(from + intervals).at - m.at(from).at);
}

constexpr size_t kSpan = 16;  // gaps per measured span: 8 s at two scans a second

// While a message function sleeps for 30 s, an on-change group of the same document keeps the
// rate it had before; the sleeping group's fires are skipped and counted in one row; SIGTERM ends
// the run at once and the broker gets every message the run handed over.
TEST_F(Headless, ABlockedMessageFunctionHoldsUpNoOtherGroup) {
  WriteFile(dir.File("plant.json"), Document(broker.Port(), {{"Fast", 0, "plant/fast", 4, 0, {{"tick", "Tick", ""}}},
                                                            {"Slow", 3, "plant/slow", 3, 0, {{"request", "Request", ""}}}}));
  WriteFile(dir.File("plant.py"),
            "import time\n"
            "def func1(group, topic, desc, ts, datas):\n"
            "    print('asleep at %.6f' % time.time(), flush=True)\n"
            "    time.sleep(30)\n"
            "    return 'slept'\n");
  MosquittoSub sub(broker.Port(), "plant/#", false, {"-F", "%U %t %p"});
  ASSERT_TRUE(sub.WaitReady());
  Child v = Start(dir.File("plant.json"));
  auto fast = [&](double after = 0) { return OnTopic(Timed(sub), "plant/fast", after); };

  // Without the blocked function: the on-change group fires at every scan (its tag counts ten
  // times a second). The first messages come while the run is still starting up.
  ASSERT_TRUE(WaitUntil([&] { return fast().size() >= 2 + kSpan + 1; }, 30s)) << ReadFile(dir.File("velmora.err"));
  const double before = Rate(fast(), 2, kSpan);

  ASSERT_EQ(Sim({"set", "Request", "1"}).exitCode, 0);
  double asleep = 0;
  ASSERT_TRUE(WaitUntil([&] {
    const std::string err = ReadFile(dir.File("velmora.err"));
    const size_t at = err.find("asleep at ");
    if (at != std::string::npos && err.find('\n', at) != std::string::npos) asleep = std::strtod(err.c_str() + at + 10, nullptr);
    return asleep > 0;
  }, 10s)) << ReadFile(dir.File("velmora.err"));
  ASSERT_TRUE(WaitUntil([&] { return fast(asleep).size() >= kSpan + 1; }, 20s));
  const double during = Rate(fast(asleep), 0, kSpan);
  ASSERT_LT(fast(asleep).at(kSpan).at, asleep + 30) << "measured past the end of the sleep";
  EXPECT_NEAR(during, before, before * 0.1) << "before " << before << "/s, while blocked " << during << "/s";
  std::printf("on-change group: %.3f messages/s without the blocked function, %.3f/s while it sleeps\n", before, during);
  EXPECT_TRUE(OnTopic(Timed(sub), "plant/slow").empty());
  EXPECT_FALSE(HasRow("Python Skipped")) << "one row per episode, when it ends";

  const auto asked = std::chrono::steady_clock::now();
  const int status = v.Stop(SIGTERM, 10s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_LT(took, 2s);
  std::printf("SIGTERM during time.sleep(30) with a scan every 500 ms: exit after %lld ms\n",
              static_cast<long long>(took.count()));

  // The episode ends with the run: one row, counting every scan since the function started
  // (the on-change group published at each of them).
  std::vector<std::vector<std::string>> skips;
  int sends = 0;
  for (auto& r : Rows()) {
    if (r.size() == 5 && r[1] == "Python Skipped") skips.push_back(r);
    if (r.size() == 5 && r[1] == "SendMQTT" && r[3] == "plant/fast") ++sends;
  }
  ASSERT_EQ(skips.size(), 1u) << ReadFile(dir.File("velmora.out"));
  EXPECT_EQ(skips[0][2], "Plant");
  EXPECT_EQ(skips[0][3], "plant/slow");
  // "func1 was still running for 12.3 s: 24 fires of this group skipped"
  const std::string lead = "func1 was still running for ";
  ASSERT_EQ(skips[0][4].rfind(lead, 0), 0u) << skips[0][4];
  const size_t colon = skips[0][4].find(" s: ", lead.size());
  ASSERT_NE(colon, std::string::npos) << skips[0][4];
  char* end = nullptr;
  const long skipped = std::strtol(skips[0][4].c_str() + colon + 4, &end, 10);
  EXPECT_EQ(std::string(end), " fires of this group skipped");
  EXPECT_NEAR(static_cast<double>(skipped), static_cast<double>(fast(asleep).size()), 2.0) << skips[0][4];
  // Everything handed to the session reached the broker; the abandoned function sent nothing.
  EXPECT_TRUE(WaitUntil([&] { return static_cast<int>(fast().size()) == sends; }, 5s))
      << fast().size() << " received, " << sends << " sent";
  EXPECT_TRUE(OnTopic(Timed(sub), "plant/slow").empty());
}

// SIGTERM while a message function sleeps or spins ends the run within 2 s with exit code 0,
// and what the run handed to the session still reaches the broker.
TEST_F(Headless, StopIsPromptWhateverAFunctionDoes) {
  const std::string bodies[] = {"time.sleep(30)", "while True: pass"};
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    WriteFile(dir.File("busy.json"), Document(broker.Port(), {{"Busy", 3, "plant/busy", 0, 1, {{"temp", "Temp", ""}}, true},
                                                             {"Other", 0, "plant/other", 4, 0, {{"tick", "Tick", ""}}}}));
    WriteFile(dir.File("busy.py"),
              "import time\n"
              "def func1(group, topic, desc, ts, datas):\n"
              "    print('started', flush=True)\n"
              "    " + body + "\n");
    MosquittoSub sub(broker.Port(), "plant/#");
    ASSERT_TRUE(sub.WaitReady());
    Child v = Start(dir.File("busy.json"));
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(dir.File("velmora.err")).find("started") != std::string::npos; }, 15s))
        << ReadFile(dir.File("velmora.err"));
    // The rest of the run goes on meanwhile.
    ASSERT_TRUE(WaitUntil([&] { return sub.Lines().size() >= 2; }, 15s)) << ReadFile(dir.File("velmora.out"));
    const auto asked = std::chrono::steady_clock::now();
    const int status = v.Stop(SIGTERM, 10s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_LT(took, 2s);
    std::printf("SIGTERM during %s: exit after %lld ms\n", body.c_str(), static_cast<long long>(took.count()));

    std::vector<std::string> sent;
    for (auto& r : Rows())
      if (r.size() == 5 && r[1] == "SendMQTT") sent.push_back(r[3] + " " + r[4]);
    EXPECT_TRUE(WaitUntil([&] { return sub.Lines() == sent; }, 5s))
        << ::testing::PrintToString(sub.Lines()) << " != " << ::testing::PrintToString(sent);
    for (auto& l : sub.Lines()) EXPECT_EQ(l.rfind("plant/busy", 0), std::string::npos) << "the stopped function's message went out";
  }
}

// Why a function or the script failed: one "Python Error" row in the operator's words, without
// the program's internal names; the group's message says "python error" as before.
TEST_F(Headless, PythonErrorRowsSayWhy) {
  struct Case {
    std::string script, topic, reason, message;
  } cases[] = {
      {"import json\n"
       "def func1(group, topic, desc, ts, datas):\n"
       "    return json.dumps({'ratio': datas[0][3] / 0})\n",
       "plant/py", "ZeroDivisionError: float division by zero", "python error"},
      {"def func1(group, topic, desc, ts, datas):\n"
       "    while True: pass\n",
       "plant/py", "func1 ran longer than 5 s and was interrupted", "python error"},
      {"def func1(group, topic, desc, ts, datas):\n"
       "    return 'ok'\n"
       "raise RuntimeError('no configuration for line 3')\n",
       "", "py.py could not be loaded: RuntimeError: no configuration for line 3; the Python groups publish \"python not ready\"",
       "python not ready"},
      {"def func1(group, topic, desc, ts, datas)\n"
       "    return 'ok'\n",
       "", "py.py could not be loaded: SyntaxError: expected ':' (line 1); the Python groups publish \"python not ready\"",
       "python not ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    WriteFile(dir.File("py.json"), Document(broker.Port(), {{"Py", 3, "plant/py", 0, 1, {{"temp", "Temp", ""}}, true}}));
    WriteFile(dir.File("py.py"), c.script);
    MosquittoSub sub(broker.Port(), "plant/#", false);
    ASSERT_TRUE(sub.WaitReady());
    Child v = Start(dir.File("py.json"));
    // A script that did not load: a second message shows that its row came once, not per fire.
    ASSERT_TRUE(sub.WaitLines(c.topic.empty() ? 2 : 1, 20s)) << ReadFile(dir.File("velmora.out"));
    v.Stop(SIGTERM, 10s);
    EXPECT_EQ(sub.Lines().at(0), c.message);
    std::vector<std::vector<std::string>> errors;
    for (auto& r : Rows())
      if (r.size() == 5 && r[1] == "Python Error") errors.push_back(r);
    ASSERT_GE(errors.size(), 1u) << ReadFile(dir.File("velmora.out"));
    if (c.topic.empty()) {
      EXPECT_EQ(errors.size(), 1u) << ReadFile(dir.File("velmora.out"));
    }
    EXPECT_EQ(errors[0][2], c.topic.empty() ? "" : "Plant");
    EXPECT_EQ(errors[0][3], c.topic);
    EXPECT_EQ(errors[0][4], c.reason);
  }
}

}  // namespace
