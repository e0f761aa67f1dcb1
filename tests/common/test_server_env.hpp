// Shared by the integration tests' server helpers: the env file that
// scripts/test-servers.sh writes, and quoting for the shell commands that
// check results with the servers' own clients.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace korvanest::testing {

// KEY=value lines of the file named by KORVANEST_TEST_ENV; aborts when it is
// missing, since no integration test can run without its servers.
inline std::map<std::string, std::string> read_env_file() {
  const char* path = std::getenv("KORVANEST_TEST_ENV");
  std::ifstream in(path ? path : "");
  if (!in) {
    std::fprintf(stderr, "KORVANEST_TEST_ENV does not name the env file of scripts/test-servers.sh\n");
    std::abort();
  }
  std::map<std::string, std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// One shell word holding exactly `s`.
inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace korvanest::testing
