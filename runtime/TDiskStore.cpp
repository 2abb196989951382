/*
 * Keeps a message queue in an SQLite file and does the database work on one thread owned by
 * TDiskStore. Callers post append, delete and fetch requests; Run takes them in batches, groups
 * writes into transactions and hands fetched rows, log rows and drop counts back through callbacks
 * on that same thread. When a write fails, the rows of the open transaction move to memory and
 * Retry later writes them back; when the file cannot be used at all, the run stays in memory.
 * Publish copies the figures under a mutex for other threads. InspectQueueStore reads a store file
 * through a connection of its own.
 */
#include "runtime/TDiskStore.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "runtime/Clock.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string HomeDir() {
  const char* h = std::getenv("HOME");
  if (h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

// Creates one prefix after another: "/a/b" gives mkdir of "/a", then of "/a/b". EEXIST also comes
// back for a plain file of that name, so the closing stat decides whether the result really is a
// directory. An empty string fails there too.
bool MakeDirs(const std::string& dir) {
  std::string p;
  size_t i = 0;
  while (i != std::string::npos) {
    i = dir.find('/', i + 1);
    p = dir.substr(0, i);
    if (p.empty()) continue;
    if (mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string FileName(const std::string& path) {
  size_t s = path.rfind('/');
  return s == std::string::npos ? path : path.substr(s + 1);
}

// "/a/b" gives "/a", "/b" gives "/", and a bare "b" gives ".", so the result can be passed to
// mkdir or statvfs as it is.
std::string Folder(const std::string& path) {
  size_t s = path.rfind('/');
  return s == std::string::npos ? "." : s == 0 ? "/" : path.substr(0, s);
}

// Makes one file name component out of free text: "a/b" becomes "a%2Fb" and ".x" becomes "%2Ex".
// The percent sign is escaped as well, so two different texts cannot end up as the same name.
// Bytes from 0x80 up pass through, which keeps UTF-8 readable.
std::string Escape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '%' || c == '\\' || (i == 0 && c == '.')) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The one measure of a message's size, used for the size column, for fBytes and for the limits.
// Adding and subtracting must both use it, or the byte figure drifts.
std::uint64_t RowBytes(const std::string& topic, const std::string& body) { return topic.size() + body.size(); }

}  // namespace

std::string SizeText(std::uint64_t bytes) {
  char buf[32];
  if (bytes >= (1ULL << 30))
    std::snprintf(buf, sizeof buf, "%.1f GiB", static_cast<double>(bytes) / (1ULL << 30));
  else if (bytes >= (1ULL << 20))
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1ULL << 20));
  else if (bytes >= 1024)
    std::snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(bytes) / 1024);
  else
    std::snprintf(buf, sizeof buf, "%llu bytes", static_cast<unsigned long long>(bytes));
  return buf;
}

std::string QueueStateDir() {
  // A service's StateDirectory= arrives as $STATE_DIRECTORY (several are separated by ':').
  if (const char* s = std::getenv("STATE_DIRECTORY"); s && *s == '/') {
    // "/a:/b" gives "/a". This directory is returned without the program's own subfolder, unlike
    // the two fallbacks below.
    std::string d = s;
    return d.substr(0, d.find(':'));
  }
  // XDG says a relative value is invalid and must be ignored.
  const char* x = std::getenv("XDG_STATE_HOME");
  std::string base = (x && *x == '/') ? std::string(x) : HomeDir() + "/.local/state";
  return base + "/velmora";
}

std::string QueueStorePath(const std::string& dir, const std::string& docPath, const std::string& caption) {
  std::string doc = FileName(docPath);
  // Cuts just the last extension: "/x/plant.main.cfg" with caption "A/B" gives
  // "plant.main.A%2FB.queue". The test dot > 0 keeps a name such as ".hidden" from becoming empty.
  if (size_t dot = doc.rfind('.'); dot != std::string::npos && dot > 0) doc.erase(dot);
  if (doc.empty()) doc = "untitled";
  return dir + "/" + Escape(doc) + "." + Escape(caption) + ".queue";
}

TDiskStore::TDiskStore(std::string path, TStoreLimits limits, TStoreEvents events)
    : fPath(std::move(path)), fLim(std::move(limits)), fEv(std::move(events)) {
  // Started in the body, once the members Run uses are set up. The file is opened on the new
  // thread, so the constructor neither waits for it nor reports a failure; that arrives as a log
  // row.
  fThread = std::thread([this] { Run(); });
}

TDiskStore::~TDiskStore() { Close(); }

// Keys must rise from one call to the next: DoDelete finds rows in fMem by binary search, and a
// repeated key violates the table's primary key.
void TDiskStore::Append(std::int64_t key, std::string topic, std::string body) {
  TReq r{TReq::rqAppend};
  r.a = key;
  r.topic = std::move(topic);
  r.body = std::move(body);
  // Stamped on the caller's thread, so the age counts from queueing and not from the write. The
  // store's thread calls Now as well, so a clock function given in the limits must bear calls from
  // both.
  r.at = Now();
  Post(std::move(r));
}

