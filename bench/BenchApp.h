#pragma once
// Results come back as queued calls: the benchmarks need an application, made once.
#include <QCoreApplication>

namespace velbench {

inline void EnsureApp() {
  static int argc = 1;
  static char name[] = "velmora-bench";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

}  // namespace velbench
