// Drain of a 200,000-message backlog by a broker session after its connect, against
// mosquitto_pub -l sending the same lines to the same broker in the same run. Two clocks for
// each side: until the sender is done (session: queue empty and every message written to the
// socket; mosquitto_pub: process exit) and until a mosquitto_sub has received every message.
// Prints the ratios of the rates (session / mosquitto_pub), and the broker's CPU per message with
// each sender, since the received rate is mostly the broker's. A third sender shows what the
// broker and its reader take from a sender that costs next to nothing: the same packets, made
// before its clock starts, written by plain blocking writes.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "bench/BenchApp.h"
#include "bench/BenchBroker.h"
#include "runtime/MqttLink.h"
#include "runtime/TCommBroker.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace testsupport;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 200000;

using velbench::EnsureApp;

std::vector<std::string> MakeLines() {
  std::vector<std::string> v;
  v.reserve(kMessages);
  char buf[160];
  for (int i = 0; i < kMessages; ++i) {
    std::snprintf(buf, sizeof buf,
                  "{\"TIMESTAMP\":\"2026-12-15T12:00:10Z\",\"seq\":%06d,\"Temp\":21.5,\"Mode\":\"auto\",\"pad\":\"", i);
    std::string s = buf;
    s.append(98 - s.size(), 'x');
    s += "\"}";
    v.push_back(std::move(s));
  }
  return v;
}

using velbench::QuietBroker;
using velbench::SelfCpuSeconds;
using velbench::ThreadCpuSeconds;

std::vector<std::string> CounterArgs(const QuietBroker& mq, const std::string& topic, const std::string& id) {
  return {"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(mq.Port()), "-t", topic, "-q", "1", "-i", id};
}

// A counting reader with a persistent session, registered before anything is sent, so that it
// misses nothing whenever it gets connected. Exits after n messages.
Child StartCounter(const QuietBroker& mq, const std::string& topic, const std::string& id, const TempDir& dir) {
  auto reg = CounterArgs(mq, topic, id);
  reg.insert(reg.end(), {"-c", "-E"});
  Run(reg);
  auto argv = CounterArgs(mq, topic, id);
  argv.insert(argv.end(), {"-c", "-C", std::to_string(kMessages)});
  return Child(argv, dir.File(id + ".out"), dir.File(id + ".err"));
}

// Ends the counter's persistent session: left behind, the broker would queue every later round's
// messages for it, and each round would cost the broker more than the one before.
void DropCounter(const QuietBroker& mq, const std::string& topic, const std::string& id) {
  auto argv = CounterArgs(mq, topic, id);
  argv.push_back("-E");
  Run(argv);
}

struct Times {
  double sent = 0, received = 0;
  double cpu = 0;     // seconds of CPU the sender spent
  double broker = 0;  // and the broker, until the reader had everything
};

// From t0 to the sender's end, and to now (the reader has everything).
Times Took(Clock::time_point t0, Clock::time_point sentAt, double cpu, double broker) {
  const auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  return {secs(sentAt - t0), secs(Clock::now() - t0), cpu, broker};
}

// CPU of the children waited for so far.
double ChildrenCpu() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Runs the event loop until the counter exits; senderDone() is polled to time the sender.
void WaitExit(Child& c, const std::function<bool()>& senderDone, Clock::time_point& sentAt) {
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (sentAt == Clock::time_point{} && senderDone()) sentAt = Clock::now();
    if (!c.Running()) loop.quit();
  });
  poll.start(2);
  loop.exec();
}

Times RunPub(const QuietBroker& mq, const std::string& input, int round) {
  TempDir dir;
  std::string id = "count-pub-" + std::to_string(round);
  Child counter = StartCounter(mq, "bench/pub", id, dir);
  auto t0 = Clock::now();
  const double c0 = ChildrenCpu();
  const double b0 = mq.Cpu();
  Run({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(mq.Port()), "-t", "bench/pub", "-q", "0", "-l"},
      input, std::chrono::minutes(5));
  Clock::time_point sentAt = Clock::now();
  const double cpu = ChildrenCpu() - c0;  // mosquitto_pub alone: the counter is still running
  WaitExit(counter, [] { return true; }, sentAt);
  const Times t = Took(t0, sentAt, cpu, mq.Cpu() - b0);
  DropCounter(mq, "bench/pub", id);
  return t;
}

