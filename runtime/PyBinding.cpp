// Python.h must come first: it sets feature macros the C library headers read.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "runtime/PyBinding.h"

#include <algorithm>
#include <charconv>
#include <iterator>

#include "config/ValueFormat.h"

#include <atomic>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <list>
#include <map>
#include <thread>

#include <pthread.h>
#include <unistd.h>

namespace {

// Owns one reference.
class TRef {
 public:
  TRef() = default;
  explicit TRef(PyObject* o) : fObj(o) {}
  ~TRef() { Py_XDECREF(fObj); }
  TRef(const TRef&) = delete;
  TRef& operator=(const TRef&) = delete;
  PyObject* get() const { return fObj; }
  PyObject* release() {
    PyObject* o = fObj;
    fObj = nullptr;
    return o;
  }
  explicit operator bool() const { return fObj != nullptr; }

 private:
  PyObject* fObj = nullptr;
};

std::function<void(const std::string&)>* gSink = nullptr;  // read under the GIL only

// sys.stdout / sys.stderr replacement: forwards every write to the output callback.
PyObject* OutWrite(PyObject*, PyObject* arg) {
  if (!PyUnicode_Check(arg)) {
    PyErr_Format(PyExc_TypeError, "write() argument must be str, not %.100s", Py_TYPE(arg)->tp_name);
    return nullptr;
  }
  // Lone surrogates cannot be UTF-8; show them escaped instead of failing the print.
  TRef bytes(PyUnicode_AsEncodedString(arg, "utf-8", "backslashreplace"));
  if (!bytes) return nullptr;
  if (gSink && *gSink) {
    // A C++ exception must not unwind through the interpreter's C frames.
    try {
      (*gSink)(std::string(PyBytes_AS_STRING(bytes.get()), size_t(PyBytes_GET_SIZE(bytes.get()))));
    } catch (const std::exception& e) {
      PyErr_Format(PyExc_OSError, "output failed: %s", e.what());
      return nullptr;
    } catch (...) {
      PyErr_SetString(PyExc_OSError, "output failed");
      return nullptr;
    }
  }
  return PyLong_FromSsize_t(PyUnicode_GET_LENGTH(arg));
}
PyObject* OutFlush(PyObject*, PyObject*) { Py_RETURN_NONE; }
PyObject* OutFalse(PyObject*, PyObject*) { Py_RETURN_FALSE; }
PyObject* OutTrue(PyObject*, PyObject*) { Py_RETURN_TRUE; }

PyMethodDef gOutMethods[] = {
    {"write", OutWrite, METH_O, "Send text to the host's output."},
    {"flush", OutFlush, METH_NOARGS, nullptr},
    {"isatty", OutFalse, METH_NOARGS, nullptr},
    {"writable", OutTrue, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef gModule = {PyModuleDef_HEAD_INIT, "_velmora", "Host side of the embedded interpreter.", -1,
                       nullptr, nullptr, nullptr, nullptr, nullptr};

std::string Utf8Of(PyObject* s) {
  TRef bytes(PyUnicode_AsEncodedString(s, "utf-8", "backslashreplace"));
  if (!bytes) {
    PyErr_Clear();
    return {};
  }
  return std::string(PyBytes_AS_STRING(bytes.get()), size_t(PyBytes_GET_SIZE(bytes.get())));
}

// A str as UTF-8 into *out: its own cached bytes when it has them (ASCII, or asked before),
// else encoded with lone surrogates escaped.
void AssignUtf8(PyObject* s, std::string* out) {
  Py_ssize_t n = 0;
  if (const char* u = PyUnicode_AsUTF8AndSize(s, &n)) {
    out->assign(u, size_t(n));
    return;
  }
  PyErr_Clear();
  *out = Utf8Of(s);
}

// str() of any object as UTF-8; a str is taken as it is.
bool StrOf(PyObject* o, std::string* out) {
  if (PyUnicode_Check(o)) {
    AssignUtf8(o, out);
    return true;
  }
  TRef s(PyObject_Str(o));
  if (!s) return false;
  AssignUtf8(s.get(), out);
  return true;
}

PyObject* NewText(const std::string& s) {
  // Tag texts may carry stray bytes; a replacement character beats losing the message.
  return PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "replace");
}

// The text as a str, taking old when it already holds exactly that text (no new object).
PyObject* ReuseText(PyObject* old, const std::string& s) {
  if (old && PyUnicode_CheckExact(old)) {
    if (PyUnicode_IS_COMPACT_ASCII(old)) {
      // Captions, keys and topics are ASCII as a rule: their bytes are the object's own, no call.
      if (size_t(PyUnicode_GET_LENGTH(old)) == s.size() && std::memcmp(PyUnicode_DATA(old), s.data(), s.size()) == 0)
        return Py_NewRef(old);
      return NewText(s);
    }
    Py_ssize_t n = 0;
    const char* u = PyUnicode_AsUTF8AndSize(old, &n);
    if (u && size_t(n) == s.size() && std::memcmp(u, s.data(), s.size()) == 0) return Py_NewRef(old);
    if (!u) PyErr_Clear();
  }
  return NewText(s);
}

PyObject* NewValue(const TPyValue& v) {
  if (std::holds_alternative<long long>(v)) return PyLong_FromLongLong(std::get<long long>(v));
  if (std::holds_alternative<double>(v)) return PyFloat_FromDouble(std::get<double>(v));
  if (std::holds_alternative<std::string>(v)) return NewText(std::get<std::string>(v));
  Py_RETURN_NONE;
}

// A list or tuple of lists or tuples of str into *out; false with a reason for any other shape.
bool StringListsOf(PyObject* r, std::vector<std::vector<std::string>>* out, std::string* why) {
  auto seq = [](PyObject* o) { return PyList_Check(o) || PyTuple_Check(o); };
  if (!seq(r)) {
    *why = std::string("TypeError: the result must be a list of lists of str, not ") + Py_TYPE(r)->tp_name;
    return false;
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(r);
  PyObject** rows = PySequence_Fast_ITEMS(r);
  out->assign(size_t(n), {});
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* row = rows[i];
    if (!seq(row)) {
      *why = "TypeError: result row " + std::to_string(i) + " must be a list of str, not " + Py_TYPE(row)->tp_name;
      return false;
    }
    const Py_ssize_t m = PySequence_Fast_GET_SIZE(row);
    PyObject** cells = PySequence_Fast_ITEMS(row);
    auto& dst = (*out)[size_t(i)];
    dst.reserve(size_t(m));
    for (Py_ssize_t j = 0; j < m; ++j) {
      PyObject* c = cells[j];
      if (!PyUnicode_Check(c)) {
        *why = "TypeError: result row " + std::to_string(i) + " holds a " + Py_TYPE(c)->tp_name + ", not a str";
        return false;
      }
      Py_ssize_t len = 0;
      const char* u = PyUnicode_AsUTF8AndSize(c, &len);
      if (u) {
        dst.emplace_back(u, size_t(len));
      } else {  // lone surrogates: escaped rather than lost
        PyErr_Clear();
        dst.push_back(Utf8Of(c));
      }
    }
  }
  return true;
}

std::string ExePath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, size_t(n));
}

}  // namespace

