/*
 * Carries out the saved-query and folder operations on top of the store functions. Creating builds
 * a whole record from the form, checks its name and inserts it; updating reads the stored record,
 * lays the given members over it, checks the name and writes the whole record back. Several
 * listings first see to it that the default folder exists, and still answer if that fails. The
 * other operations mostly pass their arguments straight to the store. The storage handle is the
 * only member, and no method changes it.
 */
#include "services/queries/saved_query_service.hpp"

#include "support/uuid.hpp"

namespace korvanest::services::queries {

json saved_query_tree_json(const SavedQueryTree& tree) {
  json out = json::object();
  out["folders"] = query_folders_json(tree.folders);
  out["queries"] = saved_queries_json(tree.queries);
  return out;
}

// For listings only. create calls ensure_default_folder directly, because it needs the folder to
// exist and must let the failure through.
void SavedQueryService::ensure_default_folder_quietly() const {
  try {
    ensure_default_folder(store_);
  } catch (const std::exception&) {
    // The listings answer what the store holds even so.
  }
}

SavedQueryTree SavedQueryService::tree(const std::optional<std::string>& connection_id) const {
  // Must come before the folders are read, so that a new store already shows its default folder.
  ensure_default_folder_quietly();
  SavedQueryTree t;
  // The connection narrows only the folders; the queries below are listed in full. A query can
  // therefore name a folder that is not in this answer.
  t.folders = connection_id ? list_query_folders_for_connection(store_, *connection_id) : list_query_folders(store_);
  t.queries = list_saved_queries(store_);
  return t;
}

SavedQuery SavedQueryService::create(const QueryFormData& data) const {
  // The default folder is used, and created if needed, only when no folder is given. A given id is
  // taken as it is, without a lookup here. This runs before the name check, so a refused name can
  // still leave the default folder created.
  const std::string folder = data.folder_id ? *data.folder_id : ensure_default_folder(store_);
  SavedQuery q;
  q.id = new_uuid_string();
  q.name = data.name;
  q.query = data.query;
  q.language = data.language;
  q.description = data.description;
  q.folder_id = folder;
  q.position = data.position;
  q.tags = data.tags;
  validate_query_name(q.name);
  return insert_saved_query(store_, std::move(q));
}

// Members that are absent keep their stored value: with only a position of 5 given, the name,
// text, tags and folder stay as they were. It follows that a description or folder cannot be
// cleared this way.
SavedQuery SavedQueryService::update(const std::string& id, const QueryUpdateData& data) const {
  auto stored = get_saved_query(store_, id);
  if (!stored) throw AppError(ErrorCode::QUERY_007, "Query " + id + " not found");
  SavedQuery q = std::move(*stored);
  if (data.name) q.name = *data.name;
  if (data.query) q.query = *data.query;
  if (data.language) q.language = *data.language;
  if (data.description) q.description = data.description;
  if (data.folder_id) q.folder_id = data.folder_id;
  if (data.position) q.position = data.position;
  if (data.tags) q.tags = *data.tags;
  // Checks the merged name, so a stored blank name is refused even when the update does not
  // mention the name.
  validate_query_name(q.name);
  return update_saved_query(store_, std::move(q));
}

std::optional<SavedQuery> SavedQueryService::get(const std::string& id) const { return get_saved_query(store_, id); }

std::vector<SavedQuery> SavedQueryService::list() const {
  ensure_default_folder_quietly();
  return list_saved_queries(store_);
}

std::vector<SavedQuery> SavedQueryService::list_recent(std::optional<std::uint32_t> limit) const {
  // Without a limit the ten most recent are asked for; a given limit, 0 included, is passed on
  // unchanged.
  return list_recent_saved_queries(store_, limit.value_or(10));
}

std::vector<SavedQuery> SavedQueryService::list_favorites() const { return list_favorite_saved_queries(store_); }

std::vector<SavedQuery> SavedQueryService::list_by_folder(const std::string& folder_id) const {
  return list_saved_queries_by_folder(store_, folder_id);
}

std::vector<SavedQuery> SavedQueryService::list_by_connection(const std::string&) const {
  return list_saved_queries(store_);
}

std::vector<QueryFolder> SavedQueryService::list_folders() const {
  // Run first so that the default folder is part of the list even on a new store.
  ensure_default_folder_quietly();
  return list_query_folders(store_);
}

std::optional<QueryFolder> SavedQueryService::get_folder(const std::string& id) const {
  return get_query_folder(store_, id);
}

QueryFolder SavedQueryService::create_folder(const QueryFolderData& data) const {
  QueryFolder f;
  f.id = new_uuid_string();
  // folder_form_from_value refuses a missing name, but the record type allows one. The empty text
  // makes such a record fail in validate_folder_name below instead of reading an empty optional.
  f.name = data.name.value_or("");
  f.parent_id = data.parent_id;
  f.connection_id = data.connection_id;
  f.position = data.position;
  f.expanded = data.expanded;
  f.description = data.description;
  f.color = data.color;
  f.icon = data.icon;
  validate_folder_name(f.name);
  return insert_query_folder(store_, std::move(f));
}

// Merges like update. An absent parent means keep, so a folder returns to the root through
// move_folder without a target, not through here.
QueryFolder SavedQueryService::update_folder(const std::string& id, const QueryFolderData& data) const {
  auto stored = get_query_folder(store_, id);
  if (!stored) throw AppError(ErrorCode::QUERY_008, "Folder " + id + " not found");
  QueryFolder f = std::move(*stored);
  if (data.name) f.name = *data.name;
  if (data.parent_id) f.parent_id = data.parent_id;
  if (data.connection_id) f.connection_id = data.connection_id;
  if (data.position) f.position = data.position;
  if (data.expanded) f.expanded = data.expanded;
  if (data.description) f.description = data.description;
  if (data.color) f.color = data.color;
  if (data.icon) f.icon = data.icon;
  validate_folder_name(f.name);
  // The store compares the merged parent with the stored one and looks for loops only when they
  // differ, so a plain rename skips that check.
  return update_query_folder(store_, std::move(f));
}

// Takes the subfolders and their saved queries along, and throws RES_008 for the default folder.
void SavedQueryService::delete_folder(const std::string& id) const { delete_query_folder(store_, id); }

void SavedQueryService::move_folder(const std::string& id, const std::optional<std::string>& target) const {
  move_query_folder(store_, id, target);
}

void SavedQueryService::toggle_folder_expanded(const std::string& id, bool expanded) const {
  toggle_query_folder_expanded(store_, id, expanded);
}

// The connection argument is unnamed and ignored: only the term reaches the store.
std::vector<SavedQuery> SavedQueryService::search(const std::string& term, const std::optional<std::string>&) const {
  return search_saved_queries(store_, term);
}

void SavedQueryService::toggle_favorite(const std::string& id) const { toggle_saved_query_favorite(store_, id); }

void SavedQueryService::move_query(const std::string& id, const std::optional<std::string>& target) const {
  move_saved_query(store_, id, target);
}

SavedQuery SavedQueryService::duplicate(const std::string& id, const std::optional<std::string>& new_name,
                                        const std::optional<std::string>& target) const {
  return duplicate_saved_query(store_, id, new_name, target);
}

void SavedQueryService::remove(const std::string& id) const { delete_saved_query(store_, id); }

}  // namespace korvanest::services::queries
