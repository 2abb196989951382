#pragma once
// Modbus TCP devices behind the tag server: tag sources, value coding, request planning and one
// polling thread per device.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ksim {

enum class TMbTable : std::uint8_t { Coil, Discrete, Input, Holding };
enum class TMbType : std::uint8_t { Bool, Int16, UInt16, Int32, UInt32, Int64, UInt64, Float32, Float64, String, Bit };
// Byte order of a value as it lies in the registers; A is the most significant byte.
enum class TMbOrder : std::uint8_t { ABCD, BADC, CDAB, DCBA };

// Limits of one Modbus read request (function codes 1 to 4).
constexpr std::uint32_t kMbMaxRegisters = 125;
constexpr std::uint32_t kMbMaxBits = 2000;
// Function code 16 carries at most this many registers.
constexpr std::uint32_t kMbMaxWriteRegisters = 123;

struct TMbSource {
  int device = -1;  // index into the tag file's devices
  TMbTable table = TMbTable::Holding;
  std::uint32_t address = 0;
  TMbType type = TMbType::UInt16;
  TMbOrder order = TMbOrder::ABCD;
  bool orderGiven = false;  // else the device's order
  int bit = 0;
  std::uint32_t length = 0;  // bytes of a string
  double scale = 1, offset = 0;
  bool writable = false;

  bool IsBits() const { return table == TMbTable::Coil || table == TMbTable::Discrete; }
  // Registers (or bits) the value occupies.
  std::uint32_t Count() const;
};

struct TDevice {
  std::string id;
  std::string host;
  int port = 502;
  int unit = 1;
  double timeout = 1;  // seconds to wait for an answer (and for a connection)
  double poll = 1;     // seconds between polls; 0: poll again as soon as a poll is done
  std::uint32_t maxRegisters = kMbMaxRegisters;
  std::uint32_t maxBits = kMbMaxBits;
  std::uint32_t gap = 16;  // unused registers (or bits) worth reading over to save a request
  TMbOrder order = TMbOrder::ABCD;
};

const char* TableName(TMbTable t);
const char* TypeName(TMbType t);
const char* OrderName(TMbOrder o);

// Value coding, independent of the library's helpers. regs holds Count() registers in address
// order; a bit source takes one byte per bit (0 or 1).
double MbDecodeNumber(const TMbSource& s, const std::uint16_t* regs);
double MbDecodeBit(const TMbSource& s, std::uint8_t bit);
std::string MbDecodeText(const TMbSource& s, const std::uint16_t* regs);
// The registers a number is written as (inverse of scale and offset, rounded for integers); false
// with why when it does not fit the type.
bool MbEncodeNumber(const TMbSource& s, double value, std::vector<std::uint16_t>& regs, std::string& why);
bool MbEncodeText(const TMbSource& s, const std::string& text, std::vector<std::uint16_t>& regs, std::string& why);

// One read request of a poll: tags are indices into the device's tag list.
struct TMbSpan {
  TMbTable table = TMbTable::Holding;
  std::uint32_t address = 0, count = 0;
  std::vector<std::uint32_t> tags;
  bool split = false;  // made by splitting a span that the device refused: not split again
};

// The fewest requests that read every source within the device's limits, never splitting a value.
// gap: unused registers (bits) worth reading over.
std::vector<TMbSpan> MbPlan(const TDevice& dev, const std::vector<TMbSource>& sources,
                            const std::vector<std::uint32_t>& which, std::uint32_t gap);

// What a device thread tells the server's loop.
struct TDeviceEvent {
  enum Kind : std::uint8_t { Values, Online, Offline, LeftOut, WriteDone } kind = Values;
  int device = 0;
  std::vector<std::pair<std::uint32_t, double>> nums;  // tag index (of the whole tag file), value
  std::vector<std::pair<std::uint32_t, std::string>> texts;
  std::string reason;  // Offline, LeftOut, WriteDone failure
  std::uint32_t tag = 0;  // LeftOut, WriteDone
  std::uint64_t token = 0;  // WriteDone
  bool ok = false;
};

// A write queued for a device: the registers (or the coil) as they go on the wire.
struct TDeviceWrite {
  std::uint64_t token = 0;
  std::uint32_t tag = 0;  // index in the tag file
  TMbSource src;
  std::vector<std::uint16_t> regs;  // registers; a coil or a bit: regs[0] is 0 or 1
  double num = 0;                   // the value the tag holds after the write
  std::string text;
  bool isText = false;
  std::chrono::steady_clock::time_point queued;
};

class TDeviceRunner {
 public:
  // tags: (index in the tag file, name, source) of every tag of this device.
  struct TDevTag {
    std::uint32_t index;
    std::string name;
    TMbSource src;
  };
  TDeviceRunner(int index, TDevice dev, std::vector<TDevTag> tags, std::function<void(TDeviceEvent)> post);
  ~TDeviceRunner();
  TDeviceRunner(const TDeviceRunner&) = delete;
  TDeviceRunner& operator=(const TDeviceRunner&) = delete;
  void Start();
  void Stop();
  void Write(TDeviceWrite w);
  const TDevice& Device() const { return fDev; }
  const std::vector<TMbSpan>& Plan() const { return fPlan; }
  const std::vector<TDevTag>& Tags() const { return fTags; }

 private:
  struct TCtx;
  void Run();
  bool Connect(TCtx& c);
  // One poll of every span; false on a fault, with fReason set.
  bool Poll(TCtx& c);
  bool ReadSpan(TCtx& c, const TMbSpan& s, std::vector<std::uint16_t>& regs, std::vector<std::uint8_t>& bits);
  void Isolate(TCtx& c, size_t spanIndex);
  void DoWrite(TCtx& c, TDeviceWrite& w);
  void Fault(TCtx& c, std::string reason);
  std::string Where() const;
  std::string ErrnoText(int err) const;

  int fIndex;
  TDevice fDev;
  std::vector<TDevTag> fTags;
  std::vector<TMbSpan> fPlan;
  std::vector<double> fLastNum;
  std::vector<std::string> fLastText;
  std::vector<bool> fHave;
  std::function<void(TDeviceEvent)> fPost;
  std::thread fThread;
  std::mutex fMu;
  std::condition_variable fCv;
  std::deque<TDeviceWrite> fWrites;
  bool fStop = false;
  bool fOnline = false;
  bool fEpisode = false;  // a fault was logged and the device has not come back yet
  std::chrono::steady_clock::time_point fDownSince;
};

// Device thread log lines go here (standard error by default).
void DeviceLog(const std::string& line);

}  // namespace ksim