struct TPythonEngine::TImpl {
  bool fLoaded = false;
  std::string fLoadError;
  PyObject* fMainDict = nullptr;   // borrowed from __main__, which lives as long as the interpreter
  PyObject* fTimeoutExc = nullptr;
  PyObject* fDatasName = nullptr;
  PyObject* fFuncNames[9] = {};
  PyObject* fArgTexts[3] = {};  // caption, topic and desc of the last message call (owned)
  // A run's group texts as objects, made at the group's first call: per function (each used under
  // its function's lock), by the group's position in the scan; owned.
  struct TTextObjects {
    std::uint64_t id = 0;
    PyObject* args[3] = {};                      // caption, topic, desc
    std::vector<std::array<PyObject*, 4>> items;  // caption, desc, key, etc
    void Clear() {
      for (PyObject*& o : args) Py_CLEAR(o);
      for (auto& it : items)
        for (PyObject*& o : it) Py_CLEAR(o);
      items.clear();
      id = 0;
    }
  };
  std::vector<TTextObjects> fTextObjects[9];
  PyObject* fNil = nullptr;  // "nil", the extra text of an item whose tag is unknown
  std::function<void(const std::string&)> fSink;

  std::recursive_mutex fCallMutex;  // one call at a time; re-entry from the same thread nests
  // Message functions run on threads of their own, one per function: their calls take only the
  // function's own lock, so a function that sleeps or loops holds up no other function.
  std::mutex fFuncMutex[9];

