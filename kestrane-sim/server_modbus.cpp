/*
 * Turns register and bit contents into tag values and back, packs the wanted addresses into few
 * read requests, and runs a thread per device that polls and writes through libmodbus. Run() owns
 * the connection and alternates between queued writes and Poll(), which reads the planned spans,
 * decodes them and posts the values that changed. Other threads reach a runner through Write() and
 * Stop(), which share the write queue and the stop flag under fMu; the plan, the last values and
 * the online state are worked on by the device thread without a lock. Results leave as events
 * through fPost, called on that thread. A failed request goes through Fault(), which closes the
 * connection, and Run() then retries with growing pauses.
 */
#include "kestrane-sim/server_modbus.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <modbus/modbus.h>

#include "config/ValueFormat.h"

namespace ksim {

namespace {

using Clock = std::chrono::steady_clock;

// A write that could not start within this time is refused unsent, so that the caller's request
// (which the client library gives up on after 10 s) always gets its answer.
constexpr auto kWriteStartLimit = std::chrono::seconds(2);
// The pause doubles after each failure up to the maximum: 1, 2, 4, 8, 16, 32, then 60 s. Only a
// complete poll sets it back, so a device that accepts connections but does not answer still gets
// the longer pauses.
constexpr auto kBackoffFirst = std::chrono::seconds(1);
constexpr auto kBackoffMax = std::chrono::seconds(60);

// The value 0x11223344 lies in two registers as 1122 3344 (ABCD), 2211 4433 (BADC), 3344 1122
// (CDAB) or 4433 2211 (DCBA). Two independent swaps cover all four: the order of the registers and
// the bytes within each.
bool WordSwap(TMbOrder o) { return o == TMbOrder::CDAB || o == TMbOrder::DCBA; }
bool ByteSwap(TMbOrder o) { return o == TMbOrder::BADC || o == TMbOrder::DCBA; }
std::uint16_t Swap(std::uint16_t w) { return static_cast<std::uint16_t>((w >> 8) | (w << 8)); }

// The value's bytes, most significant first, out of n registers.
void ToBytes(const std::uint16_t* regs, std::uint32_t n, TMbOrder o, std::uint8_t* out) {
  for (std::uint32_t i = 0; i < n; ++i) {
    // For DCBA with registers 4433 2211, the first pass takes 2211 from the end and swaps it to
    // 1122, so out starts with the most significant bytes.
    std::uint16_t w = regs[WordSwap(o) ? n - 1 - i : i];
    if (ByteSwap(o)) w = Swap(w);
    out[2 * i] = static_cast<std::uint8_t>(w >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(w & 0xFF);
  }
}

// Exact inverse of ToBytes: the byte swap undoes itself and the register index is mirrored the
// same way, so both must change together.
void FromBytes(const std::uint8_t* in, std::uint32_t n, TMbOrder o, std::uint16_t* regs) {
  for (std::uint32_t i = 0; i < n; ++i) {
    auto w = static_cast<std::uint16_t>((in[2 * i] << 8) | in[2 * i + 1]);
    if (ByteSwap(o)) w = Swap(w);
    regs[WordSwap(o) ? n - 1 - i : i] = w;
  }
}

// The result is unsigned; callers get the sign back by narrowing to the signed type of the same
// width: FF FE gives 65534, which as int16 is -2. n may be at most 8.
std::uint64_t BigEndian(const std::uint8_t* b, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b[i];
  return v;
}

std::string Num(double v) { return FormatGeneral(v); }

}  // namespace

std::uint32_t TMbSource::Count() const {
  // A coil or discrete input is one bit whatever its type says, so the table is tested before the
  // type.
  if (IsBits()) return 1;
  switch (type) {
    case TMbType::Int32:
    case TMbType::UInt32:
    case TMbType::Float32: return 2;
    case TMbType::Int64:
    case TMbType::UInt64:
    case TMbType::Float64: return 4;
    // Rounded up, as two bytes share a register: a string of 5 bytes takes 3 registers.
    case TMbType::String: return (length + 1) / 2;
    default: return 1;
  }
}

const char* TableName(TMbTable t) {
  switch (t) {
    case TMbTable::Coil: return "coil";
    case TMbTable::Discrete: return "discrete";
    case TMbTable::Input: return "input";
    case TMbTable::Holding: return "holding";
  }
  // Reached only by a value outside the enum; the switch has no default, so a compiler can warn
  // when a new table is left out.
  return "?";
}

const char* TypeName(TMbType t) {
  // Indexed by the enum's value, so the names must stay in the order of TMbType, and a new type
  // needs its name at the same place.
  static const char* const names[] = {"bool",   "int16",   "uint16",  "int32",  "uint32", "int64",
                                      "uint64", "float32", "float64", "string", "bit"};
  return names[static_cast<int>(t)];
}

const char* OrderName(TMbOrder o) {
  // Same rule as in TypeName: the order must match TMbOrder.
  static const char* const names[] = {"ABCD", "BADC", "CDAB", "DCBA"};
  return names[static_cast<int>(o)];
}

double MbDecodeBit(const TMbSource&, std::uint8_t bit) { return bit ? 1 : 0; }

// Takes number types only: b has room for four registers, while a string's Count() can be larger,
// so Poll() sends strings to MbDecodeText instead.
double MbDecodeNumber(const TMbSource& s, const std::uint16_t* regs) {
  std::uint8_t b[8];
  const std::uint32_t n = s.Count();
  double raw = 0;
  switch (s.type) {
    // Bit and Bool return before the byte order, scale and offset are applied. Bit 3 of a register
    // holding 0x0008 gives 1.
    case TMbType::Bit: return (regs[0] >> s.bit) & 1;
    case TMbType::Bool: return regs[0] ? 1 : 0;
    default: break;
  }
  ToBytes(regs, n, s.order, b);
  switch (s.type) {
    case TMbType::Int16: raw = static_cast<std::int16_t>(BigEndian(b, 2)); break;
    case TMbType::UInt16: raw = static_cast<double>(BigEndian(b, 2)); break;
    case TMbType::Int32: raw = static_cast<std::int32_t>(BigEndian(b, 4)); break;
    case TMbType::UInt32: raw = static_cast<double>(BigEndian(b, 4)); break;
    // A double holds integers exactly up to 2^53; larger 64-bit values are rounded to the nearest
    // double here.
    case TMbType::Int64: raw = static_cast<double>(static_cast<std::int64_t>(BigEndian(b, 8))); break;
    case TMbType::UInt64: raw = static_cast<double>(BigEndian(b, 8)); break;
    case TMbType::Float32: {
      auto bits = static_cast<std::uint32_t>(BigEndian(b, 4));
      float f;
      // memcpy reinterprets the bit pattern without breaking the aliasing rules.
      std::memcpy(&f, &bits, 4);
      raw = f;
      break;
    }
    case TMbType::Float64: {
      std::uint64_t bits = BigEndian(b, 8);
      std::memcpy(&raw, &bits, 8);
      break;
    }
    default: break;
  }
  // With scale 0.1 and offset 0 a raw 235 reads as 23.5; MbEncodeNumber undoes this with (value -
  // offset) / scale.
  return raw * s.scale + s.offset;
}

// Two characters a register, the first in the high byte; BADC and DCBA put it in the low byte.
// Word order does not apply to texts.
std::string MbDecodeText(const TMbSource& s, const std::uint16_t* regs) {
  std::string out;
  out.reserve(s.length);
  for (std::uint32_t i = 0; i < s.length; ++i) {
    std::uint16_t w = regs[i / 2];
    if (ByteSwap(s.order)) w = Swap(w);
    auto c = static_cast<char>(i % 2 == 0 ? w >> 8 : w & 0xFF);
    // A shorter text is padded with NULs, so the first one ends it; a text that fills the whole
    // length has none and ends with the loop.
    if (c == 0) break;
    out.push_back(c);
  }
  return out;
}

bool MbEncodeText(const TMbSource& s, const std::string& text, std::vector<std::uint16_t>& regs, std::string& why) {
  if (text.size() > s.length) {
    why = "text of " + std::to_string(text.size()) + " bytes is longer than the " + std::to_string(s.length) +
          " the string holds";
    return false;
  }
  // MbDecodeText stops at the first NUL, so such a text would read back shorter than it was
  // written.
  if (text.find('\0') != std::string::npos) {
    why = "text holds a NUL byte";
    return false;
  }
  // All registers of the string are filled, so the zeros overwrite what is left of a longer old
  // text. "ABC" in a string of 5 bytes becomes 4142 4300 0000.
  regs.assign(s.Count(), 0);
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<std::uint8_t>(text[i]);
    regs[i / 2] = static_cast<std::uint16_t>(regs[i / 2] | (i % 2 == 0 ? c << 8 : c));
  }
  if (ByteSwap(s.order))
    for (auto& w : regs) w = Swap(w);
  return true;
}

bool MbEncodeNumber(const TMbSource& s, double value, std::vector<std::uint16_t>& regs, std::string& why) {
  if (!std::isfinite(value)) {
    why = "not a finite number";
    return false;
  }
  // These go out as a plain 0 or 1 without scale or offset, matching the decoder; DoWrite() relies
  // on regs[0] being 0 or 1 for coils and single bits.
  if (s.IsBits() || s.type == TMbType::Bool || s.type == TMbType::Bit) {
    if (value != 0 && value != 1) {
      why = Num(value) + " is not 0 or 1";
      return false;
    }
    regs.assign(1, value != 0 ? 1 : 0);
    return true;
  }
  const double raw = (value - s.offset) / s.scale;
  const std::uint32_t n = s.Count();
  std::uint8_t b[8] = {};
  // Fills b from its last byte back, so the most significant byte comes first, as FromBytes
  // expects.
  auto put = [&](std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
      b[i] = static_cast<std::uint8_t>(v & 0xFF);
      v >>= 8;
    }
  };
  // Must pass before the casts below: converting a double that does not fit the integer type is
  // undefined behaviour. NaN fails both comparisons, so the NaN or infinity that a scale of 0
  // produces is refused too.
  auto range = [&](double lo, double hi, double r) {
    // hi is exclusive: 2^63 and 2^64 are not representable in their types.
    if (r >= lo && r < hi) return true;
    why = Num(value) + " is out of range for " + TypeName(s.type) + " (raw value " + Num(r) + ")";
    return false;
  };
  // The range is checked after rounding, halves going away from zero: for uint16 a raw 65535.4
  // becomes 65535 and fits, while 65535.5 becomes 65536 and is refused.
  const double r = std::round(raw);
  switch (s.type) {
    case TMbType::Int16:
      if (!range(-32768, 32768, r)) return false;
      // Goes through the signed type first, because a negative double may not be cast straight to
      // an unsigned one; -2 becomes 0xFFFE.
      put(static_cast<std::uint16_t>(static_cast<std::int16_t>(r)), 2);
      break;
    case TMbType::UInt16:
      if (!range(0, 65536, r)) return false;
      put(static_cast<std::uint16_t>(r), 2);
      break;
    case TMbType::Int32:
      if (!range(-2147483648.0, 2147483648.0, r)) return false;
      put(static_cast<std::uint32_t>(static_cast<std::int32_t>(r)), 4);
      break;
    case TMbType::UInt32:
      if (!range(0, 4294967296.0, r)) return false;
      put(static_cast<std::uint32_t>(r), 4);
      break;
    case TMbType::Int64:
      if (!range(-9223372036854775808.0, 9223372036854775808.0, r)) return false;
      put(static_cast<std::uint64_t>(static_cast<std::int64_t>(r)), 8);
      break;
    case TMbType::UInt64:
      if (!range(0, 18446744073709551616.0, r)) return false;
      put(static_cast<std::uint64_t>(r), 8);
      break;
    case TMbType::Float32: {
      // Uses raw, not r, since floats keep their fraction. The limit is checked first because
      // casting a double beyond the range of float is undefined.
      if (!std::isfinite(raw) || std::fabs(raw) > FLT_MAX) {
        why = Num(value) + " is out of range for float32";
        return false;
      }
      auto f = static_cast<float>(raw);
      std::uint32_t bits;
      std::memcpy(&bits, &f, 4);
      put(bits, 4);
      break;
    }
    case TMbType::Float64: {
      if (!std::isfinite(raw)) {
        why = Num(value) + " is out of range for float64";
        return false;
      }
      std::uint64_t bits;
      std::memcpy(&bits, &raw, 8);
      put(bits, 8);
      break;
    }
    default: why = "not a number type"; return false;
  }
  regs.assign(n, 0);
  FromBytes(b, n, s.order, regs.data());
  return true;
}

