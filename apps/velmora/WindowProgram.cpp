// The window program: velmora [DOCUMENT.json ...] [/RUN].
#include "apps/velmora/Commands.h"

#include <QApplication>
#include <cstdio>
#include <string>

#include "apps/velmora/ExitCode.h"
#include "apps/velmora/StopSignals.h"
#include "config/KSCludLdConst.h"
#include "config/Settings.h"
#include "runtime/MetricsService.h"
#include "runtime/PyBinding.h"
#include "runtime/TRunEngine.h"
#include "tagserver/KestaApiD.h"
#include "ui/DisplayCheck.h"
#include "ui/TForm1.h"
#include "ui/TForm2.h"
#include "ui/TForm3.h"
#include "ui/TForm4.h"
#include "ui/TForm5.h"
#include "ui/TForm6.h"
#include "ui/TIcons.h"
#include "ui/TResourceModule.h"


int RunWindowProgram(int argc, char** argv) {
  // One clear line instead of Qt's abort when there is no display to open the windows on.
  std::string why;
  if (!WindowSystemAvailable(argc, argv, &why)) {
    std::fprintf(stderr, "velmora: %s; without windows: velmora --headless DOC.json\n", why.c_str());
    return 1;
  }

  // A stop request from the system ends the run and the program without questions, whenever it comes.
  if (!CatchStopSignals()) std::fputs("velmora: cannot watch for stop signals\n", stderr);

  // The tag server's library comes first; without it the window still opens (a run then says why).
  std::string libWhy;
  if (!LoadKestaApi(&libWhy)) std::fprintf(stderr, "velmora: %s\n", libWhy.c_str());

  QApplication app(argc, argv);
  InstallQtTranslations(app, QLocale::system());
  ChooseResourceModule(app, QCoreApplication::applicationFilePath(), qEnvironmentVariable("VELMORA_UI_LOCALE"),
                       QLocale::system());
  QApplication::setWindowIcon(VelmoraIcon());
  // The main window's close ends the program; a monitor left open must not keep it alive, and
  // closing the monitor while the main window sits in the tray must not end a run.
  QApplication::setQuitOnLastWindowClosed(false);

  // Python's own output (print, tracebacks) goes to standard error, as in headless runs.
  TPythonEngine::Instance().SetOutput([](const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
  });

  QStringList args = app.arguments();
  args.removeFirst();
  // "--" ends the options: a document whose name begins with "--" follows it.
  if (!args.isEmpty() && args.first() == "--") args.removeFirst();

  // The program owns the one run engine, as the headless mode does, and hands it to the main
  // window (run control) and the monitor (what it reports). Created in this order and destroyed
  // in the reverse one: the monitor before the engine it shows, the engine before the
  // configuration it points into (held by the main window).
  TForm1 form1;
  TRunEngine engine(form1.Brokers());
  TForm2 form2(&form1);
  TForm3 form3(&form1);
  TForm4 form4(&form1);
  TForm5 form5(engine, &form1);
  TForm6 form6(&form1);
  form1.SetDialogs(&form2, &form3, &form4, &form6);
  form1.SetMonitor(&form5, &engine);
  // The queue of each broker on disk (or in memory) as velmora.conf and the command line say.
  engine.SetQueueSettings(&ProgramSettings());
  // Monitoring while a run goes, when asked for; a wrong or taken address is a row in the monitor.
  std::string listen, metricsWhy;
  std::chrono::seconds grace{60};
  if (!MetricsSettings(&listen, &grace, &metricsWhy)) std::fprintf(stderr, "velmora: %s\n", metricsWhy.c_str());
  TMetricsService metrics(engine, listen);
  metrics.SetBrokerGrace(grace);
  if (!listen.empty())
    metrics.FollowRun(
        [](int port) { std::fprintf(stderr, "velmora: metrics on port %d (/metrics, /healthz)\n", port); },
        [&form5](const std::string& why) { form5.DoLog(nullptr, "Metrics Error", "", "", why); });
  // However the program ends, the run stops while the monitor can still show its last rows.
  struct TStopRun {
    TRunEngine& e;
    ~TStopRun() { e.Disconnect(); }
  } stopRun{engine};
  QObject::connect(&form1, &TForm1::Closed, &app, [] { QCoreApplication::exit(0); });
  bool stopRequested = false;
  OnStopSignals(&app, [&stopRequested] {
    stopRequested = true;
    QCoreApplication::exit(0);
  });

  form1.DoInit(args);
  // A stop that came while a start-up box was open ended only that box's loop.
  if (form1.QuitRequested() || stopRequested) return ecOk;
  form1.show();
  return app.exec();
}
