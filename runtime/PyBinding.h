#pragma once
// The embedded Python interpreter: one per process, started on first use and kept until the
// process ends. Calls are serialised, except the message function calls with their datas, which
// take only their function's lock: func1..func8 run side by side on threads of their own, the
// interpreter switching between them (pystave runs its test call on a worker so its window stays live).
// Between calls no thread holds the GIL, so the watchdog thread can take it.
//
// Watchdog: a call that runs longer than Timeout() gets a `_velmora.Timeout` exception (a
// BaseException, so `except Exception` does not swallow it) raised in the calling thread, again
// every half second until the call ends. Interrupt() raises KeyboardInterrupt the same way.
// Calls into private modules may bring a limit of their own instead (see CallInModule).
// Limit: the exception is raised when the interpreter next runs Python code, so a call blocked
// inside C code (time.sleep, a socket read, a C extension) stops only when that C call returns.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "config/ValueFormat.h"  // TPyValue, PyNumberValue


// One element of `datas`: (caption, desc, key, value, etc).
struct TPyItem {
  std::string caption;
  std::string desc;
  std::string key;
  TPyValue value;
  std::string etc;
};

// What a Python group's calls share for a whole run, made once at the run's start: each call then
// carries only its values, and the interpreter makes the texts' objects once, not per message.
struct TPyGroupTexts {
  std::uint64_t id = 0;    // unique in the process: the interpreter's objects for these texts follow it
  std::uint32_t slot = 0;  // the group's position in the scan: where those objects are kept
  std::string caption, topic, desc;
  struct TItem {
    std::string caption, desc, key, etc;
  };
  std::vector<TItem> items;
};

// One element of a call's datas: the item's position in its group, its value, and whether its tag
// is known (else the element's extra text is "nil").
struct TPyValueAt {
  std::uint32_t item = 0;
  bool bound = true;
  TPyValue value;
};

class TPythonEngine {
 public:
  static TPythonEngine& Instance();

  // Starts the interpreter on first use; false with a reason when it cannot. Call it first from
  // the thread that lives longest (the main thread).
  bool Load(std::string* why = nullptr);
  bool Loaded() const;

  // Runs statements in __main__ (file name "<string>"). On error: false, "Type: message" in *err
  // and the traceback written to the output callback.
  bool ExecString(const std::string& source, std::string* err = nullptr);
  // The same with a time limit of its own in place of Timeout() (0: none), for a script's
  // module-level code.
  bool ExecString(const std::string& source, std::chrono::milliseconds limit, std::string* err = nullptr);
  // Evaluates an expression in __main__; the result as str() gives it (a str taken as it is).
  bool EvalString(const std::string& expr, std::string* result, std::string* err = nullptr);

  // Binds __main__.datas to a list of 5-tuples built directly through the C API.
  bool SetDatas(const std::vector<TPyItem>& items, std::string* err = nullptr);
  // Calls __main__.func<n>(caption, topic, desc, unixTime, datas) with the current datas;
  // the result as str() gives it. Nothing is compiled.
  bool CallFunc(int n, const std::string& caption, const std::string& topic, const std::string& desc,
                long long unixTime, std::string* result, std::string* err = nullptr);
  // SetDatas followed by CallFunc under one GIL hold.
  bool CallFunc(int n, const std::string& caption, const std::string& topic, const std::string& desc,
                long long unixTime, const std::vector<TPyItem>& datas, std::string* result,
                std::string* err = nullptr);
  // The same for a group's call in a run: datas is the first `count` values with the group's texts.
  bool CallFunc(int n, const TPyGroupTexts& texts, long long unixTime, const std::vector<TPyValueAt>& datas,
                size_t count, std::string* result, std::string* err = nullptr);

  // Calls of one message function in a row from one thread, as a scan hands them over: the
  // function's lock, the GIL and a watchdog entry are taken once for the series instead of once per
  // call. Each call still has the whole Timeout() from its own start and gets the watchdog's
  // exception only while it runs. Other threads get the GIL while a call runs Python code (at the
  // interpreter's switch interval), so keep a series to one scan's calls.
  class TSeries {
   public:
    explicit TSeries(int n);
    ~TSeries();
    TSeries(const TSeries&) = delete;
    TSeries& operator=(const TSeries&) = delete;
    // As CallFunc with the group's texts; start: now, as the caller read it to time the call.
    bool Call(std::chrono::steady_clock::time_point start, const TPyGroupTexts& texts, long long unixTime,
              const std::vector<TPyValueAt>& datas, size_t count, std::string* result, std::string* err = nullptr);

   private:
    int fN;
    bool fBegun = false;
  };

  // Code of the host's own (the spreadsheet exchange) runs in private modules, never in __main__,
  // so the operator's func1..func8 and their globals are untouched. Arguments and results are
  // plain lists of UTF-8 strings: no source text is ever built from data.
  using TPyStrings = std::vector<std::string>;
  using TPyStringLists = std::vector<TPyStrings>;
  // The time limit a call takes when it names none: the engine's Timeout(). 0 means none.
  static constexpr std::chrono::milliseconds kEngineLimit{-1};

  // Runs statements in the module `module`, created on first use (registered in sys.modules;
  // refused for __main__ and for any name some other module holds). File name "<module>".
  bool ExecInModule(const std::string& module, const std::string& source, std::string* err = nullptr,
                    std::chrono::milliseconds limit = kEngineLimit);
  // Calls module.func(list, list, ...) with one list of str per argument; the function returns a
  // list (or tuple) of lists (or tuples) of str, or None for none. The limit holds for this call
  // only and leaves Timeout() alone.
  bool CallInModule(const std::string& module, const std::string& func, const TPyStringLists& args,
                    TPyStringLists* result, std::string* err = nullptr, std::chrono::milliseconds limit = kEngineLimit);

  // Receives everything Python writes to sys.stdout and sys.stderr (UTF-8, as written).
  // Called on the thread that runs the call, with the GIL held; it must not call back in.
  void SetOutput(std::function<void(const std::string&)> sink);

  // A call running longer than this is interrupted; 0 disables. Default 5 s.
  void SetTimeout(std::chrono::milliseconds limit);
  std::chrono::milliseconds Timeout() const;
  // Interrupts the call running now, from any thread (a Stop button). No effect when idle.
  void Interrupt();
  // True while a call is running (any thread may ask).
  bool Busy() const;

 private:
  TPythonEngine();
  ~TPythonEngine();
  struct TImpl;
  TImpl* d;
};
