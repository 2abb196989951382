#pragma once
// Shared by the spreadsheet exchange's tests: groups built from rows, and workbooks made and
// looked into by the system python3 (tests/excel/xlsx_fixtures.py), independent of the code under test.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <array>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "config/KSCludLdConst.h"
#include "tests/support/TestSupport.h"

namespace exceltest {

using Row = std::array<std::string, 5>;
using Rows = std::vector<Row>;

inline void SetItems(TMQTTGroup& g, const Rows& rows) {
  g.Items.clear();
  for (const auto& r : rows) {
    auto it = std::make_unique<TMQTTItem>();
    it->fCaption = r[0];
    it->fDesc = r[1];
    it->fMQTTTag = r[2];
    it->fKSTAG = r[3];
    it->fETC = r[4];
    g.Items.push_back(std::move(it));
  }
}

inline std::unique_ptr<TMQTTGroup> Group(const std::string& caption, const Rows& rows = {}) {
  auto g = std::make_unique<TMQTTGroup>();
  g->fCaption = caption;
  SetItems(*g, rows);
  return g;
}

inline Rows RowsOf(const TMQTTGroup& g) {
  Rows out;
  for (const auto& it : g.Items) out.push_back({it->fCaption, it->fDesc, it->fMQTTTag, it->fKSTAG, it->fETC});
  return out;
}

// Runs a fixture command; the test fails when it does.
inline std::string Fixture(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {testsupport::SystemPython(),
                                   testsupport::SourceDir() + "/tests/excel/xlsx_fixtures.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = testsupport::Run(argv, {}, std::chrono::seconds(120));
  EXPECT_EQ(r.exitCode, 0) << args[0] << ": " << r.err;
  return r.out;
}

// What another reader sees in the workbook (see the dump command).
inline QJsonObject Dump(const std::string& path) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(Fixture({"dump", path}))).object();
}

// The value of a cell as the dump gives it; null for an empty cell.
inline QJsonValue CellValue(const QJsonObject& dump, const QString& sheet, const QString& coord) {
  return dump["cells"].toObject()[sheet].toObject()[coord].toArray().at(0);
}

}  // namespace exceltest
