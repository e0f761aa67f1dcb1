// The key browser's operations on one key: writes by type, creation, the
// whole value, and the paged reads. Each runs on the database it names;
// every argument travels as one length-prefixed argument, so line breaks,
// quotes and binary bytes in keys and values stay data.
#include <charconv>
#include <cmath>

#include "providers/database/redis/redis_provider.hpp"
#include "providers/database/redis/redis_text.hpp"
#include "support/redact.hpp"
#include "support/utf8.hpp"

namespace korvanest::providers::database::redis {

namespace {

// Limit handed to truncate_value_text for one displayed element. It applies to hash values, list,
// set and sorted set elements and stream field values, because those go through shown(). Key
// names, hash field names and the whole-value reads do not pass through it.
constexpr std::size_t kValueLimit = 8192;
// Keys a key scan takes beyond the COUNT it asked for.
constexpr std::uint64_t kScanSlack = 1024;

// An argument vector (a braced list inside co_await trips GCC 12).
template <class... A>
std::vector<std::string> args(A&&... a) {
  // Arguments are forwarded, so a string passed with std::move is moved into the vector and one
  // passed by name is copied. rename_key relies on the copy, since it still needs new_key for its
  // message after the call.
  std::vector<std::string> v;
  v.reserve(sizeof...(a));
  (v.emplace_back(std::forward<A>(a)), ...);
  return v;
}

// A key's type as the list shows it. A refused TYPE (NOPERM for a key
// outside the login's patterns) is named by the server's own error code;
// opening the key shows the whole refusal.
std::string listed_key_type(const RespReply& reply) {
  // A refusal is cut at its first blank: "NOPERM this user has no permissions" is listed as
  // "NOPERM". Without a blank, find_first_of gives npos and the whole text is kept; an empty error
  // becomes "unknown".
  if (!reply.is_error()) return redis_value_to_text(reply);
  std::string_view text = reply.text;
  const auto end = text.find_first_of(" \t\r\n");
  text = text.substr(0, end);
  return text.empty() ? std::string("unknown") : lossy_utf8(text);
}

// Ends the operation with QUERY_001 under the same prefix that keyed commands use. Being noreturn,
// it can close a branch without a return after it. The text is redacted here, so callers may pass
// raw server or client text.
[[noreturn]] void command_failed(std::string_view text) {
  throw AppError(ErrorCode::QUERY_001, "Redis command failed: " + redact_secrets(text));
}

// Writes a score as text for ZADD. to_chars gives the shortest digits that read back as the same
// double, which fit well within 64 characters, so the error code needs no check. A result without
// point or exponent gets ".0": 3 becomes "3.0", while 0.5 and 1e+25 stay as they are. Infinities
// and NaN are handled first, because the ".0" rule would spoil their names.
std::string score_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  std::string s(buf, p);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// Sends one command and turns both kinds of failure into QUERY_001 with the caller's prefix: an
// exception from the client, and an error reply that arrived normally. What it returns is
// therefore not an error reply, but it may still be Nil, which callers must check where it has a
// meaning.
RespReply call_or_fail(RespConnection& conn, const std::vector<std::string>& argv, std::string_view prefix) {
  RespReply r;
  try {
    r = conn.call(argv);
  } catch (const RespError& e) {
    throw AppError(ErrorCode::QUERY_001, std::string(prefix) + redact_secrets(e.what()));
  }
  if (r.is_error()) throw AppError(ErrorCode::QUERY_001, std::string(prefix) + server_text(r.text));
  return r;
}

// Checks the kind of the reply, not its value. A count of 0, such as DEL of a key that is gone or
// HSET over an existing field, passes as success.
void expect_int(const RespReply& r) {
  if (!reply_as_int(r)) command_failed("unexpected reply (an integer was expected)");
}

// Asks for the size of a key with HLEN, SCARD, LLEN, ZCARD or XLEN to fill a page's total. The
// total is a courtesy: when the server refuses the command or answers oddly, the result is empty
// and the page read goes on, reporting its own error if it fails too. A broken connection does end
// the operation, since the read after it could not succeed. A missing key counts as 0.
std::optional<std::uint64_t> length_of(RespConnection& conn, const char* cmd, const std::string& key) {
  try {
    RespReply r = conn.call({cmd, key});
    auto v = reply_as_int(r);
    if (v && *v >= 0) return static_cast<std::uint64_t>(*v);
  } catch (const RespError& e) {
    if (e.connection_level()) throw map_redis_error(e);
  }
  return std::nullopt;
}

// A value for display: shortened at the limit, with its marks.
struct Shown {
  // Text fit for display: cut at the limit and valid UTF-8.
  std::string text;
  // Length in bytes of the whole value before the cut, so the reader can be told how much is not
  // shown.
  std::uint64_t size = 0;
  bool truncated = false;
  // Set by lossy_utf8 while it decodes the cut text, so it speaks of the part shown and not of
  // bytes beyond the cut.
  bool lossy = false;
};
Shown shown(const std::string& bytes) {
  Shown s;
  s.size = bytes.size();
  // Shorten first on the bytes, then decode, so the cut never splits a
  // replacement character's source byte from its neighbours.
  auto cut = truncate_value_text(bytes, kValueLimit);
  s.truncated = cut.truncated;
  s.text = lossy_utf8(cut.text, &s.lossy);
  return s;
}

// Next cursor and element list of a SCAN-family reply.
std::pair<std::uint64_t, std::vector<RespReply>> scan_reply(RespReply r, std::string_view prefix) {
  // The shape is checked before anything is indexed: SCAN, HSCAN and SSCAN answer with exactly two
  // elements, the cursor and an array of items.
  if (r.type != RespReply::Type::Array || r.elements.size() != 2 || r.elements[1].type != RespReply::Type::Array) {
    throw AppError(ErrorCode::QUERY_001, std::string(prefix) + "unexpected reply shape");
  }
  auto next = reply_as_int(r.elements[0]);
  // reply_as_int yields a signed number, so a cursor above 9223372036854775807 does not come
  // through it as a usable value. Such a cursor is parsed again from its text, and the whole text
  // must be digits: a partly parsed cursor would send the next page to a wrong place in the scan.
  if (!next || *next < 0) {
    // Cursors are unsigned 64-bit; parse them as such.
    std::uint64_t v = 0;
    const std::string& t = r.elements[0].text;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size()) {
      throw AppError(ErrorCode::QUERY_001, std::string(prefix) + "bad cursor");
    }
    return {v, std::move(r.elements[1].elements)};
  }
  return {static_cast<std::uint64_t>(*next), std::move(r.elements[1].elements)};
}

}  // namespace

