/*
 * Serves saved connections and groups from the store and keeps what belongs to live connections in
 * memory: runtime passwords and subscription flags, next to the pool. Reads come in two kinds,
 * masked copies for display and records with their secrets for building URLs or copies. Forms are
 * validated before the repository writes them. The awaited calls that update or delete first close
 * what is live through disconnect(), which drops the password, flags the subscriptions and closes
 * the pool, and then run the store work as a blocking task.
 */
#include "services/connections/connection_service.hpp"

#include "domain/connection/connection_secrets.hpp"
#include "providers/database/pool/connection_pool_manager.hpp"
#include "providers/database/connection_url/connection_url.hpp"
#include "repositories/connection/connection_repository.hpp"
#include "repositories/connection/group_repository.hpp"
#include "repositories/store/connection_secrets.hpp"
#include "services/connections/connection_moves.hpp"
#include "services/connections/connection_validation.hpp"
#include "services/connections/ordering.hpp"
#include "support/redact.hpp"

namespace korvanest::services::connections {
namespace repo = repositories::connection;

namespace {

std::vector<SavedConnection> redacted(std::vector<SavedConnection> list) {
  for (auto& c : list) domain::connection::redact_connection_secrets(c);
  return list;
}

void redact_tree(std::vector<ConnectionGroupNode>& nodes) {
  for (auto& node : nodes) {
    for (auto& c : node.connections) domain::connection::redact_connection_secrets(c);
    if (node.children) redact_tree(*node.children);
  }
}

// A config that builds no URL gives none instead of an error, so update() can still compare it
// with the stored one.
std::optional<std::string> url_or_none(const domain::connection::ConnectionConfig& config) {
  try {
    return providers::database::connection_url::build_connection_url(config);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

AppError not_found() { return AppError::from_code(ErrorCode::RES_001); }

}  // namespace

// patch(), duplicate() and toggle_favorite() start from this full form, because the repository
// takes a whole form. A field missed here would be written with the form's default.
ConnectionFormData form_from_record(const SavedConnection& record) {
  ConnectionFormData form;
  form.name = record.name;
  form.database_type = record.database_type;
  form.config = record.config;
  if (record.group_id) form.group_id = record.group_id->str();
  form.color = record.color;
  form.icon = record.icon;
  form.favorite = record.favorite;
  form.read_only = record.read_only;
  form.notes = record.notes;
  form.tags = record.tags;
  return form;
}

ConnectionService::ConnectionService(repositories::store::Storage storage,
                                     std::shared_ptr<providers::database::ConnectionPoolManager> pool)
    : storage_(std::move(storage)), pool_(std::move(pool)) {}

// ---- saved connections ------------------------------------------------------

SavedConnection ConnectionService::create(const ConnectionFormData& form) const {
  validate_connection_form(form);
  // Strings shown to the user are masked, and one sent back unchanged would be saved with the mask
  // in place of the password, so it is refused before the insert.
  if (form.config.connection_string &&
      repositories::store::is_redacted_connection_string(*form.config.connection_string)) {
    throw AppError::from_message(ErrorCode::VALID_007, "connection string is redacted; re-enter the password");
  }
  return repo::insert_connection(storage_, form);
}

std::vector<SavedConnection> ConnectionService::list() const { return repo::list_all_connections(storage_); }

std::vector<SavedConnection> ConnectionService::list_redacted() const { return redacted(list()); }

std::vector<SavedConnection> ConnectionService::list_favorites_redacted() const {
  auto all = list_redacted();
  std::erase_if(all, [](const SavedConnection& c) { return !c.favorite; });
  return all;
}

std::vector<SavedConnection> ConnectionService::list_ungrouped_redacted() const {
  return redacted(repo::list_ungrouped_connections(storage_));
}

std::vector<SavedConnection> ConnectionService::list_by_group_redacted(const std::string& group_id) const {
  return redacted(repo::list_connections_by_group(storage_, group_id));
}

std::optional<SavedConnection> ConnectionService::get(const std::string& id) const {
  return repo::get_connection_by_id(storage_, id);
}

std::optional<SavedConnection> ConnectionService::get_redacted(const std::string& id) const {
  auto record = get(id);
  if (record) domain::connection::redact_connection_secrets(*record);
  return record;
}

std::optional<SavedConnection> ConnectionService::get_for_secret_use(const std::string& id) const {
  return repo::get_connection_for_secret_use(storage_, id);
}

std::vector<SavedConnection> ConnectionService::list_for_secret_use() const {
  return repo::list_connections_for_secret_use(storage_);
}

ConnectionTree ConnectionService::get_tree() const {
  auto groups = repo::list_connection_groups(storage_);
  auto connections = list();
  ConnectionTree tree = build_connection_tree(std::move(groups), std::move(connections));
  // Masking comes after the build and has to cover both halves of the tree: the ungrouped list
  // here, the nested groups in redact_tree().
  for (auto& c : tree.ungrouped_connections) domain::connection::redact_connection_secrets(c);
  redact_tree(tree.groups);
  return tree;
}

// Lays the given fields over the stored record and keeps the rest. The config is not among them,
// so the write goes straight to the repository and no live connection is closed.
SavedConnection ConnectionService::patch(const std::string& id, const ConnectionPatchData& patch) const {
  auto record = get(id);
  if (!record) throw not_found();
  ConnectionFormData form = form_from_record(*record);
  if (patch.name) form.name = *patch.name;
  if (patch.color) form.color = patch.color;
  if (patch.icon) form.icon = patch.icon;
  if (patch.favorite) form.favorite = patch.favorite;
  if (patch.read_only) form.read_only = patch.read_only;
  if (patch.notes) form.notes = patch.notes;
  if (patch.tags) form.tags = patch.tags;
  validate_connection_form(form);
  return repo::update_stored_connection(storage_, id, form);
}

SavedConnection ConnectionService::duplicate(const std::string& id, const std::optional<std::string>& new_name,
                                             const std::optional<std::string>& target_group_id) const {
  // Read with its secrets, because the copy needs the password too and create() refuses a masked
  // connection string.
  auto source = get_for_secret_use(id);
  if (!source) throw not_found();
  ConnectionFormData form = form_from_record(*source);
  // Without a new name "Orders" becomes "Orders (Copy)"; without a target group the copy stays in
  // the source's group.
  form.name = new_name ? *new_name : source->name + " (Copy)";
  if (target_group_id) form.group_id = target_group_id;
  form.favorite = false;
  return create(form);
}

std::string ConnectionService::connection_url(const std::string& id, bool include_password) const {
  auto record = get_for_secret_use(id);
  if (!record) throw not_found();
  std::string url = providers::database::connection_url::build_connection_url(record->config);
  // The URL is built from the full record in either case and masked afterwards, so
  // include_password decides only what the caller sees.
  return include_password ? url : redact_secrets(url);
}

void ConnectionService::move_to_group(const std::string& connection_id,
                                      const std::optional<std::string>& target_group_id,
                                      std::optional<std::int32_t> position) const {
  std::optional<std::string> target = target_group_id;
  // An empty id means the top level, as none does; without this the move would look for a group
  // with an empty id.
  if (target && target->empty()) target.reset();
  move_connection_to_group(storage_, connection_id, target, position);
}

// ---- groups -------------------------------------------------------------------

std::vector<ConnectionGroupNode> ConnectionService::list_groups() const {
  return repo::list_connection_groups(storage_);
}

std::optional<ConnectionGroupNode> ConnectionService::get_group(const std::string& id) const {
  auto group = repo::get_group_with_connections(storage_, id);
  if (group) {
    for (auto& c : group->connections) domain::connection::redact_connection_secrets(c);
  }
  return group;
}

ConnectionGroupNode ConnectionService::create_group(const GroupFormData& form) const {
  validate_group_name(form.name);
  return repo::create_connection_group(storage_, form);
}

ConnectionGroupNode ConnectionService::update_group(const std::string& id, const GroupFormData& form, bool set_parent,
                                                    bool set_order) const {
  validate_group_name(form.name);
  // A rename cannot create a loop, so the parent check runs only when the parent is to be written.
  if (set_parent) {
    check_group_parent(id, form.parent_id,
                       [&](const std::string& group) { return repo::group_parent_of(storage_, group); });
  }
  return repo::update_connection_group(storage_, id, form, set_parent, set_order);
}

void ConnectionService::move_group(const std::string& group_id, const std::optional<std::string>& target_parent_id,
                                   std::optional<std::int32_t> target_index) const {
  std::optional<std::string> target = target_parent_id;
  if (target && target->empty()) target.reset();
  move_connection_group(storage_, group_id, target, target_index);
}

void ConnectionService::set_group_expanded(const std::string& id, bool expanded) const {
  repo::set_group_expanded(storage_, id, expanded);
}

// ---- the live side ---------------------------------------------------------------
// Every awaited call is made into a named task first: GCC 12 mishandles
// temporaries (arguments included) that live across a co_await.

Task<SavedConnection> ConnectionService::update(std::string id, ConnectionFormData form) {
  // Closes a live connection only if the new config leads elsewhere: a new name or color keeps it
  // open, another host closes it. Validation runs first, so a refused form closes nothing.
  validate_connection_form(form);
  auto active_check = is_connection_active(id);
  const bool active = co_await std::move(active_check);
  if (active) {
    auto read = [this, id] { return get(id); };
    auto read_task = run_blocking(std::move(read));
    const std::optional<SavedConnection> stored = co_await std::move(read_task);
    bool changed = true;
    // The built URLs are compared in place of the configs; one that builds and one that does not
    // count as changed. A record that is gone leaves changed true.
    if (stored) changed = url_or_none(stored->config) != url_or_none(form.config);
    if (changed) {
      // Closing comes before the write, so the old connection is gone when the new config is
      // stored. It also drops the runtime password, which was given for the old config.
      auto closing = disconnect(id);
      co_await std::move(closing);
    }
  }
  auto write = [this, id, form] { return repo::update_stored_connection(storage_, id, form); };
  auto write_task = run_blocking(std::move(write));
  co_return co_await std::move(write_task);
}

Task<void> ConnectionService::remove(std::string id) {
  auto active_check = is_connection_active(id);
  if (co_await std::move(active_check)) {
    auto closing = disconnect(id);
    co_await std::move(closing);
  }
  (void)remove_runtime_password(id);
  // The password is dropped by now in either case: disconnect() runs only for an active
  // connection, but a password may be held for an inactive one.
  auto erase = [this, id] { repo::delete_connection_row(storage_, id); };
  auto erase_task = run_blocking(std::move(erase));
  co_await std::move(erase_task);
}

Task<void> ConnectionService::toggle_favorite(std::string id) {
  auto read = [this, id] { return get(id); };
  auto read_task = run_blocking(std::move(read));
  const std::optional<SavedConnection> record = co_await std::move(read_task);
  if (!record) throw not_found();
  ConnectionFormData form = form_from_record(*record);
  form.favorite = !record->favorite;
  // Going through update() writes the whole form; its config is the stored one, so the URLs match
  // and a live connection stays open.
  auto saving = update(id, std::move(form));
  (void)co_await std::move(saving);
}

Task<void> ConnectionService::delete_group(std::string id) {
  // The ids must be collected before the rows go, for afterwards the subtree can no longer be
  // walked to find what to close.
  auto collect = [this, id] { return repo::list_subtree_connection_ids(storage_, id); };
  auto collect_task = run_blocking(std::move(collect));
  const std::vector<std::string> connection_ids = co_await std::move(collect_task);
  for (const std::string& connection_id : connection_ids) {
    auto active_check = is_connection_active(connection_id);
    if (co_await std::move(active_check)) {
      auto closing = disconnect(connection_id);
      co_await std::move(closing);
    }
  }
  auto erase = [this, id] { repo::delete_group_subtree(storage_, id); };
  auto erase_task = run_blocking(std::move(erase));
  co_await std::move(erase_task);
}

Task<void> ConnectionService::disconnect(std::string id) {
  (void)remove_runtime_password(id);
  // The flags are set before the pool closes, so a holder can tell a wanted end from a lost
  // connection.
  close_connection_subscriptions(id);
  auto closing = close_connection_pool(id);
  co_await std::move(closing);
}

Task<bool> ConnectionService::is_connection_active(std::string id) {
  // Without a pool no connection counts as active, so update() and remove() go on to the store
  // without a disconnect.
  if (!pool_) co_return false;
  auto check = pool_->is_connection_active(id);
  co_return co_await std::move(check);
}

Task<void> ConnectionService::close_connection_pool(std::string id) {
  if (!pool_) co_return;
  auto closing = pool_->close_connection_pool(id);
  co_await std::move(closing);
}

// ---- runtime passwords and subscriptions ------------------------------------------

void ConnectionService::set_runtime_password(const std::string& id, std::string password) {
  // A second password for the same id replaces the first; whoever still holds the first through
  // its shared pointer keeps a valid object.
  runtime_passwords_.insert_or_assign(id, std::make_shared<SecretText>(std::move(password)));
}

std::shared_ptr<const SecretText> ConnectionService::runtime_password(const std::string& id) const {
  auto found = runtime_passwords_.get(id);
  if (!found) return nullptr;
  return *found;
}

void ConnectionService::apply_runtime_password(SavedConnection& connection) const {
  if (!connection.config.auth) return;
  // Only the record passed in is changed, nothing is stored. A held password wins over a saved
  // one; without one the record stays as it is.
  if (auto held = runtime_password(connection.id.str())) connection.config.auth->password = std::string(held->view());
}

std::optional<std::pair<std::string, std::shared_ptr<SecretText>>> ConnectionService::remove_runtime_password(
    const std::string& id) {
  auto removed = runtime_passwords_.remove(id);
  if (!removed) return std::nullopt;
  // The removed secret is handed back with its id, so a caller can keep it or let it go; the
  // callers in this class discard it.
  return std::make_pair(id, std::move(*removed));
}

void ConnectionService::clear_runtime_passwords() { runtime_passwords_.clear(); }

void ConnectionService::close_all_subscriptions() {
  std::vector<std::string> ids;
  for (const auto& entry : subscriptions_.entries()) ids.push_back(entry.first);
  for (const auto& id : ids) remove_pubsub_subscription(id);
}

std::shared_ptr<std::atomic<bool>> ConnectionService::add_pubsub_subscription(const std::string& subscription_id,
                                                                              const std::string& connection_id) {
  // One flag is shared by the map and the caller: it starts false, and removal sets it true. The
  // caller's copy stays readable after the entry is gone.
  auto closed = std::make_shared<std::atomic<bool>>(false);
  subscriptions_.insert_or_assign(subscription_id, PubSubSubscription{connection_id, closed});
  return closed;
}

bool ConnectionService::remove_pubsub_subscription(const std::string& subscription_id) {
  // Taking the entry out decides who closes it: a second call for the same id finds nothing and
  // returns false.
  auto removed = subscriptions_.remove(subscription_id);
  if (!removed) return false;
  removed->closed->store(true);
  return true;
}

std::size_t ConnectionService::pubsub_subscription_count(const std::string& connection_id) const {
  std::size_t n = 0;
  for (const auto& [id, subscription] : subscriptions_.entries()) {
    if (subscription.connection_id == connection_id) ++n;
  }
  return n;
}

void ConnectionService::close_connection_subscriptions(const std::string& connection_id) {
  // The ids are collected first, so nothing is removed while the entries are being walked.
  std::vector<std::string> ids;
  for (const auto& [id, subscription] : subscriptions_.entries()) {
    if (subscription.connection_id == connection_id) ids.push_back(id);
  }
  for (const auto& id : ids) remove_pubsub_subscription(id);
}

}  // namespace korvanest::services::connections
