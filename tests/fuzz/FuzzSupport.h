#pragma once
// Shared by the libFuzzer harnesses: a failed property stops the run with the reason, so libFuzzer
// keeps the input that broke it.
#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzzsupport {

[[noreturn]] inline void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "property failed: %s\n", what);
  if (!detail.empty()) std::fprintf(stderr, "%.*s\n", static_cast<int>(std::min<size_t>(detail.size(), 4000)), detail.data());
  std::abort();
}

inline void Check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) Fail(what, detail);
}

// Credentials are protected with a key in the per-user configuration folder: a private one per run.
inline void PrivateConfigHome() {
  char dir[] = "/tmp/velmora-fuzz-XXXXXX";
  if (mkdtemp(dir)) setenv("XDG_CONFIG_HOME", dir, 1);
}

// Tag texts go through the C library's multibyte charset, as in the programs.
inline void Utf8Locale() { std::setlocale(LC_ALL, "C.UTF-8"); }

}  // namespace fuzzsupport