// Common path of the single-command operations. The read-only check comes first, so a refused
// write neither waits for the lock nor touches the server. SELECT and the command then run inside
// one piece of work under the connection lock, so no other operation can change the database
// between them. The database name is parsed inside that work, so a bad name is reported after the
// connection was obtained.
Task<RespReply> RedisProvider::keyed_command(std::string database, std::vector<std::string> argv, bool is_write) const {
  if (is_write) refuse_if_read_only();
  auto work = [database = std::move(database), argv = std::move(argv)](RespConnection& conn) {
    select_database(conn, parse_redis_database(database));
    return call_or_fail(conn, argv, "Redis command failed: ");
  };
  co_return co_await with_connection(std::move(work));
}

Task<void> RedisProvider::set_ttl(std::string database, std::string key, std::optional<std::uint64_t> ttl) const {
  // 0 means no expiry, as in create_key: EXPIRE k 0 would delete the key.
  std::vector<std::string> argv = ttl && *ttl > 0 ? std::vector<std::string>{"EXPIRE", key, std::to_string(*ttl)}
                                                  : std::vector<std::string>{"PERSIST", key};
  // EXPIRE answers 0 for a missing key and PERSIST answers 0 when there was no expiry to remove;
  // both are accepted.
  expect_int(co_await keyed_command(std::move(database), std::move(argv), true));
}

Task<void> RedisProvider::rename_key(std::string database, std::string old_key, std::string new_key) const {
  // RENAMENX answers 0, not an error, when the target name is taken, so that case is told apart by
  // value below. A missing source key comes back as a server error and has already been thrown by
  // call_or_fail. Plain RENAME would overwrite the target.
  RespReply r = co_await keyed_command(std::move(database), args("RENAMENX", old_key, new_key), true);
  if (reply_as_int(r) == 0) throw AppError(ErrorCode::CONN_013, "Redis key '" + new_key + "' already exists");
}

Task<void> RedisProvider::delete_key(std::string database, std::string key) const {
  expect_int(co_await keyed_command(std::move(database), args("DEL", std::move(key)), true));
}

Task<void> RedisProvider::flush_database(std::string database) const {
  // FLUSHDB names no database and empties the one the connection is on, so the SELECT that
  // keyed_command runs just before it decides what is deleted.
  co_await keyed_command(std::move(database), args("FLUSHDB"), true);
}

Task<void> RedisProvider::hset_field(std::string database, std::string key, std::string field, std::string value) const {
  // HSET answers 1 for a new field and 0 for an overwritten one, and both count as success. A key
  // that holds another type is refused by the server.
  expect_int(co_await keyed_command(std::move(database), args("HSET", std::move(key), std::move(field), std::move(value)),
                                    true));
}

Task<void> RedisProvider::hdel_field(std::string database, std::string key, std::string field) const {
  // A field that is not there gives 0 and is accepted. Redis removes the key itself when its last
  // field goes, so a hash can vanish through this call.
  expect_int(co_await keyed_command(std::move(database), args("HDEL", std::move(key), std::move(field)), true));
}

// Moves a hash field by writing its value under the new name and deleting the old one in a single
// MULTI/EXEC block. It runs as one piece of work under the connection lock, because WATCH belongs
// to the connection: another operation's command between WATCH and EXEC would mix into the
// sequence.
Task<void> RedisProvider::hrename_field(std::string database, std::string key, std::string field,
                                        std::string new_field) const {
  refuse_if_read_only();
  auto work = [database = std::move(database), key = std::move(key), field = std::move(field),
               new_field = std::move(new_field)](RespConnection& conn) {
    select_database(conn, parse_redis_database(database));
    // Equal names must stop here. Further down, HEXISTS would find the field itself and report the
    // new name as already taken.
    if (field == new_field) return;
    // WATCH, look, then MULTI: another client's write in between voids the
    // block, so the value moved is the one read and nothing is overwritten.
    for (int attempt = 0; attempt < 3; ++attempt) {
      // The watch must come before the look, since a change made before WATCH goes unnoticed. From
      // here on, a path that leaves without reaching EXEC has to drop the watch with UNWATCH, or
      // it would stay on the shared connection and could void a later, unrelated transaction.
      call_or_fail(conn, {"WATCH", key}, "Redis command failed: ");
      std::vector<RespReply> look;
      try {
        // Both questions travel in one round trip and the answers keep their order: look[0] tells
        // whether the new name is taken, look[1] holds the current value.
        look = conn.pipeline({{"HEXISTS", key, new_field}, {"HGET", key, field}});
      } catch (const RespError& e) {
        if (e.connection_level()) throw map_redis_error(e);
        command_failed(e.what());
      }
      // Drops the watch, then throws the given error, so calls to it do not return. A failure of
      // UNWATCH itself is swallowed to let the original reason reach the caller.
      auto unwatch_and = [&conn](AppError error) {
        try {
          conn.call({"UNWATCH"});
        } catch (const RespError&) {
          // A broken connection is reopened by the next operation.
        }
        throw error;
      };
      for (const auto& r : look) {
        if (r.is_error()) unwatch_and(AppError(ErrorCode::QUERY_001, "Redis command failed: " + server_text(r.text)));
      }
      if (reply_as_int(look[0]) == 1) {
        unwatch_and(AppError(ErrorCode::CONN_013, "Hash field '" + new_field + "' already exists"));
      }
      // HGET answers Nil both when the field is gone and when the whole key is, so the two cases
      // share this message. An empty value is a zero-length string, not Nil, and is moved like any
      // other.
      if (look[1].type == RespReply::Type::Nil) {
        unwatch_and(AppError(ErrorCode::CONN_013, "Hash field '" + field + "' no longer exists"));
      }
      std::vector<RespReply> replies;
      try {
        // The value goes back as the raw bytes HGET returned, without decoding, so binary data
        // survives the move. Four replies come back; the first three merely acknowledge MULTI and
        // the queued commands, and the outcome is in the last one.
        replies = conn.pipeline({{"MULTI"}, {"HSET", key, new_field, look[1].text}, {"HDEL", key, field}, {"EXEC"}});
      } catch (const RespError& e) {
        if (e.connection_level()) throw map_redis_error(e);
        command_failed(e.what());
      }
      const RespReply& exec = replies.back();
      if (exec.type == RespReply::Type::Nil) continue;  // the key changed after WATCH: look again
      if (exec.is_error()) command_failed(exec.text);
      // Redis does not roll back: EXEC can answer with an array in which a single command failed,
      // so each element is looked at before the rename counts as done.
      for (const auto& r : exec.elements) {
        if (r.is_error()) command_failed(r.text);
      }
      return;
    }
    throw AppError(ErrorCode::QUERY_001,
                   "Redis command failed: the key kept changing while the field was renamed; nothing was changed");
  };
  co_await with_connection(std::move(work));
}

