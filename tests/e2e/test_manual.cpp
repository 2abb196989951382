// The operator's manual is built beside the program, where Help opens it.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/TestSupport.h"

using namespace testsupport;

TEST(Manual, BuiltBesideTheProgramAsPdf) {
  const std::string pdf = ReadFile(BinDir() + "/Velmora.pdf");
  ASSERT_GE(pdf.size(), 4u) << BinDir() + "/Velmora.pdf";
  EXPECT_EQ(pdf.substr(0, 4), "%PDF");
  EXPECT_NE(pdf.find("%%EOF"), std::string::npos);
  // The whole manual, not a first page: it runs to several pages.
  size_t pages = 0;
  for (size_t at = pdf.find("/Type /Page\n"); at != std::string::npos; at = pdf.find("/Type /Page\n", at + 1)) ++pages;
  EXPECT_GE(pages, 5u);
}
