#pragma once
class TBrokers;

// The checks a run makes before it starts, for velmora --check: every broker without its
// endpoint and, when the tag server can be reached, every item whose tag it does not know
// (an unreachable server is not a finding: nothing can be said about the tags then).
// Each finding is one line on standard error. Returns 0 when nothing was found, else 2.
int CheckRun(TBrokers& doc);
