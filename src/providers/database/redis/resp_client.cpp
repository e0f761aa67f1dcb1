/*
 * Reads and writes the Redis wire protocol over a non-blocking TCP or TLS socket. Bytes go from
 * the socket through read_some into the parser's buffer, and next() is tried after each feed until
 * one reply is whole. An explicit stack of unfinished arrays replaces recursion, so parsing can
 * stop at any byte and resume with the next feed. Replies carry no identifier and match commands
 * by order alone. The call and pipeline paths therefore check for stray bytes before writing and
 * after reading, and any failure that may leave the order in doubt drops the connection for good.
 */
#include "providers/database/redis/resp_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "sql/nosql_builders.hpp"
#include "support/os_error.hpp"

namespace korvanest::providers::database::redis {

namespace {

constexpr std::size_t kReadChunk = 256 * 1024;

// The whole text must be the number: "12x", "" and values beyond 64 bits give none. A minus sign
// is accepted, so callers check the range themselves.
std::optional<std::int64_t> parse_int(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Empties this thread's OpenSSL error queue into one text, oldest error first. It reports whatever
// is queued, so the I/O paths clear the queue before each TLS call.
std::string openssl_errors() {
  std::string out;
  unsigned long code = 0;
  char buf[256];
  while ((code = ERR_get_error()) != 0) {
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown TLS failure" : out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "%41" into 4 * 16 + 1 = 65, the letter A. A percent sign without two hex digits after it
// stays as it is, and so does a plus sign.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Decides two things in open(): whether a server name is sent in the handshake, and whether the
// certificate is matched against an address or a host name.
bool is_ip_literal(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

}  // namespace

// ------------------------------------------------------------------ parser

namespace {

[[noreturn]] void malformed(const std::string& what) {
  throw RespError(RespError::Kind::Protocol, "malformed reply from the server: " + what);
}

}  // namespace

// Consumed bytes are cut away only once they make up at least half of the buffer. With 300 of 500
// bytes consumed, 200 are moved; with 100 of 500 nothing moves, so many small replies do not each
// shift the whole buffer. scanned_ counts from pos_, so it stays valid across the move.
void RespParser::feed(const char* data, std::size_t size) {
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(data, size);
}

// Decides, before an element is parsed, whether it is stored or only read past. Everything inside
// an array that is not kept is not kept either. Direct elements of the outermost array are the
// sink's choice when there is one; the per-array and whole-reply limits govern the rest.
bool RespParser::keeps_next() const {
  if (stack_.empty()) return true;
  const Frame& top = stack_.back();
  if (!top.keep) return false;
  if (sink_ && stack_.size() == 1) return sink_->wants_more();
  return top.value.elements.size() < keep_.per_array && kept_ < keep_.total;
}

// Hands a finished value to the array it belongs to. If that was the array's last element, the
// array itself becomes the finished value and goes one level up. For "*2 *1 :7 :8", the 7
// completes the inner array, which takes the outer count from 2 to 1; the 8 then completes the
// outer one, which is returned.
std::optional<RespReply> RespParser::emit(RespReply reply, bool kept) {
  while (!stack_.empty()) {
    Frame& top = stack_.back();
    if (!kept) {
      // Only an array that is itself kept counts what it left out; one that is dropped whole
      // counts once, in its parent.
      if (top.keep) ++top.value.omitted;
    } else if (sink_ && stack_.size() == 1) {
      sink_->element(std::move(reply));
    } else {
      top.value.elements.push_back(std::move(reply));
      ++kept_;
    }
    // A skipped element counts down too: remaining follows what the server announced, not what was
    // stored.
    if (--top.remaining > 0) return std::nullopt;
    reply = std::move(top.value);
    kept = top.keep;
    stack_.pop_back();
  }
  // The stack is empty here, so the reply is whole and the next one starts with a full element
  // allowance.
  kept_ = 0;
  return reply;
}

// The data of a bulk string: kept, it waits until all of it is here; not
// kept, it is skipped as it arrives.
std::optional<RespReply> RespParser::step_bulk() {
  Bulk& b = *bulk_;
  // Skipping consumes whatever part has arrived, so a large unwanted string never has to be in
  // memory at once. Only its closing CRLF is then waited for.
  if (!b.keep && b.left > 0) {
    const auto take = std::min<std::uint64_t>(b.left, buf_.size() - pos_);
    pos_ += static_cast<std::size_t>(take);
    b.left -= take;
    if (b.left > 0) return std::nullopt;
  }
  // A skipped string has already moved pos_ past its data, so its CRLF is expected at offset 0; a
  // kept one has it at offset length.
  const std::size_t data = b.keep ? static_cast<std::size_t>(b.length) : 0;
  if (buf_.size() - pos_ < data + 2) return std::nullopt;
  if (buf_[pos_ + data] != '\r' || buf_[pos_ + data + 1] != '\n') malformed("bulk string not ended by CRLF");
  RespReply r = b.keep ? RespReply::bulk(buf_.substr(pos_, data)) : RespReply{};
  const bool kept = b.keep;
  pos_ += data + 2;
  bulk_.reset();
  return emit(std::move(r), kept);
}

// Handles one header or one-line value. A bulk header only sets bulk_ and a non-empty array header
// only pushes a frame; other lines give a complete value for emit(). While the CRLF is missing
// nothing is consumed, and next() recognises that by the unchanged pos_.
std::optional<RespReply> RespParser::step_line() {
  const char kind = buf_[pos_];
  const bool number = kind == ':' || kind == '$' || kind == '*';
  if (kind != '+' && kind != '-' && !number) {
    const auto byte = static_cast<unsigned char>(kind);
    // A printable byte is shown as itself, any other as hex (a zero byte gives 0x00), so the
    // message stays readable.
    if (byte >= 0x21 && byte < 0x7F) malformed(std::string("unexpected reply type '") + kind + "'");
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", byte);
    malformed(std::string("unexpected reply type byte ") + hex);
  }
  // Each look for the line's end starts where the last one stopped.
  const std::size_t from = pos_ + std::max<std::size_t>(scanned_, 1) - 1;
  const std::size_t eol = buf_.find("\r\n", from);
  const std::size_t limit = number ? kRespMaxNumberLine : kRespMaxLineLength;
  if (eol == std::string::npos) {
    scanned_ = buf_.size() - pos_;
    // Checked on the unfinished line as well, so a server that never ends a line cannot make the
    // buffer grow without bound.
    if (scanned_ > limit) malformed(number ? "a length or integer line without end" : "a status or error line of more than 64 MB");
    return std::nullopt;
  }
  if (eol - pos_ > limit) malformed(number ? "a length or integer line without end" : "a status or error line of more than 64 MB");
  std::string_view body(buf_.data() + pos_ + 1, eol - pos_ - 1);
  // Must be asked before a frame is pushed below: the answer concerns this value's place in its
  // parent, not in itself.
  const bool kept = keeps_next();
  std::optional<RespReply> complete;
  if (kind == '+') {
    complete = kept ? RespReply::simple(std::string(body)) : RespReply{};
  } else if (kind == '-') {
    complete = kept ? RespReply::error(std::string(body)) : RespReply{};
  } else {
    auto v = parse_int(body);
    if (!v) malformed(kind == ':' ? "bad integer" : kind == '$' ? "bad bulk length" : "bad array length");
    if (kind == ':') {
      complete = RespReply::number(*v);
    } else if (*v < -1) {
      malformed(kind == '$' ? "bad bulk length" : "bad array length");
    } else if (*v == -1) {
      complete = RespReply{};
    } else if (kind == '$') {
      const auto length = static_cast<std::uint64_t>(*v);
      if (length > kRespMaxBulkLength) {
        malformed("a bulk string of " + std::to_string(length) + " bytes announced, above the 512 MB a Redis "
                  "server sends at most");
      }
      // left matters only when skipping: a dropped "$5" starts with 5 bytes to pass over, a kept
      // one with 0, since it waits for all its data.
      bulk_ = Bulk{length, kept ? 0 : length, kept};
    } else if (static_cast<std::uint64_t>(*v) > kRespMaxArrayLength) {
      malformed("an array of " + std::to_string(*v) + " elements announced, more than a Redis server holds");
    } else if (*v == 0) {
      // An empty array has no element to complete it, so it is finished here and never reaches the
      // stack. A sink gets no begin() for it.
      complete = RespReply::array({});
    } else {
      if (stack_.size() >= kRespMaxNesting) {
        malformed("reply nested deeper than " + std::to_string(kRespMaxNesting) + " levels");
      }
      Frame f{RespReply::array({}), *v, kept};
      // Only the outermost array is announced to the sink. Its elements go there as they complete,
      // so its frame reserves no room.
      if (sink_ && stack_.empty()) {
        sink_->begin(static_cast<std::size_t>(*v));
      } else if (kept) {
        // The count is only the server's claim so far, so at most 1024 places are reserved up
        // front; a longer array grows as its elements arrive.
        f.value.elements.reserve(static_cast<std::size_t>(std::min<std::int64_t>(*v, 1024)));
      }
      stack_.push_back(std::move(f));
    }
  }
  pos_ = eol + 2;
  scanned_ = 0;
  // The body view points into buf_, so the buffer may be moved only now that the line has been
  // used.
  if (bulk_ && bulk_->keep && buf_.capacity() - pos_ < bulk_->length + 2) {
    // The string is coming: room for it at once (up to a bound: a header
    // alone reserves no more), not by doubling.
    buf_.erase(0, pos_);
    pos_ = 0;
    buf_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(bulk_->length + 2, 64u << 20)));
  }
  if (complete) return emit(std::move(*complete), kept);
  return std::nullopt;
}

// Steps until a reply is whole or the bytes run out. None means "feed more": the frames, the
// pending bulk string and the scan position all stay for the next call.
std::optional<RespReply> RespParser::next() {
  for (;;) {
    if (bulk_) {
      if (auto done = step_bulk()) return done;
      if (bulk_) return std::nullopt;  // more bytes needed
      continue;
    }
    if (pos_ == buf_.size()) return std::nullopt;
    const std::size_t at = pos_;
    if (auto done = step_line()) return done;
    // pos_ can also be back at 0 because step_line made room for a bulk string. Returning is right
    // then too: a buffer that was too small for the string cannot already hold all of it.
    if (pos_ == at) return std::nullopt;  // the line is not complete yet
  }
}

// --------------------------------------------------------------------- URL

ParsedRedisUrl parse_redis_url(std::string_view url) {
  ParsedRedisUrl out;
  std::string_view rest;
  if (url.starts_with("redis://")) {
    rest = url.substr(8);
  } else if (url.starts_with("rediss://")) {
    rest = url.substr(9);
    out.tls = true;
  } else {
    throw std::invalid_argument("the URL must start with redis:// or rediss://");
  }
  // The fragment goes first, so a question mark or slash inside it is not taken for a query or a
  // path. Only the exact word "insecure" sets the flag.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    out.insecure = rest.substr(hash + 1) == "insecure";
    rest = rest.substr(0, hash);
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  std::string_view path;
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    path = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  // The last @ ends the login, so "u:p@ss@host" gives the password "p@ss". A login without a colon
  // is a password alone, and ":pw" leaves the user unset.
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    const auto colon = info.find(':');
    if (colon == std::string_view::npos) {
      if (!info.empty()) out.endpoint.password = percent_decode(info);
    } else {
      if (colon > 0) out.endpoint.user = percent_decode(info.substr(0, colon));
      out.endpoint.password = percent_decode(info.substr(colon + 1));
    }
  }
  std::string_view host = rest;
  std::string_view port;
  // An IPv6 address has colons of its own, so it needs brackets for a port to be told apart:
  // "[::1]:6380" gives host "::1" and port 6380.
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) throw std::invalid_argument("unclosed IPv6 address");
    if (host.size() > close + 1) {
      if (host[close + 1] != ':') throw std::invalid_argument("bad host");
      port = host.substr(close + 2);
    }
    host = host.substr(1, close - 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) throw std::invalid_argument("the URL has no host");
  out.endpoint.host = percent_decode(host);
  if (!port.empty()) {
    auto p = parse_int(port);
    if (!p || *p <= 0 || *p > 65535) throw std::invalid_argument("bad port");
    out.endpoint.port = static_cast<std::uint16_t>(*p);
  }
  if (!path.empty()) {
    auto db = parse_int(path);
    if (!db || *db < 0) throw std::invalid_argument("bad database number in the URL");
    out.endpoint.database = static_cast<std::uint64_t>(*db);
  }
  return out;
}

// -------------------------------------------------------------- connection

struct RespConnection::Tls {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  // The session goes before the context it was made from.
  ~Tls() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }
};

