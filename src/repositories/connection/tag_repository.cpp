/*
 * Reads and writes tag rows and turns store failures into AppErrors that name the failed step.
 * Each write is a single statement run through the write helper. Creating and updating then fetch
 * the row again with get_tag, in a second store access, so the caller receives what the table
 * holds rather than an echo of the form.
 */
#include "repositories/connection/tag_repository.hpp"

#include "repositories/store/row_mapping.hpp"
#include "support/uuid.hpp"

namespace korvanest::repositories::connection {
namespace {

using store::Database;
using store::Statement;
using store::StoreError;

const std::string kSelectTags = std::string("SELECT ") + store::kConnectionTagColumns + " FROM connection_tags";

// Being noreturn, it can end a catch block in a function that must return a value.
[[noreturn]] void fail(std::string_view prefix, const StoreError& e) {
  throw AppError(ErrorCode::SYS_003, std::string(prefix) + e.text());
}

Statement prepare(Database& db, const std::string& sql) {
  try {
    return db.prepare(sql);
  } catch (const StoreError& e) {
    fail("Failed to prepare query: ", e);
  }
}

ConnectionTag to_tag(store::ConnectionTagRow row) {
  // Filled by position, so the order here must follow the field order of ConnectionTag.
  return ConnectionTag{std::move(row.id), std::move(row.label), std::move(row.color), row.created_at, row.updated_at};
}

// Runs one write statement; its failure carries `prefix`.
template <class... A>
void write(const store::Storage& storage, std::string_view prefix, std::string_view sql, const A&... args) {
  storage.with_connection([&](Database& db) {
    try {
      Statement s = db.prepare(sql);
      s.bind_all(args...);
      s.run();
    } catch (const StoreError& e) {
      fail(prefix, e);
    }
  });
}

}  // namespace

std::string new_tag_id() { return "tag-" + new_uuid_string(); }

std::string format_tag_timestamp(SystemTime t) {
  std::string text = format_datetime_rfc3339(t);
  // Index 10 is the place right after the ten characters of the date: "2026-03-01T14:05:09"
  // becomes "2026-03-01 14:05:09". The size test keeps shorter text from being indexed past its
  // end.
  if (text.size() > 10 && text[10] == 'T') text[10] = ' ';
  return text;
}

std::vector<ConnectionTag> list_tags(const store::Storage& storage) {
  return storage.with_connection([&](Database& db) {
    Statement s = prepare(db, kSelectTags + " ORDER BY label");
    std::vector<ConnectionTag> out;
    for (;;) {
      // Stepping and mapping have separate try blocks so that the message tells a failing query
      // from a row whose content cannot be read.
      try {
        if (!s.step()) break;
      } catch (const StoreError& e) {
        fail("Failed to query tags: ", e);
      }
      try {
        out.push_back(to_tag(store::map_connection_tag_row(s)));
      } catch (const StoreError& e) {
        fail("Failed to read tag row: ", e);
      }
    }
    return out;
  });
}

std::optional<ConnectionTag> get_tag(const store::Storage& storage, std::string_view id) {
  return storage.with_connection([&](Database& db) -> std::optional<ConnectionTag> {
    // Prepared outside the try block because the helper already reports its own failure; binding,
    // stepping and mapping share the prefix below.
    Statement s = prepare(db, kSelectTags + " WHERE id = ?1");
    try {
      s.bind_all(id);
      if (!s.step()) return std::nullopt;
      return to_tag(store::map_connection_tag_row(s));
    } catch (const StoreError& e) {
      fail("Failed to query tag: ", e);
    }
  });
}

ConnectionTag create_tag(const store::Storage& storage, const ConnectionTagFormData& form) {
  // The id is made here, not taken from the form, and is kept for the read-back.
  const std::string id = new_tag_id();
  const std::string stamp = format_tag_timestamp(now_utc());
  write(storage, "Failed to create tag: ",
        "INSERT INTO connection_tags (id, label, color, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5)", id,
        form.label, form.color, stamp, stamp);
  auto tag = get_tag(storage, id);
  if (!tag) throw AppError::from_message(ErrorCode::RES_001, "Tag not found after creation");
  return std::move(*tag);
}

ConnectionTag update_tag(const store::Storage& storage, std::string_view id, const ConnectionTagFormData& form) {
  const std::string stamp = format_tag_timestamp(now_utc());
  write(storage, "Failed to update tag: ",
        "UPDATE connection_tags SET label = ?1, color = ?2, updated_at = ?3 WHERE id = ?4", form.label, form.color,
        stamp, id);
  // An UPDATE that matches no row is not a store error, so this read-back is what detects an
  // unknown id.
  auto tag = get_tag(storage, id);
  if (!tag) throw AppError::from_message(ErrorCode::RES_001, "Tag not found after update");
  return std::move(*tag);
}

void delete_tag(const store::Storage& storage, std::string_view id) {
  write(storage, "Failed to delete tag: ", "DELETE FROM connection_tags WHERE id = ?1", id);
}

}  // namespace korvanest::repositories::connection
