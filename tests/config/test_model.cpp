/*
 * Checks how tag values turn into text and how a group judges that a value has changed or counts
 * as true. Number formatting and escaping are plain functions run against tables. The group tests
 * work by item index: they set the trigger and the items, call ResetChangeRefs, store references
 * and then compare the live tag value with them. ResetChangeRefs runs again after a change of
 * trigger. The last test covers the default document that DoInit builds.
 */
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

#include "config/KSCludLdConst.h"
#include "config/ValueFormat.h"

namespace {

// Numbers keep at most 15 significant digits, with an exponent from 1E15 up and below 0.0001. So
// 999999999999999.9, which has 16 digits, rounds up to 1E15, and 0.1 + 0.2 loses its trailing
// error and prints 0.3. Negative zero loses its sign.
TEST(GeneralFormat, Table) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {12.5, "12.5"},
      {100, "100"},
      {0, "0"},
      {-0.0, "0"},
      {0.0001, "0.0001"},
      {0.00001, "1E-5"},
      {1e15, "1E15"},
      {123456789012345.0, "123456789012345"},
      {1.0 / 3.0, "0.333333333333333"},
      {2.0 / 3.0, "0.666666666666667"},
      {1e20, "1E20"},
      {1.5e-6, "1.5E-6"},
      {-2.25e17, "-2.25E17"},
      {1e300, "1E300"},
      {-12.5, "-12.5"},
      {999999999999999.9, "1E15"},
      {0.1 + 0.2, "0.3"},
      {1e200, "1E200"},
      {5e-324, "4.94065645841247E-324"},
      {std::numeric_limits<double>::quiet_NaN(), "NAN"},
      {std::numeric_limits<double>::infinity(), "INF"},
      {-std::numeric_limits<double>::infinity(), "-INF"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatGeneral(c.v), c.text) << "value " << c.v;
}

TEST(Escapes, JsonAndPython) {
  EXPECT_EQ(JsonEscape("a\"b\\c/d\x01\t\n"), "a\\\"b\\\\c/d\\u0001\\t\\n");
  EXPECT_EQ(PyLiteral("it's \\ \n"), "'it\\'s \\\\ \\n'");
  EXPECT_EQ(PyLiteral("温度"), "'温度'");
  // A byte that isn't valid UTF-8 becomes the written-out escape of the replacement character,
  // while the valid text above passes unchanged.
  EXPECT_EQ(PyLiteral(std::string("\xff", 1)), "'\\ufffd'");
}

class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) {
      auto it = std::make_unique<TMQTTItem>();
      it->fETC = "";
      g.Items.push_back(std::move(it));
    }
    // The item points at v, so a test changes v and the group sees it at the next call.
    g.Items[0]->fpKS = &v;
    // item 1 has no tag
    g.fTriger = trChangeC;
    g.ResetChangeRefs();
  }
  TMQTTGroup g;
  TKSData1 v;
};

// The references of a group: set in any order, overwritten, cleared; only the items the trigger reads.
TEST(ChangeRefs, EachItemKeepsItsOwn) {
  TMQTTGroup g;
  g.fTriger = trChangeC;
  for (int i = 0; i < 4; ++i) g.Items.push_back(std::make_unique<TMQTTItem>());
  g.ResetChangeRefs();
  // The writes jump between items and replace long text with empty text, so a value landing in a
  // neighbour's place would show. Item 2 goes from 1/"c" to 4/"C", and item 3 is written once.
  const struct {
    size_t id;
    double dbl;
    const char* str;
  } sets[] = {{2, 1, "c"}, {0, 2, "a"}, {3, 3, "d"}, {2, 4, "C"}, {0, 5, ""}, {1, 6, "b"}, {1, 7, ""}};
  for (const auto& s : sets) g.SetChangeRef(s.id, s.dbl, s.str);
  const double dbl[] = {5, 7, 4, 3};
  const char* str[] = {"", "", "C", "d"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(g.ChangeRefNumber(i), dbl[i]) << i;
    EXPECT_EQ(g.ChangeRefText(i), str[i]) << i;
  }
  g.fTriger = trFirstC;
  // The reset also drops old values: item 1 held 7 and reads 0 below, though 9 was offered in
  // between.
  g.ResetChangeRefs();
  g.SetChangeRef(0, 8, "x");
  g.SetChangeRef(1, 9, "y");
  EXPECT_EQ(g.ChangeRefNumber(0), 8);
  EXPECT_EQ(g.ChangeRefText(0), "x");
  EXPECT_EQ(g.ChangeRefNumber(1), 0) << "a first-item trigger reads only the first item";
  EXPECT_EQ(g.ChangeRefText(1), "");
}

