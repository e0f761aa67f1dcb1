/*
 * Lets a coroutine wait for a client library's socket to become ready without reading or writing
 * any of its data. attach() registers a duplicate of the descriptor in socket_, and both waits
 * start from that, so it has to come first. Socket errors that end a wait are swallowed, leaving
 * the library to meet them in its own next call, while cancellation is passed on.
 */
#include "providers/database/driver/socket_watch.hpp"

#include <asio/buffer.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <system_error>

namespace korvanest::providers::database::driver {

namespace {

// The family is read from the socket itself, so IPv4, IPv6 and Unix-domain descriptors each get a
// matching protocol.
asio::generic::stream_protocol protocol_of(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::system_error(errno, std::generic_category(), "getsockname");
  }
  return asio::generic::stream_protocol(addr.ss_family, 0);
}

int duplicate(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw std::system_error(errno, std::generic_category(), "dup");
  return copy;
}

bool is_cancel(const std::system_error& e) { return e.code() == asio::error::operation_aborted; }

// Registers a duplicate of fd with the reactor through `socket`.
void assign_duplicate(asio::generic::stream_protocol::socket& socket, int fd) {
  auto proto = protocol_of(fd);
  int copy = duplicate(fd);
  asio::error_code ec;
  socket.assign(proto, copy, ec);
  // A failed assign() has not taken ownership, so the copy would leak unless closed here.
  if (ec) {
    ::close(copy);
    throw std::system_error(ec, "register socket");
  }
}

}  // namespace

SocketWatch::SocketWatch(asio::any_io_executor executor) : executor_(executor), socket_(executor) {}

SocketWatch::~SocketWatch() { detach(); }

void SocketWatch::attach(int fd) {
  // assign() refuses a socket that is already open, so the previous duplicate goes first; if
  // registering then throws, the watch stays detached.
  detach();
  assign_duplicate(socket_, fd);
}

void SocketWatch::detach() noexcept {
  if (!socket_.is_open()) return;
  asio::error_code ec;
  socket_.close(ec);  // closes our duplicate only
}

Task<void> SocketWatch::wait_readable() {
  char byte = 0;
  try {
    co_await socket_.async_receive(asio::buffer(&byte, 1), asio::socket_base::message_peek, asio::use_awaitable);
  } catch (const std::system_error& e) {
    // End of stream and socket errors are for the library to read and report.
    if (is_cancel(e)) throw;
  }
}

Task<void> SocketWatch::wait_writable() {
  asio::generic::stream_protocol::socket fresh(executor_);
  // With nothing attached the handle is invalid and getsockname makes this throw.
  assign_duplicate(fresh, socket_.native_handle());
  try {
    co_await fresh.async_wait(asio::socket_base::wait_write, asio::use_awaitable);
  } catch (const std::system_error& e) {
    if (is_cancel(e)) throw;
  }
}

}  // namespace korvanest::providers::database::driver
