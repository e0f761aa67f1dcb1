#include "providers/database/mysql/my_connection.hpp"

#include <charconv>
#include <limits>

#include "sql/sql_classifier.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <mysql.h>
#include <errmsg.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sql/session_state.hpp"
#include "sql/sql_quote.hpp"

namespace korvanest::providers::database::mysql {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr unsigned kBinaryCharset = 63;
constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// One step of the client library's non-blocking interface, started with
// this thread's OpenSSL error queue empty. OpenSSL reads the outcome of a TLS
// read or write from that queue: an error left in it by anything else the
// thread ran before (another connection's failed handshake, a refused
// certificate) turns a read that only has to wait for the server into a fatal
// one, and a healthy connection is reported lost. Coroutines move between the
// runtime's threads, so every step clears it, not only the first.
template <class F, class... Args>
int step(F f, Args&&... args) {
  ERR_clear_error();
  return f(std::forward<Args>(args)...);
}

// The same for a fetch of the stream's rows, one call per row: a plain
// connection reads without OpenSSL, and clearing the queue (which frees
// its entries) is then a cost per row for nothing.
template <class F, class... Args>
int fetch_step(bool tls, F f, Args&&... args) {
  if (tls) ERR_clear_error();
  return f(std::forward<Args>(args)...);
}

// A stream's next bytes are waited for on the reading thread, in the
// kernel, for up to this long (as a blocking client waits for them) before
// the wait goes to the event loop: a server that makes its rows as it sends
// them leaves short gaps, and handing each one to the loop and back cost
// more than the gap.
constexpr int kStreamReadWaitMs = 2;

// While a stream's reader waits here, the socket wakes it only once this
// much has arrived, or kStreamReadWaitMs has passed with anything at all: a
// server that makes its rows as it sends them writes a few rows at a time,
// and waking the reader for each write cost the server a wake-up each and
// put the reader on its processor. A busy client (one that formats what it
// reads) finds that much waiting for it anyway.
constexpr int kStreamReadLowWater = 64 * 1024;

// The socket's low-water mark of a batch's waits, set at the first wait and
// back to one byte before the wait goes to the event loop, the stream ends
// or the batch's reading does (a wait elsewhere must see any byte).
class ReadLowWater {
 public:
  explicit ReadLowWater(int fd) : fd_(fd) {}
  ReadLowWater(const ReadLowWater&) = delete;
  ReadLowWater& operator=(const ReadLowWater&) = delete;
  ~ReadLowWater() { lower(); }
  void raise() {
    if (raised_ || fd_ < 0) return;
    int bytes = kStreamReadLowWater;
    raised_ = ::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0;
  }
  void lower() {
    if (!raised_) return;
    int bytes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
    raised_ = false;
  }

 private:
  int fd_;
  bool raised_ = false;
};

// Whether the socket holds bytes not yet read.
bool bytes_waiting(int fd) {
  int queued = 0;
  return ::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0;
}

// Continues a step that waits to read while the socket answers within
// kStreamReadWaitMs; the status left (zero when the step completed), with
// the low-water mark lowered when a wait is left for the event loop.
template <class Cont>
int wait_here_for_read(int fd, int status, ReadLowWater& low_water, Cont&& cont) {
  while ((status & MYSQL_WAIT_READ) && !(status & (MYSQL_WAIT_WRITE | MYSQL_WAIT_TIMEOUT)) && fd >= 0) {
    low_water.raise();
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, kStreamReadWaitMs);
    // Less than the mark after the wait: what there is is read.
    if (polled < 0 || (polled == 0 && !bytes_waiting(fd))) break;
    status = cont(MYSQL_WAIT_READ);
  }
  if (status) low_water.lower();
  return status;
}

// Marks the connection broken unless the guarded exchange completed.
struct BusyGuard {
  MyConnection& conn;
  bool done = false;
  ~BusyGuard() {
    if (!done) conn.mark_broken();
  }
};

MyError::Kind kind_of(unsigned number) {
  switch (number) {
    case CR_SSL_CONNECTION_ERROR:
      return MyError::Kind::Tls;
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_UNKNOWN_HOST:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case CR_SERVER_HANDSHAKE_ERR:
      return MyError::Kind::Io;
    default:
      return number < 2000 ? MyError::Kind::Server : MyError::Kind::Other;
  }
}

MyError make_error(unsigned number, const char* text, const char* sqlstate) {
  std::string message = text && *text ? text : "unknown client error";
  // A TLS handshake failure is reported under several numbers; the text says it.
  auto kind = kind_of(number);
  if (kind != MyError::Kind::Server && (message.find("TLS") != std::string::npos ||
                                         message.find("SSL") != std::string::npos ||
                                         message.find("certificate") != std::string::npos)) {
    kind = MyError::Kind::Tls;
  }
  return MyError(kind, std::move(message), number, sqlstate ? sqlstate : "");
}

