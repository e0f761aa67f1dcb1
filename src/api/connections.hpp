// The connections_* commands over saved connections: create, edit, patch,
// duplicate, delete and URL; listings and the tree; the sample database;
// moves and favourites; export and import. Every record they answer has its
// secrets replaced by has-flags.
#pragma once

#include "api/command_call.hpp"
#include "support/runtime.hpp"

namespace korvanest::api {

Task<json> connections_create(CommandCall& call);
Task<json> connections_update(CommandCall& call);
Task<json> connections_patch(CommandCall& call);
Task<json> connections_delete(CommandCall& call);
Task<json> connections_duplicate(CommandCall& call);
Task<json> connections_url(CommandCall& call);

Task<json> connections_list(CommandCall& call);
Task<json> connections_list_favorites(CommandCall& call);
Task<json> connections_list_ungrouped(CommandCall& call);
Task<json> connections_list_by_group(CommandCall& call);
Task<json> connections_get(CommandCall& call);
// Answers with the tree's JSON text as written: a large library is not parsed again.
Task<JsonText> connections_get_tree(CommandCall& call);

Task<json> connections_ensure_sample_db(CommandCall& call);

Task<json> connections_move_to_group(CommandCall& call);
Task<json> connections_toggle_favorite(CommandCall& call);

Task<json> connections_export(CommandCall& call);
Task<json> connections_import(CommandCall& call);

}  // namespace korvanest::api
