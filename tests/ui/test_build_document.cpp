// A document made only through the windows (a broker of each kind, groups, items typed into the
// grid, pasted and entered in the item dialog) and saved is, byte for byte, the document written by
// hand in the standard layout; `velmora --headless` then runs it against a real mosquitto and
// kestrane-sim.
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/Secrets.h"
#include "runtime/TRunEngine.h"
#include "tests/support/PromptRecorder.h"
#include "tests/support/TestSupport.h"
#include "tests/ui/DialogDriver.h"
#include "ui/TConfigEditor.h"
#include "ui/TDialogFields.h"
#include "ui/TForm1.h"
#include "ui/TForm2.h"
#include "ui/TForm3.h"
#include "ui/TForm4.h"
#include "ui/TForm5.h"
#include "ui/TForm6.h"
#include "ui/TItemGridModel.h"
#include "ui/TItemGridView.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// Replaces a field's text as a user does: select everything, type.
void Type(QLineEdit* e, const QString& text) {
  e->setFocus();
  e->selectAll();
  QTest::keyClicks(e, text);
}
// The digits go through the keyboard too, so the field's own range applies to them. The values
// used here fit: the interval is 1 and the broker's port comes from FreeLowPort, at most 9999.
void Type(QSpinBox* s, int value) {
  s->setFocus();
  s->selectAll();
  QTest::keyClicks(s, QString::number(value));
  s->clearFocus();  // leaving the field takes the value
}

// Types into one cell of the item grid and confirms with Enter.
void TypeCell(TConfigEditor& ed, int row, int col, const QString& text) {
  // Opens the cell's editor through the view and finds it again as the visible line edit inside
  // the viewport, since edit() does not hand it out.
  TItemGridView* view = ed.NiceGrid1;
  const QModelIndex idx = ed.fGrid->index(row, col);
  view->setCurrentIndex(idx);
  view->edit(idx);
  QLineEdit* editor = nullptr;
  for (QLineEdit* e : view->viewport()->findChildren<QLineEdit*>())
    if (e->isVisible()) editor = e;
  // In a helper this assertion leaves only TypeCell. The calling test goes on, with the failure
  // recorded under the cell's row and column.
  ASSERT_NE(editor, nullptr) << row << "," << col;
  QTest::keyClicks(editor, text);
  QTest::keyClick(editor, Qt::Key_Return);
  // The closed editor goes now, so the next cell's is the only one.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QApplication::processEvents();
}

// A free loopback port that the broker dialog's port field can hold (1 to 10000).
int FreeLowPort() {
  // The start depends on the process id, so that tests running side by side tend to begin at
  // different ports. Process 12345 starts at 9000 + 645 = 9645, goes up to 9999 and continues from
  // 2000; its 4000 tries end at 5644.
  for (int p = 9000 + getpid() % 900, tries = 0; tries < 4000; ++tries, p = p >= 9999 ? 2000 : p + 1) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(p));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A successful bind shows that the port is free. The socket is closed again before the number
    // is returned, so that the broker can bind it.
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (free) return p;
  }
  // Zero says that none of the tried ports was free.
  return 0;
}

