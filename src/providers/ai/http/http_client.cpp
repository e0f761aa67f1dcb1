/*
 * Runs HTTP exchanges on libcurl's multi interface, driven by asio sockets and timers, and hands
 * the answers to coroutines. send() turns a request into a Transfer and posts it to the one
 * Engine, whose strand drives curl from then on. curl's callbacks put the head, the body bytes and
 * a closing message into the transfer's bounded channel, and receive() takes them out. When the
 * channel is full curl is paused, and the reader's next receive() posts drain(), which sends what
 * waited and lets curl go on. Letting go of an HttpResponse detaches its transfer, whether or not
 * it is done.
 */
#include "providers/ai/http/http_client.hpp"

#include <curl/curl.h>

#include <asio/bind_executor.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "support/utf8.hpp"

namespace korvanest::providers::ai::http {
namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

// One step of an answer. A transfer sends Head once, then any Data, then End; Fail can take the
// place of what is still to come, even of the Head. `data` holds body bytes for Data and the error
// text for Fail, and is empty otherwise.
struct Message {
  enum class Kind { Head, Data, End, Fail } kind = Kind::Data;
  std::string data;
};

using Channel = asio::experimental::concurrent_channel<void(asio::error_code, Message)>;

// How many messages wait for the reader before curl is paused.
constexpr std::size_t kChannelCapacity = 64;
// The same, in bytes, for a transfer that coalesces its runs.
constexpr std::size_t kCoalescedBytesWaiting = 4u << 20;
// How long a coalescing transfer holds bytes before it hands them over anyway.
constexpr std::chrono::milliseconds kCoalesceHold{100};

// Works on bytes, so a character of several bytes becomes several escapes. A space is 0x20, high
// digit 2 and low digit 0, and gives "%20", not "+". The unsigned type keeps bytes from 0x80 up
// from indexing kHex with a negative number.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Puts U+FFFD in place of a byte at which no valid sequence starts and moves on by that one byte,
// so the text behind it is kept. The bytes 'a', 0xFF, 'b' give a, U+FFFD, b.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t n = utf8_sequence_length(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Returns the reason a URL can't be used, or nullopt. With flags 0 curl refuses a URL without a
// scheme instead of guessing one. Schemes curl knows but this client does not want, such as ftp,
// pass that step and are caught by the second check.
std::optional<std::string> url_problem(const std::string& url) {
  CURLU* u = curl_url();
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  std::optional<std::string> out;
  if (rc != CURLUE_OK) {
    out = std::string("invalid URL: ") + curl_url_strerror(rc);
  } else {
    char* scheme = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
      const std::string_view s = scheme;
      if (s != "http" && s != "https") out = "invalid URL: unsupported scheme " + std::string(s);
      curl_free(scheme);
    }
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace

namespace {

// "scheme://host[:port]" of an absolute URL, lower case; a relative
// reference ("/x", "x") keeps `base`, a scheme-relative one ("//h/x") takes
// base's scheme.
std::string url_origin(std::string_view url, const std::string& base) {
  auto lower = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  std::string scheme;
  std::string_view rest;
  if (url.rfind("//", 0) == 0) {
    // The base's scheme is the text before its first colon, so `base` must be absolute.
    scheme = base.substr(0, base.find(':'));
    rest = url.substr(2);
  } else if (const auto sep = url.find("://"); sep != std::string_view::npos &&
                                               url.find_first_of("/?#") > sep) {
    scheme = lower(url.substr(0, sep));
    rest = url.substr(sep + 3);
  } else {
    return base;
  }
  std::string authority = lower(rest.substr(0, rest.find_first_of("/?#")));
  // Drops user information, which is not part of the origin. The last '@' counts, as the host
  // comes after it.
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return "invalid";
  // An IPv6 host has colons inside its brackets, so the search for a port starts at the "]".
  // "[::1]" has no port and "[::1]:8080" has one.
  const std::size_t host_end = authority.front() == '[' ? authority.find(']') : 0;
  const bool has_port = host_end != std::string::npos && authority.find(':', host_end) != std::string::npos;
  // Spelling out the default port makes "h" and "h:443" the same origin under https.
  if (!has_port) authority += scheme == "https" ? ":443" : ":80";
  return scheme + "://" + authority;
}

}  // namespace

// --- the engine: one curl multi handle, its sockets and its timer, all
// touched only on the strand.

class Engine;

// The state of one exchange, shared by the reader's HttpResponse and the engine. Most fields
// belong to the strand; the reader uses the channel, the atomic flag, the spare buffers under
// their mutex, and `status` and `headers` after Head has arrived. curl holds raw pointers into
// this object, so it stays in one place behind a shared_ptr.
struct Transfer {
  Transfer(Strand strand, std::shared_ptr<Engine> owner, std::size_t capacity)
      : engine(std::move(owner)), channel(strand, capacity), idle_timer(strand), hold_timer(strand) {}
  ~Transfer() {
    // The handle goes first, because it still refers to the header list.
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }

  std::shared_ptr<Engine> engine;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  // curl reads the posted bytes from here without copying them, so the string must not change
  // while the transfer runs.
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {};
  Channel channel;
  asio::steady_timer idle_timer;
  asio::steady_timer hold_timer;  // hands over a coalescing run held too long
  std::chrono::milliseconds idle_limit{0};
  // Moved on by arriving headers and body bytes; the idle timer compares it with idle_limit.
  std::chrono::steady_clock::time_point last_byte;

  // Strand only.
  std::deque<Message> backlog;
  bool attached = false;
  bool paused = false;
  bool head_sent = false;
  // Set by detach(). After it a transfer accepts no more body bytes and is not attached or failed
  // again.
  bool finished = false;
  bool follows_redirects = false;
  bool has_location = false;
  // Set when only same-host redirects are followed: "scheme://host:port" of
  // the request, lower case.
  std::string redirect_origin;
  // When set, replaces curl's own error text, which for a callback that stopped the transfer would
  // speak of a failed write.
  std::string abort_reason;
  HeaderPairs building_headers;

  // Written on the strand before the Head message is sent; read after.
  std::uint16_t status = 0;
  HeaderPairs headers;

  // Coalescing (strand only): runs of at least min_run bytes, gathered in
  // `partial` (begun at partial_since) with room for run_reserve bytes.
  std::size_t min_run = 0;
  // min_run plus the largest piece curl may add, so a run that just passes min_run does not have
  // to grow its buffer.
  std::size_t run_reserve = 0;
  std::string partial;
  std::chrono::steady_clock::time_point partial_since;

  // Set by the strand when the reader must wake it (paused or backlog).
  std::atomic<bool> wants_resume{false};

  // Buffers of read chunks the reader handed back (HttpResponse::recycle),
  // reused by the write callback; the reader and the strand both reach it.
  std::mutex spare_mutex;
  std::vector<std::string> spare;

  // assign() keeps the capacity of a recycled buffer, so a long download settles into reusing
  // memory instead of allocating for each piece.
  std::string take_buffer(const char* data, std::size_t bytes) {
    std::string out = take_spare();
    out.assign(data, bytes);
    return out;
  }
  // An empty buffer, a handed-back one when there is one.
  std::string take_spare() {
    std::string out;
    {
      std::lock_guard lock(spare_mutex);
      if (!spare.empty()) {
        out = std::move(spare.back());
        spare.pop_back();
      }
    }
    out.clear();
    return out;
  }
};

// Connects curl's event interface to asio. curl says through on_socket() and on_timer() what it
// waits for, the engine waits for that with asio, and action() reports back what happened. A multi
// handle must not be used from two threads at once; the public start(), abandon() and resume()
// therefore just post to the strand and may be called from any thread.
class Engine : public std::enable_shared_from_this<Engine> {
 public:
  static std::shared_ptr<Engine> instance() {
    // Lives for the whole process (its connections are the shared pool).
    static auto* engine = new std::shared_ptr<Engine>(std::make_shared<Engine>());
    return *engine;
  }

  Engine() : strand_(asio::make_strand(Runtime::global().io())), timer_(strand_) {
    static std::once_flag once;
    // The global setup must come before other curl use and is done once per process.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }

  Strand strand() const { return strand_; }

  void start(std::shared_ptr<Transfer> t) {
    asio::post(strand_, [self = shared_from_this(), t = std::move(t)]() mutable { self->attach(std::move(t)); });
  }
  void abandon(std::shared_ptr<Transfer> t) {
    // The captured pointer keeps the transfer alive until the strand has detached it, even when
    // the reader has dropped its own.
    asio::post(strand_, [self = shared_from_this(), t = std::move(t)] { self->detach(*t); });
  }
  void resume(std::shared_ptr<Transfer> t) {
    asio::post(strand_, [self = shared_from_this(), t = std::move(t)] { self->drain(*t); });
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user);
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);

 private:
  // One socket curl wants watched. The want flags are curl's wish, while reading and writing tell
  // that a wait is already pending, so arm() does not start a second one.
  struct Watcher {
    explicit Watcher(Strand s, curl_socket_t fd) : descriptor(s, fd), fd(fd) {}
    asio::posix::stream_descriptor descriptor;
    curl_socket_t fd;
    bool want_read = false, want_write = false, reading = false, writing = false, closed = false;
  };

  void attach(std::shared_ptr<Transfer> t) {
    if (t->finished) return;  // abandoned before it started
    CURL* easy = t->easy;
    // Registered before the add, so that a failing add can be undone by fail() through detach().
    transfers_[easy] = t;
    t->attached = true;
    if (t->idle_limit.count() > 0) {
      t->last_byte = std::chrono::steady_clock::now();
      arm_idle(t);
    }
    const CURLMcode rc = curl_multi_add_handle(multi_, easy);
    if (rc != CURLM_OK) fail(*t, curl_multi_strerror(rc));
  }

  // Takes the transfer out of curl and may be called twice. Erasing the map entry can release the
  // engine's last reference, so a caller that uses `t` afterwards must hold one itself.
  void detach(Transfer& t) {
    t.finished = true;
    t.idle_timer.cancel();
    t.hold_timer.cancel();
    if (!t.attached) return;
    t.attached = false;
    curl_multi_remove_handle(multi_, t.easy);
    transfers_.erase(t.easy);
  }

  // Sends what waits in the backlog, then lets curl go on if it was paused.
  void drain(Transfer& t) {
    // Cleared before sending, so that a message finding the channel full after this point sets it
    // again. The order of the steps keeps the order of the bytes: first the backlog, then the
    // gathered run, then new data from curl.
    t.wants_resume = false;
    while (!t.backlog.empty()) {
      if (!t.channel.try_send(asio::error_code{}, std::move(t.backlog.front()))) {
        t.wants_resume = true;
        return;
      }
      t.backlog.pop_front();
    }
    flush_held(t);
    if (t.paused && t.attached) {
      // Must be reset before the call below: curl may run the write callback inside
      // curl_easy_pause(), and that callback can set it again.
      t.paused = false;
      // The pause was the reader's doing, so the server gets a full idle period from here.
      t.last_byte = std::chrono::steady_clock::now();
      curl_easy_pause(t.easy, CURLPAUSE_CONT);
      // The transfer may have ended while curl was handing over the held bytes.
      check_done();
    }
  }

  // Queues a message in order: straight into the channel when nothing waits
  // before it, else into the backlog. False when the channel was full.
  // Data that finds no room is not kept (curl is paused and gives it again)
  // unless `keep`; on false `m` is then as it was.
  bool deliver(Transfer& t, Message m, bool keep = false) { return offer(t, m, keep); }
  bool offer(Transfer& t, Message& m, bool keep = false) {
    // try_send leaves the message untouched when the channel is full.
    if (t.backlog.empty() && t.channel.try_send(asio::error_code{}, std::move(m))) return true;
    t.wants_resume = true;
    // The reader may have emptied the channel before it could see the flag.
    if (t.backlog.empty() && t.channel.try_send(asio::error_code{}, std::move(m))) return true;
    // Head, End and Fail are made once and would be lost, so they wait in the backlog. Plain data
    // need not, since curl repeats it after the pause.
    if (m.kind != Message::Kind::Data || keep) t.backlog.push_back(std::move(m));
    return false;
  }

  // A coalescing transfer's gathered bytes, handed over now (kept in order
  // when the reader has no room for them).
  void flush_partial(Transfer& t) {
    if (t.partial.empty()) return;
    Message m{Message::Kind::Data, std::move(t.partial)};
    t.partial.clear();
    offer(t, m, true);
  }

  // Bytes held since before kCoalesceHold go out, when the reader has room
  // (else they wait for the next read or for the reader to catch up).
  void flush_held(Transfer& t) {
    if (t.partial.empty() || !t.backlog.empty() || t.finished) return;
    if (std::chrono::steady_clock::now() - t.partial_since < kCoalesceHold) return;
    Message m{Message::Kind::Data, std::move(t.partial)};
    if (!offer(t, m)) t.partial = std::move(m.data);
  }

 public:
  // Called when a coalescing transfer begins a new run.
  void arm_hold(Transfer& t) {
    // curl's callback has just a plain reference; the map supplies the shared pointer. The timer
    // keeps a weak one, so a pending wait does not hold a dropped transfer in memory. Setting a
    // new expiry cancels the wait of the run before, which then ends with an error code and does
    // nothing.
    auto it = transfers_.find(t.easy);
    if (it == transfers_.end()) return;
    t.hold_timer.expires_at(t.partial_since + kCoalesceHold);
    t.hold_timer.async_wait([weak = std::weak_ptr<Transfer>(it->second), self = shared_from_this()](asio::error_code ec) {
      if (ec) return;
      if (auto tr = weak.lock()) self->flush_held(*tr);
    });
  }

 private:
  // Can be called from several places, and the first call counts. Status and headers are stored
  // before the message is sent, because its arrival tells the reader that they may be read.
  void send_head(Transfer& t) {
    if (t.head_sent) return;
    t.head_sent = true;
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    t.status = static_cast<std::uint16_t>(code);
    t.headers = std::move(t.building_headers);
    deliver(t, Message{Message::Kind::Head, {}});
  }

  // Ends a transfer with an error text. The check on `finished` keeps a second closing message out
  // of the channel.
  void fail(Transfer& t, std::string text) {
    if (t.finished) return;
    detach(t);
    deliver(t, Message{Message::Kind::Fail, std::move(text)});
  }

  // The timer is not moved for each piece received, which would be costly; when it fires it looks
  // at last_byte and sets itself again if bytes came. With a limit of 60 s and the last byte at 45
  // s, it fires at 60, sees 15 s of silence, and is next due at 105.
  void arm_idle(const std::shared_ptr<Transfer>& t) {
    const auto due = t->last_byte + t->idle_limit;
    t->idle_timer.expires_at(due);
    t->idle_timer.async_wait([self = shared_from_this(), t](asio::error_code ec) {
      if (ec || t->finished) return;
      const auto now = std::chrono::steady_clock::now();
      if (t->paused) t->last_byte = now;  // the reader is behind, not the server
      if (now - t->last_byte >= t->idle_limit) {
        const auto secs = std::chrono::duration_cast<std::chrono::milliseconds>(t->idle_limit).count() / 1000.0;
        self->fail(*t, "stream timed out: no data received for " + json(secs).dump() + " s");
        return;
      }
      self->arm_idle(t);
    });
  }

  // Collects the transfers curl has finished. curl does not announce an end through the socket or
  // timer callbacks, so this runs after each call that may have moved a transfer on.
  void check_done() {
    int pending = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &pending)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = transfers_.find(msg->easy_handle);
      if (it == transfers_.end()) continue;
      // Both copies are needed: detach() erases the map entry, and removing the handle makes `msg`
      // invalid.
      std::shared_ptr<Transfer> t = it->second;
      const CURLcode result = msg->data.result;
      if (result == CURLE_OK) {
        // The order matters to the reader: the head if no callback has sent it, then a last run
        // shorter than min_run, then End.
        send_head(*t);
        flush_partial(*t);
        detach(*t);
        deliver(*t, Message{Message::Kind::End, {}});
      } else {
        std::string text = !t->abort_reason.empty() ? t->abort_reason
                           : t->errbuf[0]          ? std::string(t->errbuf)
                                                   : std::string(curl_easy_strerror(result));
        fail(*t, std::move(text));
      }
    }
  }