  // Watchdog state: one entry per running call (any thread). Entries change under fMutex; fired
  // also only with the GIL held, so the calling thread may read its own entry under the GIL.
  // A series of calls (TSeries) keeps one entry and moves its deadline and call number at each
  // call, under the GIL and without fMutex: the watchdog reads both as atomics, and checks under
  // the GIL that the call it found overdue is still the one running.
  struct TCallSlot {
    unsigned long threadId = 0;
    unsigned long long gen = 0;
    std::atomic<std::chrono::steady_clock::rep> deadline{0};
    std::atomic<std::uint64_t> call{0};  // which call of the series runs now
    std::chrono::milliseconds limit{0};  // 0: none
    bool interruptReq = false;
    int fired = 0;  // 0 none, 1 timeout, 2 interrupt
    std::chrono::steady_clock::time_point Deadline() const {
      return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(deadline.load()));
    }
    // Written only with the GIL held; the watchdog reads the call number first (acquire).
    void SetDeadline(std::chrono::steady_clock::time_point t) {
      deadline.store(t.time_since_epoch().count(), std::memory_order_relaxed);
    }
  };
  std::mutex fMutex;
  std::condition_variable fCv;
  std::thread fWatchdog;
  std::list<TCallSlot> fCalls;  // stable addresses: each thread keeps a pointer to its own
  std::list<TCallSlot> fFreeSlots;  // ended calls' entries, taken again without an allocation
  // When the waiting watchdog wakes by itself (min while it is awake: it looks at every call
  // before it waits again). A call whose deadline comes later needs no wake-up of its own.
  std::chrono::steady_clock::time_point fWakeAt = std::chrono::steady_clock::time_point::min();
  std::atomic<int> fActive{0};
  unsigned long long fGen = 0;
  std::chrono::milliseconds fLimit{5000};
  std::map<std::string, PyObject*> fModules;  // private modules by name; owned, kept for the process's life

  void WatchdogLoop();
  bool Init(std::string* why);
  void Begin(std::chrono::milliseconds limit = kEngineLimit);
  void End();
  // The next call of a series on this thread (after Begin, GIL held): its limit counts from start.
  void Next(std::chrono::steady_clock::time_point start);
  // A call under the GIL with the watchdog armed.
  template <typename F>
  bool Run(std::string* err, F&& f) {
    if (!fLoaded) {
      if (err) *err = fLoadError.empty() ? "python not loaded" : fLoadError;
      return false;
    }
    Begin();
    bool ok = f();
    End();
    return ok;
  }
  // The same with the call's own time limit.
  template <typename F>
  bool RunLimited(std::chrono::milliseconds limit, std::string* err, F&& f) {
    if (!fLoaded) {
      if (err) *err = fLoadError.empty() ? "python not loaded" : fLoadError;
      return false;
    }
    Begin(limit);
    bool ok = f();
    End();
    return ok;
  }
  PyObject* Module(const std::string& name, bool create, std::string* err);
  std::string TakeError(int fired);
  // The fired state and limit of this thread's running call (under the GIL).
  int Fired() const;
  std::chrono::milliseconds RunLimit() const;
  bool Compile(const std::string& src, int start, PyObject** result, std::string* err);
  bool SetDatasLocked(const std::vector<TPyItem>& items, std::string* err);
  bool CallLocked(int n, const std::string& caption, const std::string& topic, const std::string& desc,
                  long long unixTime, std::string* result, std::string* err);
  // The call with its first three arguments as objects (new references, taken over).
  bool CallWith(int n, PyObject* caption, PyObject* topic, PyObject* desc, long long unixTime, std::string* result,
                std::string* err);
  const TTextObjects* TextObjects(int n, const TPyGroupTexts& texts, std::string* err);
  // A group's call in a run (n valid, GIL held): its datas from the values, the texts as objects.
  bool CallGroupLocked(int n, const TPyGroupTexts& texts, long long unixTime, const std::vector<TPyValueAt>& datas,
                       size_t count, std::string* result, std::string* err);
  bool SetDatasLocked(const TTextObjects& objs, const std::vector<TPyValueAt>& datas, size_t count, std::string* err);
};

void TPythonEngine::TImpl::WatchdogLoop() {
  pthread_setname_np(pthread_self(), "velmora-pywatch");
  using clock = std::chrono::steady_clock;
  std::unique_lock<std::mutex> lk(fMutex);
  for (;;) {
    if (fCalls.empty()) {
      // Calls start without waking us: sleeping one limit at a time is enough to see any call
      // before its deadline, and keeps a thread switch off every call.
      if (fLimit.count() > 0) {
        fWakeAt = clock::now() + fLimit;
        fCv.wait_until(lk, fWakeAt);
      } else {
        fWakeAt = clock::time_point::max();
        fCv.wait(lk);
      }
      fWakeAt = clock::time_point::min();
      continue;
    }
    const auto now = clock::now();
    struct TDue {
      unsigned long long gen;
      std::uint64_t call;
      int kind;
    };
    std::vector<TDue> due;
    bool timed = false;
    auto next = clock::time_point::max();
    for (const TCallSlot& c : fCalls) {
      // Before the deadline: a newer call has a later one.
      const std::uint64_t call = c.call.load(std::memory_order_acquire);
      if (c.interruptReq) {
        due.push_back({c.gen, call, 2});
      } else if (c.limit.count() > 0 || c.fired) {
        const auto deadline = c.Deadline();
        if (now >= deadline) due.push_back({c.gen, call, c.fired ? c.fired : 1});
        else next = std::min(next, deadline);
        timed = true;
      }
    }
    if (due.empty()) {
      fWakeAt = timed ? next : clock::time_point::max();
      if (timed) fCv.wait_until(lk, next);
      else fCv.wait(lk);
      fWakeAt = clock::time_point::min();
      continue;
    }
    lk.unlock();
    // Taking the GIL makes the busy thread yield at its next switch interval (5 ms).
    PyGILState_STATE g = PyGILState_Ensure();
    lk.lock();
    for (const TDue& u : due) {
      const int kind = u.kind;
      for (TCallSlot& c : fCalls) {
        if (c.gen != u.gen) continue;
        // The series moved on to its next call meanwhile: that one has a limit of its own.
        if (kind != 2 && c.call.load() != u.call) continue;
        PyThreadState_SetAsyncExc(c.threadId, kind == 2 ? PyExc_KeyboardInterrupt : fTimeoutExc);
        c.fired = kind;
        c.interruptReq = false;
        // A handler that catches everything gets the exception again until the call ends.
        c.SetDeadline(clock::now() + std::chrono::milliseconds(500));
      }
    }
    lk.unlock();
    PyGILState_Release(g);
    lk.lock();
  }
}

