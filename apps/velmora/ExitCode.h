#pragma once
// The exit statuses of velmora's command-line modes: what scripts, systemd and the tests read.
// One definition, so a program and its tests cannot drift apart.
enum TExitCode : int {
  ecOk = 0,             // done; a headless run stopped cleanly
  ecProblem = 2,        // the document cannot be read, --check found something, or the command line is wrong
  ecLocked = 3,         // another instance runs a document of that file name
  ecBrokerFailed = 4,   // --check --connect: a broker failed one of its steps (wins over ecProblem)
  ecTagsNotChecked = 5, // --check: the document is fine, but the tag server could not be reached
};
