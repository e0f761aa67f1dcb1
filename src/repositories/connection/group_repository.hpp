// The rows of the connection_groups table as group records. The tree rules
// (names, own parent, descendants) and the moves are the service's; this is
// the statements only.
//
// All operations block on the store lock; call them off the event loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/connection/connection_group.hpp"
#include "repositories/store/storage.hpp"

namespace korvanest::repositories::connection {

using domain::connection::ConnectionGroupNode;
using domain::connection::GroupFormData;
using store::Storage;

// Every group of every level, ordered by order_index; each with no
// connections and no children.
std::vector<ConnectionGroupNode> list_connection_groups(const Storage& storage);

// The group with its connections (order_index order, secrets decrypted,
// not yet redacted) and an empty list of children; none for an unknown id.
std::optional<ConnectionGroupNode> get_group_with_connections(const Storage& storage, std::string_view id);

bool group_exists(const Storage& storage, std::string_view id);

// The parent link alone: none when no group has the id, otherwise the
// parent id (none for a root group). Reads no connection.
std::optional<std::optional<std::string>> group_parent_of(const Storage& storage, const std::string& id);

// Inserts a group (expanded false, equal time stamps). Without an order in
// the form it goes after the last group of the same parent (0 for the
// first). An unknown parent fails on the foreign key (SYS_004).
ConnectionGroupNode create_connection_group(const Storage& storage, const GroupFormData& form);

// Replaces name, description, colour and icon; the parent and the order are
// replaced only when `set_parent` / `set_order` say so, else kept as stored.
// RES_001 "Group not found" for an unknown id (nothing changed).
ConnectionGroupNode update_connection_group(const Storage& storage, std::string_view id, const GroupFormData& form,
                                            bool set_parent, bool set_order);

// Stores the flag; an unknown id changes nothing.
void set_group_expanded(const Storage& storage, std::string_view id, bool expanded);

// The connections inside the group and all groups below it. A loop in the
// stored parent links ends the walk.
std::vector<std::string> list_subtree_connection_ids(const Storage& storage, std::string_view group_id);

// Deletes the group, every group below it and every connection in any of
// them, in one transaction. An unknown id deletes nothing.
void delete_group_subtree(const Storage& storage, std::string_view group_id);

}  // namespace korvanest::repositories::connection
