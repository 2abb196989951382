#include "apps/velmora/Headless.h"

#include "apps/velmora/Commands.h"
#include "apps/velmora/ExitCode.h"
#include "apps/velmora/ServiceNotify.h"
#include "apps/velmora/StopSignals.h"

#include <QCoreApplication>
#include <QTimer>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <memory>
#include <unistd.h>

#include "config/KSCludLdConst.h"
#include "config/Settings.h"
#include "runtime/LogDate.h"
#include "runtime/LogText.h"
#include "runtime/MetricsService.h"
#include "runtime/PyBinding.h"
#include "runtime/PyWorker.h"
#include "runtime/RunLock.h"
#include "runtime/TRunEngine.h"
#include "tagserver/KestaApiD.h"

namespace {

const char* kHeadlessUsage =
    "usage: velmora --headless [--offline] [--for SECONDS] [--metrics ADDR:PORT|off] DOC.json\n";

void AppendField(std::string& line, const std::string& f) { AppendEscapedField(line, f); }

}  // namespace

std::string HeadlessLogLine(const std::string& date, const std::string& s1, const std::string& sbrk,
                            const std::string& stop, const std::string& sbody) {
  std::string line;
  line.reserve(date.size() + s1.size() + sbrk.size() + stop.size() + sbody.size() + 8);
  AppendField(line, date);
  line += '\t';
  AppendField(line, s1);
  line += '\t';
  AppendField(line, sbrk);
  line += '\t';
  AppendField(line, stop);
  line += '\t';
  AppendField(line, sbody);
  line += '\n';
  return line;
}

