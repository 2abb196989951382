#pragma once
// The window side of the spreadsheet exchange: what the group bar's "Save to Excel"
// (btnDownExcel) and "Load from Excel" (btnUpExcel) do. The main window owns one of these, points
// the buttons' hooks at the two handlers and keeps the buttons disabled while a run is active.
// Dialogs, message boxes and the beep go through ui/TPrompts.h. The workbook itself is read and
// written on a worker thread (TBackgroundWork) while the window goes on; Escape cancels it.
#include <QString>
#include <functional>
#include <memory>

class QWidget;
class TBackgroundWork;
class TMQTTGroup;

class TExcelExchange {
 public:
  TExcelExchange();
  ~TExcelExchange();
  TExcelExchange(const TExcelExchange&) = delete;
  TExcelExchange& operator=(const TExcelExchange&) = delete;

  // A line for the status bar after each operation (a beep alone is silent on many desktops).
  std::function<void(const QString&)> fStatus;
  // What is under way while the workbook is read or written (the status bar, until fStatus).
  std::function<void(const QString&)> fProgress;
  // Called after an import replaced the group's items, so the grid is refreshed as a whole.
  std::function<void()> fItemsReplaced;

  // Export of the group's items into the worksheet named like the group in a workbook the user
  // picks. True when the workbook was written. A null group or a cancelled dialog does nothing.
  bool btnDownExcelClick(QWidget* parent, const TMQTTGroup* group, const QString& docPath);
  // Import of the group's items from a workbook the user picks; the items are replaced only when
  // the whole worksheet was read. True when they were replaced.
  bool btnUpExcelClick(QWidget* parent, TMQTTGroup* group, const QString& docPath);

  // Where both dialogs start: the last workbook used in this window, else the document's name
  // with ".xlsx" beside it. Kept in memory only.
  QString StartPath(const QString& docPath) const;
  const QString& LastBook() const { return fLastBook; }
  // The workbook work; RunningChanged tells the main window to lock its commands meanwhile.
  TBackgroundWork& Work() { return *fWork; }

 private:
  void Status(const QString& text) const;
  QString fLastBook;
  std::unique_ptr<TBackgroundWork> fWork;
};
