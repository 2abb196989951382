// The broker dialog's "Test connection" against real listeners on loopback: the broker as the page
// stands is checked off the window thread, the report shows in the read-only box, and the dialog
// stays usable (Escape) while a check waits.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/broker/BrokerTestUtil.h"
#include "tests/support/TestSupport.h"
#include "tests/ui/DialogDriver.h"
#include "ui/TDialogFields.h"
#include "ui/TForm2.h"
#include "ui/TConnectionTest.h"

namespace {

using namespace brokertest;
using testsupport::MosquittoBroker;
using testsupport::TempDir;
using testsupport::WaitUntil;
using testsupport::WhenModal;
using namespace std::chrono_literals;

const char kPassword[] = "s3cret-Pa55";

// A free port the dialog's port field can hold (it takes 1..10000, below the ephemeral range).
int FreePortUpTo10000() {
  std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(2000, 10000);
  for (int tries = 0; tries < 500; ++tries) {
    const int port = pick(rng);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (free) return port;
  }
  return 0;
}

// A broker as the document holds it: stale settings that the test replaces in the page before it
// presses "Test connection", and one write-back group.
TBroker Stale() {
  TBroker b;
  b.fCaption = "Plant";
  b.fBrokerType = brkAWS;
  b.fMQTTEndPoint = "stale.invalid";
  b.fMQTTport = 1;
  b.fMQTTUser = "nobody";
  b.fMQTTPass = "old-password";
  b.fMQTTClientID = "dialog-check";
  auto g = std::make_unique<TMQTTGroup>();
  g->fMQTTType = tySubscrib;
  g->fTopic = "plant/cmd";
  b.Groups.push_back(std::move(g));
  return b;
}

// Fills the "MQTT" page as a user would and presses its "Test connection".
void FillAndTest(TForm2& dlg, int port, const QString& password) {
  dlg.RzPageControl1->setCurrentIndex(0);
  dlg.MQTTEndpoint->setText("127.0.0.1");
  dlg.MQTTPort->setValue(port);
  dlg.MQTTUser->setText("alice");
  dlg.MQTTpass->setText(password);
  QTest::mouseClick(dlg.fTest[0], Qt::LeftButton);
}

bool AllTestButtons(const TForm2& dlg, bool enabled) {
  for (QPushButton* b : dlg.fTest)
    if (b->isEnabled() != enabled) return false;
  return true;
}

std::string Report(const TForm2& dlg) { return dlg.txtTestReport->toPlainText().toStdString(); }

TEST(BrokerDialogCheck, TestConnectionChecksThePageAsItStandsAndShowsTheReport) {
  TempDir dir;
  const std::string pwfile = dir.File("passwd");
  ASSERT_EQ(testsupport::Run({"mosquitto_passwd", "-b", "-c", pwfile, "alice", kPassword}).exitCode, 0);
  OpenForBroker(dir.Path());
  MosquittoBroker mq("allow_anonymous false\npassword_file " + pwfile + "\n", FreePortUpTo10000());
  ASSERT_TRUE(mq.Start()) << mq.Log();

  struct Case {
    const char* name;
    QString password;
    std::vector<std::string> expected;  // lines of the report, in order
  } cases[] = {
      {"passes", kPassword,
       {"Broker \"Plant\" (MQTT, 127.0.0.1:" + std::to_string(mq.Port()) + ")", "  ok    Name        ",
        "  ok    TCP         connected to 127.0.0.1:" + std::to_string(mq.Port()),
        "  ok    MQTT login  ", "  ok    Subscribe   plant/cmd", "  ok    Disconnect  "}},
      {"wrong password", "wrong-password",
       {"Broker \"Plant\" (MQTT, 127.0.0.1:" + std::to_string(mq.Port()) + ")", "  ok    Name        ",
        "  ok    TCP         ", "  FAIL  MQTT login  the broker refused the login: not authorised",
        "        what to do: "}},
  };
  TForm2 dlg;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TBroker b = Stale();
    bool disabledWhileRunning = false;
    QString copied;
    const bool ok = [&] {
      WhenModal(&dlg, [&] {
        EXPECT_TRUE(dlg.txtTestReport->isHidden()) << "no report before a test";
        FillAndTest(dlg, mq.Port(), c.password);
        // The click returned with the check under way: every page's button waits for it.
        disabledWhileRunning = dlg.fTester->Running() && AllTestButtons(dlg, false);
        ASSERT_TRUE(WaitUntil([&] { return !dlg.fTester->Running(); }, 30s)) << Report(dlg);
        EXPECT_TRUE(AllTestButtons(dlg, true));
        // The report can be selected and copied from the keyboard.
        QTest::keyClick(dlg.txtTestReport, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(dlg.txtTestReport, Qt::Key_C, Qt::ControlModifier);
        copied = QGuiApplication::clipboard()->text();
        QTest::keyClick(dlg.txtTestReport, Qt::Key_Escape);
      });
      return dlg.DoEdit(b);
    }();
    EXPECT_FALSE(ok);
    EXPECT_TRUE(disabledWhileRunning);
    const std::string report = Report(dlg);
    EXPECT_EQ(copied.toStdString(), report);
    EXPECT_TRUE(dlg.txtTestReport->isReadOnly());
    std::vector<std::string> lines;
    for (const QString& l : dlg.txtTestReport->toPlainText().split('\n')) lines.push_back(l.toStdString());
    ASSERT_EQ(lines.size(), c.expected.size()) << report;
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(c.expected[i], 0), 0u) << i << "\n" << report;
    for (const char* secret : {kPassword, "wrong-password", "old-password"})
      EXPECT_EQ(report.find(secret), std::string::npos) << report;
    // Testing stores nothing: the broker is as it was after Escape.
    EXPECT_EQ(b.fBrokerType, brkAWS);
    EXPECT_EQ(b.fMQTTEndPoint, "stale.invalid");
    EXPECT_EQ(b.fMQTTPass, "old-password");
  }
  // The check logged in once per test as the run's client and left cleanly.
  EXPECT_TRUE(WaitUntil([&] { return mq.Log().find("Client dialog-check disconnected.") != std::string::npos; }))
      << mq.Log();
  EXPECT_EQ(mq.Log().find("Received PUBLISH"), std::string::npos) << mq.Log();
}

