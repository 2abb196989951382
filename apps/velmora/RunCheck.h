#pragma once
#include <string>

class TBrokers;

// The checks a run makes before it starts, for velmora --check: every broker without its
// endpoint and, when the tag server can be reached, every item whose tag it does not know (an
// unreachable server is not a finding: nothing can be said about the tags then, and a note says so).
// Each finding is one line on standard error, "velmora: PATH: line L: what"; a document without
// findings gives "ok" on standard output. bytes: the document's text, for the lines.
// Returns 0 when nothing was found, else 2.
// sayOk: print "ok" when nothing was found (the connection report replaces it under --connect).
int CheckRun(const TBrokers& doc, const std::string& path, const std::string& bytes, bool sayOk = true);
