// The editing area: tab rows, naming, the item grid's edits, the item dialog's walk, closing tabs,
// the run lock, tag browse and tag check (the tag server through its seams).
#include "ui/TConfigEditor.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QSignalSpy>
#include <QTabBar>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/PromptRecorder.h"
#include "tests/support/TestSupport.h"
#include "tagserver/KestaApiD.h"
#include "ui/TItemGridModel.h"
#include "ui/TItemGridView.h"
#include "ui/TTabRow.h"

namespace {

using testsupport::PromptRecorder;

// The broker is owned by a unique_ptr in the document, so the returned reference stays good while
// later calls grow the vector, and ends when that broker is closed or the document is cleared. It
// starts without groups, unlike one made by actBrokerAddExecute, which brings Group1.
TBroker& AddBroker(TBrokers& doc, const std::string& name) {
  doc.Brokers.push_back(std::make_unique<TBroker>());
  doc.Brokers.back()->fCaption = name;
  return *doc.Brokers.back();
}

// With no topic given, the topic takes the name, so AddGroup(b, "G") shows "G" on the tab and "G"
// in the topic label. Tests that must tell the two apart pass a topic of their own, such as "t/g".
TMQTTGroup& AddGroup(TBroker& br, const std::string& name, const std::string& topic = {}) {
  br.Groups.push_back(std::make_unique<TMQTTGroup>());
  br.Groups.back()->fCaption = name;
  br.Groups.back()->fTopic = topic.empty() ? name : topic;
  return *br.Groups.back();
}

// The name goes into both the caption and the JSON key, so AddItem(g, "Item1") reads as
// "Item1||Item1||" in GridRows. Description and Etc are left as the constructor made them.
TMQTTItem& AddItem(TMQTTGroup& gr, const std::string& name, const std::string& tag = {}) {
  gr.Items.push_back(std::make_unique<TMQTTItem>());
  TMQTTItem& it = *gr.Items.back();
  it.fCaption = name;
  it.fMQTTTag = name;
  it.fKSTAG = tag;
  return it;
}

// Reads the document, not the grid, so the grid's empty last row has no entry here: three items
// give three captions while Rows() is 4.
std::vector<std::string> Captions(const TMQTTGroup& gr) {
  std::vector<std::string> out;
  for (const auto& it : gr.Items) out.push_back(it->fCaption);
  return out;
}

// Document side again, in list order. An item without a tag contributes an empty string, so the
// positions match those of Captions.
std::vector<std::string> Tags(const TMQTTGroup& gr) {
  std::vector<std::string> out;
  for (const auto& it : gr.Items) out.push_back(it->fKSTAG);
  return out;
}

// The grid's rows as "c0|c1|c2|c3|c4".
std::vector<std::string> GridRows(const TItemGridModel& m) {
  // Walks Rows(), which counts the empty last row, so a group with n items gives n + 1 strings and
  // the final one is "||||". The loop stops at kItemCols, which keeps the check column out; Marks
  // reads that one.
  std::vector<std::string> out;
  for (int r = 0; r < m.Rows(); ++r) {
    std::string s;
    for (int c = 0; c < TItemGridModel::kItemCols; ++c) s += (c ? "|" : "") + m.Cell(r, c);
    out.push_back(s);
  }
  return out;
}

// One mark per grid row, the empty last row included: two checked items give three entries, the
// last of them "".
std::vector<std::string> Marks(const TItemGridModel& m) {
  std::vector<std::string> out;
  for (int r = 0; r < m.Rows(); ++r) out.push_back(m.Cell(r, TItemGridModel::kCheckCol));
  return out;
}

// A stand-in for the item dialog: runs a script of button presses on the item it is shown, as
// the dialog does (OK and OK Next copy the fields first, CANCEL does not), and records which item
// names it showed.
struct FakeItemDialog {
  struct Press {
    TNotifyMode md;
    std::string desc;  // typed into the description before the press
  };
  // Borrowed, not owned. The editor sets it through fSetDialogItem, moves it to another item while
  // a press is being handled, and has set it back to null once the dialog is done; tests check
  // that last step, since a dropped new item must not stay reachable here.
  TMQTTItem* fItem = nullptr;
  TItemNotify fNoti;
  std::vector<Press> fScript;
  std::vector<std::string> fShown;
  // Set when the script ends without OK or CANCEL. Nothing here resets it, so a test that reuses
  // the dialog reads a value that may come from an earlier run.
  bool fCloseBoxAtEnd = false;

  // Both hooks capture this, so the object has to stay at its address for as long as the editor
  // may call them. Attach before the first double-click or Enter that should reach the script.
  void Attach(TConfigEditor& ed) {
    ed.fSetDialogItem = [this](TMQTTItem* item) { fItem = item; };
    ed.fShowItemDialog = [this](const TItemNotify& noti) { DoEdit(noti); };
  }
  // Runs to its end inside the editor's call of fShowItemDialog, so a test can check results right
  // after NiceGrid1DblClick returns. fItem is read afresh on each round, because handling mdNext
  // makes the editor hand over another item. Example: from Item1 the script {mdNext, mdOK} records
  // Item1, then Item2, and returns.
  void DoEdit(const TItemNotify& noti) {
    fNoti = noti;
    for (const Press& p : fScript) {
      // Stops before a null item is read, for instance if OK Next left the dialog without one.
      // ASSERT_ macros return from the enclosing function, which is why this one returns void.
      ASSERT_NE(fItem, nullptr);
      fShown.push_back(fItem->fCaption + "/" + fItem->fMQTTTag);
      // The field has to be written before the notification: after fNoti(mdNext) the pointer
      // already refers to the next item, and the text would land there.
      if (p.md != mdCancel) fItem->fDesc = p.desc;
      fNoti(p.md);
      // OK and CANCEL close the dialog, so presses left in the script after them are not run.
      if (p.md != mdNext) return;
    }
    // The script ran out with the dialog open: the close box, which notifies nothing.
    if (fItem) fShown.push_back(fItem->fCaption + "/" + fItem->fMQTTTag);
    fCloseBoxAtEnd = true;
  }
};

// Each test fills fDoc first and then calls Editor(), so the editor is built over a finished
// document. Changes made straight to the document afterwards show up once the editor reads it
// again, for example through FetchGroup or ShowBroker.
class ConfigEditor : public ::testing::Test {
 protected:
  // Created on the first call and kept for the rest of the test. Grid() and the selection helpers
  // go through here as well, so calling one of them too early builds the editor over a half-filled
  // document. The fixed size gives the layout and mouse checks a known area.
  TConfigEditor& Editor() {
    if (!fEd) {
      fEd = std::make_unique<TConfigEditor>(fDoc);
      fEd->resize(800, 500);
    }
    return *fEd;
  }
  TItemGridModel& Grid() { return *Editor().fGrid; }
  // Shown, active and with the focus in the grid, so that keys reach it as they do a user's.
  void ShowWithFocusInGrid() {
    // The order matters: a widget gets the keyboard focus only in an active window, so the wait
    // comes before setFocus. A failed ASSERT_ here ends this helper alone; the calling test
    // records the failure and goes on.
    auto& ed = Editor();
    ed.show();
    ed.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&ed));
    ed.NiceGrid1->setFocus();
    ASSERT_TRUE(ed.NiceGrid1->hasFocus());
  }
  void SetCurrent(int row, int col = 0) {
    // Moves the current cell and the selection together, as a plain click does. The row may be the
    // empty last one: with two items, SetCurrent(2) stands on it.
    Editor().NiceGrid1->selectionModel()->setCurrentIndex(Grid().index(row, col), QItemSelectionModel::ClearAndSelect);
    ASSERT_EQ(Editor().NiceGrid1->CurrentRow(), row);
  }
  void SelectBlock(int top, int left, int bottom, int right) {
    // The corners are inclusive: (1, 1, 3, 3) covers nine cells. The current cell is moved first
    // with NoUpdate, so that it adds nothing to the selection, and then ClearAndSelect makes the
    // selection exactly the block.
    auto* v = Editor().NiceGrid1;
    v->selectionModel()->setCurrentIndex(Grid().index(top, left), QItemSelectionModel::NoUpdate);
    v->selectionModel()->select(QItemSelection(Grid().index(top, left), Grid().index(bottom, right)),
                                QItemSelectionModel::ClearAndSelect);
  }

  // Declared before fEd on purpose of lifetime: members are destroyed in reverse order, so the
  // editor, which works on this document and points into it, goes first.
  TBrokers fDoc;
  // Stands in for the user at message boxes. The answer has to be given before the command that
  // asks, because the question is put and answered inside that call.
  PromptRecorder fPrompts;
  std::unique_ptr<TConfigEditor> fEd;
};

// ---- naming ----

