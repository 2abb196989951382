/*
 * Takes pieces off the front of the text and copies the recognised values into strings that
 * outlive it.
 */
#include "config/AzureConnStr.h"

TAzureConnStr ParseAzureConnStr(std::string_view cs) {
  TAzureConnStr out;
  while (!cs.empty()) {
    const size_t semi = cs.find(';');
    const std::string_view piece = cs.substr(0, semi);
    // With no ";" left the view must become empty: npos + 1 wraps to 0, so substr would return the
    // same text forever.
    cs = semi == std::string_view::npos ? std::string_view{} : cs.substr(semi + 1);
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;  // also the empty pieces
    const std::string_view key = piece.substr(0, eq);
    const std::string_view value = piece.substr(eq + 1);
    if (key == "HostName") out.fHostName = value;
    else if (key == "DeviceId") out.fDeviceId = value;
    else if (key == "SharedAccessKey") out.fSharedAccessKey = value;
  }
  return out;
}
