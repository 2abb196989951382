// The spreadsheet exchange without a window: what reaches the workbook file, as another reader
// sees it, and what an import makes of workbooks written by us and by other programs.
#include "excel/unitExcel.h"

#include <QJsonArray>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "ExcelTestUtil.h"
#include "runtime/PyBinding.h"

namespace {

using namespace exceltest;
using testsupport::ReadFile;
using testsupport::TempDir;
namespace fs = std::filesystem;

const Row kTitles = {"Item Name", "Description", "JSON Key", "KSTag", "Etc"};

// Item texts that a spreadsheet or a source text would readily turn into something else.
const Rows kAwkward = {
    {"=1+1", "12", "0012", "1e5", "TRUE"},
    {"#N/A", " lead", "trail ", "a\nb", "a\r\nb"},
    {"日本語", "😀 emoji", "quote\"'", "<b>&amp;</b>", "_x000D_"},
    {"Temp", "", "temp", "", ""},
    {"History", "tab\there", "-0", "1,5", "' apostrophe"},
};

// Peak memory of this process since the last reset (Linux: VmHWM, reset through clear_refs).
long VmKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  return -1;
}
long gRssAtReset = 0;
void ResetPeakRss() {
  std::ofstream("/proc/self/clear_refs") << "5";
  gRssAtReset = VmKiB("VmRSS:");
}
long PeakRssGrowthKiB() { return VmKiB("VmHWM:") - gRssAtReset; }
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kHeapMeasurable = false;
#else
constexpr bool kHeapMeasurable = true;
#endif

std::vector<QString> ColumnA(const QJsonObject& dump, const QString& sheet, int last) {
  std::vector<QString> out;
  for (int r = 1; r <= last; ++r) out.push_back(CellValue(dump, sheet, QString("A%1").arg(r)).toString());
  return out;
}

TEST(ExcelSheetName, RefusesWhatNoWorksheetCanBeCalled) {
  for (const char* ok : {"Group1", "", "日本語のグループ", "a'b", "History1", "Hist", "x.y-z (1)",
                         "1234567890123456789012345678901"}) {
    EXPECT_EQ(SheetNameFault(ok), "") << ok;
  }
  struct {
    std::string name;
    const char* why;
  } bad[] = {
      {"12345678901234567890123456789012", "longer than 31"},
      {"😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀", "longer than 31"},  // 32 UTF-16 units
      {"a:b", "one of the characters"},   {"a\\b", "one of the characters"}, {"a/b", "one of the characters"},
      {"a?b", "one of the characters"},   {"a*b", "one of the characters"},  {"a[b", "one of the characters"},
      {"a]b", "one of the characters"},   {"'ab", "apostrophe"},             {"ab'", "apostrophe"},
      {"History", "History"},             {"HISTORY", "History"},            {"a\tb", "control character"},
  };
  for (const auto& b : bad) EXPECT_NE(SheetNameFault(b.name).find(b.why), std::string::npos) << b.name;
}

TEST(ExcelPath, OnlyXlsx) {
  for (const char* p : {"a.xlsx", "/x/A.XLSX", "b.XlSx"}) EXPECT_TRUE(IsXlsxPath(p)) << p;
  for (const char* p : {"a.xlsm", "a.xls", "a.ods", "a.csv", ".xlsx", "/x/.xlsx", "a.xlsx/", "a"})
    EXPECT_FALSE(IsXlsxPath(p)) << p;
}

class Excel : public ::testing::Test {
 protected:
  std::string Book(const std::string& name = "items.xlsx") const { return fDir.File(name); }
  TempDir fDir;
};

