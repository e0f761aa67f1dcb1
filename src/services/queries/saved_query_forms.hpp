// The argument records of the queries_* commands, read strictly: a refused
// record throws domain::connection::JsonError with the reader's text.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "services/queries/saved_query.hpp"

namespace korvanest::services::queries {

// queries_create "data": name and query required.
struct QueryFormData {
  std::string name;
  std::string query;
  QueryLanguage language = QueryLanguage::Sql;
  std::optional<std::string> description;
  std::optional<std::string> folder_id;
  std::optional<std::int32_t> position;
  std::vector<std::string> tags;
};

// queries_update "data": every member optional; null means keep.
struct QueryUpdateData {
  std::optional<std::string> name;
  std::optional<std::string> query;
  std::optional<QueryLanguage> language;
  std::optional<std::string> description;
  std::optional<std::string> folder_id;
  std::optional<std::int32_t> position;
  std::optional<std::vector<std::string>> tags;
};

// queries_folders_update "data"; queries_folders_create "data" requires the name.
struct QueryFolderData {
  std::optional<std::string> name;
  std::optional<std::string> parent_id;
  std::optional<std::string> connection_id;
  std::optional<std::int32_t> position;
  std::optional<bool> expanded;
  std::optional<std::string> description;
  std::optional<std::string> color;
  std::optional<std::string> icon;
};

QueryFormData query_form_from_value(const json& value);
QueryUpdateData query_update_from_value(const json& value);
QueryFolderData folder_form_from_value(const json& value);  // name required, not null
QueryFolderData folder_update_from_value(const json& value);

}  // namespace korvanest::services::queries
