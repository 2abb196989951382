/*
 * Edits the broker document: two tab rows choose a broker and one of its groups, and a grid shows
 * that group's items. The selection lives in the tab rows; FetchGroup turns it into fCBroker and
 * fCGroup, and handlers call it anew instead of relying on older pointers. Choosing a broker runs
 * ShowBroker, which leads to RzTabControl2Change, and that refills the grid and updates the
 * commands. Changes go straight into fBrokers and are announced with DocumentEdited. Locked()
 * holds the commands back while a run, an exchange or a tag check is on.
 */
#include "ui/TConfigEditor.h"

#include <QAction>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "tagserver/KestaApiD.h"
#include "ui/BrowseTags.h"
#include "ui/TBackgroundWork.h"
#include "ui/TItemGridModel.h"
#include "ui/TItemGridView.h"
#include "ui/TPrompts.h"
#include "ui/TTabRow.h"

namespace {

// These limit the numbers tried for default names, not the length of the lists. When every number
// is taken, the name comes out empty.
constexpr int kLastBroker = 1000;
constexpr int kLastGroup = 1000;
constexpr int kLastItem = 10000;

std::string AsciiUpper(std::string s) {
  // The cast matters: toupper is undefined for negative values, which bytes above 127 can be in a
  // signed char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Free item names within one group, from a set of its captions; each name handed out is taken
// to be appended, so the search goes on after it.
class TItemNamer {
 public:
  explicit TItemNamer(const TMQTTGroup& group) {
    fTaken.reserve(group.Items.size());
    for (const auto& it : group.Items) fTaken.insert(it->fCaption);
  }
  std::string Next() {
    // With Item1 and Item3 taken, successive calls give Item2, Item4 and Item5. fN only moves
    // forward, so naming many items does not start over from 1 each time.
    for (; fN <= kLastItem; ++fN) {
      std::string name = "Item" + std::to_string(fN);
      if (!fTaken.count(name)) {
        ++fN;
        return name;
      }
    }
    return {};
  }

 private:
  std::unordered_set<std::string> fTaken;
  int fN = 1;
};

std::unique_ptr<TMQTTItem> MakeItem(const std::string& name) {
  auto it = std::make_unique<TMQTTItem>();
  it->fCaption = name;
  it->fMQTTTag = name;
  return it;
}

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Lines of a selection, trimmed of spaces and control characters; blank lines are dropped.
std::vector<std::string> TagLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Runs one step past the last character so that a final line without a line break is collected
  // too. "\r\n" ends two lines, the second one empty and dropped below: " A1 \r\nB2" gives "A1"
  // and "B2".
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\r' && text[i] != '\n') continue;
    size_t b = start, e = i;
    while (b < e && static_cast<unsigned char>(text[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ') --e;
    if (e > b) lines.emplace_back(text, b, e - b);
    start = i + 1;
  }
  return lines;
}

QToolButton* BarButton(QWidget* bar, const QString& name, QAction* action) {
  auto* b = new QToolButton(bar);
  b->setObjectName(name);
  // The button takes its text, tooltip and enabled state from the action, so switching the action
  // is enough.
  b->setDefaultAction(action);
  b->setToolButtonStyle(Qt::ToolButtonTextOnly);
  b->setAccessibleName(action->toolTip());
  // A QToolButton takes focus by Tab alone unless told otherwise; this lets a click focus it too.
  b->setFocusPolicy(Qt::StrongFocus);
  bar->layout()->addWidget(b);
  return b;
}

// For buttons without a default action: their enabled state does not follow any action and has to
// be set on its own, as UpdateCommands does.
QToolButton* BarButton(QWidget* bar, const QString& name, const QString& text, const QString& hint) {
  auto* b = new QToolButton(bar);
  b->setObjectName(name);
  b->setText(text);
  b->setToolTip(hint);
  b->setStatusTip(hint);
  b->setAccessibleName(hint);
  b->setToolButtonStyle(Qt::ToolButtonTextOnly);
  b->setFocusPolicy(Qt::StrongFocus);
  bar->layout()->addWidget(b);
  return b;
}

QAction* MakeAction(QObject* parent, const QString& name, const QString& text, const QString& buttonText,
                    const QString& hint) {
  auto* a = new QAction(text, parent);
  a->setObjectName(name);
  // A tool button shows the icon text while a menu shows the text, so the same action can read
  // "Add" in a menu and "Add Broker" on the bar.
  a->setIconText(buttonText);
  a->setToolTip(hint);
  a->setStatusTip(hint);
  return a;
}

QWidget* Bar(QWidget* parent, const QString& name) {
  auto* bar = new QWidget(parent);
  bar->setObjectName(name);
  auto* l = new QHBoxLayout(bar);
  l->setContentsMargins(2, 2, 2, 2);
  l->setSpacing(2);
  return bar;
}

// Only for widgets made by Bar(), whose layout is known to be a QHBoxLayout; the cast does not
// check.
void Gap(QWidget* bar) { static_cast<QHBoxLayout*>(bar->layout())->addSpacing(8); }

}  // namespace

// The document is held by reference and must outlive the editor.
TConfigEditor::TConfigEditor(TBrokers& brokers, QWidget* parent) : QWidget(parent), fBrokers(brokers) {
  setObjectName("ConfigEditor");
  fBrowseTags = [](std::string& text) { return BrowseTags(text); };
  fResolveTagIds = [](std::vector<std::pair<std::string, std::int32_t>>& list) { return ResolveTagIds(list); };
  // Called on the window thread while the worker may be blocked in the request: dropping the
  // connection makes that request end. Without a DisconnectNet entry the request runs to its own
  // end.
  fCancelResolve = [] {
    if (auto disconnect = KestaApi().DisconnectNet) disconnect();
  };
  fTagWork = new TBackgroundWork(this);
  // Passing fBusy back leaves the flag as it is and only refreshes the commands and tab rows;
  // Locked() already sees the new state, as Run changes it before the signal.
  connect(fTagWork, &TBackgroundWork::RunningChanged, this, [this](bool) { SetBusy(fBusy); });

  actBrokerAdd = MakeAction(this, "actBrokerAdd", "Add", "Add Broker", "Add Broker");
  actBrokerEdit = MakeAction(this, "actBrokerEdit", "Edit", "Edit Broker", "Show Broker config dialog");
  actGroupAdd = MakeAction(this, "actGroupAdd", "Add", "Add Group", "Add Group");
  actGroupEdit = MakeAction(this, "actGroupEdit", "Edit", "Edit Group", "Show group config dialog");
  actKS = MakeAction(this, "actKS", "Browse Kestrane Tag.", "Browse Tags", "Browse Kestrane Tag.");
  connect(actBrokerAdd, &QAction::triggered, this, &TConfigEditor::actBrokerAddExecute);
  connect(actBrokerEdit, &QAction::triggered, this, &TConfigEditor::actBrokerEditExecute);
  connect(actGroupAdd, &QAction::triggered, this, &TConfigEditor::actGroupAddExecute);
  connect(actGroupEdit, &QAction::triggered, this, &TConfigEditor::actGroupEditExecute);
  connect(actKS, &QAction::triggered, this, &TConfigEditor::actKSExecute);
  actKS->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_T));
  actCheckTag = MakeAction(this, "actCheckTag", "Check Tags", "Check Tags", "Check Kestrane Tag");
  actCheckTag->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_K));
  actDownExcel = MakeAction(this, "actDownExcel", "Save to Excel ...", "Save to Excel", "Save to Excel");
  actDownExcel->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_E));
  actUpExcel = MakeAction(this, "actUpExcel", "Load from Excel ...", "Load from Excel", "Load from Excel");
  actUpExcel->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_E));
  actBrokerDelete = MakeAction(this, "actBrokerDelete", "Delete ...", "Delete Broker", "Delete the broker shown");
  actGroupDelete = MakeAction(this, "actGroupDelete", "Delete ...", "Delete Group", "Delete the group shown");
  connect(actCheckTag, &QAction::triggered, this, &TConfigEditor::btnCheckTagClick);
  connect(actDownExcel, &QAction::triggered, this, &TConfigEditor::btnDownExcelClick);
  connect(actUpExcel, &QAction::triggered, this, &TConfigEditor::btnUpExcelClick);
  connect(actBrokerDelete, &QAction::triggered, this, [this] {
    if (RzTabControl1->CloseShown()) RzTabControl1Close();
  });
  connect(actGroupDelete, &QAction::triggered, this, [this] {
    if (RzTabControl2->CloseShown()) RzTabControl2Close();
  });
  for (QAction* a : {actKS, actCheckTag, actDownExcel, actUpExcel}) {
    // The shortcuts work anywhere in the window, the grid included.
    a->setShortcutContext(Qt::WindowShortcut);
    // An action's shortcut works only once the action is attached to a widget.
    addAction(a);
  }

  RzTabControl1 = new TTabRow("Broker", this);
  RzTabControl1->setObjectName("RzTabControl1");
  RzTabControl1->fOnChange = [this] { RzTabControl1Change(); };
  RzTabControl1->fOnClose = [this] { RzTabControl1Close(); };

  auto* brokerPage = new QFrame(this);
  brokerPage->setFrameShape(QFrame::StyledPanel);
  Panel1 = Bar(brokerPage, "Panel1");
  btnAddBroker = BarButton(Panel1, "btnAddBroker", actBrokerAdd);
  btnEditBroker = BarButton(Panel1, "btnEditBroker", actBrokerEdit);
  Gap(Panel1);
  btnAddGroup = BarButton(Panel1, "btnAddGroup", actGroupAdd);
  static_cast<QHBoxLayout*>(Panel1->layout())->addStretch(1);

  RzTabControl2 = new TTabRow("Group", brokerPage);
  RzTabControl2->setObjectName("RzTabControl2");
  RzTabControl2->fOnChange = [this] { RzTabControl2Change(); };
  RzTabControl2->fOnClose = [this] { RzTabControl2Close(); };

  auto* groupPage = new QFrame(brokerPage);
  groupPage->setFrameShape(QFrame::StyledPanel);
  Panel2 = Bar(groupPage, "Panel2");
  btnEditGroup = BarButton(Panel2, "btnEditGroup", actGroupEdit);
  Gap(Panel2);
  btnAddKS = BarButton(Panel2, "btnAddKS", actKS);
  btnCheckTag = BarButton(Panel2, "btnCheckTag", "Check Tags", "Check Kestrane Tag");
  Gap(Panel2);
  btnDownExcel = BarButton(Panel2, "btnDownExcel", "Save to Excel", "Save to Excel");
  btnUpExcel = BarButton(Panel2, "btnUpExcel", "Load from Excel", "Load from Excel");
  Gap(Panel2);
  auto* topicCaption = new QLabel("Topic:", Panel2);
  Panel2->layout()->addWidget(topicCaption);
  RzLabel1 = new QLabel(Panel2);
  RzLabel1->setObjectName("RzLabel1");
  // A screen reader reads the topic itself; the caption beside it says what it is.
  RzLabel1->setAccessibleDescription("Topic");
  RzLabel1->setTextFormat(Qt::PlainText);
  RzLabel1->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // A long topic must not widen the window.
  RzLabel1->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  static_cast<QHBoxLayout*>(Panel2->layout())->addWidget(RzLabel1, 1);
  connect(btnCheckTag, &QToolButton::clicked, this, &TConfigEditor::btnCheckTagClick);
  connect(btnDownExcel, &QToolButton::clicked, this, &TConfigEditor::btnDownExcelClick);
  connect(btnUpExcel, &QToolButton::clicked, this, &TConfigEditor::btnUpExcelClick);

  fGrid = new TItemGridModel(this);
  // The grid writes the user's cells into the items itself; each one is an edit of the document.
  fGrid->SetCellChange([this](int, int, const QString&) { Q_EMIT DocumentEdited(); });
  NiceGrid1 = new TItemGridView(fGrid, groupPage);
  NiceGrid1->setObjectName("NiceGrid1");
  NiceGrid1->setAccessibleName("Items");
  NiceGrid1->fOpenItem = [this] { NiceGrid1DblClick(); };
  connect(NiceGrid1, &QAbstractItemView::doubleClicked, this, [this] { NiceGrid1DblClick(); });

  auto* groupLayout = new QVBoxLayout(groupPage);
  groupLayout->setContentsMargins(0, 0, 0, 0);
  groupLayout->setSpacing(0);
  groupLayout->addWidget(Panel2);
  groupLayout->addWidget(NiceGrid1, 1);

  auto* brokerLayout = new QVBoxLayout(brokerPage);
  brokerLayout->setContentsMargins(0, 0, 0, 0);
  brokerLayout->setSpacing(0);
  brokerLayout->addWidget(Panel1);
  brokerLayout->addWidget(RzTabControl2);
  brokerLayout->addWidget(groupPage, 1);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(RzTabControl1);
  layout->addWidget(brokerPage, 1);

  // Keyboard order follows the picture: broker row, its bar, group row, its bar, grid.
  QWidget* order[] = {RzTabControl1->Bar(), RzTabControl1->MenuButton(), btnAddBroker, btnEditBroker, btnAddGroup,
                      RzTabControl2->Bar(), RzTabControl2->MenuButton(), btnEditGroup, btnAddKS, btnCheckTag,
                      btnDownExcel, btnUpExcel, NiceGrid1};
  // Each call places one widget right after the one before, so the chain has to be built from
  // front to back.
  for (size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);
  // The grid is where the user types.
  setFocusProxy(NiceGrid1);
  // Tabs from anywhere in the window: Ctrl+PageDown/PageUp the groups, with Shift the brokers.
  const struct {
    QKeyCombination key;
    TTabRow* row;
    int step;
  } steps[] = {{Qt::CTRL | Qt::Key_PageDown, RzTabControl2, 1},
               {Qt::CTRL | Qt::Key_PageUp, RzTabControl2, -1},
               {Qt::CTRL | Qt::SHIFT | Qt::Key_PageDown, RzTabControl1, 1},
               {Qt::CTRL | Qt::SHIFT | Qt::Key_PageUp, RzTabControl1, -1}};
  for (const auto& st : steps) {
    auto* sc = new QShortcut(QKeySequence(st.key), this, nullptr, nullptr, Qt::WindowShortcut);
    // Copied for the lambda, since the steps table is gone by the time a shortcut fires.
    TTabRow* row = st.row;
    const int step = st.step;
    connect(sc, &QShortcut::activated, this, [this, row, step] { StepTab(row, step); });
  }

  // Comes last because filling the tabs runs the change handlers, which use the grid, the topic
  // label and the actions made above.
  EditBroker(-1);
}

