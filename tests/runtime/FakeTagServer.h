#pragma once
// A fake tag server behind the KestaApi function pointers: records every call and lets a test
// deliver read results and change notifications. The real library is tested on its own.
#include <QCoreApplication>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "runtime/Clock.h"
#include "runtime/TRunEngine.h"
#include "tagserver/KestaApiD.h"

namespace fake {

struct TWrite {
  std::int32_t n = 0;
  std::int32_t bytes = 0;
  std::vector<std::int32_t> ids;
  std::string values;
};

struct TTag {
  std::int32_t id;
  std::int32_t kata;
};

struct TServer {
  std::map<std::string, TTag> tags;  // known names (exact bytes)
  int connects = 0, disconnects = 0, getIds = 0, reads = 0;
  std::int32_t asyncResult = 7;
  std::int32_t connectResult = 0;
  std::vector<std::string> askedNames;
  // KSAsyncSelect
  std::int32_t asZero = -1, asSix = -1, asOne = -1, asCount = -1;
  std::string asHost = "?";
  KSChangeProc changeProc = nullptr;
  void* user = nullptr;
  std::vector<std::int32_t> asIds;
  // KSRead_LS
  std::int32_t rdCount = -1, rdZero2 = -1;
  std::vector<std::int32_t> rdIds;
  KSReadProc readProc = nullptr;
  std::vector<TWrite> writes;
};

inline TServer& Server() {
  static TServer s;
  return s;
}

inline std::int32_t ConnectNet() { return ++Server().connects, Server().connectResult; }
inline std::int32_t DisconnectNet() { return ++Server().disconnects, 0; }
inline std::int32_t KSGetTagIDS2(std::int32_t count, TKSRec* names, std::int32_t, std::int32_t, TKSRec* out,
                                 std::int32_t, std::int32_t, std::int32_t, std::int32_t) {
  ++Server().getIds;
  for (std::int32_t i = 0; i < count; ++i) {
    std::string name(names[i].tag, strnlen(names[i].tag, sizeof names[i].tag));
    Server().askedNames.push_back(name);
    auto it = Server().tags.find(name);
    if (it != Server().tags.end()) {
      out[i].id = it->second.id;
      out[i].kata = it->second.kata;
    }
  }
  return 0;
}
inline std::int32_t KSAsyncSelect(std::int32_t zero, const char* host, std::int32_t six, KSChangeProc cb, void* user,
                                  std::int32_t one, std::int32_t count, const std::int32_t* ids) {
  TServer& s = Server();
  s.asZero = zero;
  s.asHost = host;
  s.asSix = six;
  s.changeProc = cb;
  s.user = user;
  s.asOne = one;
  s.asCount = count;
  s.asIds.assign(ids, ids + count);
  return s.asyncResult;
}
inline std::int32_t KSRead_LS(std::int32_t, const char*, std::int32_t count, tcom_data1* req, KSReadProc cb, void*,
                              std::int32_t zero2) {
  TServer& s = Server();
  ++s.reads;
  s.rdCount = count;
  s.rdZero2 = zero2;
  s.readProc = cb;
  s.rdIds.clear();
  for (std::int32_t i = 0; i < count; ++i) s.rdIds.push_back(req[i].col_id);
  return 0;
}
inline std::int32_t KSWrite_LS(std::int32_t, const char*, std::int32_t, std::int32_t count, std::int32_t bytes,
                               const std::int32_t* ids, const void* values) {
  TWrite w;
  w.n = count;
  w.bytes = bytes;
  if (ids) w.ids.assign(ids, ids + count);
  if (values) w.values.assign(static_cast<const char*>(values), static_cast<size_t>(bytes));
  if (count == 0 && (ids || values)) w.bytes = -999;  // an empty batch must pass null pointers
  Server().writes.push_back(std::move(w));
  return 0;
}

// Points the process-wide binding at this fake and forgets earlier calls.
inline void Install() {
  Server() = TServer();
  TKestaApi& api = KestaApi();
  api.ConnectNet = &ConnectNet;
  api.DisconnectNet = &DisconnectNet;
  api.KSGetTagIDS2 = &KSGetTagIDS2;
  api.KSAsyncSelect = &KSAsyncSelect;
  api.KSRead_LS = &KSRead_LS;
  api.KSWrite_LS = &KSWrite_LS;
  api.TagSel2 = nullptr;
}

inline void Uninstall() { KestaApi() = TKestaApi(); }

// Runs what the callbacks posted to the main thread.
inline void Deliver() {
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
}

// Lets the run's link thread finish what it was handed (the bind at the start, writes) and takes
// what it posted back.
inline void Settle(TRunEngine& engine) {
  engine.WaitLinkIdle();
  Deliver();
}

// Change buffer builder: numbers and texts by tag position.
class TChange {
 public:
  TChange& Num(std::int32_t pos, double v) {
    Put(&pos, 4);
    Put(&v, 8);
    ++fN;
    return *this;
  }
  TChange& Text(std::int32_t pos, const std::string& s, std::uint16_t extra = 0) {
    std::int32_t key = static_cast<std::int32_t>(static_cast<std::uint32_t>(pos) | 0x80000000u);
    Put(&key, 4);
    std::uint16_t len = static_cast<std::uint16_t>(s.size() + 1 + extra);
    Put(&len, 2);
    fBytes += s;
    fBytes.append(1 + extra, '\0');
    ++fN;
    return *this;
  }
  // Calls the engine's change callback as the library would, then delivers on the main thread.
  void Send() {
    Server().changeProc(Server().user, Server().asyncResult, fN, fBytes.data());
    Deliver();
  }

 private:
  void Put(const void* p, size_t n) { fBytes.append(static_cast<const char*>(p), n); }
  std::string fBytes;
  std::int32_t fN = 0;
};

class TClockFake final : public TClock {
 public:
  TLocalTime now{2024, 5, 1, 12, 0, 0};
  std::int64_t unixTime = 1714557600;
  TLocalTime Local() const override { return now; }
  std::int64_t UnixNow() const override { return unixTime; }
  void At(int h, int mi, int s) {
    now.h = h;
    now.mi = mi;
    now.s = s;
  }
};

struct TRow {
  std::string s1, sbrk, stop, sbody;
};

}  // namespace fake
