#pragma once
// Azure IoT Hub device credentials: the MQTT user name and the SharedAccessSignature token.
#include <cstdint>
#include <string>
#include <string_view>

// Keeps ASCII letters, digits and "-._~"; every other byte becomes "%XX" (upper-case hex).
std::string AzurePercentEncode(std::string_view s);

// "host/device/api-version=2016-11-14"
std::string AzureUserName(const std::string& host, const std::string& device);

// "SharedAccessSignature sr=..&sig=..&se=.." valid until unixNow + 1440 minutes.
// Throws std::runtime_error when the key is not Base64.
std::string AzureSasToken(const std::string& host, const std::string& device, const std::string& base64Key,
                          std::int64_t unixNow);

std::string Base64Encode(std::string_view bytes);
// Returns false for text that is not Base64.
bool Base64Decode(std::string_view text, std::string& out);