TConfigEditor::~TConfigEditor() = default;

// ---- selection ----

void TConfigEditor::EditBroker(int) {
  // Rebuilds the row from the document and goes to the first broker, whichever one was shown
  // before.
  RzTabControl1->Clear();
  for (const auto& br : fBrokers.Brokers) RzTabControl1->Add(Q(br->fCaption));
  if (RzTabControl1->Count() > 0) RzTabControl1->Select(0);  // runs RzTabControl1Change
  else ShowBroker();                                         // nothing to select: show nothing
}

void TConfigEditor::ShowBroker() {
  const int b = RzTabControl1->TabIndex();
  // The index is -1 without a selected tab; br then stays null and the group row is left empty.
  const TBroker* br = b >= 0 && static_cast<size_t>(b) < fBrokers.Brokers.size() ? fBrokers.Brokers[b].get() : nullptr;
  RzTabControl2->Clear();
  if (br)
    for (const auto& gr : br->Groups) RzTabControl2->Add(Q(gr->fCaption));
  if (RzTabControl2->Count() > 0) RzTabControl2->Select(0);  // runs RzTabControl2Change
  else RzTabControl2Change();                                // a broker without groups: the empty grid
}

void TConfigEditor::FetchGroup() {
  // A tab's position is the index into Brokers or Groups, so tabs and lists must change in step.
  // Clearing both first means that without a valid broker both stay null, and without a valid
  // group only fCGroup does.
  fCBroker = nullptr;
  fCGroup = nullptr;
  const int b = RzTabControl1->TabIndex();
  if (b < 0 || static_cast<size_t>(b) >= fBrokers.Brokers.size()) return;
  fCBroker = fBrokers.Brokers[b].get();
  const int g = RzTabControl2->TabIndex();
  if (g < 0 || static_cast<size_t>(g) >= fCBroker->Groups.size()) return;
  fCGroup = fCBroker->Groups[g].get();
}

