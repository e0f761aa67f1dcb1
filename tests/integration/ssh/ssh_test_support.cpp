/*
 * Supplies what the SSH tunnel tests share: settings from the test servers' env file, temporary
 * HOME directories, child processes, socket helpers with timeouts, a small Redis client and
 * scripted TCP peers. Settings are read once through env(), and base_options() builds tunnel
 * options from them. open_tunnel turns an expected failure into text that a test can compare.
 * Objects that change the process or start something undo it in their destructors, so their scope
 * sets the order of cleanup.
 */
#include "ssh_test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace ssh_test {
namespace {

// KORVANEST_TEST_ENV names the file itself; otherwise it is "env" inside
// KORVANEST_TEST_SERVERS_DIR or the default directory.
std::map<std::string, std::string> load_env() {
  const char* named = std::getenv("KORVANEST_TEST_ENV");
  const char* dir = std::getenv("KORVANEST_TEST_SERVERS_DIR");
  const std::string path = named ? named : std::string(dir ? dir : "/tmp/korvanest-test-servers") + "/env";
  std::ifstream in(path);
  if (!in) throw std::runtime_error("no test-server env file at " + path + " (run scripts/test-servers.sh start)");
  std::map<std::string, std::string> out;
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    // Splits at the first '=', so A=b=c gives key A and value b=c. Lines without one are skipped,
    // and a repeated key keeps its last value.
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

}  // namespace

// The file is loaded on the first call, and static initialization makes that safe when several
// threads arrive together. The returned reference stays valid because the map is const.
const std::string& env(const std::string& key) {
  static const auto values = load_env();
  auto it = values.find(key);
  if (it == values.end()) throw std::runtime_error("env file has no " + key);
  return it->second;
}

ssh::SshTunnelOptions base_options() {
  ssh::SshTunnelOptions o;
  o.host = env("KORVANEST_TEST_SSH_HOST");
  o.port = static_cast<std::uint16_t>(std::stoi(env("KORVANEST_TEST_SSH_PORT")));
  o.username = env("KORVANEST_TEST_SSH_USER");
  return o;
}

std::string key_path(const std::string& name) { return env("KORVANEST_TEST_SSH_KEY_DIR") + "/" + name; }

// A file that cannot be opened yields an empty string, not an error.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TempHome::TempHome() {
  static int counter = 0;
  // The process id separates parallel test runs and the counter separates instances within one,
  // such as ssh-it-home-4711-2.
  path_ = fs::temp_directory_path() / ("ssh-it-home-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
  fs::remove_all(path_);
  fs::create_directories(path_);
  if (const char* h = std::getenv("HOME")) old_ = h;
  ::setenv("HOME", path_.c_str(), 1);
}

TempHome::~TempHome() {
  if (old_) {
    ::setenv("HOME", old_->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// No value means that the variable is unset. The old state is saved first, including whether it
// existed, so nested instances must be destroyed in reverse order.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// The callback points to this recorder, so the recorder must stay in place while the callback is
// in use. The coroutine reads that pointer from the lambda object, which must therefore live until
// the task has finished.
ssh::HostKeyTrustPrompt PromptRecorder::prompt() {
  return [this](std::string h, std::uint16_t p, std::string fp) -> korvanest::Task<bool> {
    ++calls;
    host = h;
    port = p;
    fingerprint = fp;
    co_return answer;
  };
}

// An AppError becomes the error text with tunnel left empty, and its code is checked on the way.
// Other exceptions pass through and fail the test.
OpenResult open_tunnel(ssh::SshTunnelOptions options, const std::string& host, std::uint16_t port,
                       ssh::HostKeyTrustPrompt prompt, std::shared_ptr<ssh::TunnelOpening> opening) {
  OpenResult result;
  try {
    result.tunnel = run(ssh::open_ssh_tunnel(std::move(options), host, port, std::move(prompt), std::move(opening)));
  } catch (const korvanest::AppError& e) {
    EXPECT_EQ(e.code(), "SSH_001");
    result.error = e.message();
  }
  return result;
}

// argv[0] must be a path, because posix_spawn does not search PATH. Both output streams are opened
// on the log file separately, and O_APPEND keeps them from overwriting each other.
Child::Child(const std::vector<std::string>& argv, const std::string& log_file) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  const int rc = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error directly. No process exists in that case, so it does no harm
  // that the destructor will not run.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

Child::~Child() { stop(); }

// The whole tree is collected before the first signal goes out, since the children of a dead
// parent get a new parent and could no longer be found through it.
void Child::signal_all(int sig) {
  for (pid_t p : descendants(pid_)) ::kill(p, sig);
  ::kill(pid_, sig);
}

void Child::stop() {
  // Makes a second call harmless. The check matters because kill with -1 would signal every
  // process the user may reach.
  if (pid_ <= 0) return;
  signal_all(SIGCONT);
  signal_all(SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// Walks the process tree through /proc: each id taken from the frontier costs one full scan for
// entries that name it as parent, and those join the frontier in turn.
std::vector<pid_t> descendants(pid_t pid) {
  std::vector<pid_t> out;
  std::vector<pid_t> frontier{pid};
  while (!frontier.empty()) {
    const pid_t parent = frontier.back();
    frontier.pop_back();
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const auto name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      // The process may have ended since the directory was listed.
      if (!std::getline(stat, line)) continue;
      // The command name in parentheses may itself contain spaces or ')', so the last one counts.
      // For "42 (a) b) S 7" the rest starts at "S 7", giving parent 7.
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (ppid == parent) {
        const pid_t child = std::stoi(name);
        out.push_back(child);
        frontier.push_back(child);
      }
    }
  }
  return out;
}

// Binds to port 0, notes the kernel's choice and lets it go. The socket never carried a
// connection, so the port can be bound again at once.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check catches a condition that came true during the final sleep, and also runs when
  // the deadline is zero.
  return done();
}

// The host key must exist before this is called. The log goes next to it, so kill_host_key gives
// kill_host_key.log.
PrivateSshd::PrivateSshd(const fs::path& host_key, std::uint16_t port, bool debug_log)
    : port_(port), log_(host_key.string() + ".log") {
  // -D keeps sshd in the foreground; otherwise it would detach and the child's process id would
  // not be the server's.
  std::vector<std::string> argv{"/usr/sbin/sshd", "-D", "-f", env("KORVANEST_TEST_SSHD_CONFIG"),
                                "-h", host_key.string(), "-p", std::to_string(port),
                                "-E", log_.string(), "-o", "PidFile=none"};
  if (debug_log) {
    argv.push_back("-o");
    argv.push_back("LogLevel=DEBUG1");
  }
  child_ = std::make_unique<Child>(argv);
  // Started means that it accepts a TCP connection. If that does not happen, the throw below
  // destroys child_, which kills the process.
  const bool up = eventually(
      [&] {
        const int fd = tcp_connect(port_);
        if (fd < 0) return false;
        ::close(fd);
        return true;
      },
      std::chrono::seconds(10));
  if (!up) throw std::runtime_error("private sshd did not start; see " + log_.string());
}

void make_host_key(const fs::path& path) {
  // ssh-keygen asks before it overwrites a key, so the old pair is removed first.
  fs::remove(path);
  fs::remove(path.string() + ".pub");
  const std::string cmd = "ssh-keygen -q -t ed25519 -N '' -f '" + path.string() + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("ssh-keygen failed");
}

// The exit status is dropped, so a failing command shows only as empty or partial output.
std::string command_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

int tcp_connect(std::uint16_t port, int* error) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // errno is saved first because close may change it.
    if (error) *error = errno;
    ::close(fd);
    return -1;
  }
  // Bounds each read to 30 seconds, so a lost reply fails a test instead of hanging it.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would end the test
    // program. A partial send continues with the rest.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      throw std::runtime_error("send failed");
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Returns fewer than n bytes on end of file, timeout or error, so callers have to check the size.
std::string recv_n(int fd, std::size_t n) {
  std::string out;
  out.resize(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

bool closed_by_peer(int fd, std::chrono::milliseconds deadline) {
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. The limit
  // applies to each read, so arriving data restarts it, and a value of zero would switch the
  // timeout off.
  timeval tv{static_cast<time_t>(deadline.count() / 1000), static_cast<suseconds_t>(deadline.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  while (true) {
    const ssize_t r = ::recv(fd, &c, 1, 0);
    if (r == 0) return true;
    if (r < 0 && errno == EINTR) continue;
    // A reset counts as closed, while a timeout returns false because the connection is still
    // open.
    if (r < 0) return errno == ECONNRESET;
  }
}

// {"GET", "k"} becomes "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n". Lengths count bytes, so values may hold
// any data, CRLF included.
std::string resp_command(const std::vector<std::string>& args) {
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (const auto& a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
  return out;
}

// A one-line reply is returned with its CRLF, as "+OK\r\n", but a bulk reply is returned bare:
// "$3\r\nabc\r\n" gives "abc". Reading the first line byte by byte leaves the body in the socket
// for recv_n.
std::string redis_reply(int fd) {
  std::string line;
  char c;
  while (::recv(fd, &c, 1, 0) == 1) {
    line += c;
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) break;
  }
  if (line.empty() || line[0] != '$') return line;
  const long n = std::stol(line.substr(1));
  if (n < 0) return "(nil)";
  auto body = recv_n(fd, static_cast<std::size_t>(n) + 2);
  if (body.size() >= 2) body.resize(body.size() - 2);
  return body;
}

// Returns -1 when either the connection or the login fails; otherwise the caller owns the
// descriptor and must close it.
int redis_connect(std::uint16_t port) {
  const int fd = tcp_connect(port);
  if (fd < 0) return -1;
  send_all(fd, resp_command({"AUTH", env("KORVANEST_TEST_REDIS_PASSWORD")}));
  if (redis_reply(fd) != "+OK\r\n") {
    ::close(fd);
    return -1;
  }
  return fd;
}

TestPeer::TestPeer(std::function<void(int)> serve, std::uint16_t port) : serve_(std::move(serve)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0;
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, once the members it uses are set, and only if the port could be bound.
  if (bound_) thread_ = std::thread([this] { accept_loop(); });
}

TestPeer::~TestPeer() { stop(); }

void TestPeer::stop() {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  fd_ = -1;
  // Joined before the mutex is taken, because the accept thread needs the same mutex to add a
  // worker. The worker joins below then wait until every serve_ call has returned.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(workers_mutex_);
  for (auto& t : workers_) t.join();
  workers_.clear();
}

void TestPeer::accept_loop() {
  while (true) {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    ++accepted_;
    std::lock_guard lock(workers_mutex_);
    workers_.emplace_back([this, c] {
      serve_(c);
      ::close(c);
    });
  }
}

namespace {

// Reads four bytes, highest first, so 00 00 00 08 gives 8. The step through uint8_t keeps bytes
// above 7f from being sign-extended. The string must hold four bytes from at on.
std::uint32_t be32(const std::string& s, std::size_t at) {
  return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

std::string auth_request(std::uint32_t code) {
  std::string m = "R";
  // The length of 8 counts itself and the code but not the leading R, so the message takes 9
  // bytes.
  for (std::uint32_t v : {8u, code}) {
    for (int shift = 24; shift >= 0; shift -= 8) m += char((v >> shift) & 0xFF);
  }
  return m;
}

std::string recv_some(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

}  // namespace

FakePostgres::FakePostgres(std::uint32_t request)
    : peer_([this, request](int fd) {
        timeval tv{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        while (true) {
          const std::string head = recv_some(fd, 8);
          if (head.size() < 8) return;
          // A client's opening message starts with its length and a code, so eight bytes are
          // enough to tell what follows.
          const std::uint32_t length = be32(head, 0), code = be32(head, 4);
          if (code == 80877103 || code == 80877104) {
            // After the single-byte N the client may send another opening message on the same
            // connection, so the loop reads again.
            send_all(fd, "N");
            continue;
          }
          // The length includes the eight bytes already read.
          recv_some(fd, length - 8);  // the rest of the start-up message
          break;
        }
        send_all(fd, auth_request(request));
        // The explicit size is needed because the message contains zero bytes, at which a plain C
        // string would end.
        if (request == 0) send_all(fd, std::string("Z\0\0\0\5I", 6));
        std::string after;
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) after.append(buf, static_cast<std::size_t>(n));
        // Each connection runs on its own worker, and all of them append to the same string.
        std::lock_guard lock(mutex_);
        after_ += after;
      }) {}

std::string FakePostgres::received_after_request() {
  // Stopping first joins the workers, so after_ is complete when read; the server takes no
  // connections afterwards.
  peer_.stop();
  std::lock_guard lock(mutex_);
  return after_;
}

// Finds threads by the name the kernel keeps for them. One that ends during the scan leaves the
// name empty and is not counted.
std::size_t tunnel_threads() {
  std::size_t n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name == "ssh-tunnel";
  }
  return n;
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // The high half comes first, so the byte a7 becomes "a7".
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

std::string pseudo_random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  // Fills whole groups of eight, and any remainder stays zero: 20 bytes get 16 random ones and 4
  // zeros. The same seed repeats the same data.
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const auto v = gen();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

}  // namespace ssh_test
