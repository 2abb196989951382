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
    close(fd);
    if (why) *why = e == EWOULDBLOCK ? "another instance is running " + name : "cannot lock " + path + ": " + std::strerror(e);
    return false;
  }
  fFd = fd;
  return true;
}
