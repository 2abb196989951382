// Broker sessions against a real mosquitto on loopback: offline, plain MQTT, TLS, credentials,
// refused publishes, subscriptions and the bounded queue.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "runtime/TCommBroker.h"
#include "tests/broker/BrokerTestUtil.h"
#include "tests/support/TestSupport.h"

using namespace brokertest;
using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// Lets queued events run for a while; used only to show that nothing (more) happens.
void Settle(std::chrono::milliseconds ms) { WaitUntil([] { return false; }, ms); }

// As root, mosquitto drops to its own user; without write access to the folder it saves no session,
// and a judge's queue would then hang on whether it reconnects before the publisher does.
std::string Persistence(const std::string& dir) {
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  // By default mosquitto queues only QoS 1 and 2 messages for an absent client;
  // queue_qos0_messages makes it hold QoS 0 ones as well. Without it a judge that is away during a
  // restart could miss messages the session did send.
  return "persistence true\npersistence_location " + dir + "/\nautosave_interval 1\nqueue_qos0_messages true\n";
}

}  // namespace

// A real broker is running although the session is opened offline (first argument of Open true).
// The missing connection in its log at the end therefore shows that none was tried, not that there
// was nothing to reach.
TEST(BrokerOffline, FakeSendRowsAndNoClient) {
  MosquittoBroker mq;
  ASSERT_TRUE(mq.Start());
  auto b = MakeBroker(brkMQTT, "127.0.0.1", mq.Port());
  AddGroup(*b, tySubscrib, "in/#");
  int built = 0;
  TCommBroker s;
  // The first hook counts how often the session asks for its subscription map; the second, for
  // received messages, stays empty because nothing can arrive offline.
  s.SetWriteBack([&](TCommBroker&) { ++built; }, nullptr);
  Recorder rec;
  s.Open(true, b.get(), rec.Fn());
  EXPECT_TRUE(s.fbConnected);
  s.DoPublish("a/b", "{\"x\":1}");
  s.DoPublish("a/b", "one\ttwo\tthree");
  // No wait stands between DoPublish and this check, so the rows have to be there when DoPublish
  // returns. ASSERT rather than EXPECT, because the lines below index rows[0] and rows[1].
  ASSERT_EQ(rec.rows.size(), 2u) << rec.Dump();
  for (auto& r : rec.rows) {
    EXPECT_EQ(r.s1, "Fake Send");
    EXPECT_EQ(r.sbrk, "Broker1");
    EXPECT_EQ(r.stop, "");
  }
  EXPECT_EQ(rec.rows[0].sbody, "{\"x\":1}");
  EXPECT_EQ(rec.rows[1].sbody, "one\ttwo\tthree");
  EXPECT_EQ(s.QueueSize(), 0u);
  EXPECT_EQ(built, 0) << "an offline session builds no subscription map";
  // Gives a connection attempt or a late row time to show up before the final counts are taken.
  Settle(300ms);
  s.Close();
  EXPECT_EQ(rec.rows.size(), 2u) << rec.Dump();
  EXPECT_EQ(mq.Log().find("New client connected"), std::string::npos) << mq.Log();
}

