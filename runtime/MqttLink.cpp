#include "runtime/MqttLink.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mosquitto.h>
#include <openssl/rand.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>
#include <thread>

namespace {

bool Readable(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  std::fclose(f);
  return true;
}

// The key files carry no pass phrase; without this callback OpenSSL would prompt on the terminal.
int NoPassword(char*, int, int, void*) { return 0; }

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

// The whole TLS set-up in our own context: libmosquitto reads "tlsv1.2" as "1.2 or newer", and the
// cloud kinds want exactly 1.2. The library only wraps the socket with it and sets SNI.
SSL_CTX* MakeTlsContext(const TMqttLinkConfig& cfg, std::string& error) {
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) {
    error = "Cannot create the TLS context: " + SslErrors();
    return nullptr;
  }
  if (cfg.tlsVersion == "tlsv1.2") {
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
  }
  if (SSL_CTX_load_verify_locations(ctx.get(), cfg.caFile.empty() ? nullptr : cfg.caFile.c_str(),
                                    cfg.caPath.empty() ? nullptr : cfg.caPath.c_str()) != 1) {
    error = "Cannot load the trusted certificates (" + cfg.caFile + " " + cfg.caPath + "): " + SslErrors();
    return nullptr;
  }
  // The server's certificate must chain to a trusted root and name the host we asked for.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  unsigned char addr[16];
  bool isIp = inet_pton(AF_INET, cfg.host.c_str(), addr) == 1 || inet_pton(AF_INET6, cfg.host.c_str(), addr) == 1;
  if (isIp ? X509_VERIFY_PARAM_set1_ip_asc(param, cfg.host.c_str()) != 1
           : X509_VERIFY_PARAM_set1_host(param, cfg.host.c_str(), 0) != 1) {
    error = "Invalid host name for TLS: " + cfg.host;
    return nullptr;
  }
  if (!cfg.certFile.empty() || !cfg.keyFile.empty()) {
    if (cfg.certFile.empty() || cfg.keyFile.empty()) {
      error = "A client certificate needs both the certificate file and the private key file";
      return nullptr;
    }
    SSL_CTX_set_default_passwd_cb(ctx.get(), NoPassword);
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), cfg.certFile.c_str()) != 1) {
      error = "Cannot load the client certificate file: " + cfg.certFile + ": " + SslErrors();
      return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), cfg.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      error = "Cannot load the private key file: " + cfg.keyFile + ": " + SslErrors();
      return nullptr;
    }
    if (SSL_CTX_check_private_key(ctx.get()) != 1) {
      error = "The private key file " + cfg.keyFile + " does not match the client certificate " + cfg.certFile;
      return nullptr;
    }
  }
  return ctx.release();
}

}  // namespace

std::string GenerateClientId() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    for (auto& c : b) c = static_cast<unsigned char>(std::rand());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // variant
  static const char* kHex = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : b) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s.substr(0, 23);
}

std::shared_ptr<TMqttLink> TMqttLink::Start(const TMqttLinkConfig& cfg, TMqttLinkEvents events, std::string& error) {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });

  for (auto [path, what] : {std::pair{&cfg.certFile, "client certificate"}, std::pair{&cfg.keyFile, "private key"},
                            std::pair{&cfg.caFile, "trusted certificate"}}) {
    if (cfg.tls && !path->empty() && !Readable(*path)) {
      error = std::string("Cannot read the ") + what + " file: " + *path;
      return nullptr;
    }
  }

  std::shared_ptr<TMqttLink> link(new TMqttLink());
  link->fCfg = cfg;
  link->fEvents = std::move(events);
  mosquitto* m = mosquitto_new(cfg.clientId.c_str(), cfg.cleanSession, link.get());
  if (!m) {
    error = "Cannot create the MQTT client (client id \"" + cfg.clientId + "\"): " + std::strerror(errno);
    return nullptr;
  }
  link->fMosq = m;
  mosquitto_threaded_set(m, true);
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(m, &TMqttLink::OnConnect);
  mosquitto_disconnect_callback_set(m, &TMqttLink::OnDisconnect);
  mosquitto_publish_callback_set(m, &TMqttLink::OnPublish);
  mosquitto_subscribe_callback_set(m, &TMqttLink::OnSubscribe);
  mosquitto_message_callback_set(m, &TMqttLink::OnMessage);
  // Only while connecting: the library formats a line for every packet when a log callback is set.
  mosquitto_log_callback_set(m, &TMqttLink::OnLog);

  int rc = MOSQ_ERR_SUCCESS;
  if (cfg.credentials) rc = mosquitto_username_pw_set(m, cfg.user.c_str(), cfg.pass.c_str());
  if (rc == MOSQ_ERR_SUCCESS && cfg.tls) {
    SSL_CTX* ctx = MakeTlsContext(cfg, error);
    if (!ctx) return nullptr;
    rc = mosquitto_void_option(m, MOSQ_OPT_SSL_CTX, ctx);  // takes its own reference
    SSL_CTX_free(ctx);
    // Our context is complete: the library must not apply its own defaults (on by default in 2.0).
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_int_option(m, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    error = std::string("Invalid connection settings: ") + mosquitto_strerror(rc);
    return nullptr;
  }
  link->fThread = std::thread([link] { link->Run(); });
  return link;
}

TMqttLink::~TMqttLink() {
  Join();
  if (fMosq) mosquitto_destroy(fMosq);
}

// Waits for a thread that has ended its work. On the thread itself (it held the last reference)
// there is nothing to wait for: it is leaving.
void TMqttLink::Join() {
  std::lock_guard<std::mutex> lock(fJoinMutex);
  if (!fThread.joinable()) return;
  if (fThread.get_id() == std::this_thread::get_id()) fThread.detach();
  else fThread.join();
}

