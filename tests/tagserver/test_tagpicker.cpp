// TagSel2's picker, driven offscreen inside a QApplication.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <cstdlib>
#include <functional>

#include "tagserver/KestaApiD.h"
#include "tests/tagserver/SimServer.h"

using namespace testsupport;

namespace {

// The tests open the modal picker through TagSel2, with a simulated tag server supplying these
// names. The suite loads the library once; each test then starts its own server, publishes its
// socket in the environment and clears the buffer. TagSel2 does not return until the dialog
// closes, so a test that expects one queues its clicks with WhenPickerShows first and checks the
// return value and buffer afterwards.
const char kTags[] = R"({"tags": [
  {"name": "Temp", "value": 1}, {"name": "Status", "type": "text"}, {"name": "Mode", "type": "byte"},
  {"name": "StackTemp", "value": 2}, {"name": "Pressure", "value": 3}
]})";

// Runs fn on the picker once it is shown (polled from the event loop that the modal dialog runs).
void WhenPickerShows(std::function<void(QDialog*)> fn, int tries = 500) {
  // Each poll arms the next with one try fewer, so 500 tries last about five seconds. After that
  // polling ends silently, which is why a caller may keep a flag such as ran.
  QTimer::singleShot(10, [fn, tries] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* dlg = qobject_cast<QDialog*>(w);
      if (dlg && dlg->objectName() == "KestaTagPicker" && dlg->isVisible()) {
        fn(dlg);
        return;
      }
    }
    if (tries > 0) WhenPickerShows(fn, tries - 1);
  });
}

QStringList Visible(QListWidget* list) {
  QStringList out;
  // Filtering hides rows instead of removing them, so count() still covers the whole list.
  for (int i = 0; i < list->count(); ++i)
    if (!list->item(i)->isHidden()) out << list->item(i)->text();
  return out;
}

class TagPicker : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("VELMORA_KESTAAPI", (BinDir() + "/libKestaApi.so").c_str(), 1);
    std::string why;
    ASSERT_TRUE(LoadKestaApi(&why)) << why;
  }
  void SetUp() override {
    ASSERT_TRUE(fSim.Start()) << fSim.Err();
    setenv("KESTRANE_SOCKET", fSim.Socket().c_str(), 1);
    std::memset(fBuf, 0, sizeof fBuf);
  }
  SimServer fSim{kTags};
  // Both input and output: names in it preset the selection, and OK overwrites it with the result.
  char fBuf[65537];
};

TEST_F(TagPicker, FilterAndSelectSeveralGivesOneNamePerLine) {
  std::strcpy(fBuf, "temp\r\n\r\n  Nope  \n");
  QStringList seenFiltered, presetSelected;
  bool ran = false;
  WhenPickerShows([&](QDialog* dlg) {
    ran = true;
    auto* filter = dlg->findChild<QLineEdit*>("txtFilter");
    auto* list = dlg->findChild<QListWidget*>("lstTags");
    auto* buttons = dlg->findChild<QDialogButtonBox*>("buttons");
    ASSERT_TRUE(filter && list && buttons);
    for (auto* item : list->selectedItems()) presetSelected << item->text();
    filter->setText("TEMP");
    seenFiltered = Visible(list);
    list->findItems("StackTemp", Qt::MatchExactly).first()->setSelected(true);
    // "s" hides Temp, which is still selected and must still be in the result.
    filter->setText("s");
    list->findItems("Pressure", Qt::MatchExactly).first()->setSelected(true);
    list->findItems("Status", Qt::MatchExactly).first()->setSelected(true);
    filter->clear();
    buttons->button(QDialogButtonBox::Ok)->click();
  });
  EXPECT_NE(KestaApi().TagSel2(fBuf), 0);
  EXPECT_TRUE(ran);
  EXPECT_EQ(presetSelected, QStringList{"Temp"}) << "preset from the buffer, without regard to case";
  EXPECT_EQ(seenFiltered, (QStringList{"Temp", "StackTemp"}));
  // The order is the server's, not that of the clicks: Pressure was selected before Status but
  // comes last. The unknown "Nope" is dropped.
  EXPECT_STREQ(fBuf, "Temp\nStatus\nStackTemp\nPressure");
}

TEST_F(TagPicker, CancelLeavesTheBuffer) {
  std::strcpy(fBuf, "Temp");
  WhenPickerShows([](QDialog* dlg) {
    // Changes the selection first, so Cancel has something to discard.
    dlg->findChild<QListWidget*>("lstTags")->item(2)->setSelected(true);
    dlg->findChild<QDialogButtonBox*>("buttons")->button(QDialogButtonBox::Cancel)->click();
  });
  EXPECT_EQ(KestaApi().TagSel2(fBuf), 0);
  EXPECT_STREQ(fBuf, "Temp");
}

TEST_F(TagPicker, NoServerNoDialog) {
  // No clicks are queued here, so a dialog that did open would block the call.
  fSim.Process().Stop();
  std::strcpy(fBuf, "Temp");
  EXPECT_EQ(KestaApi().TagSel2(fBuf), 0);
  EXPECT_STREQ(fBuf, "Temp");
}

TEST_F(TagPicker, UnterminatedBufferIsReadWithinItsSize) {
  std::memset(fBuf, 'x', sizeof fBuf);  // no NUL anywhere
  WhenPickerShows([](QDialog* dlg) {
    EXPECT_TRUE(dlg->findChild<QListWidget*>("lstTags")->selectedItems().isEmpty());
    dlg->findChild<QDialogButtonBox*>("buttons")->button(QDialogButtonBox::Ok)->click();
  });
  // Nonzero reports OK, even with nothing selected.
  EXPECT_NE(KestaApi().TagSel2(fBuf), 0);
  EXPECT_STREQ(fBuf, "") << "nothing chosen: an empty list";
}

}  // namespace