// Messages handed over before the CONNACK wait in the queue and go out in order once it comes;
// after that a publish bypasses the wait. Both the broker's side (the judge's lines) and the
// session's own rows are compared.
TEST(BrokerPlain, QueuedBeforeConnackThenSentInOrder) {
  MosquittoBroker mq;
  ASSERT_TRUE(mq.Start());
  MosquittoSub sub(mq.Port(), "t/#");
  ASSERT_TRUE(sub.WaitReady());
  auto b = MakeBroker(brkMQTT, "127.0.0.1", mq.Port());
  TCommBroker s;
  Recorder rec;
  s.Open(false, b.get(), rec.Fn());
  EXPECT_FALSE(s.fbConnected);
  s.DoPublish("t/1", "first");
  s.DoPublish("t/2", "a\tb\tc");
  s.DoPublish("t/1", "{\"k\":\"v\"}");
  // This relies on having no wait since Open: the wait for the judge's lines below is what lets
  // queued events run. A wait put in above this line could drain the queue and make the count of 3
  // fail.
  EXPECT_EQ(s.QueueSize(), 3u);
  EXPECT_TRUE(rec.rows.empty());
  ASSERT_TRUE(sub.WaitLines(3)) << rec.Dump();
  // The judge prints the topic, a space and the payload. t/1 is used twice with t/2 between, so
  // sending grouped by topic would show up as a wrong order.
  EXPECT_EQ(sub.Lines(), (std::vector<std::string>{"t/1 first", "t/2 a\tb\tc", "t/1 {\"k\":\"v\"}"}));
  // The connect row must precede the three sends, which shows that nothing queued was reported as
  // sent before the broker accepted the session.
  ASSERT_EQ(rec.Statuses(), (std::vector<std::string>{"MQTTConnect", "SendMQTT", "SendMQTT", "SendMQTT"}));
  EXPECT_EQ(rec.rows[0].stop, "");
  EXPECT_EQ(rec.rows[0].sbody, "");
  EXPECT_EQ(rec.rows[1].stop, "t/1");
  EXPECT_EQ(rec.rows[1].sbody, "first");
  EXPECT_EQ(rec.rows[2].sbody, "a\tb\tc");
  EXPECT_EQ(rec.rows[3].sbrk, "Broker1");
  EXPECT_TRUE(s.fbConnected);
  EXPECT_EQ(s.QueueSize(), 0u);

  // Connected: DoPublish sends at once.
  s.DoPublish("t/3", "later");
  // Read without a wait, unlike the queued sends above: on a live connection the row is written
  // before DoPublish returns.
  EXPECT_EQ(rec.rows.back().s1, "SendMQTT");
  EXPECT_EQ(rec.rows.back().sbody, "later");
  ASSERT_TRUE(sub.WaitLines(4));
  EXPECT_EQ(sub.Lines().back(), "t/3 later");

  // MQTT 3.1.1, clean session, keep-alive 300 s, a generated id of 23 hex digits, no user name.
  std::smatch m;
  // The log is copied into a named string because the match results hold iterators into the
  // searched text. m[1] is still read after Close, so searching the temporary from mq.Log()
  // directly would leave it dangling.
  std::string log = mq.Log();
  // In mosquitto's line p2 is the protocol, c1 the clean session and k300 the keep-alive. A user
  // name would follow k300 as a further field, so the closing bracket straight after it shows
  // there is none.
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(New client connected from 127\.0\.0\.1:\d+ as ([0-9A-F]{23}) \(p2, c1, k300\)\.)")))
      << log;
  s.Close();
  // mosquitto uses this wording for a client that sent a DISCONNECT; a connection that merely
  // broke is logged differently. The captured id ties the line to this session and not to the
  // judge, which is a client too.
  EXPECT_TRUE(WaitUntil([&] { return mq.Log().find("Client " + m[1].str() + " disconnected.") != std::string::npos; }))
      << mq.Log();
}

// A configured client id is used as it stands, and an empty one makes each session generate its
// own. One broker serves all three sessions, so its log holds all their ids.
TEST(BrokerPlain, ConfiguredClientIdAndFreshGeneratedIds) {
  MosquittoBroker mq;
  ASSERT_TRUE(mq.Start());
  auto b = MakeBroker(brkMQTT, "127.0.0.1", mq.Port());
  b->fMQTTClientID = "plant-gw-7";
  Recorder rec;
  {
    TCommBroker s;
    s.Open(false, b.get(), rec.Fn());
    // Close must not come before the connection is up, or the broker would have no id to log.
    ASSERT_TRUE(WaitUntil([&] { return s.fbConnected; }));
    s.Close();
  }
  EXPECT_NE(mq.Log().find("as plant-gw-7 (p2, c1, k300)"), std::string::npos) << mq.Log();
  b->fMQTTClientID.clear();
  // A set, so that two equal generated ids collapse into one and the count of 2 below fails. The
  // configured id never gets in, since it does not match the 23 hex digits of the pattern.
  std::set<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    TCommBroker s;
    s.Open(false, b.get(), rec.Fn());
    ASSERT_TRUE(WaitUntil([&] { return s.fbConnected; }));
    s.Close();
  }
  std::string log = mq.Log();
  std::regex re(R"(as ([0-9A-F]{23}) \(p2)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it)
    ids.insert((*it)[1].str());
  EXPECT_EQ(ids.size(), 2u) << log;
}

// A publish that can never succeed must leave the queue with an error row. Were it kept at the
// head for another try, the good message behind it would never go out.
TEST(BrokerPlain, RefusedPublishesAreLoggedAndTheQueueGoesOn) {
  MosquittoBroker mq;
  ASSERT_TRUE(mq.Start());
  // The judge listens to everything, so a refused message that reached the broker under some other
  // topic would be seen as well.
  MosquittoSub sub(mq.Port(), "#");
  ASSERT_TRUE(sub.WaitReady());
  auto b = MakeBroker(brkMQTT, "127.0.0.1", mq.Port());
  TCommBroker s;
  Recorder rec;
  s.Open(false, b.get(), rec.Fn());
  // All four are queued before the connection is up, so the three bad topics are met one after the
  // other while the queue drains, ahead of the good one.
  s.DoPublish("a/+/b", "wild");
  s.DoPublish("", "no topic");
  s.DoPublish("a/#", "wild2");
  s.DoPublish("ok/1", "fine");
  ASSERT_TRUE(sub.WaitLines(1)) << rec.Dump();
  // One error row for each refused message, in the order of the calls: rows[1] to rows[3] belong
  // to the bad topics, and rows[0] is the connect.
  EXPECT_EQ(rec.Statuses(),
            (std::vector<std::string>{"MQTTConnect", "IoT Error", "IoT Error", "IoT Error", "SendMQTT"}));
  EXPECT_NE(rec.rows[1].sbody.find("a/+/b"), std::string::npos);
  EXPECT_NE(rec.rows[2].sbody.find("empty"), std::string::npos);
  // WaitLines(1) returns at the first line; this pause lets a wrongly sent message arrive before
  // the lines are compared as a whole.
  Settle(200ms);
  EXPECT_EQ(sub.Lines(), (std::vector<std::string>{"ok/1 fine"}));
  EXPECT_EQ(s.QueueSize(), 0u);
}

