// Message bodies byte for byte, and the Python message functions with their errors.
#include <algorithm>
#include <cmath>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "EngineFixture.h"
#include "runtime/Compose.h"
#include "runtime/PyWorker.h"
#include "tests/support/TestSupport.h"

namespace {
using Strings = std::vector<std::string>;

const char* kScript =
    "import json\n"
    "def func1(caption, topic, desc, t, datas):\n"
    "    return '|'.join([caption, topic, desc, repr(t)] + [repr(x) for x in datas])\n"
    "def func2(caption, topic, desc, t, datas):\n"
    "    return {'a': 1}\n"
    "def func3(caption, topic, desc, t, datas):\n"
    "    return 'func3 ' + caption\n"
    "def func4(caption, topic, desc, t, datas):\n"
    "    return json.dumps({'a': 1})\n"
    "def func5(caption, topic, desc, t, datas):\n"
    "    raise ValueError('no')\n"
    "def func6(caption, topic, desc, t, datas):\n"
    "    while True:\n"
    "        pass\n"
    "def func7(caption, topic, desc, t, datas):\n"
    "    return None\n";
}  // namespace

TEST_F(EngineTest, PublishObjectExample) {
  auto& gr = AddGroup(AddBroker(), tyPublish, trChangeAll);
  AddItem(gr, "Temp", "T1");
  AddItem(gr, "Mode", "M1");
  Start();
  SetNum("T1", 12.5);
  SetText("M1", "auto");
  ScanAt(12, 0, 10);
  EXPECT_EQ(Sent(), Strings{"{\"TIMESTAMP\":\"2024-05-01T12:00:10Z\",\"Temp\":12.5,\"Mode\":\"auto\"}"});
}

TEST_F(EngineTest, PublishObjectValueTexts) {
  struct Case {
    const char* name;
    std::string key, etc;
    bool bound;
    bool text;
    std::string value;
    double number;
    std::string member;
  };
  const std::vector<Case> cases = {
      {"missing value", "key", "", true, false, "", NAN, "\"key\":nil"},
      {"etc appended as written", "T", ",\"unit\":\"C\"", true, false, "", 5, "\"T\":5,\"unit\":\"C\""},
      {"quote in text", "q", "", true, true, "say \"hi\"\\", 0, "\"q\":\"say \\\"hi\\\"\\\\\""},
      {"control characters", "c", "", true, true, "a\tb\x01", 0, "\"c\":\"a\\tb\\u0001\""},
      {"escaped key", "k\"1", "", true, false, "", 1e20, "\"k\\\"1\":1E20"},
      {"item without tag", "free", ",x", false, false, "", 0, "\"free\":nilnil"},
      {"not finite", "n", "", true, false, "", INFINITY, "\"n\":INF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.reset();
    brokers.Clear();
    auto& b = AddBroker();
    auto& gr = AddGroup(b, tyPublish, trSec, 1);
    AddItem(gr, c.key, c.bound ? "TAG" : "", c.etc);
    AddItem(AddGroup(b, tySubscrib, trSec), "other", "OTHER");  // a run needs at least one tag
    clock.At(1, 2, 2);
    Start();
    if (c.bound && c.text) SetText("TAG", c.value);
    else if (c.bound && !std::isnan(c.number)) SetNum("TAG", c.number);
    ScanAt(1, 2, 3);
    EXPECT_EQ(Sent(), Strings{"{\"TIMESTAMP\":\"2024-05-01T01:02:03Z\"," + c.member + "}"});
  }
}

TEST_F(EngineTest, PublishArrayExampleAndSharedStamp) {
  auto& br = AddBroker();
  auto& slot = AddGroup(br, tyPublishIIJ, trSec, 10);
  AddItem(slot, "Temp", "T1");
  auto& change = AddGroup(br, tyPublishIIJ, trChangeAll);
  AddItem(change, "Mode", "M1", ",\"u\":1");
  AddItem(change, "Free", "");
  clock.At(12, 0, 3);
  Start();
  SetNum("T1", 12.5);
  SetText("M1", "a\"b");
  ScanAt(12, 0, 13);  // slot 12:00:10 for the first group, 12:00:13 for the second
  EXPECT_EQ(Sent(), (Strings{"[{\"name\":\"Temp\",\"value\":12.5,\"timestamp\":1714564810}]",
                             "[{\"name\":\"Mode\",\"value\":\"a\\\"b\",\"timestamp\":1714564810,\"u\":1},"
                             "{\"name\":\"Free\",\"value\":nil,\"timestamp\":1714564810nil}]"}));
}

TEST(ScriptPath, BesideTheDocument) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/d/plant.json", "/d/plant.py"},
      {"/d/plant.cfg.json", "/d/plant.cfg.py"},
      {"/d/plant", "/d/plant.py"},
      {"/d.x/plant", "/d.x/plant.py"},
      {"plant.json", "plant.py"},
  };
  for (const auto& [doc, script] : cases) EXPECT_EQ(ScriptPathFor(doc), script) << doc;
}

class PythonTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    TPythonEngine::Instance().SetOutput([](const std::string&) {});
    doc = dir.File("plant.cfg.json");
    testsupport::WriteFile(dir.File("plant.cfg.py"), std::string("\xEF\xBB\xBF") + kScript);
  }
  void TearDown() override {
    EngineTest::TearDown();
    // Nothing of this test may still run on the Python thread when the next one starts.
    EXPECT_TRUE(testsupport::WaitUntil([] { return !TPyWorker::Instance().Busy(); }));
  }
  // One Python group of the given kind firing on the first scan.
  TMQTTGroup& PyGroup(TMQTTClientType kind) {
    auto& gr = AddGroup(br ? *br : *(br = &AddBroker()), kind, trChangeAll, 0, "top'ic");
    gr.fbUploadFirst = true;
    return gr;
  }
  size_t Count(const std::string& status) const {
    size_t n = 0;
    for (const auto& r : rows) n += r.s1 == status;
    return n;
  }
  // The bodies published since the last call, once n of them have come from the Python thread.
  // The other rows stay.
  Strings SentWhen(size_t n) {
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Count("Fake Send") >= n; })) << Count("Fake Send");
    Strings out;
    std::vector<fake::TRow> others;
    for (auto& r : rows) {
      if (r.s1 == "Fake Send") out.push_back(r.sbody);
      else others.push_back(r);
    }
    rows = others;
    return out;
  }
  // "status|broker|topic|body" of every row but the sends, in order.
  Strings Others() const {
    Strings out;
    for (const auto& r : rows)
      if (r.s1 != "Fake Send") out.push_back(r.s1 + "|" + r.sbrk + "|" + r.stop + "|" + r.sbody);
    return out;
  }
  // The rows with their measured durations ("for 1.2 s") replaced by "for N s".
  Strings OthersTimed() const {
    Strings out;
    for (std::string r : Others()) {
      const size_t at = r.find(" for ");
      const size_t end = at == std::string::npos ? at : r.find(" s", at + 5);
      if (end != std::string::npos) r.replace(at + 5, end - at - 5, "N");
      out.push_back(r);
    }
    return out;
  }
  testsupport::TempDir dir;
  std::string doc;
  TBroker* br = nullptr;
};

TEST_F(PythonTest, ResultsAsStrGivesThemAndFailuresSayWhy) {
  PyGroup(tyPublishPy2);
  auto& g3 = PyGroup(tyPublishPy3);
  g3.fCaption = "three";
  PyGroup(tyPublishPy4);
  PyGroup(tyPublishPy5);
  PyGroup(tyPublishPy7);
  PyGroup(tyPublishPy8);
  for (auto& g : br->Groups) AddItem(*g, "v", "V");
  Start(doc);
  // Each function runs on its own thread: the bodies come back in the order the calls end.
  Strings sent = SentWhen(6);
  std::sort(sent.begin(), sent.end());
  Strings want = {"{'a': 1}", "func3 three", "{\"a\": 1}", "python error", "None", "python error"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sent, want);
  EXPECT_TRUE(engine->PyReady());
  Strings others = Others();
  std::sort(others.begin(), others.end());
  EXPECT_EQ(others, (Strings{"Python Error|B1|top'ic|ValueError: no",
                             "Python Error|B1|top'ic|func8 is not defined in the script"}));
}

