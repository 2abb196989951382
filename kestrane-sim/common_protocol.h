#pragma once
// Wire protocol between kestrane-sim and its clients (libKestaApi.so and the command line).
//
// Every frame: u32 body length (little-endian), then the body; the body starts with a u8 message
// type. Requests carry a u32 sequence number next, echoed by the reply. Integers are little-endian,
// doubles are IEEE 754 little-endian, texts are a length and raw bytes (no NUL).
//
// Requests (client -> server)                      Reply
//   kResolve   seq u32 n, n x (u16 len, name)       kResolved  seq u32 n, n x (i32 id, i32 kata, i32 len)
//   kSubscribe seq u32 n, n x i32 id                kStatus    seq i32 handle (or error)
//   kRead      seq u32 n, n x i32 id                kValues    seq u32 n, n x value
//   kWrite     seq u8 origin, u32 n, n x (i32 id, value)   kStatus
//   kList      seq                                  kTags      seq u32 n, n x (i32 id, i32 kata, u8 flags, str, value)
//   kSet       seq str name, str text               kStatus
//   kWrites    seq                                  kStatus + text (the write log, one line per write)
//   kBump      seq f64 delta                        kStatus (number of tags changed)
//   kNotes     seq                                  kStatus + text ("name TAB note" per line: why a
//                                                   device is offline, why a tag was left out)
// A write to a tag fed from a device is answered once the device has answered (code -4 when the
// device refused it or did not answer); replies to other requests may pass it meanwhile.
// A value is u8 kind then: kNum f64 | kByte u8 | kText u32 len, bytes | kNone nothing.
// kStatus: seq i32 code (>= 0 success), str message.
// Events (server -> client): kChanges u32 handle, u32 n, then n change entries in the layout the
// change callback receives (i32 key = position, f64; or key with the top bit set, u16 L, L bytes
// holding the NUL-terminated text).
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace ksim {

enum MsgType : std::uint8_t {
  kResolve = 1,
  kSubscribe = 2,
  kRead = 3,
  kWrite = 4,
  kList = 5,
  kSet = 6,
  kWrites = 7,
  kBump = 8,
  kNotes = 9,

  kResolved = 101,
  kStatus = 102,
  kValues = 103,
  kTags = 104,
  kChanges = 110,
};

enum ValueKind : std::uint8_t { kNone = 0, kNum = 1, kByte = 2, kText = 3 };
enum Origin : std::uint8_t { kOriginApi = 0, kOriginCli = 1 };
enum TagFlags : std::uint8_t { kFlagByte = 1 };

// Type codes the server reports for its tags.
constexpr std::int32_t kKataNumber = 2;
constexpr std::int32_t kKataByte = 1;
constexpr std::int32_t kKataText = 5;

// A text tag holds at most this many bytes: its write encoding counts bytes + 1 in a signed 16-bit field.
constexpr std::size_t kMaxText = 32766;
// Larger frames are refused; 100,000 names or changes fit easily.
constexpr std::uint32_t kMaxFrame = 64u << 20;

// Socket path: the given one, else $KESTRANE_SOCKET, else a per-user default.
std::string SocketPath(const std::string& given = {});

// Frame builder: Begin(type) reserves the length prefix, Finish() fills it in.
class Writer {
 public:
  explicit Writer(std::string& out) : fOut(out) {}
  void Begin(std::uint8_t type) {
    fStart = fOut.size();
    U32(0);
    U8(type);
  }
  void Finish() {
    auto len = static_cast<std::uint32_t>(fOut.size() - fStart - 4);
    std::memcpy(&fOut[fStart], &len, 4);
  }
  void U8(std::uint8_t v) { fOut.push_back(static_cast<char>(v)); }
  void U16(std::uint16_t v) { Raw(&v, 2); }
  void U32(std::uint32_t v) { Raw(&v, 4); }
  void I32(std::int32_t v) { Raw(&v, 4); }
  void F64(double v) { Raw(&v, 8); }
  void Str(std::string_view s) {
    U32(static_cast<std::uint32_t>(s.size()));
    fOut.append(s);
  }
  void Raw(const void* p, std::size_t n) { fOut.append(static_cast<const char*>(p), n); }
  std::string& Out() { return fOut; }

 private:
  std::string& fOut;
  std::size_t fStart = 0;
};

// Bounds-checked reader over one frame body; any overrun sets Bad() and yields zeros.
class Reader {
 public:
  Reader(const char* p, std::size_t n) : fP(p), fEnd(p + n) {}
  bool Bad() const { return fBad; }
  bool AtEnd() const { return fP == fEnd; }
  std::size_t Left() const { return static_cast<std::size_t>(fEnd - fP); }
  std::uint8_t U8() {
    std::uint8_t v = 0;
    Get(&v, 1);
    return v;
  }
  std::uint16_t U16() {
    std::uint16_t v = 0;
    Get(&v, 2);
    return v;
  }
  std::uint32_t U32() {
    std::uint32_t v = 0;
    Get(&v, 4);
    return v;
  }
  std::int32_t I32() {
    std::int32_t v = 0;
    Get(&v, 4);
    return v;
  }
  double F64() {
    double v = 0;
    Get(&v, 8);
    return v;
  }
  std::string_view Bytes(std::size_t n) {
    if (Left() < n) {
      fBad = true;
      fP = fEnd;
      return {};
    }
    std::string_view s(fP, n);
    fP += n;
    return s;
  }
  std::string_view Str() { return Bytes(U32()); }
  const char* Pos() const { return fP; }

 private:
  void Get(void* v, std::size_t n) {
    if (Left() < n) {
      fBad = true;
      fP = fEnd;
      return;
    }
    std::memcpy(v, fP, n);
    fP += n;
  }
  const char* fP;
  const char* fEnd;
  bool fBad = false;
};

// Connects a stream socket to path; returns the fd or -1 with errno set.
int ConnectUnix(const std::string& path);
// Blocking send of all bytes (MSG_NOSIGNAL); false on error.
bool SendAll(int fd, const char* p, std::size_t n);

// A decoded value.
struct TValue {
  ValueKind kind = kNone;
  double num = 0;
  std::string text;
};
void PutValue(Writer& w, const TValue& v);
TValue GetValue(Reader& r);

// Locale-independent number: optional spaces, sign, digits, ".", exponent, nothing after.
bool ParseNumber(std::string_view s, double& out);

}  // namespace ksim