TEST_F(ConfigEditor, BrokerNamesIgnoreCaseGroupNamesDoNot) {
  TBroker& b1 = AddBroker(fDoc, "broker1");
  AddGroup(b1, "group1");
  AddGroup(b1, "Group2");
  AddGroup(AddBroker(fDoc, "Broker3"), "Group1");
  auto& ed = Editor();

  // The search starts at 1 and compares exactly: "group1" does not block "Group1", so that is the
  // name even though "Group2" exists already. The new group goes to the end of the list and its
  // tab is selected.
  ed.actGroupAddExecute();
  ASSERT_EQ(b1.Groups.size(), 3u);
  EXPECT_EQ(b1.Groups[2]->fCaption, "Group1") << "group1 differs in case, so Group1 is free";
  EXPECT_EQ(b1.Groups[2]->fTopic, "Group1");
  EXPECT_EQ(ed.RzTabControl2->TabIndex(), 2);
  EXPECT_EQ(ed.RzTabControl2->Caption(2), "Group1");
  EXPECT_EQ(ed.fCGroup, b1.Groups[2].get());

  // With "broker1" and "Broker3" present, 1 is taken in spite of the case and 2 is the first gap.
  // Counting the brokers and adding one would give 3, which is in use.
  ed.actBrokerAddExecute();
  ASSERT_EQ(fDoc.Brokers.size(), 3u);
  EXPECT_EQ(fDoc.Brokers[2]->fCaption, "Broker2") << "broker1 counts as Broker1";

  // Group names are looked up in the selected broker only: Broker3 has Group1, the new one gets it too.
  ed.RzTabControl1->Select(1);
  // Tab 1 is Broker3, whose own Group1 blocks that name, hence Group2. The three groups of broker1
  // play no part.
  ed.actGroupAddExecute();
  EXPECT_EQ(fDoc.Brokers[1]->Groups.back()->fCaption, "Group2");
  ed.RzTabControl1->Select(2);
  EXPECT_EQ(fDoc.Brokers[2]->Groups[0]->fCaption, "Group1");
}

// The numbers tried end at 1000 for brokers and groups and at 10000 for items; with all of them
// taken the result is an empty name, not a higher number. The brokers are written in capitals
// because their names are compared without regard to case.
TEST_F(ConfigEditor, NamesRunOut) {
  for (int n = 1; n <= 1000; ++n) AddBroker(fDoc, "BROKER" + std::to_string(n));
  TMQTTGroup& g = AddGroup(*fDoc.Brokers[0], "G");
  for (int n = 1; n <= 1000; ++n) AddGroup(*fDoc.Brokers[0], "Group" + std::to_string(n));
  for (int n = 1; n <= 10000; ++n) AddItem(g, "Item" + std::to_string(n));
  auto& ed = Editor();
  ed.FetchGroup();
  // NewItem builds an item without putting it into the group. That is why the pop_back further
  // down removes Item10000 and not the item made here.
  auto it = ed.NewItem();
  EXPECT_EQ(it->fCaption, "");
  EXPECT_EQ(it->fMQTTTag, "");
  auto gr = ed.NewGroup();
  EXPECT_EQ(gr->fCaption, "");
  EXPECT_EQ(gr->fTopic, "");
  EXPECT_EQ(TConfigEditor::FreeBrokerName(fDoc), "");

  g.Items.pop_back();  // Item10000 is free again
  // The list was changed directly in the document, so the group is fetched again before the next
  // name is asked for.
  ed.FetchGroup();
  EXPECT_EQ(ed.NewItem()->fCaption, "Item10000");
}

// ---- a new broker, typing, pasting, Delete ----

TEST_F(ConfigEditor, NewBrokerComesWithGroup1AndAnEmptyGrid) {
  TBroker& b = AddBroker(fDoc, "Broker1");
  AddItem(AddGroup(b, "Group1", "plant/a"), "Item1");
  auto& ed = Editor();
  // One item and the empty last row. Starting from a filled grid makes the single "||||" row after
  // the add a sign that the grid moved to the new group.
  ASSERT_EQ(GridRows(Grid()).size(), 2u);

  ed.actBrokerAddExecute();
  ASSERT_EQ(fDoc.Brokers.size(), 2u);
  TBroker& nb = *fDoc.Brokers[1];
  ASSERT_EQ(nb.Groups.size(), 1u);
  EXPECT_EQ(nb.Groups[0]->fCaption, "Group1");
  EXPECT_EQ(nb.Groups[0]->fTopic, "Group1");
  EXPECT_EQ(ed.RzTabControl1->TabIndex(), 1);
  EXPECT_EQ(ed.RzTabControl1->Caption(1), "Broker2");
  EXPECT_EQ(ed.RzTabControl2->Count(), 1);
  EXPECT_EQ(ed.fCBroker, &nb);
  EXPECT_EQ(ed.fCGroup, nb.Groups[0].get());
  EXPECT_EQ(GridRows(Grid()), std::vector<std::string>{"||||"});
  EXPECT_EQ(ed.RzLabel1->text(), "Group1");
  EXPECT_EQ(ed.NiceGrid1->CurrentRow(), 0) << "the grid always has a current cell";
}

// Row 1 is the empty last row, since the group holds one item, and column 1 is the description.
// Typing there appends an item that has this one field filled, whereas the dialog and the tag
// browse give new items a generated name.
TEST_F(ConfigEditor, TypingIntoTheEmptyRowMakesAnItemWithoutName) {
  TMQTTGroup& g = AddGroup(AddBroker(fDoc, "B"), "G");
  AddItem(g, "Item1");
  auto& ed = Editor();
  ShowWithFocusInGrid();
  SetCurrent(1, 1);
  // The first key opens the cell's editor, the rest go to it, Return ends typing.
  QTest::keyClick(ed.NiceGrid1, 'H');
  // The key that opens the cell editor is also its first character, and the focus moves there, so
  // the remaining keys go to that widget: "H" and "ot water" make "Hot water".
  QWidget* editor = QApplication::focusWidget();
  ASSERT_TRUE(editor && editor != ed.NiceGrid1) << "typing opened a cell editor";
  QTest::keyClicks(editor, "ot water");
  QTest::keyClick(editor, Qt::Key_Return);  // the cell editor commits from the event loop

  // Asserted and not merely expected, because the next line takes Items[1].
  ASSERT_TRUE(testsupport::WaitUntil([&] { return g.Items.size() == 2; }));
  const TMQTTItem& it = *g.Items[1];
  EXPECT_EQ(it.fDesc, "Hot water");
  // Joining the four other fields tests them at once: the sum is empty only if each of them is.
  EXPECT_EQ(it.fCaption + it.fMQTTTag + it.fKSTAG + it.fETC, "") << "no name is generated";
  EXPECT_EQ(GridRows(Grid()), (std::vector<std::string>{"Item1||Item1||", "|Hot water|||", "||||"}));

  // Ending an edit with the text unchanged is no edit: the empty row stays empty.
  Grid().setData(Grid().index(2, 0), QString());
  EXPECT_EQ(g.Items.size(), 2u);
  EXPECT_EQ(Grid().Rows(), 3);
}

// Pasting starts at the current cell and runs past the last row, making an item for each row
// beyond the list. The line break that ends the text adds no fourth row, and the tab that ends the
// T2 line leaves its Etc empty.
TEST_F(ConfigEditor, BlockPastedOntoTheEmptyRowBecomesItemsInOrder) {
  TMQTTGroup& g = AddGroup(AddBroker(fDoc, "B"), "G");
  auto& ed = Editor();
  ShowWithFocusInGrid();
  SetCurrent(0, 0);
  QApplication::clipboard()->setText(
      "T1\tfirst\tk1\tTAG.1\t,\"u\":1\r\n"
      "T2\tsecond\tk2\tTAG.2\t\r\n"
      "T3\t\"two\nlines\"\tk3\tTAG.3\tx\r\n");
  QTest::keyClick(ed.NiceGrid1, Qt::Key_V, Qt::ControlModifier);

  ASSERT_EQ(g.Items.size(), 3u);
  EXPECT_EQ(Captions(g), (std::vector<std::string>{"T1", "T2", "T3"}));
  EXPECT_EQ(g.Items[0]->fETC, ",\"u\":1");
  EXPECT_EQ(g.Items[1]->fETC, "");
  EXPECT_EQ(g.Items[2]->fDesc, "two\nlines") << "a quoted cell keeps its line break";
  EXPECT_EQ(GridRows(Grid()), (std::vector<std::string>{"T1|first|k1|TAG.1|,\"u\":1", "T2|second|k2|TAG.2|",
                                                         "T3|two\nlines|k3|TAG.3|x", "||||"}));

  // Copy gives the same block back.
  SelectBlock(0, 0, 2, 4);
  QTest::keyClick(ed.NiceGrid1, Qt::Key_C, Qt::ControlModifier);
  // Rows are written with a plain line feed after each one, the last included, although the pasted
  // text used CR LF. Quotes are put around the cell with a line break; the cell ,"u":1 contains
  // quotes but does not begin with one and goes out as it is.
  EXPECT_EQ(QApplication::clipboard()->text(),
            "T1\tfirst\tk1\tTAG.1\t,\"u\":1\nT2\tsecond\tk2\tTAG.2\t\nT3\t\"two\nlines\"\tk3\tTAG.3\tx\n");

  // A block pasted over item rows and past them: existing rows overwritten, the rest new items.
  QApplication::clipboard()->setText("a\nb\nc\nd");
  // Four values go down column 3 from row 1: "a" and "b" overwrite the tags of T2 and T3, "c" and
  // "d" fall on the empty row and beyond and become two items. That makes five items and, with the
  // empty last row, six grid rows.
  SetCurrent(1, 3);
  ed.NiceGrid1->fPaste->trigger();
  EXPECT_EQ(Tags(g), (std::vector<std::string>{"TAG.1", "a", "b", "c", "d"}));
  EXPECT_EQ(g.Items[3]->fCaption, "") << "pasted rows get no generated name";
  EXPECT_EQ(Grid().Rows(), 6);
}

