/*
 * Builds version-string paths and finds their values by linear search.
 */
#include "ui/TVersionInfo.h"

#include <cstdio>

const std::string* TVersionInfo::Query(std::string_view path) const {
  // Case must match exactly; the first of duplicate paths wins.
  for (const auto& [k, v] : fStrings)
    if (k == path) return &v;
  return nullptr;
}

std::string TVersionInfo::StringPath(std::uint32_t translation, std::string_view key) {
  // Eight hex digits plus the terminating null.
  char hex[9];
  std::snprintf(hex, sizeof hex, "%04X%04X", static_cast<unsigned>(translation >> 16),
                static_cast<unsigned>(translation & 0xFFFF));
  return std::string("\\StringFileInfo\\") + hex + "\\" + std::string(key);
}
