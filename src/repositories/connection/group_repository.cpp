/*
 * Runs the SQL for the connection_groups table and turns its rows into ConnectionGroupNode values.
 * Reads go through the store's row mapper and then to_node; writes bind the form's fields straight
 * into a statement. Creating, updating and deleting a subtree take several statements, so each
 * does its work inside one transaction callback. Listing and deleting a subtree share one
 * recursive query, and the deletion relies on the order in which that query yields the groups.
 */
#include "repositories/connection/group_repository.hpp"

#include "repositories/connection/connection_repository.hpp"
#include "repositories/store/row_mapping.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace korvanest::repositories::connection {
namespace {

using domain::connection::SharedText;
using store::Database;
using store::Statement;

// Ends without a WHERE or ORDER BY so that each caller can append its own. The column list comes
// from the same header as map_connection_group_row, which reads the columns back, so the two have
// to agree.
const std::string kSelectGroups = std::string("SELECT ") + store::kConnectionGroupColumns + " FROM connection_groups";

// UNION, not UNION ALL: a loop in stored parent links would otherwise make
// the recursion endless. The queue keeps the group first, then its
// descendants level by level.
constexpr const char* kSubtreeGroups =
    "WITH RECURSIVE group_tree(id) AS ("
    " SELECT id FROM connection_groups WHERE id = ?1"
    " UNION"
    " SELECT cg.id FROM connection_groups cg JOIN group_tree gt ON cg.parent_id = gt.id"
    ") ";

// Takes the row by value so that its strings can be moved out. A null parent_id leaves the node's
// parent unset, which marks a root group. Connections and children are not filled in here;
// get_group_with_connections does that for a single group.
ConnectionGroupNode to_node(store::ConnectionGroupRow row) {
  ConnectionGroupNode g;
  g.id = SharedText(std::move(row.id));
  g.name = std::move(row.name);
  g.description = std::move(row.description);
  g.color = std::move(row.color);
  g.icon = std::move(row.icon);
  g.expanded = row.expanded;
  if (row.parent_id) g.parent_id = SharedText(std::move(*row.parent_id));
  g.order = row.order_index;
  g.created_at = row.created_at;
  g.updated_at = row.updated_at;
  return g;
}

// Works on an open Database rather than on the storage, so update_connection_group can call it
// before and after its UPDATE inside the same transaction.
std::optional<ConnectionGroupNode> read_group(Database& db, std::string_view id) {
  Statement s = db.prepare(kSelectGroups + " WHERE id = ?1");
  s.bind_all(id);
  if (!s.step()) return std::nullopt;
  return to_node(store::map_connection_group_row(s));
}

// The statement must take the id as its one parameter and yield the wanted ids in column 0.
std::vector<std::string> read_ids(Database& db, const std::string& sql, std::string_view id) {
  return store::query_rows(db, sql, [](const Statement& s) { return s.text(0); }, id);
}

}  // namespace

std::vector<ConnectionGroupNode> list_connection_groups(const Storage& storage) {
  auto rows = storage.with_connection([&](Database& db) {
    return store::query_rows(db, kSelectGroups + " ORDER BY order_index", store::map_connection_group_row);
  });
  // The conversion to nodes happens after the store callback has returned, so the store is held
  // for the query alone.
  std::vector<ConnectionGroupNode> out;
  out.reserve(rows.size());
  for (auto& row : rows) out.push_back(to_node(std::move(row)));
  return out;
}

std::optional<ConnectionGroupNode> get_group_with_connections(const Storage& storage, std::string_view id) {
  auto group = storage.with_connection([&](Database& db) { return read_group(db, id); });
  if (!group) return std::nullopt;
  // This call takes the storage itself, not an open connection, so it runs after the first
  // callback has ended. An unknown id has already returned by then.
  group->connections = list_connections_by_group(storage, id);
  // Makes the list of children present but empty, which differs from leaving it unset.
  group->children.emplace();
  return group;
}

bool group_exists(const Storage& storage, std::string_view id) {
  return storage.with_connection([&](Database& db) {
    Statement s = db.prepare("SELECT 1 FROM connection_groups WHERE id = ?1");
    s.bind_all(id);
    return s.step();
  });
}

std::optional<std::optional<std::string>> group_parent_of(const Storage& storage, const std::string& id) {
  return storage.with_connection([&](Database& db) -> std::optional<std::optional<std::string>> {
    Statement s = db.prepare("SELECT parent_id FROM connection_groups WHERE id = ?1");
    s.bind_all(id);
    if (!s.step()) return std::nullopt;
    // The value is wrapped as a whole: a null parent_id gives a filled outer optional around an
    // empty inner one, unlike the nullopt above for a missing row. Callers must test the outer
    // level first.
    return s.optional_text(0);
  });
}

