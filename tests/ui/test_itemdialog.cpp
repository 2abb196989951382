// The item dialog: first focus, OK / OK Next / CANCEL and what each tells the main window, the tag
// field's browse (a stand-in, a fake picker entry point and the real picker of kestrane-sim).
#include "ui/TForm4.h"

#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "tagserver/KestaApiD.h"
#include "tests/tagserver/SimServer.h"
#include "tests/ui/DialogDriver.h"

namespace {

using testsupport::WhenModal;

// Joins the five texts with bars, so empty ones stay visible: an item with only a tag, a caption
// and a key reads "C|Item3||Item3|".
std::string Dump(const TMQTTItem& i) {
  return i.fKSTAG + '|' + i.fCaption + '|' + i.fDesc + '|' + i.fMQTTTag + '|' + i.fETC;
}

// Puts n into all five fields with a different prefix each, so a text that lands in the wrong
// field or comes from the wrong item is recognised.
std::unique_ptr<TMQTTItem> MakeItem(const std::string& n) {
  auto it = std::make_unique<TMQTTItem>();
  it->fKSTAG = "Tag" + n;
  it->fCaption = "Item" + n;
  it->fDesc = "desc " + n;
  it->fMQTTTag = "key" + n;
  it->fETC = "etc" + n;
  return it;
}

// The part of the main window the dialog talks to: a group's items, a current row and the new item
// it owns until OK or OK Next moves it into the group.
struct FakeMain {
  TForm4& dlg;
  std::vector<std::unique_ptr<TMQTTItem>> items;
  // Null while the current row is an existing item; the dialog itself only gets a raw pointer to
  // it.
  std::unique_ptr<TMQTTItem> fresh;
  // Index into items; a value equal to items.size() stands for the empty row after the last item,
  // where a new item is made.
  int row = 0;
  std::vector<TNotifyMode> told;
  // Copy of the new item's texts taken at CANCEL, because the item itself is destroyed there and
  // could not be inspected after the dialog closes.
  std::string freshAtCancel;

