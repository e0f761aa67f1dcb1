// Typed command lines: the editor's reads and writes (on the selected
// database), the console path (on the database it names), the two special
// forms that list keys with their metadata, and the page window.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "providers/database/redis/redis_provider.hpp"
#include "providers/database/redis/redis_text.hpp"
#include "support/redact.hpp"

namespace korvanest::providers::database::redis {

namespace {

// Splits on whitespace only, with no quoting, so a pattern given to a special form cannot contain
// a space. The words are views into `line`, which must outlive them. The unsigned char casts
// matter because std::isspace is undefined for negative values, which bytes above 127 can be.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    const std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    // Trailing blanks leave an empty last stretch, which must not become a word.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// "+25" gives 25. Anything that is not wholly a number in range ("12x", "-5", an overflow, an
// empty word) gives the default of 100 instead of an error.
std::uint64_t count_word(std::string_view w) {
  if (w.starts_with('+')) w.remove_prefix(1);
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  if (w.empty() || ec != std::errc() || p != w.data() + w.size()) return 100;
  return v;
}

// Matches case-sensitively at the very start of the line; a lower-case form or one with leading
// blanks goes down the ordinary command path.
bool is_special_form(std::string_view line) {
  return line.starts_with("SELECT_DB_AND_KEYS") || line.starts_with("KEYS_WITH_METADATA");
}

// -2 and -1 are what TTL answers for a missing key and for a key without expiry; -2 also stands in
// when the reply was no integer.
std::string ttl_text(std::int64_t ttl) {
  if (ttl == -2) return "Key does not exist";
  if (ttl == -1) return "No expiry";
  return std::to_string(ttl) + " seconds";
}

std::string size_text(std::int64_t bytes) {
  if (bytes < 1) return "N/A";
  char buf[64];
  if (bytes <= 1023) return std::to_string(bytes) + " B";
  if (bytes < 1048576) std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(bytes) / 1024.0);
  else std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1048576.0);
  return buf;
}

domain::ResultColumn meta_column(const char* name, bool unique, bool nullable, bool native) {
  domain::ResultColumn c;
  c.name = name;
  c.type = "STRING";
  c.unique = unique;
  c.nullable = nullable;
  c.editability = native ? domain::ColumnEditability::Native : domain::ColumnEditability::Readonly;
  c.kind = domain::ColumnValueKind::String;
  return c;
}