TEST_F(ConfigEditor, DeleteEmptiesItemFieldsAndNeverMakesItems) {
  TMQTTGroup& g = AddGroup(AddBroker(fDoc, "B"), "G");
  for (int i = 1; i <= 4; ++i) AddItem(g, "Item" + std::to_string(i), "TAG" + std::to_string(i)).fDesc = "d";
  auto& ed = Editor();
  ShowWithFocusInGrid();
  // Rows 1 to 3 and columns 1 to 3, so description, JSON key and tag of Item2 to Item4 are
  // emptied. Column 0 lies outside the block and the names stay.
  SelectBlock(1, 1, 3, 3);
  QTest::keyClick(ed.NiceGrid1, Qt::Key_Delete);
  EXPECT_EQ(GridRows(Grid()), (std::vector<std::string>{"Item1|d|Item1|TAG1|", "Item2||||", "Item3||||", "Item4||||",
                                                         "||||"}));
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(g.Items[i]->fDesc + g.Items[i]->fMQTTTag + g.Items[i]->fKSTAG, "") << i;
    EXPECT_EQ(g.Items[i]->fCaption, "Item" + std::to_string(i + 1));
  }
  EXPECT_EQ(g.Items[0]->fDesc, "d");

  // Over the empty last row (and an item row with it): no item appears.
  SelectBlock(3, 0, 4, 4);
  ed.NiceGrid1->fDelete->trigger();
  EXPECT_EQ(g.Items.size(), 4u);
  EXPECT_EQ(g.Items[3]->fCaption, "");
  EXPECT_EQ(Grid().Rows(), 5);

  // Cut empties what it copies.
  SelectBlock(0, 0, 0, 1);
  QTest::keyClick(ed.NiceGrid1, Qt::Key_X, Qt::ControlModifier);
  EXPECT_EQ(QApplication::clipboard()->text(), "Item1\td\n");
  EXPECT_EQ(g.Items[0]->fCaption + g.Items[0]->fDesc, "");
}

// ---- the item dialog ----

TEST_F(ConfigEditor, DialogOnTheEmptyRowNamesAFreeItemAndCancelAddsNothing) {
  // Item1 and Item3 leave a gap at 2, so the first new item is offered as Item2. Both its name and
  // its JSON key carry the generated text.
  TMQTTGroup& g = AddGroup(AddBroker(fDoc, "B"), "G");
  AddItem(g, "Item1");
  AddItem(g, "Item3");
  auto& ed = Editor();
  FakeItemDialog dlg;
  dlg.Attach(ed);
  SetCurrent(2);

  dlg.fScript = {{mdCancel, ""}};
  ed.NiceGrid1DblClick();
  EXPECT_EQ(dlg.fShown, std::vector<std::string>{"Item2/Item2"});
  EXPECT_EQ(g.Items.size(), 2u);
  EXPECT_EQ(dlg.fItem, nullptr);

  dlg.fShown.clear();
  dlg.fScript = {{mdOK, "new one"}};
  // The same name comes up again because the cancelled item was not kept. On OK the item is
  // appended, so the order is Item1, Item3, Item2; the numbers do not sort the list.
  ed.NiceGrid1DblClick();
  EXPECT_EQ(Captions(g), (std::vector<std::string>{"Item1", "Item3", "Item2"}));
  EXPECT_EQ(g.Items[2]->fDesc, "new one");
  EXPECT_EQ(GridRows(Grid()).back(), "||||");
  EXPECT_EQ(Grid().Rows(), 4) << "a new empty last row";
  EXPECT_EQ(GridRows(Grid())[2], "Item2|new one|Item2||");

  // The close box on a new item: nothing is added, nothing is left pointing at it.
  dlg.fShown.clear();
  // An empty script is a dialog closed by its close box, which sends no notification, so the
  // editor has to drop the new item by itself when the dialog returns. The names 1 to 3 are taken
  // by now, which gives Item4.
  dlg.fScript = {};
  SetCurrent(3);
  ed.NiceGrid1DblClick();
  EXPECT_EQ(dlg.fShown, std::vector<std::string>{"Item4/Item4"});
  EXPECT_TRUE(dlg.fCloseBoxAtEnd);
  EXPECT_EQ(g.Items.size(), 3u);
  EXPECT_EQ(dlg.fItem, nullptr);
}

// Starts on the last listed item. OK Next on it moves to a fresh Item3; each further OK Next keeps
// the shown new item and offers another. CANCEL on Item5 drops that one and leaves Item3 and Item4
// in the list: four items shown, four kept, with Item1 not visited.
TEST_F(ConfigEditor, OkNextWalksPastTheEndAndCancelDropsOnlyTheShownNewItem) {
  TMQTTGroup& g = AddGroup(AddBroker(fDoc, "B"), "G");
  AddItem(g, "Item1");
  AddItem(g, "Item2");
  auto& ed = Editor();
  FakeItemDialog dlg;
  dlg.Attach(ed);
  SetCurrent(1);
  dlg.fScript = {{mdNext, "second"}, {mdNext, "third"}, {mdNext, "fourth"}, {mdCancel, ""}};
  ed.NiceGrid1DblClick();

  EXPECT_EQ(dlg.fShown, (std::vector<std::string>{"Item2/Item2", "Item3/Item3", "Item4/Item4", "Item5/Item5"}));
  EXPECT_EQ(Captions(g), (std::vector<std::string>{"Item1", "Item2", "Item3", "Item4"}));
  EXPECT_EQ(g.Items[1]->fDesc, "second");
  EXPECT_EQ(g.Items[2]->fDesc, "third");
  EXPECT_EQ(g.Items[3]->fDesc, "fourth");
  EXPECT_EQ(GridRows(Grid()), (std::vector<std::string>{"Item1||Item1||", "Item2|second|Item2||",
                                                         "Item3|third|Item3||", "Item4|fourth|Item4||", "||||"}));
  EXPECT_EQ(ed.NiceGrid1->CurrentRow(), 4) << "the current row followed the walk";
  EXPECT_EQ(dlg.fItem, nullptr);

  // OK Next on an item of the list moves to the next listed one.
  dlg.fShown.clear();
  SetCurrent(0);
  // Item2 exists, so OK Next walks to it and makes nothing new; the item count stays at 4 and
  // "two" replaces the "second" of the first walk.
  dlg.fScript = {{mdNext, "one"}, {mdOK, "two"}};
  ed.NiceGrid1DblClick();
  EXPECT_EQ(dlg.fShown, (std::vector<std::string>{"Item1/Item1", "Item2/Item2"}));
  EXPECT_EQ(g.Items[1]->fDesc, "two");
  EXPECT_EQ(g.Items.size(), 4u);
  EXPECT_EQ(Grid().Rows(), 5);
}

TEST_F(ConfigEditor, ExcelHooksGetTheSelectedGroup) {
  TBroker& b = AddBroker(fDoc, "B");
  AddGroup(b, "G1");
  TMQTTGroup& g2 = AddGroup(b, "G2");
  AddItem(g2, "Old");
  auto& ed = Editor();
  // The second group is selected so that a hook handed the first group would fail the pointer
  // comparison.
  ed.RzTabControl2->Select(1);
  QSignalSpy edited(&ed, &TConfigEditor::DocumentEdited);
  const TMQTTGroup* saved = nullptr;
  ed.fSaveToExcel = [&](const TMQTTGroup& g) { saved = &g; };
  bool replace = false;
  // The hook changes the group in place and returns whether it did. On false the editor reports no
  // edit; on true it shows the new items and emits DocumentEdited once for the whole load, not
  // once per item.
  ed.fLoadFromExcel = [&](TMQTTGroup& g) {
    if (!replace) return false;
    g.Items.clear();
    AddItem(g, "A");
    AddItem(g, "B");
    return true;
  };
  ed.btnDownExcel->click();
  EXPECT_EQ(saved, &g2);
  ed.btnUpExcel->click();
  EXPECT_EQ(GridRows(Grid()).size(), 2u);
  EXPECT_EQ(edited.count(), 0);
  replace = true;
  ed.btnUpExcel->click();
  EXPECT_EQ(GridRows(Grid()), (std::vector<std::string>{"A||A||", "B||B||", "||||"}));
  EXPECT_EQ(edited.count(), 1);
}

