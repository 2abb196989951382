#include "runtime/WriteBack.h"
#include "config/ValueFormat.h"

#include <cmath>

#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "runtime/LogText.h"
#include "runtime/TagList.h"
#include "tagserver/KestaApiD.h"

namespace {
inline char FoldChar(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
// FNV-1a over the folded bytes.
inline std::uint32_t FoldedHash(std::string_view s) {
  std::uint32_t h = 2166136261u;
  for (char c : s) h = (h ^ static_cast<unsigned char>(FoldChar(c))) * 16777619u;
  return h;
}
}  // namespace

void TSubsMap::Build(const TBroker& br, const TTagList& tags) {
  fEntries.clear();
  fIndex.clear();
  for (const auto& gr : br.Groups) {
    if (gr->fMQTTType != tySubscrib) continue;
    for (const auto& it : gr->Items) {
      if (it->fKSTAG.empty() || it->fMQTTTag.empty()) continue;
      const int slot = tags.Find(it->fKSTAG);
      if (slot < 0) continue;  // every bound tag is in the list; nothing to write without one
      auto pos = std::lower_bound(fEntries.begin(), fEntries.end(), it->fMQTTTag,
                                  [](const auto& e, const std::string& k) { return CompareText(e.first, k) < 0; });
      if (pos == fEntries.end() || CompareText(pos->first, it->fMQTTTag) != 0)
        pos = fEntries.insert(pos, {it->fMQTTTag, {}});
      if (std::find(pos->second.begin(), pos->second.end(), slot) == pos->second.end()) pos->second.push_back(slot);
    }
  }
  fFolded.clear();
  size_t cap = 8;
  while (cap < fEntries.size() * 2) cap *= 2;
  fIndex.assign(cap, TSlot());
  for (size_t i = 0; i < fEntries.size(); ++i) {
    std::string f = fEntries[i].first;
    for (char& c : f) c = FoldChar(c);
    const std::uint32_t h = FoldedHash(f);
    size_t at = h & (cap - 1);
    while (fIndex[at].entry) at = (at + 1) & (cap - 1);
    fIndex[at] = {h, static_cast<std::uint32_t>(i + 1)};
    fFolded.push_back(std::move(f));
  }
}

const std::vector<int>* TSubsMap::Find(std::string_view key) const {
  if (fIndex.empty()) return nullptr;
  const std::uint32_t h = FoldedHash(key);
  const size_t mask = fIndex.size() - 1;
  for (size_t at = h & mask;; at = (at + 1) & mask) {
    const TSlot& s = fIndex[at];
    if (!s.entry) return nullptr;
    if (s.hash != h) continue;
    const std::string& f = fFolded[s.entry - 1];
    if (f.size() != key.size()) continue;
    size_t i = 0;
    while (i < key.size() && FoldChar(key[i]) == f[i]) ++i;
    if (i == key.size()) return &fEntries[s.entry - 1].second;
  }
}

double ConvertNumber(std::string_view text, bool* outOfRange, bool* whole) {
  if (outOfRange) *outOfRange = false;
  if (whole) *whole = false;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end && *p == ' ') ++p;
  bool neg = false;
  if (p < end && (*p == '+' || *p == '-')) neg = *p++ == '-';
  const char* const first = p;  // from_chars takes no sign
  // One pass over the longest prefix of the accepted form, gathering the significant digits.
  std::uint64_t m = 0;
  int sig = 0, scale = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    if (m || *p != '0') {
      if (sig < 19) m = m * 10 + static_cast<unsigned>(*p - '0');
      else ++scale;
      ++sig;
    }
    ++p;
  }
  if (p == first) return 0;  // no leading digits
  if (end - p >= 2 && *p == '.' && p[1] >= '0' && p[1] <= '9') {
    for (++p; p < end && *p >= '0' && *p <= '9'; ++p) {
      if (m || *p != '0') {
        if (sig < 19) {
          m = m * 10 + static_cast<unsigned>(*p - '0');
          --scale;
        }
        ++sig;
      } else {
        --scale;
      }
    }
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    const char* q = p + 1;
    bool eneg = false;
    if (q < end && (*q == '+' || *q == '-')) eneg = *q++ == '-';
    if (q < end && *q >= '0' && *q <= '9') {
      int e = 0;
      for (; q < end && *q >= '0' && *q <= '9'; ++q)
        if (e < 100000) e = e * 10 + (*q - '0');
      scale += eneg ? -e : e;
      p = q;
    }
  }
  if (whole) *whole = p == end;
  // Exact when the digits fit 2^53 and the power of ten is exact (one correctly rounded operation).
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (sig <= 15 && scale >= -22 && scale <= 22) {
    double v = static_cast<double>(m);
    v = scale < 0 ? v / kPow10[-scale] : v * kPow10[scale];
    return neg ? -v : v;
  }
  double v = 0;
  auto res = std::from_chars(first, p, v, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    if (outOfRange) *outOfRange = true;
    return 0;
  }
  return neg ? -v : v;
}

