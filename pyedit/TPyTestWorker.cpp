// Python.h must come first: it sets feature macros the C library headers read.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "pyedit/TPyTestWorker.h"

#include "pyedit/ScriptText.h"
#include "pyedit/TestRunWire.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

namespace {

// Runs one test call in the interpreter's main module and describes failures in the operator's
// terms. Frames are kept in tracebacks only when they belong to the operator's script, which is
// compiled as "<string>"; the statements the test run adds are compiled as "<test run>".
// Everything the script prints goes to _emit (a C function of this file).
const char* const kHelperSource = R"PY(
import linecache, sys, traceback

SCRIPT = '<string>'
OWN = '<test run>'

class _Writer:
    encoding = 'utf-8'
    errors = 'backslashreplace'
    def write(self, s):
        return _emit(s)
    def flush(self):
        _flush()
    def isatty(self):
        return False
    def writable(self):
        return True

_out = _Writer()
sys.stdout = sys.stderr = _out

# os._exit skips every clean-up: what was printed before it still reaches the window.
import os as _os
def _exit_after_output(status, _real=_os._exit):
    _flush()
    _real(status)
_os._exit = _exit_after_output

def _keep_script_frames(te, seen):
    if te is None or id(te) in seen:
        return
    seen.add(id(te))
    te.stack = traceback.StackSummary.from_list([f for f in te.stack if f.filename == SCRIPT])
    _keep_script_frames(te.__cause__, seen)
    _keep_script_frames(te.__context__, seen)
    for sub in getattr(te, 'exceptions', None) or ():
        _keep_script_frames(sub, seen)

def _what(e):
    try:
        msg = str(e)
    except BaseException:
        msg = ''
    name = type(e).__name__
    return name + ': ' + msg if msg else name

def _box(e, step, n, frames):
    func = 'func%d' % n
    if step == 'script' and isinstance(e, SyntaxError):
        if e.lineno:
            return 'Line %d of the script is not valid Python: %s.' % (e.lineno, e.msg)
        return 'The script is not valid Python: %s.' % e.msg
    where = ' in line %d of the script' % frames[-1].lineno if frames else ''
    if step == 'script':
        return 'The script stopped with an error%s before %s was called:\n%s' % (where, func, _what(e))
    if step == 'call' and not frames:
        if isinstance(e, NameError) and getattr(e, 'name', None) == func:
            return 'The script defines no function %s.' % func
        if isinstance(e, TypeError):
            return ('%s cannot take the five arguments of a message function '
                    '(group name, topic, description, time stamp, datas):\n%s' % (func, _what(e)))
    if step == 'result':
        return 'The value that %s returned cannot be turned into text%s:\n%s' % (func, where, _what(e))
    if step == 'datas':
        return 'The sample data (datas) could not be set:\n' + _what(e)
    return '%s stopped with an error%s:\n%s' % (func, where, _what(e))

def run(source, datas, call, n):
    # Tracebacks then show the script's own lines.
    linecache.cache[SCRIPT] = (len(source), None, source.splitlines(True), SCRIPT)
    main = sys.modules['__main__'].__dict__
    step = 'script'
    try:
        exec(compile(source, SCRIPT, 'exec', dont_inherit=True), main)
        step = 'datas'
        exec(compile(datas, OWN, 'exec', dont_inherit=True), main)
        step = 'call'
        value = eval(compile(call, OWN, 'eval', dont_inherit=True), main)
        step = 'result'
        return 'value', str(value)
    except BaseException as e:
        te = traceback.TracebackException.from_exception(e)
        _keep_script_frames(te, set())
        _out.write(''.join(te.format()))
        if isinstance(e, KeyboardInterrupt):
            return 'stopped', ''
        return 'error', _box(e, step, n, te.stack)
)PY";

