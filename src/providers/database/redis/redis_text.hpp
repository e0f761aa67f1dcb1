// The text side of the Redis provider, free of any connection: the tokenizer
// of typed command lines, their classification, the page rewrite of whole
// ranges, parameter binding, the commands the editor refuses, and how replies
// become JSON cells, result grids and shortened texts.
#pragma once

#include <chrono>
#include <memory>
#include <unordered_map>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/db_value.hpp"
#include "domain/ports/provider_types.hpp"
#include "domain/query_result.hpp"
#include "providers/database/redis/resp_client.hpp"

namespace korvanest::providers::database::redis {

using domain::json;

// White space separates tokens; a double quote or an apostrophe opens a run
// closed by the same character (quotes not kept); no escapes. A quoted empty
// run is an empty argument ("" gives one empty token); empty unquoted pieces
// give none.
std::vector<std::string> tokenize_redis_command(std::string_view line);

// ASCII upper case (and the two non-ASCII letters whose upper case is ASCII).
std::string upper_command_word(std::string_view word);

// The server's own word on its commands (COMMAND): for each name in lower
// case, and "name|sub" for subcommands, whether it carries the readonly or
// the write flag.
struct RedisCommandFlags {
  struct Flags {
    bool readonly = false;
    bool write = false;
  };
  std::unordered_map<std::string, Flags> commands;
};
// Reads COMMAND; none when the server or the login refuses it.
std::shared_ptr<const RedisCommandFlags> read_command_flags(RespConnection& conn, Clock::time_point deadline);

// A command the server flags readonly (and not write) is a read, one it
// flags write is a write; every other (and all of them without flags) is
// classified by the built-in table.
domain::ports::StatementClassification classify_redis_command(std::string_view line,
                                                              const RedisCommandFlags* flags = nullptr);
domain::ports::AutoLimitDecision classify_redis_for_auto_limit(std::string_view line);

// Words 3 and 4 (split at white space) are exactly "0" and "-1".
bool is_full_range_command(std::string_view line);
// LRANGE/ZRANGE/ZREVRANGE key 0 -1 ... as the window [offset, offset+limit-1];
// none for every other line.
std::optional<std::string> rewrite_range_for_page(std::string_view line, std::uint64_t limit, std::uint64_t offset);

// Why the editor refuses a command on the provider's one shared connection
// (it would freeze it or change its state), or none. `tokens` non-empty.
std::optional<std::string> editor_refusal(const std::vector<std::string>& tokens);
// A blocking command's timeout argument as the server reads it: seconds
// (BLPOP and the like) as strtold reads them, rounded up to milliseconds;
// milliseconds (XREAD BLOCK, WAIT, WAITAOF) as a strict decimal integer.
// Refused: the server answers an error at once ("timeout is negative", "not
// a float or out of range"). Forever: the server reads 0 ("0", "+0", "0x0",
// "-0.0001").
struct RedisTimeout {
  enum class Kind : std::uint8_t { Refused, Forever, Finite };
  Kind kind = Kind::Refused;
  std::chrono::milliseconds value{0};  // Finite
};
RedisTimeout parse_redis_timeout(std::string_view text, bool in_seconds);

// Where a blocking command has its timeout: the token's index and its unit.
// None for a command that never blocks.
struct TimeoutSlot {
  std::size_t index = 0;
  bool seconds = true;
};
std::optional<TimeoutSlot> blocking_timeout_slot(const std::vector<std::string>& tokens);

// How long a blocking command may keep the server busy, when the command
// blocks at all (BLPOP k 5: 5 s). A timeout the server refuses counts as 0:
// the line is still a blocking command's, and runs where those run.
std::optional<std::chrono::milliseconds> blocking_bound(const std::vector<std::string>& tokens);

// Lowers the timeout argument of a bounded blocking command to `cap` when it
// asks for more (in the command's own unit: seconds for BLPOP and the like,
// milliseconds for XREAD BLOCK, WAIT, WAITAOF). True when it was lowered.
bool cap_blocking_timeout(std::vector<std::string>& tokens, std::chrono::milliseconds cap);

// One argument per parameter, appended; RES_002 for the kinds Redis cannot take.
void bind_redis_params(std::vector<std::string>& argv, const std::vector<domain::DbValue>& params);
std::string datetime_to_rfc3339(std::chrono::sys_time<std::chrono::nanoseconds> utc);

// One reply as a JSON cell: non-UTF-8 bulk strings as "binary:" + base64,
// nested error replies as "Error: " + text, integers beyond 2^53 - 1 of zero
// as the text of their digits (the page reads numbers as doubles), and an
// array that was not kept whole (RespKeep) ended by the string
// "…[truncated, K of N elements]".
json redis_value_to_json(const RespReply& reply);
// The same, taking the reply's text instead of copying it.
json redis_value_to_json(RespReply&& reply);
// The grid of a typed command's reply (shape chosen by the command name).
domain::QueryResult redis_reply_to_query_result(std::string_view line, const RespReply& reply);

// The most rows a listing reply gives when the caller sets no limit (the
// automatic limit switched off): a list of a million elements still comes
// whole; SRANDMEMBER k -5000000 does not.
inline constexpr std::size_t kRedisMaxListingRows = 1000000;
// What one reply keeps of its nested arrays: elements per array, and in
// the whole reply. A GET answered with a ten-million-element array is one
// cell of the first 10,000 and a mark.
inline constexpr std::size_t kRedisArrayElements = 10000;
inline constexpr std::size_t kRedisReplyElements = 100000;

// Builds that grid while the reply is read: for the commands whose rows are
// the reply's elements (LRANGE, HGETALL, SMEMBERS, SRANDMEMBER, SUNION, SORT,
// ...) each element becomes its row as soon as it is parsed, so the reply is
// never held beside the rows. Rows beyond `row_limit` are read off the wire
// and dropped as they come; the grid then says so (a warning, and the limit
// in auto_limit_applied).
class ReplyGrid final : public RespElementSink {
 public:
  explicit ReplyGrid(std::string_view line, std::size_t row_limit = kRedisMaxListingRows);
  // The sink to read the reply with; null when the grid needs the whole
  // reply (INFO, GET, any other command).
  RespElementSink* sink() noexcept { return streams_ ? this : nullptr; }
  // What to keep of the reply while it is read.
  RespKeep keep() const noexcept;
  void begin(std::size_t count) override;
  void element(RespReply&& element) override;
  bool wants_more() const override;
  // The grid, once the reply has been read (its elements, if any, are the
  // ones not handed to the sink).
  domain::QueryResult finish(RespReply reply);

