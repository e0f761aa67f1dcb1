/*
 * Drives the program's commands through the headless shell, seeds saved connections and runs a
 * throw-away PostgreSQL server. A saved connection lives in two places, the local store and the
 * pool manager, and both are filled before a command uses its id. Calls that expect success and
 * calls that expect a rejection share one path and differ only in the check. The private server
 * starts at the end of its constructor, and running_ then decides whether a stop has anything to
 * do.
 */
#include "query_test_support.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <sstream>
#include <fstream>
#include <random>
#include <thread>

#include "providers/database/pool/connection_pool_manager.hpp"
#include "repositories/store/storage.hpp"

namespace korvanest::testing::queries {
namespace {

// Stderr is merged into the output, so a failing command's own message ends up in the exception.
// One trailing newline is cut, which lets callers compare a single psql value directly.
std::string run_command(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) throw std::runtime_error("popen failed");
  std::string out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  if (::pclose(pipe) != 0) throw std::runtime_error("command failed: " + command + "\n" + out);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

int free_port() {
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

// Each byte becomes two digits, high half first: 0xA7 gives "a7", and 16 bytes give 32 characters.
// Hex digits need no quoting in a shell command and no escaping in a URL; the password goes into
// both.
std::string random_hex(std::size_t bytes) {
  std::random_device rd;
  std::string out;
  static const char* digits = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes; ++i) {
    const auto b = rd() & 0xFF;
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

const char* kPgBin = "/usr/lib/postgresql/15/bin";
std::string private_password;  // made per run, never built in

}  // namespace

void QueryApp::add_connection(const std::string& id, const std::string& url, bool read_only,
                              const std::string& type) {
  auto s = services();
  s->store->with_connection([&](repositories::store::Database& db) {
    auto stmt = db.prepare(
        "INSERT OR IGNORE INTO connections (id, name, database_type, config, read_only, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, '2025-01-01 00:00:00+00:00', '2025-01-01 00:00:00+00:00')");
    // The id doubles as the name, and the stored config holds just the type. The target URL goes
    // only into the pool's entry below.
    stmt.bind_all(id, id, type, std::string(R"({"type":")") + type + "\"}", read_only);
    stmt.run();
  });
  providers::database::StoredConnectionEntry entry;
  entry.target = url;
  entry.config = domain::default_connection_config();
  entry.config.read_only = read_only;
  entry.database_type = domain::database_type_from_wire_name(type).value_or(domain::DatabaseType::Postgresql);
  s->pool_manager->insert_stored_connection(id, std::move(entry));
}

shell::InvokeResult QueryApp::call(const std::string& command, json args, std::chrono::milliseconds timeout) {
  return app.shell.invoke_wait(command, std::move(args), timeout);
}

json QueryApp::ok(const std::string& command, json args) {
  auto r = call(command, std::move(args));
  EXPECT_TRUE(r.ok) << command << " was rejected: " << r.value.dump();
  return r.value;
}

json QueryApp::rejected(const std::string& command, json args) {
  auto r = call(command, std::move(args));
  EXPECT_FALSE(r.ok) << command << " succeeded: " << r.value.dump();
  return r.value;
}

void QueryApp::set_setting(const std::string& key, const std::string& value) {
  ok("settings_set", {{"key", key}, {"value", value}});
}

int QueryApp::history_rows(const std::string& connection_id) {
  return services()->store->with_connection([&](repositories::store::Database& db) {
    return static_cast<int>(db.query_row(
        "SELECT COUNT(*) FROM history WHERE connection_id = ?1",
        [](const repositories::store::Statement& row) { return row.integer(0); }, connection_id));
  });
}

// The condition is tested before the clock, so it runs at least once even with a zero limit.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string code_of(const json& rejection) {
  if (rejection.is_object() && rejection.contains("code")) return rejection["code"].get<std::string>();
  return {};
}

// Searches the lower-cased JSON dump, so texts and objects work alike. Both parts are needed:
// "Server closed the connection" matches, "connection refused" does not.
bool says_connection_lost(const json& error) {
  std::string text = error.dump();
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.find("connection") != std::string::npos &&
         (text.find("lost") != std::string::npos || text.find("closed") != std::string::npos ||
          text.find("terminat") != std::string::npos || text.find("gone away") != std::string::npos ||
          text.find("killed") != std::string::npos || text.find("unreachable") != std::string::npos);
}

PrivatePostgres::PrivatePostgres() {
  char tmpl[] = "/tmp/korvanest-private-pg-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  port_ = free_port();
  if (private_password.empty()) private_password = random_hex(16);
  const passwd* pg = ::getpwnam("postgres");
  if (!pg) throw std::runtime_error("no postgres user");
  {
    std::ofstream pw(root_ + "/pwfile");
    pw << private_password << "\n";
  }
  ::chmod((root_ + "/pwfile").c_str(), 0600);
  // mkdtemp opens the folder to the calling user alone, but initdb and the server run as postgres,
  // so that user must own the folder and the password file.
  if (::chown(root_.c_str(), pg->pw_uid, pg->pw_gid) != 0 ||
      ::chown((root_ + "/pwfile").c_str(), pg->pw_uid, pg->pw_gid) != 0) {
    throw std::runtime_error("chown failed");
  }
  const std::string bin = kPgBin;
  run_command("runuser -u postgres -- " + bin + "/initdb -D " + root_ + "/data -U korvanest_private --pwfile=" +
              root_ + "/pwfile --auth=scram-sha-256 -E UTF8 --locale=C.UTF-8");
  start();
}

void PrivatePostgres::start() {
  // With -w the call returns once the server accepts connections, or fails after 60 seconds. The
  // log file matters too: without -l the server would inherit the pipe that run_command reads to
  // its end, and that read would hang.
  run_command("runuser -u postgres -- " + std::string(kPgBin) + "/pg_ctl -D " + root_ + "/data -l " + root_ +
              "/server.log -w -t 60 start -o \"-p " + std::to_string(port_) + " -k " + root_ +
              " -c listen_addresses=127.0.0.1 -c fsync=off\"");
  running_ = true;
}

void PrivatePostgres::signal_all(int sig) {
  std::ifstream pidfile(root_ + "/data/postmaster.pid");
  long postmaster = 0;
  pidfile >> postmaster;
  if (postmaster <= 0) throw std::runtime_error("no postmaster.pid");
  // The ids are gathered before any signal goes out: once the postmaster dies, its children get
  // another parent and the ppid test would miss them.
  std::vector<pid_t> pids{static_cast<pid_t>(postmaster)};
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...: the comm may hold blanks, so read after its ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // For "812 (postgres) S 800" this skips the parenthesis and the blank, so state reads S and
    // ppid reads 800.
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == postmaster) pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  for (pid_t pid : pids) ::kill(pid, sig);
  if (sig == SIGKILL) {
    for (pid_t pid : pids) {
      // Signal 0 only asks whether the process still exists; 500 rounds of 10 ms give each one
      // about five seconds to vanish.
      for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Without this, stop would run pg_ctl against a dead server and throw.
    running_ = false;
  }
}

PrivatePostgres::~PrivatePostgres() {
  try {
    stop();
  } catch (...) {
  }
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::string PrivatePostgres::url(const std::string& database) const {
  return "postgresql://korvanest_private:" + private_password + "@127.0.0.1:" + std::to_string(port_) + "/" +
         database + "?sslmode=disable";
}

std::string PrivatePostgres::psql(const std::string& sql) const {
  return run_command("PGPASSWORD=" + private_password + " " + std::string(kPgBin) +
                     "/psql -X -A -t -q -h 127.0.0.1 -p " + std::to_string(port_) +
                     " -U korvanest_private -d postgres -c \"" + sql + "\"");
}

void PrivatePostgres::stop() {
  if (!running_) return;
  // Cleared before the command, so that after a failed stop the destructor does not try a second
  // time.
  running_ = false;
  run_command("runuser -u postgres -- " + std::string(kPgBin) + "/pg_ctl -D " + root_ + "/data -m immediate -w stop");
}

}  // namespace korvanest::testing::queries