RespConnection::~RespConnection() {
  // Sends the TLS close notice only on a connection still in use; after a fatal error or a failed
  // handshake OpenSSL must not be asked for it. The socket is closed last, as the session still
  // refers to it.
  if (tls_ && tls_->ssl && !broken_) SSL_shutdown(tls_->ssl);  // best effort; never waits
  tls_.reset();
  if (fd_ >= 0) ::close(fd_);
}

// Shuts the socket down without closing it, so a poll waiting on it wakes up while the descriptor
// number stays reserved until the destructor. Nothing but fd_ is read and no member is changed.
void RespConnection::abort() noexcept {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void RespConnection::drop() noexcept {
  // At once: whatever else the server sends is never read, and it sees the close.
  if (!broken_ && fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  broken_ = true;
}

// An error the server itself answered leaves the replies in order, so the connection survives it.
// Every other kind ends it before the throw.
void RespConnection::fail(RespError::Kind kind, const std::string& text) {
  if (kind != RespError::Kind::Server) drop();
  throw RespError(kind, text);
}

Clock::time_point RespConnection::bound(std::optional<Clock::time_point> deadline) const {
  return deadline ? *deadline : Clock::now() + io_timeout_;
}

namespace {

// "60 s", "1.5 s", "250 ms".
std::string span_text(Clock::duration span) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
  if (ms < 1000) return std::to_string(std::max<long long>(ms, 0)) + " ms";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ms) / 1000.0);
  return buf;
}

}  // namespace

