#pragma once
#include <string>
#include <vector>

// velmora --headless [--offline] [--for SECONDS] DOC.json: the run engine without a window.
// Log rows go to standard output, one line each; Python's output to standard error.
int RunHeadless(const std::vector<std::string>& args);

// One log row as a line: date, status, broker, topic, body separated by TAB; backslash, TAB, CR
// and LF inside a field written as \\, \t, \r and \n. Ends with LF.
std::string HeadlessLogLine(const std::string& date, const std::string& s1, const std::string& sbrk,
                            const std::string& stop, const std::string& sbody);