TEST_F(Excel, ExportOfAGroupWithoutItemsWritesTitlesAndAnEmptyRow2) {
  auto g = Group("Group1");
  const TExcelResult r = ExportItems(Book(), *g);
  ASSERT_EQ(r.fStatus, esOk) << r.fMessage;
  EXPECT_EQ(r.fSheet, "Group1");
  const QJsonObject d = Dump(Book());
  EXPECT_EQ(d["sheets"].toArray(), QJsonArray{"Group1"});  // the new workbook's sheet, named; no stray "Sheet"
  for (int c = 0; c < 5; ++c) {
    const QString col(QChar('A' + c));
    EXPECT_EQ(CellValue(d, "Group1", col + "1").toString().toStdString(), kTitles[c]);
    EXPECT_TRUE(CellValue(d, "Group1", col + "2").isUndefined()) << col.toStdString();
  }
  std::vector<std::unique_ptr<TMQTTItem>> items;
  EXPECT_EQ(ReadItems(Book(), "Group1", &items).fStatus, esOk);
  EXPECT_TRUE(items.empty());
}

TEST_F(Excel, ExportWithFewerItemsLeavesOldRowsBelowAndImportReadsOnlyTheNewOnes) {
  auto g = Group("Group1", {{"a", "1", "", "", ""}, {"b", "2", "", "", ""}, {"c", "3", "", "", ""},
                            {"d", "4", "", "", ""}, {"e", "5", "", "", ""}});
  ASSERT_EQ(ExportItems(Book(), *g).fStatus, esOk);
  SetItems(*g, {{"x", "9", "k", "t", "e"}, {"y", "", "", "", ""}});
  ASSERT_EQ(ExportItems(Book(), *g).fStatus, esOk);
  const QJsonObject d = Dump(Book());
  EXPECT_EQ(ColumnA(d, "Group1", 6), (std::vector<QString>{"Item Name", "x", "y", "", "d", "e"}));
  EXPECT_TRUE(CellValue(d, "Group1", "B4").isUndefined());  // the whole row after the list is empty
  EXPECT_EQ(CellValue(d, "Group1", "B5").toString(), "4");
  auto back = Group("Group1", {{"old", "", "", "", ""}});
  const TExcelResult r = ImportItems(Book(), *back);
  ASSERT_EQ(r.fStatus, esOk) << r.fMessage;
  EXPECT_EQ(r.fCount, 2u);
  EXPECT_EQ(RowsOf(*back), (Rows{{"x", "9", "k", "t", "e"}, {"y", "", "", "", ""}}));
}

TEST_F(Excel, EveryCellIsWrittenAsTextAndComesBackUnchanged) {
  auto g = Group("Group1", kAwkward);
  ASSERT_EQ(ExportItems(Book(), *g).fStatus, esOk);
  const QJsonObject d = Dump(Book());
  // The file itself: no formula anywhere, every written cell a text cell.
  const QJsonObject raw = d["raw"].toObject()["xl/worksheets/sheet1.xml"].toObject();
  EXPECT_EQ(raw["formulas"].toInt(), 0);
  const QJsonObject types = raw["types"].toObject();
  for (size_t r = 0; r < kAwkward.size(); ++r)
    for (int c = 0; c < 5; ++c) {
      if (kAwkward[r][size_t(c)].empty()) continue;
      const QString coord = QString("%1%2").arg(QChar('A' + c)).arg(r + 2);
      EXPECT_EQ(types[coord].toString(), "inlineStr") << coord.toStdString();
      EXPECT_EQ(CellValue(d, "Group1", coord).toString().toStdString(), kAwkward[r][size_t(c)]) << coord.toStdString();
    }
  auto back = Group("Group1");
  ASSERT_EQ(ImportItems(Book(), *back).fStatus, esOk);
  EXPECT_EQ(RowsOf(*back), kAwkward);
}

TEST_F(Excel, ExportThenImportRestoresTheItemsAndTheDocumentByteForByte) {
  TBrokers doc;
  doc.DoInit();
  TMQTTGroup& g = *doc.Brokers.at(0)->Groups.at(0);
  Rows rows = kAwkward;
  rows.push_back({std::string(32767, 'L'), "longest cell", "", "", ""});
  for (int i = 0; i < 300; ++i) rows.push_back({"Item" + std::to_string(i), "d", "k" + std::to_string(i), "Tag.X", ""});
  SetItems(g, rows);
  std::string before;
  doc.SaveToStream(before);
  ASSERT_EQ(ExportItems(Book(), g).fStatus, esOk);
  SetItems(g, {{"something", "else", "", "", ""}});
  const TExcelResult r = ImportItems(Book(), g);
  ASSERT_EQ(r.fStatus, esOk) << r.fMessage;
  std::string after;
  doc.SaveToStream(after);
  EXPECT_EQ(after, before);
}