// Keys matching `pattern` (at most `count`, at most 50 SCAN rounds) with
// type, value preview, TTL and memory, in three round trips after the scan.
QueryResult run_keys_with_metadata(RespConnection& conn, const std::string& pattern, std::uint64_t count) {
  std::vector<std::string> keys;
  std::string cursor = "0";
  // COUNT is a hint for the work done per round, so it is kept at 100 or more: asking for 5 keys
  // still sends 100, asking for 500 sends 500.
  const std::string step = std::to_string(count > 100 ? count : 100);
  for (int round = 0; round < 50; ++round) {
    RespReply r;
    try {
      r = conn.call({"SCAN", cursor, "MATCH", pattern, "COUNT", step});
    } catch (const RespError& e) {
      throw AppError(ErrorCode::QUERY_001, "Failed to scan keys: " + redact_secrets(e.what()));
    }
    // A server refusal can arrive as an error reply rather than an exception, so both are checked.
    if (r.is_error()) throw AppError(ErrorCode::QUERY_001, "Failed to scan keys: " + server_text(r.text));
    if (r.type != RespReply::Type::Array || r.elements.size() != 2 ||
        r.elements[1].type != RespReply::Type::Array) {
      throw AppError(ErrorCode::QUERY_001, "Failed to scan keys: unexpected reply");
    }
    // The next round must send this cursor back. A round may return no keys and still not be the
    // last; only cursor "0" ends the scan.
    cursor = r.elements[0].text;
    for (auto& k : r.elements[1].elements) keys.push_back(std::move(k.text));
    if (cursor == "0" || keys.size() >= count) break;
  }
  // The last round can overshoot: with a count of 150 and 100 keys per round, 200 are held and 50
  // are cut here. A count of 0 leaves none.
  if (keys.size() > count) keys.resize(count);

  struct Meta {
    std::string type;
    std::int64_t ttl;
    std::int64_t memory;
  };
  std::vector<Meta> meta;
  if (!keys.empty()) {
    // Three commands per key in a fixed order, so the replies for key i sit at 3i, 3i + 1 and 3i +
    // 2. The reading loop depends on this order.
    std::vector<std::vector<std::string>> cmds;
    for (const auto& k : keys) {
      cmds.push_back({"TYPE", k});
      cmds.push_back({"TTL", k});
      cmds.push_back({"MEMORY", "USAGE", k});
    }
    try {
      auto replies = conn.pipeline(cmds);
      for (std::size_t i = 0; i + 2 < replies.size(); i += 3) {
        // A single failed reply costs only its own field: the TTL falls back to -2 and the memory
        // to 0.
        meta.push_back({redis_value_to_text(replies[i]), reply_as_int(replies[i + 1]).value_or(-2),
                        reply_as_int(replies[i + 2]).value_or(0)});
      }
    } catch (const RespError& e) {
      if (e.connection_level()) throw map_redis_error(e);
    }
  }
  std::vector<std::vector<std::string>> second;
  // Maps a key to its command's position in `second`, or -1 when its type has none. For types
  // string, stream, hash it holds 0, -1, 1, so replies cannot be matched by key index.
  std::vector<int> owner(meta.size(), -1);
  for (std::size_t i = 0; i < meta.size(); ++i) {
    const std::string& t = meta[i].type;
    // Only strings have their value fetched; collections are asked for their size, which keeps big
    // ones from being transferred for a preview.
    const char* cmd = t == "string" ? "GET"
                      : t == "hash" ? "HLEN"
                      : t == "list" ? "LLEN"
                      : t == "set"  ? "SCARD"
                      : t == "zset" ? "ZCARD"
                                    : nullptr;
    if (!cmd) continue;
    owner[i] = static_cast<int>(second.size());
    second.push_back({cmd, keys[i]});
  }
  std::vector<RespReply> values;
  if (!second.empty()) {
    try {
      values = conn.pipeline(second);
    } catch (const RespError& e) {
      // A failure that leaves the connection usable costs only the previews: `values` stays empty
      // and the rows are still built from the metadata.
      if (e.connection_level()) throw map_redis_error(e);
    }
  }
  QueryResult result;
  result.columns = {meta_column("key", true, false, false), meta_column("value", false, true, true),
                    meta_column("type", false, false, false), meta_column("ttl", false, false, false),
                    meta_column("size", false, false, false)};
  // `meta` can be shorter than `keys` when the first pipeline gave fewer replies, and only keys
  // with metadata become rows.
  const std::size_t n = std::min(keys.size(), meta.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Null when the type has no command or its reply is absent; a string then previews as empty
    // and a collection as having 0 elements.
    const RespReply* v = owner[i] >= 0 && static_cast<std::size_t>(owner[i]) < values.size() ? &values[owner[i]] : nullptr;
    const std::string& t = meta[i].type;
    const auto count_of = [&] { return std::to_string(v ? reply_as_int(*v).value_or(0) : 0); };
    std::string preview;
    if (t == "string") preview = v ? redis_value_to_text(*v) : std::string();
    else if (t == "hash") preview = "Hash with " + count_of() + " fields";
    else if (t == "list") preview = "List with " + count_of() + " items";
    else if (t == "set") preview = "Set with " + count_of() + " members";
    else if (t == "zset") preview = "Sorted set with " + count_of() + " members";
    else if (t == "stream") preview = "Stream";
    result.rows.push_back({domain::json(lossy_utf8(keys[i])), domain::json(truncate_value_text(preview, 100).text),
                           domain::json(t), domain::json(ttl_text(meta[i].ttl)),
                           domain::json(size_text(meta[i].memory))});
    // The row key is the position in this result, not the Redis key, so it means nothing in
    // another listing.
    result.row_keys.push_back(std::to_string(i));
  }
  // Counts the rows returned here, not all keys that match the pattern.
  result.total_rows = result.rows.size();
  result.page_size = result.rows.size();
  result.page = 1;
  return result;
}

