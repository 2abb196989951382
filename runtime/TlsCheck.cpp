/*
 * Builds OpenSSL client contexts and turns failures into a cause, a sentence and a remedy.
 * MakeTlsContext loads the trust store, the host to match and the client certificate, then ties an
 * optional watch to the context through an ex-data slot. During a handshake OpenSSL calls the
 * static callbacks, which find the watch through that slot and pass on to Verified and Alert.
 * These two share one result, and the first cause recorded stays. CheckClientCertificate runs
 * without any connection and shares the date check with the alert handling.
 */
#include "runtime/TlsCheck.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace {

// An unset variable and an empty one both come back as empty text, so callers treat them alike.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The key files carry no pass phrase; without this callback OpenSSL would prompt on the terminal.
int NoPassword(char*, int, int, void*) { return 0; }

// The slot number is taken from OpenSSL once, on first use, and is the same for all contexts;
// storing and looking up the watch must both use it.
int WatchIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Null when the context was made without a watch, so the callbacks test the result before using
// it.
TTlsWatch* WatchOf(const SSL* ssl) {
  return ssl ? static_cast<TTlsWatch*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), WatchIndex())) : nullptr;
}

// Dates are printed in UTC, like NowText, so an operator can compare the two in one message.
std::string TimeText(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return "(unknown date)";
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

std::string NowText() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// These deleters let unique_ptr release OpenSSL objects on the early returns below.
struct TBioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct TX509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct TKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Our client certificate's dates against now; cause None when it is within them.
TTlsDiagnosis OwnDates(X509* cert) {
  TTlsDiagnosis d;
  // A negative result means the date lies in the past, a positive one that it is still to come.
  // Hence notAfter is tested for below zero and notBefore for above zero.
  if (X509_cmp_current_time(X509_get0_notAfter(cert)) < 0) {
    d.cause = TTlsCause::ClientCertificate;
    d.what = "our client certificate expired on " + TimeText(X509_get0_notAfter(cert)) + " (" +
             NameLine(X509_get_subject_name(cert)) + ")";
    d.todo = "renew the client certificate, or check this computer's clock (now " + NowText() + ")";
  } else if (X509_cmp_current_time(X509_get0_notBefore(cert)) > 0) {
    d.cause = TTlsCause::ClientCertificate;
    d.what = "our client certificate is not valid before " + TimeText(X509_get0_notBefore(cert)) + " (" +
             NameLine(X509_get_subject_name(cert)) + ")";
    d.todo = "check this computer's clock (now " + NowText() + ")";
  }
  return d;
}

// Null stands both for a file that cannot be opened and for one without a PEM certificate. Reads
// the first certificate of the file, which in a chain file is the client's own.
std::unique_ptr<X509, TX509Deleter> ReadCertificate(const std::string& path) {
  std::unique_ptr<BIO, TBioDeleter> in(BIO_new_file(path.c_str(), "r"));
  if (!in) return nullptr;
  return std::unique_ptr<X509, TX509Deleter>(PEM_read_bio_X509(in.get(), nullptr, NoPassword, nullptr));
}

}  // namespace

// Oldest error first, joined by "; ". Since reading empties the queue, a second call right after
// gives empty text; call it once per failure and keep the string.
std::string SslErrors() {
  std::string out;
  char buf[256];
  while (unsigned long e = ERR_get_error()) {
    ERR_error_string_n(e, buf, sizeof buf);
    out += out.empty() ? "" : "; ";
    out += buf;
  }
  return out;
}

// File and directory are settled separately, so both may be set, or just one. The error_code
// overloads keep an unreadable path from throwing; it then counts as absent.
TTrustStore DefaultTrustStore() {
  TTrustStore t;
  std::error_code ec;
  std::string file = Env("SSL_CERT_FILE");
  if (file.empty()) file = X509_get_default_cert_file();
  if (std::filesystem::exists(file, ec)) t.file = file;
  std::string dir = Env("SSL_CERT_DIR");
  if (dir.empty()) dir = X509_get_default_cert_dir();
  if (std::filesystem::is_directory(dir, ec)) t.dir = dir;
  // With the path kept, MakeTlsContext fails to open it and can name it in its message.
  if (t.file.empty() && t.dir.empty()) t.file = file;  // reported as unreadable
  return t;
}

