#pragma once
// Drives a modal dialog from inside the event loop its exec() runs, so tests never block on it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <QPointer>
#include <QTimer>
#include <functional>

namespace testsupport {

namespace detail {
inline void PollModal(QPointer<QDialog> dlg, std::function<void()> fn, qint64 until, int deadlineMs) {
  if (!dlg) return;
  if (QApplication::activeModalWidget() == dlg && dlg->isVisible() && dlg->isActiveWindow()) {
    fn();
    if (dlg && dlg->isVisible()) {
      QTimer::singleShot(deadlineMs, dlg, [dlg] {
        if (dlg && dlg->isVisible()) {
          ADD_FAILURE() << "the dialog was left open";
          dlg->done(QDialog::Rejected);
        }
      });
    }
    return;
  }
  if (QDateTime::currentMSecsSinceEpoch() > until) {
    ADD_FAILURE() << "the dialog never showed";
    return;
  }
  QTimer::singleShot(5, [=] { PollModal(dlg, fn, until, deadlineMs); });
}
}  // namespace detail

// Runs fn on `dlg` once it is the active modal widget and has the keyboard. Should fn leave it open, it is closed after
// the deadline and the test fails, so a broken test ends instead of hanging.
inline void WhenModal(QDialog* dlg, std::function<void()> fn, int deadlineMs = 10000) {
  const qint64 until = QDateTime::currentMSecsSinceEpoch() + deadlineMs;
  QTimer::singleShot(0, [=] { detail::PollModal(dlg, fn, until, deadlineMs); });
}

}  // namespace testsupport
