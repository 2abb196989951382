// `cmake --install` into a fresh prefix, and the installed tree used on its own: the programs run
// with an environment that names nothing of the build, and velmora finds its tag server library
// through its RUNPATH.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

using namespace testsupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string BuildDir() {
  std::string bin = BinDir();
  return bin.substr(0, bin.rfind('/'));
}

// `env -i` then args (variables, then the program and its arguments). The sanitizers' settings of a
// make test-sanitize run (none in a normal run) pass through: they hold for every program.
std::vector<std::string> CleanEnv(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/env", "-i"};
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC"})
    if (const char* v = std::getenv(name)) argv.push_back(std::string(name) + "=" + v);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prefix = new TempDir;
    RunResult r = testsupport::Run({VELMORA_CMAKE, "--install", BuildDir(), "--prefix", prefix->Path()}, {}, 300s);
    installLog = r.out + r.err;
    installed = r.exitCode == 0;
  }
  static void TearDownTestSuite() {
    delete prefix;
    prefix = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(installed) << installLog; }

  static std::string P(const std::string& rel) { return prefix->Path() + "/" + rel; }
  // A program of the installed tree, with only what a user's shell would have.
  RunResult Cmd(std::vector<std::string> argv, std::chrono::milliseconds timeout = 60s) {
    std::vector<std::string> full = CleanEnv({"PATH=/usr/bin:/bin", "HOME=" + home.Path(), "XDG_CONFIG_HOME=" + home.Path(),
                                              "XDG_RUNTIME_DIR=" + home.Path(), "KESTRANE_SOCKET=" + work.File("kestrane.sock")});
    full.insert(full.end(), argv.begin(), argv.end());
    return testsupport::Run(full, {}, timeout);
  }

  static TempDir* prefix;
  static bool installed;
  static std::string installLog;
  TempDir home, work;
};

TempDir* Installed::prefix = nullptr;
bool Installed::installed = false;
std::string Installed::installLog;

TEST_F(Installed, EveryPartIsWhereItBelongs) {
  for (const char* rel : {
           "bin/velmora", "bin/pystave", "bin/kestrane-sim", "lib/velmora/libKestaApi.so",
           "share/velmora/Velmora.pdf", "share/doc/velmora/manual.md", "share/doc/velmora/copyright",
           "share/doc/velmora/changelog.gz", "share/velmora/examples/plant.json", "share/velmora/examples/plant.py",
           "share/velmora/examples/plant-tags.json", "share/man/man1/velmora.1.gz", "share/man/man1/pystave.1.gz",
           "share/man/man1/kestrane-sim.1.gz", "share/applications/velmora.desktop",
           "share/applications/pystave.desktop", "share/icons/hicolor/scalable/apps/velmora.svg",
           "share/icons/hicolor/scalable/apps/pystave.svg", "lib/systemd/system/velmora@.service",
           "lib/systemd/system/kestrane-sim.service", "lib/sysusers.d/velmora.conf",
       })
    EXPECT_TRUE(fs::exists(P(rel))) << rel;
  EXPECT_EQ(ReadFile(P("share/velmora/Velmora.pdf")).substr(0, 5), "%PDF-");
  EXPECT_TRUE(fs::exists(P("share/doc/velmora/Velmora.pdf"))) << "the link to the manual";
  // Only the products: no tests, benchmarks or build tools.
  for (const auto& e : fs::directory_iterator(P("bin")))
    EXPECT_TRUE(e.path().filename() == "velmora" || e.path().filename() == "pystave" ||
                e.path().filename() == "kestrane-sim")
        << e.path();

  // The units name the installed programs.
  EXPECT_NE(ReadFile(P("lib/systemd/system/velmora@.service"))
                .find("ExecStart=" + P("bin/velmora") +
                      " --settings /etc/velmora/velmora.conf --key-file /etc/velmora/%i.key --headless /etc/velmora/%i.json\n"),
            std::string::npos);
  EXPECT_NE(ReadFile(P("lib/systemd/system/kestrane-sim.service")).find("ExecStart=" + P("bin/kestrane-sim") + " serve"),
            std::string::npos);
  RunResult r = testsupport::Run({"readelf", "-d", P("bin/velmora")});
  EXPECT_NE(r.out.find("(RUNPATH)            Library runpath: [$ORIGIN/../lib/velmora]"), std::string::npos) << r.out;
}

