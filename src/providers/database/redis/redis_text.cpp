/*
 * Turns typed command lines into argument tokens, and server replies into JSON cells, plain text
 * and result grids. The refusal, timeout and parameter functions work on the token list; those
 * dealing with timeouts share one lookup of the timeout's position and one reading of its value,
 * so they agree with each other. ReplyGrid picks its shape from the command's first word, takes
 * elements one by one or as a whole reply in finish, and converts them through
 * redis_value_to_json. finish moves the result out, so it comes last and once. Apart from constant
 * tables, the state lives in the arguments or in the grid.
 */
#include "providers/database/redis/redis_text.hpp"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <unordered_set>

#include "support/app_error.hpp"
#include "support/base64.hpp"
#include "support/utf8.hpp"

namespace korvanest::providers::database::redis {

namespace {

using domain::ColumnEditability;
using domain::ResultColumn;

// Length of the white-space character at `i` (ASCII and the Unicode spaces), or 0.
std::size_t space_length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // A byte below 0xC2 is other ASCII, a continuation byte or an invalid lead byte, so callers may
  // step byte by byte through a character without finding a false blank inside it.
  if (c < 0xC2) return 0;
  const std::size_t n = utf8_sequence_length(s, i);
  if (n == 0) return 0;
  std::uint32_t cp = 0;
  // Decodes the code point by hand: the bytes E2 80 83 give 0x2003, a space of length 3. The
  // spaces listed below need two or three bytes, so a longer sequence cannot be one.
  if (n == 2) cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
  else if (n == 3) cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
  else return 0;
  const bool space = cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
                     cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return space ? n : 0;
}

// Splits at blanks without regard to quotes, unlike the tokenizer. The views point into `line`,
// which must outlive them.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < line.size()) {
    const std::size_t sp = space_length(line, i);
    if (sp) {
      if (start != std::string_view::npos) out.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
      i += sp;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) out.push_back(line.substr(start));
  return out;
}

// The flags are positional: nullable, primary key, unique, native. The last one decides whether
// the column is marked editable or read-only.
ResultColumn column(std::string name, bool nullable, bool primary, bool unique, bool native) {
  ResultColumn c;
  c.name = std::move(name);
  c.type = "STRING";
  c.nullable = nullable;
  c.primary_key = primary;
  c.unique = unique;
  c.editability = native ? ColumnEditability::Native : ColumnEditability::Readonly;
  c.kind = domain::ColumnValueKind::String;
  return c;
}

std::string upper(std::string_view s) { return upper_command_word(s); }

}  // namespace

std::vector<std::string> tokenize_redis_command(std::string_view line) {
  std::vector<std::string> out;
  std::string current;
  bool quoted = false;  // the current token had a quoted run (so it counts even when empty)
  char quote = 0;
  auto finish = [&] {
    // A quoted empty argument must survive: SET k "" yields three tokens, while a run of blanks
    // yields none.
    if (!current.empty() || quoted) out.push_back(std::move(current));
    current.clear();
    quoted = false;
  };
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    // Inside quotes, blanks and the other quote are plain characters, and a backslash escapes
    // nothing; the text runs up to the same quote.
    if (quote) {
      if (c == quote) quote = 0;
      else current += c;
      ++i;
      continue;
    }
    // A quote may open in the middle of a token and does not end it: a"b c"d becomes the single
    // token ab cd.
    if (c == '"' || c == '\'') {
      quote = c;
      quoted = true;
      ++i;
      continue;
    }
    if (const std::size_t sp = space_length(line, i)) {
      finish();
      i += sp;
      continue;
    }
    current += c;
    ++i;
  }
  // The last token has no blank after it. An unclosed quote simply ends with the line, so GET "a b
  // gives GET and a b.
  finish();
  return out;
}

bool is_full_range_command(std::string_view line) {
  // Words as the command is sent: a quoted key holding blanks is one word.
  const auto words = tokenize_redis_command(line);
  // The bounds are compared as text, and words after them, such as WITHSCORES, are allowed. The
  // command name is not looked at here; the page rewrite checks it.
  return words.size() >= 4 && words[2] == "0" && words[3] == "-1";
}

namespace {

// A token written so that the tokenizer reads it back as it is: bare when it
// has no blank or quote and is not empty, else in the quote it does not hold.
std::optional<std::string> written_token(const std::string& token) {
  bool plain = !token.empty();
  for (std::size_t i = 0; i < token.size() && plain; ++i) {
    plain = token[i] != '"' && token[i] != '\'' && space_length(token, i) == 0;
  }
  if (plain) return token;
  // For example it's goes into double quotes. A token holding both kinds of quote has no written
  // form, because the tokenizer knows no escapes.
  if (token.find('"') == std::string::npos) return "\"" + token + "\"";
  if (token.find('\'') == std::string::npos) return "'" + token + "'";
  return std::nullopt;
}

}  // namespace