  void action(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    check_done();
  }

  // asio's waits fire once, so each handler arms again after acting. The handler holds the
  // watcher, which may already be gone from `sockets_` by then. action() can close the socket, and
  // the first line then ends the cycle.
  void arm(const std::shared_ptr<Watcher>& w) {
    if (w->closed) return;
    if (w->want_read && !w->reading) {
      w->reading = true;
      w->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                               [self = shared_from_this(), w](asio::error_code ec) {
                                 w->reading = false;
                                 if (ec || w->closed) return;
                                 self->action(w->fd, CURL_CSELECT_IN);
                                 self->arm(w);
                               });
    }
    if (w->want_write && !w->writing) {
      w->writing = true;
      w->descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                               [self = shared_from_this(), w](asio::error_code ec) {
                                 w->writing = false;
                                 if (ec || w->closed) return;
                                 self->action(w->fd, CURL_CSELECT_OUT);
                                 self->arm(w);
                               });
    }
  }

  // curl calls this when its interest in a socket changes. `what` is the complete new wish, so
  // both flags are overwritten rather than added to.
  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<Engine*>(user);
    if (what == CURL_POLL_REMOVE) {
      auto it = self->sockets_.find(fd);
      if (it != self->sockets_.end()) {
        it->second->closed = true;
        // Curl owns the socket: stop watching it without closing it.
        (void)it->second->descriptor.release();
        self->sockets_.erase(it);
      }
      return 0;
    }
    auto& w = self->sockets_[fd];
    if (!w) w = std::make_shared<Watcher>(self->strand_, fd);
    w->want_read = (what & CURL_POLL_IN) != 0;
    w->want_write = (what & CURL_POLL_OUT) != 0;
    self->arm(w);
    return 0;
  }

  // curl moves its timer on nearly every run it receives. Firing early is
  // harmless (curl then asks again for the time left), so a timer already
  // due no later than asked stays as it is: moving it is a system call.
  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<Engine*>(user);
    // A negative timeout is curl's way of saying it needs no timer.
    if (timeout_ms < 0) {
      self->timer_.cancel();
      self->timer_armed_ = false;
      return 0;
    }
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (self->timer_armed_ && self->timer_.expiry() <= due) return 0;
    self->timer_armed_ = true;
    self->timer_.expires_at(due);
    // A wait cancelled by a new expiry must not clear timer_armed_, which by then speaks for the
    // new wait; the error check comes first for that reason.
    self->timer_.async_wait([weak = self->weak_from_this()](asio::error_code ec) {
      if (ec) return;
      if (auto s = weak.lock()) {
        s->timer_armed_ = false;
        s->action(CURL_SOCKET_TIMEOUT, 0);
      }
    });
    return 0;
  }

  Strand strand_;
  asio::steady_timer timer_;
  bool timer_armed_ = false;  // strand only
  CURLM* multi_ = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watcher>> sockets_;
  // Keeps running transfers alive and finds them by curl's handle. detach() removes the entry.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers_;

  friend struct EngineAccess;
};

