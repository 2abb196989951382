#include "runtime/WriteBack.h"

#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "runtime/TagList.h"
#include "tagserver/KestaApiD.h"

void TSubsMap::Build(const TBroker& br, const TTagList& tags) {
  fEntries.clear();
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
}

const std::vector<int>* TSubsMap::Find(std::string_view key) const {
  auto pos = std::lower_bound(fEntries.begin(), fEntries.end(), key,
                              [](const auto& e, std::string_view k) { return CompareText(e.first, k) < 0; });
  if (pos == fEntries.end() || CompareText(pos->first, key) != 0) return nullptr;
  return &pos->second;
}

double ConvertNumber(std::string_view text, bool* outOfRange) {
  if (outOfRange) *outOfRange = false;
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  const size_t start = i;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  const size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == digits) return 0;  // no leading digits
  if (i + 1 < text.size() && text[i] == '.' && text[i + 1] >= '0' && text[i + 1] <= '9') {
    i += 2;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < text.size() && text[j] >= '0' && text[j] <= '9') {
      while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
      i = j;
    }
  }
  (void)start;
  // from_chars takes no '+' and is locale independent; the sign is applied here.
  double v = 0;
  auto res = std::from_chars(text.data() + digits, text.data() + i, v, std::chars_format::general);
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
  std::vector<std::pair<std::string_view, std::string_view>>& members;
  int depth = 0;
  bool object = false;
  std::string_view key;
  // Number tokens masked as strings for the second pass (see MaskNumbers): offset -> token.
  const char* base = nullptr;
  const std::vector<std::pair<size_t, std::string_view>>* masked = nullptr;

  explicit TMemberSax(std::vector<std::pair<std::string_view, std::string_view>>& m) : members(m) {}

  const std::string_view* Masked(const char* s) const {
    if (!masked || masked->empty()) return nullptr;
    const size_t at = static_cast<size_t>(s - base) - 1;
    auto it = std::lower_bound(masked->begin(), masked->end(), at,
                               [](const auto& e, size_t v) { return e.first < v; });
    return (it != masked->end() && it->first == at) ? &it->second : nullptr;
  }
  bool Scalar(std::string_view v) {
    if (depth == 1 && object) members.emplace_back(key, v);
    return true;
  }
  bool Null() { return Scalar("null"); }
  bool Bool(bool b) { return Scalar(b ? "true" : "false"); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) { return Scalar({s, n}); }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (const std::string_view* token = Masked(s)) return Scalar(*token);
    return Scalar({s, n});
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (Masked(s)) return false;  // a number where a key belongs was never valid
    if (depth == 1) key = {s, n};
    return true;
  }
  bool Nested(bool isObject) {
    if (depth == 0) object = isObject;
    else if (depth == 1 && object) members.emplace_back(key, std::string_view());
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

void AppendRaw(std::string& out, const void* p, size_t n) { out.append(static_cast<const char*>(p), n); }
}  // namespace

void TWriteBack::Handle(const TSubsMap& map, const TKSDatas& datas, const std::string& topic,
                        const std::string& text, const TRowLog& log) {
  // Parse first: nothing is logged as received nor written unless the whole text is valid JSON.
  // A NUL byte is never valid JSON, and would end the in-place parse early.
  fMembers.clear();
  bool valid = std::memchr(text.data(), 0, text.size()) == nullptr;
  TMemberSax sax(fMembers);
  if (valid) {
    constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag |
                                rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag;
    fCopy.assign(text);
    rapidjson::InsituStringStream in(fCopy.data());
    rapidjson::Reader reader;
    rapidjson::ParseResult res = reader.Parse<kFlags>(in, sax);
    if (res.Code() == rapidjson::kParseErrorNumberTooBig) {
      fCopy.assign(text);
      MaskNumbers(fCopy, text, fMasked);
      fMembers.clear();
      sax.depth = 0;
      sax.object = false;
      sax.base = fCopy.data();
      sax.masked = &fMasked;
      rapidjson::InsituStringStream again(fCopy.data());
      res = reader.Parse<kFlags>(again, sax);
    }
    valid = !res.IsError();
  }
  if (!valid) {
    log("ERROR Invalid json", std::string(), text);
    return;
  }
  log("Recv", topic, text);
  if (!sax.object) return;

  fIds.clear();
  fValues.clear();
  for (const auto& [key, value] : fMembers) {
    const std::vector<int>* slots = map.Find(key);
    if (!slots) continue;
    for (int slot : *slots) {
      if (slot < 0 || static_cast<size_t>(slot) >= datas.size()) continue;
      const TKSData1& v = datas[static_cast<size_t>(slot)];
      if (v.fid == -1) continue;
      UnquoteText(value, fText);
      if (v.fKata == KS_KATA_TEXT) {
        const std::string ansi = ToAnsi(fText);
        if (ansi.size() > kMaxTextBytes) {
          // Cutting would write a value the message never held; refuse this one and go on.
          log("ERROR Write refused", topic,
              std::string(key) + ": text of " + std::to_string(ansi.size()) + " bytes is longer than " +
                  std::to_string(kMaxTextBytes) + " bytes");
          continue;
        }
        const std::int16_t count = static_cast<std::int16_t>(ansi.size() + 1);
        AppendRaw(fValues, &count, sizeof count);
        fValues.append(ansi);
        fValues += '\0';
      } else {
        bool outOfRange = false;
        const double d = ConvertNumber(fText, &outOfRange);
        if (outOfRange) {
          log("ERROR Write refused", topic, std::string(key) + ": number out of range: " + fText);
          continue;
        }
        AppendRaw(fValues, &d, sizeof d);
      }
      fIds.push_back(v.fid);
    }
  }
  if (auto write = KestaApi().KSWrite_LS) {
    const bool none = fIds.empty();
    write(0, "", 0, static_cast<std::int32_t>(fIds.size()), static_cast<std::int32_t>(fValues.size()),
          none ? nullptr : fIds.data(), none ? nullptr : fValues.data());
  }
}
