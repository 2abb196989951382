#pragma once
// Frames between pystave's window and its test-run worker process, over the worker's stdin and
// stdout: one kind byte, the payload's length as 4 bytes little-endian, the payload.
#include <cstdint>
#include <string>
#include <string_view>

namespace testrunwire {

// Window to worker.
constexpr char kRun = 'R';  // "<n> <unix time>\n" then the script's text (UTF-8)
// Worker to window.
constexpr char kOutput = 'O';      // text the script printed
constexpr char kValue = 'V';       // str() of what the function returned: the run ended well
constexpr char kError = 'E';       // the error box's text: the run failed
constexpr char kStopped = 'S';     // the run ended on a stop request
constexpr char kLoadFailed = 'L';  // the interpreter could not start; the worker ends

// Larger frames are refused as a broken stream.
constexpr std::uint32_t kMaxPayload = 1u << 30;

inline std::string Frame(char kind, std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string f;
  f.reserve(5 + payload.size());
  f += kind;
  for (int i = 0; i < 4; ++i) f += static_cast<char>((n >> (8 * i)) & 0xff);
  f.append(payload);
  return f;
}

// The payload length in a frame's 5-byte head.
inline std::uint32_t PayloadSize(const char* head) {
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= std::uint32_t(static_cast<unsigned char>(head[1 + i])) << (8 * i);
  return n;
}

// Takes the first whole frame off buf (consumed from *pos on). 0: none complete yet; -1: broken.
inline int TakeFrame(const std::string& buf, size_t* pos, char* kind, std::string* payload) {
  if (buf.size() - *pos < 5) return 0;
  const std::uint32_t n = PayloadSize(buf.data() + *pos);
  if (n > kMaxPayload) return -1;
  if (buf.size() - *pos - 5 < n) return 0;
  *kind = buf[*pos];
  payload->assign(buf, *pos + 5, n);
  *pos += 5 + n;
  return 1;
}

}  // namespace testrunwire
