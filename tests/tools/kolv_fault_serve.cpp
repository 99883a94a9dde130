// kolv-fault-serve: the loopback fault server as a program, for the benchmarks and the
// kill-and-resume test. Prints its port on stdout, then serves until killed.
//   kolv-fault-serve [--ip 127.0.0.1] [--big BYTES]
// Routes: /big (generated, --big bytes, 1 GiB by default), /m64 (64 MiB), /paced64 (64 MiB, every
// connection 2 MiB/s), /mixed64 (64 MiB, every fourth connection 256 KiB/s, the others 8 MiB/s),
// /steady1g (1 GiB, every connection 64 MiB/s), /m32 (32 MiB), /slow32 (32 MiB, every connection 1 MiB/s), /stats (body bytes sent so far) and
// /delivered (body bytes the clients' kernels have taken, that is sent less the unacknowledged).
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "tests/support/fault_server.hpp"

int main(int argc, char** argv) {
  std::string ip = "127.0.0.1";
  std::uint64_t big = 1ull << 30;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--ip") ip = argv[i + 1];
    if (a == "--big") std::from_chars(argv[i + 1], argv[i + 1] + std::strlen(argv[i + 1]), big);
  }
  using kolv::test::generated_route;
  kolv::test::FaultServer server(ip);
  constexpr std::uint64_t MiB = 1024 * 1024;
  server.route("/big", generated_route(big));
  server.route("/m64", generated_route(64 * MiB));
  server.route("/m32", generated_route(32 * MiB));
  auto paced = generated_route(64 * MiB);
  paced.pace = 2 * MiB;
  server.route("/paced64", paced);
  auto mixed = generated_route(64 * MiB);
  mixed.pace_for = [](std::size_t connection) -> std::uint64_t {
    return connection % 4 == 3 ? 256 * 1024 : 8 * MiB;
  };
  server.route("/mixed64", mixed);
  auto steady = generated_route(1024 * MiB);
  steady.pace = 64 * MiB;
  server.route("/steady1g", steady);
  auto slow = generated_route(32 * MiB);
  slow.pace = 1 * MiB;
  server.route("/slow32", slow);
  server.route("/k20", generated_route(20 * 1024));
  auto stats = kolv::test::body_route("");
  stats.body_fn = [&server] { return std::to_string(server.body_bytes_sent()); };
  server.route("/stats", stats);
  auto delivered = kolv::test::body_route("");
  delivered.body_fn = [&server] { return std::to_string(server.body_bytes_delivered()); };
  server.route("/delivered", delivered);
  std::printf("%u\n", server.port());
  std::fflush(stdout);
  for (;;) pause();
}
