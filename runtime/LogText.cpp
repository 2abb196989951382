#include "runtime/LogText.h"

#include <cstdint>

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does not start one.
size_t Utf8Length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  std::uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and code points beyond U+10FFFF are not UTF-8.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

void AppendHex(std::string& out, unsigned char c) {
  static const char* kHex = "0123456789ABCDEF";
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

std::string LogPayload(std::string_view payload, size_t max) {
  if (payload.size() <= max) return std::string(payload);
  size_t cut = max;
  // Step back over continuation bytes to the start of the character that straddles the cut.
  size_t back = 0;
  while (back < 3 && cut > back && (static_cast<unsigned char>(payload[cut - back]) & 0xC0) == 0x80) ++back;
  if (back && Utf8Length(payload, cut - back) > back) cut -= back;
  std::string out(payload.substr(0, cut));
  out += "\xE2\x80\xA6 (" + std::to_string(payload.size()) + " bytes)";
  return out;
}

void AppendEscapedField(std::string& line, std::string_view f) {
  for (size_t i = 0; i < f.size();) {
    const auto c = static_cast<unsigned char>(f[i]);
    if (c >= 0x20 && c < 0x7F) {
      if (c == '\\') line += "\\\\";
      else line += static_cast<char>(c);
      ++i;
      continue;
    }
    switch (c) {
      case '\t': line += "\\t"; ++i; continue;
      case '\r': line += "\\r"; ++i; continue;
      case '\n': line += "\\n"; ++i; continue;
      default: break;
    }
    const size_t n = c < 0x80 ? 0 : Utf8Length(f, i);
    // C1 controls (U+0080..U+009F) are C2 80..C2 9F.
    const bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(f[i + 1]) < 0xA0;
    if (n == 0 || c1) {
      AppendHex(line, c);
      if (c1) AppendHex(line, static_cast<unsigned char>(f[i + 1]));
      i += c1 ? 2 : 1;
      continue;
    }
    line.append(f.substr(i, n));
    i += n;
  }
}