TEST_F(Excel, ImportTurnsCellsIntoText) {
  Fixture({"cells", Book(), "Group1",
           R"({"A2": "int", "B2": 12, "C2": 12.5, "D2": 0.30000000000000004, "E2": -7,
               "A3": "more", "B3": true, "C3": false, "D3": "date:2024-01-15T06:07:08", "E3": 1e20,
               "A4": "small", "B4": 0.0001, "C4": 1.5e-05, "D4": 123456789012345678, "E4": 2.0,
               "A5": "OnlyA",
               "A6": "", "B6": "after an empty A"})"});
  auto g = Group("Group1");
  const TExcelResult r = ImportItems(Book(), *g);
  ASSERT_EQ(r.fStatus, esOk) << r.fMessage;
  EXPECT_EQ(RowsOf(*g), (Rows{{"int", "12", "12.5", "0.3", "-7"},
                              {"more", "True", "False", "2024/01/15 06:07:08", "1E20"},
                              {"small", "0.0001", "1.5E-5", "1.23456789012346E17", "2"},
                              {"OnlyA", "", "", "", ""}}));
}

TEST_F(Excel, ImportReadsAWorkbookWrittenAsSpreadsheetProgramsWriteThem) {
  // Shared and rich strings, cached formula results, an error value, booleans, dates, a row
  // without its number; the worksheet is named "GROUP1" and found for the group "Group1".
  Fixture({"raw", Book()});
  auto g = Group("Group1");
  const TExcelResult r = ImportItems(Book(), *g);
  ASSERT_EQ(r.fStatus, esOk) << r.fMessage;
  EXPECT_EQ(r.fSheet, "GROUP1");
  EXPECT_EQ(RowsOf(*g), (Rows{{"Flow", "Flow rate", "flow", "Plant.Flow", "12"},
                              {"Total", "Sum of all", "2", "#N/A", "0.3"},
                              {"OnOff", "True", "False", "2024/01/15", "2024/01/15 12:00:00"},
                              {"Start", "Rich ", "18:00:00", "1E20", "-1.23456789012346E-5"},
                              {"OnlyA", "", "", "", ""}}));
  // The empty caption means the active sheet, which is GROUP1 here too.
  auto active = Group("");
  ASSERT_EQ(ImportItems(Book(), *active).fStatus, esOk);
  EXPECT_EQ(RowsOf(*active), RowsOf(*g));
  // An export into it keeps the other sheet and writes into GROUP1 without adding a sheet.
  SetItems(*g, {{"New", "", "", "", ""}});
  ASSERT_EQ(ExportItems(Book(), *g).fStatus, esOk);
  const QJsonObject d = Dump(Book());
  EXPECT_EQ(d["sheets"].toArray(), (QJsonArray{"Summary", "GROUP1"}));
  EXPECT_EQ(CellValue(d, "Summary", "A1").toString(), "Summary text");
  EXPECT_EQ(CellValue(d, "Summary", "B1").toInt(), 42);
  EXPECT_EQ(ColumnA(d, "GROUP1", 4), (std::vector<QString>{"Item Name", "New", "", "OnOff"}));
}

