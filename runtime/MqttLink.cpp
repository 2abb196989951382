#include "runtime/MqttLink.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mosquitto.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "runtime/TlsCheck.h"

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

void AppendMqttLength(std::string& out, size_t n) {
  do {
    auto digit = static_cast<unsigned char>(n % 128);
    n /= 128;
    if (n > 0) digit |= 0x80;
    out += static_cast<char>(digit);
  } while (n > 0);
}

void AppendMqttPublish(std::string& out, std::string_view topic, std::string_view payload) {
  out += '\x30';  // PUBLISH, QoS 0, no retain
  AppendMqttLength(out, 2 + topic.size() + payload.size());
  out += static_cast<char>(topic.size() >> 8);
  out += static_cast<char>(topic.size() & 0xFF);
  out += topic;
  out += payload;
}

TTlsOptions LinkTlsOptions(const TMqttLinkConfig& cfg) {
  TTlsOptions o;
  o.host = cfg.host;
  o.tls12Only = cfg.tlsVersion == "tlsv1.2";
  o.trust = {cfg.caFile, cfg.caPath};
  o.certFile = cfg.certFile;
  o.keyFile = cfg.keyFile;
  return o;
}

std::shared_ptr<TMqttLink> TMqttLink::Start(const TMqttLinkConfig& cfg, TMqttLinkEvents events, std::string& error) {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });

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
  // QoS 1: how many may wait for their PUBACK at once (also what a crash may send twice).
  if (cfg.qos > 0) mosquitto_max_inflight_messages_set(m, 100);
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
    // Our own context: libmosquitto reads "tlsv1.2" as "1.2 or newer", and the cloud kinds want
    // exactly 1.2; the library only wraps the socket with it and sets SNI.
    link->fWatch = std::make_unique<TTlsWatch>(cfg.host, cfg.certFile);
    TTlsDiagnosis fail;
    SSL_CTX* ctx = MakeTlsContext(LinkTlsOptions(cfg), link->fWatch.get(), fail);
    if (!ctx) {
      error = fail.what;
      return nullptr;
    }
    rc = mosquitto_void_option(m, MOSQ_OPT_SSL_CTX, ctx);  // takes its own reference
    SSL_CTX_free(ctx);
    // Our context is complete: the library must not apply its own defaults (on by default in 2.0).
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_int_option(m, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    error = std::string("Invalid connection settings: ") + mosquitto_strerror(rc);
    return nullptr;
  }
  link->fDirect = cfg.qos == 0 && !cfg.tls;
  if (link->fDirect) {
    link->fWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (link->fWakeFd < 0) link->fDirect = false;  // the library's own path still works
  }
  link->fThread = std::thread([link] { link->Run(); });
  return link;
}

TMqttLink::~TMqttLink() {
  Join();
  if (fMosq) mosquitto_destroy(fMosq);
  if (fWakeFd >= 0) close(fWakeFd);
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

// Network thread: connect, then run the loop until the connection ends, Stop asks, or the
// connection has not come up within its time limit.
void TMqttLink::Run() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(fCfg.connectTimeoutMs);
  TLinkEnd end;
  bool tcpUp = false;
  // Seen before every turn of the loop: whether the TCP connection has come up.
  auto probe = [&] {
    if (tcpUp) return;
    const int fd = mosquitto_socket(fMosq);
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    tcpUp = fd >= 0 && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
  };
  // Resolving and the TCP connect happen here, never on the caller's thread.
  int rc = mosquitto_connect_async(fMosq, fCfg.host.c_str(), fCfg.port, fCfg.keepAlive);
  auto text = [this](int code) {
    // A refused handshake is best told by what the TLS watch saw.
    if (fWatch && fWatch->Result().cause != TTlsCause::None) return fWatch->Result().what;
    std::string t = code == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : std::string(mosquitto_strerror(code));
    if (!fLastError.empty() && code != MOSQ_ERR_CONN_REFUSED)
      t += (!t.empty() && t.back() == '.' ? " " : ": ") + fLastError;
    return t;
  };
  if (rc != MOSQ_ERR_SUCCESS) {
    end.reason = text(rc);
  } else {
    if (fDirect) {
      std::lock_guard<std::mutex> lock(fOutMutex);
      fDirectOpen = true;
    }
    while (true) {
      probe();
      // Until CONNACK the library does everything; our publishes wait for it.
      rc = fDirect && fConnackOk.load() ? DirectTurn() : mosquitto_loop(fMosq, 100, 1);
      if (rc != MOSQ_ERR_SUCCESS) {
        end.reason = text(rc);
        break;
      }
      if (fStop.load()) break;
      if (!fConnack.load() && std::chrono::steady_clock::now() >= deadline) {
        probe();
        const auto* ssl = static_cast<const SSL*>(mosquitto_ssl_get(fMosq));
        const std::string where = fCfg.host + ":" + std::to_string(fCfg.port);
        const std::string limit = std::to_string(fCfg.connectTimeoutMs / 1000) + " s";
        end.reason = "connection timed out: " +
                     (!tcpUp                          ? "no answer to the TCP connect to " + where + " within " + limit
                      : fCfg.tls && !(ssl && SSL_is_init_finished(ssl))
                          ? "the TLS handshake with " + where + " did not finish within " + limit
                          : "no CONNACK from " + where + " within " + limit);
        break;
      }
    }
  }
  if (fDirect) {
    std::lock_guard<std::mutex> lock(fOutMutex);
    fDirectOpen = false;
  }
  if (fDisconnectRc == 0 || fStop.load()) end.reason.clear();
  end.written = fWritten.load();
  end.reached = tcpUp || fConnack.load() || (fWatch && (!fWatch->Chain().empty() || fWatch->Result().cause != TTlsCause::None));
  Report([&](TMqttLinkEvents& e) {
    if (e.onEnded) e.onEnded(end);
  });
  {
    std::lock_guard<std::mutex> lock(fEndMutex);
    fEnded = true;
  }
  fEndCv.notify_all();
}