// Narrows a full-range command to one page: lrange "my list" 0 -1 with limit 50 and offset 100
// becomes LRANGE "my list" 100 149. Other lines give nothing. Words after the range are kept.
std::optional<std::string> rewrite_range_for_page(std::string_view line, std::uint64_t limit, std::uint64_t offset) {
  if (!is_full_range_command(line)) return std::nullopt;
  auto tokens = tokenize_redis_command(line);
  const std::string name = upper(tokens[0]);
  if (name != "LRANGE" && name != "ZRANGE" && name != "ZREVRANGE") return std::nullopt;
  // The stop index is inclusive, hence the minus one. A limit of 0 asks for the one element at the
  // offset, which keeps the subtraction from wrapping round at offset 0.
  const std::uint64_t stop = limit == 0 ? offset : offset + limit - 1;
  tokens[0] = name;
  tokens[2] = std::to_string(offset);
  tokens[3] = std::to_string(stop);
  std::string out;
  for (const auto& t : tokens) {
    auto w = written_token(t);
    if (!w) return std::nullopt;  // not writable as one token: the line runs as typed
    if (!out.empty()) out += ' ';
    out += *w;
  }
  return out;
}

// Returns the reason why a command may not run in the editor, or nothing when it may. The token
// list must not be empty, since the first token is read at once.
std::optional<std::string> editor_refusal(const std::vector<std::string>& tokens) {
  const std::string name = upper(tokens[0]);
  static const std::unordered_set<std::string_view> listening{"SUBSCRIBE",   "PSUBSCRIBE",   "SSUBSCRIBE",
                                                               "UNSUBSCRIBE", "PUNSUBSCRIBE", "SUNSUBSCRIBE",
                                                               "MONITOR"};
  if (listening.count(name)) {
    return name + " would hold this connection until it is closed, so it cannot run in the query editor; "
                  "use the key browser's publish/subscribe view to watch channels";
  }
  if (name == "SELECT") return "SELECT cannot run in the query editor: choose the database in the database picker";
  static const std::unordered_set<std::string_view> state{"AUTH", "HELLO", "RESET", "QUIT"};
  if (state.count(name)) {
    return name + " would change this connection's login or state, so it cannot run in the query editor";
  }
  static const std::unordered_set<std::string_view> queue{"MULTI", "EXEC", "DISCARD", "WATCH", "UNWATCH"};
  if (queue.count(name)) {
    return name + " cannot run in the query editor: use the transaction controls, which send the commands as one "
                  "MULTI/EXEC block";
  }
  // Other CLIENT subcommands pass; REPLY alone is stopped, as it can switch off the answers that a
  // call waits for.
  if (name == "CLIENT" && tokens.size() >= 2 && upper(tokens[1]) == "REPLY") {
    return "CLIENT REPLY would stop the replies this connection waits for, so it cannot run in the query editor";
  }
  // A blocking command whose timeout the server reads as 0 waits for ever.
  if (const auto slot = blocking_timeout_slot(tokens)) {
    const std::string& timeout = tokens[slot->index];
    if (parse_redis_timeout(timeout, slot->seconds).kind == RedisTimeout::Kind::Forever) {
      // The message explains spellings that do not look like zero: BLPOP k 0x0 is refused with the
      // note that the server reads 0x0 as 0.
      const std::string spelled = timeout == "0" ? std::string("0") : timeout + " (which the server reads as 0)";
      return name + " with timeout " + spelled + " would block without end; give it a timeout (for example " +
             (slot->seconds ? "5 s" : "5000 ms") + ")";
    }
  }
  return std::nullopt;
}

