// The queries_* commands: the saved-query tree, saved queries and folders.
#pragma once

#include "api/command_call.hpp"
#include "support/runtime.hpp"

namespace korvanest::api {

// Takes an optional "connectionId".
Task<json> queries_get_tree(CommandCall& call);
Task<json> queries_create(CommandCall& call);
// Needs "id" and "data", and answers the updated query.
Task<json> queries_update(CommandCall& call);
Task<json> queries_get(CommandCall& call);
Task<json> queries_list(CommandCall& call);
// Takes an optional "limit", which must fit an unsigned 32-bit integer.
Task<json> queries_list_recent(CommandCall& call);
Task<json> queries_list_favorites(CommandCall& call);
Task<json> queries_list_by_folder(CommandCall& call);
Task<json> queries_list_by_connection(CommandCall& call);
Task<json> queries_folders_create(CommandCall& call);
Task<json> queries_folders_update(CommandCall& call);
Task<json> queries_folders_delete(CommandCall& call);
// Takes "folderId" and an optional "targetParentId"; answers null.
Task<json> queries_folders_move(CommandCall& call);
// Needs a boolean "expanded" besides the id.
Task<json> queries_folders_toggle_expanded(CommandCall& call);
Task<json> queries_folders_list(CommandCall& call);
Task<json> queries_folders_get(CommandCall& call);
// Takes "searchTerm" and an optional "connectionId".
Task<json> queries_search(CommandCall& call);
Task<json> queries_toggle_favorite(CommandCall& call);
// Takes "queryId" and an optional "targetFolderId"; answers null.
Task<json> queries_move(CommandCall& call);
// Needs "id" alone; "newName" and "targetFolderId" are optional.
Task<json> queries_duplicate(CommandCall& call);
Task<json> queries_delete(CommandCall& call);

}  // namespace korvanest::api
