// The embedded interpreter as both programs use it: one per process, shared by all tests here.
#define PY_SSIZE_T_CLEAN
#include <Python.h>  // only for the version the build linked against

#include "config/ValueFormat.h"
#include "runtime/PyBinding.h"

#include <random>
#include <cstring>
#include <iomanip>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

std::string PyBindingLinkedVersionForTest() { return PY_VERSION; }

class PyBinding : public ::testing::Test {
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
  static std::string Eval(const std::string& expr) {
    std::string r, err;
    EXPECT_TRUE(TPythonEngine::Instance().EvalString(expr, &r, &err)) << expr << ": " << err;
    return r;
  }
  std::mutex fOutMutex;
  std::string fOut;
};

TEST_F(PyBinding, EvaluatesAsStrDoes) {
  auto& py = TPythonEngine::Instance();
  ASSERT_TRUE(py.ExecString("x = 6 * 7\ndef twice(v):\n    return v * 2\n"));
  struct {
    const char* expr;
    const char* text;
  } cases[] = {
      {"x", "42"},
      {"twice('ab')", "abab"},  // a str result is taken as it is, without quotes
      {"{'a': 1, 'b': [1.5, None]}", "{'a': 1, 'b': [1.5, None]}"},
      {"None", "None"},
      {"1/3", "0.3333333333333333"},
      {"float('nan')", "nan"},
      {"(1, 'x')", "(1, 'x')"},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.expr), c.text) << c.expr;
}

TEST_F(PyBinding, IsDebiansInterpreterWithItsStandardLibrary) {
  EXPECT_EQ(Eval("__import__('sys').version.split()[0]"), PyBindingLinkedVersionForTest());
  EXPECT_EQ(Eval("__import__('json').dumps({'a': [1]})"), "{\"a\": [1]}");
  EXPECT_EQ(Eval("__import__('sys').flags.utf8_mode"), "1");
}

TEST_F(PyBinding, Utf8RoundTrip) {
  auto& py = TPythonEngine::Instance();
  ASSERT_TRUE(py.ExecString("s = '温度℃ – ü'\n# coding: latin-1 must not re-decode our text\n"));
  EXPECT_EQ(Eval("s"), "温度℃ – ü");
  EXPECT_EQ(Eval("len(s)"), "7");
  EXPECT_EQ(Eval("'\\ud800x'"), "\\ud800x");  // a lone surrogate cannot be UTF-8: shown escaped
  ASSERT_TRUE(py.ExecString("print('出力', 42)\nimport sys\nsys.stderr.write('err\\n')\n"));
  EXPECT_EQ(Out(), "出力 42\nerr\n");
}

TEST_F(PyBinding, ErrorPrintsTracebackAndReturnsMessage) {
  auto& py = TPythonEngine::Instance();
  std::string err;
  EXPECT_FALSE(py.ExecString("def bad():\n    raise ValueError('böse Zahl')\nbad()\n", &err));
  EXPECT_EQ(err, "ValueError: böse Zahl");
  const std::string out = Out();
  EXPECT_NE(out.find("Traceback (most recent call last):"), std::string::npos) << out;
  EXPECT_NE(out.find("File \"<string>\", line 2, in bad"), std::string::npos) << out;
  EXPECT_NE(out.find("ValueError: böse Zahl"), std::string::npos) << out;

  struct {
    const char* src;
    const char* errPrefix;
  } cases[] = {
      {"def f(:\n", "SyntaxError"},
      {"import sys\nsys.exit(3)\n", "SystemExit: 3"},  // must not end the host process
      {"input()\n", "EOFError"},                       // never waits on the host's terminal
      {"undefined_name\n", "NameError: name 'undefined_name' is not defined"},
  };
  for (const auto& c : cases) {
    err.clear();
    EXPECT_FALSE(py.ExecString(c.src, &err)) << c.src;
    EXPECT_EQ(err.rfind(c.errPrefix, 0), 0u) << c.src << " gave " << err;
  }
  std::string r;
  EXPECT_FALSE(py.EvalString("1 +", &r, &err));
  EXPECT_EQ(err.rfind("SyntaxError", 0), 0u) << err;
  EXPECT_EQ(Eval("'still alive'"), "still alive");

  // A sink that throws turns into a Python error instead of unwinding through the interpreter.
  py.SetOutput([](const std::string&) { throw std::runtime_error("disk full"); });
  EXPECT_FALSE(py.ExecString("print('x')\n", &err));
  EXPECT_EQ(err, "OSError: output failed: disk full");
  EXPECT_EQ(Eval("'still alive'"), "still alive");
}

