// StatementRunnerPort, MongoToolPort and RedisToolPort over the database
// service and the Redis key road.
#include <charconv>

#include "services/assistant/tools/database_adapters.hpp"
#include "services/database/redis_road.hpp"
#include "services/database/service.hpp"

namespace korvanest::services::assistant::tools {

// Runs the assistant's statements, MongoDB commands and Redis key reads on a live connection and
// reshapes the results into the port records. The SQL runner and the MongoDB adapter share one
// path: they compare the connection's current database with the one the conversation is about,
// then call the database service. The Redis adapter skips that comparison, since its database
// arrives with each call, and goes through the Redis key road instead. Errors pass through to the
// caller as they were thrown. The predicate here is true for just four database types: PostgreSQL,
// MySQL, MariaDB and MongoDB.
bool has_switchable_database(domain::DatabaseType type) {
  using DT = domain::DatabaseType;
  return type == DT::Postgresql || type == DT::Mysql || type == DT::Mariadb || type == DT::Mongodb;
}

// Throws when the connection has moved to another database since the conversation began. A missing
// or empty turn database means there is nothing to compare, so the check passes without touching
// the pool. Callers await it before they hand over the statement, so a mismatch stops the
// statement from being sent.
Task<void> require_turn_database(const std::shared_ptr<database::DatabaseService>& db, const std::string& id,
                                 const std::optional<std::string>& turn_database) {
  if (!turn_database || turn_database->empty()) co_return;
  std::string current;
  {
    // The inner block limits how long the handle and its shared access live: both are released
    // before the comparison, and before the caller asks the service to run anything.
    auto handle = co_await db->pool().get_connection_provider(id);
    auto access = co_await handle->shared();
    current = co_await access->current_database();
  }
  // The comparison is exact, including case: "Sales" against "sales" throws. Both names go into
  // the message through dump(), so they appear quoted and escaped.
  if (current != *turn_database) {
    throw AppError(ErrorCode::QUERY_001, "The connection now uses database " + json(current).dump() + ", not " +
                                             json(*turn_database).dump() +
                                             " that this conversation is about; nothing was run. Ask again in " +
                                             json(current).dump() + ".");
  }
}

namespace {

class DatabaseRunner final : public StatementRunnerPort {
 public:
  DatabaseRunner(std::shared_ptr<database::DatabaseService> db, std::optional<std::string> turn_database)
      : db_(std::move(db)), turn_database_(std::move(turn_database)) {}

  Task<StatementRunOutput> run_read_statement(std::string id, std::string statement, std::uint32_t limit) override {
    // The id is passed by reference here and moved only in the later call, so this await has to
    // stay ahead of that move.
    co_await require_turn_database(db_, id, turn_database_);
    domain::ExecuteOptions options;
    options.auto_limit = domain::AutoLimitExplicit{limit};
    // count() drops the duration's unit, so the constant has to be a milliseconds duration to fit
    // this option.
    options.isolated_read_only_ms = static_cast<std::uint32_t>(kToolStatementTimeLimit.count());
    auto result = co_await db_->execute_query_traced(std::move(id), std::move(statement), std::move(options));
    StatementRunOutput out;
    // Names and sources are pushed in the same pass, so index i in both lists means the same
    // column; a column without a known source still adds an empty entry.
    for (auto& c : result.columns) {
      out.columns.push_back(std::move(c.name));
      out.sources.push_back(std::move(c.source_column));
    }
    // The count is taken before the rows are moved out on the next line; afterwards result.rows
    // could no longer be relied on.
    out.row_count = result.rows.size();
    out.rows = std::move(result.rows);
    if (result.auto_limit_applied) out.auto_limit_applied = static_cast<std::uint32_t>(*result.auto_limit_applied);
    co_return out;
  }

