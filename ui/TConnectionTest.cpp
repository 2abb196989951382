#include "ui/TConnectionTest.h"

#include <QMetaObject>
#include <functional>

namespace {

QString OneLine(const std::string& formatted) {
  QString s = QString::fromUtf8(formatted.data(), static_cast<qsizetype>(formatted.size()));
  while (s.endsWith('\n')) s.chop(1);
  return s;
}

}  // namespace

TConnectionTest::TConnectionTest(QObject* parent) : QObject(parent) {}

TConnectionTest::~TConnectionTest() {
  Cancel();
  Wait();
}

void TConnectionTest::Wait() {
  if (fThread.joinable()) fThread.join();
}

bool TConnectionTest::Start(TDoctorTarget t, TDoctorOptions o) {
  if (fRunning) return false;
  Wait();  // a cancelled check, ending within a tenth of a second
  fCancel = std::make_shared<std::atomic<bool>>(false);
  const quint64 gen = ++fGen;
  fRunning = true;
  TBrokerReport heading;
  heading.caption = t.broker ? t.broker->fCaption : std::string();
  heading.target = t.target;
  Q_EMIT Line(OneLine(FormatHeading(heading)));

  // The thread is joined before this object goes, so posting to it is safe; what a cancelled or
  // older check posts is dropped on arrival.
  fThread = std::thread([this, gen, cancel = fCancel, t = std::move(t), o] {
    auto post = [this, gen](std::function<void(TConnectionTest&)> f) {
      QMetaObject::invokeMethod(
          this,
          [this, gen, f = std::move(f)] {
            if (gen == fGen && fRunning) f(*this);
          },
          Qt::QueuedConnection);
    };
    TDoctorOptions opts = o;
    opts.cancel = cancel.get();
    const TBrokerReport r = CheckConnection(t, opts, [&](const TStepLine& l) {
      post([line = OneLine(FormatStepLine(l))](TConnectionTest& self) { Q_EMIT self.Line(line); });
    });
    post([report = QString::fromStdString(FormatReport(r)), passed = r.passed](TConnectionTest& self) {
      self.fRunning = false;
      Q_EMIT self.Finished(report, passed);
    });
  });
  return true;
}

void TConnectionTest::Cancel() {
  if (!fRunning) return;
  fCancel->store(true);
  ++fGen;
  fRunning = false;
}
