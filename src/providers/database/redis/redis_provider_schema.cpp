// The catalogue: logical databases as db0, db1, ..., keys as the tables of a
// database, and the key view. Informational commands that fail fall back to
// their default values instead of failing the operation.
#include <charconv>

#include "providers/database/redis/redis_provider.hpp"
#include "providers/database/redis/redis_text.hpp"
#include "support/redact.hpp"
#include "support/time.hpp"

namespace korvanest::providers::database::redis {

namespace {

// More names than this would only fill the picker; real servers use 16.
constexpr std::uint64_t kMaxDatabaseNames = 10000;

// The reply of an informational command, or none when it failed. A lost
// connection is still reported (as CONN_011), since every later command
// would fail the same way.
std::optional<RespReply> try_call(RespConnection& conn, const std::vector<std::string>& argv) {
  try {
    RespReply r = conn.call(argv);
    if (r.is_error()) return std::nullopt;
    return r;
  } catch (const RespError& e) {
    if (e.connection_level()) throw map_redis_error(e);
    return std::nullopt;
  }
}

// TYPE of a key; a refusal (NOPERM for a key outside the login's patterns,
// MOVED for a key on another cluster node) is reported as the server wrote
// it, never taken for a key that does not exist.
std::string key_type_or_refusal(RespConnection& conn, const std::string& key) {
  RespReply r;
  try {
    r = conn.call({"TYPE", key});
  } catch (const RespError& e) {
    throw map_redis_error(e);
  }
  if (r.is_error()) throw AppError(ErrorCode::QUERY_001, "Key '" + key + "': " + server_text(r.text));
  return redis_value_to_text(r);
}

std::optional<std::int64_t> try_int(RespConnection& conn, const std::vector<std::string>& argv) {
  auto r = try_call(conn, argv);
  return r ? reply_as_int(*r) : std::nullopt;
}

std::optional<std::int32_t> parse_i32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  std::int32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view strip_db(std::string_view name) {
  if (name.size() >= 2 && name.starts_with("db")) name.remove_prefix(2);
  return name;
}

std::vector<std::string> scan_all_keys(RespConnection& conn) {
  std::vector<std::string> keys;
  std::string cursor = "0";
  do {
    RespReply r;
    try {
      r = conn.call({"SCAN", cursor, "MATCH", "*", "COUNT", "100"});
    } catch (const RespError& e) {
      throw AppError(ErrorCode::QUERY_001, "Failed to scan keys: " + redact_secrets(e.what()));
    }
    if (r.is_error()) throw AppError(ErrorCode::QUERY_001, "Failed to scan keys: " + server_text(r.text));
    if (r.type != RespReply::Type::Array || r.elements.size() != 2 || r.elements[1].type != RespReply::Type::Array) {
      throw AppError(ErrorCode::QUERY_001, "Failed to scan keys: unexpected reply");
    }
    cursor = std::move(r.elements[0].text);
    for (auto& k : r.elements[1].elements) keys.push_back(std::move(k.text));
  } while (cursor != "0");
  return keys;
}

// The server's "databases" setting, when the login may read it.
std::optional<std::uint64_t> configured_database_count(RespConnection& conn) {
  auto r = try_call(conn, {"CONFIG", "GET", "databases"});
  if (!r || r->elements.size() < 2) return std::nullopt;
  std::string_view v = r->elements[1].text;
  if (v.starts_with('+')) v.remove_prefix(1);
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

// Without the right to read the setting (a login limited by ACL): the
// number of databases SELECT accepts, found by halving, since SELECT of an
// index past the last fails. Database 0 is always offered. The connection is
// put back where it was.
std::uint64_t selectable_database_count(RespConnection& conn) {
  const auto was = conn.database();
  auto selectable = [&](std::uint64_t i) { return try_call(conn, {"SELECT", std::to_string(i)}).has_value(); };
  // The largest count n in [lo, hi] whose last index n - 1 is selectable.
  auto largest = [&](std::uint64_t lo, std::uint64_t hi) {
    while (lo < hi) {
      const std::uint64_t mid = lo + (hi - lo + 1) / 2;
      if (selectable(mid - 1)) lo = mid;
      else hi = mid - 1;
    }
    return lo;
  };
  // The usual 16 costs two probes.
  std::uint64_t count = 0;
  if (!selectable(15)) count = largest(1, 15);
  else if (!selectable(16)) count = 16;
  else count = largest(17, kMaxDatabaseNames);
  conn.set_database(std::nullopt);
  if (was && try_call(conn, {"SELECT", std::to_string(*was)})) conn.set_database(was);
  return count;
}

}  // namespace

Task<std::vector<std::string>> RedisProvider::fetch_databases() const {
  // A cluster node serves database 0 only (SELECT of any other fails).
  if (link()->cluster) co_return std::vector<std::string>{"db0"};
  // The setting cannot change while the server runs: it is read (or
  // probed) once and kept with the link.
  auto work = [](RespConnection& conn, RedisLink& held) {
    if (!held.database_count) {
      if (auto n = configured_database_count(conn)) held.database_count = std::min(*n, kMaxDatabaseNames);
      else held.database_count = selectable_database_count(conn);
    }
    const std::uint64_t count = *held.database_count;
    std::vector<std::string> names;
    names.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) names.push_back("db" + std::to_string(i));
    return names;
  };
  co_return co_await with_connection(std::move(work));
}

Task<domain::DatabaseInfo> RedisProvider::get_database_info(std::string database) const {
  auto work = [database = std::move(database)](RespConnection& conn) {
    select_database(conn, parse_redis_database(database));
    domain::DatabaseInfo info;
    info.name = database;
    info.table_count = try_int(conn, {"DBSIZE"}).value_or(0);
    info.size = "0";
    if (auto r = try_call(conn, {"INFO", "memory"}); r && r->is_text()) {
      std::string_view rest = r->text;
      while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.size() >= 18 && line.starts_with("used_memory_human:")) {
          std::string_view v = line.substr(18);
          v = v.substr(0, v.find(':'));
          if (v.ends_with('\r')) v.remove_suffix(1);
          info.size = std::string(v);
          break;
        }
      }
    }
    return info;
  };
  co_return co_await with_connection(std::move(work));
}

