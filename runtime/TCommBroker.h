#pragma once
// One broker session: the MQTT client of the broker's kind, the send queue and the log rows.
// Lives on the main thread; the client's network thread only posts events to it.
#include <QObject>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "config/KSCludLdConst.h"
#include "runtime/RunMetrics.h"
#include "runtime/TDiskStore.h"

// Log callback: sender, status word, broker caption, topic, body or error text.
using TLogNotify = std::function<void(void* sender, const std::string& s1, const std::string& sbrk,
                                      const std::string& stop, const std::string& sbody)>;

// Tunables of a session; the defaults are the product's, tests and benchmarks shrink them.
struct TSessionSettings {
  size_t fQueueLimit = 100000;     // messages kept while they cannot be sent; the oldest go first
  size_t fDrainChunk = 1000;       // messages handed over per turn of the event loop
  std::uint64_t fHighWater = 20000;  // handed but not yet written: stop handing over here...
  std::uint64_t fLowWater = 5000;    // ...and go on when the network thread is down to this
  int fBackoffMinMs = 1000;        // reconnect delay: doubles from here after each attempt...
  int fBackoffMaxMs = 30000;       // ...up to here, plus up to a quarter of jitter; an accepted connection resets it
  int fRestartWindowMs = 60000;    // after an accepted connection ends, refused ports are retried at the minimum this long
  int fConnectTimeoutMs = 10000;   // TCP connect, TLS handshake and CONNACK together
  int fCloseTimeoutMs = 10000;     // Close waits this long for the DISCONNECT to go out
  std::function<std::int64_t()> fUnixNow;  // seconds since 1970 for the Azure token; empty: system clock

  // The queue on disk: empty keeps it in memory (fQueueLimit above). With a store, every message
  // is written to it before it counts as queued and leaves it once written (QoS 0) or
  // acknowledged (QoS 1); what is left at a stop or a crash is sent first by the next run.
  std::string fStorePath;
  TStoreLimits fStore;
  size_t fMemWindow = 10000;       // disk: messages held in memory ahead of sending; the rest waits on disk
  int fQos = 0;                    // 0, or 1: at least once (a message leaves the queue at its PUBACK)
  double fRate = 0;                // messages per second at most (a replayed backlog); 0: no limit
  int fQueueRowMs = 1000;          // how often the backlog is looked at for a "Queue" row
};

class TMqttLink;
struct TLinkEnd;

class TCommBroker : public QObject {
  Q_OBJECT
 public:
  // Write-back (subscription map and message handler) is the run engine's; it installs these before Open.
  using TSubsBuilder = std::function<void(TCommBroker& session)>;
  using TMessageHandler = std::function<void(TCommBroker& session, const std::string& topic, const std::string& text)>;

  TCommBroker();
  ~TCommBroker() override;

  void SetWriteBack(TSubsBuilder build, TMessageHandler onMessage);
  // Throws std::runtime_error for an Azure broker whose shared access key is empty.
  void Open(bool bOff, TBroker* br, TLogNotify aLog);
  void DoPublish(const std::string& topic, const std::string& body);
  void DoSendQue();
  // Ends the session, waiting (up to fCloseTimeoutMs) until the DISCONNECT has gone out behind
  // everything already handed to the connection. After BeginClose it waits for that close.
  void Close();
  // The same close without waiting: returns at once, and the wait runs on a thread of its own.
  // Returns true when there was nothing to wait for (the session is closed now); otherwise
  // closed() runs on this session's thread once the connection has ended, unless Close() or the
  // destructor took over the wait first.
  bool BeginClose(std::function<void()> closed);
  bool Closing() const;

  TBroker* fBroker = nullptr;
  bool fbConnected = false;
  TLogNotify fLog;

  // Logs one row with this session as sender and the broker's caption.
  void Log(const std::string& s1, const std::string& stop, const std::string& sbody);

  size_t QueueSize() const;
  // Messages waiting for the broker (queued, in flight, and on disk), their bytes and the oldest's
  // time. In disk mode the figures are the store's at its last commit.
  TQueueBacklog Backlog() const;
  // The store's file when the queue is on disk (empty in memory mode).
  std::string StorePath() const;
  // Takes what the connection has written since the last look off the queue (and counts it as
  // sent), so that figures read while nothing is published are current.
  void Settle();
  // Where this session counts what it does (the run's counters of its broker); null: nowhere.
  void SetCounters(TBrokerCounters* counters);
  // Messages handed to the connection that it has not yet written to its socket.
  size_t InFlight() const;
  TSessionSettings& Settings();

 private:
  struct TImpl;
  std::unique_ptr<TImpl> d;

  void Connect();
  void ScheduleReconnect(bool atMinimum = false);
  void Subscribe();
  void DrainChunk();
  void ConfirmWritten(std::uint64_t written);
  void Failed(TConnFailure why);
  void Trim();
  void FlushOverflow();
  void OnConnack(int rc);
  void OnSubAck();
  void OnMessage(const std::string& topic, const std::string& payload);
  void OnWritable();
  void OnEnded(const TLinkEnd& end);
  void FinishClose(bool ended);
  void OpenStore();
  void CloseStore();
  void OnStoreRows(std::vector<TStoreRow> rows, std::int64_t reached);
  void MaybeFetch();
  void CheckBacklogRow();
};