void TDiskStore::Delete(std::int64_t lo, std::int64_t hi) {
  TReq r{TReq::rqDelete};
  r.a = lo;
  r.b = hi;
  Post(std::move(r));
}

void TDiskStore::Fetch(std::int64_t after, std::int64_t upTo, size_t limit) {
  TReq r{TReq::rqFetch};
  r.a = after;
  r.b = upTo;
  r.limit = limit;
  Post(std::move(r));
}

void TDiskStore::Post(TReq r) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(fReqMutex);
    // The thread looks at the queue after every batch: only an empty queue can find it asleep.
    wake = fReqs.empty();
    // Pushed after wake is worked out; the other way round the queue would never look empty and
    // the thread would not be notified.
    fReqs.push_back(std::move(r));
  }
  if (wake) fReqCv.notify_one();
}

// Requests posted before this call are still carried out, and the figures returned are those of
// Run's final Publish. A second call finds nothing to join and just returns them again. It must
// not be called from one of the store's callbacks, because the thread would then join itself.
TQueueBacklog TDiskStore::Close() {
  {
    std::lock_guard<std::mutex> lock(fReqMutex);
    fStop = true;
  }
  fReqCv.notify_one();
  if (fThread.joinable()) fThread.join();
  return Backlog();
}

// Gives the figures of the last Publish, so appends in a transaction that is still open do not
// show yet.
TQueueBacklog TDiskStore::Backlog() const {
  std::lock_guard<std::mutex> lock(fFigMutex);
  return fFigures;
}

bool TDiskStore::OnDisk() const {
  std::lock_guard<std::mutex> lock(fFigMutex);
  return fOnDiskFig;
}

std::int64_t TDiskStore::Now() const { return fLim.unixNow ? fLim.unixNow() : SystemClock().UnixNow(); }

void TDiskStore::Log(const std::string& status, const std::string& text) {
  if (fEv.onLog) fEv.onLog(status, text);
}

// Reads the connection's latest error, so it has to be called before the next statement on it.
// Callers build the text before Fail issues its ROLLBACK.
std::string TDiskStore::ErrText() const { return fDb ? sqlite3_errmsg(fDb) : "cannot open"; }