// The publish group sits between the two subscribe groups, so a loop that stopped at it, or took
// it for a subscription, would be caught.
TEST(BrokerPlain, SubscribesEachGroupTopicAndLogsReceivedMessages) {
  MosquittoBroker mq;
  ASSERT_TRUE(mq.Start());
  auto b = MakeBroker(brkMQTT, "127.0.0.1", mq.Port());
  AddGroup(*b, tySubscrib, "in/a");
  AddGroup(*b, tyPublish, "out/x");
  AddGroup(*b, tySubscrib, "in/b");
  TCommBroker s;
  Recorder rec;
  s.Open(false, b.get(), rec.Fn());
  ASSERT_TRUE(WaitUntil([&] { return rec.Count("IoTMQTTSubscribe") == 2; })) << rec.Dump();
  EXPECT_EQ(rec.rows[0].s1, "MQTTConnect");
  for (auto& r : rec.Of("IoTMQTTSubscribe")) EXPECT_EQ(r.sbody, "");
  std::string log = mq.Log();
  // mosquitto logs each accepted topic filter on a line of its own, with a leading tab and the
  // granted QoS. Searching for the tab as well keeps other mentions of the topic from matching.
  EXPECT_NE(log.find("\tin/a (QoS 0)"), std::string::npos) << log;
  EXPECT_NE(log.find("\tin/b (QoS 0)"), std::string::npos) << log;
  EXPECT_EQ(log.find("\tout/x (QoS 0)"), std::string::npos) << log;

  // payload is what goes on the wire, text what the row must show. Valid UTF-8 passes unchanged,
  // while each invalid byte becomes one U+FFFD: ff fe turns into ef bf bd twice.
  struct Case {
    std::string topic, payload, text;
  } cases[] = {
      {"in/a", "{\"a\":1}", "{\"a\":1}"},
      {"in/b", "caf\xc3\xa9 \xe6\xb8\xa9\xe5\xba\xa6", "caf\xc3\xa9 \xe6\xb8\xa9\xe5\xba\xa6"},
      {"in/a", "bad \xff\xfe end", "bad \xef\xbf\xbd\xef\xbf\xbd end"},
  };
  for (auto& c : cases) {
    // Received rows accumulate over the cases, so each case waits for one more than were there
    // before it.
    size_t before = rec.Count("Recv");
    auto r = testsupport::Run({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(mq.Port()), "-t", c.topic, "-m", c.payload});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(WaitUntil([&] { return rec.Count("Recv") == before + 1; })) << rec.Dump();
    auto row = rec.Of("Recv").back();
    EXPECT_EQ(row.stop, c.topic);
    EXPECT_EQ(row.sbody, c.text);
  }
  // An oversized message is handled like any other; its row shows the first 64 KiB and the size.
  std::string big(300000, 'x');
  // The payload goes through a file because Linux limits a single command-line argument to 128
  // KiB, and 300000 bytes would not fit behind -m.
  std::string file = mq.Dir() + "/big.txt";
  WriteFile(file, big);
  ASSERT_EQ(testsupport::Run({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(mq.Port()), "-t", "in/b", "-f", file}).exitCode, 0);
  // Three rows from the cases above and this one make 4.
  ASSERT_TRUE(WaitUntil([&] { return rec.Count("Recv") == 4; })) << rec.Dump();
  // 64 KiB is 65536 characters here, since each x is one byte. An ellipsis follows, then the full
  // size of 300000 and not the size of the part that was cut off.
  EXPECT_EQ(rec.Of("Recv").back().sbody, std::string(65536, 'x') + "\u2026 (300000 bytes)");
}