 private:
  std::shared_ptr<database::DatabaseService> db_;
  std::optional<std::string> turn_database_;
};

// A JSON text as MongoDB shell text: compact JSON is valid shell syntax, and
// a collection name goes in as a JSON string through getCollection, never
// joined into the command as code.
std::string collection_ref(const std::string& collection) {
  // dump() adds the quotes and escapes, so a collection named a"b becomes db.getCollection("a\"b")
  // and stays one string argument.
  return "db.getCollection(" + json(collection).dump() + ")";
}

// The MongoDB provider answers a find or an aggregate with one column per
// top-level field, never with whole documents in one column: a result with
// a single column is documents of a single field ({"_id": 99}, or a
// projection of one field), so each row becomes an object here too, never a
// bare value that has lost its field name.
std::vector<json> rows_to_documents(const domain::QueryResult& result) {
  std::vector<json> out;
  for (const auto& row : result.rows) {
    json doc = json::object();
    // The loop stops at the shorter of the two lists: with columns _id and n, the row [7] becomes
    // {"_id": 7}. If two columns share a name, the later cell overwrites the earlier one.
    for (std::size_t i = 0; i < result.columns.size() && i < row.size(); ++i) doc[result.columns[i].name] = row[i];
    out.push_back(std::move(doc));
  }
  return out;
}

// Builds shell commands as text and sends each through run(), which holds the turn check. The
// optional database argument of the three operations is left unnamed because the commands do not
// use it.
class MongoToolAdapter final : public MongoToolPort {
 public:
  MongoToolAdapter(std::shared_ptr<database::DatabaseService> db, std::optional<std::string> turn_database)
      : db_(std::move(db)), turn_database_(std::move(turn_database)) {}

  Task<std::vector<std::string>> list_collections(std::string id, std::optional<std::string>) override {
    auto result = co_await run(std::move(id), "show collections");
    std::optional<std::size_t> name_column;
    // Finds the column by its exact name rather than by position; if there is none, name_column
    // stays empty and the first cell of each row is used.
    for (std::size_t i = 0; i < result.columns.size(); ++i) {
      if (result.columns[i].name == "name") {
        name_column = i;
        break;
      }
    }
    std::vector<std::string> names;
    for (const auto& row : result.rows) {
      if (row.empty()) continue;
      // A row too short to reach the name column also falls back to its first cell. The empty-row
      // test above is what makes front() valid here.
      const json& cell = name_column && *name_column < row.size() ? row[*name_column] : row.front();
      if (cell.is_null()) continue;
      std::string name = cell.is_string() ? cell.get<std::string>() : cell.dump();
      // rfind with position 0 is a prefix test, so "system.views" is dropped and "systems" stays.
      // The document tools refuse the same prefix, so the list does not offer names they would
      // reject.
      if (name.rfind("system.", 0) == 0) continue;
      names.push_back(std::move(name));
    }
    co_return names;
  }

  Task<std::vector<json>> sample_documents(std::string id, std::optional<std::string>, std::string collection,
                                           std::uint32_t size) override {
    auto result = co_await run(std::move(id), collection_ref(collection) + ".aggregate([{$sample: {size: " +
                                                  std::to_string(size) + "}}])");
    co_return rows_to_documents(result);
  }

  Task<std::vector<json>> find_documents(std::string id, std::optional<std::string>, std::string collection,
                                         json filter, std::optional<json> projection, std::uint32_t limit) override {
    // Filter {"age":{"$gt":30}}, projection {"name":1} and limit 20 on users give
    // db.getCollection("users").find({"age":{"$gt":30}}, {"name":1}).limit(20). Without a
    // projection the second argument is left out altogether.
    std::string command = collection_ref(collection) + ".find(" + filter.dump();
    if (projection) command += ", " + projection->dump();
    command += ").limit(" + std::to_string(limit) + ")";
    auto result = co_await run(std::move(id), std::move(command));
    co_return rows_to_documents(result);
  }

