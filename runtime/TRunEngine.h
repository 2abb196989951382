#pragma once
// The run engine: binds the configuration to the tag server, scans it every 500 ms, composes and
// publishes the messages of fired groups, and writes received values back into tags.
// GUI-free (QtCore only); the monitor window and `velmora --headless` each own one.
// Everything here runs on the thread that owns the object (the main thread); the tag server's
// callbacks are copied and posted to it before they touch anything.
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
#include "runtime/Clock.h"
#include "runtime/PyBinding.h"
#include "runtime/RunMetrics.h"
#include "runtime/TCommBroker.h"
#include "runtime/TagList.h"
#include "runtime/WriteBack.h"
#include "tagserver/KestaApiD.h"

// The script beside a document: the extension (from the last dot of the file name) replaced by
// ".py", or ".py" appended when the file name has no dot (plant.cfg.json -> plant.cfg.py).
std::string ScriptPathFor(const std::string& docPath);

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
  // time for the broker to take the last messages). Also finishes a stop begun by BeginDisconnect.
  void Disconnect();
  // Ends the run without waiting: the scan stops and the tag server is released at once, and the
  // broker sessions finish their graceful close in the background. Stopping() is true and
  // Running() stays true until the last session has closed; then RunStateChanged(false). Connect
  // in the meantime does nothing.
  void BeginDisconnect();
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
  bool PyReady() const { return fbPyReady; }
  TStartState StartState() const { return fStart; }

  // What the run is doing, for monitoring.
  enum TRunPhase : std::uint8_t { rpStopped, rpWaiting, rpRunning, rpStopping };
  TRunPhase Phase() const {
    if (fStopping) return rpStopping;
    if (!fConnected) return rpStopped;
    return TagServerConnected() ? rpRunning : rpWaiting;
  }
  // The run holds a working subscription at the tag server.
  bool TagServerConnected() const { return fConnected && !fStopping && fSyncID >= 0; }
  // This run's counters (main thread only); reset at each run start.
  const TRunMetrics& Metrics() const { return fMetrics; }
  std::chrono::milliseconds ScanInterval() const { return fScanMs; }

  // ---- run state, for the monitor and tests ----
  const TTagList& Tags() const { return fTags; }
  const TBrokers& Brokers() const { return fBrokers; }
  const TKSDatas& Datas() const { return fDatas; }
  TCommBroker* Session(size_t broker) const;

  // One scan (the timer calls it with false; Connect once with true).
  void DoProc(bool bFirst);

  // The tag server's callbacks (library thread): copy and post to the engine's thread.
  static void TagChangeCallback(void* user, std::int32_t handle, std::int32_t n, const void* buffer);
  static void TagReadCallback(void* user, std::int32_t handle, std::int32_t status, std::int32_t n,
                              const tcom_data1* results);

 Q_SIGNALS:
  // true once a run has started, false once it has fully ended (every broker session closed).
  void RunStateChanged(bool running);
  // After each scan: a service manager's watchdog hears that the scan loop still turns.
  void Scanned();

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

  void ApplyRead(std::uint32_t run, const std::vector<TReadValue>& values);
  void ApplyChange(std::uint32_t run, const std::string& buffer, std::int32_t n);
  void NotifyValue(size_t row, const std::string& value);
  struct TPyCall;
  struct TPyMailbox;
  struct TPyGroup {
    bool busy = false;   // its function is queued or running
    size_t skipped = 0;  // fires skipped meanwhile
  };
  static void RunPyTask(const std::shared_ptr<TPyMailbox>& mb, TPyCall& c);

  void ReleaseRun();
  void ReleaseBindings();
  void SessionClosed(unsigned stop);
  void FinishStop();
  void StartPython(const std::string& path);
  void FirePython(size_t broker, size_t group, size_t flat, TMQTTGroup& gr, TKSData1* writeOff);
  void DrainPython();
  void StopPython();
  void SkipRow(size_t broker, size_t group, size_t flat);
  void Row(const std::string& s1, const std::string& sbrk, const std::string& stop, const std::string& body);
  void DoFire(TBroker& br, TMQTTGroup& gr, const TLocalTime& t);
  void ComposeJson(TMQTTGroup& gr, const std::vector<char>& sel, const TLocalTime& t);
  void ComposePython(TMQTTGroup& gr, const std::vector<char>& sel);

  TBrokers& fBrokers;
  const TClock* fClock;
  TLogNotify fLog;
  TGridRows fGridRows;
  TGridNotify fGridRow;
  std::chrono::milliseconds fScanMs{500};
  TStartState fStart = ssNone;
  bool fConnected = false;
  bool fStopping = false;
  unsigned fStopGen = 0;       // which BeginDisconnect a session's close belongs to
  size_t fPendingCloses = 0;   // sessions of that stop still closing

  TTagList fTags;
  TKSDatas fDatas;
  TRunMetrics fMetrics;
  std::vector<std::unique_ptr<TSession>> fSessions;
  QTimer fTimer;
  bool fInProc = false;
  // Bumped at each run start and end; callbacks posted for another run are dropped.
  std::atomic<std::uint32_t> fRun{0};

  // Scan buffers, kept between scans so that a scan allocates only when a body outgrows them.
  std::vector<char> fSel;
  std::string fBody;
  std::string fMsg;
  std::string fStamp;
  std::vector<TKSData1*> fWriteOff;
  std::vector<std::int32_t> fWriteIds;
  std::vector<double> fWriteZeros;
  std::vector<TPyItem> fPyItems;
  size_t fPyCount = 0;
  std::vector<TKSData1*> fZeroOnly;  // first items of Python groups: off now, written off once sent

  // Python: the script and the message functions run on the Python thread; results come back
  // through the mailbox, in the order of the fires.
  bool fbPyReady = false;
  bool fPyScript = false;  // this run's script went to the Python thread (else "python not ready")
  bool fAnyPython = false; // the document has a group of a Python kind
  std::chrono::milliseconds fScriptMs{60000};
  std::shared_ptr<TPyMailbox> fPy;
  std::vector<TPyGroup> fPyGroups;                 // per group, in the scan's order
  std::vector<std::function<void()>> fPyTasks;     // handed to the Python thread after the scan
  std::vector<std::vector<TPyItem>> fPyPool;       // datas vectors that came back, for reuse
};
