// The rows of the connection_tags table. Tags are global labels; saved
// connections refer to them by id in their tag lists, and nothing here
// touches those lists.
//
// Every store failure is SYS_003 with a prefix naming the step ("Failed to
// query tags: ..."). All operations block on the store lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "repositories/connection/connection_form.hpp"
#include "repositories/store/storage.hpp"
#include "support/time.hpp"

namespace korvanest::repositories::connection {

struct ConnectionTag {
  std::string id;
  std::string label;
  std::string color;
  SystemTime created_at{};
  SystemTime updated_at{};

  bool operator==(const ConnectionTag&) const = default;
};

// "tag-" followed by a random UUID.
std::string new_tag_id();

// How the table stores a time: "2026-03-01 14:05:09.250+00:00" (a blank
// where the connections table writes "T").
std::string format_tag_timestamp(SystemTime t);

// Ordered by label in the store's byte order.
std::vector<ConnectionTag> list_tags(const store::Storage& storage);
std::optional<ConnectionTag> get_tag(const store::Storage& storage, std::string_view id);
// Stores label and colour verbatim; RES_001 "Tag not found after creation"
// when the read-back finds nothing.
ConnectionTag create_tag(const store::Storage& storage, const ConnectionTagFormData& form);
// RES_001 "Tag not found after update" for an unknown id (nothing written).
ConnectionTag update_tag(const store::Storage& storage, std::string_view id, const ConnectionTagFormData& form);
// An unknown id is not an error.
void delete_tag(const store::Storage& storage, std::string_view id);

}  // namespace korvanest::repositories::connection
