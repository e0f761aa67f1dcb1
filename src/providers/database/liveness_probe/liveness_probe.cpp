/*
 * Decides whether a failed database operation means that the server can no longer be reached. Only
 * errors carrying the liveness marker are checked: the connection's tunnel is asked if it has one,
 * otherwise a plain TCP connect is tried against the host and port taken from the stored target.
 * An Unreachable answer replaces the error with CONN_011 and is recorded in the pool; any other
 * answer keeps the error's code and message. No database protocol is spoken, so Reachable from the
 * TCP path says only that something accepts connections there.
 */
#include "providers/database/liveness_probe/liveness_probe.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <cctype>

#include "providers/database/pool/connection_pool_manager.hpp"
#include "support/deadline.hpp"

namespace korvanest::providers::database {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Accepts up to five digits after an optional plus sign, so "+5432" gives 5432. The length limit
// keeps the sum far from overflow, and the range check then turns away values such as 70000. Empty
// text or any other character gives no port.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Resolution, then each address in turn; the connect attempts are cancelled
// when `until` passes.
Task<LivenessAnswer> connect_any(std::string host, std::uint16_t port, std::chrono::steady_clock::time_point until) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  asio::ip::tcp::resolver::results_type results;
  try {
    // numeric_service keeps the resolver from looking the port up as a service name. A name that
    // does not resolve counts as Unreachable.
    results = co_await resolver.async_resolve(host, std::to_string(port), asio::ip::resolver_base::numeric_service,
                                              asio::use_awaitable);
  } catch (const std::exception&) {
    co_return LivenessAnswer::Unreachable;
  }
  for (const auto& entry : results) {
    asio::ip::tcp::socket socket(ex);
    // The timer runs to the shared end time, not for a fresh period, so several slow addresses
    // together cannot exceed the one deadline.
    asio::steady_timer timer(ex, until);
    // as_tuple: a refused connect must end the race at once, not wait for
    // the timer as a failed branch of || would.
    auto first = co_await (socket.async_connect(entry.endpoint(), asio::experimental::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    // The timer won, so no time is left for the remaining addresses.
    if (first.index() == 1) co_return LivenessAnswer::Unreachable;
    const auto [ec] = std::get<0>(first);
    if (!ec) {
      asio::error_code ignored;
      socket.close(ignored);
      co_return LivenessAnswer::Reachable;
    }
    // Refused or unreachable: try the next address.
  }
  co_return LivenessAnswer::Unreachable;
}

// The hostaddr= of a libpq URL's query: where it connects while the host
// only names the server (a tunnel's end).
std::string_view hostaddr_of(std::string_view target) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return {};
  std::string_view query = target.substr(question + 1);
  for (;;) {
    const auto amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    if (item.substr(0, 9) == "hostaddr=") return trim(item.substr(9));
    if (amp == std::string_view::npos) return {};
    query = query.substr(amp + 1);
  }
}

}  // namespace

std::optional<ProbeTarget> parse_probe_target(std::string_view target) {
  const std::string_view address = hostaddr_of(target);
  std::string_view rest = target;
  if (auto p = rest.find("://"); p != std::string_view::npos) rest = rest.substr(p + 3);
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (auto cut = rest.find_first_of("/?"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  rest = trim(rest);
  if (rest.empty()) return std::nullopt;

  std::string_view host;
  std::string_view port_text;
  // In "[::1]:5432" the brackets separate the address's own colons from the port's: the host
  // becomes "::1" and the port text "5432".
  if (rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(1, close - 1);
    const auto after = rest.substr(close + 1);
    if (after.empty() || after.front() != ':') return std::nullopt;
    port_text = after.substr(1);
  } else {
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, colon);
    port_text = rest.substr(colon + 1);
    // A second colon without brackets, as in "::1:5432", leaves unclear where the address ends.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  // Several hosts (h1:1,h2:2) cannot be probed as one.
  if (host.find(',') != std::string_view::npos) return std::nullopt;
  auto port = parse_port(port_text);
  if (!port) return std::nullopt;
  // hostaddr replaces only the host; the port still comes from the main part of the target.
  if (!address.empty()) {
    if (address.find(',') != std::string_view::npos) return std::nullopt;
    host = address;
  }
  return ProbeTarget{std::string(host), *port};
}

Task<LivenessAnswer> probe_tcp(std::string host, std::uint16_t port, std::chrono::milliseconds deadline) {
  // The end time is fixed before the coroutine starts, so time spent resolving is taken from the
  // time left for connecting.
  const auto until = std::chrono::steady_clock::now() + deadline;
  // The outer bound also covers a name resolution that does not return.
  auto answer = co_await with_deadline<LivenessAnswer>(deadline, connect_any(std::move(host), port, until));
  co_return answer.value_or(LivenessAnswer::Unreachable);
}

Task<LivenessAnswer> probe_liveness(ConnectionPoolManager& pool, std::string connection_id,
                                    std::chrono::milliseconds deadline) {
  // The local end of a tunnel accepts while the session behind it is dead:
  // for a tunnelled connection the tunnel itself answers.
  if (auto tunnel = pool.tunnels().get(connection_id); tunnel && *tunnel) {
    auto probing = (*tunnel)->probe(deadline);
    const bool carries = co_await std::move(probing);
    co_return carries ? LivenessAnswer::Reachable : LivenessAnswer::Unreachable;
  }
  // Without a stored connection or a readable target there is nothing to probe. Undetermined then
  // leaves the caller's original error standing instead of declaring the connection lost.
  auto stored = pool.stored_connection(connection_id);
  if (!stored) co_return LivenessAnswer::Undetermined;
  auto target = parse_probe_target(stored->target);
  if (!target) co_return LivenessAnswer::Undetermined;
  co_return co_await probe_tcp(std::move(target->host), target->port, deadline);
}

bool is_liveness_checked(const AppError& error) {
  return error.context() && error.context()->count(std::string(kLivenessMarker)) != 0;
}

// Unreachable discards the original code, message and context. For Reachable and Undetermined the
// error is rebuilt with its context entries except the marker, so a later check does not probe for
// it again.
AppError apply_liveness_result(const AppError& error, LivenessAnswer answer) {
  if (answer == LivenessAnswer::Unreachable) {
    return AppError(ErrorCode::CONN_011, std::string(kConnectionLostMessage));
  }
  auto code = parse_error_code(error.code());
  if (!code) return error;  // a free code text carries no marker worth removing
  AppError out(*code, error.message());
  if (error.context()) {
    for (const auto& [key, value] : *error.context()) {
      if (key != kLivenessMarker) out.add_context(key, value);
    }
  }
  return out;
}

Task<AppError> probe_liveness_for_connection(ConnectionPoolManager& pool, std::string connection_id, AppError error,
                                             std::chrono::milliseconds deadline) {
  // Unmarked errors return unchanged, without any network work.
  if (!is_liveness_checked(error)) co_return error;
  const auto answer = co_await probe_liveness(pool, connection_id, deadline);
  AppError result = apply_liveness_result(error, answer);
  // The pool is told before the caller receives the error, with the same message the caller will
  // see.
  if (result.has_code(ErrorCode::CONN_011)) pool.mark_connection_unreachable(connection_id, result.message());
  co_return result;
}

}  // namespace korvanest::providers::database
