// The import service: CSV, JSON and SQL dump files into a connected
// database, with progress and cancellation.
//
// A CSV or JSON import runs in one transaction on a server connection of its
// own (a private provider over the connection's pool, or for SQLite a second
// connection to the file): a refused row, a failed batch or a cancel rolls
// everything back, so the table is left as it was and the summary says that
// nothing was imported. With "skip errors" each batch runs under a savepoint;
// a batch the server refuses is rolled back to it and retried row by row, so
// exactly the refused rows are left out, each named by its line. In every
// case rowsImported is the number of rows the import left in the table.
//
// Files are read as streams (one record or item at a time); the total for
// the progress comes from a counting pass over the file.
//
// An SQL dump runs through the sessions service's pinned runner: all of its
// statements in one transaction of a private session, or none.
//
// Cancel state is one for the whole service: a cancel stops every import
// running at that moment; each import clears it when it starts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "services/database/service.hpp"
#include "services/import/import_types.hpp"
#include "services/import/preview.hpp"
#include "services/sessions/session_service.hpp"

namespace korvanest::services::import {

using ProgressSink = std::function<void(const ImportProgress&)>;

class ImportService : public std::enable_shared_from_this<ImportService> {
 public:
  ImportService(std::shared_ptr<database::DatabaseService> database,
                std::shared_ptr<sessions::SessionService> sessions);

  json preview(const std::string& path, const CsvPreviewOptions& options, ImportFormat format,
               std::uint64_t limit) const;

  Task<ImportSummary> import_csv(ImportConfig config, ProgressSink sink);
  Task<ImportSummary> import_json(ImportConfig config, ProgressSink sink);
  Task<ImportSummary> import_sql(ImportConfig config, ProgressSink sink);
  // By format, without progress; RES_003 for Excel.
  Task<ImportSummary> import(ImportConfig config);

  // Sets the cancel flag and cancels the statement running now, if any.
  Task<void> cancel();

  // The provider's dialect index: 0 PostgreSQL, 1 MySQL, 2 SQLite, 3 SQL
  // Server, 255 none.
  Task<std::uint8_t> get_connection_database_type(std::string connection_id);

  // Why rows written into the table could not be rolled back (a MariaDB or
  // MySQL table of a non-transactional engine), or none.
  Task<std::optional<std::string>> rollback_warning(std::string connection_id, std::optional<std::string> database,
                                                    std::string table);

  database::DatabaseService& database() const { return *database_; }
  sessions::PinnedRunControl& control() const { return *control_; }

 private:
  std::shared_ptr<database::DatabaseService> database_;
  std::shared_ptr<sessions::SessionService> sessions_;
  std::shared_ptr<sessions::PinnedRunControl> control_;
};

}  // namespace korvanest::services::import
