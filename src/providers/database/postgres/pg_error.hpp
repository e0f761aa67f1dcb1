// Failures of the PostgreSQL client layer (connections, pool, result reads),
// before the provider turns them into AppError with its own codes and texts.
//
// The kind is what the provider reacts to; the text is what it shows after
// its fixed prefixes. Texts never carry a password: connection errors are
// built by libpq from host and port, and URL parse errors are masked by the
// provider before they are shown.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

struct pg_conn;
struct pg_result;

namespace korvanest::providers::database::postgres {

enum class PgErrorKind : std::uint8_t {
  Configuration,  // unusable connect options
  Io,             // refused, reset or lost connection
  Tls,            // TLS could not be established or verified
  Server,         // the server answered with an error; sqlstate is set
  NoRow,          // a statement that must return a row returned none
  PoolTimeout,    // no connection within the acquire timeout
  PoolClosed,     // the pool was closed
  Decode,         // a value of a result row could not be read
};

class PgError : public std::runtime_error {
 public:
  PgError(PgErrorKind kind, std::string text, std::string sqlstate = {});

  PgErrorKind kind() const noexcept { return kind_; }
  // Five characters for server errors, empty otherwise.
  const std::string& sqlstate() const noexcept { return sqlstate_; }
  std::string text() const { return what(); }
  bool is_server() const noexcept { return kind_ == PgErrorKind::Server; }
  // A connection attempt that nothing answered at the network's level: the
  // name did not resolve, or every address was refused or unreachable. The
  // answer is definite, so trying again before the deadline cannot help.
  bool refused() const noexcept { return refused_; }
  void mark_refused() noexcept { refused_ = true; }
  // Where in the statement the server found the error: a 1-based character
  // position, 0 when it named none.
  std::size_t position() const noexcept { return position_; }
  // The same failure told in other words.
  PgError with_text(std::string text) const;

  // A failed statement: server error (with its fields) or, when the result
  // carries no SQLSTATE, a client-side failure such as a lost connection.
  static PgError from_result(const pg_result* result, const pg_conn* conn);
  // A failed connection attempt, from libpq's message (written verbosely so
  // that the SQLSTATE of a server refusal can be read back).
  static PgError from_connect_failure(const pg_conn* conn);
  // A failure of the connection itself (send, flush, read).
  static PgError from_connection(const pg_conn* conn);

 private:
  PgErrorKind kind_;
  std::string sqlstate_;
  bool refused_ = false;
  std::size_t position_ = 0;
};

// libpq's message without its trailing line breaks.
std::string trim_libpq_message(std::string_view message);
// A connection error written by libpq with PQERRORS_VERBOSE: the SQLSTATE of
// the first server refusal found in it ("28P01"), or empty; and the message
// without the codes and LOCATION lines, as the default verbosity writes it.
struct VerboseConnectMessage {
  std::string sqlstate;
  std::string text;
};
VerboseConnectMessage parse_verbose_connect_message(std::string_view message);
// Whether a libpq connection message is about TLS.
bool looks_like_tls_failure(std::string_view message);
// Whether libpq gave up before the server could judge the login because the
// server asked for a password and the connection has none ("fe_sendauth: no
// password supplied"). No SQLSTATE comes with it, yet it is an authentication
// failure: the user must supply a password, and trying again cannot help.
bool is_missing_password(const PgError& error);

}  // namespace korvanest::providers::database::postgres