// "SELECT_DB_AND_KEYS 3 user:* 20" lists up to 20 keys of database 3. "KEYS_WITH_METADATA user:*
// 20" lists from the database the connection is already on, so the caller must select one first. A
// missing pattern means "*", a missing count 100.
QueryResult run_special_form(RespConnection& conn, std::string_view line, bool select_allowed) {
  const auto w = words_of(line);
  if (line.starts_with("SELECT_DB_AND_KEYS")) {
    if (w.size() < 2) throw AppError(ErrorCode::QUERY_001, "SELECT_DB_AND_KEYS requires a database");
    const std::uint64_t db = parse_redis_database(w[1]);
    (void)select_allowed;
    // Moves the connection away from the database the caller selected, which is why each operation
    // selects its own before sending anything.
    select_database(conn, db);
    return run_keys_with_metadata(conn, w.size() > 2 ? std::string(w[2]) : "*", w.size() > 3 ? count_word(w[3]) : 100);
  }
  return run_keys_with_metadata(conn, w.size() > 1 ? std::string(w[1]) : "*", w.size() > 2 ? count_word(w[2]) : 100);
}

// The tokens of a typed line ready to send, or the reason it is refused.
std::vector<std::string> command_of(std::string_view line, const std::vector<DbValue>& params) {
  std::vector<std::string> argv = tokenize_redis_command(line);
  if (argv.empty()) throw AppError(ErrorCode::QUERY_001, "Empty command");
  // The refusal is judged on the tokens as typed, before any parameter value is put in.
  if (auto why = editor_refusal(argv)) throw AppError(ErrorCode::QUERY_001, *why);
  bind_redis_params(argv, params);
  return argv;
}

// A blocking command may stay silent for its whole wait, so that wait is added to the usual limit:
// with a 30-second I/O timeout and a 5-second bound, the reply has 35 seconds from now.
Clock::time_point command_deadline(const RespConnection& conn, const std::vector<std::string>& argv) {
  auto bound = conn.io_timeout();
  if (auto b = blocking_bound(argv)) bound += *b;
  return Clock::now() + bound;
}

// A typed command whose reply rows are built as the reply is read.
RespReply read_into(RespConnection& conn, const std::vector<std::string>& argv, ReplyGrid& grid) {
  // The grid is filled while the call runs, so callers check the reply for an error first and call
  // `finish` only afterwards.
  return conn.call(argv, command_deadline(conn, argv), grid.sink(), grid.keep());
}


}  // namespace

// Enters the run in the shared registry, where cancel_query finds it by id and abort_own_runs
// finds it with or without one. A reused id replaces the earlier entry.
std::shared_ptr<RedisProvider::OwnRun> RedisProvider::start_own_run(const std::optional<std::string>& query_id) const {
  auto run = std::make_shared<OwnRun>();
  std::lock_guard lock(runs_->mutex);
  if (query_id) runs_->named[*query_id] = run;
  else runs_->unnamed.insert(run);
  return run;
}

void RedisProvider::OwnRuns::end(const std::optional<std::string>& query_id, const std::shared_ptr<OwnRun>& run) {
  std::lock_guard lock(mutex);
  if (!query_id) {
    unnamed.erase(run);
    return;
  }
  // The pointer is compared because the id may have been reused: if a second run took over "q1",
  // the end of the first must not remove it.
  if (auto it = named.find(*query_id); it != named.end() && it->second == run) named.erase(it);
}

// An unknown or already ended id does nothing. The copied shared_ptr keeps the run alive after the
// registry lock is released, so the two locks are not held together.
Task<void> RedisProvider::cancel_query(std::string query_id) const {
  std::shared_ptr<OwnRun> run;
  {
    std::lock_guard lock(runs_->mutex);
    if (auto it = runs_->named.find(query_id); it != runs_->named.end()) run = it->second;
  }
  if (run) {
    // Closing the connection is what stops a blocking command: the server
    // drops the client and nothing stays blocked.
    std::lock_guard lock(run->mutex);
    // Set even when there is no connection yet, so the request to cancel is recorded on the run
    // either way.
    run->cancelled = true;
    if (run->conn) run->conn->abort();
  }
  co_return;
}