// The returned tags are the indices given in which, not addresses. A value that alone exceeds maxN
// still gets a span of its own, so the limits in dev must be at least as large as the largest
// Count().
std::vector<TMbSpan> MbPlan(const TDevice& dev, const std::vector<TMbSource>& sources,
                            const std::vector<std::uint32_t>& which, std::uint32_t gap) {
  std::vector<TMbSpan> plan;
  for (TMbTable table : {TMbTable::Coil, TMbTable::Discrete, TMbTable::Input, TMbTable::Holding}) {
    std::vector<std::uint32_t> items;
    for (std::uint32_t i : which)
      if (sources[i].table == table) items.push_back(i);
    // Sorting by address lets a single pass merge neighbours; sources at the same address keep
    // their order from which and share a span.
    std::stable_sort(items.begin(), items.end(), [&](std::uint32_t a, std::uint32_t b) {
      return sources[a].address < sources[b].address;
    });
    const bool bits = table == TMbTable::Coil || table == TMbTable::Discrete;
    const std::uint32_t maxN = bits ? dev.maxBits : dev.maxRegisters;
    TMbSpan cur;
    std::uint32_t curEnd = 0;
    bool open = false;
    for (std::uint32_t i : items) {
      const std::uint32_t start = sources[i].address, end = start + sources[i].Count();
      // Greedy from the lowest address: each request reaches as far as its limit allows, which
      // gives the fewest requests for values that may not be split.
      if (open && start <= curEnd + gap && std::max(curEnd, end) - cur.address <= maxN) {
        cur.tags.push_back(i);
        // The maximum matters for overlapping sources: a float64 at 0 ends at 4, and a uint16 at 1
        // must not pull the end back to 2.
        curEnd = std::max(curEnd, end);
        continue;
      }
      if (open) {
        cur.count = curEnd - cur.address;
        plan.push_back(std::move(cur));
      }
      cur = TMbSpan{};
      cur.table = table;
      cur.address = start;
      cur.tags = {i};
      curEnd = end;
      open = true;
    }
    if (open) {
      cur.count = curEnd - cur.address;
      plan.push_back(std::move(cur));
    }
  }
  return plan;
}

