/*
 * Loads the tag server's client library on demand, converts names between UTF-8 and the C
 * library's charset, and looks up tag ids through the bound entry points. LoadKestaApi fills one
 * process-wide table, which the lookups read without taking the load lock, so loading must come
 * before any lookup. A lookup converts each name into a fixed-size record, sends all records in
 * one call and copies the ids back by position. The conversions work without the library but
 * depend on the process locale, which their first use may set.
 */
#include "tagserver/KestaApiD.h"

#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <dlfcn.h>
#include <langinfo.h>
#include <mutex>
#include <unistd.h>

namespace {

// The handle stays open for the life of the process: entry points handed out must stay valid.
void* gHandle = nullptr;
// Guards the load state below. The outcome of the first attempt, good or bad, is kept for the life
// of the process.
std::mutex gLoadMutex;
bool gLoadTried = false;
bool gLoaded = false;
std::string gLoadWhy;

// Returns the executable's directory without a trailing slash, or an empty string on failure,
// which makes OpenLibrary skip the paths built from it. readlink writes no NUL, so the string is
// built from the returned length.
std::string ProgramDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Tries the candidates in order. `which` ends as the last path tried and `why` as the last dlopen
// error, so the caller can name the library concerned.
void* OpenLibrary(std::string& why, std::string& which) {
  auto load = [&](const std::string& path) {
    which = path;
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) why = "cannot load " + path + ": " + dlerror();
    return h;
  };
  auto exists = [](const std::string& path) { return access(path.c_str(), F_OK) == 0; };
  // A non-empty override is final: if it fails to load, no other place is tried. The same goes for
  // a library found beside the program.
  if (const char* env = std::getenv("VELMORA_KESTAAPI"); env && *env) return load(env);
  const std::string dir = ProgramDir();
  if (!dir.empty() && exists(dir + "/libKestaApi.so")) return load(dir + "/libKestaApi.so");
  if (void* h = load("libKestaApi.so")) return h;
  // The installed layout by path: our RUNPATH reaches the library only when dlopen is called from
  // this program, not through an interposed dlopen (AddressSanitizer's searches from its runtime).
  if (!dir.empty()) {
    const std::string installed = dir + "/../lib/velmora/libKestaApi.so";
    if (exists(installed)) return load(installed);
  }
  return nullptr;
}

// Writes null into the slot when the symbol is absent and adds its name to a comma-separated list,
// so one message can report all the gaps.
template <typename F>
void Bind(void* h, const char* name, F& slot, std::string& missing) {
  slot = reinterpret_cast<F>(dlsym(h, name));
  if (!slot) missing += missing.empty() ? name : std::string(", ") + name;
}

// The C library's multibyte charset is the ANSI code page. Programs that never set a locale
// still run in "C"; take the user's locale then, and UTF-8 when even that is unusable.
void EnsureLocale() {
  // setlocale changes the whole process, so this runs once. Only LC_CTYPE is touched, which leaves
  // number formatting as it was.
  static std::once_flag once;
  std::call_once(once, [] {
    const char* cur = std::setlocale(LC_CTYPE, nullptr);
    if (cur && std::strcmp(cur, "C") != 0 && std::strcmp(cur, "POSIX") != 0) return;
    const char* got = std::setlocale(LC_CTYPE, "");
    const char* cs = nl_langinfo(CODESET);
    bool ascii = !got || !cs || std::strcmp(cs, "ANSI_X3.4-1968") == 0;
    if (ascii) std::setlocale(LC_CTYPE, "C.UTF-8");
  });
}

bool CharsetIsUtf8() {
  const char* cs = nl_langinfo(CODESET);
  return cs && (std::strcmp(cs, "UTF-8") == 0 || std::strcmp(cs, "utf8") == 0);
}

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when invalid.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  // Checks the length before the continuation bytes are read, so a sequence cut off at the end of
  // the text counts as invalid.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Smallest code point for each length, to refuse overlong forms: C0 80 decodes to 0, below 0x80.
  // E2 82 AC gives 2, then 0x82, then 0x20AC, which passes the 0x800 minimum.
  static const char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Expects a valid code point and checks nothing itself. U+FFFD takes the three-byte branch and
// becomes EF BF BD.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

TKestaApi& KestaApi() {
  static TKestaApi api;
  return api;
}

bool LoadKestaApi(std::string* why) {
  std::lock_guard<std::mutex> lock(gLoadMutex);
  if (!gLoadTried) {
    // Set before the attempt, so a failed load is not repeated and later calls return the same
    // result and text.
    gLoadTried = true;
    std::string which;
    gHandle = OpenLibrary(gLoadWhy, which);
    if (gHandle) {
      TKestaApi& api = KestaApi();
      std::string missing;
      Bind(gHandle, "ConnectNet", api.ConnectNet, missing);
      Bind(gHandle, "DisconnectNet", api.DisconnectNet, missing);
      Bind(gHandle, "KSGetTagIDS2", api.KSGetTagIDS2, missing);
      Bind(gHandle, "KSAsyncSelect", api.KSAsyncSelect, missing);
      Bind(gHandle, "KSRead_LS", api.KSRead_LS, missing);
      Bind(gHandle, "KSWrite_LS", api.KSWrite_LS, missing);
      Bind(gHandle, "TagSel2", api.TagSel2, missing);
      // True only if all seven symbols were found. TagSel2 counts here but not in RunReady, so a
      // false result can still leave a table that is ready for a run.
      gLoaded = missing.empty();
      // What is there stays bound: callers check the entry point they need (RunReady for a run).
      if (!gLoaded) gLoadWhy = which + " lacks " + missing;
    }
  }
  if (why) *why = gLoadWhy;
  return gLoaded;
}

