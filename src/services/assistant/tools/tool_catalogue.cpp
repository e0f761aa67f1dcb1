// The definitions offered to the model: name, description and input schema
// of each of the thirteen tools. The texts are what the model reads and are
// kept exactly as written, dashes and ellipses included.
#include "services/assistant/tools/tool_catalogue.hpp"

namespace korvanest::services::assistant::tools {
namespace {

// Makes the schema of one argument from a JSON Schema type name, such as "string" or "object", and
// the text the model reads. It says nothing about being required; object_schema does that.
json property(std::string_view type, std::string_view description) {
  json p = json::object();
  p["type"] = type;
  p["description"] = description;
  return p;
}

// Both bounds are inclusive. They tell the model what to send but enforce nothing here:
// integer_argument clamps by the rule each tool passes, so a tool's rule and its bounds have to be
// changed together.
json integer_property(std::int64_t minimum, std::int64_t maximum, std::string_view description) {
  json p = json::object();
  p["type"] = "integer";
  p["minimum"] = minimum;
  p["maximum"] = maximum;
  p["description"] = description;
  return p;
}

// The items are fixed to strings, and the bounds count entries, not characters. GetTableSchemaTool
// repeats both checks on the actual input.
json string_array_property(std::int64_t min_items, std::int64_t max_items, std::string_view description) {
  json p = json::object();
  p["type"] = "array";
  p["items"] = json{{"type", "string"}};
  p["minItems"] = min_items;
  p["maxItems"] = max_items;
  p["description"] = description;
  return p;
}

// Wraps the arguments of one tool into the schema of its whole input. Names in required must match
// keys in properties, which is not checked here: a misspelled one would demand an argument that
// the schema also forbids.
json object_schema(json properties, std::vector<std::string> required) {
  json schema = json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  // With nothing required the key is left out instead of being written as an empty array, which
  // older JSON Schema drafts don't accept.
  if (!required.empty()) schema["required"] = std::move(required);
  // Declares any argument not listed in properties invalid, so a new argument must be added here
  // as well as read in the tool.
  schema["additionalProperties"] = false;
  return schema;
}

}  // namespace

// Compares the name with one branch after another and builds a new definition on each call, so
// callers may change what they get. CatalogueTool::definition calls it with the name given to its
// constructor; the comparison is exact, case included.
ToolDefinition catalogue_definition(std::string_view name) {
  if (name == "list_databases") {
    // It must be an explicit object: a default-made json is null, and the schema would then say
    // "properties": null instead of {}.
    json properties = json::object();
    // The texts are raw strings closed by )~~" so that they can hold quotes, backticks and
    // parentheses unescaped. Only that exact sequence would end one early.
    return ToolDefinition{"list_databases",
                          R"~~(List databases on the current connection. PostgreSQL / MySQL host multiple databases; SQLite returns one entry (the file). Use BEFORE list_tables when you don't already know the target database — the model can then pass the chosen name as `list_tables(database = ...)`.)~~",
                          object_schema(std::move(properties), {})};
  }
  // `database` is optional, so the required list is empty; when it is absent, scoped_database
  // falls back to the context's database.
  if (name == "list_tables") {
    json properties = json::object();
    properties["database"] = property("string", R"~~(Database name. Omit to use connection default.)~~");
    return ToolDefinition{"list_tables",
                          R"~~(List tables and views in the connected database. Use this BEFORE writing a query when you don't already know the schema. Optional `database` argument for connections that host multiple databases (PostgreSQL / MySQL); omit for SQLite or to use the connection's default.)~~",
                          object_schema(std::move(properties), {})};
  }
  // Takes no arguments. The null form promised in the text is what database_or_null writes when
  // the context has no database.
  if (name == "get_current_database") {
    json properties = json::object();
    return ToolDefinition{"get_current_database",
                          R"~~(Return the database the user is currently viewing in the workspace. Call this BEFORE list_tables / list_collections / search_columns if you want to confirm which DB context you're in (most tools default to this value when their `database` arg is omitted). Returns `{database: 'name'}` or `{database: null}` when no database is selected (e.g. SQLite connections or connections without a chosen DB).)~~",
                          object_schema(std::move(properties), {})};
  }
  if (name == "get_table_schema") {
    json properties = json::object();
    // The minimum of 1 goes with the tool's refusal of an empty array, the maximum of 20 with
    // kMaxTablesPerCall. The description states the 20 once more, so a change touches three
    // places.
    properties["tables"] = string_array_property(1, 20, R"~~(Table names to inspect. Case-insensitive match.)~~");
    properties["database"] = property("string", R"~~(Database name. Omit to use connection default.)~~");
    return ToolDefinition{"get_table_schema",
                          R"~~(Get columns, primary key, and foreign keys for one or more tables. Pass an array of table names in `tables` (max 20 per call). Use `list_tables` first to discover candidate names. The `database` arg targets a specific schema/database; omit for the connection default.)~~",
                          object_schema(std::move(properties), {"tables"})};
  }
  // The tool refuses a blank pattern, which the schema alone would let through, since it sets no
  // minimum length. The 50 in the text is kMaxColumnMatches.
  if (name == "search_columns") {
    json properties = json::object();
    properties["pattern"] = property("string", R"~~(Substring to match against column names (case-insensitive). Example: 'email' matches 'user_email', 'EmailAddress', etc.)~~");
    return ToolDefinition{"search_columns",
                          R"~~(Find columns whose name contains the given substring (case-insensitive) across every table in the current database. Returns up to 50 matches with table + column + data type. Use BEFORE get_table_schema when you don't already know which table a candidate column lives on.)~~",
                          object_schema(std::move(properties), {"pattern"})};
  }
  if (name == "get_sample_values") {
    json properties = json::object();
    // A qualified name gets through because sql_identifier_problem accepts the dot.
    properties["table"] = property("string", R"~~(Table name. May include `schema.table` qualifier.)~~");
    properties["column"] = property("string", R"~~(Column name within `table`.)~~");
    // Goes with IntegerRule{10, 50} in GetSampleValuesTool: the maximum is the 50 here, and the
    // default of 10 is stated only in the text.
    properties["limit"] = integer_property(1, 50, R"~~(Max distinct values to return. Default 10.)~~");
    return ToolDefinition{"get_sample_values",
                          R"~~(Fetch up to N DISTINCT values from a single column. Use this BEFORE writing a WHERE clause against a column whose value space you don't know (status enums, type discriminators, categorical fields). Default limit is 10; max is 50. Read-only — runs SELECT DISTINCT … LIMIT N.)~~",
                          object_schema(std::move(properties), {"table", "column"})};
  }
  if (name == "explain_statement") {
    json properties = json::object();
    // The text asks for the bare statement because the guard and the reach check judge exactly
    // what is sent.
    properties["statement"] = property("string", R"~~(The SELECT statement to explain (no leading EXPLAIN — added internally).)~~");
    return ToolDefinition{"explain_statement",
                          R"~~(Get the query plan (EXPLAIN output) for a SELECT statement. Use to check whether a query will scan large tables or hit indexes BEFORE executing it. Read-only — write statements (INSERT/UPDATE/DELETE/DDL) are rejected (their EXPLAIN ANALYZE form would actually execute).)~~",
                          object_schema(std::move(properties), {"statement"})};
  }
  if (name == "execute_statement") {
    json properties = json::object();
    properties["statement"] = property("string", R"~~(The SQL statement to execute. Must be read-only.)~~");
    // The bounds and the default of 100 go with the IntegerRule in ExecuteStatementTool. A larger
    // number is cut to 1000 there, not refused.
    properties["limit"] = integer_property(1, 1000, R"~~(Max rows to return. Defaults to 100.)~~");
    // The advice to return writes in a code block agrees with the tool's own refusal text, which
    // tells the model to propose the statement. Keep the two in step so the model isn't given
    // conflicting instructions.
    return ToolDefinition{"execute_statement",
                          R"~~(VALIDATION-ONLY: execute a READ-ONLY SQL statement (SELECT / EXPLAIN / SHOW) for the assistant to verify its own query before handing it to the user. NEVER use to fetch + summarize data — the user runs queries themselves via the workspace editor for data-safety reasons. Use only when validation is unavoidable, and keep scope minimal (EXPLAIN / LIMIT 1). Write statements (INSERT / UPDATE / DELETE / DDL) are blocked by the classifier — return them in a ```sql code block for the user to confirm and run via the UI.)~~",
                          object_schema(std::move(properties), {"statement"})};
  }
  // From here on the definitions are for MongoDB and Redis. This one takes no arguments, so the
  // model can't choose another database through it.
  if (name == "list_collections") {
    json properties = json::object();
    return ToolDefinition{"list_collections",
                          R"~~(List user collections in the current MongoDB database. System collections (system.*) are excluded. Use BEFORE sample_documents or find_documents when you don't already know the collection name.)~~",
                          object_schema(std::move(properties), {})};
  }
  if (name == "sample_documents") {
    json properties = json::object();
    properties["collection"] = property("string", R"~~(Collection name (no database prefix).)~~");
    // The default of 5 and the maximum of 20 are repeated in the tool's description; change them
    // together.
    properties["sample_size"] = integer_property(1, 20, R"~~(Number of documents to sample. Default 5.)~~");
    return ToolDefinition{"sample_documents",
                          R"~~(Sample N documents at random from a MongoDB collection so you can infer the document shape (field names, types, nested structure). MongoDB is schemaless — there's no fixed column list to read. Use this BEFORE writing find_documents queries against an unfamiliar collection. Default sample size is 5; max is 20.)~~",
                          object_schema(std::move(properties), {"collection"})};
  }
  if (name == "find_documents") {
    json properties = json::object();
    properties["collection"] = property("string", R"~~(Collection name (no database prefix).)~~");
    // The type is "object", so a filter written as JSON text doesn't match the schema. It is also
    // required: to match all documents, the model has to send {} explicitly.
    properties["filter"] = property("object", R"~~(MongoDB filter document. Empty object {} matches all.)~~");
    properties["projection"] = property("object", R"~~(Optional projection. e.g. {name: 1, _id: 0} returns only `name`.)~~");
    // The maximum of 100 and the default of 20 appear again at the end of the description.
    properties["limit"] = integer_property(1, 100, R"~~(Max documents to return. Default 20.)~~");
    return ToolDefinition{"find_documents",
                          R"~~(VALIDATION-ONLY: run a small read-only MongoDB `find` so the assistant can verify its filter shape before handing it to the user. NEVER use to deliver result documents — the user runs queries themselves via the workspace editor for data-safety reasons. Use only when validation is unavoidable, and keep limit tiny (1). Return the actual query as a shell command in a ```js code block (e.g. `db.users.find({...})`). Returns documents in EJSON canonical form. Limit defaults to 20, capped at 100.)~~",
                          object_schema(std::move(properties), {"collection", "filter"})};
  }
  if (name == "list_keys") {
    json properties = json::object();
    properties["pattern"] = property("string", R"~~(Glob pattern (* matches anything). Default `*` (all keys).)~~");
    // As a string, the cursor keeps all digits of a 64-bit SCAN cursor, which a JSON reader that
    // stores numbers as doubles could round.
    properties["cursor"] = property("string", R"~~(Continuation cursor from a previous `list_keys` call's `next_cursor`. Omit (or pass empty) to start a fresh scan.)~~");
    // Redis treats COUNT as a hint, so a page may hold more or fewer keys than this, even none,
    // while the scan still has more to give. The end shows in a missing `next_cursor`, not in a
    // short page.
    properties["limit"] = integer_property(1, 500, R"~~(Per-page `COUNT` hint (Redis treats it as approximate). Default 50.)~~");
    return ToolDefinition{"list_keys",
                          R"~~(List Redis keys matching a glob-style pattern (e.g. `*` for all, `user:*` for prefix). Returns one SCAN page per call along with a `next_cursor` value — pass it back as `cursor` to fetch the next page. `next_cursor` is omitted when the keyspace has been fully scanned. Each entry includes TYPE and TTL so you can decide which keys are worth fetching. Backed by SCAN — safe for production. Default limit 50; max 500. Use BEFORE get_key when you don't already know the key name.)~~",
                          object_schema(std::move(properties), {})};
  }
  // Takes one exact name, not a pattern, and requires it. The types listed in the text tell the
  // model which values to expect; others are announced as null.
  if (name == "get_key") {
    json properties = json::object();
    properties["key"] = property("string", R"~~(Exact key name to fetch.)~~");
    return ToolDefinition{"get_key",
                          R"~~(VALIDATION-ONLY: probe a single Redis key so the assistant can verify key existence / TYPE before handing commands to the user. NEVER use to deliver values for analysis — the user runs commands themselves via the workspace editor for data-safety reasons. Use only when validation is unavoidable. Return the actual command(s) in a ```text code block (e.g. `GET user:42`, `HGETALL user:42:profile`). Auto-dispatches the right read command per TYPE: GET (string), LRANGE (list), SMEMBERS (set), HGETALL (hash), ZRANGE WITHSCORES (zset). Returns `{key, key_type, value}`; value is null when the key doesn't exist or has an unsupported type.)~~",
                          object_schema(std::move(properties), {"key"})};
  }
  // An unknown name doesn't fail: it comes back with an empty description and a schema that allows
  // no arguments. A tool whose name is misspelled would therefore be offered in this bare form, so
  // each constructor's name needs its branch above.
  return ToolDefinition{std::string(name), {}, object_schema(json::object(), {})};
}

}  // namespace korvanest::services::assistant::tools
