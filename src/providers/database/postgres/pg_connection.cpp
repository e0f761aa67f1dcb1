#include "providers/database/postgres/pg_connection.hpp"

#include <algorithm>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <libpq-fe.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <charconv>
#include <deque>
#include <exception>
#include <vector>

#include "sql/session_state.hpp"

namespace korvanest::providers::database::postgres {

using namespace asio::experimental::awaitable_operators;

namespace {

// Waits for the socket or the deadline; false when the deadline came first.
Task<bool> wait_socket(driver::SocketWatch& socket, bool for_read, std::optional<SteadyTime> deadline) {
  if (!deadline) {
    if (for_read) co_await socket.wait_readable();
    else co_await socket.wait_writable();
    co_return true;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
  if (for_read) {
    auto which = co_await (socket.wait_readable() || timer.async_wait(asio::use_awaitable));
    co_return which.index() == 0;
  }
  auto which = co_await (socket.wait_writable() || timer.async_wait(asio::use_awaitable));
  co_return which.index() == 0;
}

std::uint64_t command_tuples(const PGresult* r) {
  const char* text = PQcmdTuples(const_cast<PGresult*>(r));
  std::uint64_t n = 0;
  if (text && *text) std::from_chars(text, text + std::char_traits<char>::length(text), n);
  return n;
}

// A statement's parameters as libpq takes them; points into `params`.
struct ParamArrays {
  std::vector<Oid> types;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  explicit ParamArrays(const PgParams& params) {
    for (const auto& p : params.items) {
      types.push_back(p.type);
      values.push_back(p.value ? p.value->data() : nullptr);
      lengths.push_back(p.value ? static_cast<int>(p.value->size()) : 0);
      formats.push_back(p.binary ? 1 : 0);
    }
  }
  int count() const { return static_cast<int>(types.size()); }
};

// Marks the connection broken unless the guarded exchange completed.
struct BusyGuard {
  PgConnection& conn;
  bool done = false;
  ~BusyGuard() {
    if (!done) conn.mark_broken();
  }
};

// A request libpq would not send: its error. Nothing went out when the
// connection is still whole and outside a transaction, so the exchange does
// not mark it broken.
[[noreturn]] void throw_unsent(PGconn* conn, BusyGuard& guard) {
  auto error = PgError::from_connection(conn);
  if (PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) == PQTRANS_IDLE) guard.done = true;
  throw error;
}

}  // namespace

PgCancelToken::~PgCancelToken() {
  if (cancel_) PQfreeCancel(cancel_);
}

bool PgCancelToken::send(std::string& error) const {
  char buf[256] = {0};
  if (!cancel_) {
    error = "no cancel handle for this connection";
    return false;
  }
  if (PQcancel(cancel_, buf, sizeof buf)) return true;
  error = trim_libpq_message(buf);
  if (error.empty()) error = "the cancel request could not be sent";
  return false;
}

PgConnection::PgConnection(Private, asio::any_io_executor executor, pg_conn* conn)
    : conn_(conn),
      socket_(std::move(executor)),
      created_at_(std::chrono::steady_clock::now()),
      idle_since_(created_at_) {}

PgConnection::~PgConnection() {
  socket_.detach();
  if (!conn_) return;
  if (PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_ACTIVE) {
    // A statement still runs: ask the server to stop it, since closing the
    // socket alone lets it run to its end.
    std::shared_ptr<PgCancelToken> token = cancel_token();
    asio::post(Runtime::global().blocking_pool().get_executor(), [token] {
      std::string ignored;
      token->send(ignored);
    });
  }
  PQfinish(conn_);
}

Task<std::unique_ptr<PgConnection>> PgConnection::open(const ConnectParams& params,
                                                       std::optional<SteadyTime> deadline) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<const char*> keys;
  std::vector<const char*> values;
  for (const auto& [k, v] : params.entries()) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // Starting resolves the first host name, which blocks: off the I/O threads.
  PGconn* raw = co_await run_blocking([&] { return PQconnectStartParams(keys.data(), values.data(), 0); });
  if (!raw) throw PgError(PgErrorKind::Io, "out of memory allocating a connection");
  auto conn = std::make_unique<PgConnection>(Private{}, executor, raw);
  // Verbose messages carry the SQLSTATE of a refusal (authentication, ...).
  PQsetErrorVerbosity(raw, PQERRORS_VERBOSE);
  PQsetNoticeReceiver(raw, &PgConnection::on_notice, conn.get());
  // Failing at the start (the host name did not resolve, a loopback port
  // refused at once) or while the socket was still connecting (every
  // address refused or unreachable) means nothing listens there: definite,
  // unlike a failure once the server has started talking.
  auto connect_failure = [raw](bool before_any_answer) {
    auto e = PgError::from_connect_failure(raw);
    if (before_any_answer && e.kind() == PgErrorKind::Io) e.mark_refused();
    return e;
  };
  if (PQstatus(raw) == CONNECTION_BAD) throw connect_failure(true);

  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  ConnStatusType stage = PQstatus(raw);
  while (status != PGRES_POLLING_OK) {
    if (status == PGRES_POLLING_FAILED) throw connect_failure(stage == CONNECTION_STARTED || stage == CONNECTION_NEEDED);
    const int fd = PQsocket(raw);
    if (fd < 0) throw PgError::from_connect_failure(raw);
    // A fresh watch per step: libpq may switch sockets between steps.
    driver::SocketWatch watch(executor);
    watch.attach(fd);
    bool ready = co_await wait_socket(watch, status == PGRES_POLLING_READING, deadline);
    watch.detach();
    if (!ready) throw PgError(PgErrorKind::Io, "timed out while connecting to the server");
    stage = PQstatus(raw);
    status = PQconnectPoll(raw);
  }
  PQsetErrorVerbosity(raw, PQERRORS_DEFAULT);
  if (PQsetnonblocking(raw, 1) != 0) throw PgError::from_connection(raw);
  conn->socket_.attach(PQsocket(raw));
  co_return conn;
}

