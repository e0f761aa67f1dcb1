#include "app/application.hpp"

#include <sys/stat.h>

#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <future>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "api/command_call.hpp"
#include "app/assistant_tools.hpp"
#include "app/command_table.hpp"
#include "providers/database/pool/connection_pool_manager.hpp"
#include "providers/database/query_tracker/query_tracker.hpp"
#include "repositories/store/credential_cipher.hpp"
#include "repositories/store/store_setup.hpp"
#include "services/database/column_registry.hpp"
#include "services/database/service.hpp"
#include "services/database/result_store.hpp"
#include "services/schema/schema_service.hpp"
#include "services/sessions/session_service.hpp"
#include "services/export/export_service.hpp"
#include "services/backup_restore/backup_service.hpp"
#include "services/import/import_service.hpp"
#include "services/connections/connection_service.hpp"
#include "services/connections/tag_service.hpp"
#include "services/history/history_service.hpp"
#include "services/queries/saved_query_service.hpp"
#include "repositories/connection/connection_repository.hpp"
#include "services/assistant/provider_config_service.hpp"
#include "services/assistant/service.hpp"
#include "api/maker/maker_commands.hpp"
#include "services/lifecycle/lifecycle_service.hpp"
#include "services/settings/settings_service.hpp"
#include "app/window_geometry.hpp"
#include "support/os_error.hpp"
#include "providers/backup_restore/utils/cli_manager.hpp"
#include "providers/backup_restore/utils/tool_settings.hpp"

namespace korvanest::app {
namespace {

// Answers a call from its task: the handler's value, or the rejection shape
// that matches how it failed.
Task<void> run_command_task(AsyncHandler handler, std::shared_ptr<api::CommandCall> call) {
  try {
    call->check_read_args();
    json result = co_await handler(*call);
    call->responder().resolve(std::move(result));
  } catch (const AppError& e) {
    call->responder().reject(serialize_app_error_for_page(e));
  } catch (const api::ShellTextError& e) {
    call->responder().reject(e.text);
  } catch (const std::exception& e) {
    call->responder().reject(serialize_app_error_for_page(AppError(ErrorCode::SYS_010, e.what())));
  }
}

// As run_command_task, for a handler that answers with JSON text.
Task<void> run_text_command_task(TextHandler handler, std::shared_ptr<api::CommandCall> call) {
  try {
    call->check_read_args();
    api::JsonText result = co_await handler(*call);
    if (result.whole) call->responder().resolve_text_after_pieces(std::move(result.text), std::move(result.whole));
    else call->responder().resolve_text(std::move(result.text));
  } catch (const AppError& e) {
    call->responder().reject(serialize_app_error_for_page(e));
  } catch (const api::ShellTextError& e) {
    call->responder().reject(e.text);
  } catch (const std::exception& e) {
    call->responder().reject(serialize_app_error_for_page(AppError(ErrorCode::SYS_010, e.what())));
  }
}

void run_sync_command(SyncHandler handler, api::CommandCall& call) {
  try {
    call.check_read_args();
    call.responder().resolve(handler(call));
  } catch (const AppError& e) {
    call.responder().reject(serialize_app_error_for_page(e));
  } catch (const api::ShellTextError& e) {
    call.responder().reject(e.text);
  } catch (const std::exception& e) {
    call.responder().reject(serialize_app_error_for_page(AppError(ErrorCode::SYS_010, e.what())));
  }
}

// Creates the folder and its missing parents owner-only from the start; an
// existing folder loses group and other write permission.
void ensure_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (std::filesystem::is_directory(partial, ec)) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      throw std::runtime_error(os_error_text(errno));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) throw std::runtime_error(os_error_text(errno));
  if (st.st_mode & (S_IWGRP | S_IWOTH)) ::chmod(dir.c_str(), st.st_mode & ~(S_IWGRP | S_IWOTH) & 07777);
}


