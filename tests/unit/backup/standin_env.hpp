// Puts the stand-in tools of tests/standins first on PATH for one test and
// gives the stand-in docker a state folder of its own.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "backup_test_support.hpp"

namespace korvanest::testing {

class StandinPath {
 public:
  explicit StandinPath(const std::string& state_dir) {
    const char* old = std::getenv("PATH");
    saved_path_ = old ? old : "/usr/bin:/bin";
    ::setenv("PATH", (std::string(KORVANEST_STANDINS_DIR) + ":" + saved_path_).c_str(), 1);
    ::setenv("KORVANEST_FAKE_DOCKER_DIR", state_dir.c_str(), 1);
  }
  ~StandinPath() {
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::unsetenv("KORVANEST_FAKE_DOCKER_DIR");
  }
  StandinPath(const StandinPath&) = delete;
  StandinPath& operator=(const StandinPath&) = delete;
  const std::string& saved_path() const { return saved_path_; }

 private:
  std::string saved_path_;
};

// The argument vectors the stand-in docker logged, one JSON array a line.
inline std::vector<std::string> docker_log(const std::string& state_dir) {
  std::vector<std::string> lines;
  std::ifstream in(state_dir + "/log.jsonl");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace korvanest::testing