// With both hooks set, a received message goes to the second hook and leaves no Recv row. Each
// hook is also handed the session it belongs to, checked here by address.
TEST(BrokerPlain, WriteBackHooksReplaceTheRecvRow) {
  MosquittoBroker mq;
  ASSERT_TRUE(mq.Start());
  auto b = MakeBroker(brkMQTT, "127.0.0.1", mq.Port());
  AddGroup(*b, tySubscrib, "in/#");
  TCommBroker s;
  int built = 0;
  std::vector<std::pair<std::string, std::string>> got;
  TCommBroker* seen = nullptr;
  s.SetWriteBack([&](TCommBroker& x) { ++built; seen = &x; },
                 [&](TCommBroker& x, const std::string& topic, const std::string& text) {
                   EXPECT_EQ(&x, &s);
                   got.emplace_back(topic, text);
                 });
  Recorder rec;
  s.Open(false, b.get(), rec.Fn());
  // Checked straight after Open, without a wait: the subscription map has to be built inside Open,
  // before any connection is up.
  EXPECT_EQ(built, 1);
  EXPECT_EQ(seen, &s);
  ASSERT_TRUE(WaitUntil([&] { return rec.Count("IoTMQTTSubscribe") == 1; })) << rec.Dump();
  ASSERT_EQ(testsupport::Run({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(mq.Port()), "-t", "in/z", "-m", "{\"T\":2}"}).exitCode, 0);
  // The hook runs while events are being waited for, which is why the captured got vector has to
  // outlive this wait.
  ASSERT_TRUE(WaitUntil([&] { return got.size() == 1; }));
  EXPECT_EQ(got[0], (std::pair<std::string, std::string>{"in/z", "{\"T\":2}"}));
  EXPECT_EQ(rec.Count("Recv"), 0u);
}

