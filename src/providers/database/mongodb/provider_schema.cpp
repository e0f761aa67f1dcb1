// The catalogue (databases, collections, sizes, columns from a sample) and the
// statement texts the export, import and table services run. Collection names
// and values reach those texts only as JSON literals.
#include <charconv>
#include <set>

#include "providers/database/mongodb/command/command_document.hpp"
#include "providers/database/mongodb/command/json_batch.hpp"
#include "providers/database/mongodb/mongodb_provider.hpp"
#include "support/time.hpp"

namespace korvanest::providers::database::mongodb {

namespace {

// Compact one-line JSON text with non-ASCII characters left as they are. The replace handler swaps
// invalid UTF-8 for the replacement character; with the default handler, dump would throw on such
// a name or value.
std::string literal(const domain::json& value) {
  return value.dump(-1, ' ', false, domain::json::error_handler_t::replace);
}

// The name goes in as a quoted JSON string, so a quote inside it is escaped: a"b becomes
// db.getCollection("a\"b"). This form also takes names that db.name syntax cannot spell, such as
// my-coll.
std::string collection_ref(std::string_view name) {
  return "db.getCollection(" + literal(domain::json(std::string(name))) + ")";
}

// Any numeric type the server chose for a size or a count.
std::optional<std::int64_t> numeric_field(const BsonDocument& doc, const char* key) {
  // A missing key and a non-numeric value both give nullopt, so callers can't tell them apart and
  // simply leave the figure unset.
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc.get(), key)) return std::nullopt;
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_INT32: return bson_iter_int32(&it);
    case BSON_TYPE_INT64: return bson_iter_int64(&it);
    // The cast cuts the fraction off: 1536.7 becomes 1536.
    case BSON_TYPE_DOUBLE: return static_cast<std::int64_t>(bson_iter_double(&it));
    default: return std::nullopt;
  }
}

}  // namespace

// "^" + the pattern with % and _ as wildcards and regex characters escaped + "$".
std::string like_pattern_to_regex(std::string_view pattern) {
  // Both anchors matter: without them the regex would match anywhere inside a value, while LIKE
  // has to cover the whole of it. The pattern a_b% becomes ^a.b.*$, and an empty pattern becomes
  // ^$.
  std::string out = "^";
  for (const char ch : pattern) {
    if (ch == '%') {
      out += ".*";
    } else if (ch == '_') {
      out += '.';
    } else {
      // A backslash is in this set too, so it can't be used to escape a wildcard: \% in the
      // pattern means a literal backslash followed by anything. A dot in 1.5% is escaped, giving
      // ^1\.5.*$.
      if (std::string_view("$()*+.?[\\]^{|}").find(ch) != std::string_view::npos) out += '\\';
      out += ch;
    }
  }
  return out + "$";
}