namespace {

// strtold follows the locale's decimal mark, so under a comma locale 0.5 would stop at the point.
// The fixed C locale avoids this; it is made once and kept for the life of the process.
const locale_t& c_numeric_locale() {
  static const locale_t c = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

// Seconds as the server reads them: the whole text through strtold (so
// "+0", "0x0", "1e10", "inf" and ".5" are numbers), no leading blank, no
// NaN, no overflow to infinity; then milliseconds rounded up.
RedisTimeout seconds_timeout(std::string_view text) {
  if (text.empty() || text.size() >= 5 * 1024 || std::isspace(static_cast<unsigned char>(text[0]))) return {};
  const std::string held(text);
  char* end = nullptr;
  // strtold reports a range error through errno and does not clear it on success, so an old value
  // must be wiped first.
  errno = 0;
  const long double v = ::strtold_l(held.c_str(), &end, c_numeric_locale());
  // The parse must reach the end of the whole text. This also refuses text with a zero byte
  // inside, where strtold stops early.
  if (end != held.c_str() + held.size() || std::isnan(v)) return {};
  // ERANGE can also be set for a tiny result that is still usable, so only overflow to infinity
  // and underflow to zero are refused.
  if (errno == ERANGE && (std::isinf(v) || v == 0)) return {};
  // Rounding up keeps a small positive timeout finite: 0.0001 s becomes 1 ms, not 0, which would
  // mean waiting for ever. A tiny negative one such as -0.0001 rounds to zero and so does count as
  // for ever.
  const long double ms = std::ceil(v * 1000.0L);
  // Beyond the 64-bit range (infinity included) the server's count turns negative.
  if (!(ms < 9223372036854775808.0L) || ms < 0) return {};
  if (ms == 0) return {RedisTimeout::Kind::Forever, {}};
  return {RedisTimeout::Kind::Finite, std::chrono::milliseconds(static_cast<std::int64_t>(ms))};
}

// Milliseconds as the server reads them: "0", or an optional "-" and digits
// without a leading zero, within 64 bits; no "+", no blank, no fraction.
RedisTimeout millis_timeout(std::string_view text) {
  if (text == "0") return {RedisTimeout::Kind::Forever, {}};
  std::size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) i = 1;
  // Refuses empty text, a lone minus, "-0" and leading zeros such as "05"; a plain "0" was
  // answered above.
  if (i >= text.size() || text[i] < '1' || text[i] > '9') return {};
  std::uint64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return {};
    const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
    // Checks before multiplying, so v cannot wrap. With v at 1844674407370955161 a next digit of 5
    // still fits in 64 bits, while 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return {};
    v = v * 10 + digit;
  }
  if (negative || v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return {};
  return {RedisTimeout::Kind::Finite, std::chrono::milliseconds(static_cast<std::int64_t>(v))};
}

}  // namespace

RedisTimeout parse_redis_timeout(std::string_view text, bool in_seconds) {
  return in_seconds ? seconds_timeout(text) : millis_timeout(text);
}

// Finds which token holds the timeout and whether it is in seconds or milliseconds. Nothing is
// returned for a command that does not block or is too short to have the slot, so callers may
// index the tokens with the result unchecked.
std::optional<TimeoutSlot> blocking_timeout_slot(const std::vector<std::string>& tokens) {
  if (tokens.empty()) return std::nullopt;
  const std::string name = upper(tokens[0]);
  static const std::unordered_set<std::string_view> last_arg{"BLPOP", "BRPOP", "BZPOPMIN", "BZPOPMAX", "BLMOVE",
                                                             "BRPOPLPUSH"};
  // The timeout follows a variable number of keys, so it is counted from the end: in BLPOP a b 5
  // it is token 3.
  if (last_arg.count(name) && tokens.size() >= 3) return TimeoutSlot{tokens.size() - 1, true};
  // Here the timeout comes first, before the number of keys.
  if ((name == "BLMPOP" || name == "BZMPOP") && tokens.size() >= 2) return TimeoutSlot{1, true};
  if (name == "WAIT" && tokens.size() >= 3) return TimeoutSlot{2, false};
  if (name == "WAITAOF" && tokens.size() >= 4) return TimeoutSlot{3, false};
  if (name != "XREAD" && name != "XREADGROUP") return std::nullopt;
  // The options come before STREAMS; what follows it are keys and ids, a
  // key named BLOCK among them. GROUP takes two words, COUNT and BLOCK one.
  std::optional<TimeoutSlot> slot;
  // Steps over option values so that they are not taken for options. In XREADGROUP GROUP g c BLOCK
  // 0 STREAMS s > the walk goes from 1 to 4, notes slot 5, and stops at 6. A consumer named BLOCK
  // is skipped as part of GROUP.
  for (std::size_t i = 1; i < tokens.size();) {
    const std::string word = upper(tokens[i]);
    if (word == "STREAMS") break;
    if (word == "BLOCK" && i + 1 < tokens.size()) slot = TimeoutSlot{i + 1, false};
    i += word == "GROUP" ? 3 : (word == "BLOCK" || word == "COUNT") ? 2 : 1;
  }
  // Empty when no BLOCK was found: such a read returns at once and needs no bound.
  return slot;
}