std::pair<std::string, std::string> PgConnection::tls_protocol_and_cipher() const {
  if (!PQsslInUse(conn_)) return {};
  const char* protocol = PQsslAttribute(conn_, "protocol");
  const char* cipher = PQsslAttribute(conn_, "cipher");
  return {protocol ? protocol : "", cipher ? cipher : ""};
}

bool PgConnection::ssl_pending() const {
  auto* ssl = static_cast<SSL*>(PQsslStruct(conn_, "OpenSSL"));
  return ssl && SSL_pending(ssl) > 0;
}

Task<void> PgConnection::flush() {
  for (;;) {
    const int r = PQflush(conn_);
    if (r == 0) co_return;
    if (r < 0) throw PgError::from_connection(conn_);
    // Read while waiting, so that a server blocked on sending to us cannot
    // keep us from sending.
    auto which = co_await (socket_.wait_writable() || socket_.wait_readable());
    if (which.index() == 1 && !PQconsumeInput(conn_)) throw PgError::from_connection(conn_);
  }
}

Task<void> PgConnection::send(std::string_view sql, const PgParams& params, bool single_row) {
  if (broken_ || PQstatus(conn_) != CONNECTION_OK) {
    broken_ = true;
    throw PgError(PgErrorKind::Io, "connection to the server was lost");
  }
  const std::string text(sql);
  const ParamArrays a(params);
  BusyGuard guard{*this};
  if (!PQsendQueryParams(conn_, text.c_str(), a.count(), a.types.data(), a.values.data(), a.lengths.data(),
                         a.formats.data(), 0)) {
    throw_unsent(conn_, guard);
  }
  if (single_row) PQsetSingleRowMode(conn_);
  co_await flush();
  guard.done = true;
}

Task<void> PgConnection::send_simple(std::string_view sql) {
  if (broken_ || PQstatus(conn_) != CONNECTION_OK) {
    broken_ = true;
    throw PgError(PgErrorKind::Io, "connection to the server was lost");
  }
  const std::string text(sql);
  BusyGuard guard{*this};
  if (!PQsendQuery(conn_, text.c_str())) {
    throw_unsent(conn_, guard);
  }
  co_await flush();
  guard.done = true;
}

