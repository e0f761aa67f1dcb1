// Shared helpers of the SSH integration tests: the servers' env file, a
// throw-away HOME, child processes (extra sshd and ssh-agent instances),
// blocking TCP helpers and a recording trust prompt.
#pragma once

#include <sys/types.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ssh/ssh_tunnel.hpp"
#include "runtime_quiesce.hpp"

namespace ssh_test {

namespace ssh = korvanest::ssh;
namespace fs = std::filesystem;

// KEY=value lines of the env file written by scripts/test-servers.sh.
const std::string& env(const std::string& key);

template <class T>
T run(korvanest::Task<T> task) {
  return asio::co_spawn(asio::make_strand(korvanest::Runtime::global().executor()), std::move(task), asio::use_future).get();
}

// Options for the shared sshd's test user, without an auth method.
ssh::SshTunnelOptions base_options();
std::string key_path(const std::string& name);
std::string read_text(const fs::path& path);

// HOME points at a fresh folder for the object's life.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  const fs::path& path() const { return path_; }
  fs::path known_hosts() const { return path_ / ".ssh" / "known_hosts"; }

 private:
  fs::path path_;
  std::optional<std::string> old_;
};

// Sets (or, with nullopt, unsets) one environment variable for the object's life.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

struct PromptRecorder {
  bool answer = true;
  int calls = 0;
  std::string host, fingerprint;
  std::uint16_t port = 0;
  ssh::HostKeyTrustPrompt prompt();
};

// Opens a tunnel; on failure returns the AppError message instead.
struct OpenResult {
  std::optional<ssh::SshTunnel> tunnel;
  std::string error;
};
OpenResult open_tunnel(ssh::SshTunnelOptions options, const std::string& host, std::uint16_t port,
                       ssh::HostKeyTrustPrompt prompt, std::shared_ptr<ssh::TunnelOpening> opening = nullptr);

// A child process started by argv (absolute program path).
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv, const std::string& log_file = "/dev/null");
  ~Child();
  pid_t pid() const { return pid_; }
  // Sends `sig` to the child and every descendant.
  void signal_all(int sig);
  void stop();

 private:
  pid_t pid_ = -1;
};

// Pid list of every descendant of `pid`.
std::vector<pid_t> descendants(pid_t pid);

std::uint16_t free_port();
// Polls `done` until it holds or the deadline passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds deadline);

// An sshd of the test's own, with the shared config and the given host key.
class PrivateSshd {
 public:
  PrivateSshd(const fs::path& host_key, std::uint16_t port, bool debug_log = false);
  std::uint16_t port() const { return port_; }
  const fs::path& log() const { return log_; }
  Child& process() { return *child_; }
  void stop() { child_.reset(); }

 private:
  std::uint16_t port_;
  fs::path log_;
  std::unique_ptr<Child> child_;
};

// Makes a fresh ed25519 key pair at `path` (and path.pub).
void make_host_key(const fs::path& path);
std::string command_output(const std::string& command);

// Blocking TCP to 127.0.0.1:port with a receive time-out; -1 when refused.
int tcp_connect(std::uint16_t port, int* error = nullptr);
void send_all(int fd, std::string_view data);
// Reads until `n` bytes arrived; shorter on EOF or time-out.
std::string recv_n(int fd, std::size_t n);
// True when the peer ends the connection (EOF or reset) before the deadline.
bool closed_by_peer(int fd, std::chrono::milliseconds deadline);

// Redis over a plain socket: one command, one reply (as raw RESP for simple
// replies, the payload for bulk strings).
std::string resp_command(const std::vector<std::string>& args);
std::string redis_reply(int fd);
int redis_connect(std::uint16_t port);  // connected and authenticated

// Listens on 127.0.0.1 (the given port, or one the system picks) and runs
// `serve` for each accepted connection on a thread of its own.
class TestPeer {
 public:
  explicit TestPeer(std::function<void(int)> serve, std::uint16_t port = 0);
  ~TestPeer();
  // Stops listening and waits for every connection's thread.
  void stop();
  bool bound() const { return bound_; }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void accept_loop();
  std::function<void(int)> serve_;
  int fd_ = -1;
  bool bound_ = false;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::mutex workers_mutex_;
  std::vector<std::thread> workers_;
};

// A PostgreSQL server as an attacker would run it: declines TLS and GSS,
// then asks for the password with the authentication `request` (3 clear
// text, 5 MD5, 0 none: then it reports ready); records every byte that
// comes back after its request.
class FakePostgres {
 public:
  explicit FakePostgres(std::uint32_t request);
  std::uint16_t port() const { return peer_.port(); }
  int accepted() const { return peer_.accepted(); }
  // Ends the peer first, so that the record is final.
  std::string received_after_request();

 private:
  std::mutex mutex_;
  std::string after_;
  TestPeer peer_;
};

// Threads of SSH sessions still running in this process.
std::size_t tunnel_threads();

std::string sha256_hex(std::string_view data);
std::string pseudo_random_bytes(std::size_t n, std::uint32_t seed);

}  // namespace ssh_test
