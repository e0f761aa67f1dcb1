/*
 * Handlers for the Redis commands of the key browser. Each one reads its arguments from the
 * CommandCall and, apart from unsubscribing, wraps one port call in a closure that the database
 * service runs on the named connection. Paged reads and the exact memory figure go through
 * read_road, which can register them under a query id; the other operations go through road. Pages
 * come back as items with nextCursor and total, while edits answer null, a new stream id or a
 * receiver count. Subscriptions outlive their command: a detached thread runs each one, and the
 * connection service holds its id until it is removed.
 */
#include "api/database/redis.hpp"

#include <charconv>
#include <cmath>
#include <thread>

#include "api/command_call_impl.hpp"
#include "domain/events.hpp"
#include "domain/ports/redis_field_rename.hpp"
#include "domain/query_result.hpp"
#include "services/connections/connection_service.hpp"
#include "services/database/redis_road.hpp"
#include "services/database/tracked_call.hpp"
#include "state/services.hpp"
#include "support/uuid.hpp"

namespace korvanest::api {
namespace {

namespace ports = domain::ports;
using services::database::DatabaseService;
using services::database::RedisCall;
using services::database::run_redis_operation;
using Port = ports::RedisKeyPort;

// Returns a shared pointer by value, so a coroutine that stores it keeps the service alive across
// its suspensions.
std::shared_ptr<DatabaseService> db_of(CommandCall& call) { return call.services()->database_service; }

// An untracked operation of the road.
template <class T>
Task<T> road(CommandCall& call, std::string connection_id, std::string operation, bool is_write, RedisCall<T> fn) {
  // The call is held by reference in the coroutine frame, so it has to outlive the returned task.
  // The other arguments are taken by value and moved on.
  auto db = db_of(call);
  auto work = run_redis_operation<T>(std::move(db), std::move(connection_id), std::move(operation), is_write,
                                     std::move(fn));
  co_return co_await std::move(work);
}

// A paged read: tracked and cancellable under its query id when one is given.
template <class T>
Task<T> read_road(CommandCall& call, std::optional<std::string> query_id, std::string connection_id,
                  std::string operation, std::string statement, RedisCall<T> fn) {
  // The statement text goes only to the tracker as a description of the read; what is really sent
  // is decided by fn. Without a query id the text is dropped.
  auto db = db_of(call);
  // With no query id there is nothing to cancel by, so the read takes the same untracked route as
  // road, with the write flag off.
  if (!query_id) {
    auto work = run_redis_operation<T>(std::move(db), std::move(connection_id), std::move(operation), false,
                                       std::move(fn));
    co_return co_await std::move(work);
  }
  // Registered under the query id for as long as it runs. No cancel is
  // sent to the server (a key-view exchange is never interrupted): a read
  // that has not started when the signal fires sends nothing.
  domain::SharedText tracked_id = domain::make_shared_text(*query_id);
  domain::SharedText tracked_connection = domain::make_shared_text(connection_id);
  domain::SharedText no_session;
  // Registration comes before the work is created, so the signal exists in time to be given both
  // to the operation and to the race around it.
  auto signal = co_await db->tracker().register_tracked_query(std::move(statement), std::move(tracked_id),
                                                              std::move(tracked_connection), std::move(no_session));
  // The result and the error are kept in locals because the query has to be unregistered on both
  // outcomes, and C++ does not allow co_await inside a catch handler.
  std::optional<T> value;
  std::exception_ptr error;
  try {
    // The service pointer is copied here rather than moved, since it is needed again below to
    // unregister the query.
    auto work = run_redis_operation<T>(db, connection_id, operation, false, fn, signal);
    std::function<Task<void>()> no_resend;
    value = co_await services::database::race_cancellation<T>(std::move(work), signal, std::move(no_resend));
  } catch (...) {
    error = std::current_exception();
  }
  // Runs after success, failure and cancellation alike. Leaving early between the registration and
  // this line would keep a finished query listed under its id.
  co_await db->tracker().unregister_tracked_query(*query_id);
  // The error goes first: past this line the value is certain to be set, which is what makes the
  // dereference below valid.
  if (error) std::rethrow_exception(error);
  co_return std::move(*value);
}

// A cursor of a scan or a start offset: "+"? digits, below 2^64. Anything
// else is refused, so a front end never restarts a scan by accident.
std::optional<std::uint64_t> numeric_cursor(CommandCall& call) {
  // An absent cursor gives nullopt, which callers turn into 0, the start. "42" and "+42" both give
  // 42, while "", "+", "-1" and "12a" are refused.
  auto text = call.optional_arg<std::string>("cursor");
  if (!text) return std::nullopt;
  std::string_view s = *text;
  // from_chars does not accept a leading plus, so a single one is dropped here. A second one, as
  // in "++1", fails the digit test.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  bool digits = !s.empty();
  for (char c : s) digits = digits && c >= '0' && c <= '9';
  std::uint64_t value = 0;
  if (digits) {
    // The digit test says nothing about size: 18446744073709551616, which is 2^64, is all digits
    // but makes from_chars report out of range. One less is the largest cursor accepted.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    digits = ec == std::errc() && p == s.data() + s.size();
  }
  if (!digits) {
    // The refusal quotes the text as it was given, plus sign included, because s is only a view
    // that was shortened and text itself is unchanged.
    call.fail_arg("cursor", "invalid value: string " + json(*text).dump() +
                                ", expected an unsigned decimal number below 2^64");
  }
  return value;
}

// The marks are written only when set, so a reader of the answer has to take a missing truncated
// or lossy as false.
void add_marks(json& item, bool truncated, bool lossy) {
  if (truncated) item["truncated"] = true;
  if (lossy) item["lossy"] = true;
}

// Scan cursors use the full 64 bits, and a reader that holds JSON numbers as doubles is exact only
// up to 2^53. As decimal text the cursor survives the round trip back into numeric_cursor.
json cursor_json(const std::optional<std::uint64_t>& c) { return c ? json(std::to_string(*c)) : json(nullptr); }
// Null keeps a total that was not given apart from a real total of 0.
json total_json(const std::optional<std::uint64_t>& t) { return t ? json(*t) : json(nullptr); }

template <class Item, class Cursor>
json page_json(const ports::RedisPage<Item, Cursor>& page, json items) {
  json out = json::object();
  out["items"] = std::move(items);
  // The branch is chosen at compile time because streams page by a text id and the other kinds by
  // a number. cursor_json takes only the numeric optional, so an ordinary if would not compile for
  // streams.
  if constexpr (std::is_same_v<Cursor, std::string>) {
    out["nextCursor"] = page.next_cursor ? json(*page.next_cursor) : json(nullptr);
  } else {
    out["nextCursor"] = cursor_json(page.next_cursor);
  }
  out["total"] = total_json(page.total);
  return out;
}

// Common arguments of the content reads.
struct ReadArgs {
  std::string connection_id;
  std::string database;
  std::string key;
  // Already limited to kRedisScanCountCap once read_args_after_cursor has filled it, so the
  // closures can pass it on unchecked.
  std::uint64_t count = 0;
  std::optional<std::string> query_id;
};
// Callers read the cursor before this, so the arguments are taken in the order connection,
// database, key, cursor, count, query id. When several are bad, that order decides which one is
// reported.
ReadArgs read_args_after_cursor(CommandCall& call, std::string connection_id, std::string database, std::string key) {
  ReadArgs a{std::move(connection_id), std::move(database), std::move(key), 0, std::nullopt};
  // A page is a bounded exchange: a huge count would fetch the whole key in
  // one reply (and HSCAN/SSCAN take COUNT only as a hint).
  a.count = std::min(call.arg<std::uint64_t>("count"), kRedisScanCountCap);
  a.query_id = call.optional_arg<std::string>("queryId");
  return a;
}

// The kinds of RedisFieldPair and sorted-set entries: an object or a pair.
ports::RedisFieldPair read_field_pair(const json& v, std::string& error) {
  // Error must be empty on entry and stays empty on success, which is how callers tell the
  // outcomes apart. On failure the returned pair is blank and has no meaning.
  ports::RedisFieldPair pair;
  if (v.is_object()) {
    auto f = v.find("field");
    auto val = v.find("value");
    // Missing members are reported before wrong types, and field before value. Further members of
    // the object are ignored.
    if (f == v.end()) error = "missing field `field`";
    else if (val == v.end()) error = "missing field `value`";
    else if (!f->is_string()) error = json_type_error(*f, "a string");
    else if (!val->is_string()) error = json_type_error(*val, "a string");
    else pair = {f->get<std::string>(), val->get<std::string>()};
  } else if (v.is_array()) {
    // The array form takes exactly two elements in the order field, value: ["a","1"] reads as
    // field a with value 1, while ["a"] is refused with length 1.
    if (v.size() < 2) error = "invalid length " + std::to_string(v.size()) + ", expected struct RedisFieldPair with 2 elements";
    else if (v.size() > 2) error = "invalid length " + std::to_string(v.size()) + ", expected fewer elements in array";
    else if (!v[0].is_string()) error = json_type_error(v[0], "a string");
    else if (!v[1].is_string()) error = json_type_error(v[1], "a string");
    else pair = {v[0].get<std::string>(), v[1].get<std::string>()};
  } else {
    error = json_type_error(v, "struct RedisFieldPair");
  }
  return pair;
}

// Keeps the order and any repeated fields as given. An empty array is accepted and gives an empty
// list without an error.
std::vector<ports::RedisFieldPair> read_field_pairs(const json& v, std::string& error) {
  std::vector<ports::RedisFieldPair> out;
  if (!v.is_array()) {
    error = json_type_error(v, "a sequence");
    return out;
  }
  for (const auto& item : v) {
    out.push_back(read_field_pair(item, error));
    // The first bad pair ends the reading, and an empty list is returned rather than the pairs
    // read so far.
    if (!error.empty()) return {};
  }
  return out;
}

ports::RedisZsetEntry read_zset_entry(const json& v, std::string& error) {
  ports::RedisZsetEntry e;
  // Both accepted shapes only set these two pointers into v, so the type checks below are written
  // once. They are null when the shape was wrong.
  const json* score = nullptr;
  const json* member = nullptr;
  if (v.is_object()) {
    auto s = v.find("score");
    auto m = v.find("member");
    if (s == v.end()) error = "missing field `score`";
    else if (m == v.end()) error = "missing field `member`";
    else score = &*s, member = &*m;
  } else if (v.is_array()) {
    if (v.size() < 2) error = "invalid length " + std::to_string(v.size()) + ", expected struct RedisZsetEntry with 2 elements";
    else if (v.size() > 2) error = "invalid length " + std::to_string(v.size()) + ", expected fewer elements in array";
    else score = &v[0], member = &v[1];
  } else {
    error = json_type_error(v, "struct RedisZsetEntry");
  }
  // Has to come before the type checks, because after a shape error score and member are still
  // null.
  if (!error.empty()) return e;
  // Integers count as numbers too, so {"score":3,"member":"a"} gives 3.0. A score sent as text,
  // such as "3", is refused.
  if (!score->is_number()) error = json_type_error(*score, "f64");
  else if (!member->is_string()) error = json_type_error(*member, "a string");
  else e = {score->get<double>(), member->get<std::string>()};
  return e;
}

// Elements are not converted: a number in the array is an error rather than its text. As with the
// pairs, an empty array passes and one bad element discards the list.
std::vector<std::string> read_texts(const json& v, std::string& error) {
  std::vector<std::string> out;
  if (!v.is_array()) {
    error = json_type_error(v, "a sequence");
    return out;
  }
  for (const auto& item : v) {
    if (!item.is_string()) {
      error = json_type_error(item, "a string");
      return {};
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

ports::CreateRedisKeyPayload read_payload(CommandCall& call) {
  using Kind = ports::CreateRedisKeyPayload::Kind;
  // The payload is an object whose kind names one other member that holds the content, such as
  // {"kind":"list","values":["a","b"]}. The code relies on fail_arg not returning, as the
  // iterators are dereferenced straight after the checks.
  const json& v = call.json_arg("payload");
  if (!v.is_object()) call.fail_arg("payload", json_type_error(v, "internally tagged enum CreateRedisKeyPayload"));
  auto kind_it = v.find("kind");
  if (kind_it == v.end()) call.fail_arg("payload", "missing field `kind`");
  if (!kind_it->is_string()) call.fail_arg("payload", json_type_error(*kind_it, "a string"));
  const std::string kind = kind_it->get<std::string>();
  // Ties each kind to its enum value and to the one member it needs: "zset" gives Kind::Zset and
  // "entries". A new kind needs a row here, a case in the switch below and its name in the error
  // text.
  static const std::pair<const char*, std::pair<Kind, const char*>> kinds[] = {
      {"string", {Kind::String, "value"}}, {"hash", {Kind::Hash, "fields"}},     {"list", {Kind::List, "values"}},
      {"set", {Kind::Set, "members"}},     {"zset", {Kind::Zset, "entries"}},    {"stream", {Kind::Stream, "fields"}},
  };
  // Points into the static table, so it stays valid after the loop. The match is exact and
  // case-sensitive, so "Hash" is unknown.
  const std::pair<Kind, const char*>* found = nullptr;
  for (const auto& k : kinds) {
    if (kind == k.first) found = &k.second;
  }
  if (!found) {
    call.fail_arg("payload", "unknown variant `" + kind +
                                 "`, expected one of `string`, `hash`, `list`, `set`, `zset`, `stream`");
  }
  ports::CreateRedisKeyPayload payload;
  payload.kind = found->first;
  // Only the member that belongs to the kind is looked at. A "values" list sent along with kind
  // "string" is ignored.
  auto member = v.find(found->second);
  if (member == v.end()) call.fail_arg("payload", std::string("missing field `") + found->second + "`");
  std::string error;
  // Just one of value, fields, values and entries is filled, and the kind tells which. Hash and
  // stream share fields, list and set share values.
  switch (payload.kind) {
    case Kind::String:
      if (!member->is_string()) error = json_type_error(*member, "a string");
      else payload.value = member->get<std::string>();
      break;
    case Kind::Hash:
    case Kind::Stream: payload.fields = read_field_pairs(*member, error); break;
    case Kind::List:
    case Kind::Set: payload.values = read_texts(*member, error); break;
    case Kind::Zset:
      if (!member->is_array()) {
        error = json_type_error(*member, "a sequence");
        break;
      }
      for (const auto& item : *member) {
        // The entry is added before its error is checked. That does no harm, because any error
        // makes fail_arg below reject the whole payload.
        payload.entries.push_back(read_zset_entry(item, error));
        if (!error.empty()) break;
      }
      break;
  }
  if (!error.empty()) call.fail_arg("payload", error);
  return payload;
}

// An event sink for subscriptions when no emitter is set up.
class DiscardingEmitter final : public domain::EventEmitter {
 public:
  bool emit_app_event(domain::AppEvent) override { return false; }
  bool emit_json_event(std::string_view, const json&) override { return false; }
};

// Lets a port call without a result answer JSON null. An error from the work passes out through
// the co_await, so null means that the operation finished.
Task<json> null_answer(Task<void> work) {
  co_await std::move(work);
  co_return nullptr;
}

}  // namespace

// ------------------------------------------------------------------ scans

namespace {

// A key page is the largest answer the browser asks for, page after page:
// it is written as text in one pass rather than built as a JSON tree first.
std::string key_page_text(const ports::RedisPage<ports::RedisKeyEntry>& page) {
  std::string out;
  // A rough guess of 64 bytes per key to save regrowth: 100 keys reserve 6464 bytes. Longer names
  // simply make the string grow.
  out.reserve(64 + page.items.size() * 64);
  out += "{\"items\":[";
  bool first = true;
  for (const auto& e : page.items) {
    if (!first) out += ',';
    first = false;
    out += "{\"name\":";
    // Names and types go through the JSON escaper because they can hold quotes or control
    // characters. The numbers written directly below need no escaping.
    domain::append_json_string(out, e.name);
    out += ",\"keyType\":";
    domain::append_json_string(out, e.key_type);
    out += ",\"ttlSeconds\":";
    out += e.ttl_seconds ? std::to_string(*e.ttl_seconds) : std::string("null");
    // Written only when set, the same rule as in add_marks.
    if (e.lossy) out += ",\"lossy\":true";
    out += '}';
  }
  out += "],\"nextCursor\":";
  // The cursor is quoted and the total below is not, which matches page_json. One key with more to
  // come reads
  // {"items":[{"name":"a","keyType":"string","ttlSeconds":null}],"nextCursor":"17","total":null}.
  out += page.next_cursor ? "\"" + std::to_string(*page.next_cursor) + "\"" : std::string("null");
  out += ",\"total\":";
  out += page.total ? std::to_string(*page.total) : std::string("null");
  // Unlike the total, a missing scope is left out altogether instead of being written as null.
  if (page.scope) {
    out += ",\"scope\":";
    domain::append_json_string(out, *page.scope);
  }
  out += '}';
  return out;
}

}  // namespace

Task<JsonText> redis_scan_keys_paged(CommandCall& call) {
  std::string connection_id = call.string_arg("connectionId");
  std::string database = call.string_arg("database");
  std::string pattern = call.string_arg("pattern");
  // No cursor means a scan from the start. A malformed one has already been refused, so it cannot
  // turn into 0 here.
  const std::uint64_t cursor = numeric_cursor(call).value_or(0);
  const std::uint64_t count = std::min(call.arg<std::uint64_t>("count"), kRedisScanCountCap);
  auto query_id = call.optional_arg<std::string>("queryId");
  // The closure copies all it needs, since it is run by the service later and must not refer to
  // this frame's locals, some of which are moved away below.
  RedisCall<ports::RedisPage<ports::RedisKeyEntry>> fn = [database, pattern, cursor, count](const Port& port) {
    return port.scan_keys_paged(database, pattern, cursor, count);
  };
  auto work = read_road(call, std::move(query_id), std::move(connection_id), "scan_keys_paged",
                        "REDIS SCAN " + pattern, std::move(fn));
  auto page = co_await std::move(work);
  co_return JsonText{key_page_text(page)};
}

Task<json> redis_hscan_paged(CommandCall& call) {
  std::string connection_id = call.string_arg("connectionId");
  std::string database = call.string_arg("database");
  std::string key = call.string_arg("key");
  const std::uint64_t cursor = numeric_cursor(call).value_or(0);
  // The three strings are moved into a, so from here on they must be read from a and no longer
  // from the locals.
  ReadArgs a = read_args_after_cursor(call, std::move(connection_id), std::move(database), std::move(key));
  RedisCall<ports::RedisPage<ports::RedisHashEntry>> fn = [a, cursor](const Port& port) {
    return port.hscan_paged(a.database, a.key, cursor, a.count);
  };
  auto work = read_road(call, a.query_id, a.connection_id, "hscan_paged", "REDIS HSCAN " + a.key, std::move(fn));
  auto page = co_await std::move(work);
  json items = json::array();
  for (const auto& e : page.items) {
    json item = json::object();
    item["field"] = e.field;
    item["value"] = e.value;
    item["size"] = e.size;
    add_marks(item, e.truncated, e.lossy);
    items.push_back(std::move(item));
  }
  co_return page_json(page, std::move(items));
}

Task<json> redis_sscan_paged(CommandCall& call) {
  std::string connection_id = call.string_arg("connectionId");
  std::string database = call.string_arg("database");
  std::string key = call.string_arg("key");
  const std::uint64_t cursor = numeric_cursor(call).value_or(0);
  ReadArgs a = read_args_after_cursor(call, std::move(connection_id), std::move(database), std::move(key));
  RedisCall<ports::RedisPage<ports::RedisSetEntry>> fn = [a, cursor](const Port& port) {
    return port.sscan_paged(a.database, a.key, cursor, a.count);
  };
  auto work = read_road(call, a.query_id, a.connection_id, "sscan_paged", "REDIS SSCAN " + a.key, std::move(fn));
  auto page = co_await std::move(work);
  json items = json::array();
  for (const auto& e : page.items) {
    json item = json::object();
    item["member"] = e.member;
    add_marks(item, e.truncated, e.lossy);
    items.push_back(std::move(item));
  }
  co_return page_json(page, std::move(items));
}

Task<json> redis_lrange_paged(CommandCall& call) {
  std::string connection_id = call.string_arg("connectionId");
  std::string database = call.string_arg("database");
  std::string key = call.string_arg("key");
  // For a list the cursor is a start offset and not a scan cursor, but it travels as the same
  // decimal text and follows the same rules.
  const std::uint64_t start = numeric_cursor(call).value_or(0);
  ReadArgs a = read_args_after_cursor(call, std::move(connection_id), std::move(database), std::move(key));
  RedisCall<ports::RedisPage<ports::RedisListEntry>> fn = [a, start](const Port& port) {
    return port.lrange_paged(a.database, a.key, start, a.count);
  };
  auto work = read_road(call, a.query_id, a.connection_id, "lrange_paged", "REDIS LRANGE " + a.key, std::move(fn));
  auto page = co_await std::move(work);
  json items = json::array();
  for (const auto& e : page.items) {
    json item = json::object();
    // Sent as a signed 64-bit number, the type redis_lset_at reads its index as.
    item["index"] = static_cast<std::int64_t>(e.index);
    item["value"] = e.value;
    add_marks(item, e.truncated, e.lossy);
    items.push_back(std::move(item));
  }
  co_return page_json(page, std::move(items));
}

Task<json> redis_zrange_paged(CommandCall& call) {
  std::string connection_id = call.string_arg("connectionId");
  std::string database = call.string_arg("database");
  std::string key = call.string_arg("key");
  const std::uint64_t start = numeric_cursor(call).value_or(0);
  ReadArgs a = read_args_after_cursor(call, std::move(connection_id), std::move(database), std::move(key));
  RedisCall<ports::RedisPage<ports::RedisSortedSetEntry>> fn = [a, start](const Port& port) {
    return port.zrange_paged(a.database, a.key, start, a.count);
  };
  auto work = read_road(call, a.query_id, a.connection_id, "zrange_paged", "REDIS ZRANGE " + a.key, std::move(fn));
  auto page = co_await std::move(work);
  json items = json::array();
  for (const auto& e : page.items) {
    json item = json::object();
    item["member"] = e.member;
    // JSON has no infinity, which a sorted-set score may well be, so such a score is answered as
    // null. Plus and minus infinity cannot be told apart in the answer.
    item["score"] = std::isfinite(e.score) ? json(e.score) : json(nullptr);
    add_marks(item, e.truncated, e.lossy);
    items.push_back(std::move(item));
  }
  co_return page_json(page, std::move(items));
}

Task<json> redis_xrevrange_paged(CommandCall& call) {
  std::string connection_id = call.string_arg("connectionId");
  std::string database = call.string_arg("database");
  std::string key = call.string_arg("key");
  // Stream ids look like "5-1", which numeric_cursor would refuse, so the text is passed on
  // unparsed. A missing cursor stays an empty optional instead of becoming 0.
  auto cursor = call.optional_arg<std::string>("cursor");
  ReadArgs a = read_args_after_cursor(call, std::move(connection_id), std::move(database), std::move(key));
  RedisCall<ports::RedisPage<ports::RedisStreamEntry, std::string>> fn = [a, cursor](const Port& port) {
    return port.xrevrange_paged(a.database, a.key, cursor, a.count);
  };
  auto work =
      read_road(call, a.query_id, a.connection_id, "xrevrange_paged", "REDIS XREVRANGE " + a.key, std::move(fn));
  auto page = co_await std::move(work);
  json items = json::array();
  for (const auto& e : page.items) {
    json item = json::object();
    item["id"] = e.id;
    json fields = json::object();
    // The fields become one JSON object, so when an entry repeats a field name the last value is
    // the one shown.
    for (const auto& [f, v] : e.fields) fields[f] = v;
    item["fields"] = std::move(fields);
    add_marks(item, e.truncated, e.lossy);
    items.push_back(std::move(item));
  }
  co_return page_json(page, std::move(items));
}

// ------------------------------------------------------------ whole keys

// The exact memory figure of one key, asked for by the user: the key view
// shows the server's sampled figure otherwise.
Task<json> redis_memory_usage_exact(CommandCall& call) {
  std::string connection_id = call.string_arg("connectionId");
  std::string database = call.string_arg("database");
  std::string key = call.string_arg("key");
  auto query_id = call.optional_arg<std::string>("queryId");
  // Uses the cancellable route of the page reads, because measuring every element of a large key
  // can take long.
  RedisCall<std::int64_t> fn = [database, key](const Port& port) { return port.exact_memory_usage(database, key); };
  auto work = read_road(call, std::move(query_id), std::move(connection_id), "exact_memory_usage",
                        "REDIS MEMORY USAGE " + key + " SAMPLES 0", std::move(fn));
  const std::int64_t bytes = co_await std::move(work);
  co_return json{{"bytes", bytes}};
}

Task<json> redis_delete_key(CommandCall& call) {
  std::string connection_id = call.string_arg("connectionId");
  std::string database = call.string_arg("database");
  std::string key = call.string_arg("key");
  RedisCall<void> fn = [database, key](const Port& port) { return port.delete_key(database, key); };
  // The true marks the operation as a write for the service, as in the other edits. The void type
  // is spelled out because null_answer expects a Task<void>.
  auto work = null_answer(road<void>(call, std::move(connection_id), "delete_key", true, std::move(fn)));
  co_return co_await std::move(work);
}

Task<json> redis_rename_key(CommandCall& call) {
  std::string connection_id = call.string_arg("connectionId");
  std::string database = call.string_arg("database");
  std::string old_key = call.string_arg("oldKey");
  std::string new_key = call.string_arg("newKey");
  RedisCall<void> fn = [database, old_key, new_key](const Port& port) {
    return port.rename_key(database, old_key, new_key);
  };
  auto work = null_answer(road<void>(call, std::move(connection_id), "rename_key", true, std::move(fn)));
  co_return co_await std::move(work);
}

Task<json> redis_set_ttl(CommandCall& call) {
  std::string connection_id = call.string_arg("connectionId");
  std::string database = call.string_arg("database");
  std::string key = call.string_arg("key");
  // An absent ttlSeconds reaches the port as an empty optional, which is distinct from a given 0.
  auto ttl = call.optional_arg<std::uint64_t>("ttlSeconds");
  RedisCall<void> fn = [database, key, ttl](const Port& port) { return port.set_ttl(database, key, ttl); };
  auto work = null_answer(road<void>(call, std::move(connection_id), "set_ttl", true, std::move(fn)));
  co_return co_await std::move(work);
}

Task<json> redis_flush_database(CommandCall& call) {
  std::string connection_id = call.string_arg("connectionId");
  std::string database = call.string_arg("database");
  RedisCall<void> fn = [database](const Port& port) { return port.flush_database(database); };
  auto work = null_answer(road<void>(call, std::move(connection_id), "flush_database", true, std::move(fn)));
  co_return co_await std::move(work);
}

// --------------------------------------------------------- string, stream

Task<json> redis_set_string(CommandCall& call) {
  std::string connection_id = call.string_arg("connectionId");
  std::string database = call.string_arg("database");
  std::string key = call.string_arg("key");
  std::string value = call.string_arg("value");
  RedisCall<void> fn = [database, key, value](const Port& port) { return port.set_string(database, key, value); };
  auto work = null_answer(road<void>(call, std::move(connection_id), "set_string", true, std::move(fn)));
  co_return co_await std::move(work);
}

Task<json> redis_xadd(CommandCall& call) {
  std::string connection_id = call.string_arg("connectionId");
  std::string database = call.string_arg("database");
  std::string key = call.string_arg("key");
  std::string error;
  auto fields = read_field_pairs(call.json_arg("fields"), error);
  // Checked before the closure is built, so a bad field list is refused before the connection is
  // used.
  if (!error.empty()) call.fail_arg("fields", error);
  RedisCall<std::string> fn = [database, key, fields](const Port& port) { return port.xadd(database, key, fields); };
  auto work = road(call, std::move(connection_id), "xadd", true, std::move(fn));
  std::string id = co_await std::move(work);
  // Answers the id that the port returned for the new entry, where most edits answer null.
  co_return json(std::move(id));
}

Task<json> redis_xdel(CommandCall& call) {
  std::string connection_id = call.string_arg("connectionId");
  std::string database = call.string_arg("database");
  std::string key = call.string_arg("key");
  std::string id = call.string_arg("id");
  RedisCall<void> fn = [database, key, id](const Port& port) { return port.xdel(database, key, id); };
  auto work = null_answer(road<void>(call, std::move(connection_id), "xdel", true, std::move(fn)));
  co_return co_await std::move(work);
}

Task<json> redis_create_key(CommandCall& call) {
  std::string connection_id = call.string_arg("connectionId");
  std::string database = call.string_arg("database");
  std::string key = call.string_arg("key");
  auto ttl = call.optional_arg<std::uint64_t>("ttlSeconds");
  // The whole payload is checked here, ahead of the write, so a bad entry late in a list does not
  // leave a half-made key behind.
  auto payload = read_payload(call);
  RedisCall<void> fn = [database, key, ttl, payload](const Port& port) {
    return port.create_key(database, key, ttl, payload);
  };
  auto work = null_answer(road<void>(call, std::move(connection_id), "create_key", true, std::move(fn)));
  co_return co_await std::move(work);
}

// --------------------------------------------------------------- members

namespace {

// One member edit: connectionId, database, key, then the texts named.
template <class Op>
Task<json> member_edit(CommandCall& call, std::string operation, std::vector<std::string_view> names, Op op) {
  std::string connection_id = call.string_arg("connectionId");
  std::string database = call.string_arg("database");
  std::string key = call.string_arg("key");
  // The values are stored in the order of names, and op finds them by position. The names given
  // and the indexes used in op therefore have to be changed together.
  std::vector<std::string> values;
  for (auto name : names) values.push_back(call.string_arg(name));
  // The references handed to op point at the closure's own copies, so they are valid only as long
  // as the closure is.
  RedisCall<void> fn = [database, key, values, op](const Port& port) { return op(port, database, key, values); };
  auto work = null_answer(road<void>(call, std::move(connection_id), std::move(operation), true, std::move(fn)));
  co_return co_await std::move(work);
}

}  // namespace

Task<json> redis_hset_field(CommandCall& call) {
  // A plain function that passes on member_edit's task: v[0] is the field and v[1] the value, as
  // in the list of names.
  return member_edit(call, "hset_field", {"field", "value"},
                     [](const Port& p, const std::string& d, const std::string& k, const std::vector<std::string>& v) {
                       return p.hset_field(d, k, v[0], v[1]);
                     });
}
Task<json> redis_hdel_field(CommandCall& call) {
  return member_edit(call, "hdel_field", {"field"},
                     [](const Port& p, const std::string& d, const std::string& k, const std::vector<std::string>& v) {
                       return p.hdel_field(d, k, v[0]);
                     });
}
Task<json> redis_hrename_field(CommandCall& call) {
  return member_edit(call, "hrename_field", {"field", "newField"},
                     [](const Port& p, const std::string& d, const std::string& k, const std::vector<std::string>& v) {
                       // Renaming is an optional ability kept in an interface of its own, so the
                       // port is asked at run time whether it has it. Only ports without it end in
                       // SCHEMA_011.
                       const auto* rename = dynamic_cast<const ports::RedisFieldRename*>(&p);
                       if (!rename) throw AppError(ErrorCode::SCHEMA_011, "Renaming a hash field is not supported here");
                       return rename->hrename_field(d, k, v[0], v[1]);
                     });
}
Task<json> redis_sadd(CommandCall& call) {
  return member_edit(call, "sadd", {"member"},
                     [](const Port& p, const std::string& d, const std::string& k, const std::vector<std::string>& v) {
                       return p.sadd(d, k, v[0]);
                     });
}
Task<json> redis_srem(CommandCall& call) {
  return member_edit(call, "srem", {"member"},
                     [](const Port& p, const std::string& d, const std::string& k, const std::vector<std::string>& v) {
                       return p.srem(d, k, v[0]);
                     });
}
Task<json> redis_zadd(CommandCall& call) {
  std::string connection_id = call.string_arg("connectionId");
  std::string database = call.string_arg("database");
  std::string key = call.string_arg("key");
  // The score is a number while member_edit reads only texts, so this command is written out in
  // full.
  const double score = call.arg<double>("score");
  std::string member = call.string_arg("member");
  RedisCall<void> fn = [database, key, score, member](const Port& port) {
    return port.zadd(database, key, score, member);
  };
  auto work = null_answer(road<void>(call, std::move(connection_id), "zadd", true, std::move(fn)));
  co_return co_await std::move(work);
}
Task<json> redis_zrem(CommandCall& call) {
  return member_edit(call, "zrem", {"member"},
                     [](const Port& p, const std::string& d, const std::string& k, const std::vector<std::string>& v) {
                       return p.zrem(d, k, v[0]);
                     });
}

// ------------------------------------------------------------------ lists

Task<json> redis_lset_at(CommandCall& call) {
  std::string connection_id = call.string_arg("connectionId");
  std::string database = call.string_arg("database");
  std::string key = call.string_arg("key");
  // Written out for the same reason as redis_zadd: the index is a number. It is signed, so a
  // negative index reaches the port as it is.
  const std::int64_t index = call.arg<std::int64_t>("index");
  std::string value = call.string_arg("value");
  RedisCall<void> fn = [database, key, index, value](const Port& port) {
    return port.lset_at(database, key, index, value);
  };
  auto work = null_answer(road<void>(call, std::move(connection_id), "lset_at", true, std::move(fn)));
  co_return co_await std::move(work);
}
Task<json> redis_lpush(CommandCall& call) {
  return member_edit(call, "lpush", {"value"},
                     [](const Port& p, const std::string& d, const std::string& k, const std::vector<std::string>& v) {
                       return p.lpush(d, k, v[0]);
                     });
}
Task<json> redis_rpush(CommandCall& call) {
  return member_edit(call, "rpush", {"value"},
                     [](const Port& p, const std::string& d, const std::string& k, const std::vector<std::string>& v) {
                       return p.rpush(d, k, v[0]);
                     });
}
Task<json> redis_lpop(CommandCall& call) {
  // No names are given, so the list of values is empty and op must not index it. The popped
  // element is not returned; the answer is null.
  return member_edit(call, "lpop", {},
                     [](const Port& p, const std::string& d, const std::string& k, const std::vector<std::string>&) {
                       return p.lpop(d, k);
                     });
}
Task<json> redis_rpop(CommandCall& call) {
  return member_edit(call, "rpop", {},
                     [](const Port& p, const std::string& d, const std::string& k, const std::vector<std::string>&) {
                       return p.rpop(d, k);
                     });
}

// ----------------------------------------------------------- pub / sub

Task<json> redis_publish(CommandCall& call) {
  std::string connection_id = call.string_arg("connectionId");
  std::string channel = call.string_arg("channel");
  std::string message = call.string_arg("message");
  // No database is read, because Redis channels are not tied to a numbered database. The answer is
  // the port's receiver count, and 0 is an ordinary result.
  RedisCall<std::int64_t> fn = [channel, message](const Port& port) { return port.publish(channel, message); };
  auto work = road(call, std::move(connection_id), "publish", true, std::move(fn));
  const std::int64_t receivers = co_await std::move(work);
  co_return json(receivers);
}

Task<json> redis_subscribe(CommandCall& call) {
  std::string connection_id = call.string_arg("connectionId");
  auto channels = call.arg<std::vector<std::string>>("channels");
  auto patterns = call.arg<std::vector<std::string>>("patterns");
  // Either list may be empty on its own; only both together are refused.
  if (channels.empty() && patterns.empty()) {
    throw AppError(ErrorCode::VALID_001, "Subscribe requires at least one channel or pattern");
  }
  auto services = call.services();
  auto connections = services->connection_service;
  if (!connections) throw AppError(ErrorCode::SYS_009, "connection service is not set up");
  // Tested before anything is opened, so a connection at its limit is refused without opening
  // another subscription.
  if (connections->pubsub_subscription_count(connection_id) >= kRedisSubscriptionsPerConnection) {
    throw AppError(ErrorCode::RES_008, "At most " + std::to_string(kRedisSubscriptionsPerConnection) +
                                           " subscriptions can be open on one connection; close one first");
  }
  // This lambda is itself a coroutine, so its captures live in the closure object and not in the
  // coroutine frame. The closure has to stay alive until its task has finished.
  RedisCall<std::optional<ports::PubSubRunner>> fn = [connection_id, channels, patterns](const Port& port) -> Task<std::optional<ports::PubSubRunner>> {
    co_return port.open_pubsub_subscription(connection_id, channels, patterns);
  };
  // The connection id is copied here and not moved, because the registration below needs it again.
  auto work = road(call, connection_id, "pub/sub", false, std::move(fn));
  auto runner = co_await std::move(work);
  if (!runner) throw AppError(ErrorCode::CONN_008, "Redis connection is not open");

  std::string id = new_uuid_string();
  // Registered before the thread starts, so the thread's own removal at its end cannot come ahead
  // of the registration and leave a dead id behind.
  auto closed = connections->add_pubsub_subscription(id, connection_id);
  std::shared_ptr<domain::EventEmitter> sink = services->database_service->event_emitter();
  // With this fallback the reader gets a usable sink in each case and does not have to test for
  // null.
  if (!sink) sink = std::make_shared<DiscardingEmitter>();
  // Each reader blocks for its whole life, so it gets a thread of its own
  // rather than one of the shared blocking pool's few threads.
  connections->pubsub_reader_started();
  // The thread is detached and outlives this command, so it owns the runner and holds copies or
  // shared pointers of the rest. A capture by reference would dangle once the command returns.
  std::thread([run = std::move(*runner), id, closed, sink, connections]() mutable {
    try {
      // Blocks until the subscription is over. The catch around it is needed because an exception
      // that leaves a thread's function ends the whole process.
      run(id, closed, sink);
    } catch (...) {
      // A reader's failure never reaches another subscription.
    }
    // Reached whether the reader stopped by itself or after redis_unsubscribe, so the id may
    // already be gone. The ended call stays last: after it the thread calls nothing more on the
    // service.
    connections->remove_pubsub_subscription(id);
    connections->pubsub_reader_ended();
  }).detach();
  // This id is what redis_unsubscribe expects as subscriptionId.
  co_return json(std::move(id));
}

Task<json> redis_unsubscribe(CommandCall& call) {
  std::string id = call.string_arg("subscriptionId");
  auto connections = call.services()->connection_service;
  // Only removes the registration; the reader thread then ends on its own and is not joined here.
  // The answer is null even without a connection service, so it does not tell whether the id was
  // known.
  if (connections) connections->remove_pubsub_subscription(id);
  co_return nullptr;
}

}  // namespace korvanest::api
