#pragma once
// The store-and-forward queue of one broker on disk: an SQLite file (WAL journal) that holds every
// message from the moment it is queued until the broker has it, so that a gateway that stops,
// crashes or loses power picks up where it was. It works on a thread of its own; every call here
// only hands a request over and returns at once (except Close, which waits for the last commit).
//
// Messages are known by a key the session gives them: 1, 2, 3, ... for the messages of this run,
// and 0 or less for the backlog a previous run left (key = sequence number - the highest sequence
// number the file had handed out before this run). The sequence numbers are never reused
// (AUTOINCREMENT), so a restarted store cannot overwrite or resend what it already sent.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// How much is waiting: what the monitor shows, the "Queue" rows say and the metrics export.
struct TQueueBacklog {
  std::uint64_t messages = 0;
  std::uint64_t bytes = 0;     // topics and bodies
  std::int64_t oldestAt = 0;   // Unix time (s) the oldest waiting message was queued; 0 when none
};

// "512 bytes", "1.5 KiB", "2.0 MiB", "1.0 GiB": sizes in rows.
std::string SizeText(std::uint64_t bytes);

struct TStoreLimits {
  long long maxBytes = 1LL << 30;           // topics and bodies kept at most; the oldest go first
  long long maxAgeS = 7 * 86400;            // messages older than this are dropped
  long long minFreeBytes = 256LL << 20;     // below this much free disk the store counts as full
  int commitMs = 200;                       // appends are committed together every commitMs...
  size_t commitCount = 1000;                // ...or every commitCount messages, whichever is first
  size_t memoryLimit = 100000;              // messages kept in memory while the disk cannot be written
  int retryMs = 2000;                       // how often a failed disk is tried again
  std::function<std::int64_t()> unixNow;    // seconds since 1970; empty: the system clock
};

struct TStoreRow {
  std::int64_t key = 0;
  std::string topic, body;
  std::int64_t at = 0;  // Unix time (s) it was queued
};

// Called on the store's thread; receivers copy what they need and post it on.
struct TStoreEvents {
  // A row for the log: status word ("Queue", "Queue Error", "Queue Overflow") and its text.
  std::function<void(const std::string& status, const std::string& text)> onLog;
  // The answer to Fetch: the rows in key order, and the highest key the answer covers (every
  // message up to it that is still stored has been handed over).
  std::function<void(std::vector<TStoreRow> rows, std::int64_t reached)> onRows;
  // n of the oldest messages were dropped to keep to the limits.
  std::function<void(std::uint64_t n)> onDropped;
};

class TDiskStore {
 public:
  // The schema this program writes and reads.
  static constexpr int kSchemaVersion = 1;
  // Marks our files (PRAGMA application_id), so that another program's database is not taken for one.
  static constexpr int kApplicationId = 0x564C4D51;

  // Opens (or creates) the store at path on its own thread. A damaged or foreign file is renamed
  // aside with a row; a file of a newer schema is left alone and the store keeps to memory.
  TDiskStore(std::string path, TStoreLimits limits, TStoreEvents events);
  ~TDiskStore();  // Close()
  TDiskStore(const TDiskStore&) = delete;
  TDiskStore& operator=(const TDiskStore&) = delete;

  // Queues one message under key (keys grow by one per call).
  void Append(std::int64_t key, std::string topic, std::string body);
  // Forgets the messages with keys lo..hi (sent, or acknowledged).
  void Delete(std::int64_t lo, std::int64_t hi);
  // Asks for up to limit stored messages with keys after..upTo (after excluded), answered by onRows.
  void Fetch(std::int64_t after, std::int64_t upTo, size_t limit);
  // Commits what is pending and closes the file; waits for that. The events are not called after.
  // Returns what stays stored for the next run.
  TQueueBacklog Close();

  // The latest figures (updated by the store's thread after each commit; any thread).
  TQueueBacklog Backlog() const;
  // The store writes to its file (false: it keeps to memory, for now or for this run).
  bool OnDisk() const;
  const std::string& Path() const { return fPath; }

 private:
  struct TReq {
    enum TKind : std::uint8_t { rqAppend, rqDelete, rqFetch } kind;
    std::int64_t a = 0, b = 0;
    size_t limit = 0;
    std::string topic, body;
    std::int64_t at = 0;
  };

  void Post(TReq r);
  void Run();
  std::int64_t Now() const;
  void Log(const std::string& status, const std::string& text);
  void OpenFile();
  bool OpenDb(std::string* why);
  void SetAside(const std::string& kind, const std::string& why);
  void CloseDb();
  bool Exec(const char* sql);
  bool Prepare();
  bool Begin();
  void DoAppend(TReq& r);
  void DoDelete(std::int64_t lo, std::int64_t hi);
  void DoFetch(const TReq& r);
  void Commit(bool final);
  void Fail(const std::string& what);
  void Retry();
  void EnforceLimits(bool final);
  void Dropped(std::uint64_t n, std::uint64_t bytes, const std::string& why);
  void Tidy();
  void Publish();
  bool InsertRow(const TStoreRow& row);
  std::string ErrText() const;

  const std::string fPath;
  const TStoreLimits fLim;
  const TStoreEvents fEv;

  // Requests from the session, handed to the thread.
  std::mutex fReqMutex;
  std::condition_variable fReqCv;
  std::deque<TReq> fReqs;
  bool fStop = false;

  mutable std::mutex fFigMutex;
  TQueueBacklog fFigures;
  bool fOnDiskFig = false;

  // ---- the store's thread only ----
  sqlite3* fDb = nullptr;
  sqlite3_stmt* fIns = nullptr;
  sqlite3_stmt* fDel = nullptr;
  sqlite3_stmt* fSel = nullptr;
  sqlite3_stmt* fHead = nullptr;
  bool fDiskOk = false;        // the file is usable right now
  bool fRefused = false;       // never to be written this run (newer schema, cannot be made)
  std::int64_t fBase = 0;      // sequence number = fBase + key
  bool fInTx = false;
  size_t fTxRows = 0;
  std::chrono::steady_clock::time_point fTxStart{};
  std::vector<TStoreRow> fTxAppends;                      // in the open transaction, kept until it commits
  std::vector<std::pair<std::int64_t, std::int64_t>> fTxDeletes;
  std::deque<TStoreRow> fMem;                             // not on disk (the disk failed); keys after every stored one
  std::uint64_t fCount = 0, fBytes = 0;                   // stored and in memory
  std::chrono::steady_clock::time_point fNextRetry{};
  std::chrono::steady_clock::time_point fNextAgeCheck{};
  std::chrono::steady_clock::time_point fLastDrop{};
  std::uint64_t fEpisodeDropped = 0;
  bool fTidyDue = false;
  int fLockFd = -1;
  std::thread fThread;
};

// What a store file holds, read without changing it (velmora --queue): the figures, the newest
// message's time and the first `first` messages. False with *error when it cannot be read.
struct TStoreSummary {
  TQueueBacklog backlog;
  std::int64_t newestAt = 0;
  int version = 0;
  std::vector<TStoreRow> head;
};
bool InspectQueueStore(const std::string& path, size_t first, TStoreSummary* out, std::string* error);

// Where stores live: $STATE_DIRECTORY (a service's StateDirectory), else $XDG_STATE_HOME/velmora,
// else ~/.local/state/velmora.
std::string QueueStateDir();
// The store file of one broker of one document: "DOC.BROKER.queue" in dir, where DOC is the
// document's file name without its extension and BROKER the broker's caption, with '/', '%',
// control characters and a leading '.' written as %XX.
std::string QueueStorePath(const std::string& dir, const std::string& docPath, const std::string& caption);
