// What the session service's files share and its header keeps private: where
// a session's transaction lives, and the helpers that let go of it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "services/sessions/session_service.hpp"

namespace korvanest::services::sessions {

using database::ExecutionTarget;
using domain::ports::DatabaseProvider;
using providers::database::ProviderHandle;

// Where a session's transaction lives.
struct SessionService::Transaction {
  std::string connection_id;
  ProviderHandle handle;                       // the pool's provider when the transaction began
  std::shared_ptr<DatabaseProvider> provider;  // where the session's statements run
  bool on_shared = false;                      // no second connection: the pool's provider itself
  bool own_connection = false;                 // a provider connected for this transaction alone
  // A statement committed the transaction and the server went on in a new
  // one: a rollback no longer takes back everything since the BEGIN.
  bool restarted = false;

  ExecutionTarget target() const { return {handle, on_shared ? nullptr : provider}; }

  // Whether the transaction is still open on its connection; never fails.
  Task<bool> open() const {
    try {
      if (on_shared) {
        auto access = co_await handle->shared();
        co_return co_await access->transaction_state();
      }
      co_return co_await provider->transaction_state();
    } catch (const std::exception&) {
      co_return false;
    }
  }

  // What the last statement did to the transaction; Kept when unknown.
  Task<domain::ports::TransactionTurn> turn() const {
    try {
      if (on_shared) {
        auto access = co_await handle->shared();
        co_return co_await access->transaction_turn();
      }
      co_return co_await provider->transaction_turn();
    } catch (const std::exception&) {
      co_return domain::ports::TransactionTurn::Kept;
    }
  }

  Task<void> begin(std::optional<std::string> opening) const {
    if (on_shared) {
      auto access = co_await handle->shared();
      if (opening) {
        co_await access->begin_transaction_with(std::move(*opening));
      } else {
        co_await access->begin_transaction();
      }
      co_return;
    }
    if (opening) {
      co_await provider->begin_transaction_with(std::move(*opening));
    } else {
      co_await provider->begin_transaction();
    }
  }

  // Commits or rolls back; answers false when a rollback kept changes it
  // could not undo (a non-transactional table).
  Task<bool> end(bool commit) const {
    if (on_shared) {
      auto access = co_await handle->shared();
      if (commit) {
        co_await access->commit_transaction();
        co_return true;
      }
      co_return co_await access->rollback_transaction_undoing_all();
    }
    if (commit) {
      co_await provider->commit_transaction();
      co_return true;
    }
    co_return co_await provider->rollback_transaction_undoing_all();
  }
};

// Lets go of a transaction's connection: a provider of its own is
// disconnected (the server rolls back whatever it still held); a fork only
// borrowed the pool and is dropped. Never fails.
Task<void> release_transaction(std::shared_ptr<const void> keep_alive, std::shared_ptr<DatabaseProvider> provider,
                               bool own_connection);

bool same(const std::optional<std::string>& a, const std::string& b);

std::string shared_file_message();

// "database `shop`", "search path other, public": where the tab runs, in words.
std::string place_text(const std::optional<std::string>& database, const std::optional<std::string>& search_path);

}  // namespace korvanest::services::sessions