std::vector<MyField> read_fields(MYSQL_RES* res) {
  std::vector<MyField> out;
  const unsigned n = mysql_num_fields(res);
  MYSQL_FIELD* fields = mysql_fetch_fields(res);
  out.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    const MYSQL_FIELD& f = fields[i];
    MyField field;
    field.name.assign(f.name, f.name_length);
    if (f.org_table && f.org_table_length > 0 && f.org_name) field.source_column.emplace(f.org_name, f.org_name_length);
    field.type = f.type;
    field.flags = f.flags;
    field.charset = f.charsetnr;
    field.length = f.length;
    field.decimals = f.decimals;
    field.type_name = field_type_name(f.type, f.flags, f.charsetnr);
    out.push_back(std::move(field));
  }
  return out;
}

}  // namespace

std::string field_type_name(int type, unsigned flags, unsigned charset) {
  const bool is_unsigned = (flags & UNSIGNED_FLAG) != 0;
  const bool binary = charset == kBinaryCharset;
  auto with_sign = [&](const char* name) { return std::string(name) + (is_unsigned ? " UNSIGNED" : ""); };
  switch (type) {
    case MYSQL_TYPE_NULL: return "NULL";
    case MYSQL_TYPE_TINY: return with_sign("TINYINT");
    case MYSQL_TYPE_SHORT: return with_sign("SMALLINT");
    case MYSQL_TYPE_INT24: return with_sign("MEDIUMINT");
    case MYSQL_TYPE_LONG: return with_sign("INT");
    case MYSQL_TYPE_LONGLONG: return with_sign("BIGINT");
    case MYSQL_TYPE_FLOAT: return "FLOAT";
    case MYSQL_TYPE_DOUBLE: return "DOUBLE";
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: return "DECIMAL";
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE: return "DATE";
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_TIME2: return "TIME";
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2: return "DATETIME";
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2: return "TIMESTAMP";
    case MYSQL_TYPE_YEAR: return "YEAR";
    case MYSQL_TYPE_BIT: return "BIT";
    case MYSQL_TYPE_JSON: return "JSON";
    case MYSQL_TYPE_GEOMETRY: return "GEOMETRY";
    case MYSQL_TYPE_ENUM: return "ENUM";
    case MYSQL_TYPE_SET: return "SET";
    case MYSQL_TYPE_TINY_BLOB: return binary ? "TINYBLOB" : "TINYTEXT";
    case MYSQL_TYPE_MEDIUM_BLOB: return binary ? "MEDIUMBLOB" : "MEDIUMTEXT";
    case MYSQL_TYPE_LONG_BLOB: return binary ? "LONGBLOB" : "LONGTEXT";
    case MYSQL_TYPE_BLOB: return binary ? "BLOB" : "TEXT";
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
      if (flags & ENUM_FLAG) return "ENUM";
      if (flags & SET_FLAG) return "SET";
      return binary ? "VARBINARY" : "VARCHAR";
    case MYSQL_TYPE_STRING:
      if (flags & ENUM_FLAG) return "ENUM";
      if (flags & SET_FLAG) return "SET";
      return binary ? "BINARY" : "CHAR";
    default: return "UNKNOWN";
  }
}

MyConnection::MyConnection(Private, asio::any_io_executor executor, st_mysql* conn)
    : conn_(conn),
      socket_(std::move(executor)),
      created_at_(std::chrono::steady_clock::now()),
      idle_since_(created_at_) {}

