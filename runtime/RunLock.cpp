#include "runtime/RunLock.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A folder only this user can write, so another user cannot plant or hold our lock files.
bool LockFolder(std::string& dir, std::string* why) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && *xdg) {
    dir = std::string(xdg) + "/velmora";
  } else {
    dir = "/tmp/velmora-" + std::to_string(getuid());
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    if (why) *why = "cannot create " + dir + ": " + std::strerror(errno);
    return false;
  }
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 022)) {
    if (why) *why = dir + " is not a private folder of this user";
    return false;
  }
  return true;
}

}  // namespace

std::string TRunLock::LockName(const std::string& docPath) {
  auto slash = docPath.find_last_of('/');
  return "Velmora_" + (slash == std::string::npos ? docPath : docPath.substr(slash + 1));
}

TRunLock::~TRunLock() {
  if (fFd >= 0) close(fFd);  // closing releases the flock; the file stays for the next holder
}

bool TRunLock::Acquire(const std::string& name, std::string* why) {
  if (fFd >= 0) return true;
  std::string dir;
  if (!LockFolder(dir, why)) return false;
  std::string path = dir + "/" + name + ".lock";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (why) *why = "cannot open lock " + path + ": " + std::strerror(errno);
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    if (why) {
      if (e == EWOULDBLOCK) {
        *why = "another instance is running " + name;
        if (const std::string holder = Holder(fd); !holder.empty()) *why += " (" + holder + ")";
      } else {
        *why = "cannot lock " + path + ": " + std::strerror(e);
      }
    }
    close(fd);
    return false;
  }
  // The holder's process id, for whoever finds the lock taken.
  const std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The lock holds without the note; a later refusal just cannot name the process.
  }
  fFd = fd;
  return true;
}

std::string TRunLock::Holder(int fd) {
  char buf[32] = {};
  const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return {};
  char* end = nullptr;
  const long pid = std::strtol(buf, &end, 10);
  if (pid <= 0 || end == buf) return {};
  std::string text = "process " + std::to_string(pid);
  // The program's name as the system knows it, when it can be read (same user, /proc).
  char comm[64] = {};
  const std::string commPath = "/proc/" + std::to_string(pid) + "/comm";
  if (const int cfd = open(commPath.c_str(), O_RDONLY | O_CLOEXEC); cfd >= 0) {
    const ssize_t m = read(cfd, comm, sizeof comm - 1);
    close(cfd);
    if (m > 0) {
      std::string name(comm, static_cast<size_t>(m));
      while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
      if (!name.empty()) text += ", " + name;
    }
  }
  return text;
}
