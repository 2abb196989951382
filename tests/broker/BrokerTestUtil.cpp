/*
 * Builds what the broker tests stand on: broker definitions, a small certificate authority driven
 * through the openssl program, sockets that stay silent, and a reference token to compare against.
 * Certificate helpers share one directory, in which the CA files must exist before anything can be
 * signed, and they end by opening that directory to the broker process. A recorder hands its
 * callback to a session and is then queried by status text. Setup that fails in openssl, Python or
 * the listener's bind throws, so a test stops there and not at a later, misleading check.
 */
#include "tests/broker/BrokerTestUtil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "tests/support/TestSupport.h"

namespace brokertest {

// The callback holds a pointer to this recorder, so rows land in the object the test queries; a
// copy of the recorder gets no later rows. The steady clock keeps time differences between rows
// free of system clock changes.
TLogNotify Recorder::Fn() {
  return [this](void*, const std::string& s1, const std::string& sbrk, const std::string& stop,
                const std::string& sbody) {
    rows.push_back({s1, sbrk, stop, sbody, std::chrono::steady_clock::now()});
  };
}

std::vector<std::string> Recorder::Statuses() const {
  std::vector<std::string> v;
  for (auto& r : rows) v.push_back(r.s1);
  return v;
}

size_t Recorder::Count(const std::string& status) const {
  size_t n = 0;
  for (auto& r : rows) n += r.s1 == status;
  return n;
}

std::vector<Row> Recorder::Of(const std::string& status) const {
  std::vector<Row> v;
  for (auto& r : rows)
    if (r.s1 == status) v.push_back(r);
  return v;
}

std::string Recorder::Dump() const {
  std::ostringstream o;
  // Bodies are cut to 200 characters, so a payload of 128 KiB does not swamp a failure message.
  for (auto& r : rows) o << "[" << r.s1 << "|" << r.sbrk << "|" << r.stop << "|" << r.sbody.substr(0, 200) << "]\n";
  return o.str();
}

std::unique_ptr<TBroker> MakeBroker(TMQTTBrokerType kind, const std::string& host, int port) {
  auto b = std::make_unique<TBroker>();
  b->fCaption = "Broker1";
  b->fBrokerType = kind;
  b->fMQTTEndPoint = host;
  b->fMQTTport = port;
  // The host goes to all three endpoint fields, so one helper serves every kind. The port goes
  // only to fMQTTport; the cloud tests pass 0 and give theirs through the environment.
  b->fAwsEndPoint = host;
  b->fAzureEndPoint = host;
  return b;
}

TMQTTGroup& AddGroup(TBroker& b, TMQTTClientType type, const std::string& topic) {
  auto g = std::make_unique<TMQTTGroup>();
  // Numbered from the size before the push, so the first group is "Group1".
  g->fCaption = "Group" + std::to_string(b.Groups.size() + 1);
  g->fMQTTType = type;
  g->fTopic = topic;
  b.Groups.push_back(std::move(g));
  // Refers to the heap object, not to the list's slot, so it stays valid when more groups are
  // added.
  return *b.Groups.back();
}

namespace {
void Openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testsupport::Run(argv);
  if (r.exitCode != 0) throw std::runtime_error("openssl failed: " + r.err);
}
void Issue(const std::string& dir, const std::string& name, const std::string& cn, const std::string& ext) {
  Openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           dir + "/" + name + ".key", "-out", dir + "/" + name + ".csr", "-subj", "/CN=" + cn});
  testsupport::WriteFile(dir + "/" + name + ".ext", ext);
  Openssl({"x509", "-req", "-in", dir + "/" + name + ".csr", "-CA", dir + "/ca.crt", "-CAkey", dir + "/ca.key",
           "-CAcreateserial", "-out", dir + "/" + name + ".crt", "-days", "2", "-extfile", dir + "/" + name + ".ext"});
}
}  // namespace

// Sets the directory to 0755 and its entries to 0644, replacing their old modes. It touches only
// what exists already, so call it after the last file is written. It does not descend, and a
// subdirectory would lose its search permission.
void OpenForBroker(const std::string& dir) {
  namespace fs = std::filesystem;
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  for (auto& e : fs::directory_iterator(dir))
    fs::permissions(e.path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::others_read);
}

Certs MakeCerts(const std::string& dir, const std::string& serverSan, const std::string& caName) {
  Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           dir + "/ca.key", "-out", dir + "/ca.crt", "-days", "2", "-subj", "/CN=" + caName});
  Issue(dir, "server", "localhost", "subjectAltName=" + serverSan + "\nextendedKeyUsage=serverAuth\n");
  Issue(dir, "client", "velmora-client", "extendedKeyUsage=clientAuth\n");
  OpenForBroker(dir);
  // Positional: the order must match the fields of Certs.
  return {dir + "/ca.crt", dir + "/server.crt", dir + "/server.key", dir + "/client.crt", dir + "/client.key"};
}

