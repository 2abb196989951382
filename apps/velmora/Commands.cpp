/*
 * Turns the command line into one mode's work and its exit status. RunCommandLine answers --help
 * and --version, has TakeSettings load the settings, then peels off --key-file and --metrics by
 * going on with a shortened argv, and at last looks the mode up in kCommands, whose handler gets
 * just the arguments after the name. The settings must be in place before a handler runs, because
 * CmdQueue and MetricsSettings read them through ProgramSettings. They and the metrics address
 * last for the whole process, while each handler loads or makes a document of its own.
 */
#include "apps/velmora/Commands.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "apps/velmora/ConnectCheck.h"
#include "apps/velmora/ExitCode.h"
#include "apps/velmora/Headless.h"
#include "apps/velmora/RunCheck.h"
#include "config/DocumentFile.h"
#include "config/KSCludLdConst.h"
#include "config/Secrets.h"
#include "config/Settings.h"
#include "runtime/QueueSettings.h"
#include "runtime/TDiskStore.h"

namespace {

const char* kUsage =
    "usage: velmora [DOCUMENT.json ...] [/RUN]\n"
    "       velmora --new FILE        write the start-up document to FILE\n"
    "       velmora --resave FILE     load FILE and write it back in the standard layout\n"
    "       velmora --check FILE      load FILE and report what is wrong, with its line: brokers without\n"
    "                                 an endpoint and tags the tag server does not know; \"ok\" if nothing\n"
    "       velmora --check --connect FILE\n"
    "                                 also try every broker step by step (name, TCP, TLS, login,\n"
    "                                 subscriptions) and say what fails; exit 4 when one does\n"
    "       velmora --headless [--offline] [--for SECONDS] [--metrics ADDR:PORT] FILE\n"
    "                                 run FILE without a window; log rows on standard output\n"
    "       velmora --queue FILE      list what the queue stores hold for each broker of FILE\n"
    "       velmora --metrics ADDR:PORT [MODE ...]\n"
    "                                 serve /metrics and /healthz on ADDR:PORT while a run goes\n"
    "                                 (127.0.0.1:9465; \"off\" for none)\n"
    "       velmora --version         print the version\n";

// Printed last.
const char* kSettingsUsage =
    "       velmora --settings SETTINGS [--set SECTION.KEY=VALUE ...] [MODE ...]\n"
    "                                 read the settings from SETTINGS instead of\n"
    "                                 $XDG_CONFIG_HOME/velmora/velmora.conf, and set single values over\n"
    "                                 the file's (e.g. --set store.mode=memory); --set works alone too\n";

// Printed after the modes above.
const char* kKeyFileUsage =
    "       velmora --key-file KEY [MODE ...]\n"
    "                                 protect credentials under the key in the file KEY (made when\n"
    "                                 missing) instead of your own; values under your own key still\n"
    "                                 read, so --key-file KEY --resave FILE moves FILE to KEY\n";

// "velmora" or "velmora-nox", as started.
std::string ProgramName(const char* argv0) {
  const std::string a = argv0 ? argv0 : "velmora";
  // Without a slash the whole string is the name; "/usr/bin/velmora-nox" gives "velmora-nox".
  const size_t slash = a.rfind('/');
  return slash == std::string::npos ? a : a.substr(slash + 1);
}

// The usage as prog has it: velmora-nox has the modes but not the window program's first line.
std::string Usage(const std::string& prog, const char* text) {
  std::string u = text;
  if (prog == "velmora") return u;
  const std::string indent = "       velmora ";
  // Only the main usage text opens this way. It is cut at its first indented entry, and the + 7
  // skips that entry's seven spaces, so that "usage: " takes their place and the columns still
  // line up.
  if (u.rfind("usage: velmora [", 0) == 0) u = "usage: " + u.substr(u.find(indent) + 7);
  // Seven is the length of "velmora". Moving on by the length of the new name keeps the search
  // behind what was just written. Paths such as velmora/velmora.conf stay as they are, since no "
  // --" follows them.
  for (size_t at = 0; (at = u.find("velmora --", at)) != std::string::npos; at += prog.size())
    u.replace(at, 7, prog);
  return u;
}

int Fail(const std::string& msg) {
  std::fprintf(stderr, "velmora: %s\n", msg.c_str());
  return ecProblem;
}

// The path as one word for a shell: quoted when it holds anything but plain file name characters,
// and never taken for an option.
std::string ShellWord(const std::string& path) {
  // "-a.json" becomes "./-a.json", the same file but no longer an option.
  const std::string s = !path.empty() && path[0] == '-' ? "./" + path : path;
  if (!s.empty() && s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._/+-=,:@%") ==
                        std::string::npos)
    return s;
  std::string q = "'";
  // A single quote cannot stand inside single quotes, so each one closes the string, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'. An empty path comes out as ''.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

int CmdNew(const std::vector<std::string>& args) {
  const std::string& path = args[0];
  // A document already there is someone's work; --new never overwrites it.
  struct stat st {};
  // lstat rather than stat, so that a symbolic link counts as existing even when its target is
  // missing.
  if (lstat(path.c_str(), &st) == 0) return Fail(path + " already exists; --new does not overwrite a file");
  TBrokers doc;
  doc.DoInit();
  std::string err;
  if (!WriteDocumentFile(path, doc, err)) return Fail(path + ": " + err);
  // DoInit must leave at least one broker with one group, as both are read here without a check.
  const TBroker& br = *doc.Brokers[0];
  const std::string word = ShellWord(path);
  std::printf("Wrote %s: broker \"%s\" with group \"%s\", no items yet.\n"
              "Next: set the broker's endpoint and add items with their tags (velmora %s, or edit the file),\n"
              "then check it: velmora --check %s\n",
              path.c_str(), br.fCaption.c_str(), br.Groups[0]->fCaption.c_str(), word.c_str(), word.c_str());
  return ecOk;
}

int CmdResave(const std::vector<std::string>& args) {
  const std::string& path = args[0];
  TBrokers doc;
  // A document that does not load ends the command here, before anything is written to the same
  // path.
  if (int rc = LoadDocument(doc, path); rc != 0) return rc;
  std::string err;
  if (!WriteDocumentFile(path, doc, err)) return Fail(path + ": " + err);
  return ecOk;
}

int CmdCheck(const std::vector<std::string>& args) {
  const bool connect = args.size() == 2 && (args[0] == "--connect" || args[1] == "--connect");
  if (args.size() == 2 && !connect) return Fail("--check takes one document and, before it, --connect");
  TBrokers doc;
  // The option is accepted on either side of the document, so the path is whichever argument is
  // not --connect.
  const std::string& path = args[0] == "--connect" ? args.back() : args[0];
  std::string bytes, err;
  // The raw text is kept beside the parsed document because CheckRun needs it to name the line of
  // a finding.
  if (!ReadDocumentFile(path, doc, err, &bytes)) return Fail(path + ": " + err);
  const int findings = CheckRun(doc, path, bytes, !connect);
  if (!connect) return findings;
  const int rc = CheckConnections(doc);
  // A failed broker wins over findings in the document: 4 and 2 give 4. When every broker passes,
  // the status of CheckRun stands, for instance 5 for tags that could not be checked.
  return rc ? rc : findings;
}

std::string LocalStamp(std::int64_t unix) {
  // Zero and negative times print as "-" instead of a date around 1970.
  if (unix <= 0) return "-";
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// velmora --queue DOC: each broker's store as the settings name it, read without changing it.
int CmdQueue(const std::vector<std::string>& args) {
  const std::string& path = args[0];
  TBrokers doc;
  if (int rc = LoadDocument(doc, path); rc != 0) return rc;
  int rc = 0;
  for (const auto& br : doc.Brokers) {
    TSessionSettings set;
    std::string err;
    // Settings that cannot be applied end the whole command, whereas a store that cannot be read
    // further down only marks the result and lets the remaining brokers be listed.
    if (!ApplyQueueSettings(ProgramSettings(), path, *br, set, &err)) return Fail(err);
    std::printf("Broker \"%s\": ", br->fCaption.c_str());
    if (set.fStorePath.empty()) {
      std::printf("queue in memory (mode = memory); nothing is stored\n");
      continue;
    }
    std::printf("%s\n", set.fStorePath.c_str());
    struct stat st {};
    // Looked for first, so that a broker which has not queued anything yet is reported as such and
    // does not turn the exit status into 2.
    if (stat(set.fStorePath.c_str(), &st) != 0) {
      std::printf("  no store yet: nothing has been queued on disk\n");
      continue;
    }
    TStoreSummary sum;
    // At most 10 messages are asked for; the totals in sum.backlog cover the rest.
    if (!InspectQueueStore(set.fStorePath, 10, &sum, &err)) {
      std::printf("  cannot be read: %s\n", err.c_str());
      rc = 2;
      continue;
    }
    std::printf("  %llu messages, %llu bytes; oldest queued %s, newest %s\n",
                static_cast<unsigned long long>(sum.backlog.messages),
                static_cast<unsigned long long>(sum.backlog.bytes), LocalStamp(sum.backlog.oldestAt).c_str(),
                LocalStamp(sum.newestAt).c_str());
    for (const auto& r : sum.head) {
      // Cut by bytes to 80 including the dots: a body of 81 bytes shows its first 77 and "...",
      // one of 80 is shown whole.
      std::string body = r.body.size() > 80 ? r.body.substr(0, 77) + "..." : r.body;
      // Line breaks and other control characters would break the one-line layout. The cast matters
      // where char is signed: bytes from 0x80 up would be negative there and be blanked too,
      // spoiling UTF-8 text.
      for (char& c : body)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
      std::printf("  #%lld %s %s %s\n", static_cast<long long>(r.key), LocalStamp(r.at).c_str(), r.topic.c_str(),
                  body.c_str());
    }
    // With 25 messages stored and 10 listed, this says 15 more.
    if (sum.backlog.messages > sum.head.size())
      std::printf("  ... and %llu more (sqlite3 %s 'SELECT seq, at, topic, body FROM queue ORDER BY seq')\n",
                  static_cast<unsigned long long>(sum.backlog.messages - sum.head.size()),
                  ShellWord(set.fStorePath).c_str());
  }
  return rc;
}

// RunCommandLine checks the argument count against these limits before it calls run. The handlers
// rely on that when they read args[0] without looking at the size, so minArgs must not drop to 0
// for them.
struct TCommand {
  const char* name;
  size_t minArgs, maxArgs;  // how many arguments may follow the name
  int (*run)(const std::vector<std::string>& args);
};

// Further modes are one line here and one in the usage text.
const TCommand kCommands[] = {
    {"--new", 1, 1, CmdNew},
    {"--resave", 1, 1, CmdResave},
    {"--check", 1, 2, CmdCheck},
    {"--headless", 1, 8, RunHeadless},
    {"--queue", 1, 1, CmdQueue},
};

}  // namespace

// Callers write through the returned reference. RunCommandLine and RunHeadless both do, and the
// later write wins.
std::string& MetricsOption() {
  static std::string address;
  return address;
}

bool MetricsSettings(std::string* listen, std::chrono::seconds* grace, std::string* error) {
  const TSettings& s = ProgramSettings();
  *listen = MetricsOption().empty() ? s.Get("metrics", "listen") : MetricsOption();
  // "off" works from either source and ends up as the empty address that callers take for no
  // monitoring.
  if (*listen == "off") listen->clear();
  long long ms = 0;
  // The grace is cut to whole seconds but never below one: 1500 ms gives 1 s, and so does 400 ms.
  if (!s.GetDuration("metrics", "broker-grace", 60000, &ms, error)) return false;
  *grace = std::chrono::seconds(std::max(1LL, ms / 1000));
  return true;
}

int LoadDocument(TBrokers& doc, const std::string& path) {
  std::string err;
  if (!ReadDocumentFile(path, doc, err)) return Fail(path + ": " + err);
  return ecOk;
}

// Takes --settings FILE and --set SECTION.KEY=VALUE off the front of the arguments (before or
// after --key-file and --metrics), loads the settings and checks them. Returns -1 when the run goes on.
int TakeSettings(int& argc, char** argv, std::string* why) {
  // A second pass finds no settings options left in argv, so loading again would replace the
  // chosen settings with the default file's.
  static bool taken = false;  // --key-file starts the command line over
  if (taken) return -1;
  taken = true;
  std::vector<char*> kept;
  TSettingsOptions opt;
  std::string err;
  int i = 1;
  while (i < argc) {
    const std::string a = argv[i];
    // Both pairs are put aside for RunCommandLine. When the value is missing, the loop ends at the
    // next test instead, and RunCommandLine reports it.
    if ((a == "--key-file" || a == "--metrics") && i + 1 < argc) {
      kept.push_back(argv[i]);
      kept.push_back(argv[i + 1]);
      i += 2;
      continue;
    }
    if (a != "--settings" && a != "--set") break;
    // The bound keeps the range inside argv when the option is the last word.
    std::vector<std::string> two(argv + i, argv + std::min(i + 2, argc));
    if (!TakeSettingsOptions(two, &opt, &err)) {
      std::fprintf(stderr, "velmora: %s\n%s", err.c_str(), kSettingsUsage);
      if (why) *why = err;
      return ecProblem;
    }
    i += 2;
  }
  TSettings settings;
  if (!LoadSettingsWithOptions(opt, &settings, &err) || !CheckQueueSettings(settings, &err)) {
    if (why) *why = err;
    return Fail(err);
  }
  // Reached only when loading and checking both succeeded, so a refused file never becomes the
  // program's settings.
  SetProgramSettings(std::move(settings));
  // What is left goes on as if the settings options had never been there.
  for (int j = i; j < argc; ++j) kept.push_back(argv[j]);
  // The kept pointers are written back in place; there are never more of them than before.
  // "velmora --key-file K --set a.b=c --check F" becomes "velmora --key-file K --check F", and
  // argc goes from 7 to 5.
  for (size_t j = 0; j < kept.size(); ++j) argv[1 + j] = kept[j];
  argc = 1 + static_cast<int>(kept.size());
  // Keeps the null pointer that C promises at argv[argc].
  argv[argc] = nullptr;
  return -1;
}

int RunCommandLine(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  // Answered before the settings are loaded, so a faulty settings file cannot prevent it.
  if (cmd == "--help" || cmd == "-h") {
    const std::string prog = ProgramName(argv[0]);
    std::fputs(Usage(prog, kUsage).c_str(), stdout);
    std::fputs(Usage(prog, kKeyFileUsage).c_str(), stdout);
    std::fputs(Usage(prog, kSettingsUsage).c_str(), stdout);
    return ecOk;
  }
  if (cmd == "--version") {
    std::printf("%s %s\n", ProgramName(argv[0]).c_str(), VELMORA_VERSION);
    return ecOk;
  }
  if (int rc = TakeSettings(argc, argv); rc >= 0) return rc;
  // Read again, because TakeSettings may have removed the first word.
  cmd = argc > 1 ? argv[1] : "";
  if (cmd == "--key-file") {
    if (argc < 3 || !*argv[2]) {
      std::fprintf(stderr, "velmora: --key-file needs the key file's name\n%s", kKeyFileUsage);
      return ecProblem;
    }
    try {
      // Set before the mode starts, so its documents are already handled under this key.
      secrets::SetKeyFile(argv[2]);
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
    // What follows is a mode, or the window program's own arguments.
    argv[2] = argv[0];
    // The program's name now stands where the shorter argv begins: "velmora --key-file K --check
    // F" goes on as "velmora --check F".
    argc -= 2;
    argv += 2;
    // The length test sends a bare "--" to the window program, along with file names and
    // single-dash options.
    if (argc > 1 && std::strlen(argv[1]) > 2 && std::strncmp(argv[1], "--", 2) == 0) return RunCommandLine(argc, argv);
    return RunWindowProgram(argc, argv);
  }
  if (cmd == "--metrics") {
    if (argc < 3 || !*argv[2]) {
      std::fprintf(stderr, "velmora: --metrics needs an address, ADDR:PORT or off\n%s", kUsage);
      return ecProblem;
    }
    MetricsOption() = argv[2];
    // What follows is a mode, or the window program's own arguments.
    argv[2] = argv[0];
    argc -= 2;
    argv += 2;
    if (argc > 1 && std::strlen(argv[1]) > 2 && std::strncmp(argv[1], "--", 2) == 0) return RunCommandLine(argc, argv);
    return RunWindowProgram(argc, argv);
  }
  // With no word after the program's name both ends are argv + argc, which gives an empty list.
  std::vector<std::string> args(argv + (argc > 1 ? 2 : argc), argv + argc);
  for (const TCommand& c : kCommands) {
    if (cmd != c.name) continue;
    if (args.size() < c.minArgs || args.size() > c.maxArgs) {
      std::fprintf(stderr, "velmora: wrong number of arguments for %s\n%s", c.name, kUsage);
      return ecProblem;
    }
    return c.run(args);
  }
  std::fprintf(stderr, "velmora: unknown option %s\n%s", cmd.c_str(), kUsage);
  return ecProblem;
}