// Gives the longest wait a command asks for. No value means that it is not a blocking command,
// which differs from the zero given for a blocking command whose timeout is malformed.
std::optional<std::chrono::milliseconds> blocking_bound(const std::vector<std::string>& tokens) {
  const auto slot = blocking_timeout_slot(tokens);
  if (!slot) return std::nullopt;
  const RedisTimeout t = parse_redis_timeout(tokens[slot->index], slot->seconds);
  switch (t.kind) {
    case RedisTimeout::Kind::Finite: return t.value;
    // Refused by the editor; should one come here, the cap bounds it.
    case RedisTimeout::Kind::Forever: return std::chrono::milliseconds::max();
    // The server refuses it at once; it is still a blocking command's
    // line, and runs where a blocking command runs.
    case RedisTimeout::Kind::Refused: return std::chrono::milliseconds(0);
  }
  return std::nullopt;
}

bool cap_blocking_timeout(std::vector<std::string>& tokens, std::chrono::milliseconds cap) {
  const auto slot = blocking_timeout_slot(tokens);
  if (!slot) return false;
  const auto bound = blocking_bound(tokens);
  // A wait within the cap stays as typed. A malformed timeout counts as zero, so with a cap of
  // zero or more it is also left alone, and the server answers with its own error.
  if (!bound || *bound <= cap) return false;
  const auto ms = cap.count();
  if (slot->seconds) {
    // Seconds may be fractional: the cap in seconds, to the millisecond.
    char seconds[32];
    // A cap of 1500 ms is written as 1.500. Whole numbers are printed on both sides of the point,
    // so the locale's decimal mark plays no part.
    std::snprintf(seconds, sizeof seconds, "%lld.%03lld", static_cast<long long>(ms / 1000),
                  static_cast<long long>(ms % 1000));
    tokens[slot->index] = seconds;
  } else {
    tokens[slot->index] = std::to_string(ms);
  }
  return true;
}

// ------------------------------------------------------------- parameters

std::string datetime_to_rfc3339(std::chrono::sys_time<std::chrono::nanoseconds> utc) {
  using namespace std::chrono;
  // floor, not truncation: a moment before 1970 must fall on the earlier day, so that the time of
  // day is not negative. One nanosecond before the epoch gives 1969-12-31 and 23:59:59.999999999.
  const auto day = floor<days>(utc);
  const year_month_day ymd{day};
  const auto tod = utc - day;
  const auto h = duration_cast<hours>(tod);
  const auto m = duration_cast<minutes>(tod - h);
  const auto s = duration_cast<seconds>(tod - h - m);
  const auto ns = (tod - h - m - s).count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02lld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(h.count()),
                static_cast<int>(m.count()), static_cast<long long>(s.count()));
  std::string out = buf;
  if (ns != 0) {
    char frac[32];
    // Uses the shortest of 3, 6 or 9 digits that loses nothing: half a second is .500, 2000 ns is
    // .000002 and 1500 ns is .000001500. A whole second has no fraction.
    if (ns % 1000000 == 0) std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(ns / 1000000));
    else if (ns % 1000 == 0) std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(ns / 1000));
    else std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(ns));
    out += frac;
  }
  // bind_redis_params cuts this six-character offset off to get a bare time, so its length must
  // stay as it is.
  return out + "+00:00";
}

namespace {

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Fixed notation writes out all the zeros instead of an exponent. The longest double, a tiny
  // negative one, takes under 330 characters, so the buffer is large enough and the error code can
  // be ignored.
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  (void)ec;
  return std::string(buf, p);
}

[[noreturn]] void unsupported(std::string_view kind) {
  throw AppError(ErrorCode::RES_002, "Redis does not support param kind " + std::string(kind));
}

}  // namespace

