#pragma once
// TLS for broker connections: the client context the sessions and the connection check share, and
// the diagnosis of a refused handshake in words an operator can act on (which certificate, which
// names, which dates, which alert).
#include <openssl/types.h>

#include <memory>
#include <string>
#include <vector>

// The trusted root certificates: SSL_CERT_FILE / SSL_CERT_DIR when set, else OpenSSL's defaults
// that exist. When neither exists, file names the default, to be reported as unreadable.
struct TTrustStore {
  std::string file, dir;
};
TTrustStore DefaultTrustStore();

struct TTlsOptions {
  std::string host;        // the name or address asked for; the server's certificate must hold it
  bool tls12Only = false;  // the cloud kinds speak exactly TLS 1.2
  TTrustStore trust;
  std::string certFile, keyFile;  // our client certificate and its key: both or neither
};

enum class TTlsCause {
  None,
  TrustStore,         // the trusted certificates cannot be read
  ClientCertificate,  // our certificate or key file: unreadable, out of its dates, not matching
  HostName,           // the server's certificate is for other names
  Untrusted,          // not signed by a trusted CA
  Expired,            // the server's certificate (or a CA in its chain) has expired
  NotYetValid,
  ClientCertRefused,  // the broker refused our certificate, or wanted one we did not have
  Alert,              // the broker ended the handshake with another alert
  Other
};

struct TTlsDiagnosis {
  TTlsCause cause = TTlsCause::None;
  std::string what;  // the cause, one line
  std::string todo;  // what to do about it, one line
};

// Watches the handshakes made with one context: the check of the server's certificate and the
// alerts the server sends. Its callbacks run on the thread doing the handshake; read Result() there
// or after the handshake. The watch must outlive every connection made with the context.
class TTlsWatch {
 public:
  TTlsWatch(std::string host, std::string clientCertFile);
  ~TTlsWatch();
  TTlsWatch(const TTlsWatch&) = delete;
  TTlsWatch& operator=(const TTlsWatch&) = delete;

  const TTlsDiagnosis& Result() const { return fResult; }
  // The certificates the server sent, leaf first, one line each (see CertificateLine).
  const std::vector<std::string>& Chain() const { return fChain; }
  // True once the server asked for a client certificate that we did not have.
  bool AskedForCertificate() const { return fAsked; }

 private:
  friend SSL_CTX* MakeTlsContext(const TTlsOptions&, TTlsWatch*, TTlsDiagnosis&);
  static int OnVerify(int ok, X509_STORE_CTX* store);
  static void OnInfo(const SSL* ssl, int where, int ret);
  static int OnClientCert(SSL* ssl, X509** cert, EVP_PKEY** key);
  void Verified(int ok, X509_STORE_CTX* store);
  void Alert(int level, int desc);

  std::string fHost, fCertFile;
  TTlsDiagnosis fResult;
  std::vector<std::string> fChain;
  bool fAsked = false;
};

// A client context for o: the server's certificate checked against o.trust and o.host. With watch,
// the watch sees its handshakes. Returns null with fail set when a file cannot be used.
SSL_CTX* MakeTlsContext(const TTlsOptions& o, TTlsWatch* watch, TTlsDiagnosis& fail);

// Our client certificate checked before any connection: readable, within its dates now, matching
// its key. Returns a diagnosis with cause None when all is well.
TTlsDiagnosis CheckClientCertificate(const std::string& certFile, const std::string& keyFile);

// "subject CN=x; issuer CN=y; valid 2024-01-01 00:00:00 UTC to 2025-01-01 00:00:00 UTC"
std::string CertificateLine(X509* cert);
// The names a certificate is for: "DNS:a, IP:127.0.0.1", else its subject's "CN=...".
std::string CertificateNames(X509* cert);
// OpenSSL's queued errors of this thread, taken off the queue, in one line.
std::string SslErrors();
// A certificate's subject or issuer in one line ("CN=Test CA,O=Plant").
std::string NameLine(const X509_NAME* name);
