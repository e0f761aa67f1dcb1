// The stand-in as a program, for clients in other processes (tsql,
// python-tds, the window tests, the benchmark):
//   tds_standin [--port N] [--user U] [--password P] [--bench-rows N]
//               [--tls-dir D | --tls-cert F --tls-key F] [--tls-require 1]
//               [--log 1] [--backup 1]
// --log writes every request to stderr as a JSON line: kind, spid, sql and
// the RPC parameters' texts (what the window tests check).
// --tls-dir writes test certificates into D (ca.pem, server.pem, other-ca.pem
// ...) and serves TLS with server.pem. Prints "port N" once it listens and
// serves until it is signalled. --backup answers the backup statements of
// demo_backup_script() before the demonstration statements.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "tds_standin.hpp"

namespace {

using korvanest::testing::tds::RpcParam;

std::string json_text(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Character parameters as their text, integers as decimal digits.
std::string param_text(const RpcParam& p) {
  const bool integer = p.type == 0x26 || p.type == 0x30 || p.type == 0x34 || p.type == 0x38 || p.type == 0x7F;
  if (!integer || p.data.empty() || p.data.size() > 8) return p.text;
  std::uint64_t v = 0;
  for (std::size_t i = p.data.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(p.data[i]);
  if (p.data.size() < 8 && (v >> (p.data.size() * 8 - 1)) & 1) v |= ~0ULL << (p.data.size() * 8);
  return std::to_string(static_cast<std::int64_t>(v));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvanest::testing::tds;
  Options options;
  bool log = false;
  bool backup = false;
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
    else if (key == "--log") log = value == "1";
    else if (key == "--backup") backup = value == "1";
    else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      return 2;
    }
  }
  // Each login on stderr, with how much of it TLS carried.
  options.on_record = [&log](const Request& r) {
    if (log && r.kind != Request::Kind::Login) {
      static const char* kinds[] = {"batch", "rpc", "attention", "login"};
      std::string line = "{\"kind\":\"" + std::string(kinds[static_cast<int>(r.kind)]) + "\",\"spid\":" +
                         std::to_string(r.spid) + ",\"sql\":" + json_text(r.sql) + ",\"params\":[";
      for (std::size_t i = 2; i < r.params.size(); ++i) {
        line += (i > 2 ? "," : "") + (r.params[i].is_null ? std::string("null") : json_text(param_text(r.params[i])));
      }
      line += "],\"declarations\":" + json_text(r.declarations) + "}\n";
      std::fputs(line.c_str(), stderr);
      std::fflush(stderr);
      return;
    }
    if (r.kind != Request::Kind::Login) return;
    const char* tls = r.session_encrypted ? "session" : r.login_encrypted ? "login" : "none";
    std::fprintf(stderr, "login user=%s tls=%s\n", r.user.c_str(), tls);
    std::fflush(stderr);
  };
  options.handler = [bench_rows, backup, script = demo_backup_script()](const Request& r) {
    if (backup) {
      if (auto reply = backup_reply(script, r)) return reply;
    }
    return demo_handler(r, bench_rows);
  };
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
