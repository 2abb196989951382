#pragma once
// The program's version table, made when the program is built: translation entries and strings
// keyed by path ("\StringFileInfo\040904E4\CompanyName"), as the about box reads them.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct TVersionInfo {
  // Language in the high 16 bits, code page in the low 16.
  std::vector<std::uint32_t> fTranslations;
  std::vector<std::pair<std::string, std::string>> fStrings;

  // The value at path, or nullptr when the table lacks it.
  const std::string* Query(std::string_view path) const;
  // "\StringFileInfo\" + language and code page as four hex digits each + "\" + key.
  static std::string StringPath(std::uint32_t translation, std::string_view key);
};

// The table built into this program (made from the build's settings).
const TVersionInfo* ProgramVersionInfo();
