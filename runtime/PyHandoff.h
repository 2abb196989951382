#pragma once
// The hand-off between the scan and the message functions: the run's script first (lane 0), then
// each fired Python group's call on its function's own thread (func1..func8). A scan hands each
// function's thread its calls as one batch, run under one lock and one GIL hold; the engine reads
// each call's result as soon as it has ended and is woken once per batch (and once a millisecond
// in a long one). A group whose function is still busy skips its fires; one row per episode says
// which function ran and for how long. Everything here but the batches' runs is on the engine's thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/KSCludLdConst.h"
#include "runtime/PyBinding.h"
#include "runtime/RunMetrics.h"

class TPyHandoff {
 public:
  // One log row (status, broker caption, topic, body).
  using TRow = std::function<void(const std::string& s1, const std::string& sbrk, const std::string& stop,
                                  const std::string& body)>;
  // A body came back for the group; writeOffId >= 0: that tag is to be written 0 now.
  using TPublish = std::function<void(size_t broker, size_t group, const std::string& body, std::int32_t writeOffId)>;
  // Asks the engine's thread to call Drain() soon (from any thread; must not block).
  using TWake = std::function<void()>;

  TPyHandoff(TBrokers& brokers, TRow row, TPublish publish, TWake wake);
  ~TPyHandoff();
  TPyHandoff(const TPyHandoff&) = delete;
  TPyHandoff& operator=(const TPyHandoff&) = delete;

  // The run's start: the interpreter, the groups' state and the script as the first job.
  void Start(std::uint32_t run, const std::string& path, std::chrono::milliseconds scriptLimit);
  // The script went to the Python threads (else the Python groups publish "python not ready").
  bool ScriptQueued() const { return fScript; }
  // The script ran without error in this run.
  bool Ready() const { return fReady; }

  // Where the groups' calls, errors and skipped fires are counted (in the scan's order); null: nowhere.
  void SetCounters(std::vector<TGroupCounters>* groups) { fCounters = groups; }

  // The compose buffer of the next call: fill the first `count` values.
  std::vector<TPyValueAt>& Items() { return fItems; }
  // A fired group: its call is queued on its function's thread with the first `count` items,
  // unless the group's previous call is still busy; then the fire is counted and false returned.
  bool Fire(size_t broker, size_t group, size_t flat, const TMQTTGroup& gr, size_t count, long long unixTime,
            std::int32_t writeOffId);
  // Hands each thread the calls of this scan at once.
  void Post();
  // Publishes what has ended, each batch in its order; logs errors and ended skip episodes.
  void Drain();
  // Calls handed over whose results have not all been published yet.
  bool Out() const { return !fInFlight.empty(); }
  // Once per scan: a call past its limit that has not ended gets one row saying it is blocked.
  void Watch();
  // At Stop: what came back still goes out; running calls are interrupted and, if they do not
  // return, abandoned; nothing else of this run runs.
  void Stop();

 private:
  struct TCall;
  struct TBatch;
  struct TMailbox;
  struct TGroupState {
    bool busy = false;   // its call is queued or running
    size_t skipped = 0;  // fires skipped meanwhile
    std::chrono::steady_clock::time_point since{};  // when its call was handed over
  };
  static void RunBatch(const std::shared_ptr<TMailbox>& mb, TBatch& b);
  TBatch& Batch(int lane);
  void Publish(TCall& c);
  void SkipRow(size_t flat, std::chrono::steady_clock::time_point end);

  TBrokers& fBrokers;
  TRow fRow;
  TPublish fPublish;
  std::shared_ptr<TMailbox> fMb;
  std::uint32_t fRun = 0;
  bool fReady = false;
  bool fScript = false;
  bool fAnyPython = false;
  bool fDraining = false;
  std::uint64_t fStops = 0;  // Stop() calls: a drain stops publishing when one comes between
  std::vector<TGroupState> fGroups;                        // per group, in the scan's order
  std::vector<std::pair<size_t, size_t>> fWhere;           // flat -> broker, group
  // The Python groups' texts for the whole run, by the group's place in the scan.
  std::shared_ptr<const std::vector<TPyGroupTexts>> fTexts;
  std::vector<std::shared_ptr<TBatch>> fScan;      // per lane: this scan's calls, handed over after it
  std::vector<std::shared_ptr<TBatch>> fInFlight;  // handed over, in that order, not yet through
  std::vector<std::shared_ptr<TBatch>> fPool;      // through: their calls' storage serves again
  std::vector<std::uint64_t> fReported;            // per lane: the call whose blocked row was written
  std::chrono::steady_clock::time_point fFireTime{};  // read at this scan's first fire
  bool fFireTimeRead = false;
  std::vector<TPyValueAt> fItems;
  std::vector<TGroupCounters>* fCounters = nullptr;
  TGroupCounters* Counters(size_t flat) { return fCounters && flat < fCounters->size() ? &(*fCounters)[flat] : nullptr; }
};

// The script beside a document: the extension (from the last dot of the file name) replaced by
// ".py", or ".py" appended when the file name has no dot (plant.cfg.json -> plant.cfg.py).
std::string ScriptPathFor(const std::string& docPath);
