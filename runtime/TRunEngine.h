#pragma once
// The run engine: binds the configuration to the tag server, scans it every 500 ms, composes and
// publishes the messages of fired groups, and writes received values back into tags.
// GUI-free (QtCore only); the monitor window and `velmora --headless` each own one.
// Everything here runs on the thread that owns the object (the main thread); the tag server's
// callbacks are copied and posted to it before they touch anything. Every call into the tag server
// (binding, probe, writes) runs on the run's link thread (TTagLink): its library may block a call
// up to its request limit. The link is watched: a lost server is logged once per episode, the
// groups that carry its values skip their fires while it is gone, and the run binds again by itself
// with backoff. A run may start without the server and waits for it.
//
// What may block: the window program's main thread never waits on the network, the tag server,
// the disk or Python. Such work runs on a worker (ui/TBackgroundWork, ui/TConnectionTest, the link
// thread above) with the controls disabled, progress in the status bar and Escape cancelling where
// that is safe; a Stop is BeginDisconnect, whose end the engine reports. The Python call lock of a
// function is held for the whole of its message call, so the main thread never takes it directly:
// the message functions run on their own Python threads (TPyWorker's lanes).
#include <QObject>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/KSCludLdConst.h"
#include "config/Settings.h"
#include "runtime/Clock.h"
#include "runtime/PyBinding.h"
#include "runtime/PyHandoff.h"
#include "runtime/RunMetrics.h"
#include "runtime/TCommBroker.h"
#include "runtime/TagLink.h"
#include "runtime/TagList.h"
#include "runtime/WriteBack.h"
#include "tagserver/KestaApiD.h"


class TRunEngine : public QObject {
  Q_OBJECT
 public:
  // Why the last Connect did or did not start a run.
  enum TStartState : std::uint8_t {
    ssNone,            // Connect was never called
    ssStarted,         // a run is active (fConnected)
    ssAlreadyRunning,  // Connect while running: nothing changed
    ssNoTag,           // the configuration names no tag
    ssNoLibrary,       // the tag server library (or an entry point a run needs) is missing
  };

  // The monitor's tag grid: the row count at each run start, then one call per row as its
  // name and id are set (value empty) and each time its value changes.
  using TGridRows = std::function<void(int rows)>;
  using TGridNotify =
      std::function<void(int row, const std::string& name, const std::string& id, const std::string& value)>;

  explicit TRunEngine(TBrokers& brokers, QObject* parent = nullptr);
  ~TRunEngine() override;

  // ---- settings, before Connect ----
  bool fbOffline = false;
  // Every broker session's rows go here (sender, status, broker caption, topic, body).
  void SetLog(TLogNotify sink) { fLog = std::move(sink); }
  void SetGridNotify(TGridRows rows, TGridNotify row) {
    fGridRows = std::move(rows);
    fGridRow = std::move(row);
  }
  // null: the system clock. Not owned.
  void SetClock(const TClock* clock) { fClock = clock ? clock : &SystemClock(); }
  const TClock& Clock() const { return *fClock; }
  // Longest a message function may run before its message becomes "python error" (0: no limit).
  void SetPythonTimeout(std::chrono::milliseconds limit);
  // Longest the script's module-level code may run at the run start; 60 s.
  void SetScriptTimeout(std::chrono::milliseconds limit) { fScriptMs = limit; }
  // The queue settings (velmora.conf) for the broker sessions; null (the default): each session
  // keeps its queue in memory. Not owned; read at each Connect.
  void SetQueueSettings(const TSettings* settings) { fQueueSettings = settings; }
  // Scan period; 500 ms. Tests that drive DoProc themselves set 0 to keep the timer off.
  void SetScanInterval(std::chrono::milliseconds period) { fScanMs = period; }

