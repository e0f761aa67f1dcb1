// The stand-in as a program, for clients in other processes (tsql,
// python-tds, the window tests, the benchmark):
//   tds_standin [--port N] [--user U] [--password P] [--bench-rows N]
//               [--tls-dir D | --tls-cert F --tls-key F] [--tls-require 1]
// --tls-dir writes test certificates into D (ca.pem, server.pem, other-ca.pem
// ...) and serves TLS with server.pem. Prints "port N" once it listens and
// serves until it is signalled.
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
    else if (key == "--tls-dir") {
      const auto pki = write_test_pki(value);
      options.tls.cert_file = pki.server_cert;
      options.tls.key_file = pki.server_key;
    } else if (key == "--tls-cert") options.tls.cert_file = value;
    else if (key == "--tls-key") options.tls.key_file = value;
    else if (key == "--tls-require") options.tls.require = value == "1";
    else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      return 2;
    }
  }
  // Each login on stderr, with how much of it TLS carried.
  options.on_record = [](const Request& r) {
    if (r.kind != Request::Kind::Login) return;
    const char* tls = r.session_encrypted ? "session" : r.login_encrypted ? "login" : "none";
    std::fprintf(stderr, "login user=%s tls=%s\n", r.user.c_str(), tls);
    std::fflush(stderr);
  };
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
