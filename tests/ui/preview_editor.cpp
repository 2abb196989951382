// Shows the editing area over a small sample document, for looking at it (screenshots under Xvfb).
// --check runs the tag check with every third tag unknown; --running locks it as a run does;
// --many adds brokers until the tab row scrolls, the last without groups, and selects it.
#include <QApplication>
#include <QMainWindow>
#include <QStatusBar>

#include "ui/TConfigEditor.h"
#include "ui/TItemGridView.h"
#include "ui/TTabRow.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationDisplayName("Velmora");
  TBrokers doc;
  const char* brokers[] = {"Broker1", "Plant AWS", "Azure Hub"};
  for (const char* bn : brokers) {
    auto br = std::make_unique<TBroker>();
    br->fCaption = bn;
    for (const char* gn : {"Group1", "Boiler", "Line 2 / 温度"}) {
      auto gr = std::make_unique<TMQTTGroup>();
      gr->fCaption = gn;
      gr->fTopic = std::string("plant/") + bn + "/" + gn;
      br->Groups.push_back(std::move(gr));
    }
    doc.Brokers.push_back(std::move(br));
  }
  auto& items = doc.Brokers[0]->Groups[0]->Items;
  const char* descs[] = {"ボイラー温度", "Pressure", "Flow rate", "運転モード", "Level", "Alarm"};
  for (int i = 0; i < 24; ++i) {
    auto it = std::make_unique<TMQTTItem>();
    it->fCaption = "Item" + std::to_string(i + 1);
    it->fDesc = descs[i % 6];
    it->fMQTTTag = "value" + std::to_string(i + 1);
    it->fKSTAG = "PLANT.LINE1.TAG" + std::to_string(100 + i);
    it->fETC = i % 4 == 0 ? ",\"unit\":\"degC\"" : "";
    items.push_back(std::move(it));
  }

  const QStringList args = app.arguments();
  if (args.contains("--many"))
    for (int i = 0; i < 12; ++i) {
      doc.Brokers.push_back(std::make_unique<TBroker>());
      doc.Brokers.back()->fCaption = "Site " + std::to_string(i + 1);
    }

  QMainWindow win;
  auto* ed = new TConfigEditor(doc, &win);
  win.setCentralWidget(ed);
  win.setWindowTitle("無題 - Velmora");
  QObject::connect(ed, &TConfigEditor::StatusText, win.statusBar(), [&win](const QString& t) {
    win.statusBar()->showMessage(t);
  });
  win.resize(760, 460);
  win.show();
  if (args.contains("--many")) ed->RzTabControl1->Select(ed->RzTabControl1->Count() - 1);
  if (args.contains("--check")) {
    ed->fResolveTagIds = [](std::vector<std::pair<std::string, std::int32_t>>& list) {
      for (size_t i = 0; i < list.size(); ++i) list[i].second = i % 3 == 2 ? -1 : static_cast<std::int32_t>(i);
      return true;
    };
    ed->btnCheckTagClick();
  }
  if (args.contains("--running")) ed->SetRunning(true);
  ed->NiceGrid1->setFocus();
  return app.exec();
}
