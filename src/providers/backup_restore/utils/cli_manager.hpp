// Finds the command-line tools the engines run and reads their versions.
//
// Lookup order: the cache; a path the user configured; the tools folder of
// the application (family-major sub-folder, then the folder itself, then the
// highest-numbered family-N sub-folder when no major is preferred); `which`;
// /usr/local/bin and /usr/bin; for postgresql also
// /usr/lib/postgresql/<major>/bin (the preferred major, else the highest).
// Every path found is cached under its lookup key until the entry or the
// whole cache is cleared. `which` and `--version` are bounded to 10 s.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

namespace korvanest::providers::backup_restore {

struct ToolLookup {
  std::optional<std::uint32_t> preferred_major;
  std::string family;
  std::string tool;
};

class CliToolManager {
 public:
  explicit CliToolManager(std::string app_data_dir);

  // Throws AppError BACKUP_003 "CLI tool '<tool>' not found for <family>".
  std::string resolve_cli_tool(const ToolLookup& lookup);

  void set_custom_path(const std::string& family, const std::string& tool, std::string path);
  void remove_custom_path(const std::string& family, const std::string& tool);
  // Drops every cache entry of the family and tool (any major version).
  void forget(const std::string& family, const std::string& tool);
  void clear_cache();
  // A copy of the stored custom paths, keyed "<family>:<tool>".
  std::map<std::string, std::string> custom_paths() const;

  std::string tools_dir() const;
  // Folders tried after `which`; replaceable so tests need no system tools.
  void set_system_dirs_root(std::string root) { system_root_ = std::move(root); }
  void set_use_which(bool use) { use_which_ = use; }

 private:
  std::optional<std::string> search(const ToolLookup& lookup) const;
  std::optional<std::string> in_system_dirs(const ToolLookup& lookup) const;
  void cache(const std::string& key, const std::string& path);

  std::string app_data_dir_;
  std::string system_root_;
  bool use_which_ = true;
  mutable std::shared_mutex cache_lock_;
  std::map<std::string, std::string> cache_;
  mutable std::shared_mutex custom_lock_;
  std::map<std::string, std::string> custom_;
};

std::string tool_lookup_key(const ToolLookup& lookup);

// Runs `<path> --version` (10 s bound); none when it cannot run, hangs or
// prints no version.
std::optional<std::string> probe_tool_version(const std::string& path, const std::string& tool);
// The output of `<path> --version` (stdout then stderr); none as above.
std::optional<std::string> tool_version_text(const std::string& path);
std::optional<std::string> parse_tool_version(const std::string& text, const std::string& tool);

}  // namespace korvanest::providers::backup_restore
