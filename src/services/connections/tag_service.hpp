// Connection tags: global coloured labels that saved connections list by id.
// Operations block on the store; call them off the event loop.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "repositories/connection/tag_repository.hpp"
#include "repositories/store/storage.hpp"

namespace korvanest::services::connections {

using repositories::connection::ConnectionTag;
using repositories::connection::ConnectionTagFormData;

class TagService {
 public:
  explicit TagService(repositories::store::Storage storage) : storage_(std::move(storage)) {}

  std::vector<ConnectionTag> list() const;
  std::optional<ConnectionTag> get(const std::string& id) const;
  ConnectionTag create(const ConnectionTagFormData& form) const;
  ConnectionTag update(const std::string& id, const ConnectionTagFormData& form) const;
  // Connections that list the tag keep its id.
  void remove(const std::string& id) const;

 private:
  repositories::store::Storage storage_;
};

// {"id","label","color","createdAt","updatedAt"}, times in RFC 3339 with "T".
json tag_to_json(const ConnectionTag& tag);

}  // namespace korvanest::services::connections