int RunHeadless(const std::vector<std::string>& args) {
  bool offline = false;
  long forSeconds = -1;
  std::string doc;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--offline") {
      offline = true;
    } else if (a == "--for") {
      if (i + 1 >= args.size()) {
        std::fprintf(stderr, "velmora: --for needs a number of seconds\n%s", kHeadlessUsage);
        return ecProblem;
      }
      const std::string& v = args[++i];
      auto r = std::from_chars(v.data(), v.data() + v.size(), forSeconds);
      if (r.ec != std::errc() || r.ptr != v.data() + v.size() || forSeconds < 0 || forSeconds > 2000000) {
        std::fprintf(stderr, "velmora: --for takes a whole number of seconds, not '%s'\n", v.c_str());
        return ecProblem;
      }
    } else if (a == "--metrics") {
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        std::fprintf(stderr, "velmora: --metrics needs an address, ADDR:PORT or off\n%s", kHeadlessUsage);
        return 2;
      }
      MetricsOption() = args[++i];
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      std::fprintf(stderr, "velmora: unknown option %s\n%s", a.c_str(), kHeadlessUsage);
      return ecProblem;
    } else if (doc.empty()) {
      doc = a;
    } else {
      std::fprintf(stderr, "velmora: only one document can run headless\n%s", kHeadlessUsage);
      return ecProblem;
    }
  }
  if (doc.empty()) {
    std::fputs(kHeadlessUsage, stderr);
    return ecProblem;
  }

  TBrokers cfg;
  if (int rc = LoadDocument(cfg, doc); rc != 0) return rc;

  static char appName[] = "velmora";
  static char* qargv[] = {appName, nullptr};
  int qargc = 1;
  QCoreApplication app(qargc, qargv);
  std::string why;
  TRunEngine engine(cfg);
  std::string emsg;
  if (!engine.Check(emsg)) {
    std::fprintf(stderr, "velmora: %s\n", emsg.c_str());
    return ecProblem;
  }

  TRunLock lock;
  if (!lock.Acquire(TRunLock::LockName(doc), &why)) {
    std::fprintf(stderr, "velmora: %s\n", why.c_str());
    return ecLocked;
  }

  std::string libWhy;
  LoadKestaApi(&libWhy);

  // Monitoring listens from before the run starts, so a run that waits can be seen waiting. An
  // address that cannot be used is reported and the run goes on without it: publishing matters more.
  std::unique_ptr<TMetricsService> metrics;
  std::string listen, metricsWhy;
  std::chrono::seconds grace{60};
  if (!MetricsSettings(&listen, &grace, &metricsWhy)) {
    std::fprintf(stderr, "velmora: %s\n", metricsWhy.c_str());
    return 2;
  }
  if (!listen.empty()) {
    metrics = std::make_unique<TMetricsService>(engine, listen);
    metrics->SetBrokerGrace(grace);
    if (metrics->Start(&metricsWhy))
      std::fprintf(stderr, "velmora: metrics on port %d (/metrics, /healthz)\n", metrics->Port());
    else
      std::fprintf(stderr, "velmora: %s; running without metrics\n", metricsWhy.c_str());
  }

  TPythonEngine::Instance().SetOutput([](const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
  });
  engine.SetLog([&engine](void*, const std::string& s1, const std::string& sbrk, const std::string& stop,
                          const std::string& sbody) {
    std::string line = HeadlessLogLine(MonitorDate(engine.Clock().Local()), s1, sbrk, stop, sbody);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  });
  engine.fbOffline = offline;
  // The queue of each broker on disk (or in memory) as velmora.conf and the command line say.
  engine.SetQueueSettings(&ProgramSettings());

  // Stop cleanly on SIGINT/SIGTERM.
  if (!CatchStopSignals()) {
    std::fprintf(stderr, "velmora: cannot create a pipe: %s\n", std::strerror(errno));
    return ecProblem;
  }
  TServiceNotify service;
  bool stopped = false;
  auto stop = [&] {
    if (stopped) return;
    stopped = true;
    service.Stopping();
    engine.Disconnect();
  };
  // At once: no scan after the request, whatever a message function is doing.
  OnStopSignals(&app, [&app, &stop] {
    stop();
    app.quit();
  });

  try {
    engine.Connect(doc);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmora: the run did not start: %s\n", e.what());
    return ecProblem;
  }
  if (!engine.Running()) {
    if (engine.StartState() == TRunEngine::ssNoTag)
      std::fprintf(stderr, "velmora: %s names no tag; nothing to run\n", doc.c_str());
    else if (engine.StartState() == TRunEngine::ssNoLibrary)
      std::fprintf(stderr, "velmora: the tag server library is not available: %s\n", libWhy.c_str());
    else
      std::fprintf(stderr, "velmora: the run did not start\n");
    return ecProblem;
  }
  // Loading and binding a large document leaves freed heap behind; a server runs for months.
  malloc_trim(0);
  if (forSeconds >= 0) QTimer::singleShot(std::chrono::seconds(forSeconds), &app, &QCoreApplication::quit);
  // Ready once the run's first bind of the tag server has ended either way: waiting for the server
  // is the gateway working as it should (a restart would not help), and STATUS= says what it waits
  // for. Each later change of what the run does is one STATUS= line.
  auto statusLine = [&engine, doc] {
    std::string s = engine.StatusText();
    if (s == "running") return "Running " + doc;
    if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    return s + " (" + doc + ")";
  };
  bool ready = false;
  auto report = [&] {
    if (!engine.LinkSettled() || stopped) return;
    if (!ready) {
      ready = true;
      service.Ready(statusLine());
    } else {
      service.Status(statusLine());
    }
  };
  QObject::connect(&engine, &TRunEngine::StatusChanged, &app, report);
  report();
  // The scan feeds the watchdog from the readiness on, waiting for the tag server included.
  QObject::connect(&engine, &TRunEngine::Scanned, &app, [&service, &ready] {
    if (ready) service.Scanned();
  });
  // Test seam: the scan loop stalls after this many milliseconds, so that a test can see the
  // service watchdog starve.
  if (const char* stall = std::getenv("VELMORA_TEST_STALL_SCAN_MS"); stall && *stall)
    QTimer::singleShot(std::chrono::milliseconds(std::atol(stall)), &app, [&engine] { engine.StallScanForTest(true); });
  app.exec();
  stop();
  std::fflush(stdout);
  std::fflush(stderr);
  // A message function that did not return when interrupted (blocked inside C code) is abandoned:
  // end without finalising anything it may still be using.
  if (TPyWorker::Instance().Busy()) _exit(0);
  return ecOk;
}
