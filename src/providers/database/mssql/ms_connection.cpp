#include "providers/database/mssql/ms_connection.hpp"

#include <sybfront.h>
#include <sybdb.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

#include "providers/database/mssql/ms_client_config.hpp"

namespace korvanest::providers::database::mssql {

namespace {

DBPROCESS* proc(void* p) { return static_cast<DBPROCESS*>(p); }

// Where a login's failures go while there is no session to route them to.
struct LoginSink {
  std::optional<MsError> server;
  std::optional<std::string> client;
  // The exchange failed on a connected socket with no system error: the
  // TLS handshake (a certificate refused) or a peer that speaks no TDS.
  bool exchange_refused = false;
  // The socket was refused or could not reach the host, or the name did not resolve.
  bool nothing_listens = false;
};
thread_local LoginSink* t_login = nullptr;

MsConnection* routed(DBPROCESS* dbproc) {
  if (!dbproc) return nullptr;
  return reinterpret_cast<MsConnection*>(dbgetuserdata(dbproc));
}

int message_handler(DBPROCESS* dbproc, DBINT number, int state, int severity, char* text, char*, char*, int) {
  // Severity 10 and below are information ("Changed database context").
  if (severity <= 10) return 0;
  if (auto* conn = routed(dbproc)) {
    conn->on_server_message(number, state, severity, text ? text : "");
  } else if (t_login) {
    t_login->server = MsError(MsError::Kind::Login, text ? text : "", number, state, severity);
  }
  return 0;
}

int error_handler(DBPROCESS* dbproc, int severity, int dberr, int os_error_number, char* text, char* os_text) {
  if (auto* conn = routed(dbproc)) {
    conn->on_client_error(severity, dberr, text, os_text);
  } else if (t_login && dberr != SYBESMSG) {
    std::string t = text ? text : "";
    const bool os_error = os_text && *os_text && std::string_view(os_text) != "Success";
    if (os_error) t += std::string(" (") + os_text + ")";
    if (!t_login->client) {
      t_login->client = t;
      t_login->exchange_refused = dberr == SYBEFCON && !os_error;
    }
    if (dberr == SYBEUHST || os_error_number == ECONNREFUSED || os_error_number == EHOSTUNREACH ||
        os_error_number == ENETUNREACH) {
      t_login->nothing_listens = true;
    }
  }
  return INT_CANCEL;
}

int tds_type_of_client_type(int t) {
  switch (t) {
    case SYBCHAR: case SYBVARCHAR: return 0xE7;
    case SYBTEXT: return 0x23;
    case SYBNTEXT: return 0x63;
    case SYBBINARY: case SYBVARBINARY: return 0xA5;
    case SYBIMAGE: return 0x22;
    case SYBBITN: return 0x68;
    case SYBFLTN: return 0x6D;
    case SYBMONEYN: return 0x3C;
    case SYBDATETIMN: return 0x3D;
    default: return t;  // the fixed types share their codes with TDS
  }
}

// db-lib sends a text as nvarchar up to 4,000 bytes and a longer one as
// varchar text in the server's code page, which loses what it cannot hold:
// longer texts go as Unicode ntext, which the server reads into the declared
// nvarchar(max).
int long_text_type(std::size_t bytes) { return bytes > 4000 ? SYBNTEXT : SYBVARCHAR; }

int check_interrupt(void* dbproc) {
  auto* conn = routed(static_cast<DBPROCESS*>(dbproc));
  return conn && conn->cancel_requested() ? TRUE : FALSE;
}

int handle_interrupt(void*) { return INT_CANCEL; }

}  // namespace

void ensure_dblib_ready() {
  static std::once_flag once;
  static std::string path;
  std::call_once(once, [] {
    dbinit();
    dberrhandle(error_handler);
    dbmsghandle(message_handler);
    path = client_config_path();
    dbsetifile(path.data());
    dbsetlogintime(15);
  });
}

MsConnection::MsConnection(Private, void* dbproc) : dbproc_(dbproc) { fd_ = dbiordesc(proc(dbproc)); }

MsConnection::~MsConnection() {
  if (dbproc_) {
    dbsetuserdata(proc(dbproc_), nullptr);
    dbclose(proc(dbproc_));
  }
}

std::unique_ptr<MsConnection> MsConnection::open(const MsLoginParams& params) {
  ensure_dblib_ready();
  LOGINREC* login = dblogin();
  if (!login) throw MsError(MsError::Kind::Client, "Failed to allocate a login record");
  DBSETLUSER(login, params.user.c_str());
  DBSETLPWD(login, params.password.c_str());
  DBSETLCHARSET(login, "UTF-8");
  dbsetlversion(login, DBVERSION_74);
  if (params.database && !params.database->empty()) DBSETLDBNAME(login, params.database->c_str());
  LoginSink sink;
  t_login = &sink;
  DBPROCESS* p = dbopen(login, params.section.c_str());
  t_login = nullptr;
  dbloginfree(login);
  if (!p) {
    if (sink.server) throw *sink.server;
    // A refused certificate does not get better by trying again until the
    // deadline: it is reported at once.
    if (sink.exchange_refused) {
      throw MsError(MsError::Kind::Client, *sink.client + ": the TLS handshake or the login exchange did not complete");
    }
    MsError failure(MsError::Kind::Io, sink.client.value_or("Unable to connect to the server"));
    if (sink.nothing_listens) failure.mark_nothing_listens();
    throw failure;
  }
  auto conn = std::make_unique<MsConnection>(Private{}, p);
  dbsetuserdata(p, reinterpret_cast<BYTE*>(conn.get()));
  dbsetinterrupt(p, check_interrupt, handle_interrupt);
  return conn;
}

void MsConnection::on_server_message(std::int32_t number, int state, int severity, const char* text) {
  // The first error of a request is the one that explains it.
  if (!server_error_) server_error_ = MsError(MsError::Kind::Server, text, number, state, severity);
}

void MsConnection::on_client_error(int, int dberr, const char* text, const char* os_text) {
  if (dberr == SYBESMSG) return;  // the server's own message says it better
  // A byte the column's code page leaves undefined (0x81 in code page 1252)
  // arrives as '?': the rows are good otherwise, the result says so.
  if (dberr == SYBEICONVI || dberr == SYBEICONVIU) {
    characters_lost_ = true;
    return;
  }
  std::string t = text ? text : "";
  if (os_text && *os_text && std::string_view(os_text) != "Success") t += std::string(" (") + os_text + ")";
  if (!client_error_) {
    client_error_ = t;
    client_dberr_ = dberr;
  }
}

namespace {

// What happened to a session db-lib found dead, from the client error it
// reported (db-lib drops a connection whose packets it cannot read without
// reporting anything).
std::string lost_session_text(const std::optional<std::string>& client, int dberr) {
  if (!client) {
    return "Protocol error: the SQL Server's reply could not be read (a malformed packet, or a connection closed "
           "while it was read), and the connection was dropped";
  }
  switch (dberr) {
    case SYBEBTOK: return "Protocol error: the SQL Server sent a malformed reply (" + *client + ")";
    case SYBESEOF: return "Connection lost: the SQL Server closed the connection";
    case SYBETIME: return "Connection lost: the SQL Server did not answer in time";
    default: return "Connection lost: " + *client;
  }
}

}  // namespace

MsError MsConnection::take_error(const char* fallback) {
  std::optional<MsError> server = std::move(server_error_);
  std::optional<std::string> client = std::move(client_error_);
  const int dberr = std::exchange(client_dberr_, 0);
  server_error_.reset();
  client_error_.reset();
  if (cancel_.load()) {
    busy_ = false;
    return MsError(MsError::Kind::Cancelled, "Query was cancelled");
  }
  if (server) return *server;
  if (dbdead(proc(dbproc_))) {
    dead_ = true;
    busy_ = false;
    return MsError(MsError::Kind::Io, lost_session_text(client, dberr));
  }
  return MsError(MsError::Kind::Client, client.value_or(fallback));
}

void MsConnection::send(const std::string& sql, const std::vector<MsParam>& params) {
  DBPROCESS* p = proc(dbproc_);
  server_error_.reset();
  client_error_.reset();
  characters_lost_ = false;
  columns_.clear();
  if (cancel_.load()) throw MsError(MsError::Kind::Cancelled, "Query was cancelled");
  RETCODE rc = FAIL;
  if (params.empty()) {
    if (dbcmd(p, sql.c_str()) == SUCCEED) rc = dbsqlsend(p);
  } else {
    std::string declarations;
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (i) declarations += ", ";
      declarations += "@P" + std::to_string(i + 1) + " " + params[i].declaration;
    }
    rc = dbrpcinit(p, "sp_executesql", 0);
    auto text_param = [&](const char* name, const std::string& text) {
      return dbrpcparam(p, name, 0, long_text_type(text.size()), -1, static_cast<DBINT>(text.size()),
                        reinterpret_cast<BYTE*>(const_cast<char*>(text.data())));
    };
    if (rc == SUCCEED) rc = text_param("@stmt", sql);
    if (rc == SUCCEED) rc = text_param("@params", declarations);
    for (std::size_t i = 0; i < params.size() && rc == SUCCEED; ++i) {
      const auto& v = params[i];
      const std::string name = "@P" + std::to_string(i + 1);
      const int type = v.type == SYBVARCHAR && !v.is_null ? long_text_type(v.data.size()) : v.type;
      rc = dbrpcparam(p, name.c_str(), 0, type, v.maxlen, v.is_null ? 0 : static_cast<DBINT>(v.data.size()),
                      v.is_null ? nullptr : const_cast<BYTE*>(v.data.data()));
    }
    if (rc == SUCCEED) rc = dbrpcsend(p);
  }
  if (rc != SUCCEED) {
    dbfreebuf(p);
    throw take_error("Failed to send the statement");
  }
  busy_ = true;
  if (dbsqlok(p) != SUCCEED) {
    MsError e = take_error("The server refused the statement");
    drain();
    throw e;
  }
}

