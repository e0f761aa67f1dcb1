// A statement's rows read as a stream: a prepared statement's rows bound as
// text, or the text protocol's rows read one at a time, read in batches
// without a suspension while the client holds them.
#include <algorithm>
#include <functional>

#include <mysql.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "providers/database/mysql/my_connection.hpp"
#include "providers/database/mysql/my_connection_internal.hpp"

namespace korvanest::providers::database::mysql {

using namespace connection_detail;

namespace {

// A stream's next bytes are waited for on the reading thread, in the
// kernel, for up to this long (as a blocking client waits for them) before
// the wait goes to the event loop: a server that makes its rows as it sends
// them leaves short gaps, and handing each one to the loop and back cost
// more than the gap.
constexpr int kStreamReadWaitMs = 2;

// While a stream's reader waits here, the socket wakes it only once this
// much has arrived, or kStreamReadWaitMs has passed with anything at all: a
// server that makes its rows as it sends them writes a few rows at a time,
// and waking the reader for each write cost the server a wake-up each and
// put the reader on its processor. A busy client (one that formats what it
// reads) finds that much waiting for it anyway.
constexpr int kStreamReadLowWater = 64 * 1024;

// The socket's low-water mark of a batch's waits, set at the first wait and
// back to one byte before the wait goes to the event loop, the stream ends
// or the batch's reading does (a wait elsewhere must see any byte).
class ReadLowWater {
 public:
  explicit ReadLowWater(int fd) : fd_(fd) {}
  ReadLowWater(const ReadLowWater&) = delete;
  ReadLowWater& operator=(const ReadLowWater&) = delete;
  ~ReadLowWater() { lower(); }
  void raise() {
    if (raised_ || fd_ < 0) return;
    int bytes = kStreamReadLowWater;
    raised_ = ::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0;
  }
  void lower() {
    if (!raised_) return;
    int bytes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
    raised_ = false;
  }

 private:
  int fd_;
  bool raised_ = false;
};

// Whether the socket holds bytes not yet read.
bool bytes_waiting(int fd) {
  int queued = 0;
  return ::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0;
}

// Continues a step that waits to read while the socket answers within
// kStreamReadWaitMs; the status left (zero when the step completed), with
// the low-water mark lowered when a wait is left for the event loop.
template <class Cont>
int wait_here_for_read(int fd, int status, ReadLowWater& low_water, Cont&& cont) {
  while ((status & MYSQL_WAIT_READ) && !(status & (MYSQL_WAIT_WRITE | MYSQL_WAIT_TIMEOUT)) && fd >= 0) {
    low_water.raise();
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, kStreamReadWaitMs);
    // Less than the mark after the wait: what there is is read.
    if (polled < 0 || (polled == 0 && !bytes_waiting(fd))) break;
    status = cont(MYSQL_WAIT_READ);
  }
  if (status) low_water.lower();
  return status;
}

}  // namespace

void MyConnection::bind_stream_results(st_mysql_stmt* stmt) {
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
  stream_fields_ = meta ? read_fields(meta) : std::vector<MyField>{};
  if (meta) mysql_free_result(meta);
  const std::size_t n = stream_fields_.size();
  cell_buffers_.assign(n, std::string());
  cell_lengths_.assign(n, 0);
  cell_nulls_.assign(n, 0);
  cell_errors_.assign(n, 0);
  result_binds_ = std::make_unique<MYSQL_BIND[]>(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Every column as text: the client writes numbers, dates and times the
    // way the text protocol does, so both paths give the same cells.
    cell_buffers_[i].resize(std::clamp<unsigned long>(stream_fields_[i].length + 1, 64, 65536));
    MYSQL_BIND& b = result_binds_[i];
    b = MYSQL_BIND{};
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = cell_buffers_[i].data();
    b.buffer_length = cell_buffers_[i].size();
    b.length = &cell_lengths_[i];
    b.is_null = reinterpret_cast<my_bool*>(&cell_nulls_[i]);
    b.error = reinterpret_cast<my_bool*>(&cell_errors_[i]);
  }
  if (n) mysql_stmt_bind_result(stmt, result_binds_.get());
}

