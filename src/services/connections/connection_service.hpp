// The saved-connection service: the connections, their groups and their
// order in the local store, and the live side of a connection that the
// edits consult (whether it is active; disconnecting it with its runtime
// password and its subscriptions).
//
// Records leave this service in two forms: decrypted (for callers that use
// the secrets: connect, export, duplicate, URL) and redacted (secrets
// replaced by has-flags, connection-string passwords masked) for everything
// bound for the front end; the *_redacted operations and the tree answer
// the second form.
//
// The non-Task operations block on the store; call them off the event loop
// (run_blocking). The Task operations do that themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/connection/connection_group.hpp"
#include "domain/connection/saved_connection.hpp"
#include "repositories/connection/connection_form.hpp"
#include "repositories/store/storage.hpp"
#include "services/connections/connection_tree.hpp"
#include "services/connections/secret_text.hpp"
#include "support/concurrent_map.hpp"
#include "support/runtime.hpp"

namespace korvanest::providers::database {
class ConnectionPoolManager;
}

namespace korvanest::services::connections {

using domain::connection::ConnectionGroupNode;
using domain::connection::GroupFormData;
using domain::connection::SavedConnection;
using repositories::connection::ConnectionFormData;
using repositories::connection::ConnectionPatchData;

// A live publish/subscribe subscription: its reader stops once `closed` is set.
struct PubSubSubscription {
  std::string connection_id;
  std::shared_ptr<std::atomic<bool>> closed;
};

class ConnectionService {
 public:
  // `pool` may be null (no live connections: nothing is ever active).
  ConnectionService(repositories::store::Storage storage,
                    std::shared_ptr<providers::database::ConnectionPoolManager> pool);

  const repositories::store::Storage& storage() const noexcept { return storage_; }

  // ---- saved connections (blocking) ----
  // Validates, refuses a connection string that still holds the "***" mark,
  // and inserts. Answers the record with the form's settings as received.
  SavedConnection create(const ConnectionFormData& form) const;
  std::vector<SavedConnection> list() const;  // decrypted, not redacted
  std::vector<SavedConnection> list_redacted() const;
  std::vector<SavedConnection> list_favorites_redacted() const;
  std::vector<SavedConnection> list_ungrouped_redacted() const;
  std::vector<SavedConnection> list_by_group_redacted(const std::string& group_id) const;
  std::optional<SavedConnection> get(const std::string& id) const;  // decrypted leniently
  std::optional<SavedConnection> get_redacted(const std::string& id) const;
  // Every secret decrypted; a secret that does not decrypt fails the read.
  std::optional<SavedConnection> get_for_secret_use(const std::string& id) const;
  std::vector<SavedConnection> list_for_secret_use() const;
  // Groups and connections as one tree, redacted.
  ConnectionTree get_tree() const;
  // Re-saves the stored record with the patch's fields; never closes a live
  // connection. RES_001 for an unknown id. Answers the record decrypted.
  SavedConnection patch(const std::string& id, const ConnectionPatchData& patch) const;
  // A new connection from a stored one: "{name} (Copy)" unless a name is
  // given, not a favourite, its secrets encrypted anew. RES_001 for an
  // unknown id. Answers the record decrypted.
  SavedConnection duplicate(const std::string& id, const std::optional<std::string>& new_name,
                            const std::optional<std::string>& target_group_id) const;
  // The connection URL. Its passwords are masked with "***" unless
  // `include_password` (a copy the user explicitly asked for).
  std::string connection_url(const std::string& id, bool include_password) const;
  void move_to_group(const std::string& connection_id, const std::optional<std::string>& target_group_id,
                     std::optional<std::int32_t> position) const;

  // ---- groups (blocking) ----
  std::vector<ConnectionGroupNode> list_groups() const;
  // With its connections, redacted, and an empty list of children.
  std::optional<ConnectionGroupNode> get_group(const std::string& id) const;
  ConnectionGroupNode create_group(const GroupFormData& form) const;
  // `set_parent` / `set_order`: whether the form's parent / order replace the
  // stored ones (a key the front end left out keeps its stored value).
  ConnectionGroupNode update_group(const std::string& id, const GroupFormData& form, bool set_parent,
                                   bool set_order) const;
  void move_group(const std::string& group_id, const std::optional<std::string>& target_parent_id,
                  std::optional<std::int32_t> target_index) const;
  void set_group_expanded(const std::string& id, bool expanded) const;

  // ---- operations that consult the live side ----
  // Saves an edited form; a live connection whose URL the edit changes is
  // closed first (its closing failure stops the edit).
  Task<SavedConnection> update(std::string id, ConnectionFormData form);
  // Closes a live connection, forgets its runtime password and deletes the
  // row; what points at the row by a cascading key (history, backup
  // history) goes with it. A failed close keeps everything.
  Task<void> remove(std::string id);
  Task<void> toggle_favorite(std::string id);
  // Closes the live connections inside the group's subtree, then deletes
  // the subtree with its connections; a failed close deletes nothing.
  Task<void> delete_group(std::string id);
  // Forgets the runtime password, closes the subscriptions, then closes the
  // pooled provider; only the last step can fail.
  Task<void> disconnect(std::string id);
  Task<bool> is_connection_active(std::string id);
  Task<void> close_connection_pool(std::string id);

  // ---- runtime passwords (for this run only, never stored) ----
  void set_runtime_password(const std::string& id, std::string password);
  std::shared_ptr<const SecretText> runtime_password(const std::string& id) const;
  // The password this run holds for the connection (typed at the prompt)
  // replaces the saved one in the working copy; nothing is stored.
  void apply_runtime_password(SavedConnection& connection) const;
  // The removed entry; its text is zeroed when the caller drops it.
  std::optional<std::pair<std::string, std::shared_ptr<SecretText>>> remove_runtime_password(const std::string& id);
  // Empties the map (exit); each removed password is zeroed once its last
  // holder drops it.
  void clear_runtime_passwords();

  // ---- publish/subscribe subscriptions ----
  // Registers a subscription; the answer is its closed flag.
  std::shared_ptr<std::atomic<bool>> add_pubsub_subscription(const std::string& subscription_id,
                                                             const std::string& connection_id);
  bool remove_pubsub_subscription(const std::string& subscription_id);
  void close_connection_subscriptions(const std::string& connection_id);
  // Every subscription of every connection (exit): collected first, then removed.
  void close_all_subscriptions();
  std::size_t pubsub_subscription_count() const { return subscriptions_.size(); }
  std::size_t pubsub_subscription_count(const std::string& connection_id) const;
  // Readers still running (an ended subscription's reader may still be
  // sending its closing message); counted by whoever starts them.
  void pubsub_reader_started() { ++live_readers_; }
  void pubsub_reader_ended() { --live_readers_; }
  int live_pubsub_readers() const { return live_readers_.load(); }

 private:
  repositories::store::Storage storage_;
  std::shared_ptr<providers::database::ConnectionPoolManager> pool_;
  ConcurrentMap<std::string, std::shared_ptr<SecretText>> runtime_passwords_;
  ConcurrentMap<std::string, PubSubSubscription> subscriptions_;
  std::atomic<int> live_readers_{0};
};

// A form that saves the record as it is.
ConnectionFormData form_from_record(const SavedConnection& record);

}  // namespace korvanest::services::connections