TEST_F(PythonTest, ArgumentsReachTheFunctionUnchanged) {
  auto& gr = PyGroup(tyPublishPy1);
  gr.fCaption = "it's \\ \"here\"\n";
  gr.fDesc = "d\xC3\xA9sc";
  auto& a = AddItem(gr, "a'k", "A", ",'etc'");
  a.fCaption = "c'ap\\";
  a.fDesc = "x\"y";
  AddItem(gr, "b", "B");
  AddItem(gr, "c", "C");
  AddItem(gr, "d", "");
  AddItem(gr, "e", "E");
  AddItem(gr, "f", "F");
  AddItem(gr, "g", "G");
  gr.fbUploadFirst = false;
  clock.unixTime = 1714564810;
  Start(doc);
  SetNum("A", 100);
  SetNum("B", 2.5);
  SetText("C", "t'\\x");
  SetNum("E", NAN);
  SetNum("F", INFINITY);
  SetNum("G", -INFINITY);
  ScanAt(12, 0, 1);
  const std::string expected = std::string("it's \\ \"here\"\n|top'ic|d\xC3\xA9sc|1714564810|") +
                               "(\"c'ap\\\\\", 'x\"y', \"a'k\", 100, \",'etc'\")|" +
                               "('b-cap', 'b-desc', 'b', 2.5, '')|" +
                               "('c-cap', 'c-desc', 'c', \"t'\\\\x\", '')|" +
                               "('d-cap', 'd-desc', 'd', None, 'nil')|" +
                               "('e-cap', 'e-desc', 'e', nan, '')|" +
                               "('f-cap', 'f-desc', 'f', inf, '')|" + "('g-cap', 'g-desc', 'g', -inf, '')";
  EXPECT_EQ(SentWhen(1), Strings{expected});
}

TEST_F(PythonTest, NotReadyWithoutScriptOrWhenItFailsAndOneRowSaysWhy) {
  struct Case {
    const char* name;
    std::string script;  // empty: no file
    bool withPath;
    std::string row;
  };
  const std::string note = "; the Python groups publish \"python not ready\"";
  const std::vector<Case> cases = {
      {"no path", kScript, false, "the document has not been saved, so it has no script" + note},
      {"no file", "", true, "plant.cfg.py could not be read: No such file or directory" + note},
      {"syntax error", "x = 1\ndef func1(c, t:\n", true,
       "plant.cfg.py could not be loaded: SyntaxError: '(' was never closed (line 2)" + note},
      {"raises", "raise RuntimeError('x\\ny')\n", true, "plant.cfg.py could not be loaded: RuntimeError: x y" + note},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.reset();
    brokers.Clear();
    rows.clear();
    br = nullptr;
    std::remove(dir.File("plant.cfg.py").c_str());
    if (!c.script.empty()) testsupport::WriteFile(dir.File("plant.cfg.py"), c.script);
    AddItem(PyGroup(tyPublishPy1), "v", "V");
    Start(c.withPath ? doc : "");
    EXPECT_EQ(SentWhen(1), Strings{"python not ready"});
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Count("Python Error") == 1; }));
    EXPECT_EQ(Others(), Strings{"Python Error|||" + c.row});
    EXPECT_FALSE(engine->PyReady());
  }
}

TEST_F(PythonTest, WithoutPythonGroupsAMissingScriptIsNoError) {
  AddItem(AddGroup(AddBroker(), tyPublish, trChangeAll), "v", "V");
  Start(dir.File("other.json"));
  QCoreApplication::processEvents();
  EXPECT_EQ(Others(), Strings{});
}