Task<PgResultPtr> PgConnection::next_result() {
  // Read what the socket already holds before waiting on it: while rows pour
  // in, most reads find data, and each wait costs a wake-up of the runtime.
  bool waited = true;
  for (;;) {
    if (!PQisBusy(conn_)) co_return PgResultPtr(PQgetResult(conn_));
    if (!waited && !ssl_pending()) co_await socket_.wait_readable();
    waited = !waited;
    if (!PQconsumeInput(conn_)) {
      broken_ = true;
      throw PgError::from_connection(conn_);
    }
  }
}

void PgConnection::follow_read_only(std::shared_ptr<const std::atomic<bool>> flag) {
  read_only_flag_ = std::move(flag);
}

// Puts the session's default back to what the flag asks before a statement
// starts a transaction of its own: whatever a statement did to the default,
// the next one runs read-only again. The server reports the setting (14 and
// later), so an unchanged session costs no round trip; where it is not
// reported, the setting is applied before every statement.
Task<void> PgConnection::align_read_only() {
  if (!read_only_flag_) co_return;
  const auto status = PQtransactionStatus(conn_);
  if (status == PQTRANS_INTRANS) {
    // A transaction open when the switch went on (or begun READ WRITE over
    // the session's default) turns read-only now: the server allows that
    // at any point of a transaction, once per transaction is enough.
    if (read_only_flag_->load() && !transaction_read_only_) {
      co_await run("SET TRANSACTION READ ONLY", PgParams());
      transaction_read_only_ = true;
    }
    co_return;
  }
  if (status != PQTRANS_IDLE) co_return;
  transaction_read_only_ = false;
  if (read_only_flag_->load()) {
    if (parameter_status("default_transaction_read_only") != "on" || !managed_read_only_) {
      co_await run("SET SESSION default_transaction_read_only = on", PgParams());
      managed_read_only_ = true;
    }
  } else if (managed_read_only_) {
    co_await run("RESET default_transaction_read_only", PgParams());
    managed_read_only_ = false;
  }
}

namespace {

bool may_change_session(std::string_view sql) {
  return korvanest::sql::changes_session_state(sql, korvanest::sql::ParserDialect::Postgresql);
}

}  // namespace

Task<void> PgConnection::discard_session() {
  co_await run("DISCARD ALL", PgParams());
  // The read-only setting and the kept statements went with it.
  managed_read_only_ = false;
  kept_.clear();
}

Task<void> PgConnection::execute_transaction_control(std::string_view sql) {
  co_await align_read_only();
  co_await send_simple(sql);
  co_await read_outcome();
}

Task<ExecOutcome> PgConnection::execute(std::string_view sql, const PgParams& params) {
  ran_statements_ = true;
  if (!session_changed_ && may_change_session(sql)) session_changed_ = true;
  co_await align_read_only();
  co_return co_await run(sql, params);
}

Task<void> PgConnection::settle_copy(int status) {
  if (status == PGRES_COPY_IN) {
    PQputCopyEnd(conn_, "COPY from the client is not supported");
    co_await flush();
    co_return;
  }
  char* buffer = nullptr;
  for (;;) {
    int got = PQgetCopyData(conn_, &buffer, 1);
    if (buffer) PQfreemem(buffer);
    buffer = nullptr;
    if (got > 0) continue;
    if (got == 0) {
      if (!ssl_pending()) co_await socket_.wait_readable();
      if (!PQconsumeInput(conn_)) throw PgError::from_connection(conn_);
      continue;
    }
    co_return;  // -1: done, -2: failed (reported by the next result)
  }
}

Task<void> PgConnection::send_statement(std::string_view sql, const PgParams& params) {
  ran_statements_ = true;
  if (!session_changed_ && may_change_session(sql)) session_changed_ = true;
  co_await align_read_only();
  co_await send(sql, params, false);
}

Task<ExecOutcome> PgConnection::run(std::string_view sql, const PgParams& params) {
  co_await send(sql, params, false);
  co_return co_await read_outcome();
}