bool TPythonEngine::TImpl::Init(std::string* why) {
  PyPreConfig pre;
  PyPreConfig_InitPythonConfig(&pre);
  pre.utf8_mode = 1;          // open(), os and the file system speak UTF-8 whatever the locale
  pre.configure_locale = 0;   // leave the host's locale alone
  pre.coerce_c_locale = 0;
  PyStatus st = Py_PreInitialize(&pre);
  if (PyStatus_Exception(st)) {
    fLoadError = st.err_msg ? st.err_msg : "Python pre-initialization failed";
    if (why) *why = fLoadError;
    return false;
  }
  PyConfig cfg;
  PyConfig_InitPythonConfig(&cfg);
  cfg.install_signal_handlers = 0;  // Py_InitializeEx(0): SIGINT stays the host's
  cfg.parse_argv = 0;
  // Locate the standard library from our own binary, not from a "python3" found on PATH
  // (which may be a version manager's shim for another build).
  const std::string exe = ExePath();
  if (!exe.empty()) PyConfig_SetBytesString(&cfg, &cfg.program_name, exe.c_str());
  st = Py_InitializeFromConfig(&cfg);
  PyConfig_Clear(&cfg);
  if (PyStatus_Exception(st)) {
    fLoadError = st.err_msg ? st.err_msg : "Python initialization failed";
    if (why) *why = fLoadError;
    return false;
  }

  PyObject* mod = PyModule_Create(&gModule);
  PyObject* outType = nullptr;
  bool ok = mod != nullptr;
  if (ok) {
    // A subclass of BaseException: `except Exception` in user code does not swallow it.
    fTimeoutExc = PyErr_NewExceptionWithDoc("_velmora.Timeout",
                                            "The call ran longer than the host's time limit.",
                                            PyExc_BaseException, nullptr);
    ok = fTimeoutExc && PyModule_AddObjectRef(mod, "Timeout", fTimeoutExc) == 0;
  }
  if (ok) {
    PyObject* sysmods = PyImport_GetModuleDict();
    ok = PyDict_SetItemString(sysmods, "_velmora", mod) == 0;
  }
  if (ok) {
    // The writer: a tiny class whose methods are the C functions above.
    TRef dict(PyDict_New());
    TRef name(PyUnicode_FromString("Writer"));
    TRef bases(PyTuple_New(0));
    ok = dict && name && bases;
    for (PyMethodDef* m = gOutMethods; ok && m->ml_name; ++m) {
      TRef f(PyCFunction_NewEx(m, nullptr, nullptr));
      TRef sm(f ? PyStaticMethod_New(f.get()) : nullptr);
      ok = sm && PyDict_SetItemString(dict.get(), m->ml_name, sm.get()) == 0;
    }
    if (ok) {
      TRef enc(PyUnicode_FromString("utf-8"));
      TRef errs(PyUnicode_FromString("backslashreplace"));
      ok = enc && errs && PyDict_SetItemString(dict.get(), "encoding", enc.get()) == 0 &&
           PyDict_SetItemString(dict.get(), "errors", errs.get()) == 0;
    }
    if (ok) {
      outType = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyType_Type), name.get(), bases.get(),
                                             dict.get(), nullptr);
      ok = outType != nullptr;
    }
  }
  if (ok) {
    TRef out(PyObject_CallNoArgs(outType));
    TRef io(PyImport_ImportModule("io"));
    // threading takes the importing thread as its main thread: import it here, not on a worker.
    TRef threading(PyImport_ImportModule("threading"));
    // input() must not wait on the host's terminal: it reads an empty stream and gets EOFError.
    TRef in(io ? PyObject_CallMethod(io.get(), "StringIO", nullptr) : nullptr);
    ok = out && in && threading && PySys_SetObject("stdout", out.get()) == 0 && PySys_SetObject("stderr", out.get()) == 0 &&
         PySys_SetObject("stdin", in.get()) == 0;
  }
  Py_XDECREF(outType);
  Py_XDECREF(mod);
  if (ok) {
    PyObject* main = PyImport_AddModule("__main__");  // borrowed
    fMainDict = main ? PyModule_GetDict(main) : nullptr;
    ok = fMainDict != nullptr;
  }
  if (ok) {
    fDatasName = PyUnicode_InternFromString("datas");
    fNil = PyUnicode_InternFromString("nil");
    for (int i = 1; i <= 8; ++i) fFuncNames[i] = PyUnicode_FromFormat("func%d", i);
  }
  if (!ok) {
    PyErr_Print();
    fLoadError = "Python host objects could not be created";
    if (why) *why = fLoadError;
    return false;
  }
  PyEval_SaveThread();  // from now on the GIL is taken around each call
  fWatchdog = std::thread([this] { WatchdogLoop(); });
  fWatchdog.detach();  // lives as long as the process, like the interpreter
  return true;
}

namespace {
// The calling thread's nesting of calls and its watchdog entry.
thread_local std::vector<PyGILState_STATE> tGil;
thread_local void* tSlot = nullptr;
}  // namespace

void TPythonEngine::TImpl::Begin(std::chrono::milliseconds limit) {
  tGil.push_back(PyGILState_Ensure());
  if (tGil.size() > 1) return;
  std::lock_guard<std::mutex> lk(fMutex);
  if (fFreeSlots.empty()) fFreeSlots.emplace_back();
  fCalls.splice(fCalls.end(), fFreeSlots, fFreeSlots.begin());
  TCallSlot& c = fCalls.back();
  c.gen = ++fGen;
  c.call.store(0);
  c.threadId = PyThread_get_thread_ident();
  c.limit = limit.count() >= 0 ? limit : fLimit;
  c.interruptReq = false;
  c.fired = 0;
  c.SetDeadline(std::chrono::steady_clock::now() + c.limit);
  tSlot = &c;
  ++fActive;
  // A call's own limit may be shorter than the watchdog's idle sleep, or earlier than the
  // deadline it waits for: then wake it. Otherwise it sees the call in time by itself, and the
  // call costs no thread switch.
  if (c.limit.count() > 0 && c.Deadline() < fWakeAt) fCv.notify_all();
  gSink = &fSink;
}