std::string NameLine(const X509_NAME* name) {
  if (!name) return std::string();
  std::unique_ptr<BIO, TBioDeleter> bio(BIO_new(BIO_s_mem()));
  // RFC 2253 order puts the last part of the name first, so "CN=..." usually leads. Clearing
  // ESC_MSB leaves bytes above 127 as they are instead of as hex escapes, which keeps UTF-8 names
  // readable.
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO, so they are copied before it is freed on return.
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

std::string CertificateNames(X509* cert) {
  std::string out;
  // The decoded list is a copy owned here and must be freed below; it is null when the certificate
  // has no such extension.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    std::string one;
    if (g->type == GEN_DNS) {
      one = "DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                                 static_cast<size_t>(ASN1_STRING_length(g->d.dNSName)));
    } else if (g->type == GEN_IPADD) {
      const int len = ASN1_STRING_length(g->d.iPAddress);
      char buf[INET6_ADDRSTRLEN] = "?";
      inet_ntop(len == 16 ? AF_INET6 : AF_INET, ASN1_STRING_get0_data(g->d.iPAddress), buf, sizeof buf);
      one = std::string("IP:") + buf;
    } else {
      // Other kinds, such as mail addresses or URIs, do not name a host. A certificate with
      // nothing but those ends up at the common name below.
      continue;
    }
    out += (out.empty() ? "" : ", ") + one;
  }
  GENERAL_NAMES_free(names);
  if (out.empty()) {
    // Without alternative names only the common name is left to show (OpenSSL matches it then).
    const X509_NAME* subject = X509_get_subject_name(cert);
    // Searching from -1 starts at the first entry, so the first common name is shown if there are
    // several.
    const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (at >= 0) {
      const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
      out = "CN=" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)),
                                static_cast<size_t>(ASN1_STRING_length(cn)));
    } else {
      out = "no name at all";
    }
  }
  return out;
}

std::string CertificateLine(X509* cert) {
  return "subject " + NameLine(X509_get_subject_name(cert)) + "; issuer " + NameLine(X509_get_issuer_name(cert)) +
         "; valid " + TimeText(X509_get0_notBefore(cert)) + " to " + TimeText(X509_get0_notAfter(cert));
}

// The checks stop at the first problem, from the coarsest to the finest: both paths given,
// certificate readable, PEM, dates, key readable, key matching. With neither path set there is
// nothing to check, and the cause stays None.
TTlsDiagnosis CheckClientCertificate(const std::string& certFile, const std::string& keyFile) {
  TTlsDiagnosis d;
  auto fail = [&](std::string what, std::string todo) {
    d.cause = TTlsCause::ClientCertificate;
    d.what = std::move(what);
    d.todo = std::move(todo);
    return d;
  };
  if (certFile.empty() && keyFile.empty()) return d;
  if (certFile.empty() || keyFile.empty())
    return fail("a client certificate needs both the certificate file and the private key file",
                "set both files of this broker, or neither");
  ERR_clear_error();
  std::unique_ptr<BIO, TBioDeleter> in(BIO_new_file(certFile.c_str(), "r"));
  if (!in)
    return fail("cannot read the client certificate file " + certFile + ": " + std::strerror(errno),
                "check the path of the certificate file and that this user may read it");
  std::unique_ptr<X509, TX509Deleter> cert(PEM_read_bio_X509(in.get(), nullptr, NoPassword, nullptr));
  if (!cert)
    return fail("the client certificate file " + certFile + " holds no PEM certificate",
                "choose the certificate file (PEM, \"-----BEGIN CERTIFICATE-----\")");
  // Dates come before the key, so an expired certificate is reported even if the key file has a
  // problem too.
  if (TTlsDiagnosis dates = OwnDates(cert.get()); dates.cause != TTlsCause::None) return dates;
  std::unique_ptr<BIO, TBioDeleter> keyIn(BIO_new_file(keyFile.c_str(), "r"));
  if (!keyIn)
    return fail("cannot read the private key file " + keyFile + ": " + std::strerror(errno),
                "check the path of the private key file and that this user may read it");
  std::unique_ptr<EVP_PKEY, TKeyDeleter> key(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, NoPassword, nullptr));
  // A key protected by a pass phrase lands here as well: NoPassword supplies none, so decrypting
  // it fails just like a file without a key.
  if (!key)
    return fail("the private key file " + keyFile + " holds no PEM private key without a pass phrase",
                "choose the key file (PEM, not protected by a pass phrase)");
  if (X509_check_private_key(cert.get(), key.get()) != 1)
    return fail("the private key file " + keyFile + " does not match the client certificate " + certFile,
                "choose the key file that was made with this certificate");
  // Errors left in this thread's queue could otherwise be taken for those of a later OpenSSL call.
  ERR_clear_error();
  return d;
}

