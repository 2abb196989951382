#pragma once
// The spreadsheet exchange: a group's items to and from a worksheet of an .xlsx workbook file.
// openpyxl does the file work inside the embedded interpreter, in a private module (never
// __main__, so the operator's func1..func8 stay untouched), with plain string lists in and out.
// Python is started here on first use when no run has started it. Call from the main thread.
//
// Worksheet layout: row 1 the titles, then one item per row (A caption, B description, C JSON
// key, D tag, E etc), the list ending at the first row whose column A is empty.
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/KSCludLdConst.h"

// The item grid's first five column titles, written into row 1.
inline constexpr std::array<const char*, 5> kExcelTitles = {"Item Name", "Description", "JSON Key", "KSTag", "Etc"};
// An import reads rows 2 up to this one at most.
inline constexpr int kExcelLastRow = 5002;
// The most items an import reads back, so the most an export should write.
inline constexpr size_t kExcelMaxItems = kExcelLastRow - 1;

enum TExcelStatus {
  esOk,
  esNoBook,   // no workbook file at that path
  esNoSheet,  // no worksheet named like the group (or no active worksheet)
  esError,    // refused or failed; fMessage says why, nothing was changed
};

struct TExcelResult {
  TExcelStatus fStatus = esError;
  std::string fMessage;  // for the operator; empty on success
  std::string fSheet;    // the worksheet used, as the workbook spells its name
  size_t fCount = 0;     // items written or read
  size_t fLeftOut = 0;   // an import: item rows after kExcelLastRow that were not read
};

// Why the group caption cannot name a worksheet, or "" when it can. The empty caption stands for
// the workbook's active sheet and is accepted.
std::string SheetNameFault(std::string_view caption);
// True for a path ending in ".xlsx" (any letter case): the only kind read and written.
bool IsXlsxPath(std::string_view path);
// The lock file that LibreOffice keeps beside a workbook it has open, or "" when there is none.
std::string WorkbookLockFile(const std::string& path);

// Writes the titles, the group's items and one empty row into the worksheet named like the
// group's caption (letter case ignored; added when missing; "" = the active sheet), creating the
// workbook when the file is missing. Other rows, cells and worksheets are kept. The file is
// replaced atomically; on any failure it is as it was.
TExcelResult ExportItems(const std::string& path, const TMQTTGroup& group);
// Reads the items of the worksheet named sheetName ("" = the active sheet) into *items; *items is
// only assigned when the whole read succeeded.
TExcelResult ReadItems(const std::string& path, const std::string& sheetName,
                       std::vector<std::unique_ptr<TMQTTItem>>* items);
// ReadItems with the group's caption; the group's items are replaced only on success.
TExcelResult ImportItems(const std::string& path, TMQTTGroup& group);

// A number read from a cell as text: the general number format (15 significant digits, whole
// numbers without ".0").
std::string ExcelNumberText(std::string_view pyRepr);
