#include "ui/BrowseTags.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "tagserver/KestaApiD.h"

namespace {
constexpr size_t kBufferText = 65536;  // the buffer is one byte larger, for the terminating 0
}

bool BrowseTags(std::string& text) {
  const PTagSel2 tagSel = KestaApi().TagSel2;
  if (!tagSel) return false;
  std::vector<char> buf(kBufferText + 1, 0);
  const std::string ansi = ToAnsi(text);
  size_t len = std::min(ansi.size(), kBufferText);
  // A cut inside a multibyte character would hand the dialog a broken last name.
  while (len > 0 && len < ansi.size() && (static_cast<unsigned char>(ansi[len]) & 0xC0) == 0x80) --len;
  std::memcpy(buf.data(), ansi.data(), len);
  if (tagSel(buf.data()) == 0) return false;
  text = FromAnsi(std::string_view(buf.data(), strnlen(buf.data(), buf.size())));
  return true;
}
