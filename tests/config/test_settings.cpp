// The settings file: its lines, typed values and their errors, the default path and the
// command line's overrides.
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "config/Settings.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::TempDir;

// One sample holds the awkward forms together: a byte-order mark, both comment signs, spaces
// around a value, a section name in capitals, escaped quotes and backslashes, a repeated key and a
// CRLF ending.
const char kSample[] =
    "\xEF\xBB\xBF# written by hand\n"
    "; another comment\n"
    "[store]\n"
    "  Mode = disk  \n"
    "max-bytes=512MiB\n"
    "\n"
    "[broker \"Plant A\"]\n"
    "qos = 1\n"
    "[BROKER \"say \\\"hi\\\" \\\\ there\"]\n"
    "qos = 0\n"
    "[metrics]\n"
    "listen = 127.0.0.1:9464\n"
    "listen = 127.0.0.1:9500\n"
    "password = a=b#c\r\n";

TEST(Settings, ReadsSectionsSubsectionsAndValues) {
  TSettings s;
  std::string err;
  ASSERT_TRUE(ParseSettings(kSample, "velmora.conf", &s, &err)) << err;
  EXPECT_EQ(s.Get("store", "mode"), "disk");
  EXPECT_EQ(s.Get("Store", "MODE"), "disk") << "names and keys are not case-sensitive";
  EXPECT_EQ(s.Get("store", "max-bytes"), "512MiB");
  EXPECT_EQ(s.Get(SettingsSection("broker", "Plant A"), "qos"), "1");
  // The fallback "none" comes back because a quoted name must match by case, unlike section names
  // and keys.
  EXPECT_EQ(s.Get(SettingsSection("broker", "plant a"), "qos", "none"), "none") << "captions are exact";
  EXPECT_EQ(s.Get(SettingsSection("broker", "say \"hi\" \\ there"), "qos"), "0");
  EXPECT_EQ(s.Get("metrics", "listen"), "127.0.0.1:9500") << "the later value wins";
  // The line splits at its first equals sign, a # inside a value starts no comment, and the
  // carriage return is dropped.
  EXPECT_EQ(s.Get("metrics", "password"), "a=b#c") << "a value runs to the end of the line";
  EXPECT_EQ(s.Get("store", "missing", "dflt"), "dflt");
  EXPECT_FALSE(s.Has("store", "missing"));
  // The section written as BROKER is listed too, and the names come back without their escapes.
  EXPECT_EQ(s.Subsections("broker"), (std::vector<std::string>{"Plant A", "say \"hi\" \\ there"}));
}

TEST(Settings, BadLinesNameFileAndLine) {
  struct {
    const char* text;
    int line;
    const char* what;
  } cases[] = {
      {"key = 1\n", 1, "before any [section]"},
      {"[store]\nmode\n", 2, "expected KEY = VALUE"},
      {"[store\n", 1, "ends with ']'"},
      {"[st ore]\n", 1, "double quotes"},
      {"[broker \"a\"b\"]\n", 1, "\\\""},
      {"[broker \"a\\n\"]\n", 1, "backslash"},
      {"[]\n", 1, "section name"},
      {"[store]\n\n#\nbad key = 1\n", 4, "a key is"},
  };
  for (const auto& c : cases) {
    TSettings s;
    // Put in beforehand to show that a failed parse leaves earlier values alone.
    s.Set("store", "kept", "yes");
    std::string err;
    EXPECT_FALSE(ParseSettings(c.text, "/etc/x.conf", &s, &err)) << c.text;
    EXPECT_NE(err.find("/etc/x.conf: line " + std::to_string(c.line) + ": "), std::string::npos) << err;
    EXPECT_NE(err.find(c.what), std::string::npos) << err;
    EXPECT_EQ(s.Get("store", "kept"), "yes") << "a failed read changed the settings";
  }
}

