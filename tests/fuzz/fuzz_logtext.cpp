// Received payloads on their way into a log row: the escaped field is one line of valid UTF-8
// without control characters that reads back as the exact bytes received, and a long payload is
// cut to its first max bytes, never inside a character of a valid text, with its full size after.
#include <cstdint>
#include <string>

#include "runtime/LogText.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/fuzz/Utf8Check.h"

using fuzzsupport::Check;
using fuzzsupport::StrictUtf8;

namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reverses the escaping; false when the line holds an escape the writer never makes.
bool Unescape(const std::string& line, std::string& out) {
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\\') {
      out += line[i];
      continue;
    }
    if (++i == line.size()) return false;
    switch (line[i]) {
      case '\\': out += '\\'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case 'x': {
        if (i + 2 >= line.size()) return false;
        const int hi = Hex(line[i + 1]), lo = Hex(line[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default: return false;
    }
  }
  return true;
}

void CheckEscaped(std::string_view field) {
  std::string line = "row\t";
  AppendEscapedField(line, field);
  const std::string escaped = line.substr(4);
  for (unsigned char c : escaped)
    Check(c >= 0x20 && c != 0x7F, "a control character in an escaped field", escaped);
  Check(StrictUtf8(escaped), "an escaped field that is not valid UTF-8", escaped);
  for (size_t i = 0; i + 1 < escaped.size(); ++i)
    Check(!(static_cast<unsigned char>(escaped[i]) == 0xC2 && static_cast<unsigned char>(escaped[i + 1]) < 0xA0),
          "a C1 control character in an escaped field", escaped);
  std::string back;
  Check(Unescape(escaped, back), "an escape the reader does not know", escaped);
  Check(back == field, "an escaped field does not read back as the bytes received", escaped);
}

void CheckCut(std::string_view payload, size_t max) {
  const std::string shown = LogPayload(payload, max);
  if (payload.size() <= max) return Check(shown == payload, "a payload within the limit is not shown whole");
  const std::string tail = "\xE2\x80\xA6 (" + std::to_string(payload.size()) + " bytes)";
  Check(shown.size() >= tail.size() && shown.compare(shown.size() - tail.size(), tail.size(), tail) == 0,
        "a cut payload does not end with its size", shown);
  const std::string_view head = std::string_view(shown).substr(0, shown.size() - tail.size());
  Check(head.size() <= max && head.size() + 3 >= max, "a cut payload is not its first max bytes", shown);
  Check(payload.substr(0, head.size()) == head, "a cut payload is not a prefix of the payload", shown);
  if (StrictUtf8(payload)) Check(StrictUtf8(head), "a valid payload was cut inside a character", shown);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckEscaped(text);
  // The first byte picks a small limit, so that cuts fall everywhere, inside characters too.
  if (size > 0) CheckCut(text.substr(1), static_cast<size_t>(data[0] % 64));
  CheckCut(text, kLogPayloadMax);
  return 0;
}
