#pragma once
// What the client library must be able to read: every frame the server sends, checked with the
// library's own decoders.
#include <cstring>
#include <string_view>
#include <vector>

#include "kestrane-sim/common_protocol.h"
#include "kestrane-sim/lib_decode.h"
#include "tests/fuzz/FuzzSupport.h"

namespace fuzzsupport {

// The count a reply body claims (after type and sequence number).
inline std::uint32_t ClaimedCount(std::string_view body) {
  ksim::Reader r(body.data() + 1, body.size() - 1);
  r.U32();
  return r.U32();
}

// Decodes one body as the library would; false when the library would call the stream broken.
inline bool ReadAsLibrary(std::string_view body) {
  using namespace ksim;
  switch (static_cast<std::uint8_t>(body[0])) {
    case kChanges: {
      TChanges ch;
      if (!DecodeChanges(body, ch)) return false;
      // Walk the entries as a change callback does.
      const char* p = ch.entries;
      for (std::uint32_t i = 0; i < ch.n; ++i) {
        std::uint32_t key;
        std::memcpy(&key, p, 4);
        p += 4;
        if (key & 0x80000000u) {
          std::uint16_t len;
          std::memcpy(&len, p, 2);
          p += 2 + len;
        } else {
          p += 8;
        }
      }
      return p == body.data() + body.size();
    }
    case kStatus: {
      std::int32_t code;
      return DecodeStatusCode(body, code);
    }
    case kResolved: {
      std::vector<TResolved> tags;
      return DecodeResolved(body, ClaimedCount(body), tags);
    }
    case kValues: {
      std::vector<std::pair<std::int32_t, TValue>> values;
      if (!DecodeValues(body, ClaimedCount(body), values)) return false;
      std::vector<tcom_data1> results;
      std::vector<std::string> longTexts;
      ToReadResults(values, results, longTexts);
      for (const tcom_data1& d : results)
        if (d.dtype == KS_DT_LONGTEXT) Check(d.vv.p != nullptr && std::strlen(d.vv.p) <= ksim::kMaxFrame, "a long text without its text");
      return true;
    }
    default: {
      std::uint32_t seq;
      return ReplySeq(body, seq);
    }
  }
}

}  // namespace fuzzsupport
