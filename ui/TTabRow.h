#pragma once
// A row of tabs without pages (the content below is shared and refilled by the owner), with the
// selection rule the editor is built on, run by this class itself rather than left to when the
// tab bar's signals fire:
// - every change of the selected tab, by the user or by the program, runs the selection steps
//   (fOnChange) once; selecting the tab that is already selected runs nothing;
// - emptying the row leaves it without a selection and runs nothing, so that selecting its first
//   tab afterwards always counts as a change;
// - removing a tab always runs the steps, with the selection on the tab before the removed one,
//   on the first when the first was removed, and none when the row became empty.
// The selected tab is bold; a menu button lists all tabs; a close button sits on the selected
// tab exactly while the row has two or more tabs and closing is allowed.
#include <QString>
#include <QWidget>
#include <functional>

class QAbstractButton;
class QMenu;
class QTabBar;
class QToolButton;

class TTabRow : public QWidget {
  Q_OBJECT
 public:
  // what: "broker" or "group", for the accessible names.
  TTabRow(const QString& what, QWidget* parent = nullptr);

  std::function<void()> fOnChange;  // the selection steps
  std::function<void()> fOnClose;   // the close button (or the close key) on the selected tab

  int Count() const;
  // The selected tab; -1 when there is none.
  int TabIndex() const { return fSel; }
  QString Caption(int i) const;
  void SetCaption(int i, const QString& caption);

  void Clear();
  // Appends a tab; the selection stays as it is.
  int Add(const QString& caption);
  void Select(int i);
  void Remove(int i);

  // The run-state half of the close rule (false while the gateway runs).
  void SetClosable(bool closable);
  // A close button is shown on the selected tab.
  bool CloseShown() const { return fCloseOn >= 0; }

  QTabBar* Bar() const { return fBar; }
  QToolButton* MenuButton() const { return fMenuBtn; }
  QAbstractButton* CloseButton() const { return fCloseBtn; }

 private:
  void UserChanged(int i);
  void PlaceClose();
  void DetachClose();
  void FillMenu();
  void RunSteps();

  QTabBar* fBar;
  QToolButton* fMenuBtn;
  QMenu* fMenu;
  QAbstractButton* fCloseBtn;
  int fSel = -1;
  int fCloseOn = -1;  // the tab carrying the close button
  bool fClosable = true;
};