// Appends the parameters in order after the words already in argv; there are no placeholders to
// fill. Each becomes one argument of its own, so blanks and quotes in a value need no escaping.
void bind_redis_params(std::vector<std::string>& argv, const std::vector<domain::DbValue>& params) {
  using namespace std::chrono;
  // Values are gathered here first: if an unsupported kind throws halfway, argv is still as the
  // caller passed it.
  std::vector<std::string> added;
  added.reserve(params.size());
  for (const auto& p : params) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          // Redis arguments have no null, so it is sent as an empty string and cannot be told from
          // one.
          if constexpr (std::is_same_v<T, domain::DbNull>) added.emplace_back();
          else if constexpr (std::is_same_v<T, bool>) added.emplace_back(v ? "1" : "0");
          else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t> ||
                             std::is_same_v<T, std::uint64_t>)
            added.push_back(std::to_string(v));
          else if constexpr (std::is_same_v<T, float>) {
            char buf[64];
            // A float is printed at its own precision: 0.1f gives 0.1, while widening it to double
            // first would give 0.10000000149011612. NaN and infinity take their spelling from
            // float_text.
            auto [e, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
            (void)ec;
            added.push_back(std::isfinite(v) ? std::string(buf, e) : float_text(v));
          } else if constexpr (std::is_same_v<T, double>) added.push_back(float_text(v));
          else if constexpr (std::is_same_v<T, std::string>) added.push_back(v);
          else if constexpr (std::is_same_v<T, domain::DbBytes>) added.emplace_back(v.begin(), v.end());
          else if constexpr (std::is_same_v<T, domain::DbDecimal>) added.push_back(v.text);
          else if constexpr (std::is_same_v<T, year_month_day>) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(v.year()),
                          static_cast<unsigned>(v.month()), static_cast<unsigned>(v.day()));
            added.emplace_back(buf);
          } else if constexpr (std::is_same_v<T, domain::DbTime>) {
            // The time of day written as a date-time's time part.
            const std::string full = datetime_to_rfc3339(sys_time<nanoseconds>(v.since_midnight));
            // Drops the 11 characters of date and T in front and the 6 of the offset behind:
            // 1970-01-01T01:02:03+00:00 leaves 01:02:03, and a fraction is kept.
            added.push_back(full.substr(11, full.size() - 11 - 6));
          } else if constexpr (std::is_same_v<T, domain::DbDatetime>) added.push_back(datetime_to_rfc3339(v.utc));
          else if constexpr (std::is_same_v<T, domain::DbUuid>) {
            static const char* hex = "0123456789abcdef";
            std::string s;
            for (std::size_t i = 0; i < 16; ++i) {
              // Dashes before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping of hex
              // digits.
              if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
              s += hex[v.bytes[i] >> 4];
              s += hex[v.bytes[i] & 15];
            }
            added.push_back(std::move(s));
          } else if constexpr (std::is_same_v<T, domain::DbInterval>) unsupported("Interval");
          else if constexpr (std::is_same_v<T, domain::DbInet>) unsupported("Inet");
          else if constexpr (std::is_same_v<T, domain::DbArray>) unsupported("Array");
          else if constexpr (std::is_same_v<T, json>) unsupported("Json");
          else if constexpr (std::is_same_v<T, domain::DbEjson>) unsupported("Ejson");
        },
        p.value);
  }
  for (auto& a : added) argv.push_back(std::move(a));
}

// ------------------------------------------------------------------ replies

