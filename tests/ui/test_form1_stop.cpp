// Stop from the main window returns at once while the broker sessions still hand their last
// messages to a broker that has stopped reading; the window shows the stop in progress and offers
// Run again only once the engine reports the run over.
#include <QAction>
#include <QSettings>
#include <QToolButton>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>

#include "config/KSCludLdConst.h"
#include "runtime/TRunEngine.h"
#include "tests/runtime/FakeTagServer.h"
#include "tests/support/PromptRecorder.h"
#include "tests/support/TestSupport.h"
#include "ui/TForm1.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

TEST(Form1Stop, StopReturnsAtOnceAndRunComesBackWhenTheSessionsHaveClosed) {
  TempDir dir;
  setenv("XDG_CONFIG_HOME", dir.Path().c_str(), 1);
  setenv("XDG_RUNTIME_DIR", dir.Path().c_str(), 1);
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(dir.Path()));
  fake::Install();
  fake::Server().tags["Temp"] = {1, 0};
  MosquittoBroker mqtt;
  ASSERT_TRUE(mqtt.Start()) << mqtt.Log();
  PromptRecorder prompts;

  auto form = std::make_unique<TForm1>();
  form->fTrayAvailable = [] { return false; };
  TBrokers& doc = form->Brokers();
  doc.Brokers[0]->fCaption = "Plant";
  doc.Brokers[0]->fMQTTEndPoint = "127.0.0.1";
  doc.Brokers[0]->fMQTTport = mqtt.Port();
  auto item = std::make_unique<TMQTTItem>();
  item->fKSTAG = "Temp";
  doc.Brokers[0]->Groups[0]->Items.push_back(std::move(item));
  std::vector<std::string> rows;
  auto engine = std::make_unique<TRunEngine>(doc);
  engine->SetScanInterval(std::chrono::milliseconds(0));
  engine->SetLog([&rows](void*, const std::string& s1, const std::string&, const std::string&, const std::string&) {
    rows.push_back(s1);
  });
  form->SetMonitor(nullptr, engine.get());
  form->DoInit({});

  form->btnStart->click();
  ASSERT_TRUE(form->Running());
  ASSERT_TRUE(WaitUntil([&] { return std::find(rows.begin(), rows.end(), "MQTTConnect") != rows.end(); }, 10s));
  // More than a broker that stopped reading can take: the close has to wait for it.
  ASSERT_EQ(kill(mqtt.Pid(), SIGSTOP), 0);
  TCommBroker* session = engine->Session(0);
  for (int i = 0; i < 100; ++i) session->DoPublish("plant/big", std::string(256 * 1024, 'x'));
  ASSERT_TRUE(WaitUntil([&] { return session->QueueSize() == 0; }, 10s));

  form->btnStop->click();
  // Returned with the sessions still closing: Stop shows pressed, Run cannot be pressed yet, and
  // the document stays locked.
  ASSERT_TRUE(engine->Stopping());
  EXPECT_TRUE(form->btnStop->isChecked());
  EXPECT_FALSE(form->btnStart->isChecked());
  EXPECT_FALSE(form->btnStart->isEnabled());
  EXPECT_FALSE(form->actRun->isEnabled());
  EXPECT_TRUE(form->actStop->isChecked());
  EXPECT_FALSE(form->actNew->isEnabled());
  EXPECT_FALSE(form->actBrokerEdit->isEnabled());
  // A second Stop, and Run, change nothing.
  form->btnStop->click();
  EXPECT_TRUE(form->btnStop->isChecked());
  form->actRun->trigger();
  EXPECT_TRUE(engine->Stopping());

  kill(mqtt.Pid(), SIGCONT);
  ASSERT_TRUE(WaitUntil([&] { return !engine->Running(); }, 30s));
  EXPECT_TRUE(form->btnStart->isEnabled());
  EXPECT_TRUE(form->actRun->isEnabled());
  EXPECT_TRUE(form->btnStop->isChecked());
  EXPECT_TRUE(form->actNew->isEnabled());
  EXPECT_TRUE(form->actBrokerEdit->isEnabled());
  EXPECT_FALSE(form->TrayPresent());

  // And the next Run starts.
  form->btnStart->click();
  EXPECT_TRUE(form->Running());
  EXPECT_TRUE(form->btnStart->isChecked());

  engine.reset();
  form.reset();
  fake::Uninstall();
}

}  // namespace
