#include "pyedit/TPyTestRun.h"

#include "pyedit/ScriptText.h"
#include "runtime/PyBinding.h"

#include <QTimer>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

// Shared by the object and its worker; fOwner is cut when the object goes first.
struct TPyTestRun::TState {
  std::mutex fMutex;
  TPyTestRun* fOwner = nullptr;
  std::thread fThread;
  std::atomic<bool> fDone{false};
  std::atomic<bool> fStopRequested{false};

  // Queues f(owner) on the owner's thread; dropped once the owner is gone.
  template <typename F>
  void Post(F f) {
    std::lock_guard<std::mutex> lk(fMutex);
    if (!fOwner) return;
    TPyTestRun* o = fOwner;
    QMetaObject::invokeMethod(o, [o, f] { f(o); }, Qt::QueuedConnection);
  }
};

TPyTestRun::TPyTestRun(QObject* parent) : QObject(parent) {
  fStopTimer = new QTimer(this);
  fStopTimer->setInterval(100);
  connect(fStopTimer, &QTimer::timeout, this, [] { TPythonEngine::Instance().Interrupt(); });
}

TPyTestRun::~TPyTestRun() {
  auto state = fState;
  if (!state) return;
  state->fStopRequested = true;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!state->fDone && std::chrono::steady_clock::now() < until) {
    TPythonEngine::Instance().Interrupt();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  {
    std::lock_guard<std::mutex> lk(state->fMutex);
    state->fOwner = nullptr;
  }
  if (state->fDone) {
    state->fThread.join();
  } else {
    state->fThread.detach();
  }
}

bool TPyTestRun::Start(const std::string& source, int n, long long unixTime, std::string* why) {
  if (fState) {
    if (why) *why = "a test run is already running";
    return false;
  }
  auto& py = TPythonEngine::Instance();
  // Started here, on the owner's (main) thread, never on a worker that ends.
  if (!py.Loaded() && !py.Load(why)) return false;

  auto state = std::make_shared<TState>();
  state->fOwner = this;
  fState = state;
  py.SetOutput([state](const std::string& s) {
    const QString text = QString::fromUtf8(s.data(), qsizetype(s.size()));
    state->Post([text](TPyTestRun* o) { Q_EMIT o->Output(text); });
  });
  state->fThread = std::thread([state, source, n, unixTime] {
    auto& engine = TPythonEngine::Instance();
    std::string result, err;
    bool ok = true;
    // A stop between two steps reaches no call: check it before each one.
    const std::string steps[] = {source, TestDatasStatement()};
    for (const std::string& s : steps) {
      if (state->fStopRequested) {
        ok = false;
        err = "KeyboardInterrupt";
        break;
      }
      if (!engine.ExecString(s, &err)) {
        ok = false;
        break;
      }
    }
    if (ok && state->fStopRequested) {
      ok = false;
      err = "KeyboardInterrupt";
    }
    if (ok) ok = engine.EvalString(TestCallExpression(n, unixTime), &result, &err);
    const bool stopped = state->fStopRequested;
    state->Post([ok, result, err, stopped](TPyTestRun* o) { o->Done(ok, result, err, stopped); });
    state->fDone = true;
  });
  return true;
}

void TPyTestRun::Stop() {
  if (!fState) return;
  fState->fStopRequested = true;
  TPythonEngine::Instance().Interrupt();
  // The request reaches only a call in progress: repeat it until the worker has finished.
  fStopTimer->start();
}

void TPyTestRun::Done(bool ok, const std::string& result, const std::string& error, bool stopped) {
  fStopTimer->stop();
  auto state = std::move(fState);
  if (state && state->fThread.joinable()) state->fThread.join();
  Q_EMIT Finished(ok, QString::fromUtf8(result.data(), qsizetype(result.size())),
                  QString::fromUtf8(error.data(), qsizetype(error.size())), stopped);
}