// Waits until the socket is ready or the deadline passes. With poll_bound a timeout leaves the
// connection usable: the wait itself was the limit, and a later read can go on from the bytes
// already parsed. Otherwise a timeout drops the connection, since a late answer would be taken for
// the next command's.
void RespConnection::wait_fd(short events, Clock::time_point deadline, bool poll_bound) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      std::string text = "the server did not answer";
      // allowed_ is measured a moment after the deadline was set, so 60 s may have become 59.9999
      // s; rounding to milliseconds brings back "60 s".
      if (allowed_ > Clock::duration::zero()) text += " within " + span_text(std::chrono::round<std::chrono::milliseconds>(allowed_));
      if (parser_.in_reply()) text += " (it stopped in the middle of a reply)";
      if (poll_bound) throw RespError(RespError::Kind::Timeout, text);
      fail(RespError::Kind::Timeout, text);
    }
    // A signal or an early wake-up simply goes round again with the remaining time worked out
    // afresh. The cap keeps a distant deadline within poll's int.
    pollfd p{fd_, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (n > 0) return;
    if (n < 0 && errno != EINTR) fail(RespError::Kind::Io, "poll failed: " + os_error_text(errno));
  }
}

void RespConnection::write_all(std::string_view data, Clock::time_point deadline) {
  if (broken_) fail(RespError::Kind::Io, "the connection is closed");
  // Kept for the timeout text only; a read that follows with the same deadline reports this span,
  // not the shorter one left after writing.
  allowed_ = deadline - Clock::now();
  while (!data.empty()) {
    if (tls_) {
      // SSL_get_error reads this thread's error queue: start from an empty one,
      // or an error left there by other work would turn a wait into a failure.
      ERR_clear_error();
      // OpenSSL wants an interrupted write repeated with the same bytes. data is shortened only
      // after a success, so the next round passes exactly the same arguments.
      const int n = SSL_write(tls_->ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)));
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      const int err = SSL_get_error(tls_->ssl, n);
      if (err == SSL_ERROR_WANT_WRITE) wait_fd(POLLOUT, deadline, false);
      else if (err == SSL_ERROR_WANT_READ) wait_fd(POLLIN, deadline, false);
      else fail(RespError::Kind::Io, "TLS write failed: " + openssl_errors());
      continue;
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an error code; without it SIGPIPE could end
    // the process.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      wait_fd(POLLOUT, deadline, false);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      fail(RespError::Kind::Io, "write failed: " + os_error_text(errno));
    }
  }
}