TEST_F(Excel, ImportAndExportKeepADifferentlyStyledWorkbook) {
  // With a formula in the other sheet a save is refused (see the LibreOffice test); without, kept.
  Fixture({"styled", Book()});
  const QJsonObject before = Dump(Book());
  auto g = Group("boiler");
  ASSERT_EQ(ImportItems(Book(), *g).fStatus, esOk);
  EXPECT_EQ(RowsOf(*g), (Rows{{"Temp", "Boiler temperature", "temp", "Plant.Boiler.Temp", "degC"},
                              {"Press", "", "press", "Plant.Boiler.Press", ""},
                              {"Level", "Drum level", "7", "Plant.Boiler.Level", "0.5"}}));
  g->Items.pop_back();
  ASSERT_EQ(ExportItems(Book(), *g).fStatus, esOk);
  const QJsonObject after = Dump(Book());
  EXPECT_EQ(after["sheets"], before["sheets"]);
  EXPECT_EQ(after["parts"], before["parts"]);  // the picture and the chart among them
  EXPECT_TRUE(after["parts"].toArray().contains("xl/media/image1.png"));
  EXPECT_TRUE(after["parts"].toArray().contains("xl/charts/chart1.xml"));
  EXPECT_EQ(after["active"], before["active"]);
  // The other sheet, its formula and styles as they were; the list's own cells keep their styles.
  EXPECT_EQ(after["cells"].toObject()["Notes"], before["cells"].toObject()["Notes"]);
  EXPECT_EQ(after["styles"].toObject()["Notes"], before["styles"].toObject()["Notes"]);
  EXPECT_EQ(after["styles"].toObject()["Boiler"], before["styles"].toObject()["Boiler"]);
  // Cells beside the list are not ours.
  EXPECT_EQ(CellValue(after, "Boiler", "F2").toString(), "kept beside the list");
  EXPECT_EQ(ColumnA(after, "Boiler", 4), (std::vector<QString>{"Item Name", "Temp", "Press", ""}));
}

TEST_F(Excel, ImportOfAnEmptyA2EmptiesTheGroup) {
  Fixture({"cells", Book(), "Group1", R"({"A1": "Item Name", "B2": "no name", "A3": "below the end"})"});
  auto g = Group("Group1", {{"kept?", "", "", "", ""}});
  const TExcelResult r = ImportItems(Book(), *g);
  ASSERT_EQ(r.fStatus, esOk) << r.fMessage;
  EXPECT_TRUE(g->Items.empty());
}

TEST_F(Excel, RowsAfter5002AreNeverReadButCounted) {
  struct {
    const char* last;
    size_t leftOut;
  } cases[] = {{"5002", 0}, {"5003", 1}, {"6001", 999}};
  for (const auto& c : cases) {
    Fixture({"rows", Book(), "Group1", "2", c.last});
    auto g = Group("Group1");
    const TExcelResult r = ImportItems(Book(), *g);
    ASSERT_EQ(r.fStatus, esOk) << r.fMessage;
    ASSERT_EQ(g->Items.size(), 5001u) << c.last;
    EXPECT_EQ(g->Items.front()->fCaption, "r2");
    EXPECT_EQ(g->Items.back()->fCaption, "r5002");
    EXPECT_EQ(g->Items.back()->fDesc, "d5002");
    EXPECT_EQ(r.fLeftOut, c.leftOut) << c.last;
  }
}

TEST_F(Excel, TextsThatLookLikeEscapesOrHoldControlCharactersAreStoredAsTheFormatSays) {
  const Rows rows = {{"_x000D_", "_x005F_", "_x005F_x005F_", "a\rb", "ctl\x01\x1f"},
                     {"_x41_ short", "_X000d_ upper", "__x0041__", "plain_x", "\x7f"}};
  auto g = Group("Group1", rows);
  ASSERT_EQ(ExportItems(Book(), *g).fStatus, esOk);
  // The stored texts, as the sheet's XML holds them.
  const auto xml = testsupport::Run({testsupport::SystemPython(), "-c",
                                     "import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).read("
                                     "'xl/worksheets/sheet1.xml').decode())",
                                     Book()});
  for (const char* stored : {">_x005F_x000D_<", ">_x005F_x005F_<", ">_x005F_x005F_x005F_x005F_<", ">a_x000D_b<",
                             ">ctl_x0001__x001F_<", ">_X000d_ upper<", ">__x005F_x0041__<"})
    EXPECT_NE(xml.out.find(stored), std::string::npos) << stored;
  auto back = Group("Group1");
  ASSERT_EQ(ImportItems(Book(), *back).fStatus, esOk);
  EXPECT_EQ(RowsOf(*back), rows);
}