// Return on a selected cell opens the dialog for its row whatever the column, here 2. Inside an
// open cell editor the same key ends the typing.
TEST_F(ConfigEditor, EnterOpensTheItemDialog) {
  TMQTTGroup& g = AddGroup(AddBroker(fDoc, "B"), "G");
  AddItem(g, "Item1");
  auto& ed = Editor();
  FakeItemDialog dlg;
  dlg.Attach(ed);
  dlg.fScript = {{mdCancel, ""}};
  ShowWithFocusInGrid();
  SetCurrent(0, 2);
  QTest::keyClick(ed.NiceGrid1, Qt::Key_Return);
  EXPECT_EQ(dlg.fShown, std::vector<std::string>{"Item1/Item1"});

  // A double-click opens the dialog on the clicked row, and no cell editor.
  dlg.fShown.clear();
  // visualRect gives viewport coordinates, so the mouse events go to the viewport and not to the
  // view itself. Row 1 is the empty last row, hence the offer of Item2 and not Item1.
  const QRect cell = ed.NiceGrid1->visualRect(Grid().index(1, 1));
  QTest::mouseClick(ed.NiceGrid1->viewport(), Qt::LeftButton, {}, cell.center());
  QTest::mouseDClick(ed.NiceGrid1->viewport(), Qt::LeftButton, {}, cell.center());
  EXPECT_EQ(dlg.fShown, std::vector<std::string>{"Item2/Item2"});
  // An opened cell editor would have taken the focus, so the grid still holding it shows that none
  // was opened.
  EXPECT_EQ(QApplication::focusWidget(), ed.NiceGrid1);
}

// The key goes to the broker row's bar, so the question is about broker A and not about its group
// G. QKeySequence::Close stands for the platform's own close shortcut.
TEST_F(ConfigEditor, TheCloseKeyClosesTheSelectedTab) {
  AddGroup(AddBroker(fDoc, "A"), "G");
  AddGroup(AddBroker(fDoc, "B"), "G");
  auto& ed = Editor();
  ShowWithFocusInGrid();
  ed.RzTabControl1->Bar()->setFocus();
  fPrompts.Answer(QMessageBox::Yes);
  QTest::keySequence(ed.RzTabControl1->Bar(), QKeySequence(QKeySequence::Close));
  ASSERT_EQ(fPrompts.fShown.size(), 1u);
  EXPECT_EQ(fPrompts.fShown[0].text, QString::fromUtf8("ブローカー\"A\"を削除しますか?"));
  ASSERT_EQ(fDoc.Brokers.size(), 1u);
  EXPECT_EQ(fDoc.Brokers[0]->fCaption, "B");
}

// ---- tab rows ----

TEST_F(ConfigEditor, ClosingTheSecondOfThreeBrokersRemovesExactlyIt) {
  // Broker and group captions, topics and item names differ from broker to broker, so after a
  // close the label and the first grid row tell whose data is on show.
  for (const char* n : {"A", "B", "C"}) {
    TBroker& b = AddBroker(fDoc, n);
    AddItem(AddGroup(b, std::string(n) + "1", std::string("t/") + n), std::string("I") + n);
    AddGroup(b, std::string(n) + "2");
  }
  auto& ed = Editor();
  ed.RzTabControl1->Select(1);
  // Leaves the group row on tab 1, so that finding it on 0 after the close proves a reset and not
  // a leftover.
  ed.RzTabControl2->Select(1);

  fPrompts.Answer(QMessageBox::No);
  ed.RzTabControl1Close();
  ASSERT_EQ(fPrompts.fShown.size(), 1u);
  EXPECT_EQ(fPrompts.fShown[0].text, QString::fromUtf8("ブローカー\"B\"を削除しますか?"));
  EXPECT_EQ(fPrompts.fShown[0].buttons, QMessageBox::Yes | QMessageBox::No);
  EXPECT_EQ(fPrompts.fShown[0].title, "Velmora");
  EXPECT_EQ(fPrompts.fShown[0].icon, QMessageBox::Question);
  EXPECT_EQ(fDoc.Brokers.size(), 3u);

  fPrompts.Answer(QMessageBox::Yes);
  // Removing B selects the first tab, not the neighbour C that moves into B's place. Broker,
  // group, label and grid have to follow together, because the pointers for the closed broker
  // refer to deleted objects.
  ed.RzTabControl1Close();
  ASSERT_EQ(fDoc.Brokers.size(), 2u);
  EXPECT_EQ(fDoc.Brokers[0]->fCaption, "A");
  EXPECT_EQ(fDoc.Brokers[1]->fCaption, "C");
  EXPECT_EQ(ed.RzTabControl1->Count(), 2);
  EXPECT_EQ(ed.RzTabControl1->Caption(1), "C");
  EXPECT_EQ(ed.RzTabControl1->TabIndex(), 0);
  EXPECT_EQ(ed.RzTabControl2->TabIndex(), 0);
  EXPECT_EQ(ed.fCBroker, fDoc.Brokers[0].get());
  EXPECT_EQ(ed.fCGroup, fDoc.Brokers[0]->Groups[0].get());
  EXPECT_EQ(ed.RzLabel1->text(), "t/A");
  EXPECT_EQ(GridRows(Grid())[0], "IA||IA||");

  // Closing the first tab selects the new first.
  fPrompts.Answer(QMessageBox::Yes);
  ed.RzTabControl1Close();
  ASSERT_EQ(fDoc.Brokers.size(), 1u);
  EXPECT_EQ(fDoc.Brokers[0]->fCaption, "C");
  EXPECT_EQ(ed.RzTabControl1->TabIndex(), 0);
  EXPECT_EQ(ed.RzLabel1->text(), "t/C");
  EXPECT_FALSE(ed.RzTabControl1->CloseShown());
}

TEST_F(ConfigEditor, ClosingABrokerWithoutGroupsNamesAndRemovesThatBroker) {
  AddGroup(AddBroker(fDoc, "A"), "G");
  AddBroker(fDoc, "Empty");
  AddGroup(AddBroker(fDoc, "C"), "G");
  auto& ed = Editor();
  ed.RzTabControl1->Select(1);
  // With no current group, the question and the removal have to rest on the current broker alone.
  // It stands between two others so that removing the wrong one would show in the remaining
  // captions.
  EXPECT_EQ(ed.fCGroup, nullptr);
  fPrompts.Answer(QMessageBox::Yes);
  ed.RzTabControl1Close();
  ASSERT_EQ(fPrompts.fShown.size(), 1u);
  EXPECT_EQ(fPrompts.fShown[0].text, QString::fromUtf8("ブローカー\"Empty\"を削除しますか?"));
  ASSERT_EQ(fDoc.Brokers.size(), 2u);
  EXPECT_EQ(fDoc.Brokers[0]->fCaption, "A");
  EXPECT_EQ(fDoc.Brokers[1]->fCaption, "C");
}

// The middle group is closed and the row goes back to its first tab. G1 has no items, so the grid
// shrinks to the empty row. b stays usable, since closing a group leaves its broker in place.
TEST_F(ConfigEditor, ClosingAGroupTab) {
  TBroker& b = AddBroker(fDoc, "B");
  AddGroup(b, "G1");
  AddItem(AddGroup(b, "G2", "t/2"), "Item1");
  AddGroup(b, "G3", "t/3");
  auto& ed = Editor();
  ed.RzTabControl2->Select(1);
  fPrompts.Answer(QMessageBox::Yes);
  ed.RzTabControl2Close();
  ASSERT_EQ(fPrompts.fShown.size(), 1u);
  EXPECT_EQ(fPrompts.fShown[0].text, QString::fromUtf8("グループ\"G2\"を削除しますか?"));
  ASSERT_EQ(b.Groups.size(), 2u);
  EXPECT_EQ(b.Groups[1]->fCaption, "G3");
  EXPECT_EQ(ed.RzTabControl2->TabIndex(), 0);
  EXPECT_EQ(ed.fCGroup, b.Groups[0].get());
  EXPECT_EQ(Grid().Rows(), 1);
}

