/*
 * Keeps the quick filters of a table, stored per connection, database and table. Handlers read
 * their arguments first, then do the store work in named lambdas given to run_blocking, which own
 * copies of the storage handle and the key. Saving reads the stored state, changes it and writes
 * it back within one such step.
 */
#include "api/table_filters.hpp"

#include "repositories/store/table_filter_states.hpp"
#include "state/services.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace korvanest::api {
namespace {

namespace store = repositories::store;

// The three names together pick out one state; the same table name in another database or
// connection has its own.
struct TableKey {
  std::string connection_id;
  std::string database_name;
  std::string table_name;
};

TableKey key_args(CommandCall& call) {
  TableKey key;
  key.connection_id = call.string_arg("connectionId");
  key.database_name = call.string_arg("databaseName");
  key.table_name = call.string_arg("tableName");
  return key;
}

}  // namespace

Task<json> table_filters_get(CommandCall& call) {
  auto storage = call.services()->store;
  TableKey key = key_args(call);
  auto read = [storage, key] {
    return store::get_table_filter_state(*storage, key.connection_id, key.database_name, key.table_name);
  };
  auto state = co_await run_blocking(std::move(read));
  // A table with nothing stored answers null, so the page can tell it from a saved but empty
  // filter.
  co_return state ? store::table_filter_state_to_json(*state) : json(nullptr);
}

Task<json> table_filters_save(CommandCall& call) {
  auto storage = call.services()->store;
  TableKey key = key_args(call);
  const std::string text = call.string_arg("filters");
  const bool show = call.arg<bool>("showFilters");
  store::FilterConfig config;
  try {
    // The argument is a text that itself holds JSON, so it is parsed here. This happens before the
    // store step, and text that cannot be parsed fails with VALID_011 and leaves the stored state
    // alone.
    config = store::deserialize_filter_config(text);
  } catch (const store::FilterJsonError& e) {
    throw AppError(ErrorCode::VALID_011, std::string("Failed to parse filters: ") + e.what());
  }
  auto save = [storage, key, config, show] {
    auto state = store::get_table_filter_state(*storage, key.connection_id, key.database_name, key.table_name);
    // Only a first save fills in the key and the creation time; later saves keep the stored ones.
    if (!state) {
      state.emplace();
      state->connection_id = key.connection_id;
      state->database_name = key.database_name;
      state->table_name = key.table_name;
      state->created_at = korvanest::now_utc();
    }
    state->filters = config;
    state->show_filters = show;
    state->updated_at = korvanest::now_utc();
    // An id already present is kept, so a later save writes the same state again under its old id.
    if (state->id.empty()) state->id = new_uuid_string();
    store::save_table_filter_state(*storage, *state);
    return store::table_filter_state_to_json(*state);
  };
  co_return co_await run_blocking(std::move(save));
}

Task<json> table_filters_clear(CommandCall& call) {
  auto storage = call.services()->store;
  TableKey key = key_args(call);
  auto clear = [storage, key] {
    store::delete_table_filter_state(*storage, key.connection_id, key.database_name, key.table_name);
  };
  co_await run_blocking(std::move(clear));
  co_return nullptr;
}

Task<json> table_filters_clear_by_connection(CommandCall& call) {
  auto storage = call.services()->store;
  std::string connection_id = call.string_arg("connectionId");
  // Needs the connection alone and removes its states across all databases and tables.
  auto clear = [storage, connection_id] { store::delete_connection_filter_states(*storage, connection_id); };
  co_await run_blocking(std::move(clear));
  co_return nullptr;
}

}  // namespace korvanest::api