void UnquoteText(std::string_view text, std::string& out) {
  out.clear();
  if (text.empty() || text[0] != '"') {
    out.assign(text);
    return;
  }
  if (text.size() == 1) return;  // a lone quote becomes empty
  size_t i = 1;
  bool closed = false;
  while (i < text.size()) {
    if (text[i] == '"') {
      if (i + 1 < text.size() && text[i + 1] == '"') {
        out += '"';
        i += 2;
        continue;
      }
      closed = true;
      break;
    }
    out += text[i++];
  }
  if (!closed || (out.empty() && i + 1 < text.size())) out.assign(text);
}

namespace {
// Collects the members of a top-level object as (key, value text); nested values give empty text
// and are stepped over without recursion (the reader runs iteratively).
struct TMemberSax : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TMemberSax> {
  using TKind = TWriteBack::TKind;
  std::vector<TWriteBack::TMember>& members;
  int depth = 0;
  bool object = false;
  std::string_view key;
  // Number tokens masked as strings for the second pass (see MaskNumbers): offset -> token.
  const char* base = nullptr;
  const std::vector<std::pair<size_t, std::string_view>>* masked = nullptr;
  // The recursive reader stops here, long before the stack could run out.
  static constexpr int kMaxRecursiveDepth = 512;
  bool limitDepth = true;
  bool tooDeep = false;

  explicit TMemberSax(std::vector<TWriteBack::TMember>& m) : members(m) {}

  const std::string_view* Masked(const char* s) const {
    if (!masked || masked->empty()) return nullptr;
    const size_t at = static_cast<size_t>(s - base) - 1;
    auto it = std::lower_bound(masked->begin(), masked->end(), at,
                               [](const auto& e, size_t v) { return e.first < v; });
    return (it != masked->end() && it->first == at) ? &it->second : nullptr;
  }
  bool Scalar(std::string_view v, TKind kind) {
    if (depth == 1 && object) members.push_back({key, v, kind});
    return true;
  }
  bool Null() { return Scalar("null", TWriteBack::jkNull); }
  bool Bool(bool b) { return Scalar(b ? "true" : "false", b ? TWriteBack::jkTrue : TWriteBack::jkFalse); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) { return Scalar({s, n}, TWriteBack::jkNumber); }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (const std::string_view* token = Masked(s)) return Scalar(*token, TWriteBack::jkNumber);
    return Scalar({s, n}, TWriteBack::jkString);
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (Masked(s)) return false;  // a number where a key belongs was never valid
    if (depth == 1) key = {s, n};
    return true;
  }
  bool Nested(bool isObject) {
    if (limitDepth && depth >= kMaxRecursiveDepth) {
      tooDeep = true;
      return false;
    }
    if (depth == 0) object = isObject;
    else if (depth == 1 && object)
      members.push_back({key, std::string_view(), isObject ? TWriteBack::jkObject : TWriteBack::jkArray});
    ++depth;
    return true;
  }
  bool StartObject() { return Nested(true); }
  bool StartArray() { return Nested(false); }
  bool EndObject(rapidjson::SizeType) { --depth; return true; }
  bool EndArray(rapidjson::SizeType) { --depth; return true; }
};

bool Digit(char c) { return c >= '0' && c <= '9'; }

// Length of the JSON number at the start of s, or 0.
size_t MatchNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size() || !Digit(s[i])) return 0;
  if (s[i] == '0') ++i;
  else while (i < s.size() && Digit(s[i])) ++i;
  if (i < s.size() && s[i] == '.') {
    if (i + 1 >= s.size() || !Digit(s[i + 1])) return 0;
    i += 2;
    while (i < s.size() && Digit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    if (j >= s.size() || !Digit(s[j])) return 0;
    while (j < s.size() && Digit(s[j])) ++j;
    i = j;
  }
  return i;
}

