/*
 * Turns lines of tool output into progress records, either by counting lines or by matching a
 * marker and adding up known object sizes. Both entry points update atomic counters in the state
 * the caller passes in, then build a record from those counters, the output's current size on disk
 * and the time since start. The percentage stops at 99 on both paths, so completion has to be
 * reported elsewhere.
 */
#include "providers/backup_restore/utils/progress.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace korvanest::providers::backup_restore {
namespace fs = std::filesystem;

// Takes the text between the first two quote characters; a doubled or escaped quote simply ends
// the name.
std::optional<std::string> extract_quoted(const std::string& line, char quote) {
  auto a = line.find(quote);
  if (a == std::string::npos) return std::nullopt;
  auto b = line.find(quote, a + 1);
  if (b == std::string::npos) return std::nullopt;
  return line.substr(a + 1, b - a - 1);
}

std::uint64_t elapsed_ms(SteadyClock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count());
}

std::uint64_t path_size(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec) return 0;
  if (!fs::is_directory(st)) {
    auto n = fs::file_size(path, ec);
    return ec ? 0 : n;
  }
  std::uint64_t total = 0;
  for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code per entry lets one unreadable file be skipped without ending the walk,
    // which stops on an error in ec and keeps the sum so far.
    std::error_code e2;
    if (it->is_regular_file(e2)) {
      auto n = it->file_size(e2);
      if (!e2) total += n;
    }
  }
  return total;
}

// Used when no total is known: it rises quickly, then flattens towards 99. One object gives about
// 22.8, ten give 74.25.
float count_curve(std::uint64_t count) {
  if (count == 0) return 0;
  double v = 99.0 * (1.0 - 1.0 / (1.0 + 0.3 * static_cast<double>(count)));
  return static_cast<float>(std::min(99.0, v));
}

namespace {
std::optional<std::string> name_after_prefix(const std::string& line, const std::string& prefix) {
  auto at = line.find(prefix);
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(line).substr(at + prefix.size());
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
  auto end = std::find_if(rest.begin(), rest.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
  std::string_view word = rest.substr(0, static_cast<std::size_t>(end - rest.begin()));
  // Only the part after the first dot is kept, so "public.users" yields "users"; a word without a
  // dot yields no name.
  auto dot = word.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return std::string(word.substr(dot + 1));
}
}  // namespace

BackupProgress track_tool_progress(ProgressTracker& t, const std::string& line) {
  if (line.find(t.marker) != std::string::npos) {
    t.objects_done.fetch_add(1);
    if (t.total_bytes != 0) {
      std::optional<std::string> name;
      switch (t.rule) {
        case NameRule::DoubleQuoted: name = extract_quoted(line, '"'); break;
        case NameRule::Backquoted: name = extract_quoted(line, '`'); break;
        case NameRule::AfterPrefix: name = name_after_prefix(line, t.prefix); break;
      }
      if (name) {
        // A name missing from sizes adds no bytes, though the object was already counted above.
        if (auto it = t.sizes.find(*name); it != t.sizes.end()) t.bytes_done.fetch_add(it->second);
      }
    }
  }
  BackupProgress p;
  std::uint64_t done = t.objects_done.load();
  if (t.total_bytes > 0) {
    // Starts at 5 and spans 94 points, so half the bytes give 52. The cap matters when a repeated
    // name adds its size twice.
    double v = 5.0 + 94.0 * static_cast<double>(t.bytes_done.load()) / static_cast<double>(t.total_bytes);
    p.percent = static_cast<float>(std::min(99.0, v));
  } else {
    p.percent = count_curve(done);
  }
  p.current_object = line;
  p.objects_completed = static_cast<std::uint32_t>(done);
  if (t.objects_total) p.objects_total = t.objects_total;
  p.bytes_processed = path_size(t.output_path);
  p.elapsed_ms = elapsed_ms(t.start);
  return p;
}

void count_line(LineCounter& c, const std::string& line) {
  // Empty lines leave the count alone but still send a record, and counting goes on without a
  // callback.
  if (!line.empty()) c.count.fetch_add(1);
  if (!c.progress) return;
  std::uint64_t n = c.count.load();
  BackupProgress p;
  if (c.objects_total) {
    p.percent = static_cast<float>(std::min(99.0, 100.0 * static_cast<double>(n) / c.objects_total));
  } else {
    p.percent = count_curve(n);
  }
  p.current_object = line;
  p.objects_completed = static_cast<std::uint32_t>(n);
  if (c.objects_total) p.objects_total = c.objects_total;
  p.bytes_processed = path_size(c.measured_path);
  p.elapsed_ms = elapsed_ms(c.start);
  c.progress(std::move(p));
}

}  // namespace korvanest::providers::backup_restore
