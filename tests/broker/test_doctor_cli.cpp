// velmora --check --connect against real listeners on loopback: a mosquitto with a CA, password
// file and ACL made here, a closed port and a listener that never answers. Each case shows the
// step that fails with its plain reason, and the exit code.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <regex>

#include "apps/velmora/ExitCode.h"
#include "tests/broker/BrokerTestUtil.h"
#include "tests/support/TestSupport.h"

using namespace brokertest;
using namespace testsupport;
using namespace std::chrono_literals;

namespace {


// Runs the velmora program with --check --connect once for each row of a table, against a listener
// set up for that row, and compares its output and exit code with the step and reason the row
// expects. Certificates and the password file are made once and shared by all rows; the listener
// and the broker document are made anew each time. Strings go into that document through Json,
// which escapes quotes and backslashes and nothing else, so control characters must not occur in
// them.
std::string Json(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Unusual enough that finding it in the program's output can only mean the password was printed.
// It is also alice's real password at the broker.
const char* kPassword = "s3cretPW-do-not-show";

// Takes the first readable path of those where distributions install the plugin. If there is none,
// the bare name is returned and finding the library is left to the loader.
std::string DynsecPlugin() {
  for (const char* p : {"/usr/lib/x86_64-linux-gnu/mosquitto_dynamic_security.so",
                        "/usr/lib/aarch64-linux-gnu/mosquitto_dynamic_security.so", "/usr/lib/mosquitto_dynamic_security.so"})
    if (access(p, R_OK) == 0) return p;
  return "mosquitto_dynamic_security.so";
}

// The search moves on by one character, so overlapping matches count too; the log phrases counted
// here cannot overlap themselves.
size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

}  // namespace

TEST(DoctorCli, EachFailureNamesItsStepAndReason) {
  TempDir dir;
  // The broker's CA with a good server certificate, one for another name, one that expired, a
  // client certificate, an expired client certificate; and a CA nobody trusts here.
  Certs good = MakeCerts(dir.Path());
  TempDir otherHostDir;
  // Made in a directory of its own, apart from the good set. The case that uses it also trusts
  // this CA, so the wrong name is all that is left to complain about.
  Certs otherHost = MakeCerts(otherHostDir.Path(), "DNS:elsewhere.example");
  // Both dates lie in the past, so the certificate has expired whenever the test runs, and the
  // message can be compared with fixed dates.
  const std::string expired = IssueDated(dir.Path(), "expired", "localhost",
                                         "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n",
                                         "20200101000000Z", "20200102000000Z");
  const std::string expiredClient = IssueDated(dir.Path(), "oldclient", "velmora-client",
                                               "extendedKeyUsage=clientAuth\n", "20200101000000Z", "20200102000000Z");
  TempDir strangerDir;
  Certs stranger = MakeCerts(strangerDir.Path(), "DNS:localhost", "Stranger CA");
  const std::string pwfile = dir.File("passwd");
  ASSERT_EQ(testsupport::Run({"mosquitto_passwd", "-b", "-c", pwfile, "alice", kPassword}).exitCode, 0);
  WriteFile(dir.File("acl"), "user alice\ntopic readwrite plant/cmd\n");
  // mosquitto may run as a user of its own and must be able to read the files here. This is done
  // once they are written and again below, after another file is added.
  OpenForBroker(dir.Path());

  // ClosedPort uses a free port on which nothing is started. Silent and DropsSyn both use a
  // QuietListener, with its flag off and on.
  enum Listener { Mosquitto, ClosedPort, Silent, DropsSyn };
  // The defaults describe the case that passes, so {"passes"} needs only a name. Fields are filled
  // by position, so a new one in the middle shifts the values of every row below.
  struct Case {
    const char* name;
    Listener listener = Mosquitto;
    std::string serverCert, serverKey;  // empty: the good ones
    bool requireClientCert = true;
    std::string trusted;                // SSL_CERT_FILE; empty: the broker's CA
    // "good" and "expired" choose a certificate together with its key; an empty string sets
    // neither in the document.
    std::string clientCert = "good", password = kPassword;
    bool refuseSubscription = false;    // an ACL that lets alice subscribe only plant/other
    std::string step, reason;           // empty step: every step passes
  };
  const std::vector<Case> cases = {
      {"passes"},
      {"wrong CA", Mosquitto, "", "", true, stranger.ca, "good", kPassword, false, "TLS",
       "the server's certificate is not signed by a trusted CA: it was issued by \"CN=Velmora Test CA\""},
      {"name mismatch", Mosquitto, otherHost.serverCert, otherHost.serverKey, false, otherHost.ca, "", kPassword,
       false, "TLS", "the server's certificate is not for \"localhost\": it is for DNS:elsewhere.example"},
      {"expired server certificate", Mosquitto, expired, dir.File("expired.key"), true, "", "good", kPassword, false,
       "TLS", "the server's certificate expired on 2020-01-02 00:00:00 UTC (valid from 2020-01-01 00:00:00 UTC)"},
      {"client certificate required and missing", Mosquitto, "", "", true, "", "", kPassword, false, "TLS",
       "the broker requires a client certificate and none is set"},
      {"our client certificate expired", Mosquitto, "", "", true, "", "expired", kPassword, false, "TLS",
       "our client certificate expired on 2020-01-02 00:00:00 UTC (CN=velmora-client)"},
      {"wrong password", Mosquitto, "", "", true, "", "good", "wrong-password", false, "MQTT login",
       "the broker refused the login: not authorised"},
      {"ACL refuses the write-back topic", Mosquitto, "", "", true, "", "good", kPassword, true, "Subscribe",
       "the broker refused the subscription to \"plant/cmd\""},
      {"closed port", ClosedPort, "", "", true, "", "good", kPassword, false, "TCP",
       "refused the connection: nothing listens on port"},
      {"port that drops SYNs", DropsSyn, "", "", true, "", "good", kPassword, false, "TCP",
       "within 5 s (a firewall may drop the connection)"},
      {"listener that never answers TLS", Silent, "", "", true, "", "good", kPassword, false, "TLS",
       "within 5 s (does this port speak TLS?)"},
  };
  // In the order the program runs them. The checks below rely on it: every step before the failing
  // one must have passed.
  const std::vector<std::string> steps = {"Name", "TCP", "TLS", "MQTT login", "Subscribe", "Disconnect"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<MosquittoBroker> mq;
    std::unique_ptr<QuietListener> silent;
    int port = FreeTcpPort();
    if (c.listener == Mosquitto) {
      Certs serving = good;
      // Certificate and key change together, since a server cannot use a key that does not belong
      // to its certificate. The rest of the set, such as the CA, stays the good one.
      if (!c.serverCert.empty()) serving.serverCert = c.serverCert, serving.serverKey = c.serverKey;
      // mosquitto's ACL file never refuses a subscription (it filters deliveries); its dynamic
      // security plugin answers a refused one with 0x80.
      const std::string access =
          c.refuseSubscription ? "plugin " + DynsecPlugin() + "\nplugin_opt_config_file " + dir.File("dynsec.json") + "\n"
                               : "password_file " + pwfile + "\nacl_file " + dir.File("acl") + "\n";
      if (c.refuseSubscription) {
        // The plugin's file has to exist before the broker starts, and its admin account is needed
        // for the commands that follow.
        ASSERT_EQ(testsupport::Run({"mosquitto_ctrl", "dynsec", "init", dir.File("dynsec.json"), "admin", "admin-pw"}).exitCode, 0);
        OpenForBroker(dir.Path());
      }
      mq = std::make_unique<MosquittoBroker>("listener " + std::to_string(port) + " 127.0.0.1\n" +
                                             TlsConfig(serving, c.requireClientCert) + "allow_anonymous false\n" +
                                             access);
      ASSERT_TRUE(mq->Start()) << mq->Log();
      ASSERT_TRUE(WaitUntil([&] { return PortOpen(port); })) << mq->Log();
      if (c.refuseSubscription) {
        // The client and the role come first, as the later commands refer to them. The role allows
        // plant/other alone, so the document's topic plant/cmd is refused although the login
        // succeeds.
        const std::vector<std::vector<std::string>> commands = {{"createClient", "alice", "-p", kPassword},
                                                                {"createRole", "reader"},
                                                                {"addRoleACL", "reader", "subscribePattern", "plant/other", "allow"},
                                                                {"addClientRole", "alice", "reader"}};
        for (const auto& command : commands) {
          // The commands go to the broker's own port, not to the TLS listener on port that the
          // program under test connects to.
          std::vector<std::string> argv = {"mosquitto_ctrl", "-p", std::to_string(mq->Port()), "-u", "admin", "-P",
                                           "admin-pw", "dynsec"};
          argv.insert(argv.end(), command.begin(), command.end());
          auto r = testsupport::Run(argv);
          ASSERT_EQ(r.exitCode, 0) << r.err << mq->Log();
        }
      }
    } else if (c.listener == Silent || c.listener == DropsSyn) {
      silent = std::make_unique<QuietListener>(c.listener == DropsSyn);
      // Replaces the free port chosen above, so that the document names the port this listener
      // really has.
      port = silent->Port();
    }
    const std::string cert = c.clientCert == "good" ? good.clientCert : c.clientCert == "expired" ? expiredClient : "";
    const std::string key = c.clientCert == "good"      ? good.clientKey
                            : c.clientCert == "expired" ? dir.File("oldclient.key")
                                                        : "";
    const std::string doc = dir.File("plant.json");
    WriteFile(doc, "{\"Brokers\":[{\"Caption\":\"Plant\",\"BrokerType\":0,\"MQTTEndPoint\":\"localhost\",\"MQTTPort\":" +
                       std::to_string(port) + ",\"MQTTCUseTLS\":true,\"MQTTClientID\":\"doctor-1\",\"MQTTCert\":" +
                       Json(cert) + ",\"MQTTKey\":" + Json(key) + ",\"MQTTUser\":\"alice\",\"MQTTPass\":" +
                       Json(c.password) +
                       ",\"Groups\":[{\"Caption\":\"Commands\",\"MQTTType\":1,\"Topic\":\"plant/cmd\",\"Items\":[]}]}]}");
    // The trusted CA is passed by environment for each case. XDG_CONFIG_HOME points into the
    // temporary directory, so the settings of the user who runs the test play no part. The limit
    // of 60 s is well above the 5 s waits that two of the cases expect.
    auto r = testsupport::Run({BinDir() + "/velmora", "--check", "--connect", doc}, {}, 60s,
                 {"SSL_CERT_FILE=" + (c.trusted.empty() ? good.ca : c.trusted), "XDG_CONFIG_HOME=" + dir.Path(),
                  "KESTRANE_SOCKET=" + dir.File("none.sock")});
    EXPECT_EQ(r.out.find(kPassword), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(kPassword), std::string::npos) << r.err;
    // Searching backwards from position 0 can only match at the very start, so this demands that
    // the output begins with the broker's heading.
    EXPECT_EQ(r.out.rfind("Broker \"Plant\" (MQTT, localhost:" + std::to_string(port) + ", TLS)\n", 0), 0u) << r.out;
    if (c.step.empty()) {
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
      for (const std::string& s : steps) {
        char head[40];
        // The name is padded to 11 characters, and the leading newline ties the match to the start
        // of a line. With the longest step, 10 letters, the text is 21 characters, well within the
        // buffer.
        std::snprintf(head, sizeof head, "\n  ok    %-11s ", s.c_str());
        EXPECT_NE(r.out.find(head), std::string::npos) << s << "\n" << r.out;
      }
      EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("user name \"alice\""), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("sent 1: subject CN=localhost; issuer CN=Velmora Test CA; valid "), std::string::npos)
          << r.out;
      // One session, ended cleanly, and nothing published.
      EXPECT_TRUE(WaitUntil([&] { return Count(mq->Log(), "Client doctor-1 disconnected.") >= 1; })) << mq->Log();
      const std::string log = mq->Log();
      EXPECT_EQ(Count(log, " as doctor-1 ("), 1u) << log;
      EXPECT_EQ(Count(log, "Client doctor-1 disconnected."), 1u) << log;
      // mosquitto writes this when a client goes away without a DISCONNECT packet, so it must not
      // appear after a clean end.
      EXPECT_EQ(Count(log, "Client doctor-1 closed its connection"), 0u) << log;
      EXPECT_EQ(Count(log, "Received PUBLISH"), 0u) << log;
      EXPECT_NE(log.find("Received SUBSCRIBE from doctor-1"), std::string::npos) << log;
      continue;
    }
    EXPECT_EQ(r.exitCode, ecBrokerFailed) << r.out << r.err;
    // The steps before the failing one passed; the failing one says why; then what to do, last.
    char head[40];
    std::snprintf(head, sizeof head, "\n  FAIL  %-11s ", c.step.c_str());
    const size_t fail = r.out.find(head);
    ASSERT_NE(fail, std::string::npos) << r.out;
    // The match begins with a newline, so the search for the end of the line starts one character
    // later; otherwise it would find that same newline and cut out an empty text.
    const size_t eol = r.out.find('\n', fail + 1);
    EXPECT_NE(r.out.substr(fail, eol - fail).find(c.reason), std::string::npos) << r.out;
    for (const std::string& s : steps) {
      if (s == c.step) break;
      std::snprintf(head, sizeof head, "\n  ok    %-11s ", s.c_str());
      // A step that is absent fails here too, because find then returns npos, the largest size_t.
      // For "wrong password" the loop checks Name, TCP and TLS and stops at MQTT login.
      EXPECT_LT(r.out.find(head), fail) << s << "\n" << r.out;
    }
    // One failure ends the check, so no later step may report a second one.
    EXPECT_EQ(Count(r.out, "FAIL"), 1u) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n        what to do: [^\n]+\n$"))) << r.out;
  }
}