// The grid's conditions as one filter document: all apply together; a column
// named twice keeps its first place and its last condition. An operator this
// engine does not know, or one that needs a value and has none, is refused
// (VALID_001): leaving it out would export rows the user filtered away.
domain::json mongo_filter_from_conditions(const std::vector<domain::FilterCondition>& filters) {
  using domain::json;
  static const std::map<std::string, std::string> comparisons = {
      {"!=", "$ne"}, {">", "$gt"}, {"<", "$lt"}, {">=", "$gte"}, {"<=", "$lte"}};
  // The operators that need a value. Each one has a branch in the chain below; an operator added
  // here without a branch would reach the end of the loop with an empty condition, which is then
  // dereferenced.
  static const std::set<std::string> valued = {"=",  "!=", ">",  "<",    ">=",
                                               "<=", "IN", "NOT IN", "LIKE", "NOT LIKE"};
  // With no conditions this stays {}, which matches every document.
  json out = json::object();
  for (const auto& f : filters) {
    std::optional<json> condition;
    // A single value is wrapped, so IN with 5 gives {"$in":[5]}, because $in and $nin accept
    // nothing but arrays. Both lambdas dereference f.value and may be called only after the check
    // for a missing value further down.
    const auto as_list = [&] { return f.value->is_array() ? *f.value : json::array({*f.value}); };
    const auto regex = [&] {
      // A string is taken raw because dump would put quotes around it, and those would become part
      // of the pattern. Other values use their JSON text: the number 12 gives ^12$. The "i" option
      // makes the match ignore case.
      const std::string pattern = f.value->is_string() ? f.value->get<std::string>() : f.value->dump();
      return json{{"$regex", like_pattern_to_regex(pattern)}, {"$options", "i"}};
    };
    if (f.op == "IS NULL") {
      // In MongoDB, equality with null also matches documents that lack the field, and $ne null
      // needs the field present and not null. The two "exists" operators are there to tell a
      // missing field from a null one.
      condition = json{{"$eq", nullptr}};
    } else if (f.op == "IS NOT NULL") {
      condition = json{{"$ne", nullptr}};
    } else if (f.op == "exists") {
      condition = json{{"$exists", true}};
    } else if (f.op == "not exists") {
      // The operators up to here take no value, so they must come before the two checks that
      // follow. The unknown operator is tested before the missing value, so the error names the
      // operator as unsupported even when it came without a value.
      condition = json{{"$exists", false}};
    } else if (!valued.count(f.op)) {
      throw AppError(ErrorCode::VALID_001, "Filter operator '" + f.op + "' is not supported for MongoDB export");
    } else if (!f.value) {
      throw AppError(ErrorCode::VALID_001, "Filter operator '" + f.op + "' needs a value");
    } else if (f.op == "=") {
      // The bare value is MongoDB's short form of equality: age = 5 becomes {"age":5}.
      condition = *f.value;
    } else if (const auto c = comparisons.find(f.op); c != comparisons.end()) {
      // Here age >= 18 becomes {"age":{"$gte":18}}.
      condition = json{{c->second, *f.value}};
    } else if (f.op == "IN") {
      condition = json{{"$in", as_list()}};
    } else if (f.op == "NOT IN") {
      condition = json{{"$nin", as_list()}};
    } else if (f.op == "LIKE") {
      condition = regex();
    } else if (f.op == "NOT LIKE") {
      // $not also matches documents that don't have the field at all, unlike NOT LIKE on a SQL
      // null.
      condition = json{{"$not", regex()}};
    }
    // Assignment, not insertion, is what lets a later condition on the same column replace the
    // earlier one: age > 5 followed by age < 9 leaves {"age":{"$lt":9}}.
    out[f.column] = std::move(*condition);
  }
  return out;
}

