// Splitting an Azure IoT Hub device connection string into host name, device id and key.
#include "config/AzureConnStr.h"

#include <gtest/gtest.h>

namespace {

TEST(AzureConnStr, Pieces) {
  struct {
    const char* cs;
    const char* host;
    const char* device;
    const char* key;
  } cases[] = {
      {"HostName=h.azure-devices.net;DeviceId=dev1;SharedAccessKey=abc=", "h.azure-devices.net", "dev1", "abc="},
      {"HostName=h;DeviceId=d;SharedAccessKey=a==b==", "h", "d", "a==b=="},        // every "=" after the first kept
      {"HostName=h;;DeviceId=d;;;SharedAccessKey=k;", "h", "d", "k"},               // empty pieces skipped
      {";;;", "", "", ""},
      {"", "", "", ""},
      {"hostname=h;DEVICEID=d;sharedaccesskey=k", "", "", ""},                      // keys match with case
      {"HostName=h1;HostName=h2;DeviceId=d", "h2", "d", ""},                        // the last one wins
      {"HostName=h;HostName=", "", "", ""},                                          // even when empty
      {" HostName=h;HostName =x;DeviceId= d ;SharedAccessKey=k ", "", " d ", "k "}, // nothing trimmed
      {"GatewayHostName=g;ModuleId=m;HostName=h;x", "h", "", ""},                   // other keys and bare words ignored
      {"=v;HostName", "", "", ""},
      {"HostName=a;b;DeviceId=c", "a", "c", ""},
      {"SharedAccessKey=k\r\n", "", "", "k\r\n"},
      {"HostName=\xE6\x9D\xB1\xE4\xBA\xAC;DeviceId=\xE6\xA9\x9F", "\xE6\x9D\xB1\xE4\xBA\xAC", "\xE6\xA9\x9F", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cs);
    const TAzureConnStr r = ParseAzureConnStr(c.cs);
    EXPECT_EQ(r.fHostName, c.host);
    EXPECT_EQ(r.fDeviceId, c.device);
    EXPECT_EQ(r.fSharedAccessKey, c.key);
  }
}

TEST(AzureConnStr, EmbeddedNulIsPartOfAValue) {
  const std::string cs("HostName=a\0b;DeviceId=d", 23);
  const TAzureConnStr r = ParseAzureConnStr(cs);
  EXPECT_EQ(r.fHostName, std::string("a\0b", 3));
  EXPECT_EQ(r.fDeviceId, "d");
}

}  // namespace