// The host serves only the wording of a name mismatch. The certificate path tells a missing client
// certificate from a refused one, and lets Alert read the file again.
TTlsWatch::TTlsWatch(std::string host, std::string clientCertFile)
    : fHost(std::move(host)), fCertFile(std::move(clientCertFile)) {}

TTlsWatch::~TTlsWatch() = default;

// OpenSSL calls this for certificates that pass as well as for errors, which is how the chain gets
// recorded on a good handshake too. The connection is found through the store's ex data, and from
// it the watch.
int TTlsWatch::OnVerify(int ok, X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (TTlsWatch* w = WatchOf(ssl)) w->Verified(ok, store);
  return ok;  // the verdict stays OpenSSL's
}

void TTlsWatch::OnInfo(const SSL* ssl, int where, int ret) {
  if (!(where & SSL_CB_READ_ALERT)) return;
  // ret packs the level in the high byte and the description in the low one: 560 is 0x0230, level
  // 2 (fatal) and description 48 (unknown CA).
  if (TTlsWatch* w = WatchOf(ssl)) w->Alert(ret >> 8, ret & 0xFF);
}

// OpenSSL calls this when the server asks for a certificate and none is loaded. Returning 0 lets
// the handshake go on without one; the server may then refuse, and fAsked helps Alert explain why.
int TTlsWatch::OnClientCert(SSL* ssl, X509**, EVP_PKEY**) {
  if (TTlsWatch* w = WatchOf(ssl)) w->fAsked = true;
  return 0;  // we have none to give
}

// Runs several times per handshake. The chain is taken on the first call that yields one, the
// diagnosis on the first error; neither is reset, so a watch used for further handshakes keeps
// what it saw first.
void TTlsWatch::Verified(int ok, X509_STORE_CTX* store) {
  if (fChain.empty()) {
    // The certificates as the server sent them, leaf first.
    if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store)) {
      // Stored as text because the certificates belong to OpenSSL and may be gone when Chain() is
      // read.
      for (int i = 0; i < sk_X509_num(sent); ++i) fChain.push_back(CertificateLine(sk_X509_value(sent, i)));
    } else if (X509* leaf = X509_STORE_CTX_get0_cert(store)) {
      fChain.push_back(CertificateLine(leaf));
    }
  }
  // Later errors of the same check, or of a later handshake, do not replace the first cause.
  if (ok || fResult.cause != TTlsCause::None) return;
  const int err = X509_STORE_CTX_get_error(store);
  const int depth = X509_STORE_CTX_get_error_depth(store);
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  const std::string whose =
      depth == 0 || !cert ? std::string("the server's certificate")
                          : "the CA certificate " + Quoted(NameLine(X509_get_subject_name(cert))) + " in the server's chain";
  TTlsDiagnosis& d = fResult;
  switch (err) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      d.cause = TTlsCause::HostName;
      d.what = "the server's certificate is not for " + Quoted(fHost) + ": it is for " +
               (leaf ? CertificateNames(leaf) : std::string("other names"));
      d.todo = "use an endpoint name the certificate holds, or have the broker's certificate issued for " +
               Quoted(fHost);
      break;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_CERT_UNTRUSTED: {
      // The CA the chain ends at: the issuer of the certificate OpenSSL could go no further from.
      const bool selfSigned = err == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN || err == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT;
      // A self-signed certificate is its own issuer, so its subject is the CA to name. Otherwise
      // the missing CA is the issuer: a server certificate issued by an unknown "CN=Plant CA"
      // gives "CN=Plant CA" here.
      const std::string issuer = cert ? NameLine(selfSigned ? X509_get_subject_name(cert) : X509_get_issuer_name(cert))
                                      : std::string("unknown");
      d.cause = TTlsCause::Untrusted;
      if (err == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT)
        d.what = "the server's certificate is self-signed (" + issuer + ") and not among the trusted certificates";
      else
        d.what = "the server's certificate is not signed by a trusted CA: it was issued by " + Quoted(issuer);
      d.todo = "add the certificate of " + Quoted(issuer) +
               " to the trusted certificates (the file SSL_CERT_FILE names, or the system's store), or connect to "
               "the broker this certificate belongs to";
      break;
    }
    case X509_V_ERR_CERT_HAS_EXPIRED:
      d.cause = TTlsCause::Expired;
      // The subject may be a CA higher up: at depth 1 the text names that CA, so the operator does
      // not renew the wrong certificate.
      d.what = whose + " expired on " + TimeText(X509_get0_notAfter(cert)) + " (valid from " +
               TimeText(X509_get0_notBefore(cert)) + ")";
      d.todo = "have the broker's certificate renewed, or check this computer's clock (now " + NowText() + ")";
      break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      d.cause = TTlsCause::NotYetValid;
      d.what = whose + " is not valid before " + TimeText(X509_get0_notBefore(cert)) + " (valid until " +
               TimeText(X509_get0_notAfter(cert)) + ")";
      d.todo = "check this computer's clock (now " + NowText() + ")";
      break;
    default:
      d.cause = TTlsCause::Other;
      d.what = whose + " was refused: " + X509_verify_cert_error_string(err) +
               (cert ? " (" + NameLine(X509_get_subject_name(cert)) + ")" : std::string());
      d.todo = "check the broker's certificate and the trusted certificates";
      break;
  }
}

