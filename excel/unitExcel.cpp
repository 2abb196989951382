/*
 * Moves a group's items to and from a worksheet of an .xlsx workbook, leaving the workbook itself
 * to embedded Python code. ExportItems and ReadItems check the path and pass lists of strings to
 * Call, which sets up the Python module on first use and turns the first answer row into a
 * TExcelResult. When reading, the rows after it each become one item, and ImportItems puts these
 * in place of the group's own. Both directions rely on the same five columns in the same order.
 * Path, sheet name and lock file checks need no Python.
 */
#include "excel/unitExcel.h"

#include <charconv>
#include <cstdlib>
#include <chrono>
#include <mutex>
#include <sys/stat.h>

#include "config/ValueFormat.h"
#include "runtime/PyBinding.h"
#include "runtime/PyWorker.h"

// The Python side, compiled in from xlsx_exchange.py.
std::string_view ExcelPythonSource();

namespace {

constexpr const char* kModule = "_velmora_xlsx";
// Far above any sane workbook, yet a stuck parse of a hostile file ends; the message functions'
// own watchdog limit is not touched.
constexpr std::chrono::milliseconds kCallLimit{120000};

// Runs the Python source once per process. The lock is held throughout, so a second thread waits
// until the module is complete. A failure leaves loaded false, and the next call tries again.
bool ExchangeReady(std::string* why) {
  static std::mutex m;
  static bool loaded = false;
  std::lock_guard<std::mutex> lk(m);
  if (loaded) return true;
  auto& py = TPythonEngine::Instance();
  std::string err;
  if (!py.Load(&err)) {
    *why = "Python could not be started: " + err;
    return false;
  }
  if (!py.ExecInModule(kModule, std::string(ExcelPythonSource()), &err, kCallLimit)) {
    *why = "The spreadsheet exchange could not be set up: " + err;
    return false;
  }
  loaded = true;
  return true;
}

// Calls the Python side; the first answer row is [status, text].
TExcelResult Call(const char* func, const TPythonEngine::TPyStringLists& args, TPythonEngine::TPyStringLists* rows) {
  TExcelResult r;
  // A message function abandoned at the last Stop holds the interpreter until it returns, which
  // may be never: say so rather than freeze the window waiting for it.
  if (TPyWorker::Instance().Busy()) {
    r.fMessage = "Python is still running a message function of the last run, which has not returned.\n"
                 "Try again later, or restart the program.";
    return r;
  }
  // Comes after the busy test because the set-up runs Python code too and would need the same
  // interpreter.
  if (!ExchangeReady(&r.fMessage)) return r;
  std::string err;
  if (!TPythonEngine::Instance().CallInModule(kModule, func, args, rows, &err, kCallLimit)) {
    r.fMessage = err;
    return r;
  }
  // The lines below index the first two cells of the first row, and ReadItems subtracts that row
  // from the count, so both rely on this test.
  if (rows->empty() || (*rows)[0].size() < 2) {
    r.fMessage = "The spreadsheet exchange gave no answer.";
    return r;
  }
  const std::string& status = (*rows)[0][0];
  // A status word not listed here becomes esError, and its text is then passed on as the message.
  r.fStatus = status == "ok" ? esOk : status == "nobook" ? esNoBook : status == "nosheet" ? esNoSheet : esError;
  if (r.fStatus == esOk) {
    r.fSheet = (*rows)[0][1];
    if ((*rows)[0].size() > 2) r.fLeftOut = std::strtoull((*rows)[0][2].c_str(), nullptr, 10);
  } else {
    r.fMessage = (*rows)[0][1];
  }
  return r;
}

// UTF-16 units, as the 31-character limit of worksheet names counts them.
size_t Utf16Length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    // A lead byte from 0xF0 on starts a four-byte sequence, a character beyond U+FFFF that takes a
    // surrogate pair. An emoji therefore counts as 2, an accented letter as 1.
    n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

// Folds ASCII letters only; other bytes must match exactly.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Returns the reason as a clause that ExportItems puts into its message, or an empty string when
// there is no fault. An empty caption counts as no fault here.
std::string SheetNameFault(std::string_view caption) {
  if (caption.empty()) return {};
  if (Utf16Length(caption) > 31) return "it is longer than 31 characters";
  for (unsigned char c : caption) {
    if (c < 0x20) return "it holds a control character";
    if (std::string_view(":\\/?*[]").find(char(c)) != std::string_view::npos)
      return "it holds one of the characters : \\ / ? * [ ]";
  }
  if (caption.front() == '\'' || caption.back() == '\'') return "it begins or ends with an apostrophe";
  if (EqualsNoCase(caption, "History")) return "\"History\" is a name the spreadsheet keeps for itself";
  return {};
}

bool IsXlsxPath(std::string_view path) {
  constexpr std::string_view ext = ".xlsx";
  // The size test comes first because the last test reads the character before the extension.
  // "a.XLSX" passes, while ".xlsx" and "dir/.xlsx" fail for want of a file name.
  return path.size() > ext.size() && EqualsNoCase(path.substr(path.size() - ext.size()), ext) &&
         path[path.size() - ext.size() - 1] != '/';
}

std::string WorkbookLockFile(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  // For "/data/book.xlsx" this is "/data/.~lock.book.xlsx#", the lock file some office programs
  // keep beside an open document. Only its existence is tested, so one left behind by a crash
  // counts as well.
  const std::string lock = folder + ".~lock." + path.substr(slash == std::string::npos ? 0 : slash + 1) + "#";
  struct stat st {};
  return ::stat(lock.c_str(), &st) == 0 ? lock : std::string();
}

std::string ExcelNumberText(std::string_view pyRepr) {
  double v = 0;
  const auto res = std::from_chars(pyRepr.data(), pyRepr.data() + pyRepr.size(), v);
  // Text that is not a number from end to end, or lies outside the range of a double, is returned
  // as it came. Otherwise "3.0" becomes "3" and "0.30000000000000004" becomes "0.3".
  if (res.ec != std::errc() || res.ptr != pyRepr.data() + pyRepr.size()) return std::string(pyRepr);
  return FormatGeneral(v);
}

TExcelResult ExportItems(const std::string& path, const TMQTTGroup& group) {
  TExcelResult r;
  if (!IsXlsxPath(path)) {
    r.fMessage = "Only .xlsx workbooks are written.";
    return r;
  }
  if (const std::string fault = SheetNameFault(group.fCaption); !fault.empty()) {
    r.fMessage = "The group name \"" + group.fCaption + "\" cannot name a worksheet: " + fault + ".";
    return r;
  }
  TPythonEngine::TPyStrings titles(kExcelTitles.begin(), kExcelTitles.end());
  // One flat list, row after row with five cells per item. The order of the pushes below must
  // match the titles and the order in which ReadItems takes the cells apart.
  TPythonEngine::TPyStrings cells;
  cells.reserve(group.Items.size() * 5);
  for (const auto& it : group.Items) {
    cells.push_back(it->fCaption);
    cells.push_back(it->fDesc);
    cells.push_back(it->fMQTTTag);
    cells.push_back(it->fKSTAG);
    cells.push_back(it->fETC);
  }
  TPythonEngine::TPyStringLists rows;
  r = Call("export_items", {{path, group.fCaption}, std::move(titles), std::move(cells)}, &rows);
  // Set only on success, so a failed export reports no written items.
  if (r.fStatus == esOk) r.fCount = group.Items.size();
  return r;
}

TExcelResult ReadItems(const std::string& path, const std::string& sheetName,
                       std::vector<std::unique_ptr<TMQTTItem>>* items) {
  TExcelResult r;
  if (!IsXlsxPath(path)) {
    r.fMessage = "Only .xlsx workbooks are read.";
    return r;
  }
  TPythonEngine::TPyStringLists rows;
  r = Call("read_items", {{path, sheetName, std::to_string(kExcelLastRow)}}, &rows);
  if (r.fStatus != esOk) return r;
  std::vector<std::unique_ptr<TMQTTItem>> read;
  read.reserve(rows.size() - 1);
  for (size_t i = 1; i < rows.size(); ++i) {
    auto& row = rows[i];
    // The first cell holds one letter per column and the other five hold the values, so every
    // index used below is covered by this test.
    if (row.size() != 6 || row[0].size() != 5) {
      // Discards what Call filled in, such as the sheet name; *items has not been touched yet.
      r = {};
      r.fMessage = "The spreadsheet exchange gave a malformed row.";
      return r;
    }
    // Letter c describes cell c + 1: an 'n' at index 3 reformats row[4], which becomes fKSTAG. The
    // other letters leave the text alone.
    for (size_t c = 0; c < 5; ++c)
      if (row[0][c] == 'n') row[c + 1] = ExcelNumberText(row[c + 1]);
    auto item = std::make_unique<TMQTTItem>();
    item->fCaption = std::move(row[1]);
    item->fDesc = std::move(row[2]);
    item->fMQTTTag = std::move(row[3]);
    item->fKSTAG = std::move(row[4]);
    item->fETC = std::move(row[5]);
    read.push_back(std::move(item));
  }
  r.fCount = read.size();
  *items = std::move(read);
  return r;
}

TExcelResult ImportItems(const std::string& path, TMQTTGroup& group) {
  std::vector<std::unique_ptr<TMQTTItem>> items;
  TExcelResult r = ReadItems(path, group.fCaption, &items);
  // Replaces the whole list and destroys the former items, so pointers to them must not be used
  // afterwards. On any other status the group stays as it was.
  if (r.fStatus == esOk) group.Items = std::move(items);
  return r;
}
