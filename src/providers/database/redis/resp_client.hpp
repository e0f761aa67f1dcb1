// Our own blocking RESP2 client: one TCP or TLS connection, commands sent as
// argument vectors (never joined text), every connect, read and write bounded
// by a deadline. Used only from blocking threads (run_blocking or a thread of
// its own); one connection is never used by two threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvanest::providers::database::redis {

using Clock = std::chrono::steady_clock;

// One reply as RESP2 delivers it. A null bulk string and a null array are Nil.
struct RespReply {
  enum class Type : std::uint8_t { Nil, Integer, Bulk, Simple, Error, Array };
  Type type = Type::Nil;
  std::int64_t integer = 0;
  std::string text;  // Bulk, Simple, Error
  std::vector<RespReply> elements;
  // Array: elements the server sent that were read and not kept (RespKeep).
  std::uint64_t omitted = 0;

  bool is_error() const noexcept { return type == Type::Error; }
  bool is_text() const noexcept { return type == Type::Bulk || type == Type::Simple; }
  static RespReply simple(std::string s) { return {Type::Simple, 0, std::move(s), {}, 0}; }
  static RespReply bulk(std::string s) { return {Type::Bulk, 0, std::move(s), {}, 0}; }
  static RespReply error(std::string s) { return {Type::Error, 0, std::move(s), {}, 0}; }
  static RespReply number(std::int64_t v) { return {Type::Integer, v, {}, {}, 0}; }
  static RespReply array(std::vector<RespReply> items) { return {Type::Array, 0, {}, std::move(items), 0}; }
};

// Why a client call failed. Io, Closed and Protocol leave the connection
// unusable; Timeout does too, except on a read made with a poll bound
// (read_reply with a timeout), where the partial reply stays buffered; Server
// is an error reply and leaves the connection as it was. The texts are
// clauses that say what happened ("the server closed the connection in the
// middle of a reply", "malformed reply from the server: ...").
class RespError : public std::runtime_error {
 public:
  enum class Kind : std::uint8_t { Io, Timeout, Protocol, Tls, Server, Closed };
  RespError(Kind kind, std::string text) : std::runtime_error(text), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }
  bool connection_level() const noexcept { return kind_ != Kind::Server; }

 private:
  Kind kind_;
};

// Takes the top-level elements of an array reply one by one as they are
// parsed, so that a long reply is converted as it arrives and never held
// whole (LRANGE of a million elements).
class RespElementSink {
 public:
  virtual ~RespElementSink() = default;
  // The array's element count, before its first element.
  virtual void begin(std::size_t count) = 0;
  virtual void element(RespReply&& element) = 0;
  // False once the sink keeps no more: the remaining elements are read off
  // the wire and dropped, counted in the reply's `omitted`.
  virtual bool wants_more() const { return true; }
};

// How much of an array reply is kept: elements beyond `per_array` in one
// array, or beyond `total` in the whole reply (at any depth), are read off
// the wire and dropped, their bytes never held, and counted in the
// `omitted` of the array they were in. Unbounded by default.
struct RespKeep {
  std::size_t per_array = SIZE_MAX;
  std::size_t total = SIZE_MAX;
};

// How deep arrays may nest in one reply. Real replies nest a few levels
// (EXEC of XRANGE, COMMAND INFO); a deeper one is a protocol error, so that
// nothing downstream recurses without bound on a hostile server's reply.
inline constexpr std::size_t kRespMaxNesting = 512;
// The longest bulk string a Redis server sends (its proto-max-bulk-len
// default): a longer one announced is a malformed reply at once, before any
// of it is buffered.
inline constexpr std::uint64_t kRespMaxBulkLength = 512ull * 1024 * 1024;
// The most elements an array reply may announce: twice the most members a
// Redis collection holds (2^32 - 1), for field-value and member-score replies.
inline constexpr std::uint64_t kRespMaxArrayLength = 1ull << 33;
// The longest status or error line, and the longest length or integer line.
inline constexpr std::size_t kRespMaxLineLength = 64 * 1024 * 1024;
inline constexpr std::size_t kRespMaxNumberLine = 32;

// Incremental RESP2 reader: bytes go in as they arrive, complete replies come
// out. Keeps its place inside a reply across reads, so a huge reply is parsed
// once and a poll timeout in the middle of one loses nothing.
class RespParser {
 public:
  void feed(const char* data, std::size_t size);
  // While set, the elements of a top-level array reply go to the sink and
  // the reply that next() completes is an array without elements.
  void set_sink(RespElementSink* sink) noexcept { sink_ = sink; }
  // What the replies read from now on keep (RespKeep).
  void set_keep(RespKeep keep) noexcept { keep_ = keep; }
  // The next complete reply, or none while more bytes are needed. Throws
  // RespError(Protocol) on bytes that are not RESP2 or break its bounds.
  std::optional<RespReply> next();
  // No reply begun and no byte waiting.
  bool idle() const noexcept { return stack_.empty() && !bulk_ && pos_ == buf_.size(); }
  // A reply begun and not complete.
  bool in_reply() const noexcept { return !stack_.empty() || bulk_ || pos_ != buf_.size(); }
  // Bytes received and not yet part of a complete reply.
  std::size_t buffered() const noexcept { return buf_.size() - pos_; }