Task<std::vector<domain::SchemaObjectEntry>> RedisProvider::fetch_tables(std::optional<std::string> database,
                                                                         bool) const {
  // Without a name: the selected database, never the one a key view used last.
  const std::uint64_t db = database ? parse_redis_database(*database) : selected_database_number();
  auto work = [db](RespConnection& conn) {
    select_database(conn, db);
    std::vector<std::string> keys = scan_all_keys(conn);
    std::vector<domain::SchemaObjectEntry> out;
    out.reserve(keys.size());
    for (auto& k : keys) {
      domain::SchemaObjectEntry e;
      e.name = std::move(k);
      out.push_back(std::move(e));
    }
    return out;
  };
  co_return co_await with_connection(std::move(work));
}

Task<domain::TableInfo> RedisProvider::get_table_size(std::optional<std::string>, std::string table) const {
  // The schema argument names no Redis database; the key is looked up on the
  // selected one, never on the database some other operation used last.
  const std::uint64_t db = selected_database_number();
  auto work = [db, key = std::move(table)](RespConnection& conn) {
    select_database(conn, db);
    const std::string type = key_type_or_refusal(conn, key);
    const std::int64_t ttl = try_int(conn, {"TTL", key}).value_or(-1);
    domain::TableInfo info;
    info.name = key;
    info.type = upper_command_word(type);
    info.row_count = 1;
    info.size = try_int(conn, {"MEMORY", "USAGE", key}).value_or(0);
    if (ttl >= 0) info.comment = "Type: " + type + ", TTL: " + std::to_string(ttl) + " seconds";
    else if (ttl == -1) info.comment = "Type: " + type + ", No expiration";
    else info.comment = "Type: " + type + ", Key does not exist";
    return info;
  };
  co_return co_await with_connection(std::move(work));
}

Task<std::int64_t> RedisProvider::exact_memory_usage(std::string database, std::string key) const {
  auto work = [database = std::move(database), key = std::move(key)](RespConnection& conn) {
    select_database(conn, parse_redis_database(database));
    RespReply r;
    try {
      r = conn.call({"MEMORY", "USAGE", key, "SAMPLES", "0"});
    } catch (const RespError& e) {
      throw map_redis_error(e);
    }
    if (r.is_error()) throw AppError(ErrorCode::QUERY_001, server_text(r.text));
    if (r.type == RespReply::Type::Nil) throw AppError(ErrorCode::QUERY_001, "Key '" + key + "' does not exist");
    const auto bytes = reply_as_int(r);
    if (!bytes) throw AppError(ErrorCode::QUERY_001, "MEMORY USAGE gave no number");
    return *bytes;
  };
  co_return co_await with_connection(std::move(work));
}

