// The stand-in server: framing (OP_QUERY, OP_REPLY, OP_MSG) and the commands.
#include "mongo_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>

#include "mongo_peer_state.hpp"
#include "mongo_peer_values.hpp"

namespace korvanest::tests::mongo_peer {

// ---- documents -------------------------------------------------------------

Doc Doc::from_json(const std::string& json) {
  // bson_new_from_json returns null for bad text and fills in error, so a mistyped test document
  // fails with the parser's own message.
  bson_error_t error;
  bson_t* d = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), static_cast<ssize_t>(json.size()), &error);
  if (!d) throw std::runtime_error(std::string("bad JSON: ") + error.message);
  return Doc(d);
}

std::string Doc::json() const {
  // The canonical form keeps number types apart, for instance a 32-bit from a 64-bit integer, so
  // tests can compare them. libbson allocates the text, which is why it is copied and then
  // released with bson_free.
  char* text = bson_as_canonical_extended_json(d_, nullptr);
  std::string out = text ? text : "";
  bson_free(text);
  return out;
}

namespace {

// The legacy query opcode, which drivers may still use for the opening handshake, before they know
// that the server understands OP_MSG.
constexpr int kOpQuery = 2004;

// ---- framing ---------------------------------------------------------------

bool read_exact(int fd, uint8_t* out, std::size_t n) {
  // recv may deliver less than was asked for, so the loop goes on until n is used up. A closed
  // connection and an error both give false; a request for zero bytes succeeds at once, as with an
  // empty body.
  while (n > 0) {
    const ssize_t got = ::recv(fd, out, n, 0);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(int fd, const std::vector<uint8_t>& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns writing to a closed connection into an error return; otherwise SIGPIPE
    // could end the whole test process.
    const ssize_t sent = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    done += static_cast<std::size_t>(sent);
  }
  return true;
}

// The wire format is little-endian whatever the machine: 300 is 0x12C and goes out as 2C 01 00 00.
// Shifting the unsigned copy also keeps negative values well defined.
void put_i32(std::vector<uint8_t>& out, int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(u >> (8 * i)));
}
// The inverse of put_i32. The bytes are widened to unsigned before shifting, so a set top bit does
// not overflow a signed int.
int32_t get_i32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

// A BSON document starts with its own length, so its bytes can be appended with no extra framing.
void put_doc(std::vector<uint8_t>& out, const Doc& d) {
  const uint8_t* data = bson_get_data(d.get());
  out.insert(out.end(), data, data + d.get()->len);
}

// MongoDB takes the first key of a command document as the command's name. An empty document gives
// an empty name.
std::string command_name_of(const bson_t* body) {
  bson_iter_t it;
  return bson_iter_init(&it, body) && bson_iter_next(&it) ? bson_iter_key(&it) : "";
}

}  // namespace

