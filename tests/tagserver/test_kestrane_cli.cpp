// The kestrane-sim command line against a live server, and the server's start-up checks.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/tagserver/SimServer.h"

using namespace testsupport;

namespace {

// Runs the kestrane-sim program as a separate process and judges it by exit code, printed text,
// socket file and CPU use. The KestraneCli tests share a fixture that serves these four tags, one
// of them driven by a generator, and send it commands through fSim.Cli. The KestraneServe tests
// start their own process in a fresh TempDir, because they need bad tag files, a special umask or
// a low descriptor limit. Where such a server is meant to run, a test first waits for "serving" on
// its output or for its end, and only then connects or sends signals.
const char kTags[] = R"({"tags": [
  {"name": "Temp", "type": "number", "value": 20.5},
  {"name": "Mode", "type": "byte", "value": 1},
  {"name": "Status", "type": "text", "value": "OK"},
  {"name": "Count", "type": "number", "value": 0, "generator": {"kind": "counter", "period": 0.05}}
]})";

class KestraneCli : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test talks to a server that did
  // not start.
  void SetUp() override { ASSERT_TRUE(fSim.Start()) << fSim.Err(); }
  // gtest builds a new fixture object for each test, so every test has its own server and starts
  // from the values in kTags.
  SimServer fSim{kTags};
};

// Numbers are shown with at most 15 significant digits: 0.30000000000000004 becomes 0.3, and the
// 18 digits of 123456789012345678 are rounded to 1.23456789012346E17. The exponent has a capital
// E, no plus sign and no leading zeros. Blanks before a number are accepted and dropped.
TEST_F(KestraneCli, GetPrintsTheGeneralNumberFormat) {
  struct {
    const char* set;
    const char* shown;
  } cases[] = {{"0.30000000000000004", "0.3\n"}, {"1e20", "1E20\n"},  {"-0.00001", "-1E-5\n"},
               {"123456789012345678", "1.23456789012346E17\n"}, {"12.5e1", "125\n"}, {"  7", "7\n"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.set);
    auto r = fSim.Cli({"set", "Temp", c.set});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The tag was set as "Temp" and is read as "temp", so this also checks that names match
    // without regard to case.
    EXPECT_EQ(fSim.Cli({"get", "temp"}).out, c.shown);
  }
  // A text tag keeps its outer blanks and quotes, unlike the number "  7" above. The final line
  // break in the expected output is added by get.
  ASSERT_EQ(fSim.Cli({"set", "Status", "  spaced, \"quoted\"  "}).exitCode, 0);
  EXPECT_EQ(fSim.Cli({"get", "Status"}).out, "  spaced, \"quoted\"  \n") << "text as is";
}

// Each row is one failing command and a part of the message it must print on stderr. The lengths
// lie beyond the limits named in the messages: 40000 bytes against 32766, and a name of 300
// against 255.
TEST_F(KestraneCli, ErrorsSayWhatWentWrong) {
  struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"get", "Nope"}, "unknown tag \"Nope\""},
      {{"set", "Nope", "1"}, "unknown tag \"Nope\""},
      {{"set", "Temp", "12abc"}, "\"12abc\" is not a number"},
      {{"set", "Mode", "256"}, "0 to 255"},
      {{"set", "Status", std::string(40000, 'x')}, "text longer than 32766 bytes"},
      {{"set", "Temp"}, "usage: kestrane-sim set NAME VALUE"},
      {{"frobnicate"}, "unknown command"},
      {{"get", std::string(300, 'n')}, "longer than 255 bytes"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = fSim.Cli(c.args);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // Temp still has its value from kTags, and the write log is empty, so a refused set leaves no
  // entry there either.
  EXPECT_EQ(fSim.Cli({"get", "Temp"}).out, "20.5\n") << "failed sets change nothing";
  EXPECT_EQ(fSim.Cli({"writes"}).out, "");

  TempDir d;
  // The new directory holds no such socket, so the client must fail and name the path it tried.
  auto r = testsupport::Run({SimServer::Exe(), "--socket", d.File("none.sock"), "get", "Temp"});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("cannot connect to " + d.File("none.sock")), std::string::npos) << r.err;
}