TEST_F(Excel, AFormulaWithoutASavedResultIsRefusedNamingTheCell) {
  // openpyxl stores formulas without results, as some generators do.
  Fixture({"formulas", Book()});
  struct {
    const char* sheet;
    const char* cell;
  } cases[] = {{"Group2", "Cell A2 of worksheet \"Group2\""}, {"Group3", "Cell C2 of worksheet \"Group3\""}};
  for (const auto& c : cases) {
    const Rows rows = {{"mine", "", "", "", ""}};
    auto g = Group(c.sheet, rows);
    const TExcelResult r = ImportItems(Book(), *g);
    EXPECT_EQ(r.fStatus, esError) << c.sheet;
    EXPECT_NE(r.fMessage.find(c.cell), std::string::npos) << r.fMessage;
    EXPECT_NE(r.fMessage.find("formula without a saved result"), std::string::npos) << r.fMessage;
    EXPECT_EQ(RowsOf(*g), rows);
  }
  // A save into it would drop every result: refused, the file untouched.
  const std::string bytes = ReadFile(Book());
  auto g = Group("Group1", {{"new", "", "", "", ""}});
  const TExcelResult w = ExportItems(Book(), *g);
  EXPECT_EQ(w.fStatus, esError);
  EXPECT_NE(w.fMessage.find("Worksheet \"Group2\" of items.xlsx holds formulas (the first in cell A2)"), std::string::npos)
      << w.fMessage;
  EXPECT_EQ(ReadFile(Book()), bytes);
  // A formula in the group's own sheet beside the list counts too; one inside the rows written does not.
  Fixture({"cells", Book("own.xlsx"), "Group1", R"({"A2": "=1+1", "G2": "=2+2"})"});
  EXPECT_NE(ExportItems(Book("own.xlsx"), *g).fMessage.find("(the first in cell G2)"), std::string::npos);
  Fixture({"cells", Book("own.xlsx"), "Group1", R"({"A2": "=1+1", "E3": "=2+2"})"});
  EXPECT_EQ(ExportItems(Book("own.xlsx"), *g).fStatus, esOk);
  EXPECT_EQ(Dump(Book("own.xlsx"))["raw"].toObject()["xl/worksheets/sheet1.xml"].toObject()["formulas"].toInt(), 0);
}

// The workbook is closed after every load, however its list ended.
TEST_F(Excel, ALoadLeavesNoFileOpen) {
  Fixture({"rows", Book(), "Group1", "2", "40"});
  auto openCount = [this] {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(e.path(), ec).string() == Book()) ++n;
    }
    return n;
  };
  for (const char* sheet : {"Group1", "Absent"}) {
    auto g = Group(sheet);
    ImportItems(Book(), *g);
    EXPECT_EQ(openCount(), 0) << sheet;
  }
  Fixture({"cells", Book(), "Group1", R"({"A2": "a", "A4": "after the end", "A5": "more"})"});
  auto g = Group("Group1");
  ASSERT_EQ(ImportItems(Book(), *g).fStatus, esOk);
  EXPECT_EQ(g->Items.size(), 1u);
  EXPECT_EQ(openCount(), 0);
}

// A workbook that would expand beyond what a group can hold is refused from the archive's
// directory, before any part is parsed, and memory stays where it was.
TEST_F(Excel, AWorkbookThatExpandsBeyondTheLimitIsRefusedUnparsed) {
  struct {
    const char* kind;
    const char* why;
  } cases[] = {{"strings", "part xl/sharedStrings.xml would expand to"},
               {"sheet", "part xl/worksheets/sheet2.xml would expand to"},
               {"liar", "cannot be read as an .xlsx workbook"}};
  for (const auto& c : cases) {
    const std::string book = Book(std::string(c.kind) + ".xlsx");
    Fixture({"bomb", book, c.kind});
    EXPECT_LT(fs::file_size(book), 2u << 20) << c.kind;
    ResetPeakRss();
    for (bool save : {false, true}) {
      const Rows rows = {{"mine", "", "", "", ""}};
      auto g = Group("Group1", rows);
      const std::string bytes = ReadFile(book);
      const TExcelResult r = save ? ExportItems(book, *g) : ImportItems(book, *g);
      EXPECT_EQ(r.fStatus, esError) << c.kind;
      EXPECT_NE(r.fMessage.find(c.why), std::string::npos) << r.fMessage;
      EXPECT_EQ(RowsOf(*g), rows);
      EXPECT_EQ(ReadFile(book), bytes);
    }
    // The parts expand to 80 MiB; parsing any of them would take several times that. Not under
    // AddressSanitizer, whose redzones and quarantine swell every allocation the interpreter makes.
    if (kHeapMeasurable) {
      EXPECT_LT(PeakRssGrowthKiB(), 64 * 1024) << c.kind;
    }
  }
}

