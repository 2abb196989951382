// The group dialog: the two fixed lists, interval clamping, values outside the lists, Cancel.
#include "ui/TForm3.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <sstream>

#include "tests/ui/DialogDriver.h"
#include "ui/TDialogFields.h"

namespace {

using testsupport::WhenModal;

// Joins the group's fields and its item count into one string, so that a whole group can be
// compared with a single EXPECT_EQ. The two enums are cast to int, so values outside the lists
// print as plain numbers. Items are only counted: a change inside an item would not show here.
std::string Dump(const TMQTTGroup& g) {
  std::ostringstream o;
  o << g.fCaption << '|' << g.fDesc << '|' << int(g.fMQTTType) << '|' << g.fTopic << '|' << int(g.fTriger) << '|'
    << g.fInterval << '|' << g.fEnableTag << '|' << g.fbUploadFirst << '|' << g.Items.size();
  return o.str();
}

// Gives the tests a group whose values would reveal unwanted changes: spaces around the
// description, a kind and trigger from the middle of the lists, and one item that the dialog has
// to leave in place.
TMQTTGroup Filled() {
  TMQTTGroup g;
  // The literal is split before the 1 because a hex escape takes in all hex digits that follow;
  // unsplit, \xAC1 would be read as one escape too large for a char.
  g.fCaption = "Line \xE7\xAC\xAC" "1";
  g.fDesc = " boiler ";
  g.fMQTTType = tyPublishPy3;
  g.fTopic = "plant/line1";
  g.fTriger = trChangeAll;
  // Lies above the dialog's limit of 9999, so OK stores 9999 while CANCEL has to keep 20000.
  g.fInterval = 20000;
  g.fEnableTag = true;
  g.fbUploadFirst = false;
  g.Items.push_back(std::make_unique<TMQTTItem>());
  return g;
}

// Queues fn before DoEdit, because DoEdit returns only when the dialog is closed; fn therefore has
// to end by closing it. Since fn runs inside that call, it can capture the test's locals by
// reference. The result is DoEdit's own: true after OK, false after a cancel.
bool Edit(TForm3& dlg, TMQTTGroup& g, std::function<void()> fn) {
  WhenModal(&dlg, std::move(fn));
  return dlg.DoEdit(g);
}

TEST(GroupDialog, ListsHoldTheirEntriesAtTheEnumeratorsOrdinals) {
  TForm3 dlg;
  // Collects the texts in index order, so the comparisons below check positions as well as
  // wording.
  auto entries = [](QComboBox* c) {
    QStringList out;
    for (int i = 0; i < c->count(); ++i) out << c->itemText(i);
    return out;
  };
  EXPECT_EQ(entries(dlg.cmbPubSub),
            (QStringList{"Publish", "Subscribe", "PublishIIJ", "PublishPy1", "PublishPy2", "PublishPy3", "PublishPy4",
                         "PublishPy5", "PublishPy6", "PublishPy7", "PublishPy8"}));
  EXPECT_EQ(entries(dlg.cmbTriger),
            (QStringList{"Periodic Sec", "Periodic Min", "Periodic Hour", "Changed - Change item only",
                         "Changed - all item", "First item changed", "First item on", "First item on auto write off"}));
  // Ties the last enumerator to the last row: 11 kinds make the last index 10, and 8 triggers make
  // it 7. An enumerator inserted without its list entry would break this.
  EXPECT_EQ(tyPublishPy8, dlg.cmbPubSub->count() - 1);
  EXPECT_EQ(trFirst0, dlg.cmbTriger->count() - 1);
  EXPECT_FALSE(dlg.cmbPubSub->isEditable());
  EXPECT_FALSE(dlg.cmbTriger->isEditable());
}

TEST(GroupDialog, NewGroupShowsDefaultsAndStoresIntervalOne) {
  TForm3 dlg;
  TMQTTGroup g;  // as "Add Group" makes it: interval still 0
  g.fCaption = "Group2";
  g.fTopic = "Group2";
  QString kind, trigger, interval;
  // The interval is not touched before OK, so the 1 stored below comes from the dialog raising the
  // group's 0 to its minimum.
  EXPECT_TRUE(Edit(dlg, g, [&] {
    kind = dlg.cmbPubSub->currentText();
    trigger = dlg.cmbTriger->currentText();
    interval = dlg.RzSpinEdit1->text();
    dlg.Button1->click();
  }));
  EXPECT_EQ(kind, "Publish");
  EXPECT_EQ(trigger, "Periodic Sec");
  EXPECT_EQ(interval, "1");
  EXPECT_EQ(g.fInterval, 1);
  EXPECT_EQ(g.fCaption, "Group2");
}

TEST(GroupDialog, PickedEntriesStoreTheirOrdinals) {
  TForm3 dlg;
  TMQTTGroup g = Filled();
  EXPECT_TRUE(Edit(dlg, g, [&] {
    dlg.cmbPubSub->setCurrentText("PublishPy8");
    dlg.cmbTriger->setCurrentText("First item on auto write off");
    dlg.Button1->click();
  }));
  EXPECT_EQ(g.fMQTTType, tyPublishPy8);
  EXPECT_EQ(int(g.fMQTTType), 10);
  EXPECT_EQ(g.fTriger, trFirst0);
  EXPECT_EQ(int(g.fTriger), 7);

  // From the keyboard alone.
  EXPECT_TRUE(Edit(dlg, g, [&] {
    // The group still holds the values of the first edit, kind 10 and trigger 7. Home goes to
    // index 0 and Down to 1, tySubscrib; Up takes the trigger from 7 to 6, trFirst1. Return then
    // has to reach OK from the list that has the focus.
    dlg.cmbPubSub->setFocus();
    QTest::keyClick(dlg.cmbPubSub, Qt::Key_Home);
    QTest::keyClick(dlg.cmbPubSub, Qt::Key_Down);
    dlg.cmbTriger->setFocus();
    QTest::keyClick(dlg.cmbTriger, Qt::Key_Up);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  }));
  EXPECT_EQ(g.fMQTTType, tySubscrib);
  EXPECT_EQ(g.fTriger, trFirst1);
}

TEST(GroupDialog, IntervalIsClampedWhenShownTypedAndStored) {
  TForm3 dlg;
  {
    TMQTTGroup g = Filled();
    QString shown;
    EXPECT_FALSE(Edit(dlg, g, [&] {
      shown = dlg.RzSpinEdit1->text();
      dlg.Button2->click();
    }));
    // The field already shows the clamped 9999 while the group keeps 20000: opening the dialog
    // writes nothing back, only OK does.
    EXPECT_EQ(shown, "9999");
    EXPECT_EQ(g.fInterval, 20000) << "CANCEL leaves the stored value";
    EXPECT_TRUE(Edit(dlg, g, [&] { dlg.Button1->click(); }));
    EXPECT_EQ(g.fInterval, 9999);
  }
  const struct {
    const char* typed;
    // Text without a usable number falls back to 1, values past either end go to the nearer limit,
    // and 30.9 loses its fraction. For -1 the result is 1 whether the sign is refused or the value
    // clamped, so that case fixes only the outcome.
    int stored;
  } cases[] = {{"abc", 1}, {"0", 1}, {"10000", 9999}, {"-1", 1}, {"30.9", 30}, {"", 1}, {"60", 60}};
  for (const auto& c : cases) {
    TMQTTGroup g = Filled();
    QString afterLeave;
    EXPECT_TRUE(Edit(dlg, g, [&] {
      dlg.RzSpinEdit1->setFocus();
      // Filled() makes the field open on 9999. Selecting all and deleting empties it first, so
      // that the typed text stands alone and the "" case really leaves an empty field.
      QTest::keyClick(dlg.RzSpinEdit1, Qt::Key_A, Qt::ControlModifier);
      QTest::keyClick(dlg.RzSpinEdit1, Qt::Key_Delete);
      QTest::keyClicks(dlg.RzSpinEdit1, c.typed);
      QTest::keyClick(dlg.RzSpinEdit1, Qt::Key_Tab);
      EXPECT_EQ(QApplication::focusWidget(), dlg.CheckBox1);
      // Read after Tab has left the field but before OK, so the correction on leaving is checked
      // apart from the one on storing.
      afterLeave = dlg.RzSpinEdit1->text();
      dlg.Button1->click();
    }));
    EXPECT_EQ(afterLeave, QString::number(c.stored)) << c.typed;
    EXPECT_EQ(g.fInterval, c.stored) << c.typed;
  }
}

TEST(GroupDialog, KindOrTriggerOutsideTheListsShowsNoEntryAndIsKept) {
  TForm3 dlg;
  // The lists were last left on other entries; those must not leak into this group.
  TMQTTGroup other = Filled();
  // Leaves the reused dialog's lists on PublishPy3 and "Changed - all item", the state that the
  // next opening has to clear.
  EXPECT_TRUE(Edit(dlg, other, [&] { dlg.Button1->click(); }));

  TMQTTGroup g = Filled();
  g.fMQTTType = static_cast<TMQTTClientType>(200);
  g.fTriger = static_cast<TMQTTTrigerType>(99);
  int kindIndex = 0, triggerIndex = 0;
  EXPECT_TRUE(Edit(dlg, g, [&] {
    kindIndex = dlg.cmbPubSub->currentIndex();
    triggerIndex = dlg.cmbTriger->currentIndex();
    dlg.txtDesc->setText("edited");
    dlg.Button1->click();
  }));
  // -1 is Qt's index for no current entry. OK must not turn it into an enumerator: the group keeps
  // 200 and 99 while the edited description is stored.
  EXPECT_EQ(kindIndex, -1);
  EXPECT_EQ(triggerIndex, -1);
  EXPECT_EQ(int(g.fMQTTType), 200);
  EXPECT_EQ(int(g.fTriger), 99);
  EXPECT_EQ(g.fDesc, "edited");

  // Picking an entry stores it.
  EXPECT_TRUE(Edit(dlg, g, [&] {
    // Only the trigger gets an entry here; the kind stays without one and must still come back as
    // 200, so the two lists are stored independently.
    dlg.cmbTriger->setCurrentIndex(trHour);
    dlg.Button1->click();
  }));
  EXPECT_EQ(int(g.fMQTTType), 200);
  EXPECT_EQ(g.fTriger, trHour);
}

TEST(GroupDialog, CancelButtonEscapeAndCloseBoxLeaveTheGroupAsItWas) {
  TForm3 dlg;
  const std::function<void()> ways[] = {
      [&] { dlg.Button2->click(); },
      [&] {
        dlg.txtTopic->setFocus();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
      },
      [&] { dlg.close(); },
  };
  for (const auto& way : ways) {
    TMQTTGroup g = Filled();
    const std::string before = Dump(g);
    EXPECT_FALSE(Edit(dlg, g, [&] {
      // Changes all eight fields away from Filled()'s values, so that a single one written back on
      // cancel would make the two dumps differ.
      dlg.txtGroupName->setText("x");
      dlg.txtDesc->setText("x");
      dlg.txtTopic->setText("x");
      dlg.cmbPubSub->setCurrentIndex(tySubscrib);
      dlg.cmbTriger->setCurrentIndex(trMin);
      dlg.RzSpinEdit1->setValue(5);
      dlg.CheckBox1->setChecked(false);
      dlg.CheckBox2->setChecked(true);
      way();
    }));
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(Dump(g), before);
  }
}

TEST(GroupDialog, TextsAreStoredAsTypedAndTheTopicStaysOnRename) {
  TForm3 dlg;
  TMQTTGroup g = Filled();
  EXPECT_TRUE(Edit(dlg, g, [&] {
    dlg.txtGroupName->setFocus();
    QTest::keyClick(dlg.txtGroupName, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(dlg.txtGroupName, " Renamed ");
    dlg.txtDesc->setText("");
    dlg.CheckBox1->setChecked(false);
    dlg.CheckBox2->setChecked(true);
    dlg.Button1->click();
  }));
  EXPECT_EQ(g.fCaption, " Renamed ");
  EXPECT_EQ(g.fDesc, "");
  EXPECT_EQ(g.fTopic, "plant/line1");
  EXPECT_FALSE(g.fEnableTag);
  EXPECT_TRUE(g.fbUploadFirst);

  // Empty name and topic are accepted as they are: the dialog neither refuses them nor fills in a
  // default.
  EXPECT_TRUE(Edit(dlg, g, [&] {
    dlg.txtGroupName->setText("");
    dlg.txtTopic->setText("");
    dlg.Button1->click();
  }));
  EXPECT_EQ(g.fCaption, "");
  EXPECT_EQ(g.fTopic, "");
}

TEST(GroupDialog, LabelsBuddiesAndFirstFocus) {
  TForm3 dlg;
  EXPECT_EQ(dlg.windowTitle(), "Group");
  const struct {
    QWidget* w;
    const char* label;
  } rows[] = {{dlg.txtGroupName, "Group Name"}, {dlg.txtDesc, "Description"}, {dlg.cmbPubSub, "Pub/Sub"},
              {dlg.txtTopic, "Topic"},          {dlg.cmbTriger, "Tiger"},     {dlg.RzSpinEdit1, "Interval"}};
  for (const auto& r : rows) {
    EXPECT_EQ(r.w->accessibleName(), r.label);
    bool buddied = false;
    // Both conditions must hold for the same label; the right text on a label whose buddy is
    // another widget does not count.
    for (QLabel* l : dlg.findChildren<QLabel*>()) buddied |= l->buddy() == r.w && l->text() == r.label;
    EXPECT_TRUE(buddied) << r.label;
  }
  EXPECT_EQ(dlg.txtTopic->placeholderText(), "<MQTT Topic>");
  EXPECT_EQ(dlg.CheckBox1->text(), "Enable check second tag");
  EXPECT_EQ(dlg.CheckBox2->text(), "Subscribe the first time");
  EXPECT_EQ(dlg.Button1->text(), "OK");
  EXPECT_EQ(dlg.Button2->text(), "CANCEL");
  TMQTTGroup g = Filled();
  QWidget* first = nullptr;
  EXPECT_FALSE(Edit(dlg, g, [&] {
    first = QApplication::focusWidget();
    dlg.Button2->click();
  }));
  EXPECT_EQ(first, dlg.txtGroupName);
}

TEST(GroupDialog, TabWalksTheFieldsTopToBottomThenTheButtons) {
  TForm3 dlg;
  TMQTTGroup g = Filled();
  std::vector<QWidget*> chain;
  EXPECT_FALSE(Edit(dlg, g, [&] {
    // Ten widgets take part, so the eleventh entry is the first again and proves that the chain
    // closes.
    chain = testsupport::TabChain(dlg.txtGroupName, 11);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  }));
  EXPECT_EQ(chain, (std::vector<QWidget*>{dlg.txtGroupName, dlg.txtDesc, dlg.cmbPubSub, dlg.txtTopic, dlg.cmbTriger,
                                          dlg.RzSpinEdit1, dlg.CheckBox1, dlg.CheckBox2, dlg.Button1, dlg.Button2,
                                          dlg.txtGroupName}));
}

}  // namespace
