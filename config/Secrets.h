#pragma once
// Stored credentials ("MQTTPass", "AzureSas"): written in a protected form that only the
// same user on the same machine can turn back, read in either protected or plain form.
#include <stdexcept>
#include <string>
#include <string_view>

namespace secrets {

// Marks a protected value; everything after it is base64 of IV, cipher text and tag.
inline constexpr std::string_view kProtectedPrefix = "velmora-aes256gcm:";

// The key cannot be created or read, or a protected value cannot be turned back.
class TSecretError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The per-user configuration folder: $XDG_CONFIG_HOME/velmora, else ~/.config/velmora.
std::string ConfigDir();
// The key that protects credentials: the one SetKeyFile named, else secret.key in that folder.
// Created with mode 0600 on first use.
std::string KeyFilePath();
// Protect credentials under the key in this file from now on instead of the per-user key (empty:
// the per-user key again); a relative path is taken from the current folder. Values protected
// under the per-user key still read, so that loading a document and saving it again moves its
// credentials to this key: how a document made on a desktop goes to a service account.
void SetKeyFile(const std::string& path);

bool IsProtected(std::string_view stored);
// "" stays ""; anything else becomes kProtectedPrefix + base64. The same plain text always
// gives the same protected text under one key. Throws TSecretError when the key is unusable.
std::string Protect(std::string_view plain);
// A protected value is decrypted; any other value is the plain credential as it stands.
// Throws TSecretError when a protected value cannot be decrypted with this user's key.
std::string Unprotect(std::string_view stored);

}  // namespace secrets
