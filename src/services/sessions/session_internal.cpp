// The session service's shared helpers: letting go of a transaction's
// connection and the texts more than one of its files tells.
#include "services/sessions/session_internal.hpp"

namespace korvanest::services::sessions {

Task<void> release_transaction(std::shared_ptr<const void> keep_alive, std::shared_ptr<DatabaseProvider> provider,
                               bool own_connection) {
  (void)keep_alive;
  if (!own_connection || !provider) co_return;
  try {
    co_await provider->disconnect();
  } catch (const std::exception&) {
    // Nothing to do: the connection is gone either way.
  }
}

bool same(const std::optional<std::string>& a, const std::string& b) { return a && *a == b; }

std::string shared_file_message() {
  return "This in-memory SQLite database has a single connection that every tab shares, so a transaction or a "
         "session setting cannot be kept to one tab there: run it without a query tab's transaction, or use a "
         "database file";
}

std::string place_text(const std::optional<std::string>& database, const std::optional<std::string>& search_path) {
  if (database) return "database `" + *database + "`";
  if (search_path) return "search path " + *search_path;
  return "the connection's own database";
}

}  // namespace korvanest::services::sessions