namespace {

// An optional sign and decimal digits that fit 64 bits; nothing else.
std::optional<std::int64_t> parse_i64(const std::string& text) {
  // Index of the first digit: 1 after a sign, else 0. An empty text and a lone sign both end up
  // with i equal to the size and are rejected on the next line.
  std::size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  for (std::size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  // from_chars understands a leading minus but not a plus, so the plus is skipped: "+42" is parsed
  // from the 4, "-42" from its sign.
  const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
  const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
  // The digits were checked above, so what fails here is the range: 9223372036854775808 is one
  // past the largest value and gives nullopt.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Kept small because list_tables_with_columns runs one such query for each collection; get_columns
// looks at a single collection and asks for 100.
constexpr std::uint64_t kColumnSample = 20;

// The columns of the first `limit` documents of a collection.
std::vector<domain::ColumnInfo> sample_columns(mongoc_client_t* client, const std::string& db,
                                               const std::string& collection, std::uint64_t limit) {
  // The empty document is the filter, so the sample is whatever the server returns first, in no
  // order asked for. A field that occurs only in later documents doesn't show up as a column.
  cmd::Find find{collection, BsonDocument(), std::nullopt, std::nullopt, std::nullopt, limit};
  const BsonDocument reply = run_command_blocking(client, db, build_mongo_command(find));
  bson_iter_t it, batch, item;
  std::vector<BsonDocument> docs;
  // The documents sit in cursor.firstBatch of the reply. If a level is missing or is not a
  // container, the chain stops and docs stays empty. No further batch is requested.
  if (bson_iter_init_find(&it, reply.get(), "cursor") && bson_iter_recurse(&it, &batch) &&
      bson_iter_find(&batch, "firstBatch") && bson_iter_recurse(&batch, &item)) {
    while (bson_iter_next(&item)) {
      if (BSON_ITER_HOLDS_DOCUMENT(&item)) docs.push_back(BsonDocument::from_iter(item));
    }
  }
  return documents_to_result(docs).columns;
}

}  // namespace

Task<std::vector<std::string>> MongodbProvider::fetch_databases() const {
  const QueryResult r = co_await read(cmd::ListDatabases{});
  std::vector<std::string> names;
  // The database name is read from the first column of the row; at() and get throw if that column
  // is absent or not a string.
  for (const auto& row : r.rows) names.push_back(row.at(0).get<std::string>());
  co_return names;
}

Task<std::vector<domain::SchemaObjectEntry>> MongodbProvider::fetch_tables(std::optional<std::string> database,
                                                                          bool include_system) const {
  // Pool and default database are taken together once, so the rest of the call works with the same
  // pair even if the selected database changes while it is suspended.
  const Target t = target();
  const std::string db = database.value_or(t.database);
  auto work = [pool = t.pool, db] {
    MongoPool::Lease lease(*pool);
    BsonDocument command;
    // The command name has to be the first key of a MongoDB command document, so it is appended
    // before the options.
    BSON_APPEND_INT32(command.get(), "listCollections", 1);
    // Restricts the entries to names and types, which is what the loop below reads, and spares the
    // server from collecting collection options.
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
        // An entry without a readable type counts as a table, as does any type other than "view".
        const bool view = bson_iter_init_find(&type, entry.get(), "type") && BSON_ITER_HOLDS_UTF8(&type) &&
                          std::string_view(bson_iter_utf8(&type, nullptr)) == "view";
        // rfind with position 0 tests the prefix alone: system.views is a system object,
        // mysystem.x is not.
        out.push_back({text, view ? "VIEW" : "TABLE", std::nullopt, std::nullopt, text.rfind("system.", 0) == 0});
      }
    }
    return out;
  };
  std::vector<domain::SchemaObjectEntry> all = co_await t.pool->run(std::move(work));
  // Filtered here and not in the command, so the server's reply is the same for both settings.
  if (!include_system) std::erase_if(all, [](const auto& e) { return e.is_system; });
  // Bytewise order: Zeta comes before alpha.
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
  const BsonDocument stats = co_await t.pool->run(std::move(work));
  domain::DatabaseInfo info;
  info.name = database;
  // The size is handed over as text here, while get_table_size fills a number. A figure the server
  // didn't send leaves its field at the default.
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
    // collStats takes the collection name as its value, unlike dbStats, where the value is just 1
    // and the database comes from the call.
    BSON_APPEND_UTF8(command.get(), "collStats", table.c_str());
    return run_command_blocking(lease.get(), db, command);
  };
  const BsonDocument stats = co_await t.pool->run(std::move(work));
  domain::TableInfo info;
  info.name = table;
  info.type = "COLLECTION";
  info.row_count = numeric_field(stats, "count");
  info.size = numeric_field(stats, "size");
  info.is_system = table.rfind("system.", 0) == 0;
  co_return info;
}