Task<ExecOutcome> PgConnection::read_outcome() {
  BusyGuard guard{*this};
  ExecOutcome out;
  std::optional<PgError> failure;
  for (;;) {
    PgResultPtr r = co_await next_result();
    if (!r) break;
    switch (PQresultStatus(r.get())) {
      case PGRES_TUPLES_OK:
        out.affected += command_tuples(r.get());
        out.command_tag = PQcmdStatus(r.get());
        out.rows = PgRows(std::move(r));
        break;
      case PGRES_COMMAND_OK:
        out.affected += command_tuples(r.get());
        out.command_tag = PQcmdStatus(r.get());
        break;
      case PGRES_EMPTY_QUERY:
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
        co_await settle_copy(PQresultStatus(r.get()));
        break;
      default:
        if (!failure) failure = PgError::from_result(r.get(), conn_);
        break;
    }
  }
  guard.done = true;
  if (failure) {
    if (failure->kind() == PgErrorKind::Io) broken_ = true;
    throw *failure;
  }
  co_return out;
}

namespace {

// What a pipeline keeps in flight at most: statements queued and not yet
// answered, and their texts' bytes (a single longer statement still goes).
constexpr std::size_t kPipelineWindow = 1024;
constexpr std::size_t kPipelineWindowBytes = std::size_t{4} << 20;
// Statements between two flush requests: the server holds its answers
// until its buffer fills or it is asked to flush.
constexpr std::size_t kPipelineFlushEvery = 64;
// What a COPY hands the server at a time.
constexpr std::size_t kCopyPiece = 1 << 18;

}  // namespace

