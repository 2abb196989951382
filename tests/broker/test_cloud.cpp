// AWS IoT and Azure IoT Hub sessions against a local TLS mosquitto standing in for the
// cloud endpoint (its port given through VELMORA_AWS_PORT / VELMORA_AZURE_PORT), and the
// Azure CONNECT fields as a fake broker reads them off the wire.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "runtime/TCommBroker.h"
#include "tests/broker/BrokerTestUtil.h"
#include "tests/support/TestSupport.h"

using namespace brokertest;
using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// The condition is never true, so this waits the full time. Used before checking that something
// did not happen.
void Settle(std::chrono::milliseconds ms) { WaitUntil([] { return false; }, ms); }

// Steps one character past each hit, so overlapping matches count too: "aa" occurs twice in "aaa".
size_t Occurrences(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// mosquitto with a plain listener for the judge (Port()) and a TLS listener for the session.
struct TlsMosquitto {
  TempDir dir;
  Certs certs;
  int tlsPort = FreeTcpPort();
  // Declared after dir, so the broker is destroyed before the directory holding its certificates.
  std::unique_ptr<MosquittoBroker> mq;
  // listenerExtra comes after the TLS listener's lines and so applies to that listener, not to the
  // plain one.
  explicit TlsMosquitto(bool requireClientCert, const std::string& listenerExtra = {}) {
    certs = MakeCerts(dir.Path());
    mq = std::make_unique<MosquittoBroker>("listener " + std::to_string(tlsPort) + " 127.0.0.1\n" +
                                           TlsConfig(certs, requireClientCert) + listenerExtra);
  }
  // The plain listener answering does not prove that the TLS one does, so its port is probed as
  // well.
  bool Start() { return mq->Start() && WaitUntil([&] { return PortOpen(tlsPort); }); }
};

// Empty on success, otherwise the error output, so that ASSERT_EQ against "" prints the reason.
std::string Pub(int port, const std::string& topic, const std::string& msg) {
  auto r = testsupport::Run({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port), "-t", topic, "-m", msg});
  return r.exitCode == 0 ? std::string() : r.err;
}

// Must be valid base64: PythonToken decodes it before signing.
const char* kKey = "c2VjcmV0LWtleS1mb3ItdGVzdHM=";

}  // namespace

