/*
 * Converts stored rows into saved-query and folder records, and those records into JSON or stored
 * text. On the way in, a statement goes through the row mapper and the fields are then moved into
 * the record; an unknown language or unsuitable tags fall back to a default instead of failing. On
 * the way out, absent optional members are left out of the JSON rather than written as null. The
 * name checks share one blank test that also knows the multi-byte spaces. Nothing here keeps state
 * between calls.
 */
#include "services/queries/saved_query.hpp"


namespace korvanest::services::queries {
namespace {

namespace store = repositories::store;

// Unicode White_Space, as UTF-8 sequences.
constexpr std::string_view kWhiteSpace[] = {
    "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

// Cuts one white-space sequence off the front per pass and gives up at the first pass that finds
// none. A blank followed by a tab is used up and gives true; a blank followed by "a" stops at "a"
// and gives false. Empty text counts as blank.
bool blank(std::string_view text) {
  while (!text.empty()) {
    bool cut = false;
    for (auto ws : kWhiteSpace) {
      // substr shortens the length to what is left, so a text shorter than the sequence simply
      // compares unequal.
      if (text.substr(0, ws.size()) == ws) {
        text.remove_prefix(ws.size());
        cut = true;
        break;
      }
    }
    if (!cut) return false;
  }
  return true;
}

// Anything but an array gives no tags, and items that are not strings are dropped: ["a", 1, "b"]
// yields a and b.
std::vector<std::string> tags_from_json(const json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& item : value) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

// A value beyond the name table gives the first name, sql, instead of reading past its end.
std::string_view query_language_name(QueryLanguage language) {
  const auto i = static_cast<std::size_t>(language);
  return i < std::size(kQueryLanguageNames) ? kQueryLanguageNames[i] : kQueryLanguageNames[0];
}

// Only ASCII letters are folded, whatever the locale. The matching index becomes the enum value,
// so the name table and the enum must keep the same order: "Redis" becomes "redis", matches at
// index 2 and gives QueryLanguage::Redis.
QueryLanguage query_language_from_stored(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::size_t i = 0; i < std::size(kQueryLanguageNames); ++i) {
    if (lower == kQueryLanguageNames[i]) return static_cast<QueryLanguage>(i);
  }
  return QueryLanguage::Sql;
}

// The tags key is present even when there are no tags, as an empty array; the optional members
// appear only when set.
json saved_query_json(const SavedQuery& q) {
  json out = json::object();
  out["id"] = q.id;
  out["name"] = q.name;
  out["query"] = q.query;
  out["queryLanguage"] = std::string(query_language_name(q.language));
  if (q.description) out["description"] = *q.description;
  if (q.folder_id) out["folderId"] = *q.folder_id;
  if (q.position) out["position"] = *q.position;
  out["tags"] = q.tags;
  if (q.last_executed_at) out["lastExecutedAt"] = format_datetime_rfc3339(*q.last_executed_at);
  if (q.execution_count) out["executionCount"] = *q.execution_count;
  if (q.average_execution_time) out["averageExecutionTime"] = *q.average_execution_time;
  out["createdAt"] = format_datetime_rfc3339(q.created_at);
  out["updatedAt"] = format_datetime_rfc3339(q.updated_at);
  return out;
}

json saved_queries_json(const std::vector<SavedQuery>& list) {
  // Starting from an array makes an empty list come out as [] and not as null.
  json out = json::array();
  for (const auto& q : list) out.push_back(saved_query_json(q));
  return out;
}

json query_folder_json(const QueryFolder& f) {
  json out = json::object();
  out["id"] = f.id;
  out["name"] = f.name;
  if (f.parent_id) out["parentId"] = *f.parent_id;
  if (f.connection_id) out["connectionId"] = *f.connection_id;
  if (f.position) out["position"] = *f.position;
  if (f.expanded) out["expanded"] = *f.expanded;
  if (f.description) out["description"] = *f.description;
  if (f.color) out["color"] = *f.color;
  if (f.icon) out["icon"] = *f.icon;
  out["createdAt"] = format_datetime_rfc3339(f.created_at);
  out["updatedAt"] = format_datetime_rfc3339(f.updated_at);
  return out;
}

json query_folders_json(const std::vector<QueryFolder>& list) {
  json out = json::array();
  for (const auto& f : list) out.push_back(query_folder_json(f));
  return out;
}

// The row is taken by value so that its strings can be moved out. The language and tags are
// converted instead, because their stored forms differ from the record's.
SavedQuery saved_query_from_row(store::SavedQueryRow row) {
  SavedQuery q;
  q.id = std::move(row.id);
  q.name = std::move(row.name);
  q.query = std::move(row.query);
  q.language = query_language_from_stored(row.query_language);
  q.description = std::move(row.description);
  q.folder_id = std::move(row.folder_id);
  q.position = row.position;
  q.tags = tags_from_json(row.tags);
  q.last_executed_at = row.last_executed_at;
  q.execution_count = row.execution_count;
  q.average_execution_time = row.average_execution_time;
  q.created_at = row.created_at;
  q.updated_at = row.updated_at;
  return q;
}

SavedQuery read_saved_query(const store::Statement& s) { return saved_query_from_row(store::map_saved_query_row(s)); }

// Fields are carried over one by one, so a new folder column must be added here as well or it is
// lost between row and record.
QueryFolder read_query_folder(const store::Statement& s) {
  store::QueryFolderRow row = store::map_query_folder_row(s);
  QueryFolder f;
  f.id = std::move(row.id);
  f.name = std::move(row.name);
  f.parent_id = std::move(row.parent_id);
  f.connection_id = std::move(row.connection_id);
  f.position = row.position;
  f.expanded = row.expanded;
  f.description = std::move(row.description);
  f.color = std::move(row.color);
  f.icon = std::move(row.icon);
  f.created_at = row.created_at;
  f.updated_at = row.updated_at;
  return f;
}

// The date YYYY-MM-DD fills positions 0 to 9, so position 10 holds the separator:
// 2024-05-06T07:08:09+00:00 becomes 2024-05-06 07:08:09+00:00. This relies on a four-digit year.
std::string stored_time(SystemTime t) {
  std::string s = format_datetime_rfc3339(t);
  s[10] = ' ';
  return s;
}

std::string tags_text(const std::vector<std::string>& tags) { return json(tags).dump(); }

// Only tests the name; white space around other characters is neither removed nor refused.
void validate_query_name(std::string_view name) {
  if (blank(name)) throw AppError(ErrorCode::VALID_004, "Query name cannot be empty");
}

void validate_folder_name(std::string_view name) {
  if (blank(name)) throw AppError(ErrorCode::VALID_004, "Folder name cannot be empty");
}

}  // namespace korvanest::services::queries
