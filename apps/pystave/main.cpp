// Pystave: the editor for the gateway's Python message functions.
#include "pyedit/TPyTestWorker.h"
#include "pyedit/TSDIAppForm.h"
#include "ui/DisplayCheck.h"
#include "ui/TResourceModule.h"

#include <QApplication>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* kUsage =
    "usage: pystave [SCRIPT.py]\n"
    "Edit the Python message functions (func1 .. func8) of a Velmora document and test-run them\n"
    "on sample data. SCRIPT.py is opened at start; without it the window starts with the template.\n"
    "\n"
    "  -h, --help     print this text\n"
    "  --version      print the version\n"
    "Qt's own options (for example -platform offscreen) are accepted too.\n";

}  // namespace

int main(int argc, char** argv) {
  // The window starts this program again as its test-run worker: no window, no display.
  if (argc == 2 && std::strcmp(argv[1], kTestRunWorkerArg) == 0) return RunTestWorker();
  // Answered without a display.
  for (int i = 1; i < argc; ++i) {
    // A script whose name looks like an option can still be opened: in "pystave -- --help" the
    // loop stops here and the name reaches the file list below.
    if (std::strcmp(argv[i], "--") == 0) break;
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("pystave %s\n", VELMORA_VERSION);
      return 0;
    }
  }
  std::string why;
  // Asked before QApplication exists, because Qt ends the process itself when it cannot reach a
  // display. This way the user gets a reason and exit status 1; a wrong command line gives 2.
  if (!WindowSystemAvailable(argc, argv, &why)) {
    std::fprintf(stderr, "pystave: %s\n", why.c_str());
    return 1;
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName("Pystave");
  InstallQtTranslations(app, QLocale::system());
  // What Qt left over: the script to open ("--" ends the options).
  QStringList args = app.arguments();
  // The first entry is the program's own name, not a script.
  args.removeFirst();
  QStringList files;
  bool options = true;
  for (const QString& a : args) {
    // Only the first "--" is dropped; a second one counts as a file name, and so does a lone "-".
    if (options && a == "--") {
      options = false;
    } else if (options && a.startsWith('-') && a.size() > 1) {
      std::fprintf(stderr, "pystave: unknown option %s\n%s", qPrintable(a), kUsage);
      return 2;
    } else {
      files << a;
    }
  }
  if (files.size() > 1) {
    std::fprintf(stderr, "pystave: one script at a time\n%s", kUsage);
    return 2;
  }
  TSDIAppForm form;
  // Loaded before show(), so the window first appears with the script rather than the template.
  if (!files.isEmpty()) form.OpenFile(files.first());
  form.show();
  return app.exec();
}
