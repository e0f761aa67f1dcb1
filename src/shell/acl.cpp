/*
 * Decides which plug-in operations a page may call, which URLs it may open and which file paths
 * are admitted. builtin_acl_tables turns the fixed operation list into grants and scopes;
 * Acl::check looks for a grant by operation, window and page origin. A grant's scope id is the key
 * for command_scope, which answers the kind of Scope check_open_url takes. AdmittedPaths stands
 * apart and fills at run time: admit_file and admit_directory add entries that is_admitted later
 * compares against, under one mutex.
 */
#include "shell/acl.hpp"

#include "support/maker_service.hpp"

#include <algorithm>
#include <initializer_list>

namespace korvanest::shell {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

struct PluginOperations {
  std::string_view plugin;
  std::initializer_list<std::string_view> operations;
};

// Everything the main window's local page may call; any other plug-in
// operation is refused. Operations that create windows or web views, the
// process exit, the opener's reveal and every OS-information call are left
// out on purpose.
const std::initializer_list<PluginOperations>& allowed_operations() {
  static const std::initializer_list<PluginOperations> table = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "version", "shell_version"}},
      {"clipboard-manager", {"read_text", "write_text"}},
      {"dialog", {"message", "open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"fs",
       {"exists", "mkdir", "open", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
        "read_text_file_lines_next", "write", "write_file", "write_text_file"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"}},
      {"opener", {"open_url"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"process", {"restart"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
        "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title", "close", "maximize",
        "minimize", "unmaximize", "start_dragging", "set_theme", "collect_garbage"}},
  };
  return table;
}

Grant main_window_grant(std::optional<std::uint64_t> scope_id = std::nullopt) {
  Grant grant;
  grant.window_patterns = {"main"};
  grant.context = ExecutionContext::Local;
  grant.scope_id = scope_id;
  return grant;
}

// A Local grant fits only local pages and any other context only the rest. The label must then
// match one pattern, so a grant without patterns matches nothing.
bool grant_matches(const Grant& grant, std::string_view window_label, bool is_local_page) {
  const bool context_ok = (grant.context == ExecutionContext::Local) == is_local_page;
  if (!context_ok) return false;
  return std::any_of(grant.window_patterns.begin(), grant.window_patterns.end(),
                     [&](const std::string& pattern) { return glob_match(pattern, window_label); });
}

// The first matching grant wins. The pointer leads into the table and is valid only while that
// vector is left unchanged.
const Grant* find_matching(const std::map<std::string, std::vector<Grant>, std::less<>>& table,
                           std::string_view operation, std::string_view window_label, bool is_local_page) {
  auto it = table.find(operation);
  if (it == table.end()) return nullptr;
  for (const auto& grant : it->second)
    if (grant_matches(grant, window_label, is_local_page)) return &grant;
  return nullptr;
}

bool entry_matches_url(const json& entry, std::string_view url) {
  if (!entry.is_object()) return false;
  auto it = entry.find("url");
  return it != entry.end() && it->is_string() && glob_match(it->get_ref<const std::string&>(), url);
}

}  // namespace

std::array<std::string_view, 2> open_url_allowed_hosts() { return {code_host_web_host(), maker_web_host()}; }

AclTables builtin_acl_tables() {
  AclTables tables;
  for (const auto& group : allowed_operations()) {
    for (auto op : group.operations) {
      std::string name = std::string(kPluginPrefix) + std::string(group.plugin) + "|" + std::string(op);
      // Only open_url carries a scope id. The grant and the command_scopes entry below must use
      // the same id, or the lookup would find no scope.
      const bool scoped = group.plugin == "opener" && op == "open_url";
      tables.allowed[name].push_back(main_window_grant(scoped ? std::optional(kOpenUrlScopeId) : std::nullopt));
    }
  }
  Scope open_url;
  for (auto host : open_url_allowed_hosts()) open_url.allow.push_back({{"url", "https://" + std::string(host) + "/*"}});
  tables.command_scopes[kOpenUrlScopeId] = std::move(open_url);
  // An entry without rules, so that global_scope("fs") answers a scope rather than null.
  tables.global_scopes["fs"] = Scope{};
  return tables;
}

const Acl& Acl::builtin() {
  static const Acl acl(builtin_acl_tables());
  return acl;
}

AclDecision Acl::check(std::string_view operation, std::string_view window_label, bool is_local_page) const {
  AclDecision decision;
  // Names without the prefix are answered here, before any grant, window or page is looked at.
  if (operation.substr(0, kPluginPrefix.size()) != kPluginPrefix) {
    decision.allowed = true;
    return decision;
  }
  const auto refuse = [&] {
    decision.allowed = false;
    decision.grant = nullptr;
    decision.refusal = "Command " + std::string(operation) + " not allowed by ACL";
    return decision;
  };
  // Denied grants are read first, so a denial wins over an allowing grant for the same call. The
  // built-in tables fill no denied entries.
  if (find_matching(tables_.denied, operation, window_label, is_local_page)) return refuse();
  const Grant* grant = find_matching(tables_.allowed, operation, window_label, is_local_page);
  if (!grant) return refuse();
  decision.allowed = true;
  // Points into tables_, so the decision's grant must not be used after this Acl is gone.
  decision.grant = grant;
  return decision;
}

const Scope* Acl::command_scope(std::uint64_t id) const {
  auto it = tables_.command_scopes.find(id);
  return it == tables_.command_scopes.end() ? nullptr : &it->second;
}

const Scope* Acl::global_scope(std::string_view plugin) const {
  auto it = tables_.global_scopes.find(plugin);
  return it == tables_.global_scopes.end() ? nullptr : &it->second;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // Remembers the star and where its run began, starting with an empty run. For the pattern
      // a*c and the text abcc the star takes nothing, then b, then bc, and only then does c match
      // the last character.
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      // Let the last "*" swallow one more character and retry.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern left over means no match: "ab?" does not match "ab".
  return p == pattern.size();
}

std::optional<std::string> check_open_url(const Scope& scope, std::string_view url,
                                          const std::optional<std::string>& program) {
  // Naming a program refuses the URL whatever the scope says. Otherwise an allow entry must match
  // and no deny entry may, so an empty scope refuses every URL.
  const bool allowed = !program &&
                       std::any_of(scope.allow.begin(), scope.allow.end(),
                                   [&](const json& e) { return entry_matches_url(e, url); }) &&
                       std::none_of(scope.deny.begin(), scope.deny.end(),
                                    [&](const json& e) { return entry_matches_url(e, url); });
  if (allowed) return std::nullopt;
  std::string text = "Not allowed to open url " + std::string(url);
  if (program) text += " with " + *program;
  return text;
}

// ---- admitted paths ----

namespace {

namespace fs = std::filesystem;

// Paths compare element by element, and a trailing separator adds an empty last element, so /a/b/
// would differ from /a/b. The root test ends the loop at /, whose parent is itself.
fs::path without_trailing_separator(fs::path p) {
  while (!p.empty() && p.filename().empty() && p != p.root_path()) p = p.parent_path();
  return p;
}

fs::path lexical_form(const fs::path& p) { return without_trailing_separator(p.lexically_normal()); }

// weakly_canonical follows links in the part that exists and keeps the rest, so a file yet to be
// created also gets a resolved form. If it fails, the lexical form stands in.
fs::path resolved_form(const fs::path& p) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(p, ec);
  return ec ? lexical_form(p) : without_trailing_separator(resolved);
}

bool within(const fs::path& p, const fs::path& base, bool recursive) {
  if (p == base) return true;
  if (!recursive) return false;
  // Compares whole elements, so /a/b covers /a/b/c but not /a/bc. Passing both ends stops the walk
  // at the shorter path.
  auto [base_end, p_it] = std::mismatch(base.begin(), base.end(), p.begin(), p.end());
  return base_end == base.end() && p_it != p.end();
}

// A relative path would depend on the working directory, and system calls end a path at a NUL, so
// the path checked might not be the one used.
bool usable(const fs::path& p) { return p.is_absolute() && p.native().find('\0') == std::string::npos; }

}  // namespace