TEST_F(PythonTest, ScriptRunsAgainAtEachRunStart) {
  AddItem(PyGroup(tyPublishPy1), "v", "V");
  testsupport::WriteFile(dir.File("plant.cfg.py"), "def func1(c, t, d, u, datas):\n    return 'one'\n");
  Start(doc);
  EXPECT_EQ(SentWhen(1), Strings{"one"});
  engine->Disconnect();
  testsupport::WriteFile(dir.File("plant.cfg.py"), "def func1(c, t, d, u, datas):\n    return 'two'\n");
  engine->Connect(doc);
  fake::Settle(*engine);
  EXPECT_EQ(SentWhen(1), Strings{"two"});
}

TEST_F(PythonTest, RunawayFunctionBecomesPythonErrorWithItsReason) {
  PyGroup(tyPublishPy6);
  PyGroup(tyPublishPy3);
  for (auto& g : br->Groups) AddItem(*g, "v", "V");
  engine.reset();
  Start("");  // engine exists now: set the limit, then run with the script
  engine->Disconnect();
  engine->SetPythonTimeout(std::chrono::milliseconds(200));
  rows.clear();
  engine->Connect(doc);
  fake::Settle(*engine);
  // func3 does not wait for the runaway func6: its body comes first.
  EXPECT_EQ(SentWhen(2), (Strings{"func3 G2", "python error"}));
  EXPECT_EQ(Others(), Strings{"Python Error|B1|top'ic|func6 ran longer than 200 ms and was interrupted"});
  engine->SetPythonTimeout(std::chrono::seconds(5));
}

// func3 asleep in C and func4 in a busy loop: func1's group goes on at every scan, the rows say
// which function is blocked and, once it has ended, that it was interrupted.
TEST_F(PythonTest, ASleepingOrBusyFunctionHoldsUpNoOtherFunction) {
  testsupport::WriteFile(dir.File("plant.cfg.py"),
                         "import time\n"
                         "def func1(c, t, d, u, datas):\n    return 'one %s' % datas[0][3]\n"
                         "def func3(c, t, d, u, datas):\n    time.sleep(2)\n    return 'three'\n"
                         "def func4(c, t, d, u, datas):\n    while True: pass\n");
  for (auto kind : {tyPublishPy1, tyPublishPy3, tyPublishPy4}) AddItem(PyGroup(kind), "v", "V");
  engine.reset();
  Start("");
  engine->Disconnect();
  engine->SetPythonTimeout(std::chrono::milliseconds(300));
  rows.clear();
  engine->Connect(doc);
  fake::Settle(*engine);
  EXPECT_EQ(SentWhen(1), Strings{"one None"});  // no value read yet
  for (int i = 1; i <= 3; ++i) {
    SetNum("V", i);
    ScanAt(12, 0, i);
    // func4's "python error" may come back meanwhile.
    Strings sent;
    EXPECT_TRUE(testsupport::WaitUntil([&] {
      QCoreApplication::processEvents();
      for (auto& x : SentWhen(0)) sent.push_back(x);
      return std::find(sent.begin(), sent.end(), "one " + std::to_string(i)) != sent.end();
    })) << "scan " << i << ": " << ::testing::PrintToString(sent);
  }
  // func4 stopped at its limit; func3 is still inside time.sleep a second past it.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    ScanAt(12, 0, 9);
    for (const auto& r : Others())
      if (r.find("func3 ran longer than 300 ms and is still blocked in a call Python cannot interrupt") !=
          std::string::npos)
        return true;
    return false;
  }, std::chrono::seconds(5))) << ::testing::PrintToString(Others());
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    QCoreApplication::processEvents();
    for (const auto& r : Others())
      if (r.find("func3 ran longer than 300 ms and was interrupted when it returned after 2.") != std::string::npos)
        return true;
    return false;
  }, std::chrono::seconds(5))) << ::testing::PrintToString(Others());
  bool func4 = false, func3Skips = false;
  for (const auto& r : OthersTimed()) {
    func4 = func4 || r == "Python Error|B1|top'ic|func4 ran longer than 300 ms and was interrupted";
    func3Skips = func3Skips || r.rfind("Python Skipped|B1|top'ic|func3 was still running for N s: ", 0) == 0;
  }
  EXPECT_TRUE(func4) << ::testing::PrintToString(Others());
  EXPECT_TRUE(func3Skips) << ::testing::PrintToString(Others());
  engine->SetPythonTimeout(std::chrono::seconds(5));
}

