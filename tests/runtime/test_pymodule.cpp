// Private modules of the embedded interpreter: the host's own Python code runs beside the
// operator's message functions without touching __main__, takes and returns plain string lists,
// and carries its own time limit without changing the message functions' watchdog.
#include "runtime/PyBinding.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>

namespace {

using namespace std::chrono_literals;
using Lists = TPythonEngine::TPyStringLists;

class PyModule : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& py = TPythonEngine::Instance();
    std::string why;
    ASSERT_TRUE(py.Load(&why)) << why;
    py.SetTimeout(5000ms);
    py.SetOutput([this](const std::string& s) {
      std::lock_guard<std::mutex> lk(fOutMutex);
      fOut += s;
    });
  }
  void TearDown() override {
    TPythonEngine::Instance().SetOutput({});
    TPythonEngine::Instance().SetTimeout(5000ms);
  }
  std::string Out() {
    std::lock_guard<std::mutex> lk(fOutMutex);
    return fOut;
  }
  std::mutex fOutMutex;
  std::string fOut;
};

TEST_F(PyModule, CodeRunsBesideMainWithoutTouchingIt) {
  auto& py = TPythonEngine::Instance();
  ASSERT_TRUE(py.ExecString("def func1(g, t, d, ts, datas):\n    return 'main'\nshared = 'main'\n"));
  std::string err;
  ASSERT_TRUE(py.ExecInModule("_test_private_a", "shared = 'private'\ndef func1(*a):\n    return 'private'\n"
                                                 "def name(_):\n    return [[__name__]]\n", &err)) << err;
  std::string r;
  ASSERT_TRUE(py.EvalString("shared", &r));
  EXPECT_EQ(r, "main");
  ASSERT_TRUE(py.CallFunc(1, "g", "t", "d", 0, {}, &r, &err)) << err;
  EXPECT_EQ(r, "main");
  Lists out;
  ASSERT_TRUE(py.CallInModule("_test_private_a", "name", {{}}, &out, &err)) << err;
  EXPECT_EQ(out, (Lists{{"_test_private_a"}}));
  // A second module has a namespace of its own; the first one keeps its names between calls.
  ASSERT_TRUE(py.ExecInModule("_test_private_b", "def shared_of_a(_):\n"
                                                 "    import _test_private_a as a\n"
                                                 "    return [[a.shared, str('shared' in globals())]]\n", &err)) << err;
  ASSERT_TRUE(py.CallInModule("_test_private_b", "shared_of_a", {{}}, &out, &err)) << err;
  EXPECT_EQ(out, (Lists{{"private", "False"}}));
}

TEST_F(PyModule, RefusesMainAndModulesItDidNotCreate) {
  auto& py = TPythonEngine::Instance();
  std::string err;
  for (const char* name : {"__main__", "os", "sys", ""}) {
    err.clear();
    EXPECT_FALSE(py.ExecInModule(name, "x = 1\n", &err)) << name;
    EXPECT_NE(err.find("no private module"), std::string::npos) << err;
  }
  std::string r;
  EXPECT_FALSE(py.EvalString("__import__('os').x", &r));
  Lists out;
  err.clear();
  EXPECT_FALSE(py.CallInModule("_test_never_made", "f", {}, &out, &err));
  EXPECT_NE(err.find("no private module _test_never_made"), std::string::npos) << err;
}

TEST_F(PyModule, StringListsGoInAndComeBackAsTheyAre) {
  auto& py = TPythonEngine::Instance();
  std::string err;
  ASSERT_TRUE(py.ExecInModule("_test_lists",
                              "def echo(*args):\n"
                              "    assert all(type(a) is list and all(type(s) is str for s in a) for a in args)\n"
                              "    return [list(a) for a in args] + [(str(len(args)),)]\n"
                              "def nothing(*a):\n    return None\n",
                              &err))
      << err;
  // Texts that would break any source built from them, and non-ASCII.
  const Lists in = {{"=1+1", "a'b\"c\\", "\n\r\t", std::string("nul\0inside", 10), ""},
                    {},
                    {"日本語", "😀", "')\nimport os  #"}};
  Lists out;
  ASSERT_TRUE(py.CallInModule("_test_lists", "echo", in, &out, &err)) << err;
  Lists want = in;
  want.push_back({"3"});
  EXPECT_EQ(out, want);
  out = {{"stale"}};
  ASSERT_TRUE(py.CallInModule("_test_lists", "nothing", {}, &out, &err)) << err;
  EXPECT_TRUE(out.empty());
}

