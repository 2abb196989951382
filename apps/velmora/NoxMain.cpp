// velmora-nox: the gateway's command-line modes without the windows, for servers without a
// desktop (the service runs this program). Built without Qt Widgets.
#include <cstdio>

#include "apps/velmora/Commands.h"

// What the command-line modes start when no mode is named (velmora --key-file KEY DOC.json).
int RunWindowProgram(int, char**) {
  std::fputs("velmora-nox: no windows in this program; name a mode (velmora-nox --help),\n"
             "or start velmora from the desktop package for the window program\n",
             stderr);
  return 2;
}

int main(int argc, char** argv) {
  if (argc < 2) return RunWindowProgram(argc, argv);
  return RunCommandLine(argc, argv);
}