std::size_t RespConnection::read_some(char* out, std::size_t size, Clock::time_point deadline, bool poll_bound) {
  if (broken_) fail(RespError::Kind::Io, "the connection is closed");
  const char* closed = parser_.in_reply() ? "the server closed the connection in the middle of a reply"
                                          : "the server closed the connection before it answered";
  for (;;) {
    if (tls_) {
      ERR_clear_error();
      const int n = SSL_read(tls_->ssl, out, static_cast<int>(size));
      if (n > 0) return static_cast<std::size_t>(n);
      const int err = SSL_get_error(tls_->ssl, n);
      if (err == SSL_ERROR_WANT_READ) wait_fd(POLLIN, deadline, poll_bound);
      else if (err == SSL_ERROR_WANT_WRITE) wait_fd(POLLOUT, deadline, poll_bound);
      else if (err == SSL_ERROR_ZERO_RETURN) fail(RespError::Kind::Closed, closed);
      else if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) fail(RespError::Kind::Closed, closed);
      else fail(RespError::Kind::Io, "TLS read failed: " + openssl_errors());
      continue;
    }
    const ssize_t n = ::recv(fd_, out, size, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) fail(RespError::Kind::Closed, closed);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_fd(POLLIN, deadline, poll_bound);
    } else if (errno != EINTR) {
      fail(RespError::Kind::Io, "read failed: " + os_error_text(errno));
    }
  }
}