  explicit FakeMain(TForm4& d) : dlg(d) {
    for (const char* n : {"1", "2"}) items.push_back(MakeItem(n));
    dlg.fNoti = [this](TNotifyMode md) { DoneItem(md); };
  }
  // The callback captures this, and a test may let one dialog outlive several of these objects, so
  // it is removed before the object goes away.
  ~FakeMain() { dlg.fNoti = nullptr; }
  // Hands the dialog the item of the current row, or a new one past the end. With two items in the
  // group, row 2 creates one whose caption and key are both "Item3".
  void Point() {
    if (row < static_cast<int>(items.size())) {
      dlg.fItem = items[row].get();
    } else {
      fresh = std::make_unique<TMQTTItem>();
      fresh->fCaption = fresh->fMQTTTag = "Item" + std::to_string(items.size() + 1);
      dlg.fItem = fresh.get();
    }
  }
  // Plays the main window's reply to the dialog. CANCEL drops the new item, OK and OK Next keep
  // it, and OK Next also moves on to the following row before returning, so the dialog finds the
  // next item in fItem.
  void DoneItem(TNotifyMode md) {
    told.push_back(md);
    if (md == mdCancel) {
      if (fresh) freshAtCancel = Dump(*fresh);
      fresh.reset();
      dlg.fItem = nullptr;
      return;
    }
    // Moving the unique_ptr transfers ownership without moving the item, and leaves fresh null, so
    // the same item cannot be added twice. For an existing row fresh is already null and nothing
    // is appended.
    if (fresh && dlg.fItem == fresh.get()) items.push_back(std::move(fresh));
    dlg.fItem = nullptr;
    if (md == mdNext) {
      // Starting at row 0 with two items, the first step reaches item 2 and the second a new one.
      // When that is stored the group has three items and row becomes 3, again one past the end,
      // hence "Item4".
      ++row;
      Point();
    }
  }
};

// Queues fn before the modal DoEdit, which returns only once the dialog is closed, so fn has to
// finish by closing it.
bool Edit(TForm4& dlg, std::function<void()> fn) {
  WhenModal(&dlg, std::move(fn));
  return dlg.DoEdit();
}

// Lists the field texts in the same order as Dump, which lets what is shown be matched with what
// is stored.
QStringList Shown(TForm4& dlg) {
  return {dlg.RzButtonEdit1->text(), dlg.RzEdit1->text(), dlg.RzEdit2->text(), dlg.RzEdit3->text(),
          dlg.RzEdit4->text()};
}

TEST(ItemDialog, OkStoresTheFieldsAsTypedAndTellsOk) {
  TForm4 dlg;
  FakeMain main(dlg);
  main.Point();
  QWidget* first = nullptr;
  QStringList atOpen;
  EXPECT_TRUE(Edit(dlg, [&] {
    first = QApplication::focusWidget();
    atOpen = Shown(dlg);
    QTest::keyClicks(dlg.RzButtonEdit1, " Boiler.Temp ");  // typing replaces the selected tag
    dlg.RzEdit1->setText("");
    dlg.RzEdit2->setText(" \xE6\xB8\xA9\xE5\xBA\xA6 ");
    dlg.RzEdit3->setText("temp");
    dlg.RzEdit4->setText("x");
    QTest::keyClick(dlg.RzEdit4, Qt::Key_Return);  // OK is the default button
  }));
  EXPECT_EQ(first, dlg.RzButtonEdit1);
  EXPECT_EQ(atOpen, (QStringList{"Tag1", "Item1", "desc 1", "key1", "etc1"}));
  // The emptied item name leaves nothing between the first two bars, and the spaces around the tag
  // and the description survive: the dialog does not trim.
  EXPECT_EQ(Dump(*main.items[0]), " Boiler.Temp || \xE6\xB8\xA9\xE5\xBA\xA6 |temp|x");
  EXPECT_EQ(main.told, std::vector<TNotifyMode>{mdOK});
  EXPECT_FALSE(dlg.isVisible());
}

TEST(ItemDialog, OkNextStoresShowsTheNextItemAndWalksPastTheLastIntoANewOne) {
  TForm4 dlg;
  FakeMain main(dlg);
  main.Point();
  std::vector<QStringList> shown;
  std::vector<QWidget*> focus;
  // False because the session ends with CANCEL, even though three items were stored on the way.
  EXPECT_FALSE(Edit(dlg, [&] {
    // Moves the focus off the tag field first, so that finding it there after OK Next shows that
    // the dialog put it back.
    dlg.RzEdit4->setFocus();
    dlg.RzButtonEdit1->setText("A");
    dlg.RzButton3->click();  // item 1 stored, item 2 shown
    shown.push_back(Shown(dlg));
    focus.push_back(QApplication::focusWidget());
    dlg.RzButtonEdit1->setText("B");
    dlg.RzButton3->click();  // item 2 stored, a new item shown
    shown.push_back(Shown(dlg));
    focus.push_back(QApplication::focusWidget());
    dlg.RzButtonEdit1->setText("C");
    dlg.RzButton3->click();  // the new item goes into the group, another new one shown
    shown.push_back(Shown(dlg));
    dlg.RzButtonEdit1->setText("typed but cancelled");
    dlg.RzButton2->click();
  }));
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0], (QStringList{"Tag2", "Item2", "desc 2", "key2", "etc2"}));
  EXPECT_EQ(shown[1], (QStringList{"", "Item3", "", "Item3", ""}));
  EXPECT_EQ(shown[2], (QStringList{"", "Item4", "", "Item4", ""}));
  EXPECT_EQ(focus, (std::vector<QWidget*>{dlg.RzButtonEdit1, dlg.RzButtonEdit1}));
  EXPECT_EQ(main.told, (std::vector<TNotifyMode>{mdNext, mdNext, mdNext, mdCancel}));
  ASSERT_EQ(main.items.size(), 3u) << "items stored before CANCEL stay";
  EXPECT_EQ(main.items[0]->fKSTAG, "A");
  EXPECT_EQ(main.items[1]->fKSTAG, "B");
  EXPECT_EQ(Dump(*main.items[2]), "C|Item3||Item3|");
  // The dump is taken inside the cancel notification, so it shows that the text typed into the tag
  // field had not reached the item by then.
  EXPECT_EQ(main.freshAtCancel, "|Item4||Item4|") << "CANCEL copies nothing into the item shown";
}

