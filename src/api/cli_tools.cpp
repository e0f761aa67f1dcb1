/*
 * Manages the command-line tools that the backup engines run, and reaches a connection's databases
 * through those engines. Tool commands start from a database type text, which is parsed into a
 * type and then an engine; the engine names its tool, and the shared tool manager finds the path
 * or keeps a custom one. Database commands start from a connection id and load engine and URL
 * through the backup service. Custom paths are stored per family and tool, so updates must use the
 * names that lookups use.
 */
#include "api/cli_tools.hpp"

#include <array>

#include "api/command_call_impl.hpp"
#include "domain/database_type.hpp"
#include "providers/backup_restore/clients/factory.hpp"
#include "providers/backup_restore/utils/process_runner.hpp"
#include "providers/backup_restore/utils/tool_downloader.hpp"
#include "services/backup_restore/backup_service.hpp"
#include "services/backup_restore/run_records.hpp"
#include "shell/shell.hpp"
#include "state/services.hpp"

namespace korvanest::api {
namespace {

namespace br_tools = providers::backup_restore;

std::shared_ptr<br_tools::CliToolManager> tool_manager(CommandCall& call) { return call.services()->cli_tool_manager; }

// Settings registered with the services win; when there are none, they are put together from the
// build and the environment on each call.
br_tools::ToolServiceSettings tool_settings(CommandCall& call) {
  auto s = call.services()->tool_service_settings;
  return s ? *s : br_tools::ToolServiceSettings::from_build_and_environment();
}

// Aliases are accepted as far as the type parser knows them, and a text it does not know ends as
// VALID_002. type_out hands back the parsed type for callers that need its wire name as well as
// the engine.
std::unique_ptr<domain::backup_restore::BackupRestoreClient> engine_for(CommandCall& call, const std::string& text,
                                                                        domain::DatabaseType* type_out = nullptr) {
  auto type = domain::parse_database_type(text);
  if (!type) throw AppError(ErrorCode::VALID_002, "Unknown database type: " + text);
  if (type_out) *type_out = *type;
  return br_tools::create_backup_client(*type, tool_manager(call));
}

// An absent path or version is left out of the object rather than written as null.
json installed_status_json(const domain::backup_restore::InstalledToolStatus& s) {
  json j;
  j["databaseType"] = s.database_type;
  j["toolName"] = s.tool_name;
  if (s.path) j["path"] = *s.path;
  if (s.version) j["version"] = *s.version;
  j["status"] = s.status;
  j["requiredTools"] = s.required_tools;
  return j;
}

// custom_path is empty both when the member was left out and when it was sent as null, so later
// code cannot tell these apart.
struct ToolConfigArg {
  std::string database_type;
  std::string path_mode;
  std::optional<std::string> custom_path;
};

// `config` as an object or as an array in field order.
ToolConfigArg tool_config_arg(CommandCall& call) {
  static constexpr std::array<std::string_view, 3> kModes = {"auto_detect", "custom_path", "app_managed"};
  const json& v = call.json_arg("config");
  auto text = [&](const json& item) {
    if (!item.is_string()) call.fail_arg("config", json_type_error(item, "a string"));
    return item.get<std::string>();
  };
  ToolConfigArg out;
  // Only remembered here and read after the mode check, so a bad mode is reported ahead of a bad
  // path.
  const json* path = nullptr;
  if (v.is_object()) {
    for (const char* key : {"databaseType", "pathMode"}) {
      if (!v.contains(key)) call.fail_arg("config", std::string("missing field `") + key + "`");
    }
    out.database_type = text(v["databaseType"]);
    out.path_mode = text(v["pathMode"]);
    if (v.contains("customPath")) path = &v["customPath"];
  } else if (v.is_array()) {
    // The path is the optional third element: an array of two reads with no custom path, while one
    // or four elements are refused.
    if (v.size() < 2 || v.size() > 3) {
      call.fail_arg("config", "invalid length " + std::to_string(v.size()) +
                                  ", expected struct CliToolConfig with 3 elements");
    }
    out.database_type = text(v[0]);
    out.path_mode = text(v[1]);
    if (v.size() == 3) path = &v[2];
  } else {
    call.fail_arg("config", json_type_error(v, "struct CliToolConfig"));
  }
  // The mode must match exactly, including case; later code can therefore treat whatever is not
  // custom_path as one of the two other modes.
  if (std::find(kModes.begin(), kModes.end(), out.path_mode) == kModes.end()) {
    call.fail_arg("config", "unknown variant `" + out.path_mode +
                                "`, expected one of `auto_detect`, `custom_path`, `app_managed`");
  }
  if (path && !path->is_null()) out.custom_path = text(*path);
  return out;
}

// The saved connection's engine and tool URL, loaded as the backup runs load them.
Task<services::backup_restore::BackupRestoreService::ConnectionEngine> engine_and_url(CommandCall& call,
                                                                                      const std::string& id) {
  auto loading = call.services()->backup_service->load_engine(id);
  co_return co_await std::move(loading);
}

}  // namespace

Task<json> cli_tools_download(CommandCall& call) {
  const std::string type = call.string_arg("databaseType");
  const auto major = call.optional_arg<std::uint32_t>("major");
  // The downloader lives in this coroutine's frame and must stay there until the awaited download
  // ends.
  br_tools::ToolDownloader downloader(tool_settings(call), tool_manager(call));
  shell::Shell* shell = call.shell();
  br_tools::DownloadProgressCallback progress;
  // Without a shell the callback stays empty and the download runs without progress events.
  if (shell) {
    progress = [shell](const br_tools::ToolDownloadProgress& p) {
      shell->emit("backup://download-progress", br_tools::tool_download_progress_json(p));
    };
  }
  co_await downloader.download(type, major, std::move(progress));
  co_return nullptr;
}

Task<json> cli_tools_download_status(CommandCall& call) {
  const std::string type = call.string_arg("databaseType");
  const auto major = call.optional_arg<std::uint32_t>("serverMajor");
  br_tools::ToolDownloader downloader(tool_settings(call), tool_manager(call));
  co_return co_await downloader.download_status(type, major);
}

Task<json> cli_tools_check_installed(CommandCall& call) {
  const std::string type = call.string_arg("databaseType");
  const auto major = call.optional_arg<std::uint32_t>("serverMajor");
  auto engine = engine_for(call, type);
  auto status = co_await engine->tool_status(major);
  // An engine with no status to give answers null, which differs from a status object that lacks a
  // path.
  if (!status) co_return nullptr;
  co_return installed_status_json(*status);
}

Task<json> cli_tools_check_version(CommandCall& call) {
  const std::string type_text = call.string_arg("databaseType");
  const auto server_version = call.optional_arg<std::string>("serverVersion");
  const auto server_major_arg = call.optional_arg<std::uint32_t>("serverMajor");
  domain::DatabaseType type{};
  auto engine = engine_for(call, type_text, &type);
  json out;
  const auto tool = engine->primary_tool();
  // An engine without a primary tool has nothing to compare, so it counts as compatible and no
  // process is started.
  if (!tool) {
    out["compatible"] = true;
    if (server_version) out["serverVersion"] = *server_version;
    co_return out;
  }
  br_tools::ToolLookup lookup;
  // The family names the group under which the tool is looked up; an engine that gives none falls
  // back to the wire name of its type, the same name cli_configs_update stores paths under.
  lookup.family = engine->tool_family().value_or(std::string(domain::database_type_wire_name(type)));
  lookup.tool = *tool;
  // The server's major steers the lookup only for engines with versioned tools; for the others the
  // argument has no effect on which tool is found.
  if (engine->uses_versioned_tools()) lookup.preferred_major = server_major_arg;
  auto manager = tool_manager(call);
  auto run = [manager, lookup] {
    // Resolved outside the try block, so a lookup error keeps its own code and only a failure to
    // run the tool becomes BACKUP_003.
    const std::string path = manager->resolve_cli_tool(lookup);
    br_tools::ToolRunRequest req;
    req.program = path;
    req.arguments = {"--version"};
    // A tool that never answers must not hold the check for ever.
    req.time_limit = std::chrono::seconds(10);
    try {
      auto result = br_tools::run_tool_process_blocking(req);
      // Both streams are searched, so the version is found whichever of them the tool prints it
      // to.
      return result.stdout_text + result.stderr_text;
    } catch (const AppError& e) {
      throw AppError(ErrorCode::BACKUP_003, "Failed to run '" + lookup.tool + "': " + e.message());
    }
  };
  const std::string text = co_await run_blocking(std::move(run));
  const auto client_version = br_tools::parse_tool_version(text, *tool);
  const auto client_major = client_version ? services::backup_restore::parse_major_version(*client_version) : std::nullopt;
  const auto server_major = server_version ? services::backup_restore::parse_major_version(*server_version) : std::nullopt;
  // Only two known majors can disagree. Client 14 with server 16 is incompatible, client 16 with
  // server 14 is compatible, and an unreadable version on either side counts as compatible.
  const bool compatible = !(client_major && server_major && *client_major < *server_major);
  out["compatible"] = compatible;
  if (client_version) out["clientVersion"] = *client_version;
  if (server_version) out["serverVersion"] = *server_version;
  if (!compatible) {
    // Reaching this branch means both majors were parsed, which in turn means client_version holds
    // a value, so the dereferences below need no checks.
    const std::string m = std::to_string(*server_major);
    out["message"] = *tool + " " + *client_version + " is older than the server (major " + m + "). Install " + *tool +
                     " " + m + " or newer to back up this server.";
  }
  co_return out;
}

Task<json> cli_configs_list(CommandCall& call) {
  json out = json::array();
  for (const auto& [key, path] : tool_manager(call)->custom_paths()) {
    // Keys have the form family:tool and are cut at the first colon, so `mysql:mysqldump` is
    // listed as `mysql`. The tool part is dropped, and a key without a colon is skipped.
    const auto colon = key.find(':');
    if (colon == std::string::npos) continue;
    out.push_back(json{{"databaseType", key.substr(0, colon)}, {"pathMode", "custom_path"}, {"customPath", path}});
  }
  co_return out;
}

Task<json> cli_configs_update(CommandCall& call) {
  ToolConfigArg config = tool_config_arg(call);
  // Aliases ("pg", "postgres") are stored under the wire name, which is the
  // name the lookup uses; a text that names no type is kept as sent.
  std::string family = config.database_type;
  // This name stays when the text names no type or when its engine has no primary tool, so such
  // entries still get a complete key.
  std::string tool = "unknown";
  if (auto type = domain::parse_database_type(config.database_type)) {
    family = std::string(domain::database_type_wire_name(*type));
    auto engine = br_tools::create_backup_client(*type, tool_manager(call));
    if (auto primary = engine->primary_tool()) tool = *primary;
  }
  auto manager = tool_manager(call);
  if (config.path_mode != "custom_path") {
    // Automatic and app-managed lookups must not keep a stored path in force.
    manager->remove_custom_path(family, tool);
  } else if (config.custom_path) {
    // The empty test comes first because front() on an empty string is undefined. A relative path
    // such as `bin/tool` is refused before anything is stored.
    if (config.custom_path->empty() || config.custom_path->front() != '/') {
      throw AppError(ErrorCode::VALID_002, "Tool path must be absolute: " + *config.custom_path);
    }
    manager->set_custom_path(family, tool, *config.custom_path);
  } else {
    // Custom mode sent without a path stores nothing; it calls forget for this family and tool
    // instead of remove_custom_path.
    manager->forget(family, tool);
  }
  co_return nullptr;
}

Task<json> cli_databases_list(CommandCall& call) {
  const std::string id = call.string_arg("connectionId");
  auto loaded = co_await engine_and_url(call, id);
  // Checked before the engine is called, so a connection that fails the password requirement never
  // reaches the listing.
  services::backup_restore::BackupRestoreService::require_password(loaded.connection);
  auto names = co_await loaded.engine->list_backup_databases(loaded.url);
  co_return json(names);
}

Task<json> cli_databases_create(CommandCall& call) {
  const std::string id = call.string_arg("connectionId");
  const std::string name = call.string_arg("databaseName");
  // Both arguments have been read by now, so a missing database name fails before the connection
  // is loaded. The password check then precedes the creation, as it does for the listing.
  auto loaded = co_await engine_and_url(call, id);
  services::backup_restore::BackupRestoreService::require_password(loaded.connection);
  co_await loaded.engine->create_backup_database(loaded.url, name);
  co_return nullptr;
}

}  // namespace korvanest::api
