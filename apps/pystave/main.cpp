// Pystave: the editor for the gateway's Python message functions.
#include "pyedit/TSDIAppForm.h"

#include <QApplication>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Pystave");
  TSDIAppForm form;
  form.show();
  return app.exec();
}