Task<void> PgConnection::execute_pipelined(const PipelineNext& next, const PipelineAnswer& answer) {
  if (broken_ || PQstatus(conn_) != CONNECTION_OK) {
    broken_ = true;
    throw PgError(PgErrorKind::Io, "connection to the server was lost");
  }
  if (!PQenterPipelineMode(conn_)) throw PgError::from_connection(conn_);
  BusyGuard guard{*this};

  struct Queued {
    SteadyTime at;
    std::size_t bytes = 0;
    std::optional<PgError> not_sent;  // libpq refused to queue it
  };
  std::deque<Queued> queued;
  std::size_t queued_bytes = 0;
  bool feeding = true;
  bool sent_any = false;  // the server has statements of this pipeline
  bool synced = false;    // the sync that ends the pipeline is queued
  bool sync_seen = false;
  bool failed = false;  // a failure was answered: nothing after it ran
  bool lost = false;
  std::size_t unflushed = 0;
  SteadyTime last_answer = std::chrono::steady_clock::now();
  // The results of the statement at the front so far.
  bool have_result = false;
  PipelineOutcome front;

  auto deliver = [&](PipelineOutcome out) {
    const SteadyTime now = std::chrono::steady_clock::now();
    const Queued& entry = queued.front();
    out.elapsed = now - std::max(entry.at, last_answer);
    last_answer = now;
    queued_bytes -= entry.bytes;
    queued.pop_front();
    if (failed) {
      // Whatever libpq makes of a statement after the failure (a lost
      // connection reported once more), the server never ran it.
      out = PipelineOutcome{};
      out.skipped = true;
    } else if (out.failure) {
      failed = true;
      feeding = false;
    }
    answer(std::move(out));
  };
  // The connection is gone: the statement at the front gets the loss (or
  // the failure already read for it), every later one never ran here.
  auto lose = [&](const PgError& error) {
    broken_ = true;
    lost = true;
    feeding = false;
    bool first = true;
    while (!queued.empty()) {
      PipelineOutcome out;
      if (first && !(have_result && front.skipped)) {
        out.failure = have_result && front.failure ? *front.failure : error;
      } else {
        out.skipped = true;
      }
      first = false;
      deliver(std::move(out));
    }
  };

  bool read_before_wait = true;
  while (!lost) {
    while (feeding && queued.size() < kPipelineWindow && queued_bytes < kPipelineWindowBytes) {
      std::optional<std::string> sql = next();
      if (!sql) {
        feeding = false;
        break;
      }
      ran_statements_ = true;
      if (!session_changed_ && may_change_session(*sql)) session_changed_ = true;
      Queued entry{std::chrono::steady_clock::now(), sql->size(), std::nullopt};
      if (PQsendQueryParams(conn_, sql->c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)) {
        sent_any = true;
      } else {
        entry.not_sent = PgError::from_connection(conn_);
        feeding = false;
      }
      queued_bytes += entry.bytes;
      queued.push_back(std::move(entry));
      if (++unflushed >= kPipelineFlushEvery) {
        if (!PQsendFlushRequest(conn_)) {
          lose(PgError::from_connection(conn_));
          break;
        }
        unflushed = 0;
      }
    }
    if (lost) break;
    if (!feeding && !synced) {
      // The server skips everything after a failure up to this sync, so
      // it goes out whenever anything did.
      if (!sent_any && queued.empty()) break;
      if (!PQpipelineSync(conn_)) {
        lose(PgError::from_connection(conn_));
        break;
      }
      synced = true;
      unflushed = 0;
    } else if (unflushed > 0) {
      if (!PQsendFlushRequest(conn_)) {
        lose(PgError::from_connection(conn_));
        break;
      }
      unflushed = 0;
    }
    std::optional<PgError> flush_failure;
    try {
      co_await flush();
    } catch (const PgError& e) {
      flush_failure = e;
    }
    if (flush_failure) {
      lose(*flush_failure);
      break;
    }

    // Every answer already read, without waiting.
    bool progressed = false;
    while (!lost && (!queued.empty() || (synced && !sync_seen))) {
      if (!queued.empty() && queued.front().not_sent) {
        PipelineOutcome out;
        out.failure = std::move(queued.front().not_sent);
        deliver(std::move(out));
        progressed = true;
        continue;
      }
      if (PQisBusy(conn_)) break;
      PgResultPtr r(PQgetResult(conn_));
      if (!r) {
        if (have_result && !queued.empty()) {
          PipelineOutcome out = std::move(front);
          front = {};
          have_result = false;
          const bool io = out.failure && out.failure->kind() == PgErrorKind::Io;
          deliver(std::move(out));
          progressed = true;
          if (io) lose(PgError(PgErrorKind::Io, "connection to the server was lost"));
          continue;
        }
        lose(PQstatus(conn_) == CONNECTION_OK
                 ? PgError(PgErrorKind::Io, "the server's answers to the queued statements ended early")
                 : PgError::from_connection(conn_));
        break;
      }
      progressed = true;
      switch (PQresultStatus(r.get())) {
        case PGRES_PIPELINE_SYNC:
          sync_seen = true;
          break;
        case PGRES_PIPELINE_ABORTED:
          have_result = true;
          front.skipped = true;
          break;
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
          have_result = true;
          front.affected += command_tuples(r.get());
          break;
        case PGRES_EMPTY_QUERY:
          have_result = true;
          break;
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
          // Never queued; the exchange cannot go on.
          lose(PgError(PgErrorKind::Io, "COPY cannot run among queued statements"));
          break;
        default:
          have_result = true;
          if (!front.failure) front.failure = PgError::from_result(r.get(), conn_);
          break;
      }
    }
    if (lost || (synced && sync_seen && queued.empty())) break;
    if (progressed) {
      read_before_wait = true;
      continue;
    }
    // Read what the socket already holds before waiting on it.
    if (!read_before_wait && !ssl_pending()) co_await socket_.wait_readable();
    read_before_wait = !read_before_wait;
    if (!PQconsumeInput(conn_)) lose(PgError::from_connection(conn_));
  }
  guard.done = true;
  if (lost || PQstatus(conn_) != CONNECTION_OK || !PQexitPipelineMode(conn_)) broken_ = true;
}

