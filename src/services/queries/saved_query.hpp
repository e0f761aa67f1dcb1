// The saved-query and folder records, their JSON for the front end and their
// stored rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "repositories/store/row_mapping.hpp"
#include "support/app_error.hpp"
#include "support/time.hpp"

namespace korvanest::services::queries {

enum class QueryLanguage : std::uint8_t { Sql, Mongodb, Redis, Cql, Elasticsearch };
inline constexpr std::string_view kQueryLanguageNames[] = {"sql", "mongodb", "redis", "cql", "elasticsearch"};
std::string_view query_language_name(QueryLanguage language);
// Lower-cased, then matched; any other word is sql.
QueryLanguage query_language_from_stored(std::string_view text);

struct SavedQuery {
  std::string id;
  std::string name;
  std::string query;
  QueryLanguage language = QueryLanguage::Sql;
  std::optional<std::string> description;
  std::optional<std::string> folder_id;
  std::optional<std::int32_t> position;
  std::vector<std::string> tags;
  std::optional<SystemTime> last_executed_at;
  std::optional<std::int32_t> execution_count;
  std::optional<std::int32_t> average_execution_time;
  SystemTime created_at{};
  SystemTime updated_at{};
};

struct QueryFolder {
  std::string id;
  std::string name;
  std::optional<std::string> parent_id;
  std::optional<std::string> connection_id;
  std::optional<std::int32_t> position;
  std::optional<bool> expanded;
  std::optional<std::string> description;
  std::optional<std::string> color;
  std::optional<std::string> icon;
  SystemTime created_at{};
  SystemTime updated_at{};
};

inline constexpr std::string_view kDefaultFolderId = "default-uncategorized";

// Position present and below 100.
inline bool is_favorite(const SavedQuery& q) { return q.position && *q.position < 100; }

json saved_query_json(const SavedQuery& q);
json saved_queries_json(const std::vector<SavedQuery>& list);
json query_folder_json(const QueryFolder& f);
json query_folders_json(const std::vector<QueryFolder>& list);

SavedQuery saved_query_from_row(repositories::store::SavedQueryRow row);
SavedQuery read_saved_query(const repositories::store::Statement& s);
QueryFolder read_query_folder(const repositories::store::Statement& s);

// The stored date-time text: blank between date and time, +00:00.
std::string stored_time(SystemTime t);
// The compact JSON array of the tags.
std::string tags_text(const std::vector<std::string>& tags);

// VALID_004 when nothing is left after removing surrounding white space.
void validate_query_name(std::string_view name);
void validate_folder_name(std::string_view name);

}  // namespace korvanest::services::queries
