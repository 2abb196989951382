/*
 * Finds and connects the Unix socket, sends whole buffers over it, and converts values and numbers
 * between their wire or text form and memory. PutValue and GetValue mirror each other and must
 * change together. Socket failures are reported through errno, decoding failures through the
 * Reader's Bad().
 */
#include "kestrane-sim/common_protocol.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace ksim {

std::string SocketPath(const std::string& given) {
  if (!given.empty()) return given;
  if (const char* env = std::getenv("KESTRANE_SOCKET"); env && *env) return env;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) return std::string(run) + "/kestrane.sock";
  return "/tmp/kestrane-" + std::to_string(getuid()) + ".sock";
}

int ConnectUnix(const std::string& path) {
  sockaddr_un addr{};
  // The test is >= to keep one byte for the NUL that is copied along below.
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close may overwrite errno, and callers report the reason for the failed connect.
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    // send may take only part of the bytes; the loop goes on with the rest.
    ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

void PutValue(Writer& w, const TValue& v) {
  w.U8(v.kind);
  switch (v.kind) {
    case kNum: w.F64(v.num); break;
    case kByte: w.U8(static_cast<std::uint8_t>(v.num)); break;
    case kText: w.Str(v.text); break;
    default: break;
  }
}

TValue GetValue(Reader& r) {
  TValue v;
  std::uint8_t k = r.U8();
  switch (k) {
    case kNum:
      v.kind = kNum;
      v.num = r.F64();
      break;
    case kByte:
      v.kind = kByte;
      v.num = r.U8();
      break;
    case kText:
      v.kind = kText;
      v.text = std::string(r.Str());
      break;
    case kNone: break;
    default: r.Bytes(r.Left() + 1);  // unknown kind: mark the frame bad
  }
  return v;
}

bool ParseNumber(std::string_view s, double& out) {
  // from_chars accepts neither leading blanks nor a plus sign, so both are stepped over first.
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i < s.size() && s[i] == '+') ++i;
  if (i >= s.size()) return false;
  const char* b = s.data() + i;
  const char* e = s.data() + s.size();
  auto res = std::from_chars(b, e, out);
  // "1.5x" stops at the x and fails, though out is already 1.5 by then.
  return res.ec == std::errc() && res.ptr == e;
}

}  // namespace ksim
