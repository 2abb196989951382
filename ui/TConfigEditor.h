#pragma once
// The main window's editing area: the broker tab row with its button bar, the group tab row with
// its button bar and topic label, and the item grid of the selected group. It edits the one
// configuration in place; the main window owns the configuration and the dialogs and reaches
// them through the hooks below.
//
// Every editing command takes its broker and group from the selected tab indexes at the moment it
// runs (FetchGroup), so no command acts on a broker or group other than the one shown. Without a
// selected group (a document without brokers or groups) the grid is empty and read-only and the
// group and item commands are disabled.
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/KSCludLdConst.h"
#include "ui/TItemNotify.h"

class QAction;
class QLabel;
class QToolButton;
class TBackgroundWork;
class TItemGridModel;
class TItemGridView;
class TTabRow;

class TConfigEditor : public QWidget {
  Q_OBJECT
 public:
  explicit TConfigEditor(TBrokers& brokers, QWidget* parent = nullptr);
  ~TConfigEditor() override;

  // ---- operations ----
  // Rebuilds the broker tab row from the configuration and selects its first tab (which shows
  // that broker, its first group and the group's items). iTab is not used.
  void EditBroker(int iTab = -1);
  // Rebuilds the group tab row for the selected broker and selects its first tab.
  void ShowBroker();
  // fCBroker and fCGroup from the selected tab indexes (null where there is no selection).
  void FetchGroup();
  // Points the item dialog at the item of the grid's current row, or at a new item (held here,
  // not in the group) on the empty last row.
  void FetchItem();
  // Shows the selected group in the grid: idx < 0 all of it (after its item list was replaced),
  // else row idx again (after that item changed in place).
  void ShowItem(int idx);
  // A group and an item with free names within the selected broker and group; not added to any list.
  std::unique_ptr<TMQTTGroup> NewGroup();
  std::unique_ptr<TMQTTItem> NewItem();
  // The item dialog's notification.
  void DoneItem(TNotifyMode md);
  // Puts the close buttons where the close rule says: on the selected tab of a row with two or
  // more tabs, while the gateway is stopped.
  void SetBatu();
  // Run state from the main window: locks the commands, bars and grid, hides the close buttons.
  void SetRunning(bool running);
  bool Running() const { return fRunning; }
  // Work of the main window's that holds the document still (the spreadsheet exchange): every
  // command, bar and the grid are locked meanwhile, as during a run.
  void SetBusy(bool busy);
  // The tag check runs here, off the window thread; RunningChanged tells the main window to lock
  // its own commands too.
  TBackgroundWork& TagWork() { return *fTagWork; }

  // ---- handlers ----
  void RzTabControl1Change();
  void RzTabControl1Close();
  void RzTabControl2Change();
  void RzTabControl2Close();
  // A user's change of one grid cell.
  void NiceGrid1CellChange(int ACol, int ARow, const QString& text);
  void NiceGrid1DblClick();
  void actBrokerAddExecute();
  void actBrokerEditExecute();
  void actGroupAddExecute();
  void actGroupEditExecute();
  // Tag browse into the grid from the current row down.
  void actKSExecute();
  // Tag check: the sixth column with "OK" or "**NG**" per item. The tag server is asked on a
  // worker thread while the window goes on; Escape cancels (no mark is set then).
  void btnCheckTagClick();
  void btnDownExcelClick();
  void btnUpExcelClick();

  // The selection, plain references into the configuration (owned by it).
  TBroker* fCBroker = nullptr;
  TMQTTGroup* fCGroup = nullptr;

  // ---- hooks, set by the main window ----
  // The broker and group dialogs: true when the user pressed OK and the object was updated.
  std::function<bool(TBroker&)> fEditBroker;
  std::function<bool(TMQTTGroup&)> fEditGroup;
  // The item dialog: pointing it at the item to show (FetchItem and DoneItem call it; null: none),
  // and showing it modally with noti as its notification (fNoti).
  std::function<void(TMQTTItem* item)> fSetDialogItem;
  std::function<void(const TItemNotify& noti)> fShowItemDialog;
  // The spreadsheet exchange of the selected group's items. A load returns true when it replaced
  // the items; the grid is refreshed after every load. Neither may throw.
  std::function<void(const TMQTTGroup&)> fSaveToExcel;
  std::function<bool(TMQTTGroup&)> fLoadFromExcel;
  // The tag server: its selection dialog (default BrowseTags) and the id lookup for the tag check
  // on a connection of its own (default ResolveTagIds; false when the server could not be asked).
  // Tests replace them.
  std::function<bool(std::string& text)> fBrowseTags;
  std::function<bool(std::vector<std::pair<std::string, std::int32_t>>& list)> fResolveTagIds;
  // Makes a running fResolveTagIds end early, from the window thread (default: the tag server
  // library's disconnect, which fails the request waiting for its answer).
  std::function<void()> fCancelResolve;

  // ---- controls ----
  TTabRow* RzTabControl1;
  QWidget* Panel1;
  TTabRow* RzTabControl2;
  QWidget* Panel2;
  QLabel* RzLabel1;
  TItemGridView* NiceGrid1;
  TItemGridModel* fGrid;

  QAction* actBrokerAdd;
  QAction* actBrokerEdit;
  QAction* actGroupAdd;
  QAction* actGroupEdit;
  QAction* actKS;
  // The group bar's other buttons and the tabs' close buttons as commands, for the menus and
  // their shortcuts (the buttons themselves are also in the tab order).
  QAction* actCheckTag;
  QAction* actDownExcel;
  QAction* actUpExcel;
  QAction* actBrokerDelete;
  QAction* actGroupDelete;
  // Ctrl+PageDown / Ctrl+PageUp: the next or previous group tab; with Shift, broker tab.
  void StepTab(TTabRow* row, int step);

  QToolButton* btnAddBroker;
  QToolButton* btnEditBroker;
  QToolButton* btnAddGroup;
  QToolButton* btnEditGroup;
  QToolButton* btnAddKS;
  QToolButton* btnDownExcel;
  QToolButton* btnUpExcel;
  QToolButton* btnCheckTag;

  // The free names the editor gives new objects (exposed for their tests).
  static std::string FreeBrokerName(const TBrokers& brokers);
  static std::string FreeGroupName(const TBroker& broker);

 Q_SIGNALS:
  // The configuration was changed by an editing command.
  void DocumentEdited();
  // A text for the status bar (empty: nothing to say).
  void StatusText(const QString& text);

 private:
  // The item the dialog shows now, and the dialog told so.
  void PointDialogAt(TMQTTItem* item);
  // A run, the tag check or the main window's own work holds the document.
  bool Locked() const;
  void UpdateCommands();
  bool Confirm(const QString& text);

  TBrokers& fBrokers;
  bool fRunning = false;
  bool fBusy = false;
  TBackgroundWork* fTagWork = nullptr;
  // The item dialog's new item while it is outside the group.
  std::unique_ptr<TMQTTItem> fNewItem;
  TMQTTItem* fDialogItemNow = nullptr;
};