bool TDiskStore::Exec(const char* sql) { return sqlite3_exec(fDb, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// ---- the store's thread ----

void TDiskStore::Run() {
  OpenFile();
  Publish();
  std::deque<TReq> batch;
  while (true) {
    bool stop = false;
    {
      std::unique_lock<std::mutex> lock(fReqMutex);
      // Sleeps until the earliest of three deadlines: one second for the age check, the open
      // transaction's commit time, and the next retry while rows wait in memory.
      auto until = SteadyClock::now() + std::chrono::seconds(1);
      if (fInTx) until = std::min(until, fTxStart + std::chrono::milliseconds(fLim.commitMs));
      if (!fDiskOk && !fRefused && !fMem.empty()) until = std::min(until, fNextRetry);
      fReqCv.wait_until(lock, until, [this] { return fStop || !fReqs.empty(); });
      // Emptying fReqs under the lock makes the next Post see an empty queue and notify. Because
      // fStop is read under the same lock, a stop seen here comes with the requests posted before
      // it.
      batch.swap(fReqs);
      stop = fStop;
    }
    for (TReq& r : batch) {
      switch (r.kind) {
        case TReq::rqAppend: DoAppend(r); break;
        case TReq::rqDelete: DoDelete(r.a, r.b); break;
        case TReq::rqFetch: DoFetch(r); break;
      }
      // Checked per request, so a large batch is split: with commitCount 500, a batch of 1200
      // appends commits after 500 and 1000, and the last 200 wait for commitMs. Deletes do not add
      // to fTxRows.
      if (fInTx && fTxRows >= fLim.commitCount) Commit(false);
    }
    batch.clear();
    const auto now = SteadyClock::now();
    if (fInTx && now - fTxStart >= std::chrono::milliseconds(fLim.commitMs)) Commit(false);
    if (!fDiskOk && !fRefused && now >= fNextRetry) Retry();
    if (!fInTx && fDiskOk && now >= fNextAgeCheck) {
      // Age limit and free-space floor are checked at least once a second, also while idle.
      if (Begin()) Commit(false);
    }
    // Waits until no transaction is open, since a WAL checkpoint cannot run inside one.
    if (fTidyDue && fCount == 0 && fDiskOk && !fInTx) Tidy();
    if (stop) break;
  }
  Commit(true);
  if (fCount == 0 && fDiskOk) Tidy();
  // Must come before CloseDb, which finalizes the statement Publish reads the oldest row with and
  // clears fDiskOk.
  Publish();
  CloseDb();
  // The lock goes last, so that another process cannot open the store while this one is still
  // closing it.
  if (fLockFd >= 0) close(fLockFd);
  fLockFd = -1;
}

void TDiskStore::OpenFile() {
  const std::string dir = Folder(fPath);
  if (!MakeDirs(dir)) {
    fRefused = true;
    Log("Queue Error", "The queue store's folder " + dir + " cannot be made (" + std::strerror(errno) +
                           "); this run keeps its queue in memory");
    return;
  }
  // One gateway per store: a second one would send the same messages.
  const std::string lockPath = fPath + ".lock";
  // O_CLOEXEC matters because a flock belongs to the open file: a child program that inherited the
  // descriptor would keep the store locked after this process ended.
  int lfd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // LOCK_NB makes a held lock fail at once instead of blocking the thread until the other process
  // ends.
  if (lfd < 0 || flock(lfd, LOCK_EX | LOCK_NB) != 0) {
    if (lfd >= 0) close(lfd);
    fRefused = true;
    Log("Queue Error", "The queue store " + fPath +
                           " is in use by another gateway (or its lock cannot be taken); this run keeps its queue in memory");
    return;
  }
  // Held while the store is open; the kernel lets it go however the process ends.
  fLockFd = lfd;

  // A file that is not SQLite at all (a text file, zeros, a cut-off header) is set aside before
  // the library touches it.
  struct stat st {};
  // An absent or empty file skips this check; OpenDb creates the tables in it.
  if (stat(fPath.c_str(), &st) == 0 && st.st_size > 0) {
    char head[16] = {};
    FILE* f = std::fopen(fPath.c_str(), "rb");
    size_t got = f ? std::fread(head, 1, sizeof head, f) : 0;
    if (f) std::fclose(f);
    // The 16 bytes compared are the 15 characters and the terminating zero, which is part of the
    // SQLite header.
    if (got < sizeof head || std::memcmp(head, "SQLite format 3", 16) != 0) {
      // Zeros or a cut-off header: a store that was damaged; anything else: some other file.
      const bool damaged = std::all_of(head, head + got, [](char c) { return c == 0; }) ||
                           std::memcmp(head, "SQLite format 3", got) == 0;
      // A file holding just "SQLite " matches as far as it goes and counts as damaged, while one
      // holding "hello" counts as foreign.
      SetAside(damaged ? "damaged" : "foreign",
               damaged ? "its header is missing or zeroed" : "it is not an SQLite database");
    }
  }
  std::string why;
  if (OpenDb(&why)) return;
  // Set by OpenDb for a newer schema version. Returning here is what keeps SetAside from moving
  // that file.
  if (fRefused) return;
  // The connection must be gone before the rename; an open handle would go on using the moved
  // file.
  CloseDb();
  SetAside(why.rfind("foreign:", 0) == 0 ? "foreign" : "damaged", why.substr(why.find(':') + 1));
  // Normally finds no file and creates a new one. If the rename failed it meets the old file
  // again, and the run falls back to memory.
  if (!OpenDb(&why)) {
    CloseDb();
    fRefused = true;
    Log("Queue Error", "The queue store " + fPath + " cannot be made (" + why + "); this run keeps its queue in memory");
  }
}

// why: "damaged: ..." or "foreign: ..." when the file should be set aside.
bool TDiskStore::OpenDb(std::string* why) {
  // NOMUTEX fits because just the store's thread uses this connection. A new use from another
  // thread would need its own connection, as InspectQueueStore has.
  if (sqlite3_open_v2(fPath.c_str(), &fDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    *why = "damaged: " + ErrText();
    return false;
  }
  sqlite3_extended_result_codes(fDb, 1);
  sqlite3_busy_timeout(fDb, 2000);
  // Reads the first column of the first row. On failure *out keeps its value, which the
  // sqlite_sequence lookup below relies on.
  auto one = [this](const char* sql, std::int64_t* out) {
    sqlite3_stmt* st = nullptr;
    bool ok = sqlite3_prepare_v2(fDb, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW;
    if (ok) *out = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return ok;
  };
  // SQLite does not read the file when opening it, so these first queries are where a damaged
  // header or schema shows.
  std::int64_t appId = 0, version = 0, tables = 0;
  if (!one("PRAGMA application_id", &appId) || !one("PRAGMA user_version", &version) ||
      !one("SELECT count(*) FROM sqlite_schema", &tables)) {
    *why = "damaged: " + ErrText();
    return false;
  }
  // The table and both id numbers are written in one transaction. A crash halfway leaves no table
  // and application id 0, so the next start lands here again. The journal mode is set before BEGIN
  // because it cannot change to WAL inside a transaction.
  if (tables == 0 && appId == 0) {
    // New (or empty) file: incremental vacuum must be chosen before the first table.
    if (!Exec("PRAGMA auto_vacuum=INCREMENTAL") || !Exec("PRAGMA journal_mode=WAL") || !Exec("BEGIN") ||
        !Exec("CREATE TABLE queue(seq INTEGER PRIMARY KEY AUTOINCREMENT, at INTEGER NOT NULL, "
              "topic TEXT NOT NULL, body TEXT NOT NULL, size INTEGER NOT NULL)") ||
        !Exec(("PRAGMA application_id=" + std::to_string(kApplicationId)).c_str()) ||
        !Exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str()) || !Exec("COMMIT")) {
      *why = "damaged: " + ErrText();
      return false;
    }
    version = kSchemaVersion;
    appId = kApplicationId;
  }
  // Tested before the version, because user_version has a meaning of its own in another program's
  // database.
  if (appId != kApplicationId) {
    *why = "foreign: it is another program's database";
    return false;
  }
  if (version > kSchemaVersion) {
    // A newer program's store: never touched, never wiped.
    fRefused = true;
    CloseDb();
    Log("Queue Error", "The queue store " + fPath + " has schema version " + std::to_string(version) +
                           ", which this program does not know (it knows " + std::to_string(kSchemaVersion) +
                           "); the file is left as it is and this run keeps its queue in memory");
    return false;
  }
  if (version != kSchemaVersion) {
    *why = "damaged: its schema version " + std::to_string(version) + " is not a queue store's";
    return false;
  }
  {
    // quick_check returns a single row "ok", or else rows that describe problems. They are joined
    // for the log until the text has reached 200 bytes; an empty result means the check itself
    // could not run.
    sqlite3_stmt* st = nullptr;
    std::string result;
    if (sqlite3_prepare_v2(fDb, "PRAGMA quick_check", -1, &st, nullptr) == SQLITE_OK)
      while (sqlite3_step(st) == SQLITE_ROW) {
        const auto* t = sqlite3_column_text(st, 0);
        if (result.size() < 200) result += (result.empty() ? "" : "; ") + std::string(t ? reinterpret_cast<const char*>(t) : "");
      }
    sqlite3_finalize(st);
    if (result != "ok") {
      *why = "damaged: " + (result.empty() ? ErrText() : result);
      return false;
    }
  }
  // The synchronous setting is not stored in the file, so it is made on each open. With WAL, FULL
  // syncs the log at every commit, so a committed message survives a power cut.
  std::int64_t seqMax = 0, tableMax = 0, count = 0, bytes = 0;
  if (!Exec("PRAGMA journal_mode=WAL") || !Exec("PRAGMA synchronous=FULL") ||
      !one("SELECT count(*) FROM queue", &count) ||
      !one("SELECT coalesce(max(seq),0) FROM queue", &tableMax) ||
      !one("SELECT coalesce(sum(size),0) FROM queue", &bytes) || !Prepare()) {
    *why = "damaged: " + ErrText();
    return false;
  }
  // AUTOINCREMENT records the highest seq ever used here, even after the rows are gone. A store
  // that has had no insert yet has no such row, and seqMax stays 0.
  one("SELECT seq FROM sqlite_sequence WHERE name='queue'", &seqMax);
  // Keys of this run are offsets from fBase. If rows 118 to 120 are left over, fBase is 120, those
  // rows read back as keys -2 to 0, and a new key 1 is stored as seq 121. Numbers of earlier runs
  // are thus not reused.
  fBase = std::max(seqMax, tableMax);
  fCount = static_cast<std::uint64_t>(count);
  fBytes = static_cast<std::uint64_t>(bytes);
  fDiskOk = true;
  if (fCount > 0)
    Log("Queue", std::to_string(fCount) + " messages (" + SizeText(fBytes) + ") left by an earlier run are in " +
                     fPath + "; they are sent first, in order");
  return true;
}

// These statements live as long as the connection. RETURNING size lets DoDelete correct the
// figures without a second query.
bool TDiskStore::Prepare() {
  return sqlite3_prepare_v2(fDb, "INSERT INTO queue(seq, at, topic, body, size) VALUES(?,?,?,?,?)", -1, &fIns,
                            nullptr) == SQLITE_OK &&
         sqlite3_prepare_v2(fDb, "DELETE FROM queue WHERE seq BETWEEN ? AND ? RETURNING size", -1, &fDel, nullptr) ==
             SQLITE_OK &&
         sqlite3_prepare_v2(fDb, "SELECT seq, at, topic, body FROM queue WHERE seq > ? AND seq <= ? ORDER BY seq LIMIT ?",
                            -1, &fSel, nullptr) == SQLITE_OK &&
         sqlite3_prepare_v2(fDb, "SELECT at FROM queue ORDER BY seq LIMIT 1", -1, &fHead, nullptr) == SQLITE_OK;
}

// Also used after an open that failed halfway: finalizing a null statement does nothing. The
// statements go before the connection they belong to.
void TDiskStore::CloseDb() {
  for (sqlite3_stmt** st : {&fIns, &fDel, &fSel, &fHead}) {
    sqlite3_finalize(*st);
    *st = nullptr;
  }
  if (fDb) sqlite3_close_v2(fDb);
  fDb = nullptr;
  fDiskOk = false;
  fInTx = false;
}

void TDiskStore::SetAside(const std::string& kind, const std::string& why) {
  struct stat st {};
  const long long size = stat(fPath.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::string aside = fPath + "." + kind + "-" + stamp;
  // Two files set aside within the same second get "-2", "-3" and so on, since rename would
  // silently replace an existing file.
  for (int i = 2; access(aside.c_str(), F_OK) == 0; ++i) aside = fPath + "." + kind + "-" + stamp + "-" + std::to_string(i);
  if (std::rename(fPath.c_str(), aside.c_str()) != 0) {
    Log("Queue Error", "The queue store " + fPath + " is " + kind + " (" + why + ") and cannot be set aside (" +
                           std::strerror(errno) + ")");
    return;
  }
  // Its journal belongs to it, not to the new store.
  std::rename((fPath + "-wal").c_str(), (aside + "-wal").c_str());
  // The -shm file is just an index that SQLite rebuilds from the journal, so it can go.
  std::remove((fPath + "-shm").c_str());
  // A rough figure of what it held: the stored part of a message is rarely under 50 bytes.
  Log("Queue Error", "The queue store " + fPath + " was " + kind + " (" + why + "); it was set aside as " +
                         FileName(aside) + " (" + SizeText(static_cast<std::uint64_t>(size)) + ", at most about " +
                         std::to_string(size / 50) + " messages) and this run starts with an empty store");
}

// Returns true if a transaction is already open, so callers need not know who began it. IMMEDIATE
// takes the write lock now, which makes a lock conflict show here and not at a later insert.
bool TDiskStore::Begin() {
  if (fInTx) return true;
  if (!fDiskOk) return false;
  if (!Exec("BEGIN IMMEDIATE")) {
    Fail("cannot begin a transaction: " + ErrText());
    return false;
  }
  fInTx = true;
  fTxRows = 0;
  fTxStart = SteadyClock::now();
  return true;
}

// The texts are bound without copying, so row must stay unchanged until the step is done; clearing
// the bindings afterwards drops those pointers.
bool TDiskStore::InsertRow(const TStoreRow& row) {
  sqlite3_reset(fIns);
  sqlite3_bind_int64(fIns, 1, fBase + row.key);
  sqlite3_bind_int64(fIns, 2, row.at);
  sqlite3_bind_text(fIns, 3, row.topic.data(), static_cast<int>(row.topic.size()), SQLITE_STATIC);
  sqlite3_bind_text(fIns, 4, row.body.data(), static_cast<int>(row.body.size()), SQLITE_STATIC);
  sqlite3_bind_int64(fIns, 5, static_cast<sqlite3_int64>(RowBytes(row.topic, row.body)));
  const int rc = sqlite3_step(fIns);
  sqlite3_reset(fIns);
  sqlite3_clear_bindings(fIns);
  return rc == SQLITE_DONE;
}

void TDiskStore::DoAppend(TReq& r) {
  TStoreRow row{r.a, std::move(r.topic), std::move(r.body), r.at};
  const std::uint64_t size = RowBytes(row.topic, row.body);
  if (fDiskOk && Begin()) {
    if (InsertRow(row)) {
      fCount += 1;
      fBytes += size;
      ++fTxRows;
      // Kept until the commit, because a rollback would otherwise lose the row. It is moved just
      // after a successful insert, so the failure path below still has it whole.
      fTxAppends.push_back(std::move(row));
      return;
    }
    // Fail first puts the transaction's earlier rows into fMem, and then this row is pushed behind
    // them, which keeps the order. Those rows are already counted; this one is counted below.
    Fail(ErrText());
  }
  fCount += 1;
  fBytes += size;
  fMem.push_back(std::move(row));
  // Memory is bounded too: the oldest kept in memory go first.
  while (fMem.size() > fLim.memoryLimit) {
    const TStoreRow& old = fMem.front();
    // Taken before pop_front, which destroys the row that old refers to.
    const std::uint64_t b = RowBytes(old.topic, old.body);
    fCount -= 1;
    fBytes -= b;
    fMem.pop_front();
    Dropped(1, b, "the memory queue limit of " + std::to_string(fLim.memoryLimit) + " messages");
  }
}

void TDiskStore::DoDelete(std::int64_t lo, std::int64_t hi) {
  // Memory first: those rows are nowhere else.
  auto b = std::lower_bound(fMem.begin(), fMem.end(), lo, [](const TStoreRow& r, std::int64_t k) { return r.key < k; });
  auto e = std::upper_bound(b, fMem.end(), hi, [](std::int64_t k, const TStoreRow& r) { return k < r.key; });
  for (auto it = b; it != e; ++it) {
    fCount -= 1;
    fBytes -= RowBytes(it->topic, it->body);
  }
  fMem.erase(b, e);
  if (fRefused || !fDb) return;
  if (!fDiskOk || !Begin()) {
    fTxDeletes.emplace_back(lo, hi);  // done once the disk can be written again
    return;
  }
  sqlite3_reset(fDel);
  sqlite3_bind_int64(fDel, 1, fBase + lo);
  sqlite3_bind_int64(fDel, 2, fBase + hi);
  int rc;
  std::uint64_t n = 0, bytes = 0;
  while ((rc = sqlite3_step(fDel)) == SQLITE_ROW) {
    ++n;
    bytes += static_cast<std::uint64_t>(sqlite3_column_int64(fDel, 0));
  }
  sqlite3_reset(fDel);
  if (rc != SQLITE_DONE) {
    fTxDeletes.emplace_back(lo, hi);
    Fail(ErrText());
    return;
  }
  // Remembered although the rows are deleted, since a rollback would bring them back. Commit
  // clears the list; after a failure Retry runs it again.
  fTxDeletes.emplace_back(lo, hi);
  // The figures are unsigned, so the subtraction is clamped to stop at 0 and not wrap to a huge
  // number.
  fCount -= std::min(fCount, n);
  fBytes -= std::min(fBytes, bytes);
  if (n) fTidyDue = true;
}

// Collects rows with after < key <= upTo, from the file first and then from memory. The query runs
// on the writing connection, so it also sees appends that are not committed yet.
void TDiskStore::DoFetch(const TReq& r) {
  std::vector<TStoreRow> rows;
  // With fBase 120, key -2 gives seq 118 and key -1000 gives -1, which lies before the first row.
  const auto seqOf = [this](std::int64_t key) {
    // The first fetch asks from the beginning of everything (a very small key).
    return key < -fBase - 1 ? std::int64_t{-1} : fBase + key;
  };
  if (fDb && fSel) {
    sqlite3_reset(fSel);
    sqlite3_bind_int64(fSel, 1, seqOf(r.a));
    sqlite3_bind_int64(fSel, 2, seqOf(r.b));
    sqlite3_bind_int64(fSel, 3, static_cast<sqlite3_int64>(r.limit));
    int rc;
    while ((rc = sqlite3_step(fSel)) == SQLITE_ROW) {
      TStoreRow row;
      row.key = sqlite3_column_int64(fSel, 0) - fBase;
      row.at = sqlite3_column_int64(fSel, 1);
      const auto* t = static_cast<const char*>(sqlite3_column_blob(fSel, 2));
      // Blob and byte count are used instead of a C string, so embedded zero bytes survive. An
      // empty value comes back as a null pointer, hence the fallback to "".
      row.topic.assign(t ? t : "", static_cast<size_t>(sqlite3_column_bytes(fSel, 2)));
      const auto* bd = static_cast<const char*>(sqlite3_column_blob(fSel, 3));
      row.body.assign(bd ? bd : "", static_cast<size_t>(sqlite3_column_bytes(fSel, 3)));
      rows.push_back(std::move(row));
    }
    sqlite3_reset(fSel);
    if (rc != SQLITE_DONE) {
      // What cannot be read now stays in the file for the next run; the rest goes on.
      Log("Queue Error", "Reading the queue store " + fPath + " failed (" + ErrText() + ")");
      rows.clear();
    }
  }
  for (const TStoreRow& m : fMem) {
    if (rows.size() >= r.limit) break;
    if (m.key > r.a && m.key <= r.b) rows.push_back(m);
  }
  // Tells the receiver where to go on. For keys after 10 up to 20 with limit 3, rows 11, 12, 13
  // give 13, while just 11 and 12 give 20 because the range is exhausted. The limit must be at
  // least 1, as back() needs a row.
  const std::int64_t reached = rows.size() >= r.limit ? rows.back().key : r.b;
  if (fEv.onRows) fEv.onRows(std::move(rows), reached);
}

void TDiskStore::Commit(bool final) {
  // At a stop with no open transaction, one is begun if the age check is due, so the limits are
  // applied once more.
  if (!fInTx && final && fDiskOk && fNextAgeCheck <= SteadyClock::now()) Begin();
  if (!fInTx) return;
  // Runs before COMMIT, so the drops and the appends that caused them reach the disk together.
  EnforceLimits(final);
  if (!fInTx) return;  // failed meanwhile
  if (!Exec("COMMIT")) {
    Fail("commit failed: " + ErrText());
    return;
  }
  fInTx = false;
  fTxAppends.clear();
  fTxDeletes.clear();
  Publish();
}

void TDiskStore::Fail(const std::string& what) {
  if (fInTx) {
    // After some errors, such as a full disk, SQLite may have rolled back by itself. Autocommit is
    // then on again and a ROLLBACK would only fail.
    if (!sqlite3_get_autocommit(fDb)) Exec("ROLLBACK");
    fInTx = false;
  }
  // The rolled-back appends are kept in memory, ahead of anything appended later; the
  // rolled-back deletes are done again with the next write.
  fMem.insert(fMem.begin(), std::make_move_iterator(fTxAppends.begin()), std::make_move_iterator(fTxAppends.end()));
  fTxAppends.clear();
  // fDiskOk is still true at the first failure only, so one outage gives one log row.
  if (fDiskOk)
    Log("Queue Error", "Writing the queue store " + fPath + " failed (" + what +
                           "); messages are kept in memory until the disk can be written again");
  fDiskOk = false;
  fNextRetry = SteadyClock::now() + std::chrono::milliseconds(fLim.retryMs);
  Publish();
}

void TDiskStore::Retry() {
  if (!fDb) return;
  // Set before the attempt, so a failed one also waits retryMs before the next.
  fNextRetry = SteadyClock::now() + std::chrono::milliseconds(fLim.retryMs);
  // Begin() cannot be used here: it refuses while fDiskOk is false.
  if (!Exec("BEGIN IMMEDIATE")) return;
  bool ok = true;
  for (const auto& [lo, hi] : fTxDeletes) {
    sqlite3_reset(fDel);
    sqlite3_bind_int64(fDel, 1, fBase + lo);
    sqlite3_bind_int64(fDel, 2, fBase + hi);
    int rc;
    while ((rc = sqlite3_step(fDel)) == SQLITE_ROW) {
    }
    sqlite3_reset(fDel);
    if (rc != SQLITE_DONE) ok = false;
  }
  size_t n = 0;
  for (const TStoreRow& row : fMem) {
    if (!ok) break;
    ok = InsertRow(row);
    ++n;
  }
  // The deletes and the rows from memory go in one transaction. After a failure it is rolled back
  // and both lists are left untouched, so the next attempt repeats the whole.
  if (!ok || !Exec("COMMIT")) {
    if (!sqlite3_get_autocommit(fDb)) Exec("ROLLBACK");
    return;
  }
  fTxDeletes.clear();
  // The rows were counted when they were appended, so moving them to disk leaves fCount and fBytes
  // alone.
  fMem.clear();
  fDiskOk = true;
  Log("Queue", "The queue store " + fPath + " is written again; the " + std::to_string(n) +
                   " messages kept in memory meanwhile are on disk now");
  Publish();
}

// Inside the open transaction: drops the oldest messages beyond the limits.
void TDiskStore::EnforceLimits(bool final) {
  const auto now = SteadyClock::now();
  // At most once a second, because the table has no index on the time column and the delete scans
  // it.
  if (now >= fNextAgeCheck) {
    fNextAgeCheck = now + std::chrono::seconds(1);
    // With a limit of 3600 s and the time at 10000, rows stamped before 6400 go and one stamped
    // 6400 stays.
    const std::int64_t cutoff = Now() - fLim.maxAgeS;
    sqlite3_stmt* st = nullptr;
    std::uint64_t n = 0, bytes = 0;
    if (sqlite3_prepare_v2(fDb, "DELETE FROM queue WHERE at < ? RETURNING size", -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_int64(st, 1, cutoff);
      while (sqlite3_step(st) == SQLITE_ROW) {
        ++n;
        bytes += static_cast<std::uint64_t>(sqlite3_column_int64(st, 0));
      }
    }
    sqlite3_finalize(st);
    if (n) {
      fCount -= std::min(fCount, n);
      fBytes -= std::min(fBytes, bytes);
      Dropped(n, bytes, "older than the age limit of " + std::to_string(fLim.maxAgeS / 3600) + " h");
    }
  }
  // The byte cap, and the free-space floor: below it the store keeps no more than it holds now.
  std::uint64_t cap = static_cast<std::uint64_t>(fLim.maxBytes);
  std::string why = "the store's limit of " + SizeText(cap);
  if (fLim.minFreeBytes > 0) {
    struct statvfs vs {};
    if (statvfs(Folder(fPath).c_str(), &vs) == 0) {
      const auto freeBytes = static_cast<long long>(vs.f_bavail) * static_cast<long long>(vs.f_frsize);
      if (freeBytes < fLim.minFreeBytes) {
        // Works out what the store held before this transaction's appends. With fBytes 900 and 100
        // of it just added, the cap becomes 800, so new messages push out old ones and the queue
        // stops growing.
        std::uint64_t added = 0;
        for (const auto& r : fTxAppends) added += RowBytes(r.topic, r.body);
        const std::uint64_t before = fBytes > added ? fBytes - added : 0;
        if (before < cap) {
          cap = before;
          why = "free disk space below " + SizeText(static_cast<std::uint64_t>(fLim.minFreeBytes));
        }
      }
    }
  }
  if (fBytes > cap) {
    sqlite3_stmt* st = nullptr;
    std::uint64_t freed = 0, n = 0;
    std::int64_t last = 0;
    if (sqlite3_prepare_v2(fDb, "SELECT seq, size FROM queue ORDER BY seq", -1, &st, nullptr) == SQLITE_OK) {
      // Walks from the oldest row until enough is freed. With 900 bytes, a cap of 800 and rows of
      // 60 each, it stops after two rows at 780.
      while (fBytes - freed > cap && sqlite3_step(st) == SQLITE_ROW) {
        last = sqlite3_column_int64(st, 0);
        freed += static_cast<std::uint64_t>(sqlite3_column_int64(st, 1));
        ++n;
      }
    }
    sqlite3_finalize(st);
    if (n) {
      st = nullptr;
      if (sqlite3_prepare_v2(fDb, "DELETE FROM queue WHERE seq <= ?", -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_int64(st, 1, last);
        const int rc = sqlite3_step(st);
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE) {
          // Fail rolls back and clears fInTx, which Commit checks before it tries its COMMIT.
          Fail(ErrText());
          return;
        }
      } else {
        sqlite3_finalize(st);
      }
      fCount -= std::min(fCount, n);
      fBytes -= std::min(fBytes, freed);
      Dropped(n, freed, why);
    }
  }
  // An episode ends once a second has passed without a drop, or with the store.
  if (fEpisodeDropped && (final || now - fLastDrop > std::chrono::seconds(1))) {
    Log("Queue Overflow", std::to_string(fEpisodeDropped) + " oldest messages were dropped in all; the queue keeps up again");
    fEpisodeDropped = 0;
  }
}

// Reports only; the callers have already lowered the figures. Drops of 10, 5 and 3 in one episode
// give one row naming the first 10 and a closing row with 18, while onDropped runs for each of the
// three.
void TDiskStore::Dropped(std::uint64_t n, std::uint64_t bytes, const std::string& why) {
  if (fEpisodeDropped == 0)
    Log("Queue Overflow", "Dropping the oldest messages (" + why + "): the first " + std::to_string(n) + " (" +
                              SizeText(bytes) + ") are gone; a row follows with the count when it stops");
  fEpisodeDropped += n;
  fLastDrop = SteadyClock::now();
  if (fEv.onDropped) fEv.onDropped(n);
}

// Drained: give the space back.
void TDiskStore::Tidy() {
  fTidyDue = false;
  // In WAL mode the vacuum's changes go to the journal first. The checkpoint after it carries them
  // into the main file and cuts the journal to zero length, so the order matters.
  Exec("PRAGMA incremental_vacuum");
  Exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

void TDiskStore::Publish() {
  TQueueBacklog b;
  b.messages = fCount;
  b.bytes = fBytes;
  if (fHead && fDiskOk) {
    sqlite3_reset(fHead);
    if (sqlite3_step(fHead) == SQLITE_ROW) b.oldestAt = sqlite3_column_int64(fHead, 0);
    // Ends the read; a statement left open here would hold back a later checkpoint.
    sqlite3_reset(fHead);
  }
  // Used when the disk gave no time, for instance during an outage. A value of 0 means that no
  // waiting message was found.
  if (b.oldestAt == 0 && !fMem.empty()) b.oldestAt = fMem.front().at;
  // Locked just for the copy, so a thread calling Backlog does not wait for the query above.
  std::lock_guard<std::mutex> lock(fFigMutex);
  fFigures = b;
  fOnDiskFig = fDiskOk;
}

// Returns false with the reason in *error. Rows are appended to out->head, so pass a fresh
// summary. The queries do not share a transaction, so a gateway writing meanwhile can make the
// totals and the rows differ slightly.
bool InspectQueueStore(const std::string& path, size_t first, TStoreSummary* out, std::string* error) {
  sqlite3* db = nullptr;
  // Read-only and without creating anything: a running gateway may hold it.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    *error = db ? sqlite3_errmsg(db) : "cannot open";
    // SQLite may hand out a connection even when opening fails, and it must be closed too.
    sqlite3_close_v2(db);
    return false;
  }
  sqlite3_busy_timeout(db, 2000);
  bool ok = true;
  // Does nothing once an earlier step has failed, so the calls below can simply follow one another
  // and the first error text is kept.
  auto query = [&](const char* sql, const std::function<void(sqlite3_stmt*)>& row) {
    if (!ok) return;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
      ok = false;
    } else {
      int rc;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) row(st);
      ok = rc == SQLITE_DONE;
    }
    if (!ok) *error = sqlite3_errmsg(db);
    sqlite3_finalize(st);
  };
  std::int64_t appId = 0;
  query("PRAGMA application_id", [&](sqlite3_stmt* st) { appId = sqlite3_column_int64(st, 0); });
  query("PRAGMA user_version", [&](sqlite3_stmt* st) { out->version = sqlite3_column_int(st, 0); });
  if (ok && (appId != TDiskStore::kApplicationId || out->version != TDiskStore::kSchemaVersion)) {
    *error = appId != TDiskStore::kApplicationId ? "not a queue store"
                                                 : "schema version " + std::to_string(out->version) + " is not known here";
    ok = false;
  }
  query("SELECT count(*), coalesce(sum(size),0), coalesce(min(at),0), coalesce(max(at),0) FROM queue",
        [&](sqlite3_stmt* st) {
          out->backlog.messages = static_cast<std::uint64_t>(sqlite3_column_int64(st, 0));
          out->backlog.bytes = static_cast<std::uint64_t>(sqlite3_column_int64(st, 1));
          out->backlog.oldestAt = sqlite3_column_int64(st, 2);
          out->newestAt = sqlite3_column_int64(st, 3);
        });
  const std::string sql = "SELECT seq, at, topic, body FROM queue ORDER BY seq LIMIT " + std::to_string(first);
  query(sql.c_str(), [&](sqlite3_stmt* st) {
    TStoreRow r;
    // This is the raw seq of the file, not a key relative to fBase as DoFetch delivers.
    r.key = sqlite3_column_int64(st, 0);
    r.at = sqlite3_column_int64(st, 1);
    const auto* t = static_cast<const char*>(sqlite3_column_blob(st, 2));
    r.topic.assign(t ? t : "", static_cast<size_t>(sqlite3_column_bytes(st, 2)));
    const auto* b = static_cast<const char*>(sqlite3_column_blob(st, 3));
    r.body.assign(b ? b : "", static_cast<size_t>(sqlite3_column_bytes(st, 3)));
    out->head.push_back(std::move(r));
  });
  sqlite3_close_v2(db);
  return ok;
}
