/*
 * Wraps each connection libmongoc opens so that a server reply is read whole and checked before
 * libmongoc sees a byte of it. Writes pass through to the base stream, while their headers are
 * noted to learn which replies are due. A read is served from the last checked reply, and when
 * that runs out the next is fetched, matched to its request and checked. After a fault the stream
 * is broken for good, and the reason waits in a thread-local slot until the caller that gets
 * libmongoc's error takes it.
 */
#include "providers/database/mongodb/mongo_reply_guard.hpp"

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <type_traits>
#include <utility>
#include <algorithm>
#include <vector>

#include "providers/database/mongodb/mongo_wire.hpp"

// libmongoc's own initiator (TCP, then TLS when the URI asks for it, then a
// buffer), exported by the library though not declared in its headers: the
// guard wraps what it makes.
extern "C" mongoc_stream_t* mongoc_client_default_stream_initiator(const mongoc_uri_t* uri,
                                                                   const mongoc_host_list_t* host, void* user_data,
                                                                   bson_error_t* error);
// The initiator of the connections a pool's monitors open, likewise exported
// and undeclared (it sets the pool's topology scanner's initiator).
extern "C" void _mongoc_client_pool_set_stream_initiator(mongoc_client_pool_t* pool,
                                                         mongoc_stream_initiator_t initiator, void* context);