std::string IssueDated(const std::string& dir, const std::string& name, const std::string& cn, const std::string& ext,
                       const std::string& from, const std::string& to) {
  // "openssl x509 -req" takes only a number of days from now; "openssl ca" takes any dates.
  const std::string db = dir + "/" + name + ".db";
  // "openssl ca" needs an index and a serial file. Naming them after the certificate keeps several
  // certificates in one dir from sharing that state.
  testsupport::WriteFile(db + ".index", "");
  testsupport::WriteFile(db + ".serial", "01\n");
  // ext is appended last, so its lines fall into the [ext] section that -extensions selects below.
  // The policy asks for nothing but a common name.
  testsupport::WriteFile(dir + "/" + name + ".cnf", "[ca]\ndefault_ca = dated\n[dated]\ndatabase = " + db + ".index\nnew_certs_dir = " +
                                           dir + "\nserial = " + db + ".serial\ndefault_md = sha256\npolicy = any\n"
                                           "unique_subject = no\n[any]\ncommonName = supplied\n[ext]\n" + ext);
  Openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           dir + "/" + name + ".key", "-out", dir + "/" + name + ".csr", "-subj", "/CN=" + cn});
  Openssl({"ca", "-batch", "-config", dir + "/" + name + ".cnf", "-cert", dir + "/ca.crt", "-keyfile", dir + "/ca.key",
           "-in", dir + "/" + name + ".csr", "-out", dir + "/" + name + ".crt", "-startdate", from, "-enddate", to,
           "-extensions", "ext", "-notext"});
  // The key and certificate are new since MakeCerts opened the directory, so it is opened again.
  OpenForBroker(dir);
  return dir + "/" + name + ".crt";
}

// mosquitto applies these lines to the listener declared before them, so they must follow its
// "listener" line.
std::string TlsConfig(const Certs& c, bool requireClientCert) {
  std::string s = "cafile " + c.ca + "\ncertfile " + c.serverCert + "\nkeyfile " + c.serverKey + "\n";
  if (requireClientCert) s += "require_certificate true\n";
  return s;
}

QuietListener::QuietListener(bool synDrop) {
  fFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in a is still 0, so the kernel picks a free one, which getsockname reads back.
  if (bind(fFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fFd, synDrop ? 0 : 16) != 0)
    throw std::runtime_error("cannot listen on loopback");
  socklen_t len = sizeof a;
  getsockname(fFd, reinterpret_cast<sockaddr*>(&a), &len);
  fPort = ntohs(a.sin_port);
  // Lets the loop in Accepted() end when nothing is waiting, where a blocking accept would hang.
  fcntl(fFd, F_SETFL, O_NONBLOCK);
  if (synDrop) {
    // Two connections fill a queue of length 0 for good; the kernel drops every SYN after them.
    for (int i = 0; i < 2; ++i) {
      // Non-blocking, so connect returns at once even if the handshake cannot finish.
      int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fFillers.push_back(c);
    }
  }
}

QuietListener::~QuietListener() {
  for (int c : fFillers) close(c);
  for (int c : fAccepted) close(c);
  close(fFd);
}

// Returns the running total, not just the new ones: two connections, then one more, give 2 and
// then 3.
int QuietListener::Accepted() {
  for (int c; (c = accept(fFd, nullptr, nullptr)) >= 0;) fAccepted.push_back(c);
  return static_cast<int>(fAccepted.size());
}

// The old value is copied before setenv can invalidate the pointer. fHad tells an unset variable
// from an empty one, so the destructor knows whether to restore or remove it. Nested scopes for
// one name unwind correctly because locals are destroyed in reverse order.
ScopedEnv::ScopedEnv(const char* name, const std::string& value) : fName(name) {
  if (const char* v = std::getenv(name)) {
    fHad = true;
    fOld = v;
  }
  setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (fHad)
    setenv(fName.c_str(), fOld.c_str(), 1);
  else
    unsetenv(fName.c_str());
}

namespace {
// Signs the percent-encoded resource, a newline and the expiry, which is 86400 seconds after now:
// 1700000000 gives 1700086400. Written without a trailing newline, so the output is exactly the
// token.
const char* kPyToken = R"(
import base64, hashlib, hmac, sys, urllib.parse
host, device, key, now = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
sr = urllib.parse.quote(host + "/devices/" + device, safe="")
se = str(now + 1440 * 60)
mac = hmac.new(base64.b64decode(key), (sr + "\n" + se).encode(), hashlib.sha256).digest()
sig = urllib.parse.quote(base64.b64encode(mac).decode(), safe="")
sys.stdout.write("SharedAccessSignature sr=%s&sig=%s&se=%s" % (sr, sig, se))
)";

}  // namespace

std::string PythonToken(const std::string& host, const std::string& device, const std::string& key, long long now) {
  auto r = testsupport::Run({testsupport::SystemPython(), "-c", kPyToken, host, device, key, std::to_string(now)});
  if (r.exitCode != 0) throw std::runtime_error("python failed: " + r.err);
  return r.out;
}

// Cuts at the first space, so spaces inside a payload survive: "t/d a b" gives "a b". A line
// without a space gives an empty string, which keeps the indexes equal to those of subLines.
std::vector<std::string> Payloads(const std::vector<std::string>& subLines) {
  std::vector<std::string> v;
  for (auto& l : subLines) {
    auto sp = l.find(' ');
    v.push_back(sp == std::string::npos ? std::string() : l.substr(sp + 1));
  }
  return v;
}

// The script's "ready" output is the signal to go on; if it does not come in time the result is
// false, and callers print fake.Err().
bool StartFakeBroker(testsupport::Child& fake, const std::string& dir, const Certs& certs, int port, int count) {
  fake = testsupport::Child({testsupport::SystemPython(), testsupport::SourceDir() + "/tests/broker/fake_broker.py",
                             std::to_string(port), certs.serverCert, certs.serverKey, std::to_string(count)},
                            dir + "/fake.out", dir + "/fake.err");
  return testsupport::WaitUntil([&] { return fake.Out().find("ready") != std::string::npos; });
}

}  // namespace brokertest
