// Store statements of saved queries and folders. Each operation takes the
// store's lock once for all its statements; those that write more than one
// row run in one transaction, so a failure leaves the store as it was.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "repositories/store/storage.hpp"
#include "services/queries/saved_query.hpp"

namespace korvanest::services::queries {

using repositories::store::Storage;

// --- folders

// Creates the default folder unless it exists (INSERT OR IGNORE, so two
// first callers cannot collide) and answers its id.
std::string ensure_default_folder(const Storage& store);
std::vector<QueryFolder> list_query_folders(const Storage& store);
std::vector<QueryFolder> list_query_folders_for_connection(const Storage& store, const std::string& connection_id);
std::optional<QueryFolder> get_query_folder(const Storage& store, const std::string& id);
// New id when empty; both time stamps set to now.
QueryFolder insert_query_folder(const Storage& store, QueryFolder folder);
// Writes every column but id and created_at. QUERY_008 "Folder not found"
// when no row changed; QUERY_009 when the new parent would make a loop or
// put the default folder under another.
QueryFolder update_query_folder(const Storage& store, QueryFolder folder);
// QUERY_009 for the folder itself, one of its descendants, or the default
// folder under any folder.
void move_query_folder(const Storage& store, const std::string& id, const std::optional<std::string>& target);
void toggle_query_folder_expanded(const Storage& store, const std::string& id, bool expanded);
// The folder, every folder below it and all their saved queries, in one
// transaction. A default folder found below is put back at the root.
void delete_query_folder(const Storage& store, const std::string& id);

// --- saved queries

std::optional<SavedQuery> get_saved_query(const Storage& store, const std::string& id);
SavedQuery insert_saved_query(const Storage& store, SavedQuery query);
// QUERY_007 "Query not found" when no row changed.
SavedQuery update_saved_query(const Storage& store, SavedQuery query);
std::vector<SavedQuery> list_saved_queries(const Storage& store);
std::vector<SavedQuery> list_recent_saved_queries(const Storage& store, std::int64_t limit);
std::vector<SavedQuery> list_favorite_saved_queries(const Storage& store);
std::vector<SavedQuery> list_saved_queries_by_folder(const Storage& store, const std::string& folder_id);
// Name, text, description or tags text contains the term (ASCII letters in
// either case); "%" and "_" in the term are plain characters.
std::vector<SavedQuery> search_saved_queries(const Storage& store, const std::string& term);
void toggle_saved_query_favorite(const Storage& store, const std::string& id);
void move_saved_query(const Storage& store, const std::string& id, const std::optional<std::string>& folder_id);
// One transaction: RES_001 for a missing source; a target folder that does
// not exist fails the whole copy.
SavedQuery duplicate_saved_query(const Storage& store, const std::string& id, const std::optional<std::string>& new_name,
                                 const std::optional<std::string>& target_folder_id);
// QUERY_007 when nothing was deleted.
void delete_saved_query(const Storage& store, const std::string& id);

// "%" + term + "%" with "\", "%" and "_" escaped by "\".
std::string like_pattern(std::string_view term);

}  // namespace korvanest::services::queries
