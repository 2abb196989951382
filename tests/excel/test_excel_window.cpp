// The group bar's "Save to Excel" and "Load from Excel" as the main window calls them: dialogs,
// questions, beeps and status texts answered and recorded through the prompt seam.
#include "ui/TExcelExchange.h"

#include <QDir>
#include <QSignalSpy>
#include <QTimer>
#include <filesystem>

#include "ExcelTestUtil.h"
#include "excel/unitExcel.h"
#include "tests/support/PromptRecorder.h"
#include "ui/TBackgroundWork.h"

namespace {

using namespace exceltest;
using testsupport::PromptRecorder;
using testsupport::ReadFile;
using testsupport::TempDir;
namespace fs = std::filesystem;

// Each test scripts its dialog answers first, through fPrompts.File and fPrompts.Answer, then
// clicks a button on fEx and checks what was recorded. The prompt recorder holds dialogs, boxes
// and beeps. Status texts and grid refreshes arrive through the two callbacks set in SetUp. The
// records pile up over a test, so counts and indexes cover all clicks made so far, not just the
// latest one.
class ExcelButtons : public ::testing::Test {
 protected:
  // Two things are called fStatus here: fEx.fStatus is the callback, the plain one is the
  // fixture's list that it appends to. Without these callbacks the tests would have no view of
  // status texts or refreshes.
  void SetUp() override {
    fEx.fStatus = [this](const QString& s) { fStatus.push_back(s); };
    fEx.fItemsReplaced = [this] { ++fRefreshes; };
  }
  // Just a path: no test creates plant.json. The checks that the folder is empty rely on that.
  QString Doc() const { return QString::fromStdString(fDir.File("plant.json")); }
  // The QString form suits the scripted dialogs and start paths. Fixture, ReadFile and WriteFile
  // are given fDir.File directly, which is the same path as a std::string.
  QString Book(const std::string& name = "items.xlsx") const { return QString::fromStdString(fDir.File(name)); }

