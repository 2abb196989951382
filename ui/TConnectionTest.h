#pragma once
// The connection check of one broker run off the window thread: the check waits on the network
// (up to a time limit per step), so a window hands it to a worker thread of this object's own and
// receives its lines as signals. One check at a time.
#include <QObject>
#include <QString>
#include <atomic>
#include <memory>
#include <thread>

#include "runtime/doctor/ConnectionDoctor.h"

class TConnectionTest : public QObject {
  Q_OBJECT
 public:
  explicit TConnectionTest(QObject* parent = nullptr);
  // Cancels a running check and waits for its thread (a cancelled check ends within a tenth of a
  // second).
  ~TConnectionTest() override;

  // Starts checking t; o.cancel is this object's own. Emits the heading at once. Returns false,
  // starting nothing, while a check is running.
  bool Start(TDoctorTarget t, TDoctorOptions o = {});
  // Ends a running check early; nothing more is reported of it.
  void Cancel();
  // Waits for the worker thread of the last check to end.
  void Wait();
  bool Running() const { return fRunning; }

 Q_SIGNALS:
  // The heading, then each step line as soon as it is known; one line, no line break.
  void Line(const QString& line);
  // The whole report as `velmora --check --connect` prints it.
  void Finished(const QString& report, bool passed);

 private:
  std::thread fThread;
  std::shared_ptr<std::atomic<bool>> fCancel;
  quint64 fGen = 0;  // window thread only: reports of an older check are dropped
  bool fRunning = false;
};