// The backup service with its hooks into the live side: the server version
// read without closing what the user opened, and closing the connection and
// its sessions before a restore replaces a database file.
std::shared_ptr<korvanest::services::backup_restore::BackupRestoreService> make_backup_service(
    const state::Services& s) {
  namespace brs = korvanest::services::backup_restore;
  // The one tool lookup: custom paths set through the tool commands reach the runs.
  brs::BackupRestoreService::Parts parts{s.connection_service, s.cli_tool_manager, s.store->handle()};
  parts.server_major = [lifecycle = s.lifecycle_service](std::string id) -> Task<std::optional<std::uint32_t>> {
    auto probing = lifecycle->server_version_info(std::move(id));
    const auto info = co_await std::move(probing);
    if (!info) co_return std::nullopt;
    co_return brs::server_major_version(info->text, info->number);
  };
  parts.release_connection = [lifecycle = s.lifecycle_service,
                              sessions = s.session_service](std::string id) -> Task<void> {
    for (const auto& session : sessions->list()) {
      if (session.connection_id != id) continue;
      try {
        auto closing = sessions->close(session.session_id);
        co_await std::move(closing);
      } catch (const std::exception&) {
        // Gone meanwhile.
      }
    }
    auto disconnecting = lifecycle->disconnect(id);
    co_await std::move(disconnecting);
  };
  return std::make_shared<brs::BackupRestoreService>(std::move(parts));
}

}  // namespace

Application::Application(SetupOptions options) : options_(std::move(options)) {}

Application::~Application() = default;

bool Application::dispatch_command(shell::Call&& call) {
  const CommandEntry* entry = find_command(call.name);
  if (!entry) return false;
  if (entry->sync) {
    api::CommandCall command(std::move(call), services());
    run_sync_command(entry->sync, command);
    return true;
  }
  auto command = std::make_shared<api::CommandCall>(std::move(call), services());
  // Each command task on a strand of its own: racing work against a
  // cancellation signal (||) is only safe when the branches are serialised.
  if (entry->text) {
    asio::co_spawn(asio::make_strand(Runtime::global().executor()),
                   run_text_command_task(entry->text, std::move(command)), asio::detached);
    return true;
  }
  asio::co_spawn(asio::make_strand(Runtime::global().executor()), run_command_task(entry->async, std::move(command)),
                 asio::detached);
  return true;
}

Application::StoreStart Application::prepare_store(const SetupOptions& options) {
  std::filesystem::path dir = options.app_data_dir;
  if (dir.empty()) {
    try {
      dir = shell::resolve_app_data_dir(kAppIdentifier);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("Failed to resolve app data directory: ") + e.what());
    }
  }
  ensure_private_dir(dir);
  // The key derivation is slow by design (Argon2id).
  auto cipher = repositories::store::load_store_cipher(dir);
  return {std::move(dir), std::move(cipher)};
}

namespace {

// The chat turns over the store, the provider configurations, the live
// connections and the schema cache.
std::shared_ptr<korvanest::services::assistant::AssistantService> make_assistant_service(
    const korvanest::state::Services& services, korvanest::repositories::store::Storage storage) {
  namespace assistant = korvanest::services::assistant;
  assistant::AssistantParts parts;
  parts.storage = std::make_shared<korvanest::repositories::store::Storage>(storage);
  parts.providers = services.provider_config_service;
  parts.database_type_name = [db = services.database_service](std::string id) {
    return db->get_provider_type_name(std::move(id));
  };
  parts.saved_database = [storage](const std::string& id) -> std::optional<std::string> {
    auto saved = korvanest::repositories::connection::get_connection_by_id(storage, id);
    if (!saved) return std::nullopt;
    return saved->config.database;
  };
  parts.load_schema = [schema = services.schema_service](std::string id, std::string database) {
    return schema->get_for_database(std::move(id), std::move(database));
  };
  parts.tools = assistant_tool_factory(services);
  return std::make_shared<assistant::AssistantService>(std::move(parts));
}

}  // namespace