// Each case has a broker of its own, set to allow or refuse anonymous clients. The third pairs an
// empty user name with a password and expects the session to log in with neither.
TEST(BrokerPlain, Credentials) {
  TempDir dir;
  std::string pwfile = dir.File("passwd");
  ASSERT_EQ(testsupport::Run({"mosquitto_passwd", "-b", "-c", pwfile, "alice", "s3cret"}).exitCode, 0);
  OpenForBroker(dir.Path());
  struct Case {
    const char* name;
    bool anonymous;
    std::string user, pass;
    bool accepted;
    std::string logUser;  // how the broker's log shows the client's user name
  } cases[] = {
      {"accepted", false, "alice", "s3cret", true, ", u'alice')"},
      {"wrong password", false, "alice", "nope", false, ""},
      {"empty user name sends no credentials", true, "", "s3cret", true, "(p2, c1, k300)."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    MosquittoBroker mq(c.anonymous ? "allow_anonymous true\n" : "allow_anonymous false\npassword_file " + pwfile + "\n");
    ASSERT_TRUE(mq.Start()) << mq.Log();
    auto b = MakeBroker(brkMQTT, "127.0.0.1", mq.Port());
    b->fMQTTUser = c.user;
    b->fMQTTPass = c.pass;
    b->fMQTTClientID = "cred-client";
    TCommBroker s;
    Recorder rec;
    s.Open(false, b.get(), rec.Fn());
    // Published before the outcome is known, so the same message proves both ends: it is sent when
    // the login is accepted and is still queued when it is refused.
    s.DoPublish("t/x", "body");
    if (c.accepted) {
      ASSERT_TRUE(WaitUntil([&] { return rec.Count("SendMQTT") == 1; })) << rec.Dump();
      EXPECT_EQ(rec.Statuses(), (std::vector<std::string>{"MQTTConnect", "SendMQTT"}));
      // The expected text is put together in two ways. With a user it reads "as cred-client (p2,
      // c1, k300, u'alice')"; without one, logUser supplies the whole bracket, and its end right
      // after k300 shows that no user name was sent.
      EXPECT_NE(mq.Log().find("as cred-client " + std::string(c.user.empty() ? "" : "(p2, c1, k300") + c.logUser),
                std::string::npos)
          << mq.Log();
    } else {
      ASSERT_TRUE(WaitUntil([&] { return rec.Count("MQTTDisconnect") == 1; })) << rec.Dump();
      // The MQTTConnect row is written for a refused login too, followed by the error and the
      // disconnect. Counting these rows below therefore counts attempts, not successes.
      EXPECT_EQ(rec.Statuses(), (std::vector<std::string>{"MQTTConnect", "IoT Error", "MQTTDisconnect"}));
      EXPECT_NE(rec.rows[1].sbody.find("not authorised"), std::string::npos) << rec.Dump();
      EXPECT_FALSE(s.fbConnected);
      EXPECT_EQ(s.QueueSize(), 1u);
      // Retried on the backoff, not in a tight loop, and later each time.
      ASSERT_TRUE(WaitUntil([&] { return rec.Count("MQTTConnect") == 3; }, 10s)) << rec.Dump();
      auto refused = rec.Of("MQTTConnect");
      // The limit is a little under a second, which leaves room for the clock reading of the rows.
      EXPECT_GE(refused[1].at - refused[0].at, 900ms);
      // Only growth is checked and not an exact factor, since the time the broker takes to answer
      // is part of each gap.
      EXPECT_GT(refused[2].at - refused[1].at, refused[1].at - refused[0].at) << "the delay doubles";
      EXPECT_EQ(s.QueueSize(), 1u);
    }
  }
}

// Each case starts its own broker with a plain listener for the judge and a TLS one for the
// session. A case either delivers its message or must name the precise cause in its first row,
// before any MQTT client appears.
TEST(BrokerTls, PrivateCaClientCertificatesAndEachRefusalWithItsCause) {
  TempDir dir;
  Certs good = MakeCerts(dir.Path());
  TempDir other;
  Certs wrongHost = MakeCerts(other.Path(), "DNS:elsewhere.example,DNS:*.example.net");
  TempDir strangerDir;
  Certs stranger = MakeCerts(strangerDir.Path(), "DNS:localhost", "Stranger CA");
  // A copy of the good set in which only the server's certificate and key are exchanged. The CA
  // stays the same, so the dates are the one thing left to refuse.
  Certs expired = good;
  expired.serverCert = IssueDated(dir.Path(), "expired", "localhost",
                                  "subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n", "20200101000000Z",
                                  "20200102000000Z");
  expired.serverKey = dir.File("expired.key");
  Certs early = good;
  early.serverCert = IssueDated(dir.Path(), "early", "localhost",
                                "subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n", "20990101000000Z",
                                "20990102000000Z");
  early.serverKey = dir.File("early.key");
  // An empty errorPart means success, and an empty trusted means the CA that belongs to
  // serverCerts. The dates show how texts are derived: an end of 20200102000000Z must appear as
  // 2020-01-02 00:00:00 UTC.
  struct Case {
    const char* name;
    const Certs* serverCerts;
    bool requireClient;
    std::string cert, key;
    std::string trusted;    // SSL_CERT_FILE; empty: the server's CA
    std::string errorPart;  // empty: connects and publishes
  } cases[] = {
      {"private CA", &good, false, "", "", "", ""},
      {"required client certificate", &good, true, good.clientCert, good.clientKey, "", ""},
      {"client certificate missing", &good, true, "", "", "",
       "the broker requires a client certificate and none is set (alert \"certificate required\")"},
      {"client certificate of a CA the broker does not trust", &good, true, stranger.clientCert, stranger.clientKey, "",
       "the broker refused our client certificate (alert \"unknown CA\")"},
      {"host name does not match", &wrongHost, false, "", "", "",
       "the server's certificate is not for \"localhost\": it is for DNS:elsewhere.example, DNS:*.example.net"},
      {"not signed by a trusted CA", &good, false, "", "", stranger.ca,
       "the server's certificate is not signed by a trusted CA: it was issued by \"CN=Velmora Test CA\""},
      {"expired", &expired, false, "", "", "",
       "the server's certificate expired on 2020-01-02 00:00:00 UTC (valid from 2020-01-01 00:00:00 UTC)"},
      {"not yet valid", &early, false, "", "", "",
       "the server's certificate is not valid before 2099-01-01 00:00:00 UTC (valid until 2099-01-02 00:00:00 UTC)"},
      {"unreadable key file", &good, true, good.clientCert, dir.File("nosuch.key"), "", dir.File("nosuch.key")},
      {"unreadable certificate file", &good, true, dir.File("nosuch.crt"), good.clientKey, "", dir.File("nosuch.crt")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    int tlsPort = FreeTcpPort();
    // The first listener (plain) is the judge's; the session uses the TLS one.
    MosquittoBroker mq("listener " + std::to_string(tlsPort) + " 127.0.0.1\n" + TlsConfig(*c.serverCerts, c.requireClient));
    ASSERT_TRUE(mq.Start());
    // The broker opens two ports, and the TLS one is waited for on its own. An attempt made too
    // early would be refused at TCP level and put the wrong error in the first row.
    ASSERT_TRUE(WaitUntil([&] { return PortOpen(tlsPort); }));
    MosquittoSub sub(mq.Port(), "t/#");
    ASSERT_TRUE(sub.WaitReady()) << mq.Log();
    // SSL_CERT_FILE is where OpenSSL looks for its default CA file. It has to be set before Open
    // and last until the session is closed, so the scope is the whole case.
    ScopedEnv env("SSL_CERT_FILE", c.trusted.empty() ? c.serverCerts->ca : c.trusted);
    auto b = MakeBroker(brkMQTT, "localhost", tlsPort);
    b->fMQTTUseTLS = true;
    b->fMQTTCert = c.cert;
    b->fMQTTKey = c.key;
    TCommBroker s;
    Recorder rec;
    s.Open(false, b.get(), rec.Fn());
    s.DoPublish("t/tls", "secret body");
    if (c.errorPart.empty()) {
      ASSERT_TRUE(sub.WaitLines(1)) << rec.Dump() << mq.Log();
      EXPECT_EQ(sub.Lines(), (std::vector<std::string>{"t/tls secret body"}));
      EXPECT_EQ(rec.Statuses(), (std::vector<std::string>{"MQTTConnect", "SendMQTT"}));
    } else {
      ASSERT_TRUE(WaitUntil([&] { return rec.Count("IoT Error") >= 1; })) << rec.Dump();
      // The error must be the very first row, so nothing less precise may be logged ahead of it.
      EXPECT_NE(rec.rows[0].sbody.find(c.errorPart), std::string::npos) << rec.Dump();
      EXPECT_EQ(rec.rows[0].stop, "");
      EXPECT_EQ(rec.Count("MQTTConnect"), 0u);
      // No connection to the TLS listener ever became a client: the refusal came before CONNECT.
      const std::string log = mq.Log();
      // The judge connects to the plain port and does appear as a client, so connections are first
      // picked by the TLS port. The captured peer address then gets a trailing space in the
      // search, or port 5000 would also match a client on 50001.
      const std::regex onTls("New connection from (\\S+) on port " + std::to_string(tlsPort));
      for (auto it = std::sregex_iterator(log.begin(), log.end(), onTls); it != std::sregex_iterator(); ++it)
        EXPECT_EQ(log.find("New client connected from " + (*it)[1].str() + " "), std::string::npos) << log;
      // A refused handshake must not cost the message: it stays queued for a later attempt.
      EXPECT_EQ(s.QueueSize(), 1u);
      EXPECT_FALSE(s.fbConnected);
    }
    s.Close();
  }
}

// With room for 5, twelve messages m0 to m11 leave m7 to m11, and 12 - 5 = 7 are dropped. One row
// announces the dropping when it starts and a second gives the count once the queue drains.
TEST(BrokerQueue, BoundedWhileDownOneOverflowRowThenDrainedInOrder) {
  TempDir persist;
  // The port is fixed up front, because the broker is stopped and started again and both the judge
  // and the session must find it at the same place.
  int port = FreeTcpPort();
  MosquittoBroker mq(Persistence(persist.Path()), port);
  ASSERT_TRUE(mq.Start());
  // A judge with a persistent session: the restarted broker keeps its subscription and queues for it.
  MosquittoSub sub(port, "t/#", true, {"-c", "-i", "judge-overflow", "-q", "1"});
  ASSERT_TRUE(sub.WaitReady());
  mq.Stop();
  // If the broker could not save the judge's session, messages could be lost on the judge's side
  // and look like a fault of the queue; this stops the test with the real cause.
  ASSERT_EQ(mq.Log().find("Error saving"), std::string::npos) << mq.Log();

  auto b = MakeBroker(brkMQTT, "127.0.0.1", port);
  TCommBroker s;
  // Set before Open and before the first publish, so the limit holds from the first message on.
  s.Settings().fQueueLimit = 5;
  Recorder rec;
  s.Open(false, b.get(), rec.Fn());
  for (int i = 0; i < 12; ++i) s.DoPublish("t/q", "m" + std::to_string(i));
  EXPECT_EQ(s.QueueSize(), 5u);
  // Waits for a refused attempt, which shows that the queue keeps its content and its single
  // overflow row through a failed connect.
  ASSERT_TRUE(WaitUntil([&] { return rec.Count("IoT Error") >= 1; })) << rec.Dump();
  // One row as soon as dropping starts, not only when the episode ends.
  ASSERT_EQ(rec.Count("Queue Overflow"), 1u) << rec.Dump();
  EXPECT_NE(rec.Of("Queue Overflow")[0].sbody.find("Dropping the oldest"), std::string::npos) << rec.Dump();

  ASSERT_TRUE(mq.Start());
  ASSERT_TRUE(sub.WaitLines(5, 20s)) << rec.Dump();
  EXPECT_EQ(Payloads(sub.Lines()), (std::vector<std::string>{"m7", "m8", "m9", "m10", "m11"}));
  ASSERT_EQ(rec.Count("Queue Overflow"), 2u) << rec.Dump();
  EXPECT_NE(rec.Of("Queue Overflow")[1].sbody.find("7 "), std::string::npos) << rec.Dump();
  EXPECT_EQ(rec.Of("Queue Overflow")[1].stop, "");
  std::vector<std::string> sent;
  for (auto& r : rec.Of("SendMQTT")) sent.push_back(r.sbody);
  // The session's own send rows must agree with what the judge received, so a dropped message is
  // never reported as sent.
  EXPECT_EQ(sent, (std::vector<std::string>{"m7", "m8", "m9", "m10", "m11"}));
}

// One outage from end to end: the loss is noticed, messages are kept, refused attempts are spaced
// out, and after the restart both the subscription and the backlog are restored.
TEST(BrokerReconnect, BackoffResubscribeAndDrainAfterTheBrokerReturns) {
  TempDir persist;
  int port = FreeTcpPort();
  MosquittoBroker mq(Persistence(persist.Path()), port);
  ASSERT_TRUE(mq.Start());
  MosquittoSub sub(port, "t/#", true, {"-c", "-i", "judge-reconnect", "-q", "1"});
  ASSERT_TRUE(sub.WaitReady());
  auto b = MakeBroker(brkMQTT, "127.0.0.1", port);
  AddGroup(*b, tySubscrib, "in/x");
  TCommBroker s;
  Recorder rec;
  s.Open(false, b.get(), rec.Fn());
  ASSERT_TRUE(WaitUntil([&] { return rec.Count("IoTMQTTSubscribe") == 1; })) << rec.Dump();
  s.DoPublish("t/r", "before");
  ASSERT_TRUE(sub.WaitLines(1));

  mq.Stop();
  ASSERT_EQ(mq.Log().find("Error saving"), std::string::npos) << mq.Log();
  ASSERT_TRUE(WaitUntil([&] { return rec.Count("MQTTDisconnect") == 1; })) << rec.Dump();
  EXPECT_FALSE(s.fbConnected);
  s.DoPublish("t/r", "while down 1");
  s.DoPublish("t/r", "while down 2");
  EXPECT_EQ(s.QueueSize(), 2u);
  // Refused attempts while the broker is away, a second apart.
  ASSERT_TRUE(WaitUntil([&] { return rec.Count("IoT Error") >= 2; }, 10s)) << rec.Dump();
  ASSERT_TRUE(mq.Start());
  ASSERT_TRUE(WaitUntil([&] { return rec.Count("MQTTConnect") == 2; }, 15s)) << rec.Dump();
  // The second subscribe row shows that the topic was asked for again; the broker cannot remember
  // it for a session opened with the clean flag.
  ASSERT_TRUE(WaitUntil([&] { return rec.Count("IoTMQTTSubscribe") == 2; })) << rec.Dump();
  ASSERT_TRUE(sub.WaitLines(3, 15s)) << rec.Dump();
  EXPECT_EQ(Payloads(sub.Lines()), (std::vector<std::string>{"before", "while down 1", "while down 2"}));

  // From the disconnect on, each attempt's outcome (refused, then accepted) follows its CONNECT at once.
  std::vector<std::chrono::steady_clock::time_point> attempts;
  // Rows before the first disconnect, such as the original connect, are skipped: they belong to no
  // retry and would add gaps that mean nothing here.
  bool down = false;
  for (auto& r : rec.rows) {
    down = down || r.s1 == "MQTTDisconnect";
    if (down && (r.s1 == "MQTTDisconnect" || r.s1 == "IoT Error" || r.s1 == "MQTTConnect")) attempts.push_back(r.at);
  }
  // The disconnect, at least two refusals and the new connect make four, so the loop below has at
  // least three gaps to check.
  ASSERT_GE(attempts.size(), 4u);
  for (size_t i = 1; i < attempts.size(); ++i) EXPECT_GE(attempts[i] - attempts[i - 1], 900ms) << i;

  // The new connection carries the subscription again.
  ASSERT_EQ(testsupport::Run({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port), "-t", "in/x", "-m", "{}"}).exitCode, 0);
  // A received message, and not just the subscribe row, proves that the renewed subscription
  // works.
  ASSERT_TRUE(WaitUntil([&] { return rec.Count("Recv") == 1; })) << rec.Dump();
}

TEST(BrokerClose, DoesNotWaitForAConnectionThatNeverCameUp) {
  // A listener that never answers: the TLS handshake stays pending.
  QuietListener quiet;
  TempDir dir;
  Certs certs = MakeCerts(dir.Path());
  ScopedEnv ca("SSL_CERT_FILE", certs.ca);
  auto b = MakeBroker(brkMQTT, "localhost", quiet.Port());
  b->fMQTTUseTLS = true;
  TCommBroker s;
  Recorder rec;
  s.Open(false, b.get(), rec.Fn());
  s.DoPublish("t/x", "kept");
  // Time for the TCP connection to be made and the handshake to start, so that Close meets an
  // attempt in progress and not one that has yet to begin.
  Settle(300ms);
  auto t0 = std::chrono::steady_clock::now();
  s.Close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << "Close waits only for a DISCONNECT that can go out";
  EXPECT_EQ(rec.Count("MQTTConnect"), 0u) << rec.Dump();
  // Close neither sends nor discards what was queued; the message is still counted afterwards.
  EXPECT_EQ(s.QueueSize(), 1u);
}

TEST(BrokerReconnect, RestartedBrokerIsServedWithinTwoSecondsEveryTime) {
  int port = FreeTcpPort();
  MosquittoBroker mq({}, port);
  ASSERT_TRUE(mq.Start());
  auto b = MakeBroker(brkMQTT, "127.0.0.1", port);
  TCommBroker s;
  Recorder rec;
  s.Open(false, b.get(), rec.Fn());
  ASSERT_TRUE(WaitUntil([&] { return s.fbConnected; })) << rec.Dump();
  // Three restarts, each with the broker away for several refused attempts: an earlier outage
  // never makes the wait after a later one longer.
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    mq.Stop();
    ASSERT_TRUE(WaitUntil([&] { return !s.fbConnected; })) << rec.Dump();
    // Errors add up over the rounds, so each round counts from its own starting number.
    const size_t refused = rec.Count("IoT Error");
    // Three refusals are enough to tell a steady wait from a doubling one: growing from one
    // second, the wait after the third would be about four and break the two-second limit below.
    ASSERT_TRUE(WaitUntil([&] { return rec.Count("IoT Error") >= refused + 3; }, 10s)) << rec.Dump();
    ASSERT_TRUE(mq.Start());
    // Taken once Start has returned, so the broker's own start-up time does not count against the
    // session.
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntil([&] { return s.fbConnected; }, 10s)) << rec.Dump();
    EXPECT_LT(std::chrono::steady_clock::now() - back, 2s) << rec.Dump();
  }
}

