#pragma once
// A mosquitto for the drain benchmarks that logs only errors, so that it does not spend its time
// writing a line per packet, and keeps no limit on what it queues.
#include <filesystem>
#include <string>

#include "bench/BenchCpu.h"
#include "tests/support/TestSupport.h"

namespace velbench {

class QuietBroker {
 public:
  // extraConfig: more lines for mosquitto.conf, each ending in a newline.
  explicit QuietBroker(const std::string& extraConfig = {}) : fPort(testsupport::FreeTcpPort()) {
    std::filesystem::permissions(fDir.Path(), std::filesystem::perms::all);
    testsupport::WriteFile(fDir.File("m.conf"),
                           "listener " + std::to_string(fPort) +
                               " 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest stderr\n"
                               "log_type error\nmax_queued_messages 0\nmax_inflight_messages 0\n" +
                               extraConfig);
    const char* mosq = std::filesystem::exists("/usr/sbin/mosquitto") ? "/usr/sbin/mosquitto" : "mosquitto";
    fChild = testsupport::Child({mosq, "-c", fDir.File("m.conf")}, fDir.File("m.out"), fDir.File("m.err"));
    testsupport::WaitUntil([&] { return testsupport::PortOpen(fPort); });
  }
  int Port() const { return fPort; }
  // Seconds of CPU the broker has spent so far.
  double Cpu() const { return ProcessCpuSeconds(fChild.Pid()); }

 private:
  testsupport::TempDir fDir;
  int fPort;
  testsupport::Child fChild;
};

}  // namespace velbench
