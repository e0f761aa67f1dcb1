// The provider value, its connection (connect, liveness, the frame every
// server operation runs in) and the contract answers that need no server.
#include "providers/database/redis/redis_provider.hpp"

#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>

#include "providers/database/redis/redis_text.hpp"
#include "sql/nosql_builders.hpp"
#include "support/redact.hpp"

namespace korvanest::providers::database::redis {

namespace {

bool has_text(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// A refused login, whichever way the server words it.
bool is_auth_failure(std::string_view text) {
  // The text is searched as a whole because the server's words may stand inside a longer message.
  // The comparison is case-sensitive.
  return has_text(text, "NOAUTH") || has_text(text, "WRONGPASS") || has_text(text, "invalid password") ||
         has_text(text, "invalid username-password");
}

std::string read_tls_file(const std::string& path) {
  // Binary mode keeps the bytes as they are on disk. An empty file gives an empty string; only a
  // file that cannot be opened throws.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw AppError(ErrorCode::SYS_001,
                   "Failed to read TLS certificate '" + path + "': " + std::string(std::strerror(errno)));
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The TLS side of the endpoint from the saved connection's mode and files.
// prefer/require encrypt without verifying; a verify mode always verifies
// (a "#insecure" fragment does not weaken it).
RespTls tls_material(const std::optional<domain::TlsSettings>& settings, bool insecure_fragment) {
  RespTls tls;
  // Without saved settings the URL alone decides: full verification unless its fragment asks for
  // none.
  if (!settings) {
    tls.verify = insecure_fragment ? TlsVerify::None : TlsVerify::Full;
    return tls;
  }
  switch (settings->mode) {
    case domain::TlsMode::VerifyFull: tls.verify = TlsVerify::Full; break;
    case domain::TlsMode::VerifyCa: tls.verify = TlsVerify::Chain; break;
    // Disable does not arrive here, because connect_with_config passes the settings on only for
    // the other modes.
    default: tls.verify = TlsVerify::None; break;
  }
  const auto& cert = settings->client_cert;
  const auto& key = settings->client_key;
  // An empty path counts as not set. The certificate and the key are useful only together, so one
  // without the other is refused before any file is read.
  const bool has_cert = cert && !cert->empty();
  const bool has_key = key && !key->empty();
  if (has_key && !has_cert) throw AppError(ErrorCode::VALID_007, "Redis client key requires a client certificate");
  if (has_cert && !has_key) throw AppError(ErrorCode::VALID_007, "Redis client certificate requires a client key");
  if (has_cert) {
    tls.cert_pem = read_tls_file(*cert);
    tls.key_pem = read_tls_file(*key);
    if (settings->client_key_password && !settings->client_key_password->empty()) {
      tls.key_password = settings->client_key_password;
    }
  }
  if (settings->ca_cert && !settings->ca_cert->empty()) tls.ca_pem = read_tls_file(*settings->ca_cert);
  return tls;
}

std::string timeout_seconds_text(std::chrono::milliseconds t) {
  // The cast drops fractions, so 1500 ms reads "1 second" and 500 ms reads "0 seconds".
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t).count();
  return std::to_string(s) + (s == 1 ? " second" : " seconds");
}

}  // namespace

std::uint64_t parse_redis_database(std::string_view name) {
  std::string_view rest = name;
  // Both "db3" and "3" give 3. A bare "db" leaves nothing and is refused below.
  if (rest.size() >= 2 && rest.starts_with("db")) rest.remove_prefix(2);
  // from_chars does not accept a plus sign, so a single one is removed by hand.
  if (rest.starts_with('+')) rest.remove_prefix(1);
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  // Parsing has to use up the whole text: "3x" stops early, a number too big for 64 bits sets ec,
  // and "++3" still starts with a sign; each of them throws. The empty check comes first because
  // front() on an empty view is undefined. Whether the server has a database with that number
  // shows only when it is selected.
  if (rest.empty() || ec != std::errc() || p != rest.data() + rest.size() || rest.front() < '0' ||
      rest.front() > '9') {
    throw AppError(ErrorCode::QUERY_001, "Invalid Redis database name: " + std::string(name));
  }
  return v;
}

namespace {

// The client's clause with the server named ("the server closed ..." as
// "the Redis server closed ...").
std::string redis_clause(std::string text) {
  for (std::string_view plain : {std::string_view("the server"), std::string_view("malformed reply from the server")}) {
    // The 6 is the length of "server". From "the server closed" the prefix is "the server", ten
    // characters; its first four, "the ", are kept, "Redis server" is put in, and " closed"
    // follows.
    if (text.starts_with(plain)) return std::string(plain.substr(0, plain.size() - 6)) + "Redis server" + text.substr(plain.size());
  }
  return text;
}

}  // namespace

// Failures of the connection become CONN_011, while an error the server itself replied with
// becomes QUERY_001, so callers can tell a lost link from a refused command. The client's text
// goes through redact_secrets in either case.
AppError map_redis_error(const RespError& error) {
  std::string text = redact_secrets(error.what());
  switch (error.kind()) {
    case RespError::Kind::Protocol: {
      // A reply the client cannot read says so: the server is reachable.
      text = redis_clause(std::move(text));
      // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
      if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
      return AppError(ErrorCode::CONN_011, text + " (the connection was closed)");
    }
    case RespError::Kind::Closed: return AppError(ErrorCode::CONN_011, "Connection lost — " + redis_clause(std::move(text)));
    case RespError::Kind::Timeout:
      return AppError(ErrorCode::CONN_011, "Timed out — " + redis_clause(std::move(text)) + " (the connection was closed)");
    case RespError::Kind::Io:
    case RespError::Kind::Tls:
      return AppError(ErrorCode::CONN_011, "Connection lost — the Redis server is unreachable: " + text);
    // Leaves the switch for the return below, which uses the server's own wording without a
    // prefix.
    case RespError::Kind::Server: break;
  }
  return AppError(ErrorCode::QUERY_001, server_text(error.what()));
}

std::string server_text(std::string_view text) { return redact_secrets(text); }

void select_database(RespConnection& conn, std::uint64_t db) {
  // The connection remembers its database, so selecting the same one again costs no round trip.
  if (conn.database() == db) return;
  const std::string op = "SELECT " + std::to_string(db);
  try {
    RespReply r = conn.call({"SELECT", std::to_string(db)});
    // Raised as an exception so that a refused SELECT and a broken connection go through the same
    // handler and both get the "op" context.
    if (r.is_error()) throw RespError(RespError::Kind::Server, r.text);
    // Recorded only after the server has agreed; after a failure the old number stays and the next
    // call sends SELECT again.
    conn.set_database(db);
  } catch (const RespError& e) {
    AppError err = map_redis_error(e);
    err.add_context("op", op);
    throw err;
  }
}

RedisProvider::RedisProvider(ProviderConfig config) : config_(std::move(config)) {}
RedisProvider::~RedisProvider() = default;

// The caller gets a shared pointer of its own, so the link outlives a disconnect that happens
// while an operation still uses it.
std::shared_ptr<RedisLink> RedisProvider::link() const {
  std::lock_guard lock(state_mutex_);
  if (!link_) throw AppError(ErrorCode::CONN_008, "Not connected to Redis");
  return link_;
}

// Reconnects on demand: a connection that is missing or no longer usable is dropped and a new one
// opened from the stored endpoint. If that fails, link.conn stays empty and the next call tries
// again. No lock is taken here, so two callers must not run this on the same link at once.
RespConnection& RedisProvider::usable_connection(RedisLink& link) {
  if (link.conn && link.conn->usable()) return *link.conn;
  link.conn.reset();
  try {
    link.conn = RespConnection::open(link.endpoint, Clock::now() + link.connect_timeout);
  } catch (const RespError& e) {
    throw AppError(ErrorCode::CONN_011, "Connection lost — the Redis server is unreachable: " + redact_secrets(e.what()));
  }
  // The timeout belongs to the connection object, so each newly opened one has to be given it
  // again.
  link.conn->set_io_timeout(link.io_timeout);
  return *link.conn;
}

std::uint64_t RedisProvider::selected_database_number() const {
  std::lock_guard lock(state_mutex_);
  // Before the first successful connect no number is stored and the answer is 0, the database
  // Redis itself starts in. disconnect leaves the number in place.
  return selected_.value_or(0);
}

const ProviderConfig& RedisProvider::config() const {
  std::lock_guard lock(state_mutex_);
  return config_;
}

Task<void> RedisProvider::connect(std::string connection_string) const {
  co_await connect_with_config(std::move(connection_string), domain::default_connection_config());
}

Task<void> RedisProvider::connect_with_config(std::string connection_string, ProviderConfig config) const {
  {
    std::lock_guard lock(state_mutex_);
    // Stored before anything can fail, so the new configuration, its read-only setting included,
    // holds even when the attempt below throws. The link is different: it is replaced only at the
    // end, and a failed attempt leaves the earlier one in use.
    config_ = config;
  }
  ParsedRedisUrl parsed;
  try {
    parsed = parse_redis_url(connection_string);
  } catch (const std::invalid_argument& e) {
    throw AppError(ErrorCode::CONN_001, std::string("Failed to create Redis client: ") + e.what());
  }
  const bool wants_tls = config.tls && config.tls->mode != domain::TlsMode::Disable;
  if (wants_tls || parsed.tls) {
    // Settings that ask for encryption together with a plain redis URL are refused, so the
    // connection never falls back to clear text unnoticed.
    if (!parsed.tls) {
      throw AppError(ErrorCode::CONN_001, "Failed to create Redis TLS client: the URL must use the rediss scheme");
    }
    // With a rediss URL and the mode set to Disable the settings are not passed on, and the URL's
    // fragment decides about verification.
    parsed.endpoint.tls = tls_material(wants_tls ? config.tls : std::nullopt, parsed.insecure);
  }
  auto link = std::make_shared<RedisLink>();
  link->endpoint = parsed.endpoint;
  link->connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(config.pool.connect_timeout);
  // A missing, zero or negative statement timeout keeps the link's default value.
  if (config.statement_timeout && config.statement_timeout->count() > 0) link->io_timeout = *config.statement_timeout;

  // Connect, log in and check with PING, all within the connect timeout.
  struct Outcome {
    // Errors travel back as a value and are thrown after the blocking work has returned. An
    // outcome with an error never has its connection used.
    std::unique_ptr<RespConnection> conn;
    std::optional<AppError> error;
    bool cluster = false;
    std::shared_ptr<const RedisCommandFlags> flags;
  };
  // Runs as blocking work away from the coroutine. It captures the link by shared pointer, so the
  // endpoint and timeouts it reads stay alive until it is done.
  auto open = [link]() {
    Outcome out;
    // One deadline covers every step: with 10 seconds allowed, an open that takes 3 leaves 7 for
    // PING, INFO and the command list together.
    const auto deadline = Clock::now() + link->connect_timeout;
    try {
      out.conn = RespConnection::open(link->endpoint, deadline);
    } catch (const RespError& e) {
      const std::string text = redact_secrets(e.what());
      if (e.kind() == RespError::Kind::Timeout) {
        out.error = AppError(ErrorCode::CONN_001, "Redis connection timeout after " +
                                                      timeout_seconds_text(link->connect_timeout));
      } else if (e.kind() == RespError::Kind::Server && is_auth_failure(text)) {
        out.error = AppError(ErrorCode::CONN_012, "Redis authentication failed: " + text);
      } else {
        out.error = AppError(ErrorCode::CONN_001, "Failed to connect to Redis: " + text);
      }
      return out;
    }
    // Applies to later calls that bring no deadline of their own.
    out.conn->set_io_timeout(link->io_timeout);
    // PING is what every login may run (an ACL user without DBSIZE or INFO
    // still connects); what the server is comes after, each step optional.
    try {
      RespReply r = out.conn->call({"PING"}, deadline);
      // An error reply is turned into an exception so that the handler below words it together
      // with transport failures.
      if (r.is_error()) throw RespError(RespError::Kind::Server, r.text);
    } catch (const RespError& e) {
      const std::string text = redact_secrets(e.what());
      // A server that wants a password may accept the connection and answer only the first command
      // with NOAUTH, so the login is judged here as well as after opening.
      if (is_auth_failure(text)) out.error = AppError(ErrorCode::CONN_012, "Redis authentication failed: " + text);
      else if (e.kind() == RespError::Kind::Timeout)
        out.error = AppError(ErrorCode::CONN_001, "Redis connection timeout after " +
                                                      timeout_seconds_text(link->connect_timeout));
      else out.error = AppError(ErrorCode::CONN_001, "Redis connection check failed: " + text);
      out.conn.reset();
      return out;
    }
    try {
      RespReply info = out.conn->call({"INFO", "server"}, deadline);
      // A refused INFO leaves the text empty, so neither mode is found and the probing below takes
      // over.
      const std::string text = info.is_text() ? info.text : std::string();
      if (has_text(text, "redis_mode:sentinel")) {
        out.error = AppError(ErrorCode::CONN_001,
                             "This is a Redis Sentinel, not a data server: it holds no keys. Connect to the master "
                             "it names (SENTINEL get-master-addr-by-name <name>) instead");
        out.conn.reset();
        return out;
      }
      out.cluster = has_text(text, "redis_mode:cluster");
      // A server without INFO for this login: a Sentinel answers DBSIZE as unknown.
      if (info.is_error()) {
        // Two answers are needed before the server is taken for a Sentinel. DBSIZE may also be
        // unknown on a data server where it was renamed, but such a server does not answer
        // SENTINEL MASTERS without an error.
        RespReply d = out.conn->call({"DBSIZE"}, deadline);
        if (d.is_error() && has_text(d.text, "unknown command")) {
          RespReply m = out.conn->call({"SENTINEL", "MASTERS"}, deadline);
          if (!m.is_error()) {
            out.error = AppError(ErrorCode::CONN_001,
                                 "This is a Redis Sentinel, not a data server: it holds no keys. Connect to the "
                                 "master it names (SENTINEL get-master-addr-by-name <name>) instead");
            out.conn.reset();
            return out;
          }
        }
      }
      // A null result is accepted: the connection works, and statements are classified by the
      // fixed tables.
      out.flags = read_command_flags(*out.conn, deadline);
    } catch (const RespError& e) {
      // Only the loss of the connection is fatal here. Other failures keep the connection, which
      // has already passed PING, and leave the flags unset.
      if (e.connection_level()) {
        out.error = AppError(ErrorCode::CONN_001, "Redis connection check failed: " + redact_secrets(e.what()));
        out.conn.reset();
      }
    }
    return out;
  };
  Outcome outcome = co_await run_blocking(std::move(open));
  if (outcome.error) throw *outcome.error;
  // The link is completed before it is published, so other callers never see one without its
  // connection.
  link->conn = std::move(outcome.conn);
  link->cluster = outcome.cluster;
  link->flags = std::move(outcome.flags);
  // The endpoint, the link and the database number change under one lock, so a reader sees either
  // the old set or the new one. Nothing is awaited while it is held.
  std::lock_guard lock(state_mutex_);
  client_ = parsed.endpoint;
  link_ = std::move(link);
  selected_ = parsed.endpoint.database;
}

Task<void> RedisProvider::disconnect() const {
  {
    std::lock_guard lock(state_mutex_);
    // Drops only the provider's own reference; an operation that already fetched the link keeps it
    // until it ends.
    link_.reset();
    client_.reset();
  }
  // Blocking commands on connections of their own end with it.
  abort_own_runs();
  co_return;
}

Task<bool> RedisProvider::is_connected() const {
  {
    std::lock_guard lock(state_mutex_);
    if (!link_) co_return false;
  }
  // A disconnect between the check above and the ping makes ping throw CONN_008; the handler turns
  // that into false as well.
  try {
    co_return co_await ping();
  } catch (const AppError&) {
    co_return false;
  }
}

Task<void> RedisProvider::test_connection() const {
  // The client's exception is mapped inside the work itself, so what comes out of with_connection
  // is an AppError that names the cause. ping, by contrast, reduces the same failure to false.
  auto work = [](RespConnection& c) {
    try {
      RespReply r = c.call({"PING"});
      if (r.is_error()) throw RespError(RespError::Kind::Server, r.text);
    } catch (const RespError& e) {
      throw map_redis_error(e);
    }
  };
  co_await with_connection(std::move(work));
}

Task<bool> RedisProvider::ping() const {
  auto work = [](RespConnection& c) {
    try {
      return !c.call({"PING"}).is_error();
    } catch (const RespError&) {
      return false;
    }
  };
  try {
    co_return co_await with_connection(std::move(work));
  } catch (const AppError& e) {
    // Never having connected, or having disconnected, is passed on as an error, whereas a server
    // that does not answer is reported as false.
    if (e.has_code(ErrorCode::CONN_008)) throw;
    co_return false;
  }
}

ports::StatementClassification RedisProvider::classify_statement(std::string_view sql) const {
  std::shared_ptr<const RedisCommandFlags> flags;
  {
    std::lock_guard lock(state_mutex_);
    // The copy keeps the flags alive after the lock is released, even if the link is dropped
    // meanwhile. Without a link the pointer stays null and the tables decide.
    if (link_) flags = link_->flags;
  }
  return classify_redis_command(sql, flags.get());
}

ports::AutoLimitDecision RedisProvider::classify_for_auto_limit(std::string_view sql) const {
  return classify_redis_for_auto_limit(sql);
}

Task<std::string> RedisProvider::export_rows(std::string, std::string, std::vector<domain::FilterCondition>,
                                             std::optional<std::vector<std::string>>,
                                             std::optional<ports::ColumnTypeMap>) const {
  throw AppError(ErrorCode::SCHEMA_011, "Export is not supported for Redis");
  // Never reached, but the co_return makes this function a coroutine, so the error appears when
  // the task is awaited and not at the call itself. The refusals below that return a Task do the
  // same.
  co_return std::string();
}

Task<std::vector<std::string>> RedisProvider::truncate_table(std::string, std::string, domain::TruncateOptions) const {
  throw AppError(ErrorCode::SCHEMA_011, "Truncate is not supported for Redis");
  co_return std::vector<std::string>{};
}

Task<ports::BuiltStatement> RedisProvider::import_rows(std::string, std::string, std::vector<ports::ImportRow>,
                                                       std::optional<ports::ColumnTypeMap>) const {
  throw AppError(ErrorCode::SCHEMA_011, "Import is not supported for Redis");
  co_return ports::BuiltStatement{};
}

Task<std::vector<std::string>> RedisProvider::drop_object(std::string, std::string, ports::DropObjectKind,
                                                          std::optional<std::string>) const {
  throw AppError(ErrorCode::SCHEMA_011, "Drop table is not supported for Redis");
  co_return std::vector<std::string>{};
}

std::string RedisProvider::build_rename_table_sql(std::string_view, std::string_view, std::string_view) const {
  // This one is a plain function, so the exception reaches the caller directly.
  throw AppError::from_code(ErrorCode::RES_003);
}

ports::BuiltStatement RedisProvider::build_update_cell_sql(std::string_view table, const domain::json& row_id,
                                                           std::string_view, const domain::json& value) const {
  auto argv = korvanest::sql::build_redis_cell_update(table, row_id, value);
  ports::BuiltStatement out;
  // The first element is the command word and becomes the statement; the others become named
  // parameters and are not joined into the text. The list must not be empty.
  out.sql = argv.front();
  static const char* names[] = {"key", "field", "value"};
  const bool hash = argv.size() == 4;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    // Four elements mean command, key, field and value, and names[i - 1] fits each in turn. With
    // three there is no field, so the first argument is "key" and the second is "value".
    const char* name = hash ? names[i - 1] : (i == 1 ? "key" : "value");
    out.params.push_back(domain::QueryParamInput{name, domain::json(argv[i])});
  }
  return out;
}

// Has to be called before a change is sent, since it stops the operation only by throwing. The
// setting is read afresh each time, so connecting with another configuration takes effect at the
// next call.
void RedisProvider::refuse_if_read_only() const {
  std::lock_guard lock(state_mutex_);
  if (config_.read_only) {
    throw AppError(ErrorCode::QUERY_010, "This connection is read-only: Redis keys cannot be changed");
  }
}

// The provider starts without a link; until a connect succeeds, operations that need the server
// fail with CONN_008.
std::shared_ptr<ports::DatabaseProvider> make_redis_provider(domain::DatabaseType, const ProviderConfig& config) {
  return std::make_shared<RedisProvider>(config);
}

}  // namespace korvanest::providers::database::redis
