// The import service's own wiring: its construction, the preview, the
// cancel, the dialect question and the import by format. Each format's
// import has a file of its own (csv_import.cpp, json_import.cpp,
// dump_import.cpp); the rollback warning is in import_reports.cpp.
#include "services/import/import_service.hpp"

#include "support/app_error.hpp"

namespace korvanest::services::import {

ImportService::ImportService(std::shared_ptr<database::DatabaseService> database,
                             std::shared_ptr<sessions::SessionService> sessions)
    : database_(std::move(database)),
      sessions_(std::move(sessions)),
      control_(std::make_shared<sessions::PinnedRunControl>()) {}

json ImportService::preview(const std::string& path, const CsvPreviewOptions& options, ImportFormat format,
                            std::uint64_t limit) const {
  return preview_file(path, options, format, limit);
}

Task<void> ImportService::cancel() {
  control_->cancel_requested = true;
  if (auto id = control_->current()) {
    try {
      co_await database_->tracker().cancel_tracked_query(*id);
    } catch (const std::exception&) {
    }
  }
}

Task<std::uint8_t> ImportService::get_connection_database_type(std::string connection_id) {
  auto handle = co_await database_->pool().get_connection_provider(std::move(connection_id));
  auto access = co_await handle->shared();
  co_return static_cast<std::uint8_t>(access->sql_dialect());
}

Task<ImportSummary> ImportService::import(ImportConfig config) {
  ProgressSink none;
  switch (config.format) {
    case ImportFormat::Csv: co_return co_await import_csv(std::move(config), std::move(none));
    case ImportFormat::Json: co_return co_await import_json(std::move(config), std::move(none));
    case ImportFormat::Sql: co_return co_await import_sql(std::move(config), std::move(none));
    case ImportFormat::Excel: break;
  }
  throw AppError::from_message(ErrorCode::RES_003,
                               "Excel import requires additional dependencies. Please convert to CSV or JSON format.");
}

}  // namespace korvanest::services::import
