// The catalogue (databases, collections, sizes, columns from a sample) and the
// statement texts the export, import and table services run. Collection names
// and values reach those texts only as JSON literals.
#include "providers/database/mongodb/command/command_document.hpp"
#include "providers/database/mongodb/mongodb_provider.hpp"
#include "support/time.hpp"

namespace korvanest::providers::database::mongodb {

namespace {

AppError not_supported(std::string_view what) {
  return AppError(ErrorCode::RES_003, "Operation not supported: " + std::string(what) + " on MongoDB");
}

std::string literal(const domain::json& value) {
  return value.dump(-1, ' ', false, domain::json::error_handler_t::replace);
}

std::string collection_ref(std::string_view name) {
  return "db.getCollection(" + literal(domain::json(std::string(name))) + ")";
}

// Any numeric type the server chose for a size or a count.
std::optional<std::int64_t> numeric_field(const BsonDocument& doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc.get(), key)) return std::nullopt;
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_INT32: return bson_iter_int32(&it);
    case BSON_TYPE_INT64: return bson_iter_int64(&it);
    case BSON_TYPE_DOUBLE: return static_cast<std::int64_t>(bson_iter_double(&it));
    default: return std::nullopt;
  }
}

// A filter condition of the export as a document member; operators the
// shell form has no plain counterpart for are refused.
domain::json filter_document(const std::vector<domain::FilterCondition>& filters) {
  static const std::map<std::string, std::string> operators = {
      {"=", "$eq"}, {"!=", "$ne"}, {">", "$gt"}, {"<", "$lt"}, {">=", "$gte"}, {"<=", "$lte"}};
  domain::json out = domain::json::object();
  for (const auto& f : filters) {
    if (f.op == "IS NULL") {
      out[f.column] = nullptr;
    } else if (f.op == "IS NOT NULL") {
      out[f.column] = domain::json{{"$ne", nullptr}};
    } else if (const auto op = operators.find(f.op); op != operators.end()) {
      out[f.column] = domain::json{{op->second, f.value.value_or(domain::json(nullptr))}};
    } else {
      throw AppError(ErrorCode::VALID_001, "Filter operator '" + f.op + "' is not supported for MongoDB export");
    }
  }
  return out;
}

}  // namespace

Task<std::vector<std::string>> MongodbProvider::fetch_databases() const {
  const QueryResult r = co_await read(cmd::ListDatabases{});
  std::vector<std::string> names;
  for (const auto& row : r.rows) names.push_back(row.at(0).get<std::string>());
  co_return names;
}

Task<std::vector<domain::SchemaObjectEntry>> MongodbProvider::fetch_tables(std::optional<std::string> database,
                                                                          bool include_system) const {
  const Target t = target();
  const std::string db = database.value_or(t.database);
  auto work = [pool = t.pool, db] {
    MongoPool::Lease lease(*pool);
    BsonDocument command;
    BSON_APPEND_INT32(command.get(), "listCollections", 1);
    BSON_APPEND_BOOL(command.get(), "nameOnly", true);
    const BsonDocument reply = run_command_blocking(lease.get(), db, command);
    bson_iter_t it, batch, item;
    std::vector<domain::SchemaObjectEntry> out;
    if (bson_iter_init_find(&it, reply.get(), "cursor") && bson_iter_recurse(&it, &batch) &&
        bson_iter_find(&batch, "firstBatch") && bson_iter_recurse(&batch, &item)) {
      while (bson_iter_next(&item)) {
        if (!BSON_ITER_HOLDS_DOCUMENT(&item)) continue;
        const BsonDocument entry = BsonDocument::from_iter(item);
        bson_iter_t name, type;
        if (!bson_iter_init_find(&name, entry.get(), "name") || !BSON_ITER_HOLDS_UTF8(&name)) continue;
        const std::string text = bson_iter_utf8(&name, nullptr);
        const bool view = bson_iter_init_find(&type, entry.get(), "type") && BSON_ITER_HOLDS_UTF8(&type) &&
                          std::string_view(bson_iter_utf8(&type, nullptr)) == "view";
        out.push_back({text, view ? "VIEW" : "TABLE", std::nullopt, std::nullopt, text.rfind("system.", 0) == 0});
      }
    }
    return out;
  };
  std::vector<domain::SchemaObjectEntry> all = co_await run_blocking(std::move(work));
  if (!include_system) std::erase_if(all, [](const auto& e) { return e.is_system; });
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  co_return all;
}

Task<domain::DatabaseInfo> MongodbProvider::get_database_info(std::string database) const {
  const Target t = target();
  auto work = [pool = t.pool, database] {
    MongoPool::Lease lease(*pool);
    BsonDocument command;
    BSON_APPEND_INT32(command.get(), "dbStats", 1);
    return run_command_blocking(lease.get(), database, command);
  };
  const BsonDocument stats = co_await run_blocking(std::move(work));
  domain::DatabaseInfo info;
  info.name = database;
  if (const auto size = numeric_field(stats, "dataSize")) info.size = std::to_string(*size);
  if (const auto count = numeric_field(stats, "collections")) info.table_count = *count;
  co_return info;
}

Task<domain::TableInfo> MongodbProvider::get_table_size(std::optional<std::string> database, std::string table) const {
  const Target t = target();
  const std::string db = database.value_or(t.database);
  auto work = [pool = t.pool, db, table] {
    MongoPool::Lease lease(*pool);
    BsonDocument command;
    BSON_APPEND_UTF8(command.get(), "collStats", table.c_str());
    return run_command_blocking(lease.get(), db, command);
  };
  const BsonDocument stats = co_await run_blocking(std::move(work));
  domain::TableInfo info;
  info.name = table;
  info.type = "COLLECTION";
  info.row_count = numeric_field(stats, "count");
  info.size = numeric_field(stats, "size");
  info.is_system = table.rfind("system.", 0) == 0;
  co_return info;
}

