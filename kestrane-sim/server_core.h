#pragma once
// The tag table and the event loop of `kestrane-sim serve`.
#include <cstdint>
#include <string>
#include <vector>

#include "kestrane-sim/common_protocol.h"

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
};

// Loads a tag file; false with why set. Names are unique without regard to case.
bool LoadTagFile(const std::string& path, std::vector<TTag>& tags, std::string& why);

// Runs the server until SIGINT/SIGTERM. Returns the process exit code.
int Serve(std::vector<TTag> tags, const std::string& socketPath);

}  // namespace ksim
