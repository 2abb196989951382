/*
 * Parses INI-style text into a map from normalised section and lower-case key to value, and hands
 * values out as text or as checked types. Storing and looking up both pass the section through
 * NormaliseSection, so different spacing or case leads to the same entry. TakeSettingsOptions
 * strips the leading options from the arguments, LoadSettingsWithOptions reads the file and lays
 * the overrides over it, and SetProgramSettings puts the result in one process-wide object.
 * Loading works on a copy that replaces the caller's settings only on success. Values are checked
 * when a typed getter asks for them, not while loading.
 */
#include "config/Settings.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <unistd.h>

namespace {

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 text pass through
// untouched.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Taking off '\r' too lets files with CRLF line ends parse, since getline leaves that character on
// the line.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// A name can hold no dot, blank, quote or '=', which lets ApplySettingsOverride take the last dot
// before '=' as the border between section and key.
bool ValidName(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

// "name" or "name \"sub\"" as written in a header (without the brackets) or in an override,
// normalised; false when it is not of that form.
bool NormaliseSection(const std::string& text, std::string* out, std::string* why) {
  const std::string t = Trim(text);
  // The name ends at the first blank or quote, so broker"A" and Broker  "A" both become broker
  // "A". Without either, sp is npos and substr takes the whole text.
  size_t sp = t.find_first_of(" \t\"");
  const std::string name = t.substr(0, sp);
  if (!ValidName(name)) {
    *why = "a section name is letters, digits, '-' and '_'";
    return false;
  }
  if (sp == std::string::npos) {
    *out = SettingsSection(name);
    return true;
  }
  std::string rest = Trim(t.substr(sp));
  // The size test keeps a lone quote from counting as both the opening and the closing one.
  if (rest.size() < 2 || rest.front() != '"' || rest.back() != '"') {
    *why = "a subsection is written in double quotes: [name \"subsection\"]";
    return false;
  }
  std::string sub;
  for (size_t i = 1; i + 1 < rest.size(); ++i) {
    char c = rest[i];
    if (c == '\\') {
      // The escaped character must lie before the closing quote. In "a\" the backslash is at index
      // 2 of 4 characters, 2 + 2 reaches the size, and the text is refused because its last quote
      // is itself escaped.
      if (i + 2 >= rest.size() || (rest[i + 1] != '"' && rest[i + 1] != '\\')) {
        *why = "inside a subsection only \\\" and \\\\ may follow a backslash";
        return false;
      }
      sub += rest[++i];
    } else if (c == '"') {
      *why = "a double quote inside a subsection is written \\\"";
      return false;
    } else {
      sub += c;
    }
  }
  *out = SettingsSection(name, sub);
  return true;
}

std::string HomeDir() {
  // An unset or empty HOME falls back to the user's entry in the password database, and "/" is the
  // last resort.
  const char* h = std::getenv("HOME");
  if (h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

// A whole number and what follows it (lower case, spaces taken off).
bool SplitNumber(const std::string& v, long long* n, std::string* unit) {
  const char* b = v.data();
  const char* e = b + v.size();
  // from_chars skips no blanks, takes no plus sign and reports overflow as an error; a minus sign
  // does get through, so callers test the sign. "12 MiB" gives 12 and "mib", while "1.5GiB" gives
  // 1 and ".5gib", which matches no unit, so fractions are refused.
  auto r = std::from_chars(b, e, *n);
  if (r.ec != std::errc() || r.ptr == b) return false;
  *unit = Lower(Trim(std::string(r.ptr, e)));
  return true;
}

bool Scale(long long n, long long mul, long long* out) {
  if (n < 0) return false;
  // Dividing the limit instead of multiplying n keeps the test itself from overflowing. With mul
  // 2^40 the limit is 2^22, so 4194304T passes as exactly 2^62 and 4194305T is refused.
  if (mul != 0 && n > (1LL << 62) / mul) return false;
  *out = n * mul;
  return true;
}

TSettings gProgramSettings;

}  // namespace

std::string SettingsSection(const std::string& name, const std::string& sub) {
  std::string s = Lower(name);
  // An empty subsection adds nothing, so [store ""] and [store] are one section.
  if (sub.empty()) return s;
  s += " \"";
  for (char c : sub) {
    // NormaliseSection and Subsections undo this escaping, so the three must change together. The
    // subsection a"b is stored as broker "a\"b".
    if (c == '"' || c == '\\') s += '\\';
    s += c;
  }
  return s + "\"";
}

// The pointer leads into fValues and holds only as long as the entry does, so the getters use it
// at once and keep no copy of it. A malformed section name counts as not set and is not reported.
const TSettings::TValue* TSettings::Find(const std::string& section, const std::string& key) const {
  std::string norm, why;
  if (!NormaliseSection(section, &norm, &why)) return nullptr;
  auto s = fValues.find(norm);
  if (s == fValues.end()) return nullptr;
  auto k = s->second.find(Lower(key));
  return k == s->second.end() ? nullptr : &k->second;
}

std::string TSettings::Get(const std::string& section, const std::string& key, const std::string& def) const {
  const TValue* v = Find(section, key);
  return v ? v->value : def;
}

bool TSettings::Has(const std::string& section, const std::string& key) const { return Find(section, key) != nullptr; }

void TSettings::Set(const std::string& section, const std::string& key, const std::string& value,
                    const std::string& where) {
  std::string norm, why;
  if (!NormaliseSection(section, &norm, &why)) norm = section;
  // The origin is replaced together with the value, so an error text names the place whose value
  // won.
  fValues[norm][Lower(key)] = TValue{value, where};
}

std::vector<std::string> TSettings::Sections() const {
  std::vector<std::string> out;
  for (const auto& [name, keys] : fValues)
    if (!keys.empty()) out.push_back(name);
  return out;
}

std::vector<std::string> TSettings::Subsections(const std::string& name) const {
  std::vector<std::string> out;
  // The blank and the opening quote belong to the prefix, so asking for "broker" passes over both
  // [broker] and [brokers "x"].
  const std::string prefix = Lower(name) + " \"";
  for (const auto& [sec, keys] : fValues) {
    if (keys.empty() || sec.compare(0, prefix.size(), prefix) != 0) continue;
    std::string sub;
    // Stops one short of the end to leave out the closing quote. Stepping over each backslash
    // takes the next character as it is, so a\"b comes back as a"b.
    for (size_t i = prefix.size(); i + 1 < sec.size(); ++i) {
      if (sec[i] == '\\') ++i;
      sub += sec[i];
    }
    out.push_back(sub);
  }
  return out;
}

std::string TSettings::BadValue(const std::string& section, const std::string& key, const TValue& v,
                                const std::string& expected) const {
  // Gives texts such as: velmora.conf:7: [broker] qos = 'two': expected a whole number from 0 to
  // 2. The origin is left out when the value was set without one.
  std::string s = v.where.empty() ? "" : v.where + ": ";
  return s + "[" + section + "] " + key + " = '" + v.value + "': " + expected;
}

bool TSettings::GetInt(const std::string& section, const std::string& key, long long def, long long* out,
                       std::string* error, long long min, long long max) const {
  const TValue* v = Find(section, key);
  // The default is handed back unchecked, even when it lies outside [min, max]; the range binds
  // only values that were set.
  if (!v) {
    *out = def;
    return true;
  }
  long long n = 0;
  std::string unit;
  // Any unit is an error here, so "10s" fails although its number could be read.
  if (!SplitNumber(v->value, &n, &unit) || !unit.empty() || n < min || n > max) {
    *error = BadValue(section, key, *v,
                      "expected a whole number from " + std::to_string(min) + " to " + std::to_string(max));
    return false;
  }
  *out = n;
  return true;
}

bool TSettings::GetNumber(const std::string& section, const std::string& key, double def, double* out,
                          std::string* error) const {
  const TValue* v = Find(section, key);
  if (!v) {
    *out = def;
    return true;
  }
  double d = 0;
  const char* b = v->value.data();
  const char* e = b + v->value.size();
  auto r = std::from_chars(b, e, d);
  // from_chars also reads "inf" and "nan", hence the isfinite test. It stops quietly at the first
  // character that does not fit, so r.ptr must have reached the end or "1.5x" would pass as 1.5.
  if (r.ec != std::errc() || r.ptr != e || b == e || !std::isfinite(d) || d < 0) {
    *error = BadValue(section, key, *v, "expected a number, 0 or more");
    return false;
  }
  *out = d;
  return true;
}

bool TSettings::GetBool(const std::string& section, const std::string& key, bool def, bool* out,
                        std::string* error) const {
  const TValue* v = Find(section, key);
  if (!v) {
    *out = def;
    return true;
  }
  // A key with nothing after '=' counts as set, matches no word and ends in the error, not in the
  // default.
  const std::string s = Lower(v->value);
  if (s == "yes" || s == "true" || s == "on" || s == "1") {
    *out = true;
  } else if (s == "no" || s == "false" || s == "off" || s == "0") {
    *out = false;
  } else {
    *error = BadValue(section, key, *v, "expected yes or no");
    return false;
  }
  return true;
}

bool TSettings::GetBytes(const std::string& section, const std::string& key, long long def, long long* out,
                         std::string* error) const {
  const TValue* v = Find(section, key);
  if (!v) {
    *out = def;
    return true;
  }
  static const std::pair<const char*, long long> kUnits[] = {
      {"", 1},           {"b", 1},           {"k", 1LL << 10},   {"kb", 1LL << 10}, {"kib", 1LL << 10},
      {"m", 1LL << 20},  {"mb", 1LL << 20},  {"mib", 1LL << 20}, {"g", 1LL << 30},  {"gb", 1LL << 30},
      {"gib", 1LL << 30}, {"t", 1LL << 40},  {"tb", 1LL << 40},  {"tib", 1LL << 40},
  };
  long long n = 0;
  std::string unit;
  // "512MiB" splits into 512 and "mib" and gives 512 * 1048576 = 536870912. When Scale refuses a
  // number as negative or too large, no other row has the same unit, so the loop runs out into the
  // same error as for an unknown unit.
  if (SplitNumber(v->value, &n, &unit)) {
    for (const auto& [name, mul] : kUnits)
      if (unit == name && Scale(n, mul, out)) return true;
  }
  *error = BadValue(section, key, *v, "expected a size such as 512MiB or 1GiB");
  return false;
}

bool TSettings::GetDuration(const std::string& section, const std::string& key, long long defMs, long long* outMs,
                            std::string* error) const {
  const TValue* v = Find(section, key);
  if (!v) {
    *outMs = defMs;
    return true;
  }
  // Minutes are written "min" only: "5min" gives 300000 and "5m" is refused, whereas GetBytes
  // reads "m" as a size unit. A bare "30" gives 30000.
  static const std::pair<const char*, long long> kUnits[] = {
      {"", 1000}, {"ms", 1}, {"s", 1000}, {"min", 60000}, {"h", 3600000}, {"d", 86400000},
  };
  long long n = 0;
  std::string unit;
  if (SplitNumber(v->value, &n, &unit)) {
    for (const auto& [name, mul] : kUnits)
      if (unit == name && Scale(n, mul, outMs)) return true;
  }
  *error = BadValue(section, key, *v, "expected a duration such as 200ms, 30s, 5min, 12h or 7d");
  return false;
}

bool TSettings::GetChoice(const std::string& section, const std::string& key, const std::string& def,
                          const std::vector<std::string>& choices, std::string* out, std::string* error) const {
  const TValue* v = Find(section, key);
  if (!v) {
    *out = def;
    return true;
  }
  std::string list;
  for (const auto& c : choices) {
    if (Lower(c) == Lower(v->value)) {
      *out = c;
      return true;
    }
    // Collects the words passed over; a match returns early, so the list is complete whenever the
    // error text needs it.
    list += (list.empty() ? "" : " or ") + c;
  }
  *error = BadValue(section, key, *v, "expected " + list);
  return false;
}

bool ParseSettings(const std::string& text, const std::string& name, TSettings* out, std::string* error) {
  TSettings s = *out;
  std::istringstream in(text);
  std::string line, section;
  int lineNo = 0;
  // Captures lineNo by reference, so the text names the line being read at the moment of the
  // failure.
  auto fail = [&](const std::string& what) {
    *error = name + ": line " + std::to_string(lineNo) + ": " + what;
    return false;
  };
  while (std::getline(in, line)) {
    ++lineNo;
    // Drops a UTF-8 byte order mark, which would otherwise become part of the first header, key or
    // comment.
    if (lineNo == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    const std::string t = Trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t[0] == '[') {
      // Starting with '[' and ending with ']' means at least two characters, so size() - 2 below
      // cannot wrap around. A comment after the header, as in "[store] # main", is refused here.
      if (t.back() != ']') return fail("a section header ends with ']'");
      std::string why;
      if (!NormaliseSection(t.substr(1, t.size() - 2), &section, &why)) return fail(why);
      continue;
    }
    // Only the first '=' splits the line, so "key = a=b" stores "a=b".
    size_t eq = t.find('=');
    if (eq == std::string::npos) return fail("expected KEY = VALUE, a [section] or a comment");
    const std::string key = Trim(t.substr(0, eq));
    if (!ValidName(key)) return fail("a key is letters, digits, '-' and '_'");
    if (section.empty()) return fail("key '" + key + "' comes before any [section]");
    s.Set(section, key, Trim(t.substr(eq + 1)), name + ":" + std::to_string(lineNo));
  }
  *out = std::move(s);
  return true;
}

bool LoadSettings(const std::string& path, TSettings* out, std::string* error) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    if (errno == ENOENT || errno == ENOTDIR) return true;  // no such file, also when a folder on the way is a file
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) {
    *error = path + ": cannot be read";
    return false;
  }
  return ParseSettings(ss.str(), path, out, error);
}

std::string DefaultSettingsPath() {
  // XDG says a relative value is invalid and must be ignored.
  const char* x = std::getenv("XDG_CONFIG_HOME");
  std::string base = (x && *x == '/') ? std::string(x) : HomeDir() + "/.config";
  return base + "/velmora/velmora.conf";
}

bool TakeSettingsOptions(std::vector<std::string>& args, TSettingsOptions* out, std::string* error) {
  size_t i = 0;
  // Stops at the first other word, so a --set further back stays in args. A second --settings
  // replaces the first, while --set values add up. On an error args keeps its full length.
  while (i < args.size() && (args[i] == "--settings" || args[i] == "--set")) {
    if (i + 1 >= args.size() || args[i + 1].empty()) {
      *error = args[i] == "--settings" ? "--settings needs the settings file's name"
                                       : "--set needs SECTION.KEY=VALUE";
      return false;
    }
    if (args[i] == "--settings")
      out->path = args[i + 1];
    else
      out->overrides.push_back(args[i + 1]);
    i += 2;
  }
  args.erase(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(i));
  return true;
}

bool ApplySettingsOverride(const std::string& text, TSettings* out, std::string* error) {
  size_t eq = text.find('=');
  // Searching backwards from '=' leaves dots in the value and in a quoted subsection alone: broker
  // "a.b".qos=1.5 gives section broker "a.b", key qos and value 1.5.
  size_t dot = eq == std::string::npos ? std::string::npos : text.rfind('.', eq);
  std::string section, why;
  const std::string key = dot == std::string::npos ? "" : Trim(text.substr(dot + 1, eq - dot - 1));
  if (dot == std::string::npos || !ValidName(key) ||
      !NormaliseSection(text.substr(0, dot), &section, &why)) {
    *error = "--set " + text + ": expected SECTION.KEY=VALUE, e.g. store.mode=memory";
    return false;
  }
  // The origin leaves the value out because BadValue adds it itself.
  out->Set(section, key, Trim(text.substr(eq + 1)), "--set " + text.substr(0, eq));
  return true;
}

bool LoadSettingsWithOptions(const TSettingsOptions& options, TSettings* out, std::string* error) {
  TSettings s = *out;
  // LoadSettings takes a missing file for success, so a file named by the user has to be checked
  // before it is called.
  if (!options.path.empty() && access(options.path.c_str(), F_OK) != 0) {
    *error = options.path + ": " + std::strerror(errno);
    return false;
  }
  if (!LoadSettings(options.path.empty() ? DefaultSettingsPath() : options.path, &s, error)) return false;
  // Runs after the file and in the order given, so an override beats the file and a later override
  // beats an earlier one.
  for (const auto& o : options.overrides)
    if (!ApplySettingsOverride(o, &s, error)) return false;
  *out = std::move(s);
  return true;
}

// The reference leads to the global object itself, so a later SetProgramSettings changes what its
// holders see.
const TSettings& ProgramSettings() { return gProgramSettings; }
void SetProgramSettings(TSettings settings) { gProgramSettings = std::move(settings); }