Task<void> RedisProvider::sadd(std::string database, std::string key, std::string member) const {
  // Adding a member the set already has answers 0 and passes as success.
  expect_int(co_await keyed_command(std::move(database), args("SADD", std::move(key), std::move(member)), true));
}

Task<void> RedisProvider::srem(std::string database, std::string key, std::string member) const {
  expect_int(co_await keyed_command(std::move(database), args("SREM", std::move(key), std::move(member)), true));
}

Task<void> RedisProvider::zadd(std::string database, std::string key, double score, std::string member) const {
  // ZADD answers how many members were added, so changing the score of an existing member gives 0,
  // which is accepted. That makes this the way to edit a score as well as to add a member.
  expect_int(co_await keyed_command(std::move(database), args("ZADD", std::move(key), score_text(score), std::move(member)),
                                    true));
}

Task<void> RedisProvider::zrem(std::string database, std::string key, std::string member) const {
  expect_int(co_await keyed_command(std::move(database), args("ZREM", std::move(key), std::move(member)), true));
}

Task<void> RedisProvider::lset_at(std::string database, std::string key, std::int64_t index, std::string value) const {
  // LSET answers OK and not a number, hence no expect_int. Negative indexes count from the tail,
  // -1 being the last element; an index outside the list or a missing key is a server error that
  // keyed_command throws.
  co_await keyed_command(std::move(database), args("LSET", std::move(key), std::to_string(index), std::move(value)), true);
}

Task<void> RedisProvider::lpush(std::string database, std::string key, std::string value) const {
  expect_int(co_await keyed_command(std::move(database), args("LPUSH", std::move(key), std::move(value)), true));
}

Task<void> RedisProvider::rpush(std::string database, std::string key, std::string value) const {
  expect_int(co_await keyed_command(std::move(database), args("RPUSH", std::move(key), std::move(value)), true));
}

Task<void> RedisProvider::lpop(std::string database, std::string key) const {
  // The reply is the removed element, or Nil when the key does not exist. It is discarded, so
  // popping from a missing list succeeds without effect.
  co_await keyed_command(std::move(database), args("LPOP", std::move(key)), true);
}

Task<void> RedisProvider::rpop(std::string database, std::string key) const {
  co_await keyed_command(std::move(database), args("RPOP", std::move(key)), true);
}

Task<void> RedisProvider::set_string(std::string database, std::string key, std::string value) const {
  // KEEPTTL: editing a cached value must not make it permanent. The key view
  // edits a string: a key another client made a hash (or any other kind)
  // meanwhile is never replaced. WATCH, TYPE, then MULTI/EXEC, so a change in
  // between voids the block and the look is taken again.
  refuse_if_read_only();
  // Up to three rounds of WATCH, TYPE and a MULTI/EXEC block, all under one hold of the connection
  // lock. Each void EXEC starts a new round that asks the type afresh, so the decision to write
  // rests on the state the block then ran against.
  auto work = [database = std::move(database), key = std::move(key), value = std::move(value)](RespConnection& conn) {
    select_database(conn, parse_redis_database(database));
    for (int attempt = 0; attempt < 3; ++attempt) {
      call_or_fail(conn, {"WATCH", key}, "Redis command failed: ");
      RespReply type;
      try {
        type = conn.call({"TYPE", key});
      } catch (const RespError& e) {
        throw map_redis_error(e);
      }
      const std::string kind = type.is_error() ? std::string() : redis_value_to_text(type);
      // "none" is what TYPE answers for a missing key, so saving a string whose key has expired or
      // been deleted creates it again. Other kinds are refused, because SET would replace a hash
      // or list without complaint.
      if (type.is_error() || (kind != "string" && kind != "none")) {
        try {
          conn.call({"UNWATCH"});
        } catch (const RespError&) {
          // A broken connection is reopened by the next operation.
        }
        // The refusal is thrown after UNWATCH, so the connection goes back without a watch on this
        // key. For a refused TYPE the server's own text is the better explanation, as no kind is
        // known then.
        if (type.is_error()) command_failed(type.text);
        throw AppError(ErrorCode::QUERY_001, "Key '" + key + "' is now a " + kind +
                                                 ", not a string: it was left as it is and nothing was written");
      }
      std::vector<RespReply> replies;
      try {
        // SET is queued between MULTI and EXEC even though it is a single command: a watch takes
        // effect at EXEC, and a plain SET would go through whatever happened to the key.
        replies = conn.pipeline({{"MULTI"}, {"SET", key, value, "KEEPTTL"}, {"EXEC"}});
      } catch (const RespError& e) {
        if (e.connection_level()) throw map_redis_error(e);
        command_failed(e.what());
      }
      const RespReply& exec = replies.back();
      if (exec.type == RespReply::Type::Nil) continue;  // the key changed after WATCH: look again
      if (exec.is_error()) command_failed(exec.text);
      // An EXEC that ran may still carry an error from SET itself, which must not pass as a saved
      // value.
      for (const auto& r : exec.elements) {
        if (r.is_error()) command_failed(r.text);
      }
      return;
    }
    throw AppError(ErrorCode::QUERY_001, "Redis command failed: the key kept changing; nothing was written");
  };
  co_await with_connection(std::move(work));
}