void MsConnection::read_columns() {
  DBPROCESS* p = proc(dbproc_);
  columns_.clear();
  const int n = dbnumcols(p);
  for (int i = 1; i <= n; ++i) {
    DBCOL2 info;
    std::memset(&info, 0, sizeof info);
    info.SizeOfStruct = sizeof info;
    MsColumn c;
    const char* name = dbcolname(p, i);
    c.name = name ? name : "";
    c.client_type = dbcoltype(p, i);
    if (dbcolinfo(p, CI_REGULAR, i, 0, reinterpret_cast<DBCOL*>(&info)) == SUCCEED) {
      c.server_type = info.ServerType;
      c.max_length = info.ServerMaxLength;
      c.precision = info.Precision;
      c.scale = info.Scale;
    }
    // db-lib 1.3 leaves the server's type empty: name it from the form the
    // value arrives in (character data arrives alike for varchar and nvarchar).
    if (c.server_type == 0) c.server_type = tds_type_of_client_type(c.client_type);
    columns_.push_back(std::move(c));
  }
}

bool MsConnection::next_result() {
  DBPROCESS* p = proc(dbproc_);
  const RETCODE rc = dbresults(p);
  if (rc == NO_MORE_RESULTS) {
    busy_ = false;
    // A session that died on the way is no answer, even an empty one.
    if (server_error_ || cancel_.load() || dbdead(p)) throw take_error("The statement failed");
    return false;
  }
  if (rc != SUCCEED) {
    MsError e = take_error("The statement failed");
    drain();
    throw e;
  }
  read_columns();
  return true;
}

