/*
 * Reads and writes the rows of saved_queries through short prepared statements, each run inside a
 * connection or transaction scope that Storage opens. The SELECTs share one column list and one
 * row reader, and both ways of creating a row end in the same INSERT. Query text handed in by a
 * caller is masked before the transaction starts, so the stored row and the returned object hold
 * the same masked text. Being a favorite has no column of its own: it is read from position.
 * Insert, update, toggle, move and duplicate all stamp updated_at, which orders the recent list
 * and the search results.
 */
#include "services/queries/saved_query_store.hpp"

#include "support/redact.hpp"
#include "support/uuid.hpp"

namespace korvanest::services::queries {
namespace {

namespace store = repositories::store;
using store::Database;

// Callers pass only fixed clause text here; ids, limits and search patterns are bound as
// parameters and never joined into the SQL.
std::string select_queries(std::string_view clauses) {
  return std::string("SELECT ") + store::kSavedQueryColumns + " FROM saved_queries " + std::string(clauses);
}

// The 14 placeholders follow the column list, and insert_row binds by position. A new column needs
// a change in the list, the placeholders and the bind_all call together.
constexpr std::string_view kInsertQuery =
    "INSERT INTO saved_queries (id, name, database, query, query_language, description, folder_id, position, tags, "
    "last_executed_at, execution_count, average_execution_time, created_at, updated_at"
    ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)";

// Keeps an absent time absent, so a query that was never run has no last_executed_at instead of a
// made-up one.
std::optional<std::string> stored(const std::optional<SystemTime>& t) {
  if (!t) return std::nullopt;
  return stored_time(*t);
}

void insert_row(Database& db, const SavedQuery& q) {
  store::Statement s = db.prepare(kInsertQuery);
  // Argument order is the placeholder order ?1 to ?14. The third value, for the database column,
  // is always bound as absent.
  s.bind_all(q.id, q.name, std::nullopt, q.query, std::string(query_language_name(q.language)), q.description,
             q.folder_id, q.position, tags_text(q.tags), stored(q.last_executed_at), q.execution_count,
             q.average_execution_time, stored_time(q.created_at), stored_time(q.updated_at));
  s.run();
}

// Takes an open Database instead of Storage so that duplicate_saved_query can read inside its own
// transaction; get_saved_query wraps the same lookup in a connection scope.
std::optional<SavedQuery> find_query(Database& db, const std::string& id) {
  store::Statement s = db.prepare(select_queries("WHERE id = ?1"));
  s.bind_all(id);
  if (!s.step()) return std::nullopt;
  return read_saved_query(s);
}

}  // namespace

