#pragma once
// The test run of one message function, without any widget: the editor's text, the sample
// `datas` and the call of funcN, executed on a worker thread that takes the interpreter's lock.
// The owner's thread keeps its event loop, so a window stays live and Stop() can interrupt the
// call (TPythonEngine::Interrupt, repeated until the worker is done). Output and the end of the
// run arrive as signals on the owner's thread, in the order Python produced them.
#include <QObject>
#include <QString>
#include <memory>
#include <string>

class QTimer;

class TPyTestRun : public QObject {
  Q_OBJECT

 public:
  explicit TPyTestRun(QObject* parent = nullptr);
  // A call still running is stopped; one stuck inside C code is left to finish on its own,
  // cut off from this object.
  ~TPyTestRun() override;

  // Starts a run; false when one is already running or the interpreter cannot start (*why).
  bool Start(const std::string& source, int n, long long unixTime, std::string* why = nullptr);
  // Interrupts the running call (no effect when idle). The run then ends with "KeyboardInterrupt".
  void Stop();
  bool Running() const { return fState != nullptr; }

 Q_SIGNALS:
  // Text the script wrote to stdout or stderr (tracebacks included).
  void Output(const QString& text);
  // ok: result is str() of the call's value; otherwise error is "Type: message". stopped: Stop()
  // was requested during the run.
  void Finished(bool ok, const QString& result, const QString& error, bool stopped);

 private:
  struct TState;
  void Done(bool ok, const std::string& result, const std::string& error, bool stopped);

  std::shared_ptr<TState> fState;
  QTimer* fStopTimer = nullptr;
};
