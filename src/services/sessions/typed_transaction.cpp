/*
 * Classifies a typed SQL statement as a transaction opening, an end, a two-phase form or none of
 * these. typed_transaction_control first asks two_phase_form, then lexes the text into words and
 * commas, and hands them to a Words cursor that take_mode, opening and ending consume from the
 * front. A token that does not fit gives None, so an unknown spelling counts as no transaction
 * statement. refuse_outside_session and runs_only_in_session build on that answer and add the test
 * for session changes.
 */
#include "services/sessions/typed_transaction.hpp"

#include <cstddef>
#include <initializer_list>
#include <utility>
#include <vector>

#include "sql/session_state.hpp"
#include "sql/sql_lexer.hpp"
#include "support/app_error.hpp"

namespace korvanest::services::sessions {
namespace {

namespace sql = korvanest::sql;
using domain::ports::ParserDialect;

// The statement's words and commas, read from the front.
class Words {
 public:
  explicit Words(std::vector<std::string_view> words) : words_(std::move(words)) {}

  bool done() const { return at_ == words_.size(); }
  // False once the words are used up, so callers can probe without asking done() first.
  bool next_is(std::string_view keyword) const {
    return !done() && sql::equals_ignore_case(words_[at_], keyword);
  }
  // Moves forward only on a match; a failed take leaves the position alone, so optional words can
  // be tried one after another.
  bool take(std::string_view keyword) {
    if (!next_is(keyword)) return false;
    ++at_;
    return true;
  }
  bool take_any(std::initializer_list<std::string_view> keywords) {
    for (std::string_view k : keywords) {
      if (take(k)) return true;
    }
    return false;
  }