void DeviceLog(const std::string& line) {
  // The line is built whole and written by one call, so lines of several device threads do not
  // mix.
  std::string s = "kestrane-sim: " + line + "\n";
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

// Lives on the stack of Run(), so the connection is closed and the context freed on whichever path
// the thread ends. Connect() sets connected and Fault() clears it, which keeps the socket from
// being closed twice.
struct TDeviceRunner::TCtx {
  modbus_t* ctx = nullptr;
  bool connected = false;
  ~TCtx() {
    if (ctx) {
      if (connected) modbus_close(ctx);
      modbus_free(ctx);
    }
  }
};

TDeviceRunner::TDeviceRunner(int index, TDevice dev, std::vector<TDevTag> tags,
                             std::function<void(TDeviceEvent)> post)
    : fIndex(index), fDev(std::move(dev)), fTags(std::move(tags)), fPost(std::move(post)) {
  std::vector<TMbSource> sources;
  std::vector<std::uint32_t> which;
  // The plan refers to tags by their position in fTags, which is also the index into fLastNum,
  // fLastText and fHave. Events carry fTags[t].index instead, the position in the tag file; the
  // two must not be mixed up.
  for (std::uint32_t i = 0; i < fTags.size(); ++i) {
    sources.push_back(fTags[i].src);
    which.push_back(i);
  }
  fPlan = MbPlan(fDev, sources, which, fDev.gap);
  fLastNum.assign(fTags.size(), 0);
  fLastText.assign(fTags.size(), {});
  fHave.assign(fTags.size(), false);
}

TDeviceRunner::~TDeviceRunner() { Stop(); }

void TDeviceRunner::Start() { fThread = std::thread([this] { Run(); }); }

// Must not be called from within fPost, which runs on the thread being joined. Calling it twice or
// without Start() does nothing more, thanks to joinable().
void TDeviceRunner::Stop() {
  {
    // Set under the lock so that the thread cannot miss it between testing its condition and going
    // to sleep. The lock is released before join, since the thread needs it to see the flag.
    std::lock_guard<std::mutex> lk(fMu);
    fStop = true;
  }
  fCv.notify_all();
  if (fThread.joinable()) fThread.join();
}

void TDeviceRunner::Write(TDeviceWrite w) {
  // Stamped here so that DoWrite() counts the time spent in the queue against kWriteStartLimit.
  w.queued = Clock::now();
  {
    std::lock_guard<std::mutex> lk(fMu);
    fWrites.push_back(std::move(w));
  }
  fCv.notify_all();
}

std::string TDeviceRunner::Where() const {
  return "device " + fDev.id + " (" + fDev.host + ":" + std::to_string(fDev.port) + ")";
}

std::string TDeviceRunner::ErrnoText(int err) const {
  switch (err) {
    case ETIMEDOUT:
    case EINPROGRESS: return "no answer within " + Num(fDev.timeout) + " s";
    case ECONNREFUSED: return "connection refused";
    case ECONNRESET:
    case EPIPE:
    case ENOTCONN: return "connection dropped";
    default: break;
  }
  // libmodbus places the exception codes a device can answer with directly above MODBUS_ENOBASE,
  // and its own errors, such as malformed answers, after them. Anything else is a system errno.
  if (err > MODBUS_ENOBASE && err <= MODBUS_ENOBASE + MODBUS_EXCEPTION_GATEWAY_TARGET)
    return std::string("exception: ") + modbus_strerror(err);
  if (err > MODBUS_ENOBASE) return std::string("invalid answer: ") + modbus_strerror(err);
  return std::strerror(err);
}

bool TDeviceRunner::Connect(TCtx& c) {
  if (modbus_connect(c.ctx) == 0) {
    c.connected = true;
    return true;
  }
  // Saved at once, because later calls may overwrite errno; the other error paths do the same.
  const int err = errno;
  Fault(c, ErrnoText(err));
  return false;
}

// Closes the socket but keeps the context, so Connect() can use it again. The Offline event is
// posted on each call, even when the log line is held back.
void TDeviceRunner::Fault(TCtx& c, std::string reason) {
  if (c.connected) modbus_close(c.ctx);
  c.connected = false;
  // One line per episode: retries that fail again (for whatever cause) stay quiet.
  if (!fEpisode) {
    DeviceLog(Where() + ": " + reason);
    fEpisode = true;
    fDownSince = Clock::now();
  }
  fOnline = false;
  TDeviceEvent ev;
  ev.kind = TDeviceEvent::Offline;
  ev.device = fIndex;
  ev.reason = std::move(reason);
  fPost(std::move(ev));
}

bool TDeviceRunner::ReadSpan(TCtx& c, const TMbSpan& s, std::vector<std::uint16_t>& regs,
                             std::vector<std::uint8_t>& bits) {
  // On false the caller must take errno before calling anything else. The buffers are resized to
  // the span, so decoding may index up to count.
  const int a = static_cast<int>(s.address), n = static_cast<int>(s.count);
  int rc = -1;
  switch (s.table) {
    case TMbTable::Coil:
      bits.resize(s.count);
      rc = modbus_read_bits(c.ctx, a, n, bits.data());
      break;
    case TMbTable::Discrete:
      bits.resize(s.count);
      rc = modbus_read_input_bits(c.ctx, a, n, bits.data());
      break;
    case TMbTable::Input:
      regs.resize(s.count);
      rc = modbus_read_input_registers(c.ctx, a, n, regs.data());
      break;
    case TMbTable::Holding:
      regs.resize(s.count);
      rc = modbus_read_registers(c.ctx, a, n, regs.data());
      break;
  }
  return rc == n;
}

// The device refused a span with "illegal data address": each of its values is read alone once;
// those refused again are left out by name, the rest are read in spans that cover only them.
void TDeviceRunner::Isolate(TCtx& c, size_t spanIndex) {
  // A copy, because the plan entry is replaced at the end.
  TMbSpan span = fPlan[spanIndex];
  std::vector<std::uint16_t> regs;
  std::vector<std::uint8_t> bits;
  std::vector<std::uint32_t> good;
  for (std::uint32_t t : span.tags) {
    TMbSpan one;
    one.table = span.table;
    one.address = fTags[t].src.address;
    one.count = fTags[t].src.Count();
    // The values read here are dropped; only whether the device accepts the address counts. Poll()
    // reads the new spans afterwards.
    if (ReadSpan(c, one, regs, bits)) {
      good.push_back(t);
      continue;
    }
    const int err = errno;
    // Any other failure says nothing about the address, so the plan stays as it was and the span
    // is taken apart again if it is refused after a reconnect.
    if (err != EMBXILADD) {
      Fault(c, ErrnoText(err));
      return;
    }
    const TMbSource& s = fTags[t].src;
    std::string reason = std::string("illegal data address (") + TableName(s.table) + " " +
                         std::to_string(s.address) + ", " + std::to_string(s.Count()) +
                         (s.IsBits() ? " bit" : " register") + (s.Count() == 1 ? "" : "s") + ")";
    // Only a hint in the message; the address is used as given. Holding 40108 gives 40108 % 10000
    // - 1 = 107.
    if ((s.table == TMbTable::Holding && s.address >= 40001 && s.address <= 49999) ||
        (s.table == TMbTable::Input && s.address >= 30001 && s.address <= 39999))
      reason += "; " + std::to_string(s.address) + " looks like a register number: the 0-based address would be " +
                std::to_string(s.address % 10000 - 1);
    DeviceLog(Where() + ": tag " + fTags[t].name + ": " + reason + "; left out");
    TDeviceEvent ev;
    ev.kind = TDeviceEvent::LeftOut;
    ev.device = fIndex;
    ev.tag = fTags[t].index;
    ev.reason = "left out: " + reason;
    fPost(std::move(ev));
  }
  std::vector<TMbSource> sources;
  for (const auto& t : fTags) sources.push_back(t.src);
  // With gap 0 no request reads over an address between the tags, which may be the refused one. If
  // 1 is refused out of 0, 1 and 2, the result is two spans, at 0 and at 2.
  std::vector<TMbSpan> parts = MbPlan(fDev, sources, good, 0);
  // Keeps Poll() from isolating again: a later refusal of such a span counts as a fault. If no tag
  // was good, the span just disappears from the plan.
  for (auto& p : parts) p.split = true;
  fPlan.erase(fPlan.begin() + static_cast<std::ptrdiff_t>(spanIndex));
  fPlan.insert(fPlan.begin() + static_cast<std::ptrdiff_t>(spanIndex), parts.begin(), parts.end());
}

bool TDeviceRunner::Poll(TCtx& c) {
  TDeviceEvent ev;
  ev.kind = TDeviceEvent::Values;
  ev.device = fIndex;
  std::vector<std::uint16_t> regs;
  std::vector<std::uint8_t> bits;
  auto flush = [&] {
    if (!ev.nums.empty() || !ev.texts.empty()) {
      fPost(std::move(ev));
      // The event was moved from, so it is rebuilt before more values are added.
      ev = TDeviceEvent{};
      ev.kind = TDeviceEvent::Values;
      ev.device = fIndex;
    }
  };
  for (size_t i = 0; i < fPlan.size(); ++i) {
    if (!ReadSpan(c, fPlan[i], regs, bits)) {
      const int err = errno;
      if (err == EMBXILADD && !fPlan[i].split) {
        Isolate(c, i);
        if (!c.connected) break;
        // At i = 0 this wraps around, which is defined for size_t, and the loop's ++i brings it
        // back to 0.
        --i;  // read the spans that took its place
        continue;
      }
      Fault(c, ErrnoText(err));
      break;
    }
    const TMbSpan& s = fPlan[i];
    for (std::uint32_t t : s.tags) {
      const TMbSource& src = fTags[t].src;
      // Position within the answer: a tag at address 10 in a span starting at 0 is decoded from
      // regs[10].
      const std::uint32_t off = src.address - s.address;
      if (src.type == TMbType::String) {
        std::string v = MbDecodeText(src, regs.data() + off);
        // fHave lets the first reading through even when it equals the initial empty text or zero.
        if (!fHave[t] || v != fLastText[t]) {
          fLastText[t] = v;
          ev.texts.emplace_back(fTags[t].index, std::move(v));
        }
      } else {
        double v = s.table == TMbTable::Coil || s.table == TMbTable::Discrete ? MbDecodeBit(src, bits[off])
                                                                               : MbDecodeNumber(src, regs.data() + off);
        // Compares the bytes, not the numbers: an unchanged NaN is not posted on every poll, as it
        // would be with !=, while a change from 0 to -0 is.
        if (!fHave[t] || std::memcmp(&v, &fLastNum[t], sizeof v) != 0) {
          fLastNum[t] = v;
          ev.nums.emplace_back(fTags[t].index, v);
        }
      }
      fHave[t] = true;
    }
    // Writes go out between the requests of a poll, in the order they came.
    while (c.connected) {
      TDeviceWrite w;
      {
        std::lock_guard<std::mutex> lk(fMu);
        if (fWrites.empty() || fStop) break;
        // Taken out under the lock but sent after its release, so Write() does not have to wait
        // for the network.
        w = std::move(fWrites.front());
        fWrites.pop_front();
      }
      // Values read before the write are posted first; otherwise an older reading could arrive
      // after WriteDone and replace the value just written.
      flush();
      DoWrite(c, w);
    }
    if (!c.connected) break;
  }
  flush();
  if (!c.connected) return false;
  // Comes after the flush, so the fresh values arrive before the device is reported online. The
  // first successful poll after the start logs nothing unless a fault came before it.
  if (!fOnline) {
    if (fEpisode)
      DeviceLog(Where() + ": online again after " +
                Num(std::round(std::chrono::duration<double>(Clock::now() - fDownSince).count() * 10) / 10) + " s");
    fOnline = true;
    fEpisode = false;
    TDeviceEvent on;
    on.kind = TDeviceEvent::Online;
    on.device = fIndex;
    fPost(std::move(on));
  }
  return true;
}

// Posts exactly one WriteDone on each path, carrying the token of the write so that the caller can
// match the answer.
void TDeviceRunner::DoWrite(TCtx& c, TDeviceWrite& w) {
  TDeviceEvent ev;
  ev.kind = TDeviceEvent::WriteDone;
  ev.device = fIndex;
  ev.token = w.token;
  ev.tag = w.tag;
  auto fail = [&](std::string why) {
    ev.ok = false;
    ev.reason = "device " + fDev.id + ": " + std::move(why);
    fPost(std::move(ev));
  };
  if (Clock::now() - w.queued > kWriteStartLimit) return fail("busy: the write was not sent");
  // Does not wait for the retry pause of Run(): a write tries to connect at once.
  if (!c.connected && !Connect(c)) return fail("offline: the write was not sent");
  const TMbSource& s = w.src;
  const int a = static_cast<int>(s.address);
  int rc = -1, want = 1;
  if (s.table == TMbTable::Coil) {
    rc = modbus_write_bit(c.ctx, a, w.regs[0] ? 1 : 0);
  } else if (s.type == TMbType::Bit) {
    // Read, change one bit, write back: between the two another master may change the register.
    std::uint16_t reg = 0;
    rc = modbus_read_registers(c.ctx, a, 1, &reg);
    if (rc == 1) {
      // For bit 1 and a register of 0x0005, writing 1 gives 0x0007; for bit 0, writing 0 gives
      // 0x0004. The other bits go back as read.
      reg = static_cast<std::uint16_t>(w.regs[0] ? reg | (1u << s.bit) : reg & ~(1u << s.bit));
      rc = modbus_write_register(c.ctx, a, reg);
    }
  } else if (w.regs.size() == 1) {
    rc = modbus_write_register(c.ctx, a, w.regs[0]);
  } else {
    // libmodbus returns the number of registers written, so here success is the register count
    // instead of 1.
    want = static_cast<int>(w.regs.size());
    rc = modbus_write_registers(c.ctx, a, want, w.regs.data());
  }
  if (rc != want) {
    const int err = errno;
    // An exception is an answer: the device refused the write and the connection stays.
    if (err > MODBUS_ENOBASE && err <= MODBUS_ENOBASE + MODBUS_EXCEPTION_GATEWAY_TARGET)
      return fail(std::string("refused the write: ") + modbus_strerror(err));
    std::string why = ErrnoText(err);
    Fault(c, why);
    return fail("write failed: " + why);
  }
  // The event carries the new value, so the tag can change without waiting for the next poll.
  ev.ok = true;
  if (w.isText) ev.texts.emplace_back(w.tag, w.text);
  else ev.nums.emplace_back(w.tag, w.num);
  fPost(std::move(ev));
}

void TDeviceRunner::Run() {
  TCtx c;
  c.ctx = modbus_new_tcp_pi(fDev.host.c_str(), std::to_string(fDev.port).c_str());
  if (!c.ctx) {
    Fault(c, std::string("cannot set up the connection: ") + std::strerror(errno));
    // Without a context the thread stays only to answer writes with a failure until it is stopped.
    // fPost is called with fMu held here, so it must not call Write() on this runner.
    std::unique_lock<std::mutex> lk(fMu);
    while (!fStop) {
      while (!fWrites.empty()) {
        TDeviceEvent ev;
        ev.kind = TDeviceEvent::WriteDone;
        ev.device = fIndex;
        ev.token = fWrites.front().token;
        ev.tag = fWrites.front().tag;
        ev.reason = "device " + fDev.id + ": offline: the write was not sent";
        fWrites.pop_front();
        fPost(std::move(ev));
      }
      fCv.wait(lk);
    }
    return;
  }
  modbus_set_slave(c.ctx, fDev.unit);
  // The library must not reconnect by itself, or c.connected would no longer match the socket.
  modbus_set_error_recovery(c.ctx, MODBUS_ERROR_RECOVERY_NONE);
  // libmodbus takes seconds and microseconds apart, the latter below 1000000: 1.5 s becomes 1 and
  // 500000.
  const auto us = static_cast<std::uint32_t>(std::llround(fDev.timeout * 1e6));
  modbus_set_response_timeout(c.ctx, us / 1000000, us % 1000000);
  modbus_set_byte_timeout(c.ctx, us / 1000000, us % 1000000);

  auto backoff = std::chrono::duration_cast<Clock::duration>(kBackoffFirst);
  auto nextTry = Clock::now();
  auto nextPoll = nextTry;
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(fDev.poll));
  while (true) {
    TDeviceWrite w;
    bool haveWrite = false;
    {
      std::unique_lock<std::mutex> lk(fMu);
      // Sleeps until the next poll or connection attempt is due; a queued write or a stop ends the
      // wait early.
      fCv.wait_until(lk, c.connected ? nextPoll : nextTry, [&] { return fStop || !fWrites.empty(); });
      if (fStop) break;
      if (!fWrites.empty()) {
        w = std::move(fWrites.front());
        fWrites.pop_front();
        haveWrite = true;
      }
    }
    if (haveWrite) {
      DoWrite(c, w);
      // The write may have opened the connection itself; polling at once brings the values and the
      // Online event without waiting for the old schedule.
      if (c.connected && !fOnline) nextPoll = Clock::now();
      // Goes back for further writes first, so queued writes come before the next poll.
      continue;
    }
    const auto now = Clock::now();
    if (!c.connected) {
      if (now < nextTry) continue;
      if (!Connect(c)) {
        nextTry = Clock::now() + backoff;
        backoff = std::min(backoff * 2, std::chrono::duration_cast<Clock::duration>(kBackoffMax));
        continue;
      }
      nextPoll = now;
    }
    if (Clock::now() < nextPoll) continue;
    if (Poll(c)) {
      backoff = std::chrono::duration_cast<Clock::duration>(kBackoffFirst);
      // Counted from the planned time, not from the end of the poll: with a period of 1 s and a
      // poll taking 0.2 s, the next one starts 0.8 s later. A period of 0 polls again at once.
      nextPoll += period;
      // After a stall the rate is kept from now on, not caught up with a burst.
      if (nextPoll < Clock::now()) nextPoll = Clock::now();
    } else {
      nextTry = Clock::now() + backoff;
      backoff = std::min(backoff * 2, std::chrono::duration_cast<Clock::duration>(kBackoffMax));
    }
  }
}

}  // namespace ksim
