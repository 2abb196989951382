// Tag browse and tag check of the editing area against a real kestrane-sim, through the tag
// server library's own picker and lookup.
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QToolButton>
#include <QtTest/QTest>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>

#include "tagserver/KestaApiD.h"
#include "tests/tagserver/SimServer.h"
#include "tests/ui/DialogDriver.h"
#include "ui/TBackgroundWork.h"
#include "ui/TConfigEditor.h"
#include "ui/TItemGridModel.h"
#include "ui/TItemGridView.h"

using namespace testsupport;

namespace {

const char kTags[] = R"({"tags": [
  {"name": "Temp", "value": 1}, {"name": "Status", "type": "text"}, {"name": "Mode", "type": "byte"},
  {"name": "StackTemp", "value": 2}, {"name": "Pressure", "value": 3}
]})";

class EditorWithServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("VELMORA_KESTAAPI", (BinDir() + "/libKestaApi.so").c_str(), 1);
    std::string why;
    ASSERT_TRUE(LoadKestaApi(&why)) << why;
  }
  void SetUp() override {
    ASSERT_TRUE(fSim.Start()) << fSim.Err();
    setenv("KESTRANE_SOCKET", fSim.Socket().c_str(), 1);
    auto br = std::make_unique<TBroker>();
    br->fCaption = "B";
    br->Groups.push_back(std::make_unique<TMQTTGroup>());
    fGroup = br->Groups[0].get();
    fGroup->fCaption = "G";
    for (const char* tag : {"Temp", "Nope", "Pressure"}) {
      fGroup->Items.push_back(std::make_unique<TMQTTItem>());
      fGroup->Items.back()->fCaption = std::string("Item") + std::to_string(fGroup->Items.size());
      fGroup->Items.back()->fKSTAG = tag;
    }
    fDoc.Brokers.push_back(std::move(br));
  }
  std::vector<std::string> Tags() const {
    std::vector<std::string> out;
    for (const auto& it : fGroup->Items) out.push_back(it->fKSTAG);
    return out;
  }

  SimServer fSim{kTags};
  TBrokers fDoc;
  TMQTTGroup* fGroup = nullptr;
};

TEST_F(EditorWithServer, BrowsePutsThePickedTagsIntoTheGrid) {
  TConfigEditor ed(fDoc);
  ed.show();
  ed.NiceGrid1->selectionModel()->setCurrentIndex(ed.fGrid->index(1, 3), QItemSelectionModel::ClearAndSelect);
  bool shown = false;
  WhenNamedDialogShows("KestaTagPicker", [&](QDialog* dlg) {
    shown = true;
    auto* list = dlg->findChild<QListWidget*>("lstTags");
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(list->selectedItems().isEmpty()) << "the browse starts from an empty text";
    for (const char* n : {"Status", "Mode", "StackTemp"}) list->findItems(n, Qt::MatchExactly).first()->setSelected(true);
    dlg->findChild<QDialogButtonBox*>("buttons")->button(QDialogButtonBox::Ok)->click();
  });
  ed.actKSExecute();
  EXPECT_TRUE(shown);
  // In the server's order, from the second item on; the third tag makes a new item.
  EXPECT_EQ(Tags(), (std::vector<std::string>{"Temp", "Status", "Mode", "StackTemp"}));
  EXPECT_EQ(fGroup->Items[3]->fCaption, "Item4");
  EXPECT_EQ(ed.fGrid->Cell(3, 3), "StackTemp");
  EXPECT_EQ(ed.fGrid->Rows(), 5);
}

TEST_F(EditorWithServer, CheckAsksTheServerAndSaysWhenItCannot) {
  TConfigEditor ed(fDoc);
  QSignalSpy status(&ed, &TConfigEditor::StatusText);
  ed.btnCheckTagClick();
  auto marks = [&] {
    std::vector<std::string> out;
    for (int r = 0; r < ed.fGrid->Rows(); ++r) out.push_back(ed.fGrid->Cell(r, TItemGridModel::kCheckCol));
    return out;
  };
  EXPECT_EQ(marks(), (std::vector<std::string>{"OK", "**NG**", "OK", ""}));
  ASSERT_EQ(status.count(), 1);
  EXPECT_EQ(status[0][0].toString(), "");

  fSim.Process().Stop();
  ed.btnCheckTagClick();
  EXPECT_EQ(marks(), (std::vector<std::string>{"**NG**", "**NG**", "**NG**", ""}));
  ASSERT_EQ(status.count(), 2);
  EXPECT_FALSE(status[1][0].toString().isEmpty()) << "the marks come with a word that nothing was checked";
}

