/*
 * Serves tags to clients over a Unix stream socket from a single epoll loop. Each turn takes
 * socket input, device events and due generators; value changes go through SetNumber or SetText,
 * which append entries to the subscriptions naming the tag, and Flush sends them at the end of the
 * turn. Replies are written straight into a client's output, except those for device writes, which
 * wait until the device runners have reported every write. Device threads share only the inbox and
 * its wake descriptor with the loop. A dropped client is first marked dead and unhooked, and freed
 * later, because the turn may still hold references to it. The harness at the end drives the same
 * request code without a socket.
 */
#include "kestrane-sim/server_core.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <deque>
#include <memory>
#include <random>
#include <unordered_map>
#include <mutex>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "config/ValueFormat.h"

namespace ksim {

namespace {

// Owns one descriptor of the server's loop (-1: none).
struct TFd {
  int fd;
  explicit TFd(int f) : fd(f) {}
  ~TFd() {
    if (fd >= 0) close(fd);
  }
  // A copy would close the descriptor twice, and by the second time its number could belong to
  // something else.
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
};

// Removes the server's socket file when the server ends.
struct TUnlink {
  std::string path;
  explicit TUnlink(std::string p) : path(std::move(p)) {}
  ~TUnlink() { unlink(path.c_str()); }
  TUnlink(const TUnlink&) = delete;
  TUnlink& operator=(const TUnlink&) = delete;
};

}  // namespace

struct TClient;
struct TSubscription;

// One place where a subscription names a tag. pos is the index in the subscription's id list and
// is what the client receives instead of the tag id. The pointer does not own: RemoveSub must take
// it out before the subscription is freed.
struct TSubRef {
  TSubscription* sub;
  std::uint32_t pos;
};

// What a change touches, packed: a change of every tag walks 100,000 of these and nothing else
// (the whole tag with its name, text and generator was three cache lines a change).
struct THotTag {
  double num = 0;
  TSubscription* sub = nullptr;  // the first subscription naming this tag; further ones in TColdTag
  std::uint32_t pos = 0;         // the tag's position in that subscription
  bool isText = false;
  bool isByte = false;
  // Equals !TColdTag::more.empty(), so Changed touches the cold tag of a number only when it has
  // to. When sub is null there are no further ones either.
  bool more = false;  // further subscriptions name it
};

// The rest of a tag, at the same index in fTags as its THotTag in fHot.
struct TColdTag {
  std::string name;
  std::string text;
  std::int32_t kata = kKataNumber;
  TGenerator gen;
  // When Tick next computes a generated value. Run sets it to the start of the loop, so every
  // generator is due on the first turn.
  std::chrono::steady_clock::time_point nextTick;
  std::vector<TSubRef> more;
  bool hasModbus = false;
  TMbSource modbus;
  // Index of the device whose connection state this tag shows, or -1. Such a tag is read-only to
  // clients.
  int onlineOf = -1;
  std::string note;  // why the device is offline, why the tag was left out
};

// u32 length, u8 type, i32 handle, u32 count
constexpr size_t kFrameHead = 13;

// One subscribe request of a client, owned by TClient::subs. Tags and fDirty hold raw pointers to
// it, which Drop removes before the client is freed.
struct TSubscription {
  TClient* client = nullptr;
  std::int32_t handle = 0;
  // In the order of the request, with unknown ids kept, so that positions match the client's own
  // list.
  std::vector<std::int32_t> ids;
  // The change frame being filled: kFrameHead bytes of frame head (written at flush), then entries.
  // The buffer keeps its size between frames and only its first pendingLen bytes count, so that an
  // entry is a bounds check and a copy (no call, no zero fill, no regrowth every frame).
  std::string pending = std::string(kFrameHead, '\0');
  size_t pendingLen = kFrameHead;
  std::uint32_t pendingN = 0;

  // Returns room for n bytes, which the caller must fill completely. The pointer holds only until
  // the next call, since growing may move the buffer. From the initial 13 bytes, a 12-byte entry
  // grows it to max(26, 25) = 26, and the next one to max(52, 37) = 52.
  char* Reserve(size_t n) {
    if (pending.size() - pendingLen < n) [[unlikely]]
      pending.resize(std::max(pending.size() * 2, pendingLen + n));
    char* p = pending.data() + pendingLen;
    pendingLen += n;
    return p;
  }
  // True while the subscription is listed in fDirty, which keeps it from being listed twice.
  bool dirty = false;
};

struct TClient {
  int fd = -1;
  // Differs for each accepted connection, unlike fd, whose number the system reuses after a close.
  std::uint64_t serial = 0;
  // Received bytes that do not make a whole frame yet; TakeInput cuts off the handled ones.
  std::string in;
  std::string out;
  // How much of out has been sent already; the bytes before it are cut off only now and then.
  size_t outOff = 0;
  // Whether epoll currently watches this descriptor for output, so that UpdateEpoll makes a system
  // call only on a change.
  bool wantWrite = false;
  // Set by Drop, with the descriptor closed at that moment. The object itself stays until Flush
  // erases it.
  bool dead = false;
  std::vector<std::unique_ptr<TSubscription>> subs;
};

namespace {

// A client whose unsent output grows past this is not reading: it is dropped, not buffered forever.
constexpr size_t kMaxOutput = 64u << 20;
// The write log keeps the newest writes; bounded so that its text always fits one reply frame.
constexpr size_t kMaxLogEntries = 100000;
constexpr size_t kMaxLogBytes = 8u << 20;

struct TLogEntry {
  std::uint64_t seq;
  std::int64_t unixMs;
  Origin origin;
  // Index into fTags, not a tag id.
  size_t tag;
  TValue value;
  std::string note;  // a device write: its device and outcome
};

// A request whose answer waits for devices: it goes out when the last of its writes is done.
struct TPendingReply {
  int fd = -1;
  std::uint64_t serial = 0;
  std::uint32_t seq = 0;
  // Device writes still running; the reply goes out when this falls to 0.
  int left = 0;
  // The code sent on success: the number of entries for a batch, 0 for a single set.
  std::int32_t okCode = 0;
  // The first failure of the batch. Later ones show up only in the write log.
  std::string error;
};

// What the loop remembers of a write while a device runner works on it, found again in fJobs by
// the token the runner sends back.
struct TDeviceJob {
  std::uint64_t reply = 0;
  Origin origin = kOriginApi;
  size_t tag = 0;
  TValue value;  // as requested, for the write log
};

// Makes tag names compare without regard to case. Names must pass through here both when fByName
// is filled and when it is searched.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Unlike ==, this finds a NaN equal to the same NaN, so a tag that stays NaN reports no change,
// and it tells 0.0 from -0.0.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Apart from fInbox and the write to fWake, the members belong to the thread that runs the loop
// and have no lock. Device threads come in through PostFromDevice alone.
class TServer {
 public:
  TServer(std::vector<TTag> tags) : TServer(TTagFile{std::move(tags), {}, {}}) {}
  // Splits each tag into its hot and cold part at the same index. The position in the file becomes
  // the id, so the order of the tags decides the ids that clients see.
  TServer(TTagFile file) : fRng(std::random_device{}()) {
    std::vector<TTag>& tags = file.tags;
    fDevices = std::move(file.devices);
    fOnlineTag.assign(fDevices.size(), 0);
    fHot.reserve(tags.size());
    fTags.reserve(tags.size());
    for (size_t i = 0; i < tags.size(); ++i) {
      TTag& t = tags[i];
      // Has to come before the push into fTags, which moves the name away. If two names differ
      // only in case, emplace keeps the first.
      fByName.emplace(Lower(t.name), i);
      if (t.gen.kind != TGenKind::None) fGenerated.push_back(i);
      THotTag h;
      h.num = t.num;
      h.isText = t.isText;
      h.isByte = t.isByte;
      fHot.push_back(h);
      if (t.onlineOf >= 0) fOnlineTag[static_cast<size_t>(t.onlineOf)] = i;
      fTags.push_back({std::move(t.name), std::move(t.text), t.kata, t.gen, {}, {}, t.hasModbus, t.modbus, t.onlineOf,
                       t.onlineOf >= 0 ? "not connected yet" : ""});
    }
  }
  // The runners call back into this object, so they are stopped before its members go.
  ~TServer() { StopDevices(); }

