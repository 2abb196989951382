// The two small programs of the Modbus benchmark, written with libmodbus alone:
//   velmora-bench-modbus serve PORT        a Modbus TCP server of 10,000 holding registers; each
//                                          request that starts a sweep (address 0) changes them all
//   velmora-bench-modbus read PORT         the bare read loop: for each number N read from
//                                          standard input, N sweeps of 80 requests of 125
//                                          registers, each register made a number; prints wall
//                                          and CPU seconds. It stays between rounds, as
//                                          kestrane-sim does, so the two meet the scheduler alike.
// Small processes both, as kestrane-sim is: the figure compares the work, not how costly it is to
// switch into a large program.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <modbus/modbus.h>
#include <string_view>
#include <sys/select.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kRegs = 10000;
constexpr int kPerRequest = 125;

int Serve(int port) {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  modbus_mapping_t* map = modbus_mapping_new(0, 0, kRegs, 0);
  int listenFd = modbus_tcp_listen(ctx, 8);
  if (!ctx || !map || listenFd < 0) {
    std::fprintf(stderr, "cannot listen on %d\n", port);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::vector<int> clients;
  std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  const int header = modbus_get_header_length(ctx);
  std::uint32_t gen = 0;
  while (true) {
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(listenFd, &rd);
    int top = listenFd;
    for (int c : clients) {
      FD_SET(c, &rd);
      top = std::max(top, c);
    }
    if (select(top + 1, &rd, nullptr, nullptr, nullptr) <= 0) continue;
    if (FD_ISSET(listenFd, &rd)) {
      int s = listenFd;
      int c = modbus_tcp_accept(ctx, &s);
      if (c >= 0) clients.push_back(c);
    }
    for (size_t i = 0; i < clients.size();) {
      if (!FD_ISSET(clients[i], &rd)) {
        ++i;
        continue;
      }
      modbus_set_socket(ctx, clients[i]);
      int rc = modbus_receive(ctx, query);
      if (rc > 0) {
        if (query[header] == 3 && query[header + 1] == 0 && query[header + 2] == 0) {
          ++gen;
          for (int a = 0; a < kRegs; ++a) map->tab_registers[a] = static_cast<std::uint16_t>(gen + static_cast<std::uint32_t>(a));
        }
        modbus_reply(ctx, query, rc, map);
        ++i;
      } else if (rc < 0) {
        close(clients[i]);
        clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }
}

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int Read(int port) {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  if (!ctx || modbus_connect(ctx) != 0) {
    std::fprintf(stderr, "cannot connect to %d\n", port);
    return 1;
  }
  std::vector<std::uint16_t> regs(kRegs);
  std::vector<double> values(kRegs);
  double sink = 0;
  int sweeps = 0;
  while (std::scanf("%d", &sweeps) == 1) {
    const double c0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (int s = 0; s < sweeps; ++s) {
      for (int a = 0; a < kRegs; a += kPerRequest)
        if (modbus_read_registers(ctx, a, kPerRequest, regs.data() + a) != kPerRequest) return 1;
      // What any consumer of the values does at least: every register made a number.
      for (int a = 0; a < kRegs; ++a) values[static_cast<size_t>(a)] = regs[static_cast<size_t>(a)];
      sink += values[kRegs - 1];
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%.6f %.6f %g\n", wall, CpuSeconds() - c0, sink > 0 ? 1.0 : 0.0);
    std::fflush(stdout);
  }
  modbus_close(ctx);
  modbus_free(ctx);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "serve") return Serve(std::atoi(argv[2]));
  if (argc == 3 && std::string_view(argv[1]) == "read") return Read(std::atoi(argv[2]));
  std::fprintf(stderr, "usage: velmora-bench-modbus serve PORT | read PORT\n");
  return 2;
}
