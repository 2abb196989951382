/*
 * Checks the brokers one after another and writes each step's line as it arrives; a failed broker
 * marks the result but does not stop the others from being checked.
 */
#include "apps/velmora/ConnectCheck.h"

#include <cstdio>
#include <string>

#include "apps/velmora/ExitCode.h"
#include "config/KSCludLdConst.h"
#include "runtime/doctor/ConnectionDoctor.h"

int CheckConnections(const TBrokers& doc) {
  bool failed = false;
  auto put = [](const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    // Flushed each time, so progress shows even through a pipe.
    std::fflush(stdout);
  };
  for (size_t i = 0; i < doc.Brokers.size(); ++i) {
    const TDoctorTarget t = DoctorTarget(*doc.Brokers[i]);
    TBrokerReport heading;
    heading.caption = t.broker->fCaption;
    heading.target = t.target;
    put((i ? "\n" : "") + FormatHeading(heading));
    const TBrokerReport r = CheckConnection(t, {}, [&](const TStepLine& l) { put(FormatStepLine(l)); });
    put(FormatTodo(r));
    failed = failed || !r.passed;
  }
  return failed ? ecBrokerFailed : ecOk;
}