void TMqttLink::Report(const std::function<void(TMqttLinkEvents&)>& f) {
  std::lock_guard<std::mutex> lock(fEventsMutex);
  if (!fMuted) f(fEvents);
}

void TMqttLink::Mute() {
  std::lock_guard<std::mutex> lock(fEventsMutex);
  fMuted = true;
}

// Network thread: connect, then run the loop until the connection ends or Stop asks.
void TMqttLink::Run() {
  std::string reason;
  // Resolving and the TCP connect happen here, never on the caller's thread.
  int rc = mosquitto_connect_async(fMosq, fCfg.host.c_str(), fCfg.port, fCfg.keepAlive);
  auto text = [this](int code) {
    std::string t = code == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : std::string(mosquitto_strerror(code));
    if (!fLastError.empty() && code != MOSQ_ERR_CONN_REFUSED)
      t += (!t.empty() && t.back() == '.' ? " " : ": ") + fLastError;
    return t;
  };
  if (rc != MOSQ_ERR_SUCCESS) {
    reason = text(rc);
  } else {
    while (true) {
      rc = mosquitto_loop(fMosq, 100, 1);
      if (rc != MOSQ_ERR_SUCCESS) {
        reason = text(rc);
        break;
      }
      if (fStop.load()) break;
    }
  }
  if (fDisconnectRc == 0 || fStop.load()) reason.clear();
  std::uint64_t written = fWritten.load();
  Report([&](TMqttLinkEvents& e) {
    if (e.onEnded) e.onEnded(reason, written);
  });
  {
    std::lock_guard<std::mutex> lock(fEndMutex);
    fEnded = true;
  }
  fEndCv.notify_all();
}

int TMqttLink::Publish(const std::string& topic, const char* payload, size_t len) {
  if (len > 268435455) return MOSQ_ERR_PAYLOAD_SIZE;
  int rc = mosquitto_publish(fMosq, nullptr, topic.c_str(), static_cast<int>(len), payload, 0, false);
  if (rc == MOSQ_ERR_SUCCESS) fHanded.fetch_add(1);
  return rc;
}

int TMqttLink::Subscribe(const std::string& topic) { return mosquitto_subscribe(fMosq, nullptr, topic.c_str(), 0); }

bool TMqttLink::ArmResume(std::uint64_t lowWater) {
  fLowWater.store(lowWater);
  fWantResume.store(true);
  // Re-check after arming so that a write finishing in between is not missed.
  if (fHanded.load() - fWritten.load() <= lowWater) {
    if (fWantResume.exchange(false)) return true;
  }
  return false;
}

bool TMqttLink::Stop(int timeoutMs, bool graceful) {
  if (!WaitEnded(timeoutMs, graceful)) return false;
  Join();
  return true;
}

bool TMqttLink::WaitEnded(int timeoutMs, bool graceful) {
  std::unique_lock<std::mutex> lock(fEndMutex);
  if (fEnded) return true;
  lock.unlock();
  if (!graceful || mosquitto_disconnect(fMosq) != MOSQ_ERR_SUCCESS) fStop.store(true);
  lock.lock();
  if (!fStop.load() && fEndCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return fEnded; }))
    return true;
  fStop.store(true);
  return fEndCv.wait_for(lock, std::chrono::milliseconds(300), [this] { return fEnded; });
}

// Network thread (inside mosquitto_loop).
void TMqttLink::OnConnect(mosquitto* m, void* obj, int rc) {
  auto* self = static_cast<TMqttLink*>(obj);
  if (rc == 0) mosquitto_log_callback_set(m, nullptr);
  self->Report([&](TMqttLinkEvents& e) {
    if (e.onConnack) e.onConnack(rc);
  });
}

// Network thread (inside mosquitto_loop); also for a connection that failed before CONNACK.
void TMqttLink::OnDisconnect(mosquitto*, void* obj, int rc) { static_cast<TMqttLink*>(obj)->fDisconnectRc = rc; }

// Network thread: a QoS 0 PUBLISH has been written whole to the socket.
void TMqttLink::OnPublish(mosquitto*, void* obj, int) {
  auto* self = static_cast<TMqttLink*>(obj);
  std::uint64_t w = self->fWritten.fetch_add(1) + 1;
  if (self->fWantResume.load() && self->fHanded.load() - w <= self->fLowWater.load() &&
      self->fWantResume.exchange(false)) {
    self->Report([](TMqttLinkEvents& e) {
      if (e.onWritable) e.onWritable();
    });
  }
}

// Network thread.
void TMqttLink::OnSubscribe(mosquitto*, void* obj, int, int, const int*) {
  static_cast<TMqttLink*>(obj)->Report([](TMqttLinkEvents& e) {
    if (e.onSubAck) e.onSubAck();
  });
}

// Network thread: topic and payload are copied here, the library frees them on return.
void TMqttLink::OnMessage(mosquitto*, void* obj, const struct mosquitto_message* msg) {
  std::string topic = msg->topic ? msg->topic : "";
  std::string payload(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
  static_cast<TMqttLink*>(obj)->Report([&](TMqttLinkEvents& e) {
    if (e.onMessage) e.onMessage(std::move(topic), std::move(payload));
  });
}

// Network thread while connecting (the TLS set-up reports its reasons only here).
void TMqttLink::OnLog(mosquitto*, void* obj, int level, const char* str) {
  if (level == MOSQ_LOG_ERR && str) static_cast<TMqttLink*>(obj)->fLastError = str;
}