  int Run(const std::string& path);

  // A client without a socket (the harness): its requests go through TakeInput, its output stays
  // in c.out, and the change frames are filled by FillChanges.
  bool FeedUnconnected(TClient& c) { return TakeInput(c); }
  void FillChanges() { FillFrames(); }
  bool fQuiet = false;  // no row on standard error for a dropped client

 private:
  // Tag ids are positions + 1, so that 0 and -1 never name a tag.
  bool IsId(std::int32_t id) const { return id >= 1 && static_cast<size_t>(id) <= fHot.size(); }
  // Only for an id that IsId accepted: 1 gives index 0, while 0 would wrap round to a huge index.
  static size_t IndexOf(std::int32_t id) { return static_cast<size_t>(id) - 1; }
  TValue ValueOf(size_t idx) const {
    const THotTag& h = fHot[idx];
    TValue v;
    if (h.isText) {
      v.kind = kText;
      v.text = fTags[idx].text;
    } else {
      v.kind = h.isByte ? kByte : kNum;
      v.num = h.num;
    }
    return v;
  }
  std::string TextOf(const TValue& v) const { return v.kind == kText ? v.text : FormatGeneral(v.num); }

  void Accept();
  // Out of descriptors, the listening socket stays readable: it is set aside for a while instead
  // of being asked again at once in a busy loop.
  void PauseAccept(int err);
  void ResumeAcceptWhenDue();
  void OnReadable(TClient& c);
  // Decodes and answers the whole requests in c.in; false when the client was dropped for them.
  bool TakeInput(TClient& c);
  void OnWritable(TClient& c);
  bool Handle(TClient& c, Reader& r, std::uint8_t type);
  void Drop(TClient& c, const char* why);
  void Flush();
  void FillFrames();
  void UpdateEpoll(TClient& c);
  void Tick();
  int NextTimeoutMs();

  void SetNumber(size_t idx, double v);
  void SetText(size_t idx, std::string v);
  void Changed(size_t idx);
  void Append(TSubscription* s, std::uint32_t pos, size_t idx);
  void AppendText(TSubscription* s, std::uint32_t pos, const std::string& text);
  void AddSub(size_t idx, TSubscription* s, std::uint32_t pos);
  void RemoveSub(size_t idx, TSubscription* s);
  void Log(Origin o, size_t idx);
  void Log(Origin o, size_t idx, TValue v, std::string note);
  // Device tags: why a write to idx is refused (empty: it may go ahead), and the job that does it.
  std::string CheckDeviceWrite(size_t idx, const TValue& v, TDeviceWrite& job);
  void QueueDeviceWrite(TClient& c, std::uint64_t reply, Origin o, size_t idx, TValue v, TDeviceWrite job);
  std::uint64_t NewReply(TClient& c, std::uint32_t seq, std::int32_t okCode);
  void FinishReply(std::uint64_t reply);
  void StartDevices();
  void StopDevices();
  void PostFromDevice(TDeviceEvent ev);
  void TakeDeviceEvents();
  void Status(TClient& c, std::uint32_t seq, std::int32_t code, std::string_view msg);

  std::vector<THotTag> fHot;
  std::vector<TColdTag> fTags;  // same positions as fHot
  std::unordered_map<std::string, size_t> fByName;
  std::vector<size_t> fGenerated;  // tags with a generator: the loop looks only at these
  // Held by pointer so that a TClient keeps its address, which TSubscription::client stores.
  std::unordered_map<int, std::unique_ptr<TClient>> fClients;
  std::vector<TSubscription*> fDirty;
  std::deque<TLogEntry> fLog;
  // Estimated size of the log: the text and the note of each entry plus 64 bytes.
  size_t fLogBytes = 0;
  std::uint64_t fLogSeq = 0;
  // Counted across all clients, so no two subscriptions share a handle.
  std::int32_t fNextHandle = 1;
  int fEp = -1, fListen = -1;
  bool fAcceptPaused = false;
  bool fAcceptShort = false;  // an episode of refused accepts, reported once
  std::chrono::steady_clock::time_point fAcceptAgainAt{};
  std::mt19937_64 fRng;
  // Time zero for the phase of the sine and square generators.
  std::chrono::steady_clock::time_point fStart = std::chrono::steady_clock::now();

