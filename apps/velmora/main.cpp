// velmora: the gateway. Command-line modes for servers without a display come first;
// without them the window program starts.
#include <QString>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <string>
#include <vector>

#include "apps/velmora/Commands.h"
#include "ui/DisplayCheck.h"

int main(int argc, char** argv) {
#ifdef __GLIBC__
  // A fixed threshold: blocks of 1 MiB and more (a bind's tables at 100,000 tags, large replies)
  // are mapped and unmapped on their own. The C library's sliding threshold would otherwise rise to
  // the largest block ever freed and leave such temporaries resident for the whole run.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "-h" || (args[0].size() > 2 && args[0].compare(0, 2, "--") == 0)))
    return RunCommandLine(argc, argv);
  // The window program reads the settings file too (the queue stores, monitoring). Started from
  // the desktop's menu, it has no terminal for the reason it cannot start: a box says it too.
  std::string why;
  if (const int rc = TakeSettings(argc, argv, &why); rc >= 0) {
    if (!why.empty()) ShowStartupProblem(argc, argv, QStringLiteral("Velmora"), QString::fromStdString(why));
    return rc;
  }
  return RunWindowProgram(argc, argv);
}