// The reader refuses numbers beyond the double range although they are valid JSON. For a second
// pass, every number token outside strings is turned into a string of the same length, and the
// handler gives back the token's text; the value conversion then refuses what does not fit.
void MaskNumbers(std::string& s, std::string_view original, std::vector<std::pair<size_t, std::string_view>>& out) {
  out.clear();
  bool inString = false;
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (inString) {
      if (c == '\\') i += 2;
      else {
        if (c == '"') inString = false;
        ++i;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
      ++i;
      continue;
    }
    if (c == '-' || Digit(c)) {
      size_t run = i;
      while (run < s.size() && (Digit(s[run]) || s[run] == '-' || s[run] == '+' || s[run] == '.' ||
                                s[run] == 'e' || s[run] == 'E'))
        ++run;
      const size_t len = MatchNumber(std::string_view(s).substr(i, run - i));
      if (len == run - i && len >= 2) {
        s[i] = '"';
        std::fill(s.begin() + static_cast<std::ptrdiff_t>(i + 1), s.begin() + static_cast<std::ptrdiff_t>(i + len - 1),
                  'x');
        s[i + len - 1] = '"';
        out.emplace_back(i, original.substr(i, len));
      }
      i = std::max(run, i + 1);
      continue;
    }
    ++i;
  }
}

// The common payload read in one pass, without a copy: strings without escapes, nesting up to 64.
// Anything else (escapes, deeper nesting, or text that is not JSON) is left to the full reader,
// which then decides; so this reader only ever accepts what the full reader accepts, with the
// same members. Encoding checks follow RFC 3629 as the full reader's do.
class TPlainReader {
 public:
  TPlainReader(std::string_view text, std::vector<TWriteBack::TMember>& members)
      : p_(text.data()), end_(text.data() + text.size()), members_(members) {}

  // False: not read here (members then undefined).
  bool Read(bool& object) {
    Ws();
    if (p_ == end_) return false;
    object = *p_ == '{';
    std::uint64_t stack = 0;  // one bit per open level: 1 object, 0 array
    int depth = 0;
    std::string_view key;
    bool wantKey = false;
    for (;;) {
      if (wantKey) {
        if (p_ == end_ || *p_ != '"') return false;
        ++p_;
        std::string_view k;
        if (!String(k)) return false;
        if (depth == 1) key = k;
        Ws();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        Ws();
        wantKey = false;
      }
      // A value at p_.
      if (p_ == end_) return false;
      const char c = *p_;
      if (c == '{' || c == '[') {
        const bool isObject = c == '{';
        if (depth == 1 && object)
          members_.push_back({key, std::string_view(), isObject ? TWriteBack::jkObject : TWriteBack::jkArray});
        if (depth == 64) return false;
        ++p_;
        Ws();
        stack = (stack << 1) | (isObject ? 1u : 0u);
        ++depth;
        if (p_ < end_ && *p_ == (isObject ? '}' : ']')) {
          ++p_;
          --depth;
          stack >>= 1;
        } else if (isObject) {
          wantKey = true;
          continue;
        } else {
          continue;
        }
      } else {
        std::string_view v;
        TWriteBack::TKind kind;
        if (c == '"') {
          ++p_;
          if (!String(v)) return false;
          kind = TWriteBack::jkString;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
          const char* s = p_;
          if (!Number()) return false;
          v = std::string_view(s, static_cast<size_t>(p_ - s));
          kind = TWriteBack::jkNumber;
        } else if (Word("true")) {
          v = "true";
          kind = TWriteBack::jkTrue;
        } else if (Word("false")) {
          v = "false";
          kind = TWriteBack::jkFalse;
        } else if (Word("null")) {
          v = "null";
          kind = TWriteBack::jkNull;
        } else {
          return false;
        }
        if (depth == 1 && object) members_.push_back({key, v, kind});
      }
      // After a value: separators and closing brackets.
      for (;;) {
        Ws();
        if (depth == 0) return p_ == end_;
        if (p_ == end_) return false;
        const bool inObject = (stack & 1u) != 0;
        if (*p_ == ',') {
          ++p_;
          Ws();
          wantKey = inObject;
          break;
        }
        if (*p_ != (inObject ? '}' : ']')) return false;
        ++p_;
        --depth;
        stack >>= 1;
      }
    }
  }