RespReply RespConnection::read_reply(std::optional<Clock::time_point> deadline, bool poll_bound) {
  const auto until = bound(deadline);
  // With a deadline given, allowed_ keeps the span write_all recorded.
  if (!deadline) allowed_ = io_timeout_;
  try {
    for (;;) {
      // The parser is asked before the socket: one read may have brought several pipelined
      // replies, and waiting for more bytes would then time out with the answer already here.
      if (auto r = parser_.next()) return std::move(*r);
      char buf[kReadChunk / 4];
      const std::size_t n = read_some(buf, sizeof buf, until, poll_bound);
      parser_.feed(buf, n);
    }
  } catch (const RespError& e) {
    // The parser knows nothing of the socket, so its protocol errors drop the connection here; the
    // errors of read_some have already done what is needed.
    if (e.kind() == RespError::Kind::Protocol) drop();
    throw;
  }
}

// Run before a command is written. A leftover byte would be read as the start of this command's
// reply, and every later answer would be off by one. Looking at the socket does not consume
// anything, and it also finds a connection the server closed while idle, before a command is sent
// into it.
void RespConnection::require_in_step() {
  if (broken_) fail(RespError::Kind::Io, "the connection is closed");
  std::size_t waiting = parser_.buffered();
  if (waiting == 0 && !parser_.in_reply()) {
    // What the socket holds: nothing (in step), data nobody asked for, or the server's close.
    char probe[256];
    if (tls_) {
      ERR_clear_error();
      const int n = SSL_peek(tls_->ssl, probe, sizeof probe);
      const int err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(tls_->ssl, n);
      if (n > 0) waiting = static_cast<std::size_t>(n);
      else if (err == SSL_ERROR_ZERO_RETURN) fail(RespError::Kind::Closed, "the server closed the connection");
      else if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) ERR_clear_error();
    } else {
      const ssize_t n = ::recv(fd_, probe, sizeof probe, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) waiting = static_cast<std::size_t>(n);
      else if (n == 0) fail(RespError::Kind::Closed, "the server closed the connection");
    }
  }
  if (waiting > 0 || parser_.in_reply()) {
    fail(RespError::Kind::Protocol, "malformed reply from the server: it sent bytes that no command asked for (" +
                                        std::to_string(waiting) + " or more), so its replies are out of step");
  }
}

