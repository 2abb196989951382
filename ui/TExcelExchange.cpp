#include "ui/TExcelExchange.h"

#include <QDir>
#include <QFileInfo>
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

QString Q(const std::string& s) { return QString::fromStdString(s); }

QString NotXlsx(const QString& path) {
  return QStringLiteral("\"%1\" is not an .xlsx workbook.\nOnly .xlsx workbooks are read and written here; "
                        ".xlsm, .xls and .ods files would lose content, so they are left alone.")
      .arg(QFileInfo(path).fileName());
}

}  // namespace

TExcelExchange::TExcelExchange() : fWork(std::make_unique<TBackgroundWork>()) {}

TExcelExchange::~TExcelExchange() = default;

// Runs one workbook call off the window thread; Escape (or Cancel) interrupts its Python. The
// interpreter is started here first, on the window thread, which outlives every other caller.
static bool RunWorkbookCall(TBackgroundWork& work, QWidget* parent, const std::function<void()>& call) {
  TPythonEngine::Instance().Load();
  return work.Run(call, [] { TPythonEngine::Instance().Interrupt(); }, parent ? parent->window() : nullptr);
}

void TExcelExchange::Status(const QString& text) const {
  if (fStatus) fStatus(text);
}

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
  const QString path = AskSaveFile(parent, kSaveTitle, StartPath(docPath), kFilter, kSuffix,
                                   /*confirmOverwrite=*/false);  // one worksheet is updated, the rest kept
  if (path.isEmpty()) return false;
  fLastBook = path;
  if (!IsXlsxPath(path.toStdString())) {
    MsgBox(parent, QMessageBox::Warning, kSaveTitle, NotXlsx(path));
    Status(QStringLiteral("Not saved to Excel"));
    return false;
  }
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
  QString text = QStringLiteral("%1 items saved to worksheet \"%2\" of %3")
                     .arg(r.fCount)
                     .arg(Q(r.fSheet), QFileInfo(path).fileName());
  // The list ends at the first row without a name: a later load stops there.
  for (size_t i = 0; i < group->Items.size(); ++i) {
    if (group->Items[i]->fCaption.empty()) {
      text += QStringLiteral("; item %1 has no name, so a load stops before it").arg(i + 1);
      break;
    }
  }
  Status(text);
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
  const std::string sheet = group->fCaption;
  if (fProgress) fProgress(QStringLiteral("Loading from Excel %1 ... (Escape cancels)").arg(QFileInfo(path).fileName()));
  // Read on the worker into a list of its own; the group (which the grid shows) changes here.
  if (!RunWorkbookCall(*fWork, parent, [&] { r = ReadItems(file, sheet, &items); })) {
    Status(QStringLiteral("Not loaded from Excel: cancelled"));
    return false;
  }
  if (r.fStatus == esOk) group->Items = std::move(items);
  switch (r.fStatus) {
    case esOk:
      Status(QStringLiteral("%1 items loaded from worksheet \"%2\" of %3")
                 .arg(r.fCount)
                 .arg(Q(r.fSheet), QFileInfo(path).fileName()));
      if (fItemsReplaced) fItemsReplaced();
      return true;
    case esNoBook:
    case esNoSheet:
      Beep();
      Status(Q(r.fMessage));
      return false;
    case esError:
      break;
  }
  MsgBox(parent, QMessageBox::Critical, kLoadTitle, Q(r.fMessage) + QStringLiteral("\nThe items were not changed."));
  Status(QStringLiteral("Not loaded from Excel"));
  return false;
}