// Each text is read both as a size and as a duration. A bare number means bytes or seconds, so
// 1024 gives 1024 bytes or 1024000 ms. Size units are powers of 1024: 8k is 8 × 1024 = 8192.
// 9999999T is refused because it comes to about 1.1e19, beyond the 9.2e18 a signed 64-bit number
// can hold.
TEST(Settings, TypedValuesTable) {
  struct {
    const char* value;
    long long bytes;  // -1: refused
    long long ms;     // -1: refused
  } cases[] = {
      {"0", 0, 0},
      {"1024", 1024, 1024000},
      {"1GiB", 1LL << 30, -1},
      {"256 MiB", 256LL << 20, -1},
      {"8k", 8192, -1},
      {"2T", 2LL << 40, -1},
      {"200ms", -1, 200},
      {"30s", -1, 30000},
      {"5min", -1, 300000},
      {"12h", -1, 12 * 3600000LL},
      {"7d", -1, 7 * 86400000LL},
      {"-1", -1, -1},
      {"1.5G", -1, -1},
      {"lots", -1, -1},
      {"", -1, -1},
      {"99999999999999999999", -1, -1},
      {"9999999T", -1, -1},
  };
  for (const auto& c : cases) {
    TSettings s;
    // The last argument says where the value came from, and the error message repeats it.
    s.Set("store", "v", c.value, "f.conf:3");
    // 77 differs from the default 5 passed below, so a refusal that wrote the default would be
    // noticed. The empty value shows that a key set to nothing is refused and doesn't fall back to
    // the default.
    long long n = 77;
    std::string err;
    EXPECT_EQ(s.GetBytes("store", "v", 5, &n, &err), c.bytes >= 0) << c.value;
    if (c.bytes >= 0) {
      EXPECT_EQ(n, c.bytes) << c.value;
    } else {
      EXPECT_EQ(n, 77) << "a refused value changed the result";
      EXPECT_NE(err.find("f.conf:3: [store] v = '" + std::string(c.value) + "'"), std::string::npos) << err;
    }
    n = 77;
    // Cleared so that the check for "duration" can't be met by the message of the size reading.
    err.clear();
    EXPECT_EQ(s.GetDuration("store", "v", 5, &n, &err), c.ms >= 0) << c.value;
    if (c.ms >= 0) {
      EXPECT_EQ(n, c.ms) << c.value;
    } else {
      EXPECT_NE(err.find("duration"), std::string::npos) << err;
    }
  }

  TSettings s;
  s.Set("b", "yes", "On");
  s.Set("b", "no", "0");
  s.Set("b", "bad", "maybe");
  s.Set("b", "rate", "12.5");
  s.Set("b", "neg", "-3");
  s.Set("b", "mode", "MEMORY");
  s.Set("b", "n", "1001");
  bool b = false;
  double d = 0;
  long long n = 0;
  std::string err, choice;
  EXPECT_TRUE(s.GetBool("b", "yes", false, &b, &err) && b);
  EXPECT_TRUE(s.GetBool("b", "no", true, &b, &err) && !b);
  // A key that isn't set gives the default and counts as success.
  EXPECT_TRUE(s.GetBool("b", "unset", true, &b, &err) && b);
  EXPECT_FALSE(s.GetBool("b", "bad", false, &b, &err));
  EXPECT_TRUE(s.GetNumber("b", "rate", 0, &d, &err) && d == 12.5);
  EXPECT_FALSE(s.GetNumber("b", "neg", 0, &d, &err));
  // The answer is spelled as in the list, not as in the settings: MEMORY comes back as memory.
  EXPECT_TRUE(s.GetChoice("b", "mode", "disk", {"memory", "disk"}, &choice, &err) && choice == "memory");
  EXPECT_FALSE(s.GetChoice("b", "rate", "disk", {"memory", "disk"}, &choice, &err));
  EXPECT_NE(err.find("expected memory or disk"), std::string::npos) << err;
  // The limits are inclusive: 1001 passes with an upper limit of 1001 and fails with 1000.
  EXPECT_TRUE(s.GetInt("b", "n", 0, &n, &err, 0, 1001) && n == 1001);
  EXPECT_FALSE(s.GetInt("b", "n", 0, &n, &err, 0, 1000));
  EXPECT_FALSE(s.GetInt("b", "rate", 0, &n, &err));
}