std::string ToAnsi(std::string_view text) {
  EnsureLocale();
  std::string out;
  out.reserve(text.size());
  const bool utf8 = CharsetIsUtf8();
  std::mbstate_t st{};
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t len = DecodeUtf8(text, i, cp);
    if (len == 0) {  // not UTF-8: nothing sensible to map it to
      out += '?';
      ++i;
      continue;
    }
    if (utf8) {
      out.append(text.substr(i, len));
    } else {
      char mb[MB_LEN_MAX];
      size_t n = std::wcrtomb(mb, static_cast<wchar_t>(cp), &st);
      if (n == static_cast<size_t>(-1)) {
        // After a failed conversion the shift state is unspecified, so it is reset before the next
        // character.
        st = std::mbstate_t{};
        out += '?';
      } else {
        out.append(mb, n);
      }
    }
    i += len;
  }
  return out;
}

// Reverse of ToAnsi, except that each undecodable byte becomes U+FFFD instead of a question mark.
std::string FromAnsi(std::string_view ansi) {
  EnsureLocale();
  std::string out;
  out.reserve(ansi.size());
  const bool utf8 = CharsetIsUtf8();
  std::mbstate_t st{};
  for (size_t i = 0; i < ansi.size();) {
    char32_t cp;
    size_t len;
    if (utf8) {
      len = DecodeUtf8(ansi, i, cp);
    } else {
      wchar_t wc;
      len = std::mbrtowc(&wc, ansi.data() + i, ansi.size() - i, &st);
      // Must come before the check for zero below, which would otherwise turn the NUL into a
      // replacement character.
      if (len == 0) len = 1;  // an embedded NUL is one character
      // -1 is an invalid sequence and -2 one cut off by the end of the input. Both skip a single
      // byte and start again from a fresh state.
      if (len == static_cast<size_t>(-1) || len == static_cast<size_t>(-2)) {
        st = std::mbstate_t{};
        len = 0;
      } else {
        cp = static_cast<char32_t>(wc);
      }
    }
    if (len == 0) {
      AppendUtf8(out, 0xFFFD);
      ++i;
      continue;
    }
    if (utf8) out.append(ansi.substr(i, len));
    else AppendUtf8(out, cp);
    i += len;
  }
  return out;
}

bool FillTagRec(TKSRec& rec, std::string_view name) {
  std::memset(&rec, 0, sizeof rec);
  rec.id = -1;
  const std::string ansi = ToAnsi(name);
  // The limit is 255 bytes after conversion, not characters: in UTF-8, 128 two-byte letters make
  // 256 bytes and are refused. The memset above supplies the closing NUL.
  if (ansi.size() > sizeof rec.tag - 1) return false;
  std::memcpy(rec.tag, ansi.data(), ansi.size());
  return true;
}

// Input and output are the same array, so ids and types land in the records that hold the names.
// `fits` needs an entry for each record.
void GetTagIds(std::vector<TKSRec>& recs, const std::vector<char>& fits) {
  constexpr auto kRecSize = static_cast<std::int32_t>(sizeof(TKSRec));
  KestaApi().KSGetTagIDS2(static_cast<std::int32_t>(recs.size()), recs.data(), kRecSize, 0, recs.data(), kRecSize,
                          offsetof(TKSRec, id), offsetof(TKSRec, kata), offsetof(TKSRec, len));
  // A name that did not fit was sent as an empty one to keep positions aligned, so whatever came
  // back for it is overwritten.
  for (size_t i = 0; i < recs.size(); ++i)
    if (!fits[i]) {
      recs[i].id = -1;
      recs[i].kata = 0;
    }
}

namespace {
bool Resolve(std::vector<std::pair<std::string, std::int32_t>>& list, bool connect) {
  if (list.empty()) return true;
  // Done before any early return, so that a false result never leaves old ids in the list.
  for (auto& e : list) e.second = -1;
  TKestaApi& api = KestaApi();
  if (!api.KSGetTagIDS2 || (connect && (!api.ConnectNet || !api.DisconnectNet))) return false;
  std::vector<TKSRec> recs(list.size());
  std::vector<char> fits(list.size());
  for (size_t i = 0; i < list.size(); ++i) fits[i] = FillTagRec(recs[i], list[i].first);
  if (connect && api.ConnectNet() < 0) {
    // DisconnectNet is called even after a failed ConnectNet; the ids keep the -1 set above.
    api.DisconnectNet();
    return false;
  }
  GetTagIds(recs, fits);
  for (size_t i = 0; i < list.size(); ++i) list[i].second = recs[i].id;
  if (connect) api.DisconnectNet();
  return true;
}
}  // namespace

bool ResolveTagIds(std::vector<std::pair<std::string, std::int32_t>>& list) { return Resolve(list, true); }

bool ResolveTagIdsConnected(std::vector<std::pair<std::string, std::int32_t>>& list) {
  return Resolve(list, false);
}
