// The saved-query service behind the queries_* commands. Every operation is
// blocking (store calls): the command handlers run it on the blocking pool.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "services/queries/saved_query_forms.hpp"
#include "services/queries/saved_query_store.hpp"

namespace korvanest::services::queries {

// The answer of queries_get_tree: flat lists; the front end builds the tree.
struct SavedQueryTree {
  std::vector<QueryFolder> folders;
  std::vector<SavedQuery> queries;
};
json saved_query_tree_json(const SavedQueryTree& tree);

class SavedQueryService {
 public:
  explicit SavedQueryService(Storage store) : store_(std::move(store)) {}

  SavedQueryTree tree(const std::optional<std::string>& connection_id) const;

  SavedQuery create(const QueryFormData& data) const;
  SavedQuery update(const std::string& id, const QueryUpdateData& data) const;
  std::optional<SavedQuery> get(const std::string& id) const;
  std::vector<SavedQuery> list() const;
  std::vector<SavedQuery> list_recent(std::optional<std::uint32_t> limit) const;
  std::vector<SavedQuery> list_favorites() const;
  std::vector<SavedQuery> list_by_folder(const std::string& folder_id) const;
  // Every saved query: saved queries carry no connection of their own.
  std::vector<SavedQuery> list_by_connection(const std::string& connection_id) const;

  std::vector<QueryFolder> list_folders() const;
  std::optional<QueryFolder> get_folder(const std::string& id) const;
  QueryFolder create_folder(const QueryFolderData& data) const;
  QueryFolder update_folder(const std::string& id, const QueryFolderData& data) const;
  void delete_folder(const std::string& id) const;
  void move_folder(const std::string& id, const std::optional<std::string>& target_parent_id) const;
  void toggle_folder_expanded(const std::string& id, bool expanded) const;

  std::vector<SavedQuery> search(const std::string& term, const std::optional<std::string>& connection_id) const;
  void toggle_favorite(const std::string& id) const;
  void move_query(const std::string& id, const std::optional<std::string>& target_folder_id) const;
  SavedQuery duplicate(const std::string& id, const std::optional<std::string>& new_name,
                       const std::optional<std::string>& target_folder_id) const;
  void remove(const std::string& id) const;

 private:
  void ensure_default_folder_quietly() const;
  Storage store_;
};

}  // namespace korvanest::services::queries
