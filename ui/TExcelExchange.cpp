/*
 * Moves the items of one group between memory and a worksheet in an .xlsx workbook. Both
 * directions follow one path: ask for a file, refuse other formats, run a single workbook call on
 * the worker, then report on the window thread through the hooks and message boxes. Saving warns
 * beforehand about items a later load would miss, while loading fills a separate list that takes
 * the group's place only on success. Both share the remembered workbook path, so each dialog
 * starts at the file last picked in either.
 */
#include "ui/TExcelExchange.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QStringList>
#include <QWidget>

#include "config/KSCludLdConst.h"
#include "excel/unitExcel.h"
#include "runtime/PyBinding.h"
#include "ui/TBackgroundWork.h"
#include "ui/TPrompts.h"

namespace {

const QString kSaveTitle = QStringLiteral("Save to Excel");
const QString kLoadTitle = QStringLiteral("Load from Excel");
const QString kFilter = QStringLiteral("Excel (*.xlsx)");
const QString kSuffix = QStringLiteral("xlsx");

// Decodes the bytes as UTF-8, which is also what toStdString produces for the paths handed the
// other way.
QString Q(const std::string& s) { return QString::fromStdString(s); }

// Both handlers answer with this text after the dialog, since the path that comes back may still
// carry another suffix despite the filter.
QString NotXlsx(const QString& path) {
  return QStringLiteral("\"%1\" is not an .xlsx workbook.\nOnly .xlsx workbooks are read and written here; "
                        ".xlsm, .xls and .ods files would lose content, so they are left alone.")
      .arg(QFileInfo(path).fileName());
}

// Before writing: what a later load would not bring back. False when the operator cancelled.
bool ConfirmWhatALoadLoses(QWidget* parent, const TMQTTGroup& group) {
  const auto& items = group.Items;
  // A load ends at the first row without a name.
  QStringList unnamed;
  size_t unnamedCount = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i]->fCaption.empty()) continue;
    // Counting goes on past ten so the total stays right, but only the first ten are listed: 12
    // unnamed items give ten lines and "and 2 more".
    if (++unnamedCount > 10) continue;
    QString what = QStringLiteral("item %1").arg(i + 1);
    // Without a name the item needs another handle to be found in the grid: its tag if it has one,
    // else its JSON key, else the position alone.
    if (!items[i]->fKSTAG.empty()) what += QStringLiteral(" (tag %1)").arg(Q(items[i]->fKSTAG));
    else if (!items[i]->fMQTTTag.empty()) what += QStringLiteral(" (JSON key %1)").arg(Q(items[i]->fMQTTTag));
    unnamed << what;
  }
  if (unnamedCount > 0) {
    if (unnamedCount > 10) unnamed << QStringLiteral("and %1 more").arg(unnamedCount - 10);
    // All four texts go into one arg call, which fills the places in a single pass, so a percent
    // sign in a group name or tag is not taken for a placeholder.
    const auto answer =
        MsgBox(parent, QMessageBox::Warning, kSaveTitle,
               QStringLiteral("%1 of group \"%2\" %3 no name:\n%4\n\n"
                              "Load from Excel stops at the first row without a name, so that item and every item "
                              "after it would not come back. Give them names in the grid first, or save all the same?")
                   .arg(unnamedCount == 1 ? QStringLiteral("This item") : QStringLiteral("These %1 items").arg(unnamedCount),
                        Q(group.fCaption), unnamedCount == 1 ? QStringLiteral("has") : QStringLiteral("have"),
                        unnamed.join(QStringLiteral("\n"))),
               QMessageBox::Save | QMessageBox::Cancel, QMessageBox::Cancel);
    if (answer != QMessageBox::Save) return false;
  }
  // This check also keeps the unsigned subtraction below from wrapping. A group can meet both
  // warnings, one after the other, and each has to be answered with Save.
  if (items.size() > kExcelMaxItems) {
    const auto answer =
        MsgBox(parent, QMessageBox::Warning, kSaveTitle,
               QStringLiteral("Group \"%1\" has %2 items, but Load from Excel reads back %3 at most (rows 2 to %4): "
                              "the last %5 would be written but not loaded again.\n\nSave all the same?")
                   .arg(Q(group.fCaption))
                   .arg(items.size())
                   .arg(kExcelMaxItems)
                   .arg(kExcelLastRow)
                   .arg(items.size() - kExcelMaxItems),
               QMessageBox::Save | QMessageBox::Cancel, QMessageBox::Cancel);
    if (answer != QMessageBox::Save) return false;
  }
  return true;
}

}  // namespace

