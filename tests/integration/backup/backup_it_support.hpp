// What the backup engine tests against real servers share: the servers of
// the test scripts, their own command-line clients run through our runner,
// and scans of /proc for the processes a backup leaves behind.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "../../unit/backup/backup_test_support.hpp"
#include "domain/connection/connection_config.hpp"
#include "providers/backup_restore/utils/process_runner.hpp"
#include "test_server_env.hpp"

namespace korvanest::testing {

inline const std::map<std::string, std::string>& env() {
  static const auto e = read_env_file();
  return e;
}
inline std::string env_value(const std::string& key) {
  auto it = env().find(key);
  return it == env().end() ? std::string() : it->second;
}

inline providers::backup_restore::ToolRunOutput run_tool(const std::string& program, std::vector<std::string> args,
                                                         providers::backup_restore::ToolEnv tool_env = {},
                                                         std::optional<std::string> input = std::nullopt) {
  providers::backup_restore::ToolRunRequest r;
  r.program = program;
  r.arguments = std::move(args);
  r.environment = std::move(tool_env);
  r.input.bytes = std::move(input);
  return providers::backup_restore::run_tool_process_blocking(r);
}

// Command lines of the processes this test started, directly or through the
// engines (other test programs run beside it with passwords of their own on
// their command lines), NUL separators as blanks.
inline std::vector<std::pair<int, std::string>> all_cmdlines() {
  std::map<int, int> parent;
  std::vector<int> pids;
  DIR* d = ::opendir("/proc");
  if (!d) return {};
  while (dirent* e = ::readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    const std::string stat = proc_text("/proc/" + std::string(e->d_name) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    // After the name: " S ppid ..."
    parent[pid] = std::atoi(stat.c_str() + close + 4);
    pids.push_back(pid);
  }
  ::closedir(d);
  const int self = ::getpid();
  auto ours = [&](int pid) {
    for (int hops = 0; pid > 1 && hops < 64; ++hops) {
      auto it = parent.find(pid);
      if (it == parent.end()) return false;
      if (it->second == self) return true;
      pid = it->second;
    }
    return false;
  };
  std::vector<std::pair<int, std::string>> out;
  for (int pid : pids) {
    if (!ours(pid)) continue;
    std::string cmd = proc_text("/proc/" + std::to_string(pid) + "/cmdline");
    for (auto& c : cmd) {
      if (c == '\0') c = ' ';
    }
    if (!cmd.empty()) out.emplace_back(pid, cmd);
  }
  return out;
}

inline bool any_cmdline_contains(const std::string& needle) {
  for (const auto& [pid, cmd] : all_cmdlines()) {
    if (cmd.find(needle) != std::string::npos) return true;
  }
  return false;
}

inline std::vector<std::string> partial_siblings(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().find(".partial-") != std::string::npos) out.push_back(e.path());
  }
  return out;
}

}  // namespace korvanest::testing
