// TagSel2: the tag picker. Its dialog lives in picker/libKestaApiPicker.so under this library's
// folder (installed with the desktop programs), loaded on first use, so that the client library
// itself needs no window libraries. Without it, or outside a Qt widget application, no dialog
// opens (0).
#include <dlfcn.h>
#include <mutex>
#include <string>

#include "kestrane-sim/lib_export.h"
#include "tagserver/KestaApiD.h"

namespace {

PTagSel2 LoadPicker() {
  // Beside this library: its own path from the address of one of its functions.
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&LoadPicker), &self) == 0 || !self.dli_fname) return nullptr;
  std::string path = self.dli_fname;
  const size_t slash = path.rfind('/');
  path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "picker/libKestaApiPicker.so";
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) return nullptr;
  return reinterpret_cast<PTagSel2>(dlsym(lib, "KestaPickTags"));
}

}  // namespace

extern "C" KS_EXPORT std::int32_t TagSel2(char* buf) {
  if (!buf) return 0;
  static std::once_flag once;
  static PTagSel2 picker = nullptr;
  std::call_once(once, [] { picker = LoadPicker(); });
  return picker ? picker(buf) : 0;
}

static_assert(std::is_same_v<decltype(&TagSel2), PTagSel2>, "TagSel2 does not match PTagSel2");