std::string lossy_utf8(std::string_view bytes, bool* lossy) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  // The flag is set but not cleared here, so one flag can gather the outcome of several calls; the
  // caller sets it to false beforehand.
  if (lossy) *lossy = true;
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = utf8_sequence_length(bytes, i);
    if (n == 0) {
      // Each bad byte gets its own replacement character and the scan moves on by one byte, so
      // valid text right after it is kept.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

namespace {

constexpr std::int64_t kExactInJs = 9007199254740991;  // 2^53 - 1

// Numbers beyond the limit, on either side of zero, become text, because a JavaScript number would
// round them: 9007199254740993 is kept as a string with all its digits.
json integer_cell(std::int64_t v) {
  if (v < -kExactInJs || v > kExactInJs) return std::to_string(v);
  return v;
}

// The mark that ends an array the reply did not keep whole.
json cut_mark(const RespReply& array) {
  // With 100 elements kept and 50 omitted the mark reads "100 of 150 elements".
  const std::uint64_t kept = array.elements.size();
  return "\xE2\x80\xA6[truncated, " + std::to_string(kept) + " of " + std::to_string(kept + array.omitted) +
         " elements]";
}

}  // namespace

// Consumes the reply: texts and nested elements are moved rather than copied, which matters for
// large values. The caller must not use the reply's content afterwards.
json redis_value_to_json(RespReply&& reply) {
  switch (reply.type) {
    case RespReply::Type::Bulk:
      if (is_valid_utf8(reply.text)) return std::move(reply.text);
      return "binary:" + base64_encode(reply.text);
    case RespReply::Type::Array: {
      json arr = json::array();
      auto& items = arr.get_ref<json::array_t&>();
      items.reserve(reply.elements.size() + (reply.omitted ? 1 : 0));
      for (auto& e : reply.elements) items.push_back(redis_value_to_json(std::move(e)));
      // The elements have been moved from, but the vector still has its size, so the mark counts
      // correctly.
      if (reply.omitted) items.push_back(cut_mark(reply));
      return arr;
    }
    // Kinds with no large content to move go to the const overload.
    default: return redis_value_to_json(static_cast<const RespReply&>(reply));
  }
}

json redis_value_to_json(const RespReply& reply) {
  switch (reply.type) {
    case RespReply::Type::Nil: return nullptr;
    case RespReply::Type::Integer: return integer_cell(reply.integer);
    case RespReply::Type::Bulk:
      if (is_valid_utf8(reply.text)) return reply.text;
      // Bytes that are not UTF-8 are kept in full as base64 behind a prefix, where replacement
      // characters would lose them. Status and error lines are meant to be read, so they take the
      // lossy way.
      return "binary:" + base64_encode(reply.text);
    case RespReply::Type::Simple: return lossy_utf8(reply.text);
    case RespReply::Type::Error: return "Error: " + lossy_utf8(reply.text);
    case RespReply::Type::Array: {
      json arr = json::array();
      for (const auto& e : reply.elements) arr.push_back(redis_value_to_json(e));
      if (reply.omitted) arr.push_back(cut_mark(reply));
      return arr;
    }
  }
  return nullptr;
}

// Plain text form of a reply. Nil gives an empty text, like an empty string, and binary values
// have bad bytes replaced, which `lossy` reports.
std::string redis_value_to_text(const RespReply& reply, bool* lossy) {
  switch (reply.type) {
    case RespReply::Type::Nil: return {};
    case RespReply::Type::Integer: return std::to_string(reply.integer);
    case RespReply::Type::Bulk:
    case RespReply::Type::Simple: return lossy_utf8(reply.text, lossy);
    case RespReply::Type::Error: return "Error: " + lossy_utf8(reply.text, lossy);
    // An array becomes compact JSON on one line. Binary items in it take the base64 form, and
    // `lossy` is not touched on this path.
    case RespReply::Type::Array: return redis_value_to_json(reply).dump(-1, ' ', false, json::error_handler_t::replace);
  }
  return {};
}

std::optional<std::int64_t> reply_as_int(const RespReply& reply) {
  if (reply.type == RespReply::Type::Integer) return reply.integer;
  if (!reply.is_text()) return std::nullopt;
  std::string_view s = reply.text;
  // from_chars accepts a minus sign but no plus, so a leading plus is removed first.
  if (s.starts_with('+')) s.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number within 64 bits: 12a, an empty text and an overflow all give
  // nothing.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

ShortText truncate_value_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return {std::string(text), false};
  // The limit is in bytes and may fall inside a character, so the cut moves forward to the
  // character's end. Two two-byte letters with a limit of 1 are cut at 2, marked "2 of 4 bytes".
  // In valid UTF-8 this adds at most three bytes.
  std::size_t cut = limit;
  while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  std::string out(text.substr(0, cut));
  out += "\xE2\x80\xA6[truncated, " + std::to_string(cut) + " of " + std::to_string(text.size()) + " bytes]";
  return {std::move(out), true};
}

// The first word alone decides the shape and the columns, and an empty line falls to the
// single-cell default. The row limit is raised to at least 1.
ReplyGrid::ReplyGrid(std::string_view line, std::size_t row_limit) : row_limit_(std::max<std::size_t>(row_limit, 1)) {
  const auto words = split_words(line);
  const std::string name = words.empty() ? std::string() : upper(words[0]);
  name_ = name;
  // Replies that list members, fields or values, as many as the server
  // likes: random members with a negative count repeat without end,
  // set algebra and sorts are as long as their keys.
  static const std::unordered_set<std::string_view> members{
      "SRANDMEMBER", "ZRANDMEMBER", "SUNION",     "SINTER",        "SDIFF",           "ZUNION",      "ZINTER",
      "ZDIFF",       "ZREVRANGE",   "ZRANGEBYSCORE", "ZREVRANGEBYSCORE", "ZRANGEBYLEX", "ZREVRANGEBYLEX"};
  auto& columns = result_.columns;
  if (name == "HGETALL") {
    // The reply alternates field and value. The field identifies the row, and finish uses it as
    // the row key.
    shape_ = Shape::Pairs;
    columns = {column("field", false, true, true, false), column("value", true, false, false, true)};
  } else if (name == "KEYS" || name == "SCAN") {
    shape_ = Shape::PerElement;
    columns = {column("key", false, false, true, false)};
  } else if (name == "INFO") {
    shape_ = Shape::Info;
    columns = {column("property", false, false, true, false), column("value", false, false, false, false)};
  } else if (name == "LRANGE") {
    shape_ = Shape::PerElement;
    columns = {column("value", false, false, false, true)};
  } else if (name == "ZRANGE") {
    shape_ = Shape::PerElement;
    columns = {column("member", false, false, false, false)};
  } else if (name == "SMEMBERS") {
    shape_ = Shape::PerElement;
    columns = {column("member", false, false, true, false)};
  } else if (name == "SSCAN") {
    shape_ = Shape::Scan;
    columns = {column("cursor", false, false, false, false), column("member", true, false, false, false)};
  } else if (name == "HSCAN") {
    shape_ = Shape::Scan;
    // The nested array alternates field and value, so two items make one row beside the cursor.
    scan_width_ = 2;
    columns = {column("cursor", false, false, false, false), column("field", true, false, false, false),
               column("value", true, false, false, false)};
  } else if (name == "ZSCAN") {
    shape_ = Shape::Scan;
    scan_width_ = 2;
    columns = {column("cursor", false, false, false, false), column("member", true, false, false, false),
               column("score", true, false, false, false)};
  } else if (name == "HKEYS") {
    shape_ = Shape::PerElement;
    columns = {column("field", false, false, true, false)};
  } else if (name == "HVALS" || name == "MGET") {
    shape_ = Shape::PerElement;
    columns = {column("value", true, false, false, false)};
  } else if (name == "XRANGE" || name == "XREVRANGE") {
    // One row per entry: its id and fields stay together in the cell.
    shape_ = Shape::PerElement;
    columns = {column("entry", false, false, false, false)};
  } else if (members.count(name)) {
    shape_ = Shape::PerElement;
    columns = {column("member", true, false, false, false)};
  } else if (name == "HRANDFIELD") {
    shape_ = Shape::PerElement;
    columns = {column("field", true, false, false, false)};
  } else if (name == "SORT" || name == "SORT_RO") {
    shape_ = Shape::PerElement;
    columns = {column("value", true, false, false, false)};
  } else if (name == "GET") {
    shape_ = Shape::Single;
    columns = {column("value", true, false, false, true)};
  } else {
    // An unknown command's reply goes into one cell, nested arrays included.
    shape_ = Shape::Single;
    columns = {column("result", true, false, false, false)};
  }
  // These shapes can build rows while elements arrive. Info and Single need the complete reply, so
  // they wait for finish.
  streams_ = shape_ == Shape::Pairs || shape_ == Shape::PerElement || shape_ == Shape::Scan;
}

RespKeep ReplyGrid::keep() const noexcept {
  RespKeep keep{kRedisArrayElements, kRedisReplyElements};
  // Rows that are arrays themselves (XRANGE's entries) have their worth each.
  if (shape_ == Shape::PerElement || shape_ == Shape::Pairs) keep.total += 4 * row_limit_;
  if (shape_ == Shape::Scan) {
    // The items are one nested array: its rows' worth is kept.
    keep.per_array = std::max<std::size_t>(row_limit_ * scan_width_, 2);
    // The total also has to hold the cursor and the nested array themselves, hence two more: for
    // HSCAN with a row limit of 500, 1000 per array and at least 1002 in total.
    keep.total = std::max(keep.total, keep.per_array + 2);
  }
  return keep;
}

bool ReplyGrid::wants_more() const {
  if (shape_ == Shape::Pairs && field_) return true;  // the value of a kept field
  // A scan reply has just a cursor and one array of items, so it is not stopped here; scan_items
  // applies the row limit itself.
  return shape_ == Shape::Scan || result_.rows.size() < row_limit_;
}

// Counts reply elements, not rows; finish turns the sum into the warning.
void ReplyGrid::note_cut(std::uint64_t elements) { dropped_ += elements; }

void ReplyGrid::scan_items(RespReply&& items) {
  if (items.type != RespReply::Type::Array) return;
  // The cursor is repeated in each row, since the grid has no other place for it.
  const json cursor = cursor_.value_or(json(nullptr));
  auto& elements = items.elements;
  std::size_t i = 0;
  for (; i + scan_width_ <= elements.size() && result_.rows.size() < row_limit_; i += scan_width_) {
    auto& row = result_.rows.emplace_back();
    row.reserve(1 + scan_width_);
    row.push_back(cursor);
    for (std::size_t k = 0; k < scan_width_; ++k) row.push_back(redis_value_to_json(std::move(elements[i + k])));
  }
  const std::size_t left = elements.size() - std::min(i, elements.size());
  // An incomplete item at the end is not a cut. With width 2, five items make two rows and the
  // last is passed over silently; seven items under a limit of 2 rows leave three, which are
  // counted.
  if (left >= scan_width_ || items.omitted) note_cut(left + items.omitted);
}

void ReplyGrid::begin(std::size_t count) {
  // The count is the server's word: reserve no more than the rows kept.
  count = std::min<std::size_t>({count, row_limit_, std::size_t{1} << 16});
  // Two elements make one row of pairs, so ten elements need five rows.
  result_.rows.reserve(shape_ == Shape::Pairs ? count / 2 : count);
}

// Takes one top-level element, either as it arrives or from finish. Past the row limit it is
// counted and dropped, so the rest of the reply can be read without being stored.
void ReplyGrid::element(RespReply&& element) {
  if (!wants_more()) {
    note_cut(1);
    return;
  }
  if (shape_ == Shape::Scan) {
    // The first element is the cursor and the next one holds the items; their order in the reply
    // is what tells them apart.
    if (!cursor_) cursor_ = redis_value_to_json(std::move(element));
    else scan_items(std::move(element));
    return;
  }
  json cell = redis_value_to_json(std::move(element));
  if (shape_ == Shape::Pairs) {
    // The first half of a pair waits in field_ until its value comes, so no half-filled row is
    // ever stored.
    if (!field_) {
      field_ = std::move(cell);
      return;
    }
    auto& row = result_.rows.emplace_back();
    row.reserve(2);
    row.push_back(std::move(*field_));
    row.push_back(std::move(cell));
    field_.reset();
    return;
  }
  result_.rows.emplace_back().push_back(std::move(cell));
}

// Completes the grid: rows made earlier through element stay, and whatever the reply still holds
// is added behind them. Then the warning, row keys and counts are set.
domain::QueryResult ReplyGrid::finish(RespReply reply) {
  auto& rows = result_.rows;
  const bool is_array = reply.type == RespReply::Type::Array;
  switch (shape_) {
    case Shape::Pairs:
    case Shape::PerElement:
      if (is_array) {
        for (auto& e : reply.elements) element(std::move(e));
      } else if (shape_ == Shape::PerElement) {
        // A list command can also answer with a single value, such as an error; it is shown as one
        // row instead of vanishing.
        rows.emplace_back().push_back(redis_value_to_json(std::move(reply)));
      }
      break;
    case Shape::Info: {
      std::string text = reply.is_text() ? lossy_utf8(reply.text) : std::string();
      std::string_view rest = text;
      while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view ln = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        // INFO lines end in CR LF, so the CR goes before the split. Blank lines and section titles
        // starting with # make no row.
        if (ln.ends_with('\r')) ln.remove_suffix(1);
        if (ln.empty() || ln.front() == '#') continue;
        const auto colon = ln.find(':');
        if (colon == std::string_view::npos) continue;
        // Splits at the first colon, so a value may contain colons: role:master gives role and
        // master, and a:b:c gives a and b:c.
        rows.push_back({json(std::string(ln.substr(0, colon))), json(std::string(ln.substr(colon + 1)))});
      }
      break;
    }
    case Shape::Single: rows.emplace_back().push_back(redis_value_to_json(std::move(reply))); break;
    case Shape::Scan:
      if (is_array) {
        for (auto& e : reply.elements) element(std::move(e));
      } else {
        rows.emplace_back().push_back(redis_value_to_json(std::move(reply)));
      }
      break;
  }
  field_.reset();  // a field without its value (an odd reply) makes no row
  // What the sink did not want, counted by the reader (a plain cell keeps its own mark).
  if (shape_ == Shape::Pairs || shape_ == Shape::PerElement) note_cut(reply.omitted);
  if (dropped_ > 0) {
    const std::uint64_t shown = result_.rows.size();
    // A row of pairs stands for two elements. HGETALL with 150 fields and a limit of 100 sends
    // 300: 100 rows use 200, 100 are dropped, and the warning says 300.
    const std::uint64_t sent = dropped_ + (shape_ == Shape::Pairs ? 2 * shown : shown);
    result_.warnings.push_back(name_ + " answered " + std::to_string(sent) + " elements: the first " +
                               std::to_string(shown) + " rows are shown (the row limit); the rest were read and "
                               "not kept");
    result_.auto_limit_applied = row_limit_;
  }
  // Empties the grid into the returned value, so the grid is spent after this.
  domain::QueryResult r = std::move(result_);
  r.row_keys.reserve(r.rows.size());
  const bool keyed = shape_ == Shape::Pairs;
  for (std::size_t i = 0; i < r.rows.size(); ++i) {
    if (!keyed) {
      r.row_keys.push_back(std::to_string(i));
      continue;
    }
    // The field's text is the row key, in its binary: form when it was not valid UTF-8. Rows of
    // other shapes are keyed by their position, starting at 0.
    const json& k = r.rows[i][0];
    r.row_keys.push_back(k.is_string() ? k.get<std::string>() : k.dump());
  }
  // Counts the rows kept, not what the server sent; a cut shows in the warning and in
  // auto_limit_applied.
  r.total_rows = r.rows.size();
  r.page_size = r.rows.size();
  r.page = 1;
  r.rows_in_page = 0;
  return r;
}

// For a reply already read in full. It uses the grid's default row limit, and finish works on a
// copy, so the caller's reply stays intact.
domain::QueryResult redis_reply_to_query_result(std::string_view line, const RespReply& reply) {
  return ReplyGrid(line).finish(reply);
}

}  // namespace korvanest::providers::database::redis
