// The recent-files list: order, limits, captions, the submenu and the per-user store.
#include "ui/TOpenFileHistories.h"

#include "tests/support/TestSupport.h"

#include <QAction>
#include <QMenu>
#include <QSettings>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace {

using testsupport::TempDir;

// Checks the recent-files list through three views of the same data: the entries in memory, the
// menu captions and the text kept in the per-user settings. Each test gets its own fixture, so
// SetUp points the settings at a new temporary folder before a test creates its list, and lists
// with the same key within a test share one store.
class OpenFileHistories : public ::testing::Test {
 protected:
  void SetUp() override {
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(fDir.Path()));
  }
  static QStringList Captions(QMenu& m) {
    QStringList out;
    for (QAction* a : m.actions()) out << a->text();
    return out;
  }
  static QString Stored(const QString& key) {
    QSettings s(QSettings::NativeFormat, QSettings::UserScope, "OpnFilHs");
    return s.value("OFH/" + key).toString();
  }
  TempDir fDir;
};

TEST_F(OpenFileHistories, Captions) {
  struct {
    int index;
    const char* caption;
  } cases[] = {{0, "&0 /a/x.py"}, {9, "&9 /a/x.py"}, {10, "&A /a/x.py"}, {19, "&J /a/x.py"}, {35, "&Z /a/x.py"}};
  // Positions from 10 on use letters, counted from A: 19 is A plus 9, so J, and 35 is Z, the last
  // letter.
  for (const auto& c : cases) EXPECT_EQ(TOpenFileHistories::Caption(c.index, "/a/x.py").toStdString(), c.caption);
}

TEST_F(OpenFileHistories, NewestFirstNoDuplicatesAtMostN) {
  QMenu menu;
  TOpenFileHistories h;
  h.SetSelfKeyName("Pystave");
  h.SetMaxHistory(3);
  h.SetSubFileItem(&menu);
  h.Refresh();
  EXPECT_TRUE(h.Files().isEmpty());
  EXPECT_TRUE(menu.actions().isEmpty());
  EXPECT_FALSE(menu.isEnabled());

  struct {
    const char* add;
    QStringList expect;
  } steps[] = {
      {"/d/a.py", {"/d/a.py"}},
      {"/d/b.py", {"/d/b.py", "/d/a.py"}},
      {"/d/a.py", {"/d/a.py", "/d/b.py"}},                // moved to the head, not doubled
      {"/d/c.py", {"/d/c.py", "/d/a.py", "/d/b.py"}},
      {"/d/d & e.py", {"/d/d & e.py", "/d/c.py", "/d/a.py"}},  // the oldest goes
      {"", {"/d/d & e.py", "/d/c.py", "/d/a.py"}},        // nothing to add
      {"/d/x\ny.py", {"/d/d & e.py", "/d/c.py", "/d/a.py"}},  // cannot be stored one per line
  };
  // The steps build on one another, so each expected list depends on all the adds before it.
  for (const auto& s : steps) {
    h.AddFile(QString::fromUtf8(s.add));
    EXPECT_EQ(h.Files(), s.expect) << s.add;
  }
  // Qt reads a single & as the shortcut mark, so the one in the path is doubled in the caption
  // only; the list and the store keep it single.
  EXPECT_EQ(Captions(menu), (QStringList{"&0 /d/d && e.py", "&1 /d/c.py", "&2 /d/a.py"}));
  EXPECT_TRUE(menu.isEnabled());
  EXPECT_EQ(Stored("Pystave"), "/d/d & e.py\r\n/d/c.py\r\n/d/a.py\r\n");

  // Choosing an item reports its path.
  QSignalSpy spy(&h, &TOpenFileHistories::OnOpenFile);
  menu.actions().value(1)->trigger();
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy.at(0).at(0).toString(), "/d/c.py");
}

TEST_F(OpenFileHistories, TwentyEntriesUseZeroToJ) {
  QMenu menu;
  TOpenFileHistories h;
  h.SetSelfKeyName("Velmora");
  h.SetMaxHistory(20);
  h.SetSubFileItem(&menu);
  // Files 0 to 24 are added and the newest 20 stay, so position 0 holds 24, position 10 holds 14
  // and position 19 holds 5.
  for (int i = 0; i < 25; ++i) h.AddFile(QString("/docs/%1.json").arg(i));
  ASSERT_EQ(h.Files().size(), 20);
  const QStringList c = Captions(menu);
  ASSERT_EQ(c.size(), 20);
  EXPECT_EQ(c.first(), "&0 /docs/24.json");
  EXPECT_EQ(c[10], "&A /docs/14.json");
  EXPECT_EQ(c.last(), "&J /docs/5.json");
}

TEST_F(OpenFileHistories, KeptPerKeyAndSharedBetweenInstances) {
  QMenu m1, m2;
  TOpenFileHistories a, b, other;
  a.SetSelfKeyName("Pystave");
  a.SetSubFileItem(&m1);
  b.SetSelfKeyName("Pystave");
  b.SetSubFileItem(&m2);
  other.SetSelfKeyName("Velmora");
  a.Refresh();
  b.Refresh();
  a.AddFile("/p/one.py");
  // b last refreshed while the store was empty, so it can only learn of one.py by reading again
  // during the add.
  b.AddFile("/p/two.py");  // re-reads the store: a's entry is kept
  EXPECT_EQ(b.Files(), (QStringList{"/p/two.py", "/p/one.py"}));
  a.Refresh();
  EXPECT_EQ(Captions(m1), (QStringList{"&0 /p/two.py", "&1 /p/one.py"}));
  other.Refresh();
  EXPECT_TRUE(other.Files().isEmpty());

  // A list written by hand (LF only, blank lines, duplicates, too many) is read tolerantly.
  {
    QSettings s(QSettings::NativeFormat, QSettings::UserScope, "OpnFilHs");
    s.setValue("OFH/Velmora", "/v/1\n\n/v/2\r\n/v/1\n/v/3\n/v/4\n");
  }
  other.SetMaxHistory(3);
  other.Refresh();
  // Blanks and repeats are dropped before the limit of 3 applies; if the second /v/1 counted, /v/3
  // would not fit.
  EXPECT_EQ(other.Files(), (QStringList{"/v/1", "/v/2", "/v/3"}));
}

}  // namespace
