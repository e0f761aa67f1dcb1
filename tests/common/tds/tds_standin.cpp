// The peer's wire side: packets, the login exchange, requests and replies.
#include "tds_standin.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace korvanest::testing::tds {

namespace {

// First byte of a packet header. read_message() hands it to serve(), which chooses by it how to
// read the payload.
constexpr std::uint8_t kPacketBatch = 0x01;
constexpr std::uint8_t kPacketRpc = 0x03;
constexpr std::uint8_t kPacketReply = 0x04;
constexpr std::uint8_t kPacketAttention = 0x06;
constexpr std::uint8_t kPacketLogin7 = 0x10;
constexpr std::uint8_t kPacketPrelogin = 0x12;

// Status bits of the DONE tokens, combined with OR. A client goes on reading while kDoneMore is
// set, so the last token of a reply must not carry it.
constexpr std::uint16_t kDoneMore = 0x01;
constexpr std::uint16_t kDoneError = 0x02;
constexpr std::uint16_t kDoneCount = 0x10;
constexpr std::uint16_t kDoneAttn = 0x20;

// The size includes the 8-byte header, leaving 4088 bytes of payload. The login reply announces
// this same constant to the client.
constexpr std::size_t kPacketSize = 4096;

// Low byte first: 100 in two bytes is 64 00. Bits beyond the given width are dropped, so callers
// choose a width that holds the value.
void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Reads from the highest byte down, so 64 00 gives 100. A field that runs past the end throws, and
// serve() catches that around its parsing of logins and requests.
std::uint64_t get_le(const std::string& s, std::size_t at, int bytes) {
  if (at + static_cast<std::size_t>(bytes) > s.size()) throw std::out_of_range("short TDS message");
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

// One call may return fewer bytes than asked for, hence the loop. False covers both an error and a
// client that closed, and part of the data may have been stored by then.
bool read_exact(int fd, SSL* ssl, char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ssl ? SSL_read(ssl, data, static_cast<int>(n)) : ::recv(fd, data, n, 0);
    if (got <= 0) return false;
    data += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(int fd, SSL* ssl, const char* data, std::size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL keeps a vanished client from raising SIGPIPE on the plain path. SSL_write has
    // no such flag, which is why serve() blocks the signal.
    const ssize_t put = ssl ? SSL_write(ssl, data, static_cast<int>(n)) : ::send(fd, data, n, MSG_NOSIGNAL);
    if (put <= 0) return false;
    data += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

// The one-byte prefix counts UTF-16 units, not bytes: "Zoë" is 3 followed by six bytes. The text
// must stay within 255 units.
std::string b_varchar(const std::string& utf8) {
  const std::string w = utf8_to_utf16le(utf8);
  return std::string(1, static_cast<char>(w.size() / 2)) + w;
}

// As b_varchar(), with a two-byte count for longer text such as error messages.
std::string us_varchar(const std::string& utf8) {
  const std::string w = utf8_to_utf16le(utf8);
  std::string out;
  put_le(out, w.size() / 2, 2);
  return out + w;
}

// Byte 0x80 becomes the euro sign and other bytes become the code point of the same number, so E9
// gives é.
std::string cp1252_to_utf8(const std::string& bytes) {
  std::string wide;
  for (unsigned char c : bytes) put_le(wide, c == 0x80 ? 0x20AC : c, 2);
  return utf16le_to_utf8(wide);
}

// Lets builtin_reply() compare without regard to case, outer blanks or a closing semicolon: "
// select 1; " becomes "SELECT 1".
std::string upper_trimmed(const std::string& text) {
  std::string out;
  for (char c : text) out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  while (!out.empty() && (std::isspace(static_cast<unsigned char>(out.back())) || out.back() == ';')) out.pop_back();
  std::size_t start = 0;
  while (start < out.size() && std::isspace(static_cast<unsigned char>(out[start]))) ++start;
  return out.substr(start);
}

// Reads one RPC parameter's TYPE_INFO and value at `at`; advances `at`.
RpcParam read_param(const std::string& m, std::size_t& at) {
  RpcParam p;
  // The count is in characters of two bytes each. at() throws on a message that ends early.
  const std::size_t name_chars = static_cast<unsigned char>(m.at(at++));
  p.name = utf16le_to_utf8(m.substr(at, name_chars * 2));
  at += name_chars * 2;
  ++at;  // status flags
  const std::size_t info_start = at;
  p.type = static_cast<std::uint8_t>(m.at(at++));
  // How a value gives its length, and with it how NULL looks. Fixed has no length. Byte uses 0 for
  // NULL, Short uses 0xFFFF, and Long a negative number. Plp sends a total of eight bytes and then
  // chunks, with all bits set for NULL.
  enum class Len { Fixed, Byte, Short, Long, Plp } len = Len::Byte;
  std::size_t fixed = 0;
  bool utf16 = false, cp1252 = false;
  // Each case must move `at` past the rest of its type description, or the value after it is read
  // from the wrong place. Cases that set no len keep Len::Byte.
  switch (p.type) {
    case 0x1F: fixed = 0; len = Len::Fixed; break;
    case 0x30: case 0x32: fixed = 1; len = Len::Fixed; break;
    case 0x34: fixed = 2; len = Len::Fixed; break;
    case 0x38: case 0x3A: case 0x3B: case 0x7A: fixed = 4; len = Len::Fixed; break;
    case 0x7F: case 0x3C: case 0x3D: case 0x3E: fixed = 8; len = Len::Fixed; break;
    case 0x26: case 0x68: case 0x6D: case 0x6E: case 0x6F: case 0x24: ++at; break;
    case 0x6A: case 0x6C: at += 3; break;
    case 0x28: break;
    case 0x29: case 0x2A: case 0x2B: ++at; break;
    case 0xA5: case 0xAD:
      // A declared size of 0xFFFF marks a (max) type, whose value comes in chunks.
      len = get_le(m, at, 2) == 0xFFFF ? Len::Plp : Len::Short;
      at += 2;
      break;
    case 0xA7: case 0xAF: case 0xE7: case 0xEF:
      len = get_le(m, at, 2) == 0xFFFF ? Len::Plp : Len::Short;
      // Two bytes of size and five of collation.
      at += 7;
      utf16 = p.type == 0xE7 || p.type == 0xEF;
      cp1252 = !utf16;
      break;
    case 0x23: case 0x63: at += 4 + 5; len = Len::Long; utf16 = p.type == 0x63; cp1252 = !utf16; break;
    case 0x22: case 0x62: at += 4; len = Len::Long; break;
    case 0xF1: ++at; len = Len::Plp; utf16 = true; break;
    // The length of an unknown type cannot be told, so the parameters after it could not be found
    // either. serve() records the request as unreadable.
    default: throw std::runtime_error("stand-in cannot read parameter type " + std::to_string(p.type));
  }
  // Everything from the type byte to the end of the description, kept as received so that it can
  // be sent back as a column's type.
  p.type_info = m.substr(info_start, at - info_start);
  const std::size_t value_start = at;
  switch (len) {
    case Len::Fixed: p.data = m.substr(at, fixed); at += fixed; break;
    case Len::Byte: {
      const std::size_t n = static_cast<unsigned char>(m.at(at++));
      p.is_null = n == 0;
      p.data = m.substr(at, n);
      at += n;
      break;
    }
    case Len::Short: {
      const std::size_t n = get_le(m, at, 2);
      at += 2;
      if (n == 0xFFFF) { p.is_null = true; break; }
      p.data = m.substr(at, n);
      at += n;
      break;
    }
    case Len::Long: {
      const auto n = static_cast<std::int32_t>(get_le(m, at, 4));
      at += 4;
      if (n < 0) { p.is_null = true; break; }
      p.data = m.substr(at, static_cast<std::size_t>(n));
      at += static_cast<std::size_t>(n);
      break;
    }
    case Len::Plp: {
      const std::uint64_t total = get_le(m, at, 8);
      at += 8;
      if (total == ~0ULL) { p.is_null = true; break; }
      // The chunks decide where the value ends and a chunk of length zero closes it. The total is
      // looked at for NULL only, so a sender may leave the length open.
      for (;;) {
        const std::size_t chunk = get_le(m, at, 4);
        at += 4;
        if (chunk == 0) break;
        p.data += m.substr(at, chunk);
        at += chunk;
      }
      break;
    }
  }
  // Unlike data, value keeps the length prefixes and chunk framing, so it can be echoed as a Raw
  // cell.
  p.value = m.substr(value_start, at - value_start);
  if (utf16) p.text = utf16le_to_utf8(p.data);
  if (cp1252) p.text = cp1252_to_utf8(p.data);
  return p;
}

// The first four bytes give the length of the header block, themselves included. A message without
// the block starts with its text: "SE" in UTF-16 reads as 0x00450053, far more than a short
// message holds, so 0 is returned and nothing is skipped.
std::size_t skip_all_headers(const std::string& m) {
  if (m.size() < 4) return 0;
  const std::size_t total = get_le(m, 0, 4);
  return total <= m.size() && total >= 4 ? total : 0;
}

}  // namespace

// A given length goes into the header as it stands while the payload is left alone, so the two can
// be made to disagree. Otherwise it is the payload plus 8: three bytes give 11.
std::string reply_packet(const std::string& payload, bool more, std::optional<std::uint16_t> length) {
  const std::size_t n = length ? *length : payload.size() + 8;
  std::string packet;
  packet.push_back(static_cast<char>(kPacketReply));
  packet.push_back(more ? 0 : 1);
  packet.push_back(static_cast<char>((n >> 8) & 0xFF));
  packet.push_back(static_cast<char>(n & 0xFF));
  packet.append({0, 0, 1, 0});
  return packet + payload;
}

// One client connection: its socket and the reply buffer.
struct Standin::Conn {
  int fd = -1;
  SSL* ssl = nullptr;  // set while TLS carries the packets
  std::uint16_t spid = 0;
  // Tokens collect here until flush() sends them, so a reply can be built in small steps and cut
  // into packets afterwards.
  std::string out;
  bool attention_seen = false;

  // Joins packets until one carries the end-of-message bit. The length is high byte first and
  // counts the header, so 10 00 is 4096 bytes with 4088 of payload, and anything under 8 is
  // refused before the subtraction could wrap. False means the connection is of no more use.
  bool read_message(std::uint8_t& type, std::string& payload) {
    payload.clear();
    for (;;) {
      char header[8];
      if (!read_exact(fd, ssl, header, 8)) return false;
      type = static_cast<std::uint8_t>(header[0]);
      const std::size_t length = (static_cast<unsigned char>(header[2]) << 8) | static_cast<unsigned char>(header[3]);
      if (length < 8) return false;
      const std::size_t at = payload.size();
      payload.resize(at + length - 8);
      if (!read_exact(fd, ssl, payload.data() + at, length - 8)) return false;
      if (header[1] & 0x01) return true;
    }
  }

  // Sends the buffer as reply packets; `last` marks the end of the message.
  bool flush(bool last, std::uint8_t packet_type = kPacketReply) {
    std::size_t at = 0;
    const std::size_t room = kPacketSize - 8;
    // Without last, full packets go out only while more data remains behind them, so something is
    // left to carry the end mark. With last the rest goes too, and an empty buffer still gives one
    // bare packet. 10000 bytes become 4088, 4088 and 1824; without last the 1824 stay.
    while (out.size() - at > room || (last && at < out.size()) || (last && out.empty() && at == 0)) {
      const std::size_t n = std::min(room, out.size() - at);
      const bool eom = last && at + n == out.size();
      std::string packet;
      packet.push_back(static_cast<char>(packet_type));
      packet.push_back(eom ? 1 : 0);
      packet.push_back(static_cast<char>(((n + 8) >> 8) & 0xFF));
      packet.push_back(static_cast<char>((n + 8) & 0xFF));
      packet.push_back(static_cast<char>(spid >> 8));
      packet.push_back(static_cast<char>(spid & 0xFF));
      packet.push_back(1);
      packet.push_back(0);
      packet.append(out, at, n);
      if (!write_all(fd, ssl, packet.data(), packet.size())) return false;
      at += n;
      // Needed for the empty message: at stays 0 there, so the loop condition would hold forever.
      if (eom) break;
    }
    out.erase(0, at);
    return true;
  }

  // The token tells which kind of DONE this is: 0xFD for a batch, 0xFF inside a procedure and 0xFE
  // at a procedure's end. A client heeds count when status has kDoneCount.
  void done(std::uint8_t token, std::uint16_t status, std::uint64_t count) {
    out.push_back(static_cast<char>(token));
    put_le(out, status, 2);
    put_le(out, 0xC1, 2);
    put_le(out, count, 8);
  }

  void error(const ServerError& e, const std::string& server) {
    // Built apart from out because the token's length stands before its contents. error() and
    // envchange() both work this way.
    std::string body;
    put_le(body, static_cast<std::uint32_t>(e.number), 4);
    body.push_back(static_cast<char>(e.state));
    body.push_back(static_cast<char>(e.severity));
    body += us_varchar(e.message) + b_varchar(server) + b_varchar("");
    put_le(body, 1, 4);
    out.push_back(static_cast<char>(0xAA));
    put_le(out, body.size(), 2);
    out += body;
  }

  // The new value goes before the old one. Both are written as UTF-16 text, so a change that
  // carries plain bytes cannot use this.
  void envchange(std::uint8_t type, const std::string& value, const std::string& old) {
    std::string body(1, static_cast<char>(type));
    body += b_varchar(value) + b_varchar(old);
    out.push_back(static_cast<char>(0xE3));
    put_le(out, body.size(), 2);
    out += body;
  }

  // The TLS handshake, its records carried in PRELOGIN packets both ways;
  // afterwards TLS runs straight over the socket.
  bool tls_handshake(SSL_CTX* ctx) {
    ssl = SSL_new(ctx);
    // The handshake runs on memory buffers, since its records have to be unpacked from and packed
    // into PRELOGIN packets. SSL_set_bio hands both to the session, and SSL_free releases them
    // with it.
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out_bio = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out_bio);
    SSL_set_accept_state(ssl);
    SSL* const session = ssl;
    ssl = nullptr;  // the handshake's packets themselves travel in the clear
    for (;;) {
      std::uint8_t type = 0;
      std::string payload;
      if (!read_message(type, payload) || type != kPacketPrelogin) break;
      BIO_write(in, payload.data(), static_cast<int>(payload.size()));
      const int r = SSL_do_handshake(session);
      char buf[4096];
      for (int n; (n = BIO_read(out_bio, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
      // Sent before the result is looked at, because the last server records must still travel
      // inside PRELOGIN packets. This also leaves out empty for the login reply.
      if (!out.empty() && !flush(true, kPacketPrelogin)) break;
      if (r == 1) {
        // Replaces the memory buffers with the socket. With ssl set, later reads and writes on the
        // connection go through TLS.
        SSL_set_fd(session, fd);
        ssl = session;
        return true;
      }
      // WANT_READ means that the client's next message is needed. Anything else ends the
      // handshake, and ssl stays null, so end_tls() has nothing to free.
      if (SSL_get_error(session, r) != SSL_ERROR_WANT_READ) break;
    }
    SSL_free(session);
    return false;
  }

  // Frees the session without a TLS closing message and leaves the socket open. Login-only
  // encryption depends on both, as plain packets follow on the same connection.
  void end_tls() {
    if (!ssl) return;
    SSL_free(ssl);
    ssl = nullptr;
  }

  // A client asked to stop: is an attention packet waiting (or already read)?
  bool attention_pending(int timeout_ms) {
    if (attention_seen) return true;
    pollfd p{fd, POLLIN, 0};
    // poll() sees the socket only. Bytes that TLS has already decrypted would be missed, so it is
    // skipped when SSL_pending() reports some.
    if ((!ssl || SSL_pending(ssl) == 0) && ::poll(&p, 1, timeout_ms) <= 0) return false;
    std::uint8_t type = 0;
    std::string payload;
    if (!read_message(type, payload)) {
      attention_seen = true;  // the client went away: stop writing
      return true;
    }
    if (type == kPacketAttention) attention_seen = true;
    return attention_seen;
  }
};

Standin::Standin(Options options) : options_(std::move(options)) {
  // Without a certificate tls_ stays null, and serve() answers that encryption is not supported.
  if (options_.tls.cert_file.empty()) return;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // TDS 7.4 servers speak TLS 1.2 inside PRELOGIN.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx, options_.tls.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, options_.tls.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    // Freed by hand, since the destructor does not run for an object whose constructor throws.
    SSL_CTX_free(ctx);
    throw std::runtime_error("stand-in cannot load its certificate " + options_.tls.cert_file);
  }
  tls_ = ctx;
}

Standin::~Standin() {
  // The connection threads use tls_, so they must have ended before it is freed.
  stop();
  if (tls_) SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

// Listens on the loopback address. Port 0 lets the system choose, and port_ then holds the number
// really bound. The accept thread starts last, so it finds a listening socket, and clients can
// connect as soon as start() returns.
void Standin::start(std::uint16_t port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("stand-in cannot listen: " + std::string(std::strerror(errno)));
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

void Standin::stop() {
  // Makes a second call, such as the destructor's after an explicit stop(), return at once.
  if (stopping_.exchange(true)) return;
  // Shutting the socket down wakes the blocked accept(). The join comes before the client list is
  // read, so no connection can be added behind its back.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    for (int fd : client_fds_) ::shutdown(fd, SHUT_RDWR);
    // The threads are taken out under the lock but joined outside it: a connection thread may
    // still need mutex_ in record(), and joining while holding it would deadlock.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

void Standin::accept_loop() {
  while (!stopping_) {
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // One lock covers both lists, so stop() sees a socket together with its thread.
    std::lock_guard lock(mutex_);
    client_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void Standin::record(Request r) {
  // Called before the lock is taken, so the callback may itself call received(). It runs on the
  // connection's thread, and with several clients it can run on more than one at a time.
  if (options_.on_record) options_.on_record(r);
  std::lock_guard lock(mutex_);
  received_.push_back(std::move(r));
}

// Returns a copy, which stays valid while connections go on recording.
std::vector<Request> Standin::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void Standin::clear_received() {
  std::lock_guard lock(mutex_);
  received_.clear();
}

std::vector<std::string> Standin::statements() const {
  std::vector<std::string> out;
  for (const auto& r : received()) {
    // Logins and attentions are left out. For an RPC, sql is the text of its first parameter.
    if (r.kind == Request::Kind::Batch || r.kind == Request::Kind::Rpc) out.push_back(r.sql);
  }
  return out;
}

std::size_t Standin::attentions() const {
  std::size_t n = 0;
  for (const auto& r : received()) n += r.kind == Request::Kind::Attention;
  return n;
}

namespace {

// Asked after the handler has declined, so a handler can override these answers. SET and USE
// succeed without having an effect.
std::optional<Reply> builtin_reply(const Request& r, std::uint16_t spid) {
  const std::string up = upper_trimmed(r.sql);
  if (up == "SELECT 1") return Reply{{ResultSet{{Column{"", ColType::Int}}, {{Cell("1")}}}}, {}, {}, {}, false};
  if (up == "SELECT @@SPID") {
    return Reply{{ResultSet{{Column{"", ColType::SmallInt}}, {{Cell(std::to_string(spid))}}}}, {}, {}, {}, false};
  }
  if (up.rfind("SET ", 0) == 0 || up.rfind("USE ", 0) == 0) return Reply{};
  return std::nullopt;
}

// Parses PRELOGIN options; returns the ENCRYPTION byte (ENCRYPT_OFF when absent).
std::uint8_t prelogin_encryption(const std::string& m) {
  // Each entry has five bytes: token, offset and length, the last two high byte first. Offsets
  // count from the start of the message, and 0xFF ends the table.
  for (std::size_t at = 0; at + 5 <= m.size() && static_cast<unsigned char>(m[at]) != 0xFF; at += 5) {
    if (m[at] == 0x01) {
      const std::size_t offset = (static_cast<unsigned char>(m[at + 1]) << 8) | static_cast<unsigned char>(m[at + 2]);
      if (offset < m.size()) return static_cast<std::uint8_t>(m[offset]);
    }
  }
  return 0;
}

std::string prelogin_reply(std::uint8_t encryption) {
  // VERSION, ENCRYPTION, INSTOPT, THREADID, MARS.
  const std::string values[] = {std::string("\x0F\x00\x07\xD0\x00\x00", 6), std::string(1, static_cast<char>(encryption)),
                                std::string("\x00", 1), std::string(), std::string("\x00", 1)};
  std::string head, data;
  // Five entries of five bytes and the end mark make 26, so the first value starts there. The six
  // version bytes put ENCRYPTION at 32 and INSTOPT at 33; the empty THREADID shares offset 34 with
  // MARS.
  const std::size_t table = 5 * 5 + 1;
  for (int i = 0; i < 5; ++i) {
    const auto& v = values[i];
    head.push_back(static_cast<char>(i));
    const std::size_t offset = table + data.size();
    head.push_back(static_cast<char>(offset >> 8));
    head.push_back(static_cast<char>(offset & 0xFF));
    head.push_back(static_cast<char>(v.size() >> 8));
    head.push_back(static_cast<char>(v.size() & 0xFF));
    data += v;
  }
  head.push_back(static_cast<char>(0xFF));
  return head + data;
}

// A slot holds an offset and a count of characters, two bytes each. A field that would reach past
// the message reads as empty.
std::string login_field(const std::string& m, std::size_t slot) {
  const std::size_t offset = get_le(m, slot, 2);
  const std::size_t chars = get_le(m, slot + 2, 2);
  if (offset + chars * 2 > m.size()) return {};
  return m.substr(offset, chars * 2);
}

// Undoes the login packet's scrambling in reverse order, first the XOR and then the swap of half
// bytes. An "a", 0x61, arrives as B3: B3 ^ A5 is 16, swapped 61.
std::string decode_password(std::string b) {
  for (auto& c : b) {
    auto v = static_cast<unsigned char>(c) ^ 0xA5;
    c = static_cast<char>(((v & 0x0F) << 4) | (v >> 4));
  }
  return utf16le_to_utf8(b);
}

}  // namespace

void Standin::serve(int fd) {
  // TLS writes to a client that went away would raise SIGPIPE: this thread
  // takes EPIPE instead (the signal stays pending on it and dies with it).
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  open_.fetch_add(1);
  Conn conn;
  conn.fd = fd;
  conn.spid = next_spid_.fetch_add(1);
  // Runs on each way out of serve(), so the count of open connections goes down however the
  // session ends.
  struct Close {
    Standin* self;
    int fd;
    ~Close() {
      ::shutdown(fd, SHUT_RDWR);
      self->open_.fetch_sub(1);
    }
  } closer{this, fd};

  std::uint8_t type = 0;
  std::string m;
  if (!conn.read_message(type, m) || type != kPacketPrelogin) return;
  // ENCRYPTION: 0 off (the login only), 1 on, 2 not supported, 3 required.
  const std::uint8_t encryption = prelogin_encryption(m);
  std::uint8_t answer = 2;
  // A client without encryption (2) gets 2, and one that wants it for the login only (0) gets 0,
  // unless the options require it, which gives 3. Other requests are answered with 1.
  if (tls_) {
    if (encryption == 2) answer = options_.tls.require ? 3 : 2;
    else if (encryption == 0) answer = options_.tls.require ? 3 : 0;
    else answer = 1;
  }
  conn.out = prelogin_reply(answer);
  if (!conn.flush(true)) return;
  // Filled in step by step, so that a login that fails during encryption is still recorded with
  // what was agreed.
  Request login;
  login.kind = Request::Kind::Login;
  login.spid = conn.spid;
  login.client_encryption = encryption;
  login.server_encryption = answer;
  if (answer == 3 && encryption == 2) {
    record(login);  // a client that cannot encrypt is turned away
    return;
  }
  // Declared after closer and so destroyed before it: the TLS session is freed while the socket is
  // still up.
  struct TlsEnd {
    Conn& c;
    ~TlsEnd() { c.end_tls(); }
  } tls_end{conn};
  const bool tls = answer != 2;
  if (tls && !conn.tls_handshake(static_cast<SSL_CTX*>(tls_))) {
    record(login);  // the client refused the certificate, or spoke no TLS
    return;
  }
  // A client that insists on encryption gives up here, as against a server
  // without a certificate.
  if (!conn.read_message(type, m) || type != kPacketLogin7) return;
  login.login_encrypted = tls;
  login.session_encrypted = tls && answer != 0;
  // Login-only encryption: the rest of the session is in the clear.
  if (tls && answer == 0) conn.end_tls();
  try {
    login.user = utf16le_to_utf8(login_field(m, 40));
    login.database = utf16le_to_utf8(login_field(m, 68));
    const std::string password = decode_password(login_field(m, 44));
    // Recorded before the check, so refused logins show up as well. The password is compared and
    // not stored in the record.
    record(login);
    if (login.user != options_.user || password != options_.password) {
      conn.error({18456, 1, 14, "Login failed for user '" + login.user + "'."}, options_.server_name);
      conn.done(0xFD, kDoneError, 0);
      conn.flush(true);
      return;
    }
  } catch (const std::exception&) {
    return;
  }
  conn.envchange(1, login.database.empty() ? "master" : login.database, "master");
  {
    // Written by hand because the collation is five plain bytes, which envchange() would turn into
    // UTF-16. The final zero is the empty old value.
    std::string body(1, 7);
    body.push_back(5);
    body += std::string("\x09\x04\xD0\x00\x34", 5);
    body.push_back(0);
    conn.out.push_back(static_cast<char>(0xE3));
    put_le(conn.out, body.size(), 2);
    conn.out += body;
  }
  {
    std::string body(1, 1);  // interface: SQL
    body += std::string("\x74\x00\x00\x04", 4);
    body += b_varchar("Microsoft SQL Server");
    body += std::string("\x0F\x00\x07\xD0", 4);
    conn.out.push_back(static_cast<char>(0xAD));
    put_le(conn.out, body.size(), 2);
    conn.out += body;
  }
  conn.envchange(4, std::to_string(kPacketSize), std::to_string(kPacketSize));
  conn.done(0xFD, 0, 0);
  if (!conn.flush(true)) return;

  while (!stopping_) {
    if (!conn.read_message(type, m)) return;
    Request r;
    r.spid = conn.spid;
    r.session_encrypted = conn.ssl != nullptr;
    if (type == kPacketAttention) {
      r.kind = Request::Kind::Attention;
      // An attention that arrives after its reply was sent is still acknowledged, since the client
      // waits for that DONE before it goes on.
      record(r);
      conn.done(0xFD, kDoneAttn, 0);
      if (!conn.flush(true)) return;
      continue;
    }
    bool rpc = false;
    try {
      if (type == kPacketBatch) {
        r.kind = Request::Kind::Batch;
        r.sql = utf16le_to_utf8(m.substr(skip_all_headers(m)));
      } else if (type == kPacketRpc) {
        rpc = true;
        r.kind = Request::Kind::Rpc;
        std::size_t at = skip_all_headers(m);
        const std::size_t name_len = get_le(m, at, 2);
        at += 2;
        // 0xFFFF in place of a name length means that a procedure number follows; 10 is
        // sp_executesql.
        if (name_len == 0xFFFF) {
          const auto id = get_le(m, at, 2);
          at += 2;
          r.proc = id == 10 ? "sp_executesql" : "proc#" + std::to_string(id);
        } else {
          r.proc = utf16le_to_utf8(m.substr(at, name_len * 2));
          at += name_len * 2;
        }
        at += 2;  // option flags
        while (at < m.size()) r.params.push_back(read_param(m, at));
        if (!r.params.empty()) r.sql = r.params[0].text;
        if (r.params.size() > 1 && r.params[1].name == "@params") r.declarations = r.params[1].text;
      } else {
        continue;
      }
    } catch (const std::exception& e) {
      // The request is still recorded and answered. With this text as its statement it normally
      // ends in the "no answer" error, which shows the cause.
      r.sql = std::string("<unreadable request: ") + e.what() + ">";
    }
    record(r);

    std::optional<Reply> reply;
    if (rpc && r.proc == "sp_executesql" &&
        (r.params.empty() || (r.params[0].type != 0xE7 && r.params[0].type != 0xEF && r.params[0].type != 0x63))) {
      // As the server: the statement must be Unicode text.
      reply = Reply{{}, {}, ServerError{214, 2, 16, "Procedure expects parameter '@statement' of type 'ntext/nchar/nvarchar'."}, {}, false};
    }
    try {
      // The handler comes before the built-in answers. Its exceptions are caught because one that
      // left this thread would end the program.
      if (!reply && options_.handler) reply = options_.handler(r);
    } catch (const std::exception& e) {
      reply = Reply{{}, {}, ServerError{50000, 1, 16, std::string("stand-in handler failed: ") + e.what()}, {}, false};
    }
    if (!reply) reply = builtin_reply(r, conn.spid);
    if (!reply) reply = Reply{{}, {}, ServerError{50000, 1, 16, "stand-in has no answer for: " + r.sql}, {}, false};
    if (reply->raw) {
      // Raw bytes go out as they are, without packets or tokens being added. With drop_connection
      // the connection closes after them.
      if (!write_all(fd, conn.ssl, reply->raw->data(), reply->raw->size()) || reply->drop_connection) return;
      continue;
    }
    if (reply->drop_connection) return;

    // An attention belongs to the request it interrupted and must not stop this one.
    conn.attention_seen = false;
    if (reply->delay.count() > 0) {
      const auto until = std::chrono::steady_clock::now() + reply->delay;
      bool stopped = false;
      while (!stopped && std::chrono::steady_clock::now() < until) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // Waits in slices of 50 ms at most, so 120 ms left gives 50, 50 and 20. An attention ends
        // the wait early, and so does a closed socket, which is how stop() gets past a long delay.
        stopped = conn.attention_pending(static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(left.count(), 50))));
      }
      if (stopped) {
        Request a;
        a.kind = Request::Kind::Attention;
        a.spid = conn.spid;
        record(a);
        conn.done(0xFD, kDoneAttn, 0);
        if (!conn.flush(true)) return;
        continue;
      }
    }

    // Results inside a procedure end with 0xFF, since its own 0xFE follows; in a batch they end
    // with 0xFD.
    const std::uint8_t inner = rpc ? 0xFF : 0xFD;
    bool cut = false;
    const std::size_t items = reply->sets.size() + reply->counts.size();
    std::size_t item = 0;
    for (auto& set : reply->sets) {
      ++item;
      conn.out.push_back(static_cast<char>(0x81));
      put_le(conn.out, set.columns.size(), 2);
      for (const auto& c : set.columns) {
        put_le(conn.out, 0, 4);
        put_le(conn.out, c.nullable ? 0x0009 : 0x0008, 2);  // nullable or not, updatable unknown
        conn.out += encode_type_info(c);
        conn.out += b_varchar(c.name);
      }
      std::uint64_t n = 0;
      auto write_row = [&](const std::vector<Cell>& row) {
        conn.out.push_back(static_cast<char>(0xD1));
        for (std::size_t i = 0; i < set.columns.size(); ++i) {
          // A row shorter than the column list is filled up with default cells, because a row must
          // carry a value for each described column.
          conn.out += encode_cell(set.columns[i], i < row.size() ? row[i] : Cell());
        }
        ++n;
      };
      for (const auto& row : set.rows) write_row(row);
      std::vector<Cell> row;
      for (std::uint64_t i = 0; i < set.generated_rows && !cut; ++i) {
        set.generate(i, row);
        write_row(row);
        // Sends what has gathered once it reaches 64 KiB, which keeps memory small for long
        // results. The remainder waits for the next flush.
        if (conn.out.size() >= 64 * 1024) {
          if (!conn.flush(false)) return;
          if ((i & 0x3FF) == 0 && conn.attention_pending(0)) cut = true;
        }
      }
      if (cut) break;
      // More follows if another item, an error or a procedure's end is still to come. A batch of
      // two sets sends status 0x11 and then 0x10; an RPC with one set sends 0x11 before its
      // closing token.
      const bool more = item < items || reply->error || rpc;
      conn.done(inner, static_cast<std::uint16_t>(kDoneCount | (more ? kDoneMore : 0)), n);
    }
    // Counts come after the result sets, as DONE tokens without columns. The demonstration UPDATE
    // is answered in this way.
    for (std::size_t i = 0; i < reply->counts.size() && !cut; ++i) {
      ++item;
      const bool more = item < items || reply->error || rpc;
      conn.done(inner, static_cast<std::uint16_t>(kDoneCount | (more ? kDoneMore : 0)), reply->counts[i]);
    }
    if (cut) {
      Request a;
      a.kind = Request::Kind::Attention;
      a.spid = conn.spid;
      record(a);
      // Takes the place of the set's own DONE, which the break skipped. Rows still in the buffer
      // go out ahead of it.
      conn.done(0xFD, kDoneAttn, 0);
    } else if (reply->error) {
      conn.error(*reply->error, options_.server_name);
      if (rpc) {
        // The procedure's return status, 0 here, which must stand before the closing 0xFE token.
        conn.out.push_back(static_cast<char>(0x79));
        put_le(conn.out, 0, 4);
      }
      conn.done(rpc ? 0xFE : 0xFD, kDoneError, 0);
    } else if (rpc) {
      conn.out.push_back(static_cast<char>(0x79));
      put_le(conn.out, 0, 4);
      conn.done(0xFE, 0, 0);
    } else if (items == 0) {
      conn.done(0xFD, 0, 0);
    }
    if (!conn.flush(true)) return;
  }
}

}  // namespace korvanest::testing::tds