Task<MyRows> MyConnection::execute(std::string_view sql, const MyParams& params) {
  MyRows out;
  co_await start_stream(sql, params, true);
  out.fields = stream_fields_;
  if (stream_stmt_ == nullptr) {
    out.affected = last_affected_;  // no result set
    co_return out;
  }
  while (const MyRow* row = co_await next_row()) {
    auto& cells = out.rows.emplace_back();
    cells.reserve(row->size());
    for (const auto& c : *row) {
      if (c) cells.emplace_back(std::string(*c));
      else cells.emplace_back(std::nullopt);
    }
  }
  co_return out;
}

Task<MyRows> MyConnection::read_catalogue(std::string_view sql, const MyParams& params) {
  const bool changed_before = session_changed_;
  auto rows = co_await execute(sql, params);
  session_changed_ = changed_before;
  co_return rows;
}

Task<void> MyConnection::start_stream(std::string_view sql, const MyParams& params, bool prepared) {
  co_await follow_read_only(sql);
  note_session_change(sql);
  BusyGuard guard{*this};
  stream_fields_.clear();
  last_affected_ = 0;
  if (prepared) {
    MYSQL_STMT* stmt = nullptr;
    try {
      stmt = co_await prepare_and_run(sql, params);
    } catch (const MyError&) {
      guard.done = true;
      throw;
    }
    if (mysql_stmt_field_count(stmt) == 0) {
      last_affected_ = mysql_stmt_affected_rows(stmt);
      note_server_status();
      co_await close_stmt(stmt);
      guard.done = true;
      co_return;
    }
    stream_stmt_ = stmt;
    bind_stream_results(stmt);
    current_.assign(stream_fields_.size(), std::nullopt);
    stream_tls_ = mysql_get_ssl_cipher(conn_) != nullptr;
    guard.done = true;
    co_return;
  }
  int err = 0;
  int status = step(mysql_real_query_start, &err, conn_, sql.data(), sql.size());
  co_await drive(status, [&](int ready) { return step(mysql_real_query_cont, &err, conn_, ready); });
  guard.done = true;
  if (err) throw last_error();
  MYSQL_RES* res = mysql_use_result(conn_);
  if (!res) {
    if (mysql_field_count(conn_) != 0 || mysql_errno(conn_) != 0) throw last_error();
    last_affected_ = mysql_affected_rows(conn_);
    note_server_status();
    co_return;
  }
  stream_res_ = res;
  stream_fields_ = read_fields(res);
  current_.assign(stream_fields_.size(), std::nullopt);
  stream_tls_ = mysql_get_ssl_cipher(conn_) != nullptr;
}

Task<const MyRow*> MyConnection::next_row() {
  const MyRow* out = nullptr;
  co_await read_rows(1, [&](const MyRow& row) { out = &row; });
  co_return out;
}

