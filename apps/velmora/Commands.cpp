#include "apps/velmora/Commands.h"

#include <cstdio>
#include <string>

namespace {
const char* kUsage =
    "usage: velmora [DOCUMENT.json ...] [/RUN]\n"
    "       velmora --new FILE        write the start-up document to FILE\n"
    "       velmora --resave FILE     load FILE and write it back in the standard layout\n"
    "       velmora --check FILE      load FILE and report what is wrong\n";
}

int RunCommandLine(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "--help" || cmd == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::fprintf(stderr, "velmora: unknown option %s\n%s", cmd.c_str(), kUsage);
  return 2;
}

int RunWindowProgram(int, char**) {
  std::fputs("velmora: the window program is not part of this build; see --help\n", stderr);
  return 2;
}