TEST_F(Installed, DesktopEntriesManPagesAndUnitsPassTheirCheckers) {
  RunResult r = testsupport::Run({"desktop-file-validate", P("share/applications/velmora.desktop"),
                     P("share/applications/pystave.desktop")});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out + r.err, "");

  for (const char* page : {"velmora", "pystave", "kestrane-sim"}) {
    r = testsupport::Run({"/usr/bin/env", "MANWIDTH=80", "man", "--warnings", "-E", "UTF-8", "-l", P("share/man/man1/") + page + ".1.gz"});
    EXPECT_EQ(r.exitCode, 0) << page << r.err;
    EXPECT_EQ(r.err, "") << page;
    EXPECT_NE(r.out.find("SYNOPSIS"), std::string::npos) << page;
    EXPECT_NE(r.out.find("EXIT STATUS"), std::string::npos) << page;
  }

  // A template is checked through an instance; Documentation=man: pages are looked up in the tree.
  fs::copy_file(P("lib/systemd/system/velmora@.service"), work.File("velmora@plant.service"));
  r = testsupport::Run({"/usr/bin/env", "MANPATH=" + P("share/man") + ":", "systemd-analyze", "verify",
           work.File("velmora@plant.service"), P("lib/systemd/system/kestrane-sim.service")});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out + r.err, "");
}

TEST_F(Installed, NewCheckAndAHeadlessRunFromTheInstalledTreeAlone) {
  // --new and --check with no tag server.
  RunResult r = Cmd({P("bin/velmora"), "--new", work.File("new.json")});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(fs::exists(work.File("new.json")));
  r = Cmd({P("bin/velmora"), "--check", work.File("new.json")});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("endpint not set"), std::string::npos) << r.err;

  // The installed example against the installed tag server and a real broker.
  Child sim(CleanEnv({P("bin/kestrane-sim"), "serve", P("share/velmora/examples/plant-tags.json"), "--socket",
                      work.File("kestrane.sock")}),
            work.File("sim.out"), work.File("sim.err"));
  ASSERT_TRUE(WaitUntil([&] { return Cmd({P("bin/kestrane-sim"), "list"}).exitCode == 0; }, 15s))
      << ReadFile(work.File("sim.err"));
  MosquittoBroker broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  MosquittoSub sub(broker.Port(), "plant/#");
  ASSERT_TRUE(sub.WaitReady());
  const std::string doc = Replace(ReadFile(P("share/velmora/examples/plant.json")), "\"MQTTPort\": 1883",
                                  "\"MQTTPort\": " + std::to_string(broker.Port()));
  WriteFile(work.File("plant.json"), doc);
  fs::copy_file(P("share/velmora/examples/plant.py"), work.File("plant.py"));

  // --check asks the tag server through the library: an unknown tag is found only if both work.
  WriteFile(work.File("unknown.json"), Replace(doc, "\"Line1.Temp\"", "\"Line1.Nope\""));
  r = Cmd({P("bin/velmora"), "--check", work.File("unknown.json")});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("tag \"Line1.Nope\" is not known to the tag server"), std::string::npos) << r.err;
  r = Cmd({P("bin/velmora"), "--check", work.File("plant.json")});
  EXPECT_EQ(r.exitCode, 0) << r.err;

  Child run(CleanEnv({"PATH=/usr/bin:/bin", "HOME=" + home.Path(), "XDG_RUNTIME_DIR=" + home.Path(),
                      "KESTRANE_SOCKET=" + work.File("kestrane.sock"), P("bin/velmora"), "--headless", "--for", "4",
                      work.File("plant.json")}),
            work.File("run.out"), work.File("run.err"));
  // The library in the process is the installed one.
  EXPECT_TRUE(WaitUntil([&] {
    return ReadFile("/proc/" + std::to_string(run.Pid()) + "/maps").find(P("lib/velmora/libKestaApi.so")) !=
           std::string::npos;
  }, 15s)) << ReadFile(work.File("run.err"));
  EXPECT_TRUE(WaitUntil([&] {
    for (const std::string& l : sub.Lines())
      if (l.rfind("plant/line1/status {\"TIMESTAMP\":", 0) == 0) return true;
    return false;
  }, 20s)) << ::testing::PrintToString(sub.Lines()) << ReadFile(work.File("run.err"));
  ASSERT_TRUE(WaitUntil([&] { return !run.Running(); }, 30s));
  EXPECT_EQ(WEXITSTATUS(run.Stop()), 0) << ReadFile(work.File("run.err"));
  EXPECT_NE(ReadFile(work.File("run.out")).find("\tSendMQTT\tPlant broker\tplant/line1/status\t"), std::string::npos)
      << ReadFile(work.File("run.out"));
}

}  // namespace