int TMqttLink::Publish(const std::string& topic, const char* payload, size_t len) {
  if (len > 268435455) return MOSQ_ERR_PAYLOAD_SIZE;
  if (fDirect) return DirectPublish(topic, payload, len);
  int rc = mosquitto_publish(fMosq, nullptr, topic.c_str(), static_cast<int>(len), payload, fCfg.qos, false);
  if (rc == MOSQ_ERR_SUCCESS) fHanded.fetch_add(1);
  return rc;
}

int TMqttLink::Subscribe(const std::string& topic) {
  int rc = mosquitto_subscribe(fMosq, nullptr, topic.c_str(), 0);
  Wake();
  return rc;
}

// Main thread: the same checks as the library's, then the packet is appended to the pending batch.
int TMqttLink::DirectPublish(const std::string& topic, const char* payload, size_t len) {
  if (topic.empty()) return MOSQ_ERR_INVAL;
  if (topic.size() > 65535) return MOSQ_ERR_INVAL;
  if (topic.find('\0') != std::string::npos ||
      mosquitto_validate_utf8(topic.data(), static_cast<int>(topic.size())) != MOSQ_ERR_SUCCESS)
    return MOSQ_ERR_MALFORMED_UTF8;
  if (mosquitto_pub_topic_check(topic.c_str()) != MOSQ_ERR_SUCCESS) return MOSQ_ERR_INVAL;
  if (2 + topic.size() + len > 268435455) return MOSQ_ERR_PAYLOAD_SIZE;  // the remaining length's limit
  bool wake;
  {
    std::lock_guard<std::mutex> lock(fOutMutex);
    if (!fDirectOpen) return MOSQ_ERR_NO_CONN;
    wake = fPending.ends.empty();
    AppendMqttPublish(fPending.bytes, topic, std::string_view(payload, len));
    fPending.ends.push_back(fPending.bytes.size());
    // Counted before the network thread can see it, so Handed() - Written() never goes below 0.
    fHanded.fetch_add(1);
  }
  if (wake) Wake();
  return MOSQ_ERR_SUCCESS;
}

void TMqttLink::Wake() {
  if (fWakeFd < 0) return;
  const std::uint64_t one = 1;
  // EAGAIN only when the counter is full, and then the thread is woken anyway.
  [[maybe_unused]] ssize_t n = write(fWakeFd, &one, sizeof one);
}

// Network thread: the pending batch becomes the one being written. False when nothing is pending.
bool TMqttLink::TakePending() {
  fSending.Clear();
  // A batch of one large message should not hold its memory for the rest of the connection.
  if (fSending.bytes.capacity() > (8u << 20)) std::string().swap(fSending.bytes);
  fSent = fEndsDone = 0;
  std::lock_guard<std::mutex> lock(fOutMutex);
  if (fPending.ends.empty()) return false;
  std::swap(fPending, fSending);
  return true;
}

