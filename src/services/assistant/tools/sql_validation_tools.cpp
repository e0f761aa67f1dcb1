// The SQL validation tools: the plan of a statement, and a trial run of a
// reading statement with its result held to the byte cap. Nothing reaches a
// port unless the read-only guard and the core's rule of what the server
// would run allow it.
#include "providers/ai/http/line_framer.hpp"
#include "services/assistant/tools/tool_args.hpp"
#include "services/assistant/tools/tool_catalogue.hpp"
#include "services/assistant/tools/tool_text.hpp"
#include "services/assistant/validators/called_functions.hpp"
#include "services/assistant/validators/output.hpp"
#include "services/assistant/validators/readonly_guard.hpp"
#include "services/database/read_rule.hpp"

namespace korvanest::services::assistant::tools {
namespace {

using providers::ai::http::trim_unicode_space;
using validators::ReadOnlyVerdict;

}  // namespace

// Gives nullopt when the statement may run, else the reason and whether a user may still confirm
// it. The sample, explain and execute tools all ask here before their own port call. Both
// parameters are references held across suspensions, so the caller must keep them alive until the
// task ends, as awaiting it directly does.
Task<std::optional<StatementRefusal>> statement_refusal(const std::string& statement, const ToolContext& context) {
  const auto dialect = validators::parser_dialect_of(context.database_type);
  // Comes first because it needs only the text and the dialect; a refusal here spares the
  // catalogue questions below. It is final, so the flag is false.
  if (auto refused = validators::credential_table_refusal(statement, dialect, context.database)) {
    co_return StatementRefusal{std::move(*refused), false};
  }
  // Lets the judge put its catalogue questions to the same connection. The lambda is a coroutine
  // that reads its capture from the closure object, so the closure and the context must both live
  // until each answer is in.
  database::CatalogueAsk ask = [&context](database::CatalogueQuestion question)
      -> Task<std::vector<domain::ResultRow>> {
    // The judge's questions have their own row cap, unrelated to the limit the user's statement
    // gets.
    auto out = co_await context.statement_runner->run_read_statement(context.connection_id, question.unbound_sql(),
                                                                     database::kReachRowCap);
    co_return std::move(out.rows);
  };
  const auto verdict =
      co_await database::judge_statement_reach(statement, context.database_type, std::move(ask), {.assistant = true});
  // Only Reads lets the statement through. Unchecked is blocked without an offer to confirm, since
  // nothing is known about what would run; Refused leaves the switch for the confirmable answer
  // below.
  switch (verdict.kind) {
    case database::ReachVerdict::Kind::Reads: co_return std::nullopt;
    case database::ReachVerdict::Kind::Unchecked:
      co_return StatementRefusal{
          "What the statement makes the server run could not be checked: " + verdict.reason + ". Blocked.", false};
    case database::ReachVerdict::Kind::Refused: break;
  }
  // The true flag makes ExecuteStatementTool tell the model to propose the statement as text
  // instead of rejecting it outright.
  co_return StatementRefusal{"It makes the server run what is not known to only read: " + verdict.reason + ".", true};
}

namespace {

class ExplainStatementTool final : public CatalogueTool {
 public:
  ExplainStatementTool() : CatalogueTool("explain_statement") {}
  Task<ToolOutput> run(json input, const ToolContext& context) const override {
    auto statement = text_argument(input, "statement");
    if (!statement) co_return tool_error_output("Missing or non-string 'statement' field. Expected: { statement: string }");
    if (trim_unicode_space(*statement).empty()) co_return tool_error_output("'statement' is empty.");
    // The guard classifies the text first; statement_refusal, which may query the server, follows
    // only when the guard has neither blocked it nor called it a write.
    const auto verdict = validators::readonly_guard_for(context.database_type)->classify_readonly_statement(*statement);
    if (verdict.kind == ReadOnlyVerdict::Kind::ProposeAsText) {
      co_return tool_error_output("Cannot EXPLAIN write statement (DML): " + verdict.reason +
                                  "\nOnly read-shaped statements (SELECT) are explainable.");
    }
    if (verdict.kind == ReadOnlyVerdict::Kind::Blocked) co_return tool_error_output("Statement rejected: " + verdict.reason);
    // There is no confirm path for a plan, so the confirmable flag is not looked at.
    if (auto refused = co_await statement_refusal(*statement, context)) {
      co_return tool_error_output("Statement rejected: " + refused->reason);
    }
    ExplainPlanOutput plan;
    std::exception_ptr failure;
    try {
      // The statement goes on as given, with no EXPLAIN added here; the catalogue tells the model
      // not to write one either.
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

// Puts the statement through the guard and statement_refusal, then hands it to run_allowed.
// Refusals come in two texts: one asks the model to propose the statement to the user, the other
// rejects it.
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
    // A missing limit gives 100 and 5000 gives 1000. The third field keeps an explicit 0 as 0,
    // where the sample tool would raise it to 1.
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
      // Answers with the same wording as a write found by the guard, so the model reacts alike to
      // both.
      if (refused->confirmable) {
        co_return tool_error_output("Statement requires user confirmation and cannot be auto-executed: " +
                                    refused->reason +
                                    "\nPropose the statement as text in your reply; the user will run it via the UI.");
      }
      co_return tool_error_output("Statement rejected by safety classifier: " + refused->reason);
    }
    // The statement is copied into the callee's own frame, while the context stays a reference
    // that this await keeps valid.
    co_return co_await run_allowed(*statement, limit, context);
  }

  // The run after the guard has allowed the statement.
  static Task<ToolOutput> run_allowed(std::string statement, std::uint32_t limit, const ToolContext& context) {
    // Does no checking of its own; execute must have let the statement pass. Failures, masking and
    // the size cap are handled here.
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
    // Must come before the columns and rows are moved into the answer: it needs the column names
    // and sources, and the rows have to be masked before they are copied out.
    const auto masked = validators::mask_secret_columns(run.columns, run.sources, run.rows);
    out["columns"] = std::move(run.columns);
    json rows = json::array();
    for (auto& row : run.rows) rows.push_back(json(std::move(row)));
    out["rows"] = std::move(rows);
    if (!masked.empty()) {
      out["masked_columns"] = masked;
      out["note"] = std::string(validators::kMaskedNote);
    }
    // The runner's own count, not the length of `rows`.
    out["row_count"] = run.row_count;
    // Null tells the caller that the runner applied no automatic limit.
    out["effective_limit"] = run.auto_limit_applied ? json(*run.auto_limit_applied) : json(nullptr);
    // The cap comes last so that it measures the complete object, with the masking note and the
    // counts included.
    co_return tool_json_output(validators::cap_output_size(std::move(out)));
  }
};

}  // namespace

std::shared_ptr<const AssistantTool> make_explain_statement_tool() { return std::make_shared<ExplainStatementTool>(); }
std::shared_ptr<const AssistantTool> make_execute_statement_tool() { return std::make_shared<ExecuteStatementTool>(); }

// Goes straight to run_allowed, so neither the guard nor statement_refusal sees the statement.
// Masking and the size cap still apply.
Task<ToolOutput> execute_statement_without_guard_for_tests(std::string statement, std::uint32_t limit,
                                                           const ToolContext& context) {
  co_return co_await ExecuteStatementTool::run_allowed(std::move(statement), limit, context);
}

}  // namespace korvanest::services::assistant::tools
