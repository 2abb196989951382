#pragma once
// Whether a window program can open its windows, asked before Qt is started: without a display,
// Qt aborts with a long message about reinstalling the program.
#include <string>

class QString;

// True when the window system Qt will use is reachable: an explicit platform that needs no display
// (QT_QPA_PLATFORM=offscreen, ...) or DISPLAY / WAYLAND_DISPLAY set; else false with why (one
// line, without the program's name). Reads the environment and any "-platform NAME" argument.
bool WindowSystemAvailable(int argc, char** argv, std::string* why);

// A problem that ends a window program before its first window opens: said in a box as well as on
// standard error, since a program started from the desktop's menu has no terminal to read. Makes
// the application when there is none yet; without a display it does nothing. The box goes through
// the prompt seam (TPrompts).
void ShowStartupProblem(int argc, char** argv, const QString& title, const QString& why);
