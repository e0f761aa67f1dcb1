/*
 * Decides whether a SQL statement from the model may run by itself, may only be proposed to the
 * user, or is blocked. The text is trimmed and parsed, must hold exactly one statement, and then
 * goes to the Classifier, which tries its special checks before judging by statement type. The
 * order of those checks matters, because the first one that applies fixes both the verdict and the
 * reason. Whatever is not recognised ends as blocked. The factory at the end picks the guard for a
 * database type.
 */
#include "services/assistant/validators/readonly_guard.hpp"

#include "providers/ai/http/line_framer.hpp"
#include "sql/sql_lexer.hpp"
#include "sql/sql_parser.hpp"
#include "sql/function_rules.hpp"
#include "sql/sql_classifier.hpp"

namespace korvanest::services::assistant::validators {
namespace {

namespace sql = korvanest::sql;
using domain::ports::ParserDialect;
using T = sql::StatementType;
using V = ReadOnlyVerdict;

// These reasons are returned with the verdict. The wording does not decide the outcome; the call
// to V::propose or V::blocked at the place of use does. kP1, kCteWrite, kSelectInto and kSequence
// go with a proposal, the others with a block.
constexpr std::string_view kP1 = "Write statement (DML). Propose as text — user will confirm and run via UI.";
constexpr std::string_view kB0 = "Statement type not recognised by AI assistant classifier. Blocked (fail-closed).";
constexpr std::string_view kB1 = "DDL statement. Blocked.";
constexpr std::string_view kB2 = "ANALYZE writes statistics. Blocked.";
constexpr std::string_view kB3 = "Stored procedure call. Side effects unknown — blocked.";
constexpr std::string_view kB4 = "Session state mutation (SET/USE). Blocked — would pollute connection.";
constexpr std::string_view kB5 = "Session state mutation (SET/USE). Blocked.";
constexpr std::string_view kB6 = "Privilege statement (GRANT/REVOKE). Blocked.";
constexpr std::string_view kB7 = "Privilege statement. Blocked.";
constexpr std::string_view kB8 = "Transaction control statement. Tool calls must be self-contained.";
constexpr std::string_view kB9 = "COPY is file I/O on the server. Blocked.";
constexpr std::string_view kB10 = "ATTACH DATABASE accesses the file system. Blocked.";
constexpr std::string_view kB11 = "PRAGMA statements are blocked. Use get_table_schema for read-only schema access.";
constexpr std::string_view kCteWrite =
    "CTE contains or drives a write (INSERT/UPDATE/DELETE). Propose as text — user will confirm and run via UI.";
constexpr std::string_view kSelectInto =
    "SELECT … INTO creates and populates a table (a write). Propose as text — user will confirm and run via UI.";
constexpr std::string_view kExplainAnalyze = "EXPLAIN ANALYZE on non-read statement actually executes it. Blocked.";
constexpr std::string_view kServerFile =
    "SELECT … INTO OUTFILE/DUMPFILE writes a file on the database server. Blocked.";
constexpr std::string_view kCreateUser =
    "SHOW CREATE USER answers with the account's password hash, which the tools never send. Blocked.";
constexpr std::string_view kSequence =
    "NEXTVAL, SETVAL and NEXT VALUE FOR advance a sequence: a write, which a rollback does not undo, so the statement "
    "is not a read. Propose it as text — user will confirm and run via UI.";
constexpr std::string_view kLockingRead =
    "Locking read (FOR UPDATE/FOR SHARE/LOCK IN SHARE MODE) takes a pessimistic lock that blocks other work. "
    "Blocked — remove the locking clause.";

// Changes only A to Z, whatever the locale, so the bytes of non-ASCII characters in a name stay
// intact.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// What the parser refused, told from the tokens.
std::string parse_error_text(std::string_view text, ParserDialect dialect) {
  // This pass comes first because an unclosed string or comment would make the bracket count below
  // meaningless.
  for (const auto& token : sql::tokenize(text, sql::sql_dialect_rules(dialect), true)) {
    if (token.executable) return "executable comment (/*! ... */) is not accepted";
    if (!token.closed) return "unterminated string, quoted name or comment";
  }
  int depth = 0;
  // Brackets inside strings are not Punct tokens and so do not count. "SELECT (1))" takes depth to
  // 1, 0 and then -1, which is reported as unbalanced; "(SELECT 1;)" meets the semicolon at depth
  // 1.
  for (const auto& token : sql::tokenize(text, sql::sql_dialect_rules(dialect), false)) {
    if (token.kind != sql::TokenKind::Punct) continue;
    const char c = text[token.begin];
    if (c == '(') ++depth;
    if (c == ')' && --depth < 0) return "unbalanced parentheses";
    if (c == ';' && depth > 0) return "';' inside parentheses";
  }
  if (depth != 0) return "unbalanced parentheses";
  return "statement structure not recognised";
}

// Other is counted as a write, so a body the parser could not place is not taken for a read.
bool body_is_dml(sql::BodyKind kind) {
  return kind == sql::BodyKind::Insert || kind == sql::BodyKind::Update || kind == sql::BodyKind::Delete ||
         kind == sql::BodyKind::Merge || kind == sql::BodyKind::Other;
}

// Declared ahead because the two functions call each other: a query holds a body, and a nested
// body holds a query.
bool body_drives_write(const sql::QueryBody& body);
// Looks at the WITH parts first, then the parser's own flag, then the main body. In WITH d AS
// (DELETE ... RETURNING id) SELECT id FROM d the main body is a plain SELECT, and the DELETE in d
// makes the whole a write.
bool query_drives_write(const sql::ParsedQuery& q) {
  for (const auto& cte : q.with) {
    if (cte.query && query_drives_write(*cte.query)) return true;
  }
  return q.contains_modifying || body_drives_write(q.body);
}
bool body_drives_write(const sql::QueryBody& body) {
  switch (body.kind) {
    case sql::BodyKind::Nested: return body.nested && query_drives_write(*body.nested);
    case sql::BodyKind::SetOperation:
      // One writing branch is enough to make the whole set operation a write.
      return (body.left && body_drives_write(*body.left)) || (body.right && body_drives_write(*body.right));
    case sql::BodyKind::Select:
    case sql::BodyKind::Values:
    case sql::BodyKind::Table: return false;
    default: return body_is_dml(body.kind);
  }
}

// Follows brackets and both sides of a set operation, so SELECT a INTO t FROM x UNION SELECT b
// FROM y is found through its left branch.
bool body_selects_into(const sql::QueryBody& body) {
  switch (body.kind) {
    case sql::BodyKind::Select: return body.has_into;
    case sql::BodyKind::Nested: return body.nested && body_selects_into(body.nested->body);
    case sql::BodyKind::SetOperation:
      return (body.left && body_selects_into(*body.left)) || (body.right && body_selects_into(*body.right));
    default: return false;
  }
}

bool is_dml(T type) { return type == T::Insert || type == T::Update || type == T::Delete || type == T::Merge; }

// A list of accepted forms: a SHOW that matches none of them is refused by classify_kind.
// show_word is compared with upper-case words, so the parser has to deliver it in upper case.
bool show_allowed(const sql::ParsedStatement& st, ParserDialect dialect) {
  if (st.type == T::ShowTables || st.type == T::ShowColumns || st.type == T::ShowCreate) return true;
  if (st.show_word == "FUNCTIONS" || st.show_word == "STATUS") return true;
  // SHOW <one variable> (PostgreSQL); the parser reads MySQL SHOW VARIABLES
  // as the same type, but a listing of all variables is not one variable.
  return st.type == T::ShowVariable && dialect == ParserDialect::Postgresql && st.show_word != "ALL";
}

// MySQL/MariaDB SHOW CREATE USER: the account's password hash in the answer.
bool shows_create_user(std::string_view text, ParserDialect dialect) {
  if (dialect != ParserDialect::Mysql) return false;
  const auto tokens = sql::tokenize(text, sql::sql_dialect_rules(dialect), false);
  // Looks for the two words as neighbouring tokens, so spacing and letter case do not matter.
  // Writing i + 1 < size() also keeps the loop from running on an empty list, where size() - 1
  // would wrap around.
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (sql::equals_ignore_case(sql::token_text(text, tokens[i]), "CREATE") &&
        sql::equals_ignore_case(sql::token_text(text, tokens[i + 1]), "USER")) {
      return true;
    }
  }
  return false;
}

// Judges one parsed statement. It keeps the text as well, because some checks read tokens rather
// than the parsed form. text_ is a view, so the statement's text must outlive the object.
class Classifier {
 public:
  Classifier(ParserDialect dialect, std::string_view text) : dialect_(dialect), text_(text) {}

