// The document reader and writer: any bytes either load or are refused with TDocumentError, and a
// document that loaded is written, read and written again to the same bytes.
#include <cstdint>

#include "config/Document.h"
#include "config/KSCludLdConst.h"
#include "tests/fuzz/FuzzSupport.h"

using fuzzsupport::Check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::PrivateConfigHome();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  TBrokers doc;
  try {
    doc.LoadFromStream(text);
  } catch (const TDocumentError&) {
    Check(doc.Brokers.empty(), "a refused document left brokers behind", text);
    return 0;
  }
  std::string first;
  doc.SaveToStream(first);
  TBrokers again;
  try {
    again.LoadFromStream(first);
  } catch (const TDocumentError& e) {
    fuzzsupport::Fail("our own document does not load", first + "\n" + e.what());
  }
  std::string second;
  again.SaveToStream(second);
  Check(first == second, "save-load-save changed the document", first + "\n----\n" + second);
  // The writer's layout is FormatJsonText's: formatting our own text changes nothing.
  Check(FormatJsonText(first) == first, "FormatJsonText changed a written document", first);
  return 0;
}
