// The Azure IoT Hub credentials against an independent computation in the system's Python,
// and the generated client identifiers.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "runtime/AzureSas.h"
#include "runtime/MqttLink.h"
#include "tests/broker/BrokerTestUtil.h"
#include "tests/support/TestSupport.h"

using brokertest::PythonToken;

TEST(AzureToken, MatchesPythonHmac) {
  struct Case {
    std::string host, device, key;
    long long now;
  } cases[] = {
      {"myhub.azure-devices.net", "device-01", "c2VjcmV0LWtleS1mb3ItdGVzdHM=", 1700000000},
      {"plant.azure-devices.net", "line 7/press+A", "AAECAwQFBgcICQoLDA0ODw==", 1},
      {"h.example", "d~_.-", "q83vEjRWeJA=", 4102444800},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.device);
    std::string mine = AzureSasToken(c.host, c.device, c.key, c.now);
    EXPECT_EQ(mine, PythonToken(c.host, c.device, c.key, c.now));
    // The expiry lies one day after the given time: 1700000000 + 86400 gives "&se=1700086400".
    // Testing the number itself catches an error that PythonToken might share.
    EXPECT_NE(mine.find("&se=" + std::to_string(c.now + 86400)), std::string::npos) << mine;
  }
  EXPECT_EQ(AzureUserName("myhub.azure-devices.net", "device-01"), "myhub.azure-devices.net/device-01/api-version=2016-11-14");
}

TEST(AzureToken, PercentEncodingAndBase64) {
  EXPECT_EQ(AzurePercentEncode("Az09-._~"), "Az09-._~");
  // A space becomes %20, not '+', and the hexadecimal digits are upper case.
  EXPECT_EQ(AzurePercentEncode("a/b c+d=e%"), "a%2Fb%20c%2Bd%3De%25");
  EXPECT_EQ(AzurePercentEncode("\n"), "%0A");
  std::string out;
  EXPECT_TRUE(Base64Decode("aGVsbG8=", out));
  EXPECT_EQ(out, "hello");
  EXPECT_TRUE(Base64Decode("aGk=", out));
  EXPECT_EQ(out, "hi");
  EXPECT_FALSE(Base64Decode("not base64!", out));
  // Three characters do not fill a base64 group of four, so text without its padding is refused.
  EXPECT_FALSE(Base64Decode("abc", out));
  // A key that is not base64 raises an exception instead of giving a token signed with a wrong
  // key.
  EXPECT_THROW(AzureSasToken("h", "d", "***", 0), std::runtime_error);
}

TEST(ClientId, TwentyThreeHexDigitsOfARandomGuid) {
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    std::string id = GenerateClientId();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{23}"))) << id;
    // Without hyphens the GUID's first two groups take 8 + 4 = 12 digits, so index 12 is the first
    // digit of the third group.
    EXPECT_EQ(id[12], '4') << "GUID version digit";
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 200u);
}