MyConnection::~MyConnection() {
  // A connection left in the middle of an exchange is cut at the socket
  // first, so that freeing its unread result or statement does not wait for
  // the rest of the server's answer.
  if (broken_ && conn_) {
    const int fd = mysql_get_socket(conn_);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  socket_.detach();
  if (stream_res_) mysql_free_result(stream_res_);
  if (stream_stmt_) mysql_stmt_close(stream_stmt_);
  if (conn_) mysql_close(conn_);
}

bool nothing_listens(const MyError& e) {
  if (e.kind() != MyError::Kind::Io) return false;
  switch (e.number()) {
    case CR_UNKNOWN_HOST:
      return true;
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR: {
      // The client ends the text with the socket's error number, "(111)".
      const auto& text = e.text();
      const auto open = text.rfind('(');
      if (open == std::string::npos || text.empty() || text.back() != ')') return false;
      const std::string code = text.substr(open + 1, text.size() - open - 2);
      return code == std::to_string(ECONNREFUSED) || code == std::to_string(EHOSTUNREACH) ||
             code == std::to_string(ENETUNREACH) || code == std::to_string(EADDRNOTAVAIL);
    }
    default:
      return false;
  }
}

MyError MyConnection::last_error() const {
  return make_error(mysql_errno(conn_), mysql_error(conn_), mysql_sqlstate(conn_));
}

MyError MyConnection::stmt_error(st_mysql_stmt* stmt) const {
  if (mysql_stmt_errno(stmt) == 0) return last_error();
  return make_error(mysql_stmt_errno(stmt), mysql_stmt_error(stmt), mysql_stmt_sqlstate(stmt));
}

Task<void> MyConnection::wait_for(int status, int& ready) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<asio::steady_timer> timer;
  if (status & MYSQL_WAIT_TIMEOUT) {
    timer.emplace(executor, std::chrono::milliseconds(mysql_get_timeout_value_ms(conn_)));
  }
  const bool want_read = (status & MYSQL_WAIT_READ) != 0;
  const bool want_write = (status & MYSQL_WAIT_WRITE) != 0;
  if (!want_read && !want_write) {
    if (timer) co_await timer->async_wait(asio::use_awaitable);
    ready = MYSQL_WAIT_TIMEOUT;
    co_return;
  }
  if (!timer) {
    if (want_read) co_await socket_.wait_readable();
    else co_await socket_.wait_writable();
    ready = want_read ? MYSQL_WAIT_READ : MYSQL_WAIT_WRITE;
    co_return;
  }
  std::variant<std::monostate, std::monostate> which;
  if (want_read) which = co_await (socket_.wait_readable() || timer->async_wait(asio::use_awaitable));
  else which = co_await (socket_.wait_writable() || timer->async_wait(asio::use_awaitable));
  ready = which.index() == 0 ? (want_read ? MYSQL_WAIT_READ : MYSQL_WAIT_WRITE) : MYSQL_WAIT_TIMEOUT;
}

template <class Cont>
Task<void> MyConnection::drive(int status, Cont&& cont) {
  while (status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT | MYSQL_WAIT_TIMEOUT)) {
    int ready = 0;
    co_await wait_for(status, ready);
    status = cont(ready);
  }
}

namespace {

void apply_tls(MYSQL* raw, const MyConnectParams& p) {
  using domain::TlsMode;
  if (p.tls_mode == TlsMode::Disable) return;
  const char* ca = p.ssl_ca ? p.ssl_ca->c_str() : nullptr;
  const bool verify = p.tls_mode == TlsMode::VerifyCa || p.tls_mode == TlsMode::VerifyFull;
  // Verification needs a trust anchor: the system bundle when none is named.
  if (verify && !ca) ca = kSystemCaBundle;
  mysql_ssl_set(raw, p.ssl_key ? p.ssl_key->c_str() : nullptr, p.ssl_cert ? p.ssl_cert->c_str() : nullptr,
                verify ? ca : nullptr, nullptr, nullptr);
  if (p.ssl_key_passphrase) mysql_optionsv(raw, MARIADB_OPT_TLS_PASSPHRASE, p.ssl_key_passphrase->c_str());
  // TLS is asked for in every mode but DISABLED; PREFERRED's plain-text
  // fallback is open()'s second attempt.
  my_bool enforce = 1;
  mysql_optionsv(raw, MYSQL_OPT_SSL_ENFORCE, &enforce);
  my_bool identity = p.tls_mode == TlsMode::VerifyFull;
  mysql_optionsv(raw, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &identity);
}

}  // namespace

Task<std::unique_ptr<MyConnection>> MyConnection::open(const MyConnectParams& params,
                                                       std::optional<SteadyTime> deadline) {
  if (params.tls_mode != domain::TlsMode::Prefer) co_return co_await open_once(params, deadline);
  std::optional<MyError> tls_failure;
  try {
    co_return co_await open_once(params, deadline);
  } catch (const MyError& e) {
    if (e.kind() != MyError::Kind::Tls) throw;
    tls_failure = e;
  }
  // PREFERRED: plain text only when the server offers no TLS at all; a
  // failed handshake with a server that does is not retried in the clear.
  if (tls_failure->text().find("not support") == std::string::npos &&
      tls_failure->text().find("doesn't support") == std::string::npos) {
    throw *tls_failure;
  }
  MyConnectParams plain = params;
  plain.tls_mode = domain::TlsMode::Disable;
  co_return co_await open_once(plain, deadline);
}