TEST_F(ConfigEditor, CloseButtonsNeedTwoTabsAndAStoppedGateway) {
  TBroker& a = AddBroker(fDoc, "A");
  AddGroup(a, "G1");
  AddGroup(a, "G2");
  AddGroup(AddBroker(fDoc, "B"), "G1");
  auto& ed = Editor();
  // isVisible() is false for a child of a hidden window, so the editor must be shown before the
  // button checks mean anything.
  ed.show();
  EXPECT_TRUE(ed.RzTabControl1->CloseShown());
  EXPECT_TRUE(ed.RzTabControl2->CloseShown());
  EXPECT_TRUE(ed.RzTabControl1->CloseButton()->isVisible());
  auto relayout = [&ed] {  // every layout, outside in, asks its size hints afresh
    QList<QWidget*> all = ed.findChildren<QWidget*>();
    // findChildren leaves out the widget it is called on, and the editor's own layout has to come
    // first.
    all.prepend(&ed);
    for (QWidget* w : all)
      if (w->layout()) {
        w->layout()->invalidate();
        w->layout()->activate();
      }
  };
  relayout();
  // Measured after a forced layout with the close buttons visible. The same forced layout runs
  // again while they are hidden, so the comparison catches a row that shrinks without its button.
  const int gridTop = ed.NiceGrid1->mapTo(&ed, QPoint(0, 0)).y();

  // Another broker with one group: at once, not only at the moments a command re-evaluates it.
  ed.RzTabControl1->Select(1);
  // Two brokers remain while broker B has one group, so the broker row keeps its button and the
  // group row loses it. Each row counts its own tabs.
  EXPECT_TRUE(ed.RzTabControl1->CloseShown());
  EXPECT_FALSE(ed.RzTabControl2->CloseShown());
  ed.RzTabControl1->Select(0);
  EXPECT_TRUE(ed.RzTabControl2->CloseShown());

  ed.SetRunning(true);
  EXPECT_FALSE(ed.RzTabControl1->CloseShown());
  EXPECT_FALSE(ed.RzTabControl2->CloseShown());
  EXPECT_FALSE(ed.RzTabControl1->CloseButton()->isVisible());
  // The rows keep their height without the buttons: the grid does not jump on Run and Stop.
  relayout();
  EXPECT_EQ(ed.NiceGrid1->mapTo(&ed, QPoint(0, 0)).y(), gridTop);
  // Called directly, past the hidden buttons: the handlers themselves refuse while running,
  // without asking and without removing anything.
  ed.RzTabControl1Close();
  ed.RzTabControl2Close();
  EXPECT_TRUE(fPrompts.fShown.empty());
  EXPECT_EQ(fDoc.Brokers.size(), 2u);
  // Selecting stays possible while running.
  ed.RzTabControl1->Bar()->setCurrentIndex(1);
  EXPECT_EQ(ed.fCBroker, fDoc.Brokers[1].get());
  EXPECT_FALSE(ed.RzTabControl1->CloseShown());

  ed.SetRunning(false);
  EXPECT_TRUE(ed.RzTabControl1->CloseShown());

  // One broker left: no close button on its row, and the close key does nothing.
  fPrompts.Answer(QMessageBox::Yes);
  // Two brokers are left at this point and B is selected, so this close asks and removes B. The
  // next call finds one tab and returns before asking, which keeps the count of questions at 1.
  ed.RzTabControl1Close();
  ASSERT_EQ(fDoc.Brokers.size(), 1u);
  EXPECT_FALSE(ed.RzTabControl1->CloseShown());
  ed.RzTabControl1Close();
  EXPECT_EQ(fDoc.Brokers.size(), 1u);
  EXPECT_EQ(fPrompts.fShown.size(), 1u);
}

// The check column serves as the witness here: it disappears when the selection steps run, so its
// presence after reselecting tab 0 shows that they did not. Select() is the program's way to
// choose a tab, setCurrentIndex on the bar the user's.
TEST_F(ConfigEditor, SelectionStepsRunOncePerChangeAndNeverForTheSelectedTab) {
  TBroker& b = AddBroker(fDoc, "B");
  AddItem(AddGroup(b, "G1", "t/1"), "Item1", "T1");
  AddItem(AddGroup(b, "G2", "t/2"), "Item1", "T2");
  auto& ed = Editor();
  int asked = 0;
  ed.fResolveTagIds = [&](std::vector<std::pair<std::string, std::int32_t>>& list) {
    ++asked;
    for (auto& e : list) e.second = 7;
    return true;
  };
  ed.btnCheckTagClick();
  ASSERT_TRUE(Grid().CheckColumn());
  // The selected tab again, by the program or by the user: nothing runs, the marks stay.
  ed.RzTabControl2->Select(0);
  ed.RzTabControl2->Bar()->setCurrentIndex(0);
  EXPECT_TRUE(Grid().CheckColumn());
  // The user picks the other group: the steps run, the check column goes.
  ed.RzTabControl2->Bar()->setCurrentIndex(1);
  EXPECT_FALSE(Grid().CheckColumn());
  EXPECT_EQ(Grid().columnCount(), 5);
  EXPECT_EQ(ed.fCGroup, b.Groups[1].get());
  EXPECT_EQ(ed.RzLabel1->text(), "t/2");
  EXPECT_EQ(GridRows(Grid())[0], "Item1||Item1|T2|");
  // The one lookup came from the button; changing the group removes the marks without asking the
  // server again.
  EXPECT_EQ(asked, 1);

  // Rebuilding the row selects its first tab again, which always counts as a change.
  ed.btnCheckTagClick();
  ed.RzTabControl2->Select(0);
  // The marks are made anew on group 0, so tab 0 is selected both before and after ShowBroker. If
  // the rebuild treated that as no change, the column would stay.
  ed.btnCheckTagClick();
  ed.ShowBroker();
  EXPECT_FALSE(Grid().CheckColumn());
  EXPECT_EQ(ed.RzTabControl2->TabIndex(), 0);
}

TEST_F(ConfigEditor, AmpersandsInCaptionsShowAsTyped) {
  AddGroup(AddBroker(fDoc, "R&D"), "A&B");
  auto& ed = Editor();
  EXPECT_EQ(ed.RzTabControl1->Caption(0), "R&D");
  // Qt reads a single & in tab text as the mark of a shortcut key, so the row doubles it for
  // display. Caption() has to give back the undoubled text, or the name would pick up extra
  // characters.
  EXPECT_EQ(ed.RzTabControl1->Bar()->tabText(0), "R&&D");
  EXPECT_EQ(ed.RzTabControl2->Caption(0), "A&B");
}

// ---- no group to show ----

TEST_F(ConfigEditor, WithoutAGroupTheGridIsEmptyAndEveryHandlerIsSafe) {
  AddBroker(fDoc, "NoGroups");
  auto& ed = Editor();
  FakeItemDialog dlg;
  dlg.Attach(ed);
  dlg.fScript = {{mdOK, "x"}};
  // Each hook is set up to succeed, so a handler that did not stop at the missing group would
  // leave a trace: a new row, a shown item, a count or a flag.
  ed.fBrowseTags = [](std::string& t) {
    t = "T1";
    return true;
  };
  int asked = 0;
  ed.fResolveTagIds = [&](auto&) { return ++asked, true; };
  bool edited = false;
  ed.fEditGroup = [&](TMQTTGroup&) { return edited = true; };

  // Run for two states that both lack a group: a broker without groups, and no broker. Editing a
  // broker and adding a group need a broker, so these two follow hasBroker; the group and item
  // commands are off in both states.
  auto check = [&](bool hasBroker) {
    EXPECT_EQ(ed.fCGroup, nullptr);
    EXPECT_EQ(GridRows(Grid()), std::vector<std::string>{"||||"});
    EXPECT_TRUE(Grid().ReadOnly());
    EXPECT_FALSE(Grid().flags(Grid().index(0, 0)) & Qt::ItemIsEditable);
    EXPECT_EQ(ed.RzLabel1->text(), "");
    EXPECT_EQ(ed.NiceGrid1->CurrentRow(), 0);
    EXPECT_TRUE(ed.actBrokerAdd->isEnabled());
    EXPECT_EQ(ed.actBrokerEdit->isEnabled(), hasBroker);
    EXPECT_EQ(ed.actGroupAdd->isEnabled(), hasBroker);
    EXPECT_FALSE(ed.actGroupEdit->isEnabled());
    EXPECT_FALSE(ed.actKS->isEnabled());
    EXPECT_FALSE(ed.btnCheckTag->isEnabled());
    EXPECT_FALSE(ed.btnDownExcel->isEnabled());
    EXPECT_FALSE(ed.btnUpExcel->isEnabled());
    // The handlers are called directly because their buttons are disabled; each must cope with a
    // null fCGroup by itself. DoneItem comes without a dialog having been opened.
    ed.NiceGrid1CellChange(1, 0, "typed");
    ed.NiceGrid1DblClick();
    ed.actKSExecute();
    ed.btnCheckTagClick();
    ed.actGroupEditExecute();
    ed.RzTabControl2Close();
    ed.DoneItem(mdOK);
    EXPECT_EQ(GridRows(Grid()), std::vector<std::string>{"||||"});
    EXPECT_TRUE(dlg.fShown.empty());
    EXPECT_EQ(asked, 0);
    EXPECT_FALSE(edited);
  };
  check(true);
  ASSERT_EQ(fDoc.Brokers[0]->Groups.size(), 0u);

  // A document without brokers.
  fDoc.Clear();
  // Clear() destroys the brokers that the editor's pointers and tabs stand for, so the editor is
  // told at once to show none. The index -1 means no broker here: both tab rows end up empty.
  ed.EditBroker(-1);
  EXPECT_EQ(ed.RzTabControl1->Count(), 0);
  EXPECT_EQ(ed.RzTabControl2->Count(), 0);
  check(false);
  ed.actGroupAddExecute();
  EXPECT_TRUE(fDoc.Brokers.empty());
  // A new broker brings its own Group1, so this one command leads from an empty document to an
  // editable grid.
  ed.actBrokerAddExecute();
  ASSERT_EQ(fDoc.Brokers.size(), 1u);
  EXPECT_EQ(fDoc.Brokers[0]->fCaption, "Broker1");
  EXPECT_FALSE(Grid().ReadOnly());
  EXPECT_TRUE(ed.actKS->isEnabled());
}

