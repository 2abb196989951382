#pragma once
// Shared fixtures of the broker-session tests: a log recorder, broker definitions and
// test certificates made with the openssl command line.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "config/KSCludLdConst.h"
#include "runtime/TCommBroker.h"
#include "tests/support/TestSupport.h"

namespace brokertest {

struct Row {
  std::string s1, sbrk, stop, sbody;
  std::chrono::steady_clock::time_point at;
};

// Records every log row of the sessions it is given to.
class Recorder {
 public:
  TLogNotify Fn();
  std::vector<Row> rows;
  std::vector<std::string> Statuses() const;
  size_t Count(const std::string& status) const;
  std::vector<Row> Of(const std::string& status) const;
  std::string Dump() const;
};

std::unique_ptr<TBroker> MakeBroker(TMQTTBrokerType kind, const std::string& host, int port);
TMQTTGroup& AddGroup(TBroker& b, TMQTTClientType type, const std::string& topic);

// A private CA with a server certificate (for the given SAN) and a client certificate, in dir.
struct Certs {
  std::string ca, serverCert, serverKey, clientCert, clientKey;
};
Certs MakeCerts(const std::string& dir, const std::string& serverSan = "DNS:localhost,IP:127.0.0.1",
                const std::string& caName = "Velmora Test CA");

// A certificate from the CA in dir (made by MakeCerts) valid only from..to ("20200101000000Z"):
// dir/name.crt with its key dir/name.key. ext: the certificate's extension lines.
std::string IssueDated(const std::string& dir, const std::string& name, const std::string& cn, const std::string& ext,
                       const std::string& from, const std::string& to);

// mosquitto drops root's privileges before it reads certificates and password files: let it read dir.
void OpenForBroker(const std::string& dir);

// mosquitto configuration lines for a TLS listener with these certificates.
std::string TlsConfig(const Certs& c, bool requireClientCert);

// A TCP listener on 127.0.0.1 that never says a word. With synDrop its accept queue is kept full,
// so that the kernel drops further SYNs as a firewall would.
class QuietListener {
 public:
  explicit QuietListener(bool synDrop = false);
  ~QuietListener();
  QuietListener(const QuietListener&) = delete;
  QuietListener& operator=(const QuietListener&) = delete;
  int Port() const { return fPort; }
  // Takes the connections waiting to be accepted (kept open, never answered); how many so far.
  int Accepted();

 private:
  int fFd = -1;
  int fPort = 0;
  std::vector<int> fFillers, fAccepted;
};

// Starts tests/broker/fake_broker.py into fake: a TLS listener on port with the server certificate
// of certs that takes `count` connections one after the other (output files in dir). True once it
// listens.
bool StartFakeBroker(testsupport::Child& fake, const std::string& dir, const Certs& certs, int port, int count);

// Sets an environment variable for the scope (restores the old value).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();

 private:
  std::string fName, fOld;
  bool fHad = false;
};

// Messages "m0".."m(n-1)" as published, by the judge's lines ("topic payload").
std::vector<std::string> Payloads(const std::vector<std::string>& subLines);

// The Azure token as the system's Python computes it with hmac, base64 and urllib.
std::string PythonToken(const std::string& host, const std::string& device, const std::string& key, long long now);

}  // namespace brokertest
