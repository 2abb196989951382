// The Debian packages as `make package` builds them (CPack components), read back with dpkg-deb
// and checked by lintian when it is installed.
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

class Package : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir;
    std::string bin = BinDir();
    std::string build = bin.substr(0, bin.rfind('/'));
    RunResult r = testsupport::Run({VELMORA_CPACK, "-G", "DEB", "--config", build + "/CPackConfig.cmake", "-B", dir->Path()}, {}, 600s);
    log = r.out + r.err;
    nox = dir->File(std::string("velmora-nox_") + VELMORA_VERSION + "_amd64.deb");
    desktop = dir->File(std::string("velmora_") + VELMORA_VERSION + "_amd64.deb");
    built = r.exitCode == 0 && std::filesystem::exists(nox) && std::filesystem::exists(desktop);
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(built) << log; }

  static std::string Field(const std::string& deb, const std::string& name) {
    RunResult r = testsupport::Run({"dpkg-deb", "-f", deb, name});
    return r.out;
  }
  // The package's files as dpkg-deb -c lists them (a link without its target).
  static std::vector<std::string> Paths(const std::string& deb) {
    RunResult r = testsupport::Run({"dpkg-deb", "-c", deb});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> paths;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      size_t at = line.find(" ./");
      if (at == std::string::npos) continue;
      const size_t arrow = line.find(" -> ");
      paths.push_back(line.substr(at + 2, arrow == std::string::npos ? std::string::npos : arrow - at - 2));
    }
    return paths;
  }
  static bool Has(const std::vector<std::string>& paths, const std::string& p) {
    return std::find(paths.begin(), paths.end(), p) != paths.end();
  }

  static TempDir* dir;
  static bool built;
  static std::string log, nox, desktop;
};

TempDir* Package::dir = nullptr;
bool Package::built = false;
std::string Package::log, Package::nox, Package::desktop;

// A server installs velmora-nox alone: the gateway's command-line modes and service, the tag
// server and its library; the desktop package adds the windows.
TEST_F(Package, TheHeadlessAndTheDesktopPackageEachHoldTheirOwnParts) {
  struct {
    const std::string& deb;
    std::vector<std::string> holds;
    std::vector<std::string> programs;  // every file in /usr/bin
  } cases[] = {
      {nox,
       {"/usr/bin/velmora-nox", "/usr/bin/kestrane-sim", "/usr/lib/velmora/libKestaApi.so",
        "/lib/systemd/system/velmora@.service", "/lib/systemd/system/kestrane-sim.service",
        "/usr/lib/sysusers.d/velmora.conf", "/etc/kestrane-sim/tags.json", "/usr/share/man/man1/velmora-nox.1.gz",
        "/usr/share/man/man1/kestrane-sim.1.gz",
        "/usr/share/velmora/examples/plant.json", "/usr/share/velmora/examples/velmora.conf",
        "/usr/share/doc/velmora-nox/copyright",
        "/usr/share/doc/velmora-nox/changelog.gz"},
       {"/usr/bin/velmora-nox", "/usr/bin/kestrane-sim"}},
      {desktop,
       {"/usr/bin/velmora", "/usr/bin/pystave", "/usr/share/applications/velmora.desktop",
        "/usr/share/applications/pystave.desktop", "/usr/share/icons/hicolor/scalable/apps/pystave.svg",
        "/usr/lib/velmora/picker/libKestaApiPicker.so",
        "/usr/share/velmora/Velmora.pdf", "/usr/share/man/man1/pystave.1.gz", "/usr/share/man/man1/velmora.1.gz",
        "/usr/share/doc/velmora/copyright",
        "/usr/share/doc/velmora/changelog.gz"},
       {"/usr/bin/velmora", "/usr/bin/pystave"}},
  };
  const std::vector<std::string> noxPaths = Paths(nox), desktopPaths = Paths(desktop);
  for (const auto& c : cases) {
    const std::vector<std::string> paths = Paths(c.deb);
    for (const std::string& p : c.holds) EXPECT_TRUE(Has(paths, p)) << c.deb << ": " << p;
    for (const std::string& p : paths) {
      if (p.rfind("/usr/bin/", 0) == 0 && p != "/usr/bin/") {
        EXPECT_TRUE(std::find(c.programs.begin(), c.programs.end(), p) != c.programs.end()) << c.deb << ": " << p;
      }
    }
  }
  // No file in both: either package would refuse to install beside the other.
  for (const std::string& p : noxPaths) {
    if (p.back() != '/') {
      EXPECT_FALSE(Has(desktopPaths, p)) << p;
    }
  }
  // The windows stay out of the server's package.
  for (const char* p : {"/usr/bin/velmora", "/usr/bin/pystave", "/usr/share/applications/velmora.desktop"})
    EXPECT_FALSE(Has(noxPaths, p)) << p;
}