// The document as written by hand in the standard layout (CR LF line ends, 4 spaces a level, "/"
// written as "\/"); @PORT@ and @SAS@ stand for the broker's port and the protected key.
const char* kExpected = R"({
    "Brokers": [
        {
            "Caption": "Plant",
            "BrokerType": 0,
            "MQTTEndPoint": "127.0.0.1",
            "MQTTPort": @PORT@,
            "MQTTCUseTLS": false,
            "MQTTClientID": "velmora-built",
            "MQTTCert": "",
            "MQTTKey": "",
            "MQTTUser": "",
            "MQTTPass": "",
            "AwsEndPoint": "",
            "AwsClientID": "",
            "AwsCert": "",
            "AwsKey": "",
            "AzureEndPoint": "",
            "AzureDeviceID": "",
            "AzureSas": "",
            "Groups": [
                {
                    "Caption": "Periodic",
                    "Desc": "every second",
                    "MQTTType": 0,
                    "Topic": "plant\/periodic",
                    "Triger": 0,
                    "Intrerval": 1,
                    "EnableTag": false,
                    "UploadFirst": true,
                    "Items": [
                        {
                            "Caption": "Temperature",
                            "Desc": "reactor",
                            "MQTTTag": "temp",
                            "KSTag": "Temp",
                            "ETC": ",\"unit\":\"C\""
                        },
                        {
                            "Caption": "Counter",
                            "Desc": "cycles",
                            "MQTTTag": "count",
                            "KSTag": "Count",
                            "ETC": ""
                        },
                        {
                            "Caption": "State",
                            "Desc": "",
                            "MQTTTag": "state",
                            "KSTag": "State",
                            "ETC": ""
                        }
                    ]
                },
                {
                    "Caption": "Commands",
                    "Desc": "",
                    "MQTTType": 1,
                    "Topic": "plant\/cmd",
                    "Triger": 0,
                    "Intrerval": 1,
                    "EnableTag": false,
                    "UploadFirst": false,
                    "Items": [
                        {
                            "Caption": "Setpoint",
                            "Desc": "from the cloud",
                            "MQTTTag": "setpoint",
                            "KSTag": "Setpoint",
                            "ETC": ""
                        }
                    ]
                }
            ]
        },
        {
            "Caption": "Cloud",
            "BrokerType": 1,
            "MQTTEndPoint": "",
            "MQTTPort": 1883,
            "MQTTCUseTLS": false,
            "MQTTClientID": "",
            "MQTTCert": "",
            "MQTTKey": "",
            "MQTTUser": "",
            "MQTTPass": "",
            "AwsEndPoint": "aws.invalid",
            "AwsClientID": "press-7",
            "AwsCert": "\/etc\/velmora\/press-7.crt",
            "AwsKey": "\/etc\/velmora\/press-7.key",
            "AzureEndPoint": "",
            "AzureDeviceID": "",
            "AzureSas": "",
            "Groups": [
                {
                    "Caption": "Group1",
                    "Desc": "",
                    "MQTTType": 0,
                    "Topic": "Group1",
                    "Triger": 0,
                    "Intrerval": 0,
                    "EnableTag": false,
                    "UploadFirst": false,
                    "Items": [
                    ]
                }
            ]
        },
        {
            "Caption": "Hub",
            "BrokerType": 2,
            "MQTTEndPoint": "",
            "MQTTPort": 1883,
            "MQTTCUseTLS": false,
            "MQTTClientID": "",
            "MQTTCert": "",
            "MQTTKey": "",
            "MQTTUser": "",
            "MQTTPass": "",
            "AwsEndPoint": "",
            "AwsClientID": "",
            "AwsCert": "",
            "AwsKey": "",
            "AzureEndPoint": "myhub.azure-devices.invalid",
            "AzureDeviceID": "press-7",
            "AzureSas": "@SAS@",
            "Groups": [
                {
                    "Caption": "Group1",
                    "Desc": "",
                    "MQTTType": 0,
                    "Topic": "Group1",
                    "Triger": 0,
                    "Intrerval": 0,
                    "EnableTag": false,
                    "UploadFirst": false,
                    "Items": [
                    ]
                }
            ]
        }
    ]
})";

// Turns the template into the bytes the saved file must have: first the two marks are filled in,
// then the line ends are changed. The text has no line break after its last brace, so neither has
// the expected file.
std::string Expected(int port) {
  std::string text = kExpected;
  // Replaces the first place where the mark stands. The mark has to be there: with none found,
  // replace throws std::out_of_range.
  auto put = [&text](const std::string& mark, const std::string& value) {
    text.replace(text.find(mark), mark.size(), value);
  };
  put("@PORT@", std::to_string(port));
  std::string sas;
  // The file holds the protected form of the key, so the same function is used to produce it here.
  // Its slashes are then escaped as in the rest of the layout, so "a/b" becomes "a\/b".
  for (char c : secrets::Protect("c2EagyO6ZUrhjF==")) sas += c == '/' ? std::string("\\/") : std::string(1, c);
  put("@SAS@", sas);
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return crlf;
}

