// The dialogs wired into the editing area as the main window wires them: the real item dialog
// walking the real grid, and the broker and group dialogs renaming their tabs.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "tests/ui/DialogDriver.h"
#include "ui/TConfigEditor.h"
#include "ui/TForm2.h"
#include "ui/TForm3.h"
#include "ui/TForm4.h"
#include "ui/TItemGridView.h"
#include "ui/TTabRow.h"

namespace {

using testsupport::WhenModal;

// Holds a one-broker, one-group, two-item document, the editor working on it and the real dialogs
// the editor opens through its callbacks. Those callbacks capture `this`, so a Wired must stay
// where it was built. The editor takes `doc` in its constructor, so `doc` is declared first and
// outlives it.
struct Wired {
  TBrokers doc;
  std::unique_ptr<TConfigEditor> ed;
  TForm2 form2;
  TForm3 form3;
  TForm4 form4;

  Wired() {
    auto br = std::make_unique<TBroker>();
    br->fCaption = "Broker1";
    auto gr = std::make_unique<TMQTTGroup>();
    // Caption and topic start out equal, so a later rename can show that only the caption moves.
    gr->fCaption = gr->fTopic = "Group1";
    for (const char* n : {"Item1", "Item2"}) {
      auto it = std::make_unique<TMQTTItem>();
      it->fCaption = it->fMQTTTag = n;
      gr->Items.push_back(std::move(it));
    }
    br->Groups.push_back(std::move(gr));
    doc.Brokers.push_back(std::move(br));
    ed = std::make_unique<TConfigEditor>(doc);
    ed->fEditBroker = [this](TBroker& b) { return form2.DoEdit(b); };
    ed->fEditGroup = [this](TMQTTGroup& g) { return form3.DoEdit(g); };
    ed->fSetDialogItem = [this](TMQTTItem* item) { form4.PointAt(item); };
    // The notifier is lent to the dialog for one DoEdit call and cleared afterwards, so the form
    // keeps no callback between openings.
    ed->fShowItemDialog = [this](const TItemNotify& noti) {
      form4.fNoti = noti;
      form4.DoEdit();
      form4.fNoti = nullptr;
    };
    ed->EditBroker(-1);
  }
  TMQTTGroup& Group() { return *doc.Brokers[0]->Groups[0]; }
};

// Starting at Item2, the first OK stores Tag2 and moves on to a new Item3; the second stores Tag3
// and offers Item4. Closing drops Item4 with its typed tag, so the group ends with three items.
TEST(DialogsInTheEditor, OkNextPastTheLastItemThenCloseBoxKeepsTheStoredOnesOnly) {
  Wired w;
  w.ed->NiceGrid1->SetCurrentRow(1);
  std::vector<QString> shown;
  // Armed before the double click, because that call returns only once the dialog has closed.
  WhenModal(&w.form4, [&] {
    shown.push_back(w.form4.RzEdit1->text());
    w.form4.RzButtonEdit1->setText("Tag2");
    w.form4.RzButton3->click();
    shown.push_back(w.form4.RzEdit1->text());  // a new item, not in the group yet
    w.form4.RzButtonEdit1->setText("Tag3");
    w.form4.RzButton3->click();
    shown.push_back(w.form4.RzEdit1->text());
    w.form4.RzButtonEdit1->setText("dropped");
    w.form4.close();
  });
  w.ed->NiceGrid1DblClick();
  EXPECT_EQ(shown, (std::vector<QString>{"Item2", "Item3", "Item4"}));
  ASSERT_EQ(w.Group().Items.size(), 3u);
  EXPECT_EQ(w.Group().Items[1]->fKSTAG, "Tag2");
  EXPECT_EQ(w.Group().Items[2]->fCaption, "Item3");
  EXPECT_EQ(w.Group().Items[2]->fKSTAG, "Tag3");
  EXPECT_EQ(w.form4.fItem, nullptr) << "nothing left pointing at the dropped item";
}

// The same new name is entered twice: Cancel must leave the tab at Broker1, OK must change it to
// Plant A.
TEST(DialogsInTheEditor, BrokerAndGroupDialogsRenameTheirTabsOnOkOnly) {
  Wired w;
  WhenModal(&w.form2, [&] {
    w.form2.RzEdit1->setText("Plant A");
    w.form2.fCancel[0]->click();
  });
  w.ed->actBrokerEditExecute();
  EXPECT_EQ(w.ed->RzTabControl1->Caption(0), "Broker1");

  WhenModal(&w.form2, [&] {
    w.form2.RzEdit1->setText("Plant A");
    // The page showing at OK decides the broker type: index 2 gives brkAzure.
    w.form2.RzPageControl1->setCurrentIndex(2);
    w.form2.fOK[2]->click();
  });
  w.ed->actBrokerEditExecute();
  EXPECT_EQ(w.ed->RzTabControl1->Caption(0), "Plant A");
  EXPECT_EQ(w.doc.Brokers[0]->fBrokerType, brkAzure);

  WhenModal(&w.form3, [&] {
    w.form3.txtGroupName->setText("Boilers");
    w.form3.Button1->click();
  });
  w.ed->actGroupEditExecute();
  EXPECT_EQ(w.ed->RzTabControl2->Caption(0), "Boilers");
  EXPECT_EQ(w.Group().fTopic, "Group1") << "renaming keeps the topic";
  EXPECT_EQ(w.Group().fInterval, 1);
}

}  // namespace
