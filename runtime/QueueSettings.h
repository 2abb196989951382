#pragma once
// The queue's settings from velmora.conf: [store] for every broker, [broker "CAPTION"] for one
// (any [store] key may be given there too and wins for that broker).
//
//   mode            disk | memory                      disk
//   dir             folder of the store files          the state folder (QueueStateDir)
//   max-bytes       size cap of one store              1GiB
//   max-age         older messages are dropped         7d
//   min-free        below this free disk: full         256MiB
//   commit-interval group commit at the latest after   200ms
//   commit-count    ... or after this many messages    1000
//   memory-limit    messages of the memory queue       100000
//   replay-rate     messages/s at most, 0 no limit     0 (MQTT), 100 (AWS IoT, Azure IoT Hub)
//   qos             0, or 1 (at least once)            0
#include <string>

#include "config/KSCludLdConst.h"
#include "config/Settings.h"
#include "runtime/TCommBroker.h"

// Fills the queue part of out for broker br of the document at docPath. False with *error
// naming the bad value; out is then partly set and must not be used.
bool ApplyQueueSettings(const TSettings& s, const std::string& docPath, const TBroker& br, TSessionSettings& out,
                        std::string* error);
// Every [store] and [broker "..."] value can be read (for start-up, before anything runs).
bool CheckQueueSettings(const TSettings& s, std::string* error);
