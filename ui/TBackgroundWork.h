#pragma once
// Work that may block (the tag server, a workbook through Python) run off the window thread.
//
// What may block: the window thread never waits on the network, the tag server, the disk or
// Python. Such work runs here on a thread of its own while the window thread keeps serving input
// (the caller disables its controls meanwhile and puts progress in the status bar); Escape
// cancels where that is safe, through a hook that makes the work end early (Python's interrupt,
// the tag server's disconnect). The Python call lock is held for the whole of a message
// function, so the window never takes it directly: a workbook call waits for it on this thread.
// The broker dialog's connection check (TConnectionTest) follows the same rule with signals.
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>

class QEvent;

class TBackgroundWork : public QObject {
  Q_OBJECT
 public:
  explicit TBackgroundWork(QObject* parent = nullptr);
  ~TBackgroundWork() override;

  // Runs work on a thread of its own and returns once it has ended, serving the window's events
  // meanwhile (so a caller written in steps stays one function). While it runs, Escape pressed
  // in window (when given) calls cancel, once, on the window thread; cancel must make work end
  // soon. Returns false when cancelled (work's result is then not to be trusted) or when work is
  // already running (nothing is started then).
  bool Run(const std::function<void()>& work, const std::function<void()>& cancel, QWidget* window = nullptr);
  // Asks the running work to end early, as Escape does.
  void Cancel();
  bool Running() const { return fRunning; }

 Q_SIGNALS:
  // Work started (true) or ended (false): callers show progress and disable their controls.
  void RunningChanged(bool running);

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  bool fRunning = false;
  bool fCancelled = false;
  std::function<void()> fCancel;
  QPointer<QWidget> fWindow;
};