  V classify(const sql::ParsedStatement& st) const {
    // Comes before the INTO check in classify_query, which would only propose the statement and so
    // let the user run it from there.
    if (st.writes_server_file) return V::blocked(std::string(kServerFile));
    if (st.type == T::ShowCreate && shows_create_user(text_, dialect_)) return V::blocked(std::string(kCreateUser));
    // Limited to queries because INSERT, UPDATE, DELETE and MERGE never end as allowed anyway.
    // Without it, a SELECT that advances a sequence could pass as a plain read.
    if ((dialect_ == ParserDialect::Mysql || dialect_ == ParserDialect::Mssql) && st.type == T::Query &&
        sql::advances_sequence(text_, dialect_)) {
      return V::propose(std::string(kSequence));
    }
    // The remaining checks are left to the inner statement, which goes through classify itself.
    if (st.type == T::Explain) return classify_explain(st);
    if (st.type == T::Query || st.type == T::Insert || (is_dml(st.type) && st.query)) {
      // Done before the type is judged, so an INSERT that calls a blocked function is blocked and
      // not merely proposed.
      if (auto refused = check_calls(st)) return *refused;
    }
    if (dialect_ == ParserDialect::Mssql) {
      // SQL Server takes these locks through table hints rather than a trailing clause, so
      // classify_query would not notice them. The comparison ignores case, while the message
      // repeats the hint as it was written.
      for (const auto& hint : st.table_hints) {
        const std::string lower = ascii_lower(hint);
        if (lower == "updlock" || lower == "xlock" || lower == "holdlock" || lower == "tablockx" ||
            lower == "paglock" || lower == "rowlock") {
          return V::blocked("Table hint '" + hint +
                            "' takes a pessimistic lock that blocks other work. Blocked — remove the WITH (...) "
                            "locking hint.");
        }
      }
    }
    return classify_kind(st);
  }

