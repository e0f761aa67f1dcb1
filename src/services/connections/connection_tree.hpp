// The connection tree the front end draws: the root groups with their
// connections and nested children, and the connections outside every group.
#pragma once

#include <string>
#include <vector>

#include "domain/connection/connection_group.hpp"
#include "domain/connection/saved_connection.hpp"

namespace korvanest::services::connections {

using domain::connection::ConnectionGroupNode;
using domain::connection::SavedConnection;

struct ConnectionTree {
  std::vector<ConnectionGroupNode> groups;  // root level, each with its subtree
  std::vector<SavedConnection> ungrouped_connections;
};

// Builds the tree from the flat group listing and the connection listing
// (both in order_index order), in time linear in their size plus the sorts.
// A group is in the tree only when its parent chain ends at a root group;
// a connection whose group is not in the tree (missing, orphaned or inside
// a loop of parent links) is listed with the ungrouped connections, so
// that no connection disappears from the tree.
ConnectionTree build_connection_tree(std::vector<ConnectionGroupNode> groups, std::vector<SavedConnection> connections);

// {"groups":[...],"ungroupedConnections":[...]}; records as they are held.
std::string serialize_connection_tree(const ConnectionTree& tree);

}  // namespace korvanest::services::connections