// Writes frames to the window; any thread, one frame at a time. A fatal signal's handler may
// send one last frame (SendFromCrash), so the stream is guarded by a flag a handler can test
// without a lock; a handler that finds a frame half written sends nothing.
class TWire {
 public:
  explicit TWire(int fd) : fFd(fd) {}
  void Send(char kind, std::string_view payload) {
    const std::string f = testrunwire::Frame(kind, payload);
    std::lock_guard<std::mutex> lk(fMutex);
    // Only a crash handler holds the flag without the lock; the process ends right after it.
    while (fBusy.exchange(true, std::memory_order_acquire)) sched_yield();
    WriteAll(f.data(), f.size());
    fBusy.store(false, std::memory_order_release);
  }
  // Async-signal-safe: no lock, no allocation.
  bool SendFromCrash(char kind, const char* data, size_t n) {
    if (fBusy.exchange(true, std::memory_order_acquire)) return false;
    char head[5] = {kind};
    for (int i = 0; i < 4; ++i) head[1 + i] = static_cast<char>((n >> (8 * i)) & 0xff);
    WriteAll(head, sizeof head);
    WriteAll(data, n);
    return true;
  }

 private:
  void WriteAll(const char* p, size_t n) {
    for (size_t done = 0; done < n;) {
      const ssize_t w = ::write(fFd, p + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) _exit(0);  // the window is gone
      done += static_cast<size_t>(w);
    }
  }
  int fFd;
  std::mutex fMutex;
  std::atomic<bool> fBusy{false};
};

// What the script prints, sent in batches: at once when the batch is full (64 KiB) or the script
// flushes, else every 25 ms, and before a result. Kept under one lock while sending, so batches
// leave in the order they were printed. The batch is a fixed buffer whose length is published
// after its bytes, so a fatal signal's handler can still send what was printed before the crash.
class TOutBuffer {
 public:
  explicit TOutBuffer(TWire& wire) : fWire(wire) {
    fThread = std::thread([this] { Loop(); });
    fThread.detach();  // lives as long as the process
  }
  void Add(std::string_view s) {
    std::lock_guard<std::mutex> lk(fMutex);
    while (!s.empty()) {
      const size_t len = fLen.load(std::memory_order_relaxed);
      const size_t n = std::min(s.size(), kCapacity - len);
      std::memcpy(fBuf + len, s.data(), n);
      fLen.store(len + n, std::memory_order_release);
      s.remove_prefix(n);
      if (len + n == kCapacity) SendLocked();
    }
  }
  void Flush() {
    std::lock_guard<std::mutex> lk(fMutex);
    SendLocked();
  }
  // From a fatal signal's handler.
  void SendFromCrash() {
    const size_t len = fLen.load(std::memory_order_acquire);
    if (len > 0 && fWire.SendFromCrash(testrunwire::kOutput, fBuf, len)) fLen.store(0, std::memory_order_relaxed);
  }

 private:
  static constexpr size_t kCapacity = 64 * 1024;
  void SendLocked() {
    const size_t len = fLen.load(std::memory_order_relaxed);
    if (len == 0) return;
    fWire.Send(testrunwire::kOutput, std::string_view(fBuf, len));
    fLen.store(0, std::memory_order_release);
  }
  void Loop() {
    std::unique_lock<std::mutex> lk(fMutex);
    for (;;) {
      fCv.wait_for(lk, std::chrono::milliseconds(25));
      SendLocked();
    }
  }
  TWire& fWire;
  std::mutex fMutex;
  std::condition_variable fCv;
  char fBuf[kCapacity];
  std::atomic<size_t> fLen{0};
  std::thread fThread;
};

bool ReadAll(int fd, char* buf, size_t n) {
  for (size_t done = 0; done < n;) {
    const ssize_t r = ::read(fd, buf + done, n - done);
    if (r < 0 && errno == EINTR) continue;  // a stop that came after the run had ended
    if (r <= 0) return false;
    done += size_t(r);
  }
  return true;
}

std::string Utf8Of(PyObject* s) {
  PyObject* b = PyUnicode_Check(s) ? PyUnicode_AsEncodedString(s, "utf-8", "backslashreplace") : nullptr;
  if (!b) {
    PyErr_Clear();
    return {};
  }
  std::string out(PyBytes_AS_STRING(b), size_t(PyBytes_GET_SIZE(b)));
  Py_DECREF(b);
  return out;
}

