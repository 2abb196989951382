#pragma once
// Whether a window program can open its windows, asked before Qt is started: without a display,
// Qt aborts with a long message about reinstalling the program.
#include <string>

// True when the window system Qt will use is reachable: an explicit platform that needs no display
// (QT_QPA_PLATFORM=offscreen, ...) or DISPLAY / WAYLAND_DISPLAY set; else false with why (one
// line, without the program's name). Reads the environment and any "-platform NAME" argument.
bool WindowSystemAvailable(int argc, char** argv, std::string* why);
