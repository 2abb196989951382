#include "apps/velmora/Commands.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "apps/velmora/ConnectCheck.h"
#include "apps/velmora/Headless.h"
#include "apps/velmora/RunCheck.h"
#include "config/DocumentFile.h"
#include "config/KSCludLdConst.h"
#include "config/Secrets.h"
#include "config/Settings.h"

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
    "       velmora --metrics ADDR:PORT [MODE ...]\n"
    "                                 serve /metrics and /healthz on ADDR:PORT while a run goes\n"
    "                                 (127.0.0.1:9465; \"off\" for none)\n";

// Printed after the modes above.
const char* kKeyFileUsage =
    "       velmora --key-file KEY [MODE ...]\n"
    "                                 protect credentials under the key in the file KEY (made when\n"
    "                                 missing) instead of your own; values under your own key still\n"
    "                                 read, so --key-file KEY --resave FILE moves FILE to KEY\n";

int Fail(const std::string& msg) {
  std::fprintf(stderr, "velmora: %s\n", msg.c_str());
  return 2;
}

// The path as one word for a shell: quoted when it holds anything but plain file name characters,
// and never taken for an option.
std::string ShellWord(const std::string& path) {
  const std::string s = !path.empty() && path[0] == '-' ? "./" + path : path;
  if (!s.empty() && s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._/+-=,:@%") ==
                        std::string::npos)
    return s;
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

int CmdNew(const std::vector<std::string>& args) {
  const std::string& path = args[0];
  // A document already there is someone's work; --new never overwrites it.
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) return Fail(path + " already exists; --new does not overwrite a file");
  TBrokers doc;
  doc.DoInit();
  std::string err;
  if (!WriteDocumentFile(path, doc, err)) return Fail(path + ": " + err);
  const TBroker& br = *doc.Brokers[0];
  const std::string word = ShellWord(path);
  std::printf("Wrote %s: broker \"%s\" with group \"%s\", no items yet.\n"
              "Next: set the broker's endpoint and add items with their tags (velmora %s, or edit the file),\n"
              "then check it: velmora --check %s\n",
              path.c_str(), br.fCaption.c_str(), br.Groups[0]->fCaption.c_str(), word.c_str(), word.c_str());
  return 0;
}

int CmdResave(const std::vector<std::string>& args) {
  const std::string& path = args[0];
  TBrokers doc;
  if (int rc = LoadDocument(doc, path); rc != 0) return rc;
  std::string err;
  if (!WriteDocumentFile(path, doc, err)) return Fail(path + ": " + err);
  return 0;
}

int CmdCheck(const std::vector<std::string>& args) {
  const bool connect = args.size() == 2 && (args[0] == "--connect" || args[1] == "--connect");
  if (args.size() == 2 && !connect) return Fail("--check takes one document and, before it, --connect");
  TBrokers doc;
  const std::string& path = args[0] == "--connect" ? args.back() : args[0];
  std::string bytes, err;
  if (!ReadDocumentFile(path, doc, err, &bytes)) return Fail(path + ": " + err);
  const int findings = CheckRun(doc, path, bytes, !connect);
  if (!connect) return findings;
  const int rc = CheckConnections(doc);
  return rc ? rc : findings;
}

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
};

}  // namespace

std::string& MetricsOption() {
  static std::string address;
  return address;
}

bool MetricsSettings(std::string* listen, std::chrono::seconds* grace, std::string* error) {
  const TSettings& s = ProgramSettings();
  *listen = MetricsOption().empty() ? s.Get("metrics", "listen") : MetricsOption();
  if (*listen == "off") listen->clear();
  long long ms = 0;
  if (!s.GetDuration("metrics", "broker-grace", 60000, &ms, error)) return false;
  *grace = std::chrono::seconds(std::max(1LL, ms / 1000));
  return true;
}

int LoadDocument(TBrokers& doc, const std::string& path) {
  std::string err;
  if (!ReadDocumentFile(path, doc, err)) return Fail(path + ": " + err);
  return 0;
}

int RunCommandLine(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "--help" || cmd == "-h") {
    std::fputs(kUsage, stdout);
    std::fputs(kKeyFileUsage, stdout);
    return 0;
  }
  if (cmd == "--key-file") {
    if (argc < 3 || !*argv[2]) {
      std::fprintf(stderr, "velmora: --key-file needs the key file's name\n%s", kKeyFileUsage);
      return 2;
    }
    try {
      secrets::SetKeyFile(argv[2]);
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
    // What follows is a mode, or the window program's own arguments.
    argv[2] = argv[0];
    argc -= 2;
    argv += 2;
    if (argc > 1 && std::strlen(argv[1]) > 2 && std::strncmp(argv[1], "--", 2) == 0) return RunCommandLine(argc, argv);
    return RunWindowProgram(argc, argv);
  }
  if (cmd == "--metrics") {
    if (argc < 3 || !*argv[2]) {
      std::fprintf(stderr, "velmora: --metrics needs an address, ADDR:PORT or off\n%s", kUsage);
      return 2;
    }
    MetricsOption() = argv[2];
    // What follows is a mode, or the window program's own arguments.
    argv[2] = argv[0];
    argc -= 2;
    argv += 2;
    if (argc > 1 && std::strlen(argv[1]) > 2 && std::strncmp(argv[1], "--", 2) == 0) return RunCommandLine(argc, argv);
    return RunWindowProgram(argc, argv);
  }
  std::vector<std::string> args(argv + (argc > 1 ? 2 : argc), argv + argc);
  for (const TCommand& c : kCommands) {
    if (cmd != c.name) continue;
    if (args.size() < c.minArgs || args.size() > c.maxArgs) {
      std::fprintf(stderr, "velmora: wrong number of arguments for %s\n%s", c.name, kUsage);
      return 2;
    }
    return c.run(args);
  }
  std::fprintf(stderr, "velmora: unknown option %s\n%s", cmd.c_str(), kUsage);
  return 2;
}
