/*
 * Judges from the environment and the command line whether a window can be opened, and shows a
 * startup failure in a message box. ShowStartupProblem asks WindowSystemAvailable only when it
 * would have to make the QApplication itself.
 */
#include "ui/DisplayCheck.h"

#include <QApplication>
#include <QString>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ui/TPrompts.h"

namespace {

std::string Env(const char* name) {
  // getenv gives null for an unset name; unset and empty read the same from here on.
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

bool WindowSystemAvailable(int argc, char** argv, std::string* why) {
  std::string platform = Env("QT_QPA_PLATFORM");
  // The last -platform overrides the variable; the bound i + 1 < argc keeps argv[i + 1] a real
  // argument.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0) platform = argv[i + 1];
  // "xcb;wayland" and the like: the first one is tried first; a list is judged by its first name.
  const std::string first = platform.substr(0, platform.find_first_of(";:"));
  const bool x11 = !Env("DISPLAY").empty();
  const bool wayland = !Env("WAYLAND_DISPLAY").empty();
  if (first.empty()) {
    if (x11 || wayland) return true;
    *why = "no display to open a window on (DISPLAY and WAYLAND_DISPLAY are not set)";
    return false;
  }
  if (first == "xcb" && !x11) {
    *why = "no X display to open a window on (DISPLAY is not set)";
    return false;
  }
  if (first.rfind("wayland", 0) == 0 && !wayland) {
    *why = "no Wayland display to open a window on (WAYLAND_DISPLAY is not set)";
    return false;
  }
  return true;  // offscreen, vnc, eglfs, ...: Qt judges those itself
}

void ShowStartupProblem(int argc, char** argv, const QString& title, const QString& why) {
  // Declared outside the block so that an application made there lives until the box is closed.
  std::unique_ptr<QApplication> app;
  if (!QApplication::instance()) {
    std::string noDisplay;
    if (!WindowSystemAvailable(argc, argv, &noDisplay)) return;
    app = std::make_unique<QApplication>(argc, argv);
  }
  MsgBox(nullptr, QMessageBox::Critical, title,
         why + QStringLiteral("\n\n%1 does not start.").arg(title));
}