TEST(ItemDialog, CancelButtonEscapeAndCloseBoxEachTellCancelOnceAndCopyNothing) {
  TForm4 dlg;
  const std::function<void()> ways[] = {
      [&] { dlg.RzButton2->click(); },
      [&] { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape); },
      [&] { dlg.close(); },
  };
  for (const auto& way : ways) {
    // A new FakeMain for each way hooks itself into the same dialog and starts again with two
    // items and an empty record.
    FakeMain main(dlg);
    main.row = 2;  // the empty last row: a new item
    main.Point();
    EXPECT_FALSE(Edit(dlg, [&] {
      for (QLineEdit* e : {dlg.RzButtonEdit1, dlg.RzEdit1, dlg.RzEdit2, dlg.RzEdit3, dlg.RzEdit4}) e->setText("z");
      way();
    }));
    EXPECT_FALSE(dlg.isVisible());
    // Compares the whole record, so a way of closing that reported the cancel twice would fail
    // too.
    EXPECT_EQ(main.told, std::vector<TNotifyMode>{mdCancel});
    EXPECT_EQ(main.freshAtCancel, "|Item3||Item3|");
    EXPECT_EQ(main.items.size(), 2u);
  }
  // An item of the group is left as it was too.
  FakeMain main(dlg);
  main.Point();
  const std::string before = Dump(*main.items[0]);
  EXPECT_FALSE(Edit(dlg, [&] {
    dlg.RzEdit1->setText("z");
    dlg.close();
  }));
  EXPECT_EQ(Dump(*main.items[0]), before);
}

TEST(ItemDialog, FirstFocusIsTheTagFieldAtEveryOpening) {
  TForm4 dlg;
  TMQTTItem item;
  dlg.fItem = &item;
  // The first round leaves the focus on another field; the second shows that reopening the same
  // dialog does not resume there.
  for (int round = 0; round < 2; ++round) {
    QWidget* first = nullptr;
    EXPECT_FALSE(Edit(dlg, [&] {
      first = QApplication::focusWidget();
      dlg.RzEdit3->setFocus();
      QTest::keyClick(dlg.RzEdit3, Qt::Key_Escape);
    }));
    EXPECT_EQ(first, dlg.RzButtonEdit1) << round;
  }
}

TEST(ItemDialog, BrowseKeepsTheChosenTextWholeEvenOnSeveralLines) {
  TForm4 dlg;
  TMQTTItem item;
  item.fKSTAG = "Old";
  dlg.fItem = &item;
  std::vector<std::string> asked;
  // One answer per click on the browse button. The empty one stands for a cancelled picker; the
  // other mixes line ends and holds a blank line.
  std::vector<std::string> answers = {"", "Temp\r\nMode\n\nStatus"};
  dlg.fBrowseTags = [&](std::string& text) {
    asked.push_back(text);
    // The question was recorded just above, so size() - 1 is the number of this call, counted from
    // 0. The test must not browse more often than there are answers.
    const std::string a = answers[asked.size() - 1];
    if (a.empty()) return false;  // cancelled
    text = a;
    return true;
  };
  QString afterCancel;
  EXPECT_TRUE(Edit(dlg, [&] {
    dlg.RzButtonEdit1Button->click();
    afterCancel = dlg.RzButtonEdit1->text();
    dlg.RzButtonEdit1->setText("Typed");
    dlg.RzButtonEdit1Button->click();
    dlg.RzButton1->click();
  }));
  EXPECT_EQ(asked, (std::vector<std::string>{"Old", "Typed"})) << "the picker starts from the field's text";
  EXPECT_EQ(afterCancel, "Old");
  // The tag field is a single-line edit, yet OK must store the chosen text byte for byte, with the
  // CR LF and the blank line intact.
  EXPECT_EQ(item.fKSTAG, "Temp\r\nMode\n\nStatus");
}

TEST(ItemDialog, LabelsHintsAndButtons) {
  TForm4 dlg;
  EXPECT_EQ(dlg.windowTitle(), "Item");
  const struct {
    QLineEdit* w;
    const char* label;
    const char* placeholder;
  } rows[] = {{dlg.RzButtonEdit1, "Kestrane Tag", "<Kestrane Tag>"},
              {dlg.RzEdit1, "Item Name", "<Item Name>"},
              {dlg.RzEdit2, "Description", "<Item Description>"},
              {dlg.RzEdit3, "JSON Key", "<JSON Key>"},
              {dlg.RzEdit4, "ETC", ""}};
  for (const auto& r : rows) {
    EXPECT_EQ(r.w->accessibleName(), r.label);
    EXPECT_EQ(r.w->placeholderText(), r.placeholder);
    bool buddied = false;
    // Requires text and buddy on the same label, since the buddy is what links a label to its
    // field for keyboard use.
    for (QLabel* l : dlg.findChildren<QLabel*>()) buddied |= l->buddy() == r.w && l->text() == r.label;
    EXPECT_TRUE(buddied) << r.label;
  }
  EXPECT_FALSE(dlg.RzButtonEdit1Button->accessibleName().isEmpty());
  // Left to right: "OK Next", "OK", "CANCEL".
  EXPECT_EQ(dlg.RzButton3->text(), "OK Next");
  EXPECT_EQ(dlg.RzButton1->text(), "OK");
  EXPECT_EQ(dlg.RzButton2->text(), "CANCEL");
  TMQTTItem item;
  dlg.fItem = &item;
  EXPECT_FALSE(Edit(dlg, [&] {
    // Compared while the dialog is open, when its layout has given the buttons their positions.
    EXPECT_LT(dlg.RzButton3->x(), dlg.RzButton1->x());
    EXPECT_LT(dlg.RzButton1->x(), dlg.RzButton2->x());
    dlg.RzButton2->click();
  }));
}