// Receives body bytes from curl on the strand. It returns `bytes` when they were taken, the pause
// code when the reader has no room, or a smaller number, which makes curl stop the transfer. A
// paused piece must leave no trace here, since curl gives the same bytes again.
std::size_t Engine::on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  Engine& e = *t->engine;
  e.send_head(*t);
  if (t->finished) return 0;
  if (bytes == 0) return 0;
  if (t->min_run > 0) {
    const auto now = std::chrono::steady_clock::now();
    if (t->partial.empty()) {
      t->partial = t->take_spare();
      t->partial.reserve(t->run_reserve);
      t->partial_since = now;
      e.arm_hold(*t);
    }
    t->partial.append(data, bytes);
    // A run goes out when it is long enough or old enough. With a min_run of 65536 and pieces of
    // 16384 bytes, the fourth piece sends it; from a slow server the first piece after 100 ms
    // does.
    if (t->partial.size() >= t->min_run || now - t->partial_since >= kCoalesceHold) {
      Message m{Message::Kind::Data, std::move(t->partial)};
      if (!e.offer(*t, m)) {
        // No room: these bytes come again once curl goes on.
        t->partial = std::move(m.data);
        // Takes back just this piece. With 60000 bytes held and 16000 new ones, the run shrinks
        // from 76000 to 60000, and the 16000 are appended when curl repeats them.
        t->partial.resize(t->partial.size() - bytes);
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      // A moved-from string has no defined content, and an empty `partial` is the sign that no run
      // is open.
      t->partial.clear();
    }
    t->last_byte = now;
    return bytes;
  }
  if (!e.deliver(*t, Message{Message::Kind::Data, t->take_buffer(data, bytes)})) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->last_byte = std::chrono::steady_clock::now();
  return bytes;
}

