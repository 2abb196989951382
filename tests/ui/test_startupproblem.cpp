// A window program that cannot start says why in a box, and the keyboard closes it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include "ui/DisplayCheck.h"

TEST(StartupProblem, TheReasonIsShownInABoxThatReturnCloses) {
  const QString why = QStringLiteral("/home/op/.config/velmora/velmora.conf: line 3: unknown key \"kind\" in [queue]");
  bool seen = false;
  QString text, title;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  // ShowStartupProblem returns only once its box is closed, so the box has to be found from a
  // timer while that call is running. Ticks that find no modal message box just wait for the next
  // one.
  QTimer poll;
  poll.setInterval(10);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    poll.stop();
    seen = true;
    // Copied out now, because the box is gone by the time the checks below run.
    text = box->text();
    title = box->windowTitle();
    icon = box->icon();
    if (const QString shot = qEnvironmentVariable("VELMORA_SHOT"); !shot.isEmpty()) box->grab().save(shot);
    QTest::keyClick(box, Qt::Key_Return);
  });
  poll.start();
  char name[] = "velmora";
  char* argv[] = {name, nullptr};
  ShowStartupProblem(1, argv, QStringLiteral("Velmora"), why);
  // Still false when the call came back without showing a box; the checks below would then compare
  // empty strings.
  ASSERT_TRUE(seen);
  EXPECT_TRUE(text.startsWith(why)) << text.toStdString();
  EXPECT_TRUE(text.endsWith(QStringLiteral("Velmora does not start."))) << text.toStdString();
  EXPECT_EQ(title, QStringLiteral("Velmora"));
  EXPECT_EQ(icon, QMessageBox::Critical);
}
