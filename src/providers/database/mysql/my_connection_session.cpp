// The server session behind a connection: what its status says about the
// transaction, the session-state tracking, the reset before reuse, the
// session's select limit and the read-only switch.
#include <charconv>
#include <limits>

#include <mysql.h>
#include <errmsg.h>

#include "providers/database/mysql/my_connection.hpp"
#include "providers/database/mysql/my_connection_internal.hpp"
#include "sql/session_state.hpp"
#include "sql/sql_classifier.hpp"
#include "sql/sql_quote.hpp"

namespace korvanest::providers::database::mysql {

using namespace connection_detail;

namespace {

bool may_change_session(std::string_view sql) {
  return korvanest::sql::changes_session_state(sql, korvanest::sql::ParserDialect::Mysql);
}

// COMMIT or ROLLBACK (of the whole transaction or to a savepoint), read by
// the shared SQL parser.
bool ends_or_undoes_transaction(std::string_view sql) {
  namespace sql_utils = korvanest::sql;
  auto parsed = sql_utils::parse_single_statement(sql, domain::ports::ParserDialect::Mysql);
  return parsed && (parsed->type == sql_utils::StatementType::Commit ||
                    parsed->type == sql_utils::StatementType::Rollback);
}

}  // namespace

unsigned MyConnection::warning_count() const { return mysql_warning_count(conn_); }

bool MyConnection::lost() const {
  const unsigned err = mysql_errno(conn_);
  // 1927: the connection was killed (KILL CONNECTION); 1053: the server
  // shuts down. Both close the connection after the error.
  return err == CR_SERVER_GONE_ERROR || err == CR_SERVER_LOST || err == CR_SERVER_LOST_EXTENDED || err == 1927 ||
         err == 1053;
}

bool MyConnection::in_transaction() const {
  // The server closed the connection: whatever it held went with it.
  if (lost()) return false;
  unsigned int status = 0;
  if (mariadb_get_infov(conn_, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return true;
  return (status & SERVER_STATUS_IN_TRANS) != 0;
}

bool MyConnection::autocommit_off() const {
  if (lost()) return false;
  unsigned int status = 0;
  if (mariadb_get_infov(conn_, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return true;
  return (status & SERVER_STATUS_AUTOCOMMIT) == 0;
}

bool MyConnection::take_transaction_restart() noexcept {
  const bool committed = committed_inside_;
  committed_inside_ = false;
  return committed;
}

void MyConnection::note_server_status() {
  unsigned int status = 0;
  if (mariadb_get_infov(conn_, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return;
  if ((status & SERVER_SESSION_STATE_CHANGED) == 0 || aligning_) return;
  // A procedure or function may have set sql_select_limit where the
  // statement's words do not show it.
  session_changed_ = true;
  select_limit_.reset();
}

Task<void> MyConnection::start_tracking() {
  try {
    co_await query("SET SESSION session_track_state_change = ON");
  } catch (const MyError& e) {
    if (e.kind() != MyError::Kind::Server) throw;
  }
  session_changed_ = false;
}

Task<void> MyConnection::reset_session(const MyConnectParams& params) {
  if (!params.database) throw MyError(MyError::Kind::Other, "the connection has no database of its own to return to");
  {
    BusyGuard guard{*this};
    int err = 0;
    int status = step(mysql_reset_connection_start, &err, conn_);
    co_await drive(status, [&](int ready) { return step(mysql_reset_connection_cont, &err, conn_, ready); });
    guard.done = true;
    if (err) throw last_error();
  }
  // The reset ended the read-only setting too: set again before the next statement.
  session_read_only_ = false;
  co_await query("SET NAMES utf8mb4");
  co_await query("SET time_zone = '+00:00'");
  for (const auto& s : params.session_setup) co_await query(s);
  co_await query("USE " + korvanest::sql::quote_identifier(korvanest::sql::SqlDialect::Mysql, *params.database));
  co_await start_tracking();
  select_limit_.reset();
}

void MyConnection::note_session_change(std::string_view sql) {
  if ((session_changed_ && !select_limit_) || !may_change_session(sql)) return;
  session_changed_ = true;
  select_limit_.reset();
}

Task<std::uint64_t> MyConnection::select_limit() {
  if (select_limit_) co_return *select_limit_;
  const MyRows rows = co_await query("SELECT @@SESSION.sql_select_limit");
  std::uint64_t value = std::numeric_limits<std::uint64_t>::max();
  if (!rows.rows.empty() && !rows.rows[0].empty() && rows.rows[0][0]) {
    const std::string& text = *rows.rows[0][0];
    std::uint64_t read = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), read);
    if (ec == std::errc() && end == text.data() + text.size()) value = read;
  }
  select_limit_ = value;
  co_return value;
}

Task<void> MyConnection::follow_read_only(std::string_view sql) {
  if (!read_only_flag_ || aligning_) co_return;
  const bool wanted = read_only_flag_->load();
  if (wanted == session_read_only_) co_return;
  unsigned int status = 0;
  mariadb_get_infov(conn_, MARIADB_CONNECTION_SERVER_STATUS, &status);
  if ((status & SERVER_STATUS_IN_TRANS) != 0) {
    // The server cannot make a running transaction read-only; switching
    // off waits for the transaction's end the same way.
    if (!wanted || ends_or_undoes_transaction(sql)) co_return;
    throw MyError(MyError::Kind::Server,
                  "The connection was switched to read-only while this transaction was open: only COMMIT or "
                  "ROLLBACK can run in it",
                  1792, "25006");
  }
  aligning_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{aligning_};
  // The program's own setting, made again after every reset: not a change
  // of the session that calls for a reset before reuse.
  const bool changed_before = session_changed_;
  co_await query(wanted ? "SET SESSION TRANSACTION READ ONLY" : "SET SESSION TRANSACTION READ WRITE");
  session_changed_ = changed_before;
  session_read_only_ = wanted;
}

}  // namespace korvanest::providers::database::mysql