// Called once per header line, including the status line and the empty line that ends a head. One
// transfer can bring several heads, for interim answers and redirects, and the one that counts is
// passed on. Lines after that, such as trailers, go to building_headers and leave the reader's
// `headers` untouched.
std::size_t Engine::on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  std::string_view line(data, bytes);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  t->last_byte = std::chrono::steady_clock::now();
  if (line.rfind("HTTP/", 0) == 0) {
    t->building_headers.clear();  // a new head (after a 100 Continue, say)
    t->has_location = false;
  } else if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    // A redirect curl goes on to follow is not the answer.
    const bool followed = t->follows_redirects && code >= 300 && code < 400 && t->has_location;
    // A 1xx head is skipped as an interim answer. A 3xx without a Location, or with redirects
    // switched off, is final and goes to the reader.
    if (code >= 200 && !followed) t->engine->send_head(*t);
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    if (iequals(line.substr(0, colon), "location")) {
      t->has_location = true;
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      // Checked while the header arrives, before curl contacts the new host and sends it the
      // request's headers. redirect_origin is filled in just for clients limited to the same host.
      if (!t->redirect_origin.empty() && code >= 300 && code < 400) {
        const std::string target = url_origin(value, t->redirect_origin);
        if (target != t->redirect_origin) {
          t->abort_reason = "redirected to another host (" + target + "); not followed";
          // A count different from `bytes` makes curl give up, and check_done() then reports
          // abort_reason.
          return 0;
        }
      }
    }
    t->building_headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return bytes;
}