Task<void> RedisProvider::create_database(std::string name,
                                          std::optional<std::map<std::string, std::string>> options) const {
  const bool cluster = link()->cluster;
  auto work = [name = std::move(name), options = std::move(options), cluster](RespConnection& conn) {
    auto number = parse_i32(strip_db(name));
    if (!number) throw AppError(ErrorCode::SCHEMA_003, "Invalid Redis database name: " + name);
    // The range is the server's: its "databases" setting (one database on a
    // cluster node); a login that cannot read it leaves SELECT to answer.
    std::optional<std::int64_t> limit;
    if (options) {
      if (auto it = options->find("max_databases"); it != options->end()) {
        if (auto v = parse_i32(it->second)) limit = *v;
      }
    }
    if (cluster) {
      limit = 1;
    } else if (!limit) {
      if (auto n = configured_database_count(conn)) limit = static_cast<std::int64_t>(std::min<std::uint64_t>(*n, INT32_MAX));
    }
    if (*number < 0 || (limit && *number >= *limit)) {
      if (cluster) throw AppError(ErrorCode::SCHEMA_003, "A Redis cluster node has database 0 only");
      if (!limit) throw AppError(ErrorCode::SCHEMA_003, "Database number must not be negative");
      throw AppError(ErrorCode::SCHEMA_003, "Database number must be between 0 and " + std::to_string(*limit - 1));
    }
    conn.set_database(std::nullopt);
    RespReply r;
    try {
      r = conn.call({"SELECT", std::to_string(*number)});
    } catch (const RespError& e) {
      throw AppError(ErrorCode::QUERY_001, "SELECT " + std::to_string(*number) + " failed: " + redact_secrets(e.what()));
    }
    if (r.is_error()) {
      throw AppError(ErrorCode::QUERY_001, "SELECT " + std::to_string(*number) + " failed: " + server_text(r.text));
    }
    conn.set_database(static_cast<std::uint64_t>(*number));
    if (options) {
      if (auto it = options->find("init_key"); it != options->end()) {
        auto v = options->find("init_value");
        RespReply s;
        try {
          s = conn.call({"SET", it->second, v != options->end() ? v->second : "initialized"});
        } catch (const RespError& e) {
          throw AppError(ErrorCode::QUERY_001, "SET marker failed: " + redact_secrets(e.what()));
        }
        if (s.is_error()) throw AppError(ErrorCode::QUERY_001, "SET marker failed: " + redact_secrets(s.text));
      }
    }
  };
  co_await with_connection(std::move(work));
}

Task<void> RedisProvider::drop_database(std::string name) const {
  refuse_if_read_only();
  auto work = [name = std::move(name)](RespConnection& conn) {
    // "db3" is accepted here as everywhere else a database is named.
    std::optional<std::uint64_t> number;
    try {
      number = parse_redis_database(name);
    } catch (const AppError&) {
      throw AppError(ErrorCode::SCHEMA_003, "Redis database must be a number (0 or more)");
    }
    const std::string n = std::to_string(*number);
    try {
      select_database(conn, *number);
    } catch (const AppError& e) {
      throw AppError(ErrorCode::SCHEMA_004, "Failed to select Redis database " + n + " before drop: " + e.message());
    }
    try {
      RespReply r = conn.call({"FLUSHDB"});
      if (r.is_error()) throw RespError(RespError::Kind::Server, r.text);
    } catch (const RespError& e) {
      throw AppError(ErrorCode::SCHEMA_004, "Failed to clear Redis database " + n + ": " + redact_secrets(e.what()));
    }
  };
  co_await with_connection(std::move(work));
}

Task<void> RedisProvider::switch_database(std::string database) const {
  // Any number the server accepts: it decides (databases N in its config).
  std::optional<std::uint64_t> number;
  try {
    number = parse_redis_database(database);
  } catch (const AppError&) {
    throw AppError(ErrorCode::SCHEMA_003, "Redis database must be a number (0 or more)");
  }
  if (*number != 0 && link()->cluster) {
    throw AppError(ErrorCode::SCHEMA_004, "A Redis cluster serves database 0 only");
  }
  auto work = [db = *number](RespConnection& conn) {
    try {
      select_database(conn, db);
    } catch (const AppError& e) {
      throw AppError(ErrorCode::SCHEMA_004, "Failed to switch to database " + std::to_string(db) + ": " + e.message());
    }
  };
  co_await with_connection(std::move(work));
  std::lock_guard lock(state_mutex_);
  selected_ = *number;
}

Task<std::string> RedisProvider::current_database() const {
  std::lock_guard lock(state_mutex_);
  co_return selected_ ? std::to_string(*selected_) : std::string();
}

Task<domain::DatabaseSchema> RedisProvider::list_schema_objects(std::string database) const {
  domain::DatabaseSchema schema;
  schema.database_name = std::move(database);
  schema.last_updated = format_datetime_rfc3339(now_utc());
  co_return schema;
}

