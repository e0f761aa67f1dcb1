// The permission grant of the shell's own operations ("plugin:<name>|<op>").
//
// Four read-only tables built into the program: allowed operations, denied
// operations, command scopes and global scopes. Nothing changes them at run
// time. The program's own commands (names without "plugin:") are not in them
// and are not looked up.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvanest::shell {

using json = nlohmann::ordered_json;

// Hosts whose https pages the opener may open (each becomes "https://<host>/*"):
// the code host's web site, then the maker's (a build setting shared with the
// promotion link check, see support/maker_service.hpp).
std::array<std::string_view, 2> open_url_allowed_hosts();

// The one command scope of the grant, used by the opener's open_url.
inline constexpr std::uint64_t kOpenUrlScopeId = 1;

enum class ExecutionContext { Local, Remote };

struct Grant {
  std::vector<std::string> window_patterns;   // globs over the calling window's label
  std::vector<std::string> webview_patterns;  // globs over the calling web view's label
  ExecutionContext context = ExecutionContext::Local;
  std::optional<std::uint64_t> scope_id;
};

// Entries are structured values; the opener's are {"url": "<glob>"}.
struct Scope {
  std::vector<json> allow;
  std::vector<json> deny;
};

struct AclTables {
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;
  std::map<std::string, std::vector<Grant>, std::less<>> denied;
  std::map<std::uint64_t, Scope> command_scopes;
  std::map<std::string, Scope, std::less<>> global_scopes;
};

struct AclDecision {
  bool allowed = false;
  const Grant* grant = nullptr;  // the matching grant of an allowed plug-in operation
  std::string refusal;           // "Command <op> not allowed by ACL" when refused
};

class Acl {
 public:
  explicit Acl(AclTables tables) : tables_(std::move(tables)) {}

  // The grant this program is built with.
  static const Acl& builtin();

  // Whether the page may run `operation`. Names without "plugin:" are the
  // program's own commands and always pass here.
  AclDecision check(std::string_view operation, std::string_view window_label, bool is_local_page) const;

  const Scope* command_scope(std::uint64_t id) const;
  const Scope* global_scope(std::string_view plugin) const;
  const AclTables& tables() const { return tables_; }

 private:
  AclTables tables_;
};

// Builds the program's four tables (exposed for tests and tools).
AclTables builtin_acl_tables();

// Glob over the whole text: "*" matches any run of characters ("/" included),
// "?" exactly one; everything else is literal.
bool glob_match(std::string_view pattern, std::string_view text);

// The opener's check: nothing when `scope` lets the URL open, else the refusal
// text ("Not allowed to open url <url>", plus " with <program>" when one is named).
// Scope entries name no program, so a named program is never admitted.
std::optional<std::string> check_open_url(const Scope& scope, std::string_view url,
                                          const std::optional<std::string>& program);

inline std::string forbidden_path_text(std::string_view path) { return "forbidden path: " + std::string(path); }

// Paths the page may use with file-system operations during this run: empty at
// start, grown by dialog results. A file is admitted as itself, a folder with
// everything below it. Safe to use from any thread.
class AdmittedPaths {
 public:
  void admit_file(const std::filesystem::path& path);
  void admit_directory(const std::filesystem::path& path);

  // True when the path lies inside the set both as written (after "." and
  // ".." are resolved) and after symbolic links are followed.
  bool is_admitted(const std::filesystem::path& path) const;
  // Nothing when admitted, else "forbidden path: <path>".
  std::optional<std::string> check(std::string_view path) const;

  std::size_t size() const;

 private:
  struct Entry {
    std::filesystem::path lexical;
    std::filesystem::path resolved;
    bool recursive = false;
  };
  void admit(const std::filesystem::path& path, bool recursive);

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace korvanest::shell