// Catches surplus bytes that came in the same reads as the reply. Those arriving later are found
// by require_in_step before the next command.
void RespConnection::require_nothing_after() {
  if (parser_.in_reply()) {
    fail(RespError::Kind::Protocol, "malformed reply from the server: it sent " + std::to_string(parser_.buffered()) +
                                        " bytes more than the reply, so its replies are out of step");
  }
}

// Only writes. The caller must read exactly one reply per command with read_reply; the in-step
// checks belong to the call and pipeline methods.
void RespConnection::send(const std::vector<std::string>& argv, std::optional<Clock::time_point> deadline) {
  write_all(korvanest::sql::encode_resp_command(argv), bound(deadline));
}

void RespConnection::send_encoded(std::string_view wire, std::optional<Clock::time_point> deadline) {
  write_all(wire, bound(deadline));
}

RespReply RespConnection::call(const std::vector<std::string>& argv, std::optional<Clock::time_point> deadline) {
  // Fixed once for both halves: with 60 s allowed and 20 s spent writing, 40 s are left for the
  // reply.
  const auto until = bound(deadline);
  require_in_step();
  write_all(korvanest::sql::encode_resp_command(argv), until);
  RespReply reply = read_reply(until);
  require_nothing_after();
  return reply;
}

RespReply RespConnection::call(const std::vector<std::string>& argv, Clock::time_point deadline,
                               RespElementSink& sink) {
  return call(argv, deadline, &sink, RespKeep{});
}

RespReply RespConnection::call(const std::vector<std::string>& argv, Clock::time_point deadline,
                               RespElementSink* sink, RespKeep keep) {
  require_in_step();
  write_all(korvanest::sql::encode_resp_command(argv), deadline);
  parser_.set_sink(sink);
  parser_.set_keep(keep);
  // The parser outlives this call, so sink and limits are put back on every way out; a sink
  // pointer left behind would outlive the caller's object.
  struct Reset {
    RespParser& parser;
    ~Reset() {
      parser.set_sink(nullptr);
      parser.set_keep(RespKeep{});
    }
  } reset{parser_};
  try {
    RespReply reply = read_reply(deadline);
    require_nothing_after();
    return reply;
  } catch (...) {
    // Part of the reply may be consumed: the connection is out of step.
    drop();
    throw;
  }
}

std::vector<RespReply> RespConnection::pipeline(const std::vector<std::vector<std::string>>& commands,
                                                std::optional<Clock::time_point> deadline) {
  const auto until = bound(deadline);
  std::string wire;
  for (const auto& argv : commands) wire += korvanest::sql::encode_resp_command(argv);
  return pipeline_encoded(wire, commands.size(), until);
}

