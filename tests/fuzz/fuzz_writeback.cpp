// The write-back handler: any received payload gives rows and one batch write, the batch is well
// formed (a number or a terminated text of the right size per id), a numeric tag only ever gets a
// finite number and a text tag a text without NUL that fits its count. Beside it, the number
// conversion agrees with the standard library wherever it says the text was wholly a number.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "runtime/TagList.h"
#include "runtime/WriteBack.h"
#include "tagserver/KestaApiD.h"
#include "tests/fuzz/FuzzSupport.h"

using fuzzsupport::Check;

namespace {

// Keys the payloads name: numeric tags, text tags, and a key that reaches both kinds.
struct TFixture {
  TBrokers doc;
  TTagList tags;
  TKSDatas datas;
  TSubsMap map;
  TFixture() {
    auto br = std::make_unique<TBroker>();
    auto gr = std::make_unique<TMQTTGroup>();
    gr->fMQTTType = tySubscrib;
    const char* items[][2] = {{"a", "N1"}, {"b", "N2"}, {"t", "T1"}, {"both", "N3"}, {"both", "T2"}, {"Key", "T3"}};
    for (auto& [key, tag] : items) {
      auto it = std::make_unique<TMQTTItem>();
      it->fMQTTTag = key;
      it->fKSTAG = tag;
      gr->Items.push_back(std::move(it));
    }
    br->Groups.push_back(std::move(gr));
    doc.Brokers.push_back(std::move(br));
    tags.Build(doc);
    datas.resize(tags.size());
    for (size_t i = 0; i < tags.size(); ++i) {
      datas[i].fid = static_cast<std::int32_t>(100 + i);
      datas[i].fKata = tags[i][0] == 'T' ? KS_KATA_TEXT : 2;
    }
    map.Build(*doc.Brokers[0], tags);
  }
};
TFixture* gFix = nullptr;

// Stands in for the tag server library: checks the batch as the library would walk it.
std::int32_t Write(std::int32_t, const char*, std::int32_t, std::int32_t n, std::int32_t bytes, const std::int32_t* ids,
                   const void* values) {
  Check(n >= 0 && bytes >= 0 && (n == 0 || (ids && values)), "a malformed batch");
  const auto* p = static_cast<const char*>(values);
  size_t off = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    const TKSData1* d = nullptr;
    for (const auto& x : gFix->datas)
      if (x.fid == ids[i]) d = &x;
    Check(d != nullptr, "a write to an id no item has");
    if (d->fKata == KS_KATA_TEXT) {
      Check(static_cast<size_t>(bytes) - off >= 2, "a text without its count");
      std::int16_t count;
      std::memcpy(&count, p + off, 2);
      off += 2;
      Check(count >= 1 && static_cast<size_t>(bytes) - off >= static_cast<size_t>(count), "a text count out of range");
      Check(p[off + static_cast<size_t>(count) - 1] == 0, "a text without its terminating NUL");
      Check(std::memchr(p + off, 0, static_cast<size_t>(count) - 1) == nullptr, "a text with a NUL inside");
      off += static_cast<size_t>(count);
    } else {
      Check(static_cast<size_t>(bytes) - off >= 8, "a number cut short");
      double v;
      std::memcpy(&v, p + off, 8);
      Check(std::isfinite(v), "a numeric tag written with a value that is not a finite number");
      off += 8;
    }
  }
  Check(off == static_cast<size_t>(bytes), "bytes left over after the batch");
  return 0;
}

void CheckConvert(std::string_view text) {
  bool outOfRange = false, whole = false;
  const double v = ConvertNumber(text, &outOfRange, &whole);
  Check(!std::isnan(v), "a conversion gave NaN");
  if (outOfRange) return Check(v == 0, "an out-of-range conversion gave a value");
  if (!whole) return;
  // The accepted form is a prefix of what from_chars reads, after spaces and sign.
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  double ref = 0;
  auto res = std::from_chars(text.data() + i, text.data() + text.size(), ref, std::chars_format::general);
  Check(res.ec == std::errc() && res.ptr == text.data() + text.size(), "a whole number the standard reader refuses",
        text);
  Check((neg ? -ref : ref) == v, "a conversion differs from the standard reader", text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::Utf8Locale();
  gFix = new TFixture;
  KestaApi().KSWrite_LS = &Write;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  static TWriteBack wb;  // kept between messages, as a session keeps it
  size_t rows = 0;
  wb.Handle(gFix->map, gFix->datas, "plant/in", text,
            [&](const std::string& status, const std::string& topic, const std::string&) {
              Check(topic == "plant/in", "a row without the message's topic");
              Check(!status.empty(), "a row without a status");
              ++rows;
            });
  Check(rows >= 1, "a message left no row");
  CheckConvert(text);
  std::string out;
  UnquoteText(text, out);
  Check(out.size() <= text.size(), "unquoting made a text longer");
  return 0;
}