Times RunSession(const QuietBroker& mq, const std::vector<std::string>& lines, int round, size_t& rows) {
  TempDir dir;
  std::string id = "count-session-" + std::to_string(round);
  Child counter = StartCounter(mq, "bench/session", id, dir);
  TBroker b;
  b.fCaption = "Bench";
  b.fMQTTEndPoint = "127.0.0.1";
  b.fMQTTport = mq.Port();
  TCommBroker s;
  s.Settings().fQueueLimit = kMessages;
  Clock::time_point t0{};
  const double c0 = SelfCpuSeconds();
  const double b0 = mq.Cpu();
  rows = 0;
  s.Open(false, &b, [&](void*, const std::string& s1, const std::string&, const std::string&, const std::string&) {
    if (s1 == "MQTTConnect") t0 = Clock::now();
    ++rows;
  });
  // The whole backlog is queued before the connect event can run.
  for (auto& l : lines) s.DoPublish("bench/session", l);
  Clock::time_point sentAt{};
  WaitExit(counter, [&] { return s.fbConnected && s.QueueSize() == 0 && s.InFlight() == 0; }, sentAt);
  const Times t = Took(t0, sentAt, SelfCpuSeconds() - c0, mq.Cpu() - b0);
  s.Close();
  DropCounter(mq, "bench/session", id);
  return t;
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

constexpr char kPlainTopic[] = "bench/plain-s";  // as long as the session's topic

// Every line as a PUBLISH (QoS 0) to kPlainTopic, back to back: made once, before any clock.
std::string PlainPackets(const std::vector<std::string>& lines) {
  std::string packets;
  packets.reserve(lines.size() * 160);
  for (auto& l : lines) AppendMqttPublish(packets, kPlainTopic, l);
  return packets;
}

// An MQTT 3.1.1 connection of its own, then the packets in plain blocking writes.
Times RunPlain(const QuietBroker& mq, const std::string& packets, int round) {
  TempDir dir;
  const std::string id = "count-plain-" + std::to_string(round);
  Child counter = StartCounter(mq, kPlainTopic, id, dir);
  const std::string cid = "plain-" + std::to_string(round);
  std::string hello("\x00\x04MQTT\x04\x02\x01\x2C", 10);  // protocol, clean session, keep-alive 300 s
  hello += static_cast<char>(cid.size() >> 8);
  hello += static_cast<char>(cid.size() & 0xFF);
  hello += cid;
  std::string head = "\x10";
  AppendMqttLength(head, hello.size());
  hello.insert(0, head);

  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(mq.Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char connack[4] = {};
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      !WriteAll(fd, hello.data(), hello.size()) || ::read(fd, connack, 4) != 4 || connack[0] != 0x20 ||
      connack[3] != 0) {
    std::fprintf(stderr, "broker drain: the plain sender got no connection to the broker\n");
    std::abort();
  }
  const auto t0 = Clock::now();
  const double b0 = mq.Cpu();
  std::atomic<bool> done{false};
  double cpu = 0;
  std::thread writer([&] {
    const double c0 = ThreadCpuSeconds();
    WriteAll(fd, packets.data(), packets.size());
    cpu = ThreadCpuSeconds() - c0;
    done = true;
  });
  Clock::time_point sentAt{};
  WaitExit(counter, [&] { return done.load(); }, sentAt);
  writer.join();
  const Times t = Took(t0, sentAt, cpu, mq.Cpu() - b0);
  WriteAll(fd, "\xE0\x00", 2);  // DISCONNECT
  ::close(fd);
  DropCounter(mq, kPlainTopic, id);
  return t;
}

void BM_BrokerDrainVsMosquittoPub(benchmark::State& state) {
  EnsureApp();
  auto lines = MakeLines();
  std::string input;
  for (auto& l : lines) input += l + "\n";
  const std::string packets = PlainPackets(lines);
  QuietBroker mq("queue_qos0_messages true\n");
  Times pub, session, plain;
  size_t rows = 0;
  int round = 0;
  auto add = [](Times& sum, Times t) {
    sum.sent += t.sent;
    sum.received += t.received;
    sum.cpu += t.cpu;
    sum.broker += t.broker;
  };
  for (auto _ : state) {
    // Rotate the order so that no sender always meets a warmer broker.
    const std::function<void()> arms[3] = {[&] { add(pub, RunPub(mq, input, round)); },
                                           [&] { add(session, RunSession(mq, lines, round, rows)); },
                                           [&] { add(plain, RunPlain(mq, packets, round)); }};
    for (int i = 0; i < 3; ++i) arms[(round + i) % 3]();
    ++round;
  }
  double n = static_cast<double>(kMessages) * round;
  state.counters["session_sent_msg_per_s"] = n / session.sent;
  state.counters["pub_sent_msg_per_s"] = n / pub.sent;
  state.counters["ratio_sent"] = pub.sent / session.sent;
  state.counters["session_received_msg_per_s"] = n / session.received;
  state.counters["pub_received_msg_per_s"] = n / pub.received;
  state.counters["ratio_received"] = pub.received / session.received;
  state.counters["log_rows"] = static_cast<double>(rows);
  std::printf("broker drain, until sent: session %.0f msg/s, mosquitto_pub -l %.0f msg/s, ratio %.2f\n", n / session.sent,
              n / pub.sent, pub.sent / session.sent);
  state.counters["session_cpu_us_per_msg"] = session.cpu / n * 1e6;
  state.counters["pub_cpu_us_per_msg"] = pub.cpu / n * 1e6;
  std::printf("broker drain, until received by mosquitto_sub: session %.0f msg/s, mosquitto_pub -l %.0f msg/s, "
              "ratio %.2f (target >= 1.2)\n",
              n / session.received, n / pub.received, pub.received / session.received);
  state.counters["plain_received_msg_per_s"] = n / plain.received;
  state.counters["plain_ratio_received"] = pub.received / plain.received;
  std::printf("broker drain, until received, the plain sender (%.2f us of CPU a message): %.0f msg/s, ratio %.2f to "
              "mosquitto_pub -l; the session's rate is %.2f of it\n",
              plain.cpu / n * 1e6, n / plain.received, pub.received / plain.received, plain.received / session.received);
  std::printf("broker drain, CPU per message: session %.2f us (queueing included), mosquitto_pub -l %.2f us "
              "(reading its input included); target: the session's at most mosquitto_pub's\n",
              session.cpu / n * 1e6, pub.cpu / n * 1e6);
  state.counters["session_broker_cpu_us_per_msg"] = session.broker / n * 1e6;
  state.counters["pub_broker_cpu_us_per_msg"] = pub.broker / n * 1e6;
  state.counters["plain_broker_cpu_us_per_msg"] = plain.broker / n * 1e6;
  std::printf("broker drain, the broker's CPU per message: with the session %.2f us, with mosquitto_pub -l %.2f us, "
              "with the plain sender %.2f us\n",
              session.broker / n * 1e6, pub.broker / n * 1e6, plain.broker / n * 1e6);
}

}  // namespace

BENCHMARK(BM_BrokerDrainVsMosquittoPub)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