void Application::setup_application(shell::Shell& shell) {
  // Failures of the early start surface here, as they did when it ran inline.
  StoreStart start = store_start_.valid() ? store_start_.get() : prepare_store(options_);
  const std::filesystem::path dir = start.dir;

  emitter_ = make_shell_event_emitter(shell);

  auto store = std::make_shared<repositories::store::Storage>(
      repositories::store::open_local_store(dir, std::move(start.cipher), std::cout, std::cerr));

  auto services = std::make_shared<state::Services>();
  services->settings_service = std::make_shared<korvanest::services::settings::SettingsService>(store->handle());
  services->store = store;
  services->app_data_dir = dir;

  // The pool is built with the start-up values (the settings of the same
  // names are not read), gets the emitter, and is handed to the tracker.
  services->pool_manager = providers::database::ConnectionPoolManager::create();
  services->pool_manager->set_event_emitter(emitter_);
  services->query_tracker = std::make_shared<providers::database::QueryTracker>();
  services->query_tracker->set_pool_manager(services->pool_manager);
  services->connection_service =
      std::make_shared<korvanest::services::connections::ConnectionService>(store->handle(), services->pool_manager);
  services->tag_service = std::make_shared<korvanest::services::connections::TagService>(store->handle());
  {
    korvanest::services::lifecycle::LifecycleService::Parts parts{store->handle(), services->pool_manager,
                                                                  services->connection_service, emitter_};
    parts.settings.host_key_prompt_timeout = options_.host_key_prompt_timeout;
    services->lifecycle_service = std::make_shared<korvanest::services::lifecycle::LifecycleService>(std::move(parts));
  }
  services->resource_dir = options_.resource_dir;
  asio::co_spawn(
      asio::make_strand(Runtime::global().executor()),
      [tracker = services->query_tracker]() -> Task<void> {
        co_await tracker->run_cleanup_task(std::chrono::seconds(60), std::chrono::seconds(300));
      },
      asio::detached);
  // One column registry for the run; a rebuilt provider drops its
  // connection's descriptions (and the resolver over the old pool).
  services->column_registry = std::make_shared<korvanest::services::database::ColumnRegistry>(std::chrono::seconds(900));
  services->pool_manager->set_reset_listener(
      korvanest::services::database::make_invalidation_callback(services->column_registry));
  services->database_service = std::make_shared<korvanest::services::database::DatabaseService>(
      korvanest::services::database::DatabaseService::Parts{store, services->pool_manager, services->column_registry,
                                                             services->query_tracker});
  services->database_service->set_event_emitter(emitter_);
  services->result_store = std::make_shared<korvanest::services::database::ResultStore>(
      korvanest::services::database::ResultStore::default_dir(kAppIdentifier));
  services->schema_service = std::make_shared<korvanest::services::schema::SchemaService>(services->pool_manager);
  // Idle sessions are closed every 600 s once unused for 1800 s (fixed here;
  // the settings of the same names are not read).
  services->session_service =
      std::make_shared<korvanest::services::sessions::SessionService>(services->database_service);
  asio::co_spawn(
      asio::make_strand(Runtime::global().executor()),
      [sessions = services->session_service]() -> Task<void> {
        co_await sessions->run_cleanup_task(std::chrono::seconds(600), std::chrono::seconds(1800));
      },
      asio::detached);
  services->history_service = std::make_shared<korvanest::services::history::HistoryService>(
      store->handle(), [db = std::weak_ptr(services->database_service)](const std::string& id) {
        const auto service = db.lock();
        return service ? service->connection_secrets(id) : std::vector<std::string>{};
      });
  services->saved_query_service = std::make_shared<korvanest::services::queries::SavedQueryService>(store->handle());
  services->export_service = std::make_shared<korvanest::services::export_::ExportService>(services->database_service);
  services->import_service = std::make_shared<korvanest::services::import::ImportService>(
      services->database_service, services->session_service);
  services->provider_config_service = std::make_shared<korvanest::services::assistant::ProviderConfigService>(
      std::make_shared<korvanest::repositories::store::Storage>(store->handle()));
  services->assistant_service = make_assistant_service(*services, store->handle());
  services->assistant_service->set_event_emitter(emitter_);
  api::install_maker_services(*services);
  services->cli_tool_manager = std::make_shared<providers::backup_restore::CliToolManager>(dir.string());
  services->tool_service_settings = std::make_shared<const providers::backup_restore::ToolServiceSettings>(
      providers::backup_restore::ToolServiceSettings::from_build_and_environment());
  services->backup_service = make_backup_service(*services);
  auto settings = services->settings_service;
  manage(std::move(services));

  try {
    if (auto saved = settings->get(kWindowGeometryKey)) {
      if (auto geometry = window_geometry_from_text(saved->value)) shell.restore_window_geometry(*geometry);
    }
  } catch (...) {
    // A store that cannot be read here fails elsewhere with its own message; the window keeps its default place.
  }

  shell.install_menu(build_app_menu(), [this, &shell](std::string_view id) { on_menu_event(shell, id); });
}

