// The disk store of a broker's queue on its own: order and keys across restarts, a process
// killed between commits, damaged and foreign files, a newer schema, the limits, and a disk
// that fills up. sqlite3's own command line is the independent reader of the files.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "runtime/TDiskStore.h"
#include "tests/support/TestSupport.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// Drives a TDiskStore through appends, deletes and fetches and judges it from two sides: by the
// log rows and fetched messages that Events collects from the store's callbacks, and by what the
// sqlite3 command or a byte comparison finds in the file. FetchAll turns the callback answers of
// Fetch into one ordered list. The callbacks keep a pointer to their Events, so an Events has to
// be declared before its store and outlive it. A restart is played by opening a second store on
// the same path once the first is closed or its process has been killed.
class Events {
 public:
  // Both callbacks take fM, as do the readers below, so the store may call them from a thread
  // other than the test's.
  TStoreEvents Make() {
    TStoreEvents ev;
    ev.onLog = [this](const std::string& status, const std::string& text) {
      std::lock_guard<std::mutex> lock(fM);
      fRows.emplace_back(status, text);
    };
    ev.onRows = [this](std::vector<TStoreRow> rows, std::int64_t reached) {
      std::lock_guard<std::mutex> lock(fM);
      fAnswer = std::move(rows);
      fReached = reached;
      ++fAnswers;
    };
    return ev;
  }
  // Every stored message with a key in (after, upTo], in order, as the session reads them.
  std::vector<TStoreRow> FetchAll(TDiskStore& s, std::int64_t after = LLONG_MIN, std::int64_t upTo = LLONG_MAX / 4) {
    std::vector<TStoreRow> all;
    while (true) {
      // The counter is read before Fetch is called. Read afterwards, it could already include a
      // quick answer, and the wait would then run out.
      int before = Answers();
      s.Fetch(after, upTo, 100);
      if (!WaitUntil([&] { return Answers() > before; }, 10s)) {
        ADD_FAILURE() << "no answer";
        return all;
      }
      // Locked only after the wait, because the wait's condition takes fM itself through Answers
      // and a std::mutex cannot be locked twice by one thread. The answer's end key becomes the
      // next start, so an answer without rows still moves the loop on as long as its end key does.
      std::lock_guard<std::mutex> lock(fM);
      for (auto& r : fAnswer) all.push_back(r);
      after = fReached;
      if (fReached >= upTo) return all;
    }
  }
  // An empty part matches every row of the status, since find returns 0 for it. The status has to
  // be equal, so counting "Queue" leaves out the "Queue Error" rows.
  size_t Count(const std::string& status, const std::string& part = "") {
    std::lock_guard<std::mutex> lock(fM);
    size_t n = 0;
    for (auto& [s, t] : fRows)
      if (s == status && t.find(part) != std::string::npos) ++n;
    return n;
  }
  std::string Dump() {
    std::lock_guard<std::mutex> lock(fM);
    std::string d;
    for (auto& [s, t] : fRows) d += s + ": " + t + "\n";
    return d;
  }
  int Answers() {
    std::lock_guard<std::mutex> lock(fM);
    return fAnswers;
  }

 private:
  std::mutex fM;
  std::vector<std::pair<std::string, std::string>> fRows;
  std::vector<TStoreRow> fAnswer;
  std::int64_t fReached = 0;
  int fAnswers = 0;
};

std::vector<std::string> Bodies(const std::vector<TStoreRow>& rows) {
  std::vector<std::string> b;
  for (auto& r : rows) b.push_back(r.body);
  return b;
}