 private:
  struct Frame {
    RespReply value;
    std::int64_t remaining = 0;
    bool keep = true;  // false: the array is read and dropped
  };
  struct Bulk {
    std::uint64_t length = 0;
    std::uint64_t left = 0;  // not kept: bytes still to skip
    bool keep = true;
  };
  bool keeps_next() const;
  std::optional<RespReply> emit(RespReply reply, bool kept);
  std::optional<RespReply> step_bulk();
  std::optional<RespReply> step_line();
  std::string buf_;
  std::size_t pos_ = 0;
  std::size_t scanned_ = 0;  // bytes from pos_ known to hold no line end
  std::vector<Frame> stack_;
  std::optional<Bulk> bulk_;
  RespElementSink* sink_ = nullptr;
  RespKeep keep_;
  std::size_t kept_ = 0;  // elements kept in the reply being read
};

enum class TlsVerify : std::uint8_t { None, Chain, Full };

struct RespTls {
  TlsVerify verify = TlsVerify::Full;
  std::optional<std::string> ca_pem;  // none: the system trust store (honours SSL_CERT_FILE)
  std::optional<std::string> cert_pem;
  std::optional<std::string> key_pem;
  std::optional<std::string> key_password;  // secret
};

// Where and as whom to connect: what a redis:// or rediss:// URL says, with
// the TLS material read from files.
struct RespEndpoint {
  std::string host;
  std::uint16_t port = 6379;
  std::optional<std::string> user;
  std::optional<std::string> password;  // secret
  std::uint64_t database = 0;
  std::optional<RespTls> tls;
};

// redis://[user[:password]@]host[:port][/db][#insecure], rediss:// alike.
// A lone user-info part is the password. Throws std::invalid_argument with a
// text that never holds the password.
struct ParsedRedisUrl {
  RespEndpoint endpoint;
  bool tls = false;
  bool insecure = false;
};
ParsedRedisUrl parse_redis_url(std::string_view url);

class RespConnection {
 public:
  // Connects, completes TLS, AUTH and (for a database other than 0) SELECT,
  // all before the deadline. Throws RespError.
  static std::unique_ptr<RespConnection> open(const RespEndpoint& endpoint, Clock::time_point deadline);
  ~RespConnection();
  RespConnection(const RespConnection&) = delete;
  RespConnection& operator=(const RespConnection&) = delete;

  // Bound of each call when no deadline is given.
  void set_io_timeout(std::chrono::milliseconds timeout) { io_timeout_ = timeout; }
  std::chrono::milliseconds io_timeout() const { return io_timeout_; }

  // One command, one reply (an error reply is returned, not thrown).
  RespReply call(const std::vector<std::string>& argv, std::optional<Clock::time_point> deadline = std::nullopt);
  // The same, with the top-level elements of an array reply handed to the
  // sink as they arrive (the reply returned then has none). A sink that
  // throws leaves the connection unusable.
  RespReply call(const std::vector<std::string>& argv, Clock::time_point deadline, RespElementSink& sink);
  // The same with a sink or none, keeping what `keep` allows of the reply.
  RespReply call(const std::vector<std::string>& argv, Clock::time_point deadline, RespElementSink* sink,
                 RespKeep keep);
  // call and the pipelines check that the connection is in step first and
  // after: bytes the server sent that no command asked for (an extra reply)
  // would shift every later answer by one, so they are a malformed reply
  // (RespError Protocol) and the connection is not used again.

  // Several commands in one round trip; one reply each, in order.
  std::vector<RespReply> pipeline(const std::vector<std::vector<std::string>>& commands,
                                  std::optional<Clock::time_point> deadline = std::nullopt);
  // The same for commands already written in RESP, `count` of them.
  std::vector<RespReply> pipeline_encoded(std::string_view wire, std::size_t count,
                                          std::optional<Clock::time_point> deadline = std::nullopt);
  void send(const std::vector<std::string>& argv, std::optional<Clock::time_point> deadline = std::nullopt);
  // Commands already written in RESP, sent without waiting for their replies.
  void send_encoded(std::string_view wire, std::optional<Clock::time_point> deadline = std::nullopt);
  // Reads one reply. With a poll bound, a bound that passes throws
  // RespError(Timeout) and leaves the connection usable.
  RespReply read_reply(std::optional<Clock::time_point> deadline = std::nullopt, bool poll_bound = false);

  // Shuts the socket down from any thread, so that a read or write waiting
  // on it in another thread fails at once (the server then drops the
  // client, which unblocks a blocking command). The connection stays
  // allocated until its owner destroys it.
  void abort() noexcept;

  // False after any connection-level failure; such a connection is not used again.
  bool usable() const noexcept { return !broken_; }
  // The database the connection is on, when known.
  std::optional<std::uint64_t> database() const noexcept { return database_; }
  void set_database(std::optional<std::uint64_t> db) noexcept { database_ = db; }

 private:
  RespConnection() = default;
  struct Tls;
  void write_all(std::string_view data, Clock::time_point deadline);
  std::size_t read_some(char* out, std::size_t size, Clock::time_point deadline, bool poll_bound);
  void wait_fd(short events, Clock::time_point deadline, bool poll_bound);
  // Before a command: nothing may wait to be read. After its replies: nothing may follow them.
  void require_in_step();
  void require_nothing_after();
  // Marks the connection unusable and shuts its socket down.
  void drop() noexcept;
  [[noreturn]] void fail(RespError::Kind kind, const std::string& text);
  Clock::time_point bound(std::optional<Clock::time_point> deadline) const;

  int fd_ = -1;
  std::unique_ptr<Tls> tls_;
  RespParser parser_;
  std::chrono::milliseconds io_timeout_{60000};
  Clock::duration allowed_{};  // the read at hand's time, for its timeout text
  bool broken_ = false;
  std::optional<std::uint64_t> database_;
};

}  // namespace korvanest::providers::database::redis
