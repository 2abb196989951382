#pragma once
// Drives a modal dialog from inside the event loop its exec() runs, so tests never block on it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <functional>
#include <vector>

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
inline void PollNamed(const QString& name, std::function<void(QDialog*)> fn, qint64 until) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* dlg = qobject_cast<QDialog*>(w);
    if (dlg && dlg->objectName() == name && dlg->isVisible()) return fn(dlg);
  }
  if (QDateTime::currentMSecsSinceEpoch() > until) {
    ADD_FAILURE() << "the dialog " << name.toStdString() << " never showed";
    return;
  }
  QTimer::singleShot(10, [=] { PollNamed(name, fn, until); });
}
}  // namespace detail

// Runs fn on `dlg` once it is the active modal widget and has the keyboard. Should fn leave it open, it is closed after
// the deadline and the test fails, so a broken test ends instead of hanging.
inline void WhenModal(QDialog* dlg, std::function<void()> fn, int deadlineMs = 10000) {
  const qint64 until = QDateTime::currentMSecsSinceEpoch() + deadlineMs;
  QTimer::singleShot(0, [=] { detail::PollModal(dlg, fn, until, deadlineMs); });
}

// Runs fn on the shown top-level dialog whose object name is `name` (one the test cannot reach
// beforehand, such as the tag server library's picker). A dialog that never shows fails the test.
inline void WhenNamedDialogShows(const QString& name, std::function<void(QDialog*)> fn, int deadlineMs = 10000) {
  const qint64 until = QDateTime::currentMSecsSinceEpoch() + deadlineMs;
  QTimer::singleShot(0, [=] { detail::PollNamed(name, fn, until); });
}

}  // namespace testsupport

namespace testsupport {

// The widgets that have the keyboard focus, starting at `from`, pressing Tab n-1 times.
inline std::vector<QWidget*> TabChain(QWidget* from, int n) {
  std::vector<QWidget*> out;
  from->setFocus(Qt::TabFocusReason);
  for (int i = 0; i < n; ++i) {
    QWidget* w = QApplication::focusWidget();
    out.push_back(w);
    if (!w) break;
    QTest::keyClick(w, Qt::Key_Tab);
  }
  return out;
}

}  // namespace testsupport