// Copies the runs out under the registry lock and aborts them after releasing it. Entries are not
// removed here; that is left to `OwnRuns::end`.
void RedisProvider::abort_own_runs() const {
  std::vector<std::shared_ptr<OwnRun>> runs;
  {
    std::lock_guard lock(runs_->mutex);
    for (auto& [id, run] : runs_->named) runs.push_back(run);
    runs.insert(runs.end(), runs_->unnamed.begin(), runs_->unnamed.end());
  }
  for (auto& run : runs) {
    std::lock_guard lock(run->mutex);
    run->cancelled = true;
    if (run->conn) run->conn->abort();
  }
}

Task<QueryResult> RedisProvider::execute_read(std::string sql, std::vector<DbValue> params) const {
  co_return co_await read_line(std::nullopt, std::move(sql), std::move(params), kRedisMaxListingRows);
}

Task<QueryResult> RedisProvider::execute_read_tracked(std::string query_id, std::string sql,
                                                      std::vector<DbValue> params) const {
  co_return co_await read_line(std::move(query_id), std::move(sql), std::move(params), kRedisMaxListingRows);
}

Task<WriteResult> RedisProvider::execute_write_tracked(std::string query_id, std::string sql,
                                                       std::vector<DbValue> params) const {
  co_return co_await write_line(std::move(query_id), std::move(sql), std::move(params));
}

// An unset `argv` marks a special form, which the worker parses from the line itself. Everything
// else is tokenized, checked and bound before a connection is used.
Task<QueryResult> RedisProvider::read_line(std::optional<std::string> query_id, std::string sql,
                                           std::vector<DbValue> params, std::size_t row_limit) const {
  std::optional<std::vector<std::string>> argv;
  if (!is_special_form(sql)) {
    argv = command_of(sql, params);
    cap_blocking_timeout(*argv, link()->io_timeout);
  }
  // Read now and captured by value, so a database switch made while this waits for a connection
  // does not move the command.
  const std::uint64_t db = selected_database_number();
  // `argv` is copied, not moved, because it is read again below to choose the connection.
  auto work = [db, sql = std::move(sql), argv, row_limit](RespConnection& conn) {
    select_database(conn, db);
    if (!argv) return run_special_form(conn, sql, true);
    ReplyGrid grid(sql, row_limit);
    RespReply reply;
    try {
      reply = read_into(conn, *argv, grid);
    } catch (const RespError& e) {
      throw AppError(ErrorCode::QUERY_001, "Redis query failed: " + redact_secrets(e.what()));
    }
    if (reply.is_error()) throw AppError(ErrorCode::QUERY_001, "Redis query failed: " + server_text(reply.text));
    return grid.finish(std::move(reply));
  };
  // The id is passed on only for a command with a blocking bound; an ordinary read does not use
  // it.
  if (argv && blocking_bound(*argv)) co_return co_await with_own_connection(std::move(query_id), db, std::move(work));
  co_return co_await with_connection(std::move(work));
}

Task<QueryResult> RedisProvider::execute_read_with_pagination(std::string sql, std::vector<DbValue> params,
                                                              std::uint64_t limit, std::uint64_t offset) const {
  // A whole range becomes the page's range; any other listing keeps at
  // most the page's rows of what it is sent.
  auto rewritten = rewrite_range_for_page(sql, limit, offset);
  // A limit of 0 becomes 1, and one above kRedisMaxListingRows is cut to it.
  const std::size_t row_limit = static_cast<std::size_t>(std::clamp<std::uint64_t>(limit, 1, kRedisMaxListingRows));
  co_return co_await read_line(std::nullopt, rewritten ? std::move(*rewritten) : std::move(sql), std::move(params),
                               row_limit);
}

Task<WriteResult> RedisProvider::execute_write(std::string sql, std::vector<DbValue> params) const {
  co_return co_await write_line(std::nullopt, std::move(sql), std::move(params));
}

