/*
 * Checks one broker connection the way a run would make it and reports each step: name lookup,
 * TCP, TLS when configured, MQTT login, subscriptions, disconnect. DoctorTarget copies the
 * settings, CheckConnection runs a TCheck over that copy, and the Format functions turn the report
 * into text. The steps share one TCheck and must run in order, since each uses what an earlier one
 * left: the link config, the addresses, the socket, the TLS session. The first failing step
 * records its line and one piece of advice and ends the check, while a warning lets it go on.
 */
#include "runtime/doctor/ConnectionDoctor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <regex>
#include <thread>

#include "runtime/Clock.h"
#include "runtime/LinkConfig.h"
#include "runtime/LogText.h"
#include "runtime/TlsCheck.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// gmtime_r fills a caller-owned tm, so threads do not share a static one. 0 gives "1970-01-01
// 00:00:00 UTC".
std::string UtcText(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

std::string KindName(TMQTTBrokerType k) {
  switch (k) {
    case brkAWS: return "AWS IoT";
    case brkAzure: return "Azure IoT Hub";
    default: return "MQTT";
  }
}

// SIGPIPE is held back on this thread while the check writes to sockets that may close under it
// (OpenSSL writes with write(), which raises it); one raised meanwhile is dropped.
class TNoSigPipe {
 public:
  TNoSigPipe() {
    sigemptyset(&fPipe);
    // The set holds SIGPIPE alone, because the destructor also uses it to name the signal to take.
    sigaddset(&fPipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // Remembers a SIGPIPE that was already pending, so that the destructor does not swallow one
    // the check did not cause.
    fWasPending = sigismember(&pending, SIGPIPE) == 1;
    // The old mask is saved whole: if the thread had SIGPIPE blocked before, it stays blocked
    // afterwards.
    pthread_sigmask(SIG_BLOCK, &fPipe, &fOld);
  }
  ~TNoSigPipe() {
    sigset_t pending;
    sigpending(&pending);
    // The pending signal must be taken before the mask is restored, or it would be delivered at
    // that moment and by default end the process.
    if (!fWasPending && sigismember(&pending, SIGPIPE) == 1) {
      // With a zero timeout sigtimedwait only polls and never blocks here.
      timespec zero{0, 0};
      sigtimedwait(&fPipe, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &fOld, nullptr);
  }
  // A copy would restore the mask a second time, so copying is ruled out.
  TNoSigPipe(const TNoSigPipe&) = delete;
  TNoSigPipe& operator=(const TNoSigPipe&) = delete;

 private:
  sigset_t fPipe, fOld;
  bool fWasPending = false;
};

// Ready means "try the socket call again", not "data is there": it also covers error states of the
// descriptor.
enum class TWait { Ready, Timeout, Cancelled };

// Waits for fd in slices, so that a cancel request is seen within a tenth of a second.
TWait WaitFd(int fd, short events, Clock::time_point deadline, const std::atomic<bool>* cancel) {
  for (;;) {
    // Cancel is looked at before the deadline, so it wins when both apply.
    if (cancel && cancel->load()) return TWait::Cancelled;
    // The cast drops fractions, so less than one millisecond left counts as a timeout. A deadline
    // already passed returns without polling at all.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return TWait::Timeout;
    pollfd p{fd, events, 0};
    // With 250 ms left the slices are 100, 100 and 50 ms, so the last one does not overrun the
    // deadline.
    const int n = poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
    // Hang-ups and a failed poll count as ready, because the caller's next socket or SSL call then
    // reports the actual error. EINTR and an empty slice go round again.
    if (n > 0 || (n < 0 && errno != EINTR)) return TWait::Ready;
  }
}

// One connection: a non-blocking socket with TLS on it or not.
struct TConn {
  // The connection owns fd, ctx and ssl, and releases whichever were set; -1 and null mean not yet
  // made.
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  // Not owned, and may be null when the check cannot be cancelled.
  const std::atomic<bool>* cancel = nullptr;

  ~TConn() {
    // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and the
    // close below is the only one.
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) close(fd);
  }

  // rClosed means the peer ended the connection, with or without a proper goodbye. rError comes
  // with a text in err.
  enum TResult { rOk, rClosed, rError, rTimeout, rCancelled };

  // Maps a wait to a result: rOk only says that the call may be tried again.
  TResult Waited(TWait w) const {
    return w == TWait::Timeout ? rTimeout : w == TWait::Cancelled ? rCancelled : rOk;
  }

  // For an SSL call that returned n <= 0: wait as it asks, or say why it cannot go on.
  TResult SslWait(int n, Clock::time_point deadline, std::string& err) {
    // SSL_get_error also looks at this thread's error queue, so callers clear the queue before
    // each SSL call; a stale entry would be taken for this call's failure.
    switch (SSL_get_error(ssl, n)) {
      // The direction comes from OpenSSL and not from the caller: a read may have to send first,
      // and a write may have to receive.
      case SSL_ERROR_WANT_READ: return Waited(WaitFd(fd, POLLIN, deadline, cancel));
      case SSL_ERROR_WANT_WRITE: return Waited(WaitFd(fd, POLLOUT, deadline, cancel));
      case SSL_ERROR_ZERO_RETURN: return rClosed;
      case SSL_ERROR_SYSCALL:
        // The OpenSSL queue is asked first, then errno. When neither has anything to say, the peer
        // dropped the connection without a close_notify, which counts as closed.
        err = SslErrors();
        if (err.empty() && errno != 0) err = std::strerror(errno);
        return err.empty() ? rClosed : rError;
      default:
        err = SslErrors();
        return rError;
    }
  }

  // Returns rOk only when all of data is handed over. Partial writes move done forward, and the
  // one deadline covers the whole loop.
  TResult Write(const std::string& data, Clock::time_point deadline, std::string& err) {
    size_t done = 0;
    while (done < data.size()) {
      if (ssl) {
        ERR_clear_error();
        const int n = SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done));
        if (n > 0) {
          done += static_cast<size_t>(n);
          continue;
        }
        // done is unchanged here, so the retry passes the same pointer and length, as OpenSSL
        // demands of a repeated SSL_write.
        if (TResult r = SslWait(n, deadline, err); r != rOk) return r;
        continue;
      }
      // MSG_NOSIGNAL turns a write to a closed peer into EPIPE, which is reported as rClosed
      // below.
      const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (TResult r = Waited(WaitFd(fd, POLLOUT, deadline, cancel)); r != rOk) return r;
      } else {
        err = std::strerror(errno);
        return errno == EPIPE || errno == ECONNRESET ? rClosed : rError;
      }
    }
    return rOk;
  }

  // Reads exactly n bytes into out (or drops them when out is null).
  TResult Read(char* out, size_t n, Clock::time_point deadline, std::string& err) {
    // Takes the bytes to be dropped, at most 4096 at a time, so that a large packet costs no
    // memory.
    char scratch[4096];
    size_t done = 0;
    while (done < n) {
      char* to = out ? out + done : scratch;
      const size_t want = out ? n - done : std::min(n - done, sizeof scratch);
      if (ssl) {
        ERR_clear_error();
        const int got = SSL_read(ssl, to, static_cast<int>(want));
        if (got > 0) {
          done += static_cast<size_t>(got);
          continue;
        }
        if (TResult r = SslWait(got, deadline, err); r != rOk) return r;
        continue;
      }
      const ssize_t got = recv(fd, to, want, 0);
      if (got > 0) {
        done += static_cast<size_t>(got);
      } else if (got == 0) {
        // An end of stream is rClosed even in the middle of a packet. want is at least 1 here, so
        // 0 cannot mean an empty request.
        return rClosed;
      } else if (errno == EAGAIN || errno == EINTR) {
        if (TResult r = Waited(WaitFd(fd, POLLIN, deadline, cancel)); r != rOk) return r;
      } else {
        err = std::strerror(errno);
        return errno == ECONNRESET ? rClosed : rError;
      }
    }
    return rOk;
  }

  // One MQTT packet: its first byte and its body (bodies of more than 1 MiB are read and dropped).
  TResult Packet(std::uint8_t& type, std::string& body, Clock::time_point deadline, std::string& err) {
    // The caller gets whole packets only: any result other than rOk leaves the stream at an
    // unknown position, and the connection must not be read further.
    char b = 0;
    if (TResult r = Read(&b, 1, deadline, err); r != rOk) return r;
    type = static_cast<std::uint8_t>(b);
    size_t len = 0;
    for (int i = 0, shift = 0;; ++i, shift += 7) {
      if (TResult r = Read(&b, 1, deadline, err); r != rOk) return r;
      // The length comes in groups of 7 bits, lowest first, and the high bit announces another
      // byte. C1 02 gives 0x41 + (2 << 7) = 65 + 256 = 321.
      len |= static_cast<size_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) break;
      // A fourth byte that announces a fifth is refused, so the length stays at or below 268435455
      // and the shift at or below 21.
      if (i == 3) {
        err = "the broker sent a malformed packet";
        return rError;
      }
    }
    const bool keep = len <= (1u << 20);
    // A dropped body comes back empty, so callers must check its size before they index it. Its
    // bytes are still read, or the next packet would start in the middle of this one.
    body.assign(keep ? len : 0, '\0');
    return Read(keep ? body.data() : nullptr, len, deadline, err);
  }
};

