// Folder statements. Parent links are walked iteratively with a visited set,
// so a loop already in the store (written by an older version) ends the walk
// instead of hanging it; new loops are refused before they are written.
#include <unordered_set>

#include "services/queries/saved_query_store.hpp"
#include "support/uuid.hpp"

namespace korvanest::services::queries {
namespace {

namespace store = repositories::store;
using store::Database;

// The column list is one shared constant, so the rows suit read_query_folder. The clauses are
// pasted in as raw SQL: callers pass fixed text only and bind values through ?1.
std::string select_folders(std::string_view clauses) {
  return std::string("SELECT ") + store::kQueryFolderColumns + " FROM query_folders " + std::string(clauses);
}

// An unknown id and a folder at the root both give nullopt, so a caller cannot tell a missing
// folder from a root one.
std::optional<std::string> parent_of(Database& db, const std::string& id) {
  store::Statement s = db.prepare("SELECT parent_id FROM query_folders WHERE id = ?1");
  s.bind_all(id);
  if (!s.step()) return std::nullopt;
  return s.optional_text(0);
}

// QUERY_009 when `parent` is the folder itself or lies below it, or when the
// folder is the default one and `parent` names any folder.
void check_new_parent(Database& db, const std::string& id, const std::optional<std::string>& parent) {
  // No parent means the root level, which is open to any folder, the default one included.
  if (!parent) return;
  if (*parent == id) throw AppError(ErrorCode::QUERY_009, "Cannot move folder to itself");
  if (id == kDefaultFolderId) {
    throw AppError(ErrorCode::QUERY_009, "The default Uncategorized folder stays at the root level");
  }
  // The walk climbs from the proposed parent towards the root, looking for the folder being moved.
  // With A above B above C, moving A under C visits C, B and then A, and throws; moving C under A
  // visits only A and passes.
  std::unordered_set<std::string> visited;
  std::optional<std::string> at = parent;
  // insert reports false for an id already seen, which ends a loop that does not contain the moved
  // folder without an error. A parent id that has no row also ends the walk, after one pass.
  while (at && visited.insert(*at).second) {
    if (*at == id) throw AppError(ErrorCode::QUERY_009, "Cannot move a folder into one of its own subfolders");
    at = parent_of(db, *at);
  }
}

// The folder and all below it, each once, parents before their children.
std::vector<std::string> collect_folder_subtree(Database& db, const std::string& id) {
  // The starting id goes in first without a check that it has a row. For a root R with children A
  // and B, and A1 below A, the result is R, A, A1, B.
  std::vector<std::string> order;
  std::unordered_set<std::string> visited{id};
  std::vector<std::string> pending{id};
  store::Statement children = db.prepare("SELECT id FROM query_folders WHERE parent_id = ?1");
  while (!pending.empty()) {
    std::string at = std::move(pending.back());
    pending.pop_back();
    order.push_back(at);
    // One prepared statement serves every folder. SQLite refuses new bindings on a statement that
    // has been stepped and not reset, so the reset must come before bind_all.
    children.reset();
    children.bind_all(at);
    std::vector<std::string> found;
    while (children.step()) {
      std::string child = children.text(0);
      // Ids are marked when found, not when popped, so an id that leads back into the walk is
      // never pushed a second time.
      if (visited.insert(child).second) found.push_back(std::move(child));
    }
    // Reversed onto the stack, so the walk is depth-first in store order.
    pending.insert(pending.end(), found.rbegin(), found.rend());
  }
  return order;
}

void run_with_id(Database& db, std::string_view sql, const std::string& id) {
  store::Statement s = db.prepare(sql);
  s.bind_all(id);
  s.run();
}

}  // namespace

// Can be called again and again: OR IGNORE leaves an existing row with this id as it is, with its
// name, place and times. The fixed id is returned without reading the row back.
std::string ensure_default_folder(const Storage& s) {
  const std::string now = stored_time(now_utc());
  s.with_transaction([&](Database& db) {
    store::Statement st = db.prepare(
        "INSERT OR IGNORE INTO query_folders (id, name, parent_id, connection_id, position, expanded, description, "
        "color, icon, created_at, updated_at) VALUES (?1, 'Uncategorized', NULL, NULL, 0, 1, "
        "'Default folder for uncategorized queries', NULL, NULL, ?2, ?2)");
    st.bind_all(std::string(kDefaultFolderId), now);
    st.run();
  });
  return std::string(kDefaultFolderId);
}

std::vector<QueryFolder> list_query_folders(const Storage& s) {
  return s.with_connection(
      [&](Database& db) { return store::query_rows(db, select_folders("ORDER BY position, name"), read_query_folder); });
}

// Folders without a connection belong to every connection's list, so the default folder, inserted
// with a NULL connection, appears here too.
std::vector<QueryFolder> list_query_folders_for_connection(const Storage& s, const std::string& connection_id) {
  return s.with_connection([&](Database& db) {
    return store::query_rows(db, select_folders("WHERE connection_id = ?1 OR connection_id IS NULL ORDER BY position, name"),
                             read_query_folder, connection_id);
  });
}

std::optional<QueryFolder> get_query_folder(const Storage& s, const std::string& id) {
  return s.with_connection([&](Database& db) -> std::optional<QueryFolder> {
    store::Statement st = db.prepare(select_folders("WHERE id = ?1"));
    st.bind_all(id);
    if (!st.step()) return std::nullopt;
    return read_query_folder(st);
  });
}

// An empty id gets a new one, and the caller's times are replaced by the current time. The record
// is taken by value, so the returned copy carries the id and times that were written.
QueryFolder insert_query_folder(const Storage& s, QueryFolder f) {
  return s.with_transaction([&](Database& db) {
    if (f.id.empty()) f.id = new_uuid_string();
    f.created_at = f.updated_at = now_utc();
    store::Statement st = db.prepare(
        "INSERT INTO query_folders (id, name, parent_id, connection_id, position, expanded, description, color, icon, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    st.bind_all(f.id, f.name, f.parent_id, f.connection_id, f.position, f.expanded.value_or(false), f.description,
                f.color, f.icon, stored_time(f.created_at), stored_time(f.updated_at));
    st.run();
    return f;
  });
}

// Every column except id and created_at is overwritten from the record, so the caller must pass a
// complete folder, not just the changed fields.
QueryFolder update_query_folder(const Storage& s, QueryFolder f) {
  return s.with_transaction([&](Database& db) {
    // Only a new parent is checked: a rename must not fail on an old loop.
    if (parent_of(db, f.id) != f.parent_id) check_new_parent(db, f.id, f.parent_id);
    f.updated_at = now_utc();
    store::Statement st = db.prepare(
        "UPDATE query_folders SET name = ?1, parent_id = ?2, connection_id = ?3, position = ?4, expanded = ?5, "
        "description = ?6, color = ?7, icon = ?8, updated_at = ?9 WHERE id = ?10");
    st.bind_all(f.name, f.parent_id, f.connection_id, f.position, f.expanded.value_or(false), f.description, f.color,
                f.icon, stored_time(f.updated_at), f.id);
    st.run();
    // SQLite counts matched rows even when their values stay the same, so zero means that no
    // folder has this id.
    if (db.changes() == 0) throw AppError::from_code(ErrorCode::QUERY_008);
    return f;
  });
}

// Without a target the folder goes to the root: the parent check returns at once and NULL is
// bound. The test for the folder itself comes first so that this mistake is refused before a
// transaction is opened.
void move_query_folder(const Storage& s, const std::string& id, const std::optional<std::string>& target) {
  if (target && *target == id) throw AppError(ErrorCode::QUERY_009, "Cannot move folder to itself");
  s.with_transaction([&](Database& db) {
    check_new_parent(db, id, target);
    store::Statement st = db.prepare("UPDATE query_folders SET parent_id = ?2, updated_at = ?3 WHERE id = ?1");
    st.bind_all(id, target, stored_time(now_utc()));
    st.run();
  });
}

// One statement needs no explicit transaction. The change also moves updated_at, and an id without
// a row changes nothing and raises no error.
void toggle_query_folder_expanded(const Storage& s, const std::string& id, bool expanded) {
  s.with_connection([&](Database& db) {
    store::Statement st = db.prepare("UPDATE query_folders SET expanded = ?2, updated_at = ?3 WHERE id = ?1");
    st.bind_all(id, expanded, stored_time(now_utc()));
    st.run();
  });
}

// Removes the folder, everything below it and the saved queries in all of them; the queries are
// not moved to the default folder.
void delete_query_folder(const Storage& s, const std::string& id) {
  if (id == kDefaultFolderId) {
    throw AppError(ErrorCode::RES_008, "Cannot delete the default Uncategorized folder");
  }
  s.with_transaction([&](Database& db) {
    std::vector<std::string> subtree = collect_folder_subtree(db, id);
    // A default folder that an older version let sink below another one
    // keeps its place (and its queries): it goes back to the root.
    if (std::erase(subtree, std::string(kDefaultFolderId)) > 0) {
      // Erasing the default id from the list would still leave its subfolders marked for deletion.
      // With P above the default folder above X, the first walk gives P, default, X; once the
      // default folder is detached, the second gives only P.
      run_with_id(db, "UPDATE query_folders SET parent_id = NULL WHERE id = ?1", std::string(kDefaultFolderId));
      subtree = collect_folder_subtree(db, id);
    }
    for (const auto& f : subtree) run_with_id(db, "DELETE FROM saved_queries WHERE folder_id = ?1", f);
    // The list holds parents before children, so going backwards deletes the lower folders first:
    // P, C, G is removed as G, C, P.
    for (auto it = subtree.rbegin(); it != subtree.rend(); ++it) {
      run_with_id(db, "DELETE FROM query_folders WHERE id = ?1", *it);
    }
  });
}

}  // namespace korvanest::services::queries