 private:
  // Scan: the reply of SSCAN, HSCAN and ZSCAN ([cursor, [items]]): one row
  // per member (or field and value, member and score), the next cursor in a
  // column of each row.
  enum class Shape : std::uint8_t { Pairs, PerElement, Info, Single, Scan };
  Shape shape_;
  std::size_t scan_width_ = 1;          // Scan: items per row (1 or 2)
  std::optional<json> cursor_;          // Scan: the next cursor, once read
  void scan_items(RespReply&& items);
  void note_cut(std::uint64_t elements);
  bool streams_;
  std::string name_;
  std::size_t row_limit_;
  std::uint64_t dropped_ = 0;  // elements read and not kept
  std::optional<json> field_;  // Pairs: the field waiting for its value
  domain::QueryResult result_;
};

// A reply as text; invalid UTF-8 replaced by U+FFFD (lossy set when it was).
std::string redis_value_to_text(const RespReply& reply, bool* lossy = nullptr);
// Bytes as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes, bool* lossy = nullptr);

struct ShortText {
  std::string text;
  bool truncated = false;
};
// Up to `limit` bytes, cut at the first character boundary at or after it,
// followed by "…[truncated, K of N bytes]".
ShortText truncate_value_text(std::string_view text, std::size_t limit);

// The integer a reply holds (an integer, or text of a decimal integer).
std::optional<std::int64_t> reply_as_int(const RespReply& reply);


}  // namespace korvanest::providers::database::redis
