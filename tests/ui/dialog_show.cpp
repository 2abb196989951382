// Shows one of the editing dialogs or the about box with sample content, for looking at them
// (screenshots under a real window manager). Not a test.
//   velmora-dialog-show broker [0|1|2] | group | item | about | monitor
#include <QApplication>
#include <QLineEdit>
#include <QTabWidget>
#include <cstring>

#include "runtime/TRunEngine.h"
#include "ui/TForm2.h"
#include "ui/TForm3.h"
#include "ui/TForm4.h"
#include "ui/TForm5.h"
#include "ui/TForm6.h"
#include "ui/TVersionInfo.h"

// Builds sample data on the stack for the dialog named by the first argument, runs that dialog and
// turns its result into the exit status: 0 when accepted, 1 otherwise. The monitor is the
// exception, as it is not modal and runs the application's event loop instead. Without an argument
// the broker dialog appears, and a word that matches no branch falls through to the about box.
int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const char* which = argc > 1 ? argv[1] : "broker";
  if (std::strcmp(which, "broker") == 0) {
    TBroker b;
    b.fCaption = "\xE5\xB7\xA5\xE5\xA0\xB4\xE3\x83\x96\xE3\x83\xAD\xE3\x83\xBC\xE3\x82\xAB\xE3\x83\xBC Broker1";
    // The second argument picks the broker type; text that is not a number gives 0.
    b.fBrokerType = static_cast<TMQTTBrokerType>(argc > 2 ? std::atoi(argv[2]) : 0);
    b.fMQTTEndPoint = "mqtt.example.net";
    b.fMQTTport = 8883;
    b.fMQTTUser = "gateway";
    b.fMQTTPass = "secret";
    b.fMQTTUseTLS = true;
    // The AWS and Azure fields are filled whichever type was picked.
    b.fAwsEndPoint = "abc123-ats.iot.ap-northeast-1.amazonaws.com";
    b.fAzureDeviceID = "line1";
    TForm2 dlg;
    return dlg.DoEdit(b) ? 0 : 1;
  }
  if (std::strcmp(which, "group") == 0) {
    TMQTTGroup g;
    // The literal is split because a hex escape takes every hex digit that follows, so a joined
    // "1" would become part of the last byte.
    g.fCaption = "\xE3\x83\xA9\xE3\x82\xA4\xE3\x83\xB3" "1";
    g.fDesc = "Boiler temperatures";
    g.fTopic = "plant/line1";
    g.fTriger = trFirst0;
    g.fInterval = 10;
    TForm3 dlg;
    return dlg.DoEdit(g) ? 0 : 1;
  }
  if (std::strcmp(which, "item") == 0) {
    TMQTTItem it;
    it.fKSTAG = "Boiler.Temp";
    it.fCaption = "Item1";
    it.fDesc = "\xE3\x83\x9C\xE3\x82\xA4\xE3\x83\xA9\xE3\x83\xBC\xE6\xB8\xA9\xE5\xBA\xA6";
    it.fMQTTTag = "temp";
    TForm4 dlg;
    // DoEdit takes no argument here, so the item has to be set before it.
    dlg.fItem = &it;
    return dlg.DoEdit() ? 0 : 1;
  }
  if (std::strcmp(which, "monitor") == 0) {
    // The log with the longest status words.
    TBrokers brokers;
    // The engine is built on brokers and the monitor on the engine; this order destroys them in
    // reverse.
    TRunEngine engine(brokers);
    TForm5 monitor(engine);
    for (const char* s : {"SendMQTT", "ERROR Write refused", "Recv", "ERROR Invalid json", "Queue Overflow"})
      monitor.DoLog(nullptr, s, "Broker1", "plant/line1", "{\"temp\":21.5}");
    monitor.show();
    return app.exec();
  }
  TVersionInfo vi;
  // Must be the same number as in the StringPath calls below, since the strings are stored under
  // it.
  vi.fTranslations = {0x040904E4};
  const char* company = argc > 2 ? argv[2] : "\xE6\xA0\xAA\xE5\xBC\x8F\xE4\xBC\x9A\xE7\xA4\xBE Velmora Project";
  vi.fStrings = {{TVersionInfo::StringPath(0x040904E4, "CompanyName"), company},
                 {TVersionInfo::StringPath(0x040904E4, "ProductVersion"), "1.0.0.0"},
                 {TVersionInfo::StringPath(0x040904E4, "LegalCopyright"), "Copyright (C) 2026 Velmora Project"}};
  TForm6 box(nullptr, &vi, TForm6::ProgramFileName());
  return box.ShowModal() == QDialog::Accepted ? 0 : 1;
}
