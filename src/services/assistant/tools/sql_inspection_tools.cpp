// The SQL inspection tools: databases, tables, table schemas, column search
// and the distinct values of one column.
#include "providers/ai/http/line_framer.hpp"
#include "services/assistant/tools/tool_args.hpp"
#include "services/assistant/tools/tool_catalogue.hpp"
#include "services/assistant/tools/tool_text.hpp"
#include "services/assistant/validators/called_functions.hpp"

namespace korvanest::services::assistant::tools {
namespace {

using providers::ai::http::trim_unicode_space;

// Equals the maxItems of 20 that catalogue_definition declares for `tables`; GetTableSchemaTool
// checks it again, so the cap holds even when a caller ignores the schema. Change both together,
// along with the number in the description text.
constexpr std::size_t kMaxTablesPerCall = 20;
// SearchColumnsTool cuts its result to this number, which the catalogue's description also states
// as "up to 50 matches".
constexpr std::size_t kMaxColumnMatches = 50;

// The `database` argument when it is a text, else the context's database.
std::optional<std::string> scoped_database(const json& input, const ToolContext& context) {
  // An empty text counts as given, since text_argument tests only the type, and so wins over the
  // context's database. With neither present the result is nullopt.
  if (auto given = text_argument(input, "database")) return given;
  return context.database;
}

// Turns a missing database into an explicit JSON null, so the key stays in the answer.
json database_or_null(const ToolContext& context) {
  return context.database ? json(*context.database) : json(nullptr);
}

// Whole numbers and fractions both give "number". What passes every test falls through to
// "string"; the one caller asks only about values that are not strings.
const char* json_kind_name(const json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "boolean";
  if (value.is_number()) return "number";
  if (value.is_array()) return "array";
  if (value.is_object()) return "object";
  return "string";
}

// Letters, digits, "_" and "." only; the message names what was refused.
std::optional<std::string> sql_identifier_problem(std::string_view name, std::string_view value) {
  // The loop below finds nothing to refuse in an empty name, so emptiness needs its own test.
  if (value.empty()) return std::string(name) + " must not be empty";
  for (char c : value) {
    // The ranges are spelled out in ASCII, so the result doesn't depend on the locale, and the
    // bytes of a multi-byte UTF-8 letter are refused. sales.orders passes; a name with a space, a
    // quote or a hyphen doesn't.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    if (!ok) return std::string(name) + " must match ^[A-Za-z0-9_.]+$ (got " + quote_for_message(value) + ")";
  }
  return std::nullopt;
}

class ListDatabasesTool final : public CatalogueTool {
 public:
  // The name must equal a branch of catalogue_definition: an unknown one gets an empty description
  // and no arguments. CatalogueTool keeps only a view of it, so the text must outlive the tool, as
  // a literal does.
  ListDatabasesTool() : CatalogueTool("list_databases") {}
  Task<ToolOutput> run(json, const ToolContext& context) const override {
    std::vector<std::string> names;
    std::exception_ptr failure;
    try {
      names = co_await context.schema_reader->list_databases(context.connection_id);
    } catch (...) {
      failure = std::current_exception();
    }
    // The stored exception becomes an error output here, in the form "list_databases failed
    // [code]: message", instead of leaving run as an exception.
    if (failure) co_return tool_error_output(port_failure_text(name(), as_app_error(failure)));
    json out = json::object();
    out["databases"] = names;
    out["count"] = names.size();
    // Comes from the context, not from the list above, so it can be null while names are listed.
    out["default"] = database_or_null(context);
    co_return tool_json_output(std::move(out));
  }
};

class ListTablesTool final : public CatalogueTool {
 public:
  ListTablesTool() : CatalogueTool("list_tables") {}
  Task<ToolOutput> run(json input, const ToolContext& context) const override {
    std::vector<TableListEntry> tables;
    std::exception_ptr failure;
    try {
      tables = co_await context.schema_reader->list_tables(context.connection_id, scoped_database(input, context));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) co_return tool_error_output(port_failure_text(name(), as_app_error(failure)));
    json list = json::array();
    for (auto& t : tables) {
      json entry = json::object();
      entry["name"] = t.name;
      // The key is left out when the entry has no schema, so a reader must test for it.
      if (t.schema) entry["schema"] = *t.schema;
      entry["kind"] = t.kind;
      list.push_back(std::move(entry));
    }
    json out = json::object();
    out["tables"] = std::move(list);
    // The loop copied fields out of the entries and left the vector itself alone, so its size is
    // still the number listed.
    out["count"] = tables.size();
    co_return tool_json_output(std::move(out));
  }
};

// Answers from the context alone, without a port call, and so has no failure branch.
class GetCurrentDatabaseTool final : public CatalogueTool {
 public:
  GetCurrentDatabaseTool() : CatalogueTool("get_current_database") {}
  Task<ToolOutput> run(json, const ToolContext& context) const override {
    co_return tool_json_output(json{{"database", database_or_null(context)}});
  }
};

// Builds one table's entry in GetTableSchemaTool's answer. `columns` is present even when empty,
// while `schema`, `primary_key` and `foreign_keys` are left out when the table has none.
json describe_table(const TableDescription& t) {
  json table = json::object();
  table["name"] = t.name;
  if (t.schema) table["schema"] = *t.schema;
  json columns = json::array();
  for (const auto& c : t.columns) {
    // A braced list made up of pairs that start with a string becomes a JSON object, so each
    // column is an object and not an array of arrays.
    columns.push_back(json{{"name", c.name}, {"data_type", c.data_type}, {"nullable", c.nullable}});
  }
  table["columns"] = std::move(columns);
  if (!t.primary_key.empty()) table["primary_key"] = t.primary_key;
  if (!t.foreign_keys.empty()) {
    json keys = json::array();
    for (const auto& fk : t.foreign_keys) {
      keys.push_back(json{{"columns", fk.columns},
                          {"references_table", fk.references_table},
                          {"references_columns", fk.references_columns}});
    }
    table["foreign_keys"] = std::move(keys);
  }
  return table;
}

class GetTableSchemaTool final : public CatalogueTool {
 public:
  GetTableSchemaTool() : CatalogueTool("get_table_schema") {}
  Task<ToolOutput> run(json input, const ToolContext& context) const override {
    // Stays null for a non-object input, a missing key, a non-array and an empty array alike, so
    // one message answers all four. It points into input, which this coroutine holds by value.
    const json* tables = nullptr;
    if (input.is_object()) {
      auto it = input.find("tables");
      if (it != input.end() && it->is_array() && !it->empty()) tables = &*it;
    }
    if (!tables) {
      co_return tool_error_output("Missing or empty 'tables' array. Expected: { tables: [string], database?: string }");
    }
    std::vector<std::string> names;
    for (std::size_t i = 0; i < tables->size(); ++i) {
      const json& element = (*tables)[i];
      if (!element.is_string()) {
        // The index counts from zero: ["orders", 7] is answered with "tables[1] is number". The
        // first wrong entry ends the call.
        co_return tool_error_output("All 'tables' entries must be strings. tables[" + std::to_string(i) + "] is " +
                                    json_kind_name(element) + " — pass an array of table-name strings.");
      }
      names.push_back(element.get<std::string>());
    }
    // Names are counted as given, duplicates included. 20 pass; 21 are refused as a whole, not cut
    // to 20.
    if (names.size() > kMaxTablesPerCall) {
      co_return tool_error_output("Too many tables in one call (" + std::to_string(names.size()) + "). Max " +
                                  std::to_string(kMaxTablesPerCall) + " per call — split into multiple calls.");
    }
    // Taken before names is moved into the call, after which its size can't be relied on.
    const std::size_t requested = names.size();
    std::vector<TableDescription> found;
    std::exception_ptr failure;
    try {
      found = co_await context.schema_reader->describe_tables(context.connection_id, scoped_database(input, context),
                                                              std::move(names));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) co_return tool_error_output(port_failure_text(name(), as_app_error(failure)));
    json list = json::array();
    for (const auto& t : found) list.push_back(describe_table(t));
    json out = json::object();
    out["tables"] = std::move(list);
    // The two counts let a caller notice missing tables: three names asked for and two described
    // give found 2 and requested 3, without an error.
    out["found"] = found.size();
    out["requested"] = requested;
    co_return tool_json_output(std::move(out));
  }
};

class SearchColumnsTool final : public CatalogueTool {
 public:
  SearchColumnsTool() : CatalogueTool("search_columns") {}
  Task<ToolOutput> run(json input, const ToolContext& context) const override {
    auto pattern = text_argument(input, "pattern");
    if (!pattern) co_return tool_error_output("search_columns requires `pattern` (string).");
    // Trimming serves this test only. The search and the echoed `pattern` use the text as given,
    // outer spaces included.
    if (trim_unicode_space(*pattern).empty()) co_return tool_error_output("search_columns `pattern` must not be empty.");
    std::vector<ColumnMatch> matches;
    std::exception_ptr failure;
    try {
      // Searches the context's database; the catalogue offers no `database` argument for this
      // tool.
      matches = co_await context.schema_reader->search_columns(context.connection_id, context.database, *pattern);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) co_return tool_error_output(port_failure_text(name(), as_app_error(failure)));
    // Must be decided before the resize, which leaves at most 50. With 73 matches the answer has
    // returned 50 and truncated true; with exactly 50, truncated is false.
    const bool truncated = matches.size() > kMaxColumnMatches;
    if (matches.size() > kMaxColumnMatches) matches.resize(kMaxColumnMatches);
    json list = json::array();
    for (const auto& m : matches) {
      json entry = json::object();
      entry["table"] = m.table;
      if (m.schema) entry["schema"] = *m.schema;
      entry["column"] = m.column;
      entry["data_type"] = m.data_type;
      list.push_back(std::move(entry));
    }
    json out = json::object();
    out["pattern"] = *pattern;
    out["returned"] = matches.size();
    out["truncated"] = truncated;
    out["matches"] = std::move(list);
    co_return tool_json_output(std::move(out));
  }
};

// Checks the names, lets the schema reader write the statement, has statement_refusal judge it,
// runs it, then masks the values before they enter the answer. Each step can end the call with an
// error output.
class GetSampleValuesTool final : public CatalogueTool {
 public:
  GetSampleValuesTool() : CatalogueTool("get_sample_values") {}
  Task<ToolOutput> run(json input, const ToolContext& context) const override {
    auto table = text_argument(input, "table");
    if (!table) co_return tool_error_output("get_sample_values requires `table` (string).");
    auto column = text_argument(input, "column");
    if (!column) co_return tool_error_output("get_sample_values requires `column` (string).");
    // Both names go into the making of a SQL statement below, so their characters are checked
    // before the reader sees them.
    if (auto problem = sql_identifier_problem("table", *table)) co_return tool_error_output(*problem);
    if (auto problem = sql_identifier_problem("column", *column)) co_return tool_error_output(*problem);
    // Judges the table by its name alone, before any port call is made for it.
    if (auto refused = validators::credential_table_name_refusal(
            *table, validators::parser_dialect_of(context.database_type), scoped_database(input, context))) {
      co_return tool_error_output(*refused);
    }
    // A missing limit gives 10, 0 gives 1 and 200 gives 50. The statement is built without it; the
    // runner receives it as its row limit.
    const std::uint32_t limit = integer_argument(input, "limit", IntegerRule{10, 50});
    // The statement is judged like any other: a view's definition, a
    // policy or a column's type may run what is not known to only read.
    std::string statement;
    StatementRunOutput run;
    std::exception_ptr failure;
    try {
      statement = co_await context.schema_reader->sample_values_statement(context.connection_id, context.database,
                                                                          *table, *column);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) co_return tool_error_output(port_failure_text(name(), as_app_error(failure)));
    // Runs before the statement does. Only the reason is used: a confirmable refusal ends the call
    // here like any other.
    if (auto refused = co_await statement_refusal(statement, context)) {
      co_return tool_error_output("get_sample_values refused: " + refused->reason);
    }
    try {
      run = co_await context.statement_runner->run_read_statement(context.connection_id, statement, limit);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) co_return tool_error_output(port_failure_text(name(), as_app_error(failure)));
    std::vector<json> values;
    for (auto& row : run.rows) {
      // The statement is about one column, so only the first cell of a row counts; a row without
      // cells is skipped rather than read.
      if (!row.empty()) values.push_back(std::move(row.front()));
    }
    json out = json::object();
    out["table"] = *table;
    out["column"] = *column;
    out["limit"] = limit;
    out["returned"] = values.size();
    // mask_secret_columns works on rows of cells, so each value is wrapped as a row of one cell.
    std::vector<std::vector<json>> cells;
    for (auto& v : values) cells.push_back({std::move(v)});
    // A run that reports no sources passes nullopt as the column's source, leaving the column name
    // to go by. A non-empty result means something was masked, and the answer then says so.
    if (!validators::mask_secret_columns({*column}, {run.sources.empty() ? std::nullopt : run.sources.front()}, cells)
             .empty()) {
      out["masked_columns"] = json::array({*column});
      out["note"] = std::string(validators::kMaskedNote);
    }
    // The old elements were moved from, so the list is refilled from the masked cells. Values must
    // not be put into the answer before this point.
    values.clear();
    for (auto& c : cells) values.push_back(std::move(c.front()));
    out["values"] = std::move(values);
    co_return tool_json_output(std::move(out));
  }
};

}  // namespace

// The tool classes are local to this file, so these factories are the way to get one. The tools
// hold no state between calls, and a shared const instance is enough.
std::shared_ptr<const AssistantTool> make_list_databases_tool() { return std::make_shared<ListDatabasesTool>(); }
std::shared_ptr<const AssistantTool> make_list_tables_tool() { return std::make_shared<ListTablesTool>(); }
std::shared_ptr<const AssistantTool> make_get_current_database_tool() {
  return std::make_shared<GetCurrentDatabaseTool>();
}
std::shared_ptr<const AssistantTool> make_get_table_schema_tool() { return std::make_shared<GetTableSchemaTool>(); }
std::shared_ptr<const AssistantTool> make_search_columns_tool() { return std::make_shared<SearchColumnsTool>(); }
std::shared_ptr<const AssistantTool> make_get_sample_values_tool() { return std::make_shared<GetSampleValuesTool>(); }

}  // namespace korvanest::services::assistant::tools