TEST_F(PyModule, WrongResultsAndErrorsAreReported) {
  auto& py = TPythonEngine::Instance();
  std::string err;
  ASSERT_TRUE(py.ExecInModule("_test_errors",
                              "def text(*a):\n    return 'abc'\n"
                              "def number(*a):\n    return [['a', 1]]\n"
                              "def flat(*a):\n    return ['a', 'b']\n"
                              "def fails(*a):\n    raise ValueError('bad cell')\n",
                              &err))
      << err;
  struct {
    const char* func;
    const char* want;
  } cases[] = {
      {"text", "the result must be a list of lists of str, not str"},
      {"number", "result row 0 holds a int, not a str"},
      {"flat", "result row 0 must be a list of str, not str"},
      {"fails", "ValueError: bad cell"},
      {"missing", "AttributeError"},
  };
  for (const auto& c : cases) {
    Lists out;
    err.clear();
    EXPECT_FALSE(py.CallInModule("_test_errors", c.func, {}, &out, &err)) << c.func;
    EXPECT_NE(err.find(c.want), std::string::npos) << c.func << ": " << err;
  }
  EXPECT_NE(Out().find("Traceback"), std::string::npos);
  // A syntax error in the module's code.
  EXPECT_FALSE(py.ExecInModule("_test_errors", "def (:\n", &err));
  EXPECT_NE(err.find("SyntaxError"), std::string::npos) << err;
}

TEST_F(PyModule, OwnTimeLimitLeavesTheWatchdogAlone) {
  auto& py = TPythonEngine::Instance();
  std::string err;
  ASSERT_TRUE(py.ExecInModule("_test_limits",
                              "import time\n"
                              "def spin(args):\n"
                              "    end = time.monotonic() + float(args[0])\n"
                              "    while time.monotonic() < end:\n"
                              "        pass\n"
                              "    return [['done']]\n",
                              &err))
      << err;
  ASSERT_TRUE(py.ExecString("import time\n"
                            "def func2(g, t, d, ts, datas):\n"
                            "    end = time.monotonic() + 2\n"
                            "    while time.monotonic() < end:\n"
                            "        pass\n"
                            "    return 'late'\n"));
  py.SetTimeout(300ms);
  // Longer than the engine's limit, within its own: finishes.
  Lists out;
  ASSERT_TRUE(py.CallInModule("_test_limits", "spin", {{"0.8"}}, &out, &err, 5000ms)) << err;
  EXPECT_EQ(out, (Lists{{"done"}}));
  // No limit at all.
  ASSERT_TRUE(py.CallInModule("_test_limits", "spin", {{"0.8"}}, &out, &err, 0ms)) << err;
  // A limit shorter than the engine's, and the message tells the call's own limit.
  EXPECT_FALSE(py.CallInModule("_test_limits", "spin", {{"30"}}, &out, &err, 100ms));
  EXPECT_NE(err.find("Timeout: the call ran longer than 100 ms"), std::string::npos) << err;
  // The engine's own limit is unchanged and still stops a message function, right after a call
  // whose long limit the watchdog had been waiting for.
  EXPECT_EQ(py.Timeout(), 300ms);
  ASSERT_TRUE(py.CallInModule("_test_limits", "spin", {{"0.01"}}, &out, &err, 60000ms)) << err;
  std::string r;
  EXPECT_FALSE(py.CallFunc(2, "g", "t", "d", 0, {}, &r, &err));
  EXPECT_NE(err.find("Timeout: the call ran longer than 300 ms"), std::string::npos) << err;
  // Without its own limit a module call takes the engine's.
  EXPECT_FALSE(py.CallInModule("_test_limits", "spin", {{"30"}}, &out, &err));
  EXPECT_NE(err.find("300 ms"), std::string::npos) << err;
}

}  // namespace