void TPythonEngine::TImpl::Next(std::chrono::steady_clock::time_point start) {
  auto* slot = static_cast<TCallSlot*>(tSlot);
  if (!slot || tGil.size() != 1) return;
  // fired changes only with the GIL held, which this thread holds: the common case takes no lock.
  if (slot->fired) {
    std::lock_guard<std::mutex> lk(fMutex);
    slot->fired = 0;
    PyThreadState_SetAsyncExc(PyThread_get_thread_ident(), nullptr);  // an exception meant for the last call
  }
  // A later deadline needs no wake-up: the watchdog finds nothing due at the earlier one and
  // waits again. The call number goes last, so whoever reads it sees this call's deadline.
  // Only this thread writes the number: a release store is enough, no locked instruction per call.
  slot->SetDeadline(start + slot->limit);
  slot->call.store(slot->call.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// Leaves no exception pending for the next call.
void TPythonEngine::TImpl::End() {
  if (tGil.size() == 1) {
    int fired = 0;
    {
      std::lock_guard<std::mutex> lk(fMutex);
      auto* slot = static_cast<TCallSlot*>(tSlot);
      fired = slot->fired;
      for (auto it = fCalls.begin(); it != fCalls.end(); ++it)
        if (&*it == slot) {
          fFreeSlots.splice(fFreeSlots.begin(), fCalls, it);
          break;
        }
      tSlot = nullptr;
      --fActive;
      // No wake-up: a watchdog waiting for this call's deadline finds nothing due then.
    }
    if (fired) PyThreadState_SetAsyncExc(PyThread_get_thread_ident(), nullptr);
  }
  PyGILState_STATE g = tGil.back();
  tGil.pop_back();
  PyGILState_Release(g);
}

int TPythonEngine::TImpl::Fired() const {
  const auto* slot = static_cast<const TCallSlot*>(tSlot);
  return slot ? slot->fired : 0;
}

std::chrono::milliseconds TPythonEngine::TImpl::RunLimit() const {
  const auto* slot = static_cast<const TCallSlot*>(tSlot);
  return slot ? slot->limit : fLimit;
}

// Prints the traceback to the redirected stderr and returns "Type: message". Never exits on
// SystemExit (a script calling sys.exit() must not end the host).
std::string TPythonEngine::TImpl::TakeError(int fired) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return "unknown Python error";
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  PyErr_Display(type, value, tb);
  PyErr_Clear();
  std::string msg;
  PyObject* tname = PyObject_GetAttrString(type, "__name__");
  if (tname) {
    msg = Utf8Of(tname);
    Py_DECREF(tname);
  }
  PyErr_Clear();
  if (fired == 1 && PyErr_GivenExceptionMatches(type, fTimeoutExc)) {
    msg = "Timeout: the call ran longer than " + std::to_string(RunLimit().count()) + " ms";
  } else if (value) {
    std::string text;
    if (StrOf(value, &text) && !text.empty()) msg += ": " + text;
    PyErr_Clear();
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return msg;
}

bool TPythonEngine::TImpl::Compile(const std::string& src, int start, PyObject** result, std::string* err) {
  // Our sources are always UTF-8; a coding cookie in the text must not re-decode them.
  PyCompilerFlags flags{};
  flags.cf_flags = PyCF_IGNORE_COOKIE;
  flags.cf_feature_version = PY_MINOR_VERSION;
  TRef code(Py_CompileStringExFlags(src.c_str(), "<string>", start, &flags, -1));
  PyObject* r = code ? PyEval_EvalCode(code.get(), fMainDict, fMainDict) : nullptr;
  if (!r) {
    std::string msg = TakeError(Fired());
    if (err) *err = msg;
    return false;
  }
  *result = r;
  return true;
}

bool TPythonEngine::TImpl::SetDatasLocked(const std::vector<TPyItem>& items, std::string* err) {
  PyObject* prev = PyDict_GetItemWithError(fMainDict, fDatasName);  // borrowed; replaced only at the end
  if (!prev) PyErr_Clear();
  if (prev && !PyList_CheckExact(prev)) prev = nullptr;
  TRef list(PyList_New(Py_ssize_t(items.size())));
  if (!list) {
    if (err) *err = TakeError(0);
    return false;
  }
  for (size_t i = 0; i < items.size(); ++i) {
    const TPyItem& it = items[i];
    PyObject* t = PyTuple_New(5);
    if (!t) {
      if (err) *err = TakeError(0);
      return false;
    }
    PyList_SET_ITEM(list.get(), Py_ssize_t(i), t);  // steals
    // Captions, descriptions, keys and extra texts rarely change between messages: the strings of
    // the previous datas are taken again when they hold the same text (tuples are always new).
    PyObject* old[5] = {};
    if (prev && size_t(PyList_GET_SIZE(prev)) > i) {
      PyObject* pt = PyList_GET_ITEM(prev, Py_ssize_t(i));
      if (PyTuple_CheckExact(pt) && PyTuple_GET_SIZE(pt) == 5)
        for (int k = 0; k < 5; ++k) old[k] = PyTuple_GET_ITEM(pt, k);
    }
    PyObject* el[5] = {ReuseText(old[0], it.caption), ReuseText(old[1], it.desc), ReuseText(old[2], it.key),
                       NewValue(it.value), ReuseText(old[4], it.etc)};
    bool ok = true;
    for (int k = 0; k < 5; ++k) {
      if (!el[k]) ok = false;
      PyTuple_SET_ITEM(t, k, el[k] ? el[k] : Py_NewRef(Py_None));
    }
    if (!ok) {
      if (err) *err = TakeError(0);
      return false;
    }
  }
  if (PyDict_SetItem(fMainDict, fDatasName, list.get()) != 0) {
    if (err) *err = TakeError(0);
    return false;
  }
  return true;
}

bool TPythonEngine::TImpl::CallLocked(int n, const std::string& caption, const std::string& topic,
                                      const std::string& desc, long long unixTime, std::string* result,
                                      std::string* err) {
  if (n < 1 || n > 8) {
    if (err) *err = "no message function func" + std::to_string(n);
    return false;
  }
  // A group's caption, topic and description are the same message after message: the objects of
  // the previous call are taken again when they hold the same text.
  PyObject* a[3] = {ReuseText(fArgTexts[0], caption), ReuseText(fArgTexts[1], topic), ReuseText(fArgTexts[2], desc)};
  for (int k = 0; k < 3; ++k)
    if (a[k]) Py_XSETREF(fArgTexts[k], Py_NewRef(a[k]));
  return CallWith(n, a[0], a[1], a[2], unixTime, result, err);
}

bool TPythonEngine::TImpl::CallWith(int n, PyObject* caption, PyObject* topic, PyObject* desc, long long unixTime,
                                    std::string* result, std::string* err) {
  TRef a0(caption), a1(topic), a2(desc);
  PyObject* func = PyDict_GetItemWithError(fMainDict, fFuncNames[n]);  // borrowed
  if (!func) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name 'func%d' is not defined", n);
    if (err) *err = TakeError(0);
    return false;
  }
  TRef fn(Py_NewRef(func));
  PyObject* datas = PyDict_GetItemWithError(fMainDict, fDatasName);
  if (!datas) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'datas' is not defined");
    if (err) *err = TakeError(0);
    return false;
  }
  // datas is held for the call: the function may rebind the global.
  PyObject* argv[5] = {caption, topic, desc, PyLong_FromLongLong(unixTime), Py_NewRef(datas)};
  TRef a3(argv[3]), a4(argv[4]);
  for (int k = 0; k < 4; ++k) {
    if (!argv[k]) {
      if (err) *err = TakeError(0);
      return false;
    }
  }
  TRef r(PyObject_Vectorcall(fn.get(), argv, 5, nullptr));
  if (!r || !StrOf(r.get(), result)) {
    std::string msg = TakeError(Fired());
    if (err) *err = msg;
    return false;
  }
  return true;
}