// count must equal the number of commands in wire: one too many waits until the deadline, one too
// few leaves a reply that the checks reject. A command the server refuses is an error reply at its
// place in the result, not an exception, so the other replies are still read.
std::vector<RespReply> RespConnection::pipeline_encoded(std::string_view wire, std::size_t count,
                                                        std::optional<Clock::time_point> deadline) {
  const auto until = bound(deadline);
  require_in_step();
  write_all(wire, until);
  std::vector<RespReply> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(read_reply(until));
  require_nothing_after();
  return out;
}

namespace {

// Tries the resolved addresses in order and returns the first that connects, non-blocking and
// closed on exec. All attempts share one deadline, so running out of time ends the search; a
// refused address only moves on to the next, and the last error is the one reported.
int connect_socket(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) throw RespError(RespError::Kind::Io, "cannot resolve " + host + ": " + gai_strerror(rc));
  std::string last = "no address";
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = os_error_text(errno);
      continue;
    }
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
          ::close(fd);
          ::freeaddrinfo(found);
          throw RespError(RespError::Kind::Timeout, "connect timed out");
        }
        pollfd p{fd, POLLOUT, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n > 0) break;
        if (n < 0 && errno != EINTR) break;
      }
      // Writable means only that the attempt has ended; SO_ERROR tells how. The code is put into
      // errno so that the shared failure path below can name it.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err == 0) r = 0;
      else errno = err;
    }
    if (r == 0) {
      ::freeaddrinfo(found);
      // Commands are small and each waits for its answer, so TCP must not hold them back to fill a
      // packet.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    last = os_error_text(errno);
    ::close(fd);
  }
  ::freeaddrinfo(found);
  throw RespError(RespError::Kind::Io, last);
}

// Gives OpenSSL the key's password, cut to its buffer, with the length as the result. With none it
// returns 0, so an encrypted key fails to load; without a callback OpenSSL would ask on the
// terminal.
int pem_password(char* buf, int size, int, void* user) {
  const auto* pw = static_cast<const std::string*>(user);
  if (!pw) return 0;
  const int n = static_cast<int>(std::min<std::size_t>(pw->size(), static_cast<std::size_t>(size)));
  std::memcpy(buf, pw->data(), static_cast<std::size_t>(n));
  return n;
}

// Loads the material into the context; throws RespError(Tls) with what was wrong.
void configure_context(SSL_CTX* ctx, const RespTls& tls) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (tls.verify != TlsVerify::None) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // A given CA file replaces the system trust store and does not add to it.
    if (tls.ca_pem) {
      BIO* bio = BIO_new_mem_buf(tls.ca_pem->data(), static_cast<int>(tls.ca_pem->size()));
      X509_STORE* store = SSL_CTX_get_cert_store(ctx);
      int added = 0;
      while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, cert) == 1) ++added;
        X509_free(cert);
      }
      BIO_free(bio);
      // The loop ends by failing to find another certificate, which queues an error; it must not
      // show up in a later message.
      ERR_clear_error();
      if (added == 0) throw RespError(RespError::Kind::Tls, "the CA file holds no PEM certificate");
    } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      throw RespError(RespError::Kind::Tls, "cannot load the system trust store: " + openssl_errors());
    }
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  if (tls.cert_pem && tls.key_pem) {
    BIO* bio = BIO_new_mem_buf(tls.cert_pem->data(), static_cast<int>(tls.cert_pem->size()));
    X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (!leaf || SSL_CTX_use_certificate(ctx, leaf) != 1) {
      if (leaf) X509_free(leaf);
      BIO_free(bio);
      throw RespError(RespError::Kind::Tls, "the client certificate is not a PEM certificate");
    }
    // The context holds its own reference to the leaf. An extra chain certificate is different: on
    // success the context takes it over, so it is freed here only on failure.
    X509_free(leaf);
    while (X509* extra = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      if (SSL_CTX_add_extra_chain_cert(ctx, extra) != 1) X509_free(extra);
    }
    BIO_free(bio);
    ERR_clear_error();
    BIO* kbio = BIO_new_mem_buf(tls.key_pem->data(), static_cast<int>(tls.key_pem->size()));
    const std::string* pw = tls.key_password ? &*tls.key_password : nullptr;
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kbio, nullptr, pem_password, const_cast<std::string*>(pw));
    BIO_free(kbio);
    if (!key) throw RespError(RespError::Kind::Tls, "the client key cannot be read (wrong format or password)");
    const bool ok = SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
    EVP_PKEY_free(key);
    if (!ok) throw RespError(RespError::Kind::Tls, "the client key does not match the certificate");
  }
}

}  // namespace

