#pragma once
// What the engine's benchmarks share: a tag server that knows every name, a fixed clock, CPU
// clocks, and the scan's document of 1,000 groups of 100 items.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchApp.h"
#include "bench/BenchCpu.h"
#include "config/KSCludLdConst.h"
#include "runtime/Clock.h"
#include "tagserver/KestaApiD.h"

namespace velbench {

// ---- a tag server that knows every name (id = position) and forgets what it is told ----
inline std::int64_t gWritten = 0;  // values and bytes written, for the checks of the write benchmarks
inline std::int32_t FakeNop() { return 0; }
inline std::int32_t FakeGetIds(std::int32_t count, TKSRec*, std::int32_t, std::int32_t, TKSRec* out, std::int32_t,
                               std::int32_t, std::int32_t, std::int32_t) {
  for (std::int32_t i = 0; i < count; ++i) out[i].id = i;
  return 0;
}
inline std::int32_t FakeSelect(std::int32_t, const char*, std::int32_t, KSChangeProc, void*, std::int32_t,
                               std::int32_t, const std::int32_t*) {
  return 1;
}
inline std::int32_t FakeRead(std::int32_t, const char*, std::int32_t, tcom_data1*, KSReadProc, void*, std::int32_t) {
  return 0;
}
inline std::int32_t FakeWrite(std::int32_t, const char*, std::int32_t, std::int32_t n, std::int32_t bytes,
                              const std::int32_t*, const void*) {
  gWritten += n + bytes;
  return 0;
}
inline void InstallFakeTagServer() {
  TKestaApi& api = KestaApi();
  api.ConnectNet = &FakeNop;
  api.DisconnectNet = &FakeNop;
  api.KSGetTagIDS2 = &FakeGetIds;
  api.KSAsyncSelect = &FakeSelect;
  api.KSRead_LS = &FakeRead;
  api.KSWrite_LS = &FakeWrite;
}

class TFixedClock final : public TClock {
 public:
  TLocalTime Local() const override { return {2024, 5, 1, 12, 0, 10}; }
  std::int64_t UnixNow() const override { return 1714564810; }
};

// CPU time of this thread: the machine is shared, and wall time would measure the neighbours.
inline double ThreadCpuNs() { return velbench::ThreadCpuSeconds() * 1e9; }

// CPU time of every thread of the process: for work that more than one thread shares.
inline double ProcessCpuNs() { return velbench::SelfCpuSeconds() * 1e9; }

// ---- the scan's document: 1,000 change groups of 100 items, each its own tag ----
constexpr int kGroups = 1000;
constexpr int kItems = 100;

inline std::unique_ptr<TBrokers> ScanDocument() {
  auto doc = std::make_unique<TBrokers>();
  auto br = std::make_unique<TBroker>();
  br->fCaption = "B";
  br->fMQTTEndPoint = "127.0.0.1";
  for (int g = 0; g < kGroups; ++g) {
    auto gr = std::make_unique<TMQTTGroup>();
    gr->fCaption = "G" + std::to_string(g);
    gr->fTopic = "plant/g" + std::to_string(g);
    gr->fMQTTType = tyPublish;
    gr->fTriger = trChangeAll;
    for (int i = 0; i < kItems; ++i) {
      auto it = std::make_unique<TMQTTItem>();
      it->fMQTTTag = "value_" + std::to_string(i);
      it->fKSTAG = "T" + std::to_string(g) + "_" + std::to_string(i);
      gr->Items.push_back(std::move(it));
    }
    br->Groups.push_back(std::move(gr));
  }
  doc->Brokers.push_back(std::move(br));
  return doc;
}

// Every tenth value changes per scan, with a rotating start.
struct TValueMill {
  std::vector<TKSData1*> values;
  size_t next = 0;
  double v = 0.125;
  void Init(TBrokers& doc) {
    for (auto& gr : doc.Brokers[0]->Groups)
      for (auto& it : gr->Items) {
        it->fpKS->fType = tyDouble;
        it->fpKS->fDbl = 1.5;
        values.push_back(it->fpKS);
      }
  }
  void Turn() {
    v += 1.0625;
    for (size_t i = next % 10; i < values.size(); i += 10) values[i]->fDbl = v;
    ++next;
  }
};

}  // namespace velbench