Task<std::string> RedisProvider::xadd(std::string database, std::string key,
                                      std::vector<ports::RedisFieldPair> fields) const {
  // Checked before the read-only test and before a connection is needed, so an empty entry fails
  // the same way in any state.
  if (fields.empty()) throw AppError(ErrorCode::QUERY_001, "XADD requires at least one field");
  // The "*" lets the server choose the entry id. Fields follow as name and value in the given
  // order; two pairs make an argument list of 3 + 2 * 2 = 7.
  std::vector<std::string> argv{"XADD", std::move(key), "*"};
  for (auto& f : fields) {
    argv.push_back(std::move(f.field));
    argv.push_back(std::move(f.value));
  }
  RespReply r = co_await keyed_command(std::move(database), std::move(argv), true);
  // The reply is the id the server chose and is what the caller gets back, so any other kind of
  // reply is an error here.
  if (!r.is_text()) command_failed("unexpected reply (an entry id was expected)");
  co_return r.text;
}

Task<void> RedisProvider::xdel(std::string database, std::string key, std::string id) const {
  // XDEL answers how many entries were removed; an id that is no longer there gives 0 and is
  // accepted.
  expect_int(co_await keyed_command(std::move(database), args("XDEL", std::move(key), std::move(id)), true));
}

// ------------------------------------------------------------ create, read

// All or nothing: a string is one SET … NX [EX]; every other kind is
// written with its expiry inside MULTI/EXEC under WATCH, so a key another
// client creates meanwhile is never written into, and a refused EXPIRE
// never leaves a permanent key behind.
Task<void> RedisProvider::create_key(std::string database, std::string key, std::optional<std::uint64_t> ttl,
                                     ports::CreateRedisKeyPayload payload) const {
  refuse_if_read_only();
  using Kind = ports::CreateRedisKeyPayload::Kind;
  auto work = [database = std::move(database), key = std::move(key), ttl,
               payload = std::move(payload)](RespConnection& conn) {
    select_database(conn, parse_redis_database(database));
    // A lifetime of 0 means no expiry, the same rule as in set_ttl, so EX 0 or EXPIRE 0 is not
    // sent.
    const bool expires = ttl && *ttl > 0;
    auto exists_error = [&key] { return AppError(ErrorCode::CONN_013, "Redis key '" + key + "' already exists"); };
    if (payload.kind == Kind::String) {
      // NX makes the existence check and the write one step on the server, so strings need no
      // WATCH. A taken name is answered with Nil, not with an error, hence the check after the
      // call. With a lifetime of 60 the command is SET key value NX EX 60.
      std::vector<std::string> argv{"SET", key, payload.value, "NX"};
      if (expires) argv.insert(argv.end(), {"EX", std::to_string(*ttl)});
      RespReply r = call_or_fail(conn, argv, "Redis command failed: ");
      if (r.type == RespReply::Type::Nil) throw exists_error();
      return;
    }
    // WATCH precedes EXISTS so that a key created after the check voids the block. Paths that
    // leave between here and EXEC call unwatch first, because the connection is shared with later
    // operations.
    call_or_fail(conn, {"WATCH", key}, "EXISTS failed: ");
    auto unwatch = [&conn] {
      try {
        conn.call({"UNWATCH"});
      } catch (const RespError&) {
        // The connection is reopened by the next operation when it broke.
      }
    };
    RespReply exists;
    // EXISTS can fail by exception or by error reply, and call_or_fail throws for both. The watch
    // is dropped before the same error is passed on.
    try {
      exists = call_or_fail(conn, {"EXISTS", key}, "EXISTS failed: ");
    } catch (...) {
      unwatch();
      throw;
    }
    if (reply_as_int(exists) == 1) {
      unwatch();
      throw exists_error();
    }
    std::vector<std::string> argv;
    // Throws, so a case that calls it does not go on to queue a command with no elements. It runs
    // after WATCH and EXISTS, which means an existing key is reported ahead of an empty payload.
    auto empty = [&unwatch](const char* message) {
      unwatch();
      throw AppError(ErrorCode::QUERY_001, message);
    };
    // Each kind becomes one command carrying all its elements, so the block holds a single write
    // however large the payload is. Sorted set entries go score first, then member, as ZADD
    // expects. Strings have already returned above, so their case does nothing.
    switch (payload.kind) {
      case Kind::String: break;
      case Kind::Hash:
        if (payload.fields.empty()) empty("Hash payload requires at least one field");
        argv = {"HSET", key};
        for (const auto& f : payload.fields) argv.insert(argv.end(), {f.field, f.value});
        break;
      case Kind::List:
        if (payload.values.empty()) empty("List payload requires at least one value");
        argv = {"RPUSH", key};
        argv.insert(argv.end(), payload.values.begin(), payload.values.end());
        break;
      case Kind::Set:
        if (payload.values.empty()) empty("Set payload requires at least one member");
        argv = {"SADD", key};
        argv.insert(argv.end(), payload.values.begin(), payload.values.end());
        break;
      case Kind::Zset:
        if (payload.entries.empty()) empty("Sorted set payload requires at least one entry");
        argv = {"ZADD", key};
        for (const auto& e : payload.entries) argv.insert(argv.end(), {score_text(e.score), e.member});
        break;
      case Kind::Stream:
        if (payload.fields.empty()) empty("Stream payload requires at least one field");
        argv = {"XADD", key, "*"};
        for (const auto& f : payload.fields) argv.insert(argv.end(), {f.field, f.value});
        break;
    }
    // For a list of a and b with a lifetime of 60 the block is MULTI, RPUSH key a b, EXPIRE key
    // 60, EXEC. The write comes before EXPIRE because a key that does not exist yet cannot take an
    // expiry.
    std::vector<std::vector<std::string>> block{{"MULTI"}, argv};
    if (expires) block.push_back({"EXPIRE", key, std::to_string(*ttl)});
    block.push_back({"EXEC"});
    std::vector<RespReply> replies;
    try {
      replies = conn.pipeline(block);
    } catch (const RespError& e) {
      command_failed(e.what());
    }
    const RespReply& exec = replies.back();
    if (exec.type == RespReply::Type::Nil) throw exists_error();  // the key was touched after WATCH
    if (exec.is_error()) command_failed(exec.text);
    std::optional<std::string> failed;
    // The loop keeps the first error, which is the likely cause when a later command failed as a
    // consequence: EXPIRE, for instance, runs even if the write before it was refused.
    for (const auto& r : exec.elements) {
      if (r.is_error() && !failed) failed = r.text;
    }
    if (failed) {
      // The key did not exist and nobody touched it before EXEC: take back
      // what the block wrote so that a failure leaves nothing behind.
      try {
        conn.call({"DEL", key});
      } catch (const RespError&) {
      }
      command_failed(*failed);
    }
  };
  co_await with_connection(std::move(work));
}

