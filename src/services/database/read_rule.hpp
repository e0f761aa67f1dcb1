// The one rule for whether a statement may run without asking: it may when
// everything it can make the server run is known to only read, as the
// server's catalogue says (sql/statement_reach).
//
// The assistant's tools (execute_statement, explain_statement,
// get_sample_values), the Run button of an answer (through
// assistant_statement_runs_without_asking) and a query tab's Export, which
// would run its statement a second time, all ask it. The catalogue is asked
// where the statement would run (the tools' own read-only connection, the
// tab's session), in one statement a round: one round, and one more for
// each level of the user's SQL functions whose bodies are text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "domain/database_type.hpp"
#include "domain/query_result.hpp"
#include "sql/statement_reach.hpp"
#include "support/runtime.hpp"

namespace korvanest::services::database {

// One catalogue question, run where the statement would run; throws the
// server's AppError when it refuses. At most kReachRowCap rows are needed:
// an answer that long is refused rather than judged in part.
using CatalogueQuestion = sql::CatalogueQuestion;
using CatalogueAsk = std::function<Task<std::vector<domain::ResultRow>>(CatalogueQuestion question)>;
inline constexpr std::uint32_t kReachRowCap = 5000;

struct ReachVerdict {
  enum class Kind { Reads, Refused, Unchecked };
  Kind kind = Kind::Unchecked;
  // Refused: what runs and how the statement reaches it; Unchecked: why the
  // catalogue could not tell.
  std::string reason;
  bool reads() const { return kind == Kind::Reads; }
};

struct ReachOptions {
  // The assistant's tools: their caution by name on top (waits, locks, any
  // pg_ function not known to read), and the secret-column checks of what
  // they send to the model.
  bool assistant = false;
};

// PostgreSQL, MySQL and MariaDB ask the catalogue; the other engines have
// nothing there that a read runs (SQLite has no stored code; SQL Server and
// CockroachDB are held by the statement guards alone) and read.
Task<ReachVerdict> judge_statement_reach(std::string statement, domain::DatabaseType type, CatalogueAsk ask,
                                         ReachOptions options = {});

// Tests only: with the rule off every statement reads, so that a test can
// show what the probes do without it.
void set_reach_rule_enabled_for_tests(bool enabled);

}  // namespace korvanest::services::database
