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

  explicit TMemberSax(std::vector<std::pair<std::string_view, std::string_view>>& m) : members(m) {}

  bool Scalar(std::string_view v) {
    if (depth == 1 && object) members.emplace_back(key, v);
    return true;
  }
  bool Null() { return Scalar("null"); }
  bool Bool(bool b) { return Scalar(b ? "true" : "false"); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) { return Scalar({s, n}); }
  bool String(const char* s, rapidjson::SizeType n, bool) { return Scalar({s, n}); }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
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
    fCopy.assign(text);
    rapidjson::InsituStringStream in(fCopy.data());
    rapidjson::Reader reader;
    constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag |
                                rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag;
    valid = !reader.Parse<kFlags>(in, sax).IsError();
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
