/*
 * Moves a connection or a group by reading the target's siblings without the moved item, computing
 * a key from them and writing the new parent and key. Both entry points check existence first,
 * then do their reads and writes in one transaction and share place() for the writing. At the top
 * level the siblings come from two tables merged into one ordered list, so a renumbering may write
 * to both tables, whichever kind of item was moved.
 */
#include "services/connections/connection_moves.hpp"

#include "repositories/connection/connection_repository.hpp"
#include "repositories/connection/group_repository.hpp"
#include "repositories/store/row_mapping.hpp"
#include "services/connections/ordering.hpp"
#include "support/time.hpp"

namespace korvanest::services::connections {
namespace {

using repositories::store::Database;
using repositories::store::Statement;
using repositories::store::Storage;

std::vector<OrderEntry> read_entries(Database& db, std::string_view sql) {
  return repositories::store::query_rows(db, sql, [](const Statement& s) { return OrderEntry{s.text(0), s.int32(1)}; });
}

template <class... A>
std::vector<OrderEntry> read_entries(Database& db, std::string_view sql, const A&... args) {
  return repositories::store::query_rows(
      db, sql, [](const Statement& s) { return OrderEntry{s.text(0), s.int32(1)}; }, args...);
}

// The key an item has now; an unreadable key counts as 0.
std::int32_t current_order(Database& db, bool group, const std::string& id) {
  try {
    return repositories::store::read_sibling_order(db, group, id);
  } catch (const repositories::store::StoreError&) {
    return 0;
  }
}

// Gives every item of a renumbered list its key, in the table that holds it.
void write_renumbered(Database& db, const std::vector<OrderEntry>& entries) {
  for (const auto& e : entries) {
    // Entries carry only an id and a key, not their kind, so the table is found by looking the id
    // up: a count of 0 in connections means the id is taken for a group.
    const auto in_connections = db.query_row("SELECT COUNT(*) FROM connections WHERE id = ?1",
                                             [](const Statement& s) { return s.integer(0); }, e.id);
    Statement s = db.prepare(in_connections > 0 ? "UPDATE connections SET order_index = ?2 WHERE id = ?1"
                                                : "UPDATE connection_groups SET order_index = ?2 WHERE id = ?1");
    s.bind_all(e.id, e.order_index);
    s.run();
  }
}

void place(Database& db, std::string_view update_sql, const std::string& id, const std::optional<std::string>& target,
           const std::vector<OrderEntry>& siblings, std::optional<std::int32_t> index, std::int32_t current) {
  // The plan and the first key are computed from the same siblings, index and current key, before
  // anything is written; the siblings passed in must not hold the moved item.
  const GroupPlacement plan = plan_group_placement(siblings, id, index, current);
  // The key computed before renumbering is written first; renumbering then
  // gives every item, the moved one included, its final key.
  const std::int32_t first_key = compute_group_order_index(siblings, index, current);
  Statement s = db.prepare(update_sql);
  // The SQL of both callers must number its parameters in this order: ?1 id, ?2 target, ?3 key, ?4
  // time.
  s.bind_all(id, target, first_key, format_datetime_rfc3339(now_utc()));
  s.run();
  if (plan.renumbered) write_renumbered(db, *plan.renumbered);
}

}  // namespace

void move_connection_to_group(const Storage& storage, const std::string& connection_id,
                              const std::optional<std::string>& target_group_id, std::optional<std::int32_t> position) {
  // Only existence is asked: nothing of the group's connections is read.
  if (target_group_id && !repositories::connection::group_exists(storage, *target_group_id)) {
    throw AppError::from_message(ErrorCode::RES_005,
                                 "Target group with id '" + *target_group_id + "' does not exist");
  }
  if (!repositories::connection::connection_exists(storage, connection_id)) {
    throw AppError::from_message(ErrorCode::CONN_002, "Connection with id '" + connection_id + "' does not exist");
  }
  // The siblings are read in the same transaction that writes the keys, so the new key is computed
  // from the list it goes into.
  storage.with_transaction([&](Database& db) {
    std::vector<OrderEntry> siblings;
    if (target_group_id) {
      // The moved connection is left out, so the position counts the others only: in A, B, C,
      // moving A to position 1 finds B, C and puts it in front of C.
      siblings = read_entries(db,
                              "SELECT id, order_index FROM connections WHERE group_id = ?1 AND id != ?2 "
                              "ORDER BY order_index",
                              *target_group_id, connection_id);
    } else {
      siblings = merge_root_siblings(
          read_entries(db,
                       "SELECT id, order_index FROM connections WHERE group_id IS NULL AND id != ?1 "
                       "ORDER BY order_index",
                       connection_id),
          read_entries(db, "SELECT id, order_index FROM connection_groups WHERE parent_id IS NULL ORDER BY order_index"));
    }
    // The present key is read only for a given position; without one the item goes last and 0 is
    // passed.
    const std::int32_t current = position ? current_order(db, false, connection_id) : 0;
    place(db, "UPDATE connections SET group_id = ?2, order_index = ?3, updated_at = ?4 WHERE id = ?1", connection_id,
          target_group_id, siblings, position, current);
  });
}

void move_connection_group(const Storage& storage, const std::string& group_id,
                           const std::optional<std::string>& target_parent_id, std::optional<std::int32_t> target_index) {
  if (!repositories::connection::group_exists(storage, group_id)) {
    throw AppError::from_message(ErrorCode::RES_005, "Group with id '" + group_id + "' does not exist");
  }
  if (target_parent_id) {
    if (!repositories::connection::group_exists(storage, *target_parent_id)) {
      throw AppError::from_message(ErrorCode::RES_006,
                                   "Target parent group with id '" + *target_parent_id + "' does not exist");
    }
    // The check asks for one parent id at a time through the callback, so it needs no loaded tree.
    // A move to the root skips it, since it cannot put a group below itself.
    check_group_parent(group_id, target_parent_id, [&](const std::string& id) {
      return repositories::connection::group_parent_of(storage, id);
    });
  }
  storage.with_transaction([&](Database& db) {
    std::vector<OrderEntry> siblings;
    if (target_parent_id) {
      siblings = read_entries(db,
                              "SELECT id, order_index FROM connection_groups WHERE parent_id = ?1 AND id != ?2 "
                              "ORDER BY order_index",
                              *target_parent_id, group_id);
    } else {
      // Only the group list needs the exclusion here, because the moved item is a group and the
      // other list holds connections.
      siblings = merge_root_siblings(
          read_entries(db, "SELECT id, order_index FROM connections WHERE group_id IS NULL ORDER BY order_index"),
          read_entries(db,
                       "SELECT id, order_index FROM connection_groups WHERE parent_id IS NULL AND id != ?1 "
                       "ORDER BY order_index",
                       group_id));
    }
    // The flag true reads the key as a group's, where the connection move passes false.
    const std::int32_t current = target_index ? current_order(db, true, group_id) : 0;
    place(db, "UPDATE connection_groups SET parent_id = ?2, order_index = ?3, updated_at = ?4 WHERE id = ?1",
          group_id, target_parent_id, siblings, target_index, current);
  });
}

}  // namespace korvanest::services::connections
