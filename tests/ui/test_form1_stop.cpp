// Stop from the main window returns at once while the broker sessions still hand their last
// messages to a broker that has stopped reading; the window shows the stop in progress and offers
// Run again only once the engine reports the run over.
#include <QAction>
#include <QSettings>
#include <QToolButton>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>

#include "config/KSCludLdConst.h"
#include "runtime/PyBinding.h"
#include "runtime/PyWorker.h"
#include "runtime/TRunEngine.h"
#include "tests/runtime/FakeTagServer.h"
#include "tests/support/PromptRecorder.h"
#include "tests/support/TestSupport.h"
#include "ui/TConfigEditor.h"
#include "ui/TForm1.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// A window on an untitled document with one MQTT broker on a local mosquitto, over the fake tag
// server; each test adds its groups and its engine (declared after what its log writes into).
class Form1Stop : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_CONFIG_HOME", dir.Path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir.Path().c_str(), 1);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(dir.Path()));
    fake::Install();
    fake::Server().tags["Temp"] = {1, 0};
    ASSERT_TRUE(mqtt.Start()) << mqtt.Log();
    form = std::make_unique<TForm1>();
    form->fTrayAvailable = [] { return false; };
    TBroker& br = *form->Brokers().Brokers[0];
    br.fCaption = "Plant";
    br.fMQTTEndPoint = "127.0.0.1";
    br.fMQTTport = mqtt.Port();
  }
  void TearDown() override {
    form.reset();
    fake::Uninstall();
  }

  TempDir dir;
  MosquittoBroker mqtt;
  PromptRecorder prompts;
  std::unique_ptr<TForm1> form;
};

TEST_F(Form1Stop, StopReturnsAtOnceAndRunComesBackWhenTheSessionsHaveClosed) {
  TBrokers& doc = form->Brokers();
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
}

// A message function asleep in C code cannot be interrupted: Stop returns without waiting for it,
// the run ends as soon as the sessions have closed, the spreadsheet exchange refuses at once
// instead of freezing the window, and the next run's other groups go out while the abandoned
// call still sleeps.
TEST_F(Form1Stop, StopWhileAMessageFunctionSleepsReturnsAtOnceAndTheNextRunIsNotHeldUp) {
  // Shared with the interpreter's output, which the abandoned call may still use after the test.
  struct TOut {
    std::mutex m;
    std::string text;
  };
  auto out = std::make_shared<TOut>();
  TPythonEngine::Instance().SetOutput([out](const std::string& s) {
    std::lock_guard<std::mutex> lock(out->m);
    out->text += s;
  });
  auto asleep = [out] {
    std::lock_guard<std::mutex> lock(out->m);
    return out->text.find("asleep") != std::string::npos;
  };

  TBrokers& doc = form->Brokers();
  auto addGroup = [&](TMQTTGroup& g, TMQTTClientType kind, const std::string& topic) {
    g.fMQTTType = kind;
    g.fTopic = topic;
    g.fTriger = trSec;
    g.fInterval = 1;
    g.fbUploadFirst = true;
    auto item = std::make_unique<TMQTTItem>();
    item->fKSTAG = "Temp";
    item->fMQTTTag = "temp";
    g.Items.push_back(std::move(item));
  };
  addGroup(*doc.Brokers[0]->Groups[0], tyPublishPy1, "plant/slow");
  doc.Brokers[0]->Groups.push_back(std::make_unique<TMQTTGroup>());
  addGroup(*doc.Brokers[0]->Groups[1], tyPublish, "plant/fast");
  ASSERT_TRUE(form->SaveFile(QString::fromStdString(dir.File("plant.json"))));
  WriteFile(dir.File("plant.py"),
            "import time\n"
            "def func1(group, topic, desc, ts, datas):\n"
            "    print('asleep', flush=True)\n"
            "    time.sleep(30)\n"
            "    return 'slept'\n");
  std::vector<std::pair<std::string, std::string>> rows;
  std::vector<std::string> pythonErrors;
  auto engine = std::make_unique<TRunEngine>(doc);
  engine->SetLog([&](void*, const std::string& s1, const std::string&, const std::string& topic, const std::string& body) {
    rows.emplace_back(s1, topic);
    if (s1 == "Python Error") pythonErrors.push_back(body);
  });
  auto sent = [&rows](const std::string& topic) {
    return std::find(rows.begin(), rows.end(), std::make_pair(std::string("SendMQTT"), topic)) != rows.end();
  };
  form->SetMonitor(nullptr, engine.get());
  form->DoInit({});

  form->btnStart->click();
  ASSERT_TRUE(form->Running());
  ASSERT_TRUE(WaitUntil(asleep, 15s));
  ASSERT_TRUE(WaitUntil([&] { return sent("plant/fast"); }, 10s));

  const auto asked = std::chrono::steady_clock::now();
  form->btnStop->click();
  const auto took = std::chrono::steady_clock::now() - asked;
  std::printf("Stop with a function in time.sleep(30) returned after %.1f ms\n",
              std::chrono::duration<double, std::milli>(took).count());
  // Returned with the function still asleep: nothing waited for it.
  EXPECT_TRUE(TPyWorker::Instance().Busy());
  EXPECT_TRUE(form->btnStop->isChecked());
  ASSERT_TRUE(WaitUntil([&] { return !engine->Running(); }, 10s));
  EXPECT_TRUE(TPyWorker::Instance().Busy()) << "the run waited for the function";
  EXPECT_TRUE(form->btnStart->isEnabled());
  EXPECT_TRUE(form->actRun->isEnabled());
  EXPECT_FALSE(sent("plant/slow"));
  // The spreadsheet exchange needs the interpreter the sleeping call holds: it says so at once.
  // (Its one item has no name: the question about that is answered first.)
  prompts.Answer(QMessageBox::Save);
  prompts.File(QString::fromStdString(dir.File("items.xlsx")));
  form->Editor()->btnDownExcel->click();
  ASSERT_EQ(prompts.fShown.size(), 2u);
  EXPECT_EQ(prompts.fShown[1].text.toStdString(),
            "Python is still running a message function of the last run, which has not returned.\n"
            "Try again later, or restart the program.\nNothing was written.");

  // The next run: its plain group publishes while the abandoned call sleeps on.
  EXPECT_EQ(pythonErrors, std::vector<std::string>{});
  rows.clear();
  form->btnStart->click();
  ASSERT_TRUE(form->Running());
  EXPECT_TRUE(WaitUntil([&] { return sent("plant/fast"); }, 10s));
  EXPECT_TRUE(TPyWorker::Instance().Busy());
  // Its Python group waits for the abandoned call of its function, and a row says so.
  EXPECT_EQ(pythonErrors, std::vector<std::string>{"func1 of the last run has not returned yet; its groups start when it does"});
  form->btnStop->click();
  EXPECT_TRUE(WaitUntil([&] { return !engine->Running(); }, 10s));
  EXPECT_FALSE(sent("plant/slow"));
}

}  // namespace