std::optional<std::uint64_t> MsConnection::count() const {
  DBPROCESS* p = proc(dbproc_);
  if (!dbiscount(p)) return std::nullopt;
  const DBINT n = dbcount(p);
  if (n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

bool MsConnection::next_row() {
  DBPROCESS* p = proc(dbproc_);
  if (cancel_.load()) {
    dbcancel(p);
    busy_ = false;
    throw MsError(MsError::Kind::Cancelled, "Query was cancelled");
  }
  const STATUS rc = dbnextrow(p);
  if (rc == REG_ROW) return true;
  if (rc == NO_MORE_ROWS) {
    if (server_error_ || dbdead(p)) throw take_error("The statement failed");
    return false;
  }
  if (rc == FAIL) {
    MsError e = take_error("Failed to read a row");
    drain();
    throw e;
  }
  return true;  // a compute row: read on like a regular one
}

std::optional<std::pair<const std::uint8_t*, std::size_t>> MsConnection::cell(int column) const {
  DBPROCESS* p = proc(dbproc_);
  const BYTE* data = dbdata(p, column + 1);
  if (!data) return std::nullopt;
  return std::make_pair(static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(dbdatlen(p, column + 1)));
}

void MsConnection::drain() {
  DBPROCESS* p = proc(dbproc_);
  if (!busy_) return;
  if (cancel_.load() || dbdead(p)) {
    dbcancel(p);
  } else {
    for (RETCODE rc = dbresults(p); rc == SUCCEED; rc = dbresults(p)) {
      while (true) {
        const STATUS row = dbnextrow(p);
        if (row == NO_MORE_ROWS || row == FAIL) break;
      }
    }
  }
  busy_ = false;
  server_error_.reset();
  client_error_.reset();
}

int MsConnection::spid() const { return dbspid(proc(dbproc_)); }

bool MsConnection::check_alive() const { return !dead_ && !dbdead(proc(dbproc_)); }

bool MsConnection::broken() const { return dead_ || busy_ || dbdead(proc(dbproc_)); }

}  // namespace korvanest::providers::database::mssql