void AdmittedPaths::admit_file(const fs::path& path) { admit(path, false); }
void AdmittedPaths::admit_directory(const fs::path& path) { admit(path, true); }

void AdmittedPaths::admit(const fs::path& path, bool recursive) {
  // An unusable path is dropped without an error, and no entry is added.
  if (!usable(path)) return;
  // Both forms are worked out before the lock is taken, since resolving touches the file system.
  // The resolved form is the one at the moment of admission.
  Entry entry{lexical_form(path), resolved_form(path), recursive};
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
}

bool AdmittedPaths::is_admitted(const fs::path& path) const {
  if (!usable(path)) return false;
  const fs::path lexical = lexical_form(path);
  const fs::path resolved = resolved_form(path);
  std::lock_guard lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
    // Both forms must fit the same entry. With /d admitted and /d/link pointing to /etc, /d/link/x
    // passes the lexical test but resolves to /etc/x and is refused.
    return within(lexical, e.lexical, e.recursive) && within(resolved, e.resolved, e.recursive);
  });
}

std::optional<std::string> AdmittedPaths::check(std::string_view path) const {
  if (is_admitted(fs::path(std::string(path)))) return std::nullopt;
  return forbidden_path_text(path);
}

std::size_t AdmittedPaths::size() const {
  std::lock_guard lock(mutex_);
  // Counts entries, so a path admitted twice counts twice.
  return entries_.size();
}

}  // namespace korvanest::shell