TEST_F(PyBinding, WatchdogStopsEndlessLoopAndInterpreterStaysUsable) {
  auto& py = TPythonEngine::Instance();
  py.SetTimeout(300ms);
  struct {
    const char* src;
  } cases[] = {
      {"while True: pass\n"},
      // `except Exception` does not catch the timeout; a bare except gets it again and again.
      {"while True:\n    try:\n        while True: pass\n    except Exception:\n        pass\n"},
      {"n = 0\nwhile True:\n    try:\n        n += 1\n    except:\n        if n > 1_000_000_000: break\n        while True: pass\n"},
  };
  for (const auto& c : cases) {
    std::string err;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(py.ExecString(c.src, &err)) << c.src;
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(err, "Timeout: the call ran longer than 300 ms") << c.src;
    EXPECT_LT(took, 30s);  // only a bound against hanging; the limit itself is 300 ms
    EXPECT_EQ(Eval("40 + 2"), "42");
  }
  EXPECT_NE(Out().find("_velmora.Timeout"), std::string::npos);
  // A pending stop never leaks into the next call (under the usual limit: this sum alone may take
  // longer than 300 ms on a slow or instrumented build).
  py.SetTimeout(5000ms);
  std::string r, err;
  EXPECT_TRUE(py.ExecString("total = sum(range(2_000_000))", &err)) << err;
  EXPECT_EQ(Eval("total"), "1999999000000");
}

// A scan's calls of one function run as one series under one GIL hold: each call still has the
// whole limit from its own start, and a call stopped by the watchdog leaves nothing for the next.
TEST_F(PyBinding, EachCallOfASeriesHasItsOwnLimit) {
  auto& py = TPythonEngine::Instance();
  ASSERT_TRUE(py.ExecString("import time\n"
                            "def func2(g, t, d, ts, datas):\n"
                            "    if g == 'loop':\n"
                            "        while True: pass\n"
                            "    if g == 'sleep':\n"
                            "        time.sleep(0.25)\n"
                            "    return g + ' ok'\n"));
  py.SetTimeout(400ms);
  auto texts = [](std::uint32_t slot, const std::string& g) {
    TPyGroupTexts t;
    t.id = 2000 + slot;
    t.slot = slot;
    t.caption = g;
    return t;
  };
  const TPyGroupTexts loop = texts(0, "loop"), sleep = texts(1, "sleep"), quick = texts(2, "quick");
  const std::vector<TPyValueAt> none;
  struct {
    const TPyGroupTexts* t;
    bool ok;
    const char* want;
  } calls[] = {
      {&sleep, true, "sleep ok"},  // three sleeps in a row: together past the limit, each within it
      {&sleep, true, "sleep ok"},
      {&sleep, true, "sleep ok"},
      {&loop, false, "Timeout: the call ran longer than 400 ms"},
      {&quick, true, "quick ok"},  // right after the stopped call: no exception left over for it
      {&loop, false, "Timeout: the call ran longer than 400 ms"},
      {&quick, true, "quick ok"},
  };
  {
    TPythonEngine::TSeries series(2);
    for (const auto& c : calls) {
      std::string r, err;
      const bool ok = series.Call(std::chrono::steady_clock::now(), *c.t, 7, none, 0, &r, &err);
      EXPECT_EQ(ok, c.ok) << c.t->caption << ": " << r << err;
      EXPECT_EQ(ok ? r : err, c.want) << c.t->caption;
    }
  }
  py.SetTimeout(5000ms);
  EXPECT_EQ(Eval("40 + 2"), "42");
}

// The documented limit: a call blocked in C code gets the exception only when that code returns.
TEST_F(PyBinding, BlockedCallStopsWhenTheCCallReturns) {
  auto& py = TPythonEngine::Instance();
  py.SetTimeout(100ms);
  std::string err;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(py.ExecString("import time\ntime.sleep(0.6)\nafter_sleep = 1\n", &err));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 600ms);  // slept to the end
  EXPECT_EQ(err, "Timeout: the call ran longer than 100 ms");
  std::string r;
  EXPECT_FALSE(py.EvalString("after_sleep", &r, &err));  // the line after the sleep never ran
  EXPECT_EQ(err, "NameError: name 'after_sleep' is not defined");
}

