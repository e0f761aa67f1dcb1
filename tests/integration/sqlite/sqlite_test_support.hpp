// Shared helpers of the SQLite provider tests: running a task to its end,
// throw-away folders, and providers connected to files in them.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "providers/database/sqlite/sqlite_provider.hpp"
#include "support/app_error.hpp"
#include "runtime_quiesce.hpp"
#include "support/runtime.hpp"

namespace korvanest::testing {

namespace sqlite = providers::database::sqlite;

// Runs the task on the runtime and waits for its result on this thread.
template <class T>
T run(Task<T> task) {
  return asio::co_spawn(asio::make_strand(Runtime::global().executor()), std::move(task), asio::use_future).get();
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvanest-sqlite-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::shared_ptr<sqlite::SqliteProvider> connected(const std::string& path,
                                                         domain::ProviderConfig config = domain::default_connection_config()) {
  auto provider = std::make_shared<sqlite::SqliteProvider>(config);
  run(provider->connect_with_config("sqlite://" + path, config));
  return provider;
}

// The AppError a call throws; fails the test when it throws none.
inline AppError error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const AppError& e) {
    return e;
  }
  ADD_FAILURE() << "expected an AppError";
  return AppError(ErrorCode::SYS_009, "no error");
}

inline bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Polls `done` until it holds or the deadline passes.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Compares with the golden file; KORVANEST_UPDATE_GOLDEN=1 rewrites it.
inline void expect_golden(const std::string& name, const std::string& actual) {
  const std::filesystem::path path = std::filesystem::path(KORVANEST_SQLITE_GOLDEN_DIR) / name;
  if (const char* update = std::getenv("KORVANEST_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  ASSERT_TRUE(std::filesystem::exists(path)) << "missing golden file " << path;
  EXPECT_EQ(read_file(path), actual) << "golden file " << name;
}

}  // namespace korvanest::testing
