// Progress records from tool output lines: the marker tracker (one object
// per line holding the marker, sized when the engine knows object sizes) and
// the line counter (every non-empty line).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "domain/backup_restore/ports.hpp"

namespace korvanest::providers::backup_restore {

using domain::backup_restore::BackupProgress;
using domain::backup_restore::ProgressCallback;
using SteadyClock = std::chrono::steady_clock;

enum class NameRule : std::uint8_t { DoubleQuoted, Backquoted, AfterPrefix };

struct ProgressTracker {
  NameRule rule = NameRule::DoubleQuoted;
  std::string prefix;  // AfterPrefix only
  std::string output_path;
  bool output_is_folder = false;
  SteadyClock::time_point start;
  std::string marker;
  std::map<std::string, std::uint64_t> sizes;
  std::uint64_t total_bytes = 0;
  std::atomic<std::uint64_t> bytes_done{0};
  std::atomic<std::uint64_t> objects_done{0};
  std::uint32_t objects_total = 0;
};

BackupProgress track_tool_progress(ProgressTracker& tracker, const std::string& line);

struct LineCounter {
  std::atomic<std::uint64_t> count{0};
  ProgressCallback progress;
  SteadyClock::time_point start;
  std::string measured_path;
  std::uint32_t objects_total = 0;
};
void count_line(LineCounter& counter, const std::string& line);

std::optional<std::string> extract_quoted(const std::string& line, char quote);
std::uint64_t elapsed_ms(SteadyClock::time_point start);
// Size of a file, or the sum of the regular files inside a folder (all
// levels); 0 when unreadable.
std::uint64_t path_size(const std::string& path);
float count_curve(std::uint64_t count);

}  // namespace korvanest::providers::backup_restore