// --- headers and status texts

bool is_valid_header_name(std::string_view name) {
  // Accepts letters, digits and the marks that HTTP allows in a token. Space and colon are
  // refused, as they would change where the name ends.
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

// Refuses control characters except tab. A CR or LF in a value would end the line and begin
// another header. Bytes from 0x80 up pass, which relies on the unsigned type: as signed characters
// they would be below 0x20.
bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c == '\t') continue;
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// Gives 404 as "404 Not Found"; a code outside the table, such as 599, becomes "599 <unknown
// status code>".
std::string status_text(std::uint16_t status) {
  static const std::unordered_map<int, const char*> kPhrases = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
      {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"}};
  auto it = kPhrases.find(status);
  return std::to_string(status) + " " + (it == kPhrases.end() ? "<unknown status code>" : it->second);
}

// --- requests

HttpRequest::HttpRequest(Method method, std::string url) : method_(method), url_(std::move(url)) {
  // Errors while building are stored, not thrown. After the first one the setters for headers and
  // bodies do nothing, so calls can be chained, and send() throws the stored text.
  failure_ = url_problem(url_);
}

bool HttpRequest::has_header(std::string_view name) const {
  for (const auto& [n, v] : headers_) {
    if (iequals(n, name)) return true;
  }
  return false;
}

// Appends without looking for the same name, so calling it twice sends the header twice.
HttpRequest& HttpRequest::header(std::string_view name, std::string_view value) {
  if (failure_) return *this;
  if (!is_valid_header_name(name)) {
    failure_ = "invalid HTTP header name";
  } else if (!is_valid_header_value(value)) {
    failure_ = "invalid HTTP header value";  // the value may be a secret: never shown
  } else {
    headers_.emplace_back(std::string(name), std::string(value));
  }
  return *this;
}

// Encoding fails on strings that are not valid UTF-8; the failure is then stored like the others.
// A Content-Type set earlier is kept, so set a special one before the body.
HttpRequest& HttpRequest::json_body(const json& value) {
  if (failure_) return *this;
  try {
    body_ = value.dump();
  } catch (const json::exception& e) {
    failure_ = std::string("failed to encode the request body: ") + e.what();
    return *this;
  }
  if (!has_header("Content-Type")) headers_.emplace_back("Content-Type", "application/json");
  return *this;
}

HttpRequest& HttpRequest::raw_body(std::string bytes, std::string_view content_type) {
  if (failure_) return *this;
  body_ = std::move(bytes);
  if (!has_header("Content-Type")) headers_.emplace_back("Content-Type", std::string(content_type));
  return *this;
}

HttpRequest& HttpRequest::form_body(const HeaderPairs& fields) {
  if (failure_) return *this;
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out.push_back('&');
    out += percent_encode(name) + "=" + percent_encode(value);
  }
  body_ = std::move(out);
  if (!has_header("Content-Type")) headers_.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  return *this;
}