// While a transaction is open the command is only queued; otherwise it is sent on the selected
// database. The parsing steps of `command_of` are repeated here because binding must wait until
// the transaction check is done.
Task<WriteResult> RedisProvider::write_line(std::optional<std::string> query_id, std::string sql,
                                            std::vector<DbValue> params) const {
  std::vector<std::string> argv = tokenize_redis_command(sql);
  if (argv.empty()) throw AppError(ErrorCode::QUERY_001, "Empty command");
  if (auto why = editor_refusal(argv)) throw AppError(ErrorCode::QUERY_001, *why);
  {
    // The check and the storing under one lock, so a commit cannot slip in between.
    std::lock_guard lock(tx_mutex_);
    if (tx_open_) {
      if (!params.empty()) {
        throw AppError(ErrorCode::RES_002,
                       "Redis MULTI/EXEC transactions do not yet accept typed params; inline values into the query "
                       "string instead");
      }
      tx_commands_.push_back(std::move(argv));
      // Nothing has reached the server yet; the 1 stands for the queued command, not for affected
      // rows.
      co_return WriteResult{1};
    }
  }
  bind_redis_params(argv, params);
  // Comes after binding, so a timeout supplied as a parameter is capped too.
  cap_blocking_timeout(argv, link()->io_timeout);
  const std::uint64_t db = selected_database_number();
  // Must be worked out before the lambda below moves `argv` away.
  const bool blocks = blocking_bound(argv).has_value();
  auto work = [db, argv = std::move(argv), line = std::move(sql)](RespConnection& conn) {
    select_database(conn, db);
    ReplyGrid grid(line);
    RespReply reply;
    try {
      reply = read_into(conn, argv, grid);
    } catch (const RespError& e) {
      throw AppError(ErrorCode::QUERY_004, "Redis update failed: " + redact_secrets(e.what()));
    }
    if (reply.is_error()) throw AppError(ErrorCode::QUERY_004, "Redis update failed: " + server_text(reply.text));
    WriteResult out{1};
    // DEL answering 3 gives 3 affected rows, a negative integer gives 0, and a reply such as OK
    // keeps the 1. Read before `finish` takes the reply.
    if (reply.type == RespReply::Type::Integer) out.rows_affected = reply.integer < 0 ? 0u : static_cast<std::uint64_t>(reply.integer);
    // What the command answered is its result: INCR's number, not a count of rows.
    out.reply = grid.finish(std::move(reply));
    return out;
  };
  if (blocks) co_return co_await with_own_connection(std::move(query_id), db, std::move(work));
  co_return co_await with_connection(std::move(work));
}

// Runs on the database named by the caller and leaves the selected one alone. `window` is a limit
// and offset pair.
Task<QueryResult> RedisProvider::execute_command(std::string database, std::string line, std::vector<DbValue> params,
                                                 std::optional<std::pair<std::uint64_t, std::uint64_t>> window) const {
  std::optional<std::vector<std::string>> argv;
  if (!is_special_form(line)) {
    if (window) {
      // Rewritten before tokenizing, so the command sent and the read-only check both work from
      // the page's range.
      if (auto rewritten = rewrite_range_for_page(line, window->first, window->second)) line = std::move(*rewritten);
    }
    argv = command_of(line, params);
    // Thrown before a connection is taken, so a refused write sends nothing.
    if (!classify_statement(line).read_only) refuse_if_read_only();
    cap_blocking_timeout(*argv, link()->io_timeout);
  }
  // Kept because the lambda takes `database`, while the own-connection branch still needs the
  // name.
  const std::string database_name = database;
  // A window is the page: a listing keeps at most its rows.
  const std::size_t row_limit =
      window ? static_cast<std::size_t>(std::clamp<std::uint64_t>(window->first, 1, kRedisMaxListingRows))
             : kRedisMaxListingRows;
  auto work = [database = std::move(database), line = std::move(line), argv, row_limit](RespConnection& conn) {
    select_database(conn, parse_redis_database(database));
    if (!argv) return run_special_form(conn, line, true);
    ReplyGrid grid(line, row_limit);
    RespReply reply;
    try {
      reply = read_into(conn, *argv, grid);
    } catch (const RespError& e) {
      throw map_redis_error(e);
    }
    if (reply.is_error()) throw AppError(ErrorCode::QUERY_001, server_text(reply.text));
    return grid.finish(std::move(reply));
  };
  if (argv && blocking_bound(*argv)) {
    // No id goes with the run, so cancel_query has no name to find it by. A bad database name
    // fails here, before the command is started.
    const std::uint64_t db = parse_redis_database(database_name);
    co_return co_await with_own_connection(std::nullopt, db, std::move(work));
  }
  co_return co_await with_connection(std::move(work));
}

}  // namespace korvanest::providers::database::redis