TEST_F(Excel, MissingWorkbookOrWorksheetChangesNothing) {
  const Rows rows = {{"a", "b", "c", "d", "e"}};
  auto g = Group("Group1", rows);
  TExcelResult r = ImportItems(Book("absent.xlsx"), *g);
  EXPECT_EQ(r.fStatus, esNoBook);
  EXPECT_NE(r.fMessage.find("absent.xlsx"), std::string::npos) << r.fMessage;
  EXPECT_FALSE(fs::exists(Book("absent.xlsx")));
  Fixture({"cells", Book(), "Other", R"({"A2": "x"})"});
  r = ImportItems(Book(), *g);
  EXPECT_EQ(r.fStatus, esNoSheet);
  EXPECT_NE(r.fMessage.find("No worksheet \"Group1\""), std::string::npos) << r.fMessage;
  EXPECT_EQ(RowsOf(*g), rows);
}

TEST_F(Excel, WorksheetFoundWhateverTheLetterCase) {
  Fixture({"cells", Book(), "group1", R"({"A2": "lower", "F9": "other cell"})"});
  auto g = Group("Group1", {{"Upper", "", "", "", ""}});
  ASSERT_EQ(ExportItems(Book(), *g).fStatus, esOk);
  const QJsonObject d = Dump(Book());
  EXPECT_EQ(d["sheets"].toArray(), QJsonArray{"group1"});  // neither "Group1" nor "Group11" added
  EXPECT_EQ(CellValue(d, "group1", "A2").toString(), "Upper");
  EXPECT_EQ(CellValue(d, "group1", "F9").toString(), "other cell");
  auto back = Group("GROUP1");
  ASSERT_EQ(ImportItems(Book(), *back).fStatus, esOk);
  EXPECT_EQ(RowsOf(*back), RowsOf(*g));
}

TEST_F(Excel, RefusalsWriteNothing) {
  Fixture({"cells", Book(), "Group1", R"({"A2": "kept"})"});
  const std::string bytes = ReadFile(Book());
  struct {
    std::string caption;
    Rows rows;
    std::string path;
    const char* why;
  } cases[] = {
      {"Group/1", {}, Book(), "cannot name a worksheet"},
      {"History", {}, Book("new.xlsx"), "cannot name a worksheet"},
      {std::string(32, 'g'), {}, Book("new.xlsx"), "cannot name a worksheet"},
      {"Group1", {{"a", "", "", "", ""}, {"b", std::string(32768, 'x'), "", "", ""}}, Book(), "B3 (item 2)"},
      {"Group1", {{"a", "", "", "", ""}}, Book("macros.xlsm"), "Only .xlsx"},
      {"Group1", {{"a", "", "", "", ""}}, Book("old.xls"), "Only .xlsx"},
      {"Group1", {{"a", "", "", "", ""}}, Book("calc.ods"), "Only .xlsx"},
  };
  for (const auto& c : cases) {
    auto g = Group(c.caption, c.rows);
    const TExcelResult r = ExportItems(c.path, *g);
    EXPECT_EQ(r.fStatus, esError) << c.why;
    EXPECT_NE(r.fMessage.find(c.why), std::string::npos) << r.fMessage;
  }
  EXPECT_EQ(ReadFile(Book()), bytes);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(fDir.Path())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"items.xlsx"});
}

