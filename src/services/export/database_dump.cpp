// The SQL dump of one database: a header, then per table its definition
// (DROP + CREATE) and its rows as INSERT batches, streamed page by page;
// views follow the tables as CREATE VIEW statements, without rows.
// Names are quoted part by part; the cancel state of the job is read before
// every table and every row.
#include <set>

#include "providers/database/utils/sql/sql_quote.hpp"
#include "services/export/export_service.hpp"
#include "services/export/output_file.hpp"
#include "services/export/sql_writer.hpp"
#include "services/schema/schema_ops.hpp"
#include "services/schema/structure_ops.hpp"
#include "support/app_error.hpp"
#include "support/time.hpp"

namespace korvanest::services::export_ {
namespace {

namespace sql = providers::database::utils::sql;

struct DumpObject {
  std::string name;
  std::string schema;  // empty when the engine lists none
  bool is_view = false;
};

bool wanted(const DatabaseExportRequest& r, const std::string& name) {
  auto has = [&](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  if (r.include_tables) return has(*r.include_tables);
  return !has(r.exclude_tables);
}

// Tables first, then views, each in the listing's order. On PostgreSQL,
// when the database name is one of the listed schemas, only that schema.
std::vector<DumpObject> pick_objects(const DatabaseExportRequest& r, SqlDialect dialect,
                                     const std::vector<domain::SchemaObjectEntry>& listed) {
  bool schema_named = false;
  for (const auto& e : listed) schema_named = schema_named || (e.schema && *e.schema == r.database_name);
  std::vector<DumpObject> tables;
  std::vector<DumpObject> views;
  for (const auto& e : listed) {
    if (e.object_type != "TABLE" && e.object_type != "VIEW") continue;
    if (!wanted(r, e.name)) continue;
    std::string schema = dialect == SqlDialect::Postgresql ? e.schema.value_or("public") : std::string();
    if (dialect == SqlDialect::Postgresql && schema_named && schema != r.database_name) continue;
    DumpObject o{e.name, std::move(schema), e.object_type == "VIEW"};
    (o.is_view ? views : tables).push_back(std::move(o));
  }
  tables.insert(tables.end(), views.begin(), views.end());
  return tables;
}

std::string reference(SqlDialect dialect, const DatabaseExportRequest& r, const DumpObject& o) {
  switch (dialect) {
    case SqlDialect::Postgresql: return sql::quote_table_reference(dialect, {"", o.schema, o.name});
    case SqlDialect::Sqlite: return sql::quote_table_reference(dialect, {"", "", o.name});
    default: return sql::quote_table_reference(dialect, {r.database_name, "", o.name});
  }
}

// The table argument the providers' DDL reader takes.
std::string ddl_name(SqlDialect dialect, const DumpObject& o) {
  return dialect == SqlDialect::Postgresql ? o.schema + "." + o.name : o.name;
}

}  // namespace

Task<void> ExportService::export_database(DatabaseExportRequest request, ProgressCallback progress) {
  JobScope scope(*this);
  ExportJob& job = scope.job();
  SqlDialect dialect = SqlDialect::Mysql;
  try {
    dialect = sql_dialect_from_type_name(co_await db_->get_provider_type_name(request.connection_id));
  } catch (const std::exception&) {
  }
  auto listed = co_await schema::load_table_list(*db_, request.connection_id, std::nullopt, request.database_name,
                                                 false);
  const std::vector<DumpObject> objects = pick_objects(request, dialect, listed);
  prepare_output_path(request.file_path);
  OutputFile file(request.file_path);
  file.write("-- Database dump for: " + request.database_name + "\n");
  file.write("-- Generated at: " + format_datetime_rfc3339(now_utc()) + "\n\n");

  if (request.include_schema && dialect == SqlDialect::Postgresql) {
    std::set<std::string> schemas;
    for (const auto& o : objects) {
      if (o.schema != "public" && schemas.insert(o.schema).second) {
        file.write("CREATE SCHEMA IF NOT EXISTS " + sql::quote_identifier(dialect, o.schema) + ";\n\n");
      }
    }
  }
  for (const auto& o : objects) {
    if (job.cancelled.load()) throw AppError::from_code(ErrorCode::QUERY_002);
    const std::string target = reference(dialect, request, o);
    file.write((o.is_view ? "-- View: " : "-- Table: ") + o.name + "\n");
    if (request.include_schema) {
      file.write("-- Schema for " + std::string(o.is_view ? "view: " : "table: ") + o.name + "\n");
      const std::string ddl = co_await schema::get_table_ddl(*db_, request.connection_id, request.database_name,
                                                             ddl_name(dialect, o));
      file.write(schema_preamble(o.is_view ? "VIEW" : "TABLE", target, ddl));
    }
    if (request.include_data && !o.is_view) {
      InsertBatcher batcher(file, target, dialect);
      std::uint64_t rows = 0;
      if (progress) progress({o.name, 0, 0});
      std::function<void(domain::QueryResult&)> consume = [&](domain::QueryResult& page) {
        batcher.add_page(page.columns, page.rows, job.cancelled);
        rows += page.rows.size();
        if (progress) progress({o.name, rows, rows});
      };
      co_await stream_rows(job, request.connection_id, "SELECT * FROM " + target, std::move(consume));
      batcher.close();
    }
    file.write("\n");
  }
  if (job.cancelled.load()) throw AppError::from_code(ErrorCode::QUERY_002);
  auto commit = [&file] { file.commit(); };
  co_await run_blocking(std::move(commit));
}

}  // namespace korvanest::services::export_