// ---- run state ----

TEST_F(ConfigEditor, RunningLocksEditing) {
  TMQTTGroup& g = AddGroup(AddBroker(fDoc, "B"), "G");
  AddItem(g, "Item1");
  auto& ed = Editor();
  FakeItemDialog dlg;
  dlg.Attach(ed);
  dlg.fScript = {{mdOK, "x"}};
  ed.SetRunning(true);
  for (QAction* a : {ed.actBrokerAdd, ed.actBrokerEdit, ed.actGroupAdd, ed.actGroupEdit, ed.actKS})
    EXPECT_FALSE(a->isEnabled()) << a->objectName().toStdString();
  for (QToolButton* b : {ed.btnAddBroker, ed.btnEditBroker, ed.btnAddGroup, ed.btnEditGroup, ed.btnAddKS,
                         ed.btnCheckTag, ed.btnDownExcel, ed.btnUpExcel})
    EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();
  EXPECT_FALSE(Grid().flags(Grid().index(0, 0)) & Qt::ItemIsEditable);
  // The model refuses the write itself and says so by returning false. The same call on row 1
  // after the stop returns true and makes the second item.
  EXPECT_FALSE(Grid().setData(Grid().index(1, 0), "typed"));
  QApplication::clipboard()->setText("a\tb");
  SetCurrent(1);
  ed.NiceGrid1->fPaste->trigger();
  ed.NiceGrid1->fDelete->trigger();
  ed.NiceGrid1DblClick();
  ed.actBrokerAddExecute();
  EXPECT_EQ(g.Items.size(), 1u);
  EXPECT_EQ(g.Items[0]->fDesc, "");
  EXPECT_TRUE(dlg.fShown.empty());
  EXPECT_EQ(fDoc.Brokers.size(), 1u);

  ed.SetRunning(false);
  EXPECT_TRUE(ed.btnAddKS->isEnabled());

  // Typing when the run starts: the text never reaches the item.
  ShowWithFocusInGrid();
  SetCurrent(0, 1);
  QTest::keyClick(ed.NiceGrid1, 'x');
  ASSERT_NE(QApplication::focusWidget(), ed.NiceGrid1);
  ed.SetRunning(true);
  // indexWidget returns the open editor of a cell, so null means that the run start closed it.
  EXPECT_EQ(ed.NiceGrid1->indexWidget(Grid().index(0, 1)), nullptr) << "the cell editor closed";
  ed.SetRunning(false);
  // A cell editor commits from the event loop. Processing events after the lock is lifted gives a
  // commit still waiting its chance to arrive, and the description must stay empty even then.
  QApplication::processEvents();
  EXPECT_EQ(g.Items[0]->fDesc, "");
  EXPECT_TRUE(Grid().setData(Grid().index(1, 0), "typed"));
  EXPECT_EQ(g.Items.size(), 2u);
}

TEST_F(ConfigEditor, DialogHooksUpdateTheTabs) {
  TBroker& b = AddBroker(fDoc, "B");
  AddGroup(b, "G", "t/g");
  AddGroup(AddBroker(fDoc, "Other"), "G");
  auto& ed = Editor();
  QSignalSpy edited(&ed, &TConfigEditor::DocumentEdited);
  bool ok = false;
  // The hook gets the document's own broker, edits it in place and returns whether it was
  // accepted. A false return leaves tabs and label alone and emits nothing; the two accepted edits
  // give the count of 2.
  ed.fEditBroker = [&](TBroker& br) {
    EXPECT_EQ(&br, &b);
    if (ok) br.fCaption = "Renamed";
    return ok;
  };
  ed.fEditGroup = [&](TMQTTGroup& gr) {
    if (ok) {
      gr.fCaption = "";
      gr.fTopic = "plant/new";
    }
    return ok;
  };
  ed.actBrokerEditExecute();
  ed.actGroupEditExecute();
  EXPECT_EQ(ed.RzTabControl1->Caption(0), "B");
  EXPECT_EQ(edited.count(), 0);
  ok = true;
  ed.actBrokerEditExecute();
  ed.actGroupEditExecute();
  EXPECT_EQ(ed.RzTabControl1->Caption(0), "Renamed");
  EXPECT_EQ(ed.RzTabControl2->Caption(0), "") << "an empty caption gives an empty tab";
  EXPECT_EQ(ed.RzLabel1->text(), "plant/new");
  EXPECT_EQ(edited.count(), 2);
}

// ---- tag browse and check ----

TEST_F(ConfigEditor, BrowseFourTagsFromTheSecondOfThreeItems) {
  TMQTTGroup& g = AddGroup(AddBroker(fDoc, "B"), "G");
  AddItem(g, "Item1", "OLD1");
  AddItem(g, "Item2", "OLD2");
  AddItem(g, "Item3", "OLD3");
  auto& ed = Editor();
  std::string preset = "unset";
  ed.fBrowseTags = [&](std::string& text) {
    preset = text;
    // Mixes the line ends CR LF, LF and a lone CR with an empty line, spaces, a tab and a control
    // character. Four clean tags must come out: the empty line makes no item, and the characters
    // around a name are cut off.
    text = "  PLANT.T1\r\n\r\nPLANT.T2 \t\n\x01PLANT.T3\rPLANT.T4\n";
    return true;
  };
  SetCurrent(1, 2);
  ed.actKSExecute();
  // The hook starts from an empty text, although the current item already has the tag OLD2.
  EXPECT_EQ(preset, "");
  EXPECT_EQ(Tags(g), (std::vector<std::string>{"OLD1", "PLANT.T1", "PLANT.T2", "PLANT.T3", "PLANT.T4"}));
  EXPECT_EQ(Captions(g), (std::vector<std::string>{"Item1", "Item2", "Item3", "Item4", "Item5"}));
  EXPECT_EQ(g.Items[4]->fMQTTTag, "Item5");
  EXPECT_EQ(GridRows(Grid()).size(), 6u);
  EXPECT_EQ(GridRows(Grid())[4], "Item5||Item5|PLANT.T4|");
  EXPECT_EQ(ed.NiceGrid1->CurrentRow(), 1) << "the current cell stays where it was";

  // From the empty last row every tag is a new item; a cancelled browse changes nothing but
  // still refreshes the grid.
  SetCurrent(5);
  ed.fBrowseTags = [](std::string& text) {
    text = "X1\nX2";
    return true;
  };
  ed.actKSExecute();
  EXPECT_EQ(Tags(g).size(), 7u);
  EXPECT_EQ(g.Items[5]->fKSTAG, "X1");
  EXPECT_EQ(g.Items[0]->fKSTAG, "OLD1");
  // Written past the grid, so the new text can appear in GridRows only if the cancelled browse
  // still refreshes it.
  g.Items[0]->fDesc = "changed behind the grid";
  ed.fBrowseTags = [](std::string& text) {
    text = "ignored";
    return false;
  };
  ed.actKSExecute();
  EXPECT_EQ(Tags(g).size(), 7u);
  EXPECT_EQ(GridRows(Grid())[0], "Item1|changed behind the grid|Item1|OLD1|");
}