  TempDir fDir;
  PromptRecorder fPrompts;
  TExcelExchange fEx;
  std::vector<QString> fStatus;
  // Counts fItemsReplaced calls, which tells a load that replaced the items from one that left
  // them alone.
  int fRefreshes = 0;
};

// Three clicks share one fEx: a cancelled save, a save to chosen.xlsx and a cancelled load. The
// first dialog's path comes from the document, plant.json giving plant.xlsx beside it.
TEST_F(ExcelButtons, DialogsStartAtTheDocumentsNameThenAtTheLastWorkbook) {
  auto g = Group("Group1", {{"a", "", "", "", ""}});
  fPrompts.File("");  // cancelled: nothing at all happens
  EXPECT_FALSE(fEx.btnDownExcelClick(nullptr, g.get(), Doc()));
  ASSERT_EQ(fPrompts.fFileAsks.size(), 1u);
  EXPECT_TRUE(fPrompts.fFileAsks[0].save);
  EXPECT_FALSE(fPrompts.fFileAsks[0].confirmOverwrite) << "an existing workbook is updated, not replaced";
  EXPECT_EQ(fPrompts.fFileAsks[0].caption, "Save to Excel");
  EXPECT_EQ(fPrompts.fFileAsks[0].startPath, Book("plant.xlsx"));
  EXPECT_EQ(fPrompts.fFileAsks[0].filter, "Excel (*.xlsx)");
  EXPECT_TRUE(fStatus.empty());
  EXPECT_TRUE(fPrompts.fShown.empty());
  EXPECT_TRUE(fs::is_empty(fDir.Path()));

  fPrompts.File(Book("chosen.xlsx"));
  EXPECT_TRUE(fEx.btnDownExcelClick(nullptr, g.get(), Doc()));
  fPrompts.File("");
  EXPECT_FALSE(fEx.btnUpExcelClick(nullptr, g.get(), Doc()));
  // Asks are numbered from 0 across both buttons: 0 is the cancelled save, 1 the save to
  // chosen.xlsx, 2 this load. Although Doc() is passed again, the load starts at chosen.xlsx, so a
  // remembered workbook wins over the document's name.
  ASSERT_EQ(fPrompts.fFileAsks.size(), 3u);
  EXPECT_FALSE(fPrompts.fFileAsks[2].save);
  EXPECT_EQ(fPrompts.fFileAsks[2].caption, "Load from Excel");
  EXPECT_EQ(fPrompts.fFileAsks[2].startPath, Book("chosen.xlsx"));
  EXPECT_EQ(RowsOf(*g), (Rows{{"a", "", "", "", ""}}));
  EXPECT_EQ(fRefreshes, 0);

  // A document without a file name yet: the dialog starts wherever it likes.
  TExcelExchange fresh;
  // A fresh exchange is needed because fEx already remembers chosen.xlsx and would no longer
  // derive the path from the document.
  EXPECT_EQ(fresh.StartPath(""), "");
  // Just the last suffix is exchanged: my.plant.json becomes my.plant.xlsx, not my.xlsx.
  EXPECT_EQ(fresh.StartPath("/data/my.plant.json"), "/data/my.plant.xlsx");
  // A document named relative to the working folder (velmora plant.json): the dialog shows where.
  EXPECT_EQ(fresh.StartPath("plant.json"), QDir::current().filePath("plant.xlsx"));
}

TEST_F(ExcelButtons, SaveThenLoadReplacesTheItemsAndRefreshesTheGrid) {
  auto g = Group("Group1", {{"a", "1", "k", "T.a", "e"}, {"b", "", "", "", ""}});
  fPrompts.File(Book());
  ASSERT_TRUE(fEx.btnDownExcelClick(nullptr, g.get(), Doc()));
  ASSERT_EQ(fStatus.size(), 1u);
  EXPECT_EQ(fStatus[0], "2 items saved to worksheet \"Group1\" of items.xlsx");
  // The group is spelled "group1" while the worksheet is "Group1". The load still finds it, and
  // the status text below names the worksheet as the workbook spells it.
  auto other = Group("group1", {{"z", "", "", "", ""}});
  fPrompts.File(Book());
  ASSERT_TRUE(fEx.btnUpExcelClick(nullptr, other.get(), Doc()));
  EXPECT_EQ(RowsOf(*other), RowsOf(*g));
  // The save before this load must not have refreshed the grid, or the count would be 2.
  EXPECT_EQ(fRefreshes, 1);
  EXPECT_EQ(fStatus.back(), "2 items loaded from worksheet \"Group1\" of items.xlsx");
  EXPECT_TRUE(fPrompts.fShown.empty());
  EXPECT_EQ(fPrompts.fBeeps, 0);
}

// Both misses are reported by a beep and a status text, without a message box. The beep count runs
// on, so the second miss brings it to 2.
TEST_F(ExcelButtons, NoWorkbookOrNoWorksheetBeepsAndSaysSo) {
  const Rows rows = {{"mine", "", "", "", ""}};
  auto g = Group("Group1", rows);
  fPrompts.File(Book("gone.xlsx"));
  EXPECT_FALSE(fEx.btnUpExcelClick(nullptr, g.get(), Doc()));
  EXPECT_EQ(fPrompts.fBeeps, 1);
  ASSERT_EQ(fStatus.size(), 1u);
  EXPECT_TRUE(fStatus[0].startsWith("No workbook")) << fStatus[0].toStdString();
  // The workbook exists this time but holds just the sheet "Other", which takes the click past the
  // missing-file case to the missing-sheet case.
  Fixture({"cells", fDir.File("items.xlsx"), "Other", R"({"A2": "x"})"});
  fPrompts.File(Book());
  EXPECT_FALSE(fEx.btnUpExcelClick(nullptr, g.get(), Doc()));
  EXPECT_EQ(fPrompts.fBeeps, 2);
  EXPECT_EQ(fStatus.back(), "No worksheet \"Group1\" in items.xlsx");
  EXPECT_TRUE(fPrompts.fShown.empty());
  EXPECT_EQ(RowsOf(*g), rows);
  EXPECT_EQ(fRefreshes, 0);
}

TEST_F(ExcelButtons, AFailedLoadSaysWhyAndKeepsTheItems) {
  const Rows rows = {{"mine", "", "", "", ""}};
  auto g = Group("Group1", rows);
  Fixture({"broken", fDir.File("cut.xlsx")});
  fPrompts.File(Book("cut.xlsx"));
  EXPECT_FALSE(fEx.btnUpExcelClick(nullptr, g.get(), Doc()));
  ASSERT_EQ(fPrompts.fShown.size(), 1u);
  // An unreadable workbook gets a critical box and no beep, the reverse of a missing workbook or
  // worksheet.
  EXPECT_EQ(fPrompts.fShown[0].icon, QMessageBox::Critical);
  EXPECT_TRUE(fPrompts.fShown[0].text.contains("cut.xlsx cannot be read")) << fPrompts.fShown[0].text.toStdString();
  EXPECT_TRUE(fPrompts.fShown[0].text.contains("The items were not changed."));
  EXPECT_EQ(RowsOf(*g), rows);
  EXPECT_EQ(fRefreshes, 0);
  EXPECT_EQ(fPrompts.fBeeps, 0);
}

// No file answer is scripted, since the click must end before it asks for one. The square brackets
// are what a worksheet name cannot hold.
TEST_F(ExcelButtons, AnInvalidGroupNameIsRefusedBeforeAnyDialog) {
  auto g = Group("Tank[1]", {{"a", "", "", "", ""}});
  EXPECT_FALSE(fEx.btnDownExcelClick(nullptr, g.get(), Doc()));
  EXPECT_TRUE(fPrompts.fFileAsks.empty());
  ASSERT_EQ(fPrompts.fShown.size(), 1u);
  EXPECT_TRUE(fPrompts.fShown[0].text.contains("\"Tank[1]\" cannot name a worksheet")) << fPrompts.fShown[0].text.toStdString();
  EXPECT_TRUE(fs::is_empty(fDir.Path()));
}

TEST_F(ExcelButtons, OtherSpreadsheetKindsAreLeftAlone) {
  auto g = Group("Group1", {{"a", "", "", "", ""}});
  testsupport::WriteFile(fDir.File("macros.xlsm"), "not ours to touch");
  fPrompts.File(Book("macros.xlsm"));
  EXPECT_FALSE(fEx.btnDownExcelClick(nullptr, g.get(), Doc()));
  // calc.ods was never created, yet the load answers as it does for a wrong kind of file and not
  // with "No workbook". The kind is therefore judged before existence.
  fPrompts.File(Book("calc.ods"));
  EXPECT_FALSE(fEx.btnUpExcelClick(nullptr, g.get(), Doc()));
  ASSERT_EQ(fPrompts.fShown.size(), 2u);
  for (const auto& s : fPrompts.fShown) EXPECT_TRUE(s.text.contains("is not an .xlsx workbook")) << s.text.toStdString();
  EXPECT_EQ(ReadFile(fDir.File("macros.xlsm")), "not ours to touch");
  EXPECT_EQ(g->Items.size(), 1u);
}

TEST_F(ExcelButtons, AWorkbookOpenInLibreOfficeIsSavedOnlyWhenTheUserSaysSo) {
  auto g = Group("Group1", {{"a", "", "", "", ""}});
  fPrompts.File(Book());
  ASSERT_TRUE(fEx.btnDownExcelClick(nullptr, g.get(), Doc()));
  const std::string bytes = ReadFile(fDir.File("items.xlsx"));
  // The lock file's name is built from the workbook's: ".~lock.", then items.xlsx, then "#". It
  // must lie in the same folder to be found.
  testsupport::WriteFile(fDir.File(".~lock.items.xlsx#"), ",someone,host,01.01.2024 10:00,;");
  // The item changes from "a" to "b" so that a save that goes through yields other bytes. The
  // comparisons after No and after Yes both depend on it.
  SetItems(*g, {{"b", "", "", "", ""}});
  fPrompts.File(Book());
  fPrompts.Answer(QMessageBox::No);
  EXPECT_FALSE(fEx.btnDownExcelClick(nullptr, g.get(), Doc()));
  ASSERT_EQ(fPrompts.fShown.size(), 1u);
  EXPECT_TRUE(fPrompts.fShown[0].text.contains("looks open in another program"));
  EXPECT_EQ(fPrompts.fShown[0].buttons, QMessageBox::Yes | QMessageBox::No);
  EXPECT_EQ(ReadFile(fDir.File("items.xlsx")), bytes);
  fPrompts.File(Book());
  fPrompts.Answer(QMessageBox::Yes);
  EXPECT_TRUE(fEx.btnDownExcelClick(nullptr, g.get(), Doc()));
  EXPECT_NE(ReadFile(fDir.File("items.xlsx")), bytes);
}

// The question about nameless items comes before the file dialog, so cancelling it leaves
// fFileAsks empty.
TEST_F(ExcelButtons, ItemsWithoutANameAreNamedBeforeWritingAndCancelWritesNothing) {
  auto g = Group("Group1", {{"a", "", "", "", ""}, {"", "no name", "", "T.b", ""}, {"c", "", "", "", ""},
                            {"", "", "key4", "", ""}});
  // Cancel: no dialog, no file.
  fPrompts.Answer(QMessageBox::Cancel);
  EXPECT_FALSE(fEx.btnDownExcelClick(nullptr, g.get(), Doc()));
  ASSERT_EQ(fPrompts.fShown.size(), 1u);
  // This refers into the recorder's list, so it is read before the next click can add another box.
  const auto& box = fPrompts.fShown[0];
  EXPECT_EQ(box.buttons, QMessageBox::Save | QMessageBox::Cancel);
  EXPECT_TRUE(box.text.contains("These 2 items of group \"Group1\" have no name")) << box.text.toStdString();
  // Positions count from 1, so the nameless entries at indexes 1 and 3 are items 2 and 4. Having
  // no name to show, the text points to them by tag or by JSON key.
  EXPECT_TRUE(box.text.contains("item 2 (tag T.b)")) << box.text.toStdString();
  EXPECT_TRUE(box.text.contains("item 4 (JSON key key4)")) << box.text.toStdString();
  EXPECT_TRUE(fPrompts.fFileAsks.empty());
  EXPECT_TRUE(fs::is_empty(fDir.Path()));
  // Cancelling this question leaves a status text, unlike cancelling the file dialog, which stays
  // silent.
  EXPECT_EQ(fStatus.back(), "Not saved to Excel");
  // Save all the same: written as asked.
  fPrompts.Answer(QMessageBox::Save);
  fPrompts.File(Book());
  ASSERT_TRUE(fEx.btnDownExcelClick(nullptr, g.get(), Doc()));
  EXPECT_EQ(fStatus.back(), "4 items saved to worksheet \"Group1\" of items.xlsx");
}

TEST_F(ExcelButtons, AGroupLargerThanALoadReadsBackIsSavedOnlyWhenTheUserSaysSo) {
  Rows rows;
  // Row 1 holds the titles, so 6000 items fill rows 2 to 6001. A load reads rows 2 to 5002, which
  // is 5001 items, and leaves out 6000 - 5001 = 999.
  for (int i = 0; i < 6000; ++i) rows.push_back({"I" + std::to_string(i), "", "", "", ""});
  auto g = Group("Group1", rows);
  fPrompts.Answer(QMessageBox::Cancel);
  EXPECT_FALSE(fEx.btnDownExcelClick(nullptr, g.get(), Doc()));
  ASSERT_EQ(fPrompts.fShown.size(), 1u);
  EXPECT_TRUE(fPrompts.fShown[0].text.contains("has 6000 items, but Load from Excel reads back 5001 at most"))
      << fPrompts.fShown[0].text.toStdString();
  EXPECT_TRUE(fPrompts.fShown[0].text.contains("the last 999 would be written but not loaded again"));
  EXPECT_TRUE(fs::is_empty(fDir.Path()));

  fPrompts.Answer(QMessageBox::Save);
  fPrompts.File(Book());
  ASSERT_TRUE(fEx.btnDownExcelClick(nullptr, g.get(), Doc()));
  // The load takes the first 5001 and says, in a box, how many rows it left out.
  auto back = Group("Group1");
  fPrompts.File(Book());
  ASSERT_TRUE(fEx.btnUpExcelClick(nullptr, back.get(), Doc()));
  ASSERT_EQ(back->Items.size(), 5001u);
  // Captions start at I0, so the 5001st item is I5000.
  EXPECT_EQ(back->Items.back()->fCaption, "I5000");
  EXPECT_EQ(fStatus.back(), "5001 items loaded from worksheet \"Group1\" of items.xlsx; 999 rows after row 5002 were left out");
  // Box 0 is the question that was cancelled, box 1 the same question answered with Save, box 2
  // the load's warning. A shortened load still counts as done: the click returns true and the grid
  // is refreshed once.
  ASSERT_EQ(fPrompts.fShown.size(), 3u);
  EXPECT_EQ(fPrompts.fShown[2].icon, QMessageBox::Warning);
  EXPECT_TRUE(fPrompts.fShown[2].text.contains("the 999 rows after row 5002 were left out"))
      << fPrompts.fShown[2].text.toStdString();
  EXPECT_EQ(fRefreshes, 1);
}

TEST_F(ExcelButtons, NoGroupNoAction) {
  EXPECT_FALSE(fEx.btnDownExcelClick(nullptr, nullptr, Doc()));
  EXPECT_FALSE(fEx.btnUpExcelClick(nullptr, nullptr, Doc()));
  EXPECT_TRUE(fPrompts.fFileAsks.empty());
  EXPECT_TRUE(fPrompts.fShown.empty());
}

// The workbook is read and written off the window thread: the window's timers go on meanwhile,
// the main window hears that the work runs (to lock its commands), and Escape's cancel leaves the
// items as they were.
TEST_F(ExcelButtons, WorkbookWorkRunsOffTheWindowThreadAndCancelKeepsTheItems) {
  auto g = Group("Group1", {{"a", "1", "k", "T.a", "e"}});
  QSignalSpy running(&fEx.Work(), &TBackgroundWork::RunningChanged);
  int ticks = 0;
  QTimer ticker;
  ticker.setInterval(1);
  // Ticks count just while work is running; those before or after it would prove nothing. The
  // click returns with the save's result, so a tick can be counted only if events are handled
  // inside the click.
  QObject::connect(&ticker, &QTimer::timeout, [&] { ticks += fEx.Work().Running() ? 1 : 0; });
  ticker.start();
  fPrompts.File(Book());
  ASSERT_TRUE(fEx.btnDownExcelClick(nullptr, g.get(), Doc()));
  EXPECT_GT(ticks, 0) << "the window's events stood still while the workbook was written";
  // One signal for the start, carrying true, and one for the end, carrying false.
  ASSERT_EQ(running.count(), 2);
  EXPECT_TRUE(running[0][0].toBool());
  EXPECT_FALSE(running[1][0].toBool());

  // A load cancelled as soon as it runs: the items stay, nothing is refreshed, the status says so.
  auto other = Group("Group1", {{"z", "", "", "", ""}});
  const auto before = RowsOf(*other);
  // Connected after the save, which would otherwise be cancelled too. The zero timer puts Cancel
  // off until control is back in the event loop, so it does not run inside the RunningChanged
  // signal itself.
  QObject::connect(&fEx.Work(), &TBackgroundWork::RunningChanged, [&](bool on) {
    if (on) QTimer::singleShot(0, [&] { fEx.Work().Cancel(); });
  });
  fPrompts.File(Book());
  EXPECT_FALSE(fEx.btnUpExcelClick(nullptr, other.get(), Doc()));
  // The workbook holds "a" and the group "z", so a load that got through despite the cancel would
  // show here.
  EXPECT_EQ(RowsOf(*other), before);
  EXPECT_EQ(fRefreshes, 0);
  EXPECT_EQ(fStatus.back(), "Not loaded from Excel: cancelled");
  EXPECT_FALSE(fEx.Work().Running());
}

}  // namespace
