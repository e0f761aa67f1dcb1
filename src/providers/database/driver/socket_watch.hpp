// Waiting on a client library's connection socket (libpq, Connector/C) from
// the runtime, so that no worker thread blocks while the server works.
//
// The socket is watched through a duplicate of the library's descriptor: the
// library may close its own descriptor (a dropped connection, the next
// address during connect) at any time, and the reactor must never deregister
// or close a descriptor number that another socket of the process may
// already reuse.
//
// Read readiness is awaited with a one-byte MSG_PEEK receive, which the
// reactor completes at once when data is already waiting, so a readiness
// edge that arrived before the wait was started is never lost. Write
// readiness is awaited on a fresh registration, which makes the reactor
// evaluate the current state.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/generic/stream_protocol.hpp>

#include "support/runtime.hpp"

namespace korvanest::providers::database::driver {

class SocketWatch {
 public:
  explicit SocketWatch(asio::any_io_executor executor);
  ~SocketWatch();
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

  // Starts watching the library's descriptor fd (duplicated); throws on failure.
  void attach(int fd);
  void detach() noexcept;
  bool attached() const noexcept { return socket_.is_open(); }
  const asio::any_io_executor& executor() const noexcept { return executor_; }

  // Completes when data (or end of stream, or an error) is waiting. Nothing
  // is consumed. Throws only when the wait is cancelled.
  Task<void> wait_readable();
  // Completes when the socket accepts writes (or has failed).
  Task<void> wait_writable();

 private:
  asio::any_io_executor executor_;
  asio::generic::stream_protocol::socket socket_;
};

}  // namespace korvanest::providers::database::driver