// sqlite3's answer to one statement, trailing newline removed.
std::string Sql(const std::string& file, const std::string& sql) {
  RunResult r = testsupport::Run({"sqlite3", file, sql}, {}, 20s);
  // Error output is joined to the answer, so a failed statement shows up as a mismatch with
  // sqlite3's own words in the test's message.
  std::string out = r.out + r.err;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::vector<std::string> Aside(const std::string& dir, const std::string& kind) {
  std::vector<std::string> found;
  for (auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().find(".queue." + kind + "-") != std::string::npos &&
        e.path().string().find("-wal") == std::string::npos)
      found.push_back(e.path().string());
  return found;
}

// Times of a fraction of a second keep the waits in the tests short. Tests that need a size limit,
// an age limit or their own clock set these on the returned copy.
TStoreLimits Fast() {
  TStoreLimits lim;
  lim.commitMs = 50;
  lim.retryMs = 200;
  lim.minFreeBytes = 0;
  return lim;
}

TEST(DiskStore, BacklogComesBackInOrderAndSequenceNumbersAreNeverReused) {
  TempDir dir;
  // The slash in the caption becomes %2F, so the store's name stays a single file in the directory
  // instead of naming a subdirectory.
  const std::string path = QueueStorePath(dir.Path(), "/x/plant.json", "Plant/A");
  EXPECT_EQ(path, dir.Path() + "/plant.Plant%2FA.queue");
  {
    Events ev;
    TDiskStore s(path, Fast(), ev.Make());
    for (int k = 1; k <= 5; ++k) s.Append(k, "t/a", "m" + std::to_string(k));
    s.Delete(1, 2);
    TQueueBacklog left = s.Close();
    EXPECT_EQ(left.messages, 3u);
    // A message counts as topic plus body: "t/a" is 3 bytes and "m3" is 2, which makes 5 for each
    // of the three left after keys 1 to 2, both included, were deleted.
    EXPECT_EQ(left.bytes, 3u * 5);
    EXPECT_EQ(ev.Count("Queue Error"), 0u) << ev.Dump();
  }
  // An independent reader sees a WAL database with the rows in order.
  EXPECT_EQ(Sql(path, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(Sql(path, "SELECT group_concat(body, ',') FROM (SELECT body FROM queue ORDER BY seq)"), "m3,m4,m5");
  {
    Events ev;
    TDiskStore s(path, Fast(), ev.Make());
    // The backlog has keys up to 0; this run's messages follow it.
    s.Append(1, "t/a", "n1");
    auto rows = ev.FetchAll(s);
    EXPECT_EQ(Bodies(rows), (std::vector<std::string>{"m3", "m4", "m5", "n1"}));
    ASSERT_EQ(rows.size(), 4u);
    // Reopening numbers the backlog so that its last message gets key 0: m3, m4 and m5 become -2,
    // -1 and 0. A new run can therefore start at key 1 without knowing how much was left, and key
    // order is still message order.
    EXPECT_EQ(rows[0].key, -2);
    EXPECT_EQ(rows[2].key, 0);
    EXPECT_EQ(rows[3].key, 1);
    EXPECT_EQ(ev.Count("Queue", "3 messages"), 1u) << ev.Dump();
    s.Delete(-2, 1);
    EXPECT_EQ(s.Close().messages, 0u);
  }
  EXPECT_EQ(Sql(path, "SELECT count(*) FROM queue"), "0");
  {
    // Emptied, reopened: the next message still gets a number never used before.
    Events ev;
    TDiskStore s(path, Fast(), ev.Make());
    s.Append(1, "t/a", "p1");
    s.Close();
  }
  // m1 to m5 took 1 to 5 and n1 took 6, so p1 gets 7 although the table was empty in between. A
  // number taken from the highest row present would have started again at 1.
  EXPECT_EQ(Sql(path, "SELECT seq FROM queue"), "7");
}

TEST(DiskStore, AProcessKilledBetweenCommitsKeepsEverythingCommitted) {
  TempDir dir;
  const std::string path = dir.File("k.queue");
  const int kCommitted = 1000;
  // The fork comes before this process opens a store, so the child makes its own from scratch and
  // the parent later opens the file as a new process would.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    TStoreLimits lim = Fast();
    lim.commitMs = 200;
    Events ev;
    auto* s = new TDiskStore(path, lim, ev.Make());
    for (int k = 1; k <= kCommitted; ++k) s->Append(k, "t", std::to_string(k));
    // Committed once the figures count them.
    for (int i = 0; i < 1000 && s->Backlog().messages < static_cast<std::uint64_t>(kCommitted); ++i) usleep(10000);
    for (int k = kCommitted + 1; k <= kCommitted + 5000; ++k) s->Append(k, "t", std::to_string(k));
    // SIGKILL cannot be caught, so neither Close nor a destructor runs and the 5000 late messages
    // stay in whatever state the commits left them. The _exit below would give a normal exit
    // status, which the parent's WIFSIGNALED check rejects.
    kill(getpid(), SIGKILL);
    _exit(3);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  Events ev;
  TDiskStore s(path, Fast(), ev.Make());
  auto rows = ev.FetchAll(s);
  // At least the first 1000 must be there. Some of the later 5000 may have been committed before
  // the kill, so the exact number is left open.
  ASSERT_GE(rows.size(), static_cast<size_t>(kCommitted)) << ev.Dump();
  // Bodies count from 1, so row i must hold i + 1. What survived is thus an unbroken run from the
  // first message, whatever its length.
  for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(rows[i].body, std::to_string(i + 1)) << "a hole or a swap at " << i;
  EXPECT_EQ(ev.Count("Queue Error"), 0u) << ev.Dump();
  std::cout << "killed between commits: " << rows.size() << " of " << kCommitted + 5000
            << " appended were on disk, every one of the " << kCommitted << " committed among them\n";
}

TEST(DiskStore, DamagedOrForeignFilesAreSetAsideAndTheRunGoesOn) {
  struct Case {
    const char* name;
    const char* kind;  // what the aside file is called; "" : taken as it is
    std::function<void(const std::string& path)> spoil;
  };
  auto full = [](const std::string& path) {
    Events ev;
    TDiskStore s(path, Fast(), ev.Make());
    // 3000 bodies of 100 bytes come to about 300 kB, so cutting the file in half takes away many
    // pages while the header at its start survives.
    for (int k = 1; k <= 3000; ++k) s.Append(k, "t/x", std::string(100, 'a' + k % 26));
    s.Close();
  };
  // "SQLite for" is the start of the 16-byte string that opens every SQLite database, so that file
  // counts as a damaged store, while text without it is foreign. A file of length zero is a valid
  // new database to SQLite and is used in place.
  const Case cases[] = {
      {"truncated", "damaged",
       [&](const std::string& p) {
         full(p);
         std::filesystem::resize_file(p, std::filesystem::file_size(p) / 2);
       }},
      {"zeroed", "damaged",
       [&](const std::string& p) {
         full(p);
         WriteFile(p, std::string(std::filesystem::file_size(p), '\0'));
       }},
      {"text", "foreign", [](const std::string& p) { WriteFile(p, "[store]\nmode = disk\nnot a database at all\n"); }},
      {"another program's database", "foreign",
       [](const std::string& p) { testsupport::Run({"sqlite3", p, "CREATE TABLE t(x); INSERT INTO t VALUES(1);"}); }},
      {"cut inside the header", "damaged", [](const std::string& p) { WriteFile(p, "SQLite for"); }},
      {"empty", "", [](const std::string& p) { WriteFile(p, ""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("d.queue");
    c.spoil(path);
    // Read before the store opens the path, to compare with the file that was set aside.
    const std::string spoiled = ReadFile(path);
    Events ev;
    TDiskStore s(path, Fast(), ev.Make());
    s.Append(1, "t/y", "fresh");
    EXPECT_EQ(Bodies(ev.FetchAll(s)), std::vector<std::string>{"fresh"}) << ev.Dump();
    EXPECT_TRUE(s.OnDisk()) << ev.Dump();
    s.Close();
    // An empty kind stands for a file that is used as it is: no error row may appear, and there is
    // no aside file to look for.
    if (!*c.kind) {
      EXPECT_EQ(ev.Count("Queue Error"), 0u) << ev.Dump();
      continue;
    }
    auto aside = Aside(dir.Path(), c.kind);
    ASSERT_EQ(aside.size(), 1u) << ev.Dump();
    EXPECT_EQ(ev.Count("Queue Error", "set aside as " + std::filesystem::path(aside[0]).filename().string()), 1u)
        << ev.Dump();
    EXPECT_EQ(ev.Count("Queue Error", "messages)"), 1u) << "an estimate of what it held\n" << ev.Dump();
    if (std::string(c.name) != "truncated" && std::string(c.name) != "zeroed") {
      EXPECT_EQ(ReadFile(aside[0]), spoiled) << "the damaged file was changed";
    }
    EXPECT_EQ(Sql(path, "SELECT body FROM queue"), "fresh");
  }
}

TEST(DiskStore, ANewerSchemaIsLeftAloneAndTheQueueStaysInMemory) {
  TempDir dir;
  const std::string path = dir.File("v.queue");
  {
    Events ev;
    TDiskStore s(path, Fast(), ev.Make());
    s.Append(1, "t", "old");
    s.Close();
  }
  testsupport::Run({"sqlite3", path, "PRAGMA user_version=2"});
  // Taken after sqlite3 has raised the version, so that this change is part of the expected bytes
  // and any later difference comes from the store.
  const std::string before = ReadFile(path);
  Events ev;
  TDiskStore s(path, Fast(), ev.Make());
  s.Append(1, "t", "in memory");
  // The old message is not fetched either: the store works from memory alone and leaves the
  // contents of the newer file out of the queue.
  EXPECT_EQ(Bodies(ev.FetchAll(s)), std::vector<std::string>{"in memory"});
  EXPECT_FALSE(s.OnDisk());
  EXPECT_EQ(s.Close().messages, 1u);
  EXPECT_EQ(ev.Count("Queue Error", "schema version 2"), 1u) << ev.Dump();
  EXPECT_EQ(ReadFile(path), before) << "a newer program's store was changed";
  EXPECT_EQ(Sql(path, "SELECT body FROM queue"), "old");
  EXPECT_TRUE(Aside(dir.Path(), "damaged").empty());
}

TEST(DiskStore, LimitsDropTheOldestWithARowWhenItStartsAndOneWhenItEnds) {
  TempDir dir;
  // Atomic because the store reads the clock through unixNow while the test moves it. Like Events,
  // it is declared before the store that refers to it.
  std::atomic<std::int64_t> now{1000000};
  TStoreLimits lim = Fast();
  lim.maxBytes = 10000;
  lim.maxAgeS = 3600;
  lim.unixNow = [&] { return now.load(); };
  Events ev;
  TDiskStore s(dir.File("l.queue"), lim, ev.Make());
  // 50 messages of 1000 bytes (topic "t" + 999): only the newest 10 fit.
  for (int k = 1; k <= 50; ++k) s.Append(k, "t", std::to_string(k) + std::string(999 - std::to_string(k).size(), '.'));
  ASSERT_TRUE(WaitUntil([&] { return ev.Count("Queue Overflow", "in all") == 1; }, 10s)) << ev.Dump();
  EXPECT_EQ(ev.Count("Queue Overflow", "Dropping the oldest"), 1u) << ev.Dump();
  EXPECT_EQ(ev.Count("Queue Overflow", "40 oldest messages were dropped in all"), 1u) << ev.Dump();
  auto rows = ev.FetchAll(s);
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows.front().body.substr(0, 3), "41.");
  EXPECT_EQ(rows.back().body.substr(0, 3), "50.");
  EXPECT_LE(s.Backlog().bytes, 10000u);
  EXPECT_EQ(s.Backlog().oldestAt, 1000000);

  // An hour and a second later they are all too old: a new episode (room made first, so that
  // the size limit has no part in it).
  s.Delete(41, 41);
  now += 3601;
  s.Append(51, "t", "young");
  // The count covers both episodes: one closing row from the size limit and one from the age
  // limit.
  ASSERT_TRUE(WaitUntil([&] { return ev.Count("Queue Overflow", "in all") == 2; }, 10s)) << ev.Dump();
  EXPECT_EQ(ev.Count("Queue Overflow", "age limit"), 1u) << ev.Dump();
  EXPECT_EQ(Bodies(ev.FetchAll(s)), std::vector<std::string>{"young"});
}

// A small tmpfs filled up: the store falls back to memory with a row, keeps every message, and
// goes back to disk once space is free again.
TEST(DiskStore, AFullDiskFallsBackToMemoryAndRecovers) {
  TempDir dir;
  const std::string mnt = dir.File("small");
  std::filesystem::create_directory(mnt);
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=2m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "): the disk-full case needs root";
  // Declared before the store, so it is destroyed after it, also when an ASSERT leaves the test
  // early, and before TempDir removes the directory. MNT_DETACH takes the mount away even if a
  // file on it is still open.
  struct Unmount {
    std::string m;
    ~Unmount() { umount2(m.c_str(), MNT_DETACH); }
  } unmount{mnt};
  // Most of the space is taken by something else.
  WriteFile(mnt + "/filler", std::string(1500 * 1024, 'f'));
  Events ev;
  TDiskStore s(mnt + "/f.queue", Fast(), ev.Make());
  int k = 0;
  const std::string body(2000, 'b');
  while (ev.Count("Queue Error", "failed") == 0 && k < 2000) {
    ++k;
    s.Append(k, "t", std::to_string(k) + body);
    // Every 20 messages the loop lets the store catch up, so that the disk fills while k is still
    // small instead of after everything has been appended. A wait that runs out is no failure
    // here; the loop then looks for the error row again.
    if (k % 20 == 0) WaitUntil([&] { return s.Backlog().messages >= static_cast<std::uint64_t>(k); }, 2s);
  }
  ASSERT_EQ(ev.Count("Queue Error", "failed"), 1u) << "the disk never filled: " << ev.Dump();
  EXPECT_NE(ev.Dump().find("full"), std::string::npos) << ev.Dump();
  ASSERT_TRUE(WaitUntil([&] { return !s.OnDisk(); }, 5s));
  // Meanwhile in memory.
  const int full = k;
  for (int i = 0; i < 50; ++i) ++k, s.Append(k, "t", std::to_string(k) + body);
  std::filesystem::remove(mnt + "/filler");
  ASSERT_TRUE(WaitUntil([&] { return ev.Count("Queue", "written again") == 1; }, 10s)) << ev.Dump();
  EXPECT_TRUE(s.OnDisk());
  auto rows = ev.FetchAll(s);
  // k counts the messages from before and after the failure, so one that was lost or written twice
  // on the way to memory and back changes the number.
  ASSERT_EQ(rows.size(), static_cast<size_t>(k)) << ev.Dump();
  for (int i = 0; i < k; ++i) ASSERT_EQ(rows[static_cast<size_t>(i)].body, std::to_string(i + 1) + body);
  s.Close();
  EXPECT_EQ(Sql(mnt + "/f.queue", "SELECT count(*) FROM queue"), std::to_string(k));
  std::cout << "disk full after " << full << " messages; " << k - full << " more kept in memory, all on disk again\n";
}

}  // namespace