Task<bool> MyConnection::read_rows(std::size_t max, const std::function<void(const MyRow&)>& take) {
  // Rows the client already holds are read without a suspension; only a
  // fetch that needs the network waits on the socket.
  ReadLowWater low_water(mysql_get_socket(conn_));
  for (std::size_t taken = 0; taken < max; ++taken) {
    if (!stream_res_ && !stream_stmt_) co_return false;
    BusyGuard guard{*this};
    if (stream_res_) {
      MYSQL_ROW row = nullptr;
      const bool tls = stream_tls_;
      int status = fetch_step(tls, mysql_fetch_row_start, &row, stream_res_);
      if (status) {
        const auto cont = [&](int ready) { return fetch_step(tls, mysql_fetch_row_cont, &row, stream_res_, ready); };
        status = wait_here_for_read(mysql_get_socket(conn_), status, low_water, cont);
        if (status) co_await drive(status, cont);
      }
      if (!row) {
        low_water.lower();
        const unsigned number = mysql_errno(conn_);
        std::optional<MyError> failure;
        if (number) failure = last_error();
        try {
          co_await finish_stream();
        } catch (const MyError& e) {
          if (!failure) failure = e;
        }
        guard.done = true;
        if (failure) throw *failure;
        co_return false;
      }
      const unsigned long* lengths = mysql_fetch_lengths(stream_res_);
      for (std::size_t i = 0; i < current_.size(); ++i) {
        if (row[i]) current_[i] = std::string_view(row[i], lengths[i]);
        else current_[i] = std::nullopt;
      }
    } else {
      int rc = 0;
      const bool tls = stream_tls_;
      int status = fetch_step(tls, mysql_stmt_fetch_start, &rc, stream_stmt_);
      if (status) {
        const auto cont = [&](int ready) { return fetch_step(tls, mysql_stmt_fetch_cont, &rc, stream_stmt_, ready); };
        status = wait_here_for_read(mysql_get_socket(conn_), status, low_water, cont);
        if (status) co_await drive(status, cont);
      }
      if (rc == MYSQL_NO_DATA || rc == 1) {
        low_water.lower();
        std::optional<MyError> failure;
        if (rc == 1 || mysql_stmt_errno(stream_stmt_) != 0) failure = stmt_error(stream_stmt_);
        else if (mysql_errno(conn_) != 0) failure = last_error();
        try {
          co_await finish_stream();
        } catch (const MyError& e) {
          if (!failure) failure = e;
        }
        guard.done = true;
        if (failure) throw *failure;
        co_return false;
      }
      for (std::size_t i = 0; i < current_.size(); ++i) {
        if (cell_nulls_[i]) {
          current_[i] = std::nullopt;
          continue;
        }
        if (cell_lengths_[i] > cell_buffers_[i].size()) {
          // Longer than the buffer: read the whole cell, from the row the
          // client already holds.
          cell_buffers_[i].resize(cell_lengths_[i]);
          MYSQL_BIND b = result_binds_[i];
          b.buffer = cell_buffers_[i].data();
          b.buffer_length = cell_buffers_[i].size();
          mysql_stmt_fetch_column(stream_stmt_, &b, static_cast<unsigned>(i), 0);
          result_binds_[i].buffer = cell_buffers_[i].data();
          result_binds_[i].buffer_length = cell_buffers_[i].size();
          mysql_stmt_bind_result(stream_stmt_, result_binds_.get());
        }
        current_[i] = std::string_view(cell_buffers_[i].data(), cell_lengths_[i]);
      }
    }
    // A taker that throws leaves the connection mid-result: broken.
    take(current_);
    guard.done = true;
  }
  co_return true;
}

Task<void> MyConnection::finish_stream() {
  if (stream_res_) {
    mysql_free_result(stream_res_);
    stream_res_ = nullptr;
    note_server_status();
    // A CALL's status result follows its rows; a connection lost before
    // it came fails the stream, since the server never said it ended.
    while (mysql_more_results(conn_)) {
      int next = 0;
      int status = step(mysql_next_result_start, &next, conn_);
      co_await drive(status, [&](int ready) { return step(mysql_next_result_cont, &next, conn_, ready); });
      if (next > 0) throw last_error();
      if (next != 0) break;
      if (MYSQL_RES* extra = mysql_use_result(conn_)) {
        MYSQL_ROW row = nullptr;
        do {
          int s = step(mysql_fetch_row_start, &row, extra);
          co_await drive(s, [&](int ready) { return step(mysql_fetch_row_cont, &row, extra, ready); });
        } while (row);
        mysql_free_result(extra);
        if (mysql_errno(conn_) != 0) throw last_error();
        note_server_status();
      } else if (mysql_errno(conn_) != 0) {
        throw last_error();
      } else {
        note_server_status();
      }
    }
  }
  if (stream_stmt_) {
    auto* stmt = stream_stmt_;
    stream_stmt_ = nullptr;
    // The end of a prepared statement's rows carries no session-state
    // flag: what it called may have changed the session, so it counts as
    // changed.
    session_changed_ = true;
    co_await close_stmt(stmt);
  }
}

}  // namespace korvanest::providers::database::mysql