void TConfigEditor::RzTabControl1Change() { ShowBroker(); }

void TConfigEditor::StepTab(TTabRow* row, int step) {
  const int n = row->Count();
  // With fewer than two tabs there is nowhere to go, and with none the remainder below would
  // divide by zero.
  if (n < 2) return;
  // Wraps at both ends: of 3 tabs, stepping -1 from 0 gives (0 - 1 + 3) % 3 = 2, and +1 from 2
  // gives 6 % 3 = 0. Adding n keeps the value from going negative.
  row->Select(((row->TabIndex() < 0 ? 0 : row->TabIndex()) + step + n) % n);
}

void TConfigEditor::RzTabControl2Change() {
  FetchGroup();
  // Check marks belong to the group that was shown before, so the column goes away with it.
  fGrid->SetCheckColumn(false);
  NiceGrid1->setUpdatesEnabled(false);
  ShowItem(-1);
  RzLabel1->setText(fCGroup ? Q(fCGroup->fTopic) : QString());
  NiceGrid1->setUpdatesEnabled(true);
  UpdateCommands();
}

// ---- grid ----

void TConfigEditor::ShowItem(int idx) {
  FetchGroup();
  // A negative index reloads the whole group, as needed when the number of rows may have changed.
  // Any other index refreshes that one row, after making sure the grid shows the selected group.
  if (idx < 0) {
    fGrid->ShowGroup(fCGroup);
    return;
  }
  if (fGrid->Group() != fCGroup) fGrid->ShowGroup(fCGroup);
  fGrid->RowChanged(idx);
}

