/*
 * Gives the Redis tests their servers and their outside view of the data. Settings of the shared
 * server are read once and feed the connection URL and the redis-cli calls, which run through a
 * shell pipe. Two kinds of private server sit beside it: a real redis-server in a child process,
 * and an in-process one that parses RESP commands and answers from a test's callback. The
 * in-process server has an acceptor thread and one thread per client around a shared state, and
 * its teardown depends on the order of its steps.
 */
#include "redis_test_support.hpp"

#include "test_server_env.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace korvanest::testing::redis {

namespace {

// Binds to port 0, which lets the kernel choose a free port, and reads the choice back with
// `getsockname`. The socket is closed before returning, so the number is not reserved for the
// caller.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

// The static is filled on the first call, and C++ makes that initialisation thread-safe; later
// calls return the same object.
const ServerEnv& server() {
  static const ServerEnv env = [] {
    auto e = read_env_file();
    // Aggregate initialisation goes by position, so these values must keep the order in which
    // `ServerEnv` declares its first ten strings. The members left out keep their defaults, such
    // as 16 databases.
    ServerEnv s{e["KORVANEST_TEST_REDIS_HOST"],       e["KORVANEST_TEST_REDIS_PORT"],
                e["KORVANEST_TEST_REDIS_PASSWORD"],   e["KORVANEST_TEST_REDIS_TLS_PORT"],
                e["KORVANEST_TEST_REDIS_CA_FILE"],    e["KORVANEST_TEST_REDIS_CA_KEY"],
                e["KORVANEST_TEST_REDIS_ACL_USER"],   e["KORVANEST_TEST_REDIS_ACL_PASSWORD"],
                e["KORVANEST_TEST_REDIS_RO_USER"],    e["KORVANEST_TEST_REDIS_RO_PASSWORD"]};
    if (!e["KORVANEST_TEST_REDIS_DATABASES"].empty()) s.databases = std::stoi(e["KORVANEST_TEST_REDIS_DATABASES"]);
    s.limited_user = e["KORVANEST_TEST_REDIS_LIMITED_USER"];
    s.limited_password = e["KORVANEST_TEST_REDIS_LIMITED_PASSWORD"];
    s.sentinel_port = e["KORVANEST_TEST_REDIS_SENTINEL_PORT"];
    std::string nodes = e["KORVANEST_TEST_REDIS_CLUSTER_NODES"];
    // Splits on blanks and skips empty pieces. For "a:1  b:2" it takes 0 to 3, finds an empty
    // piece at 4, then takes 5 to 8; `at` becomes 9, past the end, and the loop stops.
    for (std::size_t at = 0; at < nodes.size();) {
      const std::size_t blank = nodes.find(' ', at);
      const std::size_t end = blank == std::string::npos ? nodes.size() : blank;
      if (end > at) s.cluster_nodes.push_back(nodes.substr(at, end - at));
      at = end + 1;
    }
    return s;
  }();
  return env;
}

// `task` stays alive until `run` returns, which keeps the captures of a coroutine lambda valid
// while it runs. Exceptions other than `AppError` pass through to the test.
AppError error_of(std::function<Task<void>()> task) {
  try {
    run(task());
  } catch (const AppError& e) {
    return e;
  }
  // Records the failure without leaving the function, so a placeholder error is returned and the
  // caller's checks can still run.
  ADD_FAILURE() << "the operation succeeded where it should have failed";
  return AppError(ErrorCode::SYS_010, "no error");
}

std::string url(int db) {
  const auto& s = server();
  return "redis://:" + s.password + "@" + s.host + ":" + s.port + "/" + std::to_string(db);
}

std::shared_ptr<RedisProvider> connect(int db, domain::ProviderConfig config) {
  auto provider = std::make_shared<RedisProvider>(config);
  run(provider->connect_with_config(url(db), config));
  return provider;
}

namespace {

// `command` goes to the shell as given and must already be quoted; the arguments are quoted here.
// Error output is merged in, so a failed call shows up in the returned text.
std::string run_cli(std::string command, const std::vector<std::string>& args) {
  for (const auto& a : args) command += " " + shell_quote(a);
  command += " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("popen failed");
  std::string out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  // Removes a single line break, the one redis-cli adds; a value "a\n" printed as "a\n\n" keeps
  // its own.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

std::string cli(int db, const std::vector<std::string>& args) {
  const auto& s = server();
  // The password goes through the environment, not an option, and `--raw` prints values unescaped
  // so they compare directly.
  return run_cli("REDISCLI_AUTH=" + shell_quote(s.password) + " redis-cli --raw -h " + s.host + " -p " + s.port +
                     " -n " + std::to_string(db),
                 args);
}

std::string OwnServer::cli(const std::vector<std::string>& args) const {
  return run_cli("redis-cli --raw -p " + std::to_string(port_), args);
}

// The process id separates test processes and the atomic counter separates calls within one,
// giving for example "t4711_0:k".
std::string unique(const std::string& name) {
  static std::atomic<int> counter{0};
  return "t" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ":" + name;
}

// The condition is tested before the clock, so one that already holds succeeds even with a limit
// of zero. The limit is checked between polls and does not interrupt a slow `done`.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Shared by the acceptor, the client threads and the server object, each holding a reference.
// `mutex` guards `clients` and `threads`; descriptors stay in `clients` until teardown.
struct ScriptedServer::State {
  Stream stream;
  int listen_fd = -1;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::vector<int> clients;
  std::vector<std::thread> threads;
  std::thread acceptor;
};

namespace {

using Send = ScriptedServer::Send;

void serve_scripted(const std::shared_ptr<ScriptedServer::State>& st, int fd) {
  // However the script ends (an answer that throws included), the client sees the close.
  struct Close {
    int fd;
    // Shuts the connection down but does not close it: the destructor still uses the descriptor,
    // and closing it here could let the number be reused for something else.
    ~Close() { ::shutdown(fd, SHUT_RDWR); }
  } close{fd};
  providers::database::redis::RespParser parser;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    parser.feed(buf, static_cast<std::size_t>(n));
    try {
      // One read can hold several pipelined commands, so the parser is drained before reading
      // again.
      while (auto cmd = parser.next()) {
        std::vector<std::string> argv;
        for (auto& e : cmd->elements) argv.push_back(std::move(e.text));
        bool gone = false;
        const Send send = [fd, &gone](std::string_view rest) {
          while (!gone && !rest.empty()) {
            // `send` may take only part of the bytes, hence the loop. `MSG_NOSIGNAL` turns a
            // closed peer into an error return; without it SIGPIPE could end the test process.
            const ssize_t w = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (w <= 0) gone = true;
            else rest.remove_prefix(static_cast<std::size_t>(w));
          }
          return !gone;
        };
        st->stream(argv, send);
        if (gone) return;
      }
    } catch (const std::exception&) {
      return;
    }
  }
}

}  // namespace

ScriptedServer::ScriptedServer(Answer answer)
    : ScriptedServer(Stream([answer = std::move(answer)](const std::vector<std::string>& argv, const Send& send) {
        // An empty answer sends nothing, because the send loop does not start, and the connection
        // stays open.
        send(answer(argv));
      })) {}

ScriptedServer::ScriptedServer(Stream stream) : state_(std::make_shared<State>()) {
  state_->stream = std::move(stream);
  state_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(state_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(state_->listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
  ::listen(state_->listen_fd, 16);
  socklen_t len = sizeof a;
  ::getsockname(state_->listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started after `listen`, so clients can connect as soon as the constructor returns. The thread
  // takes its own reference to the state.
  state_->acceptor = std::thread([st = state_] {
    for (;;) {
      const int fd = ::accept(st->listen_fd, nullptr, nullptr);
      if (fd < 0 || st->stop) {
        if (fd >= 0) ::close(fd);
        return;
      }
      std::lock_guard lock(st->mutex);
      st->clients.push_back(fd);
      st->threads.emplace_back([st, fd] { serve_scripted(st, fd); });
    }
  });
}

ScriptedServer::~ScriptedServer() {
  // Set before the shutdown that wakes `accept`, so the acceptor leaves even if a last connection
  // slips in. Once it is joined, no client or thread can be added.
  state_->stop = true;
  ::shutdown(state_->listen_fd, SHUT_RDWR);
  state_->acceptor.join();
  ::close(state_->listen_fd);
  std::lock_guard lock(state_->mutex);
  // Shutting the sockets down ends any blocking `recv`, which the joins need. The descriptors are
  // closed last, when no thread uses them. Holding the lock is harmless, as client threads do not
  // take it.
  for (int fd : state_->clients) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : state_->threads) t.join();
  for (int fd : state_->clients) ::close(fd);
}

OwnServer::OwnServer() {
  port_ = free_port();
  // `mkdtemp` replaces the X characters in place, so this must be a writable array and not a
  // string literal.
  char tmpl[] = "/tmp/korvanest-redis-XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  pid_ = ::fork();
  if (pid_ == 0) {
    // This branch runs in the child and does not return: it becomes redis-server, or leaves with
    // 127 through `_exit`, which skips the parent's exit handlers and buffers.
    const std::string port = std::to_string(port_);
    const std::string log = dir_ + "/server.log";
    ::execlp("redis-server", "redis-server", "--bind", "127.0.0.1", "--port", port.c_str(), "--save", "",
             "--appendonly", "no", "--dir", dir_.c_str(), "--logfile", log.c_str(), "--enable-debug-command", "local",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const std::string ping = "redis-cli -p " + std::to_string(port_) + " ping >/dev/null 2>&1";
  // The process exists before it listens, so the constructor waits until a ping is answered, for
  // up to 20 seconds.
  if (!wait_for([&] { return std::system(ping.c_str()) == 0; }, std::chrono::seconds(20))) {
    throw std::runtime_error("own redis-server did not start");
  }
}

// SIGKILL gives the server no chance to say goodbye, which tests of lost connections rely on.
// `waitpid` reaps the child, and the reset id makes a later call, such as the destructor's, do
// nothing.
void OwnServer::kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

OwnServer::~OwnServer() {
  kill();
  std::error_code ec;
  // Runs after the server is gone, so nothing writes to the directory any more. The `error_code`
  // form reports failure without throwing from a destructor.
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace korvanest::testing::redis