// Warnings such as close_notify are part of a normal end and are passed over. A cause already
// recorded by Verified also stays, being more exact than an alert.
void TTlsWatch::Alert(int level, int desc) {
  if (level != SSL3_AL_FATAL || fResult.cause != TTlsCause::None) return;
  TTlsDiagnosis& d = fResult;
  // OpenSSL 3.0 has no name for the TLS 1.3 alert "certificate required".
  const std::string alert =
      "alert " + Quoted(desc == SSL_AD_CERTIFICATE_REQUIRED ? "certificate required"
                                                            : SSL_alert_desc_string_long((level << 8) | desc));
  switch (desc) {
    case SSL_AD_HANDSHAKE_FAILURE:
      // This alert is vague, so it counts as a missing client certificate only if the server asked
      // for one and none is set. In other cases the break leads to the general text at the end.
      if (!(fAsked && fCertFile.empty())) break;
      [[fallthrough]];
    case SSL_AD_CERTIFICATE_REQUIRED:
    case SSL_AD_BAD_CERTIFICATE:
    case SSL_AD_UNSUPPORTED_CERTIFICATE:
    case SSL_AD_CERTIFICATE_REVOKED:
    case SSL_AD_CERTIFICATE_EXPIRED:
    case SSL_AD_CERTIFICATE_UNKNOWN:
    case SSL_AD_UNKNOWN_CA:
    case SSL_AD_ACCESS_DENIED:
      d.cause = TTlsCause::ClientCertRefused;
      // From here one cause covers two situations, told apart by whether a certificate file was
      // configured; the remedies differ.
      if (fCertFile.empty()) {
        d.what = "the broker requires a client certificate and none is set (" + alert + ")";
        d.todo = "set this broker's certificate file and private key file";
      } else {
        // Our own dates say more than the alert when they are the reason.
        TTlsDiagnosis own;
        // The file is read again now because the certificate may have run out since the context
        // was made. If it cannot be read, own keeps cause None and the general wording is used.
        if (auto cert = ReadCertificate(fCertFile)) own = OwnDates(cert.get());
        if (own.cause != TTlsCause::None) {
          d.what = own.what + "; the broker refused it (" + alert + ")";
          d.todo = own.todo;
        } else {
          d.what = "the broker refused our client certificate (" + alert + ")";
          d.todo = "have the client certificate issued by a CA the broker trusts, or add its CA to the broker's "
                   "trusted certificates";
        }
      }
      // Skips the general alert text below, which would overwrite this diagnosis.
      return;
    default:
      break;
  }
  d.cause = TTlsCause::Alert;
  d.what = "the broker ended the TLS handshake (" + alert + ")";
  d.todo = desc == SSL_AD_PROTOCOL_VERSION
               ? "the broker and this client share no TLS version (AWS IoT and Azure IoT Hub sessions use TLS 1.2)"
               : "check the broker's TLS settings (versions, ciphers, client certificates)";
}