void TConfigEditor::NiceGrid1CellChange(int ACol, int ARow, const QString& text) {
  if (Locked() || ACol < 0 || ACol >= TItemGridModel::kItemCols || ARow < 0) return;
  FetchGroup();
  if (!fCGroup) return;
  if (fGrid->Group() != fCGroup) fGrid->ShowGroup(fCGroup);
  // The grid writes the item (a new one on the empty last row) and reports the edit.
  fGrid->setData(fGrid->index(std::min(ARow, fGrid->Rows() - 1), ACol), text);
}

// ---- item dialog ----

void TConfigEditor::PointDialogAt(TMQTTItem* item) {
  // Remembered here as well, because DoneItem has to know which item the dialog is working on,
  // whether or not a hook is set.
  fDialogItemNow = item;
  if (fSetDialogItem) fSetDialogItem(item);
}

void TConfigEditor::FetchItem() {
  FetchGroup();
  // The dialog must let go before the reset below destroys an unconfirmed item, or it would keep a
  // dangling pointer.
  PointDialogAt(nullptr);
  fNewItem.reset();
  if (!fCGroup) return;
  const int row = NiceGrid1->CurrentRow();
  if (row >= 0 && static_cast<size_t>(row) < fCGroup->Items.size()) {
    PointDialogAt(fCGroup->Items[row].get());
  } else {
    // On the empty last row the dialog gets a fresh item that only fNewItem owns; it joins the
    // group when DoneItem confirms it.
    fNewItem = NewItem();
    PointDialogAt(fNewItem.get());
  }
}