HttpRequest& HttpRequest::streaming() {
  streaming_ = true;
  return *this;
}

HttpRequest& HttpRequest::receive_buffer(std::size_t bytes) {
  // curl's upper limit for the option; a larger wish is cut down to it.
  receive_buffer_ = std::min<std::size_t>(bytes, CURL_MAX_READ_SIZE);
  return *this;
}

HttpRequest& HttpRequest::coalesce(std::size_t bytes) {
  coalesce_ = bytes;
  return *this;
}

// --- responses

HttpResponse::HttpResponse(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
// Moving leaves the source without a transfer, so its destructor has nothing to detach.
HttpResponse::HttpResponse(HttpResponse&& o) noexcept : transfer_(std::move(o.transfer_)) {}
HttpResponse& HttpResponse::operator=(HttpResponse&& o) noexcept {
  if (this != &o) {
    release();
    transfer_ = std::move(o.transfer_);
  }
  return *this;
}
HttpResponse::~HttpResponse() { release(); }

// Detaches a running transfer, which stops the download, and is harmless for a finished one. The
// pointer is moved out first, so a second call returns at once.
void HttpResponse::release() {
  if (!transfer_) return;
  auto t = std::move(transfer_);
  t->engine->abandon(std::move(t));
}

void HttpResponse::recycle(std::string buffer) {
  // Enough for the runs in the channel and a reader's batch or two.
  constexpr std::size_t kMaxSpare = kChannelCapacity * 2;
  // Small buffers are cheap to allocate again and not worth keeping. At most 128 are stored, and
  // one beyond that is freed on return.
  if (!transfer_ || buffer.capacity() < 4096) return;
  std::lock_guard lock(transfer_->spare_mutex);
  if (transfer_->spare.size() < kMaxSpare) transfer_->spare.push_back(std::move(buffer));
}

// This and the header getters need a response that still holds its transfer, not a moved-from one.
std::uint16_t HttpResponse::status() const { return transfer_->status; }
const HeaderPairs& HttpResponse::headers() const { return transfer_->headers; }

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : transfer_->headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

namespace {

// Waits for the transfer's next message and wakes the strand when it held
// back data or messages for want of room.
Task<Message> receive(const std::shared_ptr<Transfer>& t) {
  // The flag is read after a message was taken, when there is room again. Since the strand sets it
  // before its second try to send, a full channel can't leave curl paused with nobody to wake it.
  auto [ec, m] = co_await t->channel.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) throw HttpFailure(ec == asio::error::operation_aborted ? "request cancelled" : ec.message());
  if (t->wants_resume.load()) t->engine->resume(t);
  co_return std::move(m);
}

}  // namespace