  std::vector<TDevice> fDevices;
  std::vector<size_t> fOnlineTag;  // per device: its <device>.Online tag
  std::vector<std::unique_ptr<TDeviceRunner>> fRunners;
  std::uint64_t fNextSerial = 1;
  // Numbers both pending replies and device jobs. It starts at 1 because Handle uses 0 for a batch
  // that has no pending reply yet.
  std::uint64_t fNextToken = 1;
  std::unordered_map<std::uint64_t, TPendingReply> fReplies;
  std::unordered_map<std::uint64_t, TDeviceJob> fJobs;
  // Device threads hand their events over here and wake the loop through fWake.
  std::mutex fInboxMu;
  std::vector<TDeviceEvent> fInbox;
  int fWake = -1;
};

// Creates a runner per device with the tags that read from it. fWake must exist by now, or events
// would wait in the inbox without waking the loop.
void TServer::StartDevices() {
  for (size_t d = 0; d < fDevices.size(); ++d) {
    std::vector<TDeviceRunner::TDevTag> devTags;
    for (size_t i = 0; i < fTags.size(); ++i)
      if (fTags[i].hasModbus && fTags[i].modbus.device == static_cast<int>(d))
        devTags.push_back({static_cast<std::uint32_t>(i), fTags[i].name, fTags[i].modbus});
    auto r = std::make_unique<TDeviceRunner>(static_cast<int>(d), fDevices[d], std::move(devTags),
                                             [this](TDeviceEvent ev) { PostFromDevice(std::move(ev)); });
    std::printf("kestrane-sim: device %s %s:%d: %zu tags in %zu requests every %s s\n", fDevices[d].id.c_str(),
                fDevices[d].host.c_str(), fDevices[d].port, r->Tags().size(), r->Plan().size(),
                FormatGeneral(fDevices[d].poll).c_str());
    fRunners.push_back(std::move(r));
  }
  std::fflush(stdout);
  // Started only once fRunners is complete, so the vector no longer grows while device threads
  // run.
  for (auto& r : fRunners) r->Start();
}

// The runners stop before fWake is closed, because PostFromDevice writes to it. A second call does
// nothing, which matters as both Run and the destructor call this.
void TServer::StopDevices() {
  for (auto& r : fRunners) r->Stop();
  fRunners.clear();
  if (fWake >= 0) close(fWake);
  fWake = -1;
}

// Runs on a device thread. Only the event that finds the inbox empty wakes the loop; later ones
// are taken in the same sweep, so a burst costs one write.
void TServer::PostFromDevice(TDeviceEvent ev) {
  bool wake;
  {
    std::lock_guard<std::mutex> lk(fInboxMu);
    wake = fInbox.empty();
    fInbox.push_back(std::move(ev));
  }
  if (wake && fWake >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(fWake, &one, sizeof one);
  }
}

void TServer::TakeDeviceEvents() {
  std::vector<TDeviceEvent> events;
  {
    // The swap and the clearing of the wake counter share one lock. Were the counter read after
    // unlocking, it could swallow the wake of an event posted in between; that event would then
    // sit in a non-empty inbox, and no later post would write to fWake.
    std::lock_guard<std::mutex> lk(fInboxMu);
    events.swap(fInbox);
    std::uint64_t n;
    if (fWake >= 0 && read(fWake, &n, sizeof n) < 0) n = 0;  // nothing to clear
  }
  for (TDeviceEvent& ev : events) {
    switch (ev.kind) {
      case TDeviceEvent::Values:
        // Polled values take the same path as client writes, so only those that differ from the
        // held value reach the subscribers.
        for (const auto& [idx, v] : ev.nums) SetNumber(idx, v);
        for (auto& [idx, v] : ev.texts) SetText(idx, std::move(v));
        break;
      case TDeviceEvent::Online: {
        const size_t t = fOnlineTag[static_cast<size_t>(ev.device)];
        fTags[t].note.clear();
        SetNumber(t, 1);
        break;
      }
      case TDeviceEvent::Offline: {
        const size_t t = fOnlineTag[static_cast<size_t>(ev.device)];
        fTags[t].note = std::move(ev.reason);
        SetNumber(t, 0);
        break;
      }
      case TDeviceEvent::LeftOut: fTags[ev.tag].note = std::move(ev.reason); break;
      case TDeviceEvent::WriteDone: {
        // The job's token leads to its log data and to the reply that waits for it.
        auto job = fJobs.find(ev.token);
        if (job == fJobs.end()) break;
        const size_t idx = job->second.tag;
        if (ev.ok) {
          for (const auto& [i, v] : ev.nums) SetNumber(i, v);
          for (auto& [i, v] : ev.texts) SetText(i, std::move(v));
        }
        // Failed writes are logged too, with the requested value and the reason as the note.
        Log(job->second.origin, idx, std::move(job->second.value),
            ev.ok ? "device " + fDevices[static_cast<size_t>(ev.device)].id + ": written" : ev.reason);
        auto rep = fReplies.find(job->second.reply);
        if (rep != fReplies.end()) {
          if (!ev.ok && rep->second.error.empty()) rep->second.error = "tag " + fTags[idx].name + ": " + ev.reason;
          // For a batch of three device writes, left goes 3, 2, 1, 0 and the third event sends the
          // reply, whether or not the earlier ones failed.
          if (--rep->second.left == 0) FinishReply(job->second.reply);
        }
        // Erased last: the lines above still use the job, and FinishReply changes only fReplies.
        fJobs.erase(job);
        break;
      }
    }
  }
}

// Starts with no writes outstanding; each QueueDeviceWrite adds one. The count cannot reach 0
// while a batch is still being queued, because the events that lower it are taken by this same
// thread.
std::uint64_t TServer::NewReply(TClient& c, std::uint32_t seq, std::int32_t okCode) {
  const std::uint64_t id = fNextToken++;
  TPendingReply& r = fReplies[id];
  r.fd = c.fd;
  r.serial = c.serial;
  r.seq = seq;
  r.okCode = okCode;
  return id;
}

void TServer::FinishReply(std::uint64_t reply) {
  auto it = fReplies.find(reply);
  // Taking the entry out before answering makes sure that a reply is sent at most once.
  if (it == fReplies.end()) return;
  TPendingReply r = std::move(it->second);
  fReplies.erase(it);
  auto c = fClients.find(r.fd);
  // The client may have gone, and its descriptor may belong to another one by now.
  if (c == fClients.end() || c->second->dead || c->second->serial != r.serial) return;
  // Code -4 means that at least one device write failed; others in the same batch may have gone
  // through.
  if (r.error.empty()) Status(*c->second, r.seq, r.okCode, {});
  else Status(*c->second, r.seq, -4, r.error);
}

// For an ordinary tag this returns an empty text and leaves job alone. For a writable device tag
// it also encodes the value into job.regs, so a value that does not fit is refused before anything
// is queued.
std::string TServer::CheckDeviceWrite(size_t idx, const TValue& v, TDeviceWrite& job) {
  const TColdTag& t = fTags[idx];
  if (t.onlineOf >= 0) return "tag " + t.name + " is the status of a device: read-only";
  if (!t.hasModbus) return {};
  const TMbSource& s = t.modbus;
  if (s.table == TMbTable::Input) return "tag " + t.name + " reads an input register: read-only";
  if (s.table == TMbTable::Discrete) return "tag " + t.name + " reads a discrete input: read-only";
  if (!s.writable) return "tag " + t.name + " is not writable (\"writable\": true in the tag file allows it)";
  std::string why;
  job.src = s;
  job.tag = static_cast<std::uint32_t>(idx);
  if (v.kind == kText) {
    if (s.type != TMbType::String) return "tag " + t.name + " holds numbers";
    if (!MbEncodeText(s, v.text, job.regs, why)) return "tag " + t.name + ": " + why;
    job.isText = true;
    job.text = v.text;
  } else {
    if (s.type == TMbType::String) return "tag " + t.name + " holds a text";
    if (!MbEncodeNumber(s, v.num, job.regs, why)) return "tag " + t.name + ": " + why;
    // The value the device will hold: rounded to what its registers can carry.
    job.num = s.IsBits() || s.type == TMbType::Bool || s.type == TMbType::Bit ? job.regs[0]
                                                                              : MbDecodeNumber(s, job.regs.data());
  }
  return {};
}

// idx must be a device tag, as its modbus.device selects the runner. The job and the count are
// recorded before the runner gets the write, so its completion event finds both.
void TServer::QueueDeviceWrite(TClient&, std::uint64_t reply, Origin o, size_t idx, TValue v, TDeviceWrite job) {
  job.token = fNextToken++;
  fJobs[job.token] = TDeviceJob{reply, o, idx, std::move(v)};
  ++fReplies[reply].left;
  fRunners[static_cast<size_t>(fTags[idx].modbus.device)]->Write(std::move(job));
}

// Appends a complete status frame to the client's output. Codes from 0 up mean success; below, -1
// is an unknown name, -2 a refused set, -3 a refused batch and -4 a failed device write.
void TServer::Status(TClient& c, std::uint32_t seq, std::int32_t code, std::string_view msg) {
  Writer w(c.out);
  w.Begin(kStatus);
  w.U32(seq);
  w.I32(code);
  w.Str(msg);
  w.Finish();
}

// Writes u32 position with the top bit set, u16 length, then the text with its terminating 0,
// which the length counts. Position 3 with "Hi" gives key 0x80000003, length 3 and 9 bytes in all.
// The length field limits a text to 65534 bytes.
void TServer::AppendText(TSubscription* s, std::uint32_t pos, const std::string& text) {
  const std::uint32_t key = pos | 0x80000000u;
  const auto len = static_cast<std::uint16_t>(text.size() + 1);
  char* p = s->Reserve(6 + text.size() + 1);
  std::memcpy(p, &key, 4);
  std::memcpy(p + 4, &len, 2);
  std::memcpy(p + 6, text.c_str(), text.size() + 1);
}

// The number entry inline (a mass change is almost all of them), the text entry out of line.
[[gnu::always_inline]] inline void TServer::Append(TSubscription* s, std::uint32_t pos, size_t idx) {
  // The entry takes the value as it is now. A tag that changes twice in one turn gets two entries,
  // in order, in the same frame.
  const THotTag& h = fHot[idx];
  if (h.isText) [[unlikely]] {
    AppendText(s, pos, fTags[idx].text);
  } else {
    // u32 position and the double, 12 bytes. The clear top bit of the position tells it from a
    // text entry, and kSubscribe limits the count so that no position reaches that bit.
    char* p = s->Reserve(12);
    std::memcpy(p, &pos, 4);
    std::memcpy(p + 4, &h.num, 8);
  }
  ++s->pendingN;
  if (!s->dirty) [[unlikely]] {
    s->dirty = true;
    fDirty.push_back(s);
  }
}

// Inlined into the loops that change many tags at once.
[[gnu::always_inline]] inline void TServer::Changed(size_t idx) {
  const THotTag& h = fHot[idx];
  if (!h.sub) return;
  Append(h.sub, h.pos, idx);
  if (h.more) [[unlikely]]
    for (const TSubRef& ref : fTags[idx].more) Append(ref.sub, ref.pos, idx);
}

// The first reference goes into the hot tag, later ones into the cold tag. A subscription that
// names a tag at positions 0 and 4 gets one of each, and so two entries per change.
void TServer::AddSub(size_t idx, TSubscription* s, std::uint32_t pos) {
  THotTag& h = fHot[idx];
  if (!h.sub) {
    h.sub = s;
    h.pos = pos;
    return;
  }
  fTags[idx].more.push_back({s, pos});
  h.more = true;
}

// Every reference of s to this tag goes (a subscription may name a tag twice).
void TServer::RemoveSub(size_t idx, TSubscription* s) {
  THotTag& h = fHot[idx];
  auto& more = fTags[idx].more;
  // The further references go first, so the one moved up below belongs to another subscription.
  // With s1 in the hot tag and s2, s1 behind it, removing s1 leaves s2 in the hot tag and nothing
  // behind. Without the move, a null h.sub would make Changed skip s2.
  more.erase(std::remove_if(more.begin(), more.end(), [&](const TSubRef& r) { return r.sub == s; }), more.end());
  if (h.sub == s) {
    h.sub = nullptr;
    if (!more.empty()) {
      h.sub = more.front().sub;
      h.pos = more.front().pos;
      more.erase(more.begin());
    }
  }
  h.more = !more.empty();
}

[[gnu::always_inline]] inline void TServer::SetNumber(size_t idx, double v) {
  THotTag& t = fHot[idx];
  // A byte tag holds whole numbers from 0 to 255: 254.6 becomes 255 and 300 becomes 255. NaN is
  // handled first because std::clamp would pass it through.
  if (t.isByte) v = std::isnan(v) ? 0 : std::clamp(std::round(v), 0.0, 255.0);
  // Writing the value already held makes no entry, so subscribers see real changes only.
  if (SameBits(t.num, v)) return;
  t.num = v;
  Changed(idx);
}

// idx must be a text tag, since Append chooses the entry's form by isText and not by the value set
// here.
void TServer::SetText(size_t idx, std::string v) {
  TColdTag& t = fTags[idx];
  if (t.text == v) return;
  t.text = std::move(v);
  Changed(idx);
}

// Logs the value the tag now holds, so it is called after the set: 12.6 written to a byte tag is
// logged as 13.
void TServer::Log(Origin o, size_t idx) { Log(o, idx, ValueOf(idx), {}); }

void TServer::Log(Origin o, size_t idx, TValue v, std::string note) {
  fLog.push_back({++fLogSeq,
                  std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count(),
                  o, idx, std::move(v), std::move(note)});
  // The loop below takes off the same sum. If one of the two changes alone, fLogBytes drifts away
  // from what the log holds.
  fLogBytes += fLog.back().value.text.size() + fLog.back().note.size() + 64;
  // Ends even if one entry alone is over the limit: that entry is removed as well, which leaves an
  // empty log and 0 bytes.
  while (fLog.size() > kMaxLogEntries || fLogBytes > kMaxLogBytes) {
    fLogBytes -= fLog.front().value.text.size() + fLog.front().note.size() + 64;
    fLog.pop_front();
  }
}

// Coalesced change entries go out once per loop turn: one frame (one callback) per subscription.
void TServer::Flush() {
  FillFrames();
  std::vector<TClient*> all;
  for (auto& [fd, c] : fClients) all.push_back(c.get());
  for (TClient* c : all) {
    if (!c->dead && c->out.size() > c->outOff) OnWritable(*c);
  }
  // The turn's events are done by now, so no reference to a dead client is in use any more.
  // Erasing it frees its subscriptions too.
  for (auto it = fClients.begin(); it != fClients.end();) {
    if (it->second->dead) it = fClients.erase(it);
    else ++it;
  }
}

// Completes each waiting change frame and appends it to its client's output. Replies written
// earlier in the turn are ahead of it, so a client gets a new subscription's handle before the
// first change for it.
void TServer::FillFrames() {
  for (TSubscription* s : fDirty) {
    if (s->client->dead) continue;
    // The length does not count its own 4 bytes: with one number entry, pendingLen is 13 + 12 = 25
    // and len is 21.
    auto len = static_cast<std::uint32_t>(s->pendingLen - 4);
    char* head = s->pending.data();
    std::memcpy(head, &len, 4);
    head[4] = static_cast<char>(kChanges);
    std::memcpy(head + 5, &s->handle, 4);
    std::memcpy(head + 9, &s->pendingN, 4);
    s->client->out.append(s->pending.data(), s->pendingLen);
    s->pendingLen = kFrameHead;
    s->pendingN = 0;
    s->dirty = false;
  }
  fDirty.clear();
}

// Ends a client without freeing it. A null why means an ordinary disconnect, for which no row is
// printed.
void TServer::Drop(TClient& c, const char* why) {
  // A second pass would close a descriptor number that may already belong to a new client.
  if (c.dead) return;
  if (why && !fQuiet) std::fprintf(stderr, "kestrane-sim: dropped client %d: %s\n", c.fd, why);
  c.dead = true;
  for (auto& s : c.subs) {
    for (std::int32_t id : s->ids)
      if (IsId(id)) RemoveSub(IndexOf(id), s.get());
    // fDirty outlives the turn's events while the subscription is freed with its client, so its
    // pointer has to go here.
    if (s->dirty) fDirty.erase(std::remove(fDirty.begin(), fDirty.end(), s.get()), fDirty.end());
  }
  // The harness client has fd -1 and nothing to close.
  if (c.fd >= 0) {
    epoll_ctl(fEp, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
  }
}

void TServer::UpdateEpoll(TClient& c) {
  // Output is watched only while some is unsent. A socket with free room reports writable all the
  // time, and epoll_wait would return at once on every turn.
  bool want = c.out.size() > c.outOff;
  if (want == c.wantWrite) return;
  c.wantWrite = want;
  epoll_event ev{};
  ev.events = EPOLLIN | (want ? EPOLLOUT : 0u);
  ev.data.fd = c.fd;
  // A client the loop can no longer watch would wait forever: let it go.
  if (epoll_ctl(fEp, EPOLL_CTL_MOD, c.fd, &ev) != 0) Drop(c, "it cannot be watched");
}

void TServer::OnWritable(TClient& c) {
  while (c.out.size() > c.outOff) {
    ssize_t n = send(c.fd, c.out.data() + c.outOff, c.out.size() - c.outOff, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The socket is full: the rest stays in out, and UpdateEpoll asks to be told when there is
      // room.
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      Drop(c, nullptr);
      return;
    }
    c.outOff += static_cast<size_t>(n);
  }
  if (c.outOff == c.out.size()) {
    c.out.clear();
    c.outOff = 0;
  } else if (c.outOff > (1u << 20) && c.outOff * 2 > c.out.size()) {
    // Moves the unsent rest to the front, only when more than 1 MiB and over half the buffer has
    // been sent. With 3 of 5 MiB sent, 2 MiB move; with 3 of 8 sent, nothing does, which keeps the
    // copying below the amount sent.
    c.out.erase(0, c.outOff);
    c.outOff = 0;
  }
  if (c.out.size() - c.outOff > kMaxOutput) {
    Drop(c, "it does not read what it asked for");
    return;
  }
  UpdateEpoll(c);
}

void TServer::Accept() {
  // Takes every waiting client. The listening socket does not block, so the round ends with an
  // error once none is left.
  while (true) {
    int fd = accept4(fListen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) PauseAccept(errno);
      return;
    }
    // A pause ends every 200 ms, but this flag lasts until an accept succeeds, so an episode
    // prints one row at its start and one at its end.
    if (fAcceptShort) {
      fAcceptShort = false;
      if (!fQuiet) std::fputs("kestrane-sim: taking new clients again\n", stderr);
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    // Refused rather than kept unwatched: the client sees the close and may try again.
    if (epoll_ctl(fEp, EPOLL_CTL_ADD, fd, &ev) != 0) {
      if (!fQuiet) std::fprintf(stderr, "kestrane-sim: refused a client: %s\n", std::strerror(errno));
      close(fd);
      continue;
    }
    auto c = std::make_unique<TClient>();
    c->fd = fd;
    c->serial = fNextSerial++;
    // The number may be that of a client dropped earlier in this turn. The assignment then frees
    // that dead client, which Drop has already unhooked.
    fClients[fd] = std::move(c);
  }
}

void TServer::PauseAccept(int err) {
  if (fAcceptPaused) return;
  fAcceptPaused = true;
  fAcceptAgainAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  epoll_ctl(fEp, EPOLL_CTL_DEL, fListen, nullptr);
  if (!fAcceptShort && !fQuiet)
    std::fprintf(stderr, "kestrane-sim: cannot take a new client (%s); trying again every 0.2 s\n", std::strerror(err));
  fAcceptShort = true;
}

void TServer::ResumeAcceptWhenDue() {
  if (!fAcceptPaused || std::chrono::steady_clock::now() < fAcceptAgainAt) return;
  // Cleared before the socket is added again: PauseAccept returns at once while it is set, so a
  // failure here could not start a new wait.
  fAcceptPaused = false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fListen;
  // Waiting clients make it readable at once: Accept runs and pauses again if it must.
  if (epoll_ctl(fEp, EPOLL_CTL_ADD, fListen, &ev) != 0) PauseAccept(errno);
}

// Reads at most 64 times 64 KiB, which is 4 MiB, in a turn. What is left stays in the socket and
// epoll reports it again.
void TServer::OnReadable(TClient& c) {
  char buf[1 << 16];
  // Bounded per turn so that one busy client cannot starve the others.
  for (int rounds = 0; rounds < 64; ++rounds) {
    ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      Drop(c, nullptr);
      return;
    }
    if (n == 0) {
      Drop(c, c.in.empty() ? nullptr : "disconnected in the middle of a message");
      return;
    }
    c.in.append(buf, static_cast<size_t>(n));
    // After false the descriptor is closed, so the loop must not read from it again.
    if (!TakeInput(c)) return;
  }
}

// Frames are a u32 length, a type byte and length - 1 bytes of payload. Length 5 means 9 bytes in
// all, with 4 for the Reader. An incomplete frame stays in c.in for the next read.
bool TServer::TakeInput(TClient& c) {
  size_t off = 0;
  while (c.in.size() - off >= 4) {
    std::uint32_t len;
    std::memcpy(&len, c.in.data() + off, 4);
    // Length 0 would leave no type byte and make len - 1 wrap round. The upper limit keeps a
    // client from making the server buffer without end.
    if (len == 0 || len > kMaxFrame) {
      Drop(c, "frame length out of range");
      return false;
    }
    if (c.in.size() - off - 4 < len) break;
    Reader r(c.in.data() + off + 5, len - 1);
    auto type = static_cast<std::uint8_t>(c.in[off + 4]);
    if (!Handle(c, r, type)) {
      Drop(c, "malformed request");
      return false;
    }
    off += 4 + static_cast<size_t>(len);
  }
  // Cut once after all frames instead of once per frame. The views that Handle reads point into
  // c.in, so they must not be kept beyond the request.
  c.in.erase(0, off);
  // Checked here as well as in OnWritable, because many small requests in one read can ask for
  // large replies before anything is sent.
  if (c.out.size() - c.outOff > kMaxOutput) {
    Drop(c, "it does not read what it asked for");
    return false;
  }
  return true;
}

// Returns false only for a malformed request, which costs the client its connection. A well-formed
// request that cannot be met is answered and returns true. A missing seq shows up in the Bad()
// checks of the cases.
bool TServer::Handle(TClient& c, Reader& r, std::uint8_t type) {
  std::uint32_t seq = r.U32();
  switch (type) {
    case kResolve: {
      std::uint32_t n = r.U32();
      // Each name takes at least its 2 length bytes, so 10 bytes left allow at most 5 names. This
      // bounds the loop by the bytes that really arrived.
      if (r.Bad() || n > r.Left() / 2) return false;
      std::string reply;
      Writer w(reply);
      w.Begin(kResolved);
      w.U32(seq);
      w.U32(n);
      for (std::uint32_t i = 0; i < n; ++i) {
        std::string_view name = r.Bytes(r.U16());
        if (r.Bad()) return false;
        // An unknown name still gets an entry, with id -1, so that the reply matches the request
        // position by position.
        std::int32_t id = -1, kata = 0, len = 0;
        // The client library sends 256 bytes for a name that lacks its terminator. It is answered
        // as unknown instead of being looked up.
        if (name.size() <= 255) {
          auto it = fByName.find(Lower(name));
          if (it != fByName.end()) {
            const THotTag& t = fHot[it->second];
            id = static_cast<std::int32_t>(it->second + 1);
            kata = fTags[it->second].kata;
            // The room a value needs: the longest text with its terminator, 1 for a byte, 8 for a
            // double.
            len = t.isText ? static_cast<std::int32_t>(kMaxText + 1) : t.isByte ? 1 : 8;
          }
        }
        w.I32(id);
        w.I32(kata);
        w.I32(len);
      }
      w.Finish();
      if (!r.AtEnd()) return false;
      c.out += reply;
      return true;
    }
    case kSubscribe: {
      std::uint32_t n = r.U32();
      // The ids must fill the rest of the frame exactly. Dividing Left() avoids the overflow that
      // n * 4 could have, and the last test keeps the top bit of a position free for marking text
      // entries.
      if (r.Bad() || n != r.Left() / 4 || r.Left() % 4 != 0 || n > 0x7FFFFFFFu) return false;
      auto s = std::make_unique<TSubscription>();
      s->client = &c;
      s->handle = fNextHandle++;
      s->ids.resize(n);
      for (std::uint32_t i = 0; i < n; ++i) {
        s->ids[i] = r.I32();
        // An unknown id is hooked to nothing and never reports a change, but it keeps its
        // position.
        if (IsId(s->ids[i])) AddSub(IndexOf(s->ids[i]), s.get(), i);
      }
      // The handle is the success code. Current values are not sent; a client that wants them
      // reads them.
      Status(c, seq, s->handle, {});
      c.subs.push_back(std::move(s));
      return true;
    }
    case kRead: {
      std::uint32_t n = r.U32();
      // With the size checked up front the loop cannot run out of input, so the reply can be
      // written straight into c.out.
      if (r.Bad() || n != r.Left() / 4 || r.Left() % 4 != 0) return false;
      Writer w(c.out);
      w.Begin(kValues);
      w.U32(seq);
      w.U32(n);
      for (std::uint32_t i = 0; i < n; ++i) {
        std::int32_t id = r.I32();
        const bool known = IsId(id);
        // An unknown id is answered as -1 with an empty value and keeps its place in the reply.
        w.I32(known ? id : -1);
        PutValue(w, known ? ValueOf(IndexOf(id)) : TValue{});
      }
      w.Finish();
      return true;
    }
    case kWrite: {
      auto origin = static_cast<Origin>(r.U8());
      std::uint32_t n = r.U32();
      // An entry takes at least 5 bytes: 4 for the id and 1 for the value.
      if (r.Bad() || n > r.Left() / 5) return false;
      std::vector<std::pair<size_t, TValue>> batch;
      std::vector<TDeviceWrite> jobs;
      batch.reserve(n);
      std::string refused;
      // This pass checks and collects; nothing is written before the whole batch is known to be
      // good. After a refusal it goes on, because a malformed rest must still drop the client, but
      // only the first reason is kept.
      for (std::uint32_t i = 0; i < n; ++i) {
        std::int32_t id = r.I32();
        TValue v = GetValue(r);
        if (r.Bad()) return false;
        if (!IsId(id)) {
          if (refused.empty()) refused = "unknown tag id " + std::to_string(id);
          continue;
        }
        const size_t idx = IndexOf(id);
        // Only text against number counts as a mismatch: a number tag takes both kNum and kByte.
        if (fHot[idx].isText != (v.kind == kText)) {
          if (refused.empty()) refused = "value of the wrong type for tag " + fTags[idx].name;
        } else if (v.kind == kText && v.text.size() > kMaxText) {
          if (refused.empty()) refused = "text too long for tag " + fTags[idx].name;
        } else {
          TDeviceWrite job;
          std::string why = CheckDeviceWrite(idx, v, job);
          if (!why.empty() && refused.empty()) refused = why;
          if (fTags[idx].hasModbus) {
            // batch.size() is the index this entry is about to get, which keeps jobs and batch in
            // step. With a plain tag at 0 and a device tag at 1, jobs grows to 2 and the job goes
            // to index 1.
            jobs.resize(batch.size() + 1);
            jobs[batch.size()] = std::move(job);
          }
        }
        batch.emplace_back(idx, std::move(v));
      }
      if (!r.AtEnd()) return false;
      // All or nothing: a batch with one bad entry writes no value.
      if (!refused.empty()) {
        Status(c, seq, -3, refused);
        return true;
      }
      // Device tags are written in the order given; the answer waits for the last of them.
      // (Across devices this is not all or nothing: each device answers for itself.)
      const Origin o = origin == kOriginCli ? kOriginCli : kOriginApi;
      std::uint64_t reply = 0;
      jobs.resize(batch.size());
      for (size_t i = 0; i < batch.size(); ++i) {
        auto& [idx, v] = batch[i];
        if (fTags[idx].hasModbus) {
          // The first device tag opens the reply and the others share it. Its success code is the
          // size of the whole batch, plain tags included.
          if (!reply) reply = NewReply(c, seq, static_cast<std::int32_t>(batch.size()));
          QueueDeviceWrite(c, reply, o, idx, std::move(v), std::move(jobs[i]));
          continue;
        }
        if (v.kind == kText) SetText(idx, std::move(v.text));
        else SetNumber(idx, v.num);
        // Plain tags are logged at once; device tags are logged in TakeDeviceEvents, when the
        // outcome is known.
        Log(o, idx);
      }
      // Also answers an empty batch, with code 0.
      if (!reply) Status(c, seq, static_cast<std::int32_t>(batch.size()), {});
      return true;
    }
    case kList: {
      if (!r.AtEnd() || r.Bad()) return false;
      Writer w(c.out);
      w.Begin(kTags);
      w.U32(seq);
      w.U32(static_cast<std::uint32_t>(fTags.size()));
      for (size_t i = 0; i < fTags.size(); ++i) {
        w.I32(static_cast<std::int32_t>(i + 1));
        w.I32(fTags[i].kata);
        w.U8(fHot[i].isByte ? kFlagByte : 0);
        w.Str(fTags[i].name);
        PutValue(w, ValueOf(i));
      }
      w.Finish();
      return true;
    }
    case kSet: {
      std::string_view name = r.Str();
      std::string_view text = r.Str();
      if (r.Bad() || !r.AtEnd()) return false;
      auto it = fByName.find(Lower(name));
      if (it == fByName.end()) {
        Status(c, seq, -1, "unknown tag \"" + std::string(name) + "\"");
        return true;
      }
      const THotTag& t = fHot[it->second];
      const std::string& tname = fTags[it->second].name;
      // Status tags come here only to be refused by CheckDeviceWrite, so whatever reaches the
      // queue has a device behind it.
      if (fTags[it->second].hasModbus || fTags[it->second].onlineOf >= 0) {
        TValue v;
        if (t.isText) {
          v.kind = kText;
          v.text = std::string(text);
        } else {
          v.kind = kNum;
          if (!ParseNumber(text, v.num)) {
            Status(c, seq, -2, "\"" + std::string(text) + "\" is not a number (tag " + tname + " holds numbers)");
            return true;
          }
        }
        TDeviceWrite job;
        std::string why = CheckDeviceWrite(it->second, v, job);
        if (!why.empty()) {
          Status(c, seq, -2, why);
          return true;
        }
        QueueDeviceWrite(c, NewReply(c, seq, 0), kOriginCli, it->second, std::move(v), std::move(job));
        return true;
      }
      if (t.isText) {
        if (text.size() > kMaxText) {
          Status(c, seq, -2, "text longer than " + std::to_string(kMaxText) + " bytes");
          return true;
        }
        SetText(it->second, std::string(text));
      } else {
        double v;
        if (!ParseNumber(text, v)) {
          Status(c, seq, -2, "\"" + std::string(text) + "\" is not a number (tag " + tname + " holds numbers)");
          return true;
        }
        // Stricter than kWrite, where SetNumber would turn 300 into 255: here it is refused.
        // Written as a negated range so that NaN fails too.
        if (t.isByte && !(v >= 0 && v <= 255)) {
          Status(c, seq, -2, "tag " + tname + " holds a byte: 0 to 255");
          return true;
        }
        SetNumber(it->second, v);
      }
      Log(kOriginCli, it->second);
      Status(c, seq, 0, {});
      return true;
    }
    case kWrites: {
      if (!r.AtEnd() || r.Bad()) return false;
      std::string text;
      for (const TLogEntry& e : fLog) {
        time_t secs = static_cast<time_t>(e.unixMs / 1000);
        tm tmv;
        gmtime_r(&secs, &tmv);
        char ts[96];
        std::snprintf(ts, sizeof ts, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tmv.tm_year + 1900, tmv.tm_mon + 1,
                      tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, static_cast<int>(e.unixMs % 1000));
        // One row per write with tabs between the columns: number, UTC time, set or api, tag name,
        // value and, if there is one, the note. The number goes on counting when old entries are
        // dropped, so a first row above 1 shows that some are gone.
        text += std::to_string(e.seq) + '\t' + ts + '\t' + (e.origin == kOriginCli ? "set" : "api") + '\t' +
                fTags[e.tag].name + '\t';
        if (e.value.kind == kText) {
          text += '"';
          AppendJsonEscaped(text, e.value.text);
          text += '"';
        } else {
          AppendGeneral(text, e.value.num);
        }
        if (!e.note.empty()) text += '\t' + e.note;
        text += '\n';
      }
      Status(c, seq, static_cast<std::int32_t>(fLog.size()), text);
      return true;
    }
    case kNotes: {
      if (!r.AtEnd() || r.Bad()) return false;
      std::string text;
      for (const TColdTag& t : fTags)
        if (!t.note.empty()) text += t.name + '\t' + t.note + '\n';
      Status(c, seq, 0, text);
      return true;
    }
    // Adds delta to every plain number tag and answers with how many really changed.
    case kBump: {
      double delta = r.F64();
      if (r.Bad() || !r.AtEnd()) return false;
      std::int32_t changed = 0;
      for (size_t i = 0; i < fHot.size(); ++i) {
        const THotTag& t = fHot[i];
        if (t.isText || fTags[i].hasModbus || fTags[i].onlineOf >= 0) continue;
        // Bytes wrap round: 250 + 10 gives 4. The second fmod is for negative sums: 3 - 5 is -2,
        // plus 256 is 254.
        double v = t.isByte ? std::fmod(std::fmod(t.num + delta, 256) + 256, 256) : t.num + delta;
        // Copied first because t refers to the tag that SetNumber changes. A byte moved by 256
        // ends where it was and is not counted.
        double before = t.num;
        SetNumber(i, v);
        if (!SameBits(before, t.num)) ++changed;
      }
      Status(c, seq, changed, {});
      return true;
    }
    default: return false;
  }
}

// How long epoll_wait may sleep: until the next generator or the end of an accept pause, at most
// an hour, and without limit (-1) if neither is pending.
int TServer::NextTimeoutMs() {
  auto now = std::chrono::steady_clock::now();
  auto next = now + std::chrono::hours(1);
  bool any = fAcceptPaused;
  if (fAcceptPaused) next = fAcceptAgainAt;
  for (size_t i : fGenerated) {
    any = true;
    next = std::min(next, fTags[i].nextTick);
  }
  if (!any) return -1;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
  // The cast cut off the fraction, so 1 is added to avoid waking early and spinning: 12.7 ms
  // becomes 13. An overdue time of -5 gives -4, which is raised to 0.
  return static_cast<int>(std::clamp<long long>(ms + 1, 0, 3600000));
}

// Computes the generators that are due. The local step is the number of seconds to the next tick,
// while g.step is the amount by which a value moves.
void TServer::Tick() {
  auto now = std::chrono::steady_clock::now();
  double t = std::chrono::duration<double>(now - fStart).count();
  for (size_t i : fGenerated) {
    TColdTag& tag = fTags[i];
    const TGenerator& g = tag.gen;
    if (now < tag.nextTick) continue;
    double step = g.period;
    double v = fHot[i].num;
    switch (g.kind) {
      case TGenKind::Counter:
        v += g.step;
        // Starts over instead of carrying the excess: with max 10, min 2 and step 3, 9 goes to 12
        // and so to 2. Without a minimum it restarts at 0.
        if (g.hasMax && v > g.max) v = g.hasMin ? g.min : 0;
        break;
      case TGenKind::Sine:
        // Without an interval, a period is drawn in 20 points: 10 s gives one every 0.5 s.
        step = g.interval > 0 ? g.interval : g.period / 20;
        // Computed from the time since the start and not from the last value, so a late tick does
        // not shift the wave.
        v = g.offset + g.amplitude * std::sin(2 * M_PI * t / g.period);
        break;
      case TGenKind::Square:
        step = g.interval > 0 ? g.interval : g.period / 20;
        // The first half of a period gives max, the second min: with a period of 10 s, t = 3 gives
        // max and t = 7 gives min.
        v = std::fmod(t, g.period) < g.period / 2 ? g.max : g.min;
        break;
      case TGenKind::RandomWalk: {
        std::uniform_real_distribution<double> d(-g.step, g.step);
        v += d(fRng);
        if (g.hasMin) v = std::max(v, g.min);
        if (g.hasMax) v = std::min(v, g.max);
        break;
      }
      case TGenKind::None: break;
    }
    SetNumber(i, v);
    // Counted from the planned time, not from now, so small delays do not add up.
    tag.nextTick += std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(step));
    if (tag.nextTick < now) tag.nextTick = now;  // after a stall, do not replay the missed steps
  }
}

// Returns 1 when the setup fails and 0 once the loop has ended. The guards below are destroyed in
// reverse order on every return, so the socket file goes before the listening socket is closed.
int TServer::Run(const std::string& path) {
  sockaddr_un addr{};
  // Equal is too long as well, since the copy below includes the terminating 0.
  if (path.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "kestrane-sim: socket path too long: %s\n", path.c_str());
    return 1;
  }
  // A socket file left by a dead server is replaced; a live server keeps its socket.
  int probe = ConnectUnix(path);
  if (probe >= 0) {
    close(probe);
    std::fprintf(stderr, "kestrane-sim: another server already listens on %s\n", path.c_str());
    return 1;
  }
  struct stat st;
  // Only a socket is removed. If another kind of file has this name, it stays and bind fails.
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());

  fListen = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const TFd listenFd(fListen);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (fListen < 0 || bind(fListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fListen, 64) != 0) {
    std::fprintf(stderr, "kestrane-sim: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  // Owner and group at most, as far as the umask allowed bind(): a service started with
  // UMask=0007 shares its socket with its group; with the usual 0022 only the owner may connect.
  struct stat made {};
  // On Linux bind() creates the file as 0777 less the umask: with 0007 that is 0770, and 0660
  // remains; with 0022 it is 0755, and 0640 remains, where the group lacks the write right that
  // connecting needs.
  chmod(path.c_str(), stat(path.c_str(), &made) == 0 ? (made.st_mode & 0660) : 0600);
  // From here on the socket file is ours: removed however the server ends.
  const TUnlink socketFile(path);

  sigset_t mask, oldMask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  // Blocked before StartDevices because new threads inherit the mask. A thread that left these
  // signals unblocked could take one, and it would end the process instead of reaching the
  // descriptor.
  sigprocmask(SIG_BLOCK, &mask, &oldMask);
  signal(SIGPIPE, SIG_IGN);
  const TFd sfd(signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));
  if (sfd.fd < 0) {
    // Without the descriptor the blocked signals could never stop the server: unblock them.
    const int err = errno;
    sigprocmask(SIG_SETMASK, &oldMask, nullptr);
    std::fprintf(stderr, "kestrane-sim: cannot watch for stop signals: %s\n", std::strerror(err));
    return 1;
  }

  fEp = epoll_create1(EPOLL_CLOEXEC);
  const TFd epFd(fEp);
  if (fEp < 0) {
    std::fprintf(stderr, "kestrane-sim: cannot create the event loop: %s\n", std::strerror(errno));
    return 1;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fListen;
  bool watched = epoll_ctl(fEp, EPOLL_CTL_ADD, fListen, &ev) == 0;
  ev.data.fd = sfd.fd;
  watched = watched && epoll_ctl(fEp, EPOLL_CTL_ADD, sfd.fd, &ev) == 0;
  // Created before the device threads that write to it. StopDevices closes it, through the
  // destructor if Run returns early.
  fWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ev.data.fd = fWake;
  watched = watched && fWake >= 0 && epoll_ctl(fEp, EPOLL_CTL_ADD, fWake, &ev) == 0;
  if (!watched) {
    std::fprintf(stderr, "kestrane-sim: cannot watch the socket: %s\n", std::strerror(errno));
    return 1;
  }

  auto now = std::chrono::steady_clock::now();
  for (TColdTag& t : fTags) t.nextTick = now;

  std::printf("kestrane-sim: serving %zu tags on %s\n", fTags.size(), path.c_str());
  std::fflush(stdout);
  StartDevices();

  bool stop = false;
  epoll_event events[64];
  while (!stop) {
    int n = epoll_wait(fEp, events, 64, NextTimeoutMs());
    // After an interrupted wait n is -1, so no event is handled, but the timed work below still
    // runs.
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == fListen) {
        Accept();
      } else if (fd == sfd.fd) {
        // The turn is still completed, so waiting output gets one more Flush before the loop ends.
        stop = true;
      } else if (fd == fWake) {
        TakeDeviceEvents();
      } else {
        // Looked up for each event, because an earlier one in the same batch may have dropped this
        // client.
        auto it = fClients.find(fd);
        if (it == fClients.end() || it->second->dead) continue;
        TClient& c = *it->second;
        // Errors and hang-ups go through recv as well, which hands over the remaining bytes before
        // it reports the end.
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) OnReadable(c);
        if (!c.dead && (events[i].events & EPOLLOUT)) OnWritable(c);
      }
    }
    // Flush comes last: it sends what Tick changed in this same turn and frees the clients that
    // were dropped.
    Tick();
    ResumeAcceptWhenDue();
    Flush();
  }
  StopDevices();
  for (auto& [fd, c] : fClients)
    if (!c->dead) close(fd);  // a dropped client's descriptor is closed already
  fClients.clear();
  return 0;
}

}  // namespace