const TPythonEngine::TImpl::TTextObjects* TPythonEngine::TImpl::TextObjects(int n, const TPyGroupTexts& texts,
                                                                             std::string* err) {
  auto& all = fTextObjects[n];
  if (all.size() <= texts.slot) all.resize(size_t(texts.slot) + 1);
  TTextObjects& o = all[texts.slot];
  if (o.id == texts.id && o.id != 0) return &o;
  o.Clear();  // another run's group held this place
  const std::string* args[3] = {&texts.caption, &texts.topic, &texts.desc};
  for (int k = 0; k < 3; ++k)
    if (!(o.args[k] = NewText(*args[k]))) break;
  o.items.resize(texts.items.size());
  bool ok = o.args[2] != nullptr;
  for (size_t i = 0; ok && i < texts.items.size(); ++i) {
    const TPyGroupTexts::TItem& t = texts.items[i];
    const std::string* f[4] = {&t.caption, &t.desc, &t.key, &t.etc};
    for (int k = 0; ok && k < 4; ++k) ok = (o.items[i][size_t(k)] = NewText(*f[k])) != nullptr;
  }
  if (!ok) {
    o.Clear();
    if (err) *err = TakeError(0);
    return nullptr;
  }
  o.id = texts.id;
  return &o;
}

bool TPythonEngine::TImpl::SetDatasLocked(const TTextObjects& objs, const std::vector<TPyValueAt>& datas,
                                          size_t count, std::string* err) {
  count = std::min(count, datas.size());
  TRef list(PyList_New(Py_ssize_t(count)));
  if (!list) {
    if (err) *err = TakeError(0);
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    const TPyValueAt& v = datas[i];
    if (v.item >= objs.items.size()) {
      if (err) *err = "datas names an item the group does not have";
      return false;
    }
    PyObject* t = PyTuple_New(5);
    if (!t) {
      if (err) *err = TakeError(0);
      return false;
    }
    PyList_SET_ITEM(list.get(), Py_ssize_t(i), t);  // steals
    const auto& o = objs.items[v.item];
    PyObject* value = NewValue(v.value);
    if (!value) {
      if (err) *err = TakeError(0);
      return false;
    }
    // Tuples are always new (a function may keep them); the texts are shared.
    PyTuple_SET_ITEM(t, 0, Py_NewRef(o[0]));
    PyTuple_SET_ITEM(t, 1, Py_NewRef(o[1]));
    PyTuple_SET_ITEM(t, 2, Py_NewRef(o[2]));
    PyTuple_SET_ITEM(t, 3, value);
    PyTuple_SET_ITEM(t, 4, Py_NewRef(v.bound ? o[3] : fNil));
  }
  if (PyDict_SetItem(fMainDict, fDatasName, list.get()) != 0) {
    if (err) *err = TakeError(0);
    return false;
  }
  return true;
}