void Application::on_menu_event(shell::Shell&, std::string_view item_id) {
  if (item_id == "open-settings" && emitter_) emitter_->emit_json_event("menu:open-settings", nullptr);
}

void Application::on_run_event(shell::Shell&, shell::RunEvent event) {
  if (event == shell::RunEvent::Ready) {
    // The pool heartbeat starts a little after the window is ready.
    auto services = this->services();
    if (services && services->pool_manager) {
      services->pool_manager->schedule_pool_heartbeat(options_.heartbeat_start_delay);
    }
    return;
  }
  if (event == shell::RunEvent::Exit) {
    if (emitter_) emitter_->detach();
    return;
  }
  if (event == shell::RunEvent::ExitRequested) {
    // The shell has just reported the window's last place: kept before the program goes.
    write_window_geometry();
    // Close every live connection on a runtime of its own while the event loop
    // waits, bounded so that a server that never answers cannot hold the exit.
    auto services = this->services();
    if (!services) return;
    try {
      auto exit_runtime = std::make_unique<Runtime>(2, 2);
      auto done = std::make_shared<std::promise<void>>();
      auto finished = done->get_future();
      asio::co_spawn(
          asio::make_strand(exit_runtime->executor()),
          [services]() -> Task<void> {
            if (services->lifecycle_service) {
              auto closing = services->lifecycle_service->disconnect_all();
              co_await std::move(closing);
            } else if (services->pool_manager) {
              co_await services->pool_manager->disconnect_all();
            }
          },
          [done](std::exception_ptr) { done->set_value(); });
      const bool closed = finished.wait_for(options_.exit_close_bound) == std::future_status::ready;
      exit_runtime->shutdown();
      // A close that is still waiting for its server holds strands of this
      // runtime: the stopped runtime is then kept to the process exit.
      if (!closed) {
        static auto* const abandoned = new std::vector<std::unique_ptr<Runtime>>();
        abandoned->push_back(std::move(exit_runtime));
      }
    } catch (...) {
      // The exit goes on whatever happened here.
    }
  }
}

shell::AppHooks Application::hooks() {
  // The store's first steps need nothing of the shell: they run while it starts.
  if (!store_start_.valid()) store_start_ = std::async(std::launch::async, prepare_store, options_);
  shell::AppHooks h;
  h.setup = [this](shell::Shell& s) { setup_application(s); };
  h.invoke = [this](shell::Call&& call) { return dispatch_command(std::move(call)); };
  h.on_run_event = [this](shell::Shell& s, shell::RunEvent e) { on_run_event(s, e); };
  h.on_window_geometry = [this](const shell::WindowGeometry& g) { note_window_geometry(g); };
  // The answers a page kept are read by that page alone: once it is gone
  // (reloaded, or its process ended) their rows and files are let go, off
  // the window's thread.
  h.on_page_ended = [this](std::uint64_t page) {
    auto services = this->services();
    if (!services || !services->result_store) return;
    asio::post(Runtime::global().blocking_pool().get_executor(),
               [store = services->result_store, page] { store->close_page(page); });
  };
  return h;
}

void Application::note_window_geometry(const shell::WindowGeometry& geometry) {
  {
    std::lock_guard lock(geometry_mutex_);
    latest_geometry_ = geometry;
  }
  // A store write is no work for the window's thread.
  asio::post(Runtime::global().blocking_pool().get_executor(), [this] { write_window_geometry(); });
}

void Application::write_window_geometry() {
  // One write at a time, each of the latest place: the order the writes run in does not matter.
  std::lock_guard writing(geometry_write_mutex_);
  std::optional<shell::WindowGeometry> geometry;
  {
    std::lock_guard lock(geometry_mutex_);
    geometry = latest_geometry_;
  }
  auto services = this->services();
  if (!geometry || !services || !services->settings_service) return;
  try {
    services->settings_service->set(std::string(kWindowGeometryKey), window_geometry_text(*geometry));
  } catch (...) {
    // Not kept this time; the next change or the exit tries again.
  }
}

}  // namespace korvanest::app
