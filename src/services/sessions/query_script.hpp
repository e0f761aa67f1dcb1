// A query tab's script, run statement by statement: cut by the script
// splitter with the connection's dialect, each statement on the path a
// statement typed alone takes (in the tab's session when it has one, so that
// a typed BEGIN / COMMIT / ROLLBACK acts on the session's transaction; the
// read-only rule and the automatic row limit per statement), one outcome per
// statement. The first failure stops the script unless the caller chose to go
// on; a cancel stops the running statement and the rest.
//
// The script is one entry of the query tracker under the caller's query id;
// each statement runs under an id of its own ("<script id>#<n>"), and the
// script's cancel reaches the statement running at that moment.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/execute_options.hpp"
#include "domain/ports/provider_types.hpp"
#include "domain/query_result.hpp"
#include "services/database/service.hpp"
#include "support/app_error.hpp"

namespace korvanest::services::sessions {

class SessionService;

// One statement of a script. `begin` / `end`: bytes of the script from its
// first non-blank byte to just after its `;` (or its last non-blank byte);
// `text`: what is sent, from `begin` to its `;` (excluded).
struct ScriptStatement {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string text;
};

// The statements of a script as split_sql_statement_slices cuts them for the
// dialect (a segment holding only blanks, comments or `;` gives none).
// IMPORT_003 for a construct the splitter refuses.
std::vector<ScriptStatement> split_query_script(std::string_view script, domain::ports::ParserDialect dialect);

// JSON texts "ok", "error", "cancelled", "skipped".
enum class ScriptStatementStatus : std::uint8_t { Ok, Failed, Cancelled, NotRun };
std::string_view script_statement_status_name(ScriptStatementStatus status);

struct ScriptStatementOutcome {
  ScriptStatement statement;
  ScriptStatementStatus status = ScriptStatementStatus::NotRun;
  std::optional<domain::QueryResult> result;  // when Ok
  std::optional<AppError> error;              // when Failed or Cancelled
  std::chrono::nanoseconds elapsed{};
};

struct ScriptRun {
  // One per statement of the script, in order; those after a stop are NotRun.
  std::vector<ScriptStatementOutcome> statements;
  // A cancel stopped the script before its end.
  bool cancelled = false;
};

struct ScriptRequest {
  std::string connection_id;
  std::string script;
  // As for one statement of the tab (session, tab, history, automatic
  // limit, database); query_id names the script (a fresh one when none).
  // Bound values, an offset and a table context do not apply to a script.
  domain::ExecuteOptions options;
  bool continue_on_error = false;
};

// Called after each statement that ran (succeeded, failed or was cancelled),
// with its position from 0; must not throw.
using ScriptOutcomeHook = std::function<void(std::size_t index, const ScriptStatementOutcome& outcome)>;

// Errors before any statement runs are thrown: the connection's (unknown,
// unreachable), VALID_001 for an engine without SQL, IMPORT_003 for a
// script the splitter refuses. A statement's own failure is its outcome.
// `sessions` may be null (no session service: statements run as a tab's
// statement without a session).
Task<ScriptRun> run_query_script(std::shared_ptr<database::DatabaseService> database,
                                 std::shared_ptr<SessionService> sessions, ScriptRequest request,
                                 ScriptOutcomeHook hook = {});

}  // namespace korvanest::services::sessions