TOutBuffer* gOut = nullptr;

// _emit(text): the script's output, as UTF-8 (lone surrogates escaped rather than failing).
PyObject* Emit(PyObject*, PyObject* arg) {
  if (!PyUnicode_Check(arg)) {
    PyErr_Format(PyExc_TypeError, "write() argument must be str, not %.100s", Py_TYPE(arg)->tp_name);
    return nullptr;
  }
  PyObject* b = PyUnicode_AsEncodedString(arg, "utf-8", "backslashreplace");
  if (!b) return nullptr;
  // Sending may wait for the window to read: other Python threads run meanwhile (b stays ours).
  PyThreadState* ts = PyEval_SaveThread();
  gOut->Add(std::string_view(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b))));
  PyEval_RestoreThread(ts);
  Py_DECREF(b);
  return PyLong_FromSsize_t(PyUnicode_GET_LENGTH(arg));
}

// _flush(): sys.stdout.flush() and print(..., flush=True) send at once.
PyObject* FlushOut(PyObject*, PyObject*) {
  PyThreadState* ts = PyEval_SaveThread();
  gOut->Flush();
  PyEval_RestoreThread(ts);
  Py_RETURN_NONE;
}

// A crash (a fault in a C extension, abort()) still delivers what was printed before it; then
// the signal's own action ends the process as before.
void SendOutputAndDie(int sig) {
  if (gOut) gOut->SendFromCrash();
  raise(sig);  // the handler was reset: the default action follows once this returns
}

void CatchFatalSignals() {
  // Its own stack, so that a stack overflow can still be handled.
  static char altStack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = altStack;
  ss.ss_size = sizeof altStack;
  sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_handler = SendOutputAndDie;
  sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
}

PyMethodDef gHelperMethods[] = {
    {"_emit", Emit, METH_O, "Send text to the window's output."},
    {"_flush", FlushOut, METH_NOARGS, "Send the output written so far at once."},
    {nullptr, nullptr, 0, nullptr},
};

// A process of its own, so the interpreter is set up as a plain python3 would be, with its
// SIGINT handler: a stop raises KeyboardInterrupt, also inside time.sleep or a socket read.
bool StartPython(std::string* why) {
  PyPreConfig pre;
  PyPreConfig_InitPythonConfig(&pre);
  pre.utf8_mode = 1;  // open(), os and the file system speak UTF-8 whatever the locale
  PyStatus st = Py_PreInitialize(&pre);
  PyConfig cfg;
  PyConfig_InitPythonConfig(&cfg);
  cfg.install_signal_handlers = 1;
  cfg.parse_argv = 0;
  // The standard library is found from our own binary, not from a "python3" on PATH.
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = 0;
    PyConfig_SetBytesString(&cfg, &cfg.program_name, exe);
  }
  if (!PyStatus_Exception(st)) st = Py_InitializeFromConfig(&cfg);
  PyConfig_Clear(&cfg);
  if (PyStatus_Exception(st)) {
    *why = st.err_msg ? st.err_msg : "Python initialization failed";
    return false;
  }
  return true;
}

// The helper module, private to the worker (never __main__). GIL held.
PyObject* MakeHelper(std::string* why) {
  PyObject* mod = PyModule_New("_pystave_testrun");
  PyObject* dict = mod ? PyModule_GetDict(mod) : nullptr;  // borrowed
  PyObject* code = nullptr;
  PyObject* r = nullptr;
  if (dict && PyModule_AddFunctions(mod, gHelperMethods) == 0 &&
      PyDict_SetItemString(dict, "__builtins__", PyEval_GetBuiltins()) == 0)
    code = Py_CompileString(kHelperSource, "<pystave>", Py_file_input);
  if (code) r = PyEval_EvalCode(code, dict, dict);
  Py_XDECREF(code);
  if (!r) {
    PyErr_Print();
    Py_XDECREF(mod);
    *why = "the test run's helper module could not be created";
    return nullptr;
  }
  Py_DECREF(r);
  return mod;
}

