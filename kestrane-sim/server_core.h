#pragma once
// The tag table and the event loop of `kestrane-sim serve`.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kestrane-sim/common_protocol.h"
#include "kestrane-sim/server_modbus.h"

namespace ksim {

enum class TGenKind { None, Counter, Sine, Square, RandomWalk };

struct TGenerator {
  TGenKind kind = TGenKind::None;
  double period = 1;     // seconds: step interval (counter, random walk) or wave period (sine, square)
  double interval = 0;   // seconds between updates of sine and square; 0: period / 20
  double step = 1;
  double amplitude = 1;
  double offset = 0;
  double min = 0, max = 0;
  bool hasMin = false, hasMax = false;
};

// A tag as the tag file describes it; the server keeps its own packed form while it runs.
struct TTag {
  double num = 0;
  bool isText = false;
  bool isByte = false;
  std::int32_t kata = kKataNumber;
  std::string text;
  std::string name;
  TGenerator gen;
  bool hasModbus = false;  // fed from a device
  TMbSource modbus;
  int onlineOf = -1;       // the status tag <device>.Online of this device
};

// A tag file: its tags (with one <device>.Online status tag per device after them) and devices.
struct TTagFile {
  std::vector<TTag> tags;
  std::vector<TDevice> devices;
  std::vector<std::string> warnings;  // doubtful but valid entries, printed at start
};

// Loads a tag file; false with why set. Names are unique without regard to case.
bool LoadTagFile(const std::string& path, std::vector<TTag>& tags, std::string& why);
bool LoadTagFile(const std::string& path, TTagFile& file, std::string& why);
// The read requests of every device, as the server will make them.
std::string PlanText(const TTagFile& file);

// The server's request handling without its sockets, for tests and fuzzing: one client whose bytes
// go through the same framing, decoding and answers as a connected one's.
class TServerHarness {
 public:
  explicit TServerHarness(std::vector<TTag> tags);
  ~TServerHarness();
  // Takes bytes as the client sends them, then fills the turn's change frames; false once the
  // server has dropped the client.
  bool Feed(std::string_view bytes);
  // What the server has sent the client since the last call: replies and change frames.
  std::string TakeOutput();

 private:
  struct TImpl;
  std::unique_ptr<TImpl> d;
};

// Runs the server until SIGINT/SIGTERM. Returns the process exit code.
int Serve(std::vector<TTag> tags, const std::string& socketPath);
int Serve(TTagFile file, const std::string& socketPath);

}  // namespace ksim