 private:
  void Ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool Word(std::string_view w) {
    if (static_cast<size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) return false;
    p_ += w.size();
    return true;
  }
  static bool Digit(char c) { return c >= '0' && c <= '9'; }
  bool Number() {
    if (*p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') ++p_;
    else if (Digit(*p_))
      while (p_ < end_ && Digit(*p_)) ++p_;
    else
      return false;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !Digit(*p_)) return false;
      while (p_ < end_ && Digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !Digit(*p_)) return false;
      while (p_ < end_ && Digit(*p_)) ++p_;
    }
    return true;
  }
  static bool Tail(unsigned char c, unsigned char lo = 0x80, unsigned char hi = 0xBF) { return c >= lo && c <= hi; }
  // One UTF-8 sequence at p_ (lead byte 0x80 or above): RFC 3629, no overlong forms, no surrogates.
  bool Utf8() {
    const auto* u = reinterpret_cast<const unsigned char*>(p_);
    const size_t left = static_cast<size_t>(end_ - p_);
    const unsigned char b = u[0];
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) n = 2;
    else if (b >= 0xE0 && b <= 0xEF) {
      n = 3;
      if (b == 0xE0) lo = 0xA0;
      else if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 4;
      if (b == 0xF0) lo = 0x90;
      else if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (left < n || !Tail(u[1], lo, hi)) return false;
    for (size_t i = 2; i < n; ++i)
      if (!Tail(u[i])) return false;
    p_ += n;
    return true;
  }
  // The content of a string whose opening quote was taken; false for escapes, control characters,
  // invalid UTF-8 or a missing closing quote.
  bool String(std::string_view& out) {
    const char* const start = p_;
    for (;;) {
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = std::string_view(start, static_cast<size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c == '\\' || c < 0x20) return false;
      if (c < 0x80) ++p_;
      else if (!Utf8()) return false;
    }
  }

  const char* p_;
  const char* const end_;
  std::vector<TWriteBack::TMember>& members_;
};

void AppendRaw(std::string& out, const void* p, size_t n) { out.append(static_cast<const char*>(p), n); }
}  // namespace