// On success the caller owns the context and frees it with SSL_CTX_free, and fail is left
// untouched. On failure the local unique_ptr frees the half-made context.
SSL_CTX* MakeTlsContext(const TTlsOptions& o, TTlsWatch* watch, TTlsDiagnosis& fail) {
  auto failed = [&](TTlsCause cause, std::string what, std::string todo) -> SSL_CTX* {
    fail.cause = cause;
    fail.what = std::move(what);
    fail.todo = std::move(todo);
    return nullptr;
  };
  // Starts with an empty queue so that SslErrors reports only what goes wrong in here.
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return failed(TTlsCause::Other, "Cannot create the TLS context: " + SslErrors(), "");
  // Equal lower and upper bounds leave TLS 1.2 as the one version offered.
  if (o.tls12Only) {
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
  }
  // Opening the files first gives the system's reason, such as a missing file or denied
  // permission, and shows which one is at fault. Empty paths are skipped; the trust directory is
  // not tried here.
  for (const std::string* path : {&o.trust.file, &o.certFile, &o.keyFile}) {
    if (path->empty()) continue;
    if (FILE* f = std::fopen(path->c_str(), "rb")) {
      std::fclose(f);
      continue;
    }
    // Copied at once, since later calls may change errno.
    const std::string why = std::strerror(errno);
    // Compares addresses, not texts: the pointer tells which option is meant even if two options
    // hold the same path.
    if (path == &o.trust.file)
      return failed(TTlsCause::TrustStore, "Cannot read the trusted certificate file: " + *path + " (" + why + ")",
                    "install the CA certificates (ca-certificates) or set SSL_CERT_FILE to a readable file");
    return failed(TTlsCause::ClientCertificate,
                  std::string("Cannot read the ") + (path == &o.certFile ? "client certificate" : "private key") +
                      " file: " + *path + " (" + why + ")",
                  "check the path of the file and that this user may read it");
  }
  // OpenSSL expects null, not empty text, for a part that is not given. Certificates in the
  // directory are looked up during verification, so one missing there shows up in Verified and not
  // here.
  if (SSL_CTX_load_verify_locations(ctx.get(), o.trust.file.empty() ? nullptr : o.trust.file.c_str(),
                                    o.trust.dir.empty() ? nullptr : o.trust.dir.c_str()) != 1)
    return failed(TTlsCause::TrustStore,
                  "Cannot load the trusted certificates (" + o.trust.file + " " + o.trust.dir + "): " + SslErrors(),
                  "point SSL_CERT_FILE at a file of PEM certificates");
  // The server's certificate must chain to a trusted root and name the host we asked for.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, watch ? &TTlsWatch::OnVerify : nullptr);
  // Connections inherit these parameters from the context, so a context serves the one host it was
  // made for.
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx.get());
  // A wildcard must be a whole label: "*.example.com" still matches, "mq*.example.com" does not.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  unsigned char addr[16];
  const bool isIp = inet_pton(AF_INET, o.host.c_str(), addr) == 1 || inet_pton(AF_INET6, o.host.c_str(), addr) == 1;
  if (isIp ? X509_VERIFY_PARAM_set1_ip_asc(param, o.host.c_str()) != 1
           : X509_VERIFY_PARAM_set1_host(param, o.host.c_str(), 0) != 1)
    return failed(TTlsCause::Other, "Invalid host name for TLS: " + o.host, "check the endpoint");
  if (!o.certFile.empty() || !o.keyFile.empty()) {
    if (o.certFile.empty() || o.keyFile.empty())
      return failed(TTlsCause::ClientCertificate,
                    "A client certificate needs both the certificate file and the private key file",
                    "set both files of this broker, or neither");
    // Must come before the key is loaded, or OpenSSL would ask for a pass phrase on the terminal
    // and block the program.
    SSL_CTX_set_default_passwd_cb(ctx.get(), NoPassword);
    // The file may hold intermediate certificates after the client's own; they are sent along so
    // the broker can build the chain.
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), o.certFile.c_str()) != 1)
      return failed(TTlsCause::ClientCertificate,
                    "Cannot load the client certificate file: " + o.certFile + ": " + SslErrors(),
                    "choose the certificate file (PEM)");
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), o.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
      return failed(TTlsCause::ClientCertificate, "Cannot load the private key file: " + o.keyFile + ": " + SslErrors(),
                    "choose the key file (PEM, not protected by a pass phrase)");
    if (SSL_CTX_check_private_key(ctx.get()) != 1)
      return failed(TTlsCause::ClientCertificate,
                    "The private key file " + o.keyFile + " does not match the client certificate " + o.certFile,
                    "choose the key file that was made with this certificate");
  }
  // The context keeps a bare pointer and takes no ownership of the watch. Without this entry
  // WatchOf returns null and the callbacks record nothing.
  if (watch) {
    SSL_CTX_set_ex_data(ctx.get(), WatchIndex(), watch);
    SSL_CTX_set_info_callback(ctx.get(), &TTlsWatch::OnInfo);
    SSL_CTX_set_client_cert_cb(ctx.get(), &TTlsWatch::OnClientCert);
  }
  // Hands the context over; without release it would be freed on return.
  return ctx.release();
}
