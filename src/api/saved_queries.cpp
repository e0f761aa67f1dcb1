/*
 * Carries out the commands for saved queries and their folders. Each one follows the same path:
 * read and check the arguments, capture them by value with a shared pointer to the service, run
 * the service call through run_blocking, and await its JSON. Argument errors therefore arise
 * before any work starts, and the work does not depend on the CommandCall. Lookups turn an empty
 * result into null, and changes answer either the resulting record or a plain null.
 */
#include "api/saved_queries.hpp"

#include "api/connection_args.hpp"
#include "services/queries/saved_query_service.hpp"
#include "state/services.hpp"

namespace korvanest::api {
namespace {

namespace q = services::queries;
using Service = std::shared_ptr<q::SavedQueryService>;
using OptText = std::optional<std::string>;

Service saved_queries(const CommandCall& call) { return call.services()->saved_query_service; }

// The explicit json(nullptr) gives both branches the same type. The overload is picked by the
// record type, so query and folder lookups can share one name.
json or_null(const std::optional<q::SavedQuery>& v) { return v ? q::saved_query_json(*v) : json(nullptr); }
json or_null(const std::optional<q::QueryFolder>& v) { return v ? q::query_folder_json(*v) : json(nullptr); }

}  // namespace

Task<json> queries_get_tree(CommandCall& call) {
  auto s = saved_queries(call);
  // An absent connection id is passed on as an empty optional, which keeps it distinct from an
  // empty string.
  OptText connection_id = call.optional_arg<std::string>("connectionId");
  auto work = [s, connection_id] { return q::saved_query_tree_json(s->tree(connection_id)); };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

Task<json> queries_create(CommandCall& call) {
  auto s = saved_queries(call);
  // The form is parsed here and not in the work, so a malformed "data" is reported before the
  // service is called.
  auto data = read_record_arg(call, "data", q::query_form_from_value);
  auto work = [s, data] { return q::saved_query_json(s->create(data)); };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

Task<json> queries_update(CommandCall& call) {
  auto s = saved_queries(call);
  std::string id = call.string_arg("id");
  // Uses a different reader from create, because an update has its own form. The id comes as a
  // separate argument and is not taken from "data".
  auto data = read_record_arg(call, "data", q::query_update_from_value);
  auto work = [s, id, data] { return q::saved_query_json(s->update(id, data)); };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

Task<json> queries_get(CommandCall& call) {
  auto s = saved_queries(call);
  std::string id = call.string_arg("id");
  // When the service finds no query the answer is null, so a caller must be ready for it instead
  // of an error.
  auto work = [s, id] { return or_null(s->get(id)); };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

Task<json> queries_list(CommandCall& call) {
  auto s = saved_queries(call);
  auto work = [s] { return q::saved_queries_json(s->list()); };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

Task<json> queries_list_recent(CommandCall& call) {
  auto s = saved_queries(call);
  std::optional<std::uint32_t> limit;
  // Read as a signed 64-bit number so that out-of-range values can be seen and refused with a
  // clear message. 0 and 4294967295 pass; -1 and 4294967296 fail.
  if (auto given = call.optional_arg<std::int64_t>("limit")) {
    if (*given < 0 || *given > UINT32_MAX) {
      call.fail_arg("limit", "invalid value: integer `" + std::to_string(*given) + "`, expected u32");
    }
    // Must follow the range check: without it the cast would wrap -1 to 4294967295 and 4294967296
    // to 0.
    limit = static_cast<std::uint32_t>(*given);
  }
  // With no limit given the optional stays empty, and the choice of a default is left to the
  // service.
  auto work = [s, limit] { return q::saved_queries_json(s->list_recent(limit)); };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

Task<json> queries_list_favorites(CommandCall& call) {
  auto s = saved_queries(call);
  auto work = [s] { return q::saved_queries_json(s->list_favorites()); };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

Task<json> queries_list_by_folder(CommandCall& call) {
  auto s = saved_queries(call);
  // The folder id is required here, so this command cannot be called with a missing folder to ask
  // for unfiled queries.
  std::string folder_id = call.string_arg("folderId");
  auto work = [s, folder_id] { return q::saved_queries_json(s->list_by_folder(folder_id)); };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

Task<json> queries_list_by_connection(CommandCall& call) {
  auto s = saved_queries(call);
  std::string connection_id = call.string_arg("connectionId");
  auto work = [s, connection_id] { return q::saved_queries_json(s->list_by_connection(connection_id)); };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

Task<json> queries_folders_create(CommandCall& call) {
  auto s = saved_queries(call);
  // Folders have their own form readers, one for creating and one for updating, separate from
  // those for queries.
  auto data = read_record_arg(call, "data", q::folder_form_from_value);
  auto work = [s, data] { return q::query_folder_json(s->create_folder(data)); };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

Task<json> queries_folders_update(CommandCall& call) {
  auto s = saved_queries(call);
  std::string id = call.string_arg("id");
  auto data = read_record_arg(call, "data", q::folder_update_from_value);
  auto work = [s, id, data] { return q::query_folder_json(s->update_folder(id, data)); };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

Task<json> queries_folders_delete(CommandCall& call) {
  auto s = saved_queries(call);
  std::string id = call.string_arg("id");
  // delete_folder hands back nothing to convert, so the lambda returns a JSON null itself; the
  // task must yield json for the command to return it.
  auto work = [s, id] {
    s->delete_folder(id);
    return json(nullptr);
  };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

Task<json> queries_folders_move(CommandCall& call) {
  auto s = saved_queries(call);
  // The folder being moved is named "folderId" here, while update, delete and get call it "id".
  std::string id = call.string_arg("folderId");
  // A missing target is forwarded as an empty optional rather than refused, so a move without a
  // parent folder reaches the service.
  OptText target = call.optional_arg<std::string>("targetParentId");
  auto work = [s, id, target] {
    s->move_folder(id, target);
    return json(nullptr);
  };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

Task<json> queries_folders_toggle_expanded(CommandCall& call) {
  auto s = saved_queries(call);
  std::string id = call.string_arg("id");
  // The caller sends the state along instead of leaving the service with the id alone, unlike the
  // favorite toggle below.
  const bool expanded = call.arg<bool>("expanded");
  auto work = [s, id, expanded] {
    s->toggle_folder_expanded(id, expanded);
    return json(nullptr);
  };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

Task<json> queries_folders_list(CommandCall& call) {
  auto s = saved_queries(call);
  auto work = [s] { return q::query_folders_json(s->list_folders()); };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

Task<json> queries_folders_get(CommandCall& call) {
  auto s = saved_queries(call);
  std::string id = call.string_arg("id");
  // Picks the folder overload of or_null, so a folder that is not found is answered with null.
  auto work = [s, id] { return or_null(s->get_folder(id)); };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

Task<json> queries_search(CommandCall& call) {
  auto s = saved_queries(call);
  std::string term = call.string_arg("searchTerm");
  // The search term is required, but the connection is optional and goes to the service as an
  // empty optional when left out.
  OptText connection_id = call.optional_arg<std::string>("connectionId");
  auto work = [s, term, connection_id] { return q::saved_queries_json(s->search(term, connection_id)); };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

Task<json> queries_toggle_favorite(CommandCall& call) {
  auto s = saved_queries(call);
  std::string id = call.string_arg("id");
  // The answer is null and does not carry the new favorite state; a caller that needs it has to
  // read the query again.
  auto work = [s, id] {
    s->toggle_favorite(id);
    return json(nullptr);
  };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

Task<json> queries_move(CommandCall& call) {
  auto s = saved_queries(call);
  // The query is named "queryId" and its destination "targetFolderId", so these keys differ from
  // the folder move.
  std::string id = call.string_arg("queryId");
  OptText target = call.optional_arg<std::string>("targetFolderId");
  auto work = [s, id, target] {
    s->move_query(id, target);
    return json(nullptr);
  };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

Task<json> queries_duplicate(CommandCall& call) {
  auto s = saved_queries(call);
  std::string id = call.string_arg("id");
  // Both the new name and the target folder may be left out; the service receives them as empty
  // optionals and decides what to use. The answer is the query it returns, so the caller learns
  // the copy's details without another call.
  OptText new_name = call.optional_arg<std::string>("newName");
  OptText target = call.optional_arg<std::string>("targetFolderId");
  auto work = [s, id, new_name, target] { return q::saved_query_json(s->duplicate(id, new_name, target)); };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

Task<json> queries_delete(CommandCall& call) {
  auto s = saved_queries(call);
  std::string id = call.string_arg("id");
  // Removal answers null on success, like the other changes that have no record to show.
  auto work = [s, id] {
    s->remove(id);
    return json(nullptr);
  };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

}  // namespace korvanest::api
