// Groups and their order, as pure functions over records in memory; the store
// operations read the rows, call these, and write what they answer.
//
// Items are ordered by ascending order index, spaced by 100. A sibling
// sequence is either the child groups of one parent, or the root sequence: the
// ungrouped connections and the root groups together. Arithmetic on order
// values wraps at 32 bits, as the stored column does.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvanest::services::connections {

// One item of a sibling sequence: a group or a connection.
struct OrderEntry {
  std::string id;
  std::int32_t order_index = 0;

  bool operator==(const OrderEntry&) const = default;
};

// VALID_004 "Group name cannot be empty" when the name is only Unicode white
// space (or empty). A name that passes is stored as given.
void validate_group_name(std::string_view name);

// The parent link of a group: none when no group has the id; otherwise the
// group's parent id, none for a root group. A failing read throws.
using ParentLookup = std::function<std::optional<std::optional<std::string>>(const std::string& group_id)>;

// Whether `proposed_parent` lies inside the subtree of `group`: the walk
// follows parent ids up from `proposed_parent` and answers true on meeting
// `group`. A missing group or a loop in the stored links ends it with false.
// proposed_parent == group is the caller's own-parent rule.
bool is_descendant_group(std::string_view group_id, std::string_view proposed_parent_id, const ParentLookup& parent_of);
bool is_descendant_group(std::string_view group_id, std::string_view proposed_parent_id,
                         const std::unordered_map<std::string, std::optional<std::string>>& parents);

// The tree rules, before any write: VALID_012 "A group cannot be its own
// parent" / "Cannot move a group under its own descendant". No parent: passes.
void check_group_parent(std::string_view group_id, const std::optional<std::string>& proposed_parent_id,
                        const ParentLookup& parent_of);

// The root sequence: both lists in their order-index order, merged by a
// stable sort in which a connection comes before a group of the same value.
std::vector<OrderEntry> merge_root_siblings(std::vector<OrderEntry> ungrouped_connections,
                                            std::vector<OrderEntry> root_groups);

// The new order value of a moved group among `siblings` (sorted, without the
// group). `target_index` counts positions in a list that still holds the group
// at `current_order` (0 when that could not be read); none means the end.
std::int32_t compute_group_order_index(const std::vector<OrderEntry>& siblings, std::optional<std::int32_t> target_index,
                                       std::int32_t current_order);

// True when two neighbours differ by 9 or less.
bool needs_order_renumber(const std::vector<OrderEntry>& siblings);

// Adds the moved item at `new_order`, sorts stably (an existing sibling stays
// before the moved item on equal values) and gives 100, 200, 300, ... in that
// order. Answers every item with its new value.
std::vector<OrderEntry> renumber_sibling_orders(std::vector<OrderEntry> siblings, std::string moved_id,
                                                std::int32_t new_order);

// A move's outcome: the moved item's value, and, when the sequence is
// renumbered (new value below 10, or a gap of 9 or less among the siblings),
// every item's new value (the moved one included, with its final value).
struct GroupPlacement {
  std::int32_t order_index = 0;
  std::optional<std::vector<OrderEntry>> renumbered;

  bool operator==(const GroupPlacement&) const = default;
};

GroupPlacement plan_group_placement(const std::vector<OrderEntry>& siblings, const std::string& moved_id,
                                    std::optional<std::int32_t> target_index, std::int32_t current_order);

}  // namespace korvanest::services::connections
