#pragma once
// The program's settings file, velmora.conf: what belongs to this machine rather than to a
// document (the document's format is fixed and other programs read it). INI-style:
//
//   # a comment (whole lines only, '#' or ';')
//   [store]
//   mode = disk
//   max-bytes = 1GiB
//   [broker "Plant A"]
//   qos = 1
//
// A section is a name, optionally followed by a quoted subsection (inside the quotes, a backslash
// before " or before a backslash stands for that character). Section names and keys are compared
// without regard to ASCII case; the subsection (a broker's caption) exactly. A section is
// addressed as it is written with single spaces: "store", "broker \"Plant A\"" (SettingsSection() builds that form). Values run from
// after '=' to the end of the line, with the spaces around them taken off. A key given twice
// keeps the later value. No Qt here.
#include <map>
#include <string>
#include <utility>
#include <vector>

class TSettings {
 public:
  // The value, or def when the key is not set.
  std::string Get(const std::string& section, const std::string& key, const std::string& def = "") const;
  bool Has(const std::string& section, const std::string& key) const;
  // Sets (or replaces) a value; where: what error texts name as its origin ("FILE:LINE", "--set").
  void Set(const std::string& section, const std::string& key, const std::string& value, const std::string& where = "");
  // Every section that holds at least one key, as addressed by Get.
  std::vector<std::string> Sections() const;
  // The subsections of a name that hold keys: for "broker", the captions of [broker "..."].
  std::vector<std::string> Subsections(const std::string& name) const;

  // Typed getters: true with *out set (def when the key is not set); false with *error naming
  // where the bad value came from, the section, the key and what was expected (*out unchanged).
  // A whole number, within [min, max].
  bool GetInt(const std::string& section, const std::string& key, long long def, long long* out, std::string* error,
              long long min = 0, long long max = 1LL << 62) const;
  // A number (with a decimal point if wanted), 0 or more.
  bool GetNumber(const std::string& section, const std::string& key, double def, double* out, std::string* error) const;
  // yes/no, true/false, on/off, 1/0.
  bool GetBool(const std::string& section, const std::string& key, bool def, bool* out, std::string* error) const;
  // A size in bytes: a whole number with an optional unit B, K/KB/KiB, M/MB/MiB, G/GB/GiB, T/TB/TiB
  // (all binary multiples, 1K = 1024).
  bool GetBytes(const std::string& section, const std::string& key, long long def, long long* out,
                std::string* error) const;
  // A duration in milliseconds: a whole number with a unit ms, s, min, h or d (no unit: seconds).
  bool GetDuration(const std::string& section, const std::string& key, long long defMs, long long* outMs,
                   std::string* error) const;
  // One of the given words (compared without regard to case; *out is the word as listed).
  bool GetChoice(const std::string& section, const std::string& key, const std::string& def,
                 const std::vector<std::string>& choices, std::string* out, std::string* error) const;

 private:
  struct TValue {
    std::string value, where;
  };
  // Normalised section name -> lower-case key -> value.
  std::map<std::string, std::map<std::string, TValue>> fValues;
  const TValue* Find(const std::string& section, const std::string& key) const;
  std::string BadValue(const std::string& section, const std::string& key, const TValue& v,
                       const std::string& expected) const;
};

// "name" or "name \"sub\"" with the subsection's quotes and backslashes escaped.
std::string SettingsSection(const std::string& name, const std::string& sub = "");

// Reads the settings file at path into *out (what it already holds stays unless the file sets
// it). A file that does not exist is no error: nothing is set and the defaults apply. A line that
// cannot be read is: *error says "PATH: line N: what", and *out is left as it was.
bool LoadSettings(const std::string& path, TSettings* out, std::string* error);
// The same from text already read; name is what errors call it.
bool ParseSettings(const std::string& text, const std::string& name, TSettings* out, std::string* error);

// $XDG_CONFIG_HOME/velmora/velmora.conf, else ~/.config/velmora/velmora.conf. The packaged
// service passes /etc/velmora/velmora.conf explicitly with --settings.
std::string DefaultSettingsPath();

// The command line's say over the settings: "--settings FILE" (instead of the default file) and
// any number of "--set SECTION.KEY=VALUE" (one value over the file's, e.g. --set store.mode=memory
// or --set 'broker "Plant A".qos=1').
struct TSettingsOptions {
  std::string path;                    // empty: DefaultSettingsPath()
  std::vector<std::string> overrides;  // "SECTION.KEY=VALUE" in the order given
};
// Takes those options off the front of args (they come before the mode). False with *error when
// one is incomplete.
bool TakeSettingsOptions(std::vector<std::string>& args, TSettingsOptions* out, std::string* error);
// Loads the file the options name (or the default one), then applies the overrides. A file named
// with --settings must exist.
bool LoadSettingsWithOptions(const TSettingsOptions& options, TSettings* out, std::string* error);
// One "SECTION.KEY=VALUE" into *out; false with *error when it has no '.' or '='.
bool ApplySettingsOverride(const std::string& text, TSettings* out, std::string* error);

// The settings this process runs with: set once at start-up (before any thread reads them),
// read by whatever needs them. Empty until set.
const TSettings& ProgramSettings();
void SetProgramSettings(TSettings settings);
