// Pystave: the editor for the gateway's Python message functions.
#include "pyedit/TPyTestWorker.h"
#include "pyedit/TSDIAppForm.h"

#include <QApplication>
#include <cstring>

int main(int argc, char** argv) {
  // The window starts this program again as its test-run worker: no window, no display.
  if (argc == 2 && std::strcmp(argv[1], kTestRunWorkerArg) == 0) return RunTestWorker();
  QApplication app(argc, argv);
  QApplication::setApplicationName("Pystave");
  TSDIAppForm form;
  form.show();
  return app.exec();
}
