#include "apps/velmora/Commands.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "apps/velmora/ConnectCheck.h"
#include "apps/velmora/Headless.h"
#include "apps/velmora/RunCheck.h"
#include "config/KSCludLdConst.h"

namespace {

const char* kUsage =
    "usage: velmora [DOCUMENT.json ...] [/RUN]\n"
    "       velmora --new FILE        write the start-up document to FILE\n"
    "       velmora --resave FILE     load FILE and write it back in the standard layout\n"
    "       velmora --check FILE      load FILE and report what is wrong, including brokers without\n"
    "                                 an endpoint and tags the tag server does not know\n"
    "       velmora --check --connect FILE\n"
    "                                 also try every broker step by step (name, TCP, TLS, login,\n"
    "                                 subscriptions) and say what fails; exit 4 when one does\n"
    "       velmora --headless [--offline] [--for SECONDS] FILE\n"
    "                                 run FILE without a window; log rows on standard output\n";

int Fail(const std::string& msg) {
  std::fprintf(stderr, "velmora: %s\n", msg.c_str());
  return 2;
}

std::string SysError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

bool ReadAll(const std::string& path, std::string& bytes, std::string& err) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = SysError("cannot read", path);
    return false;
  }
  bytes.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = SysError("cannot read", path);
      close(fd);
      return false;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

// Writes through a temporary file beside the target and renames it into place, so that a crash
// or a full disk never leaves half a document. An existing file keeps its permissions; a
// symbolic link keeps pointing at the file it named.
bool WriteAtomically(const std::string& path, const std::string& bytes, std::string& err) {
  std::string target = path;
  if (char* real = realpath(path.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  mode_t mode = 0666;
  struct stat st {};
  if (stat(target.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else {
    mode_t mask = umask(0);
    umask(mask);
    mode &= ~mask;
  }
  std::string tmp = target + ".tmp-XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) {
    err = SysError("cannot write beside", target);
    return false;
  }
  size_t done = 0;
  bool ok = fchmod(fd, mode) == 0;
  while (ok && done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  if (!ok) err = SysError("cannot write", tmp);
  if (close(fd) != 0 && ok) {
    err = SysError("cannot write", tmp);
    ok = false;
  }
  if (ok && rename(tmp.c_str(), target.c_str()) != 0) {
    err = SysError("cannot replace", target);
    ok = false;
  }
  if (!ok) {
    unlink(tmp.c_str());
    return false;
  }
  // The rename is durable only once the folder is on disk too.
  std::string dir = target.substr(0, target.find_last_of('/') == std::string::npos ? 0 : target.find_last_of('/'));
  int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return true;
}

int CmdNew(const std::vector<std::string>& args) {
  const std::string& path = args[0];
  // A document already there is someone's work; --new never overwrites it.
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) return Fail(path + " already exists; --new does not overwrite a file");
  TBrokers doc;
  doc.DoInit();
  std::string bytes, err;
  doc.SaveToStream(bytes);
  if (!WriteAtomically(path, bytes, err)) return Fail(err);
  return 0;
}

int CmdResave(const std::vector<std::string>& args) {
  const std::string& path = args[0];
  TBrokers doc;
  if (int rc = CheckDocument(doc, path); rc != 0) return rc;
  std::string bytes, err;
  try {
    doc.SaveToStream(bytes);
  } catch (const std::exception& e) {
    return Fail(path + ": cannot write the document: " + e.what());
  }
  if (!WriteAtomically(path, bytes, err)) return Fail(err);
  return 0;
}

int CmdCheck(const std::vector<std::string>& args) {
  const bool connect = args.size() == 2 && (args[0] == "--connect" || args[1] == "--connect");
  if (args.size() == 2 && !connect) return Fail("--check takes one document and, before it, --connect");
  TBrokers doc;
  if (int rc = CheckDocument(doc, args[0] == "--connect" ? args.back() : args[0]); rc != 0) return rc;
  const int findings = CheckRun(doc);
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
    {"--headless", 1, 4, RunHeadless},
};

}  // namespace

int CheckDocument(TBrokers& doc, const std::string& path) {
  std::string bytes, err;
  if (!ReadAll(path, bytes, err)) return Fail(err);
  try {
    doc.LoadFromStream(bytes);
  } catch (const std::exception& e) {
    return Fail(path + ": " + e.what());
  }
  return 0;
}

int RunCommandLine(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "--help" || cmd == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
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

int RunWindowProgram(int, char**) {
  std::fputs("velmora: the window program is not part of this build; see --help\n", stderr);
  return 2;
}