void TConfigEditor::NiceGrid1DblClick() {
  if (Locked() || NiceGrid1->CurrentRow() < 0) return;
  FetchItem();
  // FetchItem may already have made a new item and pointed the dialog at it, so both are undone
  // when no dialog can be shown.
  if (!fCGroup || !fShowItemDialog) {
    PointDialogAt(nullptr);
    fNewItem.reset();
    return;
  }
  fShowItemDialog([this](TNotifyMode md) { DoneItem(md); });
  // However the dialog was closed, a new item it did not confirm is gone and the dialog points
  // at nothing.
  PointDialogAt(nullptr);
  fNewItem.reset();
}

// Handles the dialog's answer. mdOK and mdNext append a new item, or redraw the row of an existing
// one, for which nothing is copied back here; mdNext then moves the dialog to the following row.
// mdCancel discards an unconfirmed new item and leaves existing ones alone.
void TConfigEditor::DoneItem(TNotifyMode md) {
  FetchGroup();
  // Kept in a local because PointDialogAt(nullptr) clears fDialogItemNow before the work is done.
  TMQTTItem* const item = fDialogItemNow;
  const bool isNew = fNewItem && item == fNewItem.get();
  if (md == mdCancel) {
    if (isNew) {
      PointDialogAt(nullptr);
      fNewItem.reset();
    }
    return;
  }
  if (md != mdOK && md != mdNext) return;
  if (!fCGroup || !item) return;
  auto& items = fCGroup->Items;
  if (isNew) {
    PointDialogAt(nullptr);
    if (fGrid->Group() != fCGroup) fGrid->ShowGroup(fCGroup);
    // Its row takes the empty last row's place, and a new empty row follows.
    fGrid->AppendItem(std::move(fNewItem));
  } else {
    size_t i = 0;
    while (i < items.size() && items[i].get() != item) ++i;
    if (i == items.size()) return;  // neither ours nor the group's: nothing to store
    ShowItem(static_cast<int>(i));
  }
  const int cur = NiceGrid1->CurrentRow();
  Q_EMIT DocumentEdited();
  if (md != mdNext) return;
  NiceGrid1->SetCurrentRow(cur + 1);
  // Read back from the view instead of assuming cur + 1. With 3 items and row 2 confirmed, row 3
  // is the empty last row: 3 < 3 fails, and the dialog is given a new item.
  const int next = NiceGrid1->CurrentRow();
  if (next >= 0 && static_cast<size_t>(next) < items.size()) {
    PointDialogAt(items[next].get());
  } else {
    fNewItem = NewItem();
    PointDialogAt(fNewItem.get());
  }
}