TEST_F(KestraneCli, ListWritesAndWatch) {
  auto list = fSim.Cli({"list"});
  ASSERT_EQ(list.exitCode, 0);
  // The comparison stops before Count, whose generator changes it every 0.05 s. The other rows
  // come in the order of the tag file.
  EXPECT_EQ(list.out.substr(0, list.out.find("Count")), "Temp\tnumber\t20.5\nMode\tbyte\t1\nStatus\ttext\tOK\n");

  ASSERT_EQ(fSim.Cli({"set", "Status", "tab\there"}).exitCode, 0);
  ASSERT_EQ(fSim.Cli({"set", "Mode", "3"}).exitCode, 0);
  auto writes = fSim.Cli({"writes"});
  // The log separates its columns with tabs, so a tab inside a text value has to appear as the two
  // characters \t within quotes, or it would look like another column.
  EXPECT_NE(writes.out.find("\tset\tStatus\t\"tab\\there\"\n"), std::string::npos) << writes.out;
  EXPECT_NE(writes.out.find("\tset\tMode\t3\n"), std::string::npos) << writes.out;
  EXPECT_EQ(writes.out.substr(0, 2), "1\t");

  TempDir d;
  Child watch({SimServer::Exe(), "--socket", fSim.Socket(), "watch"}, d.File("out"), d.File("err"));
  // The watcher must have subscribed before the next set, or the change could happen before anyone
  // listens for it.
  ASSERT_TRUE(WaitUntil([&] { return watch.Err().find("watching") != std::string::npos; })) << watch.Err();
  ASSERT_EQ(fSim.Cli({"set", "Status", "seen"}).exitCode, 0);
  EXPECT_TRUE(WaitUntil([&] { return watch.Out().find("Status seen\n") != std::string::npos; })) << watch.Out();
  // Nothing writes to Count in this test, so a line about it can only come from its generator.
  EXPECT_TRUE(WaitUntil([&] { return watch.Out().find("Count ") != std::string::npos; })) << "the generator runs";
  // Only the server is stopped; the watcher must notice the closed connection and end by itself.
  fSim.Process().Stop();
  EXPECT_TRUE(WaitUntil([&] { return !watch.Running(); })) << "watch ends with the server";
  EXPECT_NE(watch.Err().find("closed the connection"), std::string::npos) << watch.Err();
}