// An MQTT string: a 16-bit length, high byte first, then the bytes. "MQTT" becomes 00 04 4D 51 54
// 54. s must not exceed 65535 bytes, since the length field holds no more.
void PutString(std::string& out, const std::string& s) {
  out += static_cast<char>((s.size() >> 8) & 0xFF);
  out += static_cast<char>(s.size() & 0xFF);
  out += s;
}

// Frames a body with its first byte and the same 7-bit length that TConn::Packet reads: a body of
// 321 bytes gets C1 02.
std::string Packet(std::uint8_t type, const std::string& body) {
  std::string out(1, static_cast<char>(type));
  size_t len = body.size();
  // The loop body runs at least once, because an empty body still needs its length byte:
  // DISCONNECT is E0 00.
  do {
    std::uint8_t d = len & 0x7F;
    len >>= 7;
    if (len) d |= 0x80;
    out += static_cast<char>(d);
  } while (len);
  return out + body;
}

// The CONNECT a run sends: MQTT 3.1.1, the run's clean-session flag, keep-alive 300 s, no will.
std::string ConnectPacket(const TMqttLinkConfig& cfg) {
  std::string body;
  PutString(body, "MQTT");
  // Protocol level 4 stands for MQTT 3.1.1.
  body += static_cast<char>(4);
  std::uint8_t flags = cfg.cleanSession ? 0x02 : 0x00;
  // 0x80 announces a user name and 0x40 a password. Both must then follow the client id in that
  // order, as the broker finds the fields by these flags alone.
  if (cfg.credentials) flags |= 0xC0;
  body += static_cast<char>(flags);
  // High byte first: 300 is sent as 01 2C.
  body += static_cast<char>((cfg.keepAlive >> 8) & 0xFF);
  body += static_cast<char>(cfg.keepAlive & 0xFF);
  PutString(body, cfg.clientId);
  if (cfg.credentials) {
    PutString(body, cfg.user);
    PutString(body, cfg.pass);
  }
  return Packet(0x10, body);
}