// Returns the next piece, or nullopt at the end of the body. Stop calling after nullopt or an
// exception: nothing follows End or Fail, so another call would wait for a message that does not
// come.
Task<std::optional<std::string>> HttpResponse::next_chunk() {
  if (!transfer_) co_return std::nullopt;
  Message m = co_await receive(transfer_);
  switch (m.kind) {
    case Message::Kind::Data: co_return std::move(m.data);
    case Message::Kind::End: co_return std::nullopt;
    case Message::Kind::Fail: throw HttpFailure("error reading the response body: " + m.data);
    case Message::Kind::Head: break;
  }
  co_return std::nullopt;
}

// Gathers the whole body in memory without a size limit of its own. A transfer that breaks off
// throws, and the bytes received until then are dropped.
Task<std::string> HttpResponse::read_bytes() {
  std::string out;
  while (auto chunk = co_await next_chunk()) out += *chunk;
  co_return out;
}

Task<std::string> HttpResponse::read_text() {
  std::string bytes = co_await read_bytes();
  std::string_view view = bytes;
  // Skips a UTF-8 byte order mark, three bytes long, which would otherwise show up as a character
  // at the start of the text.
  if (view.rfind("\xEF\xBB\xBF", 0) == 0) view.remove_prefix(3);
  co_return lossy_utf8(view);
}

// Turns a parse error into HttpFailure, so callers handle a broken body like a broken transfer. An
// empty body is a parse error too.
Task<json> HttpResponse::read_json() {
  const std::string bytes = co_await read_bytes();
  try {
    co_return json::parse(bytes);
  } catch (const json::parse_error& e) {
    throw HttpFailure(std::string("error decoding response body: ") + e.what());
  }
}

// --- client

HttpClient::HttpClient(HttpTimeouts timeouts, HttpRedirects redirects)
    : config_(std::make_shared<Config>(Config{{}, timeouts, redirects})) {}

