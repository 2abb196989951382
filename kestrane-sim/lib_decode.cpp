/*
 * Cuts received bytes into frames, and decodes and checks frame bodies. In TFrameStream, Space
 * gives the free tail of fBuf to fill, Next returns the complete frames between fOff and fHave,
 * and Compact moves the unread rest to the front. The bodies from Next are views into fBuf, so
 * they must be used up before Space or Compact runs again. The decode functions return false for a
 * body that is cut short or does not match.
 */
#include "kestrane-sim/lib_decode.h"

#include <cstring>

namespace ksim {

std::pair<char*, size_t> TFrameStream::Space() {
  if (fBuf.size() - fHave < kMinRoom) fBuf.resize(fBuf.size() * 2);
  return {fBuf.data() + fHave, fBuf.size() - fHave};
}

bool TFrameStream::Next(std::string_view& body) {
  if (fBroken || fHave - fOff < 4) return false;
  std::uint32_t len;
  std::memcpy(&len, fBuf.data() + fOff, 4);
  if (len == 0 || len > kMaxFrame) {
    fBroken = true;
    return false;
  }
  // With 20 bytes held and frames of len 10, the first moves fOff to 14 and the other 6 bytes wait
  // for more.
  if (fHave - fOff - 4 < len) return false;
  body = std::string_view(fBuf.data() + fOff + 4, len);
  fOff += 4 + static_cast<size_t>(len);
  return true;
}

void TFrameStream::Compact() {
  if (fOff == 0) return;
  std::memmove(fBuf.data(), fBuf.data() + fOff, fHave - fOff);
  fHave -= fOff;
  fOff = 0;
}

// Walks n entries: a number takes 4 + 8 bytes, a text 4 + 2 + L. One number and one text with L 3
// make 12 + 9, so n 2 passes with len 21 and fails with 22. off never exceeds len, so len - off
// cannot wrap.
bool ValidChanges(const char* p, size_t len, std::uint32_t n) {
  size_t off = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (len - off < 4) return false;
    std::uint32_t key;
    std::memcpy(&key, p + off, 4);
    off += 4;
    if (key & 0x80000000u) {
      if (len - off < 2) return false;
      std::uint16_t l;
      std::memcpy(&l, p + off, 2);
      off += 2;
      // A NUL must lie within the L bytes, so reading the text as a C string stays inside the
      // entry.
      if (l == 0 || len - off < l || std::memchr(p + off, 0, l) == nullptr) return false;
      off += l;
    } else {
      if (len - off < 8) return false;
      off += 8;
    }
  }
  return off == len;
}

bool DecodeChanges(std::string_view body, TChanges& out) {
  if (body.empty()) return false;
  Reader r(body.data() + 1, body.size() - 1);
  out.handle = r.I32();
  out.n = r.U32();
  out.entries = r.Pos();
  return !r.Bad() && ValidChanges(r.Pos(), r.Left(), out.n);
}

bool ReplySeq(std::string_view body, std::uint32_t& seq) {
  if (body.empty()) return false;
  Reader r(body.data() + 1, body.size() - 1);
  seq = r.U32();
  return !r.Bad();
}

bool DecodeStatusCode(std::string_view body, std::int32_t& code) {
  if (body.empty() || static_cast<std::uint8_t>(body[0]) != kStatus) return false;
  Reader r(body.data() + 1, body.size() - 1);
  r.U32();
  code = r.I32();
  return !r.Bad();
}

bool DecodeResolved(std::string_view body, std::uint32_t count, std::vector<TResolved>& out) {
  out.clear();
  if (body.empty() || static_cast<std::uint8_t>(body[0]) != kResolved) return false;
  Reader r(body.data() + 1, body.size() - 1);
  r.U32();
  // An entry is three i32, 12 bytes. Dividing what is left, instead of multiplying count, avoids
  // an overflow.
  if (r.U32() != count || r.Bad() || r.Left() / 12 < count) return false;
  out.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    TResolved t{};
    t.id = r.I32();
    t.kata = r.I32();
    t.len = r.I32();
    out.push_back(t);
  }
  return !r.Bad();
}

bool DecodeValues(std::string_view body, std::uint32_t count, std::vector<std::pair<std::int32_t, TValue>>& out) {
  out.clear();
  if (body.empty() || static_cast<std::uint8_t>(body[0]) != kValues) return false;
  Reader r(body.data() + 1, body.size() - 1);
  r.U32();
  // Each value takes at least 5 bytes: a count beyond that is not believed (nor reserved for).
  if (r.U32() != count || r.Bad() || r.Left() / 5 < count) return false;
  out.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::int32_t id = r.I32();
    TValue v = GetValue(r);
    if (r.Bad()) return false;
    out.emplace_back(id, std::move(v));
  }
  return true;
}

void ToReadResults(std::vector<std::pair<std::int32_t, TValue>>& values, std::vector<tcom_data1>& results,
                   std::vector<std::string>& longTexts) {
  results.assign(values.size(), tcom_data1{});
  longTexts.clear();
  // Reserved for the worst case, every value a long text: a reallocation could leave c_str()
  // pointers already stored in results dangling. For the same reason longTexts must outlive
  // results.
  longTexts.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    tcom_data1& d = results[i];
    std::memset(&d, 0, sizeof d);
    auto& [id, v] = values[i];
    d.col_id = v.kind == kNone ? -1 : id;
    switch (v.kind) {
      case kNum:
        d.vv.d = v.num;
        d.dtype = KS_DT_DOUBLE;
        break;
      case kByte:
        d.vv.b = static_cast<std::uint8_t>(v.num);
        d.dtype = KS_DT_BYTE;
        break;
      case kText:
        // A text that fills vv.s exactly has no NUL after it. One with a NUL inside could not be
        // told from the zero padding, so it takes the other branch.
        if (v.text.size() <= sizeof d.vv.s && v.text.find('\0') == std::string::npos) {
          std::memcpy(d.vv.s, v.text.data(), v.text.size());
          d.dtype = KS_DT_SHORTTEXT;
        } else {
          longTexts.push_back(std::move(v.text));
          d.vv.p = longTexts.back().c_str();
          d.dtype = KS_DT_LONGTEXT;
        }
        break;
      default: break;
    }
  }
}

}  // namespace ksim