Task<std::unique_ptr<MyConnection>> MyConnection::open_once(const MyConnectParams& params,
                                                            std::optional<SteadyTime> deadline) {
  auto executor = co_await asio::this_coro::executor;
  MYSQL* raw = mysql_init(nullptr);
  if (!raw) throw MyError(MyError::Kind::Other, "out of memory allocating a connection");
  auto conn = std::make_unique<MyConnection>(Private{}, executor, raw);
  mysql_options(raw, MYSQL_OPT_NONBLOCK, nullptr);
  mysql_options(raw, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(raw, MYSQL_OPT_PROTOCOL, &protocol);
  unsigned int no_infile = 0;
  mysql_options(raw, MYSQL_OPT_LOCAL_INFILE, &no_infile);
  mysql_options(raw, MYSQL_INIT_COMMAND, "SET time_zone = '+00:00'");
  for (const auto& s : params.session_setup) mysql_options(raw, MYSQL_INIT_COMMAND, s.c_str());
  conn->read_only_flag_ = params.read_only;
  if (params.read_only && params.read_only->load()) {
    mysql_options(raw, MYSQL_INIT_COMMAND, "SET SESSION TRANSACTION READ ONLY");
    conn->session_read_only_ = true;
  }
  apply_tls(raw, params);

  MYSQL* ret = nullptr;
  const char* password = params.password ? params.password->c_str() : nullptr;
  const char* db = params.database ? params.database->c_str() : nullptr;
  int status = step(mysql_real_connect_start, &ret, raw, params.host.c_str(), params.user.c_str(), password, db,
                                        params.port, nullptr, CLIENT_FOUND_ROWS);
  while (status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT | MYSQL_WAIT_TIMEOUT)) {
    // A fresh watch per step: the client may move to another address.
    const int fd = mysql_get_socket(raw);
    int ready = MYSQL_WAIT_TIMEOUT;
    if (fd >= 0 && (status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE))) {
      driver::SocketWatch watch(executor);
      watch.attach(fd);
      const bool for_read = (status & MYSQL_WAIT_READ) != 0;
      if (deadline) {
        asio::steady_timer timer(executor, *deadline);
        std::size_t which = 0;
        if (for_read) which = (co_await (watch.wait_readable() || timer.async_wait(asio::use_awaitable))).index();
        else which = (co_await (watch.wait_writable() || timer.async_wait(asio::use_awaitable))).index();
        if (which != 0) throw MyError(MyError::Kind::Io, "timed out while connecting to the server");
      } else if (for_read) {
        co_await watch.wait_readable();
      } else {
        co_await watch.wait_writable();
      }
      watch.detach();
      ready = for_read ? MYSQL_WAIT_READ : MYSQL_WAIT_WRITE;
    } else {
      asio::steady_timer timer(executor, std::chrono::milliseconds(mysql_get_timeout_value_ms(raw)));
      co_await timer.async_wait(asio::use_awaitable);
    }
    status = step(mysql_real_connect_cont, &ret, raw, ready);
  }
  if (!ret) throw conn->last_error();
  conn->socket_.attach(mysql_get_socket(raw));
  co_await conn->start_tracking();
  co_return conn;
}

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

Task<MyRows> MyConnection::query(std::string_view sql) {
  co_await follow_read_only(sql);
  note_session_change(sql);
  BusyGuard guard{*this};
  MyRows out;
  int err = 0;
  int status = step(mysql_real_query_start, &err, conn_, sql.data(), sql.size());
  co_await drive(status, [&](int ready) { return step(mysql_real_query_cont, &err, conn_, ready); });
  if (err) {
    guard.done = true;
    throw last_error();
  }
  bool first = true;
  for (;;) {
    MYSQL_RES* res = nullptr;
    status = step(mysql_store_result_start, &res, conn_);
    co_await drive(status, [&](int ready) { return step(mysql_store_result_cont, &res, conn_, ready); });
    // No result: a statement without rows, or a result the connection
    // lost on its way (the client then forgets the field count, so only
    // the error says which).
    if (!res && (mysql_field_count(conn_) != 0 || mysql_errno(conn_) != 0)) {
      guard.done = true;
      throw last_error();
    }
    if (first && !res) {
      out.affected = mysql_affected_rows(conn_);
      if (const char* info = mysql_info(conn_)) out.info = info;
    } else if (res) {
      // The first result set is the answer; a CALL's later ones come with it.
      MyRows& set = first ? out : out.more.emplace_back();
      set.fields = read_fields(res);
      const unsigned n = mysql_num_fields(res);
      set.rows.reserve(mysql_num_rows(res));
      while (MYSQL_ROW row = mysql_fetch_row(res)) {
        unsigned long* lengths = mysql_fetch_lengths(res);
        auto& cells = set.rows.emplace_back();
        cells.reserve(n);
        for (unsigned i = 0; i < n; ++i) {
          if (row[i]) cells.emplace_back(std::string(row[i], lengths[i]));
          else cells.emplace_back(std::nullopt);
        }
      }
    }
    if (res) mysql_free_result(res);
    note_server_status();
    first = false;
    // A CALL answers with further results (its status last): read them all.
    if (!mysql_more_results(conn_)) break;
    int next = 0;
    status = step(mysql_next_result_start, &next, conn_);
    co_await drive(status, [&](int ready) { return step(mysql_next_result_cont, &next, conn_, ready); });
    if (next > 0) {
      guard.done = true;
      throw last_error();
    }
  }
  guard.done = true;
  co_return out;
}

