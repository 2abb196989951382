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

// The keys of the current key file. Cached per path, and re-read when the file was replaced,
// so that a deleted or restored key file takes effect at once.
TKeys LoadKeys(bool create) {
  static std::mutex mu;
  static std::string cachedPath;
  static struct stat cachedSt {};
  static TKeys cached{};
  std::string path = KeyFilePath();
  std::lock_guard<std::mutex> lock(mu);
  struct stat st {};
  if (!cachedPath.empty() && cachedPath == path && stat(path.c_str(), &st) == 0 && SameFile(st, cachedSt))
    return cached;
  unsigned char master[kKeyLen];
  if (!ReadKeyFile(path, master, st)) {
    if (!create)
      throw TSecretError("there is no credential key " + path +
                         " for this user, so it was protected by another user or on another machine; enter the "
                         "credential again");
    CreateKeyFile(ConfigDir(), path);
    if (!ReadKeyFile(path, master, st)) throw TSecretError(Errno("cannot read the credential key", path));
  }
  TKeys k;
  Derive(master, "velmora aes-256-gcm", k.enc);
  Derive(master, "velmora synthetic iv", k.siv);
  OPENSSL_cleanse(master, sizeof master);
  cached = k;
  cachedPath = path;
  cachedSt = st;
  return k;
}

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

}  // namespace

std::string ConfigDir() {
  // XDG says a relative value is invalid and must be ignored.
  const char* x = std::getenv("XDG_CONFIG_HOME");
  std::string base = (x && *x == '/') ? std::string(x) : HomeDir() + "/.config";
  return base + "/velmora";
}

std::string KeyFilePath() { return ConfigDir() + "/secret.key"; }

bool IsProtected(std::string_view stored) { return stored.substr(0, kProtectedPrefix.size()) == kProtectedPrefix; }

std::string Protect(std::string_view plain) {
  if (plain.empty()) return {};
  TKeys k = LoadKeys(true);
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
  TKeys k = LoadKeys(false);
  const auto* b = reinterpret_cast<const unsigned char*>(blob.data());
  size_t n = blob.size() - kIvLen - kTagLen;
  std::string plain(n, '\0');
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
  OPENSSL_cleanse(&k, sizeof k);
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    throw TSecretError("it was protected under another user's or machine's key (" + KeyFilePath() +
                       "), or the text is damaged; enter the credential again");
  }
  return plain;
}

}  // namespace secrets
