// The engine against the real tag server library and kestrane-sim, publishing to a real mosquitto;
// mosquitto_sub judges what was published and `kestrane-sim get` what was written.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdlib>

#include "config/KSCludLdConst.h"
#include "runtime/TRunEngine.h"
#include "tests/support/TestSupport.h"
#include "tests/tagserver/SimServer.h"

using namespace testsupport;

namespace {

// Each line is expected as the topic, a space and the payload. The space in the prefix keeps
// "plant/go" from matching a longer topic that merely starts the same way.
bool HasLine(const MosquittoSub& sub, const std::string& topic, const std::string& part) {
  for (const auto& l : sub.Lines())
    if (l.rfind(topic + " ", 0) == 0 && l.find(part) != std::string::npos) return true;
  return false;
}

// Each test gets its own tag server, MQTT broker and subscriber. Group and Item fill fDoc, which
// the engine then runs, and the results are read back through fSub (published), Get (written) and
// fRows (logged). Members are destroyed in reverse order, so the subscriber goes before the broker
// it is connected to.
class EngineSim : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fSim.Start()) << fSim.Err();
    // Both variables are set before LoadKestaApi, so the library path and this server's socket are
    // in place when the library loads. The last argument 1 replaces a value left by an earlier
    // test, which outlives its fixture.
    setenv("VELMORA_KESTAAPI", (BinDir() + "/libKestaApi.so").c_str(), 1);
    setenv("KESTRANE_SOCKET", fSim.Socket().c_str(), 1);
    std::string why;
    ASSERT_TRUE(LoadKestaApi(&why)) << why;
    ASSERT_TRUE(fMqtt.Start());
    fSub = std::make_unique<MosquittoSub>(fMqtt.Port());
    // The subscription must stand before an engine publishes, because a broker does not pass
    // ordinary messages on to clients that subscribe later.
    ASSERT_TRUE(fSub->WaitReady());
  }

  // The first call creates the single broker entry and later calls add their group to it. It reads
  // fMqtt.Port(), so it belongs after SetUp. The returned reference stays good when more groups
  // are added, because the list holds pointers and not the groups themselves.
  TMQTTGroup& Group(TMQTTClientType kind, TMQTTTrigerType trig, const std::string& topic, int interval = 0) {
    if (fDoc.Brokers.empty()) {
      auto br = std::make_unique<TBroker>();
      br->fCaption = "local";
      br->fMQTTEndPoint = "127.0.0.1";
      br->fMQTTport = fMqtt.Port();
      fDoc.Brokers.push_back(std::move(br));
    }
    auto gr = std::make_unique<TMQTTGroup>();
    gr->fCaption = topic;
    gr->fTopic = topic;
    gr->fMQTTType = kind;
    gr->fTriger = trig;
    gr->fInterval = interval;
    fDoc.Brokers[0]->Groups.push_back(std::move(gr));
    return *fDoc.Brokers[0]->Groups.back();
  }
  static void Item(TMQTTGroup& gr, const std::string& key, const std::string& tag) {
    auto it = std::make_unique<TMQTTItem>();
    it->fMQTTTag = key;
    it->fKSTAG = tag;
    gr.Items.push_back(std::move(it));
  }
  // The status must match exactly but the body only in part, so an empty body accepts any row with
  // that status.
  bool Logged(const std::string& status, const std::string& body) {
    for (const auto& r : fRows)
      if (r.first == status && r.second.find(body) != std::string::npos) return true;
    return false;
  }
  // The output keeps its line break, hence expected values such as "0\n". A failed call returns
  // text that equals no expected value, so a polling test goes on waiting and then shows the
  // error.
  std::string Get(const std::string& tag) {
    RunResult r = fSim.Cli({"get", tag});
    return r.exitCode == 0 ? r.out : "(failed) " + r.err;
  }

  SimServer fSim{R"({"tags": [
      {"name": "Temp", "type": "number", "value": 12.5},
      {"name": "Mode", "type": "text", "value": "auto"},
      {"name": "Go", "type": "number", "value": 0},
      {"name": "SetP", "type": "number", "value": 0},
      {"name": "Label", "type": "text", "value": "none"}]})"};
  MosquittoBroker fMqtt;
  std::unique_ptr<MosquittoSub> fSub;
  TBrokers fDoc;
  std::vector<std::pair<std::string, std::string>> fRows;
};

