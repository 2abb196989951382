// The Debian package as `make package` builds it (CPack), read back with dpkg-deb and checked by
// lintian when it is installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// Runs CPack once for the whole suite and lets the tests read the resulting .deb through dpkg-deb
// and lintian. SetUpTestSuite leaves the package path, CPack's output and a success flag in static
// members. SetUp asserts that flag before each test, so a failed build shows CPack's log instead
// of a misleading dpkg-deb error. The tests only read the package, so their order does not matter.
class Package : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir;
    std::string bin = BinDir();
    // Takes the parent of the binary directory: /b/bin gives /b. A trailing slash in BinDir()
    // would give /b/bin instead.
    std::string build = bin.substr(0, bin.rfind('/'));
    RunResult r = testsupport::Run({VELMORA_CPACK, "-G", "DEB", "--config", build + "/CPackConfig.cmake", "-B", dir->Path()}, {}, 600s);
    log = r.out + r.err;
    // Must equal the name CPack gives the file; otherwise built stays false even when CPack exits
    // with 0.
    deb = dir->File(std::string("velmora_") + VELMORA_VERSION + "_amd64.deb");
    built = r.exitCode == 0 && std::filesystem::exists(deb);
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(built) << log; }

  static std::string Field(const std::string& name) {
    RunResult r = testsupport::Run({"dpkg-deb", "-f", deb, name});
    // dpkg-deb ends the value with a newline, which exact comparisons must include. The exit code
    // is not checked.
    return r.out;
  }

  static TempDir* dir;
  static bool built;
  static std::string log, deb;
};

TempDir* Package::dir = nullptr;
bool Package::built = false;
std::string Package::log, Package::deb;

TEST_F(Package, HoldsTheProgramsTheLibraryTheUnitsAndTheDesktopEntries) {
  RunResult r = testsupport::Run({"dpkg-deb", "-c", deb});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> paths;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    // A listing line ends in " ./usr/bin/velmora"; at + 2 skips the space and the dot, leaving
    // "/usr/bin/velmora". For a symlink the length stops before " -> ". Directories keep their
    // trailing slash.
    size_t at = line.find(" ./");
    if (at != std::string::npos) paths.push_back(line.substr(at + 2, line.find(" -> ") == std::string::npos
                                                                           ? std::string::npos
                                                                           : line.find(" -> ") - at - 2));
  }
  auto has = [&](const std::string& p) { return std::find(paths.begin(), paths.end(), p) != paths.end(); };
  for (const char* p : {"/usr/bin/velmora", "/usr/bin/pystave", "/usr/bin/kestrane-sim",
                        "/usr/lib/velmora/libKestaApi.so", "/lib/systemd/system/velmora@.service",
                        "/lib/systemd/system/kestrane-sim.service", "/usr/lib/sysusers.d/velmora.conf",
                        "/usr/share/applications/velmora.desktop", "/usr/share/applications/pystave.desktop",
                        "/usr/share/velmora/Velmora.pdf", "/usr/share/man/man1/velmora.1.gz",
                        "/usr/share/doc/velmora/copyright", "/usr/share/doc/velmora/changelog.gz"})
    EXPECT_TRUE(has(p)) << p << "\n" << r.out;
  // Paths outside /usr/bin/ pass at the first condition; the directory entry itself is allowed
  // too.
  for (const std::string& p : paths)
    EXPECT_TRUE(p.rfind("/usr/bin/", 0) != 0 || p == "/usr/bin/" || p == "/usr/bin/velmora" ||
                p == "/usr/bin/pystave" || p == "/usr/bin/kestrane-sim")
        << "not a product: " << p;
}

TEST_F(Package, DependsOnTheLibrariesItLinksThePythonModuleAndAJapaneseFont) {
  const std::string depends = Field("Depends");
  for (const char* d : {"python3-openpyxl", "fonts-noto-cjk", "libqt6widgets6", "libpython3.11", "libmosquitto1",
                        "libssl3", "libsystemd0", "libqscintilla2-qt6-15"})
    EXPECT_NE(depends.find(d), std::string::npos) << d << " in " << depends;
  EXPECT_EQ(Field("Suggests"), "mosquitto-clients\n");
  EXPECT_EQ(Field("Recommends"), "xdg-utils\n");  // Help opens the manual with it
  EXPECT_EQ(Field("Architecture"), "amd64\n");

  // The packaged unit runs the packaged program.
  TempDir x;
  // Only unpacks the files into x; nothing is installed.
  ASSERT_EQ(testsupport::Run({"dpkg-deb", "-x", deb, x.Path()}).exitCode, 0);
  EXPECT_NE(ReadFile(x.File("lib/systemd/system/velmora@.service")).find("ExecStart=/usr/bin/velmora --settings /etc/velmora/velmora.conf --key-file"),
            std::string::npos);
}

TEST_F(Package, LintianReportsNoError) {
  if (testsupport::Run({"sh", "-c", "command -v lintian"}).exitCode != 0) GTEST_SKIP() << "lintian is not installed";
  // A limit of 0 lifts lintian's cap on repeated tags, so the loop sees each error line.
  RunResult r = testsupport::Run({"lintian", "--tag-display-limit", "0", deb}, {}, 600s);
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
  // Also catches a lintian run that failed without printing an "E: " line.
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

}  // namespace
