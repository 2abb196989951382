// The Azure IoT Hub connection string parser: any text splits without fault, and the three values
// it finds, written back as a connection string, give the same three values.
#include <cstdint>

#include "config/AzureConnStr.h"
#include "tests/fuzz/FuzzSupport.h"

using fuzzsupport::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view cs(reinterpret_cast<const char*>(data), size);
  const TAzureConnStr a = ParseAzureConnStr(cs);
  Check(a.fHostName.size() + a.fDeviceId.size() + a.fSharedAccessKey.size() <= size, "values longer than the text", cs);
  // A value holding ";" cannot be written back as one piece; the others must survive the trip.
  auto plain = [](const std::string& v) { return v.find(';') == std::string::npos; };
  if (plain(a.fHostName) && plain(a.fDeviceId) && plain(a.fSharedAccessKey)) {
    const std::string again =
        "HostName=" + a.fHostName + ";DeviceId=" + a.fDeviceId + ";SharedAccessKey=" + a.fSharedAccessKey;
    const TAzureConnStr b = ParseAzureConnStr(again);
    Check(b.fHostName == a.fHostName && b.fDeviceId == a.fDeviceId && b.fSharedAccessKey == a.fSharedAccessKey,
          "written back, the connection string gives other values", again);
  }
  return 0;
}
