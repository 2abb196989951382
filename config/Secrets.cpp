#include "config/Secrets.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace secrets {

namespace {

constexpr size_t kKeyLen = 32;  // the key file holds exactly this many random bytes
constexpr size_t kIvLen = 12;
constexpr size_t kTagLen = 16;
// Binds cipher texts to this use, so that the same key could serve another purpose later.
constexpr std::string_view kAad = "velmora stored credential v1";

std::string Errno(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

std::string HomeDir() {
  const char* h = std::getenv("HOME");
  if (h && *h == '/') return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  throw TSecretError("cannot find the home folder for the credential key (HOME is not set)");
}

// mkdir -p with mode 0700 for the folders we create; existing folders keep their mode.
void MakeDirs(const std::string& path) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) throw TSecretError(Errno("cannot create the folder", part));
  }
}

struct TKeys {
  unsigned char enc[32];  // AES-256-GCM key
  unsigned char siv[32];  // HMAC key that derives the IV from the plain text
};

void Derive(const unsigned char* master, std::string_view label, unsigned char* out) {
  unsigned int len = 32;
  HMAC(EVP_sha256(), master, static_cast<int>(kKeyLen), reinterpret_cast<const unsigned char*>(label.data()),
       label.size(), out, &len);
}

bool ReadKeyFile(const std::string& path, unsigned char* master, struct stat& st) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;  // not made yet
    throw TSecretError(Errno("cannot read the credential key", path));
  }
  ssize_t n = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(kKeyLen))
    n = read(fd, master, kKeyLen);
  close(fd);
  if (n != static_cast<ssize_t>(kKeyLen))
    throw TSecretError("the credential key " + path + " is damaged (it must hold exactly 32 bytes); restore it, or "
                       "delete it and enter the passwords again");
  return true;
}

// Writes a fresh key under a temporary name and links it into place: link() fails when another
// process got there first, so two programs starting at once agree on one key, and nobody ever
// reads a half-written key file.
void CreateKeyFile(const std::string& dir, const std::string& path) {
  MakeDirs(dir);
  std::string tmp = dir + "/.secret.key.XXXXXX";
  int fd = mkstemp(tmp.data());  // mode 0600
  if (fd < 0) throw TSecretError(Errno("cannot create the credential key in", dir));
  unsigned char master[kKeyLen];
  bool ok = RAND_bytes(master, sizeof master) == 1 && fchmod(fd, 0600) == 0 &&
            write(fd, master, sizeof master) == static_cast<ssize_t>(sizeof master) && fsync(fd) == 0;
  int saved = errno;
  close(fd);
  OPENSSL_cleanse(master, sizeof master);
  if (!ok) {
    unlink(tmp.c_str());
    errno = saved;
    throw TSecretError(Errno("cannot write the credential key", tmp));
  }
  if (link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    saved = errno;
    unlink(tmp.c_str());
    errno = saved;
    throw TSecretError(Errno("cannot create the credential key", path));
  }
  unlink(tmp.c_str());
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::mutex gKeyMutex;
std::string gKeyFile;  // SetKeyFile's; empty: the per-user key

struct TCachedKeys {
  std::string path;
  struct stat st {};
  TKeys keys{};
};

// The keys in the key file at path, false when there is none (and create is false). Cached per
// path (the chosen key and the per-user one), and re-read when the file was replaced, so that a
// deleted or restored key file takes effect at once. Called with gKeyMutex held.
bool KeysAt(const std::string& path, bool create, TKeys& out) {
  static TCachedKeys cache[2];
  struct stat st {};
  for (const TCachedKeys& c : cache)
    if (!c.path.empty() && c.path == path && stat(path.c_str(), &st) == 0 && SameFile(st, c.st)) {
      out = c.keys;
      return true;
    }
  unsigned char master[kKeyLen];
  if (!ReadKeyFile(path, master, st)) {
    if (!create) return false;
    CreateKeyFile(path.substr(0, path.rfind('/')), path);
    if (!ReadKeyFile(path, master, st)) throw TSecretError(Errno("cannot read the credential key", path));
  }
  Derive(master, "velmora aes-256-gcm", out.enc);
  Derive(master, "velmora synthetic iv", out.siv);
  OPENSSL_cleanse(master, sizeof master);
  TCachedKeys& slot = cache[path == gKeyFile ? 0 : 1];
  slot.path = path;
  slot.st = st;
  slot.keys = out;
  return true;
}

std::string UserKeyFilePath() { return ConfigDir() + "/secret.key"; }

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(const unsigned char* p, size_t n) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (n - i == 1) {
    unsigned v = p[i] << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (n - i == 2) {
    unsigned v = (p[i] << 16) | (p[i + 1] << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Strict: only the canonical encoding of some byte string is accepted.
bool Unbase64(std::string_view s, std::string& out) {
  if (s.size() % 4 != 0) return false;
  size_t pad = 0;
  if (!s.empty() && s.back() == '=') pad = (s.size() >= 2 && s[s.size() - 2] == '=') ? 2 : 1;
  out.clear();
  unsigned v = 0;
  int bits = 0;
  for (size_t i = 0; i < s.size() - pad; ++i) {
    const char* f = std::strchr(kB64, s[i]);
    if (!f || !*f) return false;
    v = (v << 6) | static_cast<unsigned>(f - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xFF);
    }
  }
  return (v & ((1u << bits) - 1)) == 0;  // no stray bits in the last character
}

struct TCipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~TCipherCtx() { EVP_CIPHER_CTX_free(p); }
};

// IV, cipher text and tag in blob; false (plain wiped) when the key or the text is wrong.
bool Decrypt(const TKeys& k, const std::string& blob, std::string& plain) {
  const auto* b = reinterpret_cast<const unsigned char*>(blob.data());
  size_t n = blob.size() - kIvLen - kTagLen;
  plain.assign(n, '\0');
  TCipherCtx c;
  int len = 0;
  bool ok = c.p && EVP_DecryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, kIvLen, nullptr) == 1 &&
            EVP_DecryptInit_ex(c.p, nullptr, nullptr, k.enc, b) == 1 &&
            EVP_DecryptUpdate(c.p, nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                              static_cast<int>(kAad.size())) == 1 &&
            EVP_DecryptUpdate(c.p, reinterpret_cast<unsigned char*>(plain.data()), &len, b + kIvLen,
                              static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, kTagLen, const_cast<unsigned char*>(b + kIvLen + n)) ==
                1 &&
            EVP_DecryptFinal_ex(c.p, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  if (!ok) OPENSSL_cleanse(plain.data(), plain.size());
  return ok;
}

}  // namespace

std::string ConfigDir() {
  // XDG says a relative value is invalid and must be ignored.
  const char* x = std::getenv("XDG_CONFIG_HOME");
  std::string base = (x && *x == '/') ? std::string(x) : HomeDir() + "/.config";
  return base + "/velmora";
}

std::string KeyFilePath() {
  {
    std::lock_guard<std::mutex> lock(gKeyMutex);
    if (!gKeyFile.empty()) return gKeyFile;
  }
  return UserKeyFilePath();
}

void SetKeyFile(const std::string& path) {
  std::string abs = path;
  if (!abs.empty() && abs[0] != '/') {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) throw TSecretError(Errno("cannot find the current folder for", path));
    abs = std::string(cwd) + "/" + abs;
  }
  std::lock_guard<std::mutex> lock(gKeyMutex);
  gKeyFile = abs;
}

