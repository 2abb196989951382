// The binding without a live server: loading rules and the ANSI code page conversion.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "tagserver/KestaApiD.h"
#include "tests/support/TestSupport.h"

namespace {

// Loading happens once per process, so each case loads in a child of its own.
void LoadAndReport(const char* lib) {
  // EXPECT_EXIT runs this in a child process, so the variable does not reach other tests.
  if (lib) setenv("VELMORA_KESTAAPI", lib, 1);
  std::string why;
  bool ok = LoadKestaApi(&why);
  const TKestaApi& api = KestaApi();
  bool anySet = api.ConnectNet || api.DisconnectNet || api.KSGetTagIDS2 || api.KSAsyncSelect || api.KSRead_LS ||
                api.KSWrite_LS || api.TagSel2;
  std::fprintf(stderr, "%s|%s|%s\n", ok ? "loaded" : "failed", api.RunReady() ? "ready" : "notready", why.c_str());
  // Code 3 sets apart a failed load that left a pointer set from a plain failure, 1, and success,
  // 0.
  std::exit(anySet && !ok ? 3 : ok ? 0 : 1);
}

TEST(KestaApiLoadDeathTest, MissingLibraryLeavesEveryEntryPointNull) {
  // The dots match the "|" separators, which unescaped would mean alternation.
  EXPECT_EXIT(LoadAndReport("/nonexistent/libKestaApi.so"), ::testing::ExitedWithCode(1),
              "failed.notready.cannot load /nonexistent/libKestaApi.so");
}

TEST(KestaApiLoadDeathTest, LibraryWithoutTheEntryPointsIsNotUsed) {
  // This library opens but has no ConnectNet, so the failure comes from the symbol lookup.
  EXPECT_EXIT(LoadAndReport("libm.so.6"), ::testing::ExitedWithCode(1), "failed.notready.libm.so.6 lacks ConnectNet");
}

TEST(KestaApiLoadDeathTest, BuiltLibraryBindsEveryEntryPoint) {
  std::string lib = testsupport::BinDir() + "/libKestaApi.so";
  EXPECT_EXIT(LoadAndReport(lib.c_str()), ::testing::ExitedWithCode(0), "loaded.ready.");
}

TEST(AnsiText, Utf8IsTheCodePage) {
  const char* texts[] = {"", "Temp", "温度センサー", "mixed Ä ö ✓ 𝄞", "tab\tnew\nline"};
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    EXPECT_EQ(ToAnsi(t), t);
    EXPECT_EQ(FromAnsi(t), t);
  }
}

TEST(AnsiText, InvalidBytesAreReplacedNotPassedOn) {
  // The literal is split because "\xffb" would be read as one hex escape.
  EXPECT_EQ(ToAnsi("a\xff" "b"), "a?b");
  EXPECT_EQ(ToAnsi("\xe6\xb8"), "??") << "a cut sequence";
  EXPECT_EQ(FromAnsi("a\xff" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(Records, LayoutIsTheLibrarys) {
  // KSGetTagIDS2 is given the record size and offsets as plain numbers, so a shifted layout would
  // put results into the wrong fields.
  EXPECT_EQ(sizeof(TKSRec), 268u);
  EXPECT_EQ(offsetof(TKSRec, kata), 260u);
  EXPECT_EQ(sizeof(tcom_data1), 32u);
  EXPECT_EQ(offsetof(tcom_data1, dtype), 24u);
}

}  // namespace
