// The SQL validation tools: the plan of a statement, and a trial run of a
// reading statement with its result held to the byte cap. Nothing reaches a
// port unless the read-only guard allows it.
#include <algorithm>
#include <set>

#include "providers/ai/http/line_framer.hpp"
#include "services/assistant/tools/tool_args.hpp"
#include "services/assistant/tools/tool_catalogue.hpp"
#include "services/assistant/tools/tool_text.hpp"
#include "services/assistant/validators/called_functions.hpp"
#include "services/assistant/validators/output.hpp"
#include "services/assistant/validators/readonly_guard.hpp"
#include "services/assistant/validators/safe_functions.hpp"

namespace korvanest::services::assistant::tools {
namespace {

using providers::ai::http::trim_unicode_space;
using validators::ReadOnlyVerdict;
using domain::ports::ParserDialect;

// How many rounds of function bodies are followed (a SQL function calling a
// SQL function ...); deeper nesting is refused.
constexpr int kMaxBodyDepth = 4;
// The catalogue rows one round may read; more is refused rather than cut.
constexpr std::uint32_t kMaxCatalogueRows = 5000;

std::string cell_text(const json& cell) {
  if (cell.is_string()) return cell.get<std::string>();
  if (cell.is_null()) return {};
  return cell.dump();
}
bool cell_true(const json& cell) {
  if (cell.is_boolean()) return cell.get<bool>();
  const std::string text = cell_text(cell);
  return text == "t" || text == "true" || text == "1";
}

// PostgreSQL: every function a statement calls as pg_proc describes it —
// called by name, through an operator, or as a row's field — with the
// bodies of the user's SQL functions and the definitions of the user's
// views followed in turn.
Task<std::optional<std::string>> pg_catalogue_refusal(std::string statement, const ToolContext& context) {
  validators::PgLookup batch;
  std::set<std::string> seen;
  auto fresh = [&](char kind, const std::string& name) { return seen.insert(std::string(1, kind) + name).second; };
  auto take_names = [&](std::string_view text) -> std::optional<std::string> {
    for (auto& called : validators::called_names(text, ParserDialect::Postgresql)) {
      const std::string lower = validators::ascii_lower_name(called.name);
      if (validators::runs_text_or_leaves_the_server(lower) ||
          validators::is_blocked_function(ParserDialect::Postgresql, lower)) {
        return "Function '" + called.name +
               "' is blocked: it acts outside the read-only transaction, runs a query given as text or reads "
               "server files.";
      }
      if (fresh('f', called.name)) batch.functions.push_back(called.name);
    }
    for (auto& op : validators::used_operators(text)) {
      if (fresh('o', op)) batch.operators.push_back(std::move(op));
    }
    for (auto& field : validators::attribute_names(text)) {
      if (validators::runs_text_or_leaves_the_server(validators::ascii_lower_name(field))) {
        return "Function '" + field + "' is blocked: it runs a query given as text or reads server files.";
      }
      if (fresh('a', field)) batch.attributes.push_back(std::move(field));
    }
    for (auto& name : validators::mentioned_names(text, ParserDialect::Postgresql)) {
      if (fresh('r', name.name)) batch.relations.push_back(std::move(name.name));
    }
    return std::nullopt;
  };
  if (auto refused = take_names(statement)) co_return refused;
  for (int depth = 0; !batch.empty(); ++depth) {
    if (depth > kMaxBodyDepth) co_return std::string("Functions and views nest too deeply to be checked. Blocked.");
    const validators::PgLookup asked = std::move(batch);
    batch = {};
    StatementRunOutput found;
    std::exception_ptr failure;
    try {
      found = co_await context.statement_runner->run_read_statement(
          context.connection_id, validators::pg_catalogue_lookup_sql(asked), kMaxCatalogueRows);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      co_return "The functions of the statement could not be looked up in pg_proc (" +
          as_app_error(failure).message() + "). Blocked.";
    }
    if (found.rows.size() >= kMaxCatalogueRows) co_return std::string("The statement's functions are too many to be checked. Blocked.");
    std::vector<std::string> bodies;
    for (const auto& row : found.rows) {
      if (row.size() < 7) continue;
      if (cell_text(row[0]) == "v") {
        // A view runs its definition: what it calls is called by the statement.
        bodies.push_back(cell_text(row[6]));
        continue;
      }
      validators::PgFunctionEntry entry;
      entry.name = cell_text(row[1]);
      entry.schema = cell_text(row[2]);
      const std::string volatility = cell_text(row[3]);
      entry.volatility = volatility.empty() ? 'v' : volatility[0];
      entry.built_in = cell_true(row[4]);
      entry.language = cell_text(row[5]);
      entry.source = cell_text(row[6]);
      if (auto refused = validators::pg_function_refusal(entry)) co_return refused;
      if (!entry.built_in && entry.language == "sql") bodies.push_back(std::move(entry.source));
    }
    for (const auto& body : bodies) {
      if (auto refused = take_names(body)) co_return refused;
    }
  }
  co_return std::nullopt;
}

// Runs one catalogue question; the failure's text when the server refuses it.
Task<std::pair<StatementRunOutput, std::optional<std::string>>> ask_catalogue(const ToolContext& context,
                                                                             std::string sql) {
  std::pair<StatementRunOutput, std::optional<std::string>> out;
  std::exception_ptr failure;
  try {
    out.first = co_await context.statement_runner->run_read_statement(context.connection_id, std::move(sql), 1000);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) out.second = as_app_error(failure).message();
  co_return out;
}

// MySQL and MariaDB: a stored function may do anything (SET GLOBAL
// included), and the server does not say what; every one is refused. So is
// every loadable function (mysql.func), which is called like a built-in;
// when that table cannot be read, a name the server does not list as a
// built-in function or keyword is refused instead.
Task<std::optional<std::string>> my_catalogue_refusal(std::string statement, const ToolContext& context) {
  std::vector<std::string> names;
  for (auto& called : validators::called_names(statement, ParserDialect::Mysql)) {
    if (std::find(names.begin(), names.end(), called.name) == names.end()) names.push_back(called.name);
  }
  if (names.empty()) co_return std::nullopt;
  auto [stored, stored_failure] = co_await ask_catalogue(context, validators::my_function_lookup_sql(names));
  if (stored_failure) {
    co_return "The functions of the statement could not be looked up in information_schema.ROUTINES (" +
        *stored_failure + "). Blocked.";
  }
  for (const auto& row : stored.rows) {
    if (row.size() < 2) continue;
    co_return "Function '" + cell_text(row[0]) + "." + cell_text(row[1]) +
        "' is a stored function of the database: what it does is not known, so the assistant does not run it. "
        "Propose the statement as text — user will confirm and run via UI.";
  }
  auto [loadable, loadable_failure] = co_await ask_catalogue(context, validators::my_loadable_function_lookup_sql(names));
  if (!loadable_failure) {
    for (const auto& row : loadable.rows) {
      if (row.empty()) continue;
      co_return "Function '" + cell_text(row[0]) +
          "' is a loadable function of the server (mysql.func): what it does is not known, so the assistant does "
          "not run it. Propose the statement as text — user will confirm and run via UI.";
    }
    co_return std::nullopt;
  }
  auto [known, known_failure] = co_await ask_catalogue(context, validators::my_builtin_function_list_sql(names));
  if (known_failure) {
    co_return "mysql.func cannot be read and the server lists no built-in functions (" + *known_failure +
        "): the functions of the statement cannot be checked. Blocked.";
  }
  std::set<std::string> listed;
  for (const auto& row : known.rows) {
    if (!row.empty()) listed.insert(cell_text(row[0]));
  }
  for (const auto& name : names) {
    if (listed.contains(name)) continue;
    co_return "Function '" + name +
        "' is not one of the server's built-in functions, and mysql.func cannot be read to tell whether it is a "
        "loadable one. Propose the statement as text — user will confirm and run via UI.";
  }
  co_return std::nullopt;
}

}  // namespace

Task<std::optional<std::string>> statement_refusal(const std::string& statement, const ToolContext& context) {
  using DT = domain::DatabaseType;
  const auto dialect = validators::parser_dialect_of(context.database_type);
  if (auto refused = validators::credential_table_refusal(statement, dialect, context.database)) co_return refused;
  if (context.database_type == DT::Postgresql) co_return co_await pg_catalogue_refusal(statement, context);
  if (context.database_type == DT::Mysql || context.database_type == DT::Mariadb) {
    co_return co_await my_catalogue_refusal(statement, context);
  }
  co_return std::nullopt;
}

namespace {

class ExplainStatementTool final : public CatalogueTool {
 public:
  ExplainStatementTool() : CatalogueTool("explain_statement") {}
  Task<ToolOutput> run(json input, const ToolContext& context) const override {
    auto statement = text_argument(input, "statement");
    if (!statement) co_return tool_error_output("Missing or non-string 'statement' field. Expected: { statement: string }");
    if (trim_unicode_space(*statement).empty()) co_return tool_error_output("'statement' is empty.");
    const auto verdict = validators::readonly_guard_for(context.database_type)->classify_readonly_statement(*statement);
    if (verdict.kind == ReadOnlyVerdict::Kind::ProposeAsText) {
      co_return tool_error_output("Cannot EXPLAIN write statement (DML): " + verdict.reason +
                                  "\nOnly read-shaped statements (SELECT) are explainable.");
    }
    if (verdict.kind == ReadOnlyVerdict::Kind::Blocked) co_return tool_error_output("Statement rejected: " + verdict.reason);
    if (auto refused = co_await statement_refusal(*statement, context)) {
      co_return tool_error_output("Statement rejected: " + *refused);
    }
    ExplainPlanOutput plan;
    std::exception_ptr failure;
    try {
      plan = co_await context.schema_reader->explain_query_plan(context.connection_id, *statement);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) co_return tool_error_output(port_failure_text(name(), as_app_error(failure)));
    json out = json::object();
    out["plan"] = std::move(plan.plan);
    out["warnings"] = std::move(plan.warnings);
    co_return tool_json_output(std::move(out));
  }
};

class ExecuteStatementTool final : public CatalogueTool {
 public:
  ExecuteStatementTool() : CatalogueTool("execute_statement") {}
  Task<ToolOutput> run(json input, const ToolContext& context) const override {
    auto statement = text_argument(input, "statement");
    if (!statement) {
      co_return tool_error_output(
          "Missing or non-string 'statement' field. Expected: { statement: string, limit?: integer }");
    }
    if (trim_unicode_space(*statement).empty()) co_return tool_error_output("'statement' is empty.");
    const std::uint32_t limit = integer_argument(input, "limit", IntegerRule{100, 1000, true});
    const auto verdict = validators::readonly_guard_for(context.database_type)->classify_readonly_statement(*statement);
    if (verdict.kind == ReadOnlyVerdict::Kind::ProposeAsText) {
      co_return tool_error_output("Statement requires user confirmation and cannot be auto-executed: " + verdict.reason +
                                  "\nPropose the statement as text in your reply; the user will run it via the UI.");
    }
    if (verdict.kind == ReadOnlyVerdict::Kind::Blocked) {
      co_return tool_error_output("Statement rejected by safety classifier: " + verdict.reason);
    }
    if (auto refused = co_await statement_refusal(*statement, context)) {
      co_return tool_error_output("Statement rejected by safety classifier: " + *refused);
    }
    co_return co_await run_allowed(*statement, limit, context);
  }

