// libKestaApi.so: the tag server's client library, talking to kestrane-sim.
// One connection per process (ConnectNet/DisconnectNet). Requests wait for their reply with a
// deadline; one reader thread per connection takes replies and change notifications off the
// socket and calls the change callbacks. When the server goes away every call fails at once.
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "kestrane-sim/common_protocol.h"
#include "kestrane-sim/lib_decode.h"
#include "kestrane-sim/lib_export.h"
#include "tagserver/KestaApiD.h"

using namespace ksim;

namespace {

std::chrono::milliseconds RequestTimeout() {
  if (const char* env = std::getenv("KESTRANE_TIMEOUT_MS"); env && *env) {
    long v = std::strtol(env, nullptr, 10);
    if (v > 0) return std::chrono::milliseconds(v);
  }
  return std::chrono::seconds(10);
}

struct TPending {
  bool done = false;
  std::string body;
  // Runs on the reader thread before later frames are looked at (registers a subscription
  // before its first change can arrive).
  std::function<void(const std::string&)> onReply;
};

struct TSub {
  KSChangeProc cb;
  void* user;
};

class TConnection : public std::enable_shared_from_this<TConnection> {
 public:
  explicit TConnection(int fd) : fFd(fd), fTimeout(RequestTimeout()) {
    timeval tv{};
    tv.tv_sec = fTimeout.count() / 1000;
    tv.tv_usec = static_cast<suseconds_t>((fTimeout.count() % 1000) * 1000);
    setsockopt(fFd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  ~TConnection() {
    Close();
    close(fFd);
  }

  // The reader holds a reference, so a connection closed from inside a callback outlives it.
  void Start() {
    auto self = shared_from_this();
    fReader = std::thread([self] { self->ReadLoop(); });
  }

  bool Alive() const { return !fDead.load(); }

  // Stops the reader; no change callback runs once this returns (unless called from inside one).
  void Close() {
    shutdown(fFd, SHUT_RDWR);
    if (fReader.joinable()) {
      // Closed from inside a change callback: the reader thread cannot wait for itself.
      if (fReader.get_id() == std::this_thread::get_id()) fReader.detach();
      else fReader.join();
    }
    MarkDead();
  }

  // Sends a request frame and waits for its reply body; false when the connection failed or timed out.
  bool Call(const std::string& frame, std::uint32_t seq, std::string& reply,
            std::function<void(const std::string&)> onReply = {}) {
    if (frame.size() - 4 > kMaxFrame) return false;  // the server would drop us for it
    auto pending = std::make_shared<TPending>();
    pending->onReply = std::move(onReply);
    {
      std::lock_guard<std::mutex> lk(fMu);
      if (fDead) return false;
      fPending[seq] = pending;
    }
    bool sent;
    {
      std::lock_guard<std::mutex> lk(fSendMu);
      sent = SendAll(fFd, frame.data(), frame.size());
    }
    std::unique_lock<std::mutex> lk(fMu);
    if (!sent) {
      fPending.erase(seq);
      lk.unlock();
      Fail();
      return false;
    }
    bool ok = fCv.wait_for(lk, fTimeout, [&] { return pending->done || fDead; });
    fPending.erase(seq);
    if (pending->done) {
      reply = std::move(pending->body);
      return true;
    }
    lk.unlock();
    // A server that does not answer in time is treated as gone: later calls fail at once.
    if (!ok) Fail();
    return false;
  }

  std::uint32_t NextSeq() { return ++fSeq; }

  void AddSub(std::int32_t handle, TSub sub) {
    std::lock_guard<std::mutex> lk(fMu);
    fSubs[handle] = sub;
  }

  // Tag kinds learnt from lookups: true for text tags.
  void RememberKind(std::int32_t id, bool text) {
    std::lock_guard<std::mutex> lk(fMu);
    fKinds[id] = text;
  }
  int KnownKind(std::int32_t id) {
    std::lock_guard<std::mutex> lk(fMu);
    auto it = fKinds.find(id);
    return it == fKinds.end() ? -1 : it->second ? 1 : 0;
  }

 private:
  void MarkDead() {
    {
      std::lock_guard<std::mutex> lk(fMu);
      fDead = true;
      fSubs.clear();
    }
    fCv.notify_all();
  }
  // Dead at once, not when the reader gets round to it: the next ConnectNet must open a new one.
  void Fail() {
    shutdown(fFd, SHUT_RDWR);
    MarkDead();
  }

  // Returns false when the stream is broken.
  bool Dispatch(std::string_view body) {
    if (static_cast<std::uint8_t>(body[0]) == kChanges) {
      TChanges ch;
      if (!DecodeChanges(body, ch)) return false;
      TSub sub{};
      {
        std::lock_guard<std::mutex> lk(fMu);
        auto it = fSubs.find(ch.handle);
        if (it == fSubs.end()) return true;
        sub = it->second;
      }
      if (ch.n > 0) sub.cb(sub.user, ch.handle, static_cast<std::int32_t>(ch.n), ch.entries);
      return true;
    }
    std::uint32_t seq;
    if (!ReplySeq(body, seq)) return false;
    std::shared_ptr<TPending> p;
    {
      std::lock_guard<std::mutex> lk(fMu);
      auto it = fPending.find(seq);
      if (it == fPending.end()) return true;  // its caller gave up
      p = it->second;
    }
    std::string copy(body);
    if (p->onReply) p->onReply(copy);
    {
      std::lock_guard<std::mutex> lk(fMu);
      p->body = std::move(copy);
      p->done = true;
    }
    fCv.notify_all();
    return true;
  }

  void ReadLoop() {
    TFrameStream in;
    while (true) {
      auto [room, size] = in.Space();
      ssize_t n = recv(fFd, room, size, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      in.Commit(static_cast<size_t>(n));
      std::string_view body;
      bool broken = false;
      while (!broken && in.Next(body)) broken = !Dispatch(body);
      if (broken || in.Broken()) break;
      in.Compact();
    }
    MarkDead();
  }

  int fFd;
  std::chrono::milliseconds fTimeout;
  std::thread fReader;
  std::mutex fMu, fSendMu;
  std::condition_variable fCv;
  std::atomic<bool> fDead{false};
  std::map<std::uint32_t, std::shared_ptr<TPending>> fPending;
  std::unordered_map<std::int32_t, TSub> fSubs;
  std::unordered_map<std::int32_t, bool> fKinds;
  std::atomic<std::uint32_t> fSeq{0};
};

std::mutex gMu;
std::shared_ptr<TConnection> gConn;

std::shared_ptr<TConnection> Current() {
  std::lock_guard<std::mutex> lk(gMu);
  if (gConn && gConn->Alive()) return gConn;
  return nullptr;
}

enum : std::int32_t { kOk = 0, kErrConnection = -1, kErrArgument = -2, kErrRefused = -3 };

// Each entry point has exactly the type the binding looks it up as.
#define KS_CHECK_TYPE(fn, T) static_assert(std::is_same_v<decltype(&fn), T>, #fn " does not match " #T)

}  // namespace

extern "C" {

KS_EXPORT std::int32_t ConnectNet() {
  std::shared_ptr<TConnection> old;
  {
    std::lock_guard<std::mutex> lk(gMu);
    if (gConn && gConn->Alive()) return kOk;
    old = std::move(gConn);
  }
  old.reset();  // joins the dead connection's reader outside the lock
  int fd = ConnectUnix(SocketPath());
  if (fd < 0) return kErrConnection;
  auto conn = std::make_shared<TConnection>(fd);
  conn->Start();
  std::lock_guard<std::mutex> lk(gMu);
  if (gConn && gConn->Alive()) {  // another thread won the race
    conn->Close();
    return kOk;
  }
  gConn = std::move(conn);
  return kOk;
}

KS_EXPORT std::int32_t DisconnectNet() {
  std::shared_ptr<TConnection> conn;
  {
    std::lock_guard<std::mutex> lk(gMu);
    conn = std::move(gConn);
  }
  // No change callback runs after this returns (unless called from inside one).
  if (conn) conn->Close();
  return kOk;
}

KS_EXPORT std::int32_t KSGetTagIDS2(std::int32_t count, TKSRec* names, std::int32_t recSize, std::int32_t /*zero*/,
                                    TKSRec* out, std::int32_t outRecSize, std::int32_t idOff, std::int32_t kataOff,
                                    std::int32_t lenOff) {
  if (count < 0 || (count > 0 && (!names || !out)) || recSize < 256 || outRecSize < 4 || idOff < 0 ||
      kataOff < 0 || lenOff < 0 || idOff > outRecSize - 4 || kataOff > outRecSize - 4 || lenOff > outRecSize - 4)
    return kErrArgument;
  auto conn = Current();
  if (!conn) return kErrConnection;
  auto in = reinterpret_cast<const char*>(names);
  auto dst = reinterpret_cast<char*>(out);
  std::string frame;
  Writer w(frame);
  auto seq = conn->NextSeq();
  w.Begin(kResolve);
  w.U32(seq);
  w.U32(static_cast<std::uint32_t>(count));
  for (std::int32_t i = 0; i < count; ++i) {
    const char* name = in + static_cast<size_t>(i) * static_cast<size_t>(recSize);
    const void* nul = std::memchr(name, 0, 256);
    // A name that fills the field without its NUL is refused, never cut to another tag's name.
    size_t len = nul ? static_cast<size_t>(static_cast<const char*>(nul) - name) : 256;
    w.U16(static_cast<std::uint16_t>(len));
    w.Raw(name, len);
  }
  w.Finish();
  std::string reply;
  if (!conn->Call(frame, seq, reply)) return kErrConnection;
  std::vector<TResolved> tags;
  if (!DecodeResolved(reply, static_cast<std::uint32_t>(count), tags)) return kErrConnection;
  for (std::int32_t i = 0; i < count; ++i) {
    const auto [id, kata, len] = tags[static_cast<size_t>(i)];
    char* rec = dst + static_cast<size_t>(i) * static_cast<size_t>(outRecSize);
    std::memcpy(rec + idOff, &id, 4);
    if (id < 0) continue;
    std::memcpy(rec + kataOff, &kata, 4);
    std::memcpy(rec + lenOff, &len, 4);
    conn->RememberKind(id, kata == KS_KATA_TEXT);
  }
  return kOk;
}

KS_EXPORT std::int32_t KSAsyncSelect(std::int32_t /*zero*/, const char* /*host*/, std::int32_t /*six*/,
                                     KSChangeProc cb, void* user, std::int32_t /*one*/, std::int32_t count,
                                     const std::int32_t* ids) {
  if (!cb || count < 0 || (count > 0 && !ids)) return kErrArgument;
  auto conn = Current();
  if (!conn) return kErrConnection;
  std::string frame;
  Writer w(frame);
  auto seq = conn->NextSeq();
  w.Begin(kSubscribe);
  w.U32(seq);
  w.U32(static_cast<std::uint32_t>(count));
  if (count > 0) w.Raw(ids, static_cast<size_t>(count) * 4);
  w.Finish();
  std::string reply;
  TConnection* raw = conn.get();
  bool ok = conn->Call(frame, seq, reply, [raw, cb, user](const std::string& body) {
    std::int32_t code;
    if (DecodeStatusCode(body, code) && code >= 0) raw->AddSub(code, TSub{cb, user});
  });
  if (!ok) return kErrConnection;
  std::int32_t handle;
  return DecodeStatusCode(reply, handle) ? handle : kErrConnection;
}

KS_EXPORT std::int32_t KSRead_LS(std::int32_t /*zero*/, const char* /*host*/, std::int32_t count,
                                 tcom_data1* requests, KSReadProc cb, void* user, std::int32_t /*zero2*/) {
  if (count < 0 || (count > 0 && !requests)) return kErrArgument;
  auto conn = Current();
  if (!conn) return kErrConnection;
  std::string frame;
  Writer w(frame);
  auto seq = conn->NextSeq();
  w.Begin(kRead);
  w.U32(seq);
  w.U32(static_cast<std::uint32_t>(count));
  for (std::int32_t i = 0; i < count; ++i) w.I32(requests[i].col_id);
  w.Finish();
  std::string reply;
  if (!conn->Call(frame, seq, reply)) return kErrConnection;
  std::vector<std::pair<std::int32_t, TValue>> values;
  if (!DecodeValues(reply, static_cast<std::uint32_t>(count), values)) return kErrConnection;
  for (const auto& [id, v] : values)
    if (v.kind != kNone) conn->RememberKind(id, v.kind == kText);
  std::vector<tcom_data1> results;
  std::vector<std::string> longTexts;  // dtype 8 points here; valid while the callback runs
  ToReadResults(values, results, longTexts);
  if (cb) cb(user, 0, 0, count, results.data());
  return kOk;
}

KS_EXPORT std::int32_t KSWrite_LS(std::int32_t /*zero*/, const char* /*host*/, std::int32_t /*zero2*/,
                                  std::int32_t count, std::int32_t valueBytes, const std::int32_t* ids,
                                  const void* values) {
  if (count == 0) return kOk;
  if (count < 0 || valueBytes < 0 || !ids || (valueBytes > 0 && !values)) return kErrArgument;
  auto conn = Current();
  if (!conn) return kErrConnection;

  // The value buffer can only be walked knowing which ids are text tags; ask for the ones not seen yet.
  std::vector<std::int32_t> unknown;
  for (std::int32_t i = 0; i < count; ++i)
    if (conn->KnownKind(ids[i]) < 0) unknown.push_back(ids[i]);
  if (!unknown.empty()) {
    std::string frame, reply;
    Writer w(frame);
    auto seq = conn->NextSeq();
    w.Begin(kRead);
    w.U32(seq);
    w.U32(static_cast<std::uint32_t>(unknown.size()));
    for (auto id : unknown) w.I32(id);
    w.Finish();
    if (!conn->Call(frame, seq, reply)) return kErrConnection;
    std::vector<std::pair<std::int32_t, TValue>> values;
    if (!DecodeValues(reply, static_cast<std::uint32_t>(unknown.size()), values)) return kErrConnection;
    for (const auto& [id, v] : values)
      if (v.kind != kNone) conn->RememberKind(id, v.kind == kText);
  }

  const auto* p = static_cast<const char*>(values);
  const size_t size = static_cast<size_t>(valueBytes);
  size_t off = 0;
  std::string frame;
  Writer w(frame);
  auto seq = conn->NextSeq();
  w.Begin(kWrite);
  w.U32(seq);
  w.U8(kOriginApi);
  w.U32(static_cast<std::uint32_t>(count));
  for (std::int32_t i = 0; i < count; ++i) {
    int kind = conn->KnownKind(ids[i]);
    if (kind < 0) return kErrArgument;  // no such tag: its value's size is unknown
    w.I32(ids[i]);
    if (kind == 0) {
      if (size - off < 8) return kErrArgument;
      double d;
      std::memcpy(&d, p + off, 8);
      off += 8;
      w.U8(kNum);
      w.F64(d);
    } else {
      if (size - off < 2) return kErrArgument;
      std::int16_t n;
      std::memcpy(&n, p + off, 2);
      off += 2;
      // n counts the text and its terminating 0. A count that wrapped (a text too long for it)
      // or disagrees with the terminator is refused rather than written as another text.
      if (n < 1 || size - off < static_cast<size_t>(n)) return kErrArgument;
      const char* text = p + off;
      size_t len = static_cast<size_t>(n) - 1;
      if (text[len] != 0 || std::memchr(text, 0, len) != nullptr) return kErrArgument;
      off += static_cast<size_t>(n);
      w.U8(kText);
      w.Str(std::string_view(text, len));
    }
  }
  if (off != size) return kErrArgument;
  w.Finish();
  std::string reply;
  if (!conn->Call(frame, seq, reply)) return kErrConnection;
  std::int32_t code;
  if (!DecodeStatusCode(reply, code)) return kErrConnection;
  return code < 0 ? kErrRefused : kOk;
}

}  // extern "C"

KS_CHECK_TYPE(ConnectNet, PConnectNet);
KS_CHECK_TYPE(DisconnectNet, PDisconnectNet);
KS_CHECK_TYPE(KSGetTagIDS2, PKSGetTagIDS2);
KS_CHECK_TYPE(KSAsyncSelect, PKSAsyncSelect);
KS_CHECK_TYPE(KSRead_LS, PKSRead_LS);
KS_CHECK_TYPE(KSWrite_LS, PKSWrite_LS);
