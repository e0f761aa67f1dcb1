/*
 * Nests two flat listings in two steps. Connections are indexed by group id and groups by parent
 * id; then a recursive descent from the root groups attaches both and records each group it
 * reaches. That record decides which connections end up ungrouped, so the descent has to finish
 * before the last pass over the connections. The finished tree can also be written out as JSON.
 */
#include "services/connections/connection_tree.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace korvanest::services::connections {
namespace {

// Groups by parent: the root key is the absent parent.
struct GroupsByParent {
  std::vector<ConnectionGroupNode> roots;
  std::unordered_map<std::string, std::vector<ConnectionGroupNode>> children;
};

// Good for one build only, since level() moves the lists out of both maps as it goes.
struct Builder {
  GroupsByParent by_parent;
  std::unordered_map<std::string, std::vector<SavedConnection>> by_group;
  std::unordered_set<std::string> placed;  // groups that made it into the tree

  // Descends only from the root key, so a loop of parent links is never
  // entered.
  std::vector<ConnectionGroupNode> level(std::vector<ConnectionGroupNode> nodes) {
    for (auto& node : nodes) {
      const std::string& id = node.id.str();
      placed.insert(id);
      if (auto it = by_group.find(id); it != by_group.end()) node.connections = std::move(it->second);
      else node.connections.clear();
      std::vector<ConnectionGroupNode> kids;
      if (auto it = by_parent.children.find(id); it != by_parent.children.end()) kids = std::move(it->second);
      // Groups with a missing parent, or in a loop such as A under B under A, hang below no root.
      // They stay behind in by_parent.children and are not in the result.
      node.children = level(std::move(kids));
    }
    if (nodes.size() >= 2) {
      // Stable, so groups with equal order keep the sequence of the listing.
      std::stable_sort(nodes.begin(), nodes.end(),
                       [](const ConnectionGroupNode& a, const ConnectionGroupNode& b) { return a.order < b.order; });
    }
    return nodes;
  }
};

}  // namespace

ConnectionTree build_connection_tree(std::vector<ConnectionGroupNode> groups, std::vector<SavedConnection> connections) {
  Builder b;
  // Copied, not moved: the last loop still needs the originals to list those whose group was never
  // reached.
  for (const auto& c : connections) {
    if (c.group_id) b.by_group[c.group_id->str()].push_back(c);
  }
  for (auto& g : groups) {
    if (g.parent_id) b.by_parent.children[g.parent_id->str()].push_back(std::move(g));
    else b.by_parent.roots.push_back(std::move(g));
  }

  ConnectionTree tree;
  tree.groups = b.level(std::move(b.by_parent.roots));
  for (auto& c : connections) {
    if (!c.group_id || !b.placed.count(c.group_id->str())) tree.ungrouped_connections.push_back(std::move(c));
  }
  if (tree.ungrouped_connections.size() >= 2) {
    std::stable_sort(tree.ungrouped_connections.begin(), tree.ungrouped_connections.end(),
                     [](const SavedConnection& a, const SavedConnection& b) { return a.order_index < b.order_index; });
  }
  return tree;
}

std::string serialize_connection_tree(const ConnectionTree& tree) {
  std::string out = "{\"groups\":";
  out += domain::connection::serialize_connection_groups(tree.groups);
  out += ",\"ungroupedConnections\":";
  out += domain::connection::serialize_saved_connections(tree.ungrouped_connections);
  out += '}';
  return out;
}

}  // namespace korvanest::services::connections