TEST_F(PyBinding, InterruptFromAnotherThread) {
  auto& py = TPythonEngine::Instance();
  py.SetTimeout(0ms);  // only the request stops it
  EXPECT_FALSE(py.Busy());
  std::atomic<bool> sent{false};
  std::thread stopper([&] {
    while (!py.Busy()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    py.Interrupt();
    sent = true;
  });
  std::string err;
  EXPECT_FALSE(py.ExecString("while True: pass\n", &err));
  stopper.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(err, "KeyboardInterrupt");
  EXPECT_FALSE(py.Busy());
  py.Interrupt();  // idle: no effect on the next call
  EXPECT_EQ(Eval("'next'"), "next");
}

TEST_F(PyBinding, CallsFromAWorkerThread) {
  auto& py = TPythonEngine::Instance();
  std::string r, err;
  bool ok = false;
  std::thread worker([&] { ok = py.EvalString("__import__('threading').current_thread() is not __import__('threading').main_thread()", &r, &err); });
  worker.join();
  EXPECT_TRUE(ok) << err;
  EXPECT_EQ(r, "True");
}

TEST_F(PyBinding, CallFuncBuildsDatasWithoutSource) {
  auto& py = TPythonEngine::Instance();
  ASSERT_TRUE(py.ExecString(
      "def func3(group_name, topic, desc, time_stamp, datas):\n"
      "    return repr((group_name, topic, desc, time_stamp, datas))\n"
      "def func4(*a):\n"
      "    return {'n': len(a)}\n"));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<TPyItem> items = {
      {"a'b\\c", "d\"\n", "K1", std::string("x') ; import os #"), ""},
      {"温度", "", "K2", PyNumberValue(12.0), "nil"},
      {"I3", "", "K3", PyNumberValue(12.5), ""},
      {"I4", "", "K4", TPyValue{}, ""},
      {"I5", "", "K5", PyNumberValue(nan), ""},
      {"I6", "", "K6", PyNumberValue(-inf), ""},
      {"I7", "", "K7", PyNumberValue(1e20), ""},
  };
  std::string r, err;
  ASSERT_TRUE(py.CallFunc(3, "G'1", "t/p", "", 1700000000, items, &r, &err)) << err;
  EXPECT_EQ(r,
            "(\"G'1\", 't/p', '', 1700000000, ["
            "(\"a'b\\\\c\", 'd\"\\n', 'K1', \"x') ; import os #\", ''), "
            "('温度', '', 'K2', 12, 'nil'), "
            "('I3', '', 'K3', 12.5, ''), "
            "('I4', '', 'K4', None, ''), "
            "('I5', '', 'K5', nan, ''), "
            "('I6', '', 'K6', -inf, ''), "
            "('I7', '', 'K7', 1e+20, '')])");
  // datas stays bound in __main__ like the generated assignment leaves it.
  EXPECT_EQ(Eval("len(datas)"), "7");
  ASSERT_TRUE(py.CallFunc(4, "g", "t", "d", 1, &r, &err)) << err;
  EXPECT_EQ(r, "{'n': 5}");

  ASSERT_TRUE(py.ExecString("globals().pop('func8', None)"));
  EXPECT_FALSE(py.CallFunc(8, "g", "t", "d", 1, &r, &err));
  EXPECT_EQ(err, "NameError: name 'func8' is not defined");
  EXPECT_FALSE(py.CallFunc(9, "g", "t", "d", 1, &r, &err));
  ASSERT_TRUE(py.ExecString("def func2():\n    return 'func2'\n"));
  EXPECT_FALSE(py.CallFunc(2, "g", "t", "d", 1, &r, &err));
  EXPECT_EQ(err, "TypeError: func2() takes 0 positional arguments but 5 were given");
}

// A run's calls carry only values; the texts are made once per group and must follow the group
// they belong to: groups sharing a function, a subset of items, an unknown tag, the next run.
TEST_F(PyBinding, CallFuncWithGroupTextsKeepsEachGroupsTexts) {
  auto& py = TPythonEngine::Instance();
  ASSERT_TRUE(py.ExecString("def func5(g, t, d, ts, datas):\n    return repr((g, t, d, ts, datas))\n"));
  auto texts = [](std::uint64_t id, std::uint32_t slot, const std::string& g, const std::string& suffix) {
    TPyGroupTexts t;
    t.id = id;
    t.slot = slot;
    t.caption = g;
    t.topic = "t/" + g;
    t.desc = "d" + suffix;
    for (int i = 0; i < 3; ++i) {
      const std::string n = std::to_string(i) + suffix;
      t.items.push_back({"c" + n, "\xE6\xB8\xA9" + n, "k" + n, "e" + n});
    }
    return t;
  };
  const TPyGroupTexts a = texts(1001, 0, "A", ""), b = texts(1002, 1, "B", "b");
  const TPyGroupTexts next = texts(1003, 0, "A2", "x");  // the next run, the same place in the scan
  std::vector<TPyValueAt> v = {{2, true, PyNumberValue(1.5)}, {0, false, std::string("s")}, {1, true, TPyValue{}}};
  const struct {
    const TPyGroupTexts* t;
    size_t count;
    const char* want;
  } cases[] = {
      {&a, 3, "('A', 't/A', 'd', 7, [('c2', '温2', 'k2', 1.5, 'e2'), ('c0', '温0', 'k0', 's', 'nil'), "
              "('c1', '温1', 'k1', None, 'e1')])"},
      {&b, 1, "('B', 't/B', 'db', 7, [('c2b', '温2b', 'k2b', 1.5, 'e2b')])"},
      {&a, 2, "('A', 't/A', 'd', 7, [('c2', '温2', 'k2', 1.5, 'e2'), ('c0', '温0', 'k0', 's', 'nil')])"},
      {&next, 1, "('A2', 't/A2', 'dx', 7, [('c2x', '温2x', 'k2x', 1.5, 'e2x')])"},
      {&b, 0, "('B', 't/B', 'db', 7, [])"},
  };
  for (const auto& c : cases) {
    std::string r, err;
    ASSERT_TRUE(py.CallFunc(5, *c.t, 7, v, c.count, &r, &err)) << err;
    EXPECT_EQ(r, c.want);
  }
  EXPECT_EQ(Eval("len(datas)"), "0") << "datas stays bound in __main__";
  std::string r, err;
  v[0].item = 3;
  EXPECT_FALSE(py.CallFunc(5, a, 7, v, 1, &r, &err));
  EXPECT_FALSE(err.empty());
}

TEST(PyNumberValue, WholeNumbersBecomeIntsAsTheGeneralFormatWritesThem) {
  EXPECT_EQ(std::get<long long>(PyNumberValue(3.0)), 3);
  EXPECT_EQ(std::get<long long>(PyNumberValue(-999999999999999.0)), -999999999999999LL);
  EXPECT_EQ(std::get<double>(PyNumberValue(1e15)), 1e15);
  EXPECT_EQ(std::get<double>(PyNumberValue(0.5)), 0.5);
  EXPECT_TRUE(std::isnan(std::get<double>(PyNumberValue(std::nan("")))));
  // Rounded to the 15 digits of the general format, as a message function would read them.
  EXPECT_EQ(std::get<double>(PyNumberValue(0.1 + 0.2)), 0.3);
  EXPECT_EQ(std::get<double>(PyNumberValue(21.57992371218935)), 21.5799237121893);
  EXPECT_EQ(std::get<long long>(PyNumberValue(2.0000000000000004)), 2);
  EXPECT_EQ(std::get<double>(PyNumberValue(1e-5)), 1e-5);
}

TEST(PyNumberValue, AgreesWithTheGeneralFormatReadBack) {
  // Reference: the text the general format writes, read back as Python would read a literal.
  auto reference = [](double v) -> TPyValue {
    const std::string t = FormatGeneral(v);
    if (t.find_first_of(".E") == std::string::npos) return std::stoll(t);
    return std::strtod(t.c_str(), nullptr);
  };
  std::mt19937_64 rng(20261215);
  std::uniform_real_distribution<double> mant(1.0, 10.0);
  std::uniform_int_distribution<int> exp10(-12, 18);
  std::uniform_int_distribution<std::uint64_t> bits;
  std::vector<double> values = {0.5, 1.5, 21.57992371218935, 0.1 + 0.2, 999999999999999.4, 999999999999999.5,
                                1e15 - 0.25, 99999999999999.95, 0.00009999999999999995, 1e-8, 123456789.123456789};
  for (int i = 0; i < 200000; ++i) {
    double v = mant(rng) * std::pow(10.0, exp10(rng));
    values.push_back(i % 2 ? v : -v);
    // Short decimals, as sensors deliver them, and arbitrary bit patterns.
    values.push_back(std::round(v * 1000) / 1000);
    double raw;
    std::uint64_t b = bits(rng);
    std::memcpy(&raw, &b, sizeof raw);
    if (std::isfinite(raw)) values.push_back(raw);
  }
  for (double v : values) {
    TPyValue got = PyNumberValue(v), want = reference(v);
    ASSERT_EQ(got.index(), want.index()) << std::setprecision(17) << v;
    if (want.index() == 1) ASSERT_EQ(std::get<long long>(got), std::get<long long>(want)) << std::setprecision(17) << v;
    else ASSERT_EQ(std::get<double>(got), std::get<double>(want)) << std::setprecision(17) << v;
  }
}

}  // namespace