 private:
  Task<domain::QueryResult> run(std::string id, std::string command) {
    co_await require_turn_database(db_, id, turn_database_);
    co_return co_await db_->execute_query_traced(std::move(id), std::move(command), domain::ExecuteOptions());
  }
  std::shared_ptr<database::DatabaseService> db_;
  std::optional<std::string> turn_database_;
};

// A decimal cursor with at most one leading "+"; anything else starts over.
std::uint64_t parse_cursor(const std::optional<std::string>& text) {
  // Zero is the start of a scan, so unusable text restarts it instead of failing.
  if (!text || text->empty()) return 0;
  std::string_view digits(*text);
  if (digits.front() == '+') digits.remove_prefix(1);
  // A second sign is refused after the first "+" has been removed: "+42" gives 42, while "++42"
  // and "+-42" give 0.
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return 0;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The end test rejects trailing text such as "12x", and ec catches a number too large for 64
  // bits; both start over at 0.
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

class RedisToolAdapter final : public RedisToolPort {
 public:
  explicit RedisToolAdapter(std::shared_ptr<database::DatabaseService> db) : db_(std::move(db)) {}

  Task<KeyScanPage> scan_keys(std::string id, std::optional<std::string> database, std::string pattern,
                              std::optional<std::string> cursor, std::uint32_t count) override {
    const std::uint64_t from = parse_cursor(cursor);
    const std::string db_name = database.value_or("db0");
    database::RedisCall<domain::ports::RedisPage<domain::ports::RedisKeyEntry>> call =
        [db_name, pattern, from, count](const domain::ports::RedisKeyPort& port) {
          return port.scan_keys_paged(db_name, pattern, from, count);
        };
    auto page = co_await database::run_redis_operation(db_, std::move(id), "scan_keys_paged", false, std::move(call));
    KeyScanPage out;
    for (auto& k : page.items) out.keys.push_back({std::move(k.name), std::move(k.key_type), k.ttl_seconds});
    // Written as decimal text, which parse_cursor reads back to the same number on the next call.
    // It stays empty when the page has no next cursor.
    if (page.next_cursor) out.next_cursor = std::to_string(*page.next_cursor);
    co_return out;
  }

  Task<KeyReadOutput> read_key(std::string id, std::optional<std::string> database, std::string key) override {
    const std::string db_name = database.value_or("db0");
    // The key is captured by copy because the original is moved into the output after the read.
    // The two limits bound the element count and the string bytes.
    database::RedisCall<domain::ports::RedisBoundedValue> call = [db_name, key](const domain::ports::RedisKeyPort& port) {
      return port.get_key_value_bounded(db_name, key, kKeyReadMaxElements, kKeyReadMaxStringBytes);
    };
    auto read = co_await database::run_redis_operation(db_, std::move(id), "read_key", false, std::move(call));
    KeyReadOutput out;
    out.key = std::move(key);
    out.key_type = std::move(read.key_type);
    out.value = std::move(read.value);
    out.total = read.total;
    out.truncated = read.truncated;
    co_return out;
  }

 private:
  std::shared_ptr<database::DatabaseService> db_;
};

}  // namespace

// Passing no turn database turns the check off for the life of the runner, because the value is
// fixed at construction.
std::shared_ptr<StatementRunnerPort> make_database_runner(std::shared_ptr<database::DatabaseService> db,
                                                          std::optional<std::string> turn_database) {
  return std::make_shared<DatabaseRunner>(std::move(db), std::move(turn_database));
}
std::shared_ptr<MongoToolPort> make_mongo_tool_adapter(std::shared_ptr<database::DatabaseService> db,
                                                       std::optional<std::string> turn_database) {
  return std::make_shared<MongoToolAdapter>(std::move(db), std::move(turn_database));
}
std::shared_ptr<RedisToolPort> make_redis_tool_adapter(std::shared_ptr<database::DatabaseService> db) {
  return std::make_shared<RedisToolAdapter>(std::move(db));
}

}  // namespace korvanest::services::assistant::tools