// One run covers the periodic, change and first-item triggers and then the way back from MQTT to
// the tags. The groups share one broker entry but have separate topics, so each check sees only
// its own group.
TEST_F(EngineSim, PublishesOnTriggersAndWritesReceivedValuesBack) {
  Item(Group(tyPublish, trSec, "plant/periodic", 1), "Temp", "Temp");
  Item(Group(tyPublish, trChangeC, "plant/change"), "Mode", "mode");  // case of the tag name does not matter
  auto& go = Group(tyPublishIIJ, trFirst0, "plant/go");
  Item(go, "Go", "Go");
  auto& sub = Group(tySubscrib, trSec, "plant/in");
  // The key is "setp" here while the message below sends "SetP", so the write also shows that case
  // does not matter for keys.
  Item(sub, "setp", "SetP");
  Item(sub, "label", "Label");
  // An item whose tag the server does not know must not keep the other items of its group from
  // being written.
  Item(sub, "nope", "Unknown");

  TRunEngine engine(fDoc);
  // The log is attached before Connect so that rows from the start of the run are kept. Only the
  // status and the last text are stored, the two that Logged compares.
  engine.SetLog([this](void*, const std::string& s1, const std::string&, const std::string&, const std::string& b) {
    fRows.emplace_back(s1, b);
  });
  engine.Connect("");
  ASSERT_TRUE(engine.Running());
  // The bind runs on the link thread; its result comes back as a queued call.
  ASSERT_TRUE(WaitUntil([&] {
    // Without this the queued bind result would not be delivered to this thread and LinkUp would
    // stay false.
    QCoreApplication::processEvents();
    return engine.LinkUp();
  }));
  ASSERT_GE(engine.fSyncID, 0);
  EXPECT_EQ(engine.Datas()[static_cast<size_t>(engine.Tags().Find("Unknown"))].fid, -1);

  // The closing brace in the pattern pins the end of the value, so 12.51 would not pass as 12.5.
  EXPECT_TRUE(WaitUntil([&] { return HasLine(*fSub, "plant/periodic", "\"Temp\":12.5}"); }));
  // Whether the start value of Mode is published depends on when the library answers the read
  // (before KSRead_LS returns it becomes the change reference); a change is always published.

  ASSERT_EQ(fSim.Cli({"set", "Mode", "manual"}).exitCode, 0);
  EXPECT_TRUE(WaitUntil([&] { return HasLine(*fSub, "plant/change", "\"Mode\":\"manual\"}"); }));

  ASSERT_EQ(fSim.Cli({"set", "Go", "1"}).exitCode, 0);
  EXPECT_TRUE(WaitUntil([&] { return HasLine(*fSub, "plant/go", "[{\"name\":\"Go\",\"value\":1,\"timestamp\":"); }));
  // The trigger tag goes back to 0 by a separate write, so it is polled for and not read once.
  EXPECT_TRUE(WaitUntil([&] { return Get("Go") == "0\n"; })) << Get("Go");

  // Wait for the logged subscription before publishing, or the broker would have nobody to deliver
  // the message to.
  ASSERT_TRUE(WaitUntil([&] { return Logged("IoTMQTTSubscribe", ""); }));
  // After JSON decoding the label is "hi" with its quotes, yet the tag is expected to hold plain
  // hi.
  RunResult pub = testsupport::Run({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(fMqtt.Port()), "-t", "plant/in",
                       "-m", "{\"SetP\":42.5,\"label\":\"\\\"hi\\\"\",\"nope\":1}"});
  ASSERT_EQ(pub.exitCode, 0) << pub.err;
  EXPECT_TRUE(WaitUntil([&] { return Get("SetP") == "42.5\n" && Get("Label") == "hi\n"; }))
      << Get("SetP") << Get("Label");
  EXPECT_TRUE(Logged("Recv", "42.5"));

  pub = testsupport::Run({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(fMqtt.Port()), "-t", "plant/in", "-m",
             "not json"});
  EXPECT_TRUE(WaitUntil([&] { return Logged("ERROR Invalid json", "not json"); }));

  engine.Disconnect();
  EXPECT_FALSE(engine.Running());
  EXPECT_EQ(fDoc.Brokers[0]->fcBroker, nullptr);
}

// The ids start at 0, so the -1 for "Missing" must come from the call, which still returns true
// when a name is not found.
TEST_F(EngineSim, TagCheckResolvesKnownNames) {
  std::vector<std::pair<std::string, std::int32_t>> list = {{"Temp", 0}, {"temp", 0}, {"Missing", 0}};
  ASSERT_TRUE(ResolveTagIds(list));
  EXPECT_GE(list[0].second, 0);
  EXPECT_EQ(list[2].second, -1);
}

}  // namespace