TEST_F(Package, TheServerPackageNeedsNoWindowLibrariesAndTheDesktopOneDependsOnIt) {
  const std::string noxDepends = Field(nox, "Depends");
  for (const char* d : {"libqt6core6", "libpython3.11", "libmosquitto1", "libssl3", "libsystemd0", "init-system-helpers"})
    EXPECT_NE(noxDepends.find(d), std::string::npos) << d << " in " << noxDepends;
  for (const char* d : {"libqt6widgets6", "libqt6gui6", "libqscintilla2", "fonts-noto-cjk", "python3-openpyxl"})
    EXPECT_EQ(noxDepends.find(d), std::string::npos) << d << " in " << noxDepends;
  const std::string desktopDepends = Field(desktop, "Depends");
  for (const std::string& d : {std::string("velmora-nox (= ") + VELMORA_VERSION + ")", std::string("python3-openpyxl"),
                              std::string("fonts-noto-cjk"), std::string("libqt6widgets6"),
                              std::string("libqscintilla2-qt6-15")})
    EXPECT_NE(desktopDepends.find(d), std::string::npos) << d << " in " << desktopDepends;
  EXPECT_EQ(Field(nox, "Suggests"), "mosquitto-clients\n");
  EXPECT_EQ(Field(desktop, "Recommends"), "xdg-utils\n");  // Help opens the manual with it
  for (const std::string& deb : {nox, desktop}) EXPECT_EQ(Field(deb, "Architecture"), "amd64\n");

  // The maintainer scripts and the configuration file belong to the package of the services.
  RunResult info = testsupport::Run({"dpkg-deb", "-I", nox});
  for (const char* f : {" postinst", " prerm", " postrm", " conffiles"})
    EXPECT_NE(info.out.find(f), std::string::npos) << f << "\n" << info.out;
  info = testsupport::Run({"dpkg-deb", "-I", desktop});
  for (const char* f : {" postinst", " prerm", " postrm", " conffiles"})
    EXPECT_EQ(info.out.find(f), std::string::npos) << f << "\n" << info.out;

  TempDir x;
  ASSERT_EQ(testsupport::Run({"dpkg-deb", "-x", nox, x.Path()}).exitCode, 0);
  ASSERT_EQ(testsupport::Run({"dpkg-deb", "-e", nox, x.File("DEBIAN")}).exitCode, 0);
  // The packaged unit runs the packaged program without widgets, and a document that cannot run
  // is not restarted for ever.
  const std::string unit = ReadFile(x.File("lib/systemd/system/velmora@.service"));
  EXPECT_NE(unit.find(
                "\nExecStart=/usr/bin/velmora-nox --key-file /etc/velmora/%i.key --settings /etc/velmora/velmora.conf "
                "--headless"), std::string::npos);
  EXPECT_NE(unit.find("\nRestartPreventExitStatus=2 3\n"), std::string::npos);
  for (const char* binary : {"usr/bin/velmora-nox", "usr/lib/velmora/libKestaApi.so", "usr/bin/kestrane-sim"}) {
    RunResult needed = testsupport::Run({"readelf", "-d", x.File(binary)});
    EXPECT_NE(needed.out.find("(NEEDED)"), std::string::npos) << binary << needed.err;
    EXPECT_EQ(needed.out.find("libQt6Widgets"), std::string::npos) << binary << needed.out;
    EXPECT_EQ(needed.out.find("libQt6Gui"), std::string::npos) << binary << needed.out;
  }
  EXPECT_EQ(ReadFile(x.File("DEBIAN/conffiles")), "/etc/kestrane-sim/tags.json\n");
  EXPECT_EQ(ReadFile(x.File("etc/kestrane-sim/tags.json")), ReadFile(SourceDir() + "/examples/tags-basic.json"));
  // The units are kept with Debian's helpers.
  EXPECT_NE(ReadFile(x.File("DEBIAN/postinst")).find("deb-systemd-invoke try-restart"), std::string::npos);
  EXPECT_NE(ReadFile(x.File("DEBIAN/postrm")).find("deb-systemd-helper purge"), std::string::npos);
  EXPECT_NE(ReadFile(x.File("DEBIAN/prerm")).find("deb-systemd-invoke stop"), std::string::npos);
}

TEST_F(Package, LintianReportsNoError) {
  if (testsupport::Run({"sh", "-c", "command -v lintian"}).exitCode != 0) GTEST_SKIP() << "lintian is not installed";
  for (const std::string& deb : {nox, desktop}) {
    RunResult r = testsupport::Run({"lintian", "--tag-display-limit", "0", deb}, {}, 600s);
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  }
}

}  // namespace