TEST(BuildDocument, MadeThroughTheWindowsItIsTheHandWrittenDocumentAndRunsHeadless) {
  TempDir dir;
  // Both directories and the QSettings path point into the temporary folder before the first
  // window is made, so that the user's own settings neither influence the run nor get changed by
  // it.
  setenv("XDG_CONFIG_HOME", dir.Path().c_str(), 1);
  setenv("XDG_RUNTIME_DIR", dir.Path().c_str(), 1);
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(dir.Path()));
  // The broker runs before any window opens, because its port has to be typed into the dialog and
  // appears in the expected text.
  MosquittoBroker broker({}, FreeLowPort());
  ASSERT_TRUE(broker.Start()) << broker.Log();
  PromptRecorder prompts;

  // Declared first and therefore destroyed last, after the dialogs and the monitor that were given
  // its address.
  TForm1 form1;
  TForm2 form2(&form1);
  TForm3 form3(&form1);
  TForm4 form4(&form1);
  TRunEngine engine(form1.Brokers());
  TForm5 form5(engine, &form1);
  TForm6 form6(&form1);
  // The actions triggered below have to open exactly these dialog objects, because WhenModal is
  // told to wait for them by address.
  form1.SetDialogs(&form2, &form3, &form4, &form6);
  form1.SetMonitor(&form5, &engine);
  // Answers false without starting anything, so no other program is launched through this hook
  // during the test.
  form1.fStarter = [](const QString&, const QStringList&) { return false; };
  form1.DoInit({});
  form1.show();
  // The typing helpers rely on keyboard focus, which belongs to the active window.
  QApplication::setActiveWindow(&form1);
  TConfigEditor& ed = *form1.Editor();

  // The start-up broker becomes the plant's MQTT broker.
  WhenModal(&form2, [&] {
    // The lambda is registered before the action is triggered, because the trigger returns only
    // after the dialog has closed. Fields not typed here, such as user, password and certificate,
    // must come out empty in the file.
    form2.RzPageControl1->setCurrentIndex(0);
    Type(form2.RzEdit1, "Plant");
    Type(form2.MQTTEndpoint, "127.0.0.1");
    Type(form2.MQTTPort, broker.Port());
    Type(form2.MQTTClientID, "velmora-built");
    form2.fOK[0]->click();
  });
  form1.actBrokerEdit->trigger();

  // Its start-up group publishes every second, and once at the start.
  WhenModal(&form3, [&] {
    Type(form3.txtGroupName, "Periodic");
    Type(form3.txtDesc, "every second");
    form3.cmbPubSub->setCurrentIndex(0);
    Type(form3.txtTopic, "plant/periodic");
    form3.cmbTriger->setCurrentIndex(0);
    // Becomes "Intrerval": 1 in the file, and the check box on the next line becomes
    // "UploadFirst": true.
    Type(form3.RzSpinEdit1, 1);
    form3.CheckBox2->setChecked(true);
    form3.Button1->click();
  });
  form1.actGroupEdit->trigger();

  // One item typed into the grid, two pasted from a spreadsheet.
  const char* typed[] = {"Temperature", "reactor", "temp", "Temp", ",\"unit\":\"C\""};
  // The grid's columns run Caption, Desc, MQTTTag, KSTag, ETC, so the last text typed is the extra
  // JSON that later follows the temperature in the message.
  for (int col = 0; col < 5; ++col) TypeCell(ed, 0, col, QString::fromUtf8(typed[col]));
  // Tabs separate cells and line breaks separate rows. Two tabs in a row leave Desc empty for
  // "State", and the break at the very end must not add another item, as the expected group has
  // three.
  QApplication::clipboard()->setText("Counter\tcycles\tcount\tCount\t\nState\t\tstate\tState\t\n");
  // Pasting begins at the current cell, so row 1 puts the new items below the one that was typed.
  ed.NiceGrid1->setCurrentIndex(ed.fGrid->index(1, 0));
  ed.NiceGrid1->PasteClipboard();

  // A subscribe group whose item comes from the item dialog.
  form1.actGroupAdd->trigger();
  // Trigger and interval are left alone. The file still has "Intrerval": 1 for this group, because
  // its dialog was confirmed, while the untouched Group1 of the other brokers keeps 0.
  WhenModal(&form3, [&] {
    Type(form3.txtGroupName, "Commands");
    form3.cmbPubSub->setCurrentIndex(1);
    Type(form3.txtTopic, "plant/cmd");
    form3.Button1->click();
  });
  form1.actGroupEdit->trigger();
  // The double click handler below is called without a position, so the current cell is set to the
  // first row beforehand.
  ed.NiceGrid1->setCurrentIndex(ed.fGrid->index(0, 0));
  WhenModal(&form4, [&] {
    // Two fields get the same word, which ends up as both Caption and KSTag. RzEdit2 gives the
    // Desc and RzEdit3 the MQTTTag.
    Type(form4.RzButtonEdit1, "Setpoint");
    Type(form4.RzEdit1, "Setpoint");
    Type(form4.RzEdit2, "from the cloud");
    Type(form4.RzEdit3, "setpoint");
    form4.RzButton1->click();
  });
  ed.NiceGrid1DblClick();

  // An AWS broker and an Azure broker (its fields from a connection string).
  form1.actBrokerAdd->trigger();
  WhenModal(&form2, [&] {
    // The page whose OK is pressed decides the kind, here "BrokerType": 1. The MQTT fields stay
    // untouched, so this broker is saved with an empty MQTT host and port 1883.
    form2.RzPageControl1->setCurrentIndex(1);
    Type(form2.RzEdit1, "Cloud");
    Type(form2.txtAmazonEndpoint, "aws.invalid");
    Type(form2.txtAmazonClientId, "press-7");
    Type(form2.txtAmazonCertfile, "/etc/velmora/press-7.crt");
    Type(form2.txtAmazonKeyFile, "/etc/velmora/press-7.key");
    form2.fOK[1]->click();
  });
  form1.actBrokerEdit->trigger();
  // A broker added this way brings a group named Group1 without items, which the expected text
  // lists for both cloud brokers.
  form1.actBrokerAdd->trigger();
  WhenModal(&form2, [&] {
    form2.RzPageControl1->setCurrentIndex(2);
    Type(form2.RzEdit1, "Hub");
    Type(form2.txtAzureCS,
         "HostName=myhub.azure-devices.invalid;DeviceId=press-7;SharedAccessKey=c2EagyO6ZUrhjF==");
    // Splits the string into host, device and key before OK stores them. The key's two trailing
    // "=" signs belong to it and have to survive.
    form2.btnAzureCS->click();
    form2.fOK[2]->click();
  });
  form1.actBrokerEdit->trigger();

  // Saved under a typed name.
  prompts.File(QString::fromStdString(dir.File("built.json")));
  // The file prompt was given its answer beforehand, so saving does not wait for anyone. If saving
  // fails, there is nothing to run below and the test ends.
  ASSERT_TRUE(form1.actSaveExecute());
  // Nothing else was asked or reported during the whole build.
  EXPECT_TRUE(prompts.fShown.empty());
  EXPECT_EQ(ReadFile(dir.File("built.json")), Expected(broker.Port()));

  // The saved document runs without a window.
  WriteFile(dir.File("tags.json"), R"({"tags": [{"name": "Temp", "type": "number", "value": 21.5},
      {"name": "Count", "type": "number", "value": 3}, {"name": "State", "type": "text", "value": "RUN"},
      {"name": "Setpoint", "type": "number", "value": 0}]})");
  // The simulator, its command line calls and velmora all meet at this socket in the temporary
  // folder, so a kestrane-sim already running elsewhere is not involved.
  const std::string socket = dir.File("kestrane.sock");
  const std::vector<std::string> env = {"KESTRANE_SOCKET=" + socket, "XDG_RUNTIME_DIR=" + dir.Path(),
                                        "XDG_CONFIG_HOME=" + dir.Path()};
  Child sim({BinDir() + "/kestrane-sim", "serve", dir.File("tags.json"), "--socket", socket}, dir.File("sim.out"),
            dir.File("sim.err"));
  // Runs one simulator command against that socket and returns its exit code and output, with a
  // limit of ten seconds.
  auto simCmd = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {BinDir() + "/kestrane-sim", "--socket", socket};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::Run(argv, {}, 10s);
  };
  // The simulator needs a moment to open its socket. Once "list" succeeds, velmora can be started
  // and will find the tags.
  ASSERT_TRUE(WaitUntil([&] { return simCmd({"list"}).exitCode == 0; }, 10s)) << ReadFile(dir.File("sim.err"));
  MosquittoSub sub(broker.Port(), "plant/#");
  // The group also publishes at the start, so the subscriber has to be listening before velmora
  // runs.
  ASSERT_TRUE(sub.WaitReady());
  Child v({BinDir() + "/velmora", "--headless", dir.File("built.json")}, dir.File("v.out"), dir.File("v.err"), env);
  EXPECT_TRUE(WaitUntil(
      [&] {
        // The timestamp varies, so a line is matched by its beginning and by the part with the
        // values. The item's ETC text, with its own leading comma, stands directly behind its
        // value: "temp":21.5 is followed by ,"unit":"C" and then by the next tag.
        for (const auto& l : sub.Lines())
          if (l.rfind("plant/periodic {\"TIMESTAMP\":\"", 0) == 0 &&
              l.find(R"("temp":21.5,"unit":"C","count":3,"state":"RUN"})") != std::string::npos)
            return true;
        return false;
      },
      20s))
      << ::testing::PrintToString(sub.Lines()) << ReadFile(dir.File("v.err"));
  // The subscribe group writes back.
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(dir.File("v.out")).find("IoTMQTTSubscribe") != std::string::npos; },
                        20s))
      << ReadFile(dir.File("v.out"));
  // Sent only after velmora's output has mentioned the subscription, because a message published
  // earlier could pass before anyone listens.
  EXPECT_EQ(testsupport::Run({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.Port()), "-t", "plant/cmd", "-m",
                 "{\"setpoint\": 42}"})
                .exitCode,
            0);
  // The tag starts at 0 in tags.json, so reading 42 shows that the value came through the broker
  // and the subscribe group. The write takes a moment, hence the repeated reading.
  EXPECT_TRUE(WaitUntil([&] { return simCmd({"get", "Setpoint"}).out == "42\n"; }, 10s))
      << simCmd({"get", "Setpoint"}).out;
  const int status = v.Stop(SIGTERM, 20s);
  // A process killed by the signal would not count as exited, so this requires velmora to handle
  // SIGTERM and end by itself with code 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ReadFile(dir.File("v.err"));
}

}  // namespace
