/*
 * Works out where a group may go in the tree and which order value it gets there, without touching
 * the store. Parent checks walk the stored links upward through a lookup supplied by the caller.
 * Placement first computes a value between, before or after the siblings, and then renumbers the
 * whole sequence if the values have become too tight or too low. The position arithmetic expects
 * siblings sorted by order value, with the moved group left out.
 */
#include "services/connections/ordering.hpp"

#include <algorithm>
#include <unordered_set>

#include "support/app_error.hpp"

namespace korvanest::services::connections {
namespace {

// Goes through unsigned because signed overflow is undefined in C++. 2147483647 + 100 gives
// -2147483549.
std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

std::int32_t wrapping_sub(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

// The same set as in connection_validation.cpp. Change both together, or group names and
// connection names will be judged by different rules.
bool is_unicode_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Whether the text holds anything but white space. Bytes that are not UTF-8
// count as content.
bool has_content(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || i + length > text.size()) return true;
    std::uint32_t cp = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return true;
      cp = (cp << 6) | (next & 0x3F);
    }
    if (!is_unicode_white_space(cp)) return true;
    i += length;
  }
  return false;
}

}  // namespace

void validate_group_name(std::string_view name) {
  if (!has_content(name)) throw AppError::from_message(ErrorCode::VALID_004, "Group name cannot be empty");
}

// Only the parents met on the way are compared, not the starting id itself. With c under b under
// a, asking whether c lies below a reads c's parent b, then b's parent a, and answers true.
bool is_descendant_group(std::string_view group_id, std::string_view proposed_parent_id, const ParentLookup& parent_of) {
  std::string current(proposed_parent_id);
  std::unordered_set<std::string> visited;
  for (;;) {
    if (!visited.insert(current).second) return false;  // a stored loop ends the walk
    const auto link = parent_of(current);
    // The outer optional is empty when the group does not exist, the inner one when it is a root;
    // both end the walk.
    if (!link || !*link) return false;
    if (**link == group_id) return true;
    current = **link;
  }
}

bool is_descendant_group(std::string_view group_id, std::string_view proposed_parent_id,
                         const std::unordered_map<std::string, std::optional<std::string>>& parents) {
  return is_descendant_group(group_id, proposed_parent_id,
                             [&](const std::string& id) -> std::optional<std::optional<std::string>> {
                               const auto it = parents.find(id);
                               if (it == parents.end()) return std::nullopt;
                               return it->second;
                             });
}

void check_group_parent(std::string_view group_id, const std::optional<std::string>& proposed_parent_id,
                        const ParentLookup& parent_of) {
  if (!proposed_parent_id) return;
  // Has to be tested here, because the walk below does not compare its starting id with the group.
  if (*proposed_parent_id == group_id) {
    throw AppError::from_message(ErrorCode::VALID_012, "A group cannot be its own parent");
  }
  if (is_descendant_group(group_id, *proposed_parent_id, parent_of)) {
    throw AppError::from_message(ErrorCode::VALID_012, "Cannot move a group under its own descendant");
  }
}

std::vector<OrderEntry> merge_root_siblings(std::vector<OrderEntry> ungrouped_connections,
                                            std::vector<OrderEntry> root_groups) {
  std::vector<OrderEntry> out = std::move(ungrouped_connections);
  out.insert(out.end(), std::make_move_iterator(root_groups.begin()), std::make_move_iterator(root_groups.end()));
  std::stable_sort(out.begin(), out.end(),
                   [](const OrderEntry& a, const OrderEntry& b) { return a.order_index < b.order_index; });
  return out;
}

// Example: siblings at 100 and 300, the moved group at 200, so one sibling lies before it. Targets
// 1 and 2 both become i = 1 and give (100 + 300) / 2 = 200, its present place. Target 3 becomes i
// = 2, past the last sibling, and gives 400. Target 0 gives 100 - 100 = 0.
std::int32_t compute_group_order_index(const std::vector<OrderEntry>& siblings, std::optional<std::int32_t> target_index,
                                       std::int32_t current_order) {
  const auto at_end = [&] { return siblings.empty() ? 100 : wrapping_add(siblings.back().order_index, 100); };
  if (!target_index) return at_end();
  const std::int32_t t = *target_index;
  const auto before = static_cast<std::uint64_t>(
      std::count_if(siblings.begin(), siblings.end(), [&](const OrderEntry& e) { return e.order_index < current_order; }));
  // Positions after the group's own place shift by one once it leaves the
  // list; a negative index is taken as huge (sign-extended), so it ends up last.
  const std::int32_t i =
      static_cast<std::uint64_t>(static_cast<std::int64_t>(t)) <= before ? t : (t == INT32_MIN ? INT32_MIN : t - 1);
  if (i == 0) return siblings.empty() ? 100 : wrapping_sub(siblings.front().order_index, 100);
  const auto wide_i = static_cast<std::uint64_t>(static_cast<std::int64_t>(i));
  // wide_i is at least 1 here, since 0 has already returned, so reading the entry before it is
  // valid.
  if (wide_i < siblings.size()) {
    return wrapping_add(siblings[wide_i - 1].order_index, siblings[wide_i].order_index) / 2;
  }
  return at_end();
}

// 200 and 209 are too close, 200 and 210 are not. An empty or single-item list has no gap to test
// and gives false.
bool needs_order_renumber(const std::vector<OrderEntry>& siblings) {
  for (std::size_t i = 1; i < siblings.size(); ++i) {
    const std::int64_t gap = wrapping_sub(siblings[i].order_index, siblings[i - 1].order_index);
    if (gap <= 9 && gap >= -9) return true;
  }
  return false;
}

// Siblings A 100 and B 105 with the moved item at 102 come out as A 100, moved 200, B 300.
std::vector<OrderEntry> renumber_sibling_orders(std::vector<OrderEntry> siblings, std::string moved_id,
                                                std::int32_t new_order) {
  siblings.push_back({std::move(moved_id), new_order});
  std::stable_sort(siblings.begin(), siblings.end(),
                   [](const OrderEntry& a, const OrderEntry& b) { return a.order_index < b.order_index; });
  for (std::size_t i = 0; i < siblings.size(); ++i) {
    siblings[i].order_index = static_cast<std::int32_t>(static_cast<std::uint32_t>((i + 1) * 100));
  }
  return siblings;
}

GroupPlacement plan_group_placement(const std::vector<OrderEntry>& siblings, const std::string& moved_id,
                                    std::optional<std::int32_t> target_index, std::int32_t current_order) {
  GroupPlacement out;
  out.order_index = compute_group_order_index(siblings, target_index, current_order);
  // Only gaps between the siblings count, not those around the new value. Between 100 and 110 the
  // group gets 105 without renumbering; a later move that finds 100 and 105 as neighbours
  // renumbers.
  if (out.order_index < 10 || needs_order_renumber(siblings)) {
    out.renumbered = renumber_sibling_orders(siblings, moved_id, out.order_index);
    for (const auto& entry : *out.renumbered) {
      // Renumbering replaces the value computed above, so both results must agree. Moving to the
      // front of 100 and 200 first gives 0; after renumbering the group holds 100 and the siblings
      // 200 and 300.
      if (entry.id == moved_id) out.order_index = entry.order_index;
    }
  }
  return out;
}

}  // namespace korvanest::services::connections
