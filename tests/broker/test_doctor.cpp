// The connection check against real listeners on loopback: mosquitto with a CA made here, and
// bare sockets for a closed port and a listener that never answers.
#include <gtest/gtest.h>


#include <atomic>

#include "runtime/doctor/ConnectionDoctor.h"
#include "tests/broker/BrokerTestUtil.h"
#include "tests/support/TestSupport.h"

using namespace brokertest;
using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// Builds a broker's settings, turns them into a target with DoctorTarget, runs CheckConnection on
// it and compares the report's lines, text and verdict with what the listener should cause. The
// listener has to be up before the check, and any environment variables the check needs are set
// for the length of the test. Text renders the report, both for the comparisons and as the message
// of a failed one.
std::string Text(const TBrokerReport& r) { return FormatReport(r); }

}  // namespace

TEST(Doctor, StreamsEachLineAsItIsKnownAndStopsAtTheFirstFailure) {
  MosquittoBroker mq;
  ASSERT_TRUE(mq.Start());
  auto b = MakeBroker(brkMQTT, "127.0.0.1", mq.Port());
  AddGroup(*b, tySubscrib, "plant/a");
  AddGroup(*b, tyPublish, "plant/out");
  AddGroup(*b, tySubscrib, "plant/b");
  AddGroup(*b, tySubscrib, "plant/a");
  TDoctorTarget t = DoctorTarget(*b);
  // Only the subscribing groups count, each topic once and in the order first met: the second
  // "plant/a" is dropped and "plant/out" is left out.
  EXPECT_EQ(t.subscriptions, (std::vector<std::string>{"plant/a", "plant/b"}));
  std::vector<std::string> streamed;
  TBrokerReport r = CheckConnection(t, {}, [&](const TStepLine& l) { streamed.push_back(l.step); });
  ASSERT_TRUE(r.passed) << Text(r);
  // The callback must see the same steps as the finished report. The TLS step is absent because
  // this connection does not use TLS.
  EXPECT_EQ(streamed, (std::vector<std::string>{"Name", "TCP", "MQTT login", "Subscribe", "Disconnect"}));
  EXPECT_EQ(r.lines.size(), streamed.size());
  EXPECT_NE(Text(r).find("  ok    Subscribe   plant/a, plant/b\n"), std::string::npos) << Text(r);

  // Azure's one device filter, whatever the groups' topics.
  b->fBrokerType = brkAzure;
  b->fAzureDeviceID = "dev-1";
  EXPECT_EQ(DoctorTarget(*b).subscriptions, (std::vector<std::string>{"devices/dev-1/messages/devicebound/#"}));

  // After a failure nothing more is tried.
  mq.Stop();
  // The type was switched to Azure above and has to go back, so that the check tries the port that
  // has just been closed.
  b->fBrokerType = brkMQTT;
  r = CheckConnection(DoctorTarget(*b));
  EXPECT_FALSE(r.passed);
  // Name still passes, as the address needs no broker. TCP fails and is the last line, and the
  // report has to say what to do about it.
  ASSERT_EQ(r.lines.size(), 2u) << Text(r);
  EXPECT_EQ(r.lines[1].state, TStepState::Fail);
  EXPECT_EQ(r.lines[1].step, "TCP");
  EXPECT_FALSE(r.todo.empty());
}

TEST(Doctor, CancelEndsTheCheck) {
  QuietListener silent;
  TempDir dir;
  Certs certs = MakeCerts(dir.Path());
  ScopedEnv ca("SSL_CERT_FILE", certs.ca);
  auto b = MakeBroker(brkMQTT, "localhost", silent.Port());
  b->fMQTTUseTLS = true;
  std::atomic<bool> cancel{false};
  TDoctorOptions o;
  o.cancel = &cancel;
  // Cancelled as the TLS step begins, which would otherwise wait 5 s for the silent listener.
  auto t0 = std::chrono::steady_clock::now();
  TBrokerReport r = CheckConnection(DoctorTarget(*b), o, [&](const TStepLine& l) {
    // The line for TCP arrives when that step is done, so the flag is set just before TLS begins.
    // The cancelled step still gets its own line with the reason.
    if (l.step == "TCP") cancel = true;
  });
  // Below the 5 s that the TLS step would wait, so the check cannot pass this by simply timing
  // out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_FALSE(r.passed);
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines.back().step, "TLS") << Text(r);
  EXPECT_EQ(r.lines.back().text, "the check was cancelled") << Text(r);
}

TEST(Doctor, AzureTokenExpiryIsShownAndNoSecretEver) {
  TempDir dir;
  Certs certs = MakeCerts(dir.Path());
  int tlsPort = FreeTcpPort();
  MosquittoBroker mq("listener " + std::to_string(tlsPort) + " 127.0.0.1\n" + TlsConfig(certs, false));
  ASSERT_TRUE(mq.Start());
  ASSERT_TRUE(WaitUntil([&] { return PortOpen(tlsPort); }));
  ScopedEnv ca("SSL_CERT_FILE", certs.ca);
  // The broker is made with port 0; this variable sends the Azure connection to the local TLS
  // listener.
  ScopedEnv port("VELMORA_AZURE_PORT", std::to_string(tlsPort));
  auto b = MakeBroker(brkAzure, "localhost", 0);
  b->fAzureDeviceID = "dev-01";
  b->fAzureSas = "c2VjcmV0LWtleS1mb3ItdGVzdHM=";
  AddGroup(*b, tySubscrib, "ignored");
  TDoctorOptions o;
  // A fixed clock makes the expiry predictable: 1700000000 is 2023-11-14 22:13:20 UTC, and the
  // token lasts 86400 s, which gives the same time on the 15th.
  o.unixNow = [] { return 1700000000LL; };
  TBrokerReport r = CheckConnection(DoctorTarget(*b), o);
  const std::string text = Text(r);
  ASSERT_TRUE(r.passed) << text;
  // A warning for a host outside the IoT Hub domain does not fail the check.
  EXPECT_NE(text.find("  warn  Name        \"localhost\" does not end in the IoT Hub domain"), std::string::npos) << text;
  EXPECT_NE(text.find("the SAS token is valid until 2023-11-15 22:13:20 UTC"), std::string::npos) << text;
  EXPECT_NE(text.find("user name \"localhost/dev-01/api-version=2016-11-14\""), std::string::npos) << text;
  // A second implementation makes the token from the same host, device, key and time, and the
  // first 20 characters of its signature are searched for in the report. The 4 skips "sig="
  // itself.
  const std::string token = PythonToken("localhost", "dev-01", b->fAzureSas, 1700000000LL);
  const std::string sig = token.substr(token.find("sig=") + 4, 20);
  EXPECT_EQ(text.find(b->fAzureSas), std::string::npos);
  EXPECT_EQ(text.find(sig), std::string::npos);
  EXPECT_EQ(text.find("SharedAccessSignature"), std::string::npos);
  // The broker's own log confirms that the device filter was subscribed and not the group's topic
  // "ignored".
  EXPECT_NE(mq.Log().find("devices/dev-01/messages/devicebound/# (QoS 0)"), std::string::npos) << mq.Log();
}