Task<domain::json> RedisProvider::get_key_value(std::string database, std::string key) const {
  using domain::json;
  // JSON strings must be UTF-8, so a binary value fails the whole read with a message instead of
  // being altered silently. Only bulk strings are tested, as those carry stored bytes.
  auto text_of = [](const RespReply& r) -> std::string {
    if (r.type == RespReply::Type::Bulk && !is_valid_utf8(r.text)) command_failed("the value is not valid UTF-8");
    return redis_value_to_text(r);
  };
  auto work = [database = std::move(database), key = std::move(key), text_of](RespConnection& conn) -> json {
    select_database(conn, parse_redis_database(database));
    // TYPE decides which command reads the value, since each Redis type has its own. The read
    // fetches everything at once; get_key_value_bounded is the form with limits.
    const std::string type = redis_value_to_text(call_or_fail(conn, {"TYPE", key}, "Redis command failed: "));
    // Folds a flat reply into pairs: f1, v1, f2, v2 becomes (f1, v1), (f2, v2). The loop condition
    // asks for both halves, so a lone last element is not read past the end.
    auto pairs = [&](const RespReply& r) {
      std::vector<std::pair<std::string, std::string>> out;
      for (std::size_t i = 0; i + 1 < r.elements.size(); i += 2) {
        out.emplace_back(text_of(r.elements[i]), text_of(r.elements[i + 1]));
      }
      return out;
    };
    if (type == "string") {
      RespReply r = call_or_fail(conn, {"GET", key}, "Redis command failed: ");
      // The key can expire between TYPE and GET; the Nil that follows becomes JSON null and not an
      // empty string.
      return r.type == RespReply::Type::Nil ? json(nullptr) : json(text_of(r));
    }
    if (type == "list" || type == "set") {
      RespReply r = call_or_fail(conn, type == "list" ? std::vector<std::string>{"LRANGE", key, "0", "-1"}
                                                      : std::vector<std::string>{"SMEMBERS", key},
                                 "Redis command failed: ");
      json arr = json::array();
      for (const auto& e : r.elements) arr.push_back(text_of(e));
      return arr;
    }
    if (type == "hash") {
      json obj = json::object();
      for (auto& [f, v] : pairs(call_or_fail(conn, {"HGETALL", key}, "Redis command failed: "))) obj[f] = v;
      return obj;
    }
    if (type == "zset") {
      json arr = json::array();
      for (auto& [m, s] : pairs(call_or_fail(conn, {"ZRANGE", key, "0", "-1", "WITHSCORES"}, "Redis command failed: "))) {
        json one = json::object();
        one["member"] = m;
        // The score stays the text the server sent, so no digits change in a conversion and
        // infinities, which JSON numbers cannot express, remain readable.
        one["score"] = s;
        arr.push_back(std::move(one));
      }
      return arr;
    }
    // Missing keys and types without a branch above, streams among them, come back as null.
    return nullptr;
  };
  co_return co_await with_connection(std::move(work));
}