TEST_F(PythonTest, ModuleCodeHasALimitOfItsOwn) {
  AddItem(PyGroup(tyPublishPy1), "v", "V");
  testsupport::WriteFile(dir.File("plant.cfg.py"), "while True:\n    pass\n");
  engine = std::make_unique<TRunEngine>(brokers);
  engine->SetScriptTimeout(std::chrono::milliseconds(300));
  engine->fbOffline = true;
  engine->SetScanInterval(std::chrono::milliseconds(0));
  engine->SetLog([this](void*, const std::string& s1, const std::string& sbrk, const std::string& stop,
                        const std::string& sbody) { rows.push_back({s1, sbrk, stop, sbody}); });
  engine->Connect(doc);
  fake::Settle(*engine);
  EXPECT_EQ(SentWhen(1), Strings{"python not ready"});
  EXPECT_EQ(Others(), Strings{"Python Error|||plant.cfg.py ran longer than 300 ms at the start and was interrupted; "
                              "the Python groups publish \"python not ready\""});
}

namespace {
// A function that waits for the test: it blocks (in Python code, so a stop can interrupt it)
// until the file "go" exists.
const char kWaiting[] =
    "import os, time\n"
    "def func1(c, t, d, u, datas):\n"
    "    while not os.path.exists(os.path.join(" "DIR" ", 'go')):\n"
    "        time.sleep(0.005)\n"
    "    return 'done'\n"
    "def func2(c, t, d, u, datas):\n"
    "    return 'quick'\n";

std::string WaitingScript(const std::string& dir) {
  std::string s = kWaiting;
  s.replace(s.find("DIR"), 3, "'" + dir + "'");
  return s;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

// Whether a thread of this process waits in read() on a descriptor of path other than `except`.
bool SomeThreadReads(const std::string& path, int except) {
  std::vector<std::string> fds;
  for (const std::string& fd : Entries("/proc/self/fd")) {
    char target[4096];
    const ssize_t n = readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == path && std::stoi(fd) != except) fds.push_back(fd);
  }
  for (const std::string& task : Entries("/proc/self/task")) {
    // "0 0x<fd> ...": blocked in read (system call 0) on that descriptor.
    const std::string call = testsupport::ReadFile("/proc/self/task/" + task + "/syscall");
    for (const std::string& fd : fds) {
      char want[32];
      std::snprintf(want, sizeof want, "0 0x%x ", static_cast<unsigned>(std::stoi(fd)));
      if (call.rfind(want, 0) == 0) return true;
    }
  }
  return false;
}
}  // namespace

TEST_F(PythonTest, ABusyFunctionNeitherHoldsUpTheScanNorQueuesASecondCall) {
  testsupport::WriteFile(dir.File("plant.cfg.py"), WaitingScript(dir.Path()));
  auto& b = AddBroker();
  auto& slow = AddGroup(b, tyPublishPy1, trChangeAll, 0, "slow");
  AddItem(slow, "s", "S");
  auto& fast = AddGroup(b, tyPublish, trChangeAll, 0, "fast");
  AddItem(fast, "f", "F");
  Start(doc);
  // Three scans while the first call waits: the JSON group publishes at each, the Python group
  // is called once and its two later fires are skipped.
  for (int i = 1; i <= 3; ++i) {
    SetNum("S", i);
    SetNum("F", i);
    ScanAt(12, 0, i);
    EXPECT_EQ(Sent().size(), 1u) << "scan " << i;
  }
  EXPECT_EQ(Count("Python Skipped"), 0u) << "one row per episode, when it ends";
  testsupport::WriteFile(dir.File("go"), "");
  EXPECT_EQ(SentWhen(1), Strings{"done"});
  EXPECT_EQ(OthersTimed(), Strings{"Python Skipped|B1|slow|func1 was still running for N s: 2 fires of this group skipped"});
  // Free again: the next fire calls it.
  rows.clear();
  SetNum("S", 9);
  ScanAt(12, 0, 9);
  EXPECT_EQ(SentWhen(1), Strings{"done"});
  EXPECT_EQ(Others(), Strings{});
}