// A server whose loop never runs, with one client that has no descriptor. Generators do not tick
// here, so values change through requests alone.
struct TServerHarness::TImpl {
  TServer server;
  TClient client;
  explicit TImpl(std::vector<TTag> tags) : server(std::move(tags)) { server.fQuiet = true; }
};

TServerHarness::TServerHarness(std::vector<TTag> tags) : d(std::make_unique<TImpl>(std::move(tags))) {}
TServerHarness::~TServerHarness() = default;

// The bytes may be split anywhere; an incomplete frame waits for the next call. Once the client
// has been dropped, every later call returns false.
bool TServerHarness::Feed(std::string_view bytes) {
  if (d->client.dead) return false;
  d->client.in.append(bytes);
  const bool alive = d->server.FeedUnconnected(d->client);
  d->server.FillChanges();
  return alive;
}

// Hands over the replies and change frames collected so far. outOff stays 0 because nothing is
// sent here, so emptying out is enough.
std::string TServerHarness::TakeOutput() {
  std::string out;
  out.swap(d->client.out);
  return out;
}

int Serve(std::vector<TTag> tags, const std::string& socketPath) {
  TServer s(std::move(tags));
  return s.Run(socketPath);
}

// Blocks until the server ends and returns Run's exit code. The warnings are printed first because
// file is moved into the server.
int Serve(TTagFile file, const std::string& socketPath) {
  for (const auto& w : file.warnings) std::fprintf(stderr, "kestrane-sim: warning: %s\n", w.c_str());
  TServer s(std::move(file));
  return s.Run(socketPath);
}

}  // namespace ksim