PyObject* TPythonEngine::TImpl::Module(const std::string& name, bool create, std::string* err) {
  auto it = fModules.find(name);
  if (it != fModules.end()) return it->second;
  if (!create) {
    if (err) *err = "no private module " + name;
    return nullptr;
  }
  PyObject* sysmods = PyImport_GetModuleDict();  // borrowed
  PyObject* taken = name.empty() ? nullptr : PyDict_GetItemString(sysmods, name.c_str());
  if (name.empty() || name == "__main__" || taken) {
    if (err) *err = "no private module can be named \"" + name + "\"";
    return nullptr;
  }
  TRef mod(PyModule_New(name.c_str()));
  PyObject* dict = mod ? PyModule_GetDict(mod.get()) : nullptr;  // borrowed
  if (!dict || PyDict_SetItemString(dict, "__builtins__", PyEval_GetBuiltins()) != 0 ||
      PyDict_SetItemString(sysmods, name.c_str(), mod.get()) != 0) {
    std::string msg = TakeError(0);
    if (err) *err = msg;
    return nullptr;
  }
  return fModules[name] = mod.release();
}

TPythonEngine& TPythonEngine::Instance() {
  // Never destroyed: the interpreter and its watchdog live until the process ends.
  static TPythonEngine* e = new TPythonEngine();
  return *e;
}

TPythonEngine::TPythonEngine() : d(new TImpl) {}
TPythonEngine::~TPythonEngine() { delete d; }

bool TPythonEngine::Load(std::string* why) {
  std::lock_guard<std::recursive_mutex> lk(d->fCallMutex);
  if (d->fLoaded) return true;
  if (!d->fLoadError.empty()) {  // a failed start is not retried: Python cannot be re-initialised
    if (why) *why = d->fLoadError;
    return false;
  }
  d->fLoaded = d->Init(why);
  return d->fLoaded;
}

bool TPythonEngine::Loaded() const { return d->fLoaded; }

bool TPythonEngine::ExecString(const std::string& source, std::string* err) {
  std::lock_guard<std::recursive_mutex> lk(d->fCallMutex);
  return d->Run(err, [&] {
    PyObject* r = nullptr;
    if (!d->Compile(source, Py_file_input, &r, err)) return false;
    Py_DECREF(r);
    return true;
  });
}

bool TPythonEngine::ExecString(const std::string& source, std::chrono::milliseconds limit, std::string* err) {
  std::lock_guard<std::recursive_mutex> lk(d->fCallMutex);
  return d->RunLimited(limit.count() < 0 ? std::chrono::milliseconds(0) : limit, err, [&] {
    PyObject* r = nullptr;
    if (!d->Compile(source, Py_file_input, &r, err)) return false;
    Py_DECREF(r);
    return true;
  });
}

bool TPythonEngine::EvalString(const std::string& expr, std::string* result, std::string* err) {
  std::lock_guard<std::recursive_mutex> lk(d->fCallMutex);
  return d->Run(err, [&] {
    PyObject* r = nullptr;
    if (!d->Compile(expr, Py_eval_input, &r, err)) return false;
    TRef ref(r);
    std::string text;
    if (!StrOf(r, &text)) {
      std::string msg = d->TakeError(d->Fired());
      if (err) *err = msg;
      return false;
    }
    if (result) *result = std::move(text);
    return true;
  });
}

bool TPythonEngine::SetDatas(const std::vector<TPyItem>& items, std::string* err) {
  std::lock_guard<std::recursive_mutex> lk(d->fCallMutex);
  return d->Run(err, [&] { return d->SetDatasLocked(items, err); });
}

bool TPythonEngine::CallFunc(int n, const std::string& caption, const std::string& topic, const std::string& desc,
                             long long unixTime, std::string* result, std::string* err) {
  std::lock_guard<std::recursive_mutex> lk(d->fCallMutex);
  std::string dummy;
  return d->Run(err, [&] { return d->CallLocked(n, caption, topic, desc, unixTime, result ? result : &dummy, err); });
}

bool TPythonEngine::CallFunc(int n, const std::string& caption, const std::string& topic, const std::string& desc,
                             long long unixTime, const std::vector<TPyItem>& datas, std::string* result,
                             std::string* err) {
  // Only the function's own lock: calls of different functions run side by side, the interpreter
  // switching between their threads. datas goes to the call as its argument under one GIL hold.
  std::lock_guard<std::mutex> lk(d->fFuncMutex[n >= 1 && n <= 8 ? n : 0]);
  std::string dummy;
  return d->Run(err, [&] {
    return d->SetDatasLocked(datas, err) &&
           d->CallLocked(n, caption, topic, desc, unixTime, result ? result : &dummy, err);
  });
}

bool TPythonEngine::CallFunc(int n, const TPyGroupTexts& texts, long long unixTime,
                             const std::vector<TPyValueAt>& datas, size_t count, std::string* result,
                             std::string* err) {
  if (n < 1 || n > 8) {
    if (err) *err = "no message function func" + std::to_string(n);
    return false;
  }
  std::lock_guard<std::mutex> lk(d->fFuncMutex[n]);
  return d->Run(err, [&] { return d->CallGroupLocked(n, texts, unixTime, datas, count, result, err); });
}

