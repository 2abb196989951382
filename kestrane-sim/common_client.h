#pragma once
// A blocking, single-threaded client of kestrane-sim: the command line and the tag picker use it.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "kestrane-sim/common_protocol.h"

namespace ksim {

class TSyncClient {
 public:
  TSyncClient() = default;
  ~TSyncClient();
  TSyncClient(const TSyncClient&) = delete;
  TSyncClient& operator=(const TSyncClient&) = delete;

  // False with fError set when nothing listens on path.
  bool Connect(const std::string& path);
  void Close();
  bool Connected() const { return fFd >= 0; }
  const std::string& Error() const { return fError; }
  std::uint32_t NextSeq() { return ++fSeq; }

  // Sends one frame (built with Writer) and waits for the reply body carrying seq.
  // Event frames that arrive meanwhile go to onEvent (or are skipped).
  bool Call(const std::string& frame, std::uint32_t seq, std::string& replyBody,
            std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads the next frame body; timeout < 0 waits forever. False on error or timeout (fError says which).
  bool ReadFrame(std::string& body, int timeoutMs);

  std::function<void(const std::string& body)> onEvent;

  // Helpers for the common requests; false with fError on failure.
  struct TTagInfo {
    std::int32_t id = -1;
    std::int32_t kata = 0;
    std::uint8_t flags = 0;
    std::string name;
    TValue value;
  };
  bool List(std::vector<TTagInfo>& tags);
  // Reads kStatus out of a reply body: code and message.
  static bool ParseStatus(const std::string& body, std::int32_t& code, std::string& msg);

 private:
  int fFd = -1;
  std::uint32_t fSeq = 0;
  std::string fBuf;
  std::string fError;
};

}  // namespace ksim