 private:
  // Returns a verdict only to refuse; no value means that no call was objected to and
  // classification goes on. The name is lowered for the lookup and shown unchanged in the reason.
  std::optional<V> check_calls(const sql::ParsedStatement& st) const {
    for (const auto& call : st.function_calls) {
      if (sql::is_blocked_function(dialect_, ascii_lower(call.name))) {
        return V::blocked("Function '" + call.name +
                          "' is blocked: side effect or DoS risk. See safe_functions for the full list.");
      }
    }
    return std::nullopt;
  }

  // Plain EXPLAIN takes over the verdict of the statement it explains, so EXPLAIN DELETE is
  // proposed like the DELETE.
  V classify_explain(const sql::ParsedStatement& st) const {
    V inner = st.explained ? classify(*st.explained) : V::blocked(std::string(kB0));
    // ANALYZE runs the statement, so anything short of allowed becomes a block: EXPLAIN ANALYZE
    // DELETE is blocked, while EXPLAIN ANALYZE SELECT 1 stays allowed. The inner reason is
    // replaced by this one.
    if (st.explain_analyze && inner.kind != V::Kind::Allowed) return V::blocked(std::string(kExplainAnalyze));
    return inner;
  }

  // Starts from a query and removes what is not a read, in order: a hidden write, SELECT INTO, a
  // locking clause. A query that both writes in a CTE and locks rows is therefore proposed, since
  // the write is found first.
  V classify_query(const sql::ParsedStatement& st) const {
    if (!st.query) return V::blocked(std::string(kB0));
    if (query_drives_write(*st.query)) return V::propose(std::string(kCteWrite));
    if (body_selects_into(st.query->body)) return V::propose(std::string(kSelectInto));
    // A locking read holds row locks, and MySQL allows it in a read-only
    // transaction.
    if (st.query->locking_clauses > 0 && dialect_ != ParserDialect::Mssql) return V::blocked(std::string(kLockingRead));
    return V::allowed();
  }

