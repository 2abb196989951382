/*
 * Runs external programs and a Mosquitto broker and subscriber for tests, with helpers for files,
 * loopback ports and polling. Processes are started through Spawn: Run feeds and collects one over
 * pipes until it ends, while Child keeps one in the background with its output in files. The
 * broker and subscriber each hold a Child and judge progress by reading those files or probing the
 * port. WaitUntil underlies their waiting and keeps Qt events flowing meanwhile. A broker has to
 * be started before a subscriber can connect, and WaitReady should succeed before a test publishes
 * messages it expects to see.
 */
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QThread>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace testsupport {

namespace {

// A variable that is set but empty counts as unset, so the default applies.
std::string EnvOr(const char* name, const std::string& def) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : def;
}

// The result borrows the strings' buffers, so the source vector must outlive it unchanged. The
// closing null marks the end of the array for the spawn call.
std::vector<char*> CArgs(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Entries in extra replace inherited ones with the same whole key: "PATH=/x" drops "PATH=/usr/bin"
// but leaves "PATHEXT=1" alone.
std::vector<std::string> MergedEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    bool overridden = false;
    for (auto& x : extra)
      if (x.substr(0, x.find('=')) == key) overridden = true;
    if (!overridden) env.push_back(kv);
  }
  for (auto& x : extra) env.push_back(x);
  return env;
}

// A negative descriptor leaves that stream inherited. The caller owns the returned pid and has to
// reap it with waitpid.
pid_t Spawn(const std::vector<std::string>& argv, int inFd, int outFd, int errFd,
            const std::vector<std::string>& extraEnv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copy made by dup2 lacks close-on-exec, so the child keeps 0, 1 and 2 while the O_CLOEXEC
  // originals vanish at exec.
  if (inFd >= 0) posix_spawn_file_actions_adddup2(&fa, inFd, 0);
  if (outFd >= 0) posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  if (errFd >= 0) posix_spawn_file_actions_adddup2(&fa, errFd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Children get default signal dispositions even if the test blocked some.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // Named locals keep the strings alive while the pointer arrays refer to them.
  auto env = MergedEnv(extraEnv);
  auto cargv = CArgs(argv);
  auto cenv = CArgs(env);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cargv[0], &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself, so rc is used here and not errno.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

}  // namespace

std::string BinDir() { return EnvOr("VELMORA_BIN_DIR", VELMORA_DEFAULT_BIN_DIR); }
std::string SourceDir() { return EnvOr("VELMORA_SOURCE_DIR", VELMORA_DEFAULT_SOURCE_DIR); }

// The condition is tested at least once, even with a zero timeout, and once more after the
// deadline, so a change during the last sleep still counts.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    // Events are pumped only on the application's own thread; other threads just sleep between
    // checks.
    if (QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread())
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// A file that cannot be opened yields an empty string, which lets callers poll for output before
// it exists.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
  // mkdtemp overwrites the X characters in place, so tmpl holds the real directory name
  // afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  fPath = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(fPath, ec);
}

