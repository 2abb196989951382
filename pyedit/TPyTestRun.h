#pragma once
// The test run of one message function, without any widget. The call runs in a worker process
// (pystave started with kTestRunWorkerArg) that stays alive between runs, so definitions of
// earlier runs survive; the window's event loop only reads what the worker sends.
//
// A run has no time limit. Stop() sends the worker SIGINT, which raises KeyboardInterrupt even
// inside time.sleep or a socket read; a call that does not end on it within kStopGrace (it
// catches the interrupt, or sits in C code) has its worker killed, and the next run starts a
// fresh interpreter. A second Stop() kills at once.
#include <QObject>
#include <QString>
#include <QStringDecoder>
#include <chrono>
#include <string>

class QProcess;
class QTimer;

class TPyTestRun : public QObject {
  Q_OBJECT

 public:
  enum class TEnd {
    Returned,     // text: str() of the function's value
    Failed,       // text: the error box's text
    Stopped,      // text: empty
    Unavailable,  // the worker or its interpreter could not start; text says why
  };
  Q_ENUM(TEnd)

  static constexpr std::chrono::milliseconds kStopGrace{500};

  explicit TPyTestRun(QObject* parent = nullptr);
  // Kills the worker.
  ~TPyTestRun() override;

  // The worker program; pystave itself unless set.
  void SetProgram(const QString& program) { fProgram = program; }

  // Starts a run of func<n> over the script; false when one is already running.
  bool Start(const QString& source, int n, long long unixTime);
  void Stop();
  // Ends the worker at once without a Finished signal (the window is closing).
  void Shutdown();

  bool Running() const { return fRunning; }
  bool Stopping() const { return fStopping; }
  // The worker's process id, 0 when none runs.
  qint64 WorkerPid() const;

 Q_SIGNALS:
  // Text the script wrote (stdout, stderr, tracebacks), and notes about the worker.
  void Output(const QString& text);
  void Finished(TPyTestRun::TEnd how, const QString& text);

 private:
  void StartWorker();
  void ReadFrames();
  void ReadErrors();
  void WorkerEnded();
  void End(TEnd how, const QString& text);

  QString fProgram;
  QProcess* fProc = nullptr;
  QTimer* fKillTimer = nullptr;
  std::string fIn;  // bytes from the worker's stdout not yet taken as frames
  QStringDecoder fErrDecoder{QStringDecoder::Utf8};
  bool fRunning = false;
  bool fStopping = false;
  bool fKilledForStop = false;
};