Task<void> MongodbProvider::create_database(std::string, std::optional<std::map<std::string, std::string>>) const {
  // A database exists once it holds a collection: create one there instead.
  throw not_supported("creating an empty database");
  co_return;
}

Task<void> MongodbProvider::drop_database(std::string name) const {
  refuse_if_read_only("dropping a database");
  const Target t = target();
  auto work = [pool = t.pool, name] {
    MongoPool::Lease lease(*pool);
    BsonDocument command;
    BSON_APPEND_INT32(command.get(), "dropDatabase", 1);
    run_command_blocking(lease.get(), name, command);
  };
  co_await run_blocking(std::move(work));
}

Task<void> MongodbProvider::switch_database(std::string database) const {
  if (database.empty()) throw AppError(ErrorCode::VALID_001, "Database name must not be empty");
  std::lock_guard lock(state_mutex_);
  if (!pool_) throw AppError(ErrorCode::CONN_008, "Not connected to MongoDB");
  selected_database_ = std::move(database);
  co_return;
}

Task<std::string> MongodbProvider::current_database() const {
  std::lock_guard lock(state_mutex_);
  if (!selected_database_) throw AppError(ErrorCode::CONN_008, "No database selected");
  co_return *selected_database_;
}

Task<domain::DatabaseSchema> MongodbProvider::list_schema_objects(std::string database) const {
  domain::DatabaseSchema schema;
  schema.database_name = database;
  for (const auto& entry : co_await fetch_tables(database, false)) {
    domain::SchemaTable table;
    table.name = entry.name;
    table.is_view = entry.object_type == "VIEW";
    schema.tables.push_back(std::move(table));
  }
  schema.last_updated = format_datetime_rfc3339(std::chrono::system_clock::now());
  co_return schema;
}

Task<std::vector<domain::SchemaTable>> MongodbProvider::list_tables_with_columns(std::string database) const {
  std::vector<domain::SchemaTable> out;
  for (const auto& entry : co_await fetch_tables(database, false)) {
    domain::SchemaTable table;
    table.name = entry.name;
    table.is_view = entry.object_type == "VIEW";
    out.push_back(std::move(table));
  }
  co_return out;
}

// The fields of a sample of 100 documents.
Task<std::vector<domain::ColumnInfo>> MongodbProvider::get_columns(std::string database, std::string table) const {
  const Target t = target();
  cmd::Find find{table, BsonDocument(), std::nullopt, std::nullopt, std::nullopt, 100};
  auto work = [pool = t.pool, db = database.empty() ? t.database : database, find = std::move(find)] {
    MongoPool::Lease lease(*pool);
    const BsonDocument reply = run_command_blocking(lease.get(), db, build_mongo_command(find));
    bson_iter_t it, batch, item;
    std::vector<BsonDocument> docs;
    if (bson_iter_init_find(&it, reply.get(), "cursor") && bson_iter_recurse(&it, &batch) &&
        bson_iter_find(&batch, "firstBatch") && bson_iter_recurse(&batch, &item)) {
      while (bson_iter_next(&item)) {
        if (BSON_ITER_HOLDS_DOCUMENT(&item)) docs.push_back(BsonDocument::from_iter(item));
      }
    }
    return documents_to_result(docs).columns;
  };
  co_return co_await run_blocking(std::move(work));
}

Task<domain::TableStructure> MongodbProvider::get_table_structure(std::string, std::string) const {
  throw not_supported("collection structure");
  co_return domain::TableStructure{};
}

Task<std::string> MongodbProvider::get_table_ddl(std::string, std::string) const {
  throw not_supported("DDL");
  co_return std::string();
}

Task<std::string> MongodbProvider::get_routine_ddl(std::string, std::string, std::string,
                                                   std::optional<std::string>) const {
  throw not_supported("routines");
  co_return std::string();
}

Task<std::string> MongodbProvider::export_rows(std::string, std::string table,
                                               std::vector<domain::FilterCondition> filters,
                                               std::optional<std::vector<std::string>> columns,
                                               std::optional<ports::ColumnTypeMap>) const {
  std::string text = collection_ref(table) + ".find(" + literal(filter_document(filters));
  if (columns && !columns->empty()) {
    domain::json projection = domain::json::object();
    for (const auto& c : *columns) projection[c] = 1;
    text += ", " + literal(projection);
  }
  co_return text + ")";
}

Task<std::vector<std::string>> MongodbProvider::truncate_table(std::string, std::string table,
                                                               domain::TruncateOptions) const {
  co_return std::vector<std::string>{collection_ref(table) + ".deleteMany({})"};
}

Task<ports::BuiltStatement> MongodbProvider::import_rows(std::string, std::string table,
                                                         std::vector<ports::ImportRow> rows,
                                                         std::optional<ports::ColumnTypeMap>) const {
  domain::json documents = domain::json::array();
  for (auto& row : rows) documents.push_back(std::move(row));
  co_return ports::BuiltStatement{collection_ref(table) + ".insertMany(" + literal(documents) + ")", {}};
}

Task<std::vector<std::string>> MongodbProvider::drop_object(std::string, std::string name, ports::DropObjectKind,
                                                            std::optional<std::string>) const {
  co_return std::vector<std::string>{collection_ref(name) + ".drop()"};
}

}  // namespace korvanest::providers::database::mongodb
