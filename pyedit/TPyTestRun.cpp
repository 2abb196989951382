/*
 * Keeps one worker process across runs, sends it each run as a frame on its stdin and turns what
 * comes back into Output and Finished signals. fProc is null when there is no worker, while
 * fRunning tells whether a run still owes its Finished. A result frame, a broken reply and the
 * worker's exit all lead to End(), which lets only the first of them through. Handlers of these
 * signals may call back into this object, so state is updated before a signal is emitted.
 */
#include "pyedit/TPyTestRun.h"

#include "pyedit/TPyTestWorker.h"
#include "pyedit/TestRunWire.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTimer>
#include <csignal>
#include <vector>

TPyTestRun::TPyTestRun(QObject* parent) : QObject(parent) {
  fProgram = QCoreApplication::applicationFilePath();
  fKillTimer = new QTimer(this);
  fKillTimer->setSingleShot(true);
  fKillTimer->setInterval(kStopGrace);
  connect(fKillTimer, &QTimer::timeout, this, [this] {
    if (!fProc || !fRunning) return;
    // Makes WorkerEnded() report the coming exit as a stop, not as a crash.
    fKilledForStop = true;
    fProc->kill();
  });
}

TPyTestRun::~TPyTestRun() { Shutdown(); }

void TPyTestRun::Shutdown() {
  fKillTimer->stop();
  fRunning = fStopping = false;
  if (!fProc) return;
  QProcess* p = fProc;
  fProc = nullptr;
  // Cut off before the kill, since waitForFinished() would otherwise deliver finished() to
  // WorkerEnded(). The wait blocks for at most two seconds.
  p->disconnect(this);
  p->kill();
  p->waitForFinished(2000);
  p->deleteLater();
  fIn.clear();
}

qint64 TPyTestRun::WorkerPid() const { return fProc ? fProc->processId() : 0; }

void TPyTestRun::StartWorker() {
  fProc = new QProcess(this);
  fProc->setProgram(fProgram);
  fProc->setArguments({QString::fromLatin1(kTestRunWorkerArg)});
  // Stdout carries frames and stderr plain text; merged, the text would break the framing.
  fProc->setProcessChannelMode(QProcess::SeparateChannels);
  // Half a frame or half a character left by the previous worker must not run into the new one's
  // bytes.
  fIn.clear();
  fErrDecoder.resetState();
  connect(fProc, &QProcess::readyReadStandardOutput, this, &TPyTestRun::ReadFrames);
  connect(fProc, &QProcess::readyReadStandardError, this, &TPyTestRun::ReadErrors);
  connect(fProc, &QProcess::finished, this, &TPyTestRun::WorkerEnded);
  // Queued: a start that fails at once must not end the run inside Start().
  QProcess* p = fProc;
  connect(
      fProc, &QProcess::errorOccurred, this,
      [this, p](QProcess::ProcessError e) {
        // The comparison with p drops a late report about a process that is no longer the current
        // one.
        if (e == QProcess::FailedToStart && fProc == p) WorkerEnded();  // no finished() follows
      },
      Qt::QueuedConnection);
  fProc->start();
}

bool TPyTestRun::Start(const QString& source, int n, long long unixTime) {
  if (fRunning) return false;
  fRunning = true;
  fStopping = false;
  // Still set after a killed run; left so, a later crash would be reported as a stop.
  fKilledForStop = false;
  if (!fProc) StartWorker();
  // Buffered by QProcess until the worker has started.
  const std::string head = std::to_string(n) + " " + std::to_string(unixTime) + "\n";
  const QByteArray body = source.toUtf8();
  const std::string frame = testrunwire::Frame(testrunwire::kRun, head + std::string(body.constData(), size_t(body.size())));
  fProc->write(frame.data(), qint64(frame.size()));
  return true;
}