namespace {

void fill_param_binds(const MyParams& params, std::vector<MYSQL_BIND>& binds, std::vector<my_bool>& nulls,
                      std::vector<unsigned long>& lengths) {
  binds.assign(params.size(), MYSQL_BIND{});
  nulls.assign(params.size(), 0);
  lengths.assign(params.size(), 0);
  for (std::size_t i = 0; i < params.size(); ++i) {
    const MyParam& p = params[i];
    MYSQL_BIND& b = binds[i];
    b.buffer_type = static_cast<enum_field_types>(p.type);
    nulls[i] = p.is_null;
    b.is_null = &nulls[i];
    b.buffer = const_cast<char*>(p.bytes.data());
    lengths[i] = p.bytes.size();
    b.buffer_length = p.bytes.size();
    b.length = &lengths[i];
    b.is_unsigned = p.is_unsigned;
  }
}

}  // namespace

Task<void> MyConnection::close_stmt(st_mysql_stmt* stmt) {
  my_bool ret = 0;
  int status = step(mysql_stmt_close_start, &ret, stmt);
  co_await drive(status, [&](int ready) { return step(mysql_stmt_close_cont, &ret, stmt, ready); });
}

Task<st_mysql_stmt*> MyConnection::prepare_and_run(std::string_view sql, const MyParams& params) {
  MYSQL_STMT* stmt = mysql_stmt_init(conn_);
  if (!stmt) throw last_error();
  int err = 0;
  int status = step(mysql_stmt_prepare_start, &err, stmt, sql.data(), sql.size());
  co_await drive(status, [&](int ready) { return step(mysql_stmt_prepare_cont, &err, stmt, ready); });
  std::optional<MyError> failure;
  if (err) failure = stmt_error(stmt);
  std::vector<MYSQL_BIND> binds;
  std::vector<my_bool> nulls;
  std::vector<unsigned long> lengths;
  if (!failure && mysql_stmt_param_count(stmt) != params.size()) {
    failure = MyError(MyError::Kind::Other, "the statement has " + std::to_string(mysql_stmt_param_count(stmt)) +
                                                " placeholders but " + std::to_string(params.size()) +
                                                " values were given");
  }
  if (!failure && !params.empty()) {
    fill_param_binds(params, binds, nulls, lengths);
    if (mysql_stmt_bind_param(stmt, binds.data())) failure = stmt_error(stmt);
  }
  if (!failure) {
    status = step(mysql_stmt_execute_start, &err, stmt);
    co_await drive(status, [&](int ready) { return step(mysql_stmt_execute_cont, &err, stmt, ready); });
    if (err) failure = stmt_error(stmt);
  }
  if (failure) {
    co_await close_stmt(stmt);
    throw *failure;
  }
  co_return stmt;
}

bool MyConnection::bulk_supported() const {
  unsigned long capabilities = 0;
  unsigned long extended = 0;
  if (mariadb_get_infov(conn_, MARIADB_CONNECTION_SERVER_CAPABILITIES, &capabilities) != 0) return false;
  if (mariadb_get_infov(conn_, MARIADB_CONNECTION_EXTENDED_SERVER_CAPABILITIES, &extended) != 0) return false;
  return (capabilities & CLIENT_MYSQL) == 0 && (extended & (MARIADB_CLIENT_STMT_BULK_OPERATIONS >> 32)) != 0;
}

Task<st_mysql_stmt*> MyConnection::prepare(std::string_view sql) {
  co_await follow_read_only(sql);
  BusyGuard guard{*this};
  MYSQL_STMT* stmt = mysql_stmt_init(conn_);
  if (!stmt) {
    guard.done = true;
    throw last_error();
  }
  int err = 0;
  int status = step(mysql_stmt_prepare_start, &err, stmt, sql.data(), sql.size());
  co_await drive(status, [&](int ready) { return step(mysql_stmt_prepare_cont, &err, stmt, ready); });
  if (err) {
    const MyError failure = stmt_error(stmt);
    co_await close_stmt(stmt);
    guard.done = true;
    throw failure;
  }
  guard.done = true;
  co_return stmt;
}

std::size_t MyConnection::param_count(st_mysql_stmt* stmt) { return mysql_stmt_param_count(stmt); }

// The request being sent or answered: the rows the client reads through
// the bind callback, and where the exchange stands.
struct MyConnection::BulkRequest {
  const MyParam* params = nullptr;
  std::size_t columns = 0;
  std::vector<unsigned long> lengths;
  std::vector<char> indicators;
  std::vector<MYSQL_BIND> binds;
  st_mysql_stmt* stmt = nullptr;
  int status = 0;
  int err = 0;
  bool pending = false;
};

