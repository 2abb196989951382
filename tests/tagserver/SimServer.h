#pragma once
// A real kestrane-sim on a private socket, for tests and benchmarks.
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "tests/support/TestSupport.h"

namespace testsupport {

// Connects a Unix stream socket; -1 when nothing listens.
inline int ConnectSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  path.copy(addr.sun_path, path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class SimServer {
 public:
  // tagJson: the content of the tag file.
  explicit SimServer(const std::string& tagJson) {
    WriteFile(fDir.File("tags.json"), tagJson);
    fSocket = fDir.File("ks.sock");
  }
  bool Start() {
    fChild = Child({Exe(), "serve", fDir.File("tags.json"), "--socket", fSocket}, fDir.File("out.txt"),
                   fDir.File("err.txt"));
    return WaitUntil([&] {
      int fd = ConnectSocket(fSocket);
      if (fd >= 0) close(fd);
      return fd >= 0 || !fChild.Running();
    }) && fChild.Running();
  }
  Child& Process() { return fChild; }
  const std::string& Socket() const { return fSocket; }
  std::string Err() const { return fChild.Err(); }
  static std::string Exe() { return BinDir() + "/kestrane-sim"; }
  // Runs the command line against this server.
  RunResult Cli(std::vector<std::string> args) const {
    std::vector<std::string> argv{Exe(), "--socket", fSocket};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, {}, std::chrono::seconds(30));
  }

 private:
  TempDir fDir;
  std::string fSocket;
  Child fChild;
};

}  // namespace testsupport