// The peer accepts each connection and then drops it, so the session connects successfully again
// and again. Reconnecting at once after a success would turn this into a tight loop.
TEST(BrokerReconnect, ABrokerThatAcceptsAndDropsSeesAtMostOneConnectPerSecond) {
  TempDir dir;
  Certs certs = MakeCerts(dir.Path());
  int port = FreeTcpPort();
  Child fake;
  ASSERT_TRUE(StartFakeBroker(fake, dir.Path(), certs, port, 5)) << fake.Err();
  ScopedEnv ca("SSL_CERT_FILE", certs.ca);
  auto b = MakeBroker(brkMQTT, "localhost", port);
  b->fMQTTUseTLS = true;
  TCommBroker s;
  Recorder rec;
  s.Open(false, b.get(), rec.Fn());
  ASSERT_TRUE(WaitUntil([&] { return rec.Count("MQTTDisconnect") == 5; }, 20s)) << rec.Dump() << fake.Err();
  std::vector<double> at;
  // The times come from the fake broker's output, in seconds, so the gaps are measured where the
  // connections arrive and not by the session's own rows.
  std::regex re("\"at\": ([0-9.]+)");
  const std::string out = fake.Out();
  for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it)
    at.push_back(std::stod((*it)[1].str()));
  ASSERT_EQ(at.size(), 5u) << out;
  for (size_t i = 1; i < at.size(); ++i) {
    // Five connects give four gaps. A wait doubled from one second would come to about two, which
    // the upper limit of 1.9 catches.
    EXPECT_GE(at[i] - at[i - 1], 1.0) << i;
    // Every connection was accepted, so the wait never grows: about a second each time.
    EXPECT_LT(at[i] - at[i - 1], 1.9) << i;
  }
}

