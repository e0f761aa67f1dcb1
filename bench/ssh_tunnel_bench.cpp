// Bulk transfer through our SSH tunnel beside OpenSSH's own `ssh -L`
// forward to the same sshd, in one run. Needs the servers of
// scripts/test-servers.sh (env file: KORVANEST_TEST_ENV); bench/ssh_tunnel_bench.sh
// runs it and prints the ratio.
//
// Each iteration moves KORVANEST_BENCH_SSH_MB megabytes (default 500) one way
// through a fresh local connection: "upload" from the client to a sink,
// "download" from a source to the client.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ssh/ssh_tunnel.hpp"

// Passed to posix_spawn, so the ssh child inherits this process's environment, including the HOME
// that Fixture sets before it starts the child.
extern char** environ;

namespace {

namespace ssh = korvanest::ssh;
namespace fs = std::filesystem;

// Splits each line at its first '=', so a value may itself contain one: "A=b=c" gives A the value
// "b=c". Lines without '=' are skipped, and a repeated name keeps its last value. Quotes are not
// stripped.
std::map<std::string, std::string> load_env() {
  const char* named = std::getenv("KORVANEST_TEST_ENV");
  const std::string path = named ? named : "/tmp/korvanest-test-servers/env";
  std::ifstream in(path);
  if (!in) throw std::runtime_error("no test-server env file at " + path);
  std::map<std::string, std::string> out;
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// Megabytes are binary here: the default 500 << 20 is 524,288,000 bytes.
std::size_t transfer_bytes() {
  const char* mb = std::getenv("KORVANEST_BENCH_SSH_MB");
  return static_cast<std::size_t>(mb ? std::atol(mb) : 500) << 20;
}

// Binds port 0 on loopback, so the kernel picks a free port, and getsockname reads the number back
// into `port`. The caller owns the returned descriptor.
int listen_local(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    throw std::runtime_error("listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Returns -1 where listen_local would throw, because start_openssh calls this repeatedly while
// nothing is listening yet.
int connect_local(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    // send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a peer that has
    // gone away into a false result; without it SIGPIPE would end the whole benchmark.
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Reads exactly n bytes (discarding them); false on early end.
bool drain(int fd, std::size_t n) {
  // One buffer per thread, so connections drained at the same time never share it and repeated
  // calls on one thread do not allocate again.
  static thread_local std::vector<char> buf(1 << 20);
  while (n > 0) {
    const ssize_t r = ::recv(fd, buf.data(), std::min(n, buf.size()), 0);
    if (r <= 0) return false;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The far end: 'U' + 8-byte size: reads that much, answers one byte;
// 'D' + 8-byte size: sends that much.
class SinkSource {
 public:
  SinkSource() : fd_(listen_local(port_)), thread_([this] { serve(); }) {}
  // shutdown wakes the accept that blocks in serve; its failure ends the loop, and only then can
  // join return.
  ~SinkSource() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  // Each connection gets its own thread, so a slow transfer does not hold up the next accept. The
  // thread captures only the descriptor and not `this`, so it may outlive this object; it closes
  // the descriptor itself.
  void serve() {
    while (true) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::thread([c] {
        char head[9];
        std::uint64_t n = 0;
        // The tunnel may deliver the header in pieces; MSG_WAITALL waits for all nine bytes. A
        // connection closed before that is dropped without an answer.
        if (::recv(c, head, 9, MSG_WAITALL) == 9) {
          // The size travels in host byte order, which works because client and far end are the
          // same process. memcpy is used since head + 1 is not aligned for a 64-bit read.
          std::memcpy(&n, head + 1, 8);
          if (head[0] == 'U') {
            if (drain(c, n)) write_all(c, "k", 1);
          } else {
            const std::vector<char> chunk(1 << 20, 'd');
            while (n > 0) {
              const std::size_t k = std::min<std::uint64_t>(n, chunk.size());
              if (!write_all(c, chunk.data(), k)) break;
              n -= k;
            }
          }
        }
        ::close(c);
      }).detach();
    }
  }
  // Declaration order matters: listen_local fills port_ while fd_ is being initialised, so a port_
  // declared later would be reset to 0. thread_ comes last because serve uses fd_ at once.
  std::uint16_t port_ = 0;
  int fd_;
  std::thread thread_;
};

// Plays the client side of the SinkSource protocol on a new connection. Returns true only when the
// full amount has gone through.
bool move_bytes(std::uint16_t port, char direction, std::size_t n) {
  const int fd = connect_local(port);
  if (fd < 0) return false;
  char head[9];
  head[0] = direction;
  const std::uint64_t size = n;
  std::memcpy(head + 1, &size, 8);
  bool ok = write_all(fd, head, 9);
  if (ok && direction == 'U') {
    const std::vector<char> chunk(1 << 20, 'u');
    for (std::size_t left = n; ok && left > 0;) {
      const std::size_t k = std::min(left, chunk.size());
      ok = write_all(fd, chunk.data(), k);
      left -= k;
    }
    // send returns once the data is in a socket buffer, perhaps far from the sink. Waiting for the
    // sink's single byte puts the whole journey into the measured time.
    ok = ok && drain(fd, 1);
  } else if (ok) {
    ok = drain(fd, n);
  }
  ::close(fd);
  return ok;
}

// Members are built in this order: a missing env file throws before anything is started, and
// far_end is listening before the constructor body opens the two forwards that lead to it.
struct Fixture {
  std::map<std::string, std::string> env = load_env();
  SinkSource far_end;
  fs::path home = fs::temp_directory_path() / ("ssh-bench-home-" + std::to_string(::getpid()));
  std::optional<ssh::SshTunnel> ours;
  pid_t openssh_pid = -1;
  std::uint16_t openssh_port = 0;

  Fixture() {
    // HOME is moved to a per-process folder before the tunnel opens, so files looked up through
    // HOME are found or created there, and the destructor removes them.
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ssh::SshTunnelOptions o;
    o.host = env.at("KORVANEST_TEST_SSH_HOST");
    o.port = static_cast<std::uint16_t>(std::stoi(env.at("KORVANEST_TEST_SSH_PORT")));
    o.username = env.at("KORVANEST_TEST_SSH_USER");
    o.auth_method = ssh::TunnelAuthMethod::PrivateKey;
    o.private_key_path = env.at("KORVANEST_TEST_SSH_KEY_DIR") + "/id_ed25519";
    // Nobody is present to answer a host-key prompt, so it is answered yes;
    // StrictHostKeyChecking=no does the same for the ssh child.
    ssh::HostKeyTrustPrompt trust = [](std::string, std::uint16_t, std::string) -> korvanest::Task<bool> {
      co_return true;
    };
    auto opening = ssh::open_ssh_tunnel(o, "127.0.0.1", far_end.port(), trust);
    // The coroutine runs on the global runtime while get() blocks this thread until the tunnel is
    // open, and rethrows if opening failed.
    ours = asio::co_spawn(asio::make_strand(korvanest::Runtime::global().executor()), std::move(opening), asio::use_future).get();
    start_openssh(o);
  }

  void start_openssh(const ssh::SshTunnelOptions& o) {
    // Used only to obtain a free port number. It must be closed before the spawn, or ssh could not
    // bind that port.
    int probe = listen_local(openssh_port);
    ::close(probe);
    const std::string forward =
        "127.0.0.1:" + std::to_string(openssh_port) + ":127.0.0.1:" + std::to_string(far_end.port());
    // BatchMode makes ssh fail where it would otherwise ask for a password, and
    // ExitOnForwardFailure makes it quit if it cannot listen on the port.
    std::vector<std::string> argv{"/usr/bin/ssh", "-N", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                                  "-o", "UserKnownHostsFile=/dev/null", "-o", "ExitOnForwardFailure=yes",
                                  "-o", "LogLevel=ERROR", "-i", *o.private_key_path, "-p", std::to_string(o.port),
                                  "-L", forward, o.username + "@" + o.host};
    // These pointers refer to the strings in argv, so argv must stay unchanged until posix_spawn
    // returns. The list has to end with a null pointer.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&openssh_pid, argv[0].c_str(), nullptr, nullptr, args.data(), environ) != 0) {
      throw std::runtime_error("cannot start ssh");
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Fetching one byte proves the whole path to far_end, not just that ssh is listening. It is
    // tried again every 50 ms for about 20 seconds.
    while (!move_bytes(openssh_port, 'D', 1)) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("ssh -L did not come up");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  ~Fixture() {
    // Both forwards are ended here, while far_end still exists; members are destroyed only after
    // this body. waitpid reaps the child so that no zombie remains.
    ours.reset();
    if (openssh_pid > 0) {
      ::kill(openssh_pid, SIGTERM);
      ::waitpid(openssh_pid, nullptr, 0);
    }
    fs::remove_all(home);
  }
};

// Built on the first call and shared by the four benchmarks, so both forwards lead to the same far
// end.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void run_transfer(benchmark::State& state, bool through_ours, char direction) {
  // The fixture and the port are fetched before the loop, which keeps the tunnel set-up out of the
  // timing.
  auto& f = fixture();
  const std::uint16_t port = through_ours ? f.ours->local_port() : f.openssh_port;
  const std::size_t n = transfer_bytes();
  for (auto _ : state) {
    if (!move_bytes(port, direction, n)) {
      state.SkipWithError("transfer failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_Upload_OurTunnel(benchmark::State& s) { run_transfer(s, true, 'U'); }
void BM_Upload_OpenSshForward(benchmark::State& s) { run_transfer(s, false, 'U'); }
void BM_Download_OurTunnel(benchmark::State& s) { run_transfer(s, true, 'D'); }
void BM_Download_OpenSshForward(benchmark::State& s) { run_transfer(s, false, 'D'); }

}  // namespace

// The bytes are moved by other threads and by the ssh process, so wall time is what counts. Each
// of the three repetitions is one full transfer.
BENCHMARK(BM_Upload_OurTunnel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_Upload_OpenSshForward)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_Download_OurTunnel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_Download_OpenSshForward)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

BENCHMARK_MAIN();