// In pieces, so that a refusal the server sends part way is read while the
// rest is still being written.
Task<void> PgConnection::put_copy_data(std::string_view data) {
  std::size_t at = 0;
  while (at < data.size()) {
    const std::size_t n = std::min(kCopyPiece, data.size() - at);
    const int put = PQputCopyData(conn_, data.data() + at, static_cast<int>(n));
    if (put < 0) {
      broken_ = true;
      throw PgError::from_connection(conn_);
    }
    if (put > 0) at += n;
    co_await flush();
  }
}

Task<void> PgConnection::put_copy_end(const char* error) {
  for (;;) {
    const int end = PQputCopyEnd(conn_, error);
    if (end < 0) {
      broken_ = true;
      throw PgError::from_connection(conn_);
    }
    co_await flush();
    if (end > 0) break;
  }
}

Task<ExecOutcome> PgConnection::copy_in(std::string_view sql, std::string_view data) {
  ran_statements_ = true;
  co_await align_read_only();
  co_await send_simple(sql);
  BusyGuard guard{*this};
  ExecOutcome out;
  std::optional<PgError> failure;
  for (;;) {
    PgResultPtr r = co_await next_result();
    if (!r) break;
    const auto status = PQresultStatus(r.get());
    if (status == PGRES_COPY_IN) {
      r.reset();
      co_await put_copy_data(data);
      co_await put_copy_end(nullptr);
      continue;
    }
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
      out.affected += command_tuples(r.get());
      out.command_tag = PQcmdStatus(r.get());
    } else if (status != PGRES_EMPTY_QUERY && !failure) {
      failure = PgError::from_result(r.get(), conn_);
    }
  }
  guard.done = true;
  if (failure) {
    if (failure->kind() == PgErrorKind::Io) broken_ = true;
    throw *failure;
  }
  co_return out;
}

Task<ExecOutcome> PgConnection::copy_in_stream(std::string_view sql, const CopyPull& pull) {
  ran_statements_ = true;
  co_await align_read_only();
  co_await send_simple(sql);
  BusyGuard guard{*this};
  ExecOutcome out;
  std::optional<PgError> failure;
  std::exception_ptr pulled_failure;
  for (;;) {
    PgResultPtr r = co_await next_result();
    if (!r) break;
    const auto status = PQresultStatus(r.get());
    if (status == PGRES_COPY_IN) {
      r.reset();
      // Sent in pieces as they are made: the server stores one piece while
      // the next is being built.
      std::string buffer;
      buffer.reserve(kCopyPiece + (1 << 12));
      bool more = true;
      bool abort = false;
      while (more) {
        buffer.clear();
        while (buffer.size() < kCopyPiece) {
          CopyStep step = CopyStep::Abort;
          try {
            step = pull(buffer);
          } catch (...) {
            pulled_failure = std::current_exception();
          }
          if (step == CopyStep::More) continue;
          more = false;
          abort = step == CopyStep::Abort;
          break;
        }
        if (abort) break;
        co_await put_copy_data(buffer);
      }
      co_await put_copy_end(abort ? "the rows were not complete" : nullptr);
      continue;
    }
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
      out.affected += command_tuples(r.get());
      out.command_tag = PQcmdStatus(r.get());
    } else if (status != PGRES_EMPTY_QUERY && !failure) {
      failure = PgError::from_result(r.get(), conn_);
    }
  }
  guard.done = true;
  if (pulled_failure) std::rethrow_exception(pulled_failure);
  if (failure) {
    if (failure->kind() == PgErrorKind::Io) broken_ = true;
    throw *failure;
  }
  co_return out;
}

Task<void> PgConnection::start_stream(std::string_view sql, const PgParams& params) {
  ran_statements_ = true;
  if (!session_changed_ && may_change_session(sql)) session_changed_ = true;
  co_await align_read_only();
  co_await send(sql, params, true);
}

