#pragma once
#include <chrono>
#include <string>

// Entry points of the gateway's modes; each returns the process exit status.
// --new FILE, --resave FILE, --check FILE, --headless [...] DOC, --help.
int RunCommandLine(int argc, char** argv);
class TBrokers;
// Loads the document at path into doc; reports what is wrong (and where) on standard error.
// Returns 0 when it loaded, else 2 (doc unchanged then).
int LoadDocument(TBrokers& doc, const std::string& path);
// The address given with --metrics ADDR:PORT ("off": none, empty: not given).
std::string& MetricsOption();
// Monitoring for this start: --metrics over the settings file's [metrics] listen (empty: off),
// and [metrics] broker-grace (how long a broker may be away before /healthz says so). False with
// *error when a setting is wrong.
bool MetricsSettings(std::string* listen, std::chrono::seconds* grace, std::string* error);
// Takes --settings and --set off the front of the arguments and loads the settings (the default
// file without them); once per program. Returns the exit code when the program must end, else -1;
// then *why (when given) says what was wrong, as the line on standard error does.
int TakeSettings(int& argc, char** argv, std::string* why = nullptr);
// The window program (configuration editor, run control, monitor, tray). Each program defines it:
// velmora opens the windows, velmora-nox (no widgets) says it has none.
int RunWindowProgram(int argc, char** argv);