void TPyTestRun::Stop() {
  if (!fRunning || !fProc) return;
  const qint64 pid = fProc->processId();
  // Before the process has started its pid is 0, and a signal sent to pid 0 would hit pystave's
  // own process group.
  if (fStopping || pid <= 0) {
    fKilledForStop = true;
    fProc->kill();
    return;
  }
  fStopping = true;
  ::kill(pid_t(pid), SIGINT);
  fKillTimer->start();
}

void TPyTestRun::ReadFrames() {
  if (!fProc) return;
  const QByteArray bytes = fProc->readAllStandardOutput();
  fIn.append(bytes.constData(), size_t(bytes.size()));
  // Taken off the buffer before anything is emitted: a handler may open a modal box, whose
  // event loop brings this function back for newer bytes.
  std::vector<std::pair<char, std::string>> frames;
  size_t pos = 0;
  char kind = 0;
  std::string payload;
  int r = 0;
  while ((r = testrunwire::TakeFrame(fIn, &pos, &kind, &payload)) > 0) frames.emplace_back(kind, std::move(payload));
  // The start of a frame whose rest has not arrived stays in fIn for the next call.
  fIn.erase(0, pos);
  if (r < 0) {
    fIn.clear();
    // Appended last, so the good frames before it are still delivered. The exit that follows the
    // kill then finds the run already ended.
    frames.emplace_back(testrunwire::kError, "The test run's Python process sent a broken reply and was ended.");
    fProc->kill();
  }
  for (const auto& [k, text] : frames) {
    const QString t = QString::fromUtf8(text.data(), qsizetype(text.size()));
    switch (k) {
      case testrunwire::kOutput: Q_EMIT Output(t); break;
      case testrunwire::kValue: End(TEnd::Returned, t); break;
      case testrunwire::kError: End(TEnd::Failed, t); break;
      case testrunwire::kStopped: End(TEnd::Stopped, {}); break;
      case testrunwire::kLoadFailed: End(TEnd::Unavailable, "Python could not be started for the test run:\n" + t); break;
      default: break;
    }
  }
}

void TPyTestRun::ReadErrors() {
  if (!fProc) return;
  const QString text = fErrDecoder.decode(fProc->readAllStandardError());
  // The decoder keeps a character split between two reads, so a read holding only the first byte
  // of "é" yields no text.
  if (!text.isEmpty()) Q_EMIT Output(text);
}

void TPyTestRun::WorkerEnded() {
  if (!fProc) return;
  // Drains the pipes first: a result sent just before the exit still ends the run normally.
  ReadFrames();
  ReadErrors();
  // A handler of the signals just emitted may have called Shutdown().
  if (!fProc) return;
  QProcess* p = fProc;
  // Cleared before End(), so a Finished handler that calls Start() gets a new worker. p stays
  // valid below because deleteLater() waits for the event loop.
  fProc = nullptr;
  p->disconnect(this);
  p->deleteLater();
  fIn.clear();
  if (!fRunning) return;  // ended between runs: the next run starts a new worker
  if (p->error() == QProcess::FailedToStart) {
    End(TEnd::Unavailable, QString("The test run could not start its Python process (%1):\n%2").arg(fProgram, p->errorString()));
  } else if (fStopping || fKilledForStop) {
    Q_EMIT Output(
        "\n[The function ignored the stop; its Python process was ended.]\n"
        "[Definitions of earlier runs are gone.]\n");
    End(TEnd::Stopped, {});
  } else {
    // A script that calls os._exit(3) ends up here as "exited with code 3".
    const QString how = p->exitStatus() == QProcess::CrashExit ? QString("crashed")
                                                                : QString("exited with code %1").arg(p->exitCode());
    End(TEnd::Failed, QString("The test run ended unexpectedly: its Python process %1.\n"
                              "Definitions from earlier runs are gone.")
                          .arg(how));
  }
}

void TPyTestRun::End(TEnd how, const QString& text) {
  if (!fRunning) return;
  fKillTimer->stop();
  // Cleared before the signal, so that its handler can start the next run.
  fRunning = false;
  fStopping = false;
  Q_EMIT Finished(how, text);
}