  V classify_kind(const sql::ParsedStatement& st) const {
    const bool sqlite = dialect_ == ParserDialect::Sqlite;
    // A SHOW statement is settled here and never reaches the switch, whatever its type.
    if (!st.show_word.empty()) return show_allowed(st, dialect_) ? V::allowed() : V::blocked(std::string(kB0));
    switch (st.type) {
      case T::Query: return classify_query(st);
      case T::ExplainTable: return V::allowed();
      case T::Insert:
      case T::Update:
      case T::Delete:
      case T::Merge:
        // Both outcomes are proposals; only the reason differs. The CTE wording is used when the
        // statement has a WITH list and its query drives a write, the plain one otherwise.
        return st.query && query_drives_write(*st.query) && !st.query->with.empty() ? V::propose(std::string(kCteWrite))
                                                                                     : V::propose(std::string(kP1));
      case T::CreateTable:
      case T::CreateView:
      case T::CreateIndex:
      case T::CreateSchema:
      case T::CreateDatabase:
      case T::CreateFunction:
      case T::CreateSequence:
      case T::CreateType:
      case T::CreateExtension:
      case T::AlterTable:
      case T::AlterIndex:
      case T::AlterView:
      case T::Drop:
      case T::DropFunction:
      // Schema changes are blocked outright, unlike the row changes above, which the user may
      // still confirm.
      case T::Truncate: return V::blocked(std::string(kB1));
      case T::AnalyzeTable: return V::blocked(std::string(kB2));
      case T::Call: return V::blocked(std::string(kB3));
      case T::SetVariable:
      case T::Use: return V::blocked(std::string(sqlite ? kB5 : kB4));
      case T::Grant:
      case T::Revoke: return V::blocked(std::string(sqlite ? kB7 : kB6));
      case T::StartTransaction:
      case T::SetTransaction:
      case T::Commit:
      case T::Rollback:
      case T::Savepoint:
      case T::ReleaseSavepoint: return V::blocked(std::string(kB8));
      case T::Copy: return V::blocked(std::string(dialect_ == ParserDialect::Postgresql ? kB9 : kB0));
      case T::AttachDatabase: return V::blocked(std::string(sqlite ? kB10 : kB0));
      case T::Pragma: return V::blocked(std::string(sqlite ? kB11 : kB0));
      // A statement type added to the parser later lands here and stays blocked until it gets a
      // case of its own.
      default: return V::blocked(std::string(kB0));
    }
  }

  ParserDialect dialect_;
  std::string_view text_;
};

}  // namespace

ReadOnlyVerdict SqlReadOnlyGuard::classify_readonly_statement(std::string_view statement) const {
  // A view into the caller's statement, not a copy. It is used only until the verdict, which
  // carries its own reason text, is returned.
  const std::string_view text = providers::ai::http::trim_unicode_space(statement);
  if (text.empty()) return V::blocked("Empty statement.");
  auto parsed = sql::parse_sql(text, dialect_);
  if (!parsed) return V::blocked("Parse error: " + parse_error_text(text, dialect_));
  if (parsed->empty()) return V::blocked("Empty statement after parse.");
  // Only the first statement is classified below, so a second one, as in SELECT 1; DROP TABLE t,
  // would otherwise go unjudged.
  if (parsed->size() > 1) return V::blocked("Multi-statement input not allowed. Send one statement per tool call.");
  return Classifier(dialect_, text).classify(parsed->front());
}

// Ignores the statement and refuses in every case, naming the type so the model can tell the cause
// lies in the connection and not in its SQL.
ReadOnlyVerdict UnsupportedReadOnlyGuard::classify_readonly_statement(std::string_view) const {
  return V::blocked("AI assistant does not yet support database type '" +
                    std::string(domain::database_type_wire_name(type_)) +
                    "'. Tool execution disabled. Use propose-only flow.");
}

// Never returns null. The pairs must agree with parser_dialect_of, or a statement would be judged
// under one dialect here and checked for credential tables under another. Redis and MongoDB fall
// to the default and get the guard that refuses everything.
std::unique_ptr<ReadOnlyStatementGuard> readonly_guard_for(domain::DatabaseType type) {
  using DT = domain::DatabaseType;
  switch (type) {
    case DT::Postgresql:
    case DT::Cockroachdb: return std::make_unique<PostgresReadOnlyGuard>();
    case DT::Mysql:
    case DT::Mariadb: return std::make_unique<MySqlReadOnlyGuard>();
    case DT::Sqlite: return std::make_unique<SqliteReadOnlyGuard>();
    case DT::Mssql: return std::make_unique<MssqlReadOnlyGuard>();
    default: return std::make_unique<UnsupportedReadOnlyGuard>(type);
  }
}

}  // namespace korvanest::services::assistant::validators
