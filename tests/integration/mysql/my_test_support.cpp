#include "my_test_support.hpp"

#include "test_server_env.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

namespace korvanest::testing::my {

const ServerEnv& server() {
  static const ServerEnv env = [] {
    auto e = read_env_file();
    return ServerEnv{e["KORVANEST_TEST_MARIADB_HOST"],         e["KORVANEST_TEST_MARIADB_PORT"],
                     e["KORVANEST_TEST_MARIADB_USER"],         e["KORVANEST_TEST_MARIADB_PASSWORD"],
                     e["KORVANEST_TEST_MARIADB_DB"],           e["KORVANEST_TEST_MARIADB_CA_FILE"],
                     e["KORVANEST_TEST_MARIADB_TLS_USER"],     e["KORVANEST_TEST_MARIADB_TLS_PASSWORD"],
                     e["KORVANEST_TEST_MARIADB_LIMITED_USER"], e["KORVANEST_TEST_MARIADB_LIMITED_PASSWORD"]};
  }();
  return env;
}

std::string url_for(const std::string& user, const std::string& password, const std::string& database,
                    const std::string& query) {
  const auto& s = server();
  std::string out = "mysql://" + user;
  if (!password.empty()) out += ":" + password;
  out += "@" + s.host + ":" + s.port + "/" + database;
  if (!query.empty()) out += "?" + query;
  return out;
}

std::string url(const std::string& database, const std::string& query) {
  return url_for(server().user, server().password, database, query);
}

AppError error_of(std::function<Task<void>()> task) {
  try {
    run(task());
  } catch (const AppError& e) {
    return e;
  }
  ADD_FAILURE() << "the operation succeeded where it should have failed";
  return AppError(ErrorCode::SYS_010, "no error");
}

std::string mariadb(const std::string& database, const std::string& sql) {
  const auto& s = server();
  const std::string command = "MYSQL_PWD=" + shell_quote(s.password) + " mariadb --no-defaults --batch " +
                              "--skip-column-names --skip-ssl -h " + s.host + " -P " + s.port + " -u " +
                              shell_quote(s.user) + " -D " + shell_quote(database) + " -e " + shell_quote(sql) +
                              " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("popen failed");
  std::string out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int status = ::pclose(pipe);
  if (status != 0) throw std::runtime_error("mariadb failed: " + out);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TempDatabase::TempDatabase(const std::string& prefix) {
  static std::atomic<int> counter{0};
  name_ = prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
  mariadb(server().database, "DROP DATABASE IF EXISTS `" + name_ + "`; CREATE DATABASE `" + name_ + "`");
}

TempDatabase::~TempDatabase() {
  try {
    mariadb(server().database, "DROP DATABASE IF EXISTS `" + name_ + "`");
  } catch (...) {
  }
}

std::shared_ptr<MysqlProvider> connect(const std::string& database, domain::ProviderConfig config) {
  auto provider = std::make_shared<MysqlProvider>(config, true);
  run(provider->connect_with_config(url(database), config));
  return provider;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace korvanest::testing::my
