#pragma once
// The document reader and writer (config/Document.cpp): TBrokers::SaveToStream writes the
// indented layout, TBrokers::LoadFromStream reads all or nothing; FormatJsonText shares the
// writer's layout.
#include <stdexcept>
#include <string>
#include <string_view>

#include "config/KSCludLdConst.h"

// A document that cannot be loaded; what() says what is wrong and where.
class TDocumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Re-writes a JSON object text with 4-space indentation and CR LF; any other text is returned unchanged.
std::string FormatJsonText(std::string_view text);