TExcelExchange::TExcelExchange() : fWork(std::make_unique<TBackgroundWork>()) {}

// Defined here rather than in the header, which only forward-declares TBackgroundWork: unique_ptr
// needs the complete type to delete it.
TExcelExchange::~TExcelExchange() = default;

// Runs one workbook call off the window thread; Escape (or Cancel) interrupts its Python. The
// interpreter is started here first, on the window thread, which outlives every other caller.
static bool RunWorkbookCall(TBackgroundWork& work, QWidget* parent, const std::function<void()>& call) {
  TPythonEngine::Instance().Load();
  // The calls passed in capture their caller's locals by reference, so Run must not return before
  // the call has ended. False is read by both handlers as a cancel.
  return work.Run(call, [] { TPythonEngine::Instance().Interrupt(); }, parent ? parent->window() : nullptr);
}

void TExcelExchange::Status(const QString& text) const {
  // The hook is optional; calling an empty std::function would throw.
  if (fStatus) fStatus(text);
}

// Only the last suffix is replaced: "/data/line.v2.json" suggests "/data/line.v2.xlsx". With
// neither a remembered workbook nor a document path the result is empty.
QString TExcelExchange::StartPath(const QString& docPath) const {
  if (!fLastBook.isEmpty()) return fLastBook;
  if (docPath.isEmpty()) return {};
  const QFileInfo doc(docPath);
  return doc.absoluteDir().filePath(doc.completeBaseName() + QStringLiteral(".xlsx"));
}

bool TExcelExchange::btnDownExcelClick(QWidget* parent, const TMQTTGroup* group, const QString& docPath) {
  if (!group) return false;
  // Refused before the dialog: no file is touched for a name no worksheet can carry.
  if (const std::string fault = SheetNameFault(group->fCaption); !fault.empty()) {
    MsgBox(parent, QMessageBox::Warning, kSaveTitle,
           QStringLiteral("The group name \"%1\" cannot name a worksheet: %2.\nNothing was written.")
               .arg(Q(group->fCaption), Q(fault)));
    Status(QStringLiteral("Not saved to Excel"));
    return false;
  }
  if (!ConfirmWhatALoadLoses(parent, *group)) {
    Status(QStringLiteral("Not saved to Excel"));
    return false;
  }
  const QString path = AskSaveFile(parent, kSaveTitle, StartPath(docPath), kFilter, kSuffix,
                                   /*confirmOverwrite=*/false);  // one worksheet is updated, the rest kept
  if (path.isEmpty()) return false;
  // Remembered before the checks below, so even a refused or cancelled save makes this path the
  // next dialog's starting point, for loading too.
  fLastBook = path;
  if (!IsXlsxPath(path.toStdString())) {
    MsgBox(parent, QMessageBox::Warning, kSaveTitle, NotXlsx(path));
    Status(QStringLiteral("Not saved to Excel"));
    return false;
  }
  // A lock file only prompts a question, with No as the default, and it is asked before the worker
  // starts.
  if (const std::string lock = WorkbookLockFile(path.toStdString()); !lock.empty()) {
    const auto answer = MsgBox(parent, QMessageBox::Warning, kSaveTitle,
                               QStringLiteral("\"%1\" looks open in another program (its lock file %2 is beside it).\n"
                                              "That program may later overwrite what is saved now.\n\nSave anyway?")
                                   .arg(QFileInfo(path).fileName(), QFileInfo(Q(lock)).fileName()),
                               QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes) {
      Status(QStringLiteral("Not saved to Excel"));
      return false;
    }
  }
  TExcelResult r;
  const std::string file = path.toStdString();
  if (fProgress) fProgress(QStringLiteral("Saving to Excel %1 ... (Escape cancels)").arg(QFileInfo(path).fileName()));
  // The worker reads the group itself, not a copy, so the items must stay unchanged until the call
  // ends; the main window locks editing through RunningChanged meanwhile.
  if (!RunWorkbookCall(*fWork, parent, [&] { r = ExportItems(file, *group); }) && r.fStatus != esOk) {
    // The workbook is replaced only by a whole new file, so a cancelled save left it as it was.
    // (A cancel that came after the file was written changes nothing: the save is reported.)
    Status(QStringLiteral("Not saved to Excel: cancelled"));
    return false;
  }
  if (r.fStatus != esOk) {
    MsgBox(parent, QMessageBox::Critical, kSaveTitle, Q(r.fMessage) + QStringLiteral("\nNothing was written."));
    Status(QStringLiteral("Not saved to Excel"));
    return false;
  }
  // The number goes in first and the two names together in one call, so a percent sign in either
  // name stays plain text.
  Status(QStringLiteral("%1 items saved to worksheet \"%2\" of %3")
             .arg(r.fCount)
             .arg(Q(r.fSheet), QFileInfo(path).fileName()));
  return true;
}

