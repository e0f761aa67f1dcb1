/*
 * Keeps a table of running database operations and cancels them one by one, by session or by age.
 * The three ways to cancel share one path: candidates are copied out under the shared lock,
 * mark_cancelled checks them again under the exclusive lock and fires their signals, and
 * cancel_on_servers then works from the copies with no entries lock held. The entries sit behind
 * an awaitable lock, while the pool pointer has a plain mutex of its own that is released before
 * anything is awaited. A background loop drives the cancelling by age.
 */
#include "providers/database/query_tracker/query_tracker.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "providers/database/pool/connection_pool_manager.hpp"
#include "support/app_error.hpp"

namespace korvanest::providers::database {

std::string describe_connection_target(std::string_view target) {
  std::string_view rest = target;
  std::string scheme;
  if (auto p = rest.find("://"); p != std::string_view::npos) {
    scheme = std::string(rest.substr(0, p + 3));
    rest = rest.substr(p + 3);
  }
  const auto authority_end = rest.find_first_of("/?#");
  // The search for '@' stays inside the authority, so an '@' in the path or query is not taken for
  // the end of the credentials. The last '@' counts, because a password may hold one unescaped:
  // "u:p@ss@db" leaves "db".
  if (auto at = rest.substr(0, authority_end).rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (auto q = rest.find_first_of("?#"); q != std::string_view::npos) rest = rest.substr(0, q);
  // Key=value strings ("host=a user=b password=c") carry no URL structure:
  // describe them by their host alone rather than risk echoing a secret.
  if (scheme.empty() && rest.find('=') != std::string_view::npos) {
    // Pairs may be split by a space or a semicolon. The first host= or server= pair wins, in lower
    // case only; when there is none the result is empty, so no other pair is ever echoed.
    for (std::size_t pos = 0; pos < rest.size();) {
      auto end = rest.find_first_of(" ;", pos);
      if (end == std::string_view::npos) end = rest.size();
      auto pair = rest.substr(pos, end - pos);
      if (pair.substr(0, 5) == "host=" || pair.substr(0, 7) == "server=") return std::string(pair.substr(pair.find('=') + 1));
      pos = end + 1;
    }
    return {};
  }
  return scheme + std::string(rest);
}

QueryTracker::QueryTracker(std::shared_ptr<const Clock> clock) : clock_(clock ? std::move(clock) : system_clock()) {}

void QueryTracker::set_pool_manager(std::shared_ptr<ConnectionPoolManager> pool) {
  std::lock_guard lock(pool_mutex_);
  if (!pool_) pool_ = std::move(pool);
}

std::shared_ptr<ConnectionPoolManager> QueryTracker::pool() const {
  // Hands out a copy of the pointer, so callers can await on the pool without holding the mutex,
  // which must not be held across a suspension.
  std::lock_guard lock(pool_mutex_);
  return pool_;
}

Task<CancellationSignal> QueryTracker::register_tracked_query(std::string statement, SharedText query_id,
                                                              SharedText connection_id, SharedText session_id,
                                                              TrackedKind kind) {
  TrackedQuery entry;
  entry.statement = std::move(statement);
  // Null ids become empty text, because the code below and the cancelling methods dereference both
  // without a check. A null session stays null and means that the entry belongs to no session.
  entry.query_id = query_id ? query_id : domain::make_shared_text("");
  entry.connection_id = connection_id ? connection_id : domain::make_shared_text("");
  entry.session_id = std::move(session_id);
  entry.kind = kind;
  if (auto p = pool()) {
    if (auto stored = p->stored_connection(*entry.connection_id)) entry.target = describe_connection_target(stored->target);
  }
  entry.registered_at = clock_->now();
  // The copy has to be taken before the entry is moved into the map. It is the caller's end of the
  // signal that mark_cancelled fires later.
  CancellationSignal signal = entry.signal;
  auto guard = co_await lock_.lock();
  entries_.insert_or_assign(*entry.query_id, std::move(entry));
  co_return signal;
}

Task<void> QueryTracker::unregister_tracked_query(std::string query_id) {
  auto guard = co_await lock_.lock();
  entries_.erase(query_id);
}

Task<std::vector<std::string>> QueryTracker::list_tracked_queries() {
  auto guard = co_await lock_.lock_shared();
  std::vector<std::string> ids;
  ids.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) ids.push_back(id);
  co_return ids;
}

Task<std::optional<TrackedQuery>> QueryTracker::find_tracked_query(std::string query_id) {
  auto guard = co_await lock_.lock_shared();
  auto it = entries_.find(query_id);
  if (it == entries_.end()) co_return std::nullopt;
  co_return it->second;
}

Task<std::vector<QueryTracker::Collected>> QueryTracker::mark_cancelled(std::vector<Collected> candidates) {
  std::vector<Collected> done;
  auto guard = co_await lock_.lock();
  for (auto& c : candidates) {
    auto it = entries_.find(c.query_id);
    // The candidates were gathered under an earlier lock, so an operation may have ended or been
    // cancelled by someone else since then. Skipping those means that two overlapping cancels do
    // not both ask the server to stop the same query.
    if (it == entries_.end() || it->second.cancelled) continue;
    it->second.cancelled = true;
    it->second.signal.fire();
    done.push_back(std::move(c));
  }
  co_return done;
}

Task<void> QueryTracker::cancel_on_servers(std::vector<Collected> cancelled) {
  auto p = pool();
  if (!p) co_return;
  for (const auto& c : cancelled) {
    // The try block sits inside the loop so that one failing connection does not keep the
    // remaining queries from being cancelled on their servers.
    try {
      auto handle = co_await p->get_connection_provider(c.connection_id);
      auto access = co_await handle->shared();
      co_await access->cancel_query(c.query_id);
    } catch (const std::exception&) {
      // Provider gone, connection lost or no server-side cancel: the local
      // signal has fired, which is what the operation watches.
    }
  }
}

Task<bool> QueryTracker::cancel_tracked_query(std::string query_id) {
  std::vector<Collected> candidates;
  {
    auto guard = co_await lock_.lock_shared();
    auto it = entries_.find(query_id);
    if (it == entries_.end()) co_return false;
    candidates.push_back({query_id, *it->second.connection_id});
  }
  auto cancelled = co_await mark_cancelled(std::move(candidates));
  co_await cancel_on_servers(std::move(cancelled));
  // Also true when the entry was already cancelled: mark_cancelled then returns nothing and no
  // server is asked again.
  co_return true;
}

Task<std::vector<std::string>> QueryTracker::cancel_session_queries(std::string session_id) {
  std::vector<Collected> candidates;
  {
    auto guard = co_await lock_.lock_shared();
    for (const auto& [id, entry] : entries_) {
      if (entry.session_id && *entry.session_id == session_id) candidates.push_back({id, *entry.connection_id});
    }
  }
  auto cancelled = co_await mark_cancelled(std::move(candidates));
  std::vector<std::string> ids;
  // The ids are copied first because the next call takes the whole vector by move.
  for (const auto& c : cancelled) ids.push_back(c.query_id);
  co_await cancel_on_servers(std::move(cancelled));
  co_return ids;
}

Task<std::vector<std::string>> QueryTracker::cleanup_tick(std::chrono::seconds max_age) {
  // With a limit of 300 seconds and a clock at 1000 the cutoff is 700: an entry registered at 699
  // is collected, one registered at exactly 700 is not.
  const auto cutoff = clock_->now() - max_age;
  std::vector<Collected> candidates;
  {
    auto guard = co_await lock_.lock_shared();
    for (const auto& [id, entry] : entries_) {
      if (entry.cancelled || entry.kind != TrackedKind::Interactive) continue;
      if (entry.registered_at < cutoff) candidates.push_back({id, *entry.connection_id});
    }
  }
  auto cancelled = co_await mark_cancelled(std::move(candidates));
  std::vector<std::string> ids;
  for (const auto& c : cancelled) ids.push_back(c.query_id);
  co_await cancel_on_servers(std::move(cancelled));
  co_return ids;
}

Task<void> QueryTracker::run_cleanup_task(std::chrono::milliseconds period, std::chrono::seconds max_age) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    co_await cleanup_tick(max_age);
    // The next time is counted from the previous due time and not from the end of the tick, so the
    // schedule does not drift: with a 60 second period, a tick that takes 5 seconds is still
    // followed by one at 60, not 65. After a tick longer than the period the due time has already
    // passed and the wait ends at once.
    next += period;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace korvanest::providers::database