// A scan hands a function its calls as one batch: a call that has ended is published while a
// later call of the same batch still runs, and the rest follow in the scan's order.
TEST_F(PythonTest, ABatchPublishesEachCallOnceItHasEnded) {
  const std::string hold = dir.File("hold");
  testsupport::WriteFile(dir.File("plant.cfg.py"),
                         "import os, time\n"
                         "def func1(c, t, d, u, datas):\n"
                         "    while t == 'wait' and os.path.exists('" + hold + "'):\n"
                         "        time.sleep(0.005)\n"
                         "    return t\n");
  auto& b = AddBroker();
  const char* topics[] = {"before", "wait", "after"};
  for (const char* topic : topics) {
    auto& gr = AddGroup(b, tyPublishPy1, trChangeAll, 0, topic);
    gr.fbUploadFirst = true;
    AddItem(gr, topic, topic);
  }
  Start(doc);
  EXPECT_EQ(SentWhen(3), (Strings{"before", "wait", "after"}));
  // The next scan's batch: its first call is quick, its second waits.
  testsupport::WriteFile(hold, "");
  for (const char* topic : topics) SetNum(topic, 1);
  ScanAt(12, 0, 1);
  EXPECT_EQ(SentWhen(1), Strings{"before"});
  EXPECT_TRUE(TPyWorker::Instance().Busy(1)) << "'wait' has not ended";
  ASSERT_EQ(std::remove(hold.c_str()), 0);
  EXPECT_EQ(SentWhen(2), (Strings{"wait", "after"}));
  EXPECT_EQ(Others(), Strings{});
}

TEST_F(PythonTest, StopDoesNotWaitForAFunctionAndNothingOfTheRunComesLater) {
  testsupport::WriteFile(dir.File("plant.cfg.py"), WaitingScript(dir.Path()));
  auto& b = AddBroker();
  auto& slow = AddGroup(b, tyPublishPy1, trChangeAll, 0, "slow");
  slow.fbUploadFirst = true;
  AddItem(slow, "s", "S");
  auto& quick = AddGroup(b, tyPublishPy2, trChangeAll, 0, "quick");
  quick.fbUploadFirst = true;
  AddItem(quick, "q", "Q");
  Start(doc);
  ASSERT_TRUE(testsupport::WaitUntil([] { return TPyWorker::Instance().Busy(); }));
  // func2 runs beside the waiting func1.
  EXPECT_EQ(SentWhen(1).size(), 1u);
  SetNum("S", 1);
  ScanAt(12, 0, 1);  // skipped: func1 still waits
  engine->Disconnect();
  // Disconnect returned with func1 still waiting; it is interrupted and its result dropped.
  EXPECT_FALSE(engine->Running());
  EXPECT_TRUE(testsupport::WaitUntil([] { return !TPyWorker::Instance().Busy(); }));
  QCoreApplication::processEvents();
  EXPECT_EQ(Count("Fake Send"), 0u);
  EXPECT_EQ(OthersTimed(), Strings{"Python Skipped|B1|slow|func1 was still running for N s: 1 fire of this group skipped"});
}

