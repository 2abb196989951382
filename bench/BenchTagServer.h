#pragma once
// The tag-server benchmarks' start-up: the client library connected to a given kestrane-sim and
// subscribed to every tag of a numbered series.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tagserver/KestaApiD.h"

namespace velbench {

// Connects the library to the server on socket and subscribes cb to the tags made by printf-ing
// 0 .. count-1 into nameFormat ("T%06d"). False with *error when a step fails.
inline bool SubscribeSeries(const std::string& socket, const char* nameFormat, int count, KSChangeProc cb,
                            void* user, std::string* error) {
  setenv("KESTRANE_SOCKET", socket.c_str(), 1);
  if (!LoadKestaApi(error)) return false;
  TKestaApi& api = KestaApi();
  // An earlier benchmark in this process may have left the library connected to its own server.
  api.DisconnectNet();
  if (api.ConnectNet() != KS_OK) {
    *error = "ConnectNet failed";
    return false;
  }
  std::vector<TKSRec> recs(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    std::memset(&recs[static_cast<size_t>(i)], 0, sizeof(TKSRec));
    std::snprintf(recs[static_cast<size_t>(i)].tag, sizeof recs[0].tag, nameFormat, i);
    recs[static_cast<size_t>(i)].id = -1;
  }
  api.KSGetTagIDS2(count, recs.data(), 268, 0, recs.data(), 268, 256, 260, 264);
  std::vector<std::int32_t> ids(static_cast<size_t>(count));
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = recs[i].id;
  if (ids.empty() || ids.back() < 0) {
    *error = "ids not resolved";
    return false;
  }
  if (api.KSAsyncSelect(0, "", 6, cb, user, 1, count, ids.data()) < 0) {
    *error = "KSAsyncSelect failed";
    return false;
  }
  return true;
}

}  // namespace velbench
