#include "ui/TBackgroundWork.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMetaObject>
#include <QWidget>
#include <thread>

TBackgroundWork::TBackgroundWork(QObject* parent) : QObject(parent) {}

// Run() never returns before its thread has ended, so nothing is left running here.
TBackgroundWork::~TBackgroundWork() = default;

bool TBackgroundWork::Run(const std::function<void()>& work, const std::function<void()>& cancel, QWidget* window) {
  if (fRunning) return false;
  fRunning = true;
  fCancelled = false;
  fCancel = cancel;
  fWindow = window;
  // Escape reaches the focused control, not the window: watch the keys of the whole program and
  // take those meant for this window.
  QCoreApplication::instance()->installEventFilter(this);
  Q_EMIT RunningChanged(true);

  QEventLoop loop;
  bool ended = false;
  std::thread worker([&work, &loop, &ended, this] {
    work();
    // Queued to the window thread: the loop learns of the end only while it runs.
    QMetaObject::invokeMethod(
        this,
        [&loop, &ended] {
          ended = true;
          loop.quit();
        },
        Qt::QueuedConnection);
  });
  // Input, timers and painting go on meanwhile; the caller's controls are disabled. The loop
  // also ends when the program is told to quit: the work is then cancelled.
  loop.exec();
  if (!ended) Cancel();
  worker.join();
  // An end call the worker queued after the loop was left would point at this frame: drop it.
  QCoreApplication::removePostedEvents(this, QEvent::MetaCall);

  QCoreApplication::instance()->removeEventFilter(this);
  fWindow = nullptr;
  fCancel = nullptr;
  fRunning = false;
  Q_EMIT RunningChanged(false);
  return !fCancelled;
}

void TBackgroundWork::Cancel() {
  if (!fRunning || fCancelled) return;
  fCancelled = true;
  if (fCancel) fCancel();
}

bool TBackgroundWork::eventFilter(QObject* watched, QEvent* e) {
  if (fRunning && fWindow && (e->type() == QEvent::KeyPress || e->type() == QEvent::ShortcutOverride) &&
      static_cast<QKeyEvent*>(e)->key() == Qt::Key_Escape && watched->isWidgetType()) {
    auto* w = static_cast<QWidget*>(watched);
    if (w == fWindow || fWindow->isAncestorOf(w)) {
      if (e->type() == QEvent::KeyPress) Cancel();
      e->accept();
      return true;
    }
  }
  return QObject::eventFilter(watched, e);
}
