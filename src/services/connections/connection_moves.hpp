// Moving a saved connection or a group to another place of the tree, inside
// one store transaction: the sibling list of the target, the new order key
// between the new neighbours, and the renumbering of the whole list when the
// keys have run out of room (ordering.hpp holds the arithmetic).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "repositories/store/storage.hpp"

namespace korvanest::services::connections {

// Into the group `target_group_id` (none: the top level, where ungrouped
// connections and root groups share one list) in front of the entry at
// `position` (none or past the end: last). RES_005 "Target group with id
// '{}' does not exist", then CONN_002 "Connection with id '{}' does not
// exist"; both checked before the transaction.
void move_connection_to_group(const repositories::store::Storage& storage, const std::string& connection_id,
                              const std::optional<std::string>& target_group_id, std::optional<std::int32_t> position);

// Under `target_parent_id` (none: the root). RES_005 "Group with id '{}' does
// not exist", RES_006 "Target parent group with id '{}' does not exist",
// VALID_012 for its own parent or a parent below it. The descendant check
// follows stored parent ids only and ends on a loop.
void move_connection_group(const repositories::store::Storage& storage, const std::string& group_id,
                           const std::optional<std::string>& target_parent_id, std::optional<std::int32_t> target_index);

}  // namespace korvanest::services::connections
