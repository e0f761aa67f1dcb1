// The one container of the program's shared state, built once by setup and
// held for the whole run. Each field is a shared reference to an object that
// guards its own state; the container adds no state or lock of its own and
// is never mutated after construction.
#pragma once

#include <filesystem>
#include <memory>

namespace korvanest::repositories::store {
class Storage;
}
namespace korvanest::services::settings {
class SettingsService;
}
namespace korvanest::services::connections {
class ConnectionService;
class TagService;
}

namespace korvanest::services::lifecycle {
class LifecycleService;
}

namespace korvanest::providers::database {
class ConnectionPoolManager;
class QueryTracker;
}
namespace korvanest::services::database {
class ColumnRegistry;
class DatabaseService;
class ResultStore;
}
namespace korvanest::services::sessions {
class SessionService;
}
namespace korvanest::services::schema {
class SchemaService;
}
namespace korvanest::services::history {
class HistoryService;
}
namespace korvanest::services::queries {
class SavedQueryService;
}
namespace korvanest::services::export_ {
class ExportService;
}
namespace korvanest::services::import {
class ImportService;
}

namespace korvanest::services::assistant {
class ProviderConfigService;
class AssistantService;
}

namespace korvanest::services::updates {
class UpdatesService;
}
namespace korvanest::services::feedback {
class FeedbackService;
}
namespace korvanest::services::promo {
class PromoService;
}

namespace korvanest::providers::backup_restore {
class CliToolManager;
struct ToolServiceSettings;
}
namespace korvanest::services::backup_restore {
class BackupRestoreService;
}

namespace korvanest::state {

struct Services {
  // User settings over the store (settings_* commands).
  std::shared_ptr<services::settings::SettingsService> settings_service;
  // A handle on the local store; it also carries the optional credential cipher.
  std::shared_ptr<repositories::store::Storage> store;
  // The one pool of live database connections: providers, runtime records,
  // stored entries, tunnels, heartbeat.
  std::shared_ptr<providers::database::ConnectionPoolManager> pool_manager;
  // Running operations by query id (cancel, list, clean-up by age).
  std::shared_ptr<providers::database::QueryTracker> query_tracker;
  // Type descriptions of table columns, by connection (entries live 900 s).
  std::shared_ptr<services::database::ColumnRegistry> column_registry;
  // Statement execution, streaming, row listing and editing.
  std::shared_ptr<services::database::DatabaseService> database_service;
  // Streamed results whose rows the core keeps for the grid (db_results_*).
  std::shared_ptr<services::database::ResultStore> result_store;
  // Working sessions of the workspace tabs and the atomic script runner.
  std::shared_ptr<services::sessions::SessionService> session_service;
  // The cached schema tree of each connection's databases (entries live 300 s).
  std::shared_ptr<services::schema::SchemaService> schema_service;
  // The application data folder that setup resolved (the tool manager's copy).
  std::filesystem::path app_data_dir;
  // Saved connections, their groups and order, and their live side
  // (disconnect, activity check, runtime passwords).
  std::shared_ptr<services::connections::ConnectionService> connection_service;
  // Connection tags.
  std::shared_ptr<services::connections::TagService> tag_service;
  // The application's resource directory (the sample database lies below
  // it); empty means the folder of the running executable.
  std::filesystem::path resource_dir;
  // The live side of saved connections: connect, tests, host-key prompts,
  // runtime state, closing everything at exit.
  std::shared_ptr<services::lifecycle::LifecycleService> lifecycle_service;
  // The query history: lists, search, statistics, clean-up.
  std::shared_ptr<services::history::HistoryService> history_service;
  // Saved queries and their folders.
  std::shared_ptr<services::queries::SavedQueryService> saved_query_service;
  // Table, query and database exports, with their cancel states.
  std::shared_ptr<services::export_::ExportService> export_service;
  // CSV, JSON and SQL dump imports, with their shared cancel state.
  std::shared_ptr<services::import::ImportService> import_service;
  // AI provider configurations, their connection test and model lists.
  std::shared_ptr<services::assistant::ProviderConfigService> provider_config_service;
  // Chat turns with their stream registry, stored conversations, schema context.
  std::shared_ptr<services::assistant::AssistantService> assistant_service;
  // The three requests to the maker's service: feedback, the update check and
  // the promotion (its HTTP client is made at the first fetch).
  std::shared_ptr<services::feedback::FeedbackService> feedback_service;
  std::shared_ptr<services::updates::UpdatesService> updates_service;
  std::shared_ptr<services::promo::PromoService> promo_service;
  // The one command-line tool lookup: its cache of resolved paths and the
  // custom paths set by cli_configs_update (in memory only). The backup
  // service shares it.
  std::shared_ptr<providers::backup_restore::CliToolManager> cli_tool_manager;
  // Where tool downloads come from, read once at start (build settings with
  // their loopback-only environment overrides).
  std::shared_ptr<const providers::backup_restore::ToolServiceSettings> tool_service_settings;
  // Backup and restore runs (one at a time), their history and cancel, with
  // the command-line tool manager the engines use.
  std::shared_ptr<services::backup_restore::BackupRestoreService> backup_service;
};

}  // namespace korvanest::state