namespace {

// Points the column binds at row `row`'s values; the client reads them
// before asking for the next row.
my_bool bind_bulk_row(void* data, MYSQL_BIND* binds, unsigned int row) {
  struct Rows {
    const MyParam* params;
    std::size_t columns;
    unsigned long* lengths;
    char* indicators;
  };
  auto& rows = *static_cast<const Rows*>(data);
  const MyParam* values = rows.params + static_cast<std::size_t>(row) * rows.columns;
  for (std::size_t c = 0; c < rows.columns; ++c) {
    const MyParam& p = values[c];
    MYSQL_BIND& b = binds[c];
    b.buffer = const_cast<char*>(p.bytes.data());
    b.buffer_length = p.bytes.size();
    rows.lengths[c] = p.bytes.size();
    rows.indicators[c] = p.is_null ? STMT_INDICATOR_NULL : STMT_INDICATOR_NONE;
  }
  return 0;
}

}  // namespace

bool MyConnection::bulk_pending() const noexcept { return bulk_ && bulk_->pending; }

Task<void> MyConnection::start_bulk(st_mysql_stmt* stmt, const MyParam* params, std::size_t columns,
                                    std::size_t rows) {
  BusyGuard guard{*this};
  if (!bulk_) bulk_ = std::make_unique<BulkRequest>();
  BulkRequest& r = *bulk_;
  r.params = params;
  r.columns = columns;
  r.lengths.assign(columns, 0);
  r.indicators.assign(columns, STMT_INDICATOR_NONE);
  r.binds.assign(columns, MYSQL_BIND{});
  r.stmt = stmt;
  r.err = 0;
  r.status = 0;
  for (std::size_t c = 0; c < columns; ++c) {
    MYSQL_BIND& b = r.binds[c];
    b.buffer_type = MYSQL_TYPE_NULL;
    for (std::size_t row = 0; row < rows; ++row) {
      const MyParam& p = params[row * columns + c];
      if (p.is_null) continue;
      b.buffer_type = static_cast<enum_field_types>(p.type);
      b.is_unsigned = p.is_unsigned;
      break;
    }
    b.length = &r.lengths[c];
    b.u.indicator = &r.indicators[c];
  }
  struct Rows {
    const MyParam* params;
    std::size_t columns;
    unsigned long* lengths;
    char* indicators;
  } data{params, columns, r.lengths.data(), r.indicators.data()};
  bind_bulk_row(&data, r.binds.data(), 0);
  unsigned int size = static_cast<unsigned int>(rows);
  if (rows == 0 || mysql_stmt_attr_set(stmt, STMT_ATTR_CB_USER_DATA, &data) ||
      mysql_stmt_attr_set(stmt, STMT_ATTR_CB_PARAM, reinterpret_cast<const void*>(&bind_bulk_row)) ||
      mysql_stmt_attr_set(stmt, STMT_ATTR_ARRAY_SIZE, &size) || mysql_stmt_bind_param(stmt, r.binds.data())) {
    const MyError failure = rows == 0 ? MyError(MyError::Kind::Other, "a bulk request needs rows") : stmt_error(stmt);
    guard.done = true;
    throw failure;
  }
  // The client writes the whole request before it waits for the answer;
  // the rows are read (through the callback) before anything is sent.
  r.status = step(mysql_stmt_execute_start, &r.err, stmt);
  while (r.status & MYSQL_WAIT_WRITE) {
    int ready = 0;
    co_await wait_for(r.status, ready);
    r.status = step(mysql_stmt_execute_cont, &r.err, stmt, ready);
  }
  r.pending = true;
  guard.done = true;
  // Out of step until the answer is read.
  broken_ = true;
}

Task<std::uint64_t> MyConnection::finish_bulk() {
  if (!bulk_pending()) co_return 0;
  BulkRequest& r = *bulk_;
  co_await drive(r.status, [&](int ready) { return step(mysql_stmt_execute_cont, &r.err, r.stmt, ready); });
  r.pending = false;
  broken_ = false;
  if (r.err) throw stmt_error(r.stmt);
  note_server_status();
  co_return mysql_stmt_affected_rows(r.stmt);
}

Task<void> MyConnection::close_statement(st_mysql_stmt* stmt) {
  BusyGuard guard{*this};
  co_await close_stmt(stmt);
  guard.done = true;
}

void MyConnection::bind_stream_results(st_mysql_stmt* stmt) {
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
  stream_fields_ = meta ? read_fields(meta) : std::vector<MyField>{};
  if (meta) mysql_free_result(meta);
  const std::size_t n = stream_fields_.size();
  cell_buffers_.assign(n, std::string());
  cell_lengths_.assign(n, 0);
  cell_nulls_.assign(n, 0);
  cell_errors_.assign(n, 0);
  result_binds_ = std::make_unique<MYSQL_BIND[]>(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Every column as text: the client writes numbers, dates and times the
    // way the text protocol does, so both paths give the same cells.
    cell_buffers_[i].resize(std::clamp<unsigned long>(stream_fields_[i].length + 1, 64, 65536));
    MYSQL_BIND& b = result_binds_[i];
    b = MYSQL_BIND{};
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = cell_buffers_[i].data();
    b.buffer_length = cell_buffers_[i].size();
    b.length = &cell_lengths_[i];
    b.is_null = reinterpret_cast<my_bool*>(&cell_nulls_[i]);
    b.error = reinterpret_cast<my_bool*>(&cell_errors_[i]);
  }
  if (n) mysql_stmt_bind_result(stmt, result_binds_.get());
}