void TWriteBack::Handle(const TSubsMap& map, const TKSDatas& datas, const std::string& topic,
                        const std::string& text, const TRowLog& log) {
  // Parse first: nothing is logged as received nor written unless the whole text is valid JSON.
  // A NUL byte is never valid JSON, and would end the in-place parse early.
  fMembers.clear();
  bool object = false;
  bool valid = TPlainReader(text, fMembers).Read(object);
  TMemberSax sax(fMembers);
  if (!valid && std::memchr(text.data(), 0, text.size()) == nullptr) {
    // The recursive reader is the fast one; a payload nested deeper than its stack allows is read
    // again by the iterative reader, which needs no stack.
    constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag |
                                rapidjson::kParseValidateEncodingFlag;
    rapidjson::Reader reader;
    auto parse = [&](bool iterative, bool mask) {
      // The reader needs a NUL after the text, and its SSE2 whitespace skipping loads aligned
      // 16-byte blocks that may reach up to 15 bytes past it.
      fCopy.reserve(text.size() + 16);
      fCopy.assign(text);
      fCopy.append(16, '\0');
      fMembers.clear();
      sax.depth = 0;
      sax.object = false;
      sax.tooDeep = false;
      sax.limitDepth = !iterative;
      sax.base = fCopy.data();
      sax.masked = nullptr;
      if (mask) {
        MaskNumbers(fCopy, text, fMasked);
        sax.masked = &fMasked;
      }
      rapidjson::InsituStringStream in(fCopy.data());
      return iterative ? reader.Parse<kFlags | rapidjson::kParseIterativeFlag>(in, sax)
                       : reader.Parse<kFlags>(in, sax);
    };
    bool iterative = false, mask = false;
    rapidjson::ParseResult res = parse(iterative, mask);
    for (int pass = 0; pass < 2 && res.IsError(); ++pass) {
      if (sax.tooDeep && !iterative) iterative = true;
      else if (res.Code() == rapidjson::kParseErrorNumberTooBig && !mask) mask = true;
      else break;
      res = parse(iterative, mask);
    }
    valid = !res.IsError();
    object = sax.object;
  }
  // The usual payload goes to the row as it is, without a copy.
  const auto row = [&](const char* status) {
    if (text.size() > kLogPayloadMax) log(status, topic, LogPayload(text));
    else log(status, topic, text);
  };
  if (!valid) {
    row("ERROR Invalid json");
    return;
  }
  row("Recv");
  if (!object) return;

  fIds.clear();
  fKeys.clear();
  fValues.clear();
  for (const TMember& m : fMembers) {
    const std::vector<int>* slots = map.Find(m.key);
    if (!slots) continue;
    std::string lastRefusal;  // one row per member and reason, however many tags share the key
    auto refuse = [&](const std::string& why) {
      std::string row = std::string(m.key) + ": " + why;
      if (row == lastRefusal) return;
      log("ERROR Write refused", topic, row);
      lastRefusal = std::move(row);
    };
    for (int slot : *slots) {
      if (slot < 0 || static_cast<size_t>(slot) >= datas.size()) continue;
      const TKSData1& v = datas[static_cast<size_t>(slot)];
      if (v.fid == -1) continue;
      if (m.kind == jkObject || m.kind == jkArray) {
        // A structure has no value a tag could hold; writing 0 or an empty text would invent one.
        refuse(std::string(m.kind == jkObject ? "an object" : "an array") + " cannot be written to a tag");
        continue;
      }
      // Only a value text starting with a quote changes when unquoted; others are used as they are.
      std::string_view plain = m.value;
      if (m.kind == jkString && !plain.empty() && plain[0] == '"') {
        UnquoteText(plain, fText);
        plain = fText;
      }
      if (v.fKata == KS_KATA_TEXT) {
        const std::string ansi = ToAnsi(plain);
        if (ansi.size() > kMaxTextBytes) {
          // Cutting would write a value the message never held; refuse this one and go on.
          refuse("text of " + std::to_string(ansi.size()) + " bytes is longer than " + std::to_string(kMaxTextBytes) +
                 " bytes");
          continue;
        }
        if (ansi.find('\0') != std::string::npos) {
          // The tag server keeps texts as C strings: it would keep only the part before the NUL.
          refuse("a text with a NUL character cannot be written to a tag");
          continue;
        }
        const std::int16_t count = static_cast<std::int16_t>(ansi.size() + 1);
        AppendRaw(fValues, &count, sizeof count);
        fValues.append(ansi);
        fValues += '\0';
      } else {
        // A numeric tag takes numbers, strings that are wholly a number, and true/false as 1/0.
        double d = 0;
        bool outOfRange = false, whole = true;
        switch (m.kind) {
          case jkTrue: d = 1; break;
          case jkFalse: d = 0; break;
          case jkNull: refuse("null is not a number"); continue;
          case jkNumber: d = ConvertNumber(plain, &outOfRange); break;
          default: d = ConvertNumber(plain, &outOfRange, &whole); break;
        }
        if (!whole) {
          refuse("\"" + LogPayload(plain, 64) + "\" is not a number");
          continue;
        }
        if (outOfRange) {
          refuse("number out of range: " + LogPayload(plain, 64));
          continue;
        }
        // From 1e200 up the product itself marks a value invalid: never write one into a tag.
        if (std::fabs(d) >= kInvalidNumber) {
          refuse("number at or beyond 1E200, which marks an invalid value: " + LogPayload(plain, 64));
          continue;
        }
        // A byte tag would store a clamped or rounded value (300 as 255, 2.7 as 3): refused
        // instead, so that the tag never holds a value nobody sent.
        if (v.fLen == 1 && !(d >= 0 && d <= 255 && d == std::floor(d))) {
          refuse(FormatGeneral(d) + " does not fit a byte tag (whole numbers 0 to 255)");
          continue;
        }
        AppendRaw(fValues, &d, sizeof d);
      }
      fIds.push_back(v.fid);
      if (fWriter) fKeys.emplace_back(m.key);  // only a writer's failure row names the members
    }
  }
  if (fWriter) {
    if (!fIds.empty()) fWriter(fIds, fValues, fKeys, topic);
    return;
  }
  if (auto write = KestaApi().KSWrite_LS) {
    const bool none = fIds.empty();
    write(0, "", 0, static_cast<std::int32_t>(fIds.size()), static_cast<std::int32_t>(fValues.size()),
          none ? nullptr : fIds.data(), none ? nullptr : fValues.data());
  }
}
