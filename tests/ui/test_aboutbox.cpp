// The about box: file name, the three lines from a version table (the build's or an injected one),
// the picture, closing and reopening.
#include "ui/TForm6.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <cstdio>
#include <filesystem>

#include "tests/support/TestSupport.h"
#include "tests/ui/DialogDriver.h"
#include "ui/TVersionInfo.h"

namespace {

using testsupport::WhenModal;

// The tests build about boxes from the program's own version table, a made-up one or none, and
// compare the four label texts. Table and Lines serve most of them: one makes a table for a single
// translation, the other reads the labels back in a fixed order. The closing test runs one box
// modally several times, and the last test starts copies of this very program to see which file
// name they show.
constexpr std::uint32_t kUsAnsi = 0x040904E4;

// Each key is stored under its full path for tr, because lookups use the whole path and not the
// bare key.
TVersionInfo Table(std::uint32_t tr, std::vector<std::pair<std::string, std::string>> keys) {
  TVersionInfo vi;
  vi.fTranslations.push_back(tr);
  for (auto& [k, v] : keys) vi.fStrings.emplace_back(TVersionInfo::StringPath(tr, k), v);
  return vi;
}

QStringList Lines(const TForm6& box) {
  return {box.RzLabel1->text(), box.RzLabel2->text(), box.RzLabel3->text(), box.RzLabel4->text()};
}

TEST(AboutBox, TheBuildsTableFillsTheLines) {
  const TVersionInfo* vi = ProgramVersionInfo();
  ASSERT_TRUE(vi);
  ASSERT_EQ(vi->fTranslations, std::vector<std::uint32_t>{kUsAnsi});
  // An absent key becomes a visible marker, so the comparison fails with a readable text instead
  // of dereferencing null.
  auto value = [&](const char* key) {
    const std::string* v = vi->Query(std::string("\\StringFileInfo\\040904E4\\") + key);
    return v ? *v : std::string("<missing>");
  };
  EXPECT_EQ(value("FileVersion"), "1.0.0.0");
  EXPECT_EQ(value("ProductVersion"), "1.0.0.0");
  EXPECT_EQ(value("FileDescription"), "Velmora");
  EXPECT_EQ(value("ProductName"), "Velmora");
  EXPECT_NE(value("CompanyName"), "<missing>");
  EXPECT_NE(value("LegalCopyright"), "<missing>");

  TForm6 box;
  const QString name = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
  EXPECT_EQ(name, "test_dialogs");
  EXPECT_EQ(box.windowTitle(), name);
  EXPECT_EQ(Lines(box), (QStringList{name, "CompanyName: " + QString::fromStdString(value("CompanyName")),
                                     "ProductVersion: 1.0.0.0",
                                     "Copyright: " + QString::fromStdString(value("LegalCopyright"))}));
}

TEST(AboutBox, AMissingKeyLeavesOnlyItsLineEmpty) {
  const struct {
    const char* missing;
    int emptyLine;
  } cases[] = {{"CompanyName", 1}, {"ProductVersion", 2}, {"LegalCopyright", 3}};
  for (const auto& c : cases) {
    // Built anew for each case, since one key is erased below. FileVersion is there although no
    // label shows it.
    std::vector<std::pair<std::string, std::string>> keys = {
        {"CompanyName", "\xE6\xA0\xAA\xE5\xBC\x8F\xE4\xBC\x9A\xE7\xA4\xBE Example"},
        {"ProductVersion", "1.0.0.0"},
        {"LegalCopyright", "(C) Example"},
        {"FileVersion", "1.0.0.0"}};
    std::erase_if(keys, [&](const auto& kv) { return kv.first == c.missing; });
    const TVersionInfo vi = Table(kUsAnsi, keys);
    TForm6 box(nullptr, &vi, "velmora");
    QStringList want{"velmora", "CompanyName: \xE6\xA0\xAA\xE5\xBC\x8F\xE4\xBC\x9A\xE7\xA4\xBE Example",
                     "ProductVersion: 1.0.0.0", "Copyright: (C) Example"};
    want[c.emptyLine] = "";
    EXPECT_EQ(Lines(box), want) << c.missing;
  }
}

TEST(AboutBox, NoTableLeavesTheThreeLinesEmptyAndStillShowsThePicture) {
  TForm6 box(nullptr, nullptr, "gw");
  EXPECT_EQ(Lines(box), (QStringList{"gw", "", "", ""}));
  ASSERT_FALSE(box.Image1->pixmap().isNull());
  // The label is larger than the 32 by 32 bitmap, so the picture fills it only because its
  // contents are scaled.
  EXPECT_EQ(box.Image1->size(), QSize(48, 48));
  EXPECT_TRUE(box.Image1->hasScaledContents());

  const TVersionInfo empty;  // a table without translation entries
  TForm6 box2(nullptr, &empty, "gw");
  EXPECT_EQ(Lines(box2), (QStringList{"gw", "", "", ""}));
}

TEST(AboutBox, TheFirstTranslationEntryDecides) {
  TVersionInfo vi = Table(0x041103A4, {{"CompanyName", "JA"}, {"ProductVersion", "2.0"}});
  vi.fTranslations.push_back(kUsAnsi);
  vi.fStrings.emplace_back(TVersionInfo::StringPath(kUsAnsi, "CompanyName"), "US");
  vi.fStrings.emplace_back(TVersionInfo::StringPath(kUsAnsi, "LegalCopyright"), "US");
  EXPECT_EQ(TVersionInfo::StringPath(kUsAnsi, "CompanyName"), "\\StringFileInfo\\040904E4\\CompanyName");
  // The number is written as eight uppercase hex digits with its leading zero, so 0x041103A4 gives
  // 041103A4.
  EXPECT_EQ(TVersionInfo::StringPath(0x041103A4, "X"), "\\StringFileInfo\\041103A4\\X");
  TForm6 box(nullptr, &vi, "velmora");
  EXPECT_EQ(Lines(box), (QStringList{"velmora", "CompanyName: JA", "ProductVersion: 2.0", ""}));
}

TEST(AboutBox, PictureIsTheBuiltInBitmap) {
  const QImage img(":/Bitmap_1.bmp");
  ASSERT_FALSE(img.isNull());
  EXPECT_EQ(img.size(), QSize(32, 32));
  EXPECT_FALSE(img.hasAlphaChannel());
}

TEST(AboutBox, OkEscapeAndCloseBoxCloseItAndItReopensUnchanged) {
  const TVersionInfo vi = Table(kUsAnsi, {{"CompanyName", "C"}, {"ProductVersion", "1.0.0.0"}});
  TForm6 box(nullptr, &vi, "velmora");
  const QStringList before = Lines(box);
  // The key presses go to whichever widget has the focus, as real typing would. WhenModal runs
  // them only once the box is the active window.
  const std::function<void()> ways[] = {
      [&] { box.Button1->click(); },
      [&] { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape); },
      [&] { box.close(); },
      [&] { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return); },
  };
  for (const auto& way : ways) {
    QStringList shown;
    // Queued before ShowModal, which blocks until the box closes. The lines are read while it is
    // open, and the same box serves all four rounds, so a text lost on closing would show up in
    // the next one.
    WhenModal(&box, [&] {
      shown = Lines(box);
      way();
    });
    box.ShowModal();
    EXPECT_FALSE(box.isVisible());
    EXPECT_EQ(shown, before);
  }
  EXPECT_EQ(box.Button1->text(), "OK");
  EXPECT_GE(box.width(), 333);
  EXPECT_GE(box.height(), 152);
}