bool TExcelExchange::btnUpExcelClick(QWidget* parent, TMQTTGroup* group, const QString& docPath) {
  if (!group) return false;
  const QString path = AskOpenFile(parent, kLoadTitle, StartPath(docPath), kFilter, kSuffix);
  if (path.isEmpty()) return false;
  fLastBook = path;
  if (!IsXlsxPath(path.toStdString())) {
    MsgBox(parent, QMessageBox::Warning, kLoadTitle, NotXlsx(path));
    Status(QStringLiteral("Not loaded from Excel"));
    return false;
  }
  TExcelResult r;
  std::vector<std::unique_ptr<TMQTTItem>> items;
  const std::string file = path.toStdString();
  // The name is copied so that the worker uses only locals of this function and never reaches into
  // the group.
  const std::string sheet = group->fCaption;
  if (fProgress) fProgress(QStringLiteral("Loading from Excel %1 ... (Escape cancels)").arg(QFileInfo(path).fileName()));
  // Read on the worker into a list of its own; the group (which the grid shows) changes here.
  if (!RunWorkbookCall(*fWork, parent, [&] { r = ReadItems(file, sheet, &items); })) {
    Status(QStringLiteral("Not loaded from Excel: cancelled"));
    return false;
  }
  // The old items are destroyed here, so pointers to them are invalid from this line on, and
  // whoever shows them must be refreshed through fItemsReplaced.
  if (r.fStatus == esOk) group->Items = std::move(items);
  switch (r.fStatus) {
    case esOk: {
      QString text = QStringLiteral("%1 items loaded from worksheet \"%2\" of %3")
                         .arg(r.fCount)
                         .arg(Q(r.fSheet), QFileInfo(path).fileName());
      // fCount holds the loaded rows and fLeftOut those past the limit, so 500 loaded and 20 left
      // out are reported as a worksheet listing 520 items.
      if (r.fLeftOut > 0) {
        text += QStringLiteral("; %1 rows after row %2 were left out").arg(r.fLeftOut).arg(kExcelLastRow);
        Status(text);
        // Must come before the message box: the box runs its own event loop, in which the grid
        // could repaint from items that no longer exist.
        if (fItemsReplaced) fItemsReplaced();
        MsgBox(parent, QMessageBox::Warning, kLoadTitle,
               QStringLiteral("Worksheet \"%1\" lists %2 items, but a group loads %3 at most (rows 2 to %4).\n"
                              "The first %3 were loaded; the %5 rows after row %4 were left out.")
                   .arg(Q(r.fSheet))
                   .arg(r.fCount + r.fLeftOut)
                   .arg(kExcelMaxItems)
                   .arg(kExcelLastRow)
                   .arg(r.fLeftOut));
        // Still true with rows left out, because the result tells whether the group's items were
        // replaced.
        return true;
      }
      Status(text);
      if (fItemsReplaced) fItemsReplaced();
      return true;
    }
    // A missing workbook or worksheet gets a beep and a status line instead of a box; the group is
    // untouched.
    case esNoBook:
    case esNoSheet:
      Beep();
      Status(Q(r.fMessage));
      return false;
    // Leaves the switch for the error box below, which can promise unchanged items because the
    // list is moved only on esOk.
    case esError:
      break;
  }
  MsgBox(parent, QMessageBox::Critical, kLoadTitle, Q(r.fMessage) + QStringLiteral("\nThe items were not changed."));
  Status(QStringLiteral("Not loaded from Excel"));
  return false;
}
