// The idle expiry of sessions: a pass that closes the sessions idle past the
// limit (or leaves them a notice of what they lost), and the task that runs it.
#include "services/sessions/session_service.hpp"

#include <asio/steady_timer.hpp>

#include "services/sessions/session_internal.hpp"

namespace korvanest::services::sessions {

namespace {

// "30 minutes", "1 hour", "45 seconds": the idle limit as the tab is told it.
std::string idle_limit_text(std::chrono::seconds limit) {
  const auto n = limit.count();
  const auto unit = [](long long count, const char* one) {
    return std::to_string(count) + " " + one + (count == 1 ? "" : "s");
  };
  if (n >= 3600 && n % 3600 == 0) return unit(n / 3600, "hour");
  if (n >= 60 && n % 60 == 0) return unit(n / 60, "minute");
  return unit(n, "second");
}

}  // namespace

Task<std::size_t> SessionService::cleanup_inactive(std::chrono::seconds threshold) {
  std::vector<std::string> candidates;
  {
    std::lock_guard lock(mutex_);
    const SystemTime now = clock_->now();
    for (const auto& [id, entry] : sessions_) {
      // One whose notice is still to be told waits for its tab.
      if (entry.running == 0 && !entry.notice && session_is_expired(entry.session, now, threshold)) {
        candidates.push_back(id);
      }
    }
  }
  std::size_t removed = 0;
  for (const std::string& id : candidates) {
    {
      auto lock = pool().session_lock(id);
      auto guard = co_await lock->lock();
      // Decided again under the session's lock: a session used since the
      // snapshot (or running a statement now) keeps its work.
      auto entry = find(id);
      if (!entry || entry->running != 0 || entry->notice ||
          !session_is_expired(entry->session, clock_->now(), threshold)) {
        continue;
      }
      co_await database_->tracker().cancel_session_queries(id);
      const bool open = entry->session.transaction_state == TransactionState::Active ||
                        (entry->pin && co_await entry->pin->open());
      // A session that changed its server session (USE, SET) is not
      // replaced by one without those settings unannounced: the next
      // statement could land in another database or run under other rules.
      const bool had_settings = entry->pin != nullptr;
      const std::string lost_settings =
          " What the tab's USE or SET statements changed (its database, search path, session settings) was lost "
          "with it.";
      std::optional<std::string> notice;
      if (open) {
        notice = "The open transaction was rolled back because its connection was closed after the tab was idle "
                 "for more than " + idle_limit_text(threshold) + ": nothing of it was committed." +
                 (had_settings ? lost_settings : std::string()) +
                 " The tab's next statement runs on a fresh connection.";
      } else if (had_settings) {
        notice = "The tab's connection was closed after the tab was idle for more than " +
                 idle_limit_text(threshold) + "." + lost_settings +
                 " This statement did not run; run the USE or SET statements again, or run it again to use the "
                 "connection's own database and settings.";
      }
      if (co_await close_locked(id, entry->session.connection_id, std::move(notice))) ++removed;
    }
    prune_lock(id);
  }
  co_return removed;
}

Task<void> SessionService::run_cleanup_task(std::chrono::seconds period, std::chrono::seconds threshold) {
  std::weak_ptr<SessionService> weak = weak_from_this();
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    {
      auto self = weak.lock();
      if (!self) co_return;
      try {
        co_await self->cleanup_inactive(threshold);
      } catch (const std::exception&) {
        // A pass reports nothing; the next tick tries again.
      }
    }
    next += period;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace korvanest::services::sessions