bool TPythonEngine::TImpl::CallGroupLocked(int n, const TPyGroupTexts& texts, long long unixTime,
                                           const std::vector<TPyValueAt>& datas, size_t count, std::string* result,
                                           std::string* err) {
  std::string dummy;
  const TTextObjects* o = TextObjects(n, texts, err);
  return o && SetDatasLocked(*o, datas, count, err) &&
         CallWith(n, Py_NewRef(o->args[0]), Py_NewRef(o->args[1]), Py_NewRef(o->args[2]), unixTime,
                  result ? result : &dummy, err);
}

TPythonEngine::TSeries::TSeries(int n) : fN(n >= 1 && n <= 8 ? n : 0) {
  TImpl* d = Instance().d;
  if (fN == 0) return;
  d->fFuncMutex[fN].lock();
  if (!d->fLoaded) return;
  d->Begin();
  fBegun = true;
}

TPythonEngine::TSeries::~TSeries() {
  if (fN == 0) return;
  TImpl* d = Instance().d;
  if (fBegun) d->End();
  d->fFuncMutex[fN].unlock();
}

bool TPythonEngine::TSeries::Call(std::chrono::steady_clock::time_point start, const TPyGroupTexts& texts,
                                  long long unixTime, const std::vector<TPyValueAt>& datas, size_t count,
                                  std::string* result, std::string* err) {
  TImpl* d = Instance().d;
  if (fN == 0) {
    if (err) *err = "no message function";
    return false;
  }
  if (!fBegun) {
    if (err) *err = d->fLoadError.empty() ? "python not loaded" : d->fLoadError;
    return false;
  }
  d->Next(start);
  return d->CallGroupLocked(fN, texts, unixTime, datas, count, result, err);
}

bool TPythonEngine::ExecInModule(const std::string& module, const std::string& source, std::string* err,
                                 std::chrono::milliseconds limit) {
  std::lock_guard<std::recursive_mutex> lk(d->fCallMutex);
  return d->RunLimited(limit, err, [&] {
    PyObject* mod = d->Module(module, true, err);
    if (!mod) return false;
    PyObject* dict = PyModule_GetDict(mod);  // borrowed
    PyCompilerFlags flags{};
    flags.cf_flags = PyCF_IGNORE_COOKIE;
    flags.cf_feature_version = PY_MINOR_VERSION;
    const std::string file = "<" + module + ">";
    TRef code(Py_CompileStringExFlags(source.c_str(), file.c_str(), Py_file_input, &flags, -1));
    TRef r(code ? PyEval_EvalCode(code.get(), dict, dict) : nullptr);
    if (!r) {
      std::string msg = d->TakeError(d->Fired());
      if (err) *err = msg;
      return false;
    }
    return true;
  });
}

bool TPythonEngine::CallInModule(const std::string& module, const std::string& func, const TPyStringLists& args,
                                 TPyStringLists* result, std::string* err, std::chrono::milliseconds limit) {
  std::lock_guard<std::recursive_mutex> lk(d->fCallMutex);
  return d->RunLimited(limit, err, [&] {
    auto fail = [&](int fired) {
      std::string msg = d->TakeError(fired);
      if (err) *err = msg;
      return false;
    };
    PyObject* mod = d->Module(module, false, err);
    if (!mod) return false;
    TRef fn(PyObject_GetAttrString(mod, func.c_str()));
    if (!fn) return fail(0);
    TRef argv(PyTuple_New(Py_ssize_t(args.size())));
    if (!argv) return fail(0);
    for (size_t i = 0; i < args.size(); ++i) {
      PyObject* list = PyList_New(Py_ssize_t(args[i].size()));
      if (!list) return fail(0);
      PyTuple_SET_ITEM(argv.get(), Py_ssize_t(i), list);  // steals
      for (size_t j = 0; j < args[i].size(); ++j) {
        PyObject* s = NewText(args[i][j]);
        if (!s) return fail(0);
        PyList_SET_ITEM(list, Py_ssize_t(j), s);  // steals
      }
    }
    TRef r(PyObject_Call(fn.get(), argv.get(), nullptr));
    if (!r) return fail(d->Fired());
    TPyStringLists lists;
    std::string why;
    if (r.get() != Py_None && !StringListsOf(r.get(), &lists, &why)) {
      if (err) *err = why;
      return false;
    }
    if (result) *result = std::move(lists);
    return true;
  });
}

void TPythonEngine::SetOutput(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::recursive_mutex> lk(d->fCallMutex);
  d->fSink = std::move(sink);
  gSink = &d->fSink;
}

void TPythonEngine::SetTimeout(std::chrono::milliseconds limit) {
  std::lock_guard<std::mutex> lk(d->fMutex);
  d->fLimit = limit.count() < 0 ? std::chrono::milliseconds(0) : limit;
  d->fCv.notify_all();
}

std::chrono::milliseconds TPythonEngine::Timeout() const {
  std::lock_guard<std::mutex> lk(d->fMutex);
  return d->fLimit;
}

void TPythonEngine::Interrupt() {
  std::lock_guard<std::mutex> lk(d->fMutex);
  if (d->fCalls.empty()) return;
  for (auto& c : d->fCalls) c.interruptReq = true;
  d->fCv.notify_all();
}

bool TPythonEngine::Busy() const { return d->fActive.load() > 0; }