  // ---- run control ----
  // True when every broker has the endpoint its kind needs; else the first broker's caption
  // followed by " endpint not set".
  bool Check(std::string& emsg) const;
  // The broker's kind has no endpoint set (the check above, for one broker).
  static bool EndpointMissing(const TBroker& br);
  // Starts a run for the document at path (empty: never saved, no script). May throw what a
  // broker session's Open throws (an Azure broker without key); nothing stays open then.
  void Connect(const std::string& path);
  // Ends the run and returns when every broker session has closed (each may wait up to its close
  // time for the broker to take the last messages; the sessions close side by side, so the wait
  // is the longest of them). Also finishes a stop begun by BeginDisconnect. The window program
  // calls it only once its windows are closing; a window's Stop uses BeginDisconnect.
  void Disconnect();
  // Ends the run without waiting: the scan stops and the tag server is released at once, and the
  // broker sessions finish their graceful close in the background. Stopping() is true and
  // Running() stays true until the last session has closed; then RunStateChanged(false). Connect
  // in the meantime does nothing.
  void BeginDisconnect();
  // What the run is doing, in one line ("running", "waiting for the tag server at …", ...): the
  // window's status and the service manager's STATUS=. StatusChanged() on each change.
  const std::string& StatusText() const { return fStatus; }
  // The tag server link of the run is bound now (ids resolved, subscribed, values read).
  bool LinkUp() const { return fLink == lkUp; }
  // The run's first attempt to bind the tag server has ended, one way or the other.
  bool LinkSettled() const { return fLinkSettled; }
  // Where the tag server is expected, for the rows and the status.
  static std::string TagServerPlace();
  // Test seam: the scan loop stalls (DoProc returns at once without reporting Scanned).
  void StallScanForTest(bool stall) { fStallForTest = stall; }
  // Asks the link thread to check the tag server now (the timer does so at each scan).
  void ProbeLink();
  // Waits until the link thread has done what was handed to it (writes, a bind attempt), then
  // takes the results it posted. For tests and Stop; never on a window's thread during a run.
  void WaitLinkIdle();
  // The tag check (tagserver's ResolveTagIds); during a run through the run's own connection.
  bool ResolveTagIds(std::vector<std::pair<std::string, std::int32_t>>& list);

  // A run is active: from a successful Connect until the run has fully ended. Only the engine
  // changes it; RunStateChanged reports each change once.
  bool Running() const { return fConnected; }
  // The run is ending: Stop was asked for and the broker sessions are still closing.
  bool Stopping() const { return fStopping; }
  std::int32_t fSyncID = -1;
  // The document's script ran without error in this run. The script and the message functions
  // run on the Python thread (TPyWorker): this turns true shortly after the run has started.
  bool PyReady() const { return fPy && fPy->Ready(); }
  TStartState StartState() const { return fStart; }

  // What the run is doing, for monitoring.
  enum TRunPhase : std::uint8_t { rpStopped, rpWaiting, rpRunning, rpStopping };
  TRunPhase Phase() const {
    if (fStopping) return rpStopping;
    if (!fConnected) return rpStopped;
    return TagServerConnected() ? rpRunning : rpWaiting;
  }
  // The run is bound to the tag server now (subscribed, values read).
  bool TagServerConnected() const { return fConnected && !fStopping && fLink == lkUp; }
  // This run's counters (main thread only); reset at each run start.
  const TRunMetrics& Metrics() const { return fMetrics; }
  // For code that changes the run's values in place rather than through the tag server's reports
  // (benchmarks): the next scan looks at every group again.
  void ValuesChanged() { fValuesTouched = true; }
  std::chrono::milliseconds ScanInterval() const { return fScanMs; }

  // ---- run state, for the monitor and tests ----
  const TTagList& Tags() const { return fTags; }
  const TKSDatas& Datas() const { return fDatas; }
  TCommBroker* Session(size_t broker) const;
  // The document the engine runs (the monitor lists its brokers).
  const TBrokers& Brokers() const { return fBrokers; }

  // One scan (the timer calls it with false; Connect once with true).
  void DoProc(bool bFirst);

  // The tag server's callbacks (library thread): copy and post to the engine's thread.
  static void TagChangeCallback(void* user, std::int32_t handle, std::int32_t n, const void* buffer);
  static void TagReadCallback(void* user, std::int32_t handle, std::int32_t status, std::int32_t n,
                              const tcom_data1* results);

 Q_SIGNALS:
  // true once a run has started, false once it has fully ended (every broker session closed).
  void RunStateChanged(bool running);
  // After each scan: a service manager's watchdog hears that the scan loop still turns. The scan
  // also turns while the run waits for the tag server (a restart would not help then).
  void Scanned();
  // StatusText() changed.
  void StatusChanged();