Task<std::vector<domain::SchemaTable>> RedisProvider::list_tables_with_columns(std::string) const {
  co_return std::vector<domain::SchemaTable>{};
}

Task<std::vector<domain::ColumnInfo>> RedisProvider::get_columns(std::string, std::string) const {
  co_return std::vector<domain::ColumnInfo>{};
}

Task<std::string> RedisProvider::get_table_ddl(std::string, std::string) const {
  throw AppError(ErrorCode::RES_003, "Redis: table DDL generation not supported");
  co_return std::string();
}

Task<std::string> RedisProvider::get_routine_ddl(std::string, std::string, std::string,
                                                 std::optional<std::string>) const {
  throw AppError(ErrorCode::RES_003, "Redis: routine DDL generation not supported");
  co_return std::string();
}

std::pair<std::string, std::string> RedisProvider::describe_table_query(std::string_view,
                                                                        std::string_view table) const {
  return {"-- KEY STRUCTURE: " + std::string(table) + " (TYPE, TTL, MEMORY, VALUE)",
          "-- KEY INFO: " + std::string(table) + " (TYPE, TTL, MEMORY)"};
}

Task<domain::TableStructure> RedisProvider::get_table_structure(std::string database, std::string table) const {
  auto work = [database = std::move(database), key = std::move(table)](RespConnection& conn) {
    select_database(conn, parse_redis_database(database));
    domain::KeyValueStructure view;
    auto& info = view.key_info;
    info.key_type = key_type_or_refusal(conn, key);
    info.ttl = try_int(conn, {"TTL", key}).value_or(-2);
    auto enc = try_call(conn, {"OBJECT", "ENCODING", key});
    info.encoding = enc && enc->is_text() ? enc->text : "unknown";
    info.idle_time = try_int(conn, {"OBJECT", "IDLETIME", key});
    info.ref_count = try_int(conn, {"OBJECT", "REFCOUNT", key});
    if (info.key_type == "none" && info.ttl == -2) {
      throw AppError(ErrorCode::QUERY_001, "Key '" + key + "' does not exist");
    }
    const std::string& t = info.key_type;
    const char* len_cmd = t == "list" ? "LLEN" : t == "zset" ? "ZCARD" : t == "hash" ? "HLEN" : t == "string" ? "STRLEN"
                          : t == "set" ? "SCARD" : t == "stream" ? "XLEN" : nullptr;
    info.length = len_cmd ? try_int(conn, {len_cmd, key}).value_or(0) : 0;
    // The server's default sampling: an exact count (SAMPLES 0) walks every
    // element of a big key and holds the server for its whole length, and it
    // is memory use, not a serialized length. No such figure is claimed.
    view.memory.memory_usage = try_int(conn, {"MEMORY", "USAGE", key}).value_or(0);
    view.memory.serialized_size = std::nullopt;
    view.memory.encoding = info.encoding;
    if (t == "stream") {
      if (auto groups = try_call(conn, {"XINFO", "GROUPS", key}); groups && groups->type == RespReply::Type::Array) {
        std::vector<domain::RedisConsumerGroup> out;
        for (const auto& g : groups->elements) {
          if (g.type != RespReply::Type::Array) continue;
          std::map<std::string, const RespReply*> fields;
          for (std::size_t i = 0; i + 1 < g.elements.size(); i += 2) fields[redis_value_to_text(g.elements[i])] = &g.elements[i + 1];
          if (!fields.count("name")) continue;
          domain::RedisConsumerGroup group;
          group.name = redis_value_to_text(*fields["name"]);
          auto num = [&](const char* name) -> std::optional<std::int64_t> {
            auto it = fields.find(name);
            return it == fields.end() ? std::nullopt : reply_as_int(*it->second);
          };
          group.consumers = num("consumers").value_or(0);
          group.pending = num("pending").value_or(0);
          if (auto it = fields.find("last-delivered-id"); it != fields.end()) {
            group.last_delivered_id = redis_value_to_text(*it->second);
          }
          group.lag = num("lag");
          out.push_back(std::move(group));
        }
        if (!out.empty()) view.consumer_groups = std::move(out);
      }
    }
    if (t == "string") {
      auto preview = try_call(conn, {"GETRANGE", key, "0", "999999"});
      domain::RedisStringValue sv;
      sv.preview = preview ? lossy_utf8(preview->text, &sv.lossy) : std::string();
      sv.byte_length = info.length;
      sv.truncated = info.length > 1000000;
      view.string_value = std::move(sv);
    }
    return domain::TableStructure(std::move(view));
  };
  co_return co_await with_connection(std::move(work));
}

}  // namespace korvanest::providers::database::redis