bool IsProtected(std::string_view stored) { return stored.substr(0, kProtectedPrefix.size()) == kProtectedPrefix; }

std::string Protect(std::string_view plain) {
  if (plain.empty()) return {};
  TKeys k;
  {
    std::lock_guard<std::mutex> lock(gKeyMutex);
    KeysAt(gKeyFile.empty() ? UserKeyFilePath() : gKeyFile, true, k);
  }
  // The IV is a MAC of the plain text (a synthetic IV), not random: the document's modified
  // check compares two writes byte for byte, and an unchanged document must save to the same
  // bytes. Two different texts get the same IV only with the chance of a 96-bit collision, so
  // GCM's rule of never reusing an IV for different data still holds; what leaks is only
  // whether two stored credentials are equal.
  unsigned char mac[32];
  unsigned int macLen = sizeof mac;
  HMAC(EVP_sha256(), k.siv, sizeof k.siv, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), mac,
       &macLen);
  std::string blob(kIvLen + plain.size() + kTagLen, '\0');
  auto* b = reinterpret_cast<unsigned char*>(blob.data());
  std::memcpy(b, mac, kIvLen);
  TCipherCtx c;
  int len = 0;
  bool ok = c.p && EVP_EncryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, kIvLen, nullptr) == 1 &&
            EVP_EncryptInit_ex(c.p, nullptr, nullptr, k.enc, b) == 1 &&
            EVP_EncryptUpdate(c.p, nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                              static_cast<int>(kAad.size())) == 1 &&
            EVP_EncryptUpdate(c.p, b + kIvLen, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c.p, b + kIvLen + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, kTagLen, b + kIvLen + plain.size()) == 1;
  OPENSSL_cleanse(&k, sizeof k);
  if (!ok) throw TSecretError("cannot encrypt a credential (OpenSSL failed)");
  return std::string(kProtectedPrefix) + Base64(b, blob.size());
}

std::string Unprotect(std::string_view stored) {
  if (!IsProtected(stored)) return std::string(stored);
  std::string blob;
  if (!Unbase64(stored.substr(kProtectedPrefix.size()), blob) || blob.size() < kIvLen + kTagLen)
    throw TSecretError("the protected text is damaged (not valid base64 of a credential)");
  std::string chosen;
  {
    std::lock_guard<std::mutex> lock(gKeyMutex);
    chosen = gKeyFile;
  }
  const bool ownKey = chosen.empty();
  if (ownKey) chosen = UserKeyFilePath();
  std::string plain;
  bool anyKey = false;
  // The chosen key first; under a key file of its own, then the per-user key the value may
  // still be protected with (a damaged or missing one just does not help).
  for (int attempt = 0; attempt < (ownKey ? 1 : 2); ++attempt) {
    TKeys k;
    bool have = false;
    try {
      std::string path = attempt == 0 ? chosen : UserKeyFilePath();
      std::lock_guard<std::mutex> lock(gKeyMutex);
      have = KeysAt(path, false, k);
    } catch (const TSecretError&) {
      if (attempt == 0) throw;
    }
    if (!have) continue;
    anyKey = true;
    const bool ok = Decrypt(k, blob, plain);
    OPENSSL_cleanse(&k, sizeof k);
    if (ok) return plain;
  }
  if (!anyKey)
    throw TSecretError(ownKey ? "there is no credential key " + chosen +
                                    " for this user, so it was protected by another user or on another machine; "
                                    "enter the credential again"
                              : "there is no credential key " + chosen +
                                    "; restore the key file that protected it, or enter the credential again");
  throw TSecretError("it was protected under another user's or machine's key (" + chosen +
                     "), or the text is damaged; enter the credential again");
}

}  // namespace secrets