// Binding to port 0 makes the kernel choose a port, and getsockname reads it back. The socket is
// closed before returning so that a server can bind the number itself.
int FreeTcpPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool PortOpen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Input, output and errors are served in one poll loop, because a child blocked on a full pipe
// would otherwise deadlock with a parent blocked on another. On timeout the child is killed and
// the output gathered so far is still returned.
RunResult Run(const std::vector<std::string>& argv, const std::string& input, std::chrono::milliseconds timeout,
              const std::vector<std::string>& extraEnv) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  pid_t pid = Spawn(argv, in[0], out[1], err[1], extraEnv);
  // The parent must drop its copies of the child's ends, or reads would never reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  RunResult r;
  size_t written = 0;
  // With nothing to send, closing at once gives the child end of file on its standard input.
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  fcntl(in[1] >= 0 ? in[1] : out[0], F_SETFL, O_NONBLOCK);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd p[3];
    int n = 0;
    if (outOpen) p[n++] = {out[0], POLLIN, 0};
    if (errOpen) p[n++] = {err[0], POLLIN, 0};
    if (in[1] >= 0) p[n++] = {in[1], POLLOUT, 0};
    // Each wait is capped at 200 ms: with 3000 ms left it waits 200, with 50 left it waits 50.
    // After EINTR the revents fields are still zero, so the loop below does nothing and polling
    // resumes.
    if (poll(p, static_cast<nfds_t>(n), static_cast<int>(std::min<long>(left.count(), 200))) < 0 && errno != EINTR)
      break;
    for (int i = 0; i < n; ++i) {
      if (!p[i].revents) continue;
      if (p[i].fd == in[1]) {
        ssize_t w = write(in[1], input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // Closing after the last byte signals end of input, and -1 keeps the descriptor out of
        // later polls.
        if (w < 0 || written == input.size()) {
          close(in[1]);
          in[1] = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t k = read(p[i].fd, buf, sizeof buf);
      // Zero means the write end is closed everywhere. The other stream goes on being drained
      // until it ends too.
      if (k <= 0) {
        if (p[i].fd == out[0]) outOpen = false; else errOpen = false;
      } else {
        (p[i].fd == out[0] ? r.out : r.err).append(buf, static_cast<size_t>(k));
      }
    }
  }
  if (in[1] >= 0) close(in[1]);
  close(out[0]);
  close(err[0]);
  int status = 0;
  // A child can close its outputs and keep running, so the same deadline still applies while
  // reaping.
  while (true) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() > deadline) kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Exit code 3 gives 3; death by a signal, including the timeout kill, gives -1.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Output goes to files instead of pipes, so the child never stalls waiting for a reader and its
// output can be read while it runs.
Child::Child(const std::vector<std::string>& argv, const std::string& outFile, const std::string& errFile,
             const std::vector<std::string>& extraEnv)
    : fOut(outFile), fErr(errFile) {
  int o = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int e = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int nul = open("/dev/null", O_RDONLY | O_CLOEXEC);
  try {
    fPid = Spawn(argv, nul, o, e, extraEnv);
  } catch (...) {
    // The destructor does not run when a constructor throws, so the descriptors are closed here.
    close(o); close(e); close(nul);
    throw;
  }
  close(o);
  close(e);
  close(nul);
}

Child::~Child() { Stop(SIGTERM, std::chrono::seconds(5)); }

Child::Child(Child&& o) noexcept : fPid(o.fPid), fStatus(o.fStatus), fOut(std::move(o.fOut)), fErr(std::move(o.fErr)) {
  // Clearing the source's pid leaves one owner, so its destructor will not stop the process that
  // was moved.
  o.fPid = -1;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // The process held so far is ended and reaped before its pid is overwritten.
    Stop(SIGTERM, std::chrono::seconds(5));
    fPid = o.fPid;
    fStatus = o.fStatus;
    fOut = std::move(o.fOut);
    fErr = std::move(o.fErr);
    o.fPid = -1;
  }
  return *this;
}

// Also reaps: once the child has exited, its status is stored and the pid cleared, so no later
// signal can hit a reused pid.
bool Child::Running() {
  if (fPid <= 0) return false;
  pid_t w = waitpid(fPid, &fStatus, WNOHANG);
  if (w == fPid) {
    fPid = -1;
    return false;
  }
  return true;
}

void Child::Signal(int sig) {
  if (fPid > 0) kill(fPid, sig);
}