// Bounded: ranges by index for lists and sorted sets, SSCAN/HSCAN pages for
// sets and hashes until enough elements came, GETRANGE for strings; the
// size from LLEN, SCARD, HLEN, ZCARD or STRLEN. Nothing reads a whole value.
Task<ports::RedisBoundedValue> RedisProvider::get_key_value_bounded(std::string database, std::string key,
                                                                    std::uint64_t max_elements,
                                                                    std::uint64_t max_string_bytes) const {
  using domain::json;
  auto work = [database = std::move(database), key = std::move(key), max_elements,
               max_string_bytes](RespConnection& conn) -> ports::RedisBoundedValue {
    auto text_of = [](const RespReply& r) -> std::string {
      if (r.type == RespReply::Type::Bulk && !is_valid_utf8(r.text)) command_failed("the value is not valid UTF-8");
      return redis_value_to_text(r);
    };
    // Reads the integer of a length reply and treats zero or less as 0, so the unsigned totals
    // that the truncated marks are compared with cannot wrap around.
    auto count_of = [&](std::vector<std::string> command) -> std::uint64_t {
      RespReply r = call_or_fail(conn, std::move(command), "Redis command failed: ");
      return r.integer > 0 ? static_cast<std::uint64_t>(r.integer) : 0;
    };
    select_database(conn, parse_redis_database(database));
    ports::RedisBoundedValue out;
    out.key_type = redis_value_to_text(call_or_fail(conn, {"TYPE", key}, "Redis command failed: "));
    const std::string& type = out.key_type;
    // Range ends are inclusive, so a limit of 100 elements asks for indexes 0 to 99. A limit of 0
    // has no such form; the list and sorted set branch then skips the read.
    const std::string last = std::to_string(max_elements == 0 ? 0 : max_elements - 1);
    if (type == "string") {
      // The total is the full length in bytes, taken before the read. Comparing it with what
      // arrived shows whether GETRANGE cut the value.
      out.total = count_of({"STRLEN", key});
      RespReply r = call_or_fail(conn, {"GETRANGE", key, "0", std::to_string(max_string_bytes == 0 ? 0 : max_string_bytes - 1)},
                                 "Redis command failed: ");
      std::string text = r.text;
      // A cut inside a character: leave that character out whole.
      if (text.size() < *out.total && !text.empty()) {
        // Steps back over continuation bytes, at most three, to the lead byte, whose high bits
        // tell how long the character is. Example: "a€" is 61 E2 82 AC; with a limit of 3 bytes 61
        // E2 82 arrives, lead stops at index 1, need is 3, and 1 + 3 > 3, so the text shrinks to
        // "a". A character that is complete stays.
        std::size_t lead = text.size() - 1;
        while (lead > 0 && text.size() - lead < 4 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
        const auto b = static_cast<unsigned char>(text[lead]);
        const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        if (lead + need > text.size()) text.resize(lead);
      }
      // After the partial last character is gone, any invalid byte left belongs to the value
      // itself, so the read is refused as in get_key_value.
      if (!is_valid_utf8(text)) command_failed("the value is not valid UTF-8");
      out.value = text;
      out.truncated = text.size() < *out.total;
      return out;
    }
    if (type == "list" || type == "zset") {
      const bool list = type == "list";
      out.total = count_of({list ? "LLEN" : "ZCARD", key});
      json arr = json::array();
      if (max_elements > 0) {
        RespReply r = list ? call_or_fail(conn, {"LRANGE", key, "0", last}, "Redis command failed: ")
                           : call_or_fail(conn, {"ZRANGE", key, "0", last, "WITHSCORES"}, "Redis command failed: ");
        if (list) {
          for (const auto& e : r.elements) arr.push_back(text_of(e));
        } else {
          // WITHSCORES returns member and score in turn, so a limit of 100 members brings 200
          // elements, and each pair becomes one object.
          for (std::size_t i = 0; i + 1 < r.elements.size(); i += 2) {
            json one = json::object();
            one["member"] = text_of(r.elements[i]);
            one["score"] = text_of(r.elements[i + 1]);
            arr.push_back(std::move(one));
          }
        }
      }
      // Counts objects or elements against the size on the server. With a limit of 0 nothing was
      // read, and the mark is set whenever the key holds anything.
      out.truncated = arr.size() < *out.total;
      out.value = std::move(arr);
      return out;
    }
    if (type == "set" || type == "hash") {
      const bool set = type == "set";
      out.total = count_of({set ? "SCARD" : "HLEN", key});
      json collected = set ? json::array() : json::object();
      std::uint64_t taken = 0;
      // The cursor stays text and is handed back as it came, so its size does not matter. "0" both
      // starts a scan and marks its end, which is why the test stands at the bottom of the loop.
      std::string cursor = "0";
      do {
        // Tested at the top of each round, so a limit of 0 sends no scan and a limit reached
        // exactly at the end of a page does not fetch another.
        if (taken >= max_elements) break;
        RespReply r = call_or_fail(conn, {set ? "SSCAN" : "HSCAN", key, cursor, "COUNT", "500"}, "Redis command failed: ");
        if (r.elements.size() != 2) command_failed("unexpected scan reply");
        cursor = redis_value_to_text(r.elements[0]);
        const auto& items = r.elements[1].elements;
        const std::size_t step = set ? 1 : 2;
        // COUNT is a hint and small sets or hashes may arrive whole, so the limit is also applied
        // inside a page. The step is 1 for set members and 2 for field and value; the index test
        // makes sure the value of a field is there too.
        for (std::size_t i = 0; i + step - 1 < items.size() && taken < max_elements; i += step, ++taken) {
          if (set) collected.push_back(text_of(items[i]));
          else collected[text_of(items[i])] = text_of(items[i + 1]);
        }
      } while (cursor != "0");
      out.truncated = collected.size() < *out.total;
      out.value = std::move(collected);
      return out;
    }
    // For a missing key or a type without a branch, the caller still gets the type name along with
    // a null value.
    out.value = nullptr;
    return out;
  };
  co_return co_await with_connection(std::move(work));
}

// ------------------------------------------------------------- paged reads

Task<ports::RedisPage<ports::RedisKeyEntry>> RedisProvider::scan_keys_paged(std::string database, std::string pattern,
                                                                            std::uint64_t cursor,
                                                                            std::uint64_t count) const {
  // SCAN on a cluster node walks that node's slots only.
  std::optional<std::string> scope;
  // The note is built before the lock is awaited, from facts fixed at the connect, and the work
  // then carries its own copy.
  if (const auto held = link(); held->cluster) {
    scope = "Keys of the cluster node " + held->endpoint.host + ":" + std::to_string(held->endpoint.port) +
            " only; keys held by the other nodes are not listed.";
  }
  auto work = [=](RespConnection& conn) {
    select_database(conn, parse_redis_database(database));
    // SCAN refuses a COUNT of 0, so at least 1 is asked for.
    const std::uint64_t asked = std::max<std::uint64_t>(count, 1);
    // A server may send a few keys more than COUNT (the rest of a bucket);
    // one that ignores it gets its first page's worth read, the rest dropped
    // as it comes.
    RespKeep keep;
    // A page of 500 keeps up to 500 + 1024 = 1524 keys; what the server sends beyond that is
    // counted as omitted.
    keep.per_array = static_cast<std::size_t>(asked + kScanSlack);
    RespReply r;
    try {
      r = conn.call({"SCAN", std::to_string(cursor), "MATCH", pattern, "COUNT", std::to_string(asked)},
                    Clock::now() + conn.io_timeout(), nullptr, keep);
    } catch (const RespError& e) {
      throw map_redis_error(e);
    }
    if (r.is_error()) throw AppError(ErrorCode::QUERY_001, server_text(r.text));
    // This must be read before the next line, which moves the reply's elements away. The size test
    // guards the index, because the shape is not checked until scan_reply.
    const std::uint64_t dropped = r.elements.size() == 2 ? r.elements[1].omitted : 0;
    auto [next, keys] = scan_reply(std::move(r), "");
    ports::RedisPage<ports::RedisKeyEntry> page;
    page.scope = scope;
    // When 5000 keys come for a page of 500, 1524 are kept and 3476 dropped, and the note gives
    // 1524 + 3476 = 5000 as the number sent. On a cluster node it is appended to the scope note,
    // so neither hides the other.
    if (dropped > 0) {
      const std::string note = "The server sent " + std::to_string(keys.size() + dropped) + " keys for a page of " +
                               std::to_string(asked) + " (it ignores SCAN's COUNT): the first " +
                               std::to_string(keys.size()) + " are listed, the others of this step are not.";
      page.scope = scope ? *scope + " " + note : note;
    }
    // Cursor 0 ends the scan. A page may be empty and still have a cursor, because SCAN returns
    // what matched in the part it walked; the end is told by the missing cursor, not by an empty
    // page.
    if (next != 0) page.next_cursor = next;
    // Every key matches: the database's (or this node's) key count is the
    // total the browser counts its pages against. A narrower pattern has none.
    // It is asked on a scan's first page only; the browser keeps it for the
    // pages after.
    if (pattern == "*" && cursor == 0) {
      try {
        auto n = reply_as_int(conn.call({"DBSIZE"}));
        // A login that may not run DBSIZE just gets a page without a total; the keys already read
        // are still returned.
        if (n && *n >= 0) page.total = static_cast<std::uint64_t>(*n);
      } catch (const RespError& e) {
        if (e.connection_level()) throw map_redis_error(e);
      }
    }
    if (keys.empty()) return page;
    // TYPE and TTL of every key in one round trip, written straight to the wire.
    std::string wire;
    wire.reserve(keys.size() * 48);
    for (const auto& k : keys) {
      // RESP counts bytes, so the size of the raw key is used, not of its display text. TYPE and
      // TTL take the same key, hence one length for both.
      const std::string length = std::to_string(k.text.size());
      for (std::string_view cmd : {std::string_view("*2\r\n$4\r\nTYPE\r\n$"), std::string_view("*2\r\n$3\r\nTTL\r\n$")}) {
        wire += cmd;
        wire += length;
        wire += "\r\n";
        wire += k.text;
        wire += "\r\n";
      }
    }
    std::vector<RespReply> meta;
    try {
      // Two replies per key in the order written: for key i the type is at 2 * i and the lifetime
      // at 2 * i + 1.
      meta = conn.pipeline_encoded(wire, 2 * keys.size());
    } catch (const RespError& e) {
      // Other failures leave the details out but keep the page: the bounds tests below then list
      // the keys with type "unknown" and no lifetime.
      if (e.connection_level()) throw map_redis_error(e);
    }
    page.items.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      ports::RedisKeyEntry entry;
      // The name is decoded for display, with the lossy mark set when bytes had to be replaced.
      // TYPE and TTL were asked with the raw bytes, so they are right for such keys too.
      entry.name = lossy_utf8(keys[i].text, &entry.lossy);
      entry.key_type = 2 * i < meta.size() ? listed_key_type(meta[2 * i]) : "unknown";
      if (2 * i + 1 < meta.size()) {
        auto ttl = reply_as_int(meta[2 * i + 1]);
        // TTL answers -1 for a key without expiry and -2 for one that is gone; both leave the
        // field empty.
        if (ttl && *ttl >= 0) entry.ttl_seconds = *ttl;
      }
      page.items.push_back(std::move(entry));
    }
    return page;
  };
  co_return co_await with_connection(std::move(work));
}

