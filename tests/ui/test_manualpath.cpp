// Where Help looks for the manual: beside the program in the build tree, under share/ when installed.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/TestSupport.h"
#include "ui/ManualPath.h"

using testsupport::TempDir;
using testsupport::WriteFile;

// Takes one temporary tree through three states whose order matters, since each step adds a file
// to the last. With no PDF, ManualPdfPath still returns the path beside the program; with only the
// copy under the sibling share folder it returns that; with both, the first wins again.
TEST(ManualPath, BesideTheProgramThenTheInstalledShareFolder) {
  TempDir root;
  const std::string bin = root.File("bin"), share = root.File("share/velmora");
  std::filesystem::create_directories(bin);
  const QString dir = QString::fromStdString(bin);
  const QString beside = QString::fromStdString(bin + "/Velmora.pdf");
  const QString installed = QString::fromStdString(share + "/Velmora.pdf");

  EXPECT_EQ(ManualPdfPath(dir), beside) << "neither there: the build tree's place";
  std::filesystem::create_directories(share);
  WriteFile(share + "/Velmora.pdf", "%PDF");
  EXPECT_EQ(ManualPdfPath(dir), installed);
  WriteFile(bin + "/Velmora.pdf", "%PDF");
  EXPECT_EQ(ManualPdfPath(dir), beside) << "the one beside the program comes first";
}