std::string like_pattern(std::string_view term) {
  std::string out = "%";
  for (char c : term) {
    // The backslash has to be escaped as well, or one typed by the user would act on the character
    // after it. The term 50%_a becomes %50\%\_a%, and an empty term becomes %%, which matches any
    // text that is not NULL.
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

std::optional<SavedQuery> get_saved_query(const Storage& s, const std::string& id) {
  return s.with_connection([&](Database& db) { return find_query(db, id); });
}

SavedQuery insert_saved_query(const Storage& s, SavedQuery q) {
  q.query = mask_sql_secret_literals(q.query);  // a typed password is never stored
  return s.with_transaction([&](Database& db) {
    // An id supplied by the caller is kept; only an empty one is replaced. Both time stamps come
    // from a single now_utc() call, so they are equal on a new row.
    if (q.id.empty()) q.id = new_uuid_string();
    q.created_at = q.updated_at = now_utc();
    insert_row(db, q);
    return q;
  });
}

// Replaces the whole editable row, so the caller must pass every field and not just the changed
// ones: an empty optional overwrites what was stored. created_at is not written, and the returned
// object carries whatever value the caller put there.
SavedQuery update_saved_query(const Storage& s, SavedQuery q) {
  q.query = mask_sql_secret_literals(q.query);
  return s.with_transaction([&](Database& db) {
    q.updated_at = now_utc();
    store::Statement st = db.prepare(
        "UPDATE saved_queries SET name = ?1, database = ?2, query = ?3, query_language = ?4, description = ?5, "
        "folder_id = ?6, position = ?7, tags = ?8, last_executed_at = ?9, execution_count = ?10, "
        "average_execution_time = ?11, updated_at = ?12 WHERE id = ?13");
    st.bind_all(q.name, std::nullopt, q.query, std::string(query_language_name(q.language)), q.description, q.folder_id,
                q.position, tags_text(q.tags), stored(q.last_executed_at), q.execution_count, q.average_execution_time,
                stored_time(q.updated_at), q.id);
    st.run();
    // Must follow run() directly, since changes() reports on the latest statement. SQLite counts a
    // matched row even when its values stay the same, so zero means that no row has this id.
    if (db.changes() == 0) throw AppError::from_code(ErrorCode::QUERY_007);
    return q;
  });
}

std::vector<SavedQuery> list_saved_queries(const Storage& s) {
  return s.with_connection([&](Database& db) {
    // SQLite sorts NULL first in ascending order, so queries without a position come before the
    // positioned ones, newest change first among themselves.
    return store::query_rows(db, select_queries("ORDER BY position, updated_at DESC"), read_saved_query);
  });
}

// Recent means recently changed, not recently run: moving a query or toggling its favorite state
// also brings it to the front. In SQLite a limit of 0 gives no rows and a negative one removes the
// limit.
std::vector<SavedQuery> list_recent_saved_queries(const Storage& s, std::int64_t limit) {
  return s.with_connection([&](Database& db) {
    return store::query_rows(db, select_queries("ORDER BY updated_at DESC LIMIT ?1"), read_saved_query, limit);
  });
}

std::vector<SavedQuery> list_favorite_saved_queries(const Storage& s) {
  return s.with_connection([&](Database& db) {
    // Position doubles as the favorite mark: values below 100 count, and NULL does not. The toggle
    // writes 1, which falls in this range.
    return store::query_rows(db, select_queries("WHERE position IS NOT NULL AND position < 100 ORDER BY position, name"),
                             read_saved_query);
  });
}

std::vector<SavedQuery> list_saved_queries_by_folder(const Storage& s, const std::string& folder_id) {
  return s.with_connection([&](Database& db) {
    return store::query_rows(db, select_queries("WHERE folder_id = ?1 ORDER BY position, name"), read_saved_query,
                             folder_id);
  });
}

std::vector<SavedQuery> search_saved_queries(const Storage& s, const std::string& term) {
  const std::string pattern = like_pattern(term);
  return s.with_connection([&](Database& db) {
    // ESCAPE applies only to the LIKE it follows, so each of the four needs its own. The pattern
    // is bound once and reused as ?1. A NULL description yields NULL, not a match, and leaves the
    // other three tests to decide.
    return store::query_rows(db,
                             select_queries("WHERE name LIKE ?1 ESCAPE '\\' OR query LIKE ?1 ESCAPE '\\' OR "
                                            "description LIKE ?1 ESCAPE '\\' OR tags LIKE ?1 ESCAPE '\\' "
                                            "ORDER BY updated_at DESC"),
                             read_saved_query, pattern);
  });
}

// Flips the state in one UPDATE without reading first: NULL becomes 1, and any set position
// becomes NULL, so the earlier number is not kept. An id that matches no row changes nothing and
// raises no error.
void toggle_saved_query_favorite(const Storage& s, const std::string& id) {
  s.with_connection([&](Database& db) {
    store::Statement st = db.prepare(
        "UPDATE saved_queries SET position = CASE WHEN position IS NULL THEN 1 ELSE NULL END, updated_at = ?2 "
        "WHERE id = ?1");
    st.bind_all(id, stored_time(now_utc()));
    st.run();
  });
}

void move_saved_query(const Storage& s, const std::string& id, const std::optional<std::string>& folder_id) {
  s.with_connection([&](Database& db) {
    store::Statement st = db.prepare("UPDATE saved_queries SET folder_id = ?2, updated_at = ?3 WHERE id = ?1");
    // An absent folder_id is written as such and takes the query out of its folder.
    st.bind_all(id, folder_id, stored_time(now_utc()));
    st.run();
  });
}

SavedQuery duplicate_saved_query(const Storage& s, const std::string& id, const std::optional<std::string>& new_name,
                                 const std::optional<std::string>& target_folder_id) {
  return s.with_transaction([&](Database& db) {
    auto source = find_query(db, id);
    if (!source) throw store::StoreError::no_row();
    // Starting from a full copy keeps text, language, description, tags and position, so the copy
    // of a favorite is a favorite too. The run statistics are reset below because the copy itself
    // has never been executed.
    SavedQuery copy = *source;
    copy.id = new_uuid_string();
    copy.name = new_name ? *new_name : source->name + " (Copy)";
    copy.created_at = copy.updated_at = now_utc();
    copy.last_executed_at.reset();
    copy.execution_count.reset();
    copy.average_execution_time.reset();
    // Without a target the copy stays in the source's folder; an absent target does not mean the
    // root.
    if (target_folder_id) copy.folder_id = target_folder_id;
    insert_row(db, copy);
    return copy;
  });
}

void delete_saved_query(const Storage& s, const std::string& id) {
  s.with_transaction([&](Database& db) {
    store::Statement st = db.prepare("DELETE FROM saved_queries WHERE id = ?1");
    st.bind_all(id);
    st.run();
    if (db.changes() == 0) throw AppError::from_code(ErrorCode::QUERY_007);
  });
}

}  // namespace korvanest::services::queries
