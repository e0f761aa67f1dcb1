// The atomic script runner: all statements in one transaction of a private
// session, or nothing.
#include "services/sessions/session_service.hpp"
#include "support/uuid.hpp"

namespace korvanest::services::sessions {
namespace {

// Holds the running statement's query id in the shared slot while it runs,
// so that the import's cancel command can stop it on the server; clears the
// slot afterwards only when it still holds this id.
class CurrentQuery {
 public:
  CurrentQuery(PinnedRunControl& control, std::string id) : control_(control), id_(std::move(id)) {
    std::lock_guard lock(control_.mutex);
    control_.current_query_id = id_;
  }
  CurrentQuery(const CurrentQuery&) = delete;
  CurrentQuery& operator=(const CurrentQuery&) = delete;
  ~CurrentQuery() {
    std::lock_guard lock(control_.mutex);
    if (control_.current_query_id == id_) control_.current_query_id.reset();
  }

 private:
  PinnedRunControl& control_;
  std::string id_;
};

}  // namespace

Task<void> SessionService::run_pinned(std::string connection_id, std::vector<std::string> setup,
                                      std::vector<std::string> statements, std::shared_ptr<PinnedRunControl> control,
                                      StatementHook hook) {
  if (!control) control = std::make_shared<PinnedRunControl>();
  bool trackable = false;
  try {
    auto handle = co_await pool().get_connection_provider(connection_id);
    trackable = handle->immediate().supports_pinned_script_session();
  } catch (const std::exception&) {
    // Reported by the binding below.
  }
  const std::string session_id = "import-" + new_uuid_string();
  create(session_id);

  std::optional<AppError> failure;
  try {
    co_await set_connection(session_id, connection_id);
    co_await begin_transaction(session_id);
    for (const std::string& statement : setup) {
      domain::ExecuteOptions options;
      options.session_id = domain::make_shared_text(session_id);
      options.user_authored = true;
      options.query_id = domain::make_shared_text(new_uuid_string());
      try {
        co_await run_statement(session_id, statement, std::move(options));
      } catch (const AppError& e) {
        throw AppError(e).with_context("import_phase", "setup");
      }
    }
    for (std::size_t i = 0; i < statements.size(); ++i) {
      if (control->cancel_requested.load()) throw AppError::from_code(ErrorCode::QUERY_002);
      domain::ExecuteOptions options;
      options.session_id = domain::make_shared_text(session_id);
      options.user_authored = true;
      const std::string query_id = new_uuid_string();
      options.query_id = domain::make_shared_text(query_id);
      options.tracked = trackable;
      std::optional<CurrentQuery> current;
      if (trackable) current.emplace(*control, query_id);
      auto result = co_await run_statement(session_id, statements[i], std::move(options));
      current.reset();
      if (hook) hook(i + 1, result.total_rows);
    }
    co_await commit_transaction(session_id);
  } catch (const AppError& e) {
    failure = e;
  } catch (const std::exception& e) {
    failure = AppError(ErrorCode::SYS_009, e.what());
  }
  if (failure) {
    try {
      co_await rollback_transaction(session_id);
    } catch (const std::exception&) {
      // The close below ends whatever is left.
    }
  }
  try {
    co_await close(session_id);
  } catch (const std::exception&) {
  }
  if (failure) throw *failure;
}

}  // namespace korvanest::services::sessions