Task<ports::RedisPage<ports::RedisHashEntry>> RedisProvider::hscan_paged(std::string database, std::string key,
                                                                         std::uint64_t cursor,
                                                                         std::uint64_t count) const {
  // The work captures copies, as it runs on another thread. The count is raised to at least 100,
  // and since it is a hint, a page can hold more or fewer entries than asked; the caller must
  // follow next_cursor until it is absent and not judge by page size.
  auto work = [=](RespConnection& conn) {
    select_database(conn, parse_redis_database(database));
    ports::RedisPage<ports::RedisHashEntry> page;
    page.total = length_of(conn, "HLEN", key);
    RespReply r = call_or_fail(conn, {"HSCAN", key, std::to_string(cursor), "COUNT",
                                      std::to_string(std::max<std::uint64_t>(count, 100))},
                               "HSCAN failed: ");
    auto [next, items] = scan_reply(std::move(r), "HSCAN failed: ");
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
      ports::RedisHashEntry e;
      bool lossy_field = false;
      e.field = lossy_utf8(items[i].text, &lossy_field);
      Shown v = shown(items[i + 1].text);
      e.value = std::move(v.text);
      e.size = v.size;
      e.truncated = v.truncated;
      // One mark covers the entry: it is set when either the field name or the shown part of the
      // value could not be decoded exactly.
      e.lossy = v.lossy || lossy_field;
      page.items.push_back(std::move(e));
    }
    if (next != 0) page.next_cursor = next;
    return page;
  };
  co_return co_await with_connection(std::move(work));
}

Task<ports::RedisPage<ports::RedisSetEntry>> RedisProvider::sscan_paged(std::string database, std::string key,
                                                                        std::uint64_t cursor,
                                                                        std::uint64_t count) const {
  auto work = [=](RespConnection& conn) {
    select_database(conn, parse_redis_database(database));
    ports::RedisPage<ports::RedisSetEntry> page;
    // SCARD gives the size of the whole set, while the page holds one scan step, so the two differ
    // on larger sets.
    page.total = length_of(conn, "SCARD", key);
    RespReply r = call_or_fail(conn, {"SSCAN", key, std::to_string(cursor), "COUNT",
                                      std::to_string(std::max<std::uint64_t>(count, 100))},
                               "SSCAN failed: ");
    auto [next, items] = scan_reply(std::move(r), "SSCAN failed: ");
    for (auto& item : items) {
      Shown v = shown(item.text);
      // Size and marks describe the member as stored, whereas the text may be shortened or hold
      // replacement characters.
      page.items.push_back({std::move(v.text), v.size, v.truncated, v.lossy});
    }
    if (next != 0) page.next_cursor = next;
    return page;
  };
  co_return co_await with_connection(std::move(work));
}