// A caller can pass length to declare a size that differs from the real one, for testing how a
// client takes a broken frame. Otherwise it is the 16 header bytes plus the payload: an OP_MSG
// with an empty 5-byte document has 10 payload bytes and declares 26.
std::vector<uint8_t> frame_message(int32_t response_to, int32_t opcode, const std::vector<uint8_t>& payload,
                                   std::optional<int32_t> length) {
  std::vector<uint8_t> out;
  // The counter is shared by all connections and peers in the process, and their threads use it at
  // the same time, hence the atomic.
  static std::atomic<int32_t> next_id{1};
  put_i32(out, length.value_or(static_cast<int32_t>(16 + payload.size())));
  put_i32(out, next_id++);
  put_i32(out, response_to);
  put_i32(out, opcode);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<uint8_t> op_msg_payload(const Doc& body) {
  std::vector<uint8_t> payload;
  // Four bytes of flags, all clear, then the kind byte 0 for a single body document. The streaming
  // branch in serve sets a flag afterwards by overwriting the first byte.
  put_i32(payload, 0);
  payload.push_back(0);
  put_doc(payload, body);
  return payload;
}

std::vector<uint8_t> op_reply_payload(const Doc& document) {
  std::vector<uint8_t> payload;
  put_i32(payload, 0);  // flags
  put_i32(payload, 0);  // cursor id, two halves
  put_i32(payload, 0);
  put_i32(payload, 0);  // starting from
  put_i32(payload, 1);  // one document
  put_doc(payload, document);
  return payload;
}

MongoPeer::MongoPeer(PeerOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {}
// The threads hold this, so they must be joined before the members go away.
MongoPeer::~MongoPeer() { stop(); }

// The port is known once start has returned, so call this after it.
std::string MongoPeer::uri() const { return "mongodb://127.0.0.1:" + std::to_string(port_); }

void MongoPeer::start(std::uint16_t port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  const int yes = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the system choose a free one; getsockname below then reads back which it was. A
  // fixed port allows a stopped peer's address to be taken up again.
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("mongo peer: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Must be set before the thread starts, or accept_loop could see false and end at once.
  running_ = true;
  acceptor_ = std::thread([this] { accept_loop(); });
}

void MongoPeer::stop() {
  // The exchange lets one call do the work, so the destructor does nothing after an explicit stop
  // or when start was not called.
  if (!running_.exchange(false)) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  // The closed listener ends accept_loop. Joining it first means no connection can be added once
  // the lists below are read.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threads_mutex_);
    // Shutting the sockets down wakes the threads blocked in recv, which would otherwise wait for
    // their clients.
    for (const int fd : client_fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  // Joined outside the lock because serve takes threads_mutex_ on its way out; holding it here
  // would deadlock.
  for (auto& t : threads) t.join();
}

void MongoPeer::accept_loop() {
  while (running_) {
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    // A failed accept ends the loop when the peer is stopping; other failures are simply tried
    // again.
    if (fd < 0) {
      if (!running_) return;
      continue;
    }
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    // The socket and its thread are recorded under one lock, so stop finds either both or neither.
    // A finished thread stays in threads_ until stop joins it.
    std::lock_guard lock(threads_mutex_);
    client_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

// Handles one message at a time until the client leaves. Leaving the outer loop is how malformed
// input is answered: the connection is closed without a reply.
void MongoPeer::serve(int fd) {
  for (;;) {
    uint8_t header[16];
    if (!read_exact(fd, header, 16)) break;
    const int32_t length = get_i32(header);
    const int32_t request_id = get_i32(header + 4);
    const int32_t op = get_i32(header + 12);
    // The declared length includes the header, so 16 is the least possible. The upper bound is
    // checked before the body is allocated.
    if (length < 16 || length > 48 * 1024 * 1024) break;
    std::vector<uint8_t> body(static_cast<std::size_t>(length - 16));
    if (!read_exact(fd, body.data(), body.size())) break;
    bool close_connection = false;
    if (op == kOpQuery) {
      // flags, "db.$cmd", skip, return, query document
      const char* ns = reinterpret_cast<const char*>(body.data() + 4);
      const std::string full(ns, strnlen(ns, body.size() - 4));
      // Flags, the namespace with its terminating zero, then skip and return counts: for
      // "admin.$cmd" this is 4 + 10 + 1 + 8 = 23.
      const std::size_t doc_at = 4 + full.size() + 1 + 8;
      if (doc_at + 4 > body.size()) break;
      const int32_t doc_len = get_i32(body.data() + doc_at);
      // Five bytes is the smallest BSON document, a length and a terminator.
      if (doc_len < 5 || doc_at + static_cast<std::size_t>(doc_len) > body.size()) break;
      Doc query(bson_new_from_data(body.data() + doc_at, static_cast<std::size_t>(doc_len)));
      // Older clients may wrap the command in "$query". Unwrapping it makes the command name the
      // first key again.
      if (auto inner = sub_document(query.get(), "$query")) query = std::move(*inner);
      // The database is the part before the first dot, so "admin.$cmd" gives "admin".
      const Doc reply = handle(query, full.substr(0, full.find('.')), close_connection);
      // The scripted answer is looked up after handle, so the command has still been carried out
      // and its normal reply is passed to the script. Empty bytes without close leave the client
      // waiting on an open connection.
      if (const auto raw = take_raw_reply(command_name_of(query.get()))) {
        const RawAnswer answer = raw(request_id, reply);
        if (!answer.bytes.empty() && !write_all(fd, answer.bytes)) break;
        if (answer.close) break;
        continue;
      }
      if (close_connection || !write_all(fd, frame_message(request_id, kOpReply, op_reply_payload(reply)))) break;
      continue;
    }
    // An OP_MSG needs at least its flags and one section kind byte.
    if (op != kOpMsg || body.size() < 5) break;
    const uint32_t flags = static_cast<uint32_t>(get_i32(body.data()));
    // Flag bit 0 announces a four-byte checksum at the end, which must not be read as another
    // section.
    std::size_t end = body.size() - ((flags & 1u) ? 4 : 0);
    std::size_t at = 4;
    std::optional<Doc> command;
    // Each sequence's documents as places in the body, copied once into the command.
    std::vector<std::pair<std::string, std::vector<std::pair<std::size_t, std::size_t>>>> sequences;
    bool bad = false;
    while (at < end && !bad) {
      const uint8_t kind = body[at++];
      if (kind == 0) {
        const int32_t n = get_i32(body.data() + at);
        if (n < 5 || at + static_cast<std::size_t>(n) > end) { bad = true; break; }
        command.emplace(bson_new_from_data(body.data() + at, static_cast<std::size_t>(n)));
        at += static_cast<std::size_t>(n);
      } else if (kind == 1) {
        const int32_t size = get_i32(body.data() + at);
        // The size counts itself, the name and the documents, so stop is where the next section
        // begins.
        const std::size_t stop = at + static_cast<std::size_t>(size);
        if (size < 5 || stop > end) { bad = true; break; }
        const char* id = reinterpret_cast<const char*>(body.data() + at + 4);
        std::string name(id, strnlen(id, stop - at - 4));
        // Skips the size, the name and its zero: with "documents" the first document starts 14
        // bytes after the size field.
        std::size_t p = at + 4 + name.size() + 1;
        std::vector<std::pair<std::size_t, std::size_t>> docs;
        while (p + 4 <= stop) {
          const int32_t n = get_i32(body.data() + p);
          // This break leaves the inner loop alone; bad then ends the outer one.
          if (n < 5 || p + static_cast<std::size_t>(n) > stop) { bad = true; break; }
          docs.emplace_back(p, static_cast<std::size_t>(n));
          p += static_cast<std::size_t>(n);
        }
        sequences.emplace_back(std::move(name), std::move(docs));
        at = stop;
      } else {
        bad = true;
      }
    }
    // Document sequences without a body section have no command to belong to.
    if (bad || !command) break;
    // Each sequence becomes an array field of the command, as if the client had sent it inline, so
    // handle needs one form only. This waits until all sections are read because a sequence may
    // precede the body.
    for (const auto& [name, docs] : sequences) {
      bson_t array;
      bson_append_array_begin(command->get(), name.c_str(), -1, &array);
      for (std::size_t i = 0; i < docs.size(); ++i) {
        bson_t item;
        // The item is a view into body, not a copy; appending it to the array copies the bytes.
        if (!bson_init_static(&item, body.data() + docs[i].first, docs[i].second)) {
          bad = true;
          break;
        }
        bson_append_document(&array, std::to_string(i).c_str(), -1, &item);
      }
      bson_append_array_end(command->get(), &array);
    }
    if (bad) break;
    const std::string db = text_of(command->get(), "$db");
    const Doc reply = handle(*command, db.empty() ? "admin" : db, close_connection);
    // The command has been handled by now, but its client sees a lost connection instead of a
    // reply.
    if (close_connection) break;
    if (flags & 2u) continue;  // moreToCome: no reply wanted
    // Bit 16 is the client's permission to receive several replies to one request.
    if (options_.streaming_hello && (flags & (1u << 16)) != 0 && command_name_of(command->get()) == "hello") {
      // A stream of replies, each answering the one before, until the end.
      std::int32_t answering = request_id;
      std::size_t sent = 0;
      while (running_) {
        std::vector<uint8_t> payload = op_msg_payload(reply);
        payload[0] = 2;  // moreToCome
        const std::vector<uint8_t> message = frame_message(answering, kOpMsg, payload);
        if (!write_all(fd, message)) break;
        if (++sent > longest_hello_stream_.load()) longest_hello_stream_ = sent;
        // The next reply must name this message's id, found at offset 4 of the header, as the one
        // it answers.
        answering = get_i32(message.data() + 4);
        // The pause sets the pace of the stream and also delays how soon this thread notices that
        // the peer is stopping.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      // The connection was given over to the stream and reads no further requests, so it ends
      // here.
      break;
    }
    if (const auto raw = take_raw_reply(command_name_of(command->get()))) {
      const RawAnswer answer = raw(request_id, reply);
      if (!answer.bytes.empty() && !write_all(fd, answer.bytes)) break;
      if (answer.close) break;
      continue;
    }
    if (!write_all(fd, frame_message(request_id, kOpMsg, op_msg_payload(reply)))) break;
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  std::lock_guard lock(threads_mutex_);
  client_fds_.erase(std::remove(client_fds_.begin(), client_fds_.end(), fd), client_fds_.end());
}

// ---- public helpers --------------------------------------------------------

std::vector<Doc> MongoPeer::commands() const {
  // The result is a snapshot taken under the lock, so a test can examine it while connections go
  // on adding to the log.
  std::lock_guard lock(impl_->mutex);
  std::vector<Doc> out;
  for (const auto& [db, d] : impl_->log) out.push_back(d);
  return out;
}

std::vector<std::string> MongoPeer::command_names() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> out;
  for (const auto& [db, d] : impl_->log) {
    bson_iter_t it;
    out.push_back(bson_iter_init(&it, d.get()) && bson_iter_next(&it) ? bson_iter_key(&it) : "");
  }
  return out;
}

std::vector<std::string> MongoPeer::command_databases() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> out;
  // Follows the log's order, so entry i here belongs to entry i of commands and command_names as
  // long as the log has not changed between the calls.
  for (const auto& entry : impl_->log) out.push_back(entry.first);
  return out;
}

void MongoPeer::clear_commands() {
  std::lock_guard lock(impl_->mutex);
  // Empties the log alone; stored documents and scripted answers stay.
  impl_->log.clear();
}

void MongoPeer::insert(const std::string& db, const std::string& coll, const std::vector<Doc>& docs) {
  std::lock_guard lock(impl_->mutex);
  // A missing database or collection is created here, even when docs is empty. Nothing is added to
  // the command log.
  auto& c = impl_->data[db][coll];
  auto& kept = c.change_docs();
  for (const Doc& d : docs) kept.push_back(d);
}

std::vector<Doc> MongoPeer::documents(const std::string& db, const std::string& coll) const {
  std::lock_guard lock(impl_->mutex);
  // Uses find, not the index operator, so asking about an unknown name gives an empty list without
  // creating it.
  const auto d = impl_->data.find(db);
  if (d == impl_->data.end()) return {};
  const auto c = d->second.find(coll);
  return c == d->second.end() ? std::vector<Doc>{} : c->second.docs();
}

void MongoPeer::create_view(const std::string& db, const std::string& name, const std::string& on) {
  std::lock_guard lock(impl_->mutex);
  // A view shares the collections' map and is told apart by view_on, which names its source.
  impl_->data[db][name].view_on = on;
}

void MongoPeer::set_variants(ReplyVariants v) {
  std::lock_guard lock(impl_->mutex);
  // Replaces the whole set, so variants from an earlier call do not carry over.
  impl_->variants = v;
}

void MongoPeer::refuse_once(const std::string& command, const std::string& errmsg) {
  std::lock_guard lock(impl_->mutex);
  // One message is kept per command; a second call for the same command overwrites the first.
  impl_->refusals[command] = errmsg;
}

void MongoPeer::drop_on_next_get_more() {
  std::lock_guard lock(impl_->mutex);
  impl_->drop_get_more = true;
}

void MongoPeer::answer_raw(const std::string& command, RawReply reply, bool always) {
  std::lock_guard lock(impl_->mutex);
  // Replaces an earlier script for the same command. Without always, take_raw_reply removes it on
  // first use.
  impl_->raw_replies[command] = Impl::Raw{std::move(reply), always};
}

void MongoPeer::clear_raw_answers() {
  std::lock_guard lock(impl_->mutex);
  impl_->raw_replies.clear();
}

void MongoPeer::set_endless_get_more(bool endless) {
  std::lock_guard lock(impl_->mutex);
  impl_->endless_get_more = endless;
}

void MongoPeer::set_get_more_trickle(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  // Stays in force until set again.
  impl_->trickle = delay;
}

MongoPeer::RawReply MongoPeer::take_raw_reply(const std::string& command) {
  std::lock_guard lock(impl_->mutex);
  const auto found = impl_->raw_replies.find(command);
  if (found == impl_->raw_replies.end()) return nullptr;
  // Copied before the erase, which would destroy the original. The caller runs it after the lock
  // is released, so a script may itself call the peer's helpers without deadlocking.
  RawReply reply = found->second.reply;
  if (!found->second.always) impl_->raw_replies.erase(found);
  return reply;
}

}  // namespace korvanest::tests::mongo_peer
