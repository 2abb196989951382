/*
 * Builds the MQTT user name and the signed, expiring password of an Azure IoT Hub device.
 * AzureSasToken decodes the Base64 key, signs the percent-encoded resource and the expiry with
 * HMAC-SHA256, then turns the digest into Base64 and percent-encodes that. No state is kept
 * between calls, so equal inputs give equal tokens.
 */
#include "runtime/AzureSas.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdexcept>

std::string AzurePercentEncode(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string AzureUserName(const std::string& host, const std::string& device) {
  return host + "/" + device + "/api-version=2016-11-14";
}

std::string Base64Encode(std::string_view bytes) {
  // Every started group of 3 bytes becomes 4 characters, and EVP_EncodeBlock adds a closing NUL,
  // hence the + 1: a 32-byte digest reserves 45 and is cut to 44.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool Base64Decode(std::string_view text, std::string& out) {
  // EVP_DecodeBlock wants whole quads and does not report the padding: count it ourselves.
  std::string t;
  for (char c : text)
    if (c != '\r' && c != '\n' && c != ' ') t += c;
  if (t.size() % 4 != 0) return false;
  out.assign(t.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(t.data()), static_cast<int>(t.size()));
  if (n < 0) return false;
  // n counts whole triples, padding included: "TQ==" gives 3, and its two '=' leave 1 real byte.
  size_t pad = 0;
  if (!t.empty() && t.back() == '=') ++pad;
  if (t.size() > 1 && t[t.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return true;
}

std::string AzureSasToken(const std::string& host, const std::string& device, const std::string& base64Key,
                          std::int64_t unixNow) {
  std::string key;
  if (!Base64Decode(base64Key, key)) throw std::runtime_error("The shared access key is not valid Base64.");
  std::string sr = AzurePercentEncode(host + "/devices/" + device);
  std::string se = std::to_string(unixNow + 1440 * 60);
  // The signed text has to match the sr and se sent below byte for byte, so it takes sr already
  // encoded.
  std::string toSign = sr + "\n" + se;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(toSign.data()),
       toSign.size(), mac, &macLen);
  std::string sig = AzurePercentEncode(Base64Encode(std::string_view(reinterpret_cast<char*>(mac), macLen)));
  return "SharedAccessSignature sr=" + sr + "&sig=" + sig + "&se=" + se;
}
