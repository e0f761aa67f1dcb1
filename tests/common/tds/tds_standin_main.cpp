// The stand-in as a program, for clients in other processes (tsql,
// python-tds, the window tests, the benchmark):
//   tds_standin [--port N] [--user U] [--password P] [--bench-rows N]
// Prints "port N" once it listens and serves until it is signalled.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "tds_standin.hpp"

int main(int argc, char** argv) {
  using namespace korvanest::testing::tds;
  Options options;
  std::uint16_t port = 0;
  std::uint64_t bench_rows = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--port") port = static_cast<std::uint16_t>(std::stoi(value));
    else if (key == "--user") options.user = value;
    else if (key == "--password") options.password = value;
    else if (key == "--bench-rows") bench_rows = std::stoull(value);
    else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      return 2;
    }
  }
  options.handler = [bench_rows](const Request& r) { return demo_handler(r, bench_rows); };
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  Standin standin(options);
  standin.start(port);
  std::printf("port %u\n", standin.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  standin.stop();
  return 0;
}
