// The Japanese interface module: when it applies, where it is looked for, and that a module
// found beside the program replaces the window's texts; Qt's own texts follow the user's language.
#include "ui/TResourceModule.h"

#include <QApplication>
#include <QMenu>
#include <QSettings>
#include <QTranslator>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/TestSupport.h"
#include "ui/TForm1.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

// A translation file in Qt's binary form, written here so the test needs no translation tools:
// a hash table (hash of the source text, offset) and messages of tagged fields.
std::string QmFile(const std::vector<std::pair<std::string, std::pair<std::string, std::u16string>>>& entries) {
  auto be32 = [](std::string& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xff);
  };
  auto elfHash = [](const std::string& s) {
    std::uint32_t h = 0;
    for (unsigned char c : s) {
      h = (h << 4) + c;
      const std::uint32_t g = h & 0xf0000000u;
      if (g) h ^= g >> 24;
      h &= ~g;
    }
    return h ? h : 1u;
  };
  std::string messages;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> hashes;
  for (const auto& [context, text] : entries) {
    const auto& [source, translation] = text;
    hashes.emplace_back(elfHash(source), static_cast<std::uint32_t>(messages.size()));
    messages += '\x03';  // translation, UTF-16 big-endian
    be32(messages, static_cast<std::uint32_t>(translation.size() * 2));
    for (char16_t c : translation) {
      messages += static_cast<char>(c >> 8);
      messages += static_cast<char>(c & 0xff);
    }
    messages += '\x07';  // context
    be32(messages, static_cast<std::uint32_t>(context.size()));
    messages += context;
    messages += '\x06';  // source text
    be32(messages, static_cast<std::uint32_t>(source.size()));
    messages += source;
    messages += '\x01';  // end
  }
  std::sort(hashes.begin(), hashes.end());
  std::string hashTable;
  for (auto [h, off] : hashes) {
    be32(hashTable, h);
    be32(hashTable, off);
  }
  std::string out = "\x3c\xb8\x64\x18\xca\xef\x9c\x95\xcd\x21\x1c\xbf\x60\xa1\xbd\xdd";
  out += '\x42';
  be32(out, static_cast<std::uint32_t>(hashTable.size()));
  out += hashTable;
  out += '\x69';
  be32(out, static_cast<std::uint32_t>(messages.size()));
  out += messages;
  return out;
}

TEST(ResourceModule, WhenTheJapaneseInterfaceApplies) {
  const QLocale ja(QLocale::Japanese, QLocale::Japan), en(QLocale::English, QLocale::UnitedStates);
  struct {
    const char* override;
    const QLocale& user;
    bool applies;
  } cases[] = {{"", ja, true},     {"", en, false},        {"JPN", en, true},  {"ja-JP", en, true},
               {"jpn", ja, false}, {"ja_JP", ja, false},   {"ENU", ja, false}, {"ja-jp", en, false}};
  for (const auto& c : cases)
    EXPECT_EQ(JapaneseInterfaceApplies(c.override, c.user), c.applies) << c.override << " " << c.user.name().toStdString();
}

TEST(ResourceModule, NamedLikeTheProgramFile) {
  EXPECT_EQ(ResourceModulePath("/opt/v/velmora").toStdString(), "/opt/v/velmora.JPN");
  EXPECT_EQ(ResourceModulePath("/opt/v/Velmora.exe").toStdString(), "/opt/v/Velmora.JPN");
}

TEST(ResourceModule, AModuleBesideTheProgramReplacesTheTexts) {
  TempDir dir;
  const QString program = QString::fromStdString(dir.File("velmora"));
  // None there: built-in texts.
  EXPECT_EQ(ChooseResourceModule(*qApp, program, "JPN", QLocale::c()), nullptr);

  WriteFile(dir.File("velmora.JPN"), QmFile({{"TForm1", {"&File", u"ファイル(&F)"}}}));
  // Present but not wanted.
  EXPECT_EQ(ChooseResourceModule(*qApp, program, "ENU", QLocale::c()), nullptr);
  // A file that is no module.
  WriteFile(dir.File("broken.JPN"), "not a module");
  EXPECT_EQ(ChooseResourceModule(*qApp, QString::fromStdString(dir.File("broken")), "JPN", QLocale::c()), nullptr);

  QTranslator* module = ChooseResourceModule(*qApp, program, "JPN", QLocale::c());
  ASSERT_NE(module, nullptr);
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(dir.Path()));
  {
    TForm1 form;
    EXPECT_EQ(form.mnuFile->title().toStdString(), "ファイル(&F)");
    EXPECT_EQ(form.mnuRecent->title().toStdString(), "&Recent");  // not in the module: built in
  }
  QCoreApplication::removeTranslator(module);
  delete module;
}

TEST(ResourceModule, QtsOwnButtonsFollowTheUsersLanguage) {
  QTranslator* qt = InstallQtTranslations(*qApp, QLocale(QLocale::Japanese, QLocale::Japan));
  ASSERT_NE(qt, nullptr);
  const QString yes = QCoreApplication::translate("QPlatformTheme", "&Yes");
  EXPECT_NE(yes.toStdString(), "&Yes");
  EXPECT_TRUE(yes.contains(QString::fromUtf8("はい"))) << yes.toStdString();
  QCoreApplication::removeTranslator(qt);
  delete qt;
}

}  // namespace