Task<void> PgConnection::start_stream_kept(std::string_view sql, const PgParams& params) {
  auto kept = kept_.find(sql);
  if (kept == kept_.end() && kept_.size() >= kKeptStatements) {
    co_await start_stream(sql, params);
    co_return;
  }
  ran_statements_ = true;
  if (!session_changed_ && may_change_session(sql)) session_changed_ = true;
  co_await align_read_only();
  if (broken_ || PQstatus(conn_) != CONNECTION_OK) {
    broken_ = true;
    throw PgError(PgErrorKind::Io, "connection to the server was lost");
  }
  const ParamArrays a(params);
  if (kept == kept_.end()) {
    const std::string name = "korvanest_kept_" + std::to_string(kept_serial_++);
    const std::string text(sql);
    {
      BusyGuard guard{*this};
      if (!PQsendPrepare(conn_, name.c_str(), text.c_str(), a.count(), a.types.data())) {
        throw_unsent(conn_, guard);
      }
      co_await flush();
      guard.done = true;
    }
    co_await read_outcome();
    kept = kept_.emplace(text, name).first;
  }
  BusyGuard guard{*this};
  if (!PQsendQueryPrepared(conn_, kept->second.c_str(), a.count(), a.values.data(), a.lengths.data(),
                           a.formats.data(), 0)) {
    throw_unsent(conn_, guard);
  }
  PQsetSingleRowMode(conn_);
  co_await flush();
  guard.done = true;
}

Task<PgResultPtr> PgConnection::next_row() {
  BusyGuard guard{*this};
  std::optional<PgError> failure;
  for (;;) {
    PgResultPtr r = co_await next_result();
    if (!r) break;
    const auto status = PQresultStatus(r.get());
    if (status == PGRES_SINGLE_TUPLE) {
      if (failure) continue;
      guard.done = true;
      co_return r;
    }
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK || status == PGRES_EMPTY_QUERY) continue;
    // A COPY gives no rows here; it is ended, or libpq would answer it again and again.
    if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT) {
      co_await settle_copy(status);
      continue;
    }
    if (!failure) failure = PgError::from_result(r.get(), conn_);
  }
  guard.done = true;
  if (failure) {
    if (failure->kind() == PgErrorKind::Io) broken_ = true;
    throw *failure;
  }
  co_return nullptr;
}

Task<PgResultPtr> PgConnection::describe(std::string_view sql) {
  if (broken_ || PQstatus(conn_) != CONNECTION_OK) {
    broken_ = true;
    throw PgError(PgErrorKind::Io, "connection to the server was lost");
  }
  const std::string text(sql);
  BusyGuard guard{*this};
  std::optional<PgError> failure;
  PgResultPtr described;
  for (int step = 0; step < 2 && !failure; ++step) {
    const int sent = step == 0 ? PQsendPrepare(conn_, "", text.c_str(), 0, nullptr)
                               : PQsendDescribePrepared(conn_, "");
    if (!sent) throw PgError::from_connection(conn_);
    co_await flush();
    for (;;) {
      PgResultPtr r = co_await next_result();
      if (!r) break;
      if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
        if (!failure) failure = PgError::from_result(r.get(), conn_);
      } else if (step == 1) {
        described = std::move(r);
      }
    }
  }
  guard.done = true;
  if (failure) {
    if (failure->kind() == PgErrorKind::Io) broken_ = true;
    throw *failure;
  }
  co_return described;
}

Task<void> PgConnection::start_copy_out(std::string_view sql) {
  ran_statements_ = true;
  co_await align_read_only();
  co_await send(sql, PgParams(), false);
  BusyGuard guard{*this};
  std::optional<PgError> failure;
  for (;;) {
    PgResultPtr r = co_await next_result();
    if (!r) break;
    const auto status = PQresultStatus(r.get());
    if (status == PGRES_COPY_OUT && !failure) {
      guard.done = true;
      co_return;
    }
    if (!failure) failure = PgError::from_result(r.get(), conn_);
  }
  guard.done = true;
  if (!failure) failure = PgError::from_connection(conn_);
  if (failure->kind() == PgErrorKind::Io) broken_ = true;
  throw *failure;
}

void PgConnection::CopyRow::Free::operator()(char* p) const noexcept { PQfreemem(p); }

Task<bool> PgConnection::read_copy_rows(std::string& buffer, std::size_t max_rows) {
  co_return co_await read_copy_rows(buffer, max_rows, nullptr);
}