// Connects, then does the TLS handshake, AUTH and SELECT in that order, all under one deadline.
// The connection object owns the socket from the start, so a throw at any step closes it.
std::unique_ptr<RespConnection> RespConnection::open(const RespEndpoint& endpoint, Clock::time_point deadline) {
  std::unique_ptr<RespConnection> c(new RespConnection);
  c->fd_ = connect_socket(endpoint.host, endpoint.port, deadline);
  if (endpoint.tls) {
    const RespTls& tls = *endpoint.tls;
    c->tls_ = std::make_unique<Tls>();
    c->tls_->ctx = SSL_CTX_new(TLS_client_method());
    if (!c->tls_->ctx) throw RespError(RespError::Kind::Tls, openssl_errors());
    configure_context(c->tls_->ctx, tls);
    SSL* ssl = SSL_new(c->tls_->ctx);
    c->tls_->ssl = ssl;
    SSL_set_fd(ssl, c->fd_);
    const bool ip = is_ip_literal(endpoint.host);
    // Server name indication is defined for host names only, so an address sends none.
    if (!ip) SSL_set_tlsext_host_name(ssl, endpoint.host.c_str());
    // Full also ties the certificate to the host. Any other level that verifies checks only the
    // chain, and the name may differ.
    if (tls.verify == TlsVerify::Full) {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      if (ip) X509_VERIFY_PARAM_set1_ip_asc(param, endpoint.host.c_str());
      else X509_VERIFY_PARAM_set1_host(param, endpoint.host.c_str(), 0);
    }
    for (;;) {
      ERR_clear_error();
      const int r = SSL_connect(ssl);
      if (r == 1) break;
      const int err = SSL_get_error(ssl, r);
      if (err == SSL_ERROR_WANT_READ) {
        c->wait_fd(POLLIN, deadline, false);
      } else if (err == SSL_ERROR_WANT_WRITE) {
        c->wait_fd(POLLOUT, deadline, false);
      } else {
        std::string why;
        const long vr = SSL_get_verify_result(ssl);
        if (vr != X509_V_OK) why = std::string("certificate verify failed: ") + X509_verify_cert_error_string(vr);
        else why = openssl_errors();
        // Keeps the destructor from calling SSL_shutdown on a session whose handshake failed.
        c->broken_ = true;
        throw RespError(RespError::Kind::Tls, "TLS handshake failed: " + why);
      }
    }
  }
  // Must come before SELECT, which a server that demands a login refuses until then. A password
  // alone gives the one-argument AUTH; a user without a password sends nothing.
  if (endpoint.password) {
    std::vector<std::string> auth{"AUTH"};
    if (endpoint.user) auth.push_back(*endpoint.user);
    auth.push_back(*endpoint.password);
    RespReply r = c->call(auth, deadline);
    if (r.is_error()) throw RespError(RespError::Kind::Server, r.text);
  }
  c->database_ = 0;
  // A new connection starts in database 0, so that one needs no round trip. database_ changes only
  // after the server has accepted the SELECT.
  if (endpoint.database != 0) {
    RespReply r = c->call({"SELECT", std::to_string(endpoint.database)}, deadline);
    if (r.is_error()) throw RespError(RespError::Kind::Server, r.text);
    c->database_ = endpoint.database;
  }
  return c;
}

}  // namespace korvanest::providers::database::redis