// Network thread, after CONNACK on a direct connection: one turn of the loop. Writes what it
// can (our batch whole, then the library's packets, then the next batch), then waits up to
// 100 ms for the socket, a wake or more room to write, reads, and keeps the connection alive.
int TMqttLink::DirectTurn() {
  const int fd = mosquitto_socket(fMosq);
  if (fd < 0) return MOSQ_ERR_NO_CONN;
  bool blocked = false;
  while (!blocked) {
    if (fSent < fSending.bytes.size()) {
      const ssize_t n = send(fd, fSending.bytes.data() + fSent, fSending.bytes.size() - fSent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          blocked = true;
          continue;
        }
        return MOSQ_ERR_ERRNO;
      }
      fSent += static_cast<size_t>(n);
      const size_t before = fEndsDone;
      while (fEndsDone < fSending.ends.size() && fSending.ends[fEndsDone] <= fSent) ++fEndsDone;
      if (fEndsDone > before) CountWritten(fEndsDone - before);
      continue;
    }
    if (mosquitto_want_write(fMosq)) {
      const int rc = mosquitto_loop_write(fMosq, 1);
      if (rc != MOSQ_ERR_SUCCESS) return rc;
      if (mosquitto_socket(fMosq) < 0) return MOSQ_ERR_NO_CONN;  // our DISCONNECT went out
      blocked = mosquitto_want_write(fMosq);
      if (blocked) continue;
    }
    if (TakePending()) continue;
    // Everything handed before Stop is written: now the DISCONNECT.
    if (fWantDisconnect.exchange(false)) {
      const int rc = mosquitto_disconnect(fMosq);
      if (rc != MOSQ_ERR_SUCCESS) {
        fStop.store(true);
        return rc;
      }
      continue;
    }
    break;
  }
  pollfd p[2] = {{fd, static_cast<short>(POLLIN | (blocked ? POLLOUT : 0)), 0}, {fWakeFd, POLLIN, 0}};
  if (poll(p, 2, 100) < 0) return errno == EINTR ? MOSQ_ERR_SUCCESS : MOSQ_ERR_ERRNO;
  if (p[1].revents & POLLIN) {
    std::uint64_t v;
    [[maybe_unused]] ssize_t n = read(fWakeFd, &v, sizeof v);
  }
  if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
    const int rc = mosquitto_loop_read(fMosq, 1);
    if (rc != MOSQ_ERR_SUCCESS) return rc;
    if (mosquitto_socket(fMosq) < 0) return MOSQ_ERR_NO_CONN;
  }
  return mosquitto_loop_misc(fMosq);
}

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
  if (graceful && fDirect && fConnackOk.load()) {
    // The network thread sends it once what was handed before is written.
    fWantDisconnect.store(true);
  } else if (!graceful || mosquitto_disconnect(fMosq) != MOSQ_ERR_SUCCESS) {
    fStop.store(true);
  }
  Wake();
  lock.lock();
  if (!fStop.load() && fEndCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return fEnded; }))
    return true;
  fStop.store(true);
  return fEndCv.wait_for(lock, std::chrono::milliseconds(300), [this] { return fEnded; });
}

// Network thread (inside mosquitto_loop).
void TMqttLink::OnConnect(mosquitto* m, void* obj, int rc) {
  auto* self = static_cast<TMqttLink*>(obj);
  self->fConnack.store(true);
  if (rc == 0) mosquitto_log_callback_set(m, nullptr);
  if (rc == 0) self->fConnackOk.store(true);
  self->Report([&](TMqttLinkEvents& e) {
    if (e.onConnack) e.onConnack(rc);
  });
}

// Network thread (inside mosquitto_loop); also for a connection that failed before CONNACK.
void TMqttLink::OnDisconnect(mosquitto*, void* obj, int rc) { static_cast<TMqttLink*>(obj)->fDisconnectRc = rc; }

// Network thread: a QoS 0 PUBLISH has been written whole to the socket, or a QoS 1 PUBLISH has
// been acknowledged (brokers acknowledge in order, so the count tells which).
void TMqttLink::OnPublish(mosquitto*, void* obj, int) { static_cast<TMqttLink*>(obj)->CountWritten(1); }

// Network thread.
void TMqttLink::CountWritten(std::uint64_t n) {
  const std::uint64_t w = fWritten.fetch_add(n) + n;
  if (fWantResume.load() && fHanded.load() - w <= fLowWater.load() && fWantResume.exchange(false)) {
    Report([](TMqttLinkEvents& e) {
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