// Runs one AWS session both ways: what it publishes is read by a subscriber on the plain listener,
// and what the plain listener is sent must come back as a "Recv" row. The broker's own log proves
// the client id, session flag and subscriptions.
TEST(BrokerAws, ClientCertificateFixedIdAndEachGroupTopicSubscribed) {
  TlsMosquitto t(true);
  ASSERT_TRUE(t.Start());
  MosquittoSub sub(t.mq->Port(), "dt/#");
  ASSERT_TRUE(sub.WaitReady());
  // OpenSSL takes its default trusted CAs from this file, so the test server's certificate
  // verifies. Both variables are set before Open.
  ScopedEnv ca("SSL_CERT_FILE", t.certs.ca);
  ScopedEnv port("VELMORA_AWS_PORT", std::to_string(t.tlsPort));
  auto b = MakeBroker(brkAWS, "localhost", 0);
  b->fAWSClientID = "thing-1";
  b->fAWSCert = t.certs.clientCert;
  b->fAWSKey = t.certs.clientKey;
  AddGroup(*b, tySubscrib, "cmd/x");
  AddGroup(*b, tyPublish, "dt/x");
  // Repeats the first topic on purpose: subscriptions are made per group, not per distinct topic.
  // Three subscribing groups therefore give three "IoTMQTTSubscribe" rows, and the publishing
  // group adds none.
  AddGroup(*b, tySubscrib, "cmd/x");
  AddGroup(*b, tySubscrib, "cmd/y");
  TCommBroker s;
  Recorder rec;
  s.Open(false, b.get(), rec.Fn());
  // Published without waiting for the connection; the message must still arrive.
  s.DoPublish("dt/x", "{\"v\":1}");
  ASSERT_TRUE(WaitUntil([&] { return rec.Count("IoTMQTTSubscribe") == 3 && rec.Count("SendAWS") == 1; })) << rec.Dump() << t.mq->Log();
  EXPECT_EQ(rec.rows[0].s1, "MQTTConnect");
  auto send = rec.Of("SendAWS")[0];
  EXPECT_EQ(send.stop, "dt/x");
  EXPECT_EQ(send.sbody, "{\"v\":1}");
  ASSERT_TRUE(sub.WaitLines(1));
  EXPECT_EQ(sub.Lines()[0], "dt/x {\"v\":1}");
  std::string log = t.mq->Log();
  // A fixed client id keeps its session: clean session off.
  EXPECT_NE(log.find("as thing-1 (p2, c0, k300)."), std::string::npos) << log;
  // mosquitto logs each subscription on a line that starts with a tab, which keeps other mentions
  // of the topic out of the count.
  EXPECT_EQ(Occurrences(log, "\tcmd/x (QoS 0)"), 2u) << log;
  EXPECT_EQ(Occurrences(log, "\tcmd/y (QoS 0)"), 1u) << log;

  ASSERT_EQ(Pub(t.mq->Port(), "cmd/y", "{\"go\":true}"), "");
  ASSERT_TRUE(WaitUntil([&] { return rec.Count("Recv") == 1; })) << rec.Dump();
  EXPECT_EQ(rec.Of("Recv")[0].stop, "cmd/y");
  EXPECT_EQ(rec.Of("Recv")[0].sbody, "{\"go\":true}");

  // The AWS IoT payload limit is checked before sending.
  s.DoPublish("dt/x", std::string(128 * 1024 + 1, 'a'));
  // Exactly 131072 bytes still passes, while the 131073 above are refused. The refused message
  // must leave an "IoT Error" row just before this one's "SendAWS", and the subscriber's second
  // line must be the "b" payload.
  s.DoPublish("dt/x", std::string(128 * 1024, 'b'));
  ASSERT_TRUE(sub.WaitLines(2)) << rec.Dump();
  EXPECT_EQ(rec.rows[rec.rows.size() - 2].s1, "IoT Error");
  EXPECT_NE(rec.rows[rec.rows.size() - 2].sbody.find("131073"), std::string::npos);
  EXPECT_EQ(rec.rows.back().s1, "SendAWS");
  EXPECT_EQ(sub.Lines()[1], "dt/x " + std::string(128 * 1024, 'b'));
}

TEST(BrokerAws, GeneratedIdCleanSessionAndTls12Only) {
  // The listener speaks only TLS 1.3: the AWS client, held to TLS 1.2, must fail, while a
  // plain MQTT session (version negotiated) gets through.
  TlsMosquitto t(true, "tls_version tlsv1.3\n");
  ASSERT_TRUE(t.Start());
  ScopedEnv ca("SSL_CERT_FILE", t.certs.ca);
  ScopedEnv port("VELMORA_AWS_PORT", std::to_string(t.tlsPort));
  auto aws = MakeBroker(brkAWS, "localhost", 0);
  aws->fAWSCert = t.certs.clientCert;
  aws->fAWSKey = t.certs.clientKey;
  TCommBroker s;
  Recorder rec;
  s.Open(false, aws.get(), rec.Fn());
  ASSERT_TRUE(WaitUntil([&] { return rec.Count("IoT Error") == 1; })) << rec.Dump();
  EXPECT_NE(rec.rows[0].sbody.find("protocol version"), std::string::npos) << rec.Dump();
  EXPECT_EQ(rec.Count("MQTTConnect"), 0u);
  // The same definition gets other certificates further down, so its first session is stopped
  // here.
  s.Close();

  // The control case: same listener and same client certificate, so the failure above comes from
  // the TLS version alone. It takes its port from the definition, not from the AWS variable.
  auto plain = MakeBroker(brkMQTT, "localhost", t.tlsPort);
  plain->fMQTTUseTLS = true;
  plain->fMQTTCert = t.certs.clientCert;
  plain->fMQTTKey = t.certs.clientKey;
  TCommBroker p;
  Recorder prec;
  p.Open(false, plain.get(), prec.Fn());
  ASSERT_TRUE(WaitUntil([&] { return p.fbConnected; })) << prec.Dump();

  // A second broker without the version limit shows that the AWS client does connect over TLS 1.2.
  // Its variables shadow the first pair until the test ends.
  TlsMosquitto t12(true);
  ASSERT_TRUE(t12.Start());
  ScopedEnv ca12("SSL_CERT_FILE", t12.certs.ca);
  ScopedEnv port12("VELMORA_AWS_PORT", std::to_string(t12.tlsPort));
  aws->fAWSCert = t12.certs.clientCert;
  aws->fAWSKey = t12.certs.clientKey;
  TCommBroker s12;
  Recorder rec12;
  s12.Open(false, aws.get(), rec12.Fn());
  ASSERT_TRUE(WaitUntil([&] { return s12.fbConnected; })) << rec12.Dump();
  std::string log = t12.mq->Log();
  // No client id was set, so one of 23 uppercase hex digits is generated, and c1 shows a clean
  // session, unlike the c0 of a fixed id.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(as [0-9A-F]{23} \(p2, c1, k300\)\.)"))) << log;
}

