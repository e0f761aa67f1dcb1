// Recording fakes of the tool ports and a blocking runner for tool tasks.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <memory>
#include <string>
#include <vector>

#include "services/assistant/tools/tool_registry.hpp"
#include "support/runtime.hpp"

namespace korvanest::services::assistant::tools::testing {

// Blocks the calling thread until the task ends, and get() rethrows whatever the task threw. The
// runtime must have a thread free to run the task: calling this from the runtime's only thread
// would wait forever.
template <class T>
T run_sync(Task<T> task) {
  return asio::co_spawn(asio::make_strand(Runtime::global().executor()), std::move(task), asio::use_future).get();
}

// The arguments are stored in parameter order, so a list_tables call for conn-1 and app records
// those two values in that order.
struct Recorded {
  std::string operation;
  json arguments;
};

// Each method records its call before it can fail, so a test can still inspect the arguments of a
// call that threw. The throw happens inside the coroutine and reaches the caller when the task is
// awaited.
struct FakeSchemaReader final : SchemaReaderPort {
  std::vector<Recorded> calls;
  std::vector<std::string> databases{"app", "other"};
  std::vector<TableListEntry> tables;
  std::vector<TableDescription> described;
  std::vector<ColumnMatch> matches;
  std::vector<json> values;
  std::optional<AppError> failure;

  // Throws a copy and leaves failure set, so every later call fails too until the test clears it.
  void fail_if_set() {
    if (failure) throw *failure;
  }
  // Maps a missing value to JSON null, which keeps "no database" distinct from an empty name in
  // the record.
  static json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

  Task<std::vector<std::string>> list_databases(std::string id) override {
    calls.push_back({"list_databases", {id}});
    fail_if_set();
    co_return databases;
  }
  Task<std::vector<TableListEntry>> list_tables(std::string id, std::optional<std::string> db) override {
    calls.push_back({"list_tables", {id, opt(db)}});
    fail_if_set();
    co_return tables;
  }
  Task<std::vector<TableDescription>> describe_tables(std::string id, std::optional<std::string> db,
                                                      std::vector<std::string> names) override {
    calls.push_back({"describe_tables", {id, opt(db), names}});
    fail_if_set();
    co_return described;
  }
  Task<ExplainPlanOutput> explain_query_plan(std::string id, std::string statement) override {
    calls.push_back({"explain_query_plan", {id, statement}});
    fail_if_set();
    // The plan is fixed and does not depend on the statement, which can be checked only through
    // calls.
    co_return ExplainPlanOutput{"Seq Scan on t", {}};
  }
  Task<std::vector<ColumnMatch>> search_columns(std::string id, std::optional<std::string> db,
                                                std::string pattern) override {
    calls.push_back({"search_columns", {id, opt(db), pattern}});
    fail_if_set();
    co_return matches;
  }
  Task<std::string> sample_values_statement(std::string id, std::optional<std::string> db, std::string table,
                                            std::string column) override {
    calls.push_back({"sample_values_statement", {id, opt(db), table, column}});
    fail_if_set();
    // For table users and column id this gives SELECT DISTINCT "id" FROM "users". The database
    // appears only in the record, not in the statement.
    co_return "SELECT DISTINCT \"" + column + "\" FROM \"" + table + "\"";
  }
};

struct FakeRunner final : StatementRunnerPort {
  std::vector<Recorded> calls;
  StatementRunOutput output;
  std::optional<AppError> failure;
  // The limit is recorded but not applied: output comes back as the test set it, however many rows
  // it holds.
  Task<StatementRunOutput> run_read_statement(std::string id, std::string statement, std::uint32_t limit) override {
    calls.push_back({"run_read_statement", {id, statement, limit}});
    if (failure) throw *failure;
    co_return output;
  }
};

struct FakeMongo final : MongoToolPort {
  std::vector<Recorded> calls;
  std::vector<std::string> collections;
  std::vector<json> documents;
  // The database parameter is unnamed and not recorded, here and in the other two methods, so
  // tests cannot check it through calls.
  Task<std::vector<std::string>> list_collections(std::string id, std::optional<std::string>) override {
    calls.push_back({"list_collections", {id}});
    co_return collections;
  }
  Task<std::vector<json>> sample_documents(std::string id, std::optional<std::string>, std::string collection,
                                           std::uint32_t size) override {
    calls.push_back({"sample_documents", {id, collection, size}});
    co_return documents;
  }
  Task<std::vector<json>> find_documents(std::string id, std::optional<std::string>, std::string collection,
                                         json filter, std::optional<json> projection, std::uint32_t limit) override {
    // An absent projection is recorded as the string "none", so it cannot be mistaken for a
    // projection that is JSON null.
    calls.push_back({"find_documents", {id, collection, filter, projection ? *projection : json("none"), limit}});
    co_return documents;
  }
};

struct FakeRedis final : RedisToolPort {
  std::vector<Recorded> calls;
  KeyScanPage page;
  KeyReadOutput read;
  Task<KeyScanPage> scan_keys(std::string id, std::optional<std::string> db, std::string pattern,
                              std::optional<std::string> cursor, std::uint32_t count) override {
    calls.push_back({"scan_keys", {id, db ? json(*db) : json(nullptr), pattern, cursor ? json(*cursor) : json(nullptr),
                                   count}});
    co_return page;
  }
  Task<KeyReadOutput> read_key(std::string id, std::optional<std::string>, std::string key) override {
    calls.push_back({"read_key", {id, key}});
    // Works on a copy so that the prepared read stays unchanged, then overwrites the key so that
    // the answer names the key that was asked for.
    KeyReadOutput out = read;
    out.key = key;
    co_return out;
  }
};

// Contexts share these fakes by pointer, so a test can prepare answers here before or after
// building a context and read calls afterwards.
struct Fixture {
  std::shared_ptr<FakeSchemaReader> schema = std::make_shared<FakeSchemaReader>();
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  std::shared_ptr<FakeMongo> mongo = std::make_shared<FakeMongo>();
  std::shared_ptr<FakeRedis> redis = std::make_shared<FakeRedis>();

  // The default database is also the first entry of FakeSchemaReader's databases. Pass
  // std::nullopt to test a connection with none selected.
  ToolContext context(domain::DatabaseType type, std::optional<std::string> database = "app") const {
    ToolContext c;
    c.connection_id = "conn-1";
    c.database = std::move(database);
    c.statement_runner = runner;
    c.schema_reader = schema;
    // The mongo and redis ports are filled in only for their own database type, while the
    // statement runner and schema reader are set for every type.
    if (type == domain::DatabaseType::Mongodb) c.mongo = mongo;
    if (type == domain::DatabaseType::Redis) c.redis = redis;
    c.database_type = type;
    return c;
  }
};

// The registry is rebuilt on each call from the context's type, so the name is looked up among the
// tools built for that database.
inline ToolOutput call(const ToolContext& context, std::string_view name, json input) {
  auto registry = build_tool_registry(context.database_type);
  return run_sync(dispatch_tool_call(registry, name, std::move(input), context));
}

// A successful output yields a fixed marker, so comparing it with an expected error fails with a
// readable message.
inline std::string error_text(const ToolOutput& out) { return out.is_error ? out.content.text : "<not an error>"; }

}  // namespace korvanest::services::assistant::tools::testing