 private:
  std::vector<std::string_view> words_;
  std::size_t at_ = 0;
};

// One transaction mode (PostgreSQL's and MySQL's together: the server
// refuses the ones it does not know when the transaction opens).
bool take_mode(Words& w) {
  // A mode that fails halfway leaves its first words consumed; nothing is put back, since opening
  // gives up with None on the first failure.
  if (w.take("ISOLATION")) {
    if (!w.take("LEVEL")) return false;
    if (w.take("SERIALIZABLE")) return true;
    if (w.take("REPEATABLE")) return w.take("READ");
    if (w.take("READ")) return w.take_any({"COMMITTED", "UNCOMMITTED"});
    return false;
  }
  if (w.take("READ")) return w.take_any({"WRITE", "ONLY"});
  if (w.take("NOT")) return w.take("DEFERRABLE");
  if (w.take("DEFERRABLE")) return true;
  if (w.take("WITH")) return w.take("CONSISTENT") && w.take("SNAPSHOT");
  return false;
}

// The rest of an opening: nothing, or modes separated by commas or blanks.
TypedTransaction opening(Words& w, ParserDialect dialect) {
  if (w.done()) return TypedTransaction::Begin;
  // Extra words after a SQLite or SQL Server opening give None, so BEGIN TRAN t1 is not taken for
  // a plain Begin.
  if (dialect == ParserDialect::Sqlite || dialect == ParserDialect::Mssql) return TypedTransaction::None;
  for (;;) {
    if (!take_mode(w)) return TypedTransaction::None;
    if (w.done()) return TypedTransaction::BeginWithModes;
    // The comma is optional, but a mode must follow it: "BEGIN READ ONLY," ends in None because
    // take_mode finds no word left.
    w.take(",");
  }
}

// The rest of an end: nothing, AND [NO] CHAIN, then (COMMIT and ROLLBACK
// only) [NO] RELEASE.
TypedTransaction ending(Words& w, TypedTransaction plain, bool release_allowed) {
  bool chained = false;
  if (w.take("AND")) {
    const bool no = w.take("NO");
    if (!w.take("CHAIN")) return TypedTransaction::None;
    chained = !no;
  }
  if (release_allowed) {
    const bool no = w.take("NO");
    if (w.take("RELEASE")) {
      // RELEASE gives ChainedEnd even after AND NO CHAIN, while NO RELEASE keeps what the chain
      // part decided: COMMIT AND CHAIN NO RELEASE is still ChainedEnd.
      chained = chained || !no;
    } else if (no) {
      return TypedTransaction::None;
    }
  }
  // Leftover words refuse the whole form: ROLLBACK TO x arrives here with TO unread and gives
  // None.
  if (!w.done()) return TypedTransaction::None;
  return chained ? TypedTransaction::ChainedEnd : plain;
}

// XA ... (MySQL), PREPARE TRANSACTION, COMMIT PREPARED, ROLLBACK PREPARED
// (PostgreSQL): read from the first two words, whatever follows them (a
// quoted transaction id).
bool two_phase_form(std::string_view text, const sql::SqlDialectRules& rules) {
  // Runs a lexer of its own because a quoted transaction id is no word, and the main loop would
  // answer it with None.
  sql::SqlLexer lexer(text, rules);
  sql::Token token{};
  std::string_view words[2];
  int n = 0;
  while (n < 2 && lexer.next(token)) {
    if (token.executable) return false;
    if (token.is_trivia()) continue;
    // Stops at the first token that is no word but keeps those before it: XA alone is enough,
    // PREPARE needs its second word.
    if (token.kind != sql::TokenKind::Word) break;
    words[n++] = sql::token_text(text, token);
  }
  if (n >= 1 && sql::equals_ignore_case(words[0], "XA")) return true;
  if (n < 2) return false;
  if (sql::equals_ignore_case(words[0], "PREPARE")) return sql::equals_ignore_case(words[1], "TRANSACTION");
  if (sql::equals_ignore_case(words[0], "COMMIT") || sql::equals_ignore_case(words[0], "ROLLBACK")) {
    return sql::equals_ignore_case(words[1], "PREPARED");
  }
  return false;
}

}  // namespace

std::string two_phase_message() {
  return "Two-phase (XA and prepared) transactions are not supported in a query tab: use BEGIN, COMMIT and ROLLBACK";
}

bool runs_only_in_session(std::string_view sql, ParserDialect dialect) {
  return typed_transaction_control(sql, dialect) != TypedTransaction::None || sql::changes_session_state(sql, dialect);
}

void refuse_outside_session(std::string_view sql, ParserDialect dialect) {
  // TwoPhase counts here too, so an XA statement without a session gets this message and not the
  // one from two_phase_message.
  if (typed_transaction_control(sql, dialect) != TypedTransaction::None) {
    throw AppError(ErrorCode::VALID_001,
                   "Transaction statements run in a query tab's session, and this statement came without one: "
                   "it was not run");
  }
  if (sql::changes_session_state(sql, dialect)) {
    throw AppError(ErrorCode::VALID_001,
                   "This statement changes the connection's session (a setting, the current database, a lock) and "
                   "runs only in a query tab's session, where it stays with that tab; it came without one and was "
                   "not run");
  }
}

TypedTransaction typed_transaction_control(std::string_view text, ParserDialect dialect) {
  const auto& rules = sql::sql_dialect_rules(dialect);
  // Has to go first: the loop below would turn COMMIT PREPARED 'x' into None at the string.
  if (two_phase_form(text, rules)) return TypedTransaction::TwoPhase;
  std::vector<std::string_view> words;
  bool semicolon = false;
  sql::SqlLexer lexer(text, rules);
  sql::Token token{};
  while (lexer.next(token)) {
    // A MySQL /*! ... */ comment is code, and an unclosed comment or string
    // is the server's to refuse: neither is read here.
    if (token.executable || !token.closed) return TypedTransaction::None;
    if (token.is_trivia()) continue;
    const std::string_view t = sql::token_text(text, token);
    // Anything but trivia after the semicolon means more than one statement; a second semicolon
    // lands here as well.
    if (semicolon) return TypedTransaction::None;
    if (token.kind == sql::TokenKind::Punct && t == ";") {
      semicolon = true;
      continue;
    }
    if (token.kind != sql::TokenKind::Word && !(token.kind == sql::TokenKind::Punct && t == ",")) {
      return TypedTransaction::None;
    }
    words.push_back(t);
  }
  Words w(std::move(words));
  if (w.take("BEGIN")) {
    // The locking word makes it BeginWithModes, so BEGIN IMMEDIATE is not reduced to a bare Begin;
    // BEGIN DEFERRED x gives None.
    if (dialect == ParserDialect::Sqlite && w.take_any({"DEFERRED", "IMMEDIATE", "EXCLUSIVE"})) {
      w.take("TRANSACTION");
      return w.done() ? TypedTransaction::BeginWithModes : TypedTransaction::None;
    }
    w.take_any({"WORK", "TRANSACTION", "TRAN"});
    return opening(w, dialect);
  }
  if (w.take("START")) {
    if (!w.take("TRANSACTION")) return TypedTransaction::None;
    return opening(w, dialect);
  }
  if (w.take("COMMIT")) {
    w.take_any({"WORK", "TRANSACTION", "TRAN"});
    return ending(w, TypedTransaction::Commit, true);
  }
  if (w.take("END")) {
    w.take_any({"WORK", "TRANSACTION"});
    return ending(w, TypedTransaction::Commit, false);
  }
  if (w.take("ROLLBACK")) {
    w.take_any({"WORK", "TRANSACTION", "TRAN"});
    return ending(w, TypedTransaction::Rollback, true);
  }
  return TypedTransaction::None;
}

}  // namespace korvanest::services::sessions