 private:
  struct TReadValue {
    std::int32_t col_id;
    std::uint8_t dtype;
    double number;
    std::string text;
  };
  struct TSession {
    std::unique_ptr<TCommBroker> broker;
    TSubsMap subs;
    TWriteBack writeBack;
  };
  // The result of one bind attempt on the link thread.
  struct TBindResult {
    bool ok = false;
    std::string why;  // the cause when not ok
    std::vector<std::int32_t> ids, katas, lens;
    std::int32_t syncId = -1;
  };
  enum TLinkState : std::uint8_t { lkNone, lkWaiting, lkUp, lkLost };

  void ApplyRead(std::uint32_t run, const std::vector<TReadValue>& values);
  void ApplyChange(std::uint32_t run, const std::string& buffer, std::int32_t n);
  void NotifyValue(size_t row, const std::string& value);

  void ReleaseRun();
  void ReleaseBindings();
  void SessionClosed(unsigned stop);
  void FinishStop();
  void StopLink();
  void StartBind(unsigned attempt);
  void Bound(std::uint32_t run, TBindResult r);
  void LinkLost(std::uint32_t run, const std::string& why);
  // members: the written members' keys as one row names them ("a, b").
  void WriteTags(std::uint32_t run, size_t session, std::vector<std::int32_t> ids, std::string values,
                 std::string members, std::string topic);
  void SetStatus(const std::string& s);
  void Row(const std::string& s1, const std::string& sbrk, const std::string& stop, const std::string& body);
  void PublishPython(size_t broker, size_t group, const std::string& body, std::int32_t writeOffId);
  bool GroupUsesTags(const TMQTTGroup& gr) const;

  TBrokers& fBrokers;
  const TClock* fClock;
  TLogNotify fLog;
  TGridRows fGridRows;
  TGridNotify fGridRow;
  const TSettings* fQueueSettings = nullptr;
  std::chrono::milliseconds fScanMs{500};
  TStartState fStart = ssNone;
  bool fConnected = false;
  bool fStopping = false;
  unsigned fStopGen = 0;       // which BeginDisconnect a session's close belongs to
  size_t fPendingCloses = 0;   // sessions of that stop still closing

  TTagList fTags;
  TKSDatas fDatas;
  TRunMetrics fMetrics;
  // A value of the run changed since the last scan; per group (in the scan's order), whether its
  // last look found nothing to fire for a trigger that reads only values. A scan after which no
  // value changed skips those groups: an idle plant of 100,000 items is not walked twice a second.
  bool fValuesTouched = true;
  std::vector<char> fQuiet;
  std::vector<char> fPlainKeys;  // per group in the scan's order: its keys are written without escaping
  std::vector<std::unique_ptr<TSession>> fSessions;
  QTimer fTimer;
  // While a scan's Python calls are out, what has ended is looked for now and then as well: a
  // later call of the same batch may block, and the batch's own wake comes only at its end.
  QTimer fPyPoll;
  int fPyPollMs = 0;
  void PyPoll(bool posted);
  bool fInProc = false;
  bool fStallForTest = false;
  // Bumped at each run start and end; callbacks posted for another run are dropped.
  std::atomic<std::uint32_t> fRun{0};

  // The tag server link.
  std::unique_ptr<TTagLink> fLinkThread;
  TLinkState fLink = lkNone;
  bool fLinkSettled = false;
  bool fFirstScanDone = false;    // the run's first scan (upload-first groups) has run
  bool fProbing = false;          // a probe is on the link thread
  std::chrono::steady_clock::time_point fProbeSent{};
  size_t fSkippedWhileLost = 0;   // fires skipped in this episode
  std::string fStatus;
  std::string fLinkStatus;  // what the tag server link says ("running", "waiting for ...")
  // Broker sessions whose connection is down, by caption, with the local time it went.
  std::vector<std::pair<std::string, std::string>> fBrokersDown;
  void BrokerRow(const std::string& s1, const std::string& sbrk);

  // Scan buffers, kept between scans so that a scan allocates only when a body outgrows them.
  std::vector<char> fSel;
  std::string fBody;
  std::string fMsg;
  std::string fStamp;
  std::vector<TKSData1*> fWriteOff;
  std::vector<std::int32_t> fWriteIds;
  std::vector<TKSData1*> fZeroOnly;  // first items of Python groups: off now, written off once sent

  std::chrono::milliseconds fScriptMs{60000};
  std::unique_ptr<TPyHandoff> fPy;
};