TEST_F(ConfigEditor, CheckMarksEveryItemAndSaysWhenTheServerCouldNotBeAsked) {
  TBroker& b = AddBroker(fDoc, "B");
  TMQTTGroup& g = AddGroup(b, "G");
  AddItem(g, "Item1", "KNOWN");
  AddItem(g, "Item2", "");
  AddItem(g, "Item3", "UNKNOWN");
  AddGroup(b, "Empty");
  auto& ed = Editor();
  QSignalSpy status(&ed, &TConfigEditor::StatusText);
  std::vector<std::string> asked;
  bool reachable = true;
  // The list holds one name and id pair per item in list order, and the hook fills in the ids.
  // Here 12 leads to "OK" and -1 to "**NG**"; the return value says whether the server could be
  // asked at all.
  ed.fResolveTagIds = [&](std::vector<std::pair<std::string, std::int32_t>>& list) {
    for (auto& [name, id] : list) {
      asked.push_back(name);
      id = reachable && name == "KNOWN" ? 12 : -1;
    }
    return reachable;
  };
  ed.btnCheckTagClick();
  EXPECT_EQ(asked, (std::vector<std::string>{"KNOWN", "", "UNKNOWN"})) << "an empty tag is asked like any other";
  EXPECT_EQ(Grid().columnCount(), 6);
  EXPECT_EQ(Grid().headerData(5, Qt::Horizontal).toString(), "");
  EXPECT_EQ(Marks(Grid()), (std::vector<std::string>{"OK", "**NG**", "**NG**", ""}));
  ASSERT_EQ(status.count(), 1);
  EXPECT_EQ(status[0][0].toString(), "");
  EXPECT_GE(ed.NiceGrid1->columnWidth(5), 40);

  // Marks stay after an edit, and go with the column on a change of group.
  Grid().setData(Grid().index(0, 3), "OTHER");
  EXPECT_EQ(Marks(Grid())[0], "OK");

  reachable = false;
  ed.btnCheckTagClick();
  // With the server out of reach even KNOWN is marked as failed, so the marks alone cannot tell
  // that case from unknown tags. The status text does: empty after a successful lookup, filled
  // after this one.
  EXPECT_EQ(Marks(Grid()), (std::vector<std::string>{"**NG**", "**NG**", "**NG**", ""}));
  ASSERT_EQ(status.count(), 2);
  EXPECT_FALSE(status[1][0].toString().isEmpty());

  ed.RzTabControl2->Select(1);
  EXPECT_EQ(Grid().columnCount(), 5);
  asked.clear();
  ed.btnCheckTagClick();
  EXPECT_TRUE(asked.empty()) << "a group without items asks nothing";
  // The column appears even though no lookup took place, with a blank mark for the empty last row.
  EXPECT_EQ(Grid().columnCount(), 6);
  EXPECT_EQ(Marks(Grid()), std::vector<std::string>{""});
}

// ---- controls ----

TEST_F(ConfigEditor, ControlsCarryTheirHintsAndAccessibleNames) {
  AddGroup(AddBroker(fDoc, "B"), "G");
  auto& ed = Editor();
  struct {
    QToolButton* button;
    const char* hint;
  } hints[] = {{ed.btnAddBroker, "Add Broker"},
               {ed.btnEditBroker, "Show Broker config dialog"},
               {ed.btnAddGroup, "Add Group"},
               {ed.btnEditGroup, "Show group config dialog"},
               {ed.btnAddKS, "Browse Kestrane Tag."},
               {ed.btnDownExcel, "Save to Excel"},
               {ed.btnUpExcel, "Load from Excel"},
               {ed.btnCheckTag, "Check Kestrane Tag"}};
  // The tooltip doubles as the accessible name, so the two have to change together. The focus
  // policy check keeps each of these buttons reachable with the Tab key.
  for (const auto& h : hints) {
    EXPECT_EQ(h.button->toolTip(), h.hint) << h.button->objectName().toStdString();
    EXPECT_EQ(h.button->accessibleName(), h.hint);
    EXPECT_NE(h.button->focusPolicy() & Qt::TabFocus, 0);
  }
  EXPECT_EQ(ed.actBrokerAdd->text(), "Add");
  EXPECT_EQ(ed.actBrokerEdit->text(), "Edit");
  EXPECT_EQ(ed.actGroupAdd->toolTip(), "Add Group");
  EXPECT_EQ(ed.actGroupEdit->toolTip(), "Show group config dialog");
  EXPECT_EQ(ed.actKS->toolTip(), "Browse Kestrane Tag.");
  QWidget* named[] = {ed.RzTabControl1->Bar(),         ed.RzTabControl2->Bar(),         ed.RzTabControl1->MenuButton(),
                      ed.RzTabControl2->MenuButton(),  ed.RzTabControl1->CloseButton(), ed.RzTabControl2->CloseButton(),
                      ed.NiceGrid1};
  for (QWidget* w : named) EXPECT_FALSE(w->accessibleName().isEmpty()) << w->objectName().toStdString();
  QStringList titles;
  for (int c = 0; c < 5; ++c) titles << Grid().headerData(c, Qt::Horizontal).toString();
  EXPECT_EQ(titles, (QStringList{"Item Name", "Description", "JSON Key", "KSTag", "Etc"}));
  EXPECT_EQ(ed.NiceGrid1->columnWidth(3), 200);
  EXPECT_EQ(ed.NiceGrid1->columnWidth(0), 80);
  // Focus given to the editor as a whole lands in the grid.
  EXPECT_EQ(ed.focusProxy(), ed.NiceGrid1);
}