// Gives "host:port", with an IPv6 host in brackets so that its own colons stay apart from the
// port's. Any family other than AF_INET6 is read as IPv4.
std::string AddressText(const sockaddr* a) {
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (a->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  const auto* in4 = reinterpret_cast<const sockaddr_in*>(a);
  inet_ntop(AF_INET, &in4->sin_addr, host, sizeof host);
  port = ntohs(in4->sin_port);
  return std::string(host) + ":" + std::to_string(port);
}

// Cuts the port and the brackets off AddressText. In "[::1]:8883" the last colon is at 5, so 5 - 2
// = 3 characters from position 1 give "::1".
std::string HostText(const sockaddr* a) {
  std::string s = AddressText(a);
  return s.substr(s.front() == '[' ? 1 : 0, s.rfind(':') - (s.front() == '[' ? 2 : 0));
}

// Held jointly by the waiting caller and the lookup thread, so whichever finishes last frees it. m
// guards all the other members.
struct TResolved {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  std::vector<sockaddr_storage> addresses;
};

// getaddrinfo cannot be given a time limit: it runs on a thread of its own, and one that is still
// waiting for the name service when the limit passes finishes later by itself.
int Resolve(const std::string& host, int port, Clock::time_point deadline, const std::atomic<bool>* cancel,
            std::vector<sockaddr_storage>& out, bool& timedOut) {
  auto st = std::make_shared<TResolved>();
  // host and port are captured by value: the caller may have returned, and its strings may be
  // gone, before getaddrinfo does.
  std::thread([st, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    std::lock_guard<std::mutex> lock(st->m);
    st->rc = rc;
    for (addrinfo* a = res; a; a = a->ai_next) {
      sockaddr_storage s{};
      // The addresses are copied out because freeaddrinfo below releases the list they live in.
      std::memcpy(&s, a->ai_addr, std::min<size_t>(a->ai_addrlen, sizeof s));
      st->addresses.push_back(s);
    }
    if (res) freeaddrinfo(res);
    // Set under the lock after rc and addresses, so a caller that sees done also sees the complete
    // result.
    st->done = true;
    st->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(st->m);
  while (!st->done) {
    // Cancelling sets timedOut too, so the caller must test for a cancel before it reports a
    // timeout. A result that is already there wins over both, as the loop tests done first.
    if ((cancel && cancel->load()) || Clock::now() >= deadline) {
      timedOut = true;
      return EAI_AGAIN;
    }
    // Nothing signals cv on a cancel, hence the 100 ms slices. The wait gives up the mutex, which
    // the lookup thread needs to store its result.
    st->cv.wait_for(lock, std::chrono::milliseconds(100));
  }
  timedOut = false;
  out = st->addresses;
  return st->rc;
}

// Indexed by the CONNACK return code. Entry 0 (accepted) only fills the place, as Login uses the
// table for refusals alone.
const char* kConnackText[] = {"",
                              "unacceptable protocol version (the broker does not speak MQTT 3.1.1)",
                              "client id rejected",
                              "server unavailable",
                              "bad user name or password",
                              "not authorised"};

class TCheck {
 public:
  // Target, options, callback and report are held by reference and must outlive the check.
  // t.broker must not be null; CheckConnection tests that first.
  TCheck(const TDoctorTarget& t, const TDoctorOptions& o, const std::function<void(const TStepLine&)>& onLine,
         TBrokerReport& r)
      : fT(t), fB(*t.broker), fO(o), fOnLine(onLine), fR(r) {
    fConn.cancel = o.cancel;
  }

  void Run() {
    // The || chain stops at the first step that returns false, and a broker without TLS skips Tls.
    // passed is therefore set only when each step that applies has succeeded.
    if (!Prepare() || !Name() || !Tcp() || (fCfg.tls && !Tls()) || !Login() || !Subscribe() || !Disconnect())
      return;
    fR.passed = true;
  }

 private:
  const TDoctorTarget& fT;
  const TBroker& fB;
  const TDoctorOptions& fO;
  const std::function<void(const TStepLine&)>& fOnLine;
  TBrokerReport& fR;
  TMqttLinkConfig fCfg;
  std::string fKeyError;  // the Azure key could not make a token
  // Unix seconds, read once in Prepare, so that the link config and the expiry shown by Login
  // start from the same moment.
  std::int64_t fNow = 0;
  // In the order the name service gave them, which is the order Tcp tries them in.
  std::vector<sockaddr_storage> fAddresses;
  std::string fPeer;  // the address connected to
  // Before the connection: its TLS objects point at the watch, so they must go first.
  std::unique_ptr<TTlsWatch> fWatch;
  TConn fConn;

  // Each line goes both into the report and at once to the callback, so a caller can show progress
  // while later steps still wait.
  void Line(TStepState s, const char* step, std::string text) {
    TStepLine l{s, step, std::move(text)};
    fR.lines.push_back(l);
    if (fOnLine) fOnLine(l);
  }
  // Returns false so that a step can end with "return Fail(...)". The report holds one advice
  // text, which suffices because the first failure ends the run.
  bool Fail(const char* step, std::string what, std::string todo) {
    Line(TStepState::Fail, step, std::move(what));
    fR.todo = std::move(todo);
    return false;
  }
  // Counts from the moment of the call. A step takes it once and hands the same point to all its
  // reads and writes; calling it per packet would let a slow broker stretch the step without
  // limit.
  Clock::time_point Deadline() const { return Clock::now() + std::chrono::milliseconds(fO.stepTimeoutMs); }
  std::string Limit() const {
    char buf[32];
    // %g leaves out trailing zeros: 5000 ms reads "5 s", 1500 ms reads "1.5 s".
    std::snprintf(buf, sizeof buf, "%g s", fO.stepTimeoutMs / 1000.0);
    return buf;
  }
  bool Cancelled(const char* step) {
    if (!fO.cancel || !fO.cancel->load()) return false;
    // The advice is empty on purpose of the format: FormatTodo prints nothing for it.
    Fail(step, "the check was cancelled", "");
    return true;
  }
  // A failure that the TLS watch explains better than the step's own words (a TLS 1.3 broker
  // refuses our certificate only after the handshake, when we read).
  bool TlsExplains() {
    // Without a watch (no TLS step) or a cause found by it, the caller goes on with its own
    // explanation.
    if (!fWatch || fWatch->Result().cause == TTlsCause::None) return false;
    Fail("TLS", fWatch->Result().what, fWatch->Result().todo);
    return true;
  }

  bool Prepare() {
    // fO.unixNow, when set, takes the place of the system clock.
    fNow = fO.unixNow ? fO.unixNow() : SystemClock().UnixNow();
    std::string err;
    try {
      if (!BrokerLinkConfig(fB, fNow, fCfg, err)) return Fail("Name", err, "choose a broker type in the settings");
    } catch (const std::exception& e) {
      // Kept instead of failing here, so that the name, TCP and TLS steps still run; Login reports
      // it when its turn comes.
      fKeyError = e.what();
    }
    return true;
  }

  bool Name() {
    const std::string& host = fCfg.host;
    if (host.empty()) return Fail("Name", "the endpoint is not set", "enter the broker's endpoint (host name or address)");
    // The whole host must match, as in "abc123-ats.iot.eu-west-1.amazonaws.com". A mismatch only
    // warns, and the lookup goes on with the host as entered.
    if (fB.fBrokerType == brkAWS &&
        !std::regex_match(host, std::regex(R"([a-z0-9]+(-ats)?\.iot\.[a-z0-9-]+\.amazonaws\.com(\.cn)?)",
                                           std::regex::icase)))
      Line(TStepState::Warn, "Name",
           Quoted(host) + " does not look like an AWS IoT data endpoint (expected PREFIX-ats.iot.REGION.amazonaws.com, "
                          "shown by \"aws iot describe-endpoint --endpoint-type iot:Data-ATS\")");
    // A search anchored at the end, so only the domain is judged and the hub name in front may be
    // anything.
    if (fB.fBrokerType == brkAzure &&
        !std::regex_search(host, std::regex(R"(\.azure-devices\.(net|cn|us|de)$)", std::regex::icase)))
      Line(TStepState::Warn, "Name",
           Quoted(host) + " does not end in the IoT Hub domain (expected HUBNAME.azure-devices.net)");
    bool timedOut = false;
    const int rc = Resolve(host, fCfg.port, Deadline(), fO.cancel, fAddresses, timedOut);
    // Must come before the timedOut test, because Resolve reports a cancel as a timeout as well.
    if (Cancelled("Name")) return false;
    if (timedOut)
      return Fail("Name", "no answer from the name service for " + Quoted(host) + " within " + Limit(),
                  "check this computer's DNS settings (/etc/resolv.conf) and its network");
    if (rc != 0 || fAddresses.empty())
      return Fail("Name", Quoted(host) + " does not resolve: " + gai_strerror(rc),
                  "check the spelling of the endpoint and this computer's DNS settings");
    std::string list;
    for (const auto& a : fAddresses) {
      const std::string h = HostText(reinterpret_cast<const sockaddr*>(&a));
      // Shortens only the text shown; fAddresses keeps its entries for Tcp.
      if (list.find(h) == std::string::npos) list += (list.empty() ? "" : ", ") + h;
    }
    Line(TStepState::Ok, "Name", host + " resolves to " + list);
    return true;
  }

  bool Tcp() {
    // One deadline for all addresses together: a silent first address can use it up, and the later
    // ones are then not tried.
    const auto deadline = Deadline();
    std::string failures, todo;
    for (const auto& a : fAddresses) {
      const auto* sa = reinterpret_cast<const sockaddr*>(&a);
      const std::string where = AddressText(sa);
      int fd = socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      // The system may not support this address family; the next address may still work.
      if (fd < 0) continue;
      int err = 0;
      // Each family needs its own length, as sockaddr_storage is larger than either address type.
      if (connect(fd, sa, sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)) != 0) {
        err = errno;
        // The usual case for a non-blocking socket: the connection is still being made.
        if (err == EINPROGRESS) {
          const TWait w = WaitFd(fd, POLLOUT, deadline, fO.cancel);
          socklen_t len = sizeof err;
          // A writable socket only says that the attempt has ended. SO_ERROR tells how: 0 is
          // connected, otherwise it is the error a blocking connect would have given.
          if (w == TWait::Ready) getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
          else err = w == TWait::Timeout ? ETIMEDOUT : ECANCELED;
        }
      }
      if (err == 0) {
        // From here on fConn owns the descriptor and closes it; on the failing path below it is
        // closed by hand.
        fConn.fd = fd;
        fPeer = where;
        Line(TStepState::Ok, "TCP", "connected to " + where);
        return true;
      }
      close(fd);
      if (Cancelled("TCP")) return false;
      std::string why;
      switch (err) {
        case ECONNREFUSED:
          why = where + " refused the connection: nothing listens on port " + std::to_string(fCfg.port) + " there";
          // The advice of the first address that failed is kept, while the reasons of all tried
          // addresses are joined with "; ".
          if (todo.empty()) todo = "check the port and that the broker runs and listens on that address";
          break;
        case ETIMEDOUT:
          why = "no answer from " + where + " within " + Limit() + " (a firewall may drop the connection)";
          if (todo.empty()) todo = "check the port, and the firewalls between this computer and the broker";
          break;
        case EHOSTUNREACH:
        case ENETUNREACH:
          why = where + " is unreachable (" + std::strerror(err) + ")";
          if (todo.empty()) todo = "check this computer's network connection and routes";
          break;
        default:
          why = where + ": " + std::strerror(err);
          if (todo.empty()) todo = "check the endpoint, the port and the network";
          break;
      }
      failures += (failures.empty() ? "" : "; ") + why;
      if (Clock::now() >= deadline) break;
    }
    return Fail("TCP", failures.empty() ? "no address to connect to" : failures, todo);
  }

  void Chain() {
    int i = 0;
    for (const std::string& c : fWatch->Chain()) Line(TStepState::Detail, "TLS", "sent " + std::to_string(++i) + ": " + c);
  }

  bool Tls() {
    // Our own certificate and key files are checked before anything is sent, so that a local
    // problem is not blamed on the broker.
    const TTlsDiagnosis own = CheckClientCertificate(fCfg.certFile, fCfg.keyFile);
    if (own.cause != TTlsCause::None) return Fail("TLS", own.what, own.todo);
    // Made before the context, which is given a pointer to it.
    fWatch = std::make_unique<TTlsWatch>(fCfg.host, fCfg.certFile);
    TTlsDiagnosis fail;
    fConn.ctx = MakeTlsContext(LinkTlsOptions(fCfg), fWatch.get(), fail);
    if (!fConn.ctx) return Fail("TLS", fail.what, fail.todo);
    fConn.ssl = SSL_new(fConn.ctx);
    if (!fConn.ssl || SSL_set_fd(fConn.ssl, fConn.fd) != 1)
      return Fail("TLS", "no TLS connection could be set up: " + SslErrors(),
                  "check the memory and the OpenSSL installation");
    unsigned char addr[16];
    // The server name extension carries host names only, so it is left out when the host is a
    // literal IPv4 or IPv6 address. The 16 bytes of addr hold either form.
    if (inet_pton(AF_INET, fCfg.host.c_str(), addr) != 1 && inet_pton(AF_INET6, fCfg.host.c_str(), addr) != 1)
      // SSL_set_tlsext_host_name's own expansion, without the C cast the macro carries.
      SSL_ctrl(fConn.ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               static_cast<void*>(const_cast<char*>(fCfg.host.c_str())));
    const auto deadline = Deadline();
    std::string err;
    TConn::TResult r = TConn::rOk;
    // On a non-blocking socket SSL_connect has to be called again after each wait until it returns
    // 1.
    for (;;) {
      ERR_clear_error();
      const int n = SSL_connect(fConn.ssl);
      if (n == 1) break;
      r = fConn.SslWait(n, deadline, err);
      if (r != TConn::rOk) break;
    }
    if (r == TConn::rOk && SSL_version(fConn.ssl) == TLS1_3_VERSION) {
      // TLS 1.3 brokers judge our certificate after the handshake: their session tickets say yes,
      // an alert says no. Wait briefly for either.
      const auto soon = std::min(deadline, Clock::now() + std::chrono::seconds(1));
      // No answer until soon leaves r at rOk: a silent broker is not a failure here, and Login
      // still notices a late refusal through TlsExplains.
      while (r == TConn::rOk && WaitFd(fConn.fd, POLLIN, soon, fO.cancel) == TWait::Ready) {
        char b;
        ERR_clear_error();
        const int n = SSL_read(fConn.ssl, &b, 1);
        if (n > 0) break;  // an early byte would be the broker's; MQTT brokers send nothing before CONNECT
        // The broker's records were processed and held no application data, as with session
        // tickets, so the handshake stands.
        if (SSL_get_error(fConn.ssl, n) == SSL_ERROR_WANT_READ) break;
        r = fConn.SslWait(n, soon, err);
      }
    }
    if (r == TConn::rCancelled) {
      Cancelled("TLS");
      return false;
    }
    if (r != TConn::rOk) {
      // The watch's explanation goes first, before the guesses from timeouts and error texts
      // below.
      if (TlsExplains()) {
        Chain();
        return false;
      }
      if (r == TConn::rTimeout)
        return Fail("TLS", "no TLS answer from " + fPeer + " within " + Limit() + " (does this port speak TLS?)",
                    "check that the port is the broker's TLS port (8883 as a rule)");
      // A server without TLS sends plain bytes that OpenSSL reads as a record header, which ends
      // in one of these two messages.
      if (err.find("wrong version number") != std::string::npos || err.find("packet length too long") != std::string::npos)
        return Fail("TLS", "the server on " + fPeer + " does not speak TLS (it answered something else)",
                    "turn TLS off for this broker, or use the broker's TLS port (8883 as a rule)");
      if (r == TConn::rClosed)
        return Fail("TLS", "the server closed the connection during the TLS handshake" + (err.empty() ? "" : " (" + err + ")"),
                    "check the broker's TLS settings and log");
      return Fail("TLS", "the TLS handshake failed: " + err, "check the broker's TLS settings and log");
    }
    std::string text = std::string(SSL_get_version(fConn.ssl)) + " (" + SSL_get_cipher_name(fConn.ssl) + ")";
    if (X509* peer = SSL_get1_peer_certificate(fConn.ssl)) {
      text += "; the server's certificate is for " + CertificateNames(peer) + ", issued by " +
              Quoted(NameLine(X509_get_issuer_name(peer)));
      // The get1 call hands out a reference of its own, which must be given back.
      X509_free(peer);
    }
    if (!fCfg.certFile.empty()) text += "; our client certificate was accepted";
    Line(TStepState::Ok, "TLS", text);
    Chain();
    return true;
  }

  bool Login() {
    if (fB.fBrokerType == brkAzure && fB.fAzureSas.empty())
      return Fail("MQTT login", "the shared access key is empty (If SAS is enabled, SecretKey cannot be empty.)",
                  "enter the device's shared access key (primary key of the device in the IoT Hub)");
    // The exception text that Prepare kept; without a token there is no login to send.
    if (!fKeyError.empty())
      return Fail("MQTT login", "the shared access key cannot make a token: " + fKeyError,
                  "copy the device's shared access key again, as the IoT Hub shows it");
    const auto deadline = Deadline();
    std::string err;
    TConn::TResult r = fConn.Write(ConnectPacket(fCfg), deadline, err);
    std::uint8_t type = 0;
    std::string body;
    // Sending and answering share one deadline.
    if (r == TConn::rOk) r = fConn.Packet(type, body, deadline, err);
    if (r == TConn::rCancelled) {
      Cancelled("MQTT login");
      return false;
    }
    // Asked before the results below, because a certificate refused after the handshake shows up
    // here as a closed or failed read.
    if (TlsExplains()) return false;
    if (r == TConn::rTimeout)
      return Fail("MQTT login", "no answer to the login (CONNECT) within " + Limit(),
                  "check that " + fPeer + " is an MQTT broker's port");
    if (r == TConn::rClosed)
      return Fail("MQTT login", "the broker closed the connection without answering the login (no CONNACK)",
                  fB.fBrokerType == brkAWS
                      ? "check the AWS IoT policy of the certificate: it must allow iot:Connect for the client id " +
                            Quoted(fCfg.clientId)
                      : "check the broker's log: it may refuse this client id, user name or certificate");
    if (r != TConn::rOk) return Fail("MQTT login", "the login failed: " + err, "check the broker's log");
    // The high half of the first byte is the packet type, 2 for CONNACK. Its body is exactly two
    // bytes: flags, then the return code read below.
    if ((type & 0xF0) != 0x20 || body.size() != 2)
      return Fail("MQTT login", "the broker answered the login with something other than a CONNACK",
                  "check that " + fPeer + " is an MQTT 3.1.1 broker");
    // The cast keeps codes from 0x80 up positive, so that the rc < 6 tests do not let a negative
    // index through.
    const int rc = static_cast<unsigned char>(body[1]);
    if (rc != 0) {
      static const char* kTodo[] = {"",
                                    "use a broker that speaks MQTT 3.1.1",
                                    "use a client id the broker accepts",
                                    "try again later: the broker takes no connections now",
                                    "check the user name and password of this broker",
                                    "have this client id, user or certificate allowed to connect"};
      // Codes 1 to 5 have a text; a 7 reads "refused with code 7".
      const std::string text = rc < 6 ? kConnackText[rc] : "refused with code " + std::to_string(rc);
      std::string todo = rc < 6 ? kTodo[rc] : "check the broker's log";
      // With a user name sent, this code may also stand for a wrong password, so the advice names
      // both.
      if (rc == 5 && fCfg.credentials)
        todo = "check the user name and password of this broker; if they are right, have this user allowed to connect";
      return Fail("MQTT login", "the broker refused the login: " + text, todo);
    }
    std::string text = "accepted; client id " + Quoted(fCfg.clientId);
    text += fCfg.credentials ? ", user name " + Quoted(fCfg.user) : ", no user name";
    // 1440 minutes are 86400 s, one day after the time given to BrokerLinkConfig. This must stay
    // in step with the token's real lifetime.
    if (fB.fBrokerType == brkAzure) text += "; the SAS token is valid until " + UtcText(fNow + 1440 * 60);
    Line(TStepState::Ok, "MQTT login", text);
    return true;
  }

  bool Subscribe() {
    if (fT.subscriptions.empty()) {
      Line(TStepState::Ok, "Subscribe", "nothing to subscribe (no subscribe group)");
      return true;
    }
    // All filters are checked before the first is sent, so an invalid one is reported by name and
    // leaves no subscriptions half made.
    for (const std::string& f : fT.subscriptions)
      if (f.empty() || mosquitto_sub_topic_check(f.c_str()) != MOSQ_ERR_SUCCESS)
        return Fail("Subscribe", "the topic filter " + Quoted(f) + " is not valid",
                    "correct the topic of the subscribe group");
    const auto deadline = Deadline();
    std::string err;
    TConn::TResult r = TConn::rOk;
    // The requests go out one after another without waiting. The packet id is the index plus 1,
    // because MQTT does not allow 0, and leads the answer back to its filter.
    for (size_t i = 0; i < fT.subscriptions.size() && r == TConn::rOk; ++i) {
      std::string body;
      body += static_cast<char>(((i + 1) >> 8) & 0xFF);
      body += static_cast<char>((i + 1) & 0xFF);
      PutString(body, fT.subscriptions[i]);
      body += static_cast<char>(0);  // QoS 0
      // 0x82 is SUBSCRIBE with the flag bits MQTT prescribes for it. One filter per packet gives
      // each filter an answer of its own.
      r = fConn.Write(Packet(0x82, body), deadline, err);
    }
    // -1 is unanswered, 0x80 refused, and other values are the code the broker granted.
    std::vector<int> granted(fT.subscriptions.size(), -1);
    size_t answered = 0;
    while (r == TConn::rOk && answered < granted.size()) {
      std::uint8_t type = 0;
      std::string body;
      r = fConn.Packet(type, body, deadline, err);
      // A SUBACK needs at least three bytes: the two of the id and one code. After a failed read,
      // continue leaves the loop through its condition on r.
      if (r != TConn::rOk || (type & 0xF0) != 0x90 || body.size() < 3) continue;  // retained messages pass by
      const size_t id = (static_cast<unsigned char>(body[0]) << 8) | static_cast<unsigned char>(body[1]);
      // Unknown ids and repeated answers are not counted, so answered reaches the total only when
      // each filter has its own answer.
      if (id >= 1 && id <= granted.size() && granted[id - 1] < 0) {
        granted[id - 1] = static_cast<unsigned char>(body[2]);
        ++answered;
      }
    }
    if (r == TConn::rCancelled) {
      Cancelled("Subscribe");
      return false;
    }
    std::string refused, pending;
    for (size_t i = 0; i < granted.size(); ++i) {
      if (granted[i] == 0x80) refused += (refused.empty() ? "" : ", ") + Quoted(fT.subscriptions[i]);
      if (granted[i] < 0) pending += (pending.empty() ? "" : ", ") + Quoted(fT.subscriptions[i]);
    }
    // A refusal comes before a close or timeout, as it names the exact filters; pending lists
    // those without an answer.
    if (!refused.empty())
      return Fail("Subscribe", "the broker refused the subscription to " + refused,
                  "allow this client to subscribe to " + refused + " (the broker's ACL, or the AWS IoT policy)");
    if (r == TConn::rClosed)
      return Fail("Subscribe", "the broker closed the connection on the subscription to " + pending,
                  fB.fBrokerType == brkAWS ? "check the AWS IoT policy: it must allow iot:Subscribe and iot:Receive for "
                                             "these topics"
                                           : "allow this client to subscribe to these topics");
    if (r == TConn::rTimeout)
      return Fail("Subscribe", "no answer to the subscription to " + pending + " within " + Limit(),
                  "check the broker's log");
    if (r != TConn::rOk) return Fail("Subscribe", "the subscription failed: " + err, "check the broker's log");
    std::string list;
    for (const std::string& f : fT.subscriptions) list += (list.empty() ? "" : ", ") + f;
    Line(TStepState::Ok, "Subscribe", list);
    return true;
  }

  bool Disconnect() {
    std::string err;
    const TConn::TResult r = fConn.Write(Packet(0xE0, std::string()), Deadline(), err);
    if (r != TConn::rOk) return Fail("Disconnect", "the DISCONNECT could not be sent: " + err, "check the broker's log");
    // The order matters: the MQTT goodbye, then the TLS one, then the end of the stream. Nothing
    // could be sent after the shutdown below.
    if (fConn.ssl) SSL_shutdown(fConn.ssl);  // close_notify; no need to wait for the broker's
    // Ends only our sending side; the descriptor itself is closed by TConn's destructor.
    shutdown(fConn.fd, SHUT_WR);
    Line(TStepState::Ok, "Disconnect", "clean; nothing was published");
    return true;
  }
};

}  // namespace

// These are defined here, where TBroker is a complete type, as destroying the owned broker
// requires.
TDoctorTarget::TDoctorTarget() = default;
TDoctorTarget::~TDoctorTarget() = default;
TDoctorTarget::TDoctorTarget(TDoctorTarget&&) noexcept = default;
TDoctorTarget& TDoctorTarget::operator=(TDoctorTarget&&) noexcept = default;

// Copies the connection settings field by field and leaves the copy's Groups empty, so the result
// does not depend on b afterwards. A new setting that affects the connection must be added here
// too, or the check will not see it.
TDoctorTarget DoctorTarget(const TBroker& b) {
  TDoctorTarget t;
  t.broker = std::make_unique<TBroker>();
  TBroker& c = *t.broker;
  c.fCaption = b.fCaption;
  c.fBrokerType = b.fBrokerType;
  c.fMQTTEndPoint = b.fMQTTEndPoint;
  c.fMQTTport = b.fMQTTport;
  c.fMQTTUseTLS = b.fMQTTUseTLS;
  c.fMQTTClientID = b.fMQTTClientID;
  c.fMQTTCert = b.fMQTTCert;
  c.fMQTTKey = b.fMQTTKey;
  c.fMQTTUser = b.fMQTTUser;
  c.fMQTTPass = b.fMQTTPass;
  c.fAwsEndPoint = b.fAwsEndPoint;
  c.fAWSClientID = b.fAWSClientID;
  c.fAWSCert = b.fAWSCert;
  c.fAWSKey = b.fAWSKey;
  c.fAzureEndPoint = b.fAzureEndPoint;
  c.fAzureDeviceID = b.fAzureDeviceID;
  c.fAzureSas = b.fAzureSas;
  // TLS is a choice only for a plain MQTT broker, and so is the port; the cloud kinds count as TLS
  // and take theirs from CloudPort.
  const bool tls = b.fBrokerType != brkMQTT || b.fMQTTUseTLS;
  const int port = b.fBrokerType == brkMQTT ? b.fMQTTport : CloudPort(b.fBrokerType);
  t.target = KindName(b.fBrokerType) + ", " + BrokerEndpoint(b) + ":" + std::to_string(port) + (tls ? ", TLS" : "");
  // The filters a run subscribes: each subscribe group's topic once, or Azure's one device filter.
  for (const auto& g : b.Groups) {
    if (g->fMQTTType != tySubscrib) continue;
    std::string f = b.fBrokerType == brkAzure ? "devices/" + b.fAzureDeviceID + "/messages/devicebound/#" : g->fTopic;
    // Two groups with the same topic give one subscription, in the order first met. With Azure the
    // filter is the same for each group, so at most one remains.
    if (std::find(t.subscriptions.begin(), t.subscriptions.end(), f) == t.subscriptions.end())
      t.subscriptions.push_back(std::move(f));
  }
  return t;
}

TBrokerReport CheckConnection(const TDoctorTarget& t, const TDoctorOptions& o,
                              const std::function<void(const TStepLine&)>& onLine) {
  TBrokerReport r;
  // A target without a broker, such as a default-made one, gives a report with no lines.
  if (!t.broker) return r;
  r.caption = t.broker->fCaption;
  r.target = t.target;
  TNoSigPipe noSigPipe;
  // The OpenSSL error queue belongs to the thread: entries left by earlier work would be read as
  // failures of this check.
  ERR_clear_error();
  // The check is a temporary, so its socket and TLS objects are gone at the end of this statement,
  // while SIGPIPE is still held back.
  TCheck(t, o, onLine, r).Run();
  ERR_clear_error();
  return r;
}

std::string FormatStepLine(const TStepLine& l) {
  std::string out;
  if (l.state == TStepState::Detail) {
    // 20 is the width of the head below (2 + 5 + 1 + 11 + 1), so detail texts line up with the
    // others. A change to one needs the other.
    out = std::string(20, ' ');
  } else {
    const char* state = l.state == TStepState::Ok ? "ok" : l.state == TStepState::Warn ? "warn" : "FAIL";
    char head[40];
    std::snprintf(head, sizeof head, "  %-5s %-11s ", state, l.step.c_str());
    out = head;
  }
  AppendEscapedField(out, l.text);
  // The line break is added after the escaping, so it stays a real one.
  return out + "\n";
}

std::string FormatHeading(const TBrokerReport& r) {
  std::string out = "Broker ";
  AppendEscapedField(out, Quoted(r.caption) + " (" + r.target + ")");
  return out + "\n";
}

std::string FormatTodo(const TBrokerReport& r) {
  // A passed check and a cancelled one, whose advice is empty, add no line.
  if (r.passed || r.todo.empty()) return std::string();
  std::string out = "        what to do: ";
  AppendEscapedField(out, r.todo);
  return out + "\n";
}

std::string FormatReport(const TBrokerReport& r) {
  std::string out = FormatHeading(r);
  for (const TStepLine& l : r.lines) out += FormatStepLine(l);
  return out + FormatTodo(r);
}
