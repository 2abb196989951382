// The tag server's picker as the item dialog and the grid call it: what reaches its buffer and
// what comes back, with the library's entry point replaced.
#include "ui/BrowseTags.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tagserver/KestaApiD.h"

namespace {

std::string gSeen;
std::int32_t gAnswer = 1;
const char* gReply = "";
std::int32_t FakeTagSel2(char* buf) {
  gSeen.assign(buf, strnlen(buf, 65537));
  if (gAnswer) std::strcpy(buf, gReply);
  return gAnswer;
}

class BrowseTagsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fSaved = KestaApi();
    KestaApi().TagSel2 = FakeTagSel2;
    gAnswer = 1;
    gReply = "";
  }
  void TearDown() override { KestaApi() = fSaved; }
  TKestaApi fSaved;
};

TEST_F(BrowseTagsTest, PresetGoesInAndTheChoiceComesBack) {
  std::string text = "Temp\r\nMode";
  gReply = "A\nB";
  EXPECT_TRUE(BrowseTags(text));
  EXPECT_EQ(gSeen, "Temp\r\nMode");
  EXPECT_EQ(text, "A\nB");

  gAnswer = 0;  // cancelled
  text = "keep";
  EXPECT_FALSE(BrowseTags(text));
  EXPECT_EQ(text, "keep");
}

TEST_F(BrowseTagsTest, AnOverlongPresetIsCutOnAWholeCharacter) {
  std::string text = "a";
  for (int i = 0; i < 40000; ++i) text += "\xC3\xA9";  // two bytes each
  EXPECT_TRUE(BrowseTags(text));
  EXPECT_EQ(gSeen.size(), 65535u);
  EXPECT_EQ(gSeen.back(), '\xA9');
  EXPECT_EQ(text, "");
}

TEST_F(BrowseTagsTest, WithoutTheLibraryNothingIsChosen) {
  KestaApi().TagSel2 = nullptr;
  std::string text = "keep";
  EXPECT_FALSE(BrowseTags(text));
  EXPECT_EQ(text, "keep");
}

}  // namespace