TEST_F(PythonTest, AFunctionBlockedInCIsAbandonedAndHoldsUpNothingOfTheNextRun) {
  // func1 reads a pipe: blocked inside C, where no interruption reaches it. The test holds both
  // ends, so func1's open returns at once and its read waits until the test closes them.
  const std::string fifo = dir.File("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int held = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  testsupport::WriteFile(dir.File("plant.cfg.py"),
                         "def func1(c, t, d, u, datas):\n"
                         "    with open('" + fifo + "') as f:\n"
                         "        return f.read()\n"
                         "def func2(c, t, d, u, datas):\n"
                         "    return 'next run'\n");
  auto& gr = PyGroup(tyPublishPy1);
  AddItem(gr, "v", "V");
  Start(doc);
  // Inside the read, not only called: a stop before it would still end the function in Python.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return SomeThreadReads(fifo, held); }));
  engine->Disconnect();
  EXPECT_FALSE(engine->Running());
  EXPECT_TRUE(TPyWorker::Instance().Busy()) << "abandoned, still inside the read";

  gr.fMQTTType = tyPublishPy2;
  engine->Connect(doc);
  fake::Settle(*engine);
  EXPECT_TRUE(engine->Running());
  // func2 has a thread of its own: the abandoned func1 holds up nothing of the new run.
  EXPECT_EQ(SentWhen(1), Strings{"next run"});
  // The read returns; its result is dropped.
  ASSERT_EQ(write(held, "old run", 7), 7);
  close(held);
  EXPECT_TRUE(testsupport::WaitUntil([] { return !TPyWorker::Instance().Busy(); }));
  QCoreApplication::processEvents();
  EXPECT_EQ(Sent(), Strings{});
}

TEST_F(PythonTest, FirstItemIsWrittenOffOnceTheBodyIsHandedOver) {
  testsupport::WriteFile(dir.File("plant.cfg.py"), WaitingScript(dir.Path()));
  auto& gr = AddGroup(AddBroker(), tyPublishPy1, trFirst0, 0, "req");
  AddItem(gr, "go", "GO");
  Start(doc);
  SetNum("GO", 1);
  ScanAt(12, 0, 1);
  // Off at once for the scans, so the group does not fire again...
  EXPECT_EQ(engine->Datas()[static_cast<size_t>(Pos("GO"))].fDbl, 0);
  ScanAt(12, 0, 2);
  // ...but not written to the tag server before the message went to the session.
  EXPECT_TRUE(fake::Server().writes.empty());
  testsupport::WriteFile(dir.File("go"), "");
  EXPECT_EQ(SentWhen(1), Strings{"done"});
  // The write-off goes through the run's link thread: let it finish.
  fake::Settle(*engine);
  ASSERT_EQ(fake::Server().writes.size(), 1u);
  const fake::TWrite& w = fake::Server().writes[0];
  EXPECT_EQ(w.n, 1);
  EXPECT_EQ(w.ids, std::vector<std::int32_t>{fake::Server().tags["GO"].id});
  EXPECT_EQ(w.values, std::string(8, '\0'));
  EXPECT_EQ(Others(), Strings{}) << "no fire was skipped";
}

