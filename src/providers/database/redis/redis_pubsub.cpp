// Publish on the provider's connection; subscriptions on connections of
// their own, delivered in batches of up to 500 records. A batch goes out when
// it is full, when the connection has been quiet for 250 ms, or when its
// oldest record is 250 ms old, so a steady trickle is never held back.
#include <deque>

#include "providers/database/redis/redis_provider.hpp"
#include "providers/database/redis/redis_text.hpp"
#include "support/redact.hpp"
#include "support/utf8.hpp"
#include "support/time.hpp"

namespace korvanest::providers::database::redis {

namespace {

// Serves both as the longest wait for one read and as the greatest age of a batch's oldest record.
// The closed flag is checked between reads, so this is also about how long a stop request can go
// unseen on a quiet connection.
constexpr auto kQuiet = std::chrono::milliseconds(250);
constexpr std::size_t kBatch = 500;

struct Subscriber {
  std::string subscription_id;
  std::string connection_id;
  std::shared_ptr<domain::EventEmitter> sink;
  std::vector<domain::PubSubMessage> batch;
  // Has a meaning only while batch is not empty: take sets it when the first record goes in.
  Clock::time_point oldest{};

  // The time is when the client took the message up, not when it was published; a message held
  // back in `early` gets its time when it leaves that queue.
  domain::PubSubMessage record() const {
    domain::PubSubMessage m;
    m.subscription_id = subscription_id;
    m.connection_id = connection_id;
    m.timestamp = now_utc();
    return m;
  }
  void flush() {
    if (batch.empty()) return;
    sink->emit_app_event(domain::RedisPubSubEvent{std::move(batch)});
    // A moved-from vector has no promised content; clear makes it empty for certain, so the next
    // take sees an empty batch and starts a new age.
    batch.clear();
  }
  // The closing record must come last, so waiting messages are flushed before it. No error means
  // that the subscription was ended on request.
  void notice(std::optional<std::string> error) {
    flush();
    domain::PubSubMessage m = record();
    m.closed = true;
    m.error = std::move(error);
    sink->emit_app_event(domain::RedisPubSubEvent{{std::move(m)}});
  }
  // A published message (message or pmessage push), or nothing for other replies.
  void take(const RespReply& r) {
    if (r.type != RespReply::Type::Array || r.elements.empty()) return;
    const std::string& kind = r.elements[0].text;
    domain::PubSubMessage m = record();
    auto text_or = [](const RespReply& v, std::string fallback) -> std::string {
      if (v.type == RespReply::Type::Bulk && is_valid_utf8(v.text)) return v.text;
      return fallback;
    };
    // The push has kind, channel and payload; pmessage puts the pattern before the channel. For
    // example pmessage, news.*, news.it, hi gives pattern news.*, channel news.it and payload hi.
    if (kind == "message" && r.elements.size() == 3) {
      m.channel = text_or(r.elements[1], "?");
      m.payload = r.elements[2].type == RespReply::Type::Bulk ? lossy_utf8(r.elements[2].text) : std::string();
    } else if (kind == "pmessage" && r.elements.size() == 4) {
      // A pattern that is not valid UTF-8 stays unset, while a channel name falls back to "?" and
      // a payload has its bad bytes replaced.
      if (r.elements[1].type == RespReply::Type::Bulk && is_valid_utf8(r.elements[1].text)) m.pattern = r.elements[1].text;
      m.channel = text_or(r.elements[2], "?");
      m.payload = r.elements[3].type == RespReply::Type::Bulk ? lossy_utf8(r.elements[3].text) : std::string();
    } else {
      return;
    }
    // The age runs from the first record of a batch. Were it renewed for later ones, a steady
    // trickle would push the flush back without end.
    if (batch.empty()) oldest = Clock::now();
    batch.push_back(std::move(m));
  }
};

// Subscribes to one name and waits for its confirmation; messages met on
// the way are kept in `early`.
void subscribe_one(RespConnection& conn, const char* command, const std::string& name, std::deque<RespReply>& early) {
  const std::string confirm = command[0] == 'P' ? "psubscribe" : "subscribe";
  conn.send({command, name});
  for (;;) {
    RespReply r = conn.read_reply();
    if (r.is_error()) throw RespError(RespError::Kind::Server, r.text);
    // Once one channel is subscribed, its messages can arrive before the next channel's
    // confirmation. Both kind and name must match, and other replies are kept in order for the
    // delivery loop.
    if (r.type == RespReply::Type::Array && !r.elements.empty() && r.elements[0].text == confirm &&
        r.elements.size() >= 2 && r.elements[1].text == name) {
      return;
    }
    early.push_back(std::move(r));
  }
}

// Runs one subscription from opening the connection to its end, and blocks the caller until then.
// Each return path sends one closing notice, so the receiver learns of a failed start and of a
// lost stream in the same way.
void run_subscription(const RespEndpoint& endpoint, Subscriber& sub, const std::vector<std::string>& channels,
                      const std::vector<std::string>& patterns, const std::atomic<bool>& closed) {
  std::unique_ptr<RespConnection> conn;
  try {
    conn = RespConnection::open(endpoint, Clock::now() + std::chrono::seconds(10));
  } catch (const RespError& e) {
    sub.notice("Failed to open pub/sub connection: " + redact_secrets(e.what()));
    return;
  }
  conn->set_io_timeout(std::chrono::seconds(10));
  std::deque<RespReply> early;
  for (const auto& c : channels) {
    try {
      subscribe_one(*conn, "SUBSCRIBE", c, early);
    } catch (const RespError& e) {
      sub.notice("SUBSCRIBE " + c + " failed: " + redact_secrets(e.what()));
      return;
    }
  }
  for (const auto& p : patterns) {
    try {
      subscribe_one(*conn, "PSUBSCRIBE", p, early);
    } catch (const RespError& e) {
      sub.notice("PSUBSCRIBE " + p + " failed: " + redact_secrets(e.what()));
      return;
    }
  }
  while (!closed.load()) {
    // Messages met while subscribing are older than what is still on the wire, so they go first.
    // One is taken per pass, which lets the size and age check below run after each.
    if (!early.empty()) {
      sub.take(early.front());
      early.pop_front();
    } else {
      auto until = Clock::now() + kQuiet;
      // With records waiting, the read may last only until the oldest reaches its age limit: if it
      // is 200 ms old, the wait is at most 50 ms.
      if (!sub.batch.empty()) until = std::min(until, sub.oldest + kQuiet);
      try {
        sub.take(conn->read_reply(until, true));
      } catch (const RespError& e) {
        // A timeout that leaves the connection usable just means silence, so the waiting records
        // go out and the loop goes on. A timeout that spoils the connection ends the stream below.
        if (e.kind() == RespError::Kind::Timeout && conn->usable()) {
          sub.flush();
          continue;
        }
        // Redis closes a subscriber that falls behind its output buffer limit
        // (client-output-buffer-limit pubsub) without a word on the wire: a
        // close is all the client sees, so say what it most often means.
        if (e.kind() == RespError::Kind::Closed) {
          sub.notice("Stream ended: the server closed the subscription. Redis does so when a subscriber falls "
                     "behind its output buffer limit (client-output-buffer-limit pubsub), or when it stops or "
                     "kills the client");
        } else {
          sub.notice("Stream ended: " + redact_secrets(e.what()));
        }
        return;
      }
    }
    // While messages keep coming the read does not time out, so size and age are checked here too.
    if (sub.batch.size() >= kBatch || (!sub.batch.empty() && Clock::now() - sub.oldest >= kQuiet)) sub.flush();
  }
  sub.notice(std::nullopt);
}

}  // namespace

Task<std::int64_t> RedisProvider::publish(std::string channel, std::string message) const {
  auto work = [channel = std::move(channel), message = std::move(message)](RespConnection& conn) {
    RespReply r;
    try {
      r = conn.call({"PUBLISH", channel, message});
    } catch (const RespError& e) {
      throw AppError(ErrorCode::QUERY_001, "PUBLISH failed: " + redact_secrets(e.what()));
    }
    // PUBLISH answers with the number of clients that received the message; an error reply or
    // another type becomes an AppError.
    if (r.type != RespReply::Type::Integer) {
      throw AppError(ErrorCode::QUERY_001, "PUBLISH failed: " + server_text(r.is_error() ? r.text : "unexpected reply"));
    }
    return r.integer;
  };
  co_return co_await with_connection(std::move(work));
}

// Nothing is opened here: the returned runner makes its own connection when it is called. Without
// a stored endpoint there is no runner.
std::optional<ports::PubSubRunner> RedisProvider::open_pubsub_subscription(std::string connection_id,
                                                                          std::vector<std::string> channels,
                                                                          std::vector<std::string> patterns) const {
  std::optional<RespEndpoint> endpoint;
  {
    // The endpoint is copied under the lock, and the runner keeps that copy, so a later change of
    // client_ does not reach it.
    std::lock_guard lock(state_mutex_);
    endpoint = client_;
  }
  if (!endpoint) return std::nullopt;
  return ports::PubSubRunner([endpoint = *endpoint, connection_id = std::move(connection_id),
                              channels = std::move(channels), patterns = std::move(patterns)](
                                 std::string subscription_id, std::shared_ptr<std::atomic<bool>> closed,
                                 std::shared_ptr<domain::EventEmitter> sink) {
    Subscriber sub{std::move(subscription_id), connection_id, std::move(sink), {}, {}};
    run_subscription(endpoint, sub, channels, patterns, *closed);
  });
}

}  // namespace korvanest::providers::database::redis
