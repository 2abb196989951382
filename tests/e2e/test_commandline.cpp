// The programs' command lines as an operator types them, on a server without a display too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::BinDir;
using testsupport::ReadFile;
using testsupport::RunResult;
using testsupport::TempDir;
using testsupport::WriteFile;

// The program run as on a console login of a server: no display of any kind.
RunResult NoDisplay(const std::string& program, const std::vector<std::string>& args) {
  // env removes the variables and then becomes the program, so the exit code is the program's own.
  // QT_QPA_PLATFORM goes too, because a value such as offscreen inherited from the test run would
  // let Qt start without a display.
  std::vector<std::string> argv{"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM",
                                BinDir() + "/" + program};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::Run(argv, {}, 30s);
}

TEST(CommandLine, HelpAndVersionNeedNoDisplay) {
  struct {
    const char* program;
    std::vector<std::string> args;
    std::string outStart;
  } cases[] = {
      {"pystave", {"--help"}, "usage: pystave [SCRIPT.py]\n"},
      {"pystave", {"-h"}, "usage: pystave [SCRIPT.py]\n"},
      {"pystave", {"--version"}, std::string("pystave ") + VELMORA_VERSION + "\n"},
      {"velmora", {"--help"}, "usage: velmora [DOCUMENT.json ...] [/RUN]\n"},
      {"velmora", {"--version"}, std::string("velmora ") + VELMORA_VERSION + "\n"},
      {"velmora", {"-h"}, "usage: velmora [DOCUMENT.json ...] [/RUN]\n"},
      {"velmora-nox", {"--help"}, "usage: velmora-nox --new FILE        write the start-up document to FILE\n"},
      {"velmora-nox", {"--version"}, std::string("velmora-nox ") + VELMORA_VERSION + "\n"},
  };
  for (const auto& c : cases) {
    const RunResult r = NoDisplay(c.program, c.args);
    const std::string what = std::string(c.program) + " " + c.args[0];
    EXPECT_EQ(r.exitCode, 0) << what << ": " << r.err;
    // rfind with position 0 matches only at the very start, so this is a prefix test: the first
    // usage line is pinned and the rest of the help may change.
    EXPECT_EQ(r.out.rfind(c.outStart, 0), 0u) << what << ": " << r.out;
    // An empty standard error also rules out warnings from Qt.
    EXPECT_EQ(r.err, "") << what;
  }
}

TEST(CommandLine, AWindowProgramWithoutADisplaySaysSoInOneLine) {
  // The files named here are not created by the test, so the display message has to come before
  // any complaint about a missing file. With the platform forced to xcb a Wayland display would
  // not help, and the message names DISPLAY alone.
  struct {
    const char* program;
    std::vector<std::string> args;
    int exitCode;
    std::string err;
  } cases[] = {
      {"pystave", {}, 1, "pystave: no display to open a window on (DISPLAY and WAYLAND_DISPLAY are not set)\n"},
      {"pystave", {"plant.py"}, 1, "pystave: no display to open a window on (DISPLAY and WAYLAND_DISPLAY are not set)\n"},
      {"velmora", {}, 1,
       "velmora: no display to open a window on (DISPLAY and WAYLAND_DISPLAY are not set); without windows: velmora "
       "--headless DOC.json\n"},
      {"velmora", {"plant.json", "/RUN"}, 1,
       "velmora: no display to open a window on (DISPLAY and WAYLAND_DISPLAY are not set); without windows: velmora "
       "--headless DOC.json\n"},
      {"pystave", {"-platform", "xcb"}, 1, "pystave: no X display to open a window on (DISPLAY is not set)\n"},
  };
  for (const auto& c : cases) {
    const RunResult r = NoDisplay(c.program, c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.program << ": " << r.err;
    // Compared whole and not as a prefix, so one extra line from Qt would fail the test.
    EXPECT_EQ(r.err, c.err) << c.program;
  }
  // The program without widgets has no window to start.
  const RunResult nox = NoDisplay("velmora-nox", {});
  // A missing display gives 1 above; here the code is 2, the same as for refused arguments.
  EXPECT_EQ(nox.exitCode, 2);
  EXPECT_EQ(nox.err.rfind("velmora-nox: no windows in this program", 0), 0u) << nox.err;
}

// Qt's leftovers: an unknown option and a second script are refused before any window opens.
TEST(CommandLine, PystaveRefusesWhatItCannotOpen) {
  struct {
    std::vector<std::string> args;
    std::string errStart;
  } cases[] = {
      {{"--bogus"}, "pystave: unknown option --bogus\n"},
      {{"a.py", "b.py"}, "pystave: one script at a time\n"},
  };
  // A runtime folder of its own: without one Qt's warning about it would come first (CI runs as root with none).
  TempDir runtime;
  for (const auto& c : cases) {
    std::vector<std::string> argv{BinDir() + "/pystave"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The offscreen platform lets Qt start without a display, so the refusal can only be due to
    // the arguments. NoDisplay would not do here, as it strips QT_QPA_PLATFORM from the
    // environment.
    const RunResult r =
        testsupport::Run(argv, {}, 30s, {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + runtime.Path()});
    EXPECT_EQ(r.exitCode, 2) << c.errStart;
    EXPECT_EQ(r.err.rfind(c.errStart, 0), 0u) << r.err;
  }
}

// `pystave plant.py` opens the script: it heads the recent files, which Open alone updates.
TEST(CommandLine, PystaveOpensTheScriptNamed) {
  TempDir home;
  const std::string script = home.File("plant.py");
  WriteFile(script, "def func1(*a):\r\n    return 'x'\r\n");
  // The editor stays open until stopped, so it runs as a Child beside the test. HOME and
  // XDG_CONFIG_HOME both point into the temporary folder, which keeps the recent files list of
  // whoever runs the tests out of it.
  testsupport::Child pystave({BinDir() + "/pystave", script}, home.File("out"), home.File("err"),
                             {"QT_QPA_PLATFORM=offscreen", "HOME=" + home.Path(), "XDG_CONFIG_HOME=" + home.Path()});
  const std::string recent = home.File("OpnFilHs.conf");
  // The wait also ends when the program exits, so a crash at start-up does not cost the full 30 s.
  // Because either event satisfies it, the two checks that follow are needed to tell them apart.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return ReadFile(recent).find(script) != std::string::npos || !pystave.Running(); }, 30s))
      << pystave.Err();
  EXPECT_TRUE(pystave.Running()) << pystave.Err();
  EXPECT_NE(ReadFile(recent).find(script), std::string::npos) << ReadFile(recent);
  pystave.Stop();
}

// In a desktop entry %f stands for a single file and %F for a list. That matches the command
// lines: pystave refuses a second script, while velmora takes several documents. The line breaks
// around each pattern make it match a whole line.
TEST(CommandLine, TheDesktopEntriesPassTheFiles) {
  EXPECT_NE(ReadFile(testsupport::SourceDir() + "/packaging/pystave.desktop").find("\nExec=pystave %f\n"),
            std::string::npos);
  EXPECT_NE(ReadFile(testsupport::SourceDir() + "/packaging/velmora.desktop").find("\nExec=velmora %F\n"),
            std::string::npos);
}

}  // namespace