// Returns the raw wait status, not an exit code; decode it with WIFEXITED and WEXITSTATUS. If the
// child is already reaped, the stored status is returned and no signal is sent.
int Child::Stop(int sig, std::chrono::milliseconds timeout) {
  if (fPid <= 0) return fStatus;
  kill(fPid, sig);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    pid_t w = waitpid(fPid, &fStatus, WNOHANG);
    if (w == fPid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(fPid, SIGKILL);
      // Blocking is fine here, since SIGKILL cannot be caught or ignored.
      waitpid(fPid, &fStatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  fPid = -1;
  return fStatus;
}

std::string Child::Out() const { return ReadFile(fOut); }
std::string Child::Err() const { return ReadFile(fErr); }

MosquittoBroker::MosquittoBroker(std::string extraConfig, int port)
    : fExtra(std::move(extraConfig)), fPort(port ? port : FreeTcpPort()) {}

MosquittoBroker::~MosquittoBroker() { Stop(); }

bool MosquittoBroker::Start() {
  std::string conf = "listener " + std::to_string(fPort) + " 127.0.0.1\n";
  // The default is added only if the extra text does not mention the option, whatever value it
  // gives.
  if (fExtra.find("allow_anonymous") == std::string::npos) conf += "allow_anonymous true\n";
  // Logging to stderr lands in mosquitto.log, which is what Log reads.
  conf += "persistence false\nlog_dest stderr\nlog_type all\nconnection_messages true\n";
  conf += "max_queued_messages 0\nmax_inflight_messages 0\nmessage_size_limit 0\n";
  conf += fExtra;
  WriteFile(Dir() + "/mosquitto.conf", conf);
  // The fixed path comes first because /usr/sbin is often not on a user's PATH; the bare name is
  // looked up there.
  const char* mosq = std::filesystem::exists("/usr/sbin/mosquitto") ? "/usr/sbin/mosquitto" : "mosquitto";
  fChild = Child({mosq, "-c", Dir() + "/mosquitto.conf"}, Dir() + "/mosquitto.out", Dir() + "/mosquitto.log");
  // Waiting also ends if the broker exits, so a rejected configuration fails at once instead of
  // after 10 seconds. The final Running check tells the two outcomes apart.
  return WaitUntil([&] { return PortOpen(fPort) || !fChild.Running(); }, std::chrono::seconds(10)) &&
         fChild.Running();
}

void MosquittoBroker::Stop() { fChild.Stop(SIGTERM, std::chrono::seconds(5)); }
// SIGKILL gives the broker no chance to shut down in order, unlike Stop.
void MosquittoBroker::Kill() { fChild.Stop(SIGKILL, std::chrono::seconds(5)); }
bool MosquittoBroker::Running() { return fChild.Running(); }
std::string MosquittoBroker::Log() const { return ReadFile(Dir() + "/mosquitto.log"); }

namespace {
const char* kProbeTopic = "velmora-test/probe";
}

MosquittoSub::MosquittoSub(int port, const std::string& topic, bool verbose, const std::vector<std::string>& extraArgs)
    : fPort(port), fTopic(topic) {
  // The second subscription, to the probe topic, lets WaitReady see when messages really arrive.
  std::vector<std::string> argv = {"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port),
                                   "-t", topic, "-t", kProbeTopic};
  if (verbose) argv.push_back("-v");
  for (auto& a : extraArgs) argv.push_back(a);
  fChild = Child(argv, fDir.Path() + "/sub.out", fDir.Path() + "/sub.err");
}

MosquittoSub::~MosquittoSub() = default;

// Publishes a probe again about every 300 ms until one shows up in the output, since one sent
// before the subscription exists is lost. The deadline is checked between rounds, so the last
// round can run past it.
bool MosquittoSub::WaitReady(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    Run({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(fPort), "-t", kProbeTopic, "-m",
         "velmora-probe"}, {}, std::chrono::seconds(5));
    if (WaitUntil([&] { return ReadFile(fDir.Path() + "/sub.out").find("velmora-probe") != std::string::npos; },
                  std::chrono::milliseconds(300)))
      return true;
  }
  return false;
}

// Lines containing the probe text are left out, so repeated probes do not disturb counts.
std::vector<std::string> MosquittoSub::Lines() const {
  std::vector<std::string> lines;
  const std::string text = ReadFile(fDir.Path() + "/sub.out");
  // Only whole lines: mosquitto_sub may be half way through writing a long message.
  size_t start = 0;
  // "a\nb\npar" yields "a" and "b"; "par" appears once its newline is written.
  for (size_t nl = text.find('\n'); nl != std::string::npos; start = nl + 1, nl = text.find('\n', start)) {
    std::string line = text.substr(start, nl - start);
    if (line.find("velmora-probe") == std::string::npos) lines.push_back(std::move(line));
  }
  return lines;
}

// n counts lines since the subscriber started, not new ones since the last call.
bool MosquittoSub::WaitLines(size_t n, std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return Lines().size() >= n; }, timeout);
}

std::string SystemPython() { return "/usr/bin/python3"; }

}  // namespace testsupport