// A tag server that takes connections but never answers (stopped): the check waits for it on a
// worker, so the window goes on answering input, and Escape ends the wait with nothing marked.
TEST_F(EditorWithServer, CheckAgainstASilentServerKeepsTheWindowAnsweringAndEscapeCancels) {
  TConfigEditor ed(fDoc);
  ed.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&ed));
  QSignalSpy status(&ed, &TConfigEditor::StatusText);
  ASSERT_EQ(kill(fSim.Process().Pid(), SIGSTOP), 0);

  // Input while the check waits: a key press posted every 10 ms, timed until the grid has it.
  struct TKeyProbe : QObject {
    QElapsedTimer sent;
    std::vector<qint64> latencies;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(e)->key() == Qt::Key_Down && sent.isValid()) {
        latencies.push_back(sent.elapsed());
        sent.invalidate();
      }
      return false;
    }
  } probe;
  ed.NiceGrid1->installEventFilter(&probe);
  bool locked = false;
  QElapsedTimer escape;
  QTimer ticker;
  ticker.setInterval(10);
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    if (!ed.TagWork().Running()) return;
    locked = locked || !ed.btnCheckTag->isEnabled();
    if (probe.latencies.size() < 20) {
      if (!probe.sent.isValid()) {
        probe.sent.start();
        QCoreApplication::postEvent(ed.NiceGrid1, new QKeyEvent(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier));
      }
    } else if (!escape.isValid()) {
      escape.start();
      QCoreApplication::postEvent(ed.NiceGrid1, new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
    }
  });
  ticker.start();
  QElapsedTimer whole;
  whole.start();
  ed.btnCheckTagClick();
  const qint64 afterEscape = escape.isValid() ? escape.elapsed() : -1;
  ticker.stop();
  kill(fSim.Process().Pid(), SIGCONT);

  ASSERT_EQ(probe.latencies.size(), 20u) << "the window did not take input while the server was silent";
  std::vector<qint64> sorted = probe.latencies;
  std::sort(sorted.begin(), sorted.end());
  // Within 100 ms as a rule; the worst case only has to stay far below the library's request
  // limit (10 s), which a window waiting on the server would show.
  std::printf("input while the server was silent: median %lld ms, worst %lld ms; Escape to the end of the wait %lld ms\n",
              static_cast<long long>(sorted[sorted.size() / 2]), static_cast<long long>(sorted.back()),
              static_cast<long long>(afterEscape));
  EXPECT_LT(sorted[sorted.size() / 2], 100) << "median input latency";
  EXPECT_LT(sorted.back(), 2000) << "worst input latency";
  EXPECT_TRUE(locked) << "the commands stay locked while the server is asked";
  ASSERT_GE(afterEscape, 0);
  EXPECT_LT(afterEscape, 2000) << "Escape ended the wait";
  EXPECT_LT(whole.elapsed(), 9000) << "the check did not run into the library's request limit";
  // Nothing marked, the commands back, and the status says so.
  for (int r = 0; r < ed.fGrid->Rows(); ++r) EXPECT_EQ(ed.fGrid->Cell(r, TItemGridModel::kCheckCol), "") << r;
  EXPECT_TRUE(ed.btnCheckTag->isEnabled());
  ASSERT_GE(status.count(), 1);
  EXPECT_TRUE(status.back()[0].toString().contains("cancelled")) << status.back()[0].toString().toStdString();

  // The server answers again: the next check marks as usual.
  ed.btnCheckTagClick();
  EXPECT_EQ(ed.fGrid->Cell(0, TItemGridModel::kCheckCol), "OK");
  EXPECT_EQ(ed.fGrid->Cell(1, TItemGridModel::kCheckCol), "**NG**");
}

}  // namespace