  // The run after the guard has allowed the statement.
  static Task<ToolOutput> run_allowed(std::string statement, std::uint32_t limit, const ToolContext& context) {
    StatementRunOutput run;
    std::exception_ptr failure;
    try {
      run = co_await context.statement_runner->run_read_statement(context.connection_id, std::move(statement), limit);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      const AppError error = as_app_error(failure);
      co_return tool_error_output("Execution failed [" + error.code() + "]: " + error.message());
    }
    json out = json::object();
    const auto masked = validators::mask_secret_columns(run.columns, run.rows);
    out["columns"] = std::move(run.columns);
    json rows = json::array();
    for (auto& row : run.rows) rows.push_back(json(std::move(row)));
    out["rows"] = std::move(rows);
    if (!masked.empty()) {
      out["masked_columns"] = masked;
      out["note"] = std::string(validators::kMaskedNote);
    }
    out["row_count"] = run.row_count;
    out["effective_limit"] = run.auto_limit_applied ? json(*run.auto_limit_applied) : json(nullptr);
    co_return tool_json_output(validators::cap_output_size(std::move(out)));
  }
};

}  // namespace

std::shared_ptr<const AssistantTool> make_explain_statement_tool() { return std::make_shared<ExplainStatementTool>(); }
std::shared_ptr<const AssistantTool> make_execute_statement_tool() { return std::make_shared<ExecuteStatementTool>(); }

Task<ToolOutput> execute_statement_without_guard_for_tests(std::string statement, std::uint32_t limit,
                                                           const ToolContext& context) {
  co_return co_await ExecuteStatementTool::run_allowed(std::move(statement), limit, context);
}

}  // namespace korvanest::services::assistant::tools