Task<MyRows> MyConnection::execute(std::string_view sql, const MyParams& params) {
  MyRows out;
  co_await start_stream(sql, params, true);
  out.fields = stream_fields_;
  if (stream_stmt_ == nullptr) {
    out.affected = last_affected_;  // no result set
    co_return out;
  }
  while (const MyRow* row = co_await next_row()) {
    auto& cells = out.rows.emplace_back();
    cells.reserve(row->size());
    for (const auto& c : *row) {
      if (c) cells.emplace_back(std::string(*c));
      else cells.emplace_back(std::nullopt);
    }
  }
  co_return out;
}

Task<MyRows> MyConnection::read_catalogue(std::string_view sql, const MyParams& params) {
  const bool changed_before = session_changed_;
  auto rows = co_await execute(sql, params);
  session_changed_ = changed_before;
  co_return rows;
}

Task<void> MyConnection::start_stream(std::string_view sql, const MyParams& params, bool prepared) {
  co_await follow_read_only(sql);
  note_session_change(sql);
  BusyGuard guard{*this};
  stream_fields_.clear();
  last_affected_ = 0;
  if (prepared) {
    MYSQL_STMT* stmt = nullptr;
    try {
      stmt = co_await prepare_and_run(sql, params);
    } catch (const MyError&) {
      guard.done = true;
      throw;
    }
    if (mysql_stmt_field_count(stmt) == 0) {
      last_affected_ = mysql_stmt_affected_rows(stmt);
      note_server_status();
      co_await close_stmt(stmt);
      guard.done = true;
      co_return;
    }
    stream_stmt_ = stmt;
    bind_stream_results(stmt);
    current_.assign(stream_fields_.size(), std::nullopt);
    stream_tls_ = mysql_get_ssl_cipher(conn_) != nullptr;
    guard.done = true;
    co_return;
  }
  int err = 0;
  int status = step(mysql_real_query_start, &err, conn_, sql.data(), sql.size());
  co_await drive(status, [&](int ready) { return step(mysql_real_query_cont, &err, conn_, ready); });
  guard.done = true;
  if (err) throw last_error();
  MYSQL_RES* res = mysql_use_result(conn_);
  if (!res) {
    if (mysql_field_count(conn_) != 0 || mysql_errno(conn_) != 0) throw last_error();
    last_affected_ = mysql_affected_rows(conn_);
    note_server_status();
    co_return;
  }
  stream_res_ = res;
  stream_fields_ = read_fields(res);
  current_.assign(stream_fields_.size(), std::nullopt);
  stream_tls_ = mysql_get_ssl_cipher(conn_) != nullptr;
}

Task<const MyRow*> MyConnection::next_row() {
  const MyRow* out = nullptr;
  co_await read_rows(1, [&](const MyRow& row) { out = &row; });
  co_return out;
}

