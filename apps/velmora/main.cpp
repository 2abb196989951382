// velmora: the gateway. Command-line modes for servers without a display come first;
// without them the window program starts.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "apps/velmora/Commands.h"
#include "config/Settings.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The settings file (or --settings FILE) and --set overrides come before everything else.
  TSettingsOptions options;
  std::string error;
  const size_t before = args.size();
  if (!TakeSettingsOptions(args, &options, &error)) {
    std::fprintf(stderr, "velmora: %s\n", error.c_str());
    return 2;
  }
  TSettings settings;
  if (!LoadSettingsWithOptions(options, &settings, &error)) {
    std::fprintf(stderr, "velmora: %s\n", error.c_str());
    return 2;
  }
  SetProgramSettings(std::move(settings));
  if (const int taken = static_cast<int>(before - args.size()); taken > 0) {
    argv[taken] = argv[0];
    argv += taken;
    argc -= taken;
  }
  if (!args.empty() && args[0].size() > 2 && args[0].compare(0, 2, "--") == 0)
    return RunCommandLine(argc, argv);
  return RunWindowProgram(argc, argv);
}