// Each case gets stuck at a different stage, and the error has to name that stage: the TCP
// connect, the TLS handshake or the wait for the CONNACK.
TEST(BrokerConnect, ASilentListenerOrDroppedSynTimesOutAfterTenSecondsAndIsTriedAgain) {
  TempDir dir;
  Certs certs = MakeCerts(dir.Path());
  ScopedEnv ca("SSL_CERT_FILE", certs.ca);
  struct Case {
    const char* name;
    bool synDrop, tls;
    // Ends at the colon before the port, since the listener's port differs from run to run.
    std::string stage;
  } cases[] = {
      {"listener that never answers, plain", false, false, "no CONNACK from 127.0.0.1:"},
      {"listener that never answers, TLS", false, true, "the TLS handshake with 127.0.0.1:"},
      {"port that drops SYNs", true, false, "no answer to the TCP connect to 127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuietListener quiet(c.synDrop);
    auto b = MakeBroker(brkMQTT, "127.0.0.1", quiet.Port());
    b->fMQTTUseTLS = c.tls;
    TCommBroker s;
    Recorder rec;
    const auto t0 = std::chrono::steady_clock::now();
    s.Open(false, b.get(), rec.Fn());
    ASSERT_TRUE(WaitUntil([&] { return rec.Count("IoT Error") == 1; }, 11s)) << rec.Dump();
    // Together with the wait of 11 s above, this brackets the timeout: an error after 3 s fails
    // here, and one after 12 s fails there.
    EXPECT_GE(rec.rows[0].at - t0, 9s);
    // rfind with position 0 can match only at the start, so this is a prefix test; a plain find
    // would also accept the text further in.
    EXPECT_EQ(rec.rows[0].sbody.rfind("connection timed out: " + c.stage, 0), 0u) << rec.Dump();
    EXPECT_NE(rec.rows[0].sbody.find(" within 10 s"), std::string::npos) << rec.Dump();
    // The session goes on: a new attempt comes after the wait.
    if (!c.synDrop) {
      // The listener counts completed TCP connections: the first attempt and its retry make 2.
      // With SYNs dropped none completes, so there is nothing to count in that case.
      EXPECT_TRUE(WaitUntil([&] { return quiet.Accepted() >= 2; }, 5s));
    }
    s.Close();
  }
}