Task<void> MongodbProvider::create_database(std::string name,
                                            std::optional<std::map<std::string, std::string>> options) const {
  // Checked first, so a read-only connection is refused before a pool is fetched or a command
  // built.
  refuse_if_read_only("creating a database");
  const std::shared_ptr<MongoPool> pool = pool_or_throw();
  // A database comes into being with its first collection.
  const std::map<std::string, std::string> given = options.value_or(std::map<std::string, std::string>{});
  const auto option = [&](const char* key) -> std::optional<std::string> {
    const auto it = given.find(key);
    return it == given.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  const std::string collection = option("initial_collection").value_or("init");
  // Exactly "true" counts; "True" or "1" creates an ordinary collection, and then size and max are
  // not looked at either.
  const bool capped = option("capped") == std::optional<std::string>("true");
  BsonDocument command;
  BSON_APPEND_UTF8(command.get(), "create", collection.c_str());
  if (capped) {
    BSON_APPEND_BOOL(command.get(), "capped", true);
    const auto size = option("size") ? parse_i64(*option("size")) : std::nullopt;
    // A capped collection must have a size, so a missing or unreadable one falls back to 1048576
    // bytes (1 MiB): "4096" gives 4096, "10MB" gives the fallback.
    BSON_APPEND_INT64(command.get(), "size", size.value_or(1048576));
    // The document limit is optional to the server, so an unreadable value is left out with no
    // substitute.
    if (const auto max = option("max") ? parse_i64(*option("max")) : std::nullopt) {
      BSON_APPEND_INT64(command.get(), "max", *max);
    }
  }
  // Captures by value, including the shared pool pointer: the job doesn't depend on the
  // coroutine's locals, and the pool stays alive while the job holds it.
  auto work = [pool, name, command = std::move(command), capped] {
    MongoPool::Lease lease(*pool);
    try {
      run_command_blocking(lease.get(), name, command);
    } catch (const AppError& e) {
      // Replaces the original error code with SCHEMA_005 but keeps its message, so the server's
      // reason still reaches the user.
      throw AppError(ErrorCode::SCHEMA_005,
                     std::string(capped ? "Failed to create capped collection: " : "Failed to create collection: ") +
                         e.message());
    }
  };
  co_await pool->run(std::move(work));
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
  co_await t.pool->run(std::move(work));
}

namespace {

// The view flag is carried along because rename_database has to refuse views, which
// renameCollection can't move to another database.
struct CollectionName {
  std::string name;
  bool view = false;
};

// Every collection and view of the database, in the server's order.
std::vector<CollectionName> list_collection_names(mongoc_client_t* client, const std::string& database) {
  // Unlike fetch_tables, this keeps system collections and doesn't sort. rename_database depends
  // on seeing them: one hidden here would pass its check and be lost in the drop.
  BsonDocument command;
  BSON_APPEND_INT32(command.get(), "listCollections", 1);
  BSON_APPEND_BOOL(command.get(), "nameOnly", true);
  const BsonDocument reply = run_command_blocking(client, database, command);
  std::vector<CollectionName> out;
  bson_iter_t it, cursor, item;
  if (bson_iter_init_find(&it, reply.get(), "cursor") && bson_iter_recurse(&it, &cursor) &&
      bson_iter_find(&cursor, "firstBatch") && bson_iter_recurse(&cursor, &item)) {
    while (bson_iter_next(&item)) {
      if (!BSON_ITER_HOLDS_DOCUMENT(&item)) continue;
      const BsonDocument entry = BsonDocument::from_iter(item);
      bson_iter_t name, type;
      if (!bson_iter_init_find(&name, entry.get(), "name") || !BSON_ITER_HOLDS_UTF8(&name)) continue;
      const bool view = bson_iter_init_find(&type, entry.get(), "type") && BSON_ITER_HOLDS_UTF8(&type) &&
                        std::string_view(bson_iter_utf8(&type, nullptr)) == "view";
      out.push_back({bson_iter_utf8(&name, nullptr), view});
    }
  }
  return out;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  // Two names give 'a', 'b'; an empty list gives an empty text. The quotes are for error messages
  // only, and nothing in the names is escaped.
  for (const auto& n : names) out += (out.empty() ? "'" : ", '") + n + "'";
  return out;
}

}  // namespace

// MongoDB has no database rename: the collections are moved one by one with
// renameCollection, then the emptied database is dropped. What a move cannot
// carry (views, "system." collections such as stored functions) would be
// lost with the drop, and collections already in the target would mix with
// the moved ones: both are refused before anything moves. A database that
// still holds something after the moves is never dropped.
Task<void> MongodbProvider::rename_database(std::string old_name, std::string new_name) const {
  refuse_if_read_only("renaming a database");
  if (old_name.empty() || new_name.empty()) throw AppError(ErrorCode::VALID_001, "Database name must not be empty");
  if (old_name == new_name) {
    throw AppError(ErrorCode::VALID_001, "The new database name is the same as the old one: '" + old_name + "'");
  }
  const std::shared_ptr<MongoPool> pool = pool_or_throw();
  // The whole rename is one job on one lease, and its steps must stay in this order: check the
  // source, check the target, move, list the source again, drop. Any failure throws, so the drop
  // is reached only when everything before it succeeded.
  auto work = [pool, old_name, new_name] {
    MongoPool::Lease lease(*pool);
    std::vector<CollectionName> listed;
    try {
      listed = list_collection_names(lease.get(), old_name);
    } catch (const AppError& e) {
      throw AppError(ErrorCode::QUERY_001, "Failed to list collections in '" + old_name + "': " + e.message());
    }
    std::vector<std::string> kept;
    for (const auto& c : listed) {
      if (c.view || c.name.rfind("system.", 0) == 0) kept.push_back(c.name);
    }
    if (!kept.empty()) {
      throw AppError(ErrorCode::QUERY_001,
                     "Cannot rename database '" + old_name + "': it holds views or system collections (" +
                         joined(kept) + ") that cannot be moved with renameCollection. Please migrate manually.");
    }
    std::vector<CollectionName> present;
    try {
      // MongoDB answers with an empty list for a database that doesn't exist, so an unused new
      // name passes this step. Views and system collections in the target count as content too.
      present = list_collection_names(lease.get(), new_name);
    } catch (const AppError& e) {
      throw AppError(ErrorCode::QUERY_001, "Failed to list collections in '" + new_name + "': " + e.message());
    }
    if (!present.empty()) {
      throw AppError(ErrorCode::QUERY_001, "Cannot rename database '" + old_name + "': the database '" + new_name +
                                               "' already exists and is not empty");
    }
    for (const auto& c : listed) {
      BsonDocument command;
      // renameCollection takes full names, database and collection joined by a dot, and has to run
      // against admin. Moving users from shop to store sends shop.users and store.users.
      BSON_APPEND_UTF8(command.get(), "renameCollection", (old_name + "." + c.name).c_str());
      BSON_APPEND_UTF8(command.get(), "to", (new_name + "." + c.name).c_str());
      // If a collection of the same name has appeared in the target since the check above, the
      // server refuses the move and nothing there is overwritten.
      BSON_APPEND_BOOL(command.get(), "dropTarget", false);
      try {
        run_command_blocking(lease.get(), "admin", command);
      } catch (const AppError& e) {
        // The throw ends the loop. Collections moved before it stay in the new database, the
        // others stay in the old one, and the old database is not dropped.
        throw AppError(ErrorCode::QUERY_001, "Failed to move collection '" + c.name + "' from '" + old_name +
                                                 "' to '" + new_name + "': " + e.message());
      }
    }
    // Written to meanwhile: what arrived stays, and so does the database.
    std::vector<CollectionName> left;
    try {
      left = list_collection_names(lease.get(), old_name);
    } catch (const AppError& e) {
      throw AppError(ErrorCode::QUERY_001, "Failed to drop old database '" + old_name + "': " + e.message());
    }
    if (!left.empty()) {
      std::vector<std::string> names;
      for (const auto& c : left) names.push_back(c.name);
      throw AppError(ErrorCode::QUERY_001, "Failed to drop old database '" + old_name + "': it still holds " +
                                               joined(names) + " (created while the collections were moved)");
    }
    BsonDocument drop;
    BSON_APPEND_INT32(drop.get(), "dropDatabase", 1);
    try {
      run_command_blocking(lease.get(), old_name, drop);
    } catch (const AppError& e) {
      throw AppError(ErrorCode::QUERY_001, "Failed to drop old database '" + old_name + "': " + e.message());
    }
  };
  co_await pool->run(std::move(work));
}

Task<void> MongodbProvider::switch_database(std::string database) const {
  if (database.empty()) throw AppError(ErrorCode::VALID_001, "Database name must not be empty");
  // The lock covers the pool check and the assignment together, so a change made under the same
  // mutex can't come between them. Nothing is awaited while it is held. The name is only recorded,
  // without asking the server whether such a database exists.
  std::lock_guard lock(state_mutex_);
  if (!pool_) throw AppError(ErrorCode::CONN_008, "Not connected to MongoDB");
  selected_database_ = std::move(database);
  co_return;
}

Task<std::string> MongodbProvider::current_database() const {
  // The name is copied out under the lock, so the caller gets a value that a later switch_database
  // can't change.
  std::lock_guard lock(state_mutex_);
  if (!selected_database_) throw AppError(ErrorCode::CONN_008, "No database selected");
  co_return *selected_database_;
}

Task<domain::DatabaseSchema> MongodbProvider::list_schema_objects(std::string database) const {
  domain::DatabaseSchema schema;
  schema.database_name = database;
  // System collections are left out by the false argument, and the tables keep the name order
  // fetch_tables gave them.
  for (const auto& entry : co_await fetch_tables(database, false)) {
    domain::SchemaTable table;
    table.name = entry.name;
    table.is_view = entry.object_type == "VIEW";
    schema.tables.push_back(std::move(table));
  }
  schema.last_updated = format_datetime_rfc3339(std::chrono::system_clock::now());
  co_return schema;
}

// Each collection with the top-level fields of a small sample of its
// documents, for completion and the assistant; a collection that cannot be
// read is listed without columns.
Task<std::vector<domain::SchemaTable>> MongodbProvider::list_tables_with_columns(std::string database) const {
  const std::vector<domain::SchemaObjectEntry> entries = co_await fetch_tables(database, false);
  const std::shared_ptr<MongoPool> pool = pool_or_throw();
  auto work = [pool, database, entries] {
    // One lease serves the whole loop, so the collections are sampled one after another on the
    // same client.
    MongoPool::Lease lease(*pool);
    std::vector<domain::SchemaTable> out;
    for (const auto& entry : entries) {
      domain::SchemaTable table;
      table.name = entry.name;
      table.is_view = entry.object_type == "VIEW";
      try {
        // Incremented before use, so positions start at 1: _id and name get 1 and 2.
        std::int32_t position = 0;
        for (const auto& c : sample_columns(lease.get(), database, entry.name, kColumnSample)) {
          domain::SchemaColumn column;
          column.name = c.name;
          column.type = c.type;
          // MongoDB requires _id in every stored document and makes it unique, so it is the
          // primary key. Any other field may be missing from a document and is reported as
          // nullable.
          column.nullable = c.name != "_id";
          column.is_primary_key = c.name == "_id";
          column.position = ++position;
          table.columns.push_back(std::move(column));
        }
      } catch (const AppError& e) {
        // This code ends the whole listing. Other AppErrors are swallowed, and since the columns
        // are filled after the sample has returned, the table is then added with none.
        if (e.code() == "CONN_011") throw;
      }
      out.push_back(std::move(table));
    }
    return out;
  };
  co_return co_await pool->run(std::move(work));
}

// The fields of a sample of 100 documents.
Task<std::vector<domain::ColumnInfo>> MongodbProvider::get_columns(std::string database, std::string table) const {
  const Target t = target();
  // An empty database name means the current target's database.
  auto work = [pool = t.pool, db = database.empty() ? t.database : database, table] {
    MongoPool::Lease lease(*pool);
    return sample_columns(lease.get(), db, table, 100);
  };
  co_return co_await t.pool->run(std::move(work));
}

Task<std::string> MongodbProvider::get_table_ddl(std::string, std::string) const {
  // The co_return after the throw is never reached, but it makes the function a coroutine, so the
  // error travels through the Task like those of the other methods.
  throw AppError(ErrorCode::RES_003, "MongoDB: collection DDL generation not supported");
  co_return std::string();
}

Task<std::string> MongodbProvider::get_routine_ddl(std::string, std::string, std::string,
                                                   std::optional<std::string>) const {
  throw AppError(ErrorCode::RES_003, "MongoDB: routine DDL generation not supported");
  co_return std::string();
}

Task<std::string> MongodbProvider::export_rows(std::string, std::string table,
                                               std::vector<domain::FilterCondition> filters,
                                               std::optional<std::vector<std::string>> columns,
                                               std::optional<ports::ColumnTypeMap>) const {
  // Builds text and runs nothing. The closing parenthesis is added at the end because a projection
  // may still follow the filter.
  std::string text = collection_ref(table) + ".find(" + literal(mongo_filter_from_conditions(filters));
  // No column list and an empty one mean the same: no projection, so whole documents are exported.
  if (columns && !columns->empty()) {
    domain::json projection = domain::json::object();
    for (const auto& c : *columns) projection[c] = 1;
    // MongoDB returns _id unless it is excluded, so it is switched off when not asked for:
    // choosing just name gives name 1 and _id 0.
    if (!projection.contains("_id")) projection["_id"] = 0;
    text += ", " + literal(projection);
  }
  co_return text + ")";
}

Task<std::vector<std::string>> MongodbProvider::truncate_table(std::string, std::string table,
                                                               domain::TruncateOptions) const {
  // An empty filter deletes all the documents but keeps the collection and its indexes, which
  // drop() would remove.
  co_return std::vector<std::string>{collection_ref(table) + ".deleteMany({})"};
}

Task<ports::BuiltStatement> MongodbProvider::import_rows(std::string, std::string table,
                                                         std::vector<ports::ImportRow> rows,
                                                         std::optional<ports::ColumnTypeMap>) const {
  // The rows are written into the text itself as a JSON array, so the second member stays empty.
  co_return ports::BuiltStatement{collection_ref(table) + ".insertMany(" + json_array_text(rows) + ")", {}};
}

Task<std::vector<std::string>> MongodbProvider::drop_object(std::string, std::string name, ports::DropObjectKind,
                                                            std::optional<std::string>) const {
  // The same text serves collections and views, since drop() works on both.
  co_return std::vector<std::string>{collection_ref(name) + ".drop()"};
}

}  // namespace korvanest::providers::database::mongodb
