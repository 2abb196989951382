/*
 * Fills one broker's queue and session settings from the settings file, and checks all such
 * settings without a document. Both entry points go through the same reader, which looks up each
 * key separately, so a broker's section can override one key and leave the rest to [store].
 * Reading stops at the first bad value, which may leave the output partly filled.
 */
#include "runtime/QueueSettings.h"

#include "runtime/TDiskStore.h"

namespace {

// The broker's own section when it sets the key, else [store].
std::string SectionFor(const TSettings& s, const std::string& caption, const std::string& key) {
  const std::string own = SettingsSection("broker", caption);
  return !caption.empty() && s.Has(own, key) ? own : "store";
}

bool Read(const TSettings& s, const std::string& caption, TMQTTBrokerType kind, TSessionSettings& out,
          std::string* docStore, std::string* error) {
  auto sec = [&](const char* key) { return SectionFor(s, caption, key); };
  std::string mode;
  if (!s.GetChoice(sec("mode"), "mode", "disk", {"disk", "memory"}, &mode, error)) return false;
  long long n = 0;
  TStoreLimits& lim = out.fStore;
  // The values already in out serve as the defaults, here and for the other limits.
  if (!s.GetBytes(sec("max-bytes"), "max-bytes", lim.maxBytes, &lim.maxBytes, error)) return false;
  if (!s.GetDuration(sec("max-age"), "max-age", lim.maxAgeS * 1000, &n, error)) return false;
  // Durations come back in milliseconds; the division drops fractions, so 1500 ms becomes 1 s and
  // 999 ms becomes 0.
  lim.maxAgeS = n / 1000;
  if (!s.GetBytes(sec("min-free"), "min-free", lim.minFreeBytes, &lim.minFreeBytes, error)) return false;
  if (!s.GetDuration(sec("commit-interval"), "commit-interval", lim.commitMs, &n, error)) return false;
  // Checked before the narrowing to int below.
  if (n < 1 || n > 60000) {
    *error = "[" + sec("commit-interval") + "] commit-interval: from 1ms to 60s";
    return false;
  }
  lim.commitMs = static_cast<int>(n);
  if (!s.GetInt(sec("commit-count"), "commit-count", static_cast<long long>(lim.commitCount), &n, error, 1, 1000000))
    return false;
  lim.commitCount = static_cast<size_t>(n);
  if (!s.GetInt(sec("memory-limit"), "memory-limit", static_cast<long long>(out.fQueueLimit), &n, error, 1,
                100000000))
    return false;
  out.fQueueLimit = static_cast<size_t>(n);
  lim.memoryLimit = out.fQueueLimit;
  // AWS IoT allows 100 publishes per second per connection; Azure IoT Hub throttles device-to-cloud
  // sends per hub unit at about the same rate. A plain broker has no such limit.
  const double rateDefault = kind == brkAWS || kind == brkAzure ? 100.0 : 0.0;
  if (!s.GetNumber(sec("replay-rate"), "replay-rate", rateDefault, &out.fRate, error)) return false;
  if (!s.GetInt(sec("qos"), "qos", 0, &n, error, 0, 1)) return false;
  out.fQos = static_cast<int>(n);
  std::string dir = s.Get(sec("dir"), "dir", "");
  // An empty directory is how memory mode reaches ApplyQueueSettings, which then leaves the store
  // path empty; a configured dir is ignored.
  if (mode == "memory") {
    docStore->clear();
  } else {
    *docStore = dir.empty() ? QueueStateDir() : dir;
  }
  return true;
}

}  // namespace

bool ApplyQueueSettings(const TSettings& s, const std::string& docPath, const TBroker& br, TSessionSettings& out,
                        std::string* error) {
  std::string dir;
  if (!Read(s, br.fCaption, br.fBrokerType, out, &dir, error)) return false;
  out.fStorePath = dir.empty() ? std::string() : QueueStorePath(dir, docPath, br.fCaption);
  return true;
}

bool CheckQueueSettings(const TSettings& s, std::string* error) {
  std::vector<std::string> captions = s.Subsections("broker");
  // The empty caption makes SectionFor choose [store], so that section is checked even when no
  // broker has its own.
  captions.insert(captions.begin(), std::string());
  for (const auto& c : captions) {
    // Fresh for each caption, so one broker's values never become the next one's defaults.
    TSessionSettings probe;
    std::string dir;
    if (!Read(s, c, brkMQTT, probe, &dir, error)) return false;
  }
  return true;
}
