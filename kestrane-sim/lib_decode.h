#pragma once
// What the client library reads from the server, as plain functions over bytes: the frame stream,
// change frames and the replies of each request. The library calls nothing else on received
// bytes, so these are what tests and fuzzing drive.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrane-sim/common_protocol.h"
#include "tagserver/KestaApiD.h"

namespace ksim {

// Received bytes in, whole frame bodies out.
class TFrameStream {
 public:
  TFrameStream() : fBuf(kMinRoom * 2) {}
  // Room for the next read, at least 64 KiB. The buffer grows by doubling as a large frame
  // arrives, never by what a frame's length claims before its bytes are there.
  std::pair<char*, size_t> Space();
  void Commit(size_t n) { fHave += n; }
  // The next whole frame's body; false when none is complete (or the stream is broken).
  bool Next(std::string_view& body);
  // A frame length was 0 or beyond kMaxFrame: nothing after it can be read.
  bool Broken() const { return fBroken; }
  // Forgets the bodies taken so far; call once Next() returned false.
  void Compact();
  // Empty again, keeping the buffer (a harness reads many streams with one).
  void Reset() { fHave = fOff = 0, fBroken = false; }

 private:
  static constexpr size_t kMinRoom = 1 << 16;
  std::vector<char> fBuf;
  size_t fHave = 0, fOff = 0;
  bool fBroken = false;
};

// A change frame must hold exactly n well-formed entries before a callback sees it.
bool ValidChanges(const char* p, size_t len, std::uint32_t n);

// A kChanges body (type byte included): its handle, count and entries, validated.
struct TChanges {
  std::int32_t handle = 0;
  std::uint32_t n = 0;
  const char* entries = nullptr;
};
bool DecodeChanges(std::string_view body, TChanges& out);

// The sequence number of a reply body (type byte included); false when it is too short.
bool ReplySeq(std::string_view body, std::uint32_t& seq);

// kStatus: the code (>= 0 success).
bool DecodeStatusCode(std::string_view body, std::int32_t& code);

// kResolved for count names: id, type code and value length of each.
struct TResolved {
  std::int32_t id, kata, len;
};
bool DecodeResolved(std::string_view body, std::uint32_t count, std::vector<TResolved>& out);

// kValues for count ids: each id with its value.
bool DecodeValues(std::string_view body, std::uint32_t count, std::vector<std::pair<std::int32_t, TValue>>& out);

// The read callback's records for decoded values. Long texts point into longTexts, which must
// outlive the records and is not resized afterwards.
void ToReadResults(std::vector<std::pair<std::int32_t, TValue>>& values, std::vector<tcom_data1>& results,
                   std::vector<std::string>& longTexts);

}  // namespace ksim
