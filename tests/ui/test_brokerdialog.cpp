// The broker dialog: kind by page, port clamping, connection strings, file browse, Cancel.
#include "ui/TForm2.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <sstream>

#include "tests/support/PromptRecorder.h"
#include "tests/ui/DialogDriver.h"
#include "ui/TDialogFields.h"

namespace {

using testsupport::PromptRecorder;
using testsupport::WhenModal;

// Gives each text field a value of its own, so a field stored in the wrong place shows up in Dump.
// The spaces around the caption and after the MQTT host would vanish under any trimming, and the
// one group shows that editing leaves Groups alone.
TBroker Filled(TMQTTBrokerType kind) {
  TBroker b;
  b.fCaption = " Broker \xE6\x9D\xB1\xE4\xBA\xAC ";
  b.fBrokerType = kind;
  b.fMQTTEndPoint = "mqtt.example.net ";
  b.fMQTTport = 8883;
  b.fMQTTUseTLS = true;
  b.fMQTTClientID = "client-1";
  b.fMQTTCert = "/certs/client.crt";
  b.fMQTTKey = "/certs/client.key";
  b.fMQTTUser = "user";
  b.fMQTTPass = "p@ss word";
  b.fAwsEndPoint = "abc-ats.iot.ap-northeast-1.amazonaws.com";
  b.fAWSClientID = "thing1";
  b.fAWSCert = "/aws/cert.pem.crt";
  b.fAWSKey = "/aws/private.pem.key";
  b.fAzureEndPoint = "hub.azure-devices.net";
  b.fAzureDeviceID = "dev1";
  b.fAzureSas = "c2VjcmV0a2V5=";
  b.Groups.push_back(std::make_unique<TMQTTGroup>());
  return b;
}

// Every stored field, for comparisons that say what differs.
std::string Dump(const TBroker& b) {
  // The kind is printed as a number, so values outside the enum, such as 7, still compare. Groups
  // enter by their count, not their contents.
  std::ostringstream o;
  o << b.fCaption << '|' << int(b.fBrokerType) << '|' << b.fMQTTEndPoint << '|' << b.fMQTTport << '|'
    << b.fMQTTUseTLS << '|' << b.fMQTTClientID << '|' << b.fMQTTCert << '|' << b.fMQTTKey << '|' << b.fMQTTUser
    << '|' << b.fMQTTPass << '|' << b.fAwsEndPoint << '|' << b.fAWSClientID << '|' << b.fAWSCert << '|'
    << b.fAWSKey << '|' << b.fAzureEndPoint << '|' << b.fAzureDeviceID << '|' << b.fAzureSas << '|'
    << b.Groups.size();
  return o.str();
}

// Opens the dialog on b, runs fn while it shows, and returns DoEdit's result.
bool Edit(TForm2& dlg, TBroker& b, std::function<void()> fn) {
  // DoEdit blocks until the dialog closes, so fn has to be handed over first. It also has to close
  // the dialog itself, by OK, Cancel, Escape or the close box, or DoEdit does not return.
  WhenModal(&dlg, std::move(fn));
  return dlg.DoEdit(b);
}

// Uses real key strokes instead of setValue, so the field's own handling of bad text is what gets
// tested. Ctrl+A and Delete empty it first, and the final Tab takes the focus away, which is the
// moment the text is brought into range.
void TypeAndLeave(QAbstractSpinBox* spin, const QString& text) {
  spin->setFocus();
  QTest::keyClick(spin, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(spin, Qt::Key_Delete);
  QTest::keyClicks(spin, text);
  QTest::keyClick(spin, Qt::Key_Tab);
}

TEST(BrokerDialog, OpensOnTheKindsPageAndOkOnAnotherPageChangesOnlyTheKind) {
  TForm2 dlg;
  TBroker b = Filled(brkAWS);
  // Differs from b in the kind alone, so equal dumps at the end prove that OK on the first page
  // changed nothing else.
  TBroker want = Filled(brkMQTT);
  // Minus one is no page index, so the check below fails if the lambda did not run.
  int shownPage = -1;
  EXPECT_TRUE(Edit(dlg, b, [&] {
    shownPage = dlg.RzPageControl1->currentIndex();
    dlg.RzPageControl1->setCurrentIndex(0);
    dlg.fOK[0]->click();
  }));
  EXPECT_EQ(shownPage, 1);
  EXPECT_EQ(Dump(b), Dump(want)) << "every other setting, hidden MQTT ones included, kept as it was";

  // And back: each page's own OK decides.
  for (int page : {2, 1, 0}) {
    // The same broker goes through three openings: it comes in as kind 0 and leaves as 2, then 1,
    // then 0. The page expected at each opening is therefore the kind stored by the round before.
    EXPECT_TRUE(Edit(dlg, b, [&] {
      EXPECT_EQ(dlg.RzPageControl1->currentIndex(), int(b.fBrokerType));
      dlg.RzPageControl1->setCurrentIndex(page);
      dlg.fOK[page]->click();
    }));
    EXPECT_EQ(b.fBrokerType, page);
  }
}

TEST(BrokerDialog, EnterPressesTheOkOfThePageShowing) {
  TForm2 dlg;
  TBroker b = Filled(brkMQTT);
  EXPECT_TRUE(Edit(dlg, b, [&] {
    QTest::keyClick(dlg.RzPageControl1->tabBar(), Qt::Key_Right);  // keyboard only: to "AWS"
    dlg.txtAmazonEndpoint->setFocus();
    // A plain setFocus does not select the text and the cursor stands at its end, so the X is
    // appended to the loaded host instead of replacing it.
    QTest::keyClicks(dlg.txtAmazonEndpoint, "X");
    QTest::keyClick(dlg.txtAmazonEndpoint, Qt::Key_Return);
  }));
  // Had Enter pressed the first page's OK, the kind would have stayed brkMQTT.
  EXPECT_EQ(b.fBrokerType, brkAWS);
  EXPECT_EQ(b.fAwsEndPoint, Filled(brkMQTT).fAwsEndPoint + "X");
}

TEST(BrokerDialog, StoredPortIsClampedWhenShownAndStored) {
  // Covers both ends of the range 1 to 10000, values beyond them and an ordinary port. 10000 stays
  // as it is while 10001 becomes 10000.
  const struct {
    std::int32_t stored, shown;
  } cases[] = {{20000, 10000}, {0, 1}, {-5, 1}, {1, 1}, {1883, 1883}, {10000, 10000}, {10001, 10000}};
  // One dialog serves all the cases, so each opening also has to replace the port shown by the one
  // before.
  TForm2 dlg;
  for (const auto& c : cases) {
    TBroker b = Filled(brkMQTT);
    b.fMQTTport = c.stored;
    QString shown;
    EXPECT_TRUE(Edit(dlg, b, [&] {
      shown = dlg.MQTTPort->text();
      dlg.fOK[0]->click();
    }));
    EXPECT_EQ(shown, QString::number(c.shown)) << c.stored;
    // Nobody touched the field, yet OK writes the clamped number back: a stored 20000 is 10000
    // afterwards.
    EXPECT_EQ(b.fMQTTport, c.shown) << c.stored;
  }
}

TEST(BrokerDialog, TypedPortIsBroughtIntoRangeWhenTheFieldIsLeft) {
  // Text without a number, such as "abc" or nothing at all, gives the lower end 1. A fraction is
  // cut off, so "12.7" gives 12, and spaces around a number are ignored. The twenty digits are
  // more than 64 bits can hold and still have to give 10000, not a wrapped value.
  const struct {
    const char* typed;
    int shown;
  } cases[] = {{"abc", 1}, {"20000", 10000}, {"0", 1}, {"-3", 1}, {"12.7", 12}, {"", 1},
               {" 80 ", 80}, {"99999999999999999999", 10000}, {"8883", 8883}};
  TForm2 dlg;
  for (const auto& c : cases) {
    TBroker b = Filled(brkMQTT);
    QString afterLeave;
    EXPECT_TRUE(Edit(dlg, b, [&] {
      TypeAndLeave(dlg.MQTTPort, c.typed);
      // MQTTUser is the next stop in the tab order. If the focus had stayed in the port field, the
      // text read on the next line would not show what leaving does.
      EXPECT_EQ(QApplication::focusWidget(), dlg.MQTTUser) << "the field was left";
      // Read before OK is pressed, so the correction must come from leaving the field and not from
      // storing.
      afterLeave = dlg.MQTTPort->text();
      dlg.fOK[0]->click();
    }));
    EXPECT_EQ(afterLeave, QString::number(c.shown)) << c.typed;
    EXPECT_EQ(b.fMQTTport, c.shown) << c.typed;
  }
}

TEST(BrokerDialog, PortTypedAndConfirmedWithEnterIsClampedToo) {
  TForm2 dlg;
  TBroker b = Filled(brkMQTT);
  // No Tab here: the port field still has the focus when Enter confirms the dialog, so the typed
  // 65535 has to be taken in and clamped on the way to the broker.
  EXPECT_TRUE(Edit(dlg, b, [&] {
    dlg.MQTTPort->setFocus();
    QTest::keyClick(dlg.MQTTPort, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(dlg.MQTTPort, "65535");
    QTest::keyClick(dlg.MQTTPort, Qt::Key_Return);
  }));
  EXPECT_EQ(b.fMQTTport, 10000);
}

TEST(BrokerDialog, PortStepsStayInRange) {
  // Three presses go past the end in each case, and the value has to stop there instead of
  // wrapping round. Page Up moves ten steps, so 9985 goes to 9995, then 10000, and stays.
  const struct {
    std::int32_t stored;
    Qt::Key key;
    std::int32_t after;
  } cases[] = {{9999, Qt::Key_Up, 10000}, {2, Qt::Key_Down, 1}, {9985, Qt::Key_PageUp, 10000}};
  TForm2 dlg;
  for (const auto& c : cases) {
    TBroker b = Filled(brkMQTT);
    b.fMQTTport = c.stored;
    EXPECT_TRUE(Edit(dlg, b, [&] {
      dlg.MQTTPort->setFocus();
      for (int i = 0; i < 3; ++i) QTest::keyClick(dlg.MQTTPort, c.key);
      dlg.fOK[0]->click();
    }));
    EXPECT_EQ(b.fMQTTport, c.after) << c.stored;
  }
}

TEST(BrokerDialog, ConnectionStringFillsTheThreeAzureFieldsOnly) {
  // The rules, row by row: values keep their own trailing "=" signs; empty parts between
  // semicolons are skipped; names are matched with their case, so "hostname" does not count; of a
  // repeated name the last one wins, giving c and y; and GatewayHostName is not taken for
  // HostName. A name that is absent empties its field instead of leaving the old value, which is
  // why the last row expects three empty strings.
  const struct {
    const char* cs;
    const char* host;
    const char* device;
    const char* key;
  } cases[] = {
      {"HostName=h.azure-devices.net;DeviceId=d1;SharedAccessKey=abc=", "h.azure-devices.net", "d1", "abc="},
      {"HostName=h;;DeviceId=d;;SharedAccessKey=k==;;", "h", "d", "k=="},
      {"hostname=h;DeviceId=d;SharedAccessKey=k", "", "d", "k"},
      {"HostName=a;DeviceId=b;HostName=c;SharedAccessKey=x;SharedAccessKey=y", "c", "b", "y"},
      {"ModuleId=m;GatewayHostName=g", "", "", ""},
  };
  TForm2 dlg;
  for (const auto& c : cases) {
    TBroker b = Filled(brkAzure);
    TBroker before = Filled(brkAzure);
    EXPECT_TRUE(Edit(dlg, b, [&] {
      dlg.txtAzureCS->setText(c.cs);
      dlg.btnAzureCS->click();
      // The button fills the page's fields and leaves the broker alone until OK.
      EXPECT_EQ(Dump(b), Dump(before)) << "nothing stored before OK";
      dlg.fOK[2]->click();
    }));
    EXPECT_EQ(b.fAzureEndPoint, c.host) << c.cs;
    EXPECT_EQ(b.fAzureDeviceID, c.device) << c.cs;
    EXPECT_EQ(b.fAzureSas, c.key) << c.cs;
    // Putting the three Azure values back makes the dump comparison below cover all the remaining
    // fields.
    b.fAzureEndPoint = before.fAzureEndPoint;
    b.fAzureDeviceID = before.fAzureDeviceID;
    b.fAzureSas = before.fAzureSas;
    EXPECT_EQ(Dump(b), Dump(before)) << "no other field changed";
  }
}

TEST(BrokerDialog, EnterInTheConnectionStringAppliesItWithoutClosing) {
  TForm2 dlg;
  TBroker b = Filled(brkAzure);
  bool openAfterEnter = false;
  EXPECT_TRUE(Edit(dlg, b, [&] {
    dlg.txtAzureCS->setFocus();
    QTest::keyClicks(dlg.txtAzureCS, "HostName=x;DeviceId=y;SharedAccessKey=z=");
    // On this field Enter has to press the apply button. If it reached the page's OK instead, the
    // dialog would close with the three fields still unfilled.
    QTest::keyClick(dlg.txtAzureCS, Qt::Key_Return);
    // Taken while the dialog should still be up; after the OK below it is closed in any case.
    openAfterEnter = dlg.isVisible();
    dlg.fOK[2]->click();
  }));
  EXPECT_TRUE(openAfterEnter);
  EXPECT_EQ(b.fAzureEndPoint, "x");
  EXPECT_EQ(b.fAzureDeviceID, "y");
  EXPECT_EQ(b.fAzureSas, "z=");
}

TEST(BrokerDialog, ConnectionStringFieldIsEmptyAtEveryOpening) {
  TForm2 dlg;
  TBroker b = Filled(brkAzure);
  // The first round leaves a connection string in the field and closes with OK, so the second
  // round shows whether opening clears it.
  for (int round = 0; round < 2; ++round) {
    // A start value that is neither empty nor a connection string, so the check fails if the
    // lambda did not run.
    QString atOpen = "?";
    EXPECT_TRUE(Edit(dlg, b, [&] {
      atOpen = dlg.txtAzureCS->text();
      dlg.txtAzureCS->setText("HostName=h;DeviceId=d;SharedAccessKey=k");
      dlg.btnAzureCS->click();
      dlg.fOK[2]->click();
    }));
    EXPECT_EQ(atOpen, "") << round;
  }
}

TEST(BrokerDialog, PastedTextKeepsOnlyItsFirstLine) {
  // A connection string or key copied with its line break: the one-line field keeps the first line
  // of what is pasted, wherever it goes in; spaces stay (nothing is trimmed).
  const struct {
    // The selection runs from cursor to selEnd, and equal numbers mean a bare cursor. With
    // "abcdef" and 2 to 4 selected, pasting "Z\nW" replaces "cd" by "Z" and gives "abZef". A clip
    // that begins with a line break has an empty first line, so nothing goes in.
    const char* before;
    int cursor, selEnd;
    const char* clip;
    const char* after;
  } cases[] = {
      {"", 0, 0, "HostName=h;DeviceId=d;SharedAccessKey=k=\n", "HostName=h;DeviceId=d;SharedAccessKey=k="},
      {"", 0, 0, "k= \r\n", "k= "},
      {"abcdef", 3, 3, "X\r\nY", "abcXdef"},
      {"abcdef", 2, 4, "Z\nW", "abZef"},
      {"aa", 2, 2, "a\n", "aaa"},
      {"", 0, 0, "\nrest", ""},
      {"ab", 1, 1, "no break", "ano breakb"},
  };
  TForm2 dlg;
  TBroker b = Filled(brkAzure);
  EXPECT_TRUE(Edit(dlg, b, [&] {
    // The rule is checked on the connection string, the key and the host name, each with all the
    // cases.
    for (QLineEdit* e : {dlg.txtAzureCS, dlg.txtAzureSecretKey, dlg.txtAzureIoTHub}) {
      e->setFocus();
      for (const auto& c : cases) {
        e->setText(c.before);
        e->setSelection(c.cursor, c.selEnd - c.cursor);
        if (c.selEnd == c.cursor) e->setCursorPosition(c.cursor);
        QGuiApplication::clipboard()->setText(c.clip);
        QTest::keyClick(e, Qt::Key_V, Qt::ControlModifier);
        EXPECT_EQ(e->text().toStdString(), c.after) << e->objectName().toStdString() << " " << c.clip;
      }
    }
    dlg.txtAzureCS->setText("");
    QGuiApplication::clipboard()->setText("HostName=h;DeviceId=d;SharedAccessKey=k=\n");
    // Calls paste() directly, so the cut at the line break is shown not to depend on the Ctrl+V
    // key alone.
    dlg.txtAzureCS->paste();
    dlg.btnAzureCS->click();
    dlg.fOK[2]->click();
  }));
  // The key keeps its own "=" and has lost the line break that was copied with it.
  EXPECT_EQ(b.fAzureSas, "k=");
}

TEST(BrokerDialog, LoadedValuesWithLineBreaksRoundTripWhole) {
  TForm2 dlg;
  TBroker b = Filled(brkMQTT);
  // Cutting at a line break belongs to pasting. Values loaded from the broker must pass through
  // the one-line fields whole, or opening the dialog and pressing OK would shorten them.
  b.fMQTTClientID = "two\nlines";
  b.fAzureSas = "k=\r\n";
  // Taken before the dialog runs, because DoEdit changes b in place.
  const std::string want = Dump(b);
  EXPECT_TRUE(Edit(dlg, b, [&] { dlg.fOK[0]->click(); }));
  EXPECT_EQ(Dump(b), want);
}

// Puts something new into every field, switches the page and applies a connection string.
void EditEverything(TForm2& dlg) {
  // The search also finds the line edit inside the port's spin box. That one is left out, because
  // letters added to it would not make a number; the port is changed through setValue instead.
  for (QLineEdit* e : dlg.findChildren<QLineEdit*>())
    if (e != dlg.MQTTPort->findChild<QLineEdit*>()) e->setText(e->text() + "changed");
  dlg.MQTTPort->setValue(4242);
  dlg.RzCheckBox1->setChecked(!dlg.RzCheckBox1->isChecked());
  dlg.txtAzureCS->setText("HostName=x;DeviceId=y;SharedAccessKey=z");
  dlg.btnAzureCS->click();
  // The page moves on by one and wraps from the last to the first, so a cancelled dialog that
  // stored the kind anyway would be noticed.
  dlg.RzPageControl1->setCurrentIndex((dlg.RzPageControl1->currentIndex() + 1) % TForm2::kPageCount);
}

TEST(BrokerDialog, CancelButtonEscapeAndCloseBoxLeaveTheBrokerAsItWas) {
  TForm2 dlg;
  // Each way runs after EditEverything, while the dialog is still open. The Cancel button is
  // looked up at that moment, because EditEverything has just switched the page.
  const std::function<void()> ways[] = {
      [&] { dlg.fCancel[dlg.RzPageControl1->currentIndex()]->click(); },
      [&] {
        dlg.MQTTEndpoint->setFocus();
        // MQTTEndpoint is on the first page, which may be hidden by now, so the key is sent to
        // whichever widget has the focus.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
      },
      [&] { dlg.close(); },
  };
  for (const auto& way : ways) {
    // Three ways times three kinds make nine openings of one dialog, so edits left over from a
    // cancelled round must not get into the next broker either.
    for (TMQTTBrokerType kind : {brkMQTT, brkAWS, brkAzure}) {
      TBroker b = Filled(kind);
      const std::string before = Dump(b);
      EXPECT_FALSE(Edit(dlg, b, [&] {
        EditEverything(dlg);
        way();
      }));
      EXPECT_FALSE(dlg.isVisible());
      EXPECT_EQ(Dump(b), before);
    }
  }
}

TEST(BrokerDialog, EveryFieldIsStoredExactlyAsItStands) {
  TForm2 dlg;
  TBroker b = Filled(brkMQTT);
  // The values have spaces in front, behind or on both sides, or are empty, which would reveal any
  // trimming or any fallback to the old value. The password also has characters outside ASCII, to
  // show that UTF-8 survives the way into the field and back.
  EXPECT_TRUE(Edit(dlg, b, [&] {
    dlg.RzEdit1->setText("");
    dlg.MQTTEndpoint->setText("  host  ");
    dlg.MQTTUser->setText(" u ");
    dlg.MQTTpass->setText(" \xE3\x83\x91\xE3\x82\xB9 ");
    dlg.MQTTClientID->setText("c ");
    dlg.MQTTCert->setText("");
    dlg.MQTTKey->setText(" k");
    dlg.RzCheckBox1->setChecked(false);
    dlg.txtAmazonEndpoint->setText(" a ");
    dlg.txtAmazonClientId->setText("");
    dlg.txtAmazonCertfile->setText(" c.crt");
    dlg.txtAmazonKeyFile->setText("k.key ");
    dlg.txtAzureIoTHub->setText(" h");
    dlg.txtAzureDeviceId->setText("d ");
    dlg.txtAzureSecretKey->setText(" s ");
    // The OK of the MQTT page also stores what was typed on the AWS and Azure pages.
    dlg.fOK[0]->click();
  }));
  // Starts from a fresh Filled, so the port, the kind and the group count, which were not edited,
  // are expected unchanged.
  TBroker want = Filled(brkMQTT);
  want.fCaption = "";
  want.fMQTTEndPoint = "  host  ";
  want.fMQTTUser = " u ";
  want.fMQTTPass = " \xE3\x83\x91\xE3\x82\xB9 ";
  want.fMQTTClientID = "c ";
  want.fMQTTCert = "";
  want.fMQTTKey = " k";
  want.fMQTTUseTLS = false;
  want.fAwsEndPoint = " a ";
  want.fAWSClientID = "";
  want.fAWSCert = " c.crt";
  want.fAWSKey = "k.key ";
  want.fAzureEndPoint = " h";
  want.fAzureDeviceID = "d ";
  want.fAzureSas = " s ";
  EXPECT_EQ(Dump(b), Dump(want));
}

TEST(BrokerDialog, KindOutsideTheTableKeepsThePageLeftLastTime) {
  TForm2 dlg;
  // Confirming an Azure broker first leaves the dialog on page 2, the page that the odd kinds
  // below should find.
  TBroker azure = Filled(brkAzure);
  EXPECT_TRUE(Edit(dlg, azure, [&] { dlg.fOK[2]->click(); }));
  // There are three pages, so kind 7 selects none of them.
  TBroker odd = Filled(static_cast<TMQTTBrokerType>(7));
  int shown = -1;
  EXPECT_TRUE(Edit(dlg, odd, [&] {
    shown = dlg.RzPageControl1->currentIndex();
    dlg.fOK[shown]->click();
  }));
  EXPECT_EQ(shown, 2);
  EXPECT_EQ(odd.fBrokerType, brkAzure) << "OK stores the kind of the page showing";
  TBroker odd2 = Filled(static_cast<TMQTTBrokerType>(255));
  // Cancel must not bring the kind into range: 255 goes in and 255 stays.
  EXPECT_FALSE(Edit(dlg, odd2, [&] { dlg.fCancel[dlg.RzPageControl1->currentIndex()]->click(); }));
  EXPECT_EQ(int(odd2.fBrokerType), 255);
}

TEST(BrokerDialog, BrowseButtonsFillTheirOwnFields) {
  PromptRecorder prompts;
  TForm2 dlg;
  TBroker b = Filled(brkMQTT);
  const struct {
    QPushButton* button;
    QLineEdit* field;
  } rows[] = {{dlg.Button5, dlg.MQTTCert},
              {dlg.Button6, dlg.MQTTKey},
              {dlg.btnAmazonCertfile, dlg.txtAmazonCertfile},
              {dlg.btnAmazonKeyFile, dlg.txtAmazonKeyFile}};
  EXPECT_TRUE(Edit(dlg, b, [&] {
    // Every row asks twice, first cancelled and then answered, so the recorder ends up with eight
    // requests in which the even ones are the cancelled ones.
    for (const auto& r : rows) {
      const QString start = r.field->text();
      prompts.File("");  // cancelled: unchanged
      r.button->click();
      EXPECT_EQ(r.field->text(), start);
      // The picked path is built from the field's own name, so a button wired to another field
      // gives a path that does not match.
      prompts.File("/picked/" + r.field->objectName() + ".pem");
      r.button->click();
      EXPECT_EQ(r.field->text(), "/picked/" + r.field->objectName() + ".pem");
    }
    dlg.fOK[0]->click();
  }));
  // Four buttons with two requests each. The assertion stops the test here if some are missing,
  // before the loop indexes them.
  ASSERT_EQ(prompts.fFileAsks.size(), 8u);
  const QString starts[] = {"/certs/client.crt", "/certs/client.key", "/aws/cert.pem.crt", "/aws/private.pem.key"};
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_FALSE(prompts.fFileAsks[i].save);
    EXPECT_EQ(prompts.fFileAsks[i].filter, "KEY (*.key *.pem :*.cer *.crt)");
    // Even requests come first for their button, while the field still holds its loaded path.
    // Request 4, for example, belongs to starts[2], the AWS certificate.
    if (i % 2 == 0) {
      EXPECT_EQ(prompts.fFileAsks[i].startPath, starts[i / 2]) << "starts with the field's text";
    }
  }
  EXPECT_EQ(b.fMQTTCert, "/picked/MQTTCert.pem");
  EXPECT_EQ(b.fMQTTKey, "/picked/MQTTKey.pem");
  EXPECT_EQ(b.fAWSCert, "/picked/txtAmazonCertfile.pem");
  EXPECT_EQ(b.fAWSKey, "/picked/txtAmazonKeyFile.pem");
}

TEST(BrokerDialog, TextsHintsAndMasks) {
  TForm2 dlg;
  EXPECT_EQ(dlg.windowTitle(), "Broker");
  QStringList pages;
  for (int i = 0; i < dlg.RzPageControl1->count(); ++i) pages << dlg.RzPageControl1->tabText(i);
  EXPECT_EQ(pages, (QStringList{"MQTT", "AWS", "Azure"}));
  const struct {
    QWidget* w;
    const char* label;
    const char* hint;
    const char* placeholder;
  } rows[] = {
      {dlg.RzEdit1, "Broker Name", "", "<Broker address>"},
      {dlg.MQTTEndpoint, "MQTT Endpoint", "Endpoint", "<your mqtt end point>"},
      {dlg.MQTTPort, "MQTT Port", "Port", nullptr},
      {dlg.MQTTUser, "Username", "", ""},
      {dlg.MQTTpass, "Password", "", ""},
      {dlg.MQTTClientID, "MQTT ClientId", "", "<MQTT ClientID>"},
      {dlg.MQTTCert, "MQTT Certfile", "", "<certificate.pem.crt>"},
      {dlg.MQTTKey, "MQTT KeyFile", "", "<private.pem.key>"},
      {dlg.txtAmazonEndpoint, "Endpoint", "Endpoint", "<your amazon aws end point>"},
      {dlg.txtAmazonClientId, "Client_Id", "Client Id", "<Amazon aws ClientID>"},
      {dlg.txtAmazonCertfile, "Certfile", "Cert file", "<certificate.pem.crt>"},
      {dlg.txtAmazonKeyFile, "KeyFile", "Privae key file", "<private.pem.key>"},
      {dlg.txtAzureCS, "Connection String", "Connection String", "<Azure Connection String>"},
      {dlg.txtAzureIoTHub, "Host Name", "host name", "<Azure IoT Hub>"},
      {dlg.txtAzureDeviceId, "DeviceId", "Device Id", "<Azure DeviceId>"},
      {dlg.txtAzureSecretKey, "SharedAccessKey", "Security key", "<Device Secerty key (SAS)>"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(r.w->accessibleName(), r.label);
    EXPECT_EQ(r.w->toolTip(), r.hint);
    // The null placeholder marks the port, which is a spin box; the cast to QLineEdit must not be
    // made for it.
    if (r.placeholder) {
      EXPECT_EQ(static_cast<QLineEdit*>(r.w)->placeholderText(), r.placeholder);
    }
    // A label's buddy is the field it names, so this searches from the field back to its label.
    // The assertion after the loop keeps a missing label from being dereferenced.
    QLabel* buddyOf = nullptr;
    for (QLabel* l : dlg.findChildren<QLabel*>())
      if (l->buddy() == r.w) buddyOf = l;
    ASSERT_TRUE(buddyOf);
    EXPECT_EQ(buddyOf->text(), r.label);
  }
  EXPECT_EQ(dlg.RzCheckBox1->text(), "Use TLS");
  // The connection string is masked as well, since it contains the key.
  for (QLineEdit* secret : {dlg.MQTTpass, dlg.txtAzureCS, dlg.txtAzureSecretKey})
    EXPECT_EQ(secret->echoMode(), QLineEdit::Password) << secret->objectName().toStdString();
  for (int i = 0; i < TForm2::kPageCount; ++i) {
    EXPECT_EQ(dlg.fOK[i]->text(), "OK");
    EXPECT_EQ(dlg.fCancel[i]->text(), "CANCEL");
    EXPECT_EQ(dlg.fTest[i]->text(), "Test connection");
    QHBoxLayout* bar = dlg.ButtonBar(i);
    EXPECT_EQ(bar->indexOf(dlg.fTest[i]), 1) << "the further button comes before OK";
    EXPECT_EQ(bar->indexOf(dlg.fOK[i]), 2);
    EXPECT_EQ(bar->indexOf(dlg.fCancel[i]), 3);
  }
  EXPECT_EQ(dlg.txtTestReport->accessibleName(), "Connection test report");
  EXPECT_TRUE(dlg.txtTestReport->isReadOnly());
  const QFontMetrics mono(dlg.txtTestReport->font());
  EXPECT_EQ(mono.horizontalAdvance("iiiiii"), mono.horizontalAdvance("WWWWWW")) << "a monospace font";
  // A long "what to do" line wraps at the box's edge: nothing to scroll sideways for.
  dlg.show();
  dlg.txtTestReport->show();
  dlg.txtTestReport->setPlainText(QStringLiteral("What to do: ") +
                                  QStringLiteral("check the broker's address, port and certificate; ").repeated(6));
  // Wrapping is worked out when the shown widgets are laid out, so the pending events have to run
  // before the scroll range and the line count are read.
  QApplication::processEvents();
  EXPECT_EQ(dlg.txtTestReport->horizontalScrollBar()->maximum(), 0);
  EXPECT_GT(dlg.txtTestReport->document()->firstBlock().layout()->lineCount(), 1);
  dlg.hide();
  // A button needs a text or an accessible name to be announced. Those that belong to a tab bar
  // are created by Qt and are skipped.
  for (QAbstractButton* b : dlg.findChildren<QAbstractButton*>())
    if (!qobject_cast<QTabBar*>(b->parent())) {
      EXPECT_FALSE(b->accessibleName().isEmpty() && b->text().isEmpty()) << b->objectName().toStdString();
    }
}

TEST(BrokerDialog, TabWalksEveryFieldOfThePageShowingThenItsButtons) {
  TForm2 dlg;
  TBroker b = Filled(brkMQTT);
  std::vector<std::vector<QWidget*>> chains;
  EXPECT_FALSE(Edit(dlg, b, [&] {
    for (int page = 0; page < TForm2::kPageCount; ++page) {
      dlg.RzPageControl1->setCurrentIndex(page);
      // Sixteen stops are recorded from the name field on. The MQTT page has fifteen, so its chain
      // ends back at the name field; AWS has eleven and Azure ten, so theirs go on into a second
      // round. That also shows that fields of hidden pages are passed over.
      chains.push_back(testsupport::TabChain(dlg.RzEdit1, 16));
    }
    // Leaves the dialog by Escape, which is why Edit is expected to return false.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  }));
  // The comparisons below index the chains, so the test stops here if a page was not recorded.
  ASSERT_EQ(chains.size(), 3u);
  QWidget* bar = dlg.RzPageControl1->tabBar();
  const std::vector<QWidget*> mqtt{dlg.RzEdit1,  bar,          dlg.MQTTEndpoint, dlg.MQTTPort, dlg.MQTTUser,
                                   dlg.MQTTpass, dlg.MQTTClientID, dlg.MQTTCert,  dlg.Button5,  dlg.MQTTKey,
                                   dlg.Button6,  dlg.RzCheckBox1, dlg.fTest[0],    dlg.fOK[0],  dlg.fCancel[0],
                                   dlg.RzEdit1};
  const std::vector<QWidget*> aws{dlg.RzEdit1,          bar,           dlg.txtAmazonEndpoint, dlg.txtAmazonClientId,
                                  dlg.txtAmazonCertfile, dlg.btnAmazonCertfile, dlg.txtAmazonKeyFile,
                                  dlg.btnAmazonKeyFile,  dlg.fTest[1],  dlg.fOK[1],            dlg.fCancel[1],
                                  dlg.RzEdit1,           bar,           dlg.txtAmazonEndpoint, dlg.txtAmazonClientId,
                                  dlg.txtAmazonCertfile};
  const std::vector<QWidget*> azure{dlg.RzEdit1,        bar,           dlg.txtAzureCS,   dlg.btnAzureCS,
                                    dlg.txtAzureIoTHub, dlg.txtAzureDeviceId, dlg.txtAzureSecretKey, dlg.fTest[2],
                                    dlg.fOK[2],         dlg.fCancel[2], dlg.RzEdit1,     bar,
                                    dlg.txtAzureCS,     dlg.btnAzureCS, dlg.txtAzureIoTHub, dlg.txtAzureDeviceId};
  EXPECT_EQ(chains[0], mqtt);
  EXPECT_EQ(chains[1], aws);
  EXPECT_EQ(chains[2], azure);
}

}  // namespace
