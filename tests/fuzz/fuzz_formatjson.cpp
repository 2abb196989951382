// FormatJsonText: any text comes back unchanged or as an indented JSON object holding the same
// values in the same order; formatting twice gives what formatting once gave.
#include <rapidjson/document.h>

#include <cstdint>

#include "config/Document.h"
#include "config/KSCludLdConst.h"
#include "tests/fuzz/FuzzSupport.h"

using fuzzsupport::Check;

namespace {

constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;

// Member by member in order, so that duplicate keys count as the text has them.
bool Same(const rapidjson::Value& a, const rapidjson::Value& b) {
  if (a.GetType() != b.GetType()) return false;
  if (a.IsString()) return a.GetStringLength() == b.GetStringLength() &&
                           std::string_view(a.GetString(), a.GetStringLength()) == std::string_view(b.GetString(), b.GetStringLength());
  if (a.IsArray()) {
    if (a.Size() != b.Size()) return false;
    for (rapidjson::SizeType i = 0; i < a.Size(); ++i)
      if (!Same(a[i], b[i])) return false;
    return true;
  }
  if (a.IsObject()) {
    if (a.MemberCount() != b.MemberCount()) return false;
    for (auto i = a.MemberBegin(), j = b.MemberBegin(); i != a.MemberEnd(); ++i, ++j)
      if (!Same(i->name, j->name) || !Same(i->value, j->value)) return false;
    return true;
  }
  return a == b;  // null, true, false
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string once = FormatJsonText(text);
  const std::string twice = FormatJsonText(once);
  Check(twice == once, "formatting twice differs from formatting once", once + "\n----\n" + twice);
  if (once == text) return 0;
  rapidjson::Document formatted;
  formatted.Parse<kFlags>(once.data(), once.size());
  Check(!formatted.HasParseError() && formatted.IsObject(), "the formatted text is not a JSON object", once);
  // The original is compared where a strict reader takes it (raw control characters are mended).
  rapidjson::Document original;
  original.Parse<kFlags>(text.data(), text.size());
  if (!original.HasParseError()) Check(Same(original, formatted), "formatting changed a value", once);
  for (size_t i = once.find('\n'); i != std::string::npos; i = once.find('\n', i + 1))
    Check(i > 0 && once[i - 1] == '\r', "a line ends without CR", once);
  return 0;
}
