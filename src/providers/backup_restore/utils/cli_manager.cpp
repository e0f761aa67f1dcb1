/*
 * Finds the path of a command-line database tool and reads its version. resolve_cli_tool tries the
 * cache, then a custom path, then a search of the disk, and stores what it finds under a key of
 * family, optional major and tool. The cache and the custom paths each have their own
 * reader-writer lock, and where both are held the custom lock is taken first. Changing a custom
 * path also drops the matching cache entries, so later lookups see the change. The version
 * functions stand apart from the class: they run a given path with --version and pick a number out
 * of the text.
 */
#include "providers/backup_restore/utils/cli_manager.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <regex>
#include <vector>

#include "providers/backup_restore/utils/process_runner.hpp"
#include "support/app_error.hpp"

namespace korvanest::providers::backup_restore {
namespace {

namespace fs = std::filesystem;
constexpr auto kProbeLimit = std::chrono::seconds(10);

// stat follows symbolic links, so a link whose target is gone counts as missing.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// "+15" and "15" are 15; anything else (empty, sign, letters, overflow) is none.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checked after every digit, so v stays far below the 64-bit limit however long the input is.
    // 4294967295 is accepted, 4294967296 is not.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// family-N sub-folders of `dir`, highest N first, listing order among equals.
std::vector<std::string> numbered_dirs(const std::string& dir, const std::string& family) {
  std::vector<std::pair<std::uint32_t, std::string>> found;
  std::error_code ec;
  // A missing or unreadable folder sets ec instead of throwing, and the result is then an empty
  // list.
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    std::string name = it->path().filename().string();
    if (name.rfind(family + "-", 0) != 0) continue;
    // Everything after the dash must be a number, so postgresql-16 counts and postgresql-16-old
    // does not.
    if (auto n = parse_u32(std::string_view(name).substr(family.size() + 1))) found.emplace_back(*n, it->path());
  }
  // Sorts by number, not by text, which would put 9 ahead of 16. Equal numbers can occur, as 16
  // and 016 both parse to 16.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(f.second);
  return out;
}

// Takes the first line of the output, trimmed. A timeout, a non-zero exit or a `which` that cannot
// be started all give none, so search goes on to the fixed directories.
std::optional<std::string> run_which(const std::string& tool) {
  ToolRunRequest req;
  req.program = "which";
  req.arguments = {tool};
  req.time_limit = kProbeLimit;
  try {
    auto out = run_tool_process_blocking(req);
    if (out.timed_out || out.exit_code != 0) return std::nullopt;
    std::string_view text = out.stdout_text;
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    if (line.empty()) return std::nullopt;
    return std::string(line);
  } catch (const AppError&) {
    return std::nullopt;
  }
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Lookups with and without a major get separate entries, such as postgresql:16:pg_dump and
// postgresql:pg_dump, because they may resolve to different files.
std::string tool_lookup_key(const ToolLookup& l) {
  if (l.preferred_major) return l.family + ":" + std::to_string(*l.preferred_major) + ":" + l.tool;
  return l.family + ":" + l.tool;
}

CliToolManager::CliToolManager(std::string app_data_dir) : app_data_dir_(std::move(app_data_dir)) {}

std::string CliToolManager::tools_dir() const { return (fs::path(app_data_dir_) / "tools").string(); }

void CliToolManager::cache(const std::string& key, const std::string& path) {
  std::unique_lock lock(cache_lock_);
  cache_[key] = path;
}

// A cached path is returned without another look at the disk, so after a tool is moved the entry
// has to be dropped through clear_cache or a custom path change. A failed lookup is not cached, so
// a tool installed later is found on the next call.
std::string CliToolManager::resolve_cli_tool(const ToolLookup& l) {
  const std::string key = tool_lookup_key(l);
  {
    std::shared_lock lock(cache_lock_);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  }
  {
    std::shared_lock lock(custom_lock_);
    // The custom key has no major, so one custom path serves every version asked for. If its file
    // is missing, the normal search takes over.
    if (auto it = custom_.find(l.family + ":" + l.tool); it != custom_.end() && exists(it->second)) {
      // Caching while the custom lock is still held means a concurrent set_custom_path has to
      // wait, and its forget call then removes this entry.
      cache(key, it->second);
      return it->second;
    }
  }
  if (auto found = search(l)) {
    cache(key, *found);
    return *found;
  }
  throw AppError(ErrorCode::BACKUP_003, "CLI tool '" + l.tool + "' not found for " + l.family);
}

// For pg_dump with major 16 the order is tools/postgresql-16, tools itself, `which`, then the
// system directories. Numbered folders of other majors are tried just when no major was asked for,
// highest first.
std::optional<std::string> CliToolManager::search(const ToolLookup& l) const {
  const std::string tools = tools_dir();
  if (l.preferred_major) {
    std::string p = tools + "/" + l.family + "-" + std::to_string(*l.preferred_major) + "/" + l.tool;
    if (exists(p)) return p;
  }
  if (std::string p = tools + "/" + l.tool; exists(p)) return p;
  if (!l.preferred_major) {
    for (const auto& dir : numbered_dirs(tools, l.family)) {
      if (std::string p = dir + "/" + l.tool; exists(p)) return p;
    }
  }
  if (use_which_) {
    if (auto p = run_which(l.tool)) return p;
  }
  return in_system_dirs(l);
}

std::optional<std::string> CliToolManager::in_system_dirs(const ToolLookup& l) const {
  for (const char* dir : {"/usr/local/bin", "/usr/bin"}) {
    if (std::string p = system_root_ + dir + "/" + l.tool; exists(p)) return p;
  }
  if (l.family != "postgresql") return std::nullopt;
  const std::string base = system_root_ + "/usr/lib/postgresql";
  if (l.preferred_major) {
    if (std::string p = base + "/" + std::to_string(*l.preferred_major) + "/bin/" + l.tool; exists(p)) return p;
  }
  // Reached when the preferred major is absent or lacks the tool, so the result may be another
  // version. Folders named 13, 16 and 9.6 are tried as 16, then 13; 9.6 is not a whole number and
  // is skipped.
  std::vector<std::pair<std::uint32_t, std::string>> majors;
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto n = parse_u32(it->path().filename().string())) majors.emplace_back(*n, it->path().string());
  }
  std::sort(majors.begin(), majors.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [n, dir] : majors) {
    if (std::string p = dir + "/bin/" + l.tool; exists(p)) return p;
  }
  return std::nullopt;
}