// A copy of a program under another name shows that name; a link shows the file it points to.
TEST(AboutBox, RenamedCopyShowsItsOwnName) {
  // The child's branch: the program started below runs this same test with the variable set,
  // prints its names and returns. Without this exit every child would copy and start itself again.
  if (qEnvironmentVariableIsSet("VELMORA_ABOUT_PRINT")) {
    TForm6 box;
    std::printf("TITLE=%s|%s\n", qPrintable(box.windowTitle()), qPrintable(box.RzLabel1->text()));
    return;
  }
  testsupport::TempDir dir;
  const std::string copy = dir.File("gateway-copy.bin");
  std::filesystem::copy_file(QCoreApplication::applicationFilePath().toStdString(), copy);
  // Replaces the copied mode, so the owner can execute the file whatever the original allowed.
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  std::filesystem::create_symlink(copy, dir.File("via-link"));
  for (const std::string& exe : {copy, dir.File("via-link")}) {
    // The filter limits the child to this one test, and the offscreen platform lets it build the
    // box without a display.
    auto r = testsupport::Run({exe, "--gtest_filter=AboutBox.RenamedCopyShowsItsOwnName"}, {},
                              std::chrono::seconds(60), {"VELMORA_ABOUT_PRINT=1", "QT_QPA_PLATFORM=offscreen"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Both runs must print the copy's name, so the link's own name may not appear. The title and
    // the first label are checked together in one line.
    EXPECT_NE(r.out.find("TITLE=gateway-copy.bin|gateway-copy.bin\n"), std::string::npos) << exe << "\n" << r.out;
  }
}

}  // namespace