// One request: "<n> <unix time>\n<script>". Sends the run's output, then its end.
void Serve(PyObject* helper, const std::string& request, TWire& wire, TOutBuffer& out) {
  const size_t eol = request.find('\n');
  int n = 0;
  long long unixTime = 0;
  if (eol == std::string::npos || std::sscanf(request.c_str(), "%d %lld", &n, &unixTime) != 2) {
    wire.Send(testrunwire::kError, "The test run received a broken request.");
    return;
  }
  const std::string source = request.substr(eol + 1);
  const std::string datas = TestDatasStatement();
  const std::string call = TestCallExpression(n, unixTime);

  PyGILState_STATE g = PyGILState_Ensure();
  // A stop that arrived after the previous run had ended must not hit this one.
  if (PyErr_CheckSignals() != 0) PyErr_Clear();
  PyObject* r = PyObject_CallMethod(helper, "run", "s#s#s#i", source.data(), Py_ssize_t(source.size()),
                                    datas.data(), Py_ssize_t(datas.size()), call.data(), Py_ssize_t(call.size()), n);
  char kind = testrunwire::kError;
  std::string text;
  if (r && PyTuple_Check(r) && PyTuple_GET_SIZE(r) == 2) {
    const std::string how = Utf8Of(PyTuple_GET_ITEM(r, 0));
    text = Utf8Of(PyTuple_GET_ITEM(r, 1));
    kind = how == "value" ? testrunwire::kValue : how == "stopped" ? testrunwire::kStopped : testrunwire::kError;
  } else if (!r && PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
    // A stop while the helper itself was describing an error.
    PyErr_Clear();
    kind = testrunwire::kStopped;
  } else {
    PyErr_Clear();
    text = "The test run failed inside pystave.";
  }
  Py_XDECREF(r);
  PyGILState_Release(g);
  out.Flush();
  wire.Send(kind, text);
}

}  // namespace

int RunTestWorker() {
  // Ends with the window, even inside an endless call.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::signal(SIGPIPE, SIG_IGN);
  // Frames use private copies of stdin and stdout; whatever writes to fd 1 directly (a C
  // extension, a child process) lands on stderr, which the window shows as output too.
  const int in = fcntl(0, F_DUPFD_CLOEXEC, 3);
  const int outFd = fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (in < 0 || outFd < 0) return 1;
  const int nul = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nul >= 0) ::dup2(nul, 0);
  ::dup2(2, 1);

  // Only the thread that runs Python may take SIGINT, so that it is the one woken from a
  // sleep: the output thread starts with SIGINT blocked.
  sigset_t intr;
  sigemptyset(&intr);
  sigaddset(&intr, SIGINT);
  pthread_sigmask(SIG_BLOCK, &intr, nullptr);
  // Never destroyed: the output thread may still run while the process exits.
  auto& wire = *new TWire(outFd);
  auto& out = *new TOutBuffer(wire);
  gOut = &out;
  pthread_sigmask(SIG_UNBLOCK, &intr, nullptr);

  std::string why;
  if (!StartPython(&why)) {
    wire.Send(testrunwire::kLoadFailed, why);
    return 1;
  }
  PyObject* helper = MakeHelper(&why);
  if (!helper) {
    wire.Send(testrunwire::kLoadFailed, why);
    return 1;
  }
  CatchFatalSignals();
  PyEval_SaveThread();  // the GIL is taken around each request

  std::string request;
  for (;;) {
    char head[5];
    if (!ReadAll(in, head, sizeof head)) return 0;
    const std::uint32_t n = testrunwire::PayloadSize(head);
    if (n > testrunwire::kMaxPayload) return 1;
    request.resize(n);
    if (!ReadAll(in, request.data(), n)) return 0;
    if (head[0] == testrunwire::kRun) Serve(helper, request, wire, out);
  }
}