ConnectionGroupNode create_connection_group(const Storage& storage, const GroupFormData& form) {
  return storage.with_transaction([&](Database& db) {
    const SystemTime now = now_utc();
    std::string id = new_uuid_string();
    std::int32_t order = 0;
    if (form.order) {
      order = *form.order;
    } else {
      // Siblings with a highest order of 200 give 300; with no siblings MAX is null, so -100 + 100
      // gives 0. IS rather than = lets a null parent match the root groups, since = never matches
      // null. Reading the maximum in the same transaction as the insert keeps the two steps
      // together.
      order = db.query_row(
          "SELECT COALESCE(MAX(order_index), -100) + 100 FROM connection_groups WHERE parent_id IS ?1",
          [](const Statement& s) { return s.int32(0); }, form.parent_id);
    }
    const std::string stamp = format_datetime_rfc3339(now);
    Statement s = db.prepare(
        "INSERT INTO connection_groups (id, name, description, parent_id, color, icon, expanded, order_index, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    s.bind_all(id, form.name, form.description, form.parent_id, form.color, form.icon, false, order, stamp, stamp);
    s.run();

    // The answer is built from the values just bound, without reading the row back.
    ConnectionGroupNode g;
    g.id = SharedText(std::move(id));
    g.name = form.name;
    g.description = form.description;
    g.color = form.color;
    g.icon = form.icon;
    if (form.parent_id) g.parent_id = SharedText(*form.parent_id);
    g.order = order;
    g.created_at = now;
    g.updated_at = now;
    return g;
  });
}

ConnectionGroupNode update_connection_group(const Storage& storage, std::string_view id, const GroupFormData& form,
                                            bool set_parent, bool set_order) {
  return storage.with_transaction([&](Database& db) {
    // Read first for two reasons: an unknown id stops here before anything is written, and the
    // stored parent and order are needed when the flags say to keep them.
    auto current = read_group(db, id);
    if (!current) throw AppError::from_message(ErrorCode::RES_001, "Group not found");
    // With set_parent, an empty parent in the form moves the group to the root. Without it the
    // form's parent is ignored: a stored parent "a" stays "a" even if the form says "b", and a
    // root group stays a root group.
    std::optional<std::string> parent = form.parent_id;
    if (!set_parent && current->parent_id) parent = current->parent_id->str();
    if (!set_parent && !current->parent_id) parent.reset();
    // Both the flag and a value are needed; set_order with no order in the form keeps the stored
    // one.
    const std::int32_t order = set_order && form.order ? *form.order : current->order;
    Statement s = db.prepare(
        "UPDATE connection_groups SET name = ?2, description = ?3, parent_id = ?4, color = ?5, icon = ?6, "
        "order_index = ?7, updated_at = ?8 WHERE id = ?1");
    s.bind_all(id, form.name, form.description, parent, form.color, form.icon, order,
               format_datetime_rfc3339(now_utc()));
    s.run();
    // Reads the row again so that the answer carries the new time stamp and the columns the UPDATE
    // leaves alone, such as expanded and created_at.
    auto updated = read_group(db, id);
    if (!updated) throw AppError::from_message(ErrorCode::RES_001, "Group not found");
    return std::move(*updated);
  });
}

void set_group_expanded(const Storage& storage, std::string_view id, bool expanded) {
  storage.with_connection([&](Database& db) {
    // Leaves updated_at as it was, so folding a group open or shut does not count as an edit.
    Statement s = db.prepare("UPDATE connection_groups SET expanded = ?2 WHERE id = ?1");
    s.bind_all(id, expanded);
    s.run();
  });
}

std::vector<std::string> list_subtree_connection_ids(const Storage& storage, std::string_view group_id) {
  return storage.with_connection([&](Database& db) {
    return read_ids(db,
                    std::string(kSubtreeGroups) +
                        "SELECT c.id FROM connections c WHERE c.group_id IN (SELECT id FROM group_tree)",
                    group_id);
  });
}

void delete_group_subtree(const Storage& storage, std::string_view group_id) {
  storage.with_transaction([&](Database& db) {
    // The ids are collected before any deletion, because the walk follows parent links that the
    // deletions below remove.
    const auto groups = read_ids(db, std::string(kSubtreeGroups) + "SELECT id FROM group_tree", group_id);
    for (const auto& id : groups) {
      Statement s = db.prepare("DELETE FROM connections WHERE group_id = ?1");
      s.bind_all(id);
      s.run();
    }
    // Goes backwards so that the deepest groups go first. For A with child B and grandchild C the
    // list is A, B, C and the deletions run C, B, A, so no parent is removed while a child row
    // still points at it.
    for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
      Statement s = db.prepare("DELETE FROM connection_groups WHERE id = ?1");
      s.bind_all(*it);
      s.run();
    }
  });
}

}  // namespace korvanest::repositories::connection
