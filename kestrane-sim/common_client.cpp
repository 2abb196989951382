/*
 * Sends request frames over a Unix socket and picks the matching replies out of the incoming
 * stream. Call is the core: it sends, then pulls frames through ReadFrame until one carries its
 * sequence number, handing change events to onEvent on the way. ReadFrame collects raw bytes in
 * fBuf until a whole frame is there. Send and receive errors close the socket, a timeout does not,
 * and the reason is left in fError.
 */
#include "kestrane-sim/common_client.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ksim {

TSyncClient::~TSyncClient() { Close(); }

bool TSyncClient::Connect(const std::string& path) {
  Close();
  fFd = ConnectUnix(path);
  if (fFd < 0) {
    fError = "cannot connect to " + path + ": " + std::strerror(errno) + " (is kestrane-sim serve running?)";
    return false;
  }
  return true;
}

void TSyncClient::Close() {
  if (fFd >= 0) close(fFd);
  fFd = -1;
  fBuf.clear();
}

bool TSyncClient::ReadFrame(std::string& body, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    if (fBuf.size() >= 4) {
      std::uint32_t len;
      std::memcpy(&len, fBuf.data(), 4);
      // A wrong length leaves no way to find the start of the next frame, so the connection is
      // given up. Refusing 0 also means that callers may read body[0].
      if (len == 0 || len > kMaxFrame) {
        fError = "the server sent a malformed frame";
        Close();
        return false;
      }
      // With 30 bytes buffered and len 10, body gets 10 bytes, 14 are erased and 16 stay for the
      // next call.
      if (fBuf.size() >= 4 + static_cast<size_t>(len)) {
        body.assign(fBuf, 4, len);
        fBuf.erase(0, 4 + static_cast<size_t>(len));
        return true;
      }
    }
    if (fFd < 0) {
      fError = "not connected";
      return false;
    }
    int wait = -1;
    if (timeoutMs >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        fError = "no reply from the server in time";
        return false;
      }
      wait = static_cast<int>(left.count());
    }
    pollfd p{fFd, POLLIN, 0};
    int r = poll(&p, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    // Back to the top, where the deadline check reports the timeout.
    if (r == 0) continue;
    char tmp[65536];
    ssize_t n = recv(fFd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fError = n == 0 ? "the server closed the connection" : std::string("read failed: ") + std::strerror(errno);
      Close();
      return false;
    }
    fBuf.append(tmp, static_cast<size_t>(n));
  }
}

bool TSyncClient::Call(const std::string& frame, std::uint32_t seq, std::string& replyBody,
                       std::chrono::milliseconds timeout) {
  if (fFd < 0) {
    fError = "not connected";
    return false;
  }
  if (!SendAll(fFd, frame.data(), frame.size())) {
    fError = std::string("send failed: ") + std::strerror(errno);
    Close();
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Clamped to 0 because ReadFrame takes a negative timeout as no limit.
    if (!ReadFrame(replyBody, static_cast<int>(std::max<long long>(0, left.count())))) return false;
    // Must come before the seq test: an event has its handle where a reply has seq, so handle 3
    // would pass for the reply to request 3.
    if (!replyBody.empty() && static_cast<std::uint8_t>(replyBody[0]) == kChanges) {
      if (onEvent) onEvent(replyBody);
      continue;
    }
    Reader r(replyBody.data() + 1, replyBody.size() - 1);
    // Other replies are dropped, such as a late one to a call that timed out.
    if (r.U32() == seq) return true;
  }
}

bool TSyncClient::ParseStatus(const std::string& body, std::int32_t& code, std::string& msg) {
  if (body.empty() || static_cast<std::uint8_t>(body[0]) != kStatus) return false;
  Reader r(body.data() + 1, body.size() - 1);
  r.U32();
  code = r.I32();
  msg = std::string(r.Str());
  return !r.Bad();
}

bool TSyncClient::List(std::vector<TTagInfo>& tags) {
  std::string frame;
  Writer w(frame);
  auto seq = NextSeq();
  w.Begin(kList);
  w.U32(seq);
  w.Finish();
  std::string body;
  if (!Call(frame, seq, body)) return false;
  if (static_cast<std::uint8_t>(body[0]) != kTags) {
    fError = "unexpected reply to list";
    return false;
  }
  Reader r(body.data() + 1, body.size() - 1);
  r.U32();
  std::uint32_t n = r.U32();
  // From here on a failure can leave a partial list in tags.
  tags.clear();
  for (std::uint32_t i = 0; i < n && !r.Bad(); ++i) {
    TTagInfo t;
    t.id = r.I32();
    t.kata = r.I32();
    t.flags = r.U8();
    t.name = std::string(r.Str());
    t.value = GetValue(r);
    tags.push_back(std::move(t));
  }
  if (r.Bad()) {
    fError = "malformed reply to list";
    return false;
  }
  return true;
}

}  // namespace ksim
