// What the connection's files share and my_connection.hpp keeps private: one
// step of the client library's non-blocking interface, the guard that marks
// an exchange left half-way broken, a result's field descriptions, and
// drive(), which carries a step to its end.
#pragma once

#include <utility>
#include <vector>

#include <mysql.h>
#include <openssl/err.h>

#include "providers/database/mysql/my_connection.hpp"

namespace korvanest::providers::database::mysql {

namespace connection_detail {

// One step of the client library's non-blocking interface, started with
// this thread's OpenSSL error queue empty. OpenSSL reads the outcome of a TLS
// read or write from that queue: an error left in it by anything else the
// thread ran before (another connection's failed handshake, a refused
// certificate) turns a read that only has to wait for the server into a fatal
// one, and a healthy connection is reported lost. Coroutines move between the
// runtime's threads, so every step clears it, not only the first.
template <class F, class... Args>
int step(F f, Args&&... args) {
  ERR_clear_error();
  return f(std::forward<Args>(args)...);
}

// The same for a fetch of the stream's rows, one call per row: a plain
// connection reads without OpenSSL, and clearing the queue (which frees
// its entries) is then a cost per row for nothing.
template <class F, class... Args>
int fetch_step(bool tls, F f, Args&&... args) {
  if (tls) ERR_clear_error();
  return f(std::forward<Args>(args)...);
}

// Marks the connection broken unless the guarded exchange completed.
struct BusyGuard {
  MyConnection& conn;
  bool done = false;
  ~BusyGuard() {
    if (!done) conn.mark_broken();
  }
};

// The field descriptions of a result (names, types, the source column).
std::vector<MyField> read_fields(MYSQL_RES* res);

}  // namespace connection_detail

template <class Cont>
Task<void> MyConnection::drive(int status, Cont&& cont) {
  while (status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT | MYSQL_WAIT_TIMEOUT)) {
    int ready = 0;
    co_await wait_for(status, ready);
    status = cont(ready);
  }
}

}  // namespace korvanest::providers::database::mysql