TEST(BrokerDialogCheck, EscapeClosesTheDialogWhileACheckWaitsAndEndsTheCheck) {
  // A broker that stops reading: TCP is taken and then nothing answers, so the login step waits
  // its full time limit.
  MosquittoBroker mq({}, FreePortUpTo10000());
  ASSERT_TRUE(mq.Start()) << mq.Log();
  ASSERT_EQ(kill(mq.Pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{mq.Pid()};
  TForm2 dlg;
  TBroker b = Stale();
  bool sawTcp = false, runningAtEscape = false;
  WhenModal(&dlg, [&] {
    FillAndTest(dlg, mq.Port(), kPassword);
    // The window thread goes on while the check waits: its lines arrive here one by one.
    sawTcp = WaitUntil([&] { return Report(dlg).find("  ok    TCP ") != std::string::npos; });
    runningAtEscape = dlg.fTester->Running() && AllTestButtons(dlg, false);
    QTest::keyClick(dlg.MQTTEndpoint, Qt::Key_Escape);
  });
  EXPECT_FALSE(dlg.DoEdit(b));
  EXPECT_TRUE(sawTcp) << Report(dlg);
  EXPECT_TRUE(runningAtEscape) << Report(dlg);
  EXPECT_FALSE(dlg.fTester->Running());
  // The cancelled check ends at once; nothing it posted reaches the report.
  const std::string shown = Report(dlg);
  dlg.fTester->Wait();
  QCoreApplication::processEvents();
  EXPECT_EQ(Report(dlg), shown);
  EXPECT_EQ(shown.find("MQTT login"), std::string::npos) << shown;

  // The next opening starts clean: no report, buttons ready, and a new check may run.
  WhenModal(&dlg, [&] {
    EXPECT_TRUE(dlg.txtTestReport->isHidden());
    EXPECT_TRUE(AllTestButtons(dlg, true));
    dlg.fCancel[dlg.RzPageControl1->currentIndex()]->click();
  });
  EXPECT_FALSE(dlg.DoEdit(b));
}

}  // namespace