TEST_F(Excel, AFailingReadLeavesTheItemsAsTheyWere) {
  const Rows rows = {{"mine", "", "", "", ""}};
  // A sheet cut off after some thousand good rows, a file that is no workbook, a folder.
  Fixture({"broken", Book("cut.xlsx")});
  testsupport::WriteFile(Book("text.xlsx"), "Item Name\tDescription\nnot a workbook\n");
  fs::create_directory(Book("folder.xlsx"));
  for (const char* name : {"cut.xlsx", "text.xlsx"}) {
    auto g = Group("Group1", rows);
    const TExcelResult r = ImportItems(Book(name), *g);
    EXPECT_EQ(r.fStatus, esError) << name;
    EXPECT_NE(r.fMessage.find("cannot be read"), std::string::npos) << r.fMessage;
    EXPECT_EQ(RowsOf(*g), rows) << name;
  }
  auto g = Group("Group1", rows);
  EXPECT_EQ(ImportItems(Book("folder.xlsx"), *g).fStatus, esNoBook);
  EXPECT_EQ(RowsOf(*g), rows);
  // Export refuses to overwrite what it cannot read.
  const std::string text = ReadFile(Book("text.xlsx"));
  const TExcelResult w = ExportItems(Book("text.xlsx"), *g);
  EXPECT_EQ(w.fStatus, esError);
  EXPECT_EQ(ReadFile(Book("text.xlsx")), text);
}

TEST_F(Excel, SavingReplacesTheFileWholeKeepingModeAndLink) {
  auto g = Group("Group1", {{"a", "", "", "", ""}});
  ASSERT_EQ(ExportItems(Book("real.xlsx"), *g).fStatus, esOk);
  ASSERT_EQ(::chmod(Book("real.xlsx").c_str(), 0640), 0);
  fs::create_symlink("real.xlsx", Book("link.xlsx"));
  struct stat st0 {};
  ASSERT_EQ(::stat(Book("real.xlsx").c_str(), &st0), 0);
  SetItems(*g, {{"b", "", "", "", ""}});
  ASSERT_EQ(ExportItems(Book("link.xlsx"), *g).fStatus, esOk);
  EXPECT_TRUE(fs::is_symlink(Book("link.xlsx")));
  struct stat st1 {};
  ASSERT_EQ(::stat(Book("real.xlsx").c_str(), &st1), 0);
  EXPECT_EQ(st1.st_mode & 07777, 0640u);
  EXPECT_NE(st1.st_ino, st0.st_ino);  // a new file renamed into place, not rewritten in place
  EXPECT_EQ(ColumnA(Dump(Book("real.xlsx")), "Group1", 2), (std::vector<QString>{"Item Name", "b"}));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(fDir.Path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"link.xlsx", "real.xlsx"}));  // no temporary file left
}

TEST_F(Excel, LockFileOfAnotherProgramIsFound) {
  EXPECT_EQ(WorkbookLockFile(Book()), "");
  testsupport::WriteFile(fDir.File(".~lock.items.xlsx#"), ",user,host,01.01.2024 10:00,file:///home/user/.config/libreoffice/4;");
  EXPECT_EQ(WorkbookLockFile(Book()), fDir.File(".~lock.items.xlsx#"));
}

TEST_F(Excel, TheOperatorsMainModuleIsUntouched) {
  auto& py = TPythonEngine::Instance();
  ASSERT_TRUE(py.Load());
  ASSERT_TRUE(py.ExecString("def func1(g, t, d, ts, datas):\n    return 'mine'\n"));
  std::string names;
  ASSERT_TRUE(py.EvalString("sorted(globals())", &names));
  auto g = Group("Group1", {{"a", "", "", "", ""}});
  ASSERT_EQ(ExportItems(Book(), *g).fStatus, esOk);
  ASSERT_EQ(ImportItems(Book(), *g).fStatus, esOk);
  std::string after, result;
  ASSERT_TRUE(py.EvalString("sorted(globals())", &after));
  EXPECT_EQ(after, names);
  std::string err;
  ASSERT_TRUE(py.CallFunc(1, "g", "t", "d", 0, std::vector<TPyItem>{}, &result, &err)) << err;
  EXPECT_EQ(result, "mine");
  EXPECT_EQ(py.Timeout(), std::chrono::milliseconds(5000));
}