// The listener asks for no client certificate, as this session identifies itself by device id and
// key. Group topics do not matter here: everything published goes to the device's events topic,
// and two subscribing groups share a single devicebound subscription.
TEST(BrokerAzure, DeviceTopicsOneSubscriptionAndUserName) {
  TlsMosquitto t(false);
  ASSERT_TRUE(t.Start());
  MosquittoSub sub(t.mq->Port(), "devices/#");
  ASSERT_TRUE(sub.WaitReady());
  ScopedEnv ca("SSL_CERT_FILE", t.certs.ca);
  ScopedEnv port("VELMORA_AZURE_PORT", std::to_string(t.tlsPort));
  auto b = MakeBroker(brkAzure, "localhost", 0);
  b->fAzureDeviceID = "dev-01";
  b->fAzureSas = kKey;
  AddGroup(*b, tySubscrib, "ignored/a");
  AddGroup(*b, tyPublish, "any/topic");
  AddGroup(*b, tySubscrib, "ignored/b");
  TCommBroker s;
  Recorder rec;
  s.Open(false, b.get(), rec.Fn());
  s.DoPublish("any/topic", "{\"t\":1}");
  s.DoPublish("other", "two\tparts");
  ASSERT_TRUE(sub.WaitLines(2)) << rec.Dump();
  EXPECT_EQ(sub.Lines(), (std::vector<std::string>{"devices/dev-01/messages/events/ {\"t\":1}",
                                                   "devices/dev-01/messages/events/ two\tparts"}));
  ASSERT_TRUE(WaitUntil([&] { return rec.Count("IoTMQTTSubscribe") == 1; })) << rec.Dump();
  // The wait above is met by the first subscription; this leaves time for a wrong second one to
  // show up.
  Settle(300ms);
  EXPECT_EQ(rec.Count("IoTMQTTSubscribe"), 1u);
  auto sends = rec.Of("SendAzure");
  ASSERT_EQ(sends.size(), 2u);
  // The log row carries no topic, although the caller passed "any/topic".
  EXPECT_EQ(sends[0].stop, "");
  EXPECT_EQ(sends[1].sbody, "two\tparts");
  EXPECT_EQ(rec.rows[0].s1, "MQTTConnect");
  std::string log = t.mq->Log();
  EXPECT_NE(log.find("as dev-01 (p2, c1, k300, u'localhost/dev-01/api-version=2016-11-14')."), std::string::npos)
      << log;
  EXPECT_EQ(Occurrences(log, "\tdevices/dev-01/messages/devicebound/# (QoS 0)"), 1u) << log;

  // The segment after devicebound/ is matched by the "#" of the subscription and must be reported
  // as received, with %24 left undecoded.
  ASSERT_EQ(Pub(t.mq->Port(), "devices/dev-01/messages/devicebound/%24.to=x", "{\"a\":1}"), "");
  ASSERT_TRUE(WaitUntil([&] { return rec.Count("Recv") == 1; })) << rec.Dump();
  EXPECT_EQ(rec.Of("Recv")[0].stop, "devices/dev-01/messages/devicebound/%24.to=x");

  // One byte over the limit: 262145 is refused and 262144 is sent, in that order in the log.
  s.DoPublish("t", std::string(256 * 1024 + 1, 'a'));
  s.DoPublish("t", std::string(256 * 1024, 'b'));
  ASSERT_TRUE(sub.WaitLines(3)) << rec.Dump();
  EXPECT_EQ(rec.rows[rec.rows.size() - 2].s1, "IoT Error");
  EXPECT_EQ(rec.rows.back().s1, "SendAzure");
}

