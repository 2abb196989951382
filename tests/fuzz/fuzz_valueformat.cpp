// The value formatters: the general number format (read back it is the value to 15 digits),
// JSON string escaping (a JSON reader gives the text back), Python literals (they denote the text,
// and are valid UTF-8 whatever the input), and the conversion to and from the ANSI code page.
#include <rapidjson/document.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "config/ValueFormat.h"
#include "tagserver/KestaApiD.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/fuzz/Utf8Check.h"

using fuzzsupport::Check;
using fuzzsupport::StrictUtf8;

namespace {

void CheckNumber(double v) {
  const std::string text = FormatGeneral(v);
  if (std::isnan(v)) return Check(text == "NAN", "NaN is not written NAN", text);
  if (std::isinf(v)) return Check(text == (v > 0 ? "INF" : "-INF"), "infinity is not written INF", text);
  char ref[64];
  std::snprintf(ref, sizeof ref, "%.14e", v);  // the value to 15 significant digits
  const double want = std::strtod(ref, nullptr);
  const double got = std::strtod(text.c_str(), nullptr);
  Check(got == want, "the general format does not read back as the value to 15 digits", text + " for " + ref);
  Check(text.find_first_not_of("0123456789.-E") == std::string::npos, "the general format has other characters", text);
  // Within 5E-15 of the largest double, 15 digits round beyond it: such a text reads as infinity.
  if (std::isfinite(got)) Check(FormatGeneral(got) == text, "the general format of its own reading differs", text);
  std::string appended = "x";
  AppendGeneral(appended, v);
  Check(appended == "x" + text, "AppendGeneral differs from FormatGeneral", appended);
}

void CheckJson(std::string_view s) {
  const std::string doc = "\"" + JsonEscape(s) + "\"";
  rapidjson::Document d;
  d.Parse(doc.data(), doc.size());
  Check(!d.HasParseError() && d.IsString(), "an escaped text is not a JSON string", doc);
  Check(std::string_view(d.GetString(), d.GetStringLength()) == s, "a JSON reader does not give the text back", doc);
}

// Reads back the literals AppendPyLiteral writes: '...' with \' \\ \n \r \t \xNN and \ufffd.
bool ReadPyLiteral(std::string_view lit, std::string& out) {
  if (lit.size() < 2 || lit.front() != '\'' || lit.back() != '\'') return false;
  out.clear();
  for (size_t i = 1; i + 1 < lit.size(); ++i) {
    const char c = lit[i];
    if (c == '\'' || c == '\n' || c == '\r') return false;  // would end the literal or the line
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i + 1 >= lit.size()) return false;  // a backslash before the closing quote
    switch (lit[i]) {
      case '\'': out += '\''; break;
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'x': {
        if (i + 3 >= lit.size()) return false;
        auto hex = [](char h) { return h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : -1; };
        const int hi = hex(lit[i + 1]), lo = hex(lit[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      case 'u':
        if (i + 5 >= lit.size() || lit.substr(i, 5) != "ufffd") return false;
        out += "\xEF\xBF\xBD";
        i += 4;
        break;
      default: return false;
    }
  }
  return true;
}

void CheckPython(std::string_view s) {
  const std::string lit = PyLiteral(s);
  Check(StrictUtf8(lit), "a Python literal that is not UTF-8 (the compiler refuses it)", lit);
  std::string back;
  Check(ReadPyLiteral(lit, back), "a Python literal of another form", lit);
  if (StrictUtf8(s)) Check(back == s, "a Python literal that denotes another text", lit);
}

void CheckAnsi(std::string_view s) {
  const std::string ansi = ToAnsi(s);
  Check(StrictUtf8(ansi), "ANSI text that is not of the code page", ansi);
  const std::string back = FromAnsi(ansi);
  Check(StrictUtf8(back), "text from the code page that is not UTF-8", back);
  if (StrictUtf8(s)) Check(ansi == s && back == s, "a UTF-8 text changed on its way through the code page", ansi);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::Utf8Locale();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  for (size_t i = 0; i + 8 <= size && i < 64; i += 8) {
    double v;
    std::memcpy(&v, data + i, 8);
    CheckNumber(v);
  }
  CheckJson(s);
  CheckPython(s);
  CheckAnsi(s);
  return 0;
}