namespace {

// Turns a start and a count into the inclusive stop that LRANGE and ZRANGE take: start 100 and
// count 50 give 149.
std::uint64_t range_stop(std::uint64_t start, std::uint64_t count) {
  std::uint64_t s = start + count;
  if (s < start) s = UINT64_MAX;
  return s > 0 ? s - 1 : 0;
}

// Decides where the next page starts, or that there is none. With a known total, start 100 and 50
// items give 150: for a total of 150 that is the end, for 151 there is one more page. Without a
// total, a full page is taken as a sign of more, which can lead to one empty page at the end.
std::optional<std::uint64_t> next_position(std::uint64_t start, std::size_t n, std::optional<std::uint64_t> total,
                                           std::uint64_t count) {
  std::uint64_t after = start + n;
  if (after < start) after = UINT64_MAX;
  const bool more = total ? after < *total : n >= count;
  return more ? std::optional<std::uint64_t>(after) : std::nullopt;
}

}  // namespace

Task<ports::RedisPage<ports::RedisListEntry>> RedisProvider::lrange_paged(std::string database, std::string key,
                                                                          std::uint64_t start,
                                                                          std::uint64_t count) const {
  auto work = [=](RespConnection& conn) {
    select_database(conn, parse_redis_database(database));
    ports::RedisPage<ports::RedisListEntry> page;
    page.total = length_of(conn, "LLEN", key);
    RespReply r = call_or_fail(conn, {"LRANGE", key, std::to_string(start), std::to_string(range_stop(start, count))},
                               "LRANGE failed: ");
    for (std::size_t i = 0; i < r.elements.size(); ++i) {
      Shown v = shown(r.elements[i].text);
      // The index stored with each element is its position in the whole list, start + i, which is
      // the form lset_at takes. It holds as long as nobody pushes or pops at the head in the
      // meantime.
      page.items.push_back({start + i, std::move(v.text), v.size, v.truncated, v.lossy});
    }
    page.next_cursor = next_position(start, page.items.size(), page.total, count);
    return page;
  };
  co_return co_await with_connection(std::move(work));
}

Task<ports::RedisPage<ports::RedisSortedSetEntry>> RedisProvider::zrange_paged(std::string database, std::string key,
                                                                               std::uint64_t start,
                                                                               std::uint64_t count) const {
  auto work = [=](RespConnection& conn) {
    select_database(conn, parse_redis_database(database));
    ports::RedisPage<ports::RedisSortedSetEntry> page;
    page.total = length_of(conn, "ZCARD", key);
    RespReply r = call_or_fail(
        conn, {"ZRANGE", key, std::to_string(start), std::to_string(range_stop(start, count)), "WITHSCORES"},
        "ZRANGE failed: ");
    for (std::size_t i = 0; i + 1 < r.elements.size(); i += 2) {
      const std::string& s = r.elements[i + 1].text;
      double score = 0;
      // from_chars accepts no leading plus sign, so the infinite scores are matched as text before
      // the number is parsed.
      if (s == "inf" || s == "+inf") score = INFINITY;
      else if (s == "-inf") score = -INFINITY;
      else {
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), score);
        // The whole text has to be a number; an element whose score cannot be read is left out
        // instead of being shown with a made-up 0.
        if (ec != std::errc() || p != s.data() + s.size()) continue;
      }
      Shown v = shown(r.elements[i].text);
      page.items.push_back({std::move(v.text), score, v.size, v.truncated, v.lossy});
    }
    page.next_cursor = next_position(start, page.items.size(), page.total, count);
    return page;
  };
  co_return co_await with_connection(std::move(work));
}

// Pages a stream from newest to oldest. The cursor is the id of the last entry shown, not a
// position, so entries added at the head between two pages do not shift the older ones.
Task<ports::RedisPage<ports::RedisStreamEntry, std::string>> RedisProvider::xrevrange_paged(
    std::string database, std::string key, std::optional<std::string> cursor, std::uint64_t count) const {
  auto work = [=](RespConnection& conn) {
    select_database(conn, parse_redis_database(database));
    ports::RedisPage<ports::RedisStreamEntry, std::string> page;
    page.total = length_of(conn, "XLEN", key);
    const std::uint64_t c = std::max<std::uint64_t>(count, 1);
    // XREVRANGE includes its upper bound, so a follow-up page gets the cursor entry again. One
    // more is asked to make up for it: a count of 50 fetches 51, and the first is removed below.
    // The first page has no cursor and asks for "+", the newest id.
    const std::uint64_t n = cursor ? (c == UINT64_MAX ? c : c + 1) : c;
    RespReply r = call_or_fail(conn, {"XREVRANGE", key, cursor ? *cursor : "+", "-", "COUNT", std::to_string(n)},
                               "XREVRANGE failed: ");
    for (const auto& el : r.elements) {
      if (el.type != RespReply::Type::Array || el.elements.size() < 2) continue;
      ports::RedisStreamEntry entry;
      entry.id = redis_value_to_text(el.elements[0]);
      const RespReply& kv = el.elements[1];
      for (std::size_t i = 0; i + 1 < kv.elements.size(); i += 2) {
        std::string name = redis_value_to_text(kv.elements[i], &entry.lossy);
        Shown v = shown(kv.elements[i + 1].text);
        entry.truncated = entry.truncated || v.truncated;
        entry.lossy = entry.lossy || v.lossy;
        // A stream entry may repeat a field name. The later value then replaces the earlier one in
        // the earlier one's place, so names in the result are unique and otherwise in stream
        // order.
        auto it = std::find_if(entry.fields.begin(), entry.fields.end(), [&](auto& p) { return p.first == name; });
        if (it != entry.fields.end()) it->second = std::move(v.text);
        else entry.fields.emplace_back(std::move(name), std::move(v.text));
      }
      page.items.push_back(std::move(entry));
    }
    // The cursor entry was shown on the previous page.
    if (cursor && !page.items.empty() && page.items.front().id == *cursor) page.items.erase(page.items.begin());
    // A full page yields a cursor even when the stream ends right there. The next call then gets
    // just the cursor entry, removes it and returns an empty page without a cursor, which ends the
    // walk.
    if (!page.items.empty() && page.items.size() >= count) page.next_cursor = page.items.back().id;
    return page;
  };
  co_return co_await with_connection(std::move(work));
}

}  // namespace korvanest::providers::database::redis
