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

  bool is_error() const noexcept { return type == Type::Error; }
  bool is_text() const noexcept { return type == Type::Bulk || type == Type::Simple; }
  static RespReply simple(std::string s) { return {Type::Simple, 0, std::move(s), {}}; }
  static RespReply bulk(std::string s) { return {Type::Bulk, 0, std::move(s), {}}; }
  static RespReply error(std::string s) { return {Type::Error, 0, std::move(s), {}}; }
  static RespReply number(std::int64_t v) { return {Type::Integer, v, {}, {}}; }
  static RespReply array(std::vector<RespReply> items) { return {Type::Array, 0, {}, std::move(items)}; }
};

// Why a client call failed. Io and Protocol leave the connection unusable;
// Timeout does too, except on a read made with a poll bound (read_reply with
// a timeout), where the partial reply stays buffered; Server is an error
// reply and leaves the connection as it was.
class RespError : public std::runtime_error {
 public:
  enum class Kind : std::uint8_t { Io, Timeout, Protocol, Tls, Server };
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
};

// How deep arrays may nest in one reply. Real replies nest a few levels
// (EXEC of XRANGE, COMMAND INFO); a deeper one is a protocol error, so that
// nothing downstream recurses without bound on a hostile server's reply.
inline constexpr std::size_t kRespMaxNesting = 512;

// Incremental RESP2 reader: bytes go in as they arrive, complete replies come
// out. Keeps its place inside a reply across reads, so a huge reply is parsed
// once and a poll timeout in the middle of one loses nothing.
class RespParser {
 public:
  void feed(const char* data, std::size_t size);
  // While set, the elements of a top-level array reply go to the sink and
  // the reply that next() completes is an array without elements.
  void set_sink(RespElementSink* sink) noexcept { sink_ = sink; }
  // The next complete reply, or none while more bytes are needed. Throws
  // RespError(Protocol) on bytes that are not RESP2.
  std::optional<RespReply> next();
  bool idle() const noexcept { return stack_.empty() && !pending_bulk_ && pos_ == buf_.size(); }

 private:
  std::optional<RespReply> emit(RespReply reply);
  std::string buf_;
  std::size_t pos_ = 0;
  struct Frame {
    RespReply value;
    std::int64_t remaining = 0;
  };
  std::vector<Frame> stack_;
  std::optional<std::int64_t> pending_bulk_;
  RespElementSink* sink_ = nullptr;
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
  [[noreturn]] void fail(RespError::Kind kind, const std::string& text);
  Clock::time_point bound(std::optional<Clock::time_point> deadline) const;

  int fd_ = -1;
  std::unique_ptr<Tls> tls_;
  RespParser parser_;
  std::chrono::milliseconds io_timeout_{60000};
  bool broken_ = false;
  std::optional<std::uint64_t> database_;
};

}  // namespace korvanest::providers::database::redis