// Every file must make serve exit with an error that points at the cause. Tags are counted from 1
// in the messages, "A" and "a" are the same name, and 256 bytes is one more than a name may have.
// In the raw string, \n reaches the JSON parser as an escape, which decodes to a real line break.
TEST(KestraneServe, RefusesBadTagFiles) {
  struct {
    const char* what;
    std::string json;
    const char* err;
  } cases[] = {
      {"not JSON", "{tags:", "invalid JSON"},
      {"no name", R"([{"type": "number"}])", "tag 1: needs a non-empty \"name\""},
      {"duplicate", R"([{"name": "A"}, {"name": "a"}])", "tag 2 \"a\": duplicate name"},
      {"bad type", R"([{"name": "A", "type": "colour"}])", "unknown type"},
      {"text generator", R"([{"name": "A", "type": "text", "generator": "sine"}])", "generators need a number tag"},
      {"bad generator", R"([{"name": "A", "generator": {"kind": "chaos"}}])", "unknown generator kind"},
      {"long name", "[{\"name\": \"" + std::string(256, 'n') + "\"}]", "longer than 255 bytes"},
      {"line break in name", R"([{"name": "A\nB"}])", "line break"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    WriteFile(d.File("t.json"), c.json);
    auto r = testsupport::Run({SimServer::Exe(), "serve", d.File("t.json"), "--socket", d.File("s.sock")});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

TEST(KestraneServe, ExampleTagFileLoads) {
  TempDir d;
  Child server({SimServer::Exe(), "serve", SourceDir() + "/examples/tags-basic.json", "--socket", d.File("s.sock")},
               d.File("out"), d.File("err"));
  // The wait also ends when the server exits, so a start that fails is reported at once with its
  // stderr instead of running into the time limit.
  ASSERT_TRUE(WaitUntil([&] { return server.Out().find("serving") != std::string::npos || !server.Running(); }));
  ASSERT_TRUE(server.Running()) << server.Err();
  auto r = testsupport::Run({SimServer::Exe(), "--socket", d.File("s.sock"), "get", "Operator"});
  // The value is not ASCII, so this checks that UTF-8 text passes from the file through server and
  // client unchanged.
  EXPECT_EQ(r.out, "山田 太郎\n");
}

// The service runs with UMask=0007 so that the group velmora may use the socket; other umasks
// never give more than they allow, and never anything to others.
TEST(KestraneServe, TheSocketsModeFollowsTheUmaskForOwnerAndGroupOnly) {
  // The expected mode is 0660 without the bits of the umask: 0022 takes away group write and gives
  // 0640, 0077 leaves 0600. With umask 0000 the result is still 0660, so others get nothing even
  // when the umask would let them.
  struct {
    const char* umask;
    unsigned mode;
  } cases[] = {{"0007", 0660}, {"0022", 0640}, {"0077", 0600}, {"0000", 0660}};
  for (const auto& c : cases) {
    TempDir d;
    // The paths are passed as $0, $1 and $2 and not pasted into the script, so the shell does not
    // split or interpret them. exec replaces the shell, so the process that Child watches and
    // stops is the server itself.
    Child server({"sh", "-c", std::string("umask ") + c.umask + "; exec \"$0\" serve \"$1\" --socket \"$2\"",
                  SimServer::Exe(), SourceDir() + "/examples/tags-basic.json", d.File("s.sock")},
                 d.File("out"), d.File("err"));
    ASSERT_TRUE(WaitUntil([&] { return server.Out().find("serving") != std::string::npos || !server.Running(); }))
        << c.umask;
    ASSERT_TRUE(server.Running()) << server.Err();
    struct stat st {};
    // The socket is examined as soon as "serving" is printed, so its mode has to be final by then.
    // The mask 0777 drops the file type bits.
    ASSERT_EQ(stat(d.File("s.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode) << "umask " << c.umask;
  }
}

// Short of descriptors, the server either refuses to start and says why, or serves and stops on
// SIGTERM: it never runs with its stop signals blocked and unwatched, nor claims to serve
// without an event loop.
TEST(KestraneServe, ShortOfDescriptorsRefusesOrServesAndStops) {
  const std::string kOneTag = R"([{"name": "Temp", "value": 1}])";
  // From the fewest descriptors the program loads with up to enough for its loop (descriptors
  // the test runner left open are inherited and count too).
  for (int limit = 4; limit <= 64; ++limit) {
    SCOPED_TRACE("descriptor limit " + std::to_string(limit));
    TempDir d;
    WriteFile(d.File("t.json"), kOneTag);
    Child server({"prlimit", "--nofile=" + std::to_string(limit), SimServer::Exe(), "serve", d.File("t.json"),
                  "--socket", d.File("s.sock")},
                 d.File("out"), d.File("err"));
    ASSERT_TRUE(WaitUntil([&] { return server.Out().find("serving") != std::string::npos || !server.Running(); }));
    if (!server.Running()) {
      // The child has already ended; Stop is called here for its wait status.
      const int status = server.Stop();
      // Too few to load the program at all (the loader or a sanitizer runtime says so; UBSan's
      // type checks themselves fail without descriptors and report "runtime error").
      const std::string err = server.Err();
      if (err.find("error while loading") != std::string::npos || err.find("Sanitizer") != std::string::npos ||
          err.find("runtime error:") != std::string::npos ||
          (WIFEXITED(status) && WEXITSTATUS(status) == 127))
        continue;
      // From here the program did load, so it must end by a plain non-zero exit, not by a signal,
      // and give its own reason.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
      EXPECT_NE(server.Err().find("kestrane-sim: cannot"), std::string::npos) << server.Err();
      continue;
    }
    const int status = server.Stop(SIGTERM, std::chrono::seconds(10));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "SIGTERM did not end it: " << status;
    EXPECT_NE(access(d.File("s.sock").c_str(), F_OK), 0) << "socket file left behind";
    // The first limit at which the server serves ends the test; higher limits are not tried.
    return;
  }
  FAIL() << "the server never served";
}

// CPU ticks (user and system) the process has used so far.
long CpuTicks(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The second field of the stat line is the program name in brackets, which may itself hold
  // blanks and brackets. Searching for the last ')' finds its true end, and two characters further
  // on field 3 begins.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // i is the field's number in the stat line: 14 is user time and 15 is system time, both in clock
  // ticks.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// Out of descriptors, the server neither spins on its readable listening socket nor stops taking
// clients: it says so once, waits, and takes clients again once descriptors are free.
TEST(KestraneServe, OutOfDescriptorsItWaitsInsteadOfSpinningAndTakesClientsAgain) {
  TempDir d;
  WriteFile(d.File("t.json"), R"([{"name": "Temp", "value": 1}])");
  Child server({"prlimit", "--nofile=32", SimServer::Exe(), "serve", d.File("t.json"), "--socket", d.File("s.sock")},
               d.File("out"), d.File("err"));
  ASSERT_TRUE(WaitUntil([&] { return server.Out().find("serving") != std::string::npos || !server.Running(); }));
  ASSERT_TRUE(server.Running()) << server.Err();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte less than the array is copied into a zeroed structure, so the path always ends with a
  // zero byte.
  std::strncpy(addr.sun_path, d.File("s.sock").c_str(), sizeof addr.sun_path - 1);
  std::vector<int> clients;
  // One more client at each look, until the server has no descriptor for the next.
  const bool full = WaitUntil(
      [&] {
        // Non-blocking, so that connect returns at once when the server no longer accepts and its
        // queue is full; the loop looks at the server's message, not at the result of connect.
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd >= 0) {
          clients.push_back(fd);
          connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        }
        return server.Err().find("cannot take a new client") != std::string::npos;
      },
      std::chrono::seconds(30));
  ASSERT_TRUE(full) << clients.size() << " clients; " << server.Err();
  // The measurement window itself: a busy loop would use the whole second.
  const long before = CpuTicks(server.Pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long used = CpuTicks(server.Pid()) - before;
  // A quarter of a second of CPU time is the limit: with 100 ticks a second, 25 ticks. A spinning
  // server would use about 100.
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 4) << "CPU ticks in one second at the descriptor limit";

  // Closing the test's ends lets the server drop these clients and get its descriptors back. A
  // normal list command is then tried until one succeeds.
  for (int fd : clients) close(fd);
  EXPECT_TRUE(WaitUntil([&] {
    return testsupport::Run({SimServer::Exe(), "--socket", d.File("s.sock"), "list"}, {}, std::chrono::seconds(10))
               .exitCode == 0;
  })) << server.Err();
  EXPECT_NE(server.Err().find("taking new clients again"), std::string::npos) << server.Err();
  const std::string err = server.Err();
  size_t said = 0;
  // Counting the message in the whole stderr shows that waiting at the limit did not print it
  // again and again.
  for (size_t at = err.find("cannot take a new client"); at != std::string::npos;
       at = err.find("cannot take a new client", at + 1))
    ++said;
  EXPECT_EQ(said, 1u) << "once per episode:\n" << err;
  const int status = server.Stop(SIGTERM, std::chrono::seconds(10));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
