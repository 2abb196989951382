#pragma once
#include "apps/velmora/ExitCode.h"
#include <string>

class TBrokers;

// The checks a run makes before it starts, for velmora --check: every broker without its
// endpoint and, when the tag server can be reached, every item whose tag it does not know (an
// unreachable server is not a finding, but it is not "ok" either: standard output says that the
// tags were not checked, and the exit code is ecTagsNotChecked).
// Each finding is one line on standard error, "velmora: PATH: line L: what"; a document without
// findings gives "ok" on standard output. bytes: the document's text, for the lines.
// Returns 0 when nothing was found, 2 for findings, ecTagsNotChecked when the document is fine
// and its tags could not be checked.
// sayOk: print "ok" when nothing was found (the connection report replaces it under --connect).
int CheckRun(const TBrokers& doc, const std::string& path, const std::string& bytes, bool sayOk = true);
