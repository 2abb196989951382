#pragma once
// One connection attempt to an MQTT broker: a libmosquitto handle and the network thread that
// drives it. The link never reconnects by itself; when the connection ends (or never comes up)
// it reports onEnded once and its thread finishes. The owner makes a new link to reconnect, so
// a dead connection's unsent packets can never leak into the next one.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct mosquitto;
class TTlsWatch;
struct TTlsOptions;

struct TMqttLinkConfig {
  std::string host;
  int port = 1883;
  std::string clientId;
  bool cleanSession = true;
  int keepAlive = 300;
  bool credentials = false;  // user name and password are sent only when true
  std::string user, pass;
  bool tls = false;
  std::string tlsVersion;    // empty: negotiated; "tlsv1.2" forces TLS 1.2
  std::string caFile, caPath;
  std::string certFile, keyFile;
  int connectTimeoutMs = 10000;  // TCP connect, TLS handshake and CONNACK together
  int qos = 0;                   // of every publish: 0, or 1 (then Written() counts PUBACKs)
};

// How a connection ended.
struct TLinkEnd {
  std::string reason;         // readable text, empty after our own clean disconnect
  std::uint64_t written = 0;  // publishes written whole to the socket
  bool reached = false;       // the broker took the TCP connection (it refused us, or it is there)
};

// Every callback runs on the link's network thread; receivers copy what they need and post it on.
struct TMqttLinkEvents {
  std::function<void(int rc)> onConnack;
  std::function<void()> onSubAck;
  std::function<void(std::string topic, std::string payload)> onMessage;
  std::function<void()> onWritable;  // after ArmResume: the unsent backlog fell to the low-water mark
  // The connection is over (or never came up).
  std::function<void(const TLinkEnd& end)> onEnded;
};

class TMqttLink : public std::enable_shared_from_this<TMqttLink> {
 public:
  // Makes the handle, applies cfg and starts the network thread, which connects.
  // Returns nullptr with error set when the settings are refused (unreadable files, bad options).
  static std::shared_ptr<TMqttLink> Start(const TMqttLinkConfig& cfg, TMqttLinkEvents events, std::string& error);
  ~TMqttLink();
  TMqttLink(const TMqttLink&) = delete;
  TMqttLink& operator=(const TMqttLink&) = delete;

  // Main thread. Return libmosquitto's codes (MOSQ_ERR_SUCCESS when handed to the connection).
  // A publish counts as written once it is in the socket (QoS 0) or the broker acknowledged it (QoS 1).
  int Publish(const std::string& topic, const char* payload, size_t len);
  int Subscribe(const std::string& topic);
  std::uint64_t Handed() const { return fHanded.load(); }
  std::uint64_t Written() const { return fWritten.load(); }
  // Asks for one onWritable when Handed()-Written() <= lowWater. Returns true (and asks nothing)
  // when that is already so.
  bool ArmResume(std::uint64_t lowWater);
  // Makes the thread finish: with graceful, after sending DISCONNECT (and what is queued before
  // it), waiting at most timeoutMs; otherwise at once. Returns true when the thread has finished
  // and has been joined (its per-thread library state freed); a thread still resolving the host
  // name finishes later on its own and is joined by the destructor.
  bool Stop(int timeoutMs, bool graceful);
  // Drops every callback: nothing is reported after this returns.
  void Mute();

 private:
  TMqttLink() = default;
  void Run();
  void Report(const std::function<void(TMqttLinkEvents&)>& f);

  static void OnConnect(mosquitto*, void* obj, int rc);
  static void OnDisconnect(mosquitto*, void* obj, int rc);
  static void OnPublish(mosquitto*, void* obj, int mid);
  static void OnSubscribe(mosquitto*, void* obj, int mid, int qos_count, const int* granted);
  static void OnMessage(mosquitto*, void* obj, const struct mosquitto_message* msg);
  static void OnLog(mosquitto*, void* obj, int level, const char* str);
  void CountWritten(std::uint64_t n);

  // Plain QoS 0 connections write their PUBLISH packets themselves, many to a write, instead of
  // one write (and one wake of this thread) per packet through the library's queue. The library
  // still connects, reads, pings and writes its own packets, always between two of our batches.
  struct TOutBatch {
    std::string bytes;
    std::vector<std::size_t> ends;  // where each packet ends in bytes
    void Clear() {
      bytes.clear();
      ends.clear();
    }
  };
  int DirectPublish(const std::string& topic, const char* payload, size_t len);
  int DirectTurn();
  bool TakePending();
  void Wake();
  bool fDirect = false;
  int fWakeFd = -1;
  std::mutex fOutMutex;
  TOutBatch fPending;       // handed by Publish, under fOutMutex
  bool fDirectOpen = false;  // under fOutMutex: the socket is there, Publish may hand over
  std::atomic<bool> fConnackOk{false};
  std::atomic<bool> fWantDisconnect{false};
  // network thread only
  TOutBatch fSending;
  std::size_t fSent = 0, fEndsDone = 0;

  mosquitto* fMosq = nullptr;
  TMqttLinkConfig fCfg;
  std::unique_ptr<TTlsWatch> fWatch;  // says why a TLS handshake was refused
  std::mutex fEventsMutex;
  TMqttLinkEvents fEvents;
  bool fMuted = false;

  std::atomic<bool> fStop{false};
  std::atomic<std::uint64_t> fHanded{0};
  std::atomic<std::uint64_t> fWritten{0};
  std::atomic<bool> fWantResume{false};
  std::atomic<std::uint64_t> fLowWater{0};

  // network thread only
  std::string fLastError;
  int fDisconnectRc = -1;
  std::atomic<bool> fConnack{false};

  std::mutex fEndMutex;
  std::condition_variable fEndCv;
  bool fEnded = false;
  // The network thread. It holds a reference to the link while it runs, so the destructor runs
  // after its work or on the thread itself.
  std::mutex fJoinMutex;
  std::thread fThread;
  void Join();
  bool WaitEnded(int timeoutMs, bool graceful);
};

// The TLS settings of cfg (host, exact version, trusted certificates, client certificate), as the
// sessions and the connection check both make their contexts.
TTlsOptions LinkTlsOptions(const TMqttLinkConfig& cfg);

// A packet's remaining length as MQTT encodes it: 1 to 4 bytes, 7 bits each, least significant first.
void AppendMqttLength(std::string& out, size_t n);
// An MQTT 3.1.1 PUBLISH at QoS 0 without retain, appended to out. The caller has checked the topic
// (at most 65,535 bytes) and that 2 + topic + payload is at most 268,435,455 bytes.
void AppendMqttPublish(std::string& out, std::string_view topic, std::string_view payload);

// Client identifier as the platform's clients make it: a random GUID as 32 hex digits, first 23.
std::string GenerateClientId();
