#include "ui/BrowseTags.h"

#include <cstring>
#include <cwchar>
#include <vector>

#include "tagserver/KestaApiD.h"

namespace {

constexpr size_t kSelText = 65536;  // the picker's buffer holds this much text and a terminating 0

// The longest prefix of ansi within limit bytes that ends on a whole character of the C library's
// charset, so a cut never leaves half a character behind.
size_t WholeCharsPrefix(const std::string& ansi, size_t limit) {
  if (ansi.size() <= limit) return ansi.size();
  std::mbstate_t st{};
  size_t pos = 0;
  while (pos < limit) {
    size_t n = std::mbrlen(ansi.data() + pos, ansi.size() - pos, &st);
    if (n == 0 || n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
      st = std::mbstate_t{};
      n = 1;
    }
    if (pos + n > limit) break;
    pos += n;
  }
  return pos;
}

}  // namespace

bool BrowseTags(std::string& text) {
  const PTagSel2 sel = KestaApi().TagSel2;
  if (!sel) return false;
  const std::string ansi = ToAnsi(text);
  std::vector<char> buf(kSelText + 1, 0);
  std::memcpy(buf.data(), ansi.data(), WholeCharsPrefix(ansi, kSelText));
  if (sel(buf.data()) == 0) return false;
  text = FromAnsi(std::string_view(buf.data(), strnlen(buf.data(), kSelText)));
  return true;
}