TEST_F(HelperTest, IsChangeAndIsTrue) {
  // dbl0 and str0 are the references. 1e200 still counts as a number but 1.5e200 doesn't, and
  // neither does NaN. Text compares by case and is not true even as "1". A value equal to its
  // reference is unchanged yet can be true, as with 3.
  struct Case {
    TValueType type;
    double dbl, dbl0;
    const char *str, *str0;
    bool change, isTrue;
  } cases[] = {
      {tyDouble, 1e200, 0, "", "", true, true},
      {tyDouble, 1.5e200, 0, "", "", false, false},
      {tyDouble, std::nan(""), 0, "", "", false, false},
      {tyDouble, 0.0, 0, "", "", false, false},
      {tyDouble, -0.5, 0, "", "", true, true},
      {tyDouble, 3, 3, "", "", false, true},
      {tyString, 0, 0, "A", "a", true, false},
      {tyString, 0, 0, "1", "1", false, false},
      {tyNone, 5, 0, "", "", false, false},
      {tyInt, 5, 0, "", "", false, false},
  };
  for (const auto& c : cases) {
    v.fType = c.type;
    v.fDbl = c.dbl;
    v.fStr = c.str;
    g.SetChangeRef(0, c.dbl0, c.str0);
    EXPECT_EQ(g.IsChange(0), c.change) << int(c.type) << " " << c.dbl << " " << c.str;
    EXPECT_EQ(g.IsTrue(0), c.isTrue) << int(c.type) << " " << c.dbl << " " << c.str;
  }
  // An item without a tag and indexes outside the list, -1 and 2 here, answer false.
  EXPECT_FALSE(g.IsChange(1));
  EXPECT_FALSE(g.IsTrue(1));
  EXPECT_FALSE(g.IsChange(-1));
  EXPECT_FALSE(g.IsTrue(2));
}

TEST_F(HelperTest, GetStrAndEtc) {
  // The flag picks the Python spelling: None instead of nil, and single quotes instead of escaped
  // double ones.
  EXPECT_EQ(g.GetStr(0, true), "None");
  EXPECT_EQ(g.GetStr(0, false), "nil");
  EXPECT_EQ(g.GetStr(-1, true), "None");
  EXPECT_EQ(g.GetStr(7, false), "nil");
  EXPECT_EQ(g.GetStr(1, false), "nil");
  v.fType = tyDouble;
  v.fDbl = 1e300;
  EXPECT_EQ(g.GetStr(0, false), "1E300");
  v.fType = tyString;
  v.fStr = "say \"hi\"";
  EXPECT_EQ(g.GetStr(0, false), "\"say \\\"hi\\\"\"");
  EXPECT_EQ(g.GetStr(0, true), "'say \"hi\"'");
  EXPECT_EQ(g.GetEtc(0), "");
  // Both items have an empty fETC, so the missing tag is what turns this answer into nil.
  EXPECT_EQ(g.GetEtc(1), "nil");
  EXPECT_EQ(g.GetEtc(-1), "nil");
}

TEST(Model, DoInitReplacesContent) {
  TBrokers root;
  root.DoInit();
  root.Brokers.push_back(std::make_unique<TBroker>());
  root.Brokers[0]->Groups.push_back(std::make_unique<TMQTTGroup>());
  // The second call must discard the added broker and group, not append to them.
  root.DoInit();
  ASSERT_EQ(root.Brokers.size(), 1u);
  const TBroker& b = *root.Brokers[0];
  EXPECT_EQ(b.fCaption, "Broker1");
  EXPECT_EQ(b.fMQTTport, 1883);
  ASSERT_EQ(b.Groups.size(), 1u);
  EXPECT_EQ(b.Groups[0]->fCaption, "Group1");
  EXPECT_EQ(b.Groups[0]->fTopic, "Group1");
  EXPECT_TRUE(b.Groups[0]->Items.empty());
}

}  // namespace
