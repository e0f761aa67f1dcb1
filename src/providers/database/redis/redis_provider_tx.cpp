// The queued transaction: begin only marks it open, writes are stored as
// token lists (so quoted arguments arrive exactly as typed), and commit sends
// them as one MULTI/EXEC block on the selected database. A command that the
// server refuses inside the block fails the commit with its reply.
#include "providers/database/redis/redis_provider.hpp"
#include "providers/database/redis/redis_text.hpp"
#include "support/redact.hpp"

namespace korvanest::providers::database::redis {

Task<void> RedisProvider::begin_transaction() const {
  std::lock_guard lock(tx_mutex_);
  if (tx_open_) throw AppError(ErrorCode::TX_002, "Transaction already in progress");
  tx_open_ = true;
  tx_commands_.clear();
  co_return;
}

Task<void> RedisProvider::rollback_transaction() const {
  std::lock_guard lock(tx_mutex_);
  if (!tx_open_) throw AppError(ErrorCode::TX_004, "No transaction in progress");
  tx_commands_.clear();
  tx_open_ = false;
  co_return;
}

Task<bool> RedisProvider::transaction_state() const {
  std::lock_guard lock(tx_mutex_);
  co_return tx_open_;
}

Task<void> RedisProvider::commit_transaction() const {
  std::vector<std::vector<std::string>> commands;
  {
    std::lock_guard lock(tx_mutex_);
    if (!tx_open_) throw AppError(ErrorCode::TX_003, "No transaction in progress");
    commands = tx_commands_;
  }
  const std::size_t sent = commands.size();
  std::optional<AppError> ran_with_failures;
  if (!commands.empty()) ran_with_failures = co_await run_commit(std::move(commands));
  {
    std::lock_guard lock(tx_mutex_);
    // Only what was sent leaves the queue; lines stored meanwhile stay for
    // the next block, and the transaction stays open for them.
    tx_commands_.erase(tx_commands_.begin(), tx_commands_.begin() + static_cast<std::ptrdiff_t>(sent));
    tx_open_ = !tx_commands_.empty();
  }
  if (ran_with_failures) throw *ran_with_failures;
}

Task<std::optional<AppError>> RedisProvider::run_commit(std::vector<std::vector<std::string>> commands) const {
  const std::uint64_t db = selected_database_number();
  auto work = [db, commands = std::move(commands)](RespConnection& conn) {
    select_database(conn, db);
    std::vector<std::vector<std::string>> block;
    block.reserve(commands.size() + 2);
    block.push_back({"MULTI"});
    for (const auto& c : commands) block.push_back(c);
    block.push_back({"EXEC"});
    std::vector<RespReply> replies;
    try {
      replies = conn.pipeline(block);
    } catch (const RespError& e) {
      throw AppError(ErrorCode::TX_003, "Failed to execute transaction: " + redact_secrets(e.what()));
    }
    // A command refused while queuing (wrong arity, unknown name) aborts
    // the whole block: EXEC answers EXECABORT.
    const RespReply& exec = replies.back();
    if (exec.is_error()) {
      std::string why = exec.text;
      for (std::size_t i = 1; i + 1 < replies.size(); ++i) {
        if (replies[i].is_error()) {
          why += "; command " + std::to_string(i) + " (" + commands[i - 1][0] + "): " + replies[i].text;
        }
      }
      throw AppError(ErrorCode::TX_003, "Failed to execute transaction: " + redact_secrets(why));
    }
    if (exec.type != RespReply::Type::Array) {
      throw AppError(ErrorCode::TX_003, "Failed to execute transaction: the block was not executed");
    }
    // The block ran; commands that failed while running did not undo the
    // others (Redis has no rollback). Report each so the failure is seen.
    std::string failed;
    for (std::size_t i = 0; i < exec.elements.size() && i < commands.size(); ++i) {
      if (!exec.elements[i].is_error()) continue;
      if (!failed.empty()) failed += "; ";
      failed += "command " + std::to_string(i + 1) + " (" + commands[i][0] + "): " + exec.elements[i].text;
    }
    std::optional<AppError> out;
    if (!failed.empty()) {
      out = AppError(ErrorCode::TX_003, "Transaction executed, but some commands failed (the others were applied): " +
                                            redact_secrets(failed));
    }
    return out;
  };
  co_return co_await with_connection(std::move(work));
}

}  // namespace korvanest::providers::database::redis