void CliToolManager::set_custom_path(const std::string& family, const std::string& tool, std::string path) {
  {
    std::unique_lock lock(custom_lock_);
    custom_[family + ":" + tool] = std::move(path);
  }
  // Must follow the update: clearing the cache first would let a lookup in between store the old
  // path again. The block above has released the custom lock by now, so the two locks are not
  // nested here.
  forget(family, tool);
}

void CliToolManager::remove_custom_path(const std::string& family, const std::string& tool) {
  {
    std::unique_lock lock(custom_lock_);
    custom_.erase(family + ":" + tool);
  }
  forget(family, tool);
}

// Removes the entries for all majors by matching the start and end of the key: postgresql and
// pg_dump cover both postgresql:pg_dump and postgresql:16:pg_dump. The colon before the tool keeps
// dump from matching pg_dump, and the size test keeps the subtraction from wrapping.
void CliToolManager::forget(const std::string& family, const std::string& tool) {
  std::unique_lock lock(cache_lock_);
  for (auto it = cache_.begin(); it != cache_.end();) {
    const std::string& k = it->first;
    bool same = k.rfind(family + ":", 0) == 0 && k.size() > tool.size() &&
                k.compare(k.size() - tool.size() - 1, std::string::npos, ":" + tool) == 0;
    it = same ? cache_.erase(it) : std::next(it);
  }
}

std::map<std::string, std::string> CliToolManager::custom_paths() const {
  std::shared_lock lock(custom_lock_);
  return custom_;
}

void CliToolManager::clear_cache() {
  std::unique_lock lock(cache_lock_);
  cache_.clear();
}

// The exit code is not considered and both output streams are joined, so a version printed to
// stderr is found too. None means that the tool could not be run or took too long.
std::optional<std::string> tool_version_text(const std::string& path) {
  ToolRunRequest req;
  req.program = path;
  req.arguments = {"--version"};
  req.time_limit = kProbeLimit;
  try {
    auto out = run_tool_process_blocking(req);
    if (out.timed_out) return std::nullopt;
    // The stderr text here is masked line by line; a version line has no secrets.
    return out.stdout_text + out.stderr_text;
  } catch (const AppError&) {
    return std::nullopt;
  }
}

std::optional<std::string> probe_tool_version(const std::string& path, const std::string& tool) {
  auto text = tool_version_text(path);
  if (!text) return std::nullopt;
  return parse_tool_version(*text, tool);
}

// Works in two passes so that stray numbers do not win. Given "warning: lib 2.1" followed by
// "pg_dump (PostgreSQL) 16.2", the first pass skips the warning, as it holds neither the tool's
// name nor a marker, and returns 16.2.
std::optional<std::string> parse_tool_version(const std::string& text, const std::string& tool) {
  std::vector<std::string> markers;
  if (tool == "psql" || tool == "pg_dump" || tool == "pg_restore") markers = {"pg_dump", "pg_restore", "psql"};
  else if (tool == "mysql" || tool == "mariadb" || tool == "mysqldump" || tool == "mariadb-dump")
    markers = {"ver", "distrib"};
  else markers = {"version"};
  // At least two numeric parts are required, so a bare 17 is not taken for a version.
  const std::regex pattern(R"((\d+\.\d+(?:\.\d+)?))");
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  const std::string ltool = lower(tool);
  std::smatch m;
  for (const auto& line : lines) {
    std::string l = lower(line);
    bool qualifies = l.find(ltool) != std::string::npos;
    for (const auto& mk : markers) qualifies = qualifies || l.find(mk) != std::string::npos;
    if (qualifies && std::regex_search(line, m, pattern)) return m[1].str();
  }
  // No line with the tool's name or a marker held a version, so the first version-like number
  // anywhere is accepted.
  for (const auto& line : lines) {
    if (std::regex_search(line, m, pattern)) return m[1].str();
  }
  return std::nullopt;
}

}  // namespace korvanest::providers::backup_restore