// The scan's decision and the message as functions of their inputs, without an engine.
TEST(ComposeFunctions, DecisionAndMessageFromTheirInputsAlone) {
  TMQTTGroup gr;
  gr.fMQTTType = tyPublish;
  gr.fTriger = trSec;
  gr.fInterval = 5;
  TKSData1 temp;
  temp.fType = tyDouble;
  temp.fDbl = 21.5;
  TKSData1 note;
  note.fType = tyString;
  note.fStr = "a \"b\"";
  for (auto [key, v] : {std::pair<const char*, TKSData1*>{"t", &temp}, {"n", &note}, {"x", nullptr}}) {
    auto it = std::make_unique<TMQTTItem>();
    it->fMQTTTag = key;
    it->fpKS = v;
    gr.Items.push_back(std::move(it));
  }
  std::vector<char> sel;
  TLocalTime now{2024, 5, 1, 12, 0, 3};
  EXPECT_FALSE(DecideFire(gr, true, now, sel).fire) << "upload-first is off";
  EXPECT_EQ(gr.fTick0, (12 * 3600 + 3) / 5);
  now.s = 4;
  EXPECT_FALSE(DecideFire(gr, false, now, sel).fire) << "same 5 s slot";
  now.s = 7;
  const TFireDecision d = DecideFire(gr, false, now, sel);
  ASSERT_TRUE(d.fire);
  EXPECT_EQ(d.t.s, 5) << "the slot's start";
  std::string stamp, body, msg;
  ComposeJson(gr, sel, d.t, stamp, body);
  ComposeMessage(gr.fMQTTType, d.t, body, msg);
  EXPECT_EQ(msg, "{\"TIMESTAMP\":\"2024-05-01T12:00:05Z\",\"t\":21.5,\"n\":\"a \\\"b\\\"\",\"x\":nilnil}");

  // Changed items only, for a change-per-item group: the references follow what was sent.
  gr.fTriger = trChangeC;
  gr.ResetChangeRefs();
  ComposeJson(gr, sel, d.t, stamp, body);
  EXPECT_EQ(gr.ChangeRefNumber(0), 21.5);
  temp.fDbl = 22;
  const TFireDecision c = DecideFire(gr, false, now, sel);
  ASSERT_TRUE(c.fire);
  EXPECT_EQ(sel, (std::vector<char>{1, 0, 0}));
  std::vector<TPyValueAt> items;
  ASSERT_EQ(ComposePython(gr, sel, items), 1u);
  EXPECT_EQ(items[0].item, 0u);
  EXPECT_EQ(std::get<long long>(items[0].value), 22);
}

// The scan writes the items straight into the message: it must be the same message as composing
// the body first, for both JSON kinds, an empty selection, and stamps the plain path cannot write.
TEST(ComposeFunctions, MessageInOneStepEqualsBodyThenMessage) {
  TKSData1 temp;
  temp.fType = tyDouble;
  temp.fDbl = -0.25;
  const TLocalTime times[] = {{2024, 5, 1, 12, 0, 3}, {999, 12, 31, 23, 59, 59}, {12345, 1, 2, 3, 4, 5}, {-7, 0, 0, 0, 0, 0}};
  for (TMQTTClientType kind : {tyPublish, tyPublishIIJ})
    for (const TLocalTime& t : times)
      for (const std::vector<char>& sel : {std::vector<char>{1, 1}, {0, 1}, {0, 0}}) {
        TMQTTGroup gr;
        gr.fMQTTType = kind;
        for (const char* key : {"k\"1", "k2"}) {  // the first needs escaping
          auto it = std::make_unique<TMQTTItem>();
          it->fMQTTTag = key;
          it->fETC = ",\"u\":1";
          it->fpKS = &temp;
          gr.Items.push_back(std::move(it));
        }
        std::string stamp1, stamp2, body, want, got;
        ComposeJson(gr, sel, t, stamp1, body);
        char head[96];
        std::snprintf(head, sizeof head, "{\"TIMESTAMP\":\"%.04d-%.02d-%.02dT%.02d:%.02d:%.02dZ\",", t.y, t.m, t.d, t.h,
                      t.mi, t.s);
        want = kind == tyPublish ? head + body + "}" : "[" + body + "]";
        std::string two;
        ComposeMessage(kind, t, body, two);
        EXPECT_EQ(two, want);
        EXPECT_EQ(ComposeJsonMessage(gr, sel, t, stamp2, got, KeysNeedNoEscape(gr)), !body.empty()) << want;
        if (!body.empty()) {
          EXPECT_EQ(got, want);
        }
        EXPECT_EQ(stamp2, stamp1);
        if (t.y == 2024) {
          gr.Items[0]->fMQTTTag = "k1";  // a plain key is written as it is
          EXPECT_TRUE(KeysNeedNoEscape(gr));
          ComposeJson(gr, sel, t, stamp1, body);
          ComposeMessage(kind, t, body, want);
          if (ComposeJsonMessage(gr, sel, t, stamp2, got, true)) {
            EXPECT_EQ(got, want);
          }
        }
      }
}