TEST(ItemDialog, TabWalksTheFieldsTopToBottomThenTheButtonsLeftToRight) {
  TForm4 dlg;
  TMQTTItem item;
  dlg.fItem = &item;
  std::vector<QWidget*> chain;
  EXPECT_FALSE(Edit(dlg, [&] {
    // Nine widgets and the first one again; the browse button has its own stop right after the tag
    // field.
    chain = testsupport::TabChain(dlg.RzButtonEdit1, 10);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  }));
  EXPECT_EQ(chain, (std::vector<QWidget*>{dlg.RzButtonEdit1, dlg.RzButtonEdit1Button, dlg.RzEdit1, dlg.RzEdit2,
                                          dlg.RzEdit3, dlg.RzEdit4, dlg.RzButton3, dlg.RzButton1, dlg.RzButton2,
                                          dlg.RzButtonEdit1}));
}

// The real picker of the tag server's library, driven from the item dialog.
TEST(ItemDialogPicker, ChosenTagsFillTheTagFieldOnePerLine) {
  // Keeps a copy of the function table, because the load below replaces it for the whole process
  // and the end of the test puts the copy back.
  TKestaApi saved = KestaApi();
  setenv("VELMORA_KESTAAPI", (testsupport::BinDir() + "/libKestaApi.so").c_str(), 1);
  std::string why;
  ASSERT_TRUE(LoadKestaApi(&why)) << why;
  testsupport::SimServer sim(R"({"tags": [{"name": "Temp", "value": 1}, {"name": "Mode", "type": "byte"},
                                          {"name": "Status", "type": "text"}]})");
  ASSERT_TRUE(sim.Start()) << sim.Err();
  setenv("KESTRANE_SOCKET", sim.Socket().c_str(), 1);

  TForm4 dlg;
  TMQTTItem item;
  // Written in lower case although the server's tag is "Status", to test that preselection ignores
  // case.
  item.fKSTAG = "status";
  dlg.fItem = &item;
  QStringList preselected;
  bool pickerShown = false;
  EXPECT_TRUE(Edit(dlg, [&] {
    // The picker is modal over the dialog; it is answered from the event loop it runs.
    std::function<void(int)> poll = [&](int tries) {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* picker = qobject_cast<QDialog*>(w);
        // Other top-level widgets, among them the item dialog itself, are passed over; the picker
        // counts only once it is visible.
        if (!picker || picker->objectName() != "KestaTagPicker" || !picker->isVisible()) continue;
        pickerShown = true;
        auto* list = picker->findChild<QListWidget*>("lstTags");
        for (auto* it : list->selectedItems()) preselected << it->text();
        // Adds Temp to the selection without clearing it, so the preselected Status is chosen as
        // well.
        list->findItems("Temp", Qt::MatchExactly).first()->setSelected(true);
        picker->findChild<QDialogButtonBox*>("buttons")->button(QDialogButtonBox::Ok)->click();
        return;
      }
      // Looks again after 10 ms, for up to 500 further tries, about five seconds in all, since the
      // picker may not be up at the first look.
      if (tries > 0) QTimer::singleShot(10, [&poll, tries] { poll(tries - 1); });
    };
    // Queued before the click, because the click does not return until the picker is answered.
    // poll is captured by reference and stays alive during that wait.
    QTimer::singleShot(0, [&poll] { poll(500); });
    dlg.RzButtonEdit1Button->click();  // returns once the picker is answered
    dlg.RzButton1->click();
  }));
  EXPECT_TRUE(pickerShown);
  EXPECT_EQ(preselected, QStringList{"Status"}) << "the field's text preselects, without regard to case";
  // Status was selected first but comes second: the lines follow the order of the server's tags,
  // not the order of selection.
  EXPECT_EQ(item.fKSTAG, "Temp\nStatus");
  unsetenv("KESTRANE_SOCKET");
  KestaApi() = saved;
}

}  // namespace
