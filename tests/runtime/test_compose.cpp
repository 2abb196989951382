// Message bodies byte for byte, and the Python message functions with their errors.
#include <cmath>

#include "EngineFixture.h"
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
  // One Python group of the given kind firing on the first scan.
  TMQTTGroup& PyGroup(TMQTTClientType kind) {
    auto& gr = AddGroup(br ? *br : *(br = &AddBroker()), kind, trChangeAll, 0, "top'ic");
    gr.fbUploadFirst = true;
    return gr;
  }
  testsupport::TempDir dir;
  std::string doc;
  TBroker* br = nullptr;
};

TEST_F(PythonTest, ResultsAsStrGivesThem) {
  PyGroup(tyPublishPy2);
  auto& g3 = PyGroup(tyPublishPy3);
  g3.fCaption = "three";
  PyGroup(tyPublishPy4);
  PyGroup(tyPublishPy5);
  PyGroup(tyPublishPy7);
  for (auto& g : br->Groups) AddItem(*g, "v", "V");
  Start(doc);
  EXPECT_TRUE(engine->fbPyReady);
  EXPECT_EQ(Sent(), (Strings{"{'a': 1}", "func3 three", "{\"a\": 1}", "python error", "None"}));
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
  EXPECT_EQ(Sent(), Strings{expected});
}

TEST_F(PythonTest, NotReadyWithoutScriptOrWhenItFails) {
  struct Case {
    const char* name;
    std::string script;  // empty: no file
    bool withPath;
  };
  const std::vector<Case> cases = {
      {"no path", kScript, false},
      {"no file", "", true},
      {"syntax error", "def func1(:\n", true},
      {"raises", "raise RuntimeError('x')\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.reset();
    brokers.Clear();
    br = nullptr;
    std::remove(dir.File("plant.cfg.py").c_str());
    if (!c.script.empty()) testsupport::WriteFile(dir.File("plant.cfg.py"), c.script);
    AddItem(PyGroup(tyPublishPy1), "v", "V");
    Start(c.withPath ? doc : "");
    EXPECT_FALSE(engine->fbPyReady);
    EXPECT_EQ(Sent(), Strings{"python not ready"});
  }
}

TEST_F(PythonTest, ScriptRunsAgainAtEachRunStart) {
  AddItem(PyGroup(tyPublishPy1), "v", "V");
  testsupport::WriteFile(dir.File("plant.cfg.py"), "def func1(c, t, d, u, datas):\n    return 'one'\n");
  Start(doc);
  EXPECT_EQ(Sent(), Strings{"one"});
  engine->Disconnect();
  testsupport::WriteFile(dir.File("plant.cfg.py"), "def func1(c, t, d, u, datas):\n    return 'two'\n");
  engine->Connect(doc);
  EXPECT_EQ(Sent(), Strings{"two"});
}

TEST_F(PythonTest, RunawayFunctionBecomesPythonErrorAndTheScanGoesOn) {
  PyGroup(tyPublishPy6);
  PyGroup(tyPublishPy3);
  for (auto& g : br->Groups) AddItem(*g, "v", "V");
  engine.reset();
  Start("");  // engine exists now: set the limit, then run with the script
  engine->Disconnect();
  engine->SetPythonTimeout(std::chrono::milliseconds(200));
  Sent();
  const auto t0 = std::chrono::steady_clock::now();
  engine->Connect(doc);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(Sent(), (Strings{"python error", "func3 G2"}));
  EXPECT_LT(took, std::chrono::seconds(3));
  engine->SetPythonTimeout(std::chrono::seconds(5));
}

TEST_F(PythonTest, EachMessageGetsItsOwnDatasEvenWhenTheScriptKeepsOrChangesTheOldOne) {
  testsupport::WriteFile(dir.File("plant.cfg.py"),
                         "kept = []\n"
                         "def func1(c, t, d, u, datas):\n"
                         "    kept.append(datas)\n"
                         "    r = repr(datas)\n"
                         "    datas[0] = ('x', 1, None, 2, 3)\n"
                         "    datas.append('junk')\n"
                         "    return r\n"
                         "def func2(c, t, d, u, datas):\n"
                         "    return repr(kept[0]) + '|' + repr(datas)\n");
  auto& g1 = PyGroup(tyPublishPy1);
  AddItem(g1, "a", "A");
  AddItem(g1, "b", "B");
  auto& g2 = PyGroup(tyPublishPy1);
  AddItem(g2, "a", "A").fCaption = "other";
  auto& g3 = PyGroup(tyPublishPy2);
  AddItem(g3, "a", "A", "e");
  Start(doc);
  EXPECT_EQ(Sent(), (Strings{"[('a-cap', 'a-desc', 'a', None, ''), ('b-cap', 'b-desc', 'b', None, '')]",
                             "[('other', 'a-desc', 'a', None, '')]",
                             "[('x', 1, None, 2, 3), ('b-cap', 'b-desc', 'b', None, ''), 'junk']|"
                             "[('a-cap', 'a-desc', 'a', None, 'e')]"}));
}