// LibreOffice, an independent spreadsheet program, in one run (it starts slowly): it reads our
// workbook and writes it again in its own way, and it computes and stores the results of a
// workbook whose names and keys are formulas.
TEST_F(Excel, WorkbooksThroughLibreOffice) {
  const auto which = testsupport::Run({"/bin/sh", "-c", "command -v soffice || command -v libreoffice"});
  if (which.exitCode != 0) GTEST_SKIP() << "LibreOffice is not installed";
  std::string soffice = which.out.substr(0, which.out.find('\n'));
  const Rows rows = {{"=1+1", "12", "0012", "TRUE", "#N/A"},
                     {"日本語", " lead", "trail ", "a\nb", ""},
                     // (LibreOffice 7.4 stores "_x005F_x005F_" as it stores "_x005F_", so that one
                     // cannot come back from it; the escapes test covers it against the format.)
                     {"_x000D_", "_x005F_", "a_x0041_b", "a\rb", "ctl\x01"},
                     {"OnlyA", "", "", "", ""}};
  auto g = Group("Group1", rows);
  ASSERT_EQ(ExportItems(fDir.File("ours.xlsx"), *g).fStatus, esOk);
  Fixture({"formulas", fDir.File("formulas.xlsx")});
  fs::create_directory(fDir.File("lo"));
  const auto conv = testsupport::Run({soffice, "--headless", "--norestore", "-env:UserInstallation=file://" + fDir.File("profile"),
                                      "--convert-to", "xlsx", "--outdir", fDir.File("lo"), fDir.File("ours.xlsx"),
                                      fDir.File("formulas.xlsx")},
                                     {}, std::chrono::seconds(300));
  ASSERT_EQ(conv.exitCode, 0) << conv.err;

  // Our texts as LibreOffice understood and stored them, escapes and all.
  auto back = Group("Group1");
  TExcelResult r = ImportItems(fDir.File("lo/ours.xlsx"), *back);
  ASSERT_EQ(r.fStatus, esOk) << r.fMessage;
  EXPECT_EQ(RowsOf(*back), rows);

  // Names and keys that are formulas load as their stored results.
  const std::string book = fDir.File("lo/formulas.xlsx");
  auto names = Group("Group2");
  r = ImportItems(book, *names);
  ASSERT_EQ(r.fStatus, esOk) << r.fMessage;
  ASSERT_EQ(names->Items.size(), 5u);
  EXPECT_EQ(RowsOf(*names)[0], (Row{"Pump2", "pump", "k2", "Plant.P2", ""}));
  EXPECT_EQ(RowsOf(*names)[4], (Row{"Pump6", "pump", "k6", "Plant.P6", ""}));
  auto keys = Group("Group3");
  ASSERT_EQ(ImportItems(book, *keys).fStatus, esOk);
  EXPECT_EQ(RowsOf(*keys), (Rows{{"Valve2", "", "v2", "", ""}, {"Valve3", "", "v3", "", ""}, {"Valve4", "", "v4", "", ""}}));

  // Saving Group1 there would empty those results: refused, the workbook as it was, and Group2
  // loads as before.
  const std::string bytes = ReadFile(book);
  auto mine = Group("Group1", {{"Mine2", "", "", "", ""}});
  const TExcelResult w = ExportItems(book, *mine);
  EXPECT_EQ(w.fStatus, esError);
  EXPECT_NE(w.fMessage.find("Worksheet \"Group2\" of formulas.xlsx holds formulas"), std::string::npos) << w.fMessage;
  EXPECT_EQ(ReadFile(book), bytes);
  auto again = Group("Group2");
  ASSERT_EQ(ImportItems(book, *again).fStatus, esOk);
  EXPECT_EQ(RowsOf(*again), RowsOf(*names));
}

}  // namespace