TEST(Settings, FilesDefaultPathAndCommandLine) {
  TempDir dir;
  setenv("XDG_CONFIG_HOME", dir.Path().c_str(), 1);
  EXPECT_EQ(DefaultSettingsPath(), dir.Path() + "/velmora/velmora.conf");
  // A relative XDG_CONFIG_HOME is ignored, so the path falls back to .config under HOME. Pointing
  // HOME at the temporary folder also keeps the user's own settings out of the later loads.
  setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  setenv("HOME", dir.Path().c_str(), 1);
  EXPECT_EQ(DefaultSettingsPath(), dir.Path() + "/.config/velmora/velmora.conf");

  // No file: the defaults, no error.
  TSettings s;
  std::string err;
  EXPECT_TRUE(LoadSettings(dir.Path() + "/none.conf", &s, &err)) << err;
  EXPECT_TRUE(s.Sections().empty());

  const std::string path = dir.Path() + "/v.conf";
  // The stream is a temporary, so it closes at the end of the statement and the file is complete
  // before it is read.
  std::ofstream(path) << "[store]\nmode = disk\nmax-age = 7d\n";
  // The quoted "x.y" contains a dot of its own, and the split into section and key must come at
  // the dot after the closing quote.
  std::vector<std::string> args = {"--settings", path,      "--set",    "store.mode=memory",
                                   "--set",      "broker \"x.y\".qos = 1", "--headless", "doc.json"};
  TSettingsOptions opt;
  ASSERT_TRUE(TakeSettingsOptions(args, &opt, &err)) << err;
  // The settings options are removed together with their values, and the remaining arguments keep
  // their order.
  EXPECT_EQ(args, (std::vector<std::string>{"--headless", "doc.json"}));
  ASSERT_TRUE(LoadSettingsWithOptions(opt, &s, &err)) << err;
  EXPECT_EQ(s.Get("store", "mode"), "memory") << "the command line wins over the file";
  EXPECT_EQ(s.Get("store", "max-age"), "7d");
  EXPECT_EQ(s.Get(SettingsSection("broker", "x.y"), "qos"), "1");

  // A file named on the command line must be there; the default one need not be.
  TSettingsOptions missing;
  missing.path = dir.Path() + "/typo.conf";
  EXPECT_FALSE(LoadSettingsWithOptions(missing, &s, &err));
  EXPECT_NE(err.find("typo.conf"), std::string::npos);
  // Empty options lead to the default path, which doesn't exist under the temporary HOME, and that
  // is no error.
  EXPECT_TRUE(LoadSettingsWithOptions(TSettingsOptions{}, &s, &err)) << err;

  // Both options need a value, so either one as the last argument is refused.
  for (std::vector<std::string> bad : {std::vector<std::string>{"--settings"}, {"--set"}}) {
    TSettingsOptions o;
    EXPECT_FALSE(TakeSettingsOptions(bad, &o, &err)) << bad[0];
  }
  // In turn: no section, an empty key, no value, and a space in an unquoted section name.
  for (const char* bad : {"mode=memory", "store.=1", "store.mode", "st ore.mode=1"}) {
    EXPECT_FALSE(ApplySettingsOverride(bad, &s, &err)) << bad;
    EXPECT_NE(err.find("SECTION.KEY=VALUE"), std::string::npos);
  }
  // A bad line in the file reaches the caller with its place.
  std::ofstream(path) << "[store]\n=1\n";
  // opt still names the same path, now holding a line with an empty key, so the load fails before
  // the overrides could matter.
  EXPECT_FALSE(LoadSettingsWithOptions(opt, &s, &err));
  EXPECT_NE(err.find(path + ": line 2"), std::string::npos) << err;
}

}  // namespace