// ---- names ----

std::string TConfigEditor::FreeBrokerName(const TBrokers& brokers) {
  std::unordered_set<std::string> taken;
  // Broker names are compared without regard to ASCII case, so an existing "BROKER1" makes the
  // first free name Broker2.
  for (const auto& br : brokers.Brokers) taken.insert(AsciiUpper(br->fCaption));
  for (int n = 1; n <= kLastBroker; ++n) {
    std::string name = "Broker" + std::to_string(n);
    if (!taken.count(AsciiUpper(name))) return name;
  }
  return {};
}

std::string TConfigEditor::FreeGroupName(const TBroker& broker) {
  std::unordered_set<std::string> taken;
  // Group names are compared exactly, unlike broker names: "group1" leaves Group1 free.
  for (const auto& gr : broker.Groups) taken.insert(gr->fCaption);
  for (int n = 1; n <= kLastGroup; ++n) {
    std::string name = "Group" + std::to_string(n);
    if (!taken.count(name)) return name;
  }
  return {};
}

std::unique_ptr<TMQTTGroup> TConfigEditor::NewGroup() {
  auto gr = std::make_unique<TMQTTGroup>();
  // With no broker selected, an empty one lets the same search run and the name becomes Group1.
  static const TBroker kNoBroker;
  gr->fCaption = FreeGroupName(fCBroker ? *fCBroker : kNoBroker);
  gr->fTopic = gr->fCaption;
  return gr;
}

std::unique_ptr<TMQTTItem> TConfigEditor::NewItem() {
  static const TMQTTGroup kNoGroup;
  return MakeItem(TItemNamer(fCGroup ? *fCGroup : kNoGroup).Next());
}

// ---- commands ----

