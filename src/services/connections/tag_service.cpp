/*
 * Hands each tag operation straight to the repository functions with the store handle the service
 * holds, adding no checks or caching, so an exception thrown below reaches the caller as it is.
 * Building the JSON form needs no store: it works from a tag already loaded and turns both
 * timestamps into text there.
 */
#include "services/connections/tag_service.hpp"

#include "support/time.hpp"

namespace korvanest::services::connections {
namespace repo = repositories::connection;

std::vector<ConnectionTag> TagService::list() const { return repo::list_tags(storage_); }

std::optional<ConnectionTag> TagService::get(const std::string& id) const { return repo::get_tag(storage_, id); }

ConnectionTag TagService::create(const ConnectionTagFormData& form) const { return repo::create_tag(storage_, form); }

ConnectionTag TagService::update(const std::string& id, const ConnectionTagFormData& form) const {
  return repo::update_tag(storage_, id, form);
}

void TagService::remove(const std::string& id) const { repo::delete_tag(storage_, id); }

json tag_to_json(const ConnectionTag& tag) {
  json out = json::object();
  out["id"] = tag.id;
  out["label"] = tag.label;
  out["color"] = tag.color;
  out["createdAt"] = format_datetime_rfc3339(tag.created_at);
  out["updatedAt"] = format_datetime_rfc3339(tag.updated_at);
  return out;
}

}  // namespace korvanest::services::connections
