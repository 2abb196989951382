#pragma once
// Binding of the tag server's client library (libKestaApi.so), loaded at run time.
// The record layouts and argument orders are fixed by the library's C interface.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern "C" {

struct TKSRec {
  // NUL-terminated name in the ANSI code page. A longer name must fill all 256 bytes without a NUL:
  // the library then refuses it (id -1); cut to 255 bytes it could name another tag.
  char tag[256];
  std::int32_t id;
  std::int32_t kata;
  std::int32_t len;
};
static_assert(sizeof(TKSRec) == 268);
static_assert(offsetof(TKSRec, id) == 256 && offsetof(TKSRec, kata) == 260 && offsetof(TKSRec, len) == 264);

union TKSValue {
  double d;
  std::uint8_t b;
  char s[16];
  const char* p;
};

struct tcom_data1 {
  std::int32_t col_id;
  std::int32_t reserved0;
  TKSValue vv;
  std::uint8_t dtype;
  std::uint8_t reserved1[7];
};
static_assert(sizeof(tcom_data1) == 32);
static_assert(offsetof(tcom_data1, col_id) == 0 && offsetof(tcom_data1, vv) == 8 && offsetof(tcom_data1, dtype) == 24);

// dtype codes of read results: 4 a byte in vv, 5 up to 16 bytes of text in vv (NUL-terminated when
// shorter), 8 a pointer to a NUL-terminated text (valid while the callback runs), any other a double.
// Our library reports numbers as KS_DT_DOUBLE.
enum : std::uint8_t { KS_DT_DOUBLE = 2, KS_DT_BYTE = 4, KS_DT_SHORTTEXT = 5, KS_DT_LONGTEXT = 8 };
// type code of a text tag (kata)
enum : std::int32_t { KS_KATA_TEXT = 5 };

// Results of the entry points (the gateway ignores them; tests do not).
enum : std::int32_t { KS_OK = 0, KS_ERR_CONNECTION = -1, KS_ERR_ARGUMENT = -2, KS_ERR_REFUSED = -3 };

// Change notification, called on the library's reader thread with n entries back to back:
//   i32 key >= 0: the position in the subscribed id array, then an 8-byte double;
//   i32 key < 0: the position is key with its top bit cleared, then u16 L, then L bytes that start
//   with the NUL-terminated text.
// Changes that arrive together come in one call. The buffer is valid only during the call and is
// not aligned. No call happens after DisconnectNet returns.
typedef void (*KSChangeProc)(void* user, std::int32_t handle, std::int32_t n, const void* buffer);
// Read results in request order (col_id -1 for an unknown id). Our library calls it on the calling
// thread before KSRead_LS returns; text pointers (dtype 8) are valid during the call only.
typedef void (*KSReadProc)(void* user, std::int32_t handle, std::int32_t status, std::int32_t n,
                           const tcom_data1* results);

typedef std::int32_t (*PConnectNet)();
typedef std::int32_t (*PDisconnectNet)();
typedef std::int32_t (*PKSGetTagIDS2)(std::int32_t count, TKSRec* names, std::int32_t recSize, std::int32_t zero,
                                      TKSRec* out, std::int32_t outRecSize, std::int32_t idOff, std::int32_t kataOff,
                                      std::int32_t lenOff);
typedef std::int32_t (*PKSAsyncSelect)(std::int32_t zero, const char* host, std::int32_t six, KSChangeProc cb,
                                       void* user, std::int32_t one, std::int32_t count, const std::int32_t* ids);
typedef std::int32_t (*PKSRead_LS)(std::int32_t zero, const char* host, std::int32_t count, tcom_data1* requests,
                                   KSReadProc cb, void* user, std::int32_t zero2);
typedef std::int32_t (*PKSWrite_LS)(std::int32_t zero, const char* host, std::int32_t zero2, std::int32_t count,
                                    std::int32_t valueBytes, const std::int32_t* ids, const void* values);
typedef std::int32_t (*PTagSel2)(char* buffer65537);

}  // extern "C"

// The entry points as looked up; null when the library or the entry point is missing.
// Tests may point them at fakes.
struct TKestaApi {
  PConnectNet ConnectNet = nullptr;
  PDisconnectNet DisconnectNet = nullptr;
  PKSGetTagIDS2 KSGetTagIDS2 = nullptr;
  PKSAsyncSelect KSAsyncSelect = nullptr;
  PKSRead_LS KSRead_LS = nullptr;
  PKSWrite_LS KSWrite_LS = nullptr;
  PTagSel2 TagSel2 = nullptr;

  // Everything a run needs is present.
  bool RunReady() const {
    return ConnectNet && DisconnectNet && KSGetTagIDS2 && KSAsyncSelect && KSRead_LS && KSWrite_LS;
  }
};

// The process-wide binding.
TKestaApi& KestaApi();

// Loads the library once: $VELMORA_KESTAAPI if set, else libKestaApi.so beside the program, else the
// system's library path. A missing library leaves every entry point null; returns false and says why.
bool LoadKestaApi(std::string* why = nullptr);

// The system ANSI code page is the C library's multibyte charset (UTF-8 here).
std::string ToAnsi(std::string_view text);
std::string FromAnsi(std::string_view ansi);

// A request record for KSGetTagIDS2: the name in the ANSI code page, id -1. False (and the record
// left empty) when the name does not fit: a cut name could find another tag.
bool FillTagRec(TKSRec& rec, std::string_view name);
// KSGetTagIDS2 over the records; a record whose name did not fit (fits[i] 0) gets id -1, kata 0.
void GetTagIds(std::vector<TKSRec>& recs, const std::vector<char>& fits);

// The tag check: each name's id, -1 when the tag server does not know it (or the name is longer
// than a record holds). Connects for the call and disconnects after it. False when the server
// could not be asked (no library, or ConnectNet failed): every id is -1 then, and the caller
// must not call the names unknown. An empty list returns true without calling the server.
bool ResolveTagIds(std::vector<std::pair<std::string, std::int32_t>>& list);
// The same through a connection the caller holds open (a run's): no ConnectNet, no DisconnectNet.
bool ResolveTagIdsConnected(std::vector<std::pair<std::string, std::int32_t>>& list);