Task<bool> PgConnection::read_copy_rows(std::string& buffer, std::size_t max_rows, CopyRow& large) {
  co_return co_await read_copy_rows(buffer, max_rows, &large);
}

Task<bool> PgConnection::read_copy_rows(std::string& buffer, std::size_t max_rows, CopyRow* large) {
  BusyGuard guard{*this};
  std::size_t rows = 0;
  // As next_result does: read what the socket already holds before waiting
  // on it, so rows pouring in cost no wake-up of the runtime per buffer.
  bool drained = false;
  while (rows < max_rows) {
    char* data = nullptr;
    const int got = PQgetCopyData(conn_, &data, 1);
    if (got > 0) {
      // The client grew its read buffer to hold the row whole and keeps it
      // that size: the connection goes when it is given back, and the room with it.
      if (static_cast<std::size_t>(got) > kReusedReadBufferBytes) oversized_ = true;
      if (large && static_cast<std::size_t>(got) >= kLargeCopyRowBytes) {
        large->data.reset(data);
        large->size = static_cast<std::size_t>(got);
        guard.done = true;
        co_return true;
      }
      buffer.append(data, static_cast<std::size_t>(got));
      PQfreemem(data);
      ++rows;
      drained = false;
      continue;
    }
    if (data) PQfreemem(data);
    if (got == 0) {
      if (!drained) {
        drained = true;
        if (!PQconsumeInput(conn_)) {
          broken_ = true;
          throw PgError::from_connection(conn_);
        }
        continue;
      }
      drained = false;
      // Hand over what has arrived before waiting for more.
      if (rows > 0) break;
      if (!ssl_pending()) co_await socket_.wait_readable();
      if (!PQconsumeInput(conn_)) {
        broken_ = true;
        throw PgError::from_connection(conn_);
      }
      continue;
    }
    // -1: the data ended; -2: it failed. The statement's results follow.
    std::optional<PgError> failure;
    for (;;) {
      PgResultPtr r = co_await next_result();
      if (!r) break;
      const auto status = PQresultStatus(r.get());
      if (status != PGRES_COMMAND_OK && !failure) failure = PgError::from_result(r.get(), conn_);
    }
    if (got == -2 && !failure) failure = PgError::from_connection(conn_);
    guard.done = true;
    if (failure) {
      if (failure->kind() == PgErrorKind::Io) broken_ = true;
      throw *failure;
    }
    co_return false;
  }
  guard.done = true;
  co_return true;
}

std::string PgConnection::parameter_status(const char* name) const {
  const char* v = PQparameterStatus(conn_, name);
  return v ? v : "";
}

int PgConnection::backend_pid() const { return PQbackendPID(conn_); }
int PgConnection::server_version() const { return PQserverVersion(conn_); }
int PgConnection::transaction_status() const { return PQtransactionStatus(conn_); }

void PgConnection::on_notice(void* self, const pg_result* notice) {
  // Notices are not shown; a FATAL one on an idle connection means the
  // server is about to close it.
  const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity && (std::string_view(severity) == "FATAL" || std::string_view(severity) == "PANIC")) {
    static_cast<PgConnection*>(self)->closing_ = true;
  }
}

bool PgConnection::check_alive() {
  if (broken_ || closing_ || PQstatus(conn_) != CONNECTION_OK) return false;
  if (PQtransactionStatus(conn_) != PQTRANS_IDLE) return false;
  // Only a notice, a notification or the server's goodbye can be waiting on
  // an idle connection; reading what is there tells which.
  for (int round = 0; round < 4; ++round) {
    pollfd p{PQsocket(conn_), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
    if (!PQconsumeInput(conn_) || PQstatus(conn_) != CONNECTION_OK || closing_) return false;
    while (PGnotify* n = PQnotifies(conn_)) PQfreemem(n);
  }
  return PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

std::shared_ptr<PgCancelToken> PgConnection::cancel_token() const {
  return std::make_shared<PgCancelToken>(PQgetCancel(conn_));
}

}  // namespace korvanest::providers::database::postgres
