#pragma once
// The monitor window: the log of everything the broker sessions do, with a pane that shows a
// row's body formatted, and the table of the run's tag values. It shows what the run engine
// reports; the program owns the engine and hands it here and to the main window, which drives
// the run and shows and hides this window.
#include <QTimer>
#include <QWidget>
#include <string>

#include "ui/TLogModel.h"
#include "ui/TTagGridModel.h"

class QAction;
class QLabel;
class QPlainTextEdit;
class QSplitter;
class QTabWidget;
class QTableView;
class QToolBar;
class TBrokers;
class TRunEngine;

class TForm5 : public QWidget {
  Q_OBJECT
 public:
  // engine: the program's run engine; it must outlive this window. Its log and tag rows come
  // here until this window goes.
  explicit TForm5(TRunEngine& engine, QWidget* parent = nullptr);
  ~TForm5() override;

  TRunEngine& Engine() { return fEngine; }

  // The log sink of every broker session; sender is not used.
  void DoLog(void* sender, const std::string& s1, const std::string& sbrk, const std::string& stop,
             const std::string& sbody);
  // Shows the first page.
  void FormCreate();
  // Clears the log; the body view keeps its text.
  void ToolButton1Click();
  // Shows the selected row's body, a JSON object formatted; nothing without a selected row.
  void ToolButton4Click();

  // The rows behind the two lists.
  TLogModel& LogModel() { return fLog; }
  TTagGridModel& TagModel() { return fTags; }
  // The date and time separators of the "Date" column (the system's by default).
  void SetDateSeparators(char dateSep, char timeSep) { fLog.SetSeparators(dateSep, timeSep); }

  QTabWidget* PageControl1 = nullptr;
  QToolBar* ToolBar1 = nullptr;
  QAction* ToolButton1 = nullptr;  // clear
  QAction* ToolButton2 = nullptr;  // follow new rows (down at start)
  QAction* ToolButton3 = nullptr;  // stop following
  QAction* ToolButton4 = nullptr;  // show the body
  QTableView* RzListView1 = nullptr;
  QSplitter* RzSplitter1 = nullptr;
  QPlainTextEdit* RzMemo1 = nullptr;
  QTableView* NiceGrid1 = nullptr;
  // What waits for each broker during a run: messages, bytes and the oldest's age, once a second.
  QLabel* QueueStatus = nullptr;
  void UpdateQueueStatus();
  // Per broker while a run goes: connected, sent, queued, dropped; refreshed once a second.
  QLabel* lblBrokerStatus = nullptr;
  void RefreshBrokerStatus();

 private:
  void BuildLogPage(QWidget* page);
  void BuildTagPage(QWidget* page);
  void RememberTopRow();
  void ApplyLogSync(int row, bool follow);

  const TBrokers& fDoc;
  TLogModel fLog;
  TTagGridModel fTags;
  TRunEngine& fEngine;
  QTimer* fStatusTimer = nullptr;
  std::int64_t fTopSerial = -1;  // the first row in view before a flush, as a serial of the log
};