// Checks the headers once here and throws at once, where request() would store the failure in each
// request made later.
HttpClient HttpClient::with_default_headers(const HeaderPairs& headers, HttpTimeouts timeouts) {
  for (const auto& [name, value] : headers) {
    if (!is_valid_header_name(name) || !is_valid_header_value(value)) throw HttpFailure("invalid default header");
  }
  HttpClient client(timeouts);
  client.config_ = std::make_shared<Config>(Config{headers, timeouts, {}});
  return client;
}

// Default headers go in first. A default Content-Type therefore keeps the body setters from adding
// theirs.
HttpRequest HttpClient::request(Method method, std::string url) const {
  HttpRequest r(method, std::move(url));
  for (const auto& [name, value] : config_->default_headers) r.header(name, value);
  return r;
}

namespace {

// Translates a request and the client's settings into a curl handle, without starting it. The
// Transfer receives copies of what curl reads later, so the request may be gone while the transfer
// runs.
std::shared_ptr<Transfer> make_transfer(HttpRequest& request, const HttpTimeouts& timeouts,
                                        const HttpRedirects& redirects) {
  auto engine = Engine::instance();
  const std::size_t min_run = request.coalesce_bytes();
  // Counts messages so that about 4 MiB can wait: runs of 64 KiB give 64 places. Very large runs
  // would give 1 or 0, and 2 is the least.
  const std::size_t capacity = min_run > 0 ? std::max<std::size_t>(2, kCoalescedBytesWaiting / min_run) : kChannelCapacity;
  auto t = std::make_shared<Transfer>(engine->strand(), engine, capacity);
  t->min_run = min_run;
  t->run_reserve = min_run + std::max<std::size_t>(request.receive_buffer_bytes(), CURL_MAX_WRITE_SIZE);
  CURL* e = curl_easy_init();
  if (!e) throw HttpFailure("failed to create a transfer");
  t->easy = e;
  curl_easy_setopt(e, CURLOPT_URL, request.url().c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (redirects.max > 0) {
    t->follows_redirects = true;
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, redirects.max);
    // A redirect may stay on plain http only when the request began there.
    const bool plain = request.url().rfind("http://", 0) == 0;
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, plain ? "http,https" : "https");
    // Reduced once to the origin form, as on_header() compares the two strings directly. Each hop
    // followed has this same origin, so it also serves as the base for relative targets.
    if (redirects.same_host_only) t->redirect_origin = url_origin(request.url(), request.url());
  } else {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  }
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Engine::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Engine::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
  // curl needs both values: the transfer fails when it stays below this speed for the whole
  // window.
  if (timeouts.low_speed_bytes_per_second > 0 && timeouts.low_speed_window.count() > 0) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, timeouts.low_speed_bytes_per_second);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeouts.low_speed_window.count()));
  }
  if (request.receive_buffer_bytes() > 0) {
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(request.receive_buffer_bytes()));
  }
  // A stream may run for any length of time as long as bytes keep coming, so it gets the idle
  // limit. Other requests get one limit for the whole exchange, from connecting to the last byte.
  if (request.is_streaming()) {
    t->idle_limit = timeouts.stream_idle;
  } else {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.exchange.count()));
  }
  for (const auto& [name, value] : request.headers()) {
    t->header_list = curl_slist_append(t->header_list, (name + ": " + value).c_str());
  }
  // No "Expect: 100-continue" round trip before a large body.
  t->header_list = curl_slist_append(t->header_list, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  if (request.method() == Method::Post) {
    t->body = request.body().value_or("");
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.c_str());
    // The explicit size lets the body contain zero bytes and makes a missing one a POST of length
    // 0.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  return t;
}

}  // namespace

// Returns once the head is there; the body follows through the response's read methods. An error
// status such as 404 is a normal return, while a bad request or a failed transfer throws
// HttpFailure.
Task<HttpResponse> HttpClient::send(HttpRequest request) const {
  if (request.failure()) throw HttpFailure(*request.failure());
  auto t = make_transfer(request, config_->timeouts, config_->redirects);
  // The response owns the transfer from here, so an abandoned send detaches it.
  HttpResponse response(t);
  t->engine->start(t);
  // The first message is either Head or Fail, because both callbacks and check_done() send the
  // head before any data.
  Message m = co_await receive(t);
  if (m.kind == Message::Kind::Fail) throw HttpFailure("error sending request: " + m.data);
  co_return std::move(response);
}

}  // namespace korvanest::providers::ai::http
