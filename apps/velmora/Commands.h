#pragma once
// Entry points of the gateway's modes; each returns the process exit status.
// --new FILE, --resave FILE, --check FILE, --headless [...] DOC, --help.
int RunCommandLine(int argc, char** argv);
// The window program (configuration editor, run control, monitor, tray).
int RunWindowProgram(int argc, char** argv);