Task<bool> MyConnection::read_rows(std::size_t max, const std::function<void(const MyRow&)>& take) {
  // Rows the client already holds are read without a suspension; only a
  // fetch that needs the network waits on the socket.
  ReadLowWater low_water(mysql_get_socket(conn_));
  for (std::size_t taken = 0; taken < max; ++taken) {
    if (!stream_res_ && !stream_stmt_) co_return false;
    BusyGuard guard{*this};
    if (stream_res_) {
      MYSQL_ROW row = nullptr;
      const bool tls = stream_tls_;
      int status = fetch_step(tls, mysql_fetch_row_start, &row, stream_res_);
      if (status) {
        const auto cont = [&](int ready) { return fetch_step(tls, mysql_fetch_row_cont, &row, stream_res_, ready); };
        status = wait_here_for_read(mysql_get_socket(conn_), status, low_water, cont);
        if (status) co_await drive(status, cont);
      }
      if (!row) {
        low_water.lower();
        const unsigned number = mysql_errno(conn_);
        std::optional<MyError> failure;
        if (number) failure = last_error();
        try {
          co_await finish_stream();
        } catch (const MyError& e) {
          if (!failure) failure = e;
        }
        guard.done = true;
        if (failure) throw *failure;
        co_return false;
      }
      const unsigned long* lengths = mysql_fetch_lengths(stream_res_);
      for (std::size_t i = 0; i < current_.size(); ++i) {
        if (row[i]) current_[i] = std::string_view(row[i], lengths[i]);
        else current_[i] = std::nullopt;
      }
    } else {
      int rc = 0;
      const bool tls = stream_tls_;
      int status = fetch_step(tls, mysql_stmt_fetch_start, &rc, stream_stmt_);
      if (status) {
        const auto cont = [&](int ready) { return fetch_step(tls, mysql_stmt_fetch_cont, &rc, stream_stmt_, ready); };
        status = wait_here_for_read(mysql_get_socket(conn_), status, low_water, cont);
        if (status) co_await drive(status, cont);
      }
      if (rc == MYSQL_NO_DATA || rc == 1) {
        low_water.lower();
        std::optional<MyError> failure;
        if (rc == 1 || mysql_stmt_errno(stream_stmt_) != 0) failure = stmt_error(stream_stmt_);
        else if (mysql_errno(conn_) != 0) failure = last_error();
        try {
          co_await finish_stream();
        } catch (const MyError& e) {
          if (!failure) failure = e;
        }
        guard.done = true;
        if (failure) throw *failure;
        co_return false;
      }
      for (std::size_t i = 0; i < current_.size(); ++i) {
        if (cell_nulls_[i]) {
          current_[i] = std::nullopt;
          continue;
        }
        if (cell_lengths_[i] > cell_buffers_[i].size()) {
          // Longer than the buffer: read the whole cell, from the row the
          // client already holds.
          cell_buffers_[i].resize(cell_lengths_[i]);
          MYSQL_BIND b = result_binds_[i];
          b.buffer = cell_buffers_[i].data();
          b.buffer_length = cell_buffers_[i].size();
          mysql_stmt_fetch_column(stream_stmt_, &b, static_cast<unsigned>(i), 0);
          result_binds_[i].buffer = cell_buffers_[i].data();
          result_binds_[i].buffer_length = cell_buffers_[i].size();
          mysql_stmt_bind_result(stream_stmt_, result_binds_.get());
        }
        current_[i] = std::string_view(cell_buffers_[i].data(), cell_lengths_[i]);
      }
    }
    // A taker that throws leaves the connection mid-result: broken.
    take(current_);
    guard.done = true;
  }
  co_return true;
}

Task<void> MyConnection::finish_stream() {
  if (stream_res_) {
    mysql_free_result(stream_res_);
    stream_res_ = nullptr;
    note_server_status();
    // A CALL's status result follows its rows; a connection lost before
    // it came fails the stream, since the server never said it ended.
    while (mysql_more_results(conn_)) {
      int next = 0;
      int status = step(mysql_next_result_start, &next, conn_);
      co_await drive(status, [&](int ready) { return step(mysql_next_result_cont, &next, conn_, ready); });
      if (next > 0) throw last_error();
      if (next != 0) break;
      if (MYSQL_RES* extra = mysql_use_result(conn_)) {
        MYSQL_ROW row = nullptr;
        do {
          int s = step(mysql_fetch_row_start, &row, extra);
          co_await drive(s, [&](int ready) { return step(mysql_fetch_row_cont, &row, extra, ready); });
        } while (row);
        mysql_free_result(extra);
        if (mysql_errno(conn_) != 0) throw last_error();
        note_server_status();
      } else if (mysql_errno(conn_) != 0) {
        throw last_error();
      } else {
        note_server_status();
      }
    }
  }
  if (stream_stmt_) {
    auto* stmt = stream_stmt_;
    stream_stmt_ = nullptr;
    // The end of a prepared statement's rows carries no session-state
    // flag: what it called may have changed the session, so it counts as
    // changed.
    session_changed_ = true;
    co_await close_stmt(stmt);
  }
}

Task<bool> MyConnection::ping() {
  BusyGuard guard{*this};
  int ret = 0;
  int status = step(mysql_ping_start, &ret, conn_);
  co_await drive(status, [&](int ready) { return step(mysql_ping_cont, &ret, conn_, ready); });
  guard.done = true;
  co_return ret == 0;
}

bool MyConnection::check_alive() const {
  if (broken_ || streaming()) return false;
  const int fd = mysql_get_socket(conn_);
  if (fd < 0) return false;
  char byte = 0;
  const auto n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

int MyConnection::socket_fd() const { return mysql_get_socket(conn_); }

std::uint64_t MyConnection::thread_id() const { return mysql_thread_id(conn_); }

std::string MyConnection::server_version() const {
  const char* v = mysql_get_server_info(conn_);
  return v ? v : "";
}

std::string MyConnection::tls_cipher() const {
  const char* c = mysql_get_ssl_cipher(conn_);
  return c ? c : "";
}

std::string MyConnection::tls_version() const {
  if (!mysql_get_ssl_cipher(conn_)) return "";
  const char* version = nullptr;
  if (mariadb_get_infov(conn_, MARIADB_CONNECTION_TLS_VERSION, &version) != 0 || !version) return "";
  return version;
}

}  // namespace korvanest::providers::database::mysql