// The keyboard alone: out of the grid and back, every button of the bars, the tab rows.
TEST_F(ConfigEditor, KeyboardLeavesTheGridReachesEveryButtonAndSwitchesTabs) {
  TBroker& a = AddBroker(fDoc, "A");
  for (const char* g : {"G1", "G2", "G3"}) AddItem(AddGroup(a, g, std::string("plant/") + g), std::string("I") + g);
  AddGroup(AddBroker(fDoc, "B"), "H");
  auto& ed = Editor();
  const TMQTTGroup* saved = nullptr;
  ed.fSaveToExcel = [&](const TMQTTGroup& g) { saved = &g; };
  ShowWithFocusInGrid();
  QWidget* grid = ed.NiceGrid1;
  // Tab moves between cells and keeps the focus in the grid.
  SetCurrent(0, 0);
  QTest::keyClick(grid, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), grid);
  EXPECT_EQ(ed.NiceGrid1->currentIndex().column(), 1);
  // Ctrl+Shift+Tab leaves it backwards, Ctrl+Tab forwards.
  QTest::keyClick(grid, Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
  // Load from Excel is the last stop before the grid in the tab order. Going forward, the order
  // wraps to the broker tabs, which is where the walk below begins.
  EXPECT_EQ(QApplication::focusWidget(), ed.btnUpExcel);
  ed.NiceGrid1->setFocus();
  QTest::keyClick(grid, Qt::Key_Tab, Qt::ControlModifier);
  EXPECT_EQ(QApplication::focusWidget(), ed.RzTabControl1->Bar());
  // From there Tab walks every control of the bars and comes back to the grid.
  std::vector<QWidget*> walked;
  // Keys go to whatever widget has the focus at that moment. The limit of 30 steps ends the loop
  // if the focus gets stuck, and the check after it then fails instead of the test hanging.
  for (int i = 0; i < 30 && QApplication::focusWidget() != grid; ++i) {
    walked.push_back(QApplication::focusWidget());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
  EXPECT_EQ(QApplication::focusWidget(), grid);
  for (QWidget* w : std::initializer_list<QWidget*>{ed.RzTabControl1->Bar(), ed.btnEditBroker, ed.btnAddGroup,
                                                    ed.RzTabControl2->Bar(), ed.btnEditGroup, ed.btnAddKS,
                                                    ed.btnCheckTag, ed.btnDownExcel, ed.btnUpExcel})
    EXPECT_NE(std::find(walked.begin(), walked.end(), w), walked.end()) << w->objectName().toStdString();

  // Ctrl+PageDown / Ctrl+PageUp step through the group tabs (round), from the grid too.
  ed.NiceGrid1->setFocus();
  QTest::keyClick(grid, Qt::Key_PageDown, Qt::ControlModifier);
  EXPECT_EQ(ed.RzTabControl2->TabIndex(), 1);
  EXPECT_EQ(ed.fCGroup, a.Groups[1].get());
  EXPECT_EQ(GridRows(Grid())[0], "IG2||IG2||");
  // From tab 1 the first key leads to tab 0 and the second wraps round to the last tab, 2.
  QTest::keyClick(grid, Qt::Key_PageUp, Qt::ControlModifier);
  QTest::keyClick(grid, Qt::Key_PageUp, Qt::ControlModifier);
  EXPECT_EQ(ed.RzTabControl2->TabIndex(), 2);
  // With Shift, the broker tabs.
  QTest::keyClick(grid, Qt::Key_PageDown, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(ed.RzTabControl1->TabIndex(), 1);
  EXPECT_EQ(ed.fCGroup, fDoc.Brokers[1]->Groups[0].get());
  // The bars' commands have shortcuts too.
  QTest::keyClick(grid, Qt::Key_E, Qt::ControlModifier);
  // Ctrl+E runs the save to Excel, and the hook receives group H of broker B, the group the broker
  // change has just selected.
  EXPECT_EQ(saved, fDoc.Brokers[1]->Groups[0].get());
}

// What a screen reader reads: which tab is selected, and the topic itself.
TEST_F(ConfigEditor, TabsReportTheSelectedTabAndTheTopicLabelItsText) {
  TBroker& a = AddBroker(fDoc, "A");
  AddGroup(a, "G1", "plant/one");
  AddGroup(a, "G2", "plant/two");
  AddGroup(AddBroker(fDoc, "B&C"), "H");
  auto& ed = Editor();
  ed.show();
  // Collects the names of the children that are page tabs and report themselves as selected.
  // Returning a list and not a single name lets the comparison fail both when no tab is selected
  // and when two are.
  auto selected = [](QTabBar* bar) {
    QAccessibleInterface* i = QAccessible::queryAccessibleInterface(bar);
    std::vector<std::string> out;
    for (int c = 0; c < i->childCount(); ++c)
      if (i->child(c)->role() == QAccessible::PageTab && i->child(c)->state().selected)
        out.push_back(i->child(c)->text(QAccessible::Name).toStdString());
    return out;
  };
  EXPECT_EQ(selected(ed.RzTabControl1->Bar()), std::vector<std::string>{"A"});
  EXPECT_EQ(selected(ed.RzTabControl2->Bar()), std::vector<std::string>{"G1"});
  QAccessibleInterface* topic = QAccessible::queryAccessibleInterface(ed.RzLabel1);
  EXPECT_EQ(topic->text(QAccessible::Name), "plant/one");
  // Pressing a tab, as assistive technology does, selects it and runs the selection steps.
  QAccessibleInterface* groups = QAccessible::queryAccessibleInterface(ed.RzTabControl2->Bar());
  // The bar exposes exactly its tabs as children, so child 1 is the second group. Asserted because
  // the lines below use that child.
  ASSERT_EQ(groups->childCount(), 2);
  QAccessibleInterface* second = groups->child(1);
  EXPECT_TRUE(second->state().selectable);
  ASSERT_NE(second->actionInterface(), nullptr);
  second->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(ed.fCGroup, a.Groups[1].get());
  EXPECT_EQ(selected(ed.RzTabControl2->Bar()), std::vector<std::string>{"G2"});
  EXPECT_FALSE(groups->child(0)->state().selected);
  // The interface fetched before the change gives the new topic, so the name is read from the
  // label at the moment of asking.
  EXPECT_EQ(topic->text(QAccessible::Name), "plant/two");
  ed.RzTabControl1->Select(1);
  // The name is read out with a single ampersand; the doubling used for drawing must not reach the
  // screen reader.
  EXPECT_EQ(selected(ed.RzTabControl1->Bar()), std::vector<std::string>{"B&C"});
}

TEST_F(ConfigEditor, CheckMarksGoWhenALoadFromExcelReplacesTheItems) {
  TMQTTGroup& g = AddGroup(AddBroker(fDoc, "B"), "G");
  AddItem(g, "Item1", "KNOWN");
  AddItem(g, "Item2", "UNKNOWN");
  auto& ed = Editor();
  ed.fResolveTagIds = [](std::vector<std::pair<std::string, std::int32_t>>& list) {
    for (auto& [name, id] : list) id = name == "KNOWN" ? 1 : -1;
    return true;
  };
  bool replace = false;
  ed.fLoadFromExcel = [&](TMQTTGroup& grp) {
    if (!replace) return false;
    grp.Items.clear();
    // The new items have known and unknown in the opposite order to the old ones, so marks left
    // over from the check would be wrong on both rows.
    AddItem(grp, "New1", "UNKNOWN");
    AddItem(grp, "New2", "KNOWN");
    return true;
  };
  ed.btnCheckTagClick();
  EXPECT_EQ(Marks(Grid()), (std::vector<std::string>{"OK", "**NG**", ""}));
  ed.btnUpExcel->click();  // nothing replaced: the marks still belong to these items
  EXPECT_EQ(Marks(Grid()), (std::vector<std::string>{"OK", "**NG**", ""}));
  replace = true;
  ed.btnUpExcel->click();
  // The load removes the check column altogether and does not look the new tags up; that waits for
  // the next press of the button.
  EXPECT_EQ(Grid().columnCount(), 5);
  EXPECT_EQ(GridRows(Grid())[0], "New1||New1|UNKNOWN|");
}

TEST_F(ConfigEditor, TheTabMenuListsAndSelectsTabs) {
  for (const char* n : {"A", "B", "C"}) AddGroup(AddBroker(fDoc, n), "G");
  auto& ed = Editor();
  QMenu* menu = ed.RzTabControl1->MenuButton()->menu();
  ASSERT_NE(menu, nullptr);
  // Emitting the signal stands for opening the menu, without a popup that would have to be closed
  // again. The entries are read after it, in tab order, with the selected tab checked.
  Q_EMIT menu->aboutToShow();
  ASSERT_EQ(menu->actions().size(), 3);
  EXPECT_EQ(menu->actions()[2]->text(), "C");
  EXPECT_TRUE(menu->actions()[0]->isChecked());
  menu->actions()[2]->trigger();
  EXPECT_EQ(ed.RzTabControl1->TabIndex(), 2);
  EXPECT_EQ(ed.fCBroker, fDoc.Brokers[2].get());
}

// ---- the clipboard format ----

TEST(ClipboardTable, ParseAndFormat) {
  using Rows = std::vector<std::vector<QString>>;
  // A line break ends a row and does not begin another, so "a\tb\n" is one row, while the empty
  // line in "a\n\nb" is a row with one empty cell. Within a quoted cell a tab is text and a
  // doubled quote stands for one. A cell whose closing quote is missing, or is followed by more
  // text, keeps its quotes.
  struct {
    const char* text;
    Rows rows;
  } cases[] = {
      {"", {}},
      {"a", {{"a"}}},
      {"a\tb\n", {{"a", "b"}}},
      {"a\tb\r\nc\td\r\n", {{"a", "b"}, {"c", "d"}}},
      {"a\rb", {{"a"}, {"b"}}},
      {"a\n\nb", {{"a"}, {""}, {"b"}}},
      {"\t\n", {{"", ""}}},
      {"\"x\ty\"\t\"say \"\"hi\"\"\"", {{"x\ty", "say \"hi\""}}},
      {"\"unit\":\"degC\"\tz", {{"\"unit\":\"degC\"", "z"}}},  // not a well-formed quoted cell: as it stands
      {"\"open", {{"\"open"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TItemGridModel::ParseTable(QString::fromUtf8(c.text)), c.rows) << c.text;
    if (!c.rows.empty()) {
      // Compares parsed rows and not the text, because formatting does not restore the line ends
      // it was given: a lone CR or a CR LF comes back as a plain LF.
      EXPECT_EQ(TItemGridModel::ParseTable(TItemGridModel::FormatTable(c.rows)), c.rows) << "round trip of " << c.text;
    }
  }
}

// This binary never loads the tag server's library: the real browse and lookup find nothing.
TEST_F(ConfigEditor, WithoutTheTagServerLibrary) {
  // The precondition for the rest: with these entry points null, and with no browse or lookup hook
  // set, the commands below take their real paths.
  ASSERT_EQ(KestaApi().TagSel2, nullptr);
  ASSERT_EQ(KestaApi().ConnectNet, nullptr);
  TMQTTGroup& g = AddGroup(AddBroker(fDoc, "B"), "G");
  AddItem(g, "Item1", "Temp");
  AddItem(g, "Item2", "Temp2");
  auto& ed = Editor();
  QSignalSpy status(&ed, &TConfigEditor::StatusText);
  g.Items[0]->fDesc = "behind the grid";
  ed.actKSExecute();
  EXPECT_EQ(Tags(g), (std::vector<std::string>{"Temp", "Temp2"}));
  EXPECT_EQ(GridRows(Grid())[0], "Item1|behind the grid|Item1|Temp|") << "the grid is refreshed all the same";
  ed.btnCheckTagClick();
  // A missing library looks like an unreachable server: each item is marked as failed, the empty
  // row stays blank, and one non-empty status text gives the notice.
  EXPECT_EQ(Marks(Grid()), (std::vector<std::string>{"**NG**", "**NG**", ""}));
  ASSERT_EQ(status.count(), 1);
  EXPECT_FALSE(status[0][0].toString().isEmpty());
}

}  // namespace