namespace korvanest::providers::database::mongodb {

namespace {

// guard_poll() compares a stream's type with this before casting it, since it may be given streams
// that are not wrapped.
constexpr int kGuardStreamType = 0x4B56;

// libmongoc's stream callbacks have no way to return our text, so it is left here for the code
// that made the call on the same thread. Monitor threads have their own slot and cannot mix their
// faults into a command's.
thread_local std::optional<std::string> t_fault;

// The first fault of a command explains it (a retry may fail differently).
void note_fault(std::string text) {
  if (!t_fault) t_fault = std::move(text);
}

struct Pending {
  std::int32_t request_id;
  std::int32_t opcode;
  bool exhaust = false;  // an OP_MSG allowing a stream of replies
};

struct GuardState {
  mongoc_stream_t* base = nullptr;
  // A checked reply not yet handed over.
  std::vector<std::uint8_t> ready;
  // Bytes before this index have been handed over; when it equals ready.size() nothing is held.
  std::size_t ready_at = 0;
  // Requests written whose replies have not come.
  std::deque<Pending> pending;
  // The message being written: its first 20 bytes, then what is left of it.
  std::uint8_t head[20]{};
  // Stays at 20 while the rest of the message is skipped and returns to 0 at its end, ready for
  // the next header.
  std::size_t head_length = 0;
  std::size_t left = 0;
  // Once set it is not cleared: writes fail and no further reply is read, since the position in
  // the byte stream is no longer known.
  bool broken = false;
  bool timed_out = false;
};

// What libmongoc holds: its stream type first, so that a pointer to the
// stream is a pointer to this (both members are plain, the layout standard).
struct GuardStream {
  mongoc_stream_t vtable{};
  GuardState* state = nullptr;
};
static_assert(std::is_standard_layout_v<GuardStream>);

GuardState* guard(mongoc_stream_t* stream) { return reinterpret_cast<GuardStream*>(stream)->state; }

// The header of each request as it is written: the reply it waits for.
void note_request(GuardState& g) {
  const WireHeader header = read_wire_header(g.head);
  // The length counts the whole message, header included: 57 leaves 37 bytes to skip, and 20 or
  // less leaves none.
  g.left = header.length > 20 ? static_cast<std::size_t>(header.length) - 20 : 0;
  std::int32_t opcode = header.opcode;
  // A compressed message carries the opcode it wraps right after the 16-byte header, and the reply
  // is checked against that one.
  if (opcode == kOpCompressed) opcode = read_wire_int32(g.head + 16);
  // An OP_MSG flagged moreToCome wants no reply; one flagged exhaustAllowed
  // may be answered by a stream of them.
  const bool plain = opcode == kOpMsg && header.opcode != kOpCompressed;
  const auto flags = static_cast<std::uint32_t>(read_wire_int32(g.head + 16));
  // Queued, such a request would stay in `pending` for ever, as no reply would come to remove it.
  if (plain && (flags & 2u) != 0) return;
  g.pending.push_back(Pending{header.request_id, opcode, plain && (flags & (1u << 16)) != 0});
}

// Follows message boundaries however the writes are cut. A 57-byte message written as 12 and then
// 45 bytes puts 12 in `head`; the second call adds 8, notes the request with 37 left, skips those
// 37 and sets head_length back to 0. One call may also cover several messages.
void note_written(GuardState& g, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    if (g.head_length < sizeof g.head) {
      const std::size_t take = std::min(sizeof g.head - g.head_length, n);
      std::memcpy(g.head + g.head_length, data, take);
      g.head_length += take;
      data += take;
      n -= take;
      if (g.head_length == sizeof g.head) {
        note_request(g);
        if (g.left == 0) g.head_length = 0;
      }
      continue;
    }
    const std::size_t take = std::min(g.left, n);
    g.left -= take;
    data += take;
    n -= take;
    if (g.left == 0) g.head_length = 0;
  }
}

ssize_t guard_writev(mongoc_stream_t* stream, mongoc_iovec_t* iov, size_t iovcnt, int32_t timeout_msec) {
  GuardState& g = *guard(stream);
  if (g.broken) {
    errno = ECONNRESET;
    return -1;
  }
  const ssize_t written = mongoc_stream_writev(g.base, iov, iovcnt, timeout_msec);
  // Only bytes the base stream accepted count, as libmongoc sends the rest again. If 30 were
  // written from parts of 16 and 41 bytes, 16 and then 14 are noted.
  auto noted = written > 0 ? static_cast<std::size_t>(written) : 0;
  for (std::size_t i = 0; i < iovcnt && noted > 0; ++i) {
    const std::size_t part = std::min(noted, static_cast<std::size_t>(iov[i].iov_len));
    note_written(g, static_cast<const std::uint8_t*>(iov[i].iov_base), part);
    noted -= part;
  }
  return written;
}

// Returns false so that read_reply() can end with it directly.
bool fail(GuardState& g, std::string text) {
  g.broken = true;
  note_fault(std::move(text));
  errno = EPROTO;
  return false;
}

bool lost(GuardState& g, bool mid_reply, std::int32_t timeout_msec) {
  g.broken = true;
  // The flag is kept as well as the text, so that guard_timed_out() can still tell libmongoc why
  // the read failed.
  if (mongoc_stream_timed_out(g.base)) {
    g.timed_out = true;
    note_fault("Connection lost: the MongoDB server sent no reply within " + std::to_string(timeout_msec) + " ms");
  } else {
    note_fault(mid_reply ? "Connection lost: the MongoDB server closed the connection in the middle of its reply"
                         : "Connection lost: the MongoDB server closed the connection");
  }
  return false;
}

// Reads one reply whole, checks it, and keeps it to hand over. Each read
// waits as long as libmongoc's own would (its time-out, per read).
bool read_reply(GuardState& g, std::int32_t timeout_msec) {
  std::uint8_t head[kWireHeaderSize];
  if (mongoc_stream_read(g.base, head, sizeof head, sizeof head, timeout_msec) != static_cast<ssize_t>(sizeof head)) {
    return lost(g, false, timeout_msec);
  }
  const WireHeader header = read_wire_header(head);
  // Replies are matched by the request id they name, not by their place in the queue.
  const auto request = std::find_if(g.pending.begin(), g.pending.end(),
                                    [&](const Pending& p) { return p.request_id == header.response_to; });
  if (request == g.pending.end()) {
    return fail(g, "Protocol error: the MongoDB server sent a reply to request " + std::to_string(header.response_to) +
                       ", which this connection did not send");
  }
  const std::int32_t request_opcode = request->opcode;
  const bool exhaust = request->exhaust;
  // This check has to come before the length is used: it sizes the buffer, and a length below the
  // header size would make the subtraction for `body` wrap.
  if (auto fault = check_reply_header(header, request_opcode)) return fail(g, "Protocol error: " + *fault);
  std::vector<std::uint8_t> message(static_cast<std::size_t>(header.length));
  std::memcpy(message.data(), head, sizeof head);
  const std::size_t body = message.size() - sizeof head;
  if (mongoc_stream_read(g.base, message.data() + sizeof head, body, body, timeout_msec) !=
      static_cast<ssize_t>(body)) {
    return lost(g, true, timeout_msec);
  }
  const std::string_view bytes(reinterpret_cast<const char*>(message.data() + sizeof head), body);
  if (auto fault = check_reply_body(header.opcode, request_opcode, bytes, exhaust)) {
    return fail(g, "Protocol error: " + *fault);
  }
  // A reply that announces another: the next one answers this reply.
  if (wire_more_to_come(header.opcode, bytes)) {
    // If request 7 is answered by message 90 with more to come, the entry now waits for a reply to
    // 90. Its opcode and exhaust flag stay, so the whole stream is checked against the first
    // request.
    request->request_id = header.request_id;
  } else {
    g.pending.erase(request);
  }
  // Nothing unread is overwritten: guard_readv() asks for another reply only after the held one is
  // used up.
  g.ready = std::move(message);
  g.ready_at = 0;
  return true;
}

ssize_t guard_readv(mongoc_stream_t* stream, mongoc_iovec_t* iov, size_t iovcnt, size_t min_bytes,
                    int32_t timeout_msec) {
  GuardState& g = *guard(stream);
  std::size_t copied = 0;
  std::size_t index = 0, offset = 0;
  for (;;) {
    while (index < iovcnt && g.ready_at < g.ready.size()) {
      const std::size_t room = iov[index].iov_len - offset;
      const std::size_t take = std::min(room, g.ready.size() - g.ready_at);
      std::memcpy(static_cast<std::uint8_t*>(iov[index].iov_base) + offset, g.ready.data() + g.ready_at, take);
      g.ready_at += take;
      offset += take;
      copied += take;
      if (offset == iov[index].iov_len) ++index, offset = 0;
    }
    // At least one byte is required even when min_bytes is 0, because a return of 0 would look
    // like a closed connection. If libmongoc asks for 4 bytes of a 57-byte reply and then for 53,
    // the second call is served from memory without touching the network.
    if (copied >= std::max<std::size_t>(min_bytes, 1) || index == iovcnt) return static_cast<ssize_t>(copied);
    // Tested after the copy, so what is left of a checked reply is still delivered from a broken
    // stream.
    if (g.broken) {
      errno = ECONNRESET;
      return copied > 0 ? static_cast<ssize_t>(copied) : -1;
    }
    if (!read_reply(g, timeout_msec)) return copied > 0 ? static_cast<ssize_t>(copied) : -1;
  }
}

ssize_t guard_poll(mongoc_stream_poll_t* streams, size_t nstreams, int32_t timeout) {
  std::vector<mongoc_stream_poll_t> inner(streams, streams + nstreams);
  std::vector<bool> waiting(nstreams, false);
  bool any = false;
  for (std::size_t i = 0; i < nstreams; ++i) {
    if (streams[i].stream->type != kGuardStreamType) continue;
    GuardState& g = *guard(streams[i].stream);
    inner[i].stream = g.base;
    // Bytes already in memory are invisible to a poll of the socket, which could then wait for
    // data that has arrived long ago. With any such stream the poll below uses a time-out of 0.
    waiting[i] = g.ready_at < g.ready.size() && (streams[i].events & POLLIN) != 0;
    any = any || waiting[i];
  }
  ssize_t ready = mongoc_stream_poll(inner.data(), nstreams, any ? 0 : timeout);
  if (ready < 0) return ready;
  // Counted afresh, as the base poll knows nothing of held replies: it may report 0 while one
  // wrapper is readable.
  ready = 0;
  for (std::size_t i = 0; i < nstreams; ++i) {
    streams[i].revents = inner[i].revents | (waiting[i] ? POLLIN : 0);
    if (streams[i].revents != 0) ++ready;
  }
  return ready;
}

void guard_destroy(mongoc_stream_t* stream) {
  auto* g = reinterpret_cast<GuardStream*>(stream);
  mongoc_stream_destroy(g->state->base);
  delete g->state;
  delete g;
}

// mongoc_stream_failed() disposes of the base stream itself, so it must not be destroyed again
// here.
void guard_failed(mongoc_stream_t* stream) {
  auto* g = reinterpret_cast<GuardStream*>(stream);
  mongoc_stream_failed(g->state->base);
  delete g->state;
  delete g;
}

int guard_close(mongoc_stream_t* stream) { return mongoc_stream_close(guard(stream)->base); }
int guard_flush(mongoc_stream_t* stream) { return mongoc_stream_flush(guard(stream)->base); }
int guard_setsockopt(mongoc_stream_t* stream, int level, int name, void* value, mongoc_socklen_t length) {
  return mongoc_stream_setsockopt(guard(stream)->base, level, name, value, length);
}
mongoc_stream_t* guard_base(mongoc_stream_t* stream) { return guard(stream)->base; }
bool guard_check_closed(mongoc_stream_t* stream) {
  GuardState& g = *guard(stream);
  if (g.broken) return true;
  // A held reply keeps the stream open even if the server has since closed its end, so that
  // libmongoc can finish reading it.
  if (g.ready_at < g.ready.size()) return false;
  return mongoc_stream_check_closed(g.base);
}
bool guard_timed_out(mongoc_stream_t* stream) {
  GuardState& g = *guard(stream);
  return g.timed_out || mongoc_stream_timed_out(g.base);
}
bool guard_should_retry(mongoc_stream_t* stream) { return mongoc_stream_should_retry(guard(stream)->base); }

// Takes ownership of `base`; from here on libmongoc must use only the returned pointer, and
// guard_destroy() or guard_failed() frees both layers.
mongoc_stream_t* guarded(mongoc_stream_t* base) {
  auto* g = new GuardStream;
  g->state = new GuardState;
  g->state->base = base;
  mongoc_stream_t& v = g->vtable;
  v.type = kGuardStreamType;
  v.destroy = guard_destroy;
  v.failed = guard_failed;
  v.close = guard_close;
  v.flush = guard_flush;
  v.writev = guard_writev;
  v.readv = guard_readv;
  v.setsockopt = guard_setsockopt;
  v.get_base_stream = guard_base;
  v.check_closed = guard_check_closed;
  v.poll = guard_poll;
  v.timed_out = guard_timed_out;
  v.should_retry = guard_should_retry;
  return &g->vtable;
}

mongoc_stream_t* guarded_initiator(const mongoc_uri_t* uri, const mongoc_host_list_t* host, void* client,
                                   bson_error_t* error) {
  mongoc_stream_t* base = mongoc_client_default_stream_initiator(uri, host, client, error);
  // On failure nothing is wrapped, and `error` holds what libmongoc's initiator wrote.
  return base ? guarded(base) : nullptr;
}

}  // namespace

void guard_client_streams(mongoc_client_t* client) {
  // Affects connections opened from now on. The client is also passed as the context, because
  // libmongoc's initiator takes its TLS settings from there.
  mongoc_client_set_stream_initiator(client, guarded_initiator, client);
}

void guard_pool_monitors(mongoc_client_pool_t* pool, mongoc_client_t* tls_client) {
  // The monitors keep this pointer, so `tls_client` must outlive the pool.
  _mongoc_client_pool_set_stream_initiator(pool, guarded_initiator, tls_client);
}

void clear_reply_fault() { t_fault.reset(); }

// Empties the slot, so one fault is reported once and cannot be blamed for a later error.
std::optional<std::string> take_reply_fault() { return std::exchange(t_fault, std::nullopt); }

}  // namespace korvanest::providers::database::mongodb
