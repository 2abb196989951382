#pragma once
// An Azure IoT Hub device connection string ("HostName=...;DeviceId=...;SharedAccessKey=...") split
// into the three values the broker keeps. Pure text work, so it can be fuzzed on its own.
#include <string>
#include <string_view>

struct TAzureConnStr {
  std::string fHostName;
  std::string fDeviceId;
  std::string fSharedAccessKey;
};

// Pieces are split at every ";" and empty ones skipped; a piece's key is the text before its first
// "=" and its value all the rest (a key's base64 padding included). Nothing is trimmed, keys match
// with letter case counting, other keys are ignored, a repeated key keeps its last value, and a
// missing key leaves its value empty.
TAzureConnStr ParseAzureConnStr(std::string_view cs);