// fAzureSas stays empty. The broker is really running, so a connection attempt would appear in its
// log, and the test can tell a refusal up front from a failed connect.
TEST(BrokerAzure, EmptyKeyThrowsBeforeAnyConnection) {
  MosquittoBroker mq;
  ASSERT_TRUE(mq.Start());
  ScopedEnv port("VELMORA_AZURE_PORT", std::to_string(mq.Port()));
  auto b = MakeBroker(brkAzure, "127.0.0.1", 0);
  b->fAzureDeviceID = "dev-01";
  TCommBroker s;
  Recorder rec;
  try {
    s.Open(false, b.get(), rec.Fn());
    FAIL() << "Open must throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "If SAS is enabled, SecretKey cannot be empty.");
  }
  Settle(300ms);
  EXPECT_TRUE(rec.rows.empty()) << rec.Dump();
  EXPECT_EQ(mq.Log().find("New client connected"), std::string::npos);
}

// Uses the fake broker because the password has to be compared, and mosquitto's log does not show
// it. The count of 2 lets it take the first connection and one reconnect.
TEST(BrokerAzure, ConnectFieldsOnTheWireAndAFreshTokenAtEveryConnect) {
  TempDir dir;
  Certs certs = MakeCerts(dir.Path());
  int port = FreeTcpPort();
  Child fake;
  ASSERT_TRUE(StartFakeBroker(fake, dir.Path(), certs, port, 2)) << fake.Err();
  ScopedEnv ca("SSL_CERT_FILE", certs.ca);
  ScopedEnv envPort("VELMORA_AZURE_PORT", std::to_string(port));
  auto b = MakeBroker(brkAzure, "localhost", 0);
  b->fAzureDeviceID = "dev-01";
  b->fAzureSas = kKey;
  long long now = 1700000000;
  TCommBroker s;
  // Captures now by reference, so assigning to it later moves the session's clock.
  s.Settings().fUnixNow = [&] { return now; };
  Recorder rec;
  s.Open(false, b.get(), rec.Fn());
  // The fake broker acknowledges and hangs up: the session reconnects with a new token.
  ASSERT_TRUE(WaitUntil([&] { return rec.Count("MQTTDisconnect") == 1; })) << rec.Dump() << fake.Err();
  now = 1700000123;
  ASSERT_TRUE(WaitUntil([&] { return rec.Count("MQTTConnect") == 2; }, 15s)) << rec.Dump() << fake.Err();
  std::vector<std::string> lines;
  std::istringstream in(fake.Out());
  // Only lines starting with "{" describe a CONNECT; this skips others such as the "ready" line.
  for (std::string l; std::getline(in, l);)
    if (l.rfind("{", 0) == 0) lines.push_back(l);
  ASSERT_EQ(lines.size(), 2u) << fake.Out();
  long long expectNow[] = {1700000000, 1700000123};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(lines[i]);
    const std::string& l = lines[i];
    EXPECT_NE(l.find("\"protocol\": \"MQTT\", \"level\": 4, \"clean\": true, \"keepalive\": 300"), std::string::npos);
    EXPECT_NE(l.find("\"client\": \"dev-01\""), std::string::npos);
    EXPECT_NE(l.find("\"user\": \"localhost/dev-01/api-version=2016-11-14\""), std::string::npos);
    EXPECT_NE(l.find("\"tls\": \"TLSv1.2\""), std::string::npos);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(l, m, std::regex("\"password\": \"([^\"]*)\"")));
    // The expiry is part of the signed text, so a token reused from the first connect would fail
    // at i = 1: it expires at 1700086400, not 1700086523.
    EXPECT_EQ(m[1].str(), PythonToken("localhost", "dev-01", kKey, expectNow[i]));
  }
}