bool TConfigEditor::Confirm(const QString& text) {
  // No is the default button, so pressing Return by habit deletes nothing, and any answer other
  // than Yes counts as a refusal.
  return MsgBox(this, QMessageBox::Question, QStringLiteral("Velmora"), text,
                QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}

void TConfigEditor::actBrokerAddExecute() {
  if (Locked()) return;
  auto br = std::make_unique<TBroker>();
  br->fCaption = FreeBrokerName(fBrokers);
  // Set by hand because NewGroup looks for a free name in fCBroker. The pointer survives the
  // push_back below, since the list takes over the unique_ptr and the broker itself does not move.
  fCBroker = br.get();
  fBrokers.Brokers.push_back(std::move(br));
  fCBroker->Groups.push_back(NewGroup());
  // The document is complete before the tab is selected, because selecting runs the change
  // handlers, which look the broker up by its tab position.
  RzTabControl1->Select(RzTabControl1->Add(Q(fCBroker->fCaption)));
  SetBatu();
  Q_EMIT DocumentEdited();
}

void TConfigEditor::actGroupAddExecute() {
  if (Locked()) return;
  FetchGroup();
  if (!fCBroker) return;
  fCBroker->Groups.push_back(NewGroup());
  RzTabControl2->Select(RzTabControl2->Add(Q(fCBroker->Groups.back()->fCaption)));
  SetBatu();
  Q_EMIT DocumentEdited();
}

void TConfigEditor::actBrokerEditExecute() {
  if (Locked()) return;
  FetchGroup();
  if (!fCBroker || !fEditBroker) return;
  // A false result counts as no change: the caption stays and no edit is reported.
  if (!fEditBroker(*fCBroker)) return;
  RzTabControl1->SetCaption(RzTabControl1->TabIndex(), Q(fCBroker->fCaption));
  SetBatu();
  Q_EMIT DocumentEdited();
}

void TConfigEditor::actGroupEditExecute() {
  if (Locked()) return;
  FetchGroup();
  if (!fCGroup || !fEditGroup) return;
  if (!fEditGroup(*fCGroup)) return;
  RzTabControl2->SetCaption(RzTabControl2->TabIndex(), Q(fCGroup->fCaption));
  // The topic label is otherwise set only when a group is selected, so an edited topic has to be
  // put there here.
  RzLabel1->setText(Q(fCGroup->fTopic));
  Q_EMIT DocumentEdited();
}

void TConfigEditor::RzTabControl1Close() {
  if (Locked()) return;
  const int b = RzTabControl1->TabIndex();
  // The last broker cannot be removed; actBrokerDelete is disabled by the same count.
  if (b < 0 || static_cast<size_t>(b) >= fBrokers.Brokers.size() || RzTabControl1->Count() < 2) return;
  // The broker named in the question is the one of the selected tab, and the one removed.
  const TBroker& br = *fBrokers.Brokers[b];
  if (!Confirm(QString::fromUtf8("ブローカー\"") + Q(br.fCaption) + QString::fromUtf8("\"を削除しますか?"))) return;
  fCBroker = nullptr;
  fCGroup = nullptr;
  fGrid->ShowGroup(nullptr);  // the grid must not show a group that is gone
  // Erased before its tab is removed: Remove selects a neighbour, whose change handler uses the
  // tab position as an index into the shortened list.
  fBrokers.Brokers.erase(fBrokers.Brokers.begin() + b);
  RzTabControl1->Remove(b);  // selects the tab before and shows it
  SetBatu();
  Q_EMIT DocumentEdited();
}

void TConfigEditor::RzTabControl2Close() {
  if (Locked()) return;
  FetchGroup();
  const int g = RzTabControl2->TabIndex();
  // A non-null fCGroup also proves that g is a valid index, since FetchGroup has just checked the
  // same tab position.
  if (!fCGroup || RzTabControl2->Count() < 2) return;
  if (!Confirm(QString::fromUtf8("グループ\"") + Q(fCGroup->fCaption) + QString::fromUtf8("\"を削除しますか?"))) return;
  fCGroup = nullptr;
  fGrid->ShowGroup(nullptr);  // the grid must not show a group that is gone
  fCBroker->Groups.erase(fCBroker->Groups.begin() + g);
  RzTabControl2->Remove(g);  // selects the tab before and shows it
  SetBatu();
  Q_EMIT DocumentEdited();
}

void TConfigEditor::actKSExecute() {
  if (Locked()) return;
  FetchGroup();
  if (!fCGroup) return;
  auto& items = fCGroup->Items;
  // The grid always has a current cell; without one, start at the empty last row all the same.
  size_t r = static_cast<size_t>(NiceGrid1->CurrentRow());
  // The negative case is tested on the int, as -1 turned into size_t is a huge number. r equal to
  // items.size() is valid and means the empty last row.
  if (NiceGrid1->CurrentRow() < 0 || r > items.size()) r = items.size();
  std::string text;
  bool changed = false;
  if (fBrowseTags && fBrowseTags(text)) {
    FetchGroup();  // the dialog was modal, but do not trust a reference across it
    if (fCGroup) {
      auto& list = fCGroup->Items;
      std::unique_ptr<TItemNamer> namer;
      for (std::string& tag : TagLines(text)) {
        // Tags are written over existing items from row r on, then into new ones. With 3 items,
        // row 2 and tags A, B, C, item 2 gets A while B and C go into new items 3 and 4.
        if (r >= list.size()) {
          // Made when the first new item is needed and kept for the rest of the loop, so the
          // captions are gathered once and names already handed out are not given again.
          if (!namer) namer = std::make_unique<TItemNamer>(*fCGroup);
          list.push_back(MakeItem(namer->Next()));
          r = list.size() - 1;
        }
        list[r]->fKSTAG = std::move(tag);
        ++r;
        changed = true;
      }
    }
  }
  ShowItem(-1);
  if (changed) Q_EMIT DocumentEdited();
}

void TConfigEditor::btnCheckTagClick() {
  if (Locked()) return;
  FetchGroup();
  if (!fCGroup) return;
  // Kept only to compare after the request, when the selected group is fetched again.
  const TMQTTGroup* group = fCGroup;
  const auto& items = fCGroup->Items;
  fGrid->SetCheckColumn(true);
  std::vector<std::pair<std::string, std::int32_t>> list;
  list.reserve(items.size());
  for (size_t j = 0; j < items.size(); ++j) {
    // -1 means no id; a tag that still has it after the request is marked **NG**. The old mark is
    // blanked at the same time, so nothing outdated shows while the server is asked.
    list.emplace_back(items[j]->fKSTAG, -1);
    fGrid->SetMark(static_cast<int>(j), {});
  }
  // An empty list asks nothing. Otherwise the tag server is asked off the window thread (it may
  // take up to its request limit to answer); the commands are locked until it has.
  bool asked = true;
  if (!list.empty()) {
    auto resolve = fResolveTagIds;
    // Plain variables are enough for the worker to write to by reference: Run joins its thread
    // before returning, so they outlive the work and are read only after the last write.
    bool done = false;
    const bool finished = fTagWork->Run(
        [&] {
          asked = resolve && resolve(list);
          done = true;
        },
        fCancelResolve, window());
    // The marks stay blank on this way out; judging a partly answered list would show tags as
    // missing that were never looked up.
    if (!finished || !done) {
      Q_EMIT StatusText(QStringLiteral("The tag check was cancelled: no tag was checked."));
      return;
    }
  }
  // The commands were locked meanwhile, so the group shown is still the one asked about.
  FetchGroup();
  if (fCGroup != group) return;
  NiceGrid1->setUpdatesEnabled(false);
  for (size_t j = 0; j < list.size(); ++j)
    fGrid->SetMark(static_cast<int>(j), list[j].second == -1 ? "**NG**" : "OK");
  NiceGrid1->setUpdatesEnabled(true);
  Q_EMIT StatusText(asked ? QString() : QStringLiteral("The tag server could not be asked: no tag was checked."));
}

void TConfigEditor::btnDownExcelClick() {
  if (Locked()) return;
  FetchGroup();
  if (fCGroup && fSaveToExcel) fSaveToExcel(*fCGroup);
}

void TConfigEditor::btnUpExcelClick() {
  if (Locked()) return;
  FetchGroup();
  if (!fCGroup || !fLoadFromExcel) return;
  const bool replaced = fLoadFromExcel(*fCGroup);
  // The check marks belonged to the items that were replaced.
  if (replaced) fGrid->SetCheckColumn(false);
  // The items may be different objects now, so the grid reads the whole group anew instead of
  // refreshing single rows.
  ShowItem(-1);
  if (replaced) Q_EMIT DocumentEdited();
}

// ---- run state ----

void TConfigEditor::SetBatu() {
  // Tabs can be closed only while nothing holds the document, the same condition the close
  // handlers check again.
  const bool locked = Locked();
  RzTabControl1->SetClosable(!locked);
  RzTabControl2->SetClosable(!locked);
}

// Three separate sources, so the end of one does not unlock the editor while another is still on.
bool TConfigEditor::Locked() const { return fRunning || fBusy || fTagWork->Running(); }

void TConfigEditor::SetBusy(bool busy) {
  fBusy = busy;
  // Goes after the flag is set, since UpdateCommands and SetBatu both work out their state from
  // Locked().
  UpdateCommands();
  SetBatu();
}

void TConfigEditor::SetRunning(bool running) {
  fRunning = running;
  UpdateCommands();
  SetBatu();
}

void TConfigEditor::UpdateCommands() {
  // Fetched anew so that the enabled states match the tabs selected now.
  FetchGroup();
  // A run, the tag check or the spreadsheet exchange holds the document: nothing edits it meanwhile.
  const bool stopped = !Locked();
  const bool broker = fCBroker != nullptr;
  const bool group = fCGroup != nullptr;
  actBrokerAdd->setEnabled(stopped);
  actBrokerEdit->setEnabled(stopped && broker);
  actGroupAdd->setEnabled(stopped && broker);
  actGroupEdit->setEnabled(stopped && group);
  actKS->setEnabled(stopped && group);
  // These three buttons have no default action, so they are switched here alongside the actions
  // for the same commands.
  btnCheckTag->setEnabled(stopped && group);
  btnDownExcel->setEnabled(stopped && group);
  btnUpExcel->setEnabled(stopped && group);
  actCheckTag->setEnabled(stopped && group);
  actDownExcel->setEnabled(stopped && group);
  actUpExcel->setEnabled(stopped && group);
  // More than one tab is required, matching the close handlers, which refuse to remove the last
  // broker or group.
  actBrokerDelete->setEnabled(stopped && RzTabControl1->Count() > 1);
  actGroupDelete->setEnabled(stopped && RzTabControl2->Count() > 1);
  // Typing into cells does not pass through the actions, so the grid is closed to edits
  // separately.
  NiceGrid1->SetReadOnly(!(stopped && group));
}
