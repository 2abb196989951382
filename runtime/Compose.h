#pragma once
// The scan's decisions and messages as functions of their inputs: whether a group fires at a
// given second, and the message it publishes. No engine, no tag server, no broker: the engine
// calls them once per group and scan, and tests call them directly.
#include <cstdint>
#include <string>
#include <vector>

#include "config/KSCludLdConst.h"
#include "runtime/Clock.h"
#include "runtime/PyBinding.h"

struct TFireDecision {
  bool fire = false;
  // The group's first tag is to be written to 0 (a "first tag 0" trigger that fired).
  bool writeOff = false;
  // The time the message carries: the start of the timer slot for timed groups, else the scan's.
  TLocalTime t;
};

// Seconds since local midnight of the scan's time.
std::int64_t SecondOfDay(const TLocalTime& now);

// Whether gr fires in the scan at now (bFirst: the run's first scan). Updates the group's timer
// slot (fTick0) and sets sel to the items the message carries (all, or the changed ones).
TFireDecision DecideFire(TMQTTGroup& gr, bool bFirst, const TLocalTime& now, std::vector<char>& sel);

// The items of the JSON kinds, comma-separated, and the change references moved to the values
// sent. stamp: the scan's one ",\"timestamp\":N" of the IIJ kind, made by the first group that
// needs it (clear it at each scan).
void ComposeJson(TMQTTGroup& gr, const std::vector<char>& sel, const TLocalTime& t, std::string& stamp,
                 std::string& body);
// The message of a JSON group from its composed body, or "python not ready" for a Python group
// without a script.
void ComposeMessage(TMQTTClientType kind, const TLocalTime& t, const std::string& body, std::string& msg);
// The two above at once, the items written straight into the message; false when the group has
// no item to send (msg is then not a message). plainKeys: KeysNeedNoEscape(gr) is known to be true,
// so the keys are written as they are.
bool ComposeJsonMessage(TMQTTGroup& gr, const std::vector<char>& sel, const TLocalTime& t, std::string& stamp,
                        std::string& msg, bool plainKeys = false);
// No item key of the group holds a character that JSON escapes (a run asks once, at its start).
bool KeysNeedNoEscape(const TMQTTGroup& gr);
// The values of a Python group's datas into out (reusing its elements), each with its item's
// position in the group; returns how many.
size_t ComposePython(const TMQTTGroup& gr, const std::vector<char>& sel, std::vector<TPyValueAt>& out);
